#include "relay_harness.hh"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

namespace relay_test {

namespace {

// The few socket calls whose names or arguments differ between the systems. The raw helpers keep
// sockets as int on both: a Winsock handle is a small number that fits one.
#ifdef _WIN32
using Socket_size = int;
// Windows takes no close-on-exec flag at socket creation, so this is 0 and ORing it into the
// socket type in tcp_socket changes nothing.
constexpr int c_cloexec = 0;
constexpr int c_nosignal = 0;  // Winsock raises no signal on a reset peer
// Winsock does not set errno, so the failure messages that print last_socket_error show the
// WSAGetLastError code on this branch.
int last_socket_error() {
    return ::WSAGetLastError();
}
constexpr int c_refused = WSAECONNREFUSED;
int close_socket(int _fd) {
    return ::closesocket(SOCKET(_fd));
}
int poll_one(pollfd* _p, int _ms) {
    return ::WSAPoll(_p, 1, _ms);
}
int accept_socket(int _listener) {
    return int(::accept(SOCKET(_listener), nullptr, nullptr));
}
#else
using Socket_size = size_t;
constexpr int c_cloexec = SOCK_CLOEXEC;
// MSG_NOSIGNAL makes a send to a reset peer fail with an error instead of raising SIGPIPE, which
// would end the whole test program; send_all then fails its assertion instead.
constexpr int c_nosignal = MSG_NOSIGNAL;
int last_socket_error() {
    return errno;
}
constexpr int c_refused = ECONNREFUSED;
int close_socket(int _fd) {
    return ::close(_fd);
}
int poll_one(pollfd* _p, int _ms) {
    return ::poll(_p, 1, _ms);
}
int accept_socket(int _listener) {
    // accept4 sets close-on-exec on the accepted socket in the same call, matching what tcp_socket
    // asks for on the sockets it creates.
    return ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
}
#endif

// An IPv4 stream socket; a failed call gives -1 here, which the callers that check test with
// EXPECT_GE(fd, 0).
int tcp_socket() {
    return int(::socket(AF_INET, SOCK_STREAM | c_cloexec, 0));
}

}  // namespace

// One Recorder for the whole program, built on first use; deliver is static so that it can be
// passed to initialize_inet as a plain function, and it reaches the instance through this.
Recorder& Recorder::get() {
    static Recorder r;
    return r;
}

Error Recorder::deliver(Token _token, Packet* _pkt) {
    Recorder& r = get();
    // A refused delivery is counted and answered with QUOR_ERR_BUSY_; the packet is not recorded
    // and the token is neither kept nor freed here.
    if (r.refuse) {
        ++r.refused;
        return QUOR_ERR_BUSY_;
    }
    // In echo mode a call is answered instead of recorded, so while echo_calls is on, wait_count
    // for EMsg::call never sees it.
    if (r.echo_calls && _pkt->header.type == EMsg::call) {
        // Taken: this plays the processor, which is done with the request once it answers.
        release_recv_backlog(_token);
        // The packet is switched in place for the way back (the test only asserts that the switch
        // succeeded) and the same token goes to _pkt->dst; when that send fails, the token is
        // freed here.
        EXPECT_TRUE(_pkt->backward_return_switch());
        if (send_tcp_server(_pkt->dst, _token, _pkt) != QUOR_ERR_NONE_) _token.free();
        return QUOR_ERR_NONE_;
    }
    // The packet and its payload are copied, so the record stays valid after the token is freed;
    // the payload length is the packet's data size.
    Delivered d;
    d.pkt = *_pkt;
    if (_token.has_data()) d.payload.assign(_token.get_data(), _token.get_data() + _pkt->get_data_size());
    bool kept = false;
    {
        // The record and the held token are added under one lock, so release_held, which swaps
        // held out under the same lock, never frees a token whose record is not yet in items.
        std::lock_guard<std::mutex> lock(r.mtx);
        r.items.push_back(std::move(d));
        kept = r.hold;
        if (kept) r.held.push_back(_token);
    }
    // Freed outside the lock, and only when not held; a held token stays charged to its connection
    // until release_held.
    if (!kept) free_received(_token);
    // Notified after the push, so every wait_for re-runs its predicate with the new item included.
    r.cv.notify_all();
    return QUOR_ERR_NONE_;
}

size_t Recorder::release_held() {
    std::vector<Token> taken;
    {
        std::lock_guard<std::mutex> lock(mtx);
        // The list is swapped out under the lock, so deliveries made while the tokens below are
        // freed go into a fresh held list, not into the one being walked.
        taken.swap(held);
    }
    // Released without the lock: a release may resume the connection, whose receive worker then
    // delivers again.
    for (Token t : taken)
        free_received(t);
    // Returns how many tokens were freed; for example, three deliveries made while holding give 3.
    return taken.size();
}

// The switches are reset as well, so a test that turned on refuse, echo or hold leaves them off
// for the next; held tokens are not touched, which is why TearDown calls release_held first.
void Recorder::clear() {
    std::lock_guard<std::mutex> lock(mtx);
    items.clear();
    refuse = false;
    refused = 0;
    echo_calls = false;
    hold = false;
}

size_t Recorder::count() {
    std::lock_guard<std::mutex> lock(mtx);
    return items.size();
}

// A copy taken under the lock, so the caller can walk it while deliveries go on.
std::vector<Delivered> Recorder::all() {
    std::lock_guard<std::mutex> lock(mtx);
    return items;
}

bool Recorder::wait_for(const std::function<bool(const std::vector<Delivered>&)>& _pred,
                        std::chrono::milliseconds _timeout) {
    std::unique_lock<std::mutex> lock(mtx);
    // The predicate is checked before the first wait, so one that already holds returns true at
    // once; after the time-out the result is the predicate's last value.
    return cv.wait_for(lock, _timeout, [&] { return _pred(items); });
}

// Counts deliveries by type only, over the whole list on every wake; for example, _n = 2 waits
// until two of that type have arrived, whatever their codes.
bool Recorder::wait_count(EMsg _type, size_t _n, std::chrono::milliseconds _timeout) {
    return wait_for(
        [&](const std::vector<Delivered>& _items) {
            size_t n = 0;
            for (const Delivered& d : _items)
                n += d.type() == _type;
            return n >= _n;
        },
        _timeout);
}

// Counts on the spot under the lock, matching both type and control code; it never waits.
size_t Recorder::count_of(EMsg _type, Msg_code _code) {
    std::lock_guard<std::mutex> lock(mtx);
    size_t n = 0;
    for (const Delivered& d : items)
        n += d.type() == _type && d.pkt.header.code == _code;
    return n;
}

void Relay_fixture::SetUp() {
    // Cleared before the relay starts, so whatever the relay delivers while starting lands in an
    // empty list.
    Recorder::get().clear();
    initialize_memory();
    ASSERT_EQ(initialize_inet(&Recorder::deliver), QUOR_ERR_NONE_);
    ASSERT_EQ(start_inet(), QUOR_ERR_NONE_);
}

void Relay_fixture::TearDown() {
    // Holding is turned off before the release, so no delivery arriving during shutdown is held
    // again after the held list has been emptied.
    Recorder::get().set_hold(false);
    Recorder::get().release_held();
    // Housekeeping stops before stop_inet, so inet_interval_event never runs while the relay is
    // being taken down.
    stop_housekeeping();
    stop_inet();
    finalize_inet();
    // Checked after finalize_inet, once the relay has given its blocks back, and before
    // finalize_memory.
    EXPECT_EQ(get_live_block_count(), 0u) << "message blocks leaked";
    finalize_memory();
    // Returns to the directory use_config first left; the error_code overload reports a failure
    // instead of throwing.
    if (!old_cwd.empty()) {
        std::error_code e;
        std::filesystem::current_path(old_cwd, e);
        EXPECT_FALSE(e) << e.message();
        old_cwd.clear();
    }
    Recorder::get().clear();
}

void Relay_fixture::start_housekeeping() {
    housekeeping = true;
    housekeeper = std::thread([this] {
        // The deadline moves on by one second from the start each round, so events stay one second
        // apart however long each inet_interval_event takes.
        auto next = Clock::now();
        while (housekeeping) {
            next += std::chrono::seconds(1);
            // Sleeps in 10 ms slices so stop_housekeeping sees the thread end within about 10 ms
            // plus any event already running.
            while (housekeeping && Clock::now() < next)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Re-checked after the wait, so a stop that came during the wait fires no further
            // event.
            if (housekeeping) inet_interval_event();
        }
    });
}

void Relay_fixture::stop_housekeeping() {
    housekeeping = false;
    if (housekeeper.joinable()) housekeeper.join();
}

void Relay_fixture::use_config(const std::string& _ini) {
    namespace fs = std::filesystem;
    // Only the first call records the starting directory; later calls keep it, so TearDown returns
    // to where the test began.
    if (old_cwd.empty()) old_cwd = fs::current_path().string();
    // A folder of its own: a name no other test program picked (created anew, never reused).
    std::random_device random;
    fs::path base;
    do {
        base = fs::temp_directory_path() / ("quor_relay_" + std::to_string(random()));
    } while (!fs::create_directory(base));
    ASSERT_TRUE(fs::create_directory(base / "Config"));
    ASSERT_TRUE(fs::create_directory(base / "run"));
    // The file is written only for a nonempty _ini, with [QUOR] as its first line; the temporary
    // stream is closed at the end of the statement, before the relay can read it.
    if (!_ini.empty()) std::ofstream(base / "Config" / "quor.ini") << "[QUOR]\n" << _ini;
    // The working directory becomes run, so the file is at ../Config/quor.ini from there.
    fs::current_path(base / "run");
    run_dir = base.string();
}

namespace {

sockaddr_in loopback(Port _port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = c_loopback;
    a.sin_port = htons(_port);
    return a;
}

int ms_left(Clock::time_point _end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(_end - Clock::now()).count();
    // Clamped to 0 because a negative poll time-out would mean waiting forever; once the deadline
    // has passed, poll only checks and returns.
    return left < 0 ? 0 : int(left);
}

bool wait_readable(int _fd, Clock::time_point _end) {
    pollfd p{};
    p.fd = decltype(p.fd)(_fd);
    p.events = POLLIN;
    // True only when poll reports an event; a time-out or an error gives false. End of stream and
    // reset also make a socket readable, which wait_closed relies on.
    return poll_one(&p, ms_left(_end)) > 0;
}

}  // namespace

// Binds port 0 so the system picks a free port, which is read back into *_port_; failures only
// mark the test as failed, and the fd is returned anyway.
int raw_listen(Port* _port_) {
    int fd = tcp_socket();
    EXPECT_GE(fd, 0);
    sockaddr_in a = loopback(0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    *_port_ = local_port_of(fd);
    return fd;
}

int raw_connect(Port _port) {
    int fd = tcp_socket();
    EXPECT_GE(fd, 0);
    sockaddr_in a = loopback(_port);
    // A blocking connect; on failure the test is marked failed with the socket error number, and
    // the fd is still returned.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "error " << last_socket_error();
    return fd;
}

bool raw_connect_refused(Port _port) {
    int fd = tcp_socket();
    sockaddr_in a = loopback(_port);
    const bool refused =
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && last_socket_error() == c_refused;
    close_socket(fd);
    return refused;
}

int raw_accept(int _listener) {
    // Waits up to c_wait for a pending connection first, so accept cannot block past it; gives -1
    // when none came.
    if (!wait_readable(_listener, Clock::now() + c_wait)) return -1;
    return accept_socket(_listener);
}

Port local_port_of(int _fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

int greeted_raw_proxy(Port _port, const std::string& _name) {
    int fd = raw_connect(_port);
    // The greeting names this socket's own port as sender and _port as receiver; the stub's reply
    // is read as exactly 1024 bytes and thrown away.
    send_all(fd, greeting(_name, local_port_of(fd), _port));
    Bytes g;
    EXPECT_TRUE(read_exact(fd, 1024, &g));
    return fd;
}

void send_all(int _fd, const Bytes& _bytes) {
    size_t done = 0;
    while (done < _bytes.size()) {
        // Loops because send may take fewer bytes than offered; the assertion returns from
        // send_all only, and the calling test goes on.
        const auto n = ::send(_fd, reinterpret_cast<const char*>(_bytes.data()) + done,
                              Socket_size(_bytes.size() - done), c_nosignal);
        ASSERT_GT(n, 0) << "error " << last_socket_error();
        done += size_t(n);
    }
}

bool read_exact(int _fd, size_t _n, Bytes* _out_, std::chrono::milliseconds _timeout) {
    // One deadline for the whole read, with each wait given what is left of it, so many small
    // arrivals cannot stretch it. On false, *_out_ holds _n bytes of which only the first part was
    // received.
    const auto end = Clock::now() + _timeout;
    _out_->assign(_n, 0);
    size_t done = 0;
    while (done < _n) {
        if (!wait_readable(_fd, end)) return false;
        const auto n = ::recv(_fd, reinterpret_cast<char*>(_out_->data()) + done, Socket_size(_n - done), 0);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool wait_closed(int _fd, std::chrono::milliseconds _timeout) {
    const auto end = Clock::now() + _timeout;
    char buf[4096];
    // Reads and discards data until recv gives 0 (orderly close) or less (reset); arriving data
    // keeps the loop going, and false comes only when the deadline passes with the socket quiet.
    for (;;) {
        if (!wait_readable(_fd, end)) return false;
        const auto n = ::recv(_fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
}

bool read_message(int _fd, Bytes* _header_, Bytes* _payload_, std::chrono::milliseconds _timeout) {
    const auto end = Clock::now() + _timeout;
    for (;;) {
        // The 20-byte header carries the payload size little-endian at bytes 16 to 19, and the
        // payload is read with what is left of the time plus one second.
        if (!read_exact(_fd, 20, _header_, std::chrono::milliseconds(ms_left(end)))) return false;
        const uint32_t size = le32(*_header_, 16);
        if (!read_exact(_fd, size, _payload_, std::chrono::milliseconds(ms_left(end) + 1000))) return false;
        // Byte 1 is the type; type 0 is skipped after its payload is read. For example, a type-0
        // header of size 5 consumes 5 more bytes, and the loop reads the next header.
        if ((*_header_)[1] != 0) return true;  // anything but a heartbeat
    }
}

bool raw_udp_shares_port(Port _port) {
    const int fd = int(::socket(AF_INET, SOCK_DGRAM, 0));
    EXPECT_GE(fd, 0);
    const int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(_port);
    // Bound to any address with SO_REUSEADDR and closed at once, so this only tests whether a
    // second socket may bind beside the relay's.
    const bool bound =
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) == 0 &&
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close_socket(fd);
    return bound;
}

void raw_close(int _fd) {
    close_socket(_fd);
}

void reset_close(int _fd) {
    // Linger on with a zero time makes close drop unsent data and end the connection with RST
    // instead of FIN.
    linger l{1, 0};
    ::setsockopt(_fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    close_socket(_fd);
}

Bytes greeting(const std::string& _id, Port _sender, Port _receiver) {
    // Zero-filled 1024 bytes: the notice text with its terminating zero at offset 0, then at most
    // 128 bytes of _id at 892 (longer ids are cut), then both ports little-endian at 1020 to 1023.
    Bytes g(1024, 0);
    const char notice[] = "hand-built greeting";
    std::memcpy(g.data(), notice, sizeof notice);
    std::memcpy(g.data() + 892, _id.data(), std::min<size_t>(_id.size(), 128));
    // For example, _sender 0x1234 gives g[1020] = 0x34 and g[1021] = 0x12.
    g[1020] = uint8_t(_sender);
    g[1021] = uint8_t(_sender >> 8);
    g[1022] = uint8_t(_receiver);
    g[1023] = uint8_t(_receiver >> 8);
    return g;
}

Bytes header(uint8_t _type, uint16_t _gport, uint16_t _code, uint16_t _num, int32_t _error, uint32_t _size,
             uint16_t _limit, uint16_t _elapsed) {
    // The error is laid out as the bits of its two's complement, so -1 becomes FF FF FF FF at
    // bytes 12 to 15.
    const uint32_t e = uint32_t(_error);
    // Twenty bytes: 0x02, the type, then gport, limit, elapsed, code and num as 16-bit
    // little-endian, the error, and the size at 16 to 19, where read_message reads it with le32.
    return Bytes{0x02,
                 _type,
                 uint8_t(_gport),
                 uint8_t(_gport >> 8),
                 uint8_t(_limit),
                 uint8_t(_limit >> 8),
                 uint8_t(_elapsed),
                 uint8_t(_elapsed >> 8),
                 uint8_t(_code),
                 uint8_t(_code >> 8),
                 uint8_t(_num),
                 uint8_t(_num >> 8),
                 uint8_t(e),
                 uint8_t(e >> 8),
                 uint8_t(e >> 16),
                 uint8_t(e >> 24),
                 uint8_t(_size),
                 uint8_t(_size >> 8),
                 uint8_t(_size >> 16),
                 uint8_t(_size >> 24)};
}

uint16_t le16(const Bytes& _b, size_t _at) {
    // Nothing checks bounds: _at + 1 (for le32, _at + 3) must lie inside _b.
    return uint16_t(_b[_at] | (_b[_at + 1] << 8));
}

uint32_t le32(const Bytes& _b, size_t _at) {
    return uint32_t(_b[_at]) | (uint32_t(_b[_at + 1]) << 8) | (uint32_t(_b[_at + 2]) << 16) |
           (uint32_t(_b[_at + 3]) << 24);
}

Token make_message(EMsg _type, Msg_code _code, Msg_num _num, const Bytes& _payload) {
    Token t;
    t.alloc_header_force();
    Packet* pkt = t.get_header_packet();
    // The source is loopback and the time limit is the largest double.
    pkt->initialize_packet(c_loopback, Vandrel::vd_clock(), std::numeric_limits<double>::max());
    pkt->initialize_header(Pksize(_payload.size()), _num, _type, _code, 0);
    // A data block is allocated only for a nonempty payload, so an empty message has a header and
    // no data.
    if (!_payload.empty()) {
        EXPECT_EQ(t.alloc_data(_payload.size()), QUOR_ERR_NONE_);
        std::memcpy(t.get_data(), _payload.data(), _payload.size());
    }
    return t;
}

bool eventually(const std::function<bool()>& _pred, std::chrono::milliseconds _timeout) {
    const auto end = Clock::now() + _timeout;
    // The predicate is checked before the deadline, so one that already holds returns true even
    // with a zero time-out; otherwise it is polled every 5 ms.
    while (!_pred()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace relay_test
