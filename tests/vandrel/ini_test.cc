/*
 * Tests the library's configuration-file readers and the relay settings built from them. Each test
 * writes its text to a temporary file through Ini_file, passes that path to Vandrel's string or
 * integer reader or to Quor36::read_relay_settings, and checks what comes back. The file is
 * removed when the Ini_file goes out of scope. The cases cover missing keys, sections and files,
 * malformed values and lines, non-ASCII paths, and which spellings switch a setting off.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <Quor/INet_Relay/relay_settings.hh>
#include <Quor/quor_config.hh>
#include <Vandrel/vd_ini.hh>

namespace {

// A configuration file that lives as long as the test. Its path is UTF-8 text; _name_part, when
// given, becomes part of the file's name.
class Ini_file {
public:
    explicit Ini_file(const std::string& _text, const std::string& _name_part = "") {
#ifdef _WIN32
        // The process id plus a per-process counter keep names apart between test programs and
        // between files within one program.
        static int count = 0;
        path_ = (std::filesystem::temp_directory_path() /
                 std::filesystem::u8path("quor_ini_" + _name_part + std::to_string(::GetCurrentProcessId()) +
                                         "_" + std::to_string(++count) + ".ini"))
                    .u8string();
#else
        std::string name = "/tmp/quor_ini_" + _name_part + "XXXXXX";
        // mkstemp replaces the trailing XXXXXX in name with a unique suffix and creates the file,
        // so name must end in exactly those six characters.
        int fd = ::mkstemp(name.data());
        EXPECT_GE(fd, 0);
        ::close(fd);
        path_ = name;
#endif
        // Reopens the file that mkstemp created, truncates it and writes the text; u8path keeps a
        // non-ASCII path from being read in the local code page.
        std::ofstream(std::filesystem::u8path(path_)) << _text;
    }
    ~Ini_file() {
        std::filesystem::remove(std::filesystem::u8path(path_));
    }
    const char* path() const {
        return path_.c_str();
    }

private:
    std::string path_;
};

using Vandrel::get_integer_from_ini_file;
using Vandrel::get_lwr_string_from_ini_file;

TEST(Ini_readers, StringsAreLowerCasedAndFallBackToDefault) {
    // The NAME line shows that spaces around the key and around the value, including the one after
    // "Case", are trimmed before lower-casing.
    Ini_file file("[QUOR]\nAUTO_DISCONNECT=Yes\nNAME = MiXeD Case \n[OTHER]\nKEY=v\n");
    EXPECT_STREQ(get_lwr_string_from_ini_file(file.path(), "QUOR", "AUTO_DISCONNECT", "d"), "yes");
    EXPECT_STREQ(get_lwr_string_from_ini_file(file.path(), "QUOR", "NAME", "d"), "mixed case");
    EXPECT_STREQ(get_lwr_string_from_ini_file(file.path(), "QUOR", "ABSENT", "dflt"), "dflt");
    // The key exists only under QUOR, so looking it up in OTHER shows that lookups are confined to
    // their section.
    EXPECT_STREQ(get_lwr_string_from_ini_file(file.path(), "OTHER", "AUTO_DISCONNECT", "dflt"), "dflt");
    EXPECT_STREQ(get_lwr_string_from_ini_file("/nonexistent/quor.ini", "QUOR", "AUTO_DISCONNECT", "dflt"),
                 "dflt");
}

// A value with a zero byte inside cannot be handed back whole as a C string: it is malformed, and
// must not be read as the part before the zero ("no", followed by junk, switches nothing off).
TEST(Ini_readers, ValueWithAZeroByteGivesTheDefault) {
    using namespace std::string_literals;
    // The s suffix makes a std::string that keeps the embedded zero bytes; a plain literal would
    // end at the first one.
    Ini_file file("[QUOR]\nAUTO_DISCONNECT=no\0junk\nLOG=\0\n"s);
    EXPECT_STREQ(get_lwr_string_from_ini_file(file.path(), "QUOR", "AUTO_DISCONNECT", "dflt"), "dflt");
    EXPECT_STREQ(get_lwr_string_from_ini_file(file.path(), "QUOR", "LOG", "dflt"), "dflt");
    // auto_disconnect defaults to on, so it stays true only if "no" before the zero was not taken
    // as the value.
    EXPECT_TRUE(Quor36::read_relay_settings(file.path()).auto_disconnect);
}

TEST(Ini_readers, IntegersAcceptOnlyWholeNumbers) {
    Ini_file file("[QUOR]\nA=42\nB=-7\nC=12abc\nD=\nE=text\n");
    struct Case {
        const char* key;
        int expected;
    };
    // "12abc", an empty value and "text" all give the default 99, so a number followed by other
    // characters is not read up to where they start.
    const Case cases[] = {{"A", 42}, {"B", -7}, {"C", 99}, {"D", 99}, {"E", 99}, {"ABSENT", 99}};
    for (const Case& c : cases)
        EXPECT_EQ(get_integer_from_ini_file(file.path(), "QUOR", c.key, 99), c.expected) << c.key;
    EXPECT_EQ(get_integer_from_ini_file("/nonexistent/quor.ini", "QUOR", "A", 99), 99);
}

// A path outside ASCII is UTF-8 text, read as such (on Windows, not in the ANSI code page).
TEST(Ini_readers, PathsAreUtf8) {
    // Name part written as UTF-8 bytes outside ASCII, so the file's path is not plain ASCII.
    Ini_file file("[QUOR]\nLOG=None\n", "\xC3\xA9t\xC3\xA9_\xE6\x97\xA5_");
    EXPECT_STREQ(get_lwr_string_from_ini_file(file.path(), "QUOR", "LOG", "all"), "none");
}

#ifdef _WIN32
// The Windows library finds its settings beside itself, whatever the working directory: in a
// test program, which links the library statically, beside the program.
TEST(Ini_readers, WindowsPathIsBesideTheModule) {
    wchar_t program[MAX_PATH];
    // With nullptr, GetModuleFileNameW gives the running program's path, which this test takes as
    // the folder the library's settings sit beside.
    const DWORD length = ::GetModuleFileNameW(nullptr, program, MAX_PATH);
    ASSERT_GT(length, 0u);
    const std::filesystem::path folder = std::filesystem::path(program).parent_path();
    EXPECT_EQ(Vandrel::vd_path_beside_module("x.ini"), (folder / "x.ini").u8string());
    EXPECT_EQ(std::string(Quor36::QUOR_CONFIG_PATH_), (folder / "..\\Config\\quor.ini").u8string());
}
#endif

TEST(Ini_readers, UnparsableFileGivesDefaults) {
    // The line without "=" makes the whole file unparsable, so even the well-formed key above it
    // gives the default.
    Ini_file garbage("[QUOR]\nSERVER_LISTEN_BACKLOG=5\nthis line is not a key\n");
    EXPECT_EQ(get_integer_from_ini_file(garbage.path(), "QUOR", "SERVER_LISTEN_BACKLOG", 100), 100);
    EXPECT_STREQ(get_lwr_string_from_ini_file(garbage.path(), "QUOR", "SERVER_LISTEN_BACKLOG", "x"), "x");
}

TEST(Relay_settings, DefaultsWithoutFile) {
    const Quor36::Relay_settings s = Quor36::read_relay_settings("/nonexistent/quor.ini");
    EXPECT_TRUE(s.auto_disconnect);
    EXPECT_TRUE(s.server_socket_reuse);
    EXPECT_EQ(s.listen_backlog, 100);
    EXPECT_FALSE(s.server_linger_use);
    EXPECT_EQ(s.server_linger_time, 1024u);
    EXPECT_TRUE(s.server_nagle_off_use);
    EXPECT_FALSE(s.client_linger_use);
    EXPECT_EQ(s.client_linger_time, 1024u);
    EXPECT_TRUE(s.client_nagle_off_use);
}

TEST(Relay_settings, OnlyNoSwitchesOff) {
    struct Case {
        const char* value;
        bool on;
    };
    // Only "no" in any letter case turns a switch off; "false", "0", "off", "yes" and an empty
    // value all leave it on.
    const Case cases[] = {{"No", false}, {"no", false}, {"NO", false}, {"false", true},
                          {"0", true},   {"off", true}, {"yes", true}, {"", true}};
    for (const Case& c : cases) {
        // All three switches get the same value, so each of the three keys is checked against the
        // same rule.
        Ini_file file(std::string("[QUOR]\nAUTO_DISCONNECT=") + c.value +
                      "\nSERVER_NAGLE_OFF_USE=" + c.value + "\nCLIENT_LINGER_USE=" + c.value + "\n");
        const Quor36::Relay_settings s = Quor36::read_relay_settings(file.path());
        EXPECT_EQ(s.auto_disconnect, c.on) << '"' << c.value << '"';
        EXPECT_EQ(s.server_nagle_off_use, c.on) << '"' << c.value << '"';
        EXPECT_EQ(s.client_linger_use, c.on) << '"' << c.value << '"';
    }
}

TEST(Relay_settings, NumbersAreRead) {
    // A value that is not a whole number falls back to its default, 1024, while the valid numbers
    // beside it are still read.
    Ini_file file("[QUOR]\nSERVER_LISTEN_BACKLOG=7\nSERVER_LINGER_TIME=3\nCLIENT_LINGER_TIME=junk\n");
    const Quor36::Relay_settings s = Quor36::read_relay_settings(file.path());
    EXPECT_EQ(s.listen_backlog, 7);
    EXPECT_EQ(s.server_linger_time, 3u);
    EXPECT_EQ(s.client_linger_time, 1024u);
}

}  // namespace
