// `quor36_test demo`: runs the sample stub and proxy as two processes of this program and
// prints one report of what they exchanged.
#pragma once

namespace quor36_app {

// Isolates the network first (unless _real_network), then starts `stub` and `proxy` as child
// processes, collects their reports through pipes, stops the stub with SIGTERM once the proxy
// is done, and prints the proxy's part, the stub's part and a summary. The children's library
// prints nothing (QUOR_LOG=none) unless _verbose, which adds the library's own diagnostic lines.
// Anything else a child prints is shown when it failed.
// Returns 0 only when both children exited with 0 and every exchange succeeded.
int run_demo(bool _real_network, bool _verbose);

}  // namespace quor36_app
