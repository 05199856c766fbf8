#include "demo.hh"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "isolation.hh"
#include "report.hh"

namespace quor36_app {

namespace {

constexpr const char* proxy_name = "demo_proxy";
constexpr const char* report_fd_text = "3";
// The library's log level; the children inherit it.
constexpr const char* library_log_env = "QUOR_LOG";
constexpr int report_fd = 3;
// The proxy bounds each of its own waits; these only guard against a child that hangs anyway.
constexpr double proxy_deadline = 150.0;
constexpr double stub_stop_deadline = 20.0;
constexpr double reap_deadline = 5.0;

using Steady = std::chrono::steady_clock;

// One child process: its report arrives on one pipe, everything else it prints (the library's
// diagnostics among it) on another.
struct Child {
    explicit Child(const char* _role) : role(_role) {}
    const char* role;
    pid_t pid = -1;
    int report_fd = -1;
    int output_fd = -1;
    std::string report;
    std::string output;
    int exit_code = -1;  // 128 + signal for a child killed by a signal
    bool open() const { return report_fd >= 0 || output_fd >= 0; }
};

std::vector<std::string> lines_of(const std::string& _text) {
    std::vector<std::string> lines;
    std::istringstream in(_text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// In the child, between fork and exec. The pipe ends are first moved above the target numbers,
// so that no dup2 overwrites a descriptor still needed.
[[noreturn]] void exec_child(std::vector<char*>& _argv, int _report_w, int _output_w) {
    const int report_w = ::fcntl(_report_w, F_DUPFD_CLOEXEC, 10);
    const int output_w = ::fcntl(_output_w, F_DUPFD_CLOEXEC, 10);
    const int null_r = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (report_w < 0 || output_w < 0 || null_r < 0 || ::dup2(null_r, 0) < 0 || ::dup2(output_w, 1) < 0 ||
        ::dup2(output_w, 2) < 0 || ::dup2(report_w, report_fd) < 0) {
        ::_exit(126);
    }
    ::execv("/proc/self/exe", _argv.data());
    ::_exit(127);
}

bool spawn(const std::vector<std::string>& _args, Child* _child_) {
    std::vector<std::string> args = _args;
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);
    int report[2], output[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return false;
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(argv, report[1], output[1]);
    ::close(report[1]);
    ::close(output[1]);
    if (pid < 0) {
        ::close(report[0]);
        ::close(output[0]);
        return false;
    }
    _child_->pid = pid;
    _child_->report_fd = report[0];
    _child_->output_fd = output[0];
    return true;
}

// Reads one chunk from *_fd_ into _text; closes it at its end.
void read_chunk(int* _fd_, std::string* _text_) {
    char buffer[4096];
    const ssize_t n = ::read(*_fd_, buffer, sizeof buffer);
    if (n > 0) {
        _text_->append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(*_fd_);
        *_fd_ = -1;
    }
}

// Drains every child's pipes (so that none blocks on a full pipe) until _done holds or
// _seconds pass; true when it held.
bool collect(std::vector<Child*> _children, const std::function<bool()>& _done, double _seconds) {
    const auto deadline =
        Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(_seconds));
    while (!_done()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
        if (left <= 0) return false;
        std::vector<pollfd> fds;
        std::vector<std::pair<int*, std::string*>> targets;
        for (Child* child : _children) {
            if (child->report_fd >= 0) targets.push_back({&child->report_fd, &child->report});
            if (child->output_fd >= 0) targets.push_back({&child->output_fd, &child->output});
        }
        if (targets.empty()) return _done();
        for (auto& target : targets)
            fds.push_back({*target.first, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 100))) < 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents != 0) read_chunk(targets[i].first, targets[i].second);
        }
    }
    return true;
}

