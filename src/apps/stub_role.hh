// `quor36_test stub <name-or-port>`: the sample stub (all eight patterns) with the demo's control
// call, through which a proxy asks it to run callbacks and signalbacks toward it, notify, publish,
// cast and broadcast, and to tell what it mirrored.
#pragma once

#include <cstdio>
#include <string>

namespace quor36_app {

// Runs until SIGINT or SIGTERM, then stops and finalizes the library. A number names a fixed
// port (the stub is then unnamed), anything else a name (on a free port). Writes its report to
// _out. Returns the process's exit code: 0 when it started, every exchange it ran succeeded and
// it shut down cleanly.
int run_stub(const std::string& _name_or_port, std::FILE* _out);

}  // namespace quor36_app
