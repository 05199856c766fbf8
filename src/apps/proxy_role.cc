/*
 * Runs the demo's proxy side. It starts a sample proxy on the given URL, waits for its connection,
 * and walks each pattern, recording every exchange in a Report: calls, signals, the stub's
 * callbacks and signalbacks, events, commands, information over TCP and multicast, and datagrams.
 * Control sends the demo's text verbs to the stub through the same proxy, and its poll waits for
 * effects the stub handles on its own threads. Each pattern's link precedes its uses and its
 * unlink. run_proxy stops the proxy and finalizes the library before printing the summary.
 */
#include "proxy_role.hh"

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include <Quor36/Sample/sample_proxy.hh>

#include "demo_protocol.hh"
#include "report.hh"

namespace quor36_app {

namespace {

using Steady = std::chrono::steady_clock;

// Steady clock, so changes to the system time do not distort the seconds reported for steps timed
// on this side.
double seconds_since(Steady::time_point _begin) {
    return std::chrono::duration<double>(Steady::now() - _begin).count();
}

// The demo's control call to the stub (demo_protocol.hh), on the sample proxy's connection.
class Control {
public:
    // One Proxy_call on control_code, reused for every verb.
    explicit Control(Sample_proxy& _proxy) : call_(control_code, _proxy) {}

    // Sends "verb payload" and waits for the answer; the stub's error, or the call's own.
    Error ask(const std::string& _verb, const std::string& _payload, std::string* _answer_,
              double _limit = exchange_limit) {
        // An empty payload sends the bare verb, e.g. "links"; otherwise "notify TEXT".
        const std::string request = _payload.empty() ? _verb : _verb + " " + _payload;
        char answer[max_answer_size];
        Pksize size = sizeof answer;
        // async_call followed at once by await_return makes the call blocking; size goes in as the
        // buffer's 256 bytes and comes back as the answer's length, and on any error *_answer_ is
        // emptied.
        const Error error = call_.await_return(call_.async_call(request.data(), size_of(request), _limit),
                                               answer, &size, nullptr);
        *_answer_ = error == QUOR_ERR_NONE_ ? std::string(answer, size) : std::string();
        return error;
    }

