// Soak: calls and events between two processes, the stub and the proxy stopped and started again
// every 10,000 of each. Prints the resident-memory growth after the warm-up, and checks in both
// processes that it stays under 5 % (in runs long enough to judge it), that no message block is
// alive after finalize, and that descriptors and threads are back to their counts before
// initialize.
//
//   quor_soak [ROUNDS]     ROUNDS of 10,000 calls and 10,000 events; QUOR_SOAK_ROUNDS does the
//                          same. 100 rounds (a million of each) is the long setting, the default
//                          of 20 the short one that the test suite runs (about 30 s here). The
//                          growth counts from the end of the warm-up (below).
//
// The parent is the proxy's process; a child forked before either starts the library is the
// stub's. The parent steers the child through a pipe: 'R' restarts the stub, 'E' notifies one
// round of events, 'Q' ends it; the child answers every order with one byte.
#include <dirent.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <Quor/Memory/quor_memory.hh>
#include <Quor36/quor.hh>

#include "links/host_tools.hh"
#include "support/private_network.hh"

using namespace Quor36;

namespace {

constexpr int c_round = 10000;
constexpr Msg_code c_call = 1, c_event = 2;
constexpr Port c_port = 7600;
constexpr double c_growth_limit = 0.05;
// The first rounds fill the caches of the allocator and the library (about 300 KiB here), and
// the proxy's process settles only after some 30 rounds: the warm-up is the first quarter of the
// rounds, at least 5, and the growth is judged only in runs of c_judged_rounds or more; a shorter
// run prints it.
constexpr size_t c_warm_up_rounds = 5;
constexpr size_t c_judged_rounds = 40;
// Resident memory is sampled after every round; a round's burst can leave a few percent behind
// for a moment, so each figure is the least of c_window rounds: right after the warm-up, and the
// last ones.
constexpr size_t c_window = 3;

size_t count_entries(const char* _folder) {
    size_t count = 0;
    if (DIR* dir = ::opendir(_folder)) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(dir);
    }
    return count;
}

// Resident memory once the allocator has handed back what it holds free: what stays is what
// the process still uses, not what the last burst left cached.
size_t resident_kib() {
    ::malloc_trim(0);
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return size_t(resident) * size_t(::sysconf(_SC_PAGESIZE)) / 1024;
}

// What the process's allocations hold now; the rest of the heap's resident part is free room
// that the allocator keeps (see resident_kib).
size_t heap_in_use_kib() {
    return ::mallinfo2().uordblks / 1024;
}

// What a process had before initialize, and its resident memory and heap in use after each
// round. In the proxy's process resident memory grows by one or two percent over the first 30
// rounds while the heap in use stays flat: the growth is free room in one thread's allocator
// arena, which grows with the largest burst a round left waiting and which the blocks still in
// use, scattered over it, keep partly resident after the trim.
struct Vitals {
    size_t descriptors = count_entries("/proc/self/fd");
    size_t threads = count_entries("/proc/self/task");
    std::vector<size_t> samples, heap_samples;

    void sample() {
        samples.push_back(resident_kib());
        heap_samples.push_back(heap_in_use_kib());
    }

    // The figures of one process after finalize; false when one is off.
    bool report(const char* _who) const {
        if (samples.size() < c_warm_up_rounds + 2 * c_window) return false;
        auto least = [&](const std::vector<size_t>& _samples, size_t _from) {
            return *std::min_element(_samples.begin() + long(_from),
                                     _samples.begin() + long(_from + c_window));
        };
        const size_t warm_up = std::max(c_warm_up_rounds, samples.size() / 4);
        const size_t warm_kib = least(samples, warm_up - 1),
                     last_kib = least(samples, samples.size() - c_window);
        const size_t warm_heap = least(heap_samples, warm_up - 1),
                     last_heap = least(heap_samples, heap_samples.size() - c_window);
        const bool judged = samples.size() >= c_judged_rounds;
        const double growth = (double(last_kib) - double(warm_kib)) / double(warm_kib);
        const size_t descriptors_now = count_entries("/proc/self/fd"),
                     threads_now = count_entries("/proc/self/task");
        const size_t blocks = get_blocks_left_at_finalize();
        std::printf(
            "soak %s: resident %zu KiB after warm-up (%zu rounds), %zu KiB at the end (%+.2f %%%s); heap in "
            "use %zu KiB -> %zu KiB; blocks left at finalize %zu; descriptors %zu -> %zu; threads %zu -> "
            "%zu\n",
            _who, warm_kib, warm_up, last_kib, 100 * growth, judged ? "" : ", not judged in a short run",
            warm_heap, last_heap, blocks, descriptors, descriptors_now, threads, threads_now);
        return (!judged || growth < c_growth_limit) && blocks == 0 && descriptors_now == descriptors &&
               threads_now == threads;
    }
};

class Soak_stub : public Stub_call, public Stub_event {
public:
    Soak_stub() : Stub_call(c_call, 8), Stub_event(c_event) {}

private:
    Error on_call(Address, const void* _in, Pksize _size, void* _out, Pksize* _out_size_, double,
                  double) override {
        if (_size != 8) return QUOR_ERR_BOUNDOUT_BUFFER_;
        std::memcpy(_out, _in, 8);
        *_out_size_ = 8;
        return QUOR_ERR_NONE_;
    }
};

