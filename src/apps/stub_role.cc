/*
 * Runs the sample stub as a process until SIGINT or SIGTERM, with a Report shared by the main
 * thread and the handlers. Demo_stub writes a line for each connection and link and keeps a
 * Proxy_book of connected proxies. Control_request splits each control call into a verb and a
 * payload and acts through the stub's pattern interfaces. For the backs verb, Back_runner sends
 * callbacks and signalbacks to the asking proxy in three forms each: by address and, when the
 * proxy has a name, by name. The order is fixed: signals blocked, library initialized, stub
 * started, signal awaited, stub stopped, library finalized, summary written.
 */
#include "stub_role.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <Quor36/Sample/sample_stub.hh>
#include <Quor36/quor_stats.hh>

#include "demo_protocol.hh"
#include "report.hh"

namespace quor36_app {

namespace {

std::string address_text(Address _address) {
    return std::string(inet_ntoa(_address.ip)) + ":" + std::to_string(_address.port);
}

// The proxies connected to this stub, as on_connect reported them, in connection order.
class Proxy_book {
public:
    void add(Address _address) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only ip and port are copied into the Address, and the id is kept as the entry's own
        // string, so the entry does not depend on the library's record of the connection; a null
        // id is stored as the empty name.
        entries_.push_back({Address(_address.ip, _address.port), _address.id != nullptr ? _address.id : ""});
    }
    // Returns the name the connection had.
    std::string remove(Address _address) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            // Connections match on ip and port only, so the first entry with that pair is the one
            // removed.
            if (same_connection(it->address, _address)) {
                std::string name = std::move(it->name);
                entries_.erase(it);
                return name;
            }
        }
        // An unknown connection yields the empty name, the same as an unnamed proxy.
        return "";
    }
    std::string name_of(Address _address) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : entries_) {
            if (same_connection(entry.address, _address)) return entry.name;
        }
        return "";
    }
    // The earliest connection of that name, as the library itself picks it for callbacks.
    bool address_of(const std::string& _name, Address* _out_) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : entries_) {
            // Entries are in connection order, so the first match is the earliest connection of
            // that name.
            if (entry.name == _name) {
                *_out_ = entry.address;
                return true;
            }
        }
        // On failure *_out_ is left as it was.
        return false;
    }

private:
    struct Entry {
        Address address;  // id cleared: the name lives in `name`
        std::string name;
    };
    static bool same_connection(Address _a, Address _b) { return _a.ip == _b.ip && _a.port == _b.port; }

    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The sample stub, reporting connections and links as they come and go; everything else it
// does is the sample's (sample_stub.hh).
class Demo_stub : public Sample_stub {
public:
    explicit Demo_stub(Report& _report) : report_(_report) {}
    ~Demo_stub() override { stop(); }

    Proxy_book book;

private:
    void on_connect(Address _proxy_addr) override {
        Sample_stub::on_connect(_proxy_addr);
        // Booking the connection here is what lets Back_runner learn the proxy's name and address
        // later.
        book.add(_proxy_addr);
        report_.line("proxy \"%s\" connected from %s", _proxy_addr.id != nullptr ? _proxy_addr.id : "",
                     address_text(_proxy_addr).c_str());
    }
    // The name comes from the book: the id that on_disconnect receives points into the closed
    // connection's record, which the relay may already have released.
    void on_disconnect(Address _proxy_addr) override {
        Sample_stub::on_disconnect(_proxy_addr);
        const std::string name = book.remove(_proxy_addr);
        report_.line("proxy \"%s\" disconnected from %s", name.c_str(), address_text(_proxy_addr).c_str());
    }
    Error on_link(Address _proxy_addr, double _elapsed, double _limit) override {
        report_.line("link of event or command accepted from %s", address_text(_proxy_addr).c_str());
        // The sample's verdict goes back to the library unchanged; the line above is written
        // whatever it is.
        return Sample_stub::on_link(_proxy_addr, _elapsed, _limit);
    }
    Error on_link(Address _proxy_addr, bool _reliability, double _elapsed, double _limit) override {
        // _reliability true is a TCP link, false a multicast one.
        report_.line("link of information (%s) accepted from %s", _reliability ? "TCP" : "multicast",
                     address_text(_proxy_addr).c_str());
        return Sample_stub::on_link(_proxy_addr, _reliability, _elapsed, _limit);
    }
    void on_unlink(Address _proxy_addr, Error _err) override {
        report_.line("link of %s ended by the proxy's side: %s", address_text(_proxy_addr).c_str(),
                     get_err_str(_err));
        Sample_stub::on_unlink(_proxy_addr, _err);
    }

