// The sample program: a stub, a proxy, and a demo that runs the two as separate processes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <Quor36/quor.hh>

#include "demo.hh"
#include "proxy_role.hh"
#include "stub_role.hh"

namespace {

// Asked for (--help), the usage goes to standard output and the program succeeds; shown because
// the arguments were wrong, it goes to standard error and the program fails with 2.
int usage(std::FILE* _out = stderr) {
    std::fprintf(_out,
                 "usage:\n"
                 "  quor36_test stub <name-or-port> [--report-fd N]\n"
                 "      serves the eight patterns of the sample stub until SIGINT or SIGTERM; a number\n"
                 "      is a fixed port (unnamed stub), anything else a name announced on the LAN\n"
                 "  quor36_test proxy <url> [--report-fd N]\n"
                 "      connects to such a stub (\"127.0.0.1:5000\", \"demo_stub\", \"me@host:demo_stub\"),\n"
                 "      exercises every pattern in each form with it, prints the results and exits\n"
                 "  quor36_test demo [--real-network] [--verbose]\n"
                 "      runs a stub and a proxy as two processes and reports every exchange; it isolates\n"
                 "      itself in a loopback-only network namespace unless --real-network is given\n"
                 "--report-fd writes the report to that descriptor instead of standard output (the demo\n"
                 "uses it to keep the report apart from the library's diagnostics).\n"
                 "  quor36_test --help      this text\n"
                 "  quor36_test --version   the library's version\n");
    // The stream alone tells which case this is: standard output means help was asked for (exit
    // 0); any other stream, standard error by default, exits 2.
    return _out == stdout ? 0 : 2;
}

// The report goes to standard output unless "--report-fd N" names another descriptor.
std::FILE* report_stream(int _argc, char** _argv, int _first) {
    // Nothing after the role's argument: the report goes to standard output.
    if (_argc == _first) return stdout;
    // Anything but exactly "--report-fd N" gives null, which main answers with usage and exit 2.
    if (_argc != _first + 2 || std::strcmp(_argv[_first], "--report-fd") != 0) return nullptr;
    std::FILE* stream = ::fdopen(std::atoi(_argv[_first + 1]), "w");
    // Line buffering sends each line to the descriptor as soon as it ends, including the first
    // line main writes directly with fprintf.
    if (stream != nullptr) std::setvbuf(stream, nullptr, _IOLBF, 0);
    return stream;
}

int run_demo_command(int _argc, char** _argv) {
    bool real_network = false;
    bool verbose = false;
    // Options start after the command word in argv[1]; any other word is a usage error.
    for (int i = 2; i < _argc; ++i) {
        if (std::strcmp(_argv[i], "--real-network") == 0) {
            real_network = true;
        } else if (std::strcmp(_argv[i], "--verbose") == 0) {
            verbose = true;
        } else {
            return usage();
        }
    }
    return quor36_app::run_demo(real_network, verbose);
}

}  // namespace

int main(int argc, char** argv) {
    // No command at all is a usage error.
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") return usage(stdout);
    if (command == "--version") {
        std::printf("quor36_test %s\n", Quor36::get_version_string());
        return 0;
    }
    if (command == "demo") return run_demo_command(argc, argv);
    // stub and proxy both need their argument in argv[2]; from argv[3] on only "--report-fd N" is
    // accepted.
    if ((command != "stub" && command != "proxy") || argc < 3) return usage();
    std::FILE* report = report_stream(argc, argv, 3);
    if (report == nullptr) return usage();
    // The first report line names the version and the role, and is written before the role starts.
    std::fprintf(report, "Quor36 %s, %s role\n", Quor36::get_version_string(), command.c_str());
    // The role's return value becomes the process's exit code.
    return command == "stub" ? quor36_app::run_stub(argv[2], report) : quor36_app::run_proxy(argv[2], report);
}
