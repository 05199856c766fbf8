// Names that peers announce in their greetings, kept for the life of the process.
//
// An Address borrows its id. Messages carry the peer's address long after its greeting
// arrived: queued, in serial lanes, handed to handlers. A name pointing into the connection's
// record would dangle as soon as the connection is gone, so the relay points ids at a copy
// that never goes away.
#pragma once

#include <cstddef>

namespace Quor36 {

// At most this many distinct names are kept; a peer that keeps inventing names cannot make
// the process grow without bound. Past it, a new name is reported as no name (null).
constexpr size_t c_peer_name_limit = 4096;

// A stable copy of _name (read as at most 127 characters), or null past the limit.
const char* intern_peer_name(const char* _name);

}  // namespace Quor36
