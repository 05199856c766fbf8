// The library's internal check. It guards states the library never produces itself and
// failures of system calls on its own descriptors; bytes from a peer must never reach it.
// A failed check reports itself once a second, forever: the thread makes no further progress,
// which keeps the process alive for a debugger instead of losing the evidence in a crash.
// Built with VD_ASSERT_ABORTS (the fuzz targets), it aborts after the first report instead: a
// fuzzer sees a crash with its stack, where a thread stuck in the check would at best show as a
// timeout somewhere else.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace Vandrel {

[[noreturn]] inline void vd_assert_failed(const char* _expr, const char* _file, int _line) {
#ifdef VD_ASSERT_ABORTS
    std::printf("ASSERT Failed: %s, %s(%d)\n", _expr, _file, _line);
    std::fflush(stdout);
    std::abort();
#endif
    for (;;) {
        std::printf("ASSERT Failed: %s, %s(%d)\n", _expr, _file, _line);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace Vandrel

#define VD_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : ::Vandrel::vd_assert_failed(#expr, __FILE__, __LINE__))
