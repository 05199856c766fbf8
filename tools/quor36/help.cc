/*
 * Holds the client's usage texts as constants and prints one of them. print_help looks the given
 * subcommand up in the helps table by exact string match. On a match it writes that entry followed
 * by the shared options; otherwise, when the subcommand is null or unknown, it writes the
 * client-wide overview. Output goes only to standard output.
 */
#include "help.hh"

#include <cstdio>
#include <cstring>

namespace quor36_cli {

namespace {

// One subcommand's usage text, keyed by the exact word a user types after quor36.
struct Help {
    const char* subcommand;
    const char* text;
};

// Appended after every subcommand's own text, since each subcommand reads these two options
// through the same argument parser.
constexpr const char* common_options =
    "  --timeout S   give up after S seconds\n"
    "  --help, -h    this text\n";

// Searched in order by print_help; a subcommand without an entry here gets the overview instead of
// its own page.
constexpr Help helps[] = {
    {"names",
     "usage: quor36 names [--timeout S]\n"
     "Listens S seconds (2.5 by default) for the stub names announced on the network and prints\n"
     "each with its address and the seconds it stays known without a new announcement.\n"},
    {"call",
     "usage: quor36 call URL CODE [DATA] [--hex] [--timeout S]\n"
     "Connects to the stub at URL, sends one call of message CODE with DATA (the text, or with\n"
     "--hex pairs of hexadecimal digits) and prints the answer's size, its time and the answer\n"
     "as text, or as hex where it is not printable. S (5 by default) bounds connecting and\n"
     "waiting together.\n"},
    {"signal",
     "usage: quor36 signal URL CODE [DATA] [--hex] [--timeout S]\n"
     "As call, for a signal: prints the time until the stub acknowledged it.\n"},
    {"listen",
     "usage: quor36 listen URL CODE [--timeout S]\n"
     "Links to the event of message CODE at URL (or, where the stub has none, its information\n"
     "over the connection) and prints each arrival until interrupted (Ctrl-C, SIGTERM), which\n"
     "ends the link and exits 0. S (5 by default) bounds connecting and linking.\n"},
    {"stats",
     "usage: quor36 stats URL [--timeout S]\n"
     "Prints the counters of the process whose stub at URL serves them (a Stub_stats on it),\n"
     "one \"name value\" line each.\n"},
};

// Printed for a null or unmatched subcommand; its exit-code rule matches exit_code_of, e.g.
// 0xC0000001 gives 80 + 1 = 81.
constexpr const char* overview =
    "usage: quor36 SUBCOMMAND [ARGUMENTS] [OPTIONS]\n"
    "  names                      stub names heard on the network\n"
    "  call URL CODE [DATA]       one call; prints the answer and its time\n"
    "  signal URL CODE [DATA]     one signal; prints the time to its acknowledgement\n"
    "  listen URL CODE            prints each event or information until interrupted\n"
    "  stats URL                  counters of a process that serves them\n"
    "quor36 SUBCOMMAND --help describes each. URL: \"name\", \"host:name\", \"host:port\",\n"
    "\"[network/bits]:name\". The client starts no stub and announces nothing.\n"
    "Exit codes: 0 success; 1 other failure; 2 usage error; 64+n, 80+n and 96+n for the\n"
    "library's errors 0x8000000n, 0xC000000n and 0xD000000n (the error's name is printed):\n"
    "e.g. 67 QUOR_ERR_NOT_SUPPORT_CODE_, 80 QUOR_ERR_LOCAL_TIMEOUT_, 81 QUOR_ERR_NOT_CONNECTED_TCP_.\n"
    "QUOR_LOG=errors (or all) shows the library's own lines.\n";

}  // namespace

// Returns 0 even for an unknown name, so "quor36 help bogus" shows the overview and exits
// successfully.
int print_help(const char* _subcommand) {
    for (const Help& help : helps) {
        // The null check is needed because main passes nullptr when no word follows help.
        if (_subcommand != nullptr && std::strcmp(help.subcommand, _subcommand) == 0) {
            std::fputs(help.text, stdout);
            std::fputs(common_options, stdout);
            return 0;
        }
    }
    std::fputs(overview, stdout);
    return 0;
}

}  // namespace quor36_cli
