// Framing under partial reads, on both sides of a connection: a raw peer writes a stream of
// messages in pieces of a few bytes, and waits after each piece until the relay has read it,
// so that every piece is a read of its own. Each message must arrive whole, in order and once.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "raw_peers.hh"

namespace relay_test {
namespace {

constexpr size_t c_piece_sizes[] = {1, 2, 3, 19, 20, 21};
constexpr Msg_code c_marker = 0x7F;

struct Sent {
    EMsg type;
    Msg_code code;
    Bytes payload;
};

// A payload that straddles the pieces, a message without one, and a one-byte payload: every
// piece size splits some header, and some header from its payload, somewhere.
std::vector<Sent> messages_of(EMsg _with_payload, EMsg _without) {
    Bytes long_payload(37);
    for (size_t i = 0; i < long_payload.size(); ++i)
        long_payload[i] = uint8_t(0xA0 + i);
    return {{_with_payload, 0x11, long_payload}, {_without, 0x12, {}}, {_with_payload, 0x13, {0x5C}}};
}

Bytes stream_of(const std::vector<Sent>& _messages, uint16_t _gport, uint16_t _first_num) {
    Bytes stream;
    uint16_t num = _first_num;
    for (const Sent& m : _messages) {
        Bytes h = header(uint8_t(m.type), _gport, m.code, num++, 0, uint32_t(m.payload.size()));
        stream.insert(stream.end(), h.begin(), h.end());
        stream.insert(stream.end(), m.payload.begin(), m.payload.end());
    }
    return stream;
}

// The piece has reached the relay's end (the peer's kernel holds nothing unacknowledged) and
// the relay has read it all from there.
bool read_by_relay(int _peer_fd, int _relay_fd) {
    int unacknowledged = 0;
    int unread = 0;
    if (::ioctl(_peer_fd, SIOCOUTQ, &unacknowledged) != 0 || ::ioctl(_relay_fd, FIONREAD, &unread) != 0)
        return false;
    return unacknowledged == 0 && unread == 0;
}

// Writes _stream in pieces of _piece bytes, each once the relay has read all before it; then
// the marker whole, and waits for it. The deliveries from the first piece to the marker are
// returned.
std::vector<Delivered> deliver_in_pieces(int _peer_fd, int _relay_fd, const Bytes& _stream, size_t _piece,
                                         EMsg _marker_type, uint16_t _gport) {
    Recorder::get().clear();
    for (size_t at = 0; at < _stream.size(); at += _piece) {
        const size_t n = std::min(_piece, _stream.size() - at);
        send_all(_peer_fd, Bytes(_stream.begin() + long(at), _stream.begin() + long(at + n)));
        EXPECT_TRUE(eventually([&] { return read_by_relay(_peer_fd, _relay_fd); }))
            << "the relay stopped reading at byte " << at;
    }
    send_all(_peer_fd, header(uint8_t(_marker_type), _gport, c_marker, 999, 0, 0));
    EXPECT_TRUE(Recorder::get().wait_for([](const std::vector<Delivered>& _items) {
        for (const Delivered& d : _items)
            if (d.pkt.header.code == c_marker) return true;
        return false;
    }));
    return Recorder::get().all();
}

void expect_whole_and_once(const std::vector<Delivered>& _got, const std::vector<Sent>& _sent,
                           uint16_t _first_num) {
    ASSERT_EQ(_got.size(), _sent.size() + 1) << "a message lost, split or delivered twice";
    for (size_t i = 0; i < _sent.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        EXPECT_EQ(_got[i].type(), _sent[i].type);
        EXPECT_EQ(_got[i].pkt.header.code, _sent[i].code);
        EXPECT_EQ(_got[i].pkt.header.num, _first_num + i);
        EXPECT_EQ(_got[i].pkt.header.size, _sent[i].payload.size());
        EXPECT_EQ(_got[i].payload, _sent[i].payload);
    }
    EXPECT_EQ(_got.back().pkt.header.code, c_marker);
}

// The table: the same messages in pieces of each size, one round after the other on one
// connection. _peer_fd writes, _relay_fd is the relay's end; _gport goes into every header.
void expect_every_piece_size(int _peer_fd, int _relay_fd, const std::vector<Sent>& _sent, uint16_t _gport,
                             EMsg _marker_type) {
    uint16_t num = 1;
    for (size_t piece : c_piece_sizes) {
        SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
        const Bytes stream = stream_of(_sent, _gport, num);
        expect_whole_and_once(deliver_in_pieces(_peer_fd, _relay_fd, stream, piece, _marker_type, _gport),
                              _sent, num);
        num = uint16_t(num + _sent.size());
    }
}

// Many small messages (a stream far longer than one read takes), then payloads below, near and
// above the size of the connection's receive buffer, and small ones again behind them.
std::vector<Sent> long_stream_messages() {
    std::vector<Sent> sent;
    for (size_t i = 0; i < 4000; ++i)
        sent.push_back({EMsg::signal, Msg_code(i % 100), Bytes(i % 9, uint8_t(i))});
    for (size_t size : {size_t(30000), size_t(40000), size_t(65536), size_t(70001)}) {
        Bytes payload(size);
        for (size_t i = 0; i < size; ++i)
            payload[i] = uint8_t(i * 7 + size);
        sent.push_back({EMsg::call, 0x21, payload});
    }
    for (size_t i = 0; i < 100; ++i)
        sent.push_back({EMsg::signal, 0x22, Bytes(1 + i % 3, uint8_t(0xE0 + i))});
    return sent;
}

using Framing = Relay_fixture;

// A raw proxy writes to a stub's server connection.
TEST_F(Framing, AStubsConnectionReassemblesMessagesFromPiecesOfAnySize) {
    Address stub(0, 0, "stubF");
    ASSERT_EQ(add_server(&stub), QUOR_ERR_NONE_);
    const auto [peer, proxy, relay_fd] = greeted_server_peer(stub.port, "proxyF");
    ASSERT_GE(relay_fd, 0) << "the relay did not establish the connection";
    expect_every_piece_size(peer, relay_fd, messages_of(EMsg::call, EMsg::signal), proxy.port, EMsg::signal);
    ::close(peer);
    del_server(stub);
}

// The same stream in one write and in pieces that end nowhere near a message boundary: what one
// read takes holds many messages, the end of one and the start of the next.
TEST_F(Framing, AStubsConnectionCutsLongStreamsIntoWholeMessages) {
    Address stub(0, 0, "stubL");
    ASSERT_EQ(add_server(&stub), QUOR_ERR_NONE_);
    const auto [peer, proxy, relay_fd] = greeted_server_peer(stub.port, "proxyL");
    ASSERT_GE(relay_fd, 0) << "the relay did not establish the connection";
    const std::vector<Sent> sent = long_stream_messages();
    uint16_t num = 1;
    for (size_t piece : {size_t(1) << 30, size_t(65536 + 13), size_t(4093)}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
        const Bytes stream = stream_of(sent, proxy.port, num);
        expect_whole_and_once(deliver_in_pieces(peer, relay_fd, stream, piece, EMsg::signal, proxy.port),
                              sent, num);
        num = uint16_t(num + sent.size());
    }
    ::close(peer);
    del_server(stub);
}

// A raw stub writes to a proxy's client connection.
TEST_F(Framing, AProxysConnectionReassemblesMessagesFromPiecesOfAnySize) {
    Port stub_port = 0;
    const int listener = raw_listen(&stub_port);
    const Address stub(c_loopback, stub_port);
    ASSERT_EQ(add_client(stub, "proxyF"), QUOR_ERR_NONE_);
    const int peer = raw_accept(listener);
    ASSERT_GE(peer, 0);
    Bytes client_greeting;
    ASSERT_TRUE(read_exact(peer, 1024, &client_greeting));
    send_all(peer, greeting("stubF", stub_port, 4242));
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::ctrl, 1));
    int relay_fd = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
        relay_fd = gp_relay->establish_client_map.at(stub)->socket;
    }
    expect_every_piece_size(peer, relay_fd, messages_of(EMsg::callback, EMsg::signalback), 0,
                            EMsg::signalback);
    del_client(stub);
    ::close(peer);
    ::close(listener);
}

}  // namespace
}  // namespace relay_test
