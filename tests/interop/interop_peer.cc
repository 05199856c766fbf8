// One side of the interoperability test: a stub ("stub PORT_FILE") or a proxy ("proxy PORT")
// that exchanges every pattern with the other side over loopback, built for Linux and for
// Windows from this one file, so that tests/interop/interop.sh can pair a Windows process
// under Wine with a Linux process either way round. Every payload is a function of its
// pattern and size, so each receiver checks every byte without a copy of what was sent; sizes
// are distinct within a pattern, so a receiver can tell what arrived even out of order.
// Exits 0 when everything it expected arrived intact, 1 otherwise, 2 on a usage error.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Quor36/quor.hh>

#include "support/private_network.hh"

using namespace Quor36;

namespace {

// Codes run up from 0x0101, one apart, so c_verdict is 0x010a; payload mixes the code into every
// byte, so two patterns at the same size never carry the same bytes.
enum Code : Msg_code {
    c_call = 0x0101,
    c_signal,
    c_callback,
    c_signalback,
    c_event,
    c_command,
    c_info_tcp,
    c_info_multicast,
    c_datagram,
    c_verdict,  // the proxy's verdict, the last call
};

// The same bound serves as each request's limit and as the give-up point of wait_until, so a peer
// that hears nothing reports within about thirty seconds.
constexpr double c_limit = 30.0;  // every request's limit, and every wait's bound, in seconds
// Also the capacity of the answer buffers and the largest call or callback either side accepts, so
// each size in c_stream_sizes fits both ways.
constexpr Pksize c_most = 70000;  // above 64 KiB: more than one block and more than one read

// The sizes each pattern carries; over the connection up to c_most, as datagrams up to the
// largest datagram (an information post above 60000 bytes goes over the connection instead).
const std::vector<Pksize> c_stream_sizes = {0, 1, 100, 65536, c_most};
// Both the stub's loop and the receiving Book use this list, so the proxy expects exactly these
// four multicast sizes.
const std::vector<Pksize> c_multicast_sizes = {0, 1, 100, 60000};
// Casts and broadcasts both use c_datagram, and c_datagram_sizes is exactly the union of this list
// and the next; the proxy therefore expects seven datagrams, each size once, and a broadcast that
// arrives twice is booked as a fault.
const std::vector<Pksize> c_cast_sizes = {0, 1, 100, QUOR_MAX_DATAGRAM_SIZE_};
const std::vector<Pksize> c_broadcast_sizes = {2, 200, 30000};  // to 255.255.255.255, routed on lo
const std::vector<Pksize> c_datagram_sizes = {0, 1, 2, 100, 200, 30000, QUOR_MAX_DATAGRAM_SIZE_};

// Every other code, including c_call, c_command and c_info_tcp, falls through to the stream sizes.
const std::vector<Pksize>& sizes_of(Msg_code _code) {
    if (_code == c_info_multicast) return c_multicast_sizes;
    if (_code == c_datagram) return c_datagram_sizes;
    return c_stream_sizes;
}

// The payload of _size bytes that _code carries (_answer: the one sent back).
std::string payload(Msg_code _code, Pksize _size, bool _answer = false) {
    // Byte i is the low eight bits of the sum. For code 0x0101 at i = 0, 257 * 7 = 1799 gives 7,
    // and the answer adds 101 to give 108. i * 131 alone repeats every 256 bytes; the i / 251 term
    // shifts bytes 256 apart by one or two, so a block landed at the wrong offset shows up.
    std::string bytes(_size, '\0');
    for (Pksize i = 0; i < _size; ++i)
        bytes[i] = char(i * 131u + i / 251u + _code * 7u + (_answer ? 101u : 0u));
    return bytes;
}

double seconds_since(std::chrono::steady_clock::time_point _start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
}

// Polls every 10 ms and checks the condition before the time, so a condition already true returns
// at once; false only after c_limit seconds.
template <typename F>
bool wait_until(F _condition) {
    const auto start = std::chrono::steady_clock::now();
    while (!_condition()) {
        if (seconds_since(start) > c_limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// What arrived per code: every size once, every byte as sent; anything else is a fault.
class Book {
public:
    // The bytes are compared before the lock is taken, since that needs no shared state; a null
    // pointer passes only with size 0, compared against an empty string.
    void arrived(Msg_code _code, const void* _data, Pksize _size, bool _answer = false) {
        const bool intact =
            (_size == 0 || _data != nullptr) &&
            std::memcmp(_data == nullptr ? "" : _data, payload(_code, _size, _answer).data(), _size) == 0;
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Pksize>& got = got_[_code];
        const auto& expected = sizes_of(_code);
        const bool known = std::find(expected.begin(), expected.end(), _size) != expected.end();
        const bool again = std::find(got.begin(), got.end(), _size) != got.end();
        // One message per arrival, naming the first failure in the order altered, unexpected,
        // twice.
        if (!intact || !known || again) {
            std::fprintf(stderr, "code 0x%04x: %u bytes arrived %s\n", unsigned(_code), unsigned(_size),
                         !intact  ? "altered"
                         : !known ? "unexpected"
                                  : "twice");
            faults_ = true;
        }
        // Faulty arrivals are counted too, so complete can turn true on a wrong set of sizes;
        // faults_ already holds the failure, and verdict's count check reports it.
        got.push_back(_size);
    }
    // Callers pass -1 as the error for checks of their own rather than library results.
    void fault(const char* _what, Pksize _size, Error _err) {
        std::fprintf(stderr, "%s of %u bytes failed: %s (%d)\n", _what, unsigned(_size), get_err_str(_err),
                     int(_err));
        std::lock_guard<std::mutex> lock(mutex_);
        faults_ = true;
    }
    // Compares only counts, so it ends a wait early; got_[code] creates an empty entry for a code
    // that never arrived.
    bool complete(std::initializer_list<Msg_code> _codes) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Msg_code code : _codes)
            if (got_[code].size() < sizes_of(code).size()) return false;
        return true;
    }
    // Names what is still missing; true when nothing is and nothing was altered.
    bool verdict(std::initializer_list<Msg_code> _codes) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t checked = 0;
        for (Msg_code code : _codes)
            checked += got_[code].size();
        std::fprintf(stderr, "%zu payloads of %zu patterns checked byte for byte\n", checked, _codes.size());
        for (Msg_code code : _codes)
            if (got_[code].size() != sizes_of(code).size()) {
                std::fprintf(stderr, "code 0x%04x: %zu of %zu payloads arrived\n", unsigned(code),
                             got_[code].size(), sizes_of(code).size());
                faults_ = true;
            }
        return !faults_;
    }

private:
    // Guards got_ and faults_, which the library's receiving threads and the main thread both
    // touch.
    std::mutex mutex_;
    std::map<Msg_code, std::vector<Pksize>> got_;
    bool faults_ = false;
};

// One book per process: each process runs as either a stub or a proxy, never both.
Book g_book;

// ---- the stub ----

class Interop_stub : public Stub_call,
                     public Stub_signal,
                     public Stub_callback,
                     public Stub_signalback,
                     public Stub_event,
                     public Stub_command,
                     public Stub_datagram {
public:
    // The call pattern accepts up to c_most bytes; the verdict accepts a single byte.
    Interop_stub()
        : Stub_call(c_call, c_most),
          Stub_signal(c_signal),
          Stub_callback(c_callback),
          Stub_signalback(c_signalback),
          Stub_event(c_event),
          Stub_command(c_command),
          Stub_datagram(c_datagram),
          verdict_(c_verdict, 1, *this),
          info_tcp_(c_info_tcp, *this),
          info_multicast_(c_info_multicast, *this) {}

    // Raised by both on_link overrides; run_stub waits for four: the event, the command and the
    // two informations.
    std::atomic<int> links{0};
    std::atomic<bool> connected{false};
    // Written by on_connect before connected is set; the target of callbacks and signalbacks, and
    // its ip the target of casts.
    Address proxy;
    Stub_information& info(bool _multicast) { return _multicast ? info_multicast_ : info_tcp_; }
    // -1 until the proxy's verdict call arrives.
    int proxy_verdict() { return verdict_.value.load(); }

private:
    // Counts the links of the event and of both informations, each with what it asked for.
    class Linked_information : public Stub_information {
    public:
        Linked_information(Msg_code _code, Interop_stub& _owner)
            : Stub(_owner), Stub_information(_code, _owner), code_(_code), owner_(_owner) {}

    private:
        // The proxy links the connection information as reliable and the multicast one as not; a
        // mismatch is booked as a fault, but the link is counted and accepted anyway.
        Error on_link(Address, bool _reliability, double, double) override {
            if (_reliability != (code_ == c_info_tcp)) g_book.fault("information link kind", 0, -1);
            ++owner_.links;
            return QUOR_ERR_NONE_;
        }
        Msg_code code_;
        Interop_stub& owner_;
    };
    // The proxy's verdict: 0 when all it expected arrived intact.
    class Verdict : public Stub_call {
    public:
        Verdict(Msg_code _code, Pksize _max, const Stub& _stub)
            : Stub(_stub), Stub_call(_code, _max, _stub) {}
        std::atomic<int> value{-1};

    private:
        Error on_call(Address, const void* _in, Pksize _size, void*, Pksize* _out_size, double,
                      double) override {
            *_out_size = 0;
            // Anything but exactly one byte gives 255, which run_stub treats as a failed verdict.
            value = _size == 1 ? *static_cast<const unsigned char*>(_in) : 255;
            return QUOR_ERR_NONE_;
        }
    };

    // connected is stored last, so a thread that sees it true, as run_stub's wait does, also sees
    // proxy filled in.
    void on_connect(Address _proxy_addr) override {
        proxy = _proxy_addr;
        proxy.id = nullptr;
        connected = true;
    }
    // The answer has the request's size, so the proxy finds it in the stream sizes and checks it
    // against the answer payload.
    Error on_call(Address, const void* _in, Pksize _size, void* _out, Pksize* _out_size, double,
                  double) override {
        g_book.arrived(c_call, _in, _size);
        const std::string answer = payload(c_call, _size, true);
        if (_size > 0) std::memcpy(_out, answer.data(), _size);
        *_out_size = _size;
        return QUOR_ERR_NONE_;
    }
    void on_signal(Address, const void* _buf, Pksize _size, double) override {
        g_book.arrived(c_signal, _buf, _size);
    }
    // One override serves both the event's and the command's links, as the signature covers both.
    Error on_link(Address, double, double) override {  // the event's and the command's
        ++links;
        return QUOR_ERR_NONE_;
    }
    void on_sync(Address, Sync_model, double, double, const void* _buf, Pksize _size) override {
        g_book.arrived(c_command, _buf, _size);
    }

    Verdict verdict_;
    Linked_information info_tcp_, info_multicast_;
};

// Sends what the stub sends once the proxy has linked, then waits for the proxy's verdict.
int run_stub(const char* _port_file) {
    // start gets an empty string and fills in the port, which is written to the file for the peer
    // to read; the file is written only after a successful start.
    Interop_stub stub;
    Port port = 0;
    const Error started = stub.start("", &port);
    if (started != QUOR_ERR_NONE_) {
        g_book.fault("start", 0, started);
        return 1;
    }
    std::ofstream(_port_file) << port;
    // Linked: the event, the command and both informations.
    if (!wait_until([&] { return stub.connected.load() && stub.links.load() >= 4; })) {
        std::fprintf(stderr, "stub: the proxy did not connect and link within %.0f s\n", c_limit);
        return 1;
    }
    for (Pksize size : c_stream_sizes) {
        const std::string out = payload(c_callback, size);
        // back_size goes in as the buffer's capacity and comes back as the answer's length.
        std::string back(c_most, '\0');
        Pksize back_size = c_most;
        // Each callback is awaited before the next, so sizes go out in order even though Book does
        // not need it.
        const Error e = stub.Stub_callback::await_return(
            stub.async_callback(stub.proxy, out.data(), size, c_limit), &back[0], &back_size, nullptr);
        if (e != QUOR_ERR_NONE_)
            g_book.fault("callback", size, e);
        else
            g_book.arrived(c_callback, back.data(), back_size, true);
        const Error s =
            stub.signalback(stub.proxy, payload(c_signalback, size).data(), size, c_limit, nullptr);
        if (s != QUOR_ERR_NONE_) g_book.fault("signalback", size, s);
        const Error n = stub.notify(payload(c_event, size).data(), size);
        if (n != QUOR_ERR_NONE_) g_book.fault("event", size, n);
        const Error i = stub.info(false).write(payload(c_info_tcp, size).data(), size);
        if (i != QUOR_ERR_NONE_) g_book.fault("information", size, i);
    }
    for (Pksize size : c_multicast_sizes) {
        const Error e = stub.info(true).write(payload(c_info_multicast, size).data(), size);
        if (e != QUOR_ERR_NONE_) g_book.fault("multicast information", size, e);
    }
    for (Pksize size : c_cast_sizes) {
        const Error e = stub.cast(stub.proxy.ip, payload(c_datagram, size).data(), size);
        if (e != QUOR_ERR_NONE_) g_book.fault("datagram", size, e);
    }
    for (Pksize size : c_broadcast_sizes) {
        const Error e = stub.broadcast(payload(c_datagram, size).data(), size);
        if (e != QUOR_ERR_NONE_) g_book.fault("broadcast", size, e);
    }
    // The verdict comes only after the proxy has booked everything it expected, so waiting for it
    // also waits out the sends above.
    const bool answered = wait_until([&] { return stub.proxy_verdict() >= 0; });
    // Calls, signals and commands come from the proxy; callbacks are the answers to the loop
    // above, already booked.
    wait_until([&] { return g_book.complete({c_call, c_signal, c_command, c_callback}); });
    const bool intact = g_book.verdict({c_call, c_signal, c_command, c_callback});
    std::fprintf(stderr, "stub: %s; the proxy's verdict: %d\n", intact ? "all intact" : "FAULTS",
                 answered ? stub.proxy_verdict() : -1);
    stub.stop();
    // Zero only when this side's book is intact, the verdict arrived, and the proxy reported
    // nothing wrong.
    return intact && answered && stub.proxy_verdict() == 0 ? 0 : 1;
}

// ---- the proxy ----

class Interop_proxy : public Proxy_call,
                      public Proxy_signal,
                      public Proxy_callback,
                      public Proxy_signalback,
                      public Proxy_event,
                      public Proxy_command,
                      public Proxy_datagram {
public:
    // The callback pattern accepts answers up to c_most bytes; verdict_ and both informations are
    // built on this proxy.
    Interop_proxy()
        : Proxy_call(c_call),
          Proxy_signal(c_signal),
          Proxy_callback(c_callback, c_most),
          Proxy_signalback(c_signalback),
          Proxy_event(c_event),
          Proxy_command(c_command),
          Proxy_datagram(c_datagram),
          verdict_(c_verdict, *this),
          info_tcp_(c_info_tcp, *this),
          info_multicast_(c_info_multicast, *this) {}

    // A second call pattern on its own code, used only at the end to tell the stub the outcome.
    Proxy_call verdict_;
    class Booked_information : public Proxy_information {
    public:
        Booked_information(Msg_code _code, const Proxy& _proxy)
            : Proxy(_proxy), Proxy_information(_code, _proxy), code_(_code) {}

    private:
        // Each information books under its own code, so connection and multicast arrivals are
        // checked against different size lists.
        void on_sync(Sync_model, double, double, const void* _buf, Pksize _size) override {
            g_book.arrived(code_, _buf, _size);
        }
        Msg_code code_;
    } info_tcp_, info_multicast_;

private:
    // Mirrors the stub's on_call: the answer is the answer payload at the request's size.
    Error on_callback(const void* _in, Pksize _size, void* _out, Pksize* _out_size, double, double) override {
        g_book.arrived(c_callback, _in, _size);
        const std::string answer = payload(c_callback, _size, true);
        if (_size > 0) std::memcpy(_out, answer.data(), _size);
        *_out_size = _size;
        return QUOR_ERR_NONE_;
    }
    void on_signalback(const void* _buf, Pksize _size, double) override {
        g_book.arrived(c_signalback, _buf, _size);
    }
    void on_event(const void* _buf, Pksize _size, double) override { g_book.arrived(c_event, _buf, _size); }
    void on_datagram(Address, const void* _buf, Pksize _size, double) override {
        g_book.arrived(c_datagram, _buf, _size);
    }
};

int run_proxy(const char* _port) {
    Interop_proxy proxy;
    const std::string url = std::string("127.0.0.1:") + _port;
    const Error started = proxy.Proxy::start(url.c_str());
    // Printing started covers both failures: a start error, or a start that never connected within
    // c_limit.
    if (started != QUOR_ERR_NONE_ || !wait_until([&] { return proxy.is_connected(); })) {
        std::fprintf(stderr, "proxy: no connection to %s (%d)\n", url.c_str(), int(started));
        return 1;
    }
    // Calls and signals need no link, so they go out before the four links are asked for.
    for (Pksize size : c_stream_sizes) {
        const std::string out = payload(c_call, size);
        std::string back(c_most, '\0');
        Pksize back_size = c_most;
        const Error e = proxy.Proxy_call::await_return(proxy.async_call(out.data(), size, c_limit), &back[0],
                                                       &back_size, nullptr);
        if (e != QUOR_ERR_NONE_)
            g_book.fault("call", size, e);
        else
            g_book.arrived(c_call, back.data(), back_size, true);
        const Error s = proxy.signal(payload(c_signal, size).data(), size, c_limit, nullptr);
        if (s != QUOR_ERR_NONE_) g_book.fault("signal", size, s);
    }
    // The list's elements are evaluated in order, so each link is awaited before the next is asked
    // for.
    const Error links[] = {
        proxy.Proxy_event::await_link_return(proxy.Proxy_event::async_link(c_limit), nullptr),
        proxy.Proxy_command::await_link_return(proxy.Proxy_command::async_link(c_limit), nullptr),
        proxy.info_tcp_.await_link_return(proxy.info_tcp_.async_link(true, c_limit), nullptr),
        proxy.info_multicast_.await_link_return(proxy.info_multicast_.async_link(false, c_limit), nullptr),
    };
    for (Error e : links)
        if (e != QUOR_ERR_NONE_) g_book.fault("link", 0, e);
    // The model is set before any command is written.
    proxy.Proxy_command::set_sync_model(true, on_post, 0);
    for (Pksize size : c_stream_sizes) {
        const Error e = proxy.Proxy_command::write(payload(c_command, size).data(), size);
        if (e != QUOR_ERR_NONE_) g_book.fault("command", size, e);
    }
    // Exactly the codes the stub sends; the stub's book covers the rest.
    const std::initializer_list<Msg_code> expected = {c_call,     c_callback,       c_signalback, c_event,
                                                      c_info_tcp, c_info_multicast, c_datagram};
    wait_until([&] { return g_book.complete(expected); });
    const bool intact = g_book.verdict(expected);
    const unsigned char verdict = intact ? 0 : 1;
    // The verdict call expects no answer bytes, so no buffer is given and the size starts at zero.
    Pksize none = 0;
    const Error told =
        proxy.verdict_.await_return(proxy.verdict_.async_call(&verdict, 1, c_limit), nullptr, &none, nullptr);
    std::fprintf(stderr, "proxy: %s\n", intact ? "all intact" : "FAULTS");
    proxy.Proxy::stop();
    // Zero only when everything arrived intact and the verdict reached the stub.
    return intact && told == QUOR_ERR_NONE_ ? 0 : 1;
}

}  // namespace

int main(int _argc, char** _argv) {
    // A wrong argument count or an unknown role exits 2, as does the failure to enter the private
    // network below.
    if (_argc != 3 || (std::strcmp(_argv[1], "stub") != 0 && std::strcmp(_argv[1], "proxy") != 0)) {
        std::fprintf(stderr, "usage: %s stub PORT_FILE | proxy PORT\n", _argv[0]);
        return 2;
    }
    std::string why;
    if (!quor_test::enter_private_network(&why)) {
        std::fprintf(stderr, "interop_peer: no private network: %s\n", why.c_str());
        return 2;
    }
    initialize(8, 16, 256, QUOR_NAME_PORT_);
    // finalize runs on every path after initialize, whatever the role's result.
    const int status = std::strcmp(_argv[1], "stub") == 0 ? run_stub(_argv[2]) : run_proxy(_argv[2]);
    finalize();
    return status;
}
