// Keeps the demo's traffic on this machine: the library announces stub names by broadcast on
// every interface, so the demo first moves into a network namespace of its own that has only
// loopback, unless told to use the real network.
#pragma once

#include <string>

namespace quor36_app {

// Must run before the process starts any thread or child: both stay in the namespace they
// were created in. *_first_line_ says where the demo runs, or why it cannot run. Returns false
// when isolation failed and the real network was not accepted.
bool isolate_network(bool _real_network, std::string* _first_line_);

}  // namespace quor36_app
