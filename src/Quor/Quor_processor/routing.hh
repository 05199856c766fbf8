// The processor's entry for everything the relay receives.
#pragma once

#include <functional>

#include <Quor/Memory/quor_memory.hh>
#include <Quor/struct/msg_types.hh>
#include <Quor36/quor_error.hh>

namespace Quor36 {

// Handed to the relay at start-up. Answers somebody waits for go straight to the waiter;
// everything else is admitted to the queue against the threshold of its kind. 0: the processor
// took the token; otherwise the relay keeps and frees it.
Error send_sdk(Token _token, Packet* _pkt);

// The messages that have no threshold of their own (cancels, shutdowns, delegated returns, link
// data) are admitted while the queue holds at most this many messages, so that a peer that
// floods them faster than the handlers take them cannot grow the process without end. The
// relay's own control messages (type ctrl) are always admitted.
constexpr size_t c_queue_limit_for_others = 65536;
Error apply_process(Token _token);
Error awake_process(Token _token);

// Answers a message backward with _error: a request becomes its error return, a connect its
// reject, an answer its cancel, without payload. The answer is built on a copy in a new header
// block and handed to _send; it is released when the message has no backward form or _send
// refuses it.
void answer_backward(const Packet& _pkt, Error _error, const std::function<Error(Token, Packet*)>& _send);

// answer_backward toward the message's sender, on the connection the message came on: through
// the server side (_through_server) to a proxy connected to one of our stubs, or through the
// client side to a stub one of our proxies is connected to.
void bounce_to_sender(const Packet& _pkt, Error _error, bool _through_server);

// The two ends of a message's way through a serial lane: delivered to its object's adapter
// (unless the object was stopped while it waited: then a request is refused with
// QUOR_ERR_OBJECT_IS_NOT_EXIST_), or dropped with a lane taken out of use.
void deliver_routed(void* _object, Token _token);
void drop_routed(void* _object, Token _token);

// The interaction kind of a message type, the third part of its Msg_addr.
// c_transaction_unroutable for a type that no object handles.
Transaction trans_listen_type_to_transaction(EMsg _type);

}  // namespace Quor36
