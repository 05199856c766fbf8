#include "proxy_links.hh"

#include <utility>
#include <vector>

#include <Quor/SDK/Proxy/Command/_proxy_command.hh>
#include <Quor/SDK/Proxy/Event/_proxy_event.hh>
#include <Quor/SDK/Proxy/Information/_proxy_information.hh>
#include <Quor/SDK/Proxy/_proxy.hh>
#include <Quor/SDK/endpoint_maps.hh>

#include "_proxy_link.hh"

namespace Quor36 {

namespace {

using Link_ref = std::pair<Msg_family, Msg_code>;

// In the order the links are told: events, then informations, then commands.
std::vector<Link_ref> link_refs(const _Proxy& _pp) {
    std::vector<Link_ref> refs;
    for (const auto& entry : _pp.events)
        refs.emplace_back(Msg_family::event, entry.first);
    for (const auto& entry : _pp.informations)
        refs.emplace_back(Msg_family::information_tcp, entry.first);
    for (const auto& entry : _pp.commands)
        refs.emplace_back(Msg_family::command, entry.first);
    return refs;
}

_Proxy_link* find_link(const _Proxy& _pp, const Link_ref& _ref) {
    switch (_ref.first) {
        case Msg_family::event:
            return find_method(_pp.events, _ref.second);
        case Msg_family::information_tcp:
            return find_method(_pp.informations, _ref.second);
        case Msg_family::command:
            return find_method(_pp.commands, _ref.second);
        default:
            return nullptr;
    }
}

}  // namespace

void tell_links_connection_lost(_Proxy& _pp, Token _token) {
    for (const Link_ref& ref : link_refs(_pp))
        if (_Proxy_link* link = find_link(_pp, ref)) link->adapter_disconnect(_token);
}

void end_links_silently(_Proxy& _pp) {
    for (const Link_ref& ref : link_refs(_pp))
        if (_Proxy_link* link = find_link(_pp, ref)) link->end_silently();
}

}  // namespace Quor36
