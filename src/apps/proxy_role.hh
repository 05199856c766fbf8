// `quor36_test proxy <url>`: a proxy that connects to the sample stub, exercises call and
// signal in each form, asks the stub to run its callbacks and signalbacks toward it, and exits.
#pragma once

#include <cstdio>
#include <string>

namespace quor36_app {

// Writes its report to _out. Returns the process's exit code: 0 when it connected, every
// exchange succeeded (its own and those the stub ran toward it) and it shut down cleanly.
int run_proxy(const std::string& _url, std::FILE* _out);

}  // namespace quor36_app