int run_stub_process(int _orders, int _answers) {
    Vitals vitals;
    initialize(4, 16, 1, QUOR_NAME_PORT_);
    int failures = 0;
    {
        Soak_stub stub;
        Port port = c_port;
        failures += stub.start("", &port) != QUOR_ERR_NONE_;
        uint64_t counter = 0;
        for (char order = 0; ::read(_orders, &order, 1) == 1 && order != 'Q';) {
            if (order == 'R') {
                stub.stop();
                port = c_port;
                failures += stub.start("", &port) != QUOR_ERR_NONE_;
                vitals.sample();
            } else if (order == 'E') {
                for (int i = 0; i < c_round; ++i) {
                    ++counter;
                    failures += stub.notify(&counter, sizeof counter) != QUOR_ERR_NONE_;
                }
            }
            if (::write(_answers, "k", 1) != 1) break;
        }
        stub.stop();
    }
    finalize();
    if (failures != 0) std::printf("FAIL: soak stub: %d operations failed\n", failures);
    return vitals.report("stub") && failures == 0 ? 0 : 1;
}

class Soak_proxy : public Proxy_call, public Proxy_event {
public:
    Soak_proxy() : Proxy_call(c_call), Proxy_event(c_event) {}
    std::atomic<uint64_t> events{0}, last{0};
    std::atomic<int> out_of_order{0};

private:
    void on_event(const void* _data, Pksize _size, double) override {
        uint64_t value = 0;
        if (_size == sizeof value) std::memcpy(&value, _data, sizeof value);
        if (_size != sizeof value || value <= last) ++out_of_order;
        last = value;
        ++events;
    }
};

bool order(int _orders, int _answers, char _order) {
    char answer = 0;
    return ::write(_orders, &_order, 1) == 1 && ::read(_answers, &answer, 1) == 1;
}

// One round from the proxy's side: connect, link, 10,000 calls, 10,000 events, stop.
bool run_round(int _orders, int _answers, long* _calls, long* _events) {
    Soak_proxy proxy;
    const std::string url = "127.0.0.1:" + std::to_string(c_port);
    if (proxy.start(url.c_str()) != QUOR_ERR_NONE_ ||
        !host_tools::within(30, [&] { return proxy.is_connected(); }))
        return false;
    if (proxy.await_link_return(proxy.async_link(5.0), nullptr) != QUOR_ERR_NONE_) return false;
    for (uint64_t i = 0; i < c_round; ++i) {
        uint64_t answer = 0;
        Pksize size = sizeof answer;
        if (proxy.await_return(proxy.async_call(&i, sizeof i, 5.0), &answer, &size, nullptr) !=
                QUOR_ERR_NONE_ ||
            answer != i)
            return false;
        ++*_calls;
    }
    if (!order(_orders, _answers, 'E') ||
        !host_tools::within(60, [&] { return proxy.events >= uint64_t(c_round); }))
        return false;
    *_events += long(proxy.events);
    const bool ordered = proxy.out_of_order == 0 && proxy.events == uint64_t(c_round);
    proxy.stop();
    return ordered && order(_orders, _answers, 'R');
}

int run_proxy_process(int _rounds, int _orders, int _answers) {
    Vitals vitals;
    initialize(4, 16, 1, QUOR_NAME_PORT_);
    long calls = 0, events = 0;
    bool ok = true;
    for (int round = 0; ok && round < _rounds; ++round) {
        ok = run_round(_orders, _answers, &calls, &events);
        vitals.sample();
    }
    order(_orders, _answers, 'Q');
    finalize();
    std::printf("soak proxy: %ld calls answered, %ld events received in order, in %d rounds%s\n", calls,
                events, _rounds, ok ? "" : " (FAILED before the end)");
    return vitals.report("proxy") && ok ? 0 : 1;
}

}  // namespace

int main(int _argc, char** _argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string why;
    if (!quor_test::enter_private_network(&why)) {
        std::fprintf(stderr, "FATAL: no private network namespace: %s\n", why.c_str());
        return 2;
    }
    const char* setting = _argc > 1 ? _argv[1] : std::getenv("QUOR_SOAK_ROUNDS");
    const int rounds = setting != nullptr ? std::atoi(setting) : 20;
    if (rounds < int(c_warm_up_rounds + 2 * c_window)) {
        std::fprintf(stderr, "usage: %s [ROUNDS >= %zu]\n", _argv[0], c_warm_up_rounds + 2 * c_window);
        return 64;
    }
    int orders[2], answers[2];
    if (::pipe(orders) != 0 || ::pipe(answers) != 0) return 2;
    // Both processes start the library after the fork, each with threads of its own.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(orders[1]);
        ::close(answers[0]);
        std::_Exit(run_stub_process(orders[0], answers[1]));
    }
    ::close(orders[0]);
    ::close(answers[1]);
    const int result = run_proxy_process(rounds, orders[1], answers[0]);
    ::close(orders[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return result == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
