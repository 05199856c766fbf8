// The library's log level: which lines each level lets through, where the level comes from
// (QUOR_LOG before the configuration file), and what a running library prints at each level.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <Quor/config_check.hh>
#include <Quor/quor_config.hh>
#include <Quor/quor_log.hh>

#include "endpoints/endpoint_fixture.hh"
#include "support/log_level.hh"

namespace {

using namespace Quor36;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Each level is checked twice: log_shows gives its verdict for both kinds, and then the real print
// functions run under that level. The expected strings show info and error lines going to stdout
// and the errno line going to stderr.
TEST(LogFilter, EachLevelPrintsItsKindsOfLineAndNothingElse) {
    struct Case {
        Log_level level;
        bool info;
        bool error;
    };
    // Each row gives a level and whether info and error lines should print. For example, errors
    // expects false and true, so stdout must hold only "an error line two\n" and stderr only the
    // failed-call line.
    for (const Case& c : {Case{Log_level::all, true, true}, Case{Log_level::errors, false, true},
                          Case{Log_level::none, false, false}}) {
        SCOPED_TRACE(int(c.level));
        EXPECT_EQ(log_shows(c.level, Log_kind::info), c.info);
        EXPECT_EQ(log_shows(c.level, Log_kind::error), c.error);

        quor_test::Log_level_scope scope(c.level);
        // Both streams are captured before the first line is printed, so every line the library
        // writes lands in out or err rather than on the terminal.
        CaptureStdout();
        CaptureStderr();
        log_line(Log_kind::info, "an info line %d\n", 1);
        log_line(Log_kind::error, "an error line %s\n", "two");
        // errno is set by hand so the stderr text can be predicted: the expected line is the
        // message, ": ", then strerror(ENOENT).
        errno = ENOENT;
        log_errno("a failed call");
        const std::string out = GetCapturedStdout();
        const std::string err = GetCapturedStderr();
        // The two lines are expected in call order. Under none both parts are empty, so stdout
        // must be exactly "".
        EXPECT_EQ(out,
                  std::string(c.info ? "an info line 1\n" : "") + (c.error ? "an error line two\n" : ""));
        EXPECT_EQ(err, c.error ? std::string("a failed call: ") + std::strerror(ENOENT) + "\n" : "");
    }
}

// A scratch folder laid out as the library expects its configuration: <dir>/Config/quor.ini,
// read from the working directory <dir>/run. QUOR_LOG is unset for the test and restored after.
class Log_setting : public ::testing::Test {
protected:
    // QUOR_LOG is saved so TearDown can restore it, then unset so each case starts from no value.
    // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a writable array.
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
    // The environment goes back exactly as found: the saved text if there was one, otherwise
    // unset. The ini is removed before the folders because rmdir fails on a folder that is not
    // empty.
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
        // The previous case's file is removed first, so a case with a null _ini really has no
        // file. The temporary ofstream flushes and closes at the end of its statement, so the file
        // is complete before anything reads it.
        std::remove(ini_path().c_str());
        if (_ini != nullptr) std::ofstream(ini_path()) << _ini;
    }

    std::string dir_;

private:
    bool had_env_ = false;
    std::string saved_env_;
};

// Without QUOR_LOG, a parsing [QUOR] section whose LOG names a level decides, and names are
// matched without case ("None" is none). Any other file leaves the default, errors. A QUOR_LOG
// naming a level beats the file; an empty or unknown one ("", "loud") falls through to the file.
TEST_F(Log_setting, EnvironmentWinsOverTheFileAndAnUnknownValueFallsThrough) {
    struct Case {
        const char* env;
        const char* ini;
        Log_level expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, Log_level::errors},
        {nullptr, "[QUOR]\nLOG=all\n", Log_level::all},
        {nullptr, "[QUOR]\nLOG=None\n", Log_level::none},
        {nullptr, "[QUOR]\nLOG=quiet\n", Log_level::errors},
        {nullptr, "[QUOR]\nAUTO_DISCONNECT=no\n", Log_level::errors},
        {nullptr, "[OTHER]\nLOG=none\n", Log_level::errors},
        {nullptr, "[QUOR\nLOG=none\n", Log_level::errors},  // a file that does not parse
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
        // The path is passed explicitly, so only the level rules are tested here; which file gets
        // chosen is tested further down.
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
    // An unset, empty or unknown QUOR_LOG is rewritten to "none". A value that names a level is
    // kept with its original case, as "ERRORS" and "None" show.
    const Case cases[] = {
        {nullptr, "none", Log_level::none}, {"", "none", Log_level::none},
        {"loud", "none", Log_level::none},  {"ERRORS", "ERRORS", Log_level::errors},
        {"all", "all", Log_level::all},     {"None", "None", Log_level::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("QUOR_LOG=") + (c.env ? c.env : "(unset)"));
        // Every case writes LOG=all to the file, so any expected level other than all proves the
        // rewritten environment beat the file.
        arrange(c.env, "[QUOR]\nLOG=all\n");
        quor_test::quiet_library_unless_asked();
        const char* after = std::getenv(QUOR_LOG_ENV_);
        // Every row expects QUOR_LOG to hold a value afterwards, even when it started unset.
        ASSERT_NE(after, nullptr);
        EXPECT_STREQ(after, c.after);
        EXPECT_EQ(read_log_level(ini_path().c_str()), c.expected);
    }
}