// Waits for the child to end, at most _seconds, then kills it.
void reap(Child* _child_, double _seconds) {
    const auto deadline =
        Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(_seconds));
    int status = 0;
    pid_t done = ::waitpid(_child_->pid, &status, WNOHANG);
    while (done == 0 && Steady::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        done = ::waitpid(_child_->pid, &status, WNOHANG);
    }
    if (done == 0) {
        std::printf("%s did not end in time: killed\n", _child_->role);
        ::kill(_child_->pid, SIGKILL);
        done = ::waitpid(_child_->pid, &status, 0);
    }
    if (done < 0) return;
    _child_->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void close_pipes(Child* _child_) {
    for (int* fd : {&_child_->report_fd, &_child_->output_fd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// The proxy runs to its end; the stub runs until told to stop.
void run_children(Child* _stub_, Child* _proxy_) {
    if (!collect(
            {_stub_, _proxy_}, [&] { return !_proxy_->open(); }, proxy_deadline)) {
        std::printf("the proxy did not finish within %.0f s\n", proxy_deadline);
    }
    reap(_proxy_, reap_deadline);
    close_pipes(_proxy_);
    ::kill(_stub_->pid, SIGTERM);
    if (!collect(
            {_stub_}, [&] { return !_stub_->open(); }, stub_stop_deadline)) {
        std::printf("the stub did not stop within %.0f s of SIGTERM\n", stub_stop_deadline);
    }
    reap(_stub_, reap_deadline);
    close_pipes(_stub_);
}

// The child's report, each line prefixed with its role; its other output only when asked for
// or when the child failed.
void print_part(const Child& _child, bool _verbose) {
    for (const auto& line : lines_of(_child.report))
        std::printf("%-5s | %s\n", _child.role, line.c_str());
    const auto diagnostics = lines_of(_child.output);
    if (_verbose || _child.exit_code != 0) {
        for (const auto& line : diagnostics)
            std::printf("%-5s : %s\n", _child.role, line.c_str());
    } else if (!diagnostics.empty()) {
        std::printf("%-5s : (%zu lines of library diagnostics; --verbose shows them)\n", _child.role,
                    diagnostics.size());
    }
}

// A child's closing summary line.
struct Tally {
    size_t succeeded = 0;
    size_t total = 0;
    size_t skipped = 0;
};

// False when the child wrote no summary.
bool read_summary(const Child& _child, Tally* _tally_) {
    const auto lines = lines_of(_child.report);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (std::sscanf(it->c_str(), summary_format, &_tally_->succeeded, &_tally_->total,
                        &_tally_->skipped) == 3) {
            return true;
        }
    }
    return false;
}

int print_summary(const Child& _stub, const Child& _proxy) {
    Tally proxy, stub;
    const bool summaries = read_summary(_proxy, &proxy) && read_summary(_stub, &stub);
    const size_t ok = proxy.succeeded + stub.succeeded;
    const size_t all = proxy.total + stub.total;
    const bool success = summaries && all > 0 && ok == all && _proxy.exit_code == 0 && _stub.exit_code == 0;
    std::printf(
        "demo: %s: %zu of %zu exchanges succeeded, %zu skipped (proxy %zu of %zu, stub %zu of %zu); proxy "
        "exited %d, stub exited %d\n",
        success ? "SUCCESS" : "FAILURE", ok, all, proxy.skipped + stub.skipped, proxy.succeeded, proxy.total,
        stub.succeeded, stub.total, _proxy.exit_code, _stub.exit_code);
    return success ? 0 : 1;
}

}  // namespace

int run_demo(bool _real_network, bool _verbose) {
    std::string first_line;
    const bool may_run = isolate_network(_real_network, &first_line);
    std::printf("%s\n", first_line.c_str());
    if (!may_run) return 2;
    // Named after this process, so that two demos on one network never take each other's stub.
    const std::string stub_name = "quor36_demo_" + std::to_string(::getpid());
    const std::string proxy_url = std::string(proxy_name) + "@" + stub_name;
    std::printf(
        "demo: sample stub \"%s\" and sample proxy \"%s\" in two processes, all eight patterns: the "
        "proxy runs call, signal, event, command, information and datagram (asking the stub to act where "
        "the stub starts the exchange), the stub runs callback and signalback\n",
        stub_name.c_str(), proxy_url.c_str());

    // The report is this program's own; the library's lines are only wanted with --verbose, and
    // then at whatever level QUOR_LOG or the configuration file chooses.
    if (!_verbose) ::setenv(library_log_env, "none", 1);
    Child stub("stub");
    Child proxy("proxy");
    if (!spawn({"quor36_test", "stub", stub_name, "--report-fd", report_fd_text}, &stub)) {
        std::printf("demo: cannot start the stub process: %s\n", std::strerror(errno));
        return 1;
    }
    if (!spawn({"quor36_test", "proxy", proxy_url, "--report-fd", report_fd_text}, &proxy)) {
        std::printf("demo: cannot start the proxy process: %s\n", std::strerror(errno));
        ::kill(stub.pid, SIGKILL);
        reap(&stub, reap_deadline);
        return 1;
    }
    run_children(&stub, &proxy);
    print_part(proxy, _verbose);
    print_part(stub, _verbose);
    return print_summary(stub, proxy);
}

}  // namespace quor36_app
