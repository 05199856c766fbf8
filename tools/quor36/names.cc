// names: the stub names this host hears announced, with their addresses and time to live.
#include <algorithm>
#include <cstdio>
#include <thread>

#include "client.hh"

namespace quor36_cli {

namespace {

// Announcements come once a second: two and a half seconds hear every living stub twice.
constexpr double listen_window = 2.5;

}  // namespace

// Listens for the whole timeout while a Session is alive, then snapshots what was heard. The rows
// are built inside the Session's scope and printed after it, so the library is finalized before
// any output.
int run_names(int _argc, char** _argv) {
    Arguments args;
    const int done = take_arguments("names", _argc, _argv, listen_window, &args);
    if (done >= 0) return done;
    if (!args.words.empty()) return usage_error("names", "takes no arguments");

    // Each row's text is prepared first so that column widths can be measured before printing.
    struct Row {
        std::string name, address, ttl;
    };
    std::vector<Row> rows;
    {
        Session session;
        // The sleep is the listening: the Session's library threads gather announcements
        // meanwhile, and --timeout lengthens or shortens it.
        std::this_thread::sleep_for(std::chrono::duration<double>(args.timeout));
        Named_addresses heard;
        heard.capture();
        for (size_t i = 0; i < heard.size(); ++i) {
            const Address addr = heard.addr(i);
            // Names arrive from the network, so control bytes are replaced before they reach the
            // terminal.
            rows.push_back({terminal_safe(heard.name(i)),
                            std::string(inet_ntoa(addr.ip)) + ":" + std::to_string(addr.port),
                            std::to_string(heard.ttl(i)) + " s"});
        }
    }
    if (rows.empty()) {
        std::fprintf(stderr, "quor36 names: no stub name heard within %s\n",
                     seconds_text(args.timeout).c_str());
        // Hearing nothing is reported on stderr but still counts as success.
        return exit_ok;
    }
    // The starting widths are the header words' lengths (NAME 4, ADDRESS 7), so a header never
    // overflows its column.
    size_t name_width = 4, address_width = 7;
    for (const Row& row : rows) {
        name_width = std::max(name_width, row.name.size());
        address_width = std::max(address_width, row.address.size());
    }
    std::printf("%-*s  %-*s  %s\n", int(name_width), "NAME", int(address_width), "ADDRESS", "TTL");
    for (const Row& row : rows)
        std::printf("%-*s  %-*s  %s\n", int(name_width), row.name.c_str(), int(address_width),
                    row.address.c_str(), row.ttl.c_str());
    return exit_ok;
}

}  // namespace quor36_cli
