// Feeds arbitrary bytes to the readers of the configuration file, as a file on disk (an anonymous
// memory file named through /proc), the way the library reads its settings at start-up. Checks
// that a text that does not parse leaves every setting at its default, that a text that parses
// gives back exactly what the parse holds (in lower case for the switches and the log level;
// a value with a zero byte in it counts as malformed),
// and that the relay's limits stay positive whatever the file says.
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <Quor/INet_Relay/relay_settings.hh>
#include <Quor/quor_config.hh>
#include <Quor/quor_log.hh>
#include <Vandrel/vd_ini.hh>

namespace {

int g_file = -1;
std::string g_path;

[[noreturn]] void fail(const char* _what) {
    std::fprintf(stderr, "invariant broken: %s\n", _what);
    std::abort();
}

bool parse(boost::property_tree::ptree* _tree) {
    try {
        boost::property_tree::ini_parser::read_ini(g_path, *_tree);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void check_string(const boost::property_tree::ptree& _tree, bool _parsed, const char* _key) {
    static const char* const fallback = "fallback";
    const char* value =
        Vandrel::get_lwr_string_from_ini_file(g_path.c_str(), Quor36::QUOR_CONFIG_SECTION_, _key, fallback);
    const auto expected =
        _parsed ? _tree.get_optional<std::string>(std::string(Quor36::QUOR_CONFIG_SECTION_) + "." + _key)
                : boost::optional<std::string>();
    if (!expected || expected->find('\0') != std::string::npos) {
        if (value != fallback) fail("a missing key did not give the default back");
        return;
    }
    if (value == nullptr || std::strlen(value) != expected->size()) fail("a value lost or gained bytes");
    for (size_t i = 0; i < expected->size(); ++i) {
        const auto c = static_cast<unsigned char>((*expected)[i]);
        if (value[i] != static_cast<char>(std::tolower(c))) fail("a value was not lowered byte by byte");
    }
}

void check_integer(const boost::property_tree::ptree& _tree, bool _parsed, const char* _key) {
    constexpr int fallback = -12345;
    const int value =
        Vandrel::get_integer_from_ini_file(g_path.c_str(), Quor36::QUOR_CONFIG_SECTION_, _key, fallback);
    const auto expected =
        _parsed ? _tree.get_optional<int>(std::string(Quor36::QUOR_CONFIG_SECTION_) + "." + _key)
                : boost::optional<int>();
    if (value != (expected ? *expected : fallback)) fail("an integer differs from the parse");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The readers open a path: an anonymous file keeps every input off the disk.
    g_file = ::memfd_create("quor-ini", 0);
    if (g_file < 0) {
        std::perror("memfd_create");
        std::exit(2);
    }
    g_path = "/proc/self/fd/" + std::to_string(g_file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* _data, size_t _size) {
    if (::ftruncate(g_file, 0) != 0 || ::pwrite(g_file, _data, _size, 0) != static_cast<ssize_t>(_size)) {
        std::perror("writing the input file");
        std::abort();
    }
    boost::property_tree::ptree tree;
    const bool parsed = parse(&tree);
    for (const char* key : {"AUTO_DISCONNECT", "SERVER_LINGER_USE", Quor36::QUOR_LOG_KEY_})
        check_string(tree, parsed, key);
    for (const char* key : {"SERVER_LISTEN_BACKLOG", "MAX_MESSAGE_SIZE", "SEND_QUEUE_LIMIT"})
        check_integer(tree, parsed, key);

    const Quor36::Relay_settings settings = Quor36::read_relay_settings(g_path.c_str());
    if (settings.max_message_size == 0 || settings.send_queue_limit == 0 || settings.recv_backlog_limit == 0)
        fail("a relay limit read as zero");
    if (!parsed && settings.auto_disconnect != Quor36::Relay_settings().auto_disconnect)
        fail("an unparsable file changed a switch");
    return 0;
}
