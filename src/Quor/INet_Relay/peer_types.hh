// Which message types a peer may hand this process, by the side that receives them. Anything
// else from the network (control types, unknown values, answers travelling the wrong way) is
// dropped by the relay, so that peer bytes never reach a routing path that does not expect them.
#pragma once

#include <Quor/struct/emsg.hh>

namespace Quor36 {

// The returns a side acknowledges as soon as their header has arrived.
bool is_acked_by_client(EMsg _type);  // call and signal returns
bool is_acked_by_server(EMsg _type);  // callback and signalback returns
bool is_ack_type(EMsg _type);         // any of the eight acknowledgement types
// The acknowledgements a side waits for: those of the returns it sends.
bool is_ack_expected_by_server(EMsg _type);  // of call and signal returns
bool is_ack_expected_by_client(EMsg _type);  // of callback and signalback returns
// The eight returns that wait for an acknowledgement once sent.
bool needs_ack(EMsg _type);
// A notification of an event: nobody waits for it, and it comes in runs, so on an idle
// connection it is left to the send worker, which writes what has gathered behind it with the
// same send, instead of being written at once by its sender.
bool may_wait_for_gathering(EMsg _type);
// What a stub sends in answer to a proxy's request or link connect: returns, error returns,
// confirms and rejects. Everything else a stub sends it starts itself.
bool is_answer_to_proxy(EMsg _type);

// A message a stub's process may receive from a proxy over TCP (server side).
bool is_routable_to_stub(EMsg _type);
// A message a proxy's process may receive from a stub over TCP (client side).
bool is_routable_to_proxy(EMsg _type);
// A datagram type the processor routes when it arrives over UDP.
bool is_routable_datagram(EMsg _type);

}  // namespace Quor36
