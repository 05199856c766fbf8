/*
 * Chooses where each read lands and records what arrived. target either points into a pending
 * payload or compacts the buffer, and took advances the matching position, so each read needs one
 * target and one took for the same Recv_target.
 */
#include "frame_cutter.hh"

namespace Quor36 {

Recv_target Frame_cutter::target(bool _payload_pending) {
    // With c_direct_read_min at 32768, a payload still missing 40000 bytes is read straight into
    // its block; one missing 1000 goes through the buffer.
    if (_payload_pending && recv_len >= c_direct_read_min) return {recv_buf, recv_len, true};
    if (!in_buf) in_buf.reset(new uint8_t[c_recv_buffer_size]);
    const size_t held = in_end - in_begin;
    if (in_begin != 0) {
        std::memmove(in_buf.get(), in_buf.get() + in_begin, held);
        in_begin = 0;
        in_end = held;
    }
    return {in_buf.get() + held, c_recv_buffer_size - held, false};
}

bool Frame_cutter::took(const Recv_target& _target, size_t _n) {
    if (!_target.direct) {
        in_end += _n;
        return false;
    }
    recv_buf += _n;
    recv_len -= _n;
    return recv_len == 0;
}

}  // namespace Quor36
