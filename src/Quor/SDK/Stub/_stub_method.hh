// Base of every stub-side interaction implementation: the stub it is registered with, the code
// it serves and how it was built.
#pragma once

#include <Quor/SDK/endpoint_table.hh>

namespace Quor36 {

class _Stub;

using _Stub_method = Endpoint_method<_Stub>;

}  // namespace Quor36
