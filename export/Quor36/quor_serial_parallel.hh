// Interaction kinds: the third part of a Msg_addr, the key of the processing modes.
#pragma once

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

}  // namespace Quor36
