// The library's log level: which lines each level lets through, where the level comes from
// (QUOR_LOG before the configuration file), and what a running library prints at each level.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <Quor/quor_log.hh>

#include "endpoints/endpoint_fixture.hh"
#include "support/log_level.hh"

namespace {

using namespace Quor36;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

TEST(LogFilter, EachLevelPrintsItsKindsOfLineAndNothingElse) {
    struct Case {
        Log_level level;
        bool info;
        bool error;
    };
    for (const Case& c : {Case{Log_level::all, true, true}, Case{Log_level::errors, false, true},
                          Case{Log_level::none, false, false}}) {
        SCOPED_TRACE(int(c.level));
        EXPECT_EQ(log_shows(c.level, Log_kind::info), c.info);
        EXPECT_EQ(log_shows(c.level, Log_kind::error), c.error);

        quor_test::Log_level_scope scope(c.level);
        CaptureStdout();
        CaptureStderr();
        log_line(Log_kind::info, "an info line %d\n", 1);
        log_line(Log_kind::error, "an error line %s\n", "two");
        errno = ENOENT;
        log_errno("a failed call");
        const std::string out = GetCapturedStdout();
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(out,
                  std::string(c.info ? "an info line 1\n" : "") + (c.error ? "an error line two\n" : ""));
        EXPECT_EQ(err, c.error ? std::string("a failed call: ") + std::strerror(ENOENT) + "\n" : "");
    }
}

// A scratch folder laid out as the library expects its configuration: <dir>/Config/quor.ini,
// read from the working directory <dir>/run. QUOR_LOG is unset for the test and restored after.
class Log_setting : public ::testing::Test {
protected:
    void SetUp() override {
        const char* env = std::getenv(QUOR_LOG_ENV_);
        had_env_ = env != nullptr;
        if (had_env_) saved_env_ = env;
        ::unsetenv(QUOR_LOG_ENV_);
        char pattern[] = "/tmp/quor_log_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(::mkdir((dir_ + "/Config").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((dir_ + "/run").c_str(), 0700), 0);
    }
    void TearDown() override {
        if (had_env_) {
            ::setenv(QUOR_LOG_ENV_, saved_env_.c_str(), 1);
        } else {
            ::unsetenv(QUOR_LOG_ENV_);
        }
        std::remove(ini_path().c_str());
        ::rmdir((dir_ + "/Config").c_str());
        ::rmdir((dir_ + "/run").c_str());
        ::rmdir(dir_.c_str());
    }

    std::string ini_path() const { return dir_ + "/Config/quor.ini"; }
    // _env null: QUOR_LOG unset; _ini null: no file.
    void arrange(const char* _env, const char* _ini) {
        if (_env != nullptr) {
            ::setenv(QUOR_LOG_ENV_, _env, 1);
        } else {
            ::unsetenv(QUOR_LOG_ENV_);
        }
        std::remove(ini_path().c_str());
        if (_ini != nullptr) std::ofstream(ini_path()) << _ini;
    }

    std::string dir_;

private:
    bool had_env_ = false;
    std::string saved_env_;
};

TEST_F(Log_setting, EnvironmentWinsOverTheFileAndAnUnknownValueFallsThrough) {
    struct Case {
        const char* env;
        const char* ini;
        Log_level expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, Log_level::all},
        {nullptr, "[QUOR]\nLOG=errors\n", Log_level::errors},
        {nullptr, "[QUOR]\nLOG=None\n", Log_level::none},
        {nullptr, "[QUOR]\nLOG=quiet\n", Log_level::all},
        {nullptr, "[QUOR]\nAUTO_DISCONNECT=no\n", Log_level::all},
        {nullptr, "[OTHER]\nLOG=none\n", Log_level::all},
        {nullptr, "[QUOR\nLOG=none\n", Log_level::all},  // a file that does not parse
        {"ERRORS", nullptr, Log_level::errors},
        {"none", "[QUOR]\nLOG=all\n", Log_level::none},
        {"all", "[QUOR]\nLOG=none\n", Log_level::all},
        {"", "[QUOR]\nLOG=errors\n", Log_level::errors},
        {"loud", "[QUOR]\nLOG=none\n", Log_level::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("QUOR_LOG=") + (c.env ? c.env : "(unset)") +
                     " file: " + (c.ini ? c.ini : "none"));
        arrange(c.env, c.ini);
        EXPECT_EQ(read_log_level(ini_path().c_str()), c.expected);
    }
}

