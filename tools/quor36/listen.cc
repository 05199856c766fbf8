// listen: links to an event or an information and prints each arrival until interrupted.
#include <signal.h>

#include <atomic>
#include <cstdio>

#include "client.hh"

namespace quor36_cli {

namespace {

constexpr double link_timeout = 5.0;

// Both link patterns on one proxy: the stub answers the one it serves under the code.
class Listener : public Connection_watch, public Proxy_event, public Proxy_information {
public:
    explicit Listener(Msg_code _code) : Proxy_event(_code), Proxy_information(_code) {}
    ~Listener() override { stop(); }

    // Why the link ended from the stub's side (QUOR_ERR_NONE_: the stub unlinked); valid once
    // ended() is true.
    bool ended() const { return ended_; }
    Error end_reason() const { return end_reason_; }

private:
    void on_event(const void* _data_, Pksize _size, double _elapsed) override {
        print_arrival("event", _data_, _size, _elapsed);
    }
    void on_sync(Sync_model, double _elapsed, double, const void* _buffer_, Pksize _size) override {
        print_arrival("information", _buffer_, _size, _elapsed);
    }
    void on_unlink(Error _err) override {
        end_reason_ = _err;
        ended_ = true;
    }
    // Arrivals of one link come one at a time; the lock keeps a line whole against the main
    // thread's own lines.
    void print_arrival(const char* _kind, const void* _data_, Pksize _size, double _elapsed) {
        std::lock_guard<std::mutex> lock(print_mutex_);
        std::printf("%s %u B, %s old\n", _kind, unsigned(_size), duration_text(_elapsed).c_str());
        if (_size > 0) std::printf("%s\n", printable(_data_, _size).c_str());
        std::fflush(stdout);
    }

    std::mutex print_mutex_;
    std::atomic<bool> ended_{false};
    std::atomic<Error> end_reason_{QUOR_ERR_NONE_};
};

// Links as an event, or, when the stub has no event of the code, as an information over the
// connection. *_kind_ names the link made.
Error link(Listener* _listener, Steady::time_point _deadline, const char** _kind_) {
    double seconds = 0;
    *_kind_ = "event";
    Error result = _listener->Proxy_event::await_link_return(
        _listener->Proxy_event::async_link(seconds_until(_deadline)), &seconds);
    if (result != QUOR_ERR_NOT_SUPPORT_CODE_) return result;
    *_kind_ = "information";
    return _listener->Proxy_information::await_link_return(
        _listener->Proxy_information::async_link(true, seconds_until(_deadline)), &seconds);
}

}  // namespace

int run_listen(int _argc, char** _argv) {
    Arguments args;
    const int done = take_arguments("listen", _argc, _argv, link_timeout, &args);
    if (done >= 0) return done;
    if (args.words.size() != 2) return usage_error("listen", "expected URL CODE");
    Msg_code code = 0;
    if (!parse_code(args.words[1], &code))
        return usage_error("listen", "CODE must be a number from 0 to 65535, not \"" + args.words[1] + "\"");

    // Blocked before the library starts its threads, so that they inherit the mask and only
    // this thread takes the interruption, at a point where the link can be ended cleanly.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    Session session;
    const Steady::time_point deadline = deadline_after(args.timeout);
    Listener listener(code);
    const int failed = connect_or_fail("listen", &listener, args.words[0], deadline, args.timeout);
    if (failed >= 0) return failed;
    const char* kind = "event";
    const Error linked = link(&listener, deadline, &kind);
    if (linked != QUOR_ERR_NONE_) {
        const std::string what = linked == QUOR_ERR_NOT_SUPPORT_CODE_
                                     ? "the stub has neither an event nor an information of this code"
                                 : linked == QUOR_ERR_LOCAL_TIMEOUT_
                                     ? "no answer to the link within " + seconds_text(args.timeout)
                                     : "the link was refused";
        return library_failure("listen", linked, what);
    }
    std::printf("linked to %s %u of %s; interrupt (Ctrl-C) to end\n", kind, unsigned(code),
                args.words[0].c_str());
    std::fflush(stdout);

    // Each wait is bounded so that a link the stub ends is noticed within a tenth of a second.
    const timespec tick{0, 100 * 1000 * 1000};
    while (!listener.ended()) {
        if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
            listener.Proxy_event::unlink();
            listener.Proxy_information::unlink();
            std::printf("unlinked\n");
            return exit_ok;
        }
    }
    const Error reason = listener.end_reason();
    if (reason == QUOR_ERR_NONE_) {
        std::printf("the stub ended the link\n");
        return exit_ok;
    }
    return library_failure("listen", reason, "the link ended");
}

}  // namespace quor36_cli
