// The command-line client against a stub of this process: each subcommand, its output and its
// exit code, for answers and for each kind of failure.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <Quor36/quor.hh>
#include <Quor36/quor_stats.hh>

#include "../endpoints/endpoint_fixture.hh"
#include "client_run.hh"

namespace {

using namespace Quor36;
using client_test::Client_run;
using endpoint_test::Gate;

constexpr Msg_code echo_code = 1, binary_code = 2, slow_code = 3, signal_code = 4, event_code = 5,
                   information_code = 6, big_code = 7;
constexpr double run_bound = 30.0;  // seconds any one run of the client may take

class Echo : public Stub_call {
public:
    explicit Echo(const Stub& _stub) : Stub(_stub), Stub_call(echo_code, 256, _stub) {}

private:
    Error on_call(Address, const void* _in_, Pksize _in_size, void* _out_, Pksize* _out_size_, double,
                  double) override {
        if (_in_size > *_out_size_) return QUOR_ERR_TOO_BIG_SIZE_;
        if (_in_size > 0) std::memcpy(_out_, _in_, _in_size);
        *_out_size_ = _in_size;
        return QUOR_ERR_NONE_;
    }
};

class Binary : public Stub_call {
public:
    explicit Binary(const Stub& _stub) : Stub(_stub), Stub_call(binary_code, 16, _stub) {}

private:
    Error on_call(Address, const void*, Pksize, void* _out_, Pksize* _out_size_, double, double) override {
        const unsigned char bytes[] = {0x00, 0x01, 0xFF};
        std::memcpy(_out_, bytes, sizeof bytes);
        *_out_size_ = sizeof bytes;
        return QUOR_ERR_NONE_;
    }
};

// Answers only once the test lets it (or after a bound), long after the client gave up.
class Slow : public Stub_call {
public:
    explicit Slow(const Stub& _stub) : Stub(_stub), Stub_call(slow_code, 16, _stub) {}
    Gate release;

private:
    Error on_call(Address, const void*, Pksize, void*, Pksize* _out_size_, double, double) override {
        release.wait(20.0);
        *_out_size_ = 0;
        return QUOR_ERR_NONE_;
    }
};

// An answer above what the client takes (1 MiB), and how many times it was asked for.
class Big : public Stub_call {
public:
    static constexpr Pksize answer_size = 3 << 19;
    explicit Big(const Stub& _stub) : Stub(_stub), Stub_call(big_code, answer_size, _stub) {}
    std::atomic<int> calls{0};

private:
    Error on_call(Address, const void*, Pksize, void* _out_, Pksize* _out_size_, double, double) override {
        ++calls;
        std::memset(_out_, 'x', answer_size);
        *_out_size_ = answer_size;
        return QUOR_ERR_NONE_;
    }
};

// The stub the client talks to: one object per pattern on one named stub.
struct Probe {
    Stub stub;
    Echo echo{stub};
    Binary binary{stub};
    Slow slow{stub};
    Big big{stub};
    Stub_signal acknowledge{signal_code, stub, nullptr};
    Stub_event event{event_code, stub};
    Stub_information information{information_code, stub};
    Stub_stats stats{stub};
};

class Client : public endpoint_test::Library {
protected:
    void SetUp() override {
        Library::SetUp();
        probe = std::make_unique<Probe>();
        Port port = 0;
        ASSERT_EQ(probe->stub.start("cli_probe", &port), QUOR_ERR_NONE_);
        url = "127.0.0.1:" + std::to_string(port);
    }
    // The stub stops before its objects go (a handler may be running in one), and they go
    // before the library does.
    void TearDown() override {
        probe->slow.release.open();
        probe->stub.stop();
        probe.reset();
        Library::TearDown();
    }

