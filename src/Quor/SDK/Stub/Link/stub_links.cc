#include "stub_links.hh"

#include <utility>
#include <vector>

#include <Quor/SDK/Stub/Command/_stub_command.hh>
#include <Quor/SDK/Stub/Event/_stub_event.hh>
#include <Quor/SDK/Stub/Information/_stub_information.hh>
#include <Quor/SDK/Stub/_stub.hh>
#include <Quor/SDK/endpoint_maps.hh>

#include "_stub_link.hh"

namespace Quor36 {

namespace {

using Link_ref = std::pair<Msg_family, Msg_code>;

// In the order the links are told: events, then commands, then informations.
std::vector<Link_ref> link_refs(const _Stub& _op) {
    std::vector<Link_ref> refs;
    for (const auto& entry : _op.events)
        refs.emplace_back(Msg_family::event, entry.first);
    for (const auto& entry : _op.commands)
        refs.emplace_back(Msg_family::command, entry.first);
    for (const auto& entry : _op.informations)
        refs.emplace_back(Msg_family::information_tcp, entry.first);
    return refs;
}

_Stub_link* find_link(const _Stub& _op, const Link_ref& _ref) {
    switch (_ref.first) {
        case Msg_family::event:
            return find_method(_op.events, _ref.second);
        case Msg_family::command:
            return find_method(_op.commands, _ref.second);
        case Msg_family::information_tcp:
            return find_method(_op.informations, _ref.second);
        default:
            return nullptr;
    }
}

}  // namespace

void tell_links_connection_closed(_Stub& _op, Token _token) {
    const Address proxy = _token.get_header_packet()->src;
    for (const Link_ref& ref : link_refs(_op))
        if (_Stub_link* link = find_link(_op, ref)) link->adapter_shutdown(proxy, _token);
}

void end_links_silently(_Stub& _op) {
    for (const Link_ref& ref : link_refs(_op))
        if (_Stub_link* link = find_link(_op, ref)) link->end_silently();
}

}  // namespace Quor36
