#include "stub_role.hh"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "demo_protocol.hh"
#include "report.hh"
#include "returns.hh"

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
        entries_.push_back({Address(_address.ip, _address.port), _address.id != nullptr ? _address.id : ""});
    }
    // Returns the name the connection had.
    std::string remove(Address _address) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (same_connection(it->address, _address)) {
                std::string name = std::move(it->name);
                entries_.erase(it);
                return name;
            }
        }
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
            if (entry.name == _name) {
                *_out_ = entry.address;
                return true;
            }
        }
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

// The stub itself, with the patterns it answers (call) and those it initiates (callback,
// signalback) built in; their delegated answers land in the two boxes.
class Demo_stub : public Stub_call, public Stub_callback, public Stub_signalback {
public:
    explicit Demo_stub(Report& _report)
        : Stub_call(call_code, max_answer_size),
          Stub_callback(callback_code),
          Stub_signalback(signalback_code),
          report_(_report) {}

    Proxy_book book;
    Return_box callback_returns;
    Return_box signalback_returns;
    std::atomic<unsigned> calls_answered{0};

private:
    void on_connect(Address _proxy_addr) override {
        book.add(_proxy_addr);
        report_.line("proxy \"%s\" connected from %s", _proxy_addr.id != nullptr ? _proxy_addr.id : "",
                     address_text(_proxy_addr).c_str());
    }
    // The name comes from the book: the id that on_disconnect receives points into the closed
    // connection's record, which the relay may already have released.
    void on_disconnect(Address _proxy_addr) override {
        const std::string name = book.remove(_proxy_addr);
        report_.line("proxy \"%s\" disconnected from %s", name.c_str(), address_text(_proxy_addr).c_str());
    }
    Error on_call(Address, const void* _in_buf_, Pksize _in_buf_size, void* _out_buf_, Pksize* _out_buf_size_,
                  double, double) override {
        const std::string answer = stub_answer_prefix + text_of(_in_buf_, _in_buf_size);
        if (answer.size() > *_out_buf_size_) return QUOR_ERR_TOO_BIG_SIZE_;
        std::memcpy(_out_buf_, answer.data(), answer.size());
        *_out_buf_size_ = static_cast<Pksize>(answer.size());
        ++calls_answered;
        return QUOR_ERR_NONE_;
    }
    void on_return(Msg_num _msg_num, Address, Error _err, const void* _ret_data_, Pksize _ret_size,
                   double) override {
        callback_returns.put(_msg_num, {_err, text_of(_ret_data_, _ret_size)});
    }
    void on_return(Msg_num _msg_num, Address, Error _err, double) override {
        signalback_returns.put(_msg_num, {_err, ""});
    }

    Report& report_;
};

// Signals go through a check function, which the library offers on a signal object built on
// an existing stub.
class Checked_signal : public Stub_signal {
public:
    explicit Checked_signal(const Stub& _stub) : Stub(_stub), Stub_signal(signal_code, _stub, &check) {}

    std::atomic<unsigned> checked{0};
    std::atomic<unsigned> refused{0};
    std::atomic<unsigned> handled{0};

private:
    // Runs with the registry held: counts and decides, nothing more.
    static Error check(Stub_signal* _self, Address, void* _data, Pksize _size, double, double) {
        auto* self = static_cast<Checked_signal*>(_self);
        ++self->checked;
        if (names_pattern(_data, _size, "signal")) return QUOR_ERR_NONE_;
        ++self->refused;
        return refused_request;
    }
    void on_signal(Address, const void*, Pksize, double) override { ++handled; }
};

// Runs the stub's side of callback and signalback toward one proxy: each form, by name and by
// address, one exchange each.
class Back_runner {
public:
    Back_runner(Demo_stub& _stub, Report& _report) : stub_(_stub), report_(_report) {}

