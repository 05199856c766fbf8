#include "quor_processor.hh"

#include <Quor/INet_Relay/recv_backlog.hh>
#include <Vandrel/vd_thread.hh>

#include "endpoint_ops.hh"
#include "thread_qbuffer.hh"

namespace Quor36 {

Quor_processor* gp_processor = nullptr;
Endpoint_ops g_endpoint_ops;

namespace {
// The processor whose listener thread this is; null on every other thread. Kept per thread so
// that asking never reads the thread array while the constructor is still filling it.
thread_local const Quor_processor* tl_listener_of = nullptr;
}  // namespace

Quor_processor::Quor_processor(size_t _thread_count, size_t _call_buffer_size, size_t _udp_buffer_size,
                               Port _name_port)
    : Nonshared_pipe<Token>(0),
      name_port(_name_port),
      thread_count(_thread_count),
      call_buffer_size(_call_buffer_size),
      udp_buffer_size(_udp_buffer_size) {
    gp_processor = this;
    thread__ = new std::thread*[thread_count > 0 ? thread_count : 1]();
    for (size_t i = 0; i < thread_count; ++i)
        thread__[i] = new std::thread(&Quor_processor::thread_listener, this);
}

Quor_processor::~Quor_processor() {
    proc_shutdown();
    for (size_t i = 0; i < thread_count; ++i)
        Vandrel::vd_delete_join_thread(thread__[i]);
    delete[] thread__;
    thread__ = nullptr;
    // Nothing pumps any more: what the queue still holds is released here, never lost in a leak.
    for (Token token : take_all())
        free_received(token);
    retire_all_lanes();
    if (gp_processor == this) gp_processor = nullptr;
}

void Quor_processor::thread_listener() {
    tl_listener_of = this;
    while (listener() != QUOR_ERR_SHUTDOWN_) {
    }
}

Error Quor_processor::listener() {
    serial_lock.lock();
    Token token;
    if (eproc_receive(&token) == success) return listener_processor(token);
    serial_lock.unlock();
    return QUOR_ERR_SHUTDOWN_;
}

Error Quor_processor::listener(double _timeout) {
    serial_lock.lock();
    Token token;
    switch (eproc_receive_timeout(&token, _timeout)) {
        case success:
            return listener_processor(token);
        case shutdown:
            serial_lock.unlock();
            return QUOR_ERR_SHUTDOWN_;
        default:
            serial_lock.unlock();
            return QUOR_ERR_NONE_;
    }
}

bool Quor_processor::is_listen_thread() const {
    return tl_listener_of == this;
}

bool dispatch_message() {
    Quor_processor* processor = gp_processor;
    return processor != nullptr && processor->listener() != QUOR_ERR_SHUTDOWN_;
}

bool dispatch_message(double _in_timeout) {
    Quor_processor* processor = gp_processor;
    return processor != nullptr && processor->listener(_in_timeout) != QUOR_ERR_SHUTDOWN_;
}

}  // namespace Quor36
