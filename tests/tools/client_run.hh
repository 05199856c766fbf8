// Runs the command-line client as a child of the test (it inherits the test's private network
// namespace), its two output streams in pipes, every wait bounded.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace client_test {

class Client_run {
public:
    explicit Client_run(const std::vector<std::string>& _args);
    ~Client_run();
    Client_run(const Client_run&) = delete;
    Client_run& operator=(const Client_run&) = delete;

    // Reads standard output until it holds _text or _seconds pass; true when it does.
    bool wait_for_output(const std::string& _text, double _seconds);
    void send_signal(int _signal);
    // Reads both streams until the client exits or _seconds pass (then kills it); its exit code,
    // -1 when it did not exit by itself.
    int finish(double _seconds);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    // Reads what is there within _millis; false once both streams are closed.
    bool read_some(int _millis);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

}  // namespace client_test
