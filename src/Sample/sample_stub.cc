/*
 * Records what the stub's handlers receive. Each arrival carries the proxy's ip and port, its
 * copied bytes and its age. Calls are echoed into the library's output buffer, every link request
 * is accepted, and answers to delegated callbacks and signalbacks are kept by message number. The
 * constructor binds each base to its sample code, and the destructor stops the stub first.
 */
#include <Quor36/Sample/sample_stub.hh>

#include <cstring>
#include <string>

namespace Quor36 {

namespace {

std::string bytes_of(const void* _data, Pksize _size) {
    return _data == nullptr ? std::string() : std::string(static_cast<const char*>(_data), _size);
}

// The id of a handler's address points into the library's record of the connection; it is
// not kept.
Address without_name(Address _address) {
    // The result's id is left empty, so the record never holds the library's pointer.
    return Address(_address.ip, _address.port);
}

Sample_arrival arrival(Address _from, std::string _bytes, double _elapsed) {
    Sample_arrival got;
    got.bytes = std::move(_bytes);
    got.from = without_name(_from);
    got.elapsed = _elapsed;
    return got;
}

}  // namespace

Sample_stub::Sample_stub()
    : Stub_call(sample_call, SAMPLE_MAX_ANSWER_SIZE_),
      Stub_signal(sample_signal),
      Stub_callback(sample_callback),
      Stub_signalback(sample_signalback),
      Stub_event(sample_event),
      Stub_command(sample_command),
      Stub_information(sample_information),
      Stub_datagram(sample_datagram) {
    Stub_command::set_history_size(SAMPLE_HISTORY_SIZE_);
    Stub_information::set_history_size(SAMPLE_HISTORY_SIZE_);
}

Sample_stub::~Sample_stub() {
    stop();
}

void Sample_stub::on_connect(Address _proxy_addr) {
    // A null id gives empty bytes; otherwise the proxy's name is copied as text.
    connections.put(arrival(_proxy_addr, _proxy_addr.id != nullptr ? _proxy_addr.id : "", 0));
}

void Sample_stub::on_disconnect(Address _proxy_addr) {
    disconnections.put(arrival(_proxy_addr, "", 0));
}

Error Sample_stub::on_call(Address _proxy_addr, const void* _in_buf_, Pksize _in_buf_size, void* _out_buf_,
                           Pksize* _out_buf_size_, double _elapsed, double) {
    // Same echo rule as a callback: a request larger than the room in *_out_buf_size_ is refused
    // and not recorded.
    if (_in_buf_size > *_out_buf_size_) return QUOR_ERR_TOO_BIG_SIZE_;
    if (_in_buf_size > 0) std::memcpy(_out_buf_, _in_buf_, _in_buf_size);
    *_out_buf_size_ = _in_buf_size;
    calls.put(arrival(_proxy_addr, bytes_of(_in_buf_, _in_buf_size), _elapsed));
    return QUOR_ERR_NONE_;
}

void Sample_stub::on_signal(Address _proxy_addr, const void* _buf_, Pksize _buf_size, double _elapsed) {
    signals.put(arrival(_proxy_addr, bytes_of(_buf_, _buf_size), _elapsed));
}

// The proxy's address is unused here, so answers are told apart by number alone.
void Sample_stub::on_return(Msg_num _msg_num, Address, Error _err, const void* _ret_data_, Pksize _ret_size,
                            double) {
    Sample_answer answer;
    answer.error = _err;
    answer.bytes = bytes_of(_ret_data_, _ret_size);
    callback_answers.put(_msg_num, std::move(answer));
}

// The signalback's answer carries only an error, so its bytes stay empty.
void Sample_stub::on_return(Msg_num _msg_num, Address, Error _err, double) {
    Sample_answer answer;
    answer.error = _err;
    signalback_answers.put(_msg_num, std::move(answer));
}

Error Sample_stub::on_link(Address _proxy_addr, double _elapsed, double) {
    // Always accepts; the label is the only way to see which handler ran.
    links.put(arrival(_proxy_addr, "event or command", _elapsed));
    return QUOR_ERR_NONE_;
}

// The bool argument is ignored, so every information link is accepted the same way.
Error Sample_stub::on_link(Address _proxy_addr, bool, double _elapsed, double) {
    links.put(arrival(_proxy_addr, "information", _elapsed));
    return QUOR_ERR_NONE_;
}

void Sample_stub::on_unlink(Address _proxy_addr, Error _err) {
    // An unlink carries no payload or age, only why it ended.
    Sample_arrival got = arrival(_proxy_addr, "", 0);
    got.error = _err;
    unlinks.put(std::move(got));
}

void Sample_stub::on_sync(Address _proxy_addr, Sync_model _sync_model, double _elapsed, double,
                          const void* _buffer_, Pksize _size) {
    Sample_arrival got = arrival(_proxy_addr, bytes_of(_buffer_, _size), _elapsed);
    // Every sync arrival from any proxy lands in commands, with the model it was sent by.
    got.model = _sync_model;
    commands.put(std::move(got));
}

}  // namespace Quor36
