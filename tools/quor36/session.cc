/*
 * Supplies the library lifetime and the connection helpers that the subcommands share. Session
 * brackets initialize and finalize. Connection_watch turns the library's on_connect callback into
 * a wait with a deadline, and connect_or_fail chains start_toward then wait_connected, returning
 * -1 to continue or an exit code. The deadline helpers convert between seconds and steady time
 * points, so one deadline can be spread over several steps.
 */
#include <cstdlib>

#include "client.hh"

namespace quor36_cli {

// setenv with overwrite 0 silences the library's logging only when QUOR_LOG is not already set,
// and runs before initialize.
Session::Session() {
    ::setenv("QUOR_LOG", "none", 0);
    // Two listener threads serve the one proxy; request thresholds as the library's default.
    initialize(2, 16, 1);
}

Session::~Session() {
    finalize();
}

Error Connection_watch::start_toward(const std::string& _url) {
    return start(_url.c_str());
}

bool Connection_watch::wait_connected(Steady::time_point _deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate form checks is_connected on entry and after every wakeup, so a connection made
    // before the wait began is not missed.
    return connected_.wait_until(lock, _deadline, [this] { return is_connected(); });
}

void Connection_watch::on_connect() {
    // Taking the lock orders the notify after a waiter's check of is_connected.
    { std::lock_guard<std::mutex> lock(mutex_); }
    connected_.notify_all();
}

Steady::time_point deadline_after(double _seconds) {
    return Steady::now() +
           std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(_seconds));
}

double seconds_until(Steady::time_point _deadline) {
    const double left = std::chrono::duration<double>(_deadline - Steady::now()).count();
    // Clamps to 0 so that an expired deadline hands the library zero rather than a negative time.
    return left > 0 ? left : 0;
}

int connect_or_fail(const char* _subcommand, Connection_watch* _proxy, const std::string& _url,
                    Steady::time_point _deadline, double _timeout) {
    const Error started = _proxy->start_toward(_url);
    if (started != QUOR_ERR_NONE_)
        return library_failure(_subcommand, started, "the URL \"" + _url + "\" was refused");
    if (_proxy->wait_connected(_deadline)) return -1;
    return library_failure(_subcommand, QUOR_ERR_NOT_CONNECTED_TCP_,
                           "no connection to \"" + _url + "\" within " + seconds_text(_timeout) +
                               " (no such stub heard, or it does not accept)");
}

}  // namespace quor36_cli
