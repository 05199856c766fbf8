// The information side of the event benchmark: a stub's information published to proxies
// linked by multicast or over TCP, and the floor they stand on, raw source-specific multicast
// of the same payloads between plain UDP sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Quor36/quor.hh>

#include "event_transport.hh"

namespace quor_bench {

namespace {

using namespace Quor36;

// One code for the stub's information, its proxies and group_of, so the raw multicast floor uses
// the same group as the library's information.
constexpr Msg_code c_information_code = 0x0102;
// The group of c_information_code at a port, as the library computes it.
IP group_of(Port _port) {
    // Bytes in address order: 232, the port's low byte, then the code high byte first; port 5000
    // (0x1388) with code 0x0102 gives 232.136.1.2. Copied as they lie in memory, they are already
    // in network order, as s_addr expects.
    const uint8_t bytes[4] = {232, uint8_t(_port & 0xFF), uint8_t(c_information_code >> 8),
                              uint8_t(c_information_code & 0xFF)};
    IP group;
    std::memcpy(&group, bytes, sizeof group);
    return group;
}

// Publishes through a stub's information; port() is the stub's port, or 0 when the stub did not
// start.
class Information_publisher : public Publisher {
public:
    Information_publisher() {
        if (stub_.start("", &port_) != QUOR_ERR_NONE_) port_ = 0;
    }
    ~Information_publisher() override { stub_.stop(); }

    uint16_t port() const override { return port_; }
    // Success only when write returns no error; the size is narrowed to Pksize.
    bool send(const void* _data, size_t _size) override {
        return information_.write(_data, Pksize(_size)) == QUOR_ERR_NONE_;
    }

private:
    // Declared before information_, so it is built first and information_ can be constructed on
    // it.
    Stub stub_;
    Stub_information information_{c_information_code, stub_};
    Port port_ = 0;
};

// A proxy of the information that feeds every sync to its slot's stream check.
class Counting_information : public Proxy_information {
public:
    Counting_information(Board* _board, size_t _slot)
        : Proxy_information(c_information_code), check_(_board, _slot) {}
    // Stops the proxy in the derived destructor, before check_ and the base are destroyed.
    ~Counting_information() override { stop(); }

private:
    void on_sync(Sync_model, double, double, const void* _data, Pksize _size) override {
        check_.on_message(_data, _size);
    }

