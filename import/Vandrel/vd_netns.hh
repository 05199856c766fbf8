// Private network namespaces that hold only loopback. The library announces stub names by
// broadcast on every interface; a process that first moves into such a namespace can start
// stubs, proxies and broadcasts freely, and nothing it sends leaves the machine. Used by the
// test programs and by the sample program's demo.
//
// Only Linux makes such namespaces (vd_netns_linux.hh). Windows has none: a Windows program
// can only check that it was started inside one (vd_netns_windows.hh).
#pragma once

#ifdef _WIN32
#include "vd_netns_windows.hh"
#else
#include "vd_netns_linux.hh"
#endif
