#include "record_reclaim.hh"

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <Vandrel/vd_assert.hh>

#include "relay_globals.hh"

namespace Quor36 {

Epoll_overlapped g_wake_record(-1, c_socket_idle, Address());

namespace {

using Passes = std::array<uint64_t, c_worker_count>;

std::array<std::atomic<uint64_t>, c_worker_count> g_worker_passes{};
int g_wake_fd = -1;

struct Retired {
    Epoll_overlapped* record;
    bool udp;  // an Epoll_overlapped_ex, freed as such
    Passes passes_at_retirement;
};

std::mutex g_retired_lock;
std::vector<Retired> g_retired;

std::atomic<size_t> g_live_listener_records{0};
std::atomic<size_t> g_live_udp_records{0};

Passes current_passes() {
    Passes p;
    for (size_t w = 0; w < c_worker_count; ++w)
        p[w] = g_worker_passes[w].load(std::memory_order_seq_cst);
    return p;
}

bool every_worker_moved_on(const Passes& _at_retirement) {
    for (size_t w = 0; w < c_worker_count; ++w)
        if (g_worker_passes[w].load(std::memory_order_seq_cst) == _at_retirement[w]) return false;
    return true;
}

void wake_every_worker() {
    if (g_wake_fd < 0) return;
    const uint64_t one = 1;
    // Each write raises a new edge in every set; a full counter (never reached) only skips one.
    [[maybe_unused]] const ssize_t n = ::write(g_wake_fd, &one, sizeof one);
}

void free_record(const Retired& _r) {
    if (_r.udp) {
        delete static_cast<Epoll_overlapped_ex*>(_r.record);
        --g_live_udp_records;
    } else {
        delete _r.record;
        --g_live_listener_records;
    }
}

void retire(Epoll_overlapped* _record, bool _udp) {
    // Noted after the close: a worker whose count moves past this has finished with any event
    // it fetched before the close.
    const Retired r{_record, _udp, current_passes()};
    {
        std::lock_guard<std::mutex> lock(g_retired_lock);
        g_retired.push_back(r);
    }
    wake_every_worker();
}

}  // namespace

void note_worker_pass(Relay_worker _worker) {
    // Ordered after everything the worker did with its previous event, so whoever sees the new
    // count also sees that the worker is done with that record.
    g_worker_passes[_worker].fetch_add(1, std::memory_order_seq_cst);
}

void open_wake_descriptor() {
    g_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    VD_ASSERT(g_wake_fd >= 0);
    for (int e : {epoll_tcp_init, epoll_tcp_recv, epoll_tcp_send, epoll_udp_recv, epoll_udp_send})
        VD_ASSERT(epoll_arm(e, EPOLL_CTL_ADD, g_wake_fd, EPOLLIN | EPOLLET, &g_wake_record) == 0);
}

void close_wake_descriptor() {
    if (g_wake_fd >= 0) ::close(g_wake_fd);
    g_wake_fd = -1;
}

Epoll_overlapped* new_listener_record(Socket _socket, Address _local_addr) {
    ++g_live_listener_records;
    return new Epoll_overlapped(_socket, c_socket_listener, _local_addr);
}

Epoll_overlapped_ex* new_udp_record(Socket _socket, Port _port) {
    ++g_live_udp_records;
    return new Epoll_overlapped_ex(_socket, c_socket_udp, Address(0, _port));
}

void retire_listener_record(Epoll_overlapped* _record) {
    retire(_record, false);
}

void retire_udp_record(Epoll_overlapped_ex* _record) {
    retire(_record, true);
}

void reclaim_retired_records() {
    std::vector<Retired> freeable;
    bool waiting = false;
    {
        std::lock_guard<std::mutex> lock(g_retired_lock);
        auto keep = g_retired.begin();
        for (const Retired& r : g_retired) {
            if (every_worker_moved_on(r.passes_at_retirement)) {
                freeable.push_back(r);
            } else {
                *keep++ = r;
            }
        }
        g_retired.erase(keep, g_retired.end());
        waiting = !g_retired.empty();
    }
    for (const Retired& r : freeable)
        free_record(r);
    // A worker that has had nothing to do since is woken, so the next run can free the rest.
    if (waiting) wake_every_worker();
}

void free_retired_records() {
    std::vector<Retired> all;
    {
        std::lock_guard<std::mutex> lock(g_retired_lock);
        all.swap(g_retired);
    }
    for (const Retired& r : all)
        free_record(r);
}

size_t get_live_listener_record_count() {
    return g_live_listener_records.load();
}

size_t get_live_udp_record_count() {
    return g_live_udp_records.load();
}

}  // namespace Quor36
