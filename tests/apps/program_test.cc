// The sample program as a user meets it first: its help and version, and what the stub role
// reports for a proxy that gives no name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <Quor36/quor.hh>

namespace {

// A child running the sample program, its standard output and error each in a pipe.
class Child {
public:
    explicit Child(const std::vector<std::string>& _args) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        if (::pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            std::vector<char*> argv{const_cast<char*>("quor36_test")};
            for (const std::string& a : _args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(QUOR36_TEST_PROGRAM, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        fds_[0] = out[0];
        fds_[1] = err[0];
    }
    ~Child() {
        if (pid_ > 0 && exit_code_ == -2) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }

    // Reads until the standard output holds _text or both pipes end, for at most _seconds.
    bool read_until(const std::string& _text, double _seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(_seconds);
        while (out.find(_text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            if (!read_some()) break;
        }
        return out.find(_text) != std::string::npos;
    }
    // Reads both pipes to their end and reaps the child; its exit code, or -1.
    int finish(double _seconds) {
        read_until("\x01never printed", _seconds);
        int status = 0;
        if (pid_ <= 0) return -1;
        if (fds_[0] >= 0 || fds_[1] >= 0) ::kill(pid_, SIGKILL);  // still talking: out of time
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_code_;
    }
    void signal(int _number) {
        if (pid_ > 0) ::kill(pid_, _number);
    }

    std::string out, err;

private:
    // One poll of both pipes; false once both have ended.
    bool read_some() {
        pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        if (fds_[0] < 0 && fds_[1] < 0) return false;
        if (::poll(fds, 2, 100) <= 0) return true;
        for (int i = 0; i < 2; ++i) {
            if (fds_[i] < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds_[i], buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? out : err).append(buffer, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds_[i]);
                fds_[i] = -1;
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
    int exit_code_ = -2;
};

TEST(SampleProgram, HelpAndVersionGoToStandardOutputAndSucceed) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out_has;  // empty: nothing on standard output
        std::string err_has;  // empty: nothing on standard error
    };
    const std::string version = std::string("quor36_test ") + Quor36::get_version_string() + "\n";
    const Case cases[] = {
        {{"--help"}, 0, "usage:\n", ""}, {{"-h"}, 0, "usage:\n", ""},
        {{"--version"}, 0, version, ""}, {{}, 2, "", "usage:\n"},
        {{"bogus"}, 2, "", "usage:\n"},  {{"demo", "--bogus"}, 2, "", "usage:\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(no arguments)" : c.args.front());
        Child child(c.args);
        EXPECT_EQ(child.finish(30.0), c.exit_code);
        if (c.out_has.empty()) {
            EXPECT_EQ(child.out, "");
        } else {
            EXPECT_NE(child.out.find(c.out_has), std::string::npos) << child.out;
        }
        if (c.err_has.empty()) {
            EXPECT_EQ(child.err, "");
        } else {
            EXPECT_NE(child.err.find(c.err_has), std::string::npos) << child.err;
        }
    }
    Child version_only({"--version"});
    version_only.finish(30.0);
    EXPECT_EQ(version_only.out, version);
}

// A proxy without a name: the stub runs its callbacks and signalbacks by address, and counts the
// six by-name forms (callback and signalback, each blocking, promise and delegated) as skipped.
TEST(SampleProgram, StubRoleCountsTheByNameFormsItSkips) {
    Child stub({"stub", "skip_count_stub"});
    const std::string started = "stub \"skip_count_stub\" started on port ";
    ASSERT_TRUE(stub.read_until("SIGINT or SIGTERM stops it", 30.0)) << stub.out << stub.err;
    const size_t at = stub.out.find(started);
    ASSERT_NE(at, std::string::npos) << stub.out;
    const std::string port =
        stub.out.substr(at + started.size(), stub.out.find('\n', at) - at - started.size());

    Child proxy({"proxy", "127.0.0.1:" + port});
    EXPECT_EQ(proxy.finish(120.0), 0) << proxy.out << proxy.err;
    ASSERT_TRUE(stub.read_until("running callbacks and signalbacks", 30.0)) << stub.out;
    stub.signal(SIGTERM);
    EXPECT_EQ(stub.finish(60.0), 0) << stub.out << stub.err;

    size_t skipped_lines = 0;
    for (size_t from = stub.out.find("skipped: the proxy has no name"); from != std::string::npos;
         from = stub.out.find("skipped: the proxy has no name", from + 1))
        ++skipped_lines;
    EXPECT_EQ(skipped_lines, 6u) << stub.out;
    EXPECT_NE(stub.out.find(" exchanges succeeded, 6 skipped"), std::string::npos) << stub.out;
}

}  // namespace
