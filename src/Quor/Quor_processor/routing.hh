// The processor's entry for everything the relay receives.
#pragma once

#include <Quor36/quor_error.hh>
#include <Quor/Memory/quor_memory.hh>

namespace Quor36 {

// Handed to the relay at start-up. Answers somebody waits for go straight to the waiter;
// everything else is admitted to the queue against the threshold of its kind. 0: the processor
// took the token; otherwise the relay keeps and frees it.
Error send_sdk(Token _token, Packet* _pkt);
Error apply_process(Token _token);
Error awake_process(Token _token);

// The interaction kind of a message type, the third part of its Msg_addr.
// c_transaction_unroutable for a type that no object handles.
constexpr Transaction c_transaction_unroutable = 0xFF;
Transaction trans_listen_type_to_transaction(EMsg _type);

}  // namespace Quor36
