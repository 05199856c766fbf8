// The relay's global tables, locks and settings, and the small helpers every relay file uses.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "inet_relay.hh"
#include "relay_records.hh"

namespace Quor36 {

constexpr std::chrono::seconds SESSION_LIMIT_{8};
constexpr size_t QUOR_DEFAULT_MAX_MESSAGE_SIZE_ = size_t(64) << 20;
constexpr size_t QUOR_DEFAULT_SEND_QUEUE_LIMIT_ = size_t(4) << 20;
// Returns sent on one connection and not yet acknowledged by the peer. A peer that never
// acknowledges would otherwise grow the list without end; past the limit the oldest entry is
// forgotten (released without a report). The list only serves to turn unacknowledged returns
// into cancels when a silent peer is disconnected; a peer of this library acknowledges each
// return as soon as its header arrives, so only a broken or hostile peer comes near the limit.
constexpr size_t c_ack_wait_limit = 16384;

using udp_map_t = std::map<Port, Epoll_overlapped_ex*>;
using udp_refs_t = std::map<Port, size_t>;
using connect_map_t = std::map<Address, Epoll_overlapped_tcp*>;
using establish_map_t = connect_map_t;

extern send_sdk_t* send_sdk_;
extern Token heartbeat_token;
extern Packet* heartbeat_pkt;

extern int epoll_tcp_init, epoll_tcp_recv, epoll_tcp_send, epoll_udp_recv, epoll_udp_send;
extern std::thread* epoll_thread_tcp_init;
extern std::thread* epoll_thread_udp_recv;
extern std::thread* epoll_thread_udp_send;
extern std::array<std::thread*, 8> epoll_thread_tcp_recv;
extern std::array<std::thread*, 8> epoll_thread_tcp_send;

extern std::map<Port, Socket> g_listen_map;
extern std::map<Port, Epoll_overlapped*> g_listen_records;  // owned records of g_listen_map
extern std::recursive_mutex g_listen_map_lock;
extern udp_map_t g_udp_map;
extern udp_refs_t g_udp_refs;
extern std::recursive_mutex g_udp_refs_mutex;
extern connect_map_t g_connect_map;
extern connect_map_t g_connect_fail_map;
extern establish_map_t g_establish_client_map;
extern establish_map_t g_establish_server_map;
extern std::recursive_mutex g_client_lock;
extern std::recursive_mutex g_establish_server_map_lock;

// Every live TCP record, whatever its stage or map. Lets the housekeeping time out greetings
// and stuck closings, and lets finalize_inet free records that sit in no map. It may be taken
// before a connection's send_queue_lock, never while one is held.
extern std::set<Epoll_overlapped_tcp*> g_tcp_records;
extern std::mutex g_tcp_records_lock;

// Settings, written once by initialize_inet before any worker runs.
extern bool g_auto_disconnect;
extern bool g_server_socket_reuse;
extern int g_listen_backlog;
extern bool g_server_linger_use;
extern unsigned int g_server_linger_time;
extern bool g_server_nagle_off_use;
extern bool g_client_linger_use;
extern unsigned int g_client_linger_time;
extern bool g_client_nagle_off_use;
extern size_t g_max_message_size;
extern size_t g_send_queue_limit;

extern std::atomic<size_t> g_dropped_peer_messages;

// Kept open so that an accept can still take (and close) a connection when the process has
// run out of descriptors; a level-triggered listener would otherwise report it forever.
extern int g_spare_fd;

// Hands a token to the processor; frees it when refused, or when no processor is attached
// (finalize_inet detaches it before it bounces what is still queued).
void deliver_to_processor(Token _token);

// epoll_ctl with the record as data pointer; returns its result.
// The data pointer is always the base record, so every worker can read the type first.
int epoll_arm(int _epoll, int _op, Socket _socket, uint32_t _events, Epoll_overlapped* _record);
// Connections and UDP sockets are armed under their send_queue_lock, the lock under which their
// descriptor is closed: a descriptor is never armed by one thread while another closes it.
int epoll_arm(int _epoll, int _op, uint32_t _events, Epoll_overlapped_ex* _record);
constexpr uint32_t c_send_arm = EPOLLOUT | EPOLLONESHOT | EPOLLET;
constexpr uint32_t c_recv_arm = EPOLLIN | EPOLLONESHOT;

// A header-only control message for the processor.
Token make_control_token(IP _mct_if, Msg_code _code, Error _error);

}  // namespace Quor36
