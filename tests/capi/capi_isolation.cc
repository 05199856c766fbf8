// The test main's isolation for the C test program, which has no C++ main of its own: the
// private loopback-only network namespace, and the library silent unless QUOR_LOG says
// otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/private_network.hh"

extern "C" int capi_test_isolate(void) {
    std::string why;
    if (!quor_test::enter_private_network(&why)) {
        std::fprintf(stderr,
                     "FATAL: cannot isolate the test in a private network namespace (%s).\n"
                     "Run as root or where user namespaces are allowed, or set %s=1 to accept the "
                     "machine's real network.\n",
                     why.c_str(), quor_test::real_network_env);
        return 0;
    }
    ::setenv("QUOR_LOG", "none", 0);  // read by the library's initialize
    return 1;
}
