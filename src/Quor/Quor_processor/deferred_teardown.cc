// Teardowns asked for inside a handler: queued with the thread that asked, and carried out by
// that thread's pump step once the handler has returned.
#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include <Quor/quor_log.hh>

#include "endpoint_ops.hh"
#include "quor_processor.hh"

namespace Quor36 {

namespace {

// Splits the queue: entries asked for by _thread are returned in the order they were queued, and
// the others stay in _entries in their own order, waiting for their own thread's pump step.
template <typename T>
std::vector<T*> take_requested_by(std::vector<Deferred_teardown<T>>& _entries, std::thread::id _thread) {
    std::vector<T*> taken;
    std::vector<Deferred_teardown<T>> kept;
    for (const Deferred_teardown<T>& entry : _entries) {
        if (entry.requester == _thread) {
            taken.push_back(entry.object);
        } else {
            kept.push_back(entry);
        }
    }
    _entries.swap(kept);
    return taken;
}

// Removes only the first entry for _object, so an object queued twice keeps one entry. Returns
// false when none was queued, so the caller knows no teardown is pending.
template <typename T>
bool withdraw(std::vector<Deferred_teardown<T>>& _entries, T* _object) {
    auto it = std::find_if(_entries.begin(), _entries.end(),
                           [&](const Deferred_teardown<T>& _entry) { return _entry.object == _object; });
    if (it == _entries.end()) return false;
    _entries.erase(it);
    return true;
}

// Compares against const void*, so teardown_pending can put one question to both the stub queue
// and the proxy queue.
template <typename T>
bool names(const std::vector<Deferred_teardown<T>>& _entries, const void* _object) {
    return std::any_of(_entries.begin(), _entries.end(),
                       [&](const Deferred_teardown<T>& _entry) { return _entry.object == _object; });
}

template <typename T>
bool requested_by(const std::vector<Deferred_teardown<T>>& _entries, std::thread::id _thread) {
    return std::any_of(_entries.begin(), _entries.end(),
                       [&](const Deferred_teardown<T>& _entry) { return _entry.requester == _thread; });
}

}  // namespace

// Every change of the two vectors is followed, still under their lock, by a new count: a reader
// that finds the count 0 knows that nothing was queued at that moment, and skips the lock.
void Quor_processor::count_deferred() {
    // Called with destroy_vect_mutex held, after each change to either vector.
    deferred_count = destroy_vect.size() + destroy_proxy_vect.size();
}

// The asking thread's id is kept, so only that thread's destroy_object_waited carries the teardown
// out.
void Quor_processor::defer_destroy(Stub* _stub) {
    std::lock_guard<std::recursive_mutex> lock(destroy_vect_mutex);
    destroy_vect.push_back({_stub, std::this_thread::get_id()});
    count_deferred();
}

void Quor_processor::defer_destroy(Proxy* _proxy) {
    std::lock_guard<std::recursive_mutex> lock(destroy_vect_mutex);
    destroy_proxy_vect.push_back({_proxy, std::this_thread::get_id()});
    count_deferred();
}

// The count is renewed even when nothing was withdrawn. The result tells whether a queued teardown
// was cancelled.
bool Quor_processor::withdraw_deferred(Stub* _stub) {
    std::lock_guard<std::recursive_mutex> lock(destroy_vect_mutex);
    const bool withdrawn = withdraw(destroy_vect, _stub);
    count_deferred();
    return withdrawn;
}

bool Quor_processor::withdraw_deferred(Proxy* _proxy) {
    std::lock_guard<std::recursive_mutex> lock(destroy_vect_mutex);
    const bool withdrawn = withdraw(destroy_proxy_vect, _proxy);
    count_deferred();
    return withdrawn;
}

bool Quor_processor::teardown_pending(const void* _object) {
    if (deferred_count == 0) return false;  // every message asks: the common case takes no lock
    std::lock_guard<std::recursive_mutex> lock(destroy_vect_mutex);
    return names(destroy_vect, _object) || names(destroy_proxy_vect, _object);
}

// Whether any teardown asked for by the calling thread is still queued.
bool Quor_processor::has_deferred_here() {
    if (deferred_count == 0) return false;
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::recursive_mutex> lock(destroy_vect_mutex);
    return requested_by(destroy_vect, me) || requested_by(destroy_proxy_vect, me);
}

void Quor_processor::destroy_object_waited() {
    const std::thread::id me = std::this_thread::get_id();
    std::vector<Stub*> stubs;
    std::vector<Proxy*> proxies;
    {
        std::lock_guard<std::recursive_mutex> lock(destroy_vect_mutex);
        // Entries are taken out under the lock and torn down after it is released, so the destroy
        // callbacks run without it. Once taken, teardown_pending no longer reports them and
        // withdraw_deferred cannot cancel them.
        stubs = take_requested_by(destroy_vect, me);
        proxies = take_requested_by(destroy_proxy_vect, me);
        count_deferred();
    }
    for (Stub* stub : stubs)
        if (g_endpoint_ops.destroy_force_stub != nullptr) g_endpoint_ops.destroy_force_stub(stub);
    if (proxies.empty()) return;
    log_line(Log_kind::info, "if(destroy_proxy_vect.size() > 0U) { \n");
    for (Proxy* proxy : proxies) {
        // Without a stub_id callback, the log shows an empty name.
        const char* stub_id =
            g_endpoint_ops.proxy_stub_id != nullptr ? g_endpoint_ops.proxy_stub_id(proxy) : "";
        log_line(Log_kind::info, "proxy object %s destroy from listen\n", stub_id);
        if (g_endpoint_ops.destroy_force_proxy != nullptr) g_endpoint_ops.destroy_force_proxy(proxy);
    }
}

}  // namespace Quor36
