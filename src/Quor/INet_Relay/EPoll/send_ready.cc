#include "send_ready.hh"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include <Vandrel/vd_assert.hh>

#include "relay_steps.hh"

namespace Quor36 {

void open_send_ready() {
    gp_relay->send_ready_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    VD_ASSERT(gp_relay->send_ready_fd >= 0);
    VD_ASSERT(epoll_arm(gp_relay->epoll_tcp_send, EPOLL_CTL_ADD, gp_relay->send_ready_fd, EPOLLIN,
                        &gp_relay->send_ready_record) == 0);
}

void close_send_ready() {
    if (gp_relay->send_ready_fd >= 0) ::close(gp_relay->send_ready_fd);
    gp_relay->send_ready_fd = -1;
    std::lock_guard<std::mutex> lock(gp_relay->send_ready_lock);
    gp_relay->send_ready.clear();
}

void list_for_send_locked(Epoll_overlapped_tcp* _r) {
    if (_r->send_listed) return;
    _r->send_listed = true;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(gp_relay->send_ready_lock);
        gp_relay->send_ready.push_back(_r);
        wake = gp_relay->send_worker_sleeping;
        gp_relay->send_worker_sleeping = false;
    }
    if (!wake) return;
    const uint64_t one = 1;
    // Only a full counter could refuse it, and the worker reads the counter at every wake-up.
    [[maybe_unused]] const ssize_t n = ::write(gp_relay->send_ready_fd, &one, sizeof one);
}

int send_ready_wait_timeout() {
    std::lock_guard<std::mutex> lock(gp_relay->send_ready_lock);
    if (!gp_relay->send_ready.empty()) return 0;
    gp_relay->send_worker_sleeping = true;
    return -1;
}

bool is_send_ready_wake(const Epoll_overlapped* _rec) {
    return _rec == &gp_relay->send_ready_record;
}

void clear_send_ready_wake() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(gp_relay->send_ready_fd, &count, sizeof count);
}

void write_listed_connections() {
    std::vector<Epoll_overlapped_tcp*>& taken = gp_relay->send_ready_taken;
    {
        std::lock_guard<std::mutex> lock(gp_relay->send_ready_lock);
        gp_relay->send_worker_sleeping = false;
        taken.swap(gp_relay->send_ready);
    }
    // A connection written here may join the list again (more is queued than one write took):
    // it waits for the next pass, after the events of the send set.
    for (Epoll_overlapped_tcp* r : taken)
        write_listed_tcp(r);
    taken.clear();
}

}  // namespace Quor36
