// call, signal and stats: one request, its answer and its time.
#include <cstdio>

#include "client.hh"

namespace quor36_cli {

namespace {

constexpr double request_timeout = 5.0;  // connecting takes about a second: the library retries once a second

// The largest answer the client takes: far above what a terminal shows usefully, far below what
// a connection may carry.
constexpr size_t answer_capacity = size_t(1) << 20;

// Pairs connection tracking with one call proxy; the destructor calls stop() on every way out of
// the scope, including connect_or_fail's early return.
class Caller : public Connection_watch, public Proxy_call {
public:
    explicit Caller(Msg_code _code) : Proxy_call(_code) {}
    ~Caller() override { stop(); }
};

// The same pairing for a signal proxy, used only by run_signal.
class Signaller : public Connection_watch, public Proxy_signal {
public:
    explicit Signaller(Msg_code _code) : Proxy_signal(_code) {}
    ~Signaller() override { stop(); }
};

// What the answer's error means to someone at a terminal.
std::string why_failed(Error _error, const Arguments& _args) {
    if (_error == QUOR_ERR_LOCAL_TIMEOUT_) return "no answer within " + seconds_text(_args.timeout);
    if (_error == QUOR_ERR_NOT_SUPPORT_CODE_) return "the stub has no method of this code for this pattern";
    if (_error == QUOR_ERR_DISCONNECTED_TCP_) return "the connection was lost before the answer";
    if (_error == QUOR_ERR_BUSY_) return "the stub's queue is full";
    return "the request failed (the stub's handler, or the library, gave this error)";
}

// The parsed positional words; data holds the bytes to send, already decoded when --hex was given.
struct Request {
    std::string url;
    Msg_code code = 0;
    std::string data;
};

// URL, CODE and optional DATA (_with_code false: URL only, code _fixed_code).
int parse_request(const char* _subcommand, const Arguments& _args, bool _with_code, Msg_code _fixed_code,
                  Request* _request_) {
    // With a code the form is URL CODE [DATA], so 2 to 3 words; without one (stats) it is exactly
    // 1 word.
    const size_t least = _with_code ? 2 : 1;
    const size_t most = _with_code ? 3 : 1;
    if (_args.words.size() < least || _args.words.size() > most)
        return usage_error(_subcommand, "expected " + std::string(_with_code ? "URL CODE [DATA]" : "URL"));
    _request_->url = _args.words[0];
    _request_->code = _fixed_code;
    if (_with_code && !parse_code(_args.words[1], &_request_->code))
        return usage_error(_subcommand,
                           "CODE must be a number from 0 to 65535, not \"" + _args.words[1] + "\"");
    // A missing DATA becomes an empty payload, which parse_data accepts in both text and hex mode.
    const std::string data = _args.words.size() == 3 ? _args.words[2] : "";
    if (!parse_data(data, _args.hex_data, &_request_->data))
        return usage_error(_subcommand, "DATA is not pairs of hexadecimal digits");
    // -1 means carry on, the same convention as take_arguments: any value of 0 or above is an exit
    // code to return.
    return -1;
}

// take_arguments, then parse_request.
int prepare_request(const char* _subcommand, int _argc, char** _argv, bool _with_code, Msg_code _fixed_code,
                    Arguments* _args_, Request* _request_) {
    const int done = take_arguments(_subcommand, _argc, _argv, request_timeout, _args_);
    return done >= 0 ? done : parse_request(_subcommand, *_args_, _with_code, _fixed_code, _request_);
}

// Sends one call and prints its answer; _raw prints the answer's text alone (the counters).
int call_once(const char* _subcommand, const Arguments& _args, const Request& _request, bool _raw) {
    // One deadline covers both connecting and waiting for the answer, so a slow connect leaves
    // less time for the answer.
    const Steady::time_point deadline = deadline_after(_args.timeout);
    // The buffer is allocated once at the cap; size goes in as that capacity and comes back as the
    // answer's length.
    std::string answer(answer_capacity, '\0');
    Error result = QUOR_ERR_NONE_;
    Pksize size = static_cast<Pksize>(answer.size());
    double seconds = 0;
    {
        Caller caller(_request.code);
        const int failed = connect_or_fail(_subcommand, &caller, _request.url, deadline, _args.timeout);
        if (failed >= 0) return failed;
        Promise_ promise = caller.async_call(_request.data.data(), static_cast<Pksize>(_request.data.size()),
                                             seconds_until(deadline));
        result = caller.await_return(promise, &answer[0], &size, &seconds);
    }
    // A call is not asked twice (it may not be safe to repeat): a larger answer is reported.
    if (result == QUOR_ERR_BOUNDOUT_BUFFER_)
        return library_failure(_subcommand, result,
                               "the answer (" + std::to_string(size) +
                                   " B) is larger than the client takes (" + std::to_string(answer_capacity) +
                                   " B)");
    if (result != QUOR_ERR_NONE_) return library_failure(_subcommand, result, why_failed(result, _args));
    // stats mode prints only the sanitized text and adds a final newline when the text lacks one.
    if (_raw) {
        const std::string text = terminal_safe(answer.substr(0, size));
        std::fputs(text.c_str(), stdout);
        if (!text.empty() && text.back() != '\n') std::fputc('\n', stdout);
        return exit_ok;
    }
    std::printf("answer %u B in %s\n", unsigned(size), duration_text(seconds).c_str());
    // printable decides between the answer as text and a hex dump of its bytes.
    if (size > 0) std::printf("%s\n", printable(answer.data(), size).c_str());
    return exit_ok;
}

}  // namespace

int run_call(int _argc, char** _argv) {
    Arguments args;
    Request request;
    const int done = prepare_request("call", _argc, _argv, true, 0, &args, &request);
    if (done >= 0) return done;
    Session session;
    return call_once("call", args, request, false);
}

int run_stats(int _argc, char** _argv) {
    Arguments args;
    Request request;
    // stats is a call on the fixed code QUOR_STATS_CODE_, always sent with empty data because it
    // takes URL only.
    const int done = prepare_request("stats", _argc, _argv, false, QUOR_STATS_CODE_, &args, &request);
    if (done >= 0) return done;
    Session session;
    const int result = call_once("stats", args, request, true);
    // Compared as an exit code because call_once returns only that; the extra line explains the
    // case of a process without counters.
    if (result == exit_code_of(QUOR_ERR_NOT_SUPPORT_CODE_))
        std::fprintf(stderr,
                     "quor36 stats: that process does not serve its counters (it has no Stub_stats)\n");
    return result;
}

int run_signal(int _argc, char** _argv) {
    Arguments args;
    Request request;
    const int done = prepare_request("signal", _argc, _argv, true, 0, &args, &request);
    if (done >= 0) return done;
    Session session;
    // Starts before connecting so that one timeout bounds the connection and the acknowledgement
    // together.
    const Steady::time_point deadline = deadline_after(args.timeout);
    Error result = QUOR_ERR_NONE_;
    double seconds = 0;
    {
        Signaller signaller(request.code);
        const int failed = connect_or_fail("signal", &signaller, request.url, deadline, args.timeout);
        if (failed >= 0) return failed;
        // Blocks until the stub acknowledges or the remaining time runs out, and reports the round
        // trip in seconds.
        result = signaller.signal(request.data.data(), static_cast<Pksize>(request.data.size()),
                                  seconds_until(deadline), &seconds);
    }
    if (result != QUOR_ERR_NONE_) return library_failure("signal", result, why_failed(result, args));
    std::printf("acknowledged in %s\n", duration_text(seconds).c_str());
    return exit_ok;
}

}  // namespace quor36_cli
