#include "_stub_event.hh"

#include <cstring>
#include <limits>

#include <Quor/SDK/Stub/_stub.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_event.hh>

namespace Quor36 {

_Stub_event::_Stub_event(_Stub* _op_, Msg_code _code, const interface_kind_t& _kind, Stub_event* _mp_)
    : _Stub_link_book<No_link_record>(_op_, _code, _kind, Msg_family::event), mp(_mp_) {}

// The payload is copied once into one data block; every message of the call holds a reference
// to it beside a header block of its own.
Error _Stub_event::notify(const void* _buffer_, Pksize _size) {
    Registry_hold hold;
    if (!endpoint_created(endpoint)) return QUOR_ERR_IS_NOT_CREATED_;
    const Pksize size = _buffer_ == nullptr ? 0 : _size;
    Token payload;
    if (size != 0) {
        if (payload.alloc_data(size) != QUOR_ERR_NONE_) return QUOR_ERR_EMPTY_QUOR_MEMORY_;
        std::memcpy(payload.get_data(), _buffer_, size);
    }
    // A connection that has just closed is not worth a report (its link ends with it); one whose
    // send queue is full means that proxy misses this notification while it stays linked, and
    // the caller must hear of it.
    bool missed = false;
    {
        std::lock_guard<std::recursive_mutex> lock(connections_mutex);
        for (const auto& link : connections)
            missed |= send_event(link.first, payload, size, hold.start) == QUOR_ERR_BUSY_LOCALHOST_;
    }
    payload.free();
    return missed ? QUOR_ERR_BUSY_LOCALHOST_ : QUOR_ERR_NONE_;
}

Error _Stub_event::send_event(Address _proxy, Token _payload, Pksize _size, const vd_clock_t& _now) {
    Token message;
    message.alloc_header_force();
    if (_payload.has_data()) message.set_data(_payload);
    Packet* pkt = message.get_header_packet();
    pkt->initialize_packet(QUOR_LOCAL_HOST_, _now, std::numeric_limits<double>::max());
    pkt->initialize_header(_size, endpoint->get_msg_num(), EMsg::event, code, QUOR_ERR_NONE_);
    pkt->set_to_proxy(_proxy, endpoint->stub_addr);
    const Error sent = endpoint->send(message);
    if (sent != QUOR_ERR_NONE_) message.free();
    return sent;
}

Error _Stub_event::call_on_link(const Message_view& _request, const Packet&) {
    return mp->on_link(_request.src, _request.elapsed, _request.limit);
}

void _Stub_event::call_on_unlink(Address _proxy_addr, Error _err) {
    mp->on_unlink(_proxy_addr, _err);
}

}  // namespace Quor36