    Report& report_;
};

// Runs the stub's side of callback and signalback toward one proxy: each form, by name and by
// address, one exchange each.
class Back_runner {
public:
    Back_runner(Demo_stub& _stub, Report& _report) : stub_(_stub), report_(_report) {}

    // Backs requests of one code run one at a time, so one tally serves them all.
    Backs_verdict run(Address _proxy) {
        // The tally starts at zero on each run, so each backs request answers only for the
        // exchanges of that run.
        verdict_ = {0, 0};
        // The copy drops the id, so the library finds the proxy by ip and port alone.
        const Address by_address(_proxy.ip, _proxy.port);
        const std::string name = stub_.book.name_of(_proxy);
        report_.line("running callbacks and signalbacks toward proxy \"%s\" at %s", name.c_str(),
                     address_text(_proxy).c_str());
        run_callbacks(by_address, "by address");
        run_signalbacks(by_address, by_address, "by address");
        // Without a name the six by-name exchanges become skipped report lines, not failures.
        if (name.empty()) {
            skip_by_name("the proxy has no name (its URL has no \"name@\")");
        } else {
            report_.line(
                "by name: the library finds the proxy by its name, except for blocking and promise "
                "signalbacks, which take an address: there the stub looks the name up in its own book "
                "of on_connect addresses");
            // Zero ip and port with an id asks the library to find the connection by name; name
            // lives until run returns, after every use of by_name.
            const Address by_name(0, 0, name.c_str());
            run_callbacks(by_name, "by name");
            // The blocking and promise signalbacks get the address looked up in the book; the
            // delegated one gets by_name.
            run_signalbacks(booked_address(name), by_name, "by name");
        }
        return verdict_;
    }

private:
    // Blocking and promise signalbacks take an address only; the by-name forms of those two look
    // the name up in the stub's own book of connections.
    Address booked_address(const std::string& _name) {
        Address found;
        // A name missing from the book leaves found default-constructed, and the exchange is sent
        // to that.
        stub_.book.address_of(_name, &found);
        return found;
    }

    // Each by-name form is one exchange that could not run: the summary counts it as skipped.
    void skip_by_name(const std::string& _why) {
        for (const char* pattern : {"callback", "signalback"}) {
            for (const char* form : {"blocking", "promise", "delegated"})
                report_.exchange(
                    {pattern, std::string(form) + ", by name", QUOR_ERR_NONE_, true, 0, 0, 0, _why});
        }
    }

    void record(const Exchange& _exchange) {
        report_.exchange(_exchange);
        // verdict_ counts this run for the control call's answer; the Report keeps its own totals
        // across runs.
        ++verdict_.total;
        if (_exchange.succeeded()) ++verdict_.succeeded;
    }

    void run_callbacks(Address _to, const std::string& _target) {
        record(callback_awaited("blocking, " + _target, _to, false));
        record(callback_awaited("promise, " + _target, _to, true));
        record(callback_delegated("delegated, " + _target, _to));
    }

    void run_signalbacks(Address _booked, Address _to, const std::string& _target) {
        // The note marks only the by-name blocking and promise forms, which used the book instead
        // of the library's name lookup.
        const std::string lookup = _to.id != nullptr ? " (stub's book)" : "";
        record(signalback_blocking("blocking, " + _target + lookup, _booked));
        record(signalback_promise("promise, " + _target + lookup, _booked));
        record(signalback_delegated("delegated, " + _target, _to));
    }

