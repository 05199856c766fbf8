// The link host program (link_host.cc) as a child process of a test, driven over a pipe.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#ifndef QUOR_LINK_HOST
#error "QUOR_LINK_HOST must name the link host program"
#endif

namespace process_test {

using Clock = std::chrono::steady_clock;

// The link host as a child process: commands to its standard input, report lines from its
// descriptor 3, standard output (the library's diagnostics) discarded. Killed with SIGKILL by
// the test or when this ends.
class Host_process {
public:
    bool start(const std::vector<std::string>& _args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], 3);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            std::vector<char*> argv{const_cast<char*>(QUOR_LINK_HOST)};
            for (const std::string& a : _args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(QUOR_LINK_HOST, argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        return pid_ > 0;
    }
    // The next report line; empty after _seconds without one or when the child is gone.
    std::string line(double _seconds = 20.0) {
        const auto end = Clock::now() + std::chrono::duration<double>(_seconds);
        for (;;) {
            const size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string l = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return l;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return "";
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, int(left)) <= 0) continue;
            char chunk[512];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, size_t(n));
        }
    }
    // Skips report lines until one starts with _prefix; returns it, or empty.
    std::string line_starting(const std::string& _prefix, double _seconds = 20.0) {
        const auto end = Clock::now() + std::chrono::duration<double>(_seconds);
        while (Clock::now() < end) {
            std::string l = line(std::chrono::duration<double>(end - Clock::now()).count());
            if (l.empty() || l.rfind(_prefix, 0) == 0) return l;
        }
        return "";
    }
    void command(const std::string& _text) {
        const std::string l = _text + "\n";
        ASSERT_EQ(::write(to_, l.data(), l.size()), ssize_t(l.size()));
    }
    void kill_hard() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        ::close(to_);
        ::close(from_);
        buffer_.clear();
    }
    ~Host_process() { kill_hard(); }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_;
};

inline int field(const std::string& _line, size_t _index) {
    std::istringstream words(_line);
    std::string word;
    for (size_t i = 0; i <= _index && (words >> word); ++i) {
    }
    return std::atoi(word.c_str());
}

}  // namespace process_test
