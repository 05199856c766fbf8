// The sample program's demo, run as a child of this test as the main job runs it (it moves into
// a namespace of its own, inside the test's): it must succeed and report every exchange of all
// eight patterns, each as it ran.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Demo_run {
    int exit_code = -1;
    std::string output;
};

// Runs the demo with its output (both streams) in a pipe; kills it if it outlives _seconds.
Demo_run run_demo(double _seconds) {
    Demo_run run;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::execl(QUOR36_TEST_PROGRAM, "quor36_test", "demo", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(_seconds);
    bool open = pid > 0;
    while (open && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{out[0], POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0) run.output.append(buffer, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EINTR)) open = false;
    }
    ::close(out[0]);
    if (pid <= 0) return run;
    if (open) ::kill(pid, SIGKILL);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    return run;
}

std::vector<std::string> lines_of(const std::string& _text) {
    std::vector<std::string> lines;
    std::istringstream in(_text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool is_number(const std::string& _text, bool _fraction) {
    if (_text.empty()) return false;
    size_t dots = 0;
    for (char c : _text) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return _fraction ? dots == 1 : dots == 0;
}

// Whether a line reports that exchange as successful: role, pattern, form (perhaps followed by
// a remark in parentheses), then "ok", the result text, the bytes each way and the time in
// milliseconds.
bool reports_success(const std::string& _line, const std::string& _role, const std::string& _pattern,
                     const std::string& _form) {
    std::istringstream in(_line);
    std::string role, bar, pattern;
    in >> role >> bar >> pattern;
    if (role != _role || bar != "|" || pattern != _pattern) return false;
    std::string rest;
    std::getline(in, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    if (rest.compare(0, _form.size(), _form) != 0) return false;
    rest.erase(0, _form.size());
    if (rest.empty() || (rest[0] != ' ' && rest[0] != '\t')) return false;
    std::vector<std::string> words;
    std::istringstream tail(rest);
    for (std::string word; tail >> word;)
        words.push_back(word);
    if (words.size() < 9) return false;
    const std::vector<std::string> last(words.end() - 9, words.end());
    return last[0] == "ok" && last[1] == "QUOR_ERR_NONE_" && is_number(last[2], false) && last[3] == "B" &&
           last[4] == "->" && is_number(last[5], false) && last[6] == "B" && is_number(last[7], true) &&
           last[8] == "ms";
}

size_t count_exchange(const std::vector<std::string>& _lines, const std::string& _role,
                      const std::string& _pattern, const std::string& _form) {
    size_t count = 0;
    for (const auto& text : _lines)
        count += reports_success(text, _role, _pattern, _form) ? 1 : 0;
    return count;
}

TEST(SampleDemo, RunsAllEightPatternsBetweenTwoProcesses) {
    const Demo_run run = run_demo(150.0);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const auto lines = lines_of(run.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("private namespace"), std::string::npos) << lines.front();

    struct Expected {
        const char* role;
        const char* pattern;
        std::string form;
    };
    std::vector<Expected> expected;
    for (const char* form : {"blocking", "promise", "delegated"}) {
        expected.push_back({"proxy", "call", form});
        expected.push_back({"proxy", "signal", form});
        expected.push_back({"proxy", "event", std::string("link, ") + form});
        expected.push_back({"proxy", "event", std::string("notify after ") + form + " link"});
        expected.push_back({"proxy", "event", std::string("unlink after ") + form + " link"});
        for (const char* target : {"by name", "by address"}) {
            for (const char* pattern : {"callback", "signalback"})
                expected.push_back({"stub", pattern, std::string(form) + ", " + target});
        }
    }
    for (const char* form : {"link, blocking", "on post, mirrored by the stub",
                             "on timer, mirrored by the stub", "history, both sides", "unlink"})
        expected.push_back({"proxy", "command", form});
    for (const char* form :
         {"link, TCP, blocking", "post over TCP", "read", "history, both sides", "unlink (TCP)"})
        expected.push_back({"proxy", "information", form});
    // The demo's own namespace routes the limited broadcast on lo: nothing may be skipped there.
    for (const char* form : {"cast to this proxy's host", "broadcast"})
        expected.push_back({"proxy", "datagram", form});

    size_t ok_lines = 0;
    for (const auto& e : expected) {
        const size_t count = count_exchange(lines, e.role, e.pattern, e.form);
        EXPECT_EQ(count, 1u) << e.role << " " << e.pattern << " " << e.form << "\n" << run.output;
        ok_lines += count;
    }

    // Information by multicast: linked, published, unlinked, each once.
    for (const char* form : {"link, multicast, blocking", "post over multicast", "unlink (multicast)"}) {
        const size_t count = count_exchange(lines, "proxy", "information", form);
        EXPECT_EQ(count, 1u) << form << "\n" << run.output;
        ok_lines += count;
    }

    const std::string verdict = "demo: SUCCESS: " + std::to_string(ok_lines) + " of " +
                                std::to_string(ok_lines) + " exchanges succeeded, 0 skipped";
    EXPECT_NE(run.output.find(verdict), std::string::npos) << verdict << "\n" << run.output;
}

}  // namespace
