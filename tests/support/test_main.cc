// The main of every test program: isolate the network first, then run the tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "private_network.hh"

int main(int argc, char** argv) {
    std::string why;
    if (!quor_test::enter_private_network(&why)) {
        std::fprintf(stderr,
                     "FATAL: cannot isolate the tests in a private network namespace (%s).\n"
                     "Run as root or where user namespaces are allowed, or set %s=1 to accept the "
                     "machine's real network.\n",
                     why.c_str(), quor_test::real_network_env);
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
