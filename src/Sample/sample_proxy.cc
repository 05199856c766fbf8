/*
 * Records what the proxy's handlers receive. Answers to delegated requests go into answer boxes
 * keyed by message number, and one-way arrivals go into inboxes as copied bytes plus their age.
 * The callback handler also echoes the request into the library's output buffer. The constructor
 * binds each base to its sample code, and the destructor stops the proxy before the members are
 * destroyed.
 */
#include <Quor36/Sample/sample_proxy.hh>

#include <cstring>
#include <string>

namespace Quor36 {

namespace {

// A null pointer gives empty bytes whatever the size; otherwise exactly _size bytes are copied,
// zero bytes included.
std::string bytes_of(const void* _data, Pksize _size) {
    return _data == nullptr ? std::string() : std::string(static_cast<const char*>(_data), _size);
}

// model, from and error keep their defaults; callers set them where their pattern has them.
Sample_arrival arrival(std::string _bytes, double _elapsed) {
    Sample_arrival got;
    got.bytes = std::move(_bytes);
    got.elapsed = _elapsed;
    return got;
}

}  // namespace

Sample_proxy::Sample_proxy()
    : Proxy_call(sample_call),
      Proxy_signal(sample_signal),
      Proxy_callback(sample_callback, SAMPLE_MAX_ANSWER_SIZE_),
      Proxy_signalback(sample_signalback),
      Proxy_event(sample_event),
      Proxy_command(sample_command),
      Proxy_information(sample_information),
      Proxy_datagram(sample_datagram) {
    // Qualified because both bases declare set_history_size.
    Proxy_command::set_history_size(SAMPLE_HISTORY_SIZE_);
    Proxy_information::set_history_size(SAMPLE_HISTORY_SIZE_);
}

Sample_proxy::~Sample_proxy() {
    // The members are destroyed before the bases, so the handlers must be stopped here while the
    // inboxes still exist.
    stop();
}

void Sample_proxy::on_connect() {
    connections.put(Sample_arrival());
}

void Sample_proxy::on_disconnect() {
    disconnections.put(Sample_arrival());
}

// The handler with a payload belongs to the call and fills call_answers; the one without belongs
// to the signal and fills signal_answers.
void Sample_proxy::on_return(Msg_num _msg_num, Error _err, const void* _ret_data_, Pksize _ret_size, double) {
    Sample_answer answer;
    answer.error = _err;
    answer.bytes = bytes_of(_ret_data_, _ret_size);
    call_answers.put(_msg_num, std::move(answer));
}

void Sample_proxy::on_return(Msg_num _msg_num, Error _err, double) {
    Sample_answer answer;
    answer.error = _err;
    signal_answers.put(_msg_num, std::move(answer));
}

Error Sample_proxy::on_callback(const void* _in_buf_, Pksize _in_buf_size, void* _out_buf_,
                                Pksize* _out_buf_size_, double _elapsed, double) {
    // *_out_buf_size_ holds the room the library offers; a request that does not fit is refused
    // and is not recorded.
    if (_in_buf_size > *_out_buf_size_) return QUOR_ERR_TOO_BIG_SIZE_;
    // Skipping a zero size keeps a null input pointer away from memcpy.
    if (_in_buf_size > 0) std::memcpy(_out_buf_, _in_buf_, _in_buf_size);
    *_out_buf_size_ = _in_buf_size;
    // Recorded only after the echo succeeded.
    callbacks.put(arrival(bytes_of(_in_buf_, _in_buf_size), _elapsed));
    return QUOR_ERR_NONE_;
}

void Sample_proxy::on_signalback(const void* _buf_, Pksize _buf_size, double _elapsed) {
    signalbacks.put(arrival(bytes_of(_buf_, _buf_size), _elapsed));
}

// Event, command and information all answer links here; only the number tells them apart.
void Sample_proxy::on_link(Msg_num _msg_num, Error _err, double) {
    Sample_answer answer;
    answer.error = _err;
    link_answers.put(_msg_num, std::move(answer));
}

void Sample_proxy::on_unlink(Error _err) {
    Sample_arrival got;
    got.error = _err;
    unlinks.put(std::move(got));
}

void Sample_proxy::on_event(const void* _event_data_, Pksize _event_size, double _elapsed) {
    events.put(arrival(bytes_of(_event_data_, _event_size), _elapsed));
}

void Sample_proxy::on_sync(Sync_model _sync_model, double _elapsed, double, const void* _buffer_,
                           Pksize _size) {
    Sample_arrival got = arrival(bytes_of(_buffer_, _size), _elapsed);
    got.model = _sync_model;
    informations.put(std::move(got));
}

void Sample_proxy::on_datagram(Address _stub_addr, const void* _buf_, Pksize _size, double _elapsed) {
    Sample_arrival got = arrival(bytes_of(_buf_, _size), _elapsed);
    // Rebuilt from ip and port so that the handler's id pointer is not kept.
    got.from = Address(_stub_addr.ip, _stub_addr.port);
    datagrams.put(std::move(got));
}

}  // namespace Quor36
