// The records the relay keeps for each of its sockets. Every epoll registration carries a
// pointer to one of them, so a worker finds the socket's state from the event alone.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include <Quor/INet_Relay/ack_book.hh>
#include <Quor/INet_Relay/frame_cutter.hh>
#include <Quor/INet_Relay/peer_names.hh>
#include <Quor/INet_Relay/recv_backlog.hh>
#include <Quor/INet_Relay/send_queue.hh>
#include <Quor/Memory/quor_memory.hh>
#include <Quor/struct/drop_reasons.hh>
#include <Quor/struct/tcp_header.hh>
#include <Quor36/quor_typedef.hh>
#include <Vandrel/vd_clock.hh>

namespace Quor36 {

using Socket = int;

// Role and stage of a socket; four bytes. The workers dispatch on it (workers.cc).
enum enum_socket_type : int32_t {
    c_socket_udp = 0,
    c_socket_listener = 1,
    c_socket_init_server = 2,  // accepted, greeting not finished
    c_socket_init_client = 3,  // connecting, or greeting not finished; also a parked record
    c_socket_server = 4,       // greeting done: established, then closing
    c_socket_client = 5,       // greeting done: established, then closing
    c_socket_idle = 6,         // the wake-up record of record_reclaim.hh; never a socket's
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

// A UDP socket uses this record; TCP connections derive from it. Its send queue (send_queue.hh)
// is the backend-neutral part.
struct Epoll_overlapped_ex : Epoll_overlapped, Send_queue {
    Token recv_token;                      // the message being received (the receive side's)
    std::recursive_mutex send_queue_lock;  // guards the Send_queue, every send field and the socket
    // The send side is busy: the queue holds messages and the front is being written or the
    // socket is armed for the send worker or the record is on its ready list. Set when a
    // message joins an empty queue (the sender then writes it at once, arms or lists it);
    // cleared when the queue runs empty, at the null_token, on a failed write and by the
    // teardown.
    bool send_state = false;
    // Clocks are read by the housekeeping on the timer thread while the workers write them.
    std::atomic<vd_clock_t> recv_clk{Vandrel::zclk};  // bytes last received
    // Bytes last sent, the connect started, a send was queued by the front, or a heartbeat
    // queued: the start of the connect and greeting time-outs.
    std::atomic<vd_clock_t> send_clk{Vandrel::zclk};
    // What this connection or socket dropped, by reason (note_drop).
    Drop_counters drops;

