// The command-line client: what its subcommands share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <Quor36/quor.hh>
#include <Quor36/quor_stats.hh>

namespace quor36_cli {

using namespace Quor36;
using Steady = std::chrono::steady_clock;

// Exit codes: 0 success; 1 a failure outside the library's error table; 2 a usage error; for a
// library error of range 0x8000000n, 0xC000000n or 0xD000000n: 64 + n, 80 + n or 96 + n.
constexpr int exit_ok = 0;
constexpr int exit_other = 1;
constexpr int exit_usage = 2;
int exit_code_of(Error _error);

// A subcommand's words after its options were taken out.
struct Arguments {
    std::vector<std::string> words;
    double timeout = 0;  // seconds; set by --timeout, else the subcommand's default
    bool hex_data = false;
    bool help = false;
};

// Takes --timeout S, --hex and --help (-h) from anywhere after the subcommand; false, with the
// reason in *_why_, for an unknown option or a timeout that is not a positive number.
bool parse_arguments(int _argc, char** _argv, int _first, double _default_timeout, Arguments* _args_,
                     std::string* _why_);

// parse_arguments, then --help: -1 when the subcommand should run, else the exit code of the
// usage error or of the help printed.
int take_arguments(const char* _subcommand, int _argc, char** _argv, double _default_timeout,
                   Arguments* _args_);

// A message code: decimal or 0x-prefixed hexadecimal, 0 to 65535.
bool parse_code(const std::string& _text, Msg_code* _code_);
// Request bytes: the text itself, or with --hex pairs of hexadecimal digits (white space and
// colons between pairs allowed).
bool parse_data(const std::string& _text, bool _hex, std::string* _bytes_);

// Bytes for a terminal: the text when every byte is printable (tab, line feed and carriage return
// included; one zero at the end, as C strings are often sent, is left out), else "hex" and each
// byte in two digits.
std::string printable(const void* _data, size_t _size);
// _text with every control byte other than tab and line feed shown as "?": a peer's bytes must
// not drive the terminal.
std::string terminal_safe(const std::string& _text);
// "5 B in 0.412 ms" style durations: milliseconds below ten seconds, seconds above.
std::string duration_text(double _seconds);
// A time limit as given: "2 s", "0.5 s".
std::string seconds_text(double _seconds);

// Prints a usage error on standard error; returns exit_usage.
int usage_error(const char* _subcommand, const std::string& _why);
// Prints "quor36 SUBCOMMAND: ERROR_NAME: _what" on standard error; returns the error's exit code.
int library_failure(const char* _subcommand, Error _error, const std::string& _what);

// The library for one run of the client: quiet unless QUOR_LOG asks otherwise (its lines would
// mix with the client's output), few listener threads; no stub is started, so nothing is
// announced.
class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

// A proxy that lets the client wait for its connection.
class Connection_watch : public virtual Proxy {
public:
    // Starts the proxy toward _url. Returns what start returned.
    Error start_toward(const std::string& _url);
    // Waits until the connection stands or _deadline passes; true when it stands.
    bool wait_connected(Steady::time_point _deadline);

protected:
    void on_connect() override;

private:
    std::mutex mutex_;
    std::condition_variable connected_;
};

// The instant _seconds from now.
Steady::time_point deadline_after(double _seconds);
// Seconds from now to _deadline (0 when past).
double seconds_until(Steady::time_point _deadline);

// Starts _proxy toward _url and waits for its connection; prints the failure and returns its
// exit code, or returns -1 when the connection stands.
int connect_or_fail(const char* _subcommand, Connection_watch* _proxy, const std::string& _url,
                    Steady::time_point _deadline, double _timeout);

int run_names(int _argc, char** _argv);
int run_call(int _argc, char** _argv);
int run_signal(int _argc, char** _argv);
int run_stats(int _argc, char** _argv);
int run_listen(int _argc, char** _argv);

}  // namespace quor36_cli