// One line per thing in the file that no setting takes; nothing for a file every key of which is
// read as written, the shipped one included.
TEST_F(Log_setting, EachFindingInTheSettingsFileIsOneLine) {
    struct Case {
        const char* ini;
        std::vector<std::string> findings;
    };
    // The first row uses only known keys with accepted values and must give no finding. The last
    // row shows that several findings from one file give one line each.
    const Case cases[] = {
        {"[QUOR]\nAUTO_DISCONNECT=No\nSEND_QUEUE_LIMIT=100\nSERVER_LINGER_TIME=-1\nLOG=None\n", {}},
        {"[QUOR]\nAUTO_DISCONECT=no\n", {"AUTO_DISCONECT=no is no setting"}},
        {"[QOUR]\nLOG=none\n", {"section [QOUR] is not read"}},
        {"[quor]\nLOG=none\n", {"section [quor] is not read"}},
        {"LOG=none\n[QUOR]\n", {"key LOG outside any section"}},
        {"[QUOR]\nSEND_QUEUE_LIMIT=4M\n", {"SEND_QUEUE_LIMIT=4M is not a whole number above 0"}},
        {"[QUOR]\nRECV_BACKLOG_LIMIT=0\n", {"RECV_BACKLOG_LIMIT=0 is not a whole number above 0"}},
        {"[QUOR]\nSERVER_LISTEN_BACKLOG=many\n", {"SERVER_LISTEN_BACKLOG=many is not a whole number"}},
        {"[QUOR]\nAUTO_DISCONNECT=false\n", {"AUTO_DISCONNECT=false is read as yes"}},
        {"[QUOR]\nLOG=quiet\n", {"LOG=quiet names no level"}},
        {"[QUOR\nLOG=none\n", {"line 1 does not parse"}},
        {"[QUOR]\nFOO=1\nCLIENT_NAGLE_OFF_USE=off\n[Q]\nBAR=2\n",
         {"FOO=1 is no setting", "CLIENT_NAGLE_OFF_USE=off is read as yes", "section [Q] is not read"}},
    };
    const quor_test::Log_level_scope errors(Log_level::errors);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        arrange(nullptr, c.ini);
        CaptureStdout();
        // The return value must equal the expected finding count and also the number of newlines
        // printed, so each finding is exactly one line.
        const size_t lines = check_config_file(ini_path().c_str(), false);
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(lines, c.findings.size());
        EXPECT_EQ(size_t(std::count(out.begin(), out.end(), '\n')), c.findings.size()) << out;
        // Each finding is printed after the prefix "settings file <path>: ".
        for (const std::string& finding : c.findings)
            EXPECT_NE(out.find("settings file " + ini_path() + ": " + finding), std::string::npos) << out;
    }

    CaptureStdout();
    EXPECT_EQ(check_config_file(QUOR_SHIPPED_CONFIG, false), 0u);
    EXPECT_EQ(GetCapturedStdout(), "");

    // For a missing file, the second argument decides: false gives no finding, and true gives one
    // finding containing "cannot be read".
    arrange(nullptr, nullptr);
    CaptureStdout();
    EXPECT_EQ(check_config_file(ini_path().c_str(), false), 0u) << "no file is no finding";
    EXPECT_EQ(check_config_file(ini_path().c_str(), true), 1u) << "unless the environment named it";
    EXPECT_NE(GetCapturedStdout().find("cannot be read"), std::string::npos);
}