    Epoll_overlapped_ex(Socket _socket, enum_socket_type _type, Address _local_addr)
        : Epoll_overlapped(_socket, _type, _local_addr) {}
};

// One TCP connection, client or server side. The framing of its byte stream (frame_cutter.hh)
// and the returns awaiting acknowledgement (ack_book.hh) are the backend-neutral parts; the
// greeting's buffer positions are the Send_queue's send_len and the Frame_cutter's recv_len.
//
// Stages. Each row is one state; the right column names the function that moves the record on.
// A connection is armed in one set per side at a time, so one worker drives its receive side
// and one its send side. The maps are guarded by client_lock (client) and
// establish_server_map_lock (server); tcp_records holds every record whatever its stage.
//
//  client (a proxy's connection to its stub; keyed by the stub's address)
//   connecting   init_client, in connect_map   add_client -> request_connect; on to greeting:
//                                                completed_connect; failed or timed out:
//                                                failed_connect_init (parked, or destroyed when
//                                                disowned)
//   greeting     init_client, in connect_map   write_client_greeting, read_client_greeting; on
//                                                to established: read_client_greeting (checks
//                                                b_disowned and moves the record under
//                                                client_lock); failure: failed_connect_init
//   established  client, in                      its loss (receive end, error event, or the
//                establish_client_map          housekeeping's cut): let_go_locked, in the hold
//                                                that takes it out of the map; del_client:
//                                                disowned, the null_token closes its write side
//   closing      client, in no map (or still     finish_recv_side and the send side; the last of
//                mapped while disowned)          the two destroys the record (delete_overlapped)
//   parked       init_client, socket -1, in      stands for its proxy until del_client destroys
//                connect_fail_map              it, or add_client replaces it
//  server (a stub's connection from one proxy; keyed by the proxy's address as accepted)
//   greeting     init_server, in no map          accept; read_server_greeting,
//                                                write_server_greeting; failure: destroyed
//   established  server, in                      shutdown_server (receive end or error event),
//                establish_server_map          failed_write_tcp; the housekeeping erases a
//                                                silent one and shuts its read side
//   closing      server, in no map               what is queued is still written, then the
//                                                null_token; the last side to finish destroys it
//
// Flags beyond the stage, all written under send_queue_lock unless said otherwise:
// - b_disowned (client side): no proxy owns the connection any more. Set under client_lock
//   by del_client (its proxy is removed) and by let_go_locked (its loss was reported and a
//   parked record stands for the proxy now); never cleared. A disowned connection takes
//   nothing new to send (sends are discarded, no heartbeats, no acknowledgements), hands
//   nothing up to the processor (checked under client_lock, so nothing can follow the
//   disowning), never reports its end, frees what is left in its queue instead of bouncing it,
//   and is destroyed rather than parked when it fails.
// - b_recv_closed: the receive side has finished with the record (finish_recv_side); never
//   cleared. From then on whichever side ends the send side destroys the record, and nothing
//   new is queued but a closing null_token.
// - recv_paused: the receive side stopped reading at a message boundary because what it read
//   and handed up is over RECV_BACKLOG_LIMIT (either side), or because the queue is over
//   SEND_QUEUE_LIMIT (server side); no one has the socket armed for receiving. Cleared and
//   re-armed once both have drained to half their limits, by whichever drains last: the send
//   side, or the processor's release of the backlog (the backlog's resume). Also cleared by a
//   teardown (wake_recv_side_locked) so that the receive side sees the end.
// - recv_ending: a teardown woke the receive side to see the end; it never pauses again.
// - send_listed: the record is on the send worker's ready list (send_ready.hh) instead of armed
//   in the send set; set by list_for_send_locked, cleared by the worker that takes it off.
// - header_send, queued_bytes, queued_peak, acks_started: in the Send_queue (send_queue.hh);
//   send_progress_clk: below.
struct Epoll_overlapped_tcp : Epoll_overlapped_ex, Frame_cutter, Ack_book {
    // Client side: the stub's address, and after the greeting its name. Server side: the
    // proxy's address as accepted, and after the greeting its name. The key of the record's map.
    Address remote_addr;
    // The port that names this end to the peer. Client: the stub's choice, written into every
    // message this side sends; server: the stub's port as the client addressed it.
    Port gate_port_of_local = 0;
    Tcp_header tcp_server_header;
    Tcp_header tcp_client_header;
    std::atomic<bool> b_disowned{false};  // read by the send paths under send_queue_lock too
    bool b_recv_closed = false;
    bool recv_paused = false;
    bool recv_ending = false;
    bool send_listed = false;
    // What this connection handed up and the processor still holds; created with the record,
    // detached when it is freed (the messages in the processor keep it alive meanwhile).
    Recv_backlog* backlog = nullptr;
    // When the send side last got bytes out, or its queue last went from empty to busy. A queue
    // that stays busy past SESSION_LIMIT_ of this is blocked: the peer reads nothing.
    vd_clock_t send_progress_clk = Vandrel::zclk;

    Epoll_overlapped_tcp(Socket _socket, enum_socket_type _type, Address _local_addr, Address _remote_addr)
        : Epoll_overlapped_ex(_socket, _type, _local_addr), remote_addr(_remote_addr) {}
};

// The five workers, each with its own epoll set (workers.cc).
enum Relay_worker : size_t {
    c_worker_tcp_init,
    c_worker_tcp_recv,
    c_worker_tcp_send,
    c_worker_udp_recv,
    c_worker_udp_send,
    c_worker_count,
};

// A closed record waiting to be freed, with every worker's count at its retirement.
struct Retired_record {
    Epoll_overlapped* record;
    bool udp;  // an Epoll_overlapped_ex, freed as such
    std::array<uint64_t, c_worker_count> passes_at_retirement;
};

}  // namespace Quor36
