/*
 * Sorts message types by the direction they may travel and by their part in acknowledgement.
 * flow_of maps each type to a two-bit Flow, and the is_routable_to_* tests each check one bit, so
 * a type marked both passes either test. The ack predicates pair up: the successful returns that
 * need an acknowledgement, and the acknowledgement types that the opposite side expects for them.
 * Datagram types appear in no flow list and are recognised only by is_routable_datagram.
 */
#include "peer_types.hh"

#include <cstdint>

namespace Quor36 {

namespace {

// to_stub and to_proxy are separate bits and both is their union, so one mask test answers for
// either direction; none fails every test.
enum Flow : uint8_t { none = 0, to_stub = 1, to_proxy = 2, both = 3 };

// Requests and link set-up travel from proxy to stub, their answers back; the cancel of an
// exchange travels towards the side that asked; link shutdowns and disconnects go either way.
Flow flow_of(EMsg _type) {
    // Every type not listed here (the acknowledgement and datagram types, for instance) falls to
    // none, so neither routing test passes for it.
    switch (_type) {
        case EMsg::call:
        case EMsg::delegate_call:
        case EMsg::signal:
        case EMsg::delegate_signal:
        case EMsg::call_cancel:
        case EMsg::delegate_call_cancel:
        case EMsg::signal_cancel:
        case EMsg::delegate_signal_cancel:
        case EMsg::callback_return:
        case EMsg::callback_error_return:
        case EMsg::delegate_callback_return:
        case EMsg::delegate_callback_error_return:
        case EMsg::signalback_return:
        case EMsg::signalback_error_return:
        case EMsg::delegate_signalback_return:
        case EMsg::delegate_signalback_error_return:
        case EMsg::event_connect:
        case EMsg::delegate_event_connect:
        case EMsg::command_connect:
        case EMsg::delegate_command_connect:
        case EMsg::command_tcp:
        case EMsg::information_tcp_connect:
        case EMsg::delegate_information_tcp_connect:
        case EMsg::information_udp_connect:
        case EMsg::delegate_information_udp_connect:
            return to_stub;
        case EMsg::callback:
        case EMsg::delegate_callback:
        case EMsg::signalback:
        case EMsg::delegate_signalback:
        case EMsg::callback_cancel:
        case EMsg::delegate_callback_cancel:
        case EMsg::signalback_cancel:
        case EMsg::delegate_signalback_cancel:
        case EMsg::call_return:
        case EMsg::call_error_return:
        case EMsg::delegate_call_return:
        case EMsg::delegate_call_error_return:
        case EMsg::signal_return:
        case EMsg::signal_error_return:
        case EMsg::delegate_signal_return:
        case EMsg::delegate_signal_error_return:
        case EMsg::event_confirm:
        case EMsg::event_reject:
        case EMsg::event:
        case EMsg::delegate_event_confirm:
        case EMsg::delegate_event_reject:
        case EMsg::command_confirm:
        case EMsg::command_reject:
        case EMsg::delegate_command_confirm:
        case EMsg::delegate_command_reject:
        case EMsg::information_tcp_confirm:
        case EMsg::information_tcp_reject:
        case EMsg::information_tcp:
        case EMsg::delegate_information_tcp_confirm:
        case EMsg::delegate_information_tcp_reject:
        case EMsg::information_udp_confirm:
        case EMsg::information_udp_reject:
        case EMsg::delegate_information_udp_confirm:
        case EMsg::delegate_information_udp_reject:
            return to_proxy;
        case EMsg::event_shutdown:
        case EMsg::event_disconnect:
        case EMsg::delegate_event_shutdown:
        case EMsg::delegate_event_disconnect:
        case EMsg::command_shutdown:
        case EMsg::command_disconnect:
        case EMsg::delegate_command_shutdown:
        case EMsg::delegate_command_disconnect:
        case EMsg::information_tcp_disconnect:
        case EMsg::information_tcp_shutdown:
        case EMsg::delegate_information_tcp_disconnect:
        case EMsg::delegate_information_tcp_shutdown:
        case EMsg::information_udp_disconnect:
        case EMsg::information_udp_shutdown:
        case EMsg::delegate_information_udp_disconnect:
        case EMsg::delegate_information_udp_shutdown:
            return both;
        default:
            return none;
    }
}

}  // namespace

// Only the successful call and signal returns, plain and delegate, are listed; their error returns
// are absent, so an error return never needs an acknowledgement.
bool is_acked_by_client(EMsg _type) {
    return _type == EMsg::signal_return || _type == EMsg::call_return ||
           _type == EMsg::delegate_signal_return || _type == EMsg::delegate_call_return;
}

// The callback and signalback counterparts of the returns above; here too the error returns are
// left out.
bool is_acked_by_server(EMsg _type) {
    return _type == EMsg::callback_return || _type == EMsg::delegate_callback_return ||
           _type == EMsg::signalback_return || _type == EMsg::delegate_signalback_return;
}

// True for exactly the eight return types listed in the two predicates above.
bool needs_ack(EMsg _type) {
    return is_acked_by_client(_type) || is_acked_by_server(_type);
}

// The to_proxy types that answer a request or a link set-up: the returns, confirms and rejects.
// Callbacks, signalbacks, cancels and the event and information_tcp messages are excluded, even
// though they also travel to the proxy.
bool is_answer_to_proxy(EMsg _type) {
    switch (_type) {
        case EMsg::call_return:
        case EMsg::call_error_return:
        case EMsg::delegate_call_return:
        case EMsg::delegate_call_error_return:
        case EMsg::signal_return:
        case EMsg::signal_error_return:
        case EMsg::delegate_signal_return:
        case EMsg::delegate_signal_error_return:
        case EMsg::event_confirm:
        case EMsg::event_reject:
        case EMsg::delegate_event_confirm:
        case EMsg::delegate_event_reject:
        case EMsg::command_confirm:
        case EMsg::command_reject:
        case EMsg::delegate_command_confirm:
        case EMsg::delegate_command_reject:
        case EMsg::information_tcp_confirm:
        case EMsg::information_tcp_reject:
        case EMsg::delegate_information_tcp_confirm:
        case EMsg::delegate_information_tcp_reject:
        case EMsg::information_udp_confirm:
        case EMsg::information_udp_reject:
        case EMsg::delegate_information_udp_confirm:
        case EMsg::delegate_information_udp_reject:
            return true;
        default:
            return false;
    }
}

// One acknowledgement type for each of the eight returns that needs_ack accepts.
bool is_ack_type(EMsg _type) {
    switch (_type) {
        case EMsg::callback_return_ack:
        case EMsg::delegate_callback_return_ack:
        case EMsg::signalback_return_ack:
        case EMsg::delegate_signalback_return_ack:
        case EMsg::signal_return_ack:
        case EMsg::delegate_signal_return_ack:
        case EMsg::call_return_ack:
        case EMsg::delegate_call_return_ack:
            return true;
        default:
            return false;
    }
}

// These are the acknowledgements of the returns listed in is_acked_by_client. For example, a
// call_return is acknowledged with call_return_ack, and this test accepts that acknowledgement.
bool is_ack_expected_by_server(EMsg _type) {
    return _type == EMsg::signal_return_ack || _type == EMsg::call_return_ack ||
           _type == EMsg::delegate_signal_return_ack || _type == EMsg::delegate_call_return_ack;
}

// The mirror of the test above, covering the acknowledgements of the returns listed in
// is_acked_by_server.
bool is_ack_expected_by_client(EMsg _type) {
    return _type == EMsg::callback_return_ack || _type == EMsg::delegate_callback_return_ack ||
           _type == EMsg::signalback_return_ack || _type == EMsg::delegate_signalback_return_ack;
}

// For example, event_shutdown has the flow both (3), and 3 & 1 is nonzero, so it passes. A
// call_return has the flow to_proxy (2), and 2 & 1 is 0, so it fails.
bool is_routable_to_stub(EMsg _type) {
    return (flow_of(_type) & to_stub) != 0;
}

bool is_routable_to_proxy(EMsg _type) {
    return (flow_of(_type) & to_proxy) != 0;
}

// These four types have no entry in flow_of, so this is the only test that accepts them.
bool is_routable_datagram(EMsg _type) {
    return _type == EMsg::ctrl_datagram || _type == EMsg::datagram || _type == EMsg::command_udp ||
           _type == EMsg::information_udp;
}

}  // namespace Quor36
