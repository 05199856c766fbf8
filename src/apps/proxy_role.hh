// `quor36_test proxy <url>`: the sample proxy, connected to the sample stub of `quor36_test
// stub`; it runs every pattern once in each form the demo shows (asking the stub through the
// control call to act where the stub starts the exchange), reports each exchange, and exits.
#pragma once

#include <cstdio>
#include <string>

namespace quor36_app {

// Writes its report to _out. Returns the process's exit code: 0 when it connected, every
// exchange succeeded (its own and those the stub ran toward it) and it shut down cleanly.
int run_proxy(const std::string& _url, std::FILE* _out);

}  // namespace quor36_app
