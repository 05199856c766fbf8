/*
 * Defines the relay's global tables, epoll set descriptors, worker thread pointers and locks, with
 * three helpers: deliver_to_processor hands tokens up and frees refused ones, epoll_arm registers
 * descriptors with their record as event data, and log_socket_failure prints one error line.
 */
#include "relay_globals.hh"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <Quor/quor_log.hh>

namespace Quor36 {

send_sdk_t* send_sdk_ = nullptr;
Token heartbeat_token;
Packet* heartbeat_pkt = nullptr;

int epoll_tcp_init = -1, epoll_tcp_recv = -1, epoll_tcp_send = -1, epoll_udp_recv = -1, epoll_udp_send = -1;
std::thread* epoll_thread_tcp_init = nullptr;
std::thread* epoll_thread_udp_recv = nullptr;
std::thread* epoll_thread_udp_send = nullptr;
std::array<std::thread*, c_tcp_worker_slots> epoll_thread_tcp_recv{};
std::array<std::thread*, c_tcp_worker_slots> epoll_thread_tcp_send{};

std::map<Port, Socket> g_listen_map;
std::map<Port, Epoll_overlapped*> g_listen_records;
std::recursive_mutex g_listen_map_lock;
udp_map_t g_udp_map;
udp_refs_t g_udp_refs;
std::recursive_mutex g_udp_refs_mutex;
connect_map_t g_connect_map;
connect_map_t g_connect_fail_map;
establish_map_t g_establish_client_map;
establish_map_t g_establish_server_map;
std::recursive_mutex g_client_lock;
std::recursive_mutex g_establish_server_map_lock;

std::set<Epoll_overlapped_tcp*> g_tcp_records;
std::mutex g_tcp_records_lock;

Recv_backlog* g_udp_backlog = nullptr;

int g_spare_fd = -1;

void deliver_to_processor(Token _token) {
    // With no processor attached, or any result other than QUOR_ERR_NONE_, control falls through
    // to free_received.
    send_sdk_t* sdk = send_sdk_;
    if (sdk != nullptr && sdk(_token, _token.get_header_packet()) == QUOR_ERR_NONE_) return;
    free_received(_token);
}

int epoll_arm(int _epoll, int _op, Socket _socket, uint32_t _events, Epoll_overlapped* _record) {
    // The bump comes before epoll_ctl so the worker's acquire read sees what was written before
    // arming; a null record, such as stop_worker's waker, skips it.
    if (_record != nullptr) _record->arm_seq.fetch_add(1, std::memory_order_release);
    epoll_event ev{};
    ev.events = _events;
    ev.data.ptr = _record;
    return ::epoll_ctl(_epoll, _op, _socket, &ev);
}

int epoll_arm(int _epoll, int _op, uint32_t _events, Epoll_overlapped_ex* _record) {
    std::lock_guard<std::recursive_mutex> lock(_record->send_queue_lock);
    // A socket already closed under this lock reads -1, so the call fails with EBADF and epoll_ctl
    // is never reached.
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
