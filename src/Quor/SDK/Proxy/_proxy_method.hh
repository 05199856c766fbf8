// Base of every proxy-side interaction implementation.
#pragma once

#include <Quor/SDK/endpoint_table.hh>

namespace Quor36 {

class _Proxy;

using _Proxy_method = Endpoint_method<_Proxy>;

}  // namespace Quor36
