// quor36: a command-line client for Quor36 stubs.
#include <cstdio>
#include <cstring>

#include "client.hh"
#include "help.hh"

// Dispatches on argv[1] alone and hands the whole argv to each run_ function, which parses from
// index 2 onward. Help is checked before the subcommands, so "quor36 help call" prints the call
// page rather than running call. No subcommand, or an unmatched one, exits with exit_usage.
int main(int argc, char** argv) {
    using namespace quor36_cli;
    if (argc < 2) {
        std::fputs("quor36: a subcommand is needed (quor36 --help lists them)\n", stderr);
        return exit_usage;
    }
    const char* subcommand = argv[1];
    if (std::strcmp(subcommand, "--help") == 0 || std::strcmp(subcommand, "-h") == 0 ||
        std::strcmp(subcommand, "help") == 0)
        return print_help(argc > 2 ? argv[2] : nullptr);
    if (std::strcmp(subcommand, "--version") == 0) {
        std::printf("quor36 %s\n", Quor36::get_version_string());
        return exit_ok;
    }
    if (std::strcmp(subcommand, "names") == 0) return run_names(argc, argv);
    if (std::strcmp(subcommand, "call") == 0) return run_call(argc, argv);
    if (std::strcmp(subcommand, "signal") == 0) return run_signal(argc, argv);
    if (std::strcmp(subcommand, "listen") == 0) return run_listen(argc, argv);
    if (std::strcmp(subcommand, "stats") == 0) return run_stats(argc, argv);
    std::fprintf(stderr, "quor36: unknown subcommand \"%s\" (quor36 --help lists them)\n", subcommand);
    return exit_usage;
}
