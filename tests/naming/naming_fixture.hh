// A processor without listener threads or relay, whose naming datagrams are caught instead of
// sent, and helpers that deliver hand-written payloads to it as if they came off the network.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <Quor/Quor_processor/named_stubs.hh>
#include <Quor/Quor_processor/quor_processor.hh>

#include "support/leak_check.hh"

namespace naming_test {

using Bytes = std::vector<uint8_t>;

struct Sent_datagram {
    Quor36::Address dst;
    Quor36::Address src;
    Quor36::EMsg type;
    Quor36::Msg_code code;
    Quor36::Msg_num num;
    Quor36::Error error;
    Quor36::Pksize size;
    bool limit_infinite;
    Bytes payload;
};

// Every datagram the naming code handed over, in order.
std::vector<Sent_datagram>& sent();
Quor36::Error catch_datagram(Quor36::Token _token, Quor36::Packet* _pkt);
Quor36::Error refuse_datagram(Quor36::Token _token, Quor36::Packet* _pkt);

constexpr Quor36::Port test_name_port = 9845;

// Network-order address a.b.c.d.
constexpr Quor36::IP ip4(uint8_t _a, uint8_t _b, uint8_t _c, uint8_t _d) {
    return uint32_t(_a) | (uint32_t(_b) << 8) | (uint32_t(_c) << 16) | (uint32_t(_d) << 24);
}

// One (name, address) entry of the remote table with its time to live.
struct Row {
    std::string name;
    Quor36::IP ip;
    Quor36::Port port;
    int ttl;
    bool operator==(const Row& _o) const {
        return name == _o.name && ip == _o.ip && port == _o.port && ttl == _o.ttl;
    }
};
void PrintTo(const Row& _row, std::ostream* _os);

class Naming : public quor_test::With_memory {
protected:
    void SetUp() override;
    void TearDown() override;

    // Hands _payload to the processor as a ctrl_datagram of _code from _source, the way the
    // relay delivers it; _claimed_size, when set, is what the header says instead.
    void deliver(Quor36::Msg_code _code, const Bytes& _payload, Quor36::IP _source, long _claimed_size = -1);
    void announce(const Bytes& _payload, Quor36::IP _source) {
        deliver(Quor36::c_mccr_named_stubes, _payload, _source);
    }
    // The remote table as rows in table order.
    std::vector<Row> table();

    std::unique_ptr<Quor36::Quor_processor> processor;
};

}  // namespace naming_test
