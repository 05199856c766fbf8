// Message types, control codes, versions and priorities: the vocabulary of the wire header.
//
// QUOR_MSG_TYPES is the one list of message types. It makes the EMsg enumeration here, and
// msg_types.hh derives from it everything else the library decides by type: the switches that
// answer, bounce or cancel a message, which side sends it, which side acknowledges it, whether a
// caller waits for it, how the processor admits and routes it and what an endpoint does with it.
#pragma once

#include <cstdint>

#include <Quor36/quor_typedef.hh>

namespace Quor36 {

// One byte on the wire. Answered requests come in families of five (request, return, error
// return, cancel, return ack), links in families of five or six (connect, confirm, reject,
// shutdown, disconnect, data); each has a delegate_ twin whose answer goes to a handler.
// In the information families shutdown is one above disconnect, the reverse of the others.
//
// X(name, value, family, role, flavour); family, role and flavour are the enumerators of
// Msg_family, Msg_role and Msg_flavour in msg_types.hh.
// clang-format off
#define QUOR_MSG_TYPES(X)                                                                 \
    X(null,                                 0, heartbeat,       heartbeat,    plain)    \
    X(ctrl,                                 1, control,         control,      plain)    \
    X(ctrl_ret,                             2, control,         none,         plain)    \
    X(ctrl_datagram,                        3, naming,          naming,       plain)    \
    X(datagram,                             6, datagram,        data,         plain)    \
                                                                                          \
    X(callback,                            16, callback,        request,      plain)    \
    X(callback_return,                     17, callback,        answer,       plain)    \
    X(callback_error_return,               18, callback,        error_answer, plain)    \
    X(callback_cancel,                     19, callback,        cancel,       plain)    \
    X(callback_return_ack,                 20, callback,        ack,          plain)    \
    X(signalback,                          21, signalback,      request,      plain)    \
    X(signalback_return,                   22, signalback,      answer,       plain)    \
    X(signalback_error_return,             23, signalback,      error_answer, plain)    \
    X(delegate_callback,                   24, callback,        request,      delegate) \
    X(delegate_callback_return,            25, callback,        answer,       delegate) \
    X(delegate_callback_error_return,      26, callback,        error_answer, delegate) \
    X(delegate_callback_cancel,            27, callback,        cancel,       delegate) \
    X(delegate_callback_return_ack,        28, callback,        ack,          delegate) \
    X(signalback_cancel,                   29, signalback,      cancel,       plain)    \
    X(signalback_return_ack,               30, signalback,      ack,          plain)    \
    X(delegate_signalback,                 31, signalback,      request,      delegate) \
    X(signal,                              32, signal,          request,      plain)    \
    X(signal_return,                       33, signal,          answer,       plain)    \
    X(signal_error_return,                 34, signal,          error_answer, plain)    \
    X(signal_cancel,                       35, signal,          cancel,       plain)    \
    X(signal_return_ack,                   36, signal,          ack,          plain)    \
    X(delegate_signalback_return,          37, signalback,      answer,       delegate) \
    X(delegate_signalback_error_return,    38, signalback,      error_answer, delegate) \
    X(delegate_signalback_cancel,          39, signalback,      cancel,       delegate) \
    X(delegate_signal,                     40, signal,          request,      delegate) \
    X(delegate_signal_return,              41, signal,          answer,       delegate) \
    X(delegate_signal_error_return,        42, signal,          error_answer, delegate) \
    X(delegate_signal_cancel,              43, signal,          cancel,       delegate) \
    X(delegate_signal_return_ack,          44, signal,          ack,          delegate) \
    X(delegate_signalback_return_ack,      45, signalback,      ack,          delegate) \
    X(call,                                48, call,            request,      plain)    \
    X(call_return,                         49, call,            answer,       plain)    \
    X(call_error_return,                   50, call,            error_answer, plain)    \
    X(call_cancel,                         51, call,            cancel,       plain)    \
    X(call_return_ack,                     52, call,            ack,          plain)    \
    X(delegate_call,                       56, call,            request,      delegate) \
    X(delegate_call_return,                57, call,            answer,       delegate) \
    X(delegate_call_error_return,          58, call,            error_answer, delegate) \
    X(delegate_call_cancel,                59, call,            cancel,       delegate) \
    X(delegate_call_return_ack,            60, call,            ack,          delegate) \
                                                                                          \
    X(event_connect,                       64, event,           connect,      plain)    \
    X(event_confirm,                       65, event,           confirm,      plain)    \
    X(event_reject,                        66, event,           reject,       plain)    \
    X(event_shutdown,                      67, event,           shutdown,     plain)    \
    X(event_disconnect,                    68, event,           disconnect,   plain)    \
    X(event,                               69, event,           data,         plain)    \
    X(delegate_event_connect,              72, event,           connect,      delegate) \
    X(delegate_event_confirm,              73, event,           confirm,      delegate) \
    X(delegate_event_reject,               74, event,           reject,       delegate) \
    X(delegate_event_shutdown,             75, event,           shutdown,     delegate) \
    X(delegate_event_disconnect,           76, event,           disconnect,   delegate) \
    X(command_connect,                     80, command,         connect,      plain)    \
    X(command_confirm,                     81, command,         confirm,      plain)    \
    X(command_reject,                      82, command,         reject,       plain)    \
    X(command_shutdown,                    83, command,         shutdown,     plain)    \
    X(command_disconnect,                  84, command,         disconnect,   plain)    \
    X(command_tcp,                         85, command,         data,         plain)    \
    X(command_udp,                         86, command,         lossy_data,   plain)    \
    X(delegate_command_connect,            88, command,         connect,      delegate) \
    X(delegate_command_confirm,            89, command,         confirm,      delegate) \
    X(delegate_command_reject,             90, command,         reject,       delegate) \
    X(delegate_command_shutdown,           91, command,         shutdown,     delegate) \
    X(delegate_command_disconnect,         92, command,         disconnect,   delegate) \
    X(information_tcp_connect,             96, information_tcp, connect,      plain)    \
    X(information_tcp_confirm,             97, information_tcp, confirm,      plain)    \
    X(information_tcp_reject,              98, information_tcp, reject,       plain)    \
    X(information_tcp_disconnect,          99, information_tcp, disconnect,   plain)    \
    X(information_tcp_shutdown,           100, information_tcp, shutdown,     plain)    \
    X(information_tcp,                    101, information_tcp, data,         plain)    \
    X(delegate_information_tcp_connect,   104, information_tcp, connect,      delegate) \
    X(delegate_information_tcp_confirm,   105, information_tcp, confirm,      delegate) \
    X(delegate_information_tcp_reject,    106, information_tcp, reject,       delegate) \
    X(delegate_information_tcp_disconnect,107, information_tcp, disconnect,   delegate) \
    X(delegate_information_tcp_shutdown,  108, information_tcp, shutdown,     delegate) \
    X(information_udp_connect,            112, information_udp, connect,      plain)    \
    X(information_udp_confirm,            113, information_udp, confirm,      plain)    \
    X(information_udp_reject,             114, information_udp, reject,       plain)    \
    X(information_udp_disconnect,         115, information_udp, disconnect,   plain)    \
    X(information_udp_shutdown,           116, information_udp, shutdown,     plain)    \
    X(information_udp,                    118, information_udp, lossy_data,   plain)    \
    X(delegate_information_udp_connect,   120, information_udp, connect,      delegate) \
    X(delegate_information_udp_confirm,   121, information_udp, confirm,      delegate) \
    X(delegate_information_udp_reject,    122, information_udp, reject,       delegate) \
    X(delegate_information_udp_disconnect,123, information_udp, disconnect,   delegate) \
    X(delegate_information_udp_shutdown,  124, information_udp, shutdown,     delegate)
// clang-format on

#define QUOR_MSG_TYPE_ENUMERATOR(name, value, family, role, flavour) name = value,
enum class EMsg : uint8_t {
    QUOR_MSG_TYPES(QUOR_MSG_TYPE_ENUMERATOR) max = 255,  // not a type: the largest value the byte can hold
};
#undef QUOR_MSG_TYPE_ENUMERATOR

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
