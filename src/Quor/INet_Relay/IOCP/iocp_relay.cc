// The completion port, its worker, the life of an operation, and the relay's start and stop.
#include "iocp_relay.hh"

#include <cstdio>
#include <limits>

#include <Quor/INet_Relay/hand_up.hh>
#include <Quor/quor_log.hh>
#include <Vandrel/vd_assert.hh>
#include <Vandrel/vd_inet.hh>
#include <Vandrel/vd_thread.hh>

namespace Quor36 {

Iocp_relay* gp_iocp = nullptr;

namespace {

// The completion key of the packet that tells the worker to return.
constexpr ULONG_PTR c_quit_key = 1;

void op_finished() {
    std::lock_guard<std::mutex> lock(gp_iocp->ops_lock);
    if (--gp_iocp->outstanding == 0) gp_iocp->ops_drained.notify_all();
}

// The step of a completion, by the operation's kind. While the relay stops, no step runs: the
// operation only ends, and its record is freed if it was closing.
void run_step(Iocp_op* _op, DWORD _n, DWORD _error) {
    if (gp_iocp->stopping) return;
    Iocp_record* r = _op->owner;
    switch (_op->kind) {
        case Op_kind::accept:
            return accept_done(static_cast<Iocp_listener*>(r), _error);
        case Op_kind::connect:
            return connect_done(static_cast<Iocp_conn*>(r), _error);
        case Op_kind::recv:
            return conn_recv_done(static_cast<Iocp_conn*>(r), _n, _error);
        case Op_kind::send:
            return conn_send_done(static_cast<Iocp_conn*>(r), _n, _error, _op->kick);
        case Op_kind::resume:
            return conn_resume(static_cast<Iocp_conn*>(r));
        case Op_kind::udp_recv:
            return udp_recv_done(static_cast<Iocp_udp*>(r), _n, _error);
        case Op_kind::udp_send:
            return udp_send_done(static_cast<Iocp_udp*>(r), _error);
    }
}

// The operation has ended and its step has run: the record may go now.
void release_op(Iocp_record* _r) {
    bool free_it = false;
    {
        std::lock_guard<std::recursive_mutex> lock(_r->lock);
        --_r->pending;
        free_it = _r->closing && _r->pending == 0;
    }
    if (free_it) _r->destroy();
    op_finished();
}

void worker_entry() {
    for (;;) {
        DWORD n = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* ov = nullptr;
        const BOOL ok = ::GetQueuedCompletionStatus(gp_iocp->port, &n, &key, &ov, INFINITE);
        if (ov == nullptr) {
            if (key == c_quit_key) return;
            continue;
        }
        auto* op = static_cast<Iocp_op*>(ov);
        // Any failed completion ends its operation, whatever its code: Wine and Windows do not
        // always agree on which code a cancelled or closed operation carries.
        DWORD error = ok ? 0 : ::GetLastError();
        if (op->post_error != 0) error = op->post_error;
        const bool kick = op->kick;
        op->post_error = 0;
        op->kick = false;
        Iocp_record* r = op->owner;
        if (kick) {
            run_step(op, 0, 0);
        } else {
            run_step(op, n, error);
        }
        release_op(r);
    }
}

void build_heartbeat() {
    gp_iocp->heartbeat_token = Token{};
    gp_iocp->heartbeat_token.alloc_header_force();
    Packet* pkt = gp_iocp->heartbeat_token.get_header_packet();
    pkt->initialize_packet(QUOR_LOCAL_HOST_, Vandrel::zclk, std::numeric_limits<double>::max());
    pkt->src = Address(0, 0);
    pkt->dst = Address(0, 0);
    pkt->initialize_header(0, 0, EMsg::null, 0, QUOR_ERR_NONE_);
}

// The extension functions come through a socket of the kind they serve.
void load_extensions() {
    const SOCKET s = new_overlapped_socket(SOCK_STREAM, IPPROTO_TCP);
    VD_ASSERT(s != INVALID_SOCKET);
    GUID accept_id = WSAID_ACCEPTEX;
    GUID connect_id = WSAID_CONNECTEX;
    DWORD bytes = 0;
    VD_ASSERT(::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &accept_id, sizeof accept_id,
                         &gp_iocp->accept_ex, sizeof gp_iocp->accept_ex, &bytes, nullptr, nullptr) == 0);
    VD_ASSERT(::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &connect_id, sizeof connect_id,
                         &gp_iocp->connect_ex, sizeof gp_iocp->connect_ex, &bytes, nullptr, nullptr) == 0);
    ::closesocket(s);
}

void close_every_record() {
    udp_close_all();
    {
        std::lock_guard<std::recursive_mutex> lock(gp_iocp->listen_lock);
        while (!gp_iocp->listeners.empty())
            close_listener(gp_iocp->listeners.begin()->first);
    }
    std::vector<Iocp_conn*> conns;
    {
        std::lock_guard<std::mutex> lock(gp_iocp->tcp_records_lock);
        conns.assign(gp_iocp->tcp_records.begin(), gp_iocp->tcp_records.end());
    }
    for (Iocp_conn* r : conns)
        close_record(r);
}

}  // namespace