    // Blocking: await_return right after async_callback. Promise: awaited on another thread.
    Exchange callback_awaited(const std::string& _form, Address _to, bool _elsewhere) {
        const std::string request = request_text("callback", _form);
        Promise_ promise =
            stub_.as_callback().async_callback(_to, request.data(), size_of(request), exchange_limit);
        char answer[max_answer_size];
        // In: the buffer's capacity; out: the bytes the answer filled.
        Pksize size = sizeof answer;
        double seconds = 0;
        auto await = [&] { return stub_.as_callback().await_return(promise, answer, &size, &seconds); };
        // The promise form awaits on a second thread, but get blocks until it is done, so both
        // forms finish before the next exchange starts.
        const Error error = _elsewhere ? on_another_thread(await) : await();
        // On failure nothing counts as received, and the comparison is made against an empty
        // answer.
        const Pksize received = error == QUOR_ERR_NONE_ ? size : 0;
        // The callback checks an echo: answer_ok holds only when the answer's bytes equal the
        // request.
        return {"callback",       _form,    error,  std::string(answer, received) == request,
                size_of(request), received, seconds};
    }

    Exchange callback_delegated(const std::string& _form, Address _to) {
        const std::string request = request_text("callback", _form);
        Msg_num num = 0;
        // Read before sending, so the reported time covers the whole exchange up to the answer's
        // arrival in its handler.
        const Clock sent = get_cpu_clock();
        Error error = stub_.as_callback().delegate_callback(&num, _to, request.data(), size_of(request),
                                                            exchange_limit);
        Sample_answer answer;
        // A failed send leaves answer default, so the send error is reported and the comparison is
        // against its empty bytes.
        if (error == QUOR_ERR_NONE_) error = await_delegated(stub_.callback_answers, num, &answer);
        return {"callback",
                _form,
                error,
                answer.bytes == request,
                size_of(request),
                size_of(answer.bytes),
                seconds_between(sent, answer)};
    }

    Exchange signalback_blocking(const std::string& _form, Address _to) {
        const std::string request = request_text("signalback", _form);
        double seconds = 0;
        const Error error =
            stub_.as_signalback().signalback(_to, request.data(), size_of(request), exchange_limit, &seconds);
        // A signalback returns no bytes: answer_ok is true and received 0, so success rests on the
        // error alone.
        return {"signalback", _form, error, true, size_of(request), 0, seconds};
    }

    Exchange signalback_promise(const std::string& _form, Address _to) {
        const std::string request = request_text("signalback", _form);
        Promise_ promise =
            stub_.as_signalback().async_signalback(_to, request.data(), size_of(request), exchange_limit);
        double seconds = 0;
        const Error error =
            on_another_thread([&] { return stub_.as_signalback().await_return(promise, &seconds); });
        return {"signalback", _form, error, true, size_of(request), 0, seconds};
    }

    Exchange signalback_delegated(const std::string& _form, Address _to) {
        const std::string request = request_text("signalback", _form);
        Msg_num num = 0;
        const Clock sent = get_cpu_clock();
        Error error = stub_.as_signalback().delegate_signalback(&num, _to, request.data(), size_of(request),
                                                                exchange_limit);
        Sample_answer answer;
        if (error == QUOR_ERR_NONE_) error = await_delegated(stub_.signalback_answers, num, &answer);
        return {"signalback", _form, error, true, size_of(request), 0, seconds_between(sent, answer)};
    }

    // A delegated answer that never comes is reported as the library reports a wait that ran out.
    static Error await_delegated(Sample_answers& _box, Msg_num _num, Sample_answer* _answer_) {
        // Waits one second beyond exchange_limit, the limit the request was sent with; when the
        // answer comes, its own error is the exchange's result.
        if (!_box.take(_num, exchange_limit + 1.0, _answer_)) return QUOR_ERR_LOCAL_TIMEOUT_;
        return _answer_->error;
    }

