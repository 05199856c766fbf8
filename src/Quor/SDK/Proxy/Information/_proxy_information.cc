#include "_proxy_information.hh"

#include <cstring>
#include <string>

#include <Quor/INet_Relay/inet_relay.hh>
#include <Quor/SDK/Proxy/_proxy.hh>
#include <Quor/SDK/Sync/sync_source.hh>
#include <Quor/SDK/link_common.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor/quor_log.hh>
#include <Quor/struct/drop_reasons.hh>
#include <Quor36/quor_information.hh>
#include <Quor36/quor_library.hh>
#include <Vandrel/vd_socket_error.hh>

namespace Quor36 {

namespace {

// How far behind the newest a publication of a multicast link may arrive and still count as
// overtaken. The numbers are 16 bits and wrap: one further behind is taken as newer, which it
// is after a long loss.
constexpr int c_overtaken_window = 1024;

// A join the system refuses (the interface has gone or lost its address, the host's membership
// limit is reached) means that this link cannot be had by multicast here: the outcome is
// QUOR_ERR_NOT_IMPLEMENT_, on which the application links over the connection instead, and the
// system's reason goes to the log. The relay's own refusals are library codes already.
Error refused_join(Error _joined, Msg_code _code, IP _group, IP _interface, IP _source) {
    const std::string group = inet_ntoa(_group);
    const std::string interface = inet_ntoa(_interface);
    const std::string source = inet_ntoa(_source);
    const bool by_system = _joined > 0;
    log_line(Log_kind::error, "information %u: joining %s (source %s) on %s refused: %s\n", unsigned(_code),
             group.c_str(), source.c_str(), interface.c_str(),
             by_system ? Vandrel::socket_error_text(_joined).c_str() : get_err_str(_joined));
    return by_system ? QUOR_ERR_NOT_IMPLEMENT_ : _joined;
}

}  // namespace

_Proxy_information::_Proxy_information(_Proxy* _pp_, Msg_code _code, const interface_kind_t& _kind,
                                       Proxy_information* _mp_)
    : _Proxy_link(_pp_, _code, _kind, Msg_family::information_tcp), mp(_mp_) {}

// A membership never outlives its object: the relay would keep it, and join it again whenever
// the port's socket is opened anew.
_Proxy_information::~_Proxy_information() {
    {
        std::lock_guard<std::recursive_mutex> lock(link_mutex);
        leave_group();
    }
}

Promise_ _Proxy_information::async_link_of(bool _reliability, double _limit) {
    return async_link(_reliability ? EMsg::information_tcp_connect : EMsg::information_udp_connect, _limit);
}

Letter_case_ _Proxy_information::see_history(size_t _size) {
    Registry_hold hold;
    if (!endpoint_created(endpoint)) return nullptr;
    return see_locked(_size);
}

Letter_case_ _Proxy_information::see_locked(size_t _size) {
    std::lock_guard<std::recursive_mutex> lock(link_mutex);
    if (!connect_state) return nullptr;
    return history_.see(_size);
}

void _Proxy_information::set_history_size(size_t _history_size) {
    Registry_hold hold;
    history_.set_size(_history_size);
}

Error _Proxy_information::read(void* _data_, Pksize* _size_) {
    Registry_hold hold;
    if (!endpoint_created(endpoint)) return QUOR_ERR_IS_NOT_CREATED_;
    return read_newest(see_locked(1), _data_, _size_);
}

EMsg _Proxy_information::shutdown_type() const {
    return tcp_confirm_ ? EMsg::information_tcp_shutdown : EMsg::information_udp_shutdown;
}

// The times are brought up to date before the message is shared with the history, whose
// readers may look at them on other threads. The handler runs with no lock held; the end of
// the link, reported on another lane meanwhile (the lost connection), waits for it to return.
void _Proxy_information::adapter_data(Token _token, Msg_role) {
    Packet* pkt = _token.get_header_packet();
    {
        std::lock_guard<std::recursive_mutex> lock(link_mutex);
        if (!connect_state) return;
        const bool over_tcp = msg_info(pkt->header.type).family == Msg_family::information_tcp;
        if (over_tcp != tcp_confirm_) return;  // data of the other link kind
        if (!over_tcp && !take_in_order(pkt->header.num)) return note_drop(nullptr, Drop_reason::overtaken);
        pkt->update_packet_time_and_return_timeout();
        safe_add_ref_token(_token);
        history_.push(_token);
        if (!use_on_sync_) return;
        data_handler_begins();
    }
    const Message_view information = view_message(_token);
    const Sync_model model = sync_model_of(*pkt);
    const double limit = sync_limit_of(*pkt);
    Proxy_information* handle = mp;
    without_registry_hold(
        [&] { handle->on_sync(model, information.elapsed, limit, information.data, information.size); });
    data_handler_returned();
}

void _Proxy_information::link_replied(const Packet& _reply, bool _linked) {
    mct_if_ = _reply.mct_if.ip;
    if (_linked) tcp_confirm_ = msg_info(_reply.header.type).family == Msg_family::information_tcp;
}

// The group is joined before the link is taken to stand, so that no published datagram is
// missed once the application knows itself linked. A refused join ends the stub's side at once
// with a shutdown and fails the link (see refused_join).
Error _Proxy_information::link_made(const Packet& _reply) {
    if (msg_info(_reply.header.type).family != Msg_family::information_udp) return QUOR_ERR_NONE_;
    leave_group();  // a membership of an earlier link that was never left
    const Address stub = endpoint->stub_address();
    Membership m;
    m.group = information_group(stub.port, code);
    m.interface = _reply.mct_if.ip;
    m.source = stub.ip;
    m.port = stub.port;
    const Error joined = add_membership(m.group, m.interface, m.source, m.port);
    if (joined != QUOR_ERR_NONE_) {
        send_link_notice(proxy_sender(endpoint), EMsg::information_udp_shutdown, code,
                         endpoint->get_msg_num(), _reply.mct_if.ip);
        return refused_join(joined, code, m.group, m.interface, m.source);
    }
    membership_ = m;
    joined_ = true;
    return QUOR_ERR_NONE_;
}

void _Proxy_information::link_ended() {
    leave_group();
    history_.clear();
    taken_any_ = false;
}

bool _Proxy_information::take_in_order(Msg_num _num) {
    const int behind = int16_t(uint16_t(newest_num_ - _num));
    if (taken_any_ && behind >= 0 && behind < c_overtaken_window) return false;
    taken_any_ = true;
    newest_num_ = _num;
    return true;
}

void _Proxy_information::leave_group() {
    if (!joined_) return;
    joined_ = false;
    drop_membership(membership_.group, membership_.interface, membership_.source, membership_.port);
}

void _Proxy_information::call_on_link(Msg_num _msg_num, Error _err, double _elapsed) {
    mp->on_link(_msg_num, _err, _elapsed);
}

void _Proxy_information::call_on_unlink(Error _err) {
    mp->on_unlink(_err);
}

}  // namespace Quor36