    // Backs requests of one code run one at a time, so one tally serves them all.
    Backs_verdict run(Address _proxy) {
        verdict_ = {0, 0};
        const Address by_address(_proxy.ip, _proxy.port);
        const std::string name = stub_.book.name_of(_proxy);
        report_.line("running callbacks and signalbacks toward proxy \"%s\" at %s", name.c_str(),
                     address_text(_proxy).c_str());
        run_callbacks(by_address, "by address");
        run_signalbacks(by_address, by_address, "by address");
        if (name.empty()) {
            report_.line("the proxy has no name (its URL has no \"name@\"): the by-name forms are skipped");
        } else {
            report_.line(
                "by name: the library finds the proxy by its name, except for blocking and promise "
                "signalbacks, which take an address: there the stub looks the name up in its own book "
                "of on_connect addresses");
            const Address by_name(0, 0, name.c_str());
            run_callbacks(by_name, "by name");
            run_signalbacks(booked_address(name), by_name, "by name");
        }
        return verdict_;
    }

private:
    // Blocking and promise signalbacks take an address only; the by-name forms of those two look
    // the name up in the stub's own book of connections.
    Address booked_address(const std::string& _name) {
        Address found;
        stub_.book.address_of(_name, &found);
        return found;
    }

    void record(const Exchange& _exchange) {
        report_.exchange(_exchange);
        ++verdict_.total;
        if (_exchange.succeeded()) ++verdict_.succeeded;
    }

    void run_callbacks(Address _to, const std::string& _target) {
        record(callback_awaited("blocking, " + _target, _to, false));
        record(callback_awaited("promise, " + _target, _to, true));
        record(callback_delegated("delegated, " + _target, _to));
    }

    void run_signalbacks(Address _booked, Address _to, const std::string& _target) {
        const std::string lookup = _to.id != nullptr ? " (stub's book)" : "";
        record(signalback_blocking("blocking, " + _target + lookup, _booked));
        record(signalback_promise("promise, " + _target + lookup, _booked));
        record(signalback_delegated("delegated, " + _target, _to));
    }

    // Blocking: await_return right after async_callback. Promise: awaited on another thread.
    Exchange callback_awaited(const std::string& _form, Address _to, bool _elsewhere) {
        const std::string request = request_text("callback", _form);
        Promise_ promise = stub_.async_callback(_to, request.data(), size_of(request), exchange_limit);
        char answer[max_answer_size];
        Pksize size = sizeof answer;
        double seconds = 0;
        auto await = [&] { return stub_.Stub_callback::await_return(promise, answer, &size, &seconds); };
        const Error error = _elsewhere ? on_another_thread(await) : await();
        const Pksize received = error == QUOR_ERR_NONE_ ? size : 0;
        return {"callback",
                _form,
                error,
                std::string(answer, received) == proxy_answer_prefix + request,
                size_of(request),
                received,
                seconds};
    }

    Exchange callback_delegated(const std::string& _form, Address _to) {
        const std::string request = request_text("callback", _form);
        Msg_num num = 0;
        const auto sent = std::chrono::steady_clock::now();
        Error error = stub_.delegate_callback(&num, _to, request.data(), size_of(request), exchange_limit);
        Returned answer;
        if (error == QUOR_ERR_NONE_) error = await_delegated(stub_.callback_returns, num, &answer);
        return {"callback",
                _form,
                error,
                answer.bytes == proxy_answer_prefix + request,
                size_of(request),
                size_of(answer.bytes),
                seconds_between(sent, answer)};
    }

    Exchange signalback_blocking(const std::string& _form, Address _to) {
        const std::string request = request_text("signalback", _form);
        double seconds = 0;
        const Error error = stub_.signalback(_to, request.data(), size_of(request), exchange_limit, &seconds);
        return {"signalback", _form, error, true, size_of(request), 0, seconds};
    }

