/*
 * The fixture gives each naming test a fresh processor whose sends go to catch_datagram instead of
 * the network. catch_datagram records each outgoing header and payload in sent() and frees the
 * token. deliver builds a token from a hand-written payload and feeds it to the receive method
 * chosen by the message code. table() flattens the remote map into rows for comparison. SetUp
 * swaps g_naming_send before creating the processor, and TearDown destroys the processor before
 * restoring send_udp and running the memory check.
 */
#include "naming_fixture.hh"

#include <cmath>
#include <cstring>
#include <ostream>

#include <Quor/INet_Relay/inet_relay.hh>
#include <Vandrel/vd_inet.hh>

namespace naming_test {

using namespace Quor36;

std::vector<Sent_datagram>& sent() {
    static std::vector<Sent_datagram> list;
    return list;
}

Error catch_datagram(Token _token, Packet* _pkt) {
    Sent_datagram d{_pkt->dst,
                    _pkt->src,
                    _pkt->header.type,
                    _pkt->header.code,
                    _pkt->header.num,
                    _pkt->header.error,
                    _pkt->header.size,
                    _pkt->header.limit.is_infinite(),
                    {}};
    // Only a token with data gets a payload, copied for header.size bytes, so the header size must
    // not exceed the data that was sent.
    if (_token.has_data()) d.payload.assign(_token.get_data(), _token.get_data() + _pkt->header.size);
    sent().push_back(d);
    _token.free();
    return QUOR_ERR_NONE_;
}

Error refuse_datagram(Token, Packet*) {
    return QUOR_ERR_OBJECT_IS_NOT_EXIST_;
}

void Naming::SetUp() {
    With_memory::SetUp();
    sent().clear();
    g_naming_send = &catch_datagram;
    // Created after g_naming_send is replaced, so the processor's first naming send is already
    // caught.
    processor = std::make_unique<Quor_processor>(0, 16, 1, test_name_port);
}

void Naming::TearDown() {
    // The processor goes first, so that all it holds is released before the memory check in
    // With_memory::TearDown.
    processor.reset();
    g_naming_send = &send_udp;
    With_memory::TearDown();
}

void Naming::deliver(Msg_code _code, const Bytes& _payload, IP _source, long _claimed_size) {
    Token token;
    ASSERT_EQ(token.alloc_header(), QUOR_ERR_NONE_);
    // An empty payload yields a header-only token with no data block.
    if (!_payload.empty()) {
        ASSERT_EQ(token.alloc_data(_payload.size()), QUOR_ERR_NONE_);
        std::memcpy(token.get_data(), _payload.data(), _payload.size());
    }
    Packet* pkt = token.get_header_packet();
    pkt->initialize_packet(QUOR_LOCAL_HOST_, Vandrel::vd_clock(), 10.0);
    // A negative _claimed_size means the header gives the payload's real size.
    const Pksize size =
        _claimed_size < 0 ? static_cast<Pksize>(_payload.size()) : static_cast<Pksize>(_claimed_size);
    pkt->initialize_header(size, 0, EMsg::ctrl_datagram, _code, QUOR_ERR_NONE_);
    pkt->src = Address(_source, test_name_port);
    pkt->dst = Address(QUOR_LOCAL_HOST_, test_name_port);
    if (_code == c_mccr_named_stubes) {
        processor->recv_datagram_named_stubs(token, pkt);
    } else {
        processor->recv_datagram_request_named_stubs(token, pkt);
    }
    token.free();
}

std::vector<Row> Naming::table() {
    std::vector<Row> rows;
    // Rows follow the map's iteration order: by name, then by address within each name.
    for (const auto& [name, addresses] : processor->named_remote_stubes) {
        for (const auto& [address, ttl] : addresses)
            rows.push_back(Row{name, address.ip, address.port, ttl});
    }
    return rows;
}

void PrintTo(const Row& _row, std::ostream* _os) {
    *_os << '{' << _row.name << ' ' << Vandrel::str_from_ip(_row.ip) << ':' << _row.port << " ttl "
         << _row.ttl << '}';
}

}  // namespace naming_test
