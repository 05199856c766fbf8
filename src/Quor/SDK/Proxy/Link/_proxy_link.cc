/*
 * Carries out the link handshake that the event, command and information proxies share. A request
 * goes out as a promise (async_link, then await_link_return) or delegated (delegate_link, answered
 * through adapter_delegate_on_link). Both paths end in take_outcome under link_mutex, which sets
 * connect_state and records the arrival order of the reply that made the link. A link ends by
 * unlink, by the teardown or by adapter_disconnect, which ignores ends older than that reply and
 * holds on_unlink back while data handlers run. keep_in_order gives the gate port a serial lane
 * before any request.
 */
#include "_proxy_link.hh"

#include <Quor/Quor_processor/quor_processor.hh>
#include <Quor/SDK/Proxy/_proxy.hh>
#include <Quor/SDK/link_common.hh>
#include <Quor/SDK/request_common.hh>

namespace Quor36 {

_Proxy_link::_Proxy_link(_Proxy* _pp_, Msg_code _code, const interface_kind_t& _kind, Msg_family _family)
    : _Proxy_method(_pp_, _code, _kind, _family), transaction_(family_traits(_family).transaction) {}

_Proxy_link::~_Proxy_link() {
    drop_lane();
}

void _Proxy_link::adapter(Token _token, Msg_role _role) {
    switch (_role) {
        case Msg_role::disconnect:
            return adapter_disconnect(_token);
        case Msg_role::confirm:
        case Msg_role::reject:
            return adapter_delegate_on_link(_token);
        case Msg_role::data:
        case Msg_role::lossy_data:
            return adapter_data(_token, _role);
        default:
            return;
    }
}

bool _Proxy_link::is_linked() {
    Registry_hold hold;
    return connect_state;
}

Promise_ _Proxy_link::async_link(EMsg _type, double _limit) {
    keep_in_order();
    Registry_hold hold;
    const Request_route route = route_to_stub(endpoint);
    // A refused route is not answered here: it is passed on to async_request.
    if (route.refused == QUOR_ERR_NONE_ && connect_state) return new Promise(QUOR_ERR_ALREADY_CONNECTED_);
    return async_request(route, _type, code, nullptr, 0, _limit, hold.start);
}

Error _Proxy_link::await_link_return(Promise_ _promise_, double* _time_) {
    Registry_hold hold;
    Token reply;
    // The wait gives up the registry hold, so link state may change meanwhile; take_outcome then
    // decides under link_mutex.
    const Error waited = await_reply(_promise_, endpoint_created(endpoint), hold.mutex(), &reply, _time_);
    if (waited != QUOR_ERR_NONE_) return waited;
    Error outcome;
    {
        std::lock_guard<std::recursive_mutex> lock(link_mutex);
        outcome = take_outcome(*reply.get_header_packet());
    }
    reply.free();
    return outcome;
}

Error _Proxy_link::delegate_link(EMsg _type, Msg_num* _msg_num_, double _limit) {
    keep_in_order();
    Registry_hold hold;
    Request_route route = route_to_stub(endpoint);
    if (route.refused != QUOR_ERR_NONE_) return route.refused;
    if (connect_state) return QUOR_ERR_ALREADY_CONNECTED_;
    // The number is booked before the request leaves, so that even an immediate reply finds it.
    bool numbered = false;
    Msg_num num = 0;
    route.next_number = [this, next = route.next_number, &numbered, &num] {
        num = next();
        numbered = true;
        std::lock_guard<std::recursive_mutex> lock(link_mutex);
        outstanding_.insert(num);
        return num;
    };
    const Error sent = delegate_request(route, _type, code, _msg_num_, nullptr, 0, _limit, hold.start);
    // A number drawn for a send that failed will never be answered, so it is erased; a failure
    // before numbering leaves outstanding_ untouched.
    if (sent != QUOR_ERR_NONE_ && numbered) {
        std::lock_guard<std::recursive_mutex> lock(link_mutex);
        outstanding_.erase(num);
    }
    return sent;
}

void _Proxy_link::unlink() {
    Registry_hold hold;
    disconnect(true);
}

void _Proxy_link::disconnect(bool _send) {
    if (_send && !endpoint->is_created()) return;
    bool was_linked;
    EMsg type;
    IP mct_if;
    {
        std::lock_guard<std::recursive_mutex> lock(link_mutex);
        // Only the teardown forgets outstanding delegated requests; an unlink keeps them, so their
        // replies still reach on_link.
        if (!_send) outstanding_.clear();
        // The exchange lets exactly one caller see the link as standing, so link_ended and the
        // shutdown happen once for each link.
        was_linked = connect_state.exchange(false);
        if (was_linked) link_ended();
        type = shutdown_type();
        mct_if = notice_interface();
    }
    if (was_linked && _send)
        send_link_notice(proxy_sender(endpoint), type, code, endpoint->get_msg_num(), mct_if);
}

void _Proxy_link::adapter_disconnect(Token _token) {
    const Packet& pkt = *_token.get_header_packet();
    bool was_linked;
    {
        std::lock_guard<std::recursive_mutex> lock(link_mutex);
        // On a lost connection no outstanding request will be answered any more.
        if (pkt.header.type == EMsg::ctrl) outstanding_.clear();
        // Example: once the reply with arrival order 40 has made the link, a disconnect with order
        // 35 is ignored.
        if (pkt.arrival_order < made_at_) return;  // the end of an earlier link
        was_linked = connect_state.exchange(false);
        if (was_linked) link_ended();
        // While a data handler runs, the error is queued, and the last handler to return reports
        // it.
        if (was_linked && running_handlers_ > 0) {
            held_unlinks_.push_back(pkt.header.error);
            return;
        }
    }
    if (!was_linked) return;
    const Error error = pkt.header.error;
    without_registry_hold([&] { call_on_unlink(error); });
}

void _Proxy_link::data_handler_returned() {
    std::vector<Error> due;
    {
        std::lock_guard<std::recursive_mutex> lock(link_mutex);
        // Only the call that brings the count to zero takes the held errors; each gets its own
        // on_unlink, in the order held.
        if (--running_handlers_ > 0) return;
        due.swap(held_unlinks_);
    }
    for (const Error error : due)
        without_registry_hold([&] { call_on_unlink(error); });
}

void _Proxy_link::adapter_delegate_on_link(Token _token) {
    Error outcome;
    {
        std::lock_guard<std::recursive_mutex> lock(link_mutex);
        const Packet& reply = *_token.get_header_packet();
        if (outstanding_.erase(reply.header.num) == 0) return;  // nobody asked for it
        outcome = take_outcome(reply);
    }
    // on_link runs outside link_mutex with the hold given up, so the handler may link or unlink
    // again.
    const Message_view reply = view_answer(_token);
    without_registry_hold([&] { call_on_link(reply.num, outcome, reply.elapsed); });
}

// The link ends before the lane goes, and release_on_teardown runs last.
void _Proxy_link::end_silently() {
    disconnect(false);
    drop_lane();
    release_on_teardown();
}

Error _Proxy_link::take_outcome(const Packet& _reply) {
    Error outcome = link_outcome(_reply);
    // A confirm that finds the connection gone made no link here; the stub ends its side when
    // it sees the connection close.
    if (outcome == QUOR_ERR_NONE_ && !endpoint->is_live())
        outcome = endpoint_created(endpoint) ? QUOR_ERR_DISCONNECTED_TCP_ : QUOR_ERR_IS_NOT_CREATED_;
    if (outcome == QUOR_ERR_NONE_) outcome = link_made(_reply);
    if (outcome == QUOR_ERR_NONE_) {
        connect_state = true;
        made_at_ = _reply.arrival_order;
    }
    // link_replied sees every taken reply, failed ones too, with whether it made the link.
    link_replied(_reply, outcome == QUOR_ERR_NONE_);
    return outcome;
}

void _Proxy_link::keep_in_order() {
    with_registry_exclusive([this] {
        // Without a processor or a live connection the gate port is unknown, so no lane is set up.
        if (gp_processor == nullptr || !endpoint->is_live()) return;
        const Port gate = endpoint->proxy_addr.port;
        if (gate == lane_port_) return;
        // After a reconnection the gate port differs: the old lane goes back to parallel before
        // the new one becomes serial.
        drop_lane();
        gp_processor->msg_processing_by_serial_alone(Msg_addr{gate, code, transaction_});
        lane_port_ = gate;
    });
}

void _Proxy_link::drop_lane() {
    if (lane_port_ == 0) return;
    if (gp_processor != nullptr)
        gp_processor->msg_processing_by_parallel(Msg_addr{lane_port_, code, transaction_});
    lane_port_ = 0;
}

}  // namespace Quor36
