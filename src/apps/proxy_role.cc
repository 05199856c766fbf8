#include "proxy_role.hh"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "demo_protocol.hh"
#include "report.hh"
#include "returns.hh"

namespace quor36_app {

namespace {

// A count that another thread can wait on, with a bound.
class Counter {
public:
    void add() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++value_;
        }
        changed_.notify_all();
    }
    unsigned value() {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    bool wait_for(unsigned _count, double _seconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(_seconds),
                                 [&] { return value_ >= _count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned value_ = 0;
};

// The proxy itself, with the patterns it initiates (call, signal) and the callback it answers
// built in; delegated answers land in the two boxes.
class Demo_proxy : public Proxy_call, public Proxy_signal, public Proxy_callback {
public:
    Demo_proxy()
        : Proxy_call(call_code), Proxy_signal(signal_code), Proxy_callback(callback_code, max_answer_size) {}

    Counter connections;
    Return_box call_returns;
    Return_box signal_returns;
    Counter callbacks_answered;

private:
    void on_connect() override { connections.add(); }
    void on_return(Msg_num _msg_num, Error _err, const void* _ret_data_, Pksize _ret_size, double) override {
        call_returns.put(_msg_num, {_err, text_of(_ret_data_, _ret_size)});
    }
    void on_return(Msg_num _msg_num, Error _err, double) override {
        signal_returns.put(_msg_num, {_err, ""});
    }
    Error on_callback(const void* _in_buf_, Pksize _in_buf_size, void* _out_buf_, Pksize* _out_buf_size_,
                      double, double) override {
        const std::string answer = proxy_answer_prefix + text_of(_in_buf_, _in_buf_size);
        if (answer.size() > *_out_buf_size_) return QUOR_ERR_TOO_BIG_SIZE_;
        std::memcpy(_out_buf_, answer.data(), answer.size());
        *_out_buf_size_ = size_of(answer);
        callbacks_answered.add();
        return QUOR_ERR_NONE_;
    }
};

// Signalbacks go through a check function, which the library offers on a signalback object
// built on an existing proxy.
class Checked_signalback : public Proxy_signalback {
public:
    explicit Checked_signalback(const Proxy& _proxy)
        : Proxy(_proxy), Proxy_signalback(signalback_code, _proxy, &check) {}

    Counter checked;
    Counter handled;

private:
    // Runs with the registry held: counts and decides, nothing more.
    static Error check(Proxy_signalback* _self, void* _data, Pksize _size, double, double) {
        static_cast<Checked_signalback*>(_self)->checked.add();
        return names_pattern(_data, _size, "signalback") ? QUOR_ERR_NONE_ : refused_request;
    }
    void on_signalback(const void*, Pksize, double) override { handled.add(); }
};

// A delegated answer that never comes is reported as the library reports a wait that ran out.
Error await_delegated(Return_box& _box, Msg_num _num, Returned* _answer_) {
    if (!_box.take(_num, exchange_limit + 1.0, _answer_)) return QUOR_ERR_LOCAL_TIMEOUT_;
    return _answer_->error;
}

// Blocking: await_return right after async_call. Promise: the promise is awaited on another thread.
Exchange call_awaited(Demo_proxy& _proxy, const std::string& _form, bool _elsewhere) {
    const std::string request = request_text("call", _form);
    Promise_ promise = _proxy.async_call(request.data(), size_of(request), exchange_limit);
    char answer[max_answer_size];
    Pksize size = sizeof answer;
    double seconds = 0;
    auto await = [&] { return _proxy.Proxy_call::await_return(promise, answer, &size, &seconds); };
    const Error error = _elsewhere ? on_another_thread(await) : await();
    const Pksize received = error == QUOR_ERR_NONE_ ? size : 0;
    return {"call",           _form,    error,  std::string(answer, received) == stub_answer_prefix + request,
            size_of(request), received, seconds};
}

Exchange call_delegated(Demo_proxy& _proxy) {
    const std::string request = request_text("call", "delegated");
    Msg_num num = 0;
    const auto sent = std::chrono::steady_clock::now();
    Error error = _proxy.delegate_call(&num, request.data(), size_of(request), exchange_limit);
    Returned answer;
    if (error == QUOR_ERR_NONE_) error = await_delegated(_proxy.call_returns, num, &answer);
    return {"call",
            "delegated",
            error,
            answer.bytes == stub_answer_prefix + request,
            size_of(request),
            size_of(answer.bytes),
            seconds_between(sent, answer)};
}

Exchange signal_blocking(Demo_proxy& _proxy) {
    const std::string request = request_text("signal", "blocking");
    double seconds = 0;
    const Error error = _proxy.signal(request.data(), size_of(request), exchange_limit, &seconds);
    return {"signal", "blocking", error, true, size_of(request), 0, seconds};
}

Exchange signal_promise(Demo_proxy& _proxy) {
    const std::string request = request_text("signal", "promise");
    Promise_ promise = _proxy.async_signal(request.data(), size_of(request), exchange_limit);
    double seconds = 0;
    const Error error =
        on_another_thread([&] { return _proxy.Proxy_signal::await_return(promise, &seconds); });
    return {"signal", "promise", error, true, size_of(request), 0, seconds};
}

Exchange signal_delegated(Demo_proxy& _proxy) {
    const std::string request = request_text("signal", "delegated");
    Msg_num num = 0;
    const auto sent = std::chrono::steady_clock::now();
    Error error = _proxy.delegate_signal(&num, request.data(), size_of(request), exchange_limit);
    Returned answer;
    if (error == QUOR_ERR_NONE_) error = await_delegated(_proxy.signal_returns, num, &answer);
    return {"signal", "delegated", error, true, size_of(request), 0, seconds_between(sent, answer)};
}

bool connect(Demo_proxy& _proxy, const std::string& _url, Report& _report) {
    const auto begin = std::chrono::steady_clock::now();
    const Error error = _proxy.start(_url.c_str());
    if (error != QUOR_ERR_NONE_) {
        _report.line("cannot start the proxy with \"%s\": %s", _url.c_str(), get_err_str(error));
        return false;
    }
    _report.line("proxy started with \"%s\"; waiting up to %.0f s for the connection", _url.c_str(),
                 connect_limit);
    if (!_proxy.connections.wait_for(1, connect_limit)) {
        _report.line("no connection within %.0f s", connect_limit);
        return false;
    }
    Address self, stub;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (_proxy.get_address(&self, &stub) == QUOR_ERR_NONE_) {
        _report.line("connected after %.2f s to stub \"%s\" at %s:%u (local port %u)", seconds,
                     stub.id != nullptr ? stub.id : "", inet_ntoa(stub.ip), stub.port, self.port);
    }
    return true;
}

// Asks the stub to run its callbacks and signalbacks toward this proxy; they are answered here
// by on_callback and the signalback check while this call waits.
bool request_backs(Proxy_call& _backs, Report& _report) {
    Promise_ promise = _backs.async_call(nullptr, 0, backs_limit);
    char answer[64];
    Pksize size = sizeof answer - 1;
    double seconds = 0;
    const Error error = _backs.await_return(promise, answer, &size, &seconds);
    Backs_verdict verdict{0, 0};
    if (error == QUOR_ERR_NONE_) {
        answer[size] = '\0';
        std::sscanf(answer, "%u/%u", &verdict.succeeded, &verdict.total);
    }
    _report.line(
        "asked the stub to run callbacks and signalbacks toward this proxy: %s, %u of %u succeeded "
        "(%.1f ms; the stub lists them)",
        get_err_str(error), verdict.succeeded, verdict.total, seconds * 1000.0);
    return error == QUOR_ERR_NONE_ && verdict.total > 0 && verdict.succeeded == verdict.total;
}

// Every accepted signalback is handed to on_signalback after its acknowledgement has left, so
// the count may lag behind the stub's verdict for a moment.
bool report_handlers(Demo_proxy& _proxy, Checked_signalback& _signalback, Report& _report) {
    const bool caught_up = _signalback.handled.wait_for(_signalback.checked.value(), exchange_limit);
    _report.line(
        "answered here: %u callbacks by on_callback, %u signalbacks checked, %u handled by on_signalback",
        _proxy.callbacks_answered.value(), _signalback.checked.value(), _signalback.handled.value());
    return caught_up;
}

bool exercise(Demo_proxy& _proxy, Checked_signalback& _signalback, Proxy_call& _backs,
              const std::string& _url, Report& _report) {
    if (!connect(_proxy, _url, _report)) return false;
    _report.exchange(call_awaited(_proxy, "blocking", false));
    _report.exchange(call_awaited(_proxy, "promise", true));
    _report.exchange(call_delegated(_proxy));
    _report.exchange(signal_blocking(_proxy));
    _report.exchange(signal_promise(_proxy));
    _report.exchange(signal_delegated(_proxy));
    const bool backs_ok = request_backs(_backs, _report);
    const bool handlers_ok = report_handlers(_proxy, _signalback, _report);
    return backs_ok && handlers_ok;
}

}  // namespace

int run_proxy(const std::string& _url, std::FILE* _out) {
    Report report(_out);
    initialize();
    bool ok = false;
    {
        Demo_proxy proxy;
        Checked_signalback signalback(proxy);
        Proxy_call backs(backs_code, proxy);
        ok = exercise(proxy, signalback, backs, _url, report);
        proxy.stop();
    }
    finalize();
    report.line("library finalized");
    const bool all_succeeded = report.summary();
    return ok && all_succeeded ? 0 : 1;
}

}  // namespace quor36_app
