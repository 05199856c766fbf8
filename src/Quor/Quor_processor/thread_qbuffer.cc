#include "thread_qbuffer.hh"

#include <Quor/INet_Relay/recv_backlog.hh>

namespace Quor36 {

void Thread_qbuffer::append(void* _object, Token _token) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    safe_add_ref_token(_token);
    push_back(Qtoken{_object, _token});
}

bool Thread_qbuffer::drain(Deliver _deliver) {
    std::unique_lock<std::recursive_mutex> lock(m_lock);
    if (m_run) return false;
    m_run = true;
    while (!empty()) {
        Qtoken next = front();
        pop_front();
        lock.unlock();
        _deliver(next.object_, next.token);
        free_received(next.token);
        lock.lock();
    }
    m_run = false;
    const bool delete_now = orphan;
    lock.unlock();
    if (delete_now) delete this;
    return true;
}

void Thread_qbuffer::retire(Thread_qbuffer* _lane, Deliver _drop) {
    {
        std::lock_guard<std::recursive_mutex> lock(_lane->m_lock);
        if (_lane->m_run) {
            _lane->orphan = true;
            return;
        }
        for (Qtoken& waiting : *_lane) {
            _drop(waiting.object_, waiting.token);
            free_received(waiting.token);
        }
        _lane->clear();
    }
    delete _lane;
}

}  // namespace Quor36
