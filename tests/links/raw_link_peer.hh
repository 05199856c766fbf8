// A raw socket playing a link's peer on the wire, for the byte-level link tests: the frames it
// reads, and a proxy or a stub side that has exchanged greetings with the library.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>

#include <Quor36/quor_typedef.hh>

#include "relay/relay_harness.hh"

namespace link_test {

constexpr uint16_t c_infinite = 0xFFFF;    // limit field of a message that never expires
constexpr uint16_t c_one_second = 0x8020;  // exp 32, man 512

struct Frame {
    relay_test::Bytes head, payload;
    uint8_t type() const { return head[1]; }
    uint16_t gport() const { return relay_test::le16(head, 2); }
    uint16_t limit() const { return relay_test::le16(head, 4); }
    uint16_t code() const { return relay_test::le16(head, 8); }
    uint16_t num() const { return relay_test::le16(head, 10); }
    uint32_t error() const { return relay_test::le32(head, 12); }
    uint32_t size() const { return relay_test::le32(head, 16); }
    std::string text() const { return std::string(payload.begin(), payload.end()); }
};

// The seconds a limit or elapsed field holds: mantissa / 1024 times 2 to the (exponent - 31).
inline double seconds(uint16_t _time) {
    return std::ldexp((_time >> 6) / 1024.0, int(_time & 0x3F) - 31);
}

inline Frame next_frame(int _fd) {
    Frame f;
    EXPECT_TRUE(relay_test::read_message(_fd, &f.head, &f.payload)) << "no message from the library";
    if (f.head.size() < 20) f.head.assign(20, 0);
    return f;
}

// One message of code _code with _payload, as a peer writes it.
inline void send_frame(int _fd, uint8_t _type, uint16_t _gate, Quor36::Msg_code _code, uint16_t _num,
                       int32_t _error, const std::string& _payload, uint16_t _limit) {
    relay_test::Bytes bytes =
        relay_test::header(_type, _gate, _code, _num, _error, uint32_t(_payload.size()), _limit);
    bytes.insert(bytes.end(), _payload.begin(), _payload.end());
    relay_test::send_all(_fd, bytes);
}

// A raw proxy that has greeted a stub and read its greeting.
struct Raw_proxy_peer {
    int fd;
    uint16_t gate;  // the connection's port at the proxy: the gate port of its messages
    explicit Raw_proxy_peer(Quor36::Port _stub_port)
        : fd(relay_test::raw_connect(_stub_port)), gate(relay_test::local_port_of(fd)) {
        relay_test::send_all(fd, relay_test::greeting("rawproxy", gate, _stub_port));
        relay_test::Bytes answer;
        EXPECT_TRUE(relay_test::read_exact(fd, 1024, &answer));
    }
    ~Raw_proxy_peer() { ::close(fd); }
    Raw_proxy_peer(const Raw_proxy_peer&) = delete;
    Raw_proxy_peer& operator=(const Raw_proxy_peer&) = delete;
};

// A raw stub that accepts a proxy's connection and exchanges greetings with it.
struct Raw_stub_peer {
    int listener = -1, fd = -1;
    Quor36::Port port = 0;
    Raw_stub_peer() { listener = relay_test::raw_listen(&port); }
    ~Raw_stub_peer() {
        if (fd >= 0) ::close(fd);
        ::close(listener);
    }
    Raw_stub_peer(const Raw_stub_peer&) = delete;
    Raw_stub_peer& operator=(const Raw_stub_peer&) = delete;
    bool accept() {
        fd = relay_test::raw_accept(listener);  // the library connects within a timer run
        relay_test::Bytes client_greeting;
        if (fd < 0 || !relay_test::read_exact(fd, 1024, &client_greeting)) return false;
        relay_test::send_all(fd,
                             relay_test::greeting("rawstub", port, relay_test::le16(client_greeting, 1020)));
        return true;
    }
};

}  // namespace link_test