// Tests, benchmarks and fuzz targets run the library quiet whatever the file says, unless
// QUOR_LOG names a level; a level it names is left as written.
TEST_F(Log_setting, ProgramsOfThisTreeRunQuietUnlessTheEnvironmentNamesALevel) {
    struct Case {
        const char* env;
        const char* after;
        Log_level expected;
    };
    const Case cases[] = {
        {nullptr, "none", Log_level::none}, {"", "none", Log_level::none},
        {"loud", "none", Log_level::none},  {"ERRORS", "ERRORS", Log_level::errors},
        {"all", "all", Log_level::all},     {"None", "None", Log_level::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("QUOR_LOG=") + (c.env ? c.env : "(unset)"));
        arrange(c.env, "[QUOR]\nLOG=all\n");
        quor_test::quiet_library_unless_asked();
        const char* after = std::getenv(QUOR_LOG_ENV_);
        ASSERT_NE(after, nullptr);
        EXPECT_STREQ(after, c.after);
        EXPECT_EQ(read_log_level(ini_path().c_str()), c.expected);
    }
}

struct Session {
    std::string output;
    Port port = 0;
    ::testing::AssertionResult connected = ::testing::AssertionFailure();
};

// A whole library life with one line of each kind: initialize called twice (the second says it
// is ignored: a failure) and a proxy connecting to a stub (the relay's and registry's notes).
// Nothing inside may assert: gtest's own messages would disappear into the captured output.
Session run_library(const std::string& _working_dir) {
    Session s;
    char previous[4096];
    if (::getcwd(previous, sizeof previous) == nullptr || ::chdir(_working_dir.c_str()) != 0) return s;
    CaptureStdout();
    initialize(2, 16, 1, QUOR_NAME_PORT_);
    initialize();
    {
        endpoint_test::Watched_stub stub;
        Proxy proxy;
        s.port = endpoint_test::start_stub(stub);
        if (s.port != 0) s.connected = endpoint_test::connect(proxy, stub, s.port);
        proxy.stop();
        stub.stop();
    }
    finalize();
    s.output = GetCapturedStdout();
    if (::chdir(previous) != 0) s.port = 0;
    return s;
}

TEST_F(Log_setting, ARunningLibraryPrintsWhatTheLevelChosenAtInitializeShows) {
    const std::string failure_line = "Quor36 is already initialized: initialize ignored\n";
    struct Case {
        const char* env;
        const char* ini;
        bool info;
        bool error;
    };
    const Case cases[] = {
        {"all", nullptr, true, true},
        {"errors", nullptr, false, true},
        {"none", nullptr, false, false},
        {nullptr, "[QUOR]\nLOG=errors\n", false, true},
        {"all", "[QUOR]\nLOG=none\n", true, true},
    };
    const quor_test::Log_level_scope keep(get_log_level());  // initialize changes the level
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("QUOR_LOG=") + (c.env ? c.env : "(unset)") +
                     " file: " + (c.ini ? c.ini : "none"));
        arrange(c.env, c.ini);
        const Session s = run_library(dir_ + "/run");
        ASSERT_NE(s.port, 0);
        ASSERT_TRUE(s.connected);
        EXPECT_EQ(s.output.find(failure_line) != std::string::npos, c.error) << s.output;
        EXPECT_EQ(s.output.find("remote_stubes.insert ") != std::string::npos, c.info) << s.output;
        EXPECT_EQ(s.output.find("(update)\n") != std::string::npos, c.info) << s.output;
        if (!c.info && !c.error) {
            EXPECT_EQ(s.output, "");
        }
    }
}

}  // namespace