Iocp_record::Iocp_record(SOCKET _socket, Stage _stage, Address _local_addr)
    : socket(_socket), stage(_stage), local_addr(_local_addr) {
    if (_local_addr.id == nullptr) return;
    std::strncpy(local_name, _local_addr.id, sizeof local_name - 1);
    local_addr.id = intern_local_name(local_name);
}

bool begin_op(Iocp_record* _r) {
    if (_r->closing || gp_iocp->stopping || _r->socket == INVALID_SOCKET) return false;
    ++_r->pending;
    std::lock_guard<std::mutex> lock(gp_iocp->ops_lock);
    ++gp_iocp->outstanding;
    return true;
}

void post_failure(Iocp_op* _op, DWORD _error) {
    _op->post_error = _error == 0 ? DWORD(WSAENOTSOCK) : _error;
    VD_ASSERT(::PostQueuedCompletionStatus(gp_iocp->port, 0, 0, _op) != 0);
}

void end_call(Iocp_op* _op, int _result) {
    if (_result == 0) return;
    const int e = ::WSAGetLastError();
    if (e == WSA_IO_PENDING) return;
    post_failure(_op, DWORD(e));
}

void post_kick(Iocp_op* _op) {
    _op->kick = true;
    VD_ASSERT(::PostQueuedCompletionStatus(gp_iocp->port, 0, 0, _op) != 0);
}

void close_record(Iocp_record* _r) {
    bool free_now = false;
    {
        std::lock_guard<std::recursive_mutex> lock(_r->lock);
        if (_r->closing) return;
        _r->closing = true;
        // Each pending operation then completes once, aborted; the socket closes after them.
        if (_r->pending != 0 && _r->socket != INVALID_SOCKET)
            ::CancelIoEx(reinterpret_cast<HANDLE>(_r->socket), nullptr);
        free_now = _r->pending == 0;
    }
    if (free_now) _r->destroy();
}

SOCKET new_overlapped_socket(int _type, int _protocol) {
    return ::WSASocketW(AF_INET, _type, _protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool associate(SOCKET _s) {
    return ::CreateIoCompletionPort(reinterpret_cast<HANDLE>(_s), gp_iocp->port, 0, 0) != nullptr;
}

void log_socket_failure(const char* _what, Port _port, int _error) {
    log_line(Log_kind::error, "relay: %s failed (port %u): error %d\n", _what, unsigned(_port), _error);
}

void deliver_to_processor(Token _token) {
    hand_to_processor(gp_iocp->send_sdk, _token);
}

Error initialize_inet(send_sdk_t* _send_sdk) {
    const int started = Vandrel::vd_inet_initialize();
    if (started != 0) return started;
    gp_iocp = new Iocp_relay;
    gp_iocp->send_sdk = _send_sdk;
    build_heartbeat();
    g_relay_settings = read_relay_settings();
    gp_iocp->udp_backlog = new Recv_backlog(g_relay_settings.recv_backlog_limit, nullptr, nullptr);
    gp_iocp->port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    VD_ASSERT(gp_iocp->port != nullptr);
    load_extensions();
    return QUOR_ERR_NONE_;
}

Error start_inet() {
    gp_iocp->stopping = false;
    gp_iocp->worker = new std::thread(worker_entry);
    return QUOR_ERR_NONE_;
}

// Every record is closed and every operation's completion awaited before the worker leaves:
// no buffer of an operation in flight is freed under the system.
void stop_inet() {
    close_every_record();
    {
        std::unique_lock<std::mutex> lock(gp_iocp->ops_lock);
        gp_iocp->ops_drained.wait(lock, [] { return gp_iocp->outstanding == 0; });
    }
    gp_iocp->stopping = true;
    VD_ASSERT(::PostQueuedCompletionStatus(gp_iocp->port, 0, c_quit_key, nullptr) != 0);
    Vandrel::vd_delete_join_thread(gp_iocp->worker);
}

void finalize_inet() {
    gp_iocp->send_sdk = nullptr;
    gp_iocp->stopping = true;
    // Records the stop did not reach (parked ones, closed after it) have nothing in flight.
    close_every_record();
    {
        std::lock_guard<std::recursive_mutex> lock(gp_iocp->client_lock);
        for (conn_map_t* m :
             {&gp_iocp->connect_fail_map, &gp_iocp->connect_map, &gp_iocp->establish_client_map})
            m->clear();
    }
    {
        std::lock_guard<std::recursive_mutex> lock(gp_iocp->server_map_lock);
        gp_iocp->server_map.clear();
    }
    gp_iocp->memberships.clear();
    gp_iocp->udp_backlog->detach();
    gp_iocp->heartbeat_token.free();
    ::CloseHandle(gp_iocp->port);
    delete gp_iocp;
    gp_iocp = nullptr;
    Vandrel::vd_inet_destroy();
}

}  // namespace Quor36
