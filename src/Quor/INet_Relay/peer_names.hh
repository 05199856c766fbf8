// Names that peers announce in their greetings, and the names of this process's own stubs and
// proxies as the relay stamps them on messages, kept for the life of the process.
//
// An Address borrows its id. Messages carry the peer's address long after its greeting
// arrived: queued, in serial lanes, handed to handlers. A name pointing into the connection's
// record would dangle as soon as the connection is gone, and a local name pointing into the
// stub or proxy as soon as that endpoint is deleted, so the relay points ids at a copy that
// never goes away.
#pragma once

#include <cstddef>

namespace Quor36 {

// Each table keeps at most this many distinct names; a peer that keeps inventing names cannot
// make the process grow without bound, nor crowd out the local names. Past it, a new name is
// reported as no name (null).
constexpr size_t c_peer_name_limit = 4096;

// A stable copy of _name (read as at most 127 characters), or null past the limit.
const char* intern_peer_name(const char* _name);
// The same for the name of a local stub or proxy; its own table.
const char* intern_local_name(const char* _name);

}  // namespace Quor36