    Demo_stub& stub_;
    Report& report_;
    Backs_verdict verdict_{0, 0};
};

// Whether this host routes the limited broadcast anywhere: a UDP connect looks the route up
// without sending anything (and refuses a broadcast address without SO_BROADCAST).
bool limited_broadcast_routed() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A socket that cannot be made counts as no route.
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = QUOR_BROADCAST_IP_;
    to.sin_port = htons(9);
    const bool routed = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return routed;
}

// The proxy's control call (demo_protocol.hh): the stub acts toward the asking proxy and
// answers with the library's result.
class Control_request : public Stub_call {
public:
    // Stub is named in the initializer list though the class derives only from Stub_call, so Stub
    // is a virtual base that the most derived class must construct.
    Control_request(Demo_stub& _stub, Report& _report)
        : Stub(_stub),
          Stub_call(control_code, max_answer_size, _stub),
          stub_(_stub),
          runner_(_stub, _report) {}

private:
    Error on_call(Address _proxy_addr, const void* _in_buf_, Pksize _in_buf_size, void* _out_buf_,
                  Pksize* _out_buf_size_, double, double) override {
        const std::string request = text_of(_in_buf_, _in_buf_size);
        // The request is a verb, one space, then the payload: "notify hello" gives verb "notify"
        // and payload "hello"; with no space the whole text is the verb and the payload is empty.
        const size_t space = request.find(' ');
        const std::string verb = request.substr(0, space);
        const std::string payload = space == std::string::npos ? "" : request.substr(space + 1);
        std::string answer;
        // The proxy is passed by ip and port only, without its id.
        const Error error = act(verb, payload, Address(_proxy_addr.ip, _proxy_addr.port), &answer);
        // An answer too large for the caller's buffer replaces the action's result with
        // QUOR_ERR_TOO_BIG_SIZE_, though the action has already run.
        if (answer.size() > *_out_buf_size_) return QUOR_ERR_TOO_BIG_SIZE_;
        std::memcpy(_out_buf_, answer.data(), answer.size());
        *_out_buf_size_ = size_of(answer);
        return error;
    }

    Error act(const std::string& _verb, const std::string& _payload, Address _proxy, std::string* _answer_) {
        if (_verb == backs_verb) {
            const Backs_verdict verdict = runner_.run(_proxy);
            *_answer_ = std::to_string(verdict.succeeded) + "/" + std::to_string(verdict.total);
            return QUOR_ERR_NONE_;
        }
        if (_verb == notify_verb) return stub_.as_event().notify(_payload.data(), size_of(_payload));
        if (_verb == publish_verb) {
            const Error error = stub_.as_information().write(_payload.data(), size_of(_payload));
            *_answer_ =
                std::to_string(History(stub_.as_information().see_history(SAMPLE_HISTORY_SIZE_)).size());
            return error;
        }
        if (_verb == command_verb) {
            const Sample_arrival newest = stub_.commands.newest();
            const History kept = stub_.as_command().see_history(_proxy, SAMPLE_HISTORY_SIZE_);
            *_answer_ = std::to_string(stub_.commands.count()) + " " + std::to_string(int(newest.model)) +
                        " " + std::to_string(kept.size()) + " " + newest.bytes;
            return QUOR_ERR_NONE_;
        }
        if (_verb == links_verb) {
            *_answer_ = std::to_string(stub_.links.count()) + " " + std::to_string(stub_.unlinks.count());
            return QUOR_ERR_NONE_;
        }
        if (_verb == cast_verb)
            return stub_.as_datagram().cast(_proxy.ip, _payload.data(), size_of(_payload));
        if (_verb == broadcast_verb) {
            // With no route the stub answers no_route_answer with success, so the proxy can tell a
            // host without a broadcast route from a failed broadcast.
            if (!limited_broadcast_routed()) {
                *_answer_ = no_route_answer;
                return QUOR_ERR_NONE_;
            }
            return stub_.as_datagram().broadcast(_payload.data(), size_of(_payload));
        }
        // Any other verb is refused.
        return QUOR_ERR_NOT_SUPPORT_CODE_;
    }

