// The C test program's isolation on Windows, where no namespace can be made: it runs only when it
// sees nothing but loopback (scripts/windows-probe.sh starts Wine inside a private namespace), and
// the library stays silent unless QUOR_LOG says otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/private_network.hh"

extern "C" int capi_test_isolate(void) {
    std::string why;
    if (!quor_test::enter_private_network(&why)) {
        std::fprintf(stderr, "FATAL: the test sees more than loopback (%s).\n", why.c_str());
        return 0;
    }
    if (std::getenv("QUOR_LOG") == nullptr)
        _putenv_s("QUOR_LOG", "none");  // read by the library's initialize
    return 1;
}
