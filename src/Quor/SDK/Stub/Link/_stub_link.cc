#include "_stub_link.hh"

#include <Quor/SDK/Stub/_stub.hh>
#include <Quor/SDK/link_common.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor/last_error.hh>

namespace Quor36 {

_Stub_link::_Stub_link(_Stub* _op_, Msg_code _code, const interface_kind_t& _kind, Msg_family _family)
    : _Stub_method(_op_, _code, _kind, _family) {}

_Stub_link::~_Stub_link() = default;

void _Stub_link::adapter(Token _token, Msg_role _role) {
    switch (_role) {
        case Msg_role::connect:
            return adapter_connect(_token);
        case Msg_role::shutdown:
            return adapter_shutdown(_token);
        case Msg_role::data:
        case Msg_role::lossy_data:
            return adapter_data(_token, _role);
        default:
            return;
    }
}

void _Stub_link::unlink(Address _proxy_addr) {
    Registry_hold hold;
    disconnect_one_client_object(_proxy_addr);
}

void _Stub_link::unlink_all_proxy() {
    Registry_hold hold;
    disconnect_all_client_object(true);
}

// The reply is allocated (retried every 100 ms while the request's limit lasts) before on_link
// runs; a confirm books the link before it leaves, so that the proxy, once it knows itself
// linked, is never missing from a notification.
void _Stub_link::adapter_connect(Token _token) {
    Packet request = *_token.get_header_packet();
    // A copy is a message of its own: the link it books keeps the order of this one's arrival.
    request.arrival_order = _token.get_header_packet()->arrival_order;
    auto on_link = [this, &request](const Message_view& _in, void*, Pksize*) {
        return call_on_link(_in, request);
    };
    auto send = [this, &request](Token _reply) { return send_reply(_reply, request); };
    answer_with_payload(_token, 0, on_link, send);
}

Error _Stub_link::send_reply(Token _reply, const Packet& _request) {
    const Packet& reply = *_reply.get_header_packet();
    if (msg_info(reply.header.type).role != Msg_role::confirm) return endpoint->send(_reply);
    // Stopped while on_link ran: its teardown has ended every link already.
    if (!endpoint->is_created()) return QUOR_ERR_IS_NOT_CREATED_;
    {
        std::lock_guard<std::recursive_mutex> lock(connections_mutex);
        book(link_key(reply.dst), _request);
    }
    const Error sent = endpoint->send(_reply);
    // The proxy's connection is gone (its closing may have been handled before the link was
    // booked): the link ends as if the proxy had shut it down, unless a later request of the
    // proxy has renewed it meanwhile.
    if (sent != QUOR_ERR_NONE_) {
        Link_end end;
        end.arrived = _request.arrival_order;
        end_link(_request.src, QUOR_ERR_OBJECT_IS_NOT_EXIST_, end, false);
    }
    return sent;
}

// Every shutdown is reported, also one for a proxy that has no link, but not one that belongs
// to an earlier link than the standing one, nor one whose link its connection's loss has ended
// and reported already.
void _Stub_link::adapter_shutdown(Token _token) {
    const Packet& pkt = *_token.get_header_packet();
    Link_end end;
    end.arrived = pkt.arrival_order;
    // A confirm that reached the proxy after its wait ran out comes back as a shutdown carrying
    // the number of its request: it ends only the link that request made, not one that a later
    // request of the same proxy made since.
    end.late_confirm = pkt.header.error == QUOR_ERR_REMOTE_TIMEOUT_;
    end.made_by = pkt.header.num;
    end_link(pkt.src, pkt.header.error, end, true);
}

void _Stub_link::adapter_shutdown(Address _proxy_addr, Token _token) {
    Link_end end;
    end.arrived = _token.get_header_packet()->arrival_order;
    end_link(_proxy_addr, QUOR_ERR_DISCONNECTED_TCP_, end, false);
}

void _Stub_link::end_link(Address _proxy_addr, Error _error, const Link_end& _end, bool _report_absent) {
    {
        std::lock_guard<std::recursive_mutex> lock(connections_mutex);
        const Address proxy = link_key(_proxy_addr);
        const Unbooked unbooked = unbook(proxy, _end);
        if (unbooked == Unbooked::kept || (unbooked == Unbooked::absent && !_report_absent)) return;
        if (unbooked == Unbooked::absent && ended_by_later_loss(proxy, _end.arrived)) return;
        if (unbooked == Unbooked::ended && !_report_absent) remember_loss(proxy, _end.arrived);
        auto running = running_.find(proxy);
        if (running != running_.end()) {
            const bool named = _proxy_addr.id != nullptr;
            running->second.unlinks.push_back(
                Held_unlink{_proxy_addr, named, named ? std::string(_proxy_addr.id) : std::string(), _error});
            return;
        }
    }
    report_unlink(_proxy_addr, _error);
}

void _Stub_link::remember_loss(Address _proxy, uint64_t _arrived) {
    if (_arrived == 0) return;
    if (losses_.size() == c_losses_kept) losses_.pop_front();
    losses_.emplace_back(_proxy, _arrived);
}

bool _Stub_link::ended_by_later_loss(Address _proxy, uint64_t _arrived) const {
    if (_arrived == 0) return false;
    for (const auto& loss : losses_)
        if (!(loss.first < _proxy) && !(_proxy < loss.first) && loss.second > _arrived) return true;
    return false;
}

void _Stub_link::report_unlink(Address _proxy_addr, Error _error) {
    without_registry_hold([&] {
        g_last_error = _error;
        call_on_unlink(_proxy_addr, _error);
    });
}

void _Stub_link::data_handler_begins(Address _proxy) {
    ++running_[link_key(_proxy)].handlers;
}

void _Stub_link::data_handler_returned(Address _proxy) {
    std::vector<Held_unlink> due;
    {
        std::lock_guard<std::recursive_mutex> lock(connections_mutex);
        auto running = running_.find(link_key(_proxy));
        if (running == running_.end() || --running->second.handlers > 0) return;
        due.swap(running->second.unlinks);
        running_.erase(running);
    }
    for (Held_unlink& held : due) {
        held.addr.id = held.named ? held.name.c_str() : nullptr;
        report_unlink(held.addr, held.error);
    }
}

void _Stub_link::disconnect_one_client_object(Address _proxy_addr) {
    if (!endpoint_created(endpoint)) return;
    const Address proxy = link_key(_proxy_addr);
    std::lock_guard<std::recursive_mutex> lock(connections_mutex);
    EMsg type;
    if (!disconnect_type(proxy, &type)) return;
    unbook(proxy, Link_end());
    send_disconnect(proxy, type);
}

void _Stub_link::disconnect_all_client_object(bool _send) {
    if (_send && !endpoint_created(endpoint)) return;
    std::lock_guard<std::recursive_mutex> lock(connections_mutex);
    if (_send)
        for (const auto& link : booked())
            send_disconnect(link.first, link.second);
    unbook_all();
}

void _Stub_link::end_silently() {
    disconnect_all_client_object(false);
    release_on_teardown();
}

void _Stub_link::send_disconnect(Address _proxy_addr, EMsg _type) {
    const Request_route route = route_to_proxy(endpoint, _proxy_addr, false);
    if (route.refused != QUOR_ERR_NONE_) return;
    send_link_notice(route.send, _type, code, route.next_number(), QUOR_LOCAL_HOST_);
}

}  // namespace Quor36
