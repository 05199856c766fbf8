// The relay on Windows: overlapped sockets and one I/O completion port, served by one worker
// thread. Everything that is not about how bytes move comes from the shared files of the folder
// above (framing, greeting, send queue, acknowledgements, pause rules, idle verdicts, datagram
// checks, ownership of a proxy's connection).
//
// Ownership of an overlapped operation. An operation owns its OVERLAPPED and every buffer it
// names until its completion has been taken off the port and its step has run: each record
// counts its operations (pending); every operation begun gets exactly one completion (a call
// that fails at once posts its failure to the port itself, so there is one way an operation
// ends). A record is freed only once it is closing and pending is 0, by whoever brings it
// there: close_record, or the completion of its last operation. Closing cancels what is pending
// (CancelIoEx) and closes the socket only after the last completion: Wine completes no pending
// WSASend of a socket closed under it, so a close with a send pending would wait for ever.
//
// Locks, in the order they may be nested: a map lock (client_lock, server_map_lock, listen_lock,
// udp_lock), tcp_records_lock, a connection's receive backlog lock, the record's lock, its
// ack_wait_q_lock. The processor, called with client_lock held, may send on a stub's
// connection (server_map_lock inside it); nothing nests them the other way round.
#pragma once

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
// clang-format on
// The COM headers these pull in define "interface" as a keyword of their own; the shared code
// uses it as an ordinary name.
#undef interface

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <Quor/INet_Relay/ack_book.hh>
#include <Quor/INet_Relay/client_records.hh>
#include <Quor/INet_Relay/frame_cutter.hh>
#include <Quor/INet_Relay/inet_relay.hh>
#include <Quor/INet_Relay/membership_book.hh>
#include <Quor/INet_Relay/peer_names.hh>
#include <Quor/INet_Relay/recv_backlog.hh>
#include <Quor/INet_Relay/relay_settings.hh>
#include <Quor/INet_Relay/send_queue.hh>
#include <Quor/struct/drop_reasons.hh>
#include <Quor/struct/tcp_header.hh>
#include <Vandrel/vd_clock.hh>

namespace Quor36 {

enum class Op_kind : uint8_t { accept, connect, recv, send, resume, udp_recv, udp_send };

struct Iocp_record;

// One overlapped operation of a record. post_error: the call failed at once; its completion,
// posted by the relay, carries this error.
struct Iocp_op : OVERLAPPED {
    Iocp_record* owner = nullptr;
    Op_kind kind = Op_kind::recv;
    DWORD post_error = 0;
    bool kick = false;  // a send completion posted by the relay only to run the send step

    Iocp_op(Iocp_record* _owner, Op_kind _kind) : OVERLAPPED{}, owner(_owner), kind(_kind) {}
    void clear() { *static_cast<OVERLAPPED*>(this) = OVERLAPPED{}; }
};

// Role and stage of a record.
enum class Stage : uint8_t { udp, listener, init_server, init_client, server, client };

// What every record has: its socket, its stage, its local end, its lock and its count of
// operations in flight.
struct Iocp_record {
    SOCKET socket = INVALID_SOCKET;
    std::atomic<Stage> stage;
    Address local_addr;
    char local_name[Tcp_header::id_capacity] = {};
    std::recursive_mutex lock;  // guards socket, pending, closing and the send side
    size_t pending = 0;
    bool closing = false;

    Iocp_record(SOCKET _socket, Stage _stage, Address _local_addr);
    virtual ~Iocp_record() = default;
    Iocp_record(const Iocp_record&) = delete;
    Iocp_record& operator=(const Iocp_record&) = delete;
    // Frees the record; called once, with no operation in flight.
    virtual void destroy() = 0;
};

struct Iocp_listener : Iocp_record {
    Iocp_op accept_op{this, Op_kind::accept};
    SOCKET accepted = INVALID_SOCKET;  // the socket of the pending AcceptEx
    // AcceptEx writes both addresses here, each with 16 bytes to spare.
    char addresses[2 * (sizeof(sockaddr_in) + 16)] = {};

    using Iocp_record::Iocp_record;
    void destroy() override;
};

// The largest datagram: the Windows relay receives each one whole (a datagram read into a
// smaller buffer loses its rest), then copies it into the message's blocks.
constexpr size_t c_udp_buffer_size = 65536;

struct Iocp_udp : Iocp_record, Send_queue {
    Iocp_op recv_op{this, Op_kind::udp_recv};
    Iocp_op send_op{this, Op_kind::udp_send};
    std::vector<uint8_t> recv_buffer = std::vector<uint8_t>(c_udp_buffer_size);
    sockaddr_in recv_from{};
    INT recv_from_len = sizeof(sockaddr_in);
    DWORD recv_flags = 0;
    sockaddr_in send_to{};
    WSABUF send_bufs[2] = {};
    bool send_posted = false;
    Drop_counters drops;

