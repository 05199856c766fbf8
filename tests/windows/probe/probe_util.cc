/*
 * Shared helpers for the probes: error codes turned into readable names, loopback addresses and
 * socket setup, a select-bounded blocking receive, loading the Winsock extension functions and a
 * thin wrapper over one completion port. Probes post overlapped work with post_recv,
 * post_recv_from or post_send, which reset the Op and treat WSA_IO_PENDING as success, then
 * collect results with Iocp::wait into a Completion. Failures are reported through a std::string
 * out-parameter, usually built by wsa_failure, which reads WSAGetLastError and so must follow the
 * failing call directly.
 */
#include <cstdio>

#include "probe.hh"

namespace quor_probe {

// The return after the switch covers a value outside the three enumerators.
const char* verdict_name(Verdict _verdict) {
    switch (_verdict) {
        case Verdict::works:
            return "works";
        case Verdict::differs:
            return "differs";
        case Verdict::fails:
            return "fails";
    }
    return "?";
}

std::string error_text(DWORD _code) {
    struct Name {
        DWORD code;
        const char* name;
    };
    // Searched linearly; a code not listed falls back to "error N".
    static const Name names[] = {
        {0, "no error"},
        {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE"},
        {ERROR_NOT_SUPPORTED, "ERROR_NOT_SUPPORTED"},
        {ERROR_NETNAME_DELETED, "ERROR_NETNAME_DELETED"},
        {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"},
        {ERROR_SEM_TIMEOUT, "ERROR_SEM_TIMEOUT"},
        {ERROR_MORE_DATA, "ERROR_MORE_DATA"},
        {676, "ERROR_HANDLES_CLOSED"},  // not in this toolchain's headers
        {ERROR_OPERATION_ABORTED, "ERROR_OPERATION_ABORTED"},
        {ERROR_IO_PENDING, "ERROR_IO_PENDING"},
        {ERROR_NOT_FOUND, "ERROR_NOT_FOUND"},
        {ERROR_CONNECTION_REFUSED, "ERROR_CONNECTION_REFUSED"},
        {ERROR_PORT_UNREACHABLE, "ERROR_PORT_UNREACHABLE"},
        {ERROR_CONNECTION_ABORTED, "ERROR_CONNECTION_ABORTED"},
        {ERROR_HOST_UNREACHABLE, "ERROR_HOST_UNREACHABLE"},
        {ERROR_NETWORK_UNREACHABLE, "ERROR_NETWORK_UNREACHABLE"},
        {ERROR_BUFFER_OVERFLOW, "ERROR_BUFFER_OVERFLOW"},
        {WAIT_TIMEOUT, "WAIT_TIMEOUT"},
        {WSAEINTR, "WSAEINTR"},
        {WSAEACCES, "WSAEACCES"},
        {WSAEFAULT, "WSAEFAULT"},
        {WSAEINVAL, "WSAEINVAL"},
        {WSAEWOULDBLOCK, "WSAEWOULDBLOCK"},
        {WSAENOTSOCK, "WSAENOTSOCK"},
        {WSAEMSGSIZE, "WSAEMSGSIZE"},
        {WSAENOPROTOOPT, "WSAENOPROTOOPT"},
        {WSAEOPNOTSUPP, "WSAEOPNOTSUPP"},
        {WSAEADDRINUSE, "WSAEADDRINUSE"},
        {WSAEADDRNOTAVAIL, "WSAEADDRNOTAVAIL"},
        {WSAENETUNREACH, "WSAENETUNREACH"},
        {WSAENETRESET, "WSAENETRESET"},
        {WSAECONNABORTED, "WSAECONNABORTED"},
        {WSAECONNRESET, "WSAECONNRESET"},
        {WSAENOTCONN, "WSAENOTCONN"},
        {WSAESHUTDOWN, "WSAESHUTDOWN"},
        {WSAETIMEDOUT, "WSAETIMEDOUT"},
        {WSAECONNREFUSED, "WSAECONNREFUSED"},
        {WSAEHOSTUNREACH, "WSAEHOSTUNREACH"},
    };
    // Every result keeps the number in parentheses: 10054 gives "WSAECONNRESET (10054)", an
    // unlisted 5 gives "error 5 (5)".
    std::string text = "error " + std::to_string(_code);
    // The loop does not stop at a match, so the last matching entry wins.
    for (const Name& n : names)
        if (n.code == _code) text = n.name;
    return text + " (" + std::to_string(_code) + ")";
}

std::string wsa_failure(const char* _call) {
    // Reads WSAGetLastError at once, before another Winsock call can overwrite it.
    return std::string(_call) + ": " + error_text(static_cast<DWORD>(WSAGetLastError()));
}

// Reset to INVALID_SOCKET so a second close does nothing.
void Socket_guard::close() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
}

sockaddr_in ipv4(const char* _dotted, uint16_t _port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Callers pass the port in host order; htons turns it into network order.
    a.sin_port = htons(_port);
    ::inet_pton(AF_INET, _dotted, &a.sin_addr);
    return a;
}

uint16_t local_port(SOCKET _socket) {
    sockaddr_in a{};
    int len = sizeof a;
    // 0 when getsockname fails.
    if (::getsockname(_socket, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

SOCKET tcp_socket() {
    // The overlapped flag lets the socket be attached to a completion port.
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
}

SOCKET udp_socket() {
    return ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
}

bool bind_to(SOCKET _socket, const char* _dotted, uint16_t _port, std::string* _why_) {
    sockaddr_in a = ipv4(_dotted, _port);
    if (::bind(_socket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    *_why_ = wsa_failure("bind");
    return false;
}

// Binds a fresh socket to an ephemeral loopback port and returns its number; the guard closes the
// socket on return, leaving the port with no owner. 0 when bind fails.
uint16_t closed_port(int _type) {
    Socket_guard s(_type == SOCK_STREAM ? tcp_socket() : udp_socket());
    std::string why;
    if (!bind_to(s.get(), "127.0.0.1", 0, &why)) return 0;
    return local_port(s.get());
}

bool set_int_option(SOCKET _socket, int _level, int _name, int _value) {
    return ::setsockopt(_socket, _level, _name, reinterpret_cast<const char*>(&_value), sizeof _value) == 0;
}

// Returns the byte count, -1 when nothing became readable within _ms, or -2 with *_error_ set when
// select or recvfrom fails.
int receive_within(SOCKET _socket, char* _buffer, int _size, DWORD _ms, sockaddr_in* _from_, int* _error_) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(_socket, &readable);
    // Milliseconds split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval limit{static_cast<long>(_ms / 1000), static_cast<long>((_ms % 1000) * 1000)};
    // Winsock ignores select's first argument.
    const int ready = ::select(0, &readable, nullptr, nullptr, &limit);
    if (ready == 0) return -1;
    if (ready < 0) {
        *_error_ = WSAGetLastError();
        return -2;
    }
    sockaddr_in from{};
    int from_len = sizeof from;
    const int n = ::recvfrom(_socket, _buffer, _size, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
        *_error_ = WSAGetLastError();
        return -2;
    }
    // _from_ may be null when the sender is not wanted.
    if (_from_ != nullptr) *_from_ = from;
    return n;
}

namespace {

// Fetches one extension function pointer by GUID; a successful ioctl that leaves the pointer null
// also counts as failure.
template <typename Fn>
bool load_one(SOCKET _socket, GUID _guid, Fn* _fn_, const char* _name, std::string* _why_) {
    DWORD bytes = 0;
    if (::WSAIoctl(_socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &_guid, sizeof _guid, _fn_, sizeof *_fn_,
                   &bytes, nullptr, nullptr) == 0 &&
        *_fn_ != nullptr)
        return true;
    *_why_ = std::string("loading ") + _name + ": " + error_text(static_cast<DWORD>(WSAGetLastError()));
    return false;
}

}  // namespace

// Stops at the first load that fails, so later pointers are left as they were and _why_ names that
// function.
bool load_extensions(SOCKET _socket, Extensions* _ext_, std::string* _why_) {
    return load_one(_socket, WSAID_ACCEPTEX, &_ext_->accept_ex, "AcceptEx", _why_) &&
           load_one(_socket, WSAID_CONNECTEX, &_ext_->connect_ex, "ConnectEx", _why_) &&
           load_one(_socket, WSAID_GETACCEPTEXSOCKADDRS, &_ext_->get_accept_ex_sockaddrs,
                    "GetAcceptExSockaddrs", _why_);
}

// The last argument 1 lets one thread run completions at a time; a null port_ marks creation
// failure and the destructor checks for it.
Iocp::Iocp() : port_(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)) {}

Iocp::~Iocp() {
    if (port_ != nullptr) ::CloseHandle(port_);
}

bool Iocp::add(SOCKET _socket, ULONG_PTR _key) {
    // On success the call returns the existing port handle, so equality means the socket is
    // attached with _key.
    return ::CreateIoCompletionPort(reinterpret_cast<HANDLE>(_socket), port_, _key, 0) == port_;
}

// ok is false both for a timeout and for a dequeued failed operation; dequeued separates them,
// since a timeout leaves overlapped null.
Completion Iocp::wait(DWORD _ms) {
    Completion c;
    c.ok = ::GetQueuedCompletionStatus(port_, &c.bytes, &c.key, &c.overlapped, _ms) != FALSE;
    if (!c.ok) c.error = ::GetLastError();
    c.dequeued = c.overlapped != nullptr;
    // Internal holds the operation's raw status, read only when an OVERLAPPED was dequeued.
    if (c.dequeued) c.status = c.overlapped->Internal;
    return c;
}

std::string failure_text(const Completion& _completion) {
    char status[32];
    // The status follows the error name in upper-case hex, at least eight digits.
    std::snprintf(status, sizeof status, ", status 0x%08llX",
                  static_cast<unsigned long long>(_completion.status));
    return error_text(_completion.error) + status;
}

int wsa_result(SOCKET _socket, OVERLAPPED* _overlapped) {
    DWORD bytes = 0, flags = 0;
    // FALSE means no waiting; 0 when the operation succeeded, else the Winsock error it ended
    // with.
    if (::WSAGetOverlappedResult(_socket, _overlapped, &bytes, FALSE, &flags)) return 0;
    return WSAGetLastError();
}

namespace {

bool posted(int _result, const char* _call, std::string* _why_) {
    // WSA_IO_PENDING means queued, with the result to come through the completion port.
    if (_result == 0 || WSAGetLastError() == WSA_IO_PENDING) return true;
    *_why_ = wsa_failure(_call);
    return false;
}

}  // namespace

bool post_recv(SOCKET _socket, Op* _op, std::string* _why_) {
    // reuse comes before each post so one Op can be posted again after its completion.
    _op->reuse();
    return posted(::WSARecv(_socket, &_op->buf, 1, nullptr, &_op->flags, &_op->overlapped, nullptr),
                  "WSARecv", _why_);
}

bool post_recv_from(SOCKET _socket, Op* _op, std::string* _why_) {
    _op->reuse();
    return posted(
        ::WSARecvFrom(_socket, &_op->buf, 1, nullptr, &_op->flags, reinterpret_cast<sockaddr*>(&_op->from),
                      &_op->from_len, &_op->overlapped, nullptr),
        "WSARecvFrom", _why_);
}

bool post_send(SOCKET _socket, WSABUF* _bufs, DWORD _count, Op* _op, std::string* _why_) {
    _op->reuse();
    return posted(::WSASend(_socket, _bufs, _count, nullptr, 0, &_op->overlapped, nullptr), "WSASend", _why_);
}

// Connects a blocking client to a loopback listener with backlog 4, then accepts; the listener
// closes on return while the two connected sockets stay in the guards.
bool tcp_pair(Socket_guard* _client_, Socket_guard* _server_, std::string* _why_) {
    Socket_guard listener(tcp_socket());
    if (!bind_to(listener.get(), "127.0.0.1", 0, _why_)) return false;
    if (::listen(listener.get(), 4) != 0) {
        *_why_ = wsa_failure("listen");
        return false;
    }
    _client_->reset(tcp_socket());
    sockaddr_in to = ipv4("127.0.0.1", local_port(listener.get()));
    // connect returns once the listener's backlog holds the connection, so the accept that follows
    // does not wait for the client.
    if (::connect(_client_->get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        *_why_ = wsa_failure("connect");
        return false;
    }
    _server_->reset(::accept(listener.get(), nullptr, nullptr));
    if (!_server_->valid()) {
        *_why_ = wsa_failure("accept");
        return false;
    }
    return true;
}

}  // namespace quor_probe
