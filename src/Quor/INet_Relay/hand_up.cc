/*
 * Passes received tokens to the processor's entry, charging the backlog before the hand-off. A
 * datagram is dropped instead when the shared backlog is already over its bound.
 */
#include "hand_up.hh"

namespace Quor36 {

void hand_to_processor(send_sdk_t* _sdk, Token _token) {
    // A null entry or a non-zero answer leaves the token here, and free_received releases it.
    if (_sdk != nullptr && _sdk(_token, _token.get_header_packet()) == QUOR_ERR_NONE_) return;
    free_received(_token);
}

void hand_up_charged(Recv_backlog* _backlog, send_sdk_t* _sdk, Token _token) {
    _backlog->charge(_token);
    hand_to_processor(_sdk, _token);
}

void hand_up_datagram(Recv_backlog* _backlog, Drop_counters* _drops, send_sdk_t* _sdk, Token _token) {
    if (_backlog->over_limit()) {
        note_drop(_drops, Drop_reason::recv_backlog_full);
        _token.free();
        return;
    }
    hand_up_charged(_backlog, _sdk, _token);
}

}  // namespace Quor36