    Stream_check check_;
};

// Links _slots proxies to the stub at _port, by multicast or, with _reliable, over TCP; marks
// their slots ready once all are linked and reports until stopped. Returns 0, or 1 when a link
// missed the deadline.
int run_information_subscribers(Board* _board, size_t _child, size_t _first_slot, size_t _slots,
                                uint16_t _port, bool _reliable) {
    // A UDP buffer far above the window: the subscriber sheds nothing of its own accord.
    initialize(8, 16, 1 << 20);
    // Datagrams are handed to the listener threads in parallel; the stream check wants them one
    // at a time and in the order they arrived.
    msg_processing_by_serial_alone(Msg_addr{_port, c_information_code, QUOR_TRANSACTION_INFORMATION_});
    int status = 0;
    {
        // Held by pointer so each proxy keeps its address as the vector grows.
        std::vector<std::unique_ptr<Counting_information>> proxies;
        for (size_t i = 0; i < _slots; ++i) {
            proxies.push_back(std::make_unique<Counting_information>(_board, _first_slot + i));
            const std::string url = "127.0.0." + std::to_string(i + 1) + ":" + std::to_string(_port);
            proxies.back()->start(url.c_str());
        }
        // One deadline shared by all the proxies, not one each.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(c_ready_limit_s);
        for (const auto& proxy : proxies) {
            // Retries every 10 ms; past the deadline the break leaves only this proxy's loop, so
            // each later proxy still gets one attempt before it breaks too.
            while (proxy->await_link_return(proxy->async_link(_reliable, 2.0), nullptr) != QUOR_ERR_NONE_) {
                if (std::chrono::steady_clock::now() > deadline) {
                    status = 1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // Slots become ready only when every proxy is linked; the release store pairs with the
        // acquire loads of ready.
        if (status == 0) {
            for (size_t i = 0; i < _slots; ++i)
                _board->slots[_first_slot + i].ready.store(1, std::memory_order_release);
            report_until_stopped(_board, _child, _first_slot, _slots, process_usage(), c_child_life_limit_s);
        }
    }
    // Runs after the block has destroyed the proxies, so they are stopped before the library is
    // finalized.
    finalize();
    return status;
}

// Binds any address at _port, 0 picking a free one; SO_REUSEADDR lets every subscriber socket bind
// the same port. Returns -1 when bind fails.
int udp_socket(Port _port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(_port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Raw multicast: one datagram per message from a socket of the port, out of loopback, to the
// group at the same port, each with a 20-byte header in front as the library's.
class Udp_publisher : public Publisher {
public:
    // The probe bound to a free port becomes the sending socket, so datagrams leave from the port
    // the group is derived from; port_ ends as 0 on any failure.
    Udp_publisher() {
        const int probe = udp_socket(0);
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        if (probe >= 0 && ::getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
            port_ = ntohs(bound.sin_port);
        socket_ = probe;
        in_addr lo{};
        lo.s_addr = htonl(INADDR_LOOPBACK);
        // Multicast goes out through loopback, the interface the subscribers join on.
        if (socket_ < 0 || ::setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo) != 0) port_ = 0;
        to_.sin_family = AF_INET;
        to_.sin_addr.s_addr = group_of(port_);
        to_.sin_port = htons(port_);
    }
    ~Udp_publisher() override {
        if (socket_ >= 0) ::close(socket_);
    }

    uint16_t port() const override { return port_; }
    bool send(const void* _data, size_t _size) override {
        // The header is zeros; sendmsg gathers it and the payload into one datagram without
        // copying them together.
        uint8_t header[20] = {};
        iovec iov[2] = {{header, sizeof header}, {const_cast<void*>(_data), _size}};
        msghdr msg{};
        msg.msg_name = &to_;
        msg.msg_namelen = sizeof to_;
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        // Any non-negative return counts as sent.
        return ::sendmsg(socket_, &msg, 0) >= 0;
    }

private:
    int socket_ = -1;
    Port port_ = 0;
    sockaddr_in to_{};
};

// Returns 1 as soon as a socket cannot be set up, 0 after the report loop ends.
int run_udp_subscribers(Board* _board, size_t _child, size_t _first_slot, size_t _slots, uint16_t _port) {
    std::vector<int> sockets;
    for (size_t i = 0; i < _slots; ++i) {
        const int fd = udp_socket(_port);
        ip_mreq_source mreq{};
        mreq.imr_multiaddr.s_addr = group_of(_port);
        mreq.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        mreq.imr_sourceaddr.s_addr = htonl(INADDR_LOOPBACK);
        int off = 0;
        timeval tick{0, 100000};
        if (fd < 0 || ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0 ||
            ::setsockopt(fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &mreq, sizeof mreq) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick) != 0)
            return 1;
        sockets.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (size_t i = 0; i < _slots; ++i) {
        readers.emplace_back([&, i] {
            Stream_check check(_board, _first_slot + i);
            // Larger than any UDP datagram, so none is truncated.
            std::vector<uint8_t> buffer(70000);
            while (!stop) {
                const ssize_t n = ::recv(sockets[i], buffer.data(), buffer.size(), 0);
                // Timeouts and errors return negative and datagrams under 20 bytes are skipped;
                // the rest reach the check without their header.
                if (n >= 20) check.on_message(buffer.data() + 20, size_t(n) - 20);
            }
        });
        // Ready as soon as the reader starts, without waiting for a first datagram.
        _board->slots[_first_slot + i].ready.store(1, std::memory_order_release);
    }
    report_until_stopped(_board, _child, _first_slot, _slots, process_usage(), c_child_life_limit_s);
    // Each reader sees this within one receive timeout, so the joins finish within about 100 ms.
    stop = true;
    for (std::thread& t : readers)
        t.join();
    for (int fd : sockets)
        ::close(fd);
    return 0;
}

}  // namespace

std::unique_ptr<Publisher> make_information_publisher() {
    return std::make_unique<Information_publisher>();
}

int run_information_multicast_subscribers(Board* _board, size_t _child, size_t _first_slot, size_t _slots,
                                          uint16_t _port) {
    // _reliable false: the proxies link by multicast.
    return run_information_subscribers(_board, _child, _first_slot, _slots, _port, false);
}

int run_information_tcp_subscribers(Board* _board, size_t _child, size_t _first_slot, size_t _slots,
                                    uint16_t _port) {
    // _reliable true: the proxies link over TCP.
    return run_information_subscribers(_board, _child, _first_slot, _slots, _port, true);
}

std::unique_ptr<Publisher> make_udp_publisher() {
    return std::make_unique<Udp_publisher>();
}

int run_udp_multicast_subscribers(Board* _board, size_t _child, size_t _first_slot, size_t _slots,
                                  uint16_t _port) {
    return run_udp_subscribers(_board, _child, _first_slot, _slots, _port);
}

}  // namespace quor_bench