    // Asks again until _accept takes the answer or _seconds pass; true when it took one. Used
    // to see the effect of something the stub handles on its own threads.
    bool poll(const std::string& _verb, const std::function<bool(const std::string&)>& _accept,
              double _seconds) {
        // Asks at least once even when _seconds is zero, pausing 20 ms between tries; a failed ask
        // counts as a rejected answer, not as the end of polling.
        const auto deadline = Steady::now() + std::chrono::duration<double>(_seconds);
        do {
            std::string answer;
            if (ask(_verb, "", &answer) == QUOR_ERR_NONE_ && _accept(answer)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (Steady::now() < deadline);
        return false;
    }

private:
    Proxy_call call_;
};

// The stub's answer to the links verb: links accepted, and links ended by a proxy's side.
struct Link_counts {
    unsigned accepted = 0;
    unsigned ended = 0;
};

// Fields sscanf cannot read stay 0, so an empty answer from a failed ask parses as 0 accepted, 0
// ended.
Link_counts parse_links(const std::string& _answer) {
    Link_counts counts;
    std::sscanf(_answer.c_str(), "%u %u", &counts.accepted, &counts.ended);
    return counts;
}

// The stub's answer to the command verb (demo_protocol.hh).
struct Mirror {
    unsigned count = 0;
    int model = -1;
    unsigned kept = 0;
    std::string bytes;
};

// %n records how far the three numbers and the spaces after them reach; the rest of the answer,
// inner spaces included, is the mirrored text. "2 0 2 command on post request" gives count 2,
// model 0, kept 2 and bytes "command on post request"; fewer than three numbers leaves bytes
// empty.
Mirror parse_mirror(const std::string& _answer) {
    Mirror mirror;
    int consumed = 0;
    if (std::sscanf(_answer.c_str(), "%u %d %u %n", &mirror.count, &mirror.model, &mirror.kept, &consumed) >=
        3)
        mirror.bytes = _answer.substr(static_cast<size_t>(consumed));
    return mirror;
}

// The three ways to ask for a link, on the pattern at hand.
struct Link_forms {
    // A pattern without a delegated link leaves delegate_link null; link() calls it only for a
    // form containing "delegated".
    std::function<Promise_()> async_link;
    std::function<Error(Promise_, double*)> await_link;
    std::function<Error(Msg_num*)> delegate_link;
    std::function<void()> unlink;
};

// Holds the proxy, control and report by reference, so all three must outlive it; stub_history_
// carries the stub's count from publish to information_history.
class Proxy_runner {
public:
    Proxy_runner(Sample_proxy& _proxy, Control& _control, Report& _report)
        : proxy_(_proxy), control_(_control), report_(_report) {}

    // start only begins connecting: success needs the connections counter to reach 1 within
    // connect_limit. The address line appears only when get_address succeeds, and its failure does
    // not fail the connection.
    bool connect(const std::string& _url) {
        const auto begin = Steady::now();
        const Error error = proxy_.start(_url.c_str());
        if (error != QUOR_ERR_NONE_) {
            report_.line("cannot start the proxy with \"%s\": %s", _url.c_str(), get_err_str(error));
            return false;
        }
        report_.line("proxy started with \"%s\"; waiting up to %.0f s for the connection", _url.c_str(),
                     connect_limit);
        if (!proxy_.connections.wait_for(1, connect_limit)) {
            report_.line("no connection within %.0f s", connect_limit);
            return false;
        }
        Address self, stub;
        if (proxy_.get_address(&self, &stub) == QUOR_ERR_NONE_) {
            report_.line("connected after %.2f s to stub \"%s\" at %s:%u (local port %u)",
                         seconds_since(begin), stub.id != nullptr ? stub.id : "", inet_ntoa(stub.ip),
                         stub.port, self.port);
        }
        return true;
    }

    // Six exchanges on the call and signal patterns, each reported whatever its outcome; the
    // signal forms have no answer bytes to compare.
    void requests() {
        report_.exchange(call_awaited("blocking", false));
        report_.exchange(call_awaited("promise", true));
        report_.exchange(call_delegated());
        report_.exchange(signal_blocking());
        report_.exchange(signal_promise());
        report_.exchange(signal_delegated());
    }

    // Asks the stub to run its callbacks and signalbacks toward this proxy; the sample proxy
    // answers them while this call waits. The stub reports each exchange; here the verdict, and
    // the handlers' counts: half of the stub's exchanges are callbacks, half signalbacks.
    // Every accepted signalback reaches on_signalback after its acknowledgement has left, so
    // that count may lag behind the stub's verdict for a moment.
    bool backs() {
        const auto begin = Steady::now();
        std::string answer;
        // The long limit, because the stub runs all its exchanges inside this one call.
        const Error error = control_.ask(backs_verb, "", &answer, backs_limit);
        Backs_verdict verdict{0, 0};
        // On error the answer is empty and the verdict stays 0/0, which fails the result through
        // total > 0.
        std::sscanf(answer.c_str(), "%u/%u", &verdict.succeeded, &verdict.total);
        const double seconds = seconds_since(begin);
        // Half the total for each handler: 12 exchanges mean 6 callbacks and 6 signalbacks must be
        // counted here, each wait bounded by exchange_limit.
        const unsigned each = verdict.total / 2;
        const bool handled = proxy_.callbacks.wait_for(each, exchange_limit) &&
                             proxy_.signalbacks.wait_for(each, exchange_limit);
        report_.line(
            "asked the stub to run callbacks and signalbacks toward this proxy: %s, %u of %u succeeded "
            "(%.1f ms; the stub lists them); answered here: %u callbacks echoed, %u signalbacks counted",
            get_err_str(error), verdict.succeeded, verdict.total, seconds * 1000.0, proxy_.callbacks.count(),
            proxy_.signalbacks.count());
        return error == QUOR_ERR_NONE_ && verdict.total > 0 && verdict.succeeded == verdict.total && handled;
    }

    // A failed link is reported and the next form is tried; notify and unlink run only after a
    // successful link.
    void event() {
        Proxy_event& event = proxy_.as_event();
        const Link_forms forms{[&] { return event.async_link(exchange_limit); },
                               [&](Promise_ _p, double* _t) { return event.await_link_return(_p, _t); },
                               [&](Msg_num* _num) { return event.delegate_link(_num, exchange_limit); },
                               [&] { event.unlink(); }};
        for (const char* form : {"blocking", "promise", "delegated"}) {
            const Exchange linked = link("event", form, forms);
            report_.exchange(linked);
            if (!linked.succeeded()) continue;
            report_.exchange(notify(std::string("notify after ") + form + " link"));
            report_.exchange(unlink("event", std::string("unlink after ") + form + " link", forms));
        }
    }

    // Command has no delegated link, so only the blocking form runs; after a failed link nothing
    // else of the pattern runs.
    void command() {
        Proxy_command& command = proxy_.as_command();
        const Link_forms forms{[&] { return command.async_link(exchange_limit); },
                               [&](Promise_ _p, double* _t) { return command.await_link_return(_p, _t); },
                               nullptr, [&] { command.unlink(); }};
        const Exchange linked = link("command", "blocking", forms);
        report_.exchange(linked);
        if (!linked.succeeded()) return;
        report_.exchange(command_on_post());
        report_.exchange(command_on_timer());
        report_.exchange(command_history());
        report_.exchange(unlink("command", "unlink", forms));
    }

    // Links over TCP (true as async_link's first argument) before publish, read and the histories;
    // the multicast part runs afterwards whether or not the TCP link succeeded.
    void information() {
        Proxy_information& information = proxy_.as_information();
        const Link_forms tcp{[&] { return information.async_link(true, exchange_limit); },
                             [&](Promise_ _p, double* _t) { return information.await_link_return(_p, _t); },
                             nullptr, [&] { information.unlink(); }};
        const Exchange linked = link("information", "TCP, blocking", tcp);
        report_.exchange(linked);
        if (linked.succeeded()) {
            report_.exchange(publish("post over TCP"));
            report_.exchange(information_read());
            report_.exchange(information_history());
            report_.exchange(unlink("information", "unlink (TCP)", tcp));
        }
        information_multicast();
    }

    // Datagrams need no link: the stub sends them on request, and the proxy's datagrams counter
    // shows their arrival.
    void datagram() {
        report_.exchange(datagram_to(cast_verb, "cast to this proxy's host"));
        report_.exchange(datagram_to(broadcast_verb, "broadcast"));
    }

    // Every accepted signalback reaches on_signalback after its acknowledgement has left, so the
    // count may lag behind the stub's verdict for a moment.
    bool handlers_caught_up() {
        return proxy_.signalbacks.wait_for(proxy_.signalbacks.count(), exchange_limit);
    }

private:
    // Blocking: await_return right after async_call. Promise: awaited on another thread.
    Exchange call_awaited(const std::string& _form, bool _elsewhere) {
        const std::string request = request_text("call", _form);
        Promise_ promise = proxy_.as_call().async_call(request.data(), size_of(request), exchange_limit);
        char answer[max_answer_size];
        Pksize size = sizeof answer;
        double seconds = 0;
        // The lambda captures promise, buffer and size by reference; on_another_thread waits for
        // its thread to finish, so these locals outlive it.
        auto await = [&] { return proxy_.as_call().await_return(promise, answer, &size, &seconds); };
        const Error error = _elsewhere ? on_another_thread(await) : await();
        // On error 0 bytes count as received, so the comparison with the request fails.
        const Pksize received = error == QUOR_ERR_NONE_ ? size : 0;
        return {"call",           _form,    error,  std::string(answer, received) == request,
                size_of(request), received, seconds};
    }

    Exchange call_delegated() {
        const std::string request = request_text("call", "delegated");
        Msg_num num = 0;
        // The clock is read before delegate_call, so seconds_between covers the whole exchange up
        // to the handler's arrival.
        const Clock sent = get_cpu_clock();
        Error error = proxy_.as_call().delegate_call(&num, request.data(), size_of(request), exchange_limit);
        Sample_answer answer;
        // Only a delegate_call without error has an answer to wait for in call_answers.
        if (error == QUOR_ERR_NONE_) error = await_delegated(proxy_.call_answers, num, &answer);
        return {"call",
                "delegated",
                error,
                answer.bytes == request,
                size_of(request),
                size_of(answer.bytes),
                seconds_between(sent, answer)};
    }

    Exchange signal_blocking() {
        const std::string request = request_text("signal", "blocking");
        double seconds = 0;
        const Error error =
            proxy_.as_signal().signal(request.data(), size_of(request), exchange_limit, &seconds);
        // A signal returns no bytes: the answer check is passed as true and received as 0, leaving
        // the error to decide.
        return {"signal", "blocking", error, true, size_of(request), 0, seconds};
    }

    Exchange signal_promise() {
        const std::string request = request_text("signal", "promise");
        Promise_ promise = proxy_.as_signal().async_signal(request.data(), size_of(request), exchange_limit);
        double seconds = 0;
        // Sent on this thread, awaited on another, as the promise form allows.
        const Error error =
            on_another_thread([&] { return proxy_.as_signal().await_return(promise, &seconds); });
        return {"signal", "promise", error, true, size_of(request), 0, seconds};
    }

    Exchange signal_delegated() {
        const std::string request = request_text("signal", "delegated");
        Msg_num num = 0;
        const Clock sent = get_cpu_clock();
        Error error =
            proxy_.as_signal().delegate_signal(&num, request.data(), size_of(request), exchange_limit);
        Sample_answer answer;
        if (error == QUOR_ERR_NONE_) error = await_delegated(proxy_.signal_answers, num, &answer);
        return {"signal", "delegated", error, true, size_of(request), 0, seconds_between(sent, answer)};
    }

    // Blocking: await right after asking. Promise: awaited on another thread. Delegated: the
    // answer comes to on_link.
    Exchange link(const std::string& _pattern, const std::string& _form, const Link_forms& _forms) {
        double seconds = 0;
        Error error = QUOR_ERR_NONE_;
        // The form text picks the path: "delegated" uses delegate_link and link_answers, "promise"
        // awaits on another thread, anything else blocks right after asking.
        if (_form.find("delegated") != std::string::npos) {
            Msg_num num = 0;
            const Clock sent = get_cpu_clock();
            error = _forms.delegate_link(&num);
            Sample_answer answer;
            if (error == QUOR_ERR_NONE_) error = await_delegated(proxy_.link_answers, num, &answer);
            seconds = seconds_between(sent, answer);
        } else {
            Promise_ promise = _forms.async_link();
            auto await = [&] { return _forms.await_link(promise, &seconds); };
            error = _form.find("promise") != std::string::npos ? on_another_thread(await) : await();
        }
        // Links carry no payload, so both sizes are 0 and the answer check is passed as true.
        return {_pattern, "link, " + _form, error, true, 0, 0, seconds};
    }

    // The stub's on_unlink must have run before the next link of the same pattern: both travel
    // on one connection, but the stub handles them on its own threads.
    Exchange unlink(const std::string& _pattern, const std::string& _form, const Link_forms& _forms) {
        const auto begin = Steady::now();
        std::string answer;
        // The stub's ended count before unlinking is the baseline; the unlink counts as seen once
        // the count rises above it.
        Error error = control_.ask(links_verb, "", &answer);
        const unsigned ended = parse_links(answer).ended;
        bool seen = false;
        if (error == QUOR_ERR_NONE_) {
            // unlink runs only if the baseline was read; success is the stub's count growing
            // within exchange_limit, not the unlink call itself.
            _forms.unlink();
            seen = control_.poll(
                links_verb, [&](const std::string& _a) { return parse_links(_a).ended > ended; },
                exchange_limit);
        }
        return {_pattern, _form, error, seen, 0, 0, seconds_since(begin)};
    }

    Exchange notify(const std::string& _form) {
        const std::string text = request_text("event", _form);
        // The events counter before the ask is the baseline; newest() is read only after at least
        // one more event has arrived.
        const unsigned before = proxy_.events.count();
        const auto begin = Steady::now();
        std::string answer;
        const Error error = control_.ask(notify_verb, text, &answer);
        const bool arrived = error == QUOR_ERR_NONE_ && proxy_.events.wait_for(before + 1, exchange_limit);
        const std::string got = arrived ? proxy_.events.newest().bytes : "";
        return {"event", _form, error, got == text, size_of(text), size_of(got), seconds_since(begin)};
    }

    // The stub sees the data: its mirror (the sample stub's on_sync) holds the bytes, and says
    // how they were sent.
    Exchange command_on_post() {
        const std::string text = request_text("command", "on post");
        const auto begin = Steady::now();
        // The post model is set before writing; the poll accepts only a mirror whose bytes and
        // model both match.
        proxy_.as_command().set_sync_model(true, on_post, 0);
        const Error error = proxy_.as_command().write(text.data(), size_of(text));
        const bool mirrored = error == QUOR_ERR_NONE_ && control_.poll(
                                                             command_verb,
                                                             [&](const std::string& _a) {
                                                                 const Mirror m = parse_mirror(_a);
                                                                 return m.bytes == text && m.model == on_post;
                                                             },
                                                             exchange_limit);
        return {"command",
                "on post, mirrored by the stub",
                error,
                mirrored,
                size_of(text),
                mirrored ? size_of(text) : 0,
                seconds_since(begin)};
    }

    // The periodic sender resends the command; the stub must see several of its sends.
    Exchange command_on_timer() {
        const std::string text = request_text("command", "on timer");
        const auto begin = Steady::now();
        std::string answer;
        // The mirror count before the timer write: success needs at least timer_sends more, e.g. a
        // count of 1 before needs 4 with the on-timer text and model.
        Error error = control_.ask(command_verb, "", &answer);
        const unsigned before = parse_mirror(answer).count;
        proxy_.as_command().set_sync_model(true, on_timer, command_interval);
        if (error == QUOR_ERR_NONE_) error = proxy_.as_command().write(text.data(), size_of(text));
        const bool mirrored = error == QUOR_ERR_NONE_ && control_.poll(
                                                             command_verb,
                                                             [&](const std::string& _a) {
                                                                 const Mirror m = parse_mirror(_a);
                                                                 return m.bytes == text &&
                                                                        m.model == on_timer &&
                                                                        m.count >= before + timer_sends;
                                                             },
                                                             exchange_limit);
        // Switches back to the post model whatever the result, so later steps run as after
        // command_on_post.
        proxy_.as_command().set_sync_model(true, on_post, 0);
        return {"command",
                "on timer, mirrored by the stub",
                error,
                mirrored,
                size_of(text),
                mirrored ? size_of(text) : 0,
                seconds_since(begin)};
    }

    // The proxy keeps what it sent, the stub what it received from this proxy.
    Exchange command_history() {
        const auto begin = Steady::now();
        // Element 0 is taken as the newest send, which must be the on-timer text written last.
        const History sent = proxy_.as_command().see_history(SAMPLE_HISTORY_SIZE_);
        const std::string newest = sent.empty() ? "" : text_of(sent[0].buffer_, sent[0].size);
        std::string answer;
        const Error error = control_.ask(command_verb, "", &answer);
        const Mirror mirror = parse_mirror(answer);
        report_.line(
            "command histories: the proxy kept %zu sends (newest \"%s\"), the stub %u from this proxy",
            sent.size(), newest.c_str(), mirror.kept);
        const bool ok = !sent.empty() && newest == request_text("command", "on timer") && mirror.kept > 0;
        return {"command", "history, both sides", error, ok, 0, size_of(newest), seconds_since(begin)};
    }

    Exchange publish(const std::string& _form) {
        const std::string text = request_text("information", _form);
        const unsigned before = proxy_.informations.count();
        const auto begin = Steady::now();
        std::string answer;
        const Error error = control_.ask(publish_verb, text, &answer);
        // strtoul reads the leading H of the answer; an empty answer gives 0, which
        // information_history then counts as failure.
        stub_history_ = static_cast<unsigned>(std::strtoul(answer.c_str(), nullptr, 10));
        const bool arrived =
            error == QUOR_ERR_NONE_ && proxy_.informations.wait_for(before + 1, exchange_limit);
        const std::string got = arrived ? proxy_.informations.newest().bytes : "";
        return {"information", _form, error, got == text, size_of(text), size_of(got), seconds_since(begin)};
    }

    Exchange information_read() {
        const std::string expected = request_text("information", "post over TCP");
        const auto begin = Steady::now();
        char data[max_answer_size];
        Pksize size = sizeof data;
        // read must return the text of the TCP publish made just before.
        const Error error = proxy_.as_information().read(data, &size);
        const std::string got = error == QUOR_ERR_NONE_ ? std::string(data, size) : "";
        return {"information", "read", error, got == expected, 0, size_of(got), seconds_since(begin)};
    }

    Exchange information_history() {
        const auto begin = Steady::now();
        const History received = proxy_.as_information().see_history(SAMPLE_HISTORY_SIZE_);
        const std::string newest = received.empty() ? "" : text_of(received[0].buffer_, received[0].size);
        report_.line("information histories: the proxy kept %zu (newest \"%s\"), the stub %u publications",
                     received.size(), newest.c_str(), stub_history_);
        const bool ok = newest == request_text("information", "post over TCP") && stub_history_ > 0;
        return {"information",   "history, both sides", QUOR_ERR_NONE_, ok, 0,
                size_of(newest), seconds_since(begin)};
    }

    // A failed multicast link is reported and ends this step, skipping its publish and unlink.
    void information_multicast() {
        Proxy_information& information = proxy_.as_information();
        const Link_forms multicast{
            [&] { return information.async_link(false, exchange_limit); },
            [&](Promise_ _p, double* _t) { return information.await_link_return(_p, _t); }, nullptr,
            [&] { information.unlink(); }};
        Exchange linked = link("information", "multicast, blocking", multicast);
        report_.exchange(linked);
        if (!linked.succeeded()) return;
        report_.exchange(publish("post over multicast"));
        report_.exchange(unlink("information", "unlink (multicast)", multicast));
    }

    Exchange datagram_to(const char* _verb, const std::string& _form) {
        const std::string text = request_text("datagram", _form);
        const unsigned before = proxy_.datagrams.count();
        const auto begin = Steady::now();
        std::string answer;
        const Error error = control_.ask(_verb, text, &answer);
        Exchange exchange{"datagram", _form, error, false, size_of(text), 0, 0};
        // "no route" from the stub marks the exchange skipped instead of waiting for a datagram
        // that was never sent.
        if (error == QUOR_ERR_NONE_ && answer == no_route_answer) {
            exchange.skipped = "the stub's host has no route for 255.255.255.255";
            return exchange;
        }
        const bool arrived = error == QUOR_ERR_NONE_ && proxy_.datagrams.wait_for(before + 1, exchange_limit);
        const std::string got = arrived ? proxy_.datagrams.newest().bytes : "";
        exchange.answer_ok = got == text;
        exchange.received = size_of(got);
        exchange.seconds = seconds_since(begin);
        return exchange;
    }

    // A delegated answer that never comes is reported as the library reports a wait that ran out.
    static Error await_delegated(Sample_answers& _box, Msg_num _num, Sample_answer* _answer_) {
        // take waits one second past the exchange's own limit, so an answer carrying the library's
        // timeout can still arrive; only when none arrives is a local timeout returned.
        if (!_box.take(_num, exchange_limit + 1.0, _answer_)) return QUOR_ERR_LOCAL_TIMEOUT_;
        return _answer_->error;
    }

    Sample_proxy& proxy_;
    Control& control_;
    Report& report_;
    unsigned stub_history_ = 0;  // the stub's information history after the last publish
};

// Stops only at a failed connection; every later step runs whatever earlier ones did. Only the
// backs verdict feeds the result, the rest goes into the report.
bool exercise(Sample_proxy& _proxy, Control& _control, const std::string& _url, Report& _report) {
    Proxy_runner runner(_proxy, _control, _report);
    if (!runner.connect(_url)) return false;
    runner.requests();
    const bool backs_ok = runner.backs();
    runner.event();
    runner.command();
    runner.information();
    runner.datagram();
    return backs_ok;
}

}  // namespace

int run_proxy(const std::string& _url, std::FILE* _out) {
    Report report(_out);
    // initialize precedes constructing the proxy; the inner scope destroys proxy and control
    // before finalize runs.
    initialize();
    bool ok = false;
    {
        Sample_proxy proxy;
        Control control(proxy);
        ok = exercise(proxy, control, _url, report);
        proxy.stop();
    }
    finalize();
    report.line("library finalized");
    // The exit code is 0 only when exercise succeeded and the report's summary returned true.
    const bool all_succeeded = report.summary();
    return ok && all_succeeded ? 0 : 1;
}

}  // namespace quor36_app
