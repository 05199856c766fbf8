// What the stub endpoint does to all its link objects at once. The one place that knows which
// families of interaction objects are links.
#pragma once

#include <Quor/Memory/quor_memory.hh>

namespace Quor36 {

class _Stub;

// A proxy's connection closed (_token: the processor's control message, whose src is the
// proxy): every link object ends that proxy's link, if it has one, whether or not the stub ever
// booked the connection. Under the pump's shared hold, which the handlers give up meanwhile, so
// each object is looked up again by its code before it is told.
void tell_links_connection_closed(_Stub& _op, Token _token);
// The stub's teardown, registry held exclusively: every link ends without a message and
// without a handler.
void end_links_silently(_Stub& _op);

}  // namespace Quor36
