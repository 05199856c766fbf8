#include "_proxy_command.hh"

#include <Quor/SDK/Proxy/_proxy.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_command.hh>

namespace Quor36 {

_Proxy_command::_Proxy_command(_Proxy* _pp_, Msg_code _code, const interface_kind_t& _kind,
                               Proxy_command* _mp_)
    : _Proxy_link(_pp_, _code, _kind, Msg_family::command),
      mp(_mp_),
      source_([this] { return connect_state.load(); },
              [this](const Sync_source::Publication& _p) { return send_command(_p); }) {}

void _Proxy_command::set_sync_model(bool _reliability, Sync_model _sync_model, double _interval) {
    {
        Registry_hold hold;
        source_.set_model(_reliability, _sync_model, _interval);
    }
    source_.join_stopped();
}

void* _Proxy_command::get(Pksize _size) {
    {
        Registry_hold hold;
        if (!endpoint_created(endpoint)) return nullptr;
    }
    return source_.get(_size);
}

// The block's own record becomes the template of every message that carries it.
Error _Proxy_command::post(Pksize _size) {
    Registry_hold hold;
    if (!endpoint_created(endpoint)) return QUOR_ERR_IS_NOT_CREATED_;
    Packet command;
    command.initialize_packet(QUOR_LOCAL_HOST_, hold.start, source_.template_limit());
    command.initialize_header(_size, 0, EMsg::command_tcp, code, QUOR_ERR_NONE_);
    const Error posted = source_.post(_size, command);
    if (posted != QUOR_ERR_NONE_ || source_.model() != on_post) return posted;
    // Not linked, or the connection gone: the command waits for the next link. A connection
    // with too much queued loses it while the link stands: the poster hears of that.
    return source_.sync() == QUOR_ERR_BUSY_LOCALHOST_ ? QUOR_ERR_BUSY_LOCALHOST_ : QUOR_ERR_NONE_;
}

void _Proxy_command::cancel() {
    source_.cancel();
}

Error _Proxy_command::write(const void* _data_, Pksize _size) {
    {
        Registry_hold hold;
        if (!endpoint_created(endpoint)) return QUOR_ERR_IS_NOT_CREATED_;
    }
    return source_.write(_data_, _size, [this](Pksize _posted) { return post(_posted); });
}

Letter_case_ _Proxy_command::see_history(size_t _size) {
    Registry_hold hold;
    return source_.see(_size);
}

void _Proxy_command::set_history_size(size_t _history_size) {
    Registry_hold hold;
    source_.set_history_size(_history_size);
}

Error _Proxy_command::read(void* _data_, Pksize* _size_) {
    Registry_hold hold;
    if (!endpoint_created(endpoint)) return QUOR_ERR_IS_NOT_CREATED_;
    return read_newest(source_.see(1), _data_, _size_);
}

void _Proxy_command::stop_sending() {
    source_.stop_sending();
}

Error _Proxy_command::send_command(const Sync_source::Publication& _publication) {
    // The lossy path never waits for memory: a send skipped now is made good by the next one.
    const EMsg type = _publication.reliable ? EMsg::command_tcp : EMsg::command_udp;
    Token message = Sync_source::message_of(_publication, type, QUOR_LOCAL_HOST_, _publication.reliable);
    if (!message.has_header()) return QUOR_ERR_EMPTY_QUOR_MEMORY_;
    const Error sent = endpoint->send(message);
    if (sent != QUOR_ERR_NONE_) message.free();
    return sent;
}

void _Proxy_command::call_on_link(Msg_num _msg_num, Error _err, double _elapsed) {
    mp->on_link(_msg_num, _err, _elapsed);
}

void _Proxy_command::call_on_unlink(Error _err) {
    mp->on_unlink(_err);
}

}  // namespace Quor36
