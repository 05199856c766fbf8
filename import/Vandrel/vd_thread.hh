// Thread teardown and the debug hooks.
#pragma once

#include <thread>

namespace Vandrel {

// Takes the thread out of the variable first (so nobody else sees it while it is joined), then
// joins and deletes it. A null variable is left alone.
inline void vd_delete_join_thread(std::thread*& _thread) {
    std::thread* t = _thread;
    _thread = nullptr;
    if (t == nullptr) return;
    if (t->joinable()) t->join();
    delete t;
}

// Trace point: a place to hang a breakpoint. Has no effect.
inline void vd_nop() {}

// Marks a value as deliberately unused. Has no effect.
template <typename T>
inline void vd_ignore(const T&) {}

}  // namespace Vandrel
