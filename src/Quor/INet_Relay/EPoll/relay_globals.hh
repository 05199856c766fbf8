// The epoll relay's global tables and locks, and the small helpers every relay file uses.
//
// Failures of system calls on the relay's own descriptors follow one policy:
// - A failure that can happen in normal life ends only what it concerns and is logged in one
//   line: a connection is closed through its ordinary failure path (a peer that resets between
//   the accept and the next call, descriptors or kernel memory running out, a refused socket
//   option); an operation of the front that opens something returns the system's error number
//   instead (add_server, add_client, add_udp, add_membership). Setting a datagram's multicast
//   interface is logged and the datagram still goes out.
// - A failure that can only mean the relay's own bookkeeping is broken is an internal assertion
//   (VD_ASSERT): re-arming (EPOLL_CTL_MOD) or removing a descriptor the relay registered and
//   still holds open under the lock that keeps it open, closing an epoll set, and creating the
//   epoll sets and the stop and wake-up descriptors at start and stop.
// - Calls whose failure leaves nothing to do are not checked: shutdown and close of a socket
//   that is being ended anyway, and leaving a multicast group.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <Quor/INet_Relay/inet_relay.hh>
#include <Quor/INet_Relay/relay_settings.hh>

#include "relay_records.hh"

namespace Quor36 {

using udp_map_t = std::map<Port, Epoll_overlapped_ex*>;
using udp_refs_t = std::map<Port, size_t>;
using connect_map_t = std::map<Address, Epoll_overlapped_tcp*>;
using establish_map_t = connect_map_t;

extern send_sdk_t* send_sdk_;
extern Token heartbeat_token;
extern Packet* heartbeat_pkt;

// The thread tables of the TCP workers have room for this many; one thread each is started.
constexpr size_t c_tcp_worker_slots = 8;

extern int epoll_tcp_init, epoll_tcp_recv, epoll_tcp_send, epoll_udp_recv, epoll_udp_send;
extern std::thread* epoll_thread_tcp_init;
extern std::thread* epoll_thread_udp_recv;
extern std::thread* epoll_thread_udp_send;
extern std::array<std::thread*, c_tcp_worker_slots> epoll_thread_tcp_recv;
extern std::array<std::thread*, c_tcp_worker_slots> epoll_thread_tcp_send;

// Locks, in the order they may be nested: a map lock (g_client_lock, g_establish_server_map_lock,
// g_listen_map_lock, g_udp_refs_mutex), g_tcp_records_lock, a connection's receive backlog lock
// (recv_backlog.hh: the processor's release that resumes a paused connection), the record's
// send_queue_lock, its ack_wait_q_lock. The allocator's lock is innermost. Map locks are not
// nested in one another, but for one case: the processor, called with g_client_lock held, may
// send on a stub's connection (g_establish_server_map_lock inside it); nothing nests them the
// other way round.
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

// What this process received by UDP and the processor still holds, all sockets together, against
// RECV_BACKLOG_LIMIT: a datagram that finds it over the bound is dropped and counted (UDP has no
// flow control to hold its sender back, and nobody repairs a datagram). Created by
// initialize_inet, detached by finalize_inet; no one waits on it.
extern Recv_backlog* g_udp_backlog;

// Kept open so that an accept can still take (and close) a connection when the process has
// run out of descriptors; a level-triggered listener would otherwise report it forever.
extern int g_spare_fd;

// Hands a token to the processor; releases its backlog charge and frees it when refused, or when
// no processor is attached (finalize_inet detaches it before it bounces what is still queued).
void deliver_to_processor(Token _token);

// epoll_ctl with the record as data pointer; returns its result.
// The data pointer is always the base record, so every worker can read the type first.
int epoll_arm(int _epoll, int _op, Socket _socket, uint32_t _events, Epoll_overlapped* _record);
// Connections and UDP sockets are armed under their send_queue_lock, the lock under which their
// descriptor is closed: a descriptor is never armed by one thread while another closes it.
int epoll_arm(int _epoll, int _op, uint32_t _events, Epoll_overlapped_ex* _record);
constexpr uint32_t c_send_arm = EPOLLOUT | EPOLLONESHOT | EPOLLET;
constexpr uint32_t c_recv_arm = EPOLLIN | EPOLLONESHOT;

// One line on standard output for a failure of the first kind above: what failed, the port it
// concerns (a connection's peer port, a listening or UDP socket's own), the system's text.
void log_socket_failure(const char* _what, Port _port, int _errno);

}  // namespace Quor36
