// The periodic sender of the command proxy and the information stub: a thread that calls one
// function on an absolute schedule (next += interval; sleep until next; call), so that a slow
// call does not shift the later ones: after a call that overran, the calls that fell due are
// made back to back.
//
// Stopping comes in two halves, because the two halves have different lock needs:
//   - request_stop() only signals. It never waits, so it may be called under any lock (the
//     registry lock held exclusively included), from any thread, also from inside the sent
//     function. Once it returns no new call begins, except one that had already fallen due
//     and is in progress or just beginning.
//   - join() waits for that call to end and for the thread to finish. Call it after letting go
//     of every lock the sent function may take: joining while the registry lock is held
//     exclusively would stall all dispatch for as long as the call runs, or deadlock if the
//     call needs the registry. Called on the sender's own thread (from inside the sent
//     function), join does not wait for itself: that thread is detached and ends on its own
//     once the call returns, touching nothing of the Periodic_sender on the way out.
// The processor's wait for an idle object does not count the calls of a periodic sender: an
// object that owns one joins it (or destroys it, which joins) before it frees anything the
// sent function touches. After join returns, no call is running and none will begin.
//
// start() while a schedule runs replaces it: the old one is signalled as by request_stop and
// joined by the next join (or at once, by a later start, when it has already ended), so start
// never waits for a call in progress. The old schedule's last call may then overlap the first
// calls of the new one; the sent function must be safe to run on two threads at once.
//
// Thread safety: every operation may be called from any thread. The destructor stops and joins
// (see join for the own-thread case); it must not run while another thread is inside start.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Quor36 {

class Periodic_sender {
public:
    using Send = std::function<void()>;

    explicit Periodic_sender(Send _send) : send_(std::move(_send)) {}
    ~Periodic_sender() { stop(); }
    Periodic_sender(const Periodic_sender&) = delete;
    Periodic_sender& operator=(const Periodic_sender&) = delete;

    // Starts calling the function every _interval seconds, the first call one interval from
    // now, replacing a running schedule. False, and nothing changes, when _interval is not a
    // positive finite number or no thread can be started.
    bool start(double _interval);
    // Ends the running schedule without waiting (above); nothing when none runs.
    void request_stop();
    // Waits until every stopped schedule's thread has ended (above). Also waits for a join
    // that another thread has begun, unless called on a sender thread.
    void join();
    void stop() {
        request_stop();
        join();
    }
    bool is_running() const;

private:
    struct Schedule;
    struct Stopped {
        std::shared_ptr<Schedule> schedule;
        std::thread thread;
    };
    static void run(std::shared_ptr<Schedule> _schedule);
    void request_stop_locked();
    void join_finished_locked();

    const Send send_;
    mutable std::mutex mutex_;
    std::condition_variable joined_;
    std::shared_ptr<Schedule> current_;
    std::thread current_thread_;
    std::vector<Stopped> stopped_;  // signalled, not joined yet
    int joining_ = 0;               // joins in progress
};

}  // namespace Quor36
