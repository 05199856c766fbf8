#include "record_reclaim.hh"

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <Vandrel/vd_assert.hh>

#include "epoll_relay.hh"

namespace Quor36 {

namespace {

using Passes = std::array<uint64_t, c_worker_count>;
using Retired = Retired_record;

Passes current_passes() {
    Passes p;
    for (size_t w = 0; w < c_worker_count; ++w)
        p[w] = gp_relay->worker_passes[w].load(std::memory_order_seq_cst);
    return p;
}

bool every_worker_moved_on(const Passes& _at_retirement) {
    for (size_t w = 0; w < c_worker_count; ++w)
        if (gp_relay->worker_passes[w].load(std::memory_order_seq_cst) == _at_retirement[w]) return false;
    return true;
}

void wake_every_worker() {
    if (gp_relay->wake_fd < 0) return;
    const uint64_t one = 1;
    // Each write raises a new edge in every set; a full counter (never reached) only skips one.
    [[maybe_unused]] const ssize_t n = ::write(gp_relay->wake_fd, &one, sizeof one);
}

void free_record(const Retired& _r) {
    if (_r.udp) {
        delete static_cast<Epoll_overlapped_ex*>(_r.record);
        --gp_relay->live_udp_records;
    } else {
        delete _r.record;
        --gp_relay->live_listener_records;
    }
}

void retire(Epoll_overlapped* _record, bool _udp) {
    // Noted after the close: a worker whose count moves past this has finished with any event
    // it fetched before the close.
    const Retired r{_record, _udp, current_passes()};
    {
        std::lock_guard<std::mutex> lock(gp_relay->retired_lock);
        gp_relay->retired.push_back(r);
    }
    wake_every_worker();
}

}  // namespace

void note_worker_pass(Relay_worker _worker) {
    // Ordered after everything the worker did with its previous event, so whoever sees the new
    // count also sees that the worker is done with that record.
    gp_relay->worker_passes[_worker].fetch_add(1, std::memory_order_seq_cst);
}

void open_wake_descriptor() {
    gp_relay->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    VD_ASSERT(gp_relay->wake_fd >= 0);
    for (int e : {gp_relay->epoll_tcp_init, gp_relay->epoll_tcp_recv, gp_relay->epoll_tcp_send,
                  gp_relay->epoll_udp_recv, gp_relay->epoll_udp_send})
        VD_ASSERT(epoll_arm(e, EPOLL_CTL_ADD, gp_relay->wake_fd, EPOLLIN | EPOLLET, &gp_relay->wake_record) ==
                  0);
}

void close_wake_descriptor() {
    if (gp_relay->wake_fd >= 0) ::close(gp_relay->wake_fd);
    gp_relay->wake_fd = -1;
}

Epoll_overlapped* new_listener_record(Socket _socket, Address _local_addr) {
    ++gp_relay->live_listener_records;
    return new Epoll_overlapped(_socket, c_socket_listener, _local_addr);
}

Epoll_overlapped_ex* new_udp_record(Socket _socket, Port _port) {
    ++gp_relay->live_udp_records;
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
        std::lock_guard<std::mutex> lock(gp_relay->retired_lock);
        auto keep = gp_relay->retired.begin();
        for (const Retired& r : gp_relay->retired) {
            if (every_worker_moved_on(r.passes_at_retirement)) {
                freeable.push_back(r);
            } else {
                *keep++ = r;
            }
        }
        gp_relay->retired.erase(keep, gp_relay->retired.end());
        waiting = !gp_relay->retired.empty();
    }
    for (const Retired& r : freeable)
        free_record(r);
    // A worker that has had nothing to do since is woken, so the next run can free the rest.
    if (waiting) wake_every_worker();
}

void free_retired_records() {
    std::vector<Retired> all;
    {
        std::lock_guard<std::mutex> lock(gp_relay->retired_lock);
        all.swap(gp_relay->retired);
    }
    for (const Retired& r : all)
        free_record(r);
}

size_t get_live_listener_record_count() {
    if (gp_relay == nullptr) return 0;
    return gp_relay->live_listener_records.load();
}

size_t get_live_udp_record_count() {
    if (gp_relay == nullptr) return 0;
    return gp_relay->live_udp_records.load();
}

}  // namespace Quor36
