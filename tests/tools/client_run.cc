/*
 * Runs the program at QUOR36_CLIENT as a child with the given arguments and captures its stdout
 * and stderr through two pipes. read_some moves whatever either pipe holds into out_ and err_.
 * wait_for_output repeats it until stdout contains a text. finish waits, within a bound, for the
 * streams to close and the child to exit, kills the child if it outlasts the bound, and returns
 * its exit code or -1. The destructor calls finish with a bound of 0, so a child still running at
 * that point is killed.
 */
#include "client_run.hh"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace client_test {

namespace {

using Clock = std::chrono::steady_clock;

// Turns seconds as a double into a deadline on the steady clock; for example, 0.05 gives now plus
// 50 ms.
Clock::time_point after(double _seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(_seconds));
}

}  // namespace

Client_run::Client_run(const std::vector<std::string>& _args) {
    int out[2], err[2];
    // If a pipe cannot be made, the constructor returns before forking, closing the first pipe
    // when only the second failed.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    // The pointers point into _args and stay valid until execv copies them in the child.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QUOR36_CLIENT));
    for (const std::string& arg : _args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    // In the child, both write ends become fds 1 and 2. dup2's copies do not carry O_CLOEXEC, so
    // they survive execv while the original pipe fds close; 127 is the exit code when execv fails.
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execv(QUOR36_CLIENT, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed its write ends, so a read end reports end of stream once the child,
    // and anything that inherited the pipe, has closed it.
    out_fd_ = out[0];
    err_fd_ = err[0];
}

Client_run::~Client_run() {
    if (pid_ > 0) finish(0);
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

bool Client_run::read_some(int _millis) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    // Returns false only when both streams are closed. A timeout or a poll error returns true with
    // nothing read, and poll ignores a closed stream's -1.
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    if (::poll(fds, 2, _millis) <= 0) return true;
    std::string* sinks[2] = {&out_, &err_};
    int* fds_of[2] = {&out_fd_, &err_fd_};
    for (int i = 0; i < 2; ++i) {
        // Reads at most 4096 bytes from each ready stream per call. A hung-up pipe also sets
        // revents, and its read returns 0, which closes that stream.
        if (*fds_of[i] < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(*fds_of[i], buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, size_t(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(*fds_of[i]);
            *fds_of[i] = -1;
        }
    }
    return true;
}

bool Client_run::wait_for_output(const std::string& _text, double _seconds) {
    const auto deadline = after(_seconds);
    while (out_.find(_text) == std::string::npos) {
        // Polls in 50 ms steps and stops early when both streams are closed; the last check still
        // counts text that came with the final read.
        if (Clock::now() >= deadline || !read_some(50)) return out_.find(_text) != std::string::npos;
    }
    return true;
}

void Client_run::send_signal(int _signal) {
    if (pid_ > 0) ::kill(pid_, _signal);
}

int Client_run::finish(double _seconds) {
    if (pid_ <= 0) return -1;
    const auto deadline = after(_seconds);
    // Drains output until the deadline or until both streams are closed.
    while (Clock::now() < deadline && read_some(50) && (out_fd_ >= 0 || err_fd_ >= 0)) {
    }
    int status = 0;
    bool killed = false;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) {
        // Streams closed but the process lingers, or the time ran out: give it the rest of the
        // bound, then end it.
        while (Clock::now() < deadline && ::waitpid(pid_, &status, WNOHANG) == 0)
            ::usleep(20000);
        // Still running after the whole bound: SIGKILL and a blocking wait reap it, and the result
        // is -1.
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            killed = true;
        }
    }
    // Reset so that a later finish, including the destructor's, returns -1 at once.
    pid_ = -1;
    // Whatever the streams still hold; bounded in case a descendant keeps them open.
    for (int i = 0; i < 100 && read_some(0); ++i) {
    }
    // A child ended by a signal also gives -1.
    if (killed || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace client_test
