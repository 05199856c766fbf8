// The records the relay keeps for each of its sockets. Every epoll registration carries a
// pointer to one of them, so a worker finds the socket's state from the event alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>

#include <Quor/Memory/quor_memory.hh>
#include <Quor/struct/tcp_header.hh>
#include <Quor36/quor_typedef.hh>
#include <Vandrel/vd_clock.hh>

#include "peer_names.hh"

namespace Quor36 {

using Socket = int;
using token_queue_t = std::deque<Token>;

// Role and stage of a socket; four bytes.
enum enum_socket_type : int32_t {
    c_socket_udp = 0,
    c_socket_listener = 1,
    c_socket_init_server = 2,  // accepted, greeting not finished
    c_socket_init_client = 3,  // connecting, or greeting not finished
    c_socket_server = 4,
    c_socket_client = 5,
    c_socket_idle = 6,  // defined, never set
};

// A listening socket uses this record alone.
struct Epoll_overlapped {
    Socket socket = -1;
    // Written by the worker that moves the record to its next stage before the record is armed
    // for the next worker; atomic because the dispatcher of another set may read it meanwhile.
    std::atomic<enum_socket_type> type{c_socket_idle};
    // The local end. Its id never points into the stub or proxy that named it: that endpoint
    // may be deleted while a greeting or a message still needs its name. The id points at a
    // copy kept for the life of the process (messages stamped with it outlive the record);
    // local_name is the record's own copy, which the greeting sends.
    Address local_addr;
    char local_name[Tcp_header::id_capacity] = {};
    // Bumped (release) whenever the record is armed in a set and read (acquire) by the worker
    // that receives the event: what the arming thread wrote is then visible to the worker,
    // in the language's memory model and not only through the kernel.
    std::atomic<uint32_t> arm_seq{0};

    // _local_addr.id is read here only: the caller keeps it alive for the call.
    Epoll_overlapped(Socket _socket, enum_socket_type _type, Address _local_addr)
        : socket(_socket), type(_type), local_addr(_local_addr) {
        if (_local_addr.id == nullptr) return;
        std::strncpy(local_name, _local_addr.id, sizeof local_name - 1);
        local_addr.id = intern_local_name(local_name);
    }
};

// A UDP socket uses this record; TCP connections derive from it.
struct Epoll_overlapped_ex : Epoll_overlapped {
    Token recv_token;
    token_queue_t send_queue;              // the front one is the one being sent
    std::recursive_mutex send_queue_lock;  // guards send_queue and every send field
    bool send_state = false;               // the send worker owns the send side (armed or sending)
    // Clocks are read by the housekeeping on the timer thread while the workers write them.
    std::atomic<vd_clock_t> recv_clk{Vandrel::zclk};
    uint8_t* recv_buf = nullptr;
    size_t recv_len = 0;
    std::atomic<vd_clock_t> send_clk{Vandrel::zclk};
    uint8_t* send_buf = nullptr;  // null when the front of the queue is the null_token
    size_t send_len = 0;

    Epoll_overlapped_ex(Socket _socket, enum_socket_type _type, Address _local_addr)
        : Epoll_overlapped(_socket, _type, _local_addr) {}
};

// One TCP connection, client or server side.
struct Epoll_overlapped_tcp : Epoll_overlapped_ex {
    Address remote_addr;
    Port gate_port_of_local = 0;
    Tcp_header tcp_server_header;
    Tcp_header tcp_client_header;
    bool header_send = false;  // the piece in flight is a 20-byte header (else its payload)
    std::atomic<bool> b_remove_client{false};
    // The receive side has finished with the record: whoever ends the send side destroys it.
    bool b_recv_closed = false;
    // Flow control, guarded by send_queue_lock like the rest of the send side.
    // Bytes in send_queue (20 per header, and the payloads); a message counts until it is
    // entirely sent. queued_peak is the most there ever were (for tests).
    size_t queued_bytes = 0;
    size_t queued_peak = 0;
    // A stub's connection whose receive side stopped reading because the queue was over the
    // limit: it is armed for receiving by no one until the send side, having drained the queue,
    // re-arms it (or a teardown does, so that the receive side sees the end).
    bool recv_paused = false;
    // When the send side last got bytes out, or its queue last went from empty to busy. A queue
    // that stays busy past SESSION_LIMIT_ of this is blocked: the peer reads nothing.
    vd_clock_t send_progress_clk = Vandrel::zclk;
    token_queue_t ack_wait_q;
    std::recursive_mutex ack_wait_q_lock;

    Epoll_overlapped_tcp(Socket _socket, enum_socket_type _type, Address _local_addr, Address _remote_addr)
        : Epoll_overlapped_ex(_socket, _type, _local_addr), remote_addr(_remote_addr) {}
};

}  // namespace Quor36
