// Interaction kinds: the third part of a Msg_addr, the key of the processing modes.
#pragma once

#include <Quor36/quor_export.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

constexpr Transaction QUOR_TRANSACTION_OBJECT_ = 0;
constexpr Transaction QUOR_TRANSACTION_CALL_ = 1;
constexpr Transaction QUOR_TRANSACTION_SIGNAL_ = 2;
constexpr Transaction QUOR_TRANSACTION_EVENT_ = 3;
constexpr Transaction QUOR_TRANSACTION_COMMAND_ = 4;
constexpr Transaction QUOR_TRANSACTION_INFORMATION_ = 5;
constexpr Transaction QUOR_TRANSACTION_DATAGRAM_ = 6;
constexpr Transaction QUOR_TRANSACTION_CALLBACK_ = 7;
constexpr Transaction QUOR_TRANSACTION_SIGNALBACK_ = 8;

// Processing modes. A method is named by a Msg_addr: the port of the local stub or proxy, the
// message code and the interaction kind. By default a method runs in parallel: each message on
// whichever listener thread took it. Each function blocks while a stub or proxy is being
// started or stopped and waits for messages being routed; it never waits for a running
// handler. Without an initialised library they do nothing.

// The method's messages run one at a time, in arrival order, on a lane of its own. A method
// that shared a lane leaves it.
QUOR36_API void msg_processing_by_serial_alone(Msg_addr _a);
// The messages of both methods (of the same or different objects) share one lane and never
// overlap; lanes they already had are merged. Calling it again changes nothing.
QUOR36_API void msg_processing_by_serial_group(Msg_addr _a, Msg_addr _b);
// The method leaves its lane and runs in parallel again; a lane no method uses is removed once
// its messages have run.
QUOR36_API void msg_processing_by_parallel(Msg_addr _a);

}  // namespace Quor36
