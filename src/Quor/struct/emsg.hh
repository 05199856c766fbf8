// Message types, control codes, versions and priorities: the vocabulary of the wire header.
#pragma once

#include <cstdint>

#include <Quor36/quor_typedef.hh>

namespace Quor36 {

// One byte on the wire. Answered requests come in families of five (request, return, error
// return, cancel, return ack), links in families of five or six (connect, confirm, reject,
// shutdown, disconnect, data); each has a delegate_ twin whose answer goes to a handler.
enum class EMsg : uint8_t {
    null = 0,  // heartbeat: a header alone
    ctrl = 1,  // a control message from the relay to the processor (code = control code)
    ctrl_ret = 2,
    ctrl_datagram = 3,  // named-stub announcements and requests
    datagram = 6,

    callback = 16,
    callback_return = 17,
    callback_error_return = 18,
    callback_cancel = 19,
    callback_return_ack = 20,
    signalback = 21,
    signalback_return = 22,
    signalback_error_return = 23,
    delegate_callback = 24,
    delegate_callback_return = 25,
    delegate_callback_error_return = 26,
    delegate_callback_cancel = 27,
    delegate_callback_return_ack = 28,
    signalback_cancel = 29,
    signalback_return_ack = 30,
    delegate_signalback = 31,
    signal = 32,
    signal_return = 33,
    signal_error_return = 34,
    signal_cancel = 35,
    signal_return_ack = 36,
    delegate_signalback_return = 37,
    delegate_signalback_error_return = 38,
    delegate_signalback_cancel = 39,
    delegate_signal = 40,
    delegate_signal_return = 41,
    delegate_signal_error_return = 42,
    delegate_signal_cancel = 43,
    delegate_signal_return_ack = 44,
    delegate_signalback_return_ack = 45,
    call = 48,
    call_return = 49,
    call_error_return = 50,
    call_cancel = 51,
    call_return_ack = 52,
    delegate_call = 56,
    delegate_call_return = 57,
    delegate_call_error_return = 58,
    delegate_call_cancel = 59,
    delegate_call_return_ack = 60,

    event_connect = 64,
    event_confirm = 65,
    event_reject = 66,
    event_shutdown = 67,
    event_disconnect = 68,
    event = 69,
    delegate_event_connect = 72,
    delegate_event_confirm = 73,
    delegate_event_reject = 74,
    delegate_event_shutdown = 75,
    delegate_event_disconnect = 76,
    command_connect = 80,
    command_confirm = 81,
    command_reject = 82,
    command_shutdown = 83,
    command_disconnect = 84,
    command_tcp = 85,
    command_udp = 86,
    delegate_command_connect = 88,
    delegate_command_confirm = 89,
    delegate_command_reject = 90,
    delegate_command_shutdown = 91,
    delegate_command_disconnect = 92,
    // In the information families shutdown is one above disconnect, the reverse of the others.
    information_tcp_connect = 96,
    information_tcp_confirm = 97,
    information_tcp_reject = 98,
    information_tcp_disconnect = 99,
    information_tcp_shutdown = 100,
    information_tcp = 101,
    delegate_information_tcp_connect = 104,
    delegate_information_tcp_confirm = 105,
    delegate_information_tcp_reject = 106,
    delegate_information_tcp_disconnect = 107,
    delegate_information_tcp_shutdown = 108,
    information_udp_connect = 112,
    information_udp_confirm = 113,
    information_udp_reject = 114,
    information_udp_disconnect = 115,
    information_udp_shutdown = 116,
    information_udp = 118,
    delegate_information_udp_connect = 120,
    delegate_information_udp_confirm = 121,
    delegate_information_udp_reject = 122,
    delegate_information_udp_disconnect = 123,
    delegate_information_udp_shutdown = 124,

    max = 255,
};

// Control codes, carried in a header's code field.
constexpr Msg_code c_mc_null = 0;
constexpr Msg_code c_mccr_named_stubes = 1;                       // with ctrl_datagram
constexpr Msg_code c_mccr_request_named_stubes = 2;               // with ctrl_datagram
constexpr Msg_code c_mccr_tcp_connected_from_client = 0x8005;     // to a stub
constexpr Msg_code c_mccr_tcp_disconnected_from_client = 0x8006;  // to a stub
constexpr Msg_code c_mccr_tcp_connected_to_server = 0x8007;       // to a proxy
constexpr Msg_code c_mccr_tcp_disconnected_from_server = 0x8008;  // to a proxy

constexpr Version c_version_test = 0;
constexpr Version c_version_1 = 1;
constexpr Version c_version_2 = 2;
constexpr Version c_version = c_version_2;  // what every header carries

constexpr Priority c_priority_0 = 0;

}  // namespace Quor36