    Exchange signalback_promise(const std::string& _form, Address _to) {
        const std::string request = request_text("signalback", _form);
        Promise_ promise = stub_.async_signalback(_to, request.data(), size_of(request), exchange_limit);
        double seconds = 0;
        const Error error =
            on_another_thread([&] { return stub_.Stub_signalback::await_return(promise, &seconds); });
        return {"signalback", _form, error, true, size_of(request), 0, seconds};
    }

    Exchange signalback_delegated(const std::string& _form, Address _to) {
        const std::string request = request_text("signalback", _form);
        Msg_num num = 0;
        const auto sent = std::chrono::steady_clock::now();
        Error error = stub_.delegate_signalback(&num, _to, request.data(), size_of(request), exchange_limit);
        Returned answer;
        if (error == QUOR_ERR_NONE_) error = await_delegated(stub_.signalback_returns, num, &answer);
        return {"signalback", _form, error, true, size_of(request), 0, seconds_between(sent, answer)};
    }

    // A delegated answer that never comes is reported as the library reports a wait that ran out.
    static Error await_delegated(Return_box& _box, Msg_num _num, Returned* _answer_) {
        if (!_box.take(_num, exchange_limit + 1.0, _answer_)) return QUOR_ERR_LOCAL_TIMEOUT_;
        return _answer_->error;
    }

    Demo_stub& stub_;
    Report& report_;
    Backs_verdict verdict_{0, 0};
};

// The proxy's request to run the backs; answers "succeeded/total".
class Backs_request : public Stub_call {
public:
    Backs_request(Demo_stub& _stub, Report& _report)
        : Stub(_stub), Stub_call(backs_code, max_answer_size, _stub), runner_(_stub, _report) {}

private:
    Error on_call(Address _proxy_addr, const void*, Pksize, void* _out_buf_, Pksize* _out_buf_size_, double,
                  double) override {
        const Backs_verdict verdict = runner_.run(_proxy_addr);
        const int written = std::snprintf(static_cast<char*>(_out_buf_), *_out_buf_size_, "%u/%u",
                                          verdict.succeeded, verdict.total);
        *_out_buf_size_ = static_cast<Pksize>(written);
        return QUOR_ERR_NONE_;
    }

    Back_runner runner_;
};

// A non-zero number that fits a port names a port; anything else is a name.
bool parse_port(const std::string& _text, Port* _port_) {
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
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

int wait_for_stop_signal(const sigset_t& _set) {
    int signal_number = 0;
    if (sigwait(&_set, &signal_number) != 0) return 0;
    return signal_number;
}

Error start_stub(Demo_stub& _stub, const std::string& _name_or_port, Report& _report) {
    Port port = 0;
    const bool fixed_port = parse_port(_name_or_port, &port);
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
        "serving call %u, signal %u (with a check function), and on request %u it runs callback %u "
        "and signalback %u toward the asking proxy; SIGINT or SIGTERM stops it",
        call_code, signal_code, backs_code, callback_code, signalback_code);
    return QUOR_ERR_NONE_;
}

void report_served(Demo_stub& _stub, Checked_signal& _signal, Report& _report) {
    _report.line("answered %u calls; checked %u signals (%u refused), %u handled by on_signal",
                 _stub.calls_answered.load(), _signal.checked.load(), _signal.refused.load(),
                 _signal.handled.load());
}

}  // namespace

int run_stub(const std::string& _name_or_port, std::FILE* _out) {
    Report report(_out);
    const sigset_t stop_signals = block_stop_signals();
    initialize();
    bool started = false;
    {
        Demo_stub stub(report);
        Checked_signal signal(stub);
        Backs_request backs(stub, report);
        started = start_stub(stub, _name_or_port, report) == QUOR_ERR_NONE_;
        if (started) {
            const int signal_number = wait_for_stop_signal(stop_signals);
            report.line("%s received: stopping", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
            stub.stop();
            report_served(stub, signal, report);
        }
    }
    finalize();
    report.line("library finalized");
    const bool all_succeeded = report.summary();
    return started && all_succeeded ? 0 : 1;
}

}  // namespace quor36_app
