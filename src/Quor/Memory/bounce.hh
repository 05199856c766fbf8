// Turning a message back toward its sender: the one way every layer refuses, cancels or gives
// up on a message it cannot deliver.
#pragma once

#include <Quor/struct/packet.hh>
#include <Quor36/quor_error.hh>

#include "quor_memory.hh"

namespace Quor36 {

// The message that answers _pkt backward with _error, in a new header block: a request becomes
// its error answer, a connect its reject, an answer the cancel of its exchange and a confirm the
// shutdown of its link, addressed back to the sender and without payload. Built on a copy, so
// _pkt (whose header block may be shared) is left as it was. The allocation waits for memory.
// An empty token when the type has no backward form.
Token make_bounce(const Packet& _pkt, Error _error);

}  // namespace Quor36
