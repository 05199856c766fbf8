// What the layers above the endpoints may do with a promise that no endpoint will await (its
// object is gone or was never one): the promise and what it holds must still be returned.
#pragma once

#include <Quor36/quor_typedef.hh>

namespace Quor36 {

// Unregisters the pending answer of _promise (non-null), frees its record, any answer already
// attached, and the promise itself.
void release_unawaited(Promise_ _promise);

}  // namespace Quor36
