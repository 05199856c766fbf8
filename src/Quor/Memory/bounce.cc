/*
 * Flips a packet copy backward and, on success, stores it in a new header block.
 */
#include "bounce.hh"

namespace Quor36 {

Token make_bounce(const Packet& _pkt, Error _error) {
    Packet copy = _pkt;
    if (!copy.backward_error_switch(_error)) return Token{};
    Token bounce;
    bounce.alloc_header_force();
    *bounce.get_header_packet() = copy;
    return bounce;
}

}  // namespace Quor36
