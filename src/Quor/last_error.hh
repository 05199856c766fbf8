// The cell behind get_last_error, one per thread. It stays out of the public headers: the
// library is built with hidden symbols, so an application that wrote a cell declared there would
// write a copy of its own.
#pragma once

#include <Quor36/quor_typedef.hh>

namespace Quor36 {

// Defined here, with its constant initialiser in view of every translation unit, so that other
// units reach it directly rather than through a TLS wrapper that tests a weak init-function
// symbol: GCC 12 with -fsanitize=undefined miscompiles that test into a spurious "store to null
// pointer" abort when another unit writes the cell.
inline thread_local Error g_last_error = 0;

}  // namespace Quor36