    Demo_stub& stub_;
    Back_runner runner_;
};

// A non-zero number that fits a port names a port; anything else is a name.
bool parse_port(const std::string& _text, Port* _port_) {
    // Only digits count, so "+5000" or "5000x" is a name; "0" and "65536" fail the range check and
    // are names too.
    if (_text.empty() || _text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long value = std::strtoul(_text.c_str(), nullptr, 10);
    if (value == 0 || value > 65535) return false;
    *_port_ = static_cast<Port>(value);
    return true;
}

// Blocked before the library starts its threads, so that they inherit the mask and the signals
// reach the main thread's sigwait only.
sigset_t block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The mask applies to the calling thread; threads it creates later inherit it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

int wait_for_stop_signal(const sigset_t& _set) {
    int signal_number = 0;
    // A failed sigwait returns 0, and the stub stops as if a signal had come.
    if (sigwait(&_set, &signal_number) != 0) return 0;
    return signal_number;
}

Error start_stub(Demo_stub& _stub, const std::string& _name_or_port, Report& _report) {
    Port port = 0;
    const bool fixed_port = parse_port(_name_or_port, &port);
    // A null name starts an unnamed stub on the parsed port; with a name, port starts at 0 and
    // start writes back the port it took, which the line below reports.
    const Error error = _stub.start(fixed_port ? nullptr : _name_or_port.c_str(), &port);
    if (error != QUOR_ERR_NONE_) {
        _report.line("cannot start the stub \"%s\": %s", _name_or_port.c_str(), get_err_str(error));
        return error;
    }
    if (fixed_port) {
        _report.line("stub started, unnamed, on port %u", port);
    } else {
        _report.line("stub \"%s\" started on port %u", _name_or_port.c_str(), port);
    }
    _report.line(
        "serving the sample protocol (call %u, signal %u, callback %u, signalback %u, event %u, command %u, "
        "information %u, datagram %u), the demo's control call %u and the process's counters (code %u); "
        "SIGINT or SIGTERM stops it",
        sample_call, sample_signal, sample_callback, sample_signalback, sample_event, sample_command,
        sample_information, sample_datagram, control_code, QUOR_STATS_CODE_);
    return QUOR_ERR_NONE_;
}

void report_served(Demo_stub& _stub, Report& _report) {
    _report.line(
        "echoed %u calls; counted %u signals; mirrored %u commands (newest \"%s\"); accepted %u links, %u "
        "ended by a proxy's side",
        _stub.calls.count(), _stub.signals.count(), _stub.commands.count(),
        _stub.commands.newest().bytes.c_str(), _stub.links.count(), _stub.unlinks.count());
}

}  // namespace

int run_stub(const std::string& _name_or_port, std::FILE* _out) {
    Report report(_out);
    const sigset_t stop_signals = block_stop_signals();
    // The signals are blocked before initialize, so the library's threads start with the mask.
    initialize();
    bool started = false;
    {
        // The block destroys stats, control and stub, in that order, before finalize runs.
        Demo_stub stub(report);
        Control_request control(stub, report);
        // The process's counters, for "quor36 stats" (see quor_stats.hh).
        Stub_stats stats(stub);
        started = start_stub(stub, _name_or_port, report) == QUOR_ERR_NONE_;
        if (started) {
            const int signal_number = wait_for_stop_signal(stop_signals);
            report.line("%s received: stopping", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
            // Stopping first means the counts report_served reads are final.
            stub.stop();
            report_served(stub, report);
        }
    }
    finalize();
    report.line("library finalized");
    // The summary counts only exchanges the stub ran on request, so a stub asked for none reports
    // 0 of 0 and succeeds.
    const bool all_succeeded = report.summary();
    // Exit 1 when the stub never started or any exchange failed.
    return started && all_succeeded ? 0 : 1;
}

}  // namespace quor36_app