    using Iocp_record::Iocp_record;
    void destroy() override;
};

// One TCP connection, client or server side. Stages as on every backend: a client record is
// connecting, greeting, established, closing or parked (no socket, in connect_fail_map); a
// server record is greeting (in no map), established (in server_map) or closing. One receive
// and one send operation at most are in flight; the greeting uses them one at a time.
// Flags as on the Linux relay: b_disowned (no proxy owns it), b_recv_closed (the receive side
// is done), recv_paused (reading stopped for the backlog or the queue), recv_ending (a
// teardown wants the receive side to see the end; it never pauses again).
struct Iocp_conn : Iocp_record, Send_queue, Frame_cutter, Ack_book {
    Address remote_addr;
    Port gate_port_of_local = 0;
    Tcp_header tcp_server_header;
    Tcp_header tcp_client_header;
    size_t greeting_done = 0;  // bytes of the greeting step in progress already moved
    std::atomic<bool> b_disowned{false};
    bool b_recv_closed = false;
    bool recv_paused = false;
    bool recv_ending = false;
    bool send_state = false;   // the queue holds messages (as send_state of the Linux relay)
    bool send_posted = false;  // the send operation is in flight
    size_t in_flight = 0;      // messages from the front the posted send names
    Recv_backlog* backlog = nullptr;
    Token recv_token;
    Recv_target recv_target{};
    std::atomic<vd_clock_t> recv_clk{Vandrel::zclk};
    std::atomic<vd_clock_t> send_clk{Vandrel::zclk};
    vd_clock_t send_progress_clk = Vandrel::zclk;
    Drop_counters drops;
    Iocp_op connect_op{this, Op_kind::connect};
    Iocp_op recv_op{this, Op_kind::recv};
    Iocp_op send_op{this, Op_kind::send};
    Iocp_op resume_op{this, Op_kind::resume};
    WSABUF send_bufs[c_gather_pieces] = {};
    // Wine writes a receive's flags when it completes: they live as long as the operation.
    DWORD recv_flags = 0;

    Iocp_conn(SOCKET _socket, Stage _stage, Address _local_addr, Address _remote_addr)
        : Iocp_record(_socket, _stage, _local_addr), remote_addr(_remote_addr) {}
    void destroy() override;
    bool server_side() const { return stage == Stage::server || stage == Stage::init_server; }
};

using conn_map_t = Record_map<Iocp_conn>;

struct Iocp_relay : Client_records<Iocp_conn> {
    send_sdk_t* send_sdk = nullptr;
    Token heartbeat_token;
    HANDLE port = nullptr;
    std::thread* worker = nullptr;
    LPFN_ACCEPTEX accept_ex = nullptr;
    LPFN_CONNECTEX connect_ex = nullptr;

    // Operations begun and not yet completed, all records together; stop_inet waits for 0.
    std::mutex ops_lock;
    std::condition_variable ops_drained;
    size_t outstanding = 0;
    std::atomic<bool> stopping{false};

    std::map<Port, Iocp_listener*> listeners;
    std::recursive_mutex listen_lock;
    std::map<Port, Iocp_udp*> udp_map;
    std::map<Port, size_t> udp_refs;
    std::recursive_mutex udp_lock;
    Membership_book memberships;  // under udp_lock
    conn_map_t server_map;
    std::recursive_mutex server_map_lock;
    std::recursive_mutex client_lock;
    std::set<Iocp_conn*> tcp_records;  // every live connection record
    std::mutex tcp_records_lock;
    Recv_backlog* udp_backlog = nullptr;
    std::atomic<size_t> sent_multicasts{0};
};

extern Iocp_relay* gp_iocp;

// Operation bookkeeping (iocp_relay.cc). begin_op: under the record's lock; false when the
// record is closing or the relay stopping (nothing is begun then). A call that failed at once
// hands its error to post_failure, which completes the operation through the port.
bool begin_op(Iocp_record* _r);
void post_failure(Iocp_op* _op, DWORD _error);
// Ends a begun call: nothing when it is pending or done, its failure posted otherwise.
void end_call(Iocp_op* _op, int _result);
// Completes the operation with no transfer, to run its step on the worker.
void post_kick(Iocp_op* _op);
// Closes the record: its operations are cancelled, and it is freed after their completions
// (at once when none is in flight). Idempotent.
void close_record(Iocp_record* _r);
SOCKET new_overlapped_socket(int _type, int _protocol);
bool associate(SOCKET _s);
void log_socket_failure(const char* _what, Port _port, int _error);
void deliver_to_processor(Token _token);

// Steps (iocp_tcp.cc, iocp_udp.cc), run by the worker for each completion.
void accept_done(Iocp_listener* _l, DWORD _error);
void connect_done(Iocp_conn* _r, DWORD _error);
void conn_recv_done(Iocp_conn* _r, DWORD _n, DWORD _error);
void conn_send_done(Iocp_conn* _r, DWORD _n, DWORD _error, bool _kick);
void conn_resume(Iocp_conn* _r);
void udp_recv_done(Iocp_udp* _u, DWORD _n, DWORD _error);
void udp_send_done(Iocp_udp* _u, DWORD _error);

// TCP (iocp_tcp.cc).
Error request_listen(Address* _addr, std::shared_ptr<const Networks> _allowed);
void close_listener(Port _port);
Iocp_conn* new_conn(SOCKET _socket, Stage _stage, Address _local_addr, Address _remote_addr);
Iocp_conn* new_client_record(Address _stub_addr, const char* _proxy_id);
// The system error of a connect refused at once (the record is parked then); a failure to
// create the socket goes to *_setup_error_.
Error request_connect(Iocp_conn* _r, Error* _setup_error_);
void enqueue_locked(Iocp_conn* _r, Token _token);
void queue_heartbeat(Iocp_conn* _r);
void notify_connection(Iocp_conn* _r, Msg_code _code);
void let_go_locked(Iocp_conn* _r);
void end_with_stub(Iocp_conn* _r);
// The receive side is to see the end at once (a teardown): the socket is shut both ways and
// the receive woken or cancelled. Under the record's lock.
void cut_off_locked(Iocp_conn* _r);
// A reader paused for its backlog reads on to see the end. Under the record's lock.
void wake_recv_side_locked(Iocp_conn* _r);
void cancel_unacknowledged_of(Iocp_conn* _r);

// UDP (iocp_udp.cc).
Iocp_udp* find_udp(Port _port);
void udp_close_all();

}  // namespace Quor36
