/*
 * Keeps, for each connection, the headers of written returns that await acknowledgement in a
 * bounded queue, oldest first, and builds the acknowledgement that answers a received return. wait
 * copies only the header into ack_wait_q. acknowledged and take_oldest retire entries from the
 * front, and release_all frees whatever is left. The two predicates pick the server or the client
 * table of message types by _server.
 */
#include "ack_book.hh"

#include <Quor/INet_Relay/peer_types.hh>
#include <Quor/INet_Relay/relay_settings.hh>

namespace Quor36 {

void Ack_book::wait(Token _token, Drop_counters* _drops) {
    if (!needs_ack(_token.get_header_packet()->get_msg_type())) return;
    Token entry;
    entry.set_header(_token);
    std::lock_guard<std::recursive_mutex> lock(ack_wait_q_lock);
    ack_wait_q.push_back(entry);
    // With a limit L, the push that makes L+1 entries evicts the oldest. If L were 2, keeping A, B
    // and then C frees A and leaves B, C.
    if (ack_wait_q.size() <= c_ack_wait_limit) return;
    note_drop(_drops, Drop_reason::ack_list_overflow);
    ack_wait_q.front().free();
    ack_wait_q.pop_front();
}

void Ack_book::acknowledged() {
    std::lock_guard<std::recursive_mutex> lock(ack_wait_q_lock);
    if (ack_wait_q.empty()) return;
    ack_wait_q.front().free();
    ack_wait_q.pop_front();
}

Token Ack_book::take_oldest() {
    std::lock_guard<std::recursive_mutex> lock(ack_wait_q_lock);
    if (ack_wait_q.empty()) return Token{};
    Token oldest = ack_wait_q.front();
    ack_wait_q.pop_front();
    return oldest;
}

void Ack_book::release_all() {
    for (Token& t : ack_wait_q)
        t.free();
    ack_wait_q.clear();
}

bool acked_on_receipt(bool _server, EMsg _type) {
    return _server ? is_acked_by_server(_type) : is_acked_by_client(_type);
}

bool ack_expected(bool _server, EMsg _type) {
    return _server ? is_ack_expected_by_server(_type) : is_ack_expected_by_client(_type);
}

Token make_ack(const Packet& _pkt) {
    Token ack;
    ack.alloc_header_force();
    Packet* a = ack.get_header_packet();
    *a = _pkt;
    a->set_swap_address(&_pkt);
    a->set_swap_acktype();
    a->set_data_size(0);
    return ack;
}

}  // namespace Quor36