    std::unique_ptr<Probe> probe;
    std::string url;
};

struct Case {
    std::vector<std::string> args;  // "URL" stands for the stub's address
    int exit_code;
    const char* out;  // what standard output must contain ("" nothing)
    const char* err;  // what standard error must contain
};

TEST_F(Client, AnswersAndFailuresWithTheirExitCodes) {
    const std::vector<Case> cases = {
        {{"--help"}, 0, "usage: quor36 SUBCOMMAND", ""},
        {{"call", "--help"}, 0, "usage: quor36 call URL CODE", ""},
        {{"signal", "-h"}, 0, "usage: quor36 signal URL CODE", ""},
        {{"listen", "--help"}, 0, "usage: quor36 listen URL CODE", ""},
        {{"names", "--help"}, 0, "usage: quor36 names", ""},
        {{"stats", "--help"}, 0, "usage: quor36 stats URL", ""},
        {{}, 2, "", "a subcommand is needed"},
        {{"bogus"}, 2, "", "unknown subcommand \"bogus\""},
        {{"call", "URL"}, 2, "", "expected URL CODE [DATA]"},
        {{"call", "URL", "70000"}, 2, "", "CODE must be a number"},
        {{"call", "URL", "1", "--timeout", "soon"}, 2, "", "--timeout takes seconds"},
        {{"call", "URL", "1", "zz", "--hex"}, 2, "", "DATA is not pairs of hexadecimal digits"},
        {{"call", "URL", "1", "--verbose"}, 2, "", "unknown option --verbose"},
        {{"call", "URL", "1", "hello"}, 0, "answer 5 B in ", ""},
        {{"call", "URL", "1", "68 69", "--hex"}, 0, "\nhi\n", ""},
        {{"call", "cli_probe", "2"}, 0, "answer 3 B in ", ""},
        {{"call", "URL", "0x2"}, 0, "\nhex 00 01 ff\n", ""},
        {{"call", "http://127.0.0.1:1", "1"}, 1, "", "QUOR_ERR_UNKNOWN_: the URL"},
        {{"call", "127.0.0.1:1", "1", "--timeout", "2"}, 81, "", "QUOR_ERR_NOT_CONNECTED_TCP_"},
        {{"call", "URL", "3", "--timeout", "2"}, 80, "", "QUOR_ERR_LOCAL_TIMEOUT_: no answer within 2 s"},
        {{"call", "URL", "99"}, 67, "", "QUOR_ERR_NOT_SUPPORT_CODE_"},
        {{"call", "URL", "7"}, 82, "", "QUOR_ERR_BOUNDOUT_BUFFER_: the answer (1572864 B) is larger"},
        {{"signal", "URL", "4", "ping"}, 0, "acknowledged in ", ""},
        {{"signal", "URL", "1"}, 67, "", "QUOR_ERR_NOT_SUPPORT_CODE_"},
        {{"stats", "URL"}, 0, "process.drops.total ", ""},
        {{"stats", "URL"}, 0, ".code.1.received.messages ", ""},
        {{"stats", "URL"}, 0, "process.live_blocks ", ""},
        {{"stats", "127.0.0.1:1", "--timeout", "1"}, 81, "", "QUOR_ERR_NOT_CONNECTED_TCP_"},
        {{"listen", "URL", "1", "--timeout", "3"}, 67, "", "neither an event nor an information"},
        {{"names"}, 0, "cli_probe", ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        std::string shown;
        for (std::string& arg : args) {
            if (arg == "URL") arg = url;
            shown += arg + " ";
        }
        Client_run run(args);
        const int code = run.finish(run_bound);
        EXPECT_EQ(code, c.exit_code) << shown << "\n" << run.out() << run.err();
        EXPECT_NE(run.out().find(c.out), std::string::npos) << shown << "\n" << run.out();
        EXPECT_NE(run.err().find(c.err), std::string::npos) << shown << "\n" << run.err();
        // The exact answers, where the table only names their first line.
        if (args.size() == 4 && args[3] == "hello") {
            EXPECT_NE(run.out().find("\nhello\n"), std::string::npos) << run.out();
        }
        if (args.size() == 3 && args[1] == "cli_probe") {
            EXPECT_NE(run.out().find("\nhex 00 01 ff\n"), std::string::npos) << run.out();
        }
        if (args.size() == 1 && args[0] == "names") {
            EXPECT_NE(run.out().find(url), std::string::npos) << run.out();
        }
    }
    // A call is never sent twice, not even to fetch an answer that did not fit.
    EXPECT_EQ(probe->big.calls.load(), 1);
}

// What a stub sends on a link reaches the listening client until it is interrupted; the link
// is then ended from the client's side.
TEST_F(Client, ListensToEventAndInformationUntilInterrupted) {
    struct Listen_case {
        Msg_code code;
        const char* linked;
        const char* arrival;
    };
    const Listen_case cases[] = {
        {event_code, "linked to event 5 of ", "event 4 B, "},
        {information_code, "linked to information 6 of ", "information 5 B, "},
    };
    for (const Listen_case& c : cases) {
        Client_run run({"listen", url, std::to_string(c.code)});
        ASSERT_TRUE(run.wait_for_output(c.linked, run_bound)) << run.out() << run.err();
        const Error sent =
            c.code == event_code ? probe->event.notify("tick", 4) : probe->information.write("state", 5);
        EXPECT_EQ(sent, QUOR_ERR_NONE_);
        EXPECT_TRUE(run.wait_for_output(c.arrival, run_bound)) << run.out() << run.err();
        run.send_signal(SIGINT);
        EXPECT_EQ(run.finish(run_bound), 0) << run.out() << run.err();
        EXPECT_NE(run.out().find(c.code == event_code ? "\ntick\n" : "\nstate\n"), std::string::npos)
            << run.out();
        EXPECT_NE(run.out().find("unlinked\n"), std::string::npos) << run.out();
    }
}

// A link the stub's side loses ends the client with the loss's exit code.
TEST_F(Client, ListenEndsWhenTheStubGoesAway) {
    Client_run run({"listen", url, std::to_string(event_code)});
    ASSERT_TRUE(run.wait_for_output("linked to event", run_bound)) << run.out() << run.err();
    probe->stub.stop();
    EXPECT_EQ(run.finish(run_bound), 89) << run.out() << run.err();
    EXPECT_NE(run.err().find("QUOR_ERR_DISCONNECTED_TCP_"), std::string::npos) << run.err();
}

}  // namespace
