// The epoll relay: the one object that holds its state, and the small helpers every relay file
// uses.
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
#include <vector>

#include <Quor/INet_Relay/client_records.hh>
#include <Quor/INet_Relay/inet_relay.hh>
#include <Quor/INet_Relay/membership_book.hh>
#include <Quor/INet_Relay/relay_settings.hh>

#include "relay_records.hh"

namespace Quor36 {

using udp_map_t = std::map<Port, Epoll_overlapped_ex*>;
using udp_refs_t = std::map<Port, size_t>;
using connect_map_t = Record_map<Epoll_overlapped_tcp>;
using establish_map_t = connect_map_t;

// The thread tables of the TCP workers have room for this many; one thread each is started.
constexpr size_t c_tcp_worker_slots = 8;

// Everything the epoll backend keeps: created by initialize_inet, destroyed by finalize_inet,
// reached through gp_relay meanwhile. Its workers are started by start_inet and joined by
// stop_inet, which comes before finalize_inet.
//
// Locks, in the order they may be nested: a map lock (client_lock, establish_server_map_lock,
// listen_map_lock, udp_refs_mutex), tcp_records_lock, a connection's receive backlog lock
// (recv_backlog.hh: the processor's release that resumes a paused connection), the record's
// send_queue_lock, its ack_wait_q_lock. retired_lock, send_ready_lock and the allocator's lock
// are innermost. Map
// locks are not nested in one another, but for one case: the processor, called with client_lock
// held, may send on a stub's connection (establish_server_map_lock inside it); nothing nests
// them the other way round.
//
// The proxies' connections are kept in the maps of Client_records (connect_map,
// connect_fail_map, establish_client_map) under client_lock, with the ownership rules written
// there.
struct Epoll_relay : Client_records<Epoll_overlapped_tcp> {
    explicit Epoll_relay(send_sdk_t* _send_sdk);
    ~Epoll_relay();
    Epoll_relay(const Epoll_relay&) = delete;
    Epoll_relay& operator=(const Epoll_relay&) = delete;

    // The processor's entry; null once finalize_inet has begun (what is queued is freed then).
    send_sdk_t* send_sdk = nullptr;
    // The one heartbeat message, shared by reference by every connection's queue.
    Token heartbeat_token;
    Packet* heartbeat_pkt = nullptr;

    int epoll_tcp_init = -1, epoll_tcp_recv = -1, epoll_tcp_send = -1, epoll_udp_recv = -1,
        epoll_udp_send = -1;
    std::thread* epoll_thread_tcp_init = nullptr;
    std::thread* epoll_thread_udp_recv = nullptr;
    std::thread* epoll_thread_udp_send = nullptr;
    std::array<std::thread*, c_tcp_worker_slots> epoll_thread_tcp_recv{};
    std::array<std::thread*, c_tcp_worker_slots> epoll_thread_tcp_send{};

    std::map<Port, Socket> listen_map;
    std::map<Port, Epoll_overlapped*> listen_records;  // owned records of listen_map
    std::recursive_mutex listen_map_lock;
    udp_map_t udp_map;
    udp_refs_t udp_refs;
    std::recursive_mutex udp_refs_mutex;
    // Under udp_refs_mutex; outlives the sockets of its ports.
    Membership_book memberships;
    establish_map_t establish_server_map;
    std::recursive_mutex client_lock;
    std::recursive_mutex establish_server_map_lock;

    // Every live TCP record, whatever its stage or map. Lets the housekeeping time out greetings
    // and stuck closings, and lets finalize_inet free records that sit in no map. It may be taken
    // before a connection's send_queue_lock, never while one is held.
    std::set<Epoll_overlapped_tcp*> tcp_records;
    std::mutex tcp_records_lock;

    // What this process received by UDP and the processor still holds, all sockets together,
    // against RECV_BACKLOG_LIMIT (hand_up_datagram). Detached by finalize_inet; no one waits on
    // it.
    Recv_backlog* udp_backlog = nullptr;
    std::atomic<size_t> sent_multicasts{0};

    // Kept open so that an accept can still take (and close) a connection when the process has
    // run out of descriptors; a level-triggered listener would otherwise report it forever.
    int spare_fd = -1;

    // The reclamation of closed listener and UDP records (record_reclaim.hh).
    Epoll_overlapped wake_record{-1, c_socket_idle, Address()};
    std::array<std::atomic<uint64_t>, c_worker_count> worker_passes{};
    int wake_fd = -1;
    std::mutex retired_lock;
    std::vector<Retired_record> retired;
    std::atomic<size_t> live_listener_records{0};
    std::atomic<size_t> live_udp_records{0};

    // The connections handed to the TCP send worker without arming (send_ready.hh).
    std::mutex send_ready_lock;
    std::vector<Epoll_overlapped_tcp*> send_ready;        // under send_ready_lock
    bool send_worker_sleeping = false;                    // under send_ready_lock
    std::vector<Epoll_overlapped_tcp*> send_ready_taken;  // the send worker's alone
    Epoll_overlapped send_ready_record{-1, c_socket_idle, Address()};
    int send_ready_fd = -1;
};

// The relay of the process; null before initialize_inet and after finalize_inet. The front's
// operations find it null when no relay runs, and answer as if nothing were open.
extern Epoll_relay* gp_relay;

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
