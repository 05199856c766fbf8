// Puts the test process into a private network namespace that has only loopback, so that
// nothing a test starts (name broadcasts, datagrams to 255.255.255.255) can leave the machine.
#pragma once

#include <string>

namespace quor_test {

// Environment variables that change what enter_private_network does:
//   QUOR_TEST_REAL_NETWORK=1  run on the machine's own network (explicit opt-in; warns).
//   QUOR_TEST_NETNS_READY=1   a harness already placed the process in a namespace of its own:
//                             stay there, only make sure loopback is up.
constexpr const char* real_network_env = "QUOR_TEST_REAL_NETWORK";
constexpr const char* netns_ready_env = "QUOR_TEST_NETNS_READY";

// Must run before any thread starts (a new network namespace is only inherited by threads
// created after it). Returns false, with the reason in *_why, when isolation was asked for and
// could not be had.
bool enter_private_network(std::string* _why);

}  // namespace quor_test
