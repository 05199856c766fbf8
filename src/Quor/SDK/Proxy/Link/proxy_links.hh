// What the proxy endpoint does to all its link objects at once. The one place that knows which
// families of interaction objects are links.
#pragma once

#include <Quor/Memory/quor_memory.hh>

namespace Quor36 {

class _Proxy;

// The connection to the stub is lost (_token: the processor's control message): every standing
// link ends with on_unlink. Under the pump's shared hold, which the handlers give up meanwhile,
// so each object is looked up again by its code before it is told.
void tell_links_connection_lost(_Proxy& _pp, Token _token);
// The proxy's teardown, registry held exclusively: every link ends without a message and
// without a handler.
void end_links_silently(_Proxy& _pp);

}  // namespace Quor36
