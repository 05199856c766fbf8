// A connection's (or a UDP socket's) queue of messages to send, and where the writing of its
// front stands: the bytes it holds against SEND_QUEUE_LIMIT, the gathering of the front's rest
// and the whole messages behind it into one vectored write, and the advance after a write that
// took only part of it. Nothing here knows how the bytes leave: a backend hands the pieces to
// its own call (sendmsg, WSASend) and reports back how many bytes went.
//
// Everything here is used under the owner's send lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include <Quor/Memory/quor_memory.hh>
#include <Quor/struct/packet.hh>
#include <Vandrel/vd_assert.hh>

namespace Quor36 {

using token_queue_t = std::deque<Token>;

// Messages gathered into one vectored write at most: two pieces each (header and payload).
constexpr size_t c_gather_messages = 32;
constexpr size_t c_gather_pieces = 2 * c_gather_messages;

struct Send_queue {
    token_queue_t send_queue;  // the front one is the one being written; a null_token ends the stream
    // Bytes in send_queue (20 per header, and the payloads); a message counts until it is
    // entirely written. queued_peak is the most there ever were (for tests).
    size_t queued_bytes = 0;
    size_t queued_peak = 0;
    uint8_t* send_buf = nullptr;  // the rest of the piece being written; null at the null_token
    size_t send_len = 0;
    // The piece being written is the front message's 20-byte header (else its payload).
    bool header_send = false;
    // How many messages from the front of send_queue have been handed to a write already, alone
    // or gathered behind the front (a message waits for its acknowledgement from then on, once).
    size_t acks_started = 0;

    // What a message weighs in the queue: its header and its payload; the null_token nothing.
    static size_t message_bytes(Token _token);
    static size_t payload_bytes(Token _token);

    // Whether _bytes more may join: an empty queue takes any one message (a message larger than
    // the limit could never go otherwise), a busy one up to SEND_QUEUE_LIMIT.
    bool fits(size_t _bytes) const;
    // Queues a message (or the null_token) behind the others; true when the queue was empty.
    bool push(Token _token);
    // The front leaves the queue (written, or taken out by its owner); its references stay with
    // the caller.
    Token pop_front();
    // The front becomes the piece being written: its header, or nothing for the null_token.
    void start_front();
    // Empties the queue into _into and forgets the write in progress.
    void take_all(token_queue_t* _into);

    // The rest of the front message and the whole messages queued behind it, up to
    // c_gather_messages and never past the null_token, as pieces for one vectored write:
    // _add(base, length) is called for each, in order, empty ones left out. Returns how many
    // messages the pieces reach into.
    template <typename Add>
    size_t gather(Add _add) const;
    // Moves the write position _n bytes on. Each message entirely written leaves the queue and
    // is handed to _written (which releases it and starts the next front, if any).
    template <typename Written>
    void advance(size_t _n, Written _written);
};

template <typename Add>
size_t Send_queue::gather(Add _add) const {
    auto add = [&](void* _base, size_t _len) {
        if (_len != 0) _add(_base, _len);
    };
    add(send_buf, send_len);
    // The relay never writes into a data block it sends: its sender may share it among several
    // messages. A block shorter than the header's size would be read past its end.
    auto add_payload = [&](Token _t) {
        const size_t payload = payload_bytes(_t);
        if (payload == 0) return;
        VD_ASSERT(get_data_size(_t.data_mm) >= payload);
        add(_t.get_data(), payload);
    };
    if (header_send) add_payload(send_queue.front());
    size_t messages = 1;
    for (; messages < c_gather_messages && messages < send_queue.size(); ++messages) {
        Token t = send_queue[messages];
        if (!t.has_header()) break;  // the null_token closes the stream after what is before it
        add(t.get_header_packet()->get_header(), Packet::get_header_size());
        add_payload(t);
    }
    return messages;
}

template <typename Written>
void Send_queue::advance(size_t _n, Written _written) {
    while (_n > 0) {
        Token front = send_queue.front();
        if (header_send && _n >= send_len) {
            _n -= send_len;
            header_send = false;
            send_buf = front.get_data();
            send_len = payload_bytes(front);
        } else {
            const size_t step = _n < send_len ? _n : send_len;
            send_buf += step;
            send_len -= step;
            _n -= step;
        }
        if (send_len > 0 || header_send) continue;
        pop_front();
        _written(front);
    }
}

}  // namespace Quor36
