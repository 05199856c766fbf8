/*
 * Holds the process-wide relay pointer and the helpers shared by the epoll files: handing tokens
 * to the processor, arming descriptors with their record as the epoll data, and logging socket
 * failures.
 */
#include "epoll_relay.hh"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <Quor/INet_Relay/hand_up.hh>
#include <Quor/quor_log.hh>

namespace Quor36 {

Epoll_relay* gp_relay = nullptr;

Epoll_relay::Epoll_relay(send_sdk_t* _send_sdk) : send_sdk(_send_sdk) {}

Epoll_relay::~Epoll_relay() = default;

void deliver_to_processor(Token _token) {
    hand_to_processor(gp_relay->send_sdk, _token);
}

int epoll_arm(int _epoll, int _op, Socket _socket, uint32_t _events, Epoll_overlapped* _record) {
    if (_record != nullptr) _record->arm_seq.fetch_add(1, std::memory_order_release);
    epoll_event ev{};
    ev.events = _events;
    ev.data.ptr = _record;
    return ::epoll_ctl(_epoll, _op, _socket, &ev);
}

int epoll_arm(int _epoll, int _op, uint32_t _events, Epoll_overlapped_ex* _record) {
    std::lock_guard<std::recursive_mutex> lock(_record->send_queue_lock);
    // A record whose socket is already closed (negative) is not armed; the call fails with EBADF.
    // The check runs under the same lock the close takes.
    if (_record->socket < 0) {
        errno = EBADF;
        return -1;
    }
    return epoll_arm(_epoll, _op, _record->socket, _events, static_cast<Epoll_overlapped*>(_record));
}

void log_socket_failure(const char* _what, Port _port, int _errno) {
    log_line(Log_kind::error, "relay: %s failed (port %u): %s\n", _what, unsigned(_port),
             std::strerror(_errno));
}

}  // namespace Quor36
