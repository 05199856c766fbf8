/*
 * Keeps a send queue's byte count and write position in step with its contents. push and pop_front
 * add or subtract each message's header and payload size, start_front aims the write at the new
 * front's header, and take_all hands the queue over and clears the write state.
 */
#include "send_queue.hh"

#include <algorithm>

#include "relay_settings.hh"

namespace Quor36 {

size_t Send_queue::message_bytes(Token _token) {
    if (!_token.has_header()) return 0;  // the null_token
    return Packet::get_header_size() + payload_bytes(_token);
}

size_t Send_queue::payload_bytes(Token _token) {
    return _token.has_data() ? _token.get_header_packet()->get_data_size() : 0;
}

bool Send_queue::fits(size_t _bytes) const {
    // An empty queue takes anything; for example, with a limit of 1000 and 900 queued, 120 more
    // bytes are refused.
    return queued_bytes == 0 || queued_bytes + _bytes <= g_relay_settings.send_queue_limit;
}

bool Send_queue::push(Token _token) {
    const bool was_empty = send_queue.empty();
    send_queue.push_back(_token);
    queued_bytes += message_bytes(_token);
    queued_peak = std::max(queued_peak, queued_bytes);
    return was_empty;
}

Token Send_queue::pop_front() {
    Token front = send_queue.front();
    queued_bytes -= message_bytes(front);
    send_queue.pop_front();
    if (acks_started > 0) --acks_started;
    return front;
}

void Send_queue::start_front() {
    Token front = send_queue.front();
    if (!front.has_header()) {
        send_buf = nullptr;
        send_len = 0;
        return;
    }
    send_buf = reinterpret_cast<uint8_t*>(front.get_header_packet()->get_header());
    send_len = Packet::get_header_size();
    // advance switches to the payload once these header bytes are all written.
    header_send = true;
}

void Send_queue::take_all(token_queue_t* _into) {
    _into->swap(send_queue);
    queued_bytes = 0;
    acks_started = 0;
    send_buf = nullptr;
    send_len = 0;
}

}  // namespace Quor36