// The file read: the one QUOR_CONFIG names; else ../Config/quor.ini from the working folder;
// else the installed one beside the library (here the test program, which links it statically).
TEST_F(Log_setting, TheSettingsFileIsNamedThenBesideTheWorkThenInstalled) {
    char exe[4096];
    // readlink does not add a terminator, so the returned length builds the string, and sizeof - 1
    // leaves room. The installed file is then expected at <folder of the
    // program>/../share/quor36/quor.ini.
    const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(length, 0);
    const std::string program(exe, size_t(length));
    const std::string prefix = program.substr(0, program.rfind('/')) + "/..";
    const std::string share = prefix + "/share", installed_dir = share + "/quor36";
    const std::string installed = installed_dir + "/quor.ini";
    struct stat st;
    // If share already exists, the test skips instead of writing into, or later removing, a folder
    // it did not create.
    if (::stat(share.c_str(), &st) == 0)
        GTEST_SKIP() << share << " exists already: it is not this test's to fill";
    ASSERT_EQ(::mkdir(share.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(installed_dir.c_str(), 0700), 0);
    // The three files hold different levels: installed all, named none, beside errors. Each case's
    // expected level therefore shows which file was read.
    std::ofstream(installed) << "[QUOR]\nLOG=all\n";
    const std::string named = dir_ + "/named.ini";
    std::ofstream(named) << "[QUOR]\nLOG=none\n";

    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    // The run folder is entered so that "../Config/quor.ini" resolves to the ini_path that arrange
    // writes.
    ASSERT_EQ(::chdir((dir_ + "/run").c_str()), 0);
    struct Case {
        const char* named;
        const char* beside;
        const char* path;
        Log_level level;
    };
    // A named file beats the one beside the work folder, which beats the installed one. An empty
    // QUOR_CONFIG counts as unset, so the installed file (all) wins.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, Log_level::all},  // nullptr path: the installed file
        {nullptr, "[QUOR]\nLOG=errors\n", "../Config/quor.ini", Log_level::errors},
        {named.c_str(), "[QUOR]\nLOG=errors\n", named.c_str(), Log_level::none},
        {"", nullptr, nullptr, Log_level::all},  // empty names nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("QUOR_CONFIG=") + (c.named ? c.named : "(unset)"));
        arrange(nullptr, c.beside);
        if (c.named != nullptr) {
            ::setenv(QUOR_CONFIG_ENV_, c.named, 1);
        } else {
            ::unsetenv(QUOR_CONFIG_ENV_);
        }
        const std::string chosen = quor_config_path();
        EXPECT_EQ(read_log_level(), c.level);
        // The installed file's chosen path may be spelled differently (through ".."), so it is
        // compared by inode and device instead of by text.
        if (c.path == nullptr) {
            struct stat a, b;
            ASSERT_EQ(::stat(chosen.c_str(), &a), 0) << chosen;
            ASSERT_EQ(::stat(installed.c_str(), &b), 0);
            EXPECT_TRUE(a.st_ino == b.st_ino && a.st_dev == b.st_dev) << chosen;
        } else {
            EXPECT_EQ(chosen, c.path);
        }
    }
    ::unsetenv(QUOR_CONFIG_ENV_);
    // The working folder is restored before the files are removed, and the files go before the
    // folders that hold them.
    EXPECT_EQ(::chdir(previous), 0);
    std::remove(installed.c_str());
    std::remove(named.c_str());
    ::rmdir(installed_dir.c_str());
    ::rmdir(share.c_str());
}

// port stays 0 if changing folder failed or the stub never started; the test treats 0 as failure.
// connected starts as a failure and is set only by a real connect.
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
    // On failure this returns before capture begins, leaving port 0 so the caller's ASSERT_NE
    // fails outside the captured output.
    if (::getcwd(previous, sizeof previous) == nullptr || ::chdir(_working_dir.c_str()) != 0) return s;
    CaptureStdout();
    initialize(2, 16, 1, QUOR_NAME_PORT_);
    // The second, argument-less initialize is the one expected to print the failure_line of the
    // calling test.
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
    // Failing to return to the previous folder is also reported as port 0.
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
        {nullptr, nullptr, false, true},  // the default shows failures and hides the trace
        {"all", nullptr, true, true},
        {"errors", nullptr, false, true},
        {"none", nullptr, false, false},
        {nullptr, "[QUOR]\nLOG=errors\n", false, true},
        {"all", "[QUOR]\nLOG=none\n", true, true},
    };
    // The level in force now is held for the whole test, since initialize picks a level from
    // QUOR_LOG or the file.
    const quor_test::Log_level_scope keep(get_log_level());  // initialize changes the level
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("QUOR_LOG=") + (c.env ? c.env : "(unset)") +
                     " file: " + (c.ini ? c.ini : "none"));
        arrange(c.env, c.ini);
        const Session s = run_library(dir_ + "/run");
        ASSERT_NE(s.port, 0);
        ASSERT_TRUE(s.connected);
        // The failure line stands for the error kind. "remote_stubes.insert " and "(update)\n"
        // stand for info lines.
        EXPECT_EQ(s.output.find(failure_line) != std::string::npos, c.error) << s.output;
        EXPECT_EQ(s.output.find("remote_stubes.insert ") != std::string::npos, c.info) << s.output;
        EXPECT_EQ(s.output.find("(update)\n") != std::string::npos, c.info) << s.output;
        // Under none, nothing at all may be printed.
        if (!c.info && !c.error) {
            EXPECT_EQ(s.output, "");
        }
    }
}

}  // namespace
