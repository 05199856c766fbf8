// What the Windows socket layer does under the emulator that runs our Windows tests: each probe
// exercises one feature the completion-port relay will rely on, over loopback only, and says
// whether it behaved as Windows documents it ("works"), did something else that a relay can
// live with or must work around ("differs"), or failed ("fails"). Every wait is bounded.
#pragma once

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
// clang-format on

#include <cstdint>
#include <string>
#include <vector>

namespace quor_probe {

enum class Verdict { works, differs, fails };

struct Outcome {
    Verdict verdict;
    std::string detail;
};

inline Outcome works(std::string _detail) {
    return {Verdict::works, std::move(_detail)};
}
inline Outcome differs(std::string _detail) {
    return {Verdict::differs, std::move(_detail)};
}
inline Outcome fails(std::string _detail) {
    return {Verdict::fails, std::move(_detail)};
}

const char* verdict_name(Verdict _verdict);

// "WSAECONNRESET (10054)": the symbolic name of a Winsock or Win32 error code where we know it.
std::string error_text(DWORD _code);
// The call's name with the calling thread's last Winsock error.
std::string wsa_failure(const char* _call);

// A socket closed when it goes out of scope, unless released first.
class Socket_guard {
public:
    explicit Socket_guard(SOCKET _socket = INVALID_SOCKET) : socket_(_socket) {}
    ~Socket_guard() { close(); }
    Socket_guard(const Socket_guard&) = delete;
    Socket_guard& operator=(const Socket_guard&) = delete;
    SOCKET get() const { return socket_; }
    bool valid() const { return socket_ != INVALID_SOCKET; }
    void close();
    void reset(SOCKET _socket) {
        close();
        socket_ = _socket;
    }

private:
    SOCKET socket_;
};

sockaddr_in ipv4(const char* _dotted, uint16_t _port);
uint16_t local_port(SOCKET _socket);
SOCKET tcp_socket();
SOCKET udp_socket();
// Binds to _dotted:_port (0: any free port); false with the Winsock error in *_why_.
bool bind_to(SOCKET _socket, const char* _dotted, uint16_t _port, std::string* _why_);
// A port on 127.0.0.1 where nothing listens: bound once by a UDP or TCP socket, then closed.
uint16_t closed_port(int _type);
bool set_int_option(SOCKET _socket, int _level, int _name, int _value);

// Bytes received within _ms milliseconds (select, then recvfrom): the count, -1 when nothing
// came, or -2 with the error in *_error_.
int receive_within(SOCKET _socket, char* _buffer, int _size, DWORD _ms, sockaddr_in* _from_, int* _error_);

// The Winsock extensions that the completion-port relay needs.
struct Extensions {
    LPFN_ACCEPTEX accept_ex = nullptr;
    LPFN_CONNECTEX connect_ex = nullptr;
    LPFN_GETACCEPTEXSOCKADDRS get_accept_ex_sockaddrs = nullptr;
};
bool load_extensions(SOCKET _any_tcp_socket, Extensions* _ext_, std::string* _why_);

// One overlapped operation with the buffer it owns until its completion has been dequeued.
struct Op {
    OVERLAPPED overlapped{};
    std::vector<char> data;
    WSABUF buf{};
    sockaddr_in from{};
    INT from_len = sizeof(sockaddr_in);
    DWORD flags = 0;
    explicit Op(size_t _size = 0) : data(_size) {
        buf.buf = data.data();
        buf.len = static_cast<ULONG>(data.size());
    }
    void reuse() {
        overlapped = OVERLAPPED{};
        from_len = sizeof(sockaddr_in);
        flags = 0;
    }
};

struct Completion {
    bool dequeued = false;  // false: nothing within the wait
    bool ok = false;        // the operation succeeded
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    DWORD error = 0;  // GetLastError after a failed dequeue (a Win32 code such as 64 or 995)
    // The operation's NTSTATUS as the system left it in the OVERLAPPED; it says more than
    // error where the translation to a Win32 code has no name.
    ULONG_PTR status = 0;
};
// "ERROR_NETNAME_DELETED (64), status 0xC000013B": what a failed completion reported.
std::string failure_text(const Completion& _completion);

class Iocp {
public:
    Iocp();
    ~Iocp();
    Iocp(const Iocp&) = delete;
    Iocp& operator=(const Iocp&) = delete;
    bool valid() const { return port_ != nullptr; }
    bool add(SOCKET _socket, ULONG_PTR _key);
    Completion wait(DWORD _ms);
    HANDLE handle() const { return port_; }

private:
    HANDLE port_;
};

// The Winsock error of a completed operation (WSAGetOverlappedResult), 0 on success.
int wsa_result(SOCKET _socket, OVERLAPPED* _overlapped);

// Posts a receive; true when it is pending or done (its completion will be queued).
bool post_recv(SOCKET _socket, Op* _op, std::string* _why_);
bool post_recv_from(SOCKET _socket, Op* _op, std::string* _why_);
bool post_send(SOCKET _socket, WSABUF* _bufs, DWORD _count, Op* _op, std::string* _why_);

// A connected loopback TCP pair made with plain blocking calls; both ends may then be added
// to a completion port.
bool tcp_pair(Socket_guard* _client_, Socket_guard* _server_, std::string* _why_);

// Options given on the command line.
struct Options {
    std::string expect_interface;  // "10.99.0.1/24": the adapters probe expects this address
    uint16_t linux_peer_port = 0;  // where a Linux program echoes, for the linux_peer probe
};
const Options& options();

}  // namespace quor_probe
