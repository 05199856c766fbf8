// Cutting a connection's byte stream into messages: a 20-byte header, then as many payload bytes
// as the header says. Small messages are read many at a time into the connection's buffer and
// cut out of it; a large payload goes straight from the socket into its own block. Nothing here
// knows how bytes are read: a backend asks where the next read goes (target), reads, reports
// what came (took), and lets the cutter hand out the messages (cut_messages).
//
// Only the connection's receive side uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <Quor/Memory/quor_memory.hh>
#include <Quor/struct/packet.hh>
#include <Vandrel/wake_batch.hh>

namespace Quor36 {

// What one read on an established TCP connection may take: many small messages at once.
constexpr size_t c_recv_buffer_size = 64 * 1024;
// A payload being received goes straight from the socket into its block once this much of it
// is still missing; a smaller rest is read through the connection's buffer together with the
// messages behind it.
constexpr size_t c_direct_read_min = c_recv_buffer_size / 2;
// Bytes read per wake-up before the socket goes back to the set, so that one busy peer cannot
// keep the receive worker from the others.
constexpr size_t c_recv_bytes_per_wakeup = 4 * c_recv_buffer_size;

struct Recv_target {
    uint8_t* at;
    size_t room;
    bool direct;  // into the payload's block
};

enum class Cut { more, stop };

// The receive position of a connection. The message being received is the owner's recv_token:
// its header block while a header is awaited, and its data block once the payload is.
struct Frame_cutter {
    uint8_t* recv_buf = nullptr;  // where the next received bytes of the piece go
    size_t recv_len = 0;          // bytes still expected for the piece being received
    // Received bytes not yet cut into messages, [in_begin, in_end) of c_recv_buffer_size bytes;
    // allocated by the first read of the established connection.
    std::unique_ptr<uint8_t[]> in_buf;
    size_t in_begin = 0;
    size_t in_end = 0;

    bool buffered() const { return in_end > in_begin; }

    // Where the next read puts its bytes: straight into a large payload's block (nothing is
    // buffered then), else behind what the buffer holds, at most a partial header, which is
    // moved to its start. The room is never 0. _payload_pending: the payload is awaited.
    Recv_target target(bool _payload_pending);
    // _n bytes arrived where target said. True when a direct read completed its payload.
    bool took(const Recv_target& _target, size_t _n);
};

// Cuts the whole messages out of the bytes buffered, in order, and copies the start of an
// incomplete payload into its block; a partial header stays buffered. _c: the connection (a
// Frame_cutter with a recv_token). _header(_c): a header is complete in recv_token (false: the
// connection was given up); _payload(_c): the payload of recv_token is complete; _pause(_c):
// after each whole message, whether reading stops at this boundary. stop: given up (the
// connection may be gone) or paused, with the rest left buffered for when it resumes.
template <typename Conn, typename Header, typename Payload, typename Pause>
Cut cut_messages(Conn* _c, Header _header, Payload _payload, Pause _pause) {
    // The processor's listeners are woken once for a run of messages, not for each.
    Vandrel::Wake_batch wake_batch;
    const size_t header_size = Packet::get_header_size();
    for (;;) {
        const size_t held = _c->in_end - _c->in_begin;
        const uint8_t* from = _c->in_buf.get() + _c->in_begin;
        if (_c->recv_token.has_data()) {
            const size_t take = held < _c->recv_len ? held : _c->recv_len;
            std::memcpy(_c->recv_buf, from, take);
            _c->in_begin += take;
            _c->recv_buf += take;
            _c->recv_len -= take;
            if (_c->recv_len > 0) return Cut::more;
            _payload(_c);
        } else {
            if (held < header_size) return Cut::more;
            std::memcpy(_c->recv_token.get_header_packet()->get_header(), from, header_size);
            _c->in_begin += header_size;
            if (!_header(_c)) return Cut::stop;
            if (_c->recv_token.has_data()) continue;
        }
        if (_pause(_c)) return Cut::stop;
    }
}

}  // namespace Quor36
