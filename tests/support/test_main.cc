// The main of every test program: isolate the network first, silence the library's diagnostics,
// then run the tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include <Quor/quor_log.hh>

#include "log_level.hh"
#include "private_network.hh"

#ifdef _WIN32
namespace {

// A crash ends the program with a failing code. Wine would start its debugger instead, print a
// backtrace, and let the program end with code 0: a crashed test would count as passed.
LONG WINAPI fail_on_crash(EXCEPTION_POINTERS* _e) {
    std::fprintf(stderr, "FATAL: unhandled exception 0x%08lx at %p\n", _e->ExceptionRecord->ExceptionCode,
                 _e->ExceptionRecord->ExceptionAddress);
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    ::SetUnhandledExceptionFilter(fail_on_crash);
#endif
    std::string why;
    if (!quor_test::enter_private_network(&why)) {
        std::fprintf(stderr,
                     "FATAL: cannot isolate the tests in a private network namespace (%s).\n"
                     "Run as root or where user namespaces are allowed, or set %s=1 to accept the "
                     "machine's real network.\n",
                     why.c_str(), quor_test::real_network_env);
        return 2;
    }
    // Tests that check the library's lines raise the level around them (log_level.hh).
    quor_test::quiet_library_unless_asked();
    Quor36::set_log_level(Quor36::read_log_level());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
