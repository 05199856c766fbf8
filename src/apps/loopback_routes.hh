// Lets loopback carry what the demo's datagram and multicast exchanges send inside the demo's
// private namespace, which starts with routes for 127.0.0.0/8 only.
#pragma once

#include <string>

namespace quor36_app {

// Adds "broadcast 255.255.255.255 dev lo table local" (the limited broadcast of
// Stub_datagram::broadcast), sets lo's multicast flag and routes 224.0.0.0/4 to lo. Only ever
// called inside a namespace of the demo's own. False, with the reason, when one step failed;
// the steps before it stay.
bool route_broadcast_and_multicast_on_loopback(std::string* _why_);

}  // namespace quor36_app
