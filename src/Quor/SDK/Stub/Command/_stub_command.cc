#include "_stub_command.hh"

#include <Quor/SDK/Stub/_stub.hh>
#include <Quor/SDK/Sync/sync_source.hh>
#include <Quor/SDK/link_common.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_command.hh>

namespace Quor36 {

_Stub_command::_Stub_command(_Stub* _op_, Msg_code _code, const interface_kind_t& _kind, Stub_command* _mp_)
    : _Stub_link_book<Command_link_record>(_op_, _code, _kind, Msg_family::command), mp(_mp_) {}

// An empty name names no proxy: every proxy connected without a name is booked under it, and
// an address handed to a handler for such a proxy must still mean that very proxy.
Address _Stub_command::resolve(Address _proxy_addr) {
    Address named;
    if (_proxy_addr.id != nullptr && _proxy_addr.id[0] != '\0' &&
        endpoint->find_proxy_by_name(_proxy_addr.id, &named))
        return named;
    return _proxy_addr;
}

void _Stub_command::unlink_proxy(Address _proxy_addr) {
    Registry_hold hold;
    if (!endpoint_created(endpoint)) return;
    disconnect_one_client_object(resolve(_proxy_addr));
}

Letter_case_ _Stub_command::see_history(Address _proxy_addr, size_t _size) {
    Registry_hold hold;
    if (!endpoint_created(endpoint)) return nullptr;
    return see_locked(resolve(_proxy_addr), _size);
}

Letter_case_ _Stub_command::see_locked(Address _proxy_addr, size_t _size) {
    std::lock_guard<std::recursive_mutex> lock(connections_mutex);
    auto it = connections.find(link_key(_proxy_addr));
    if (it == connections.end()) return new Letter_case;
    return it->second.record.history->see(_size);
}

void _Stub_command::set_history_size(size_t _history_size) {
    Registry_hold hold;
    std::lock_guard<std::recursive_mutex> lock(connections_mutex);
    history_size_ = _history_size;
    for (auto& link : connections)
        link.second.record.history->set_size(_history_size);
}

Error _Stub_command::read(Address _proxy_addr, void* _data_, Pksize* _size_) {
    Registry_hold hold;
    if (!endpoint_created(endpoint)) return QUOR_ERR_IS_NOT_CREATED_;
    return read_newest(see_locked(resolve(_proxy_addr), 1), _data_, _size_);
}

Command_link_record _Stub_command::make_record(const Packet&) {
    return Command_link_record{std::make_unique<History_keeper>(history_size_)};
}

// The history keeps the message itself, header and payload, each with a reference of its own;
// the times are brought up to date before it is shared, since readers of a History may look at
// them on other threads. The handler runs with no lock held; the link's end, reported on
// another lane meanwhile (the connection's loss), waits for it to return. The object outlives
// the handler: its destruction waits for the handlers of its stub (or follows a stop, which
// does).
void _Stub_command::adapter_data(Token _token, Msg_role) {
    Packet* pkt = _token.get_header_packet();
    const Address proxy = link_key(pkt->src);
    {
        std::lock_guard<std::recursive_mutex> lock(connections_mutex);
        auto it = connections.find(proxy);
        if (it == connections.end()) return;  // not linked: ignored
        pkt->update_packet_time_and_return_timeout();
        safe_add_ref_token(_token);
        it->second.record.history->push(_token);
        if (!use_on_sync_) return;
        data_handler_begins(proxy);
    }
    const Message_view command = view_message(_token);
    const Sync_model model = sync_model_of(*pkt);
    const double limit = sync_limit_of(*pkt);
    Stub_command* handle = mp;
    without_registry_hold(
        [&] { handle->on_sync(command.src, model, command.elapsed, limit, command.data, command.size); });
    data_handler_returned(proxy);
}

Error _Stub_command::call_on_link(const Message_view& _request, const Packet&) {
    return mp->on_link(_request.src, _request.elapsed, _request.limit);
}

void _Stub_command::call_on_unlink(Address _proxy_addr, Error _err) {
    mp->on_unlink(_proxy_addr, _err);
}

}  // namespace Quor36
