// Runs the probes named on the command line, or all of them, and prints one line per probe:
// its verdict, its name and what it saw. The table also records what the emulator we test
// under did when the probe was written; the program exits 1 when a verdict has changed from
// that, so a new emulator (or a broken namespace) shows itself at once.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "probe.hh"
#include "probes.hh"

namespace quor_probe {

namespace {

Options g_options;

struct Entry {
    const char* name;
    Outcome (*probe)();
    Verdict under_wine;  // what Wine 8.0 (Debian 12) did
    bool by_name_only;   // needs a partner outside the program: run only when named
};

const Entry c_probes[] = {
    {"iocp_tcp", probe_iocp_tcp, Verdict::works, false},
    {"connect_refused", probe_connect_refused, Verdict::works, false},
    {"skip_on_success", probe_skip_on_success, Verdict::works, false},
    {"send_after_reset", probe_send_after_reset, Verdict::works, false},
    {"udp_overlapped", probe_udp_overlapped, Verdict::works, false},
    {"udp_truncated", probe_udp_truncated, Verdict::works, false},
    {"udp_connreset", probe_udp_connreset, Verdict::differs, false},
    {"broadcast", probe_broadcast, Verdict::works, false},
    {"multicast_options", probe_multicast_options, Verdict::works, false},
    {"ssm", probe_ssm, Verdict::differs, false},
    {"adapters", probe_adapters, Verdict::works, false},
    {"reuse_shared_udp", probe_reuse_shared_udp, Verdict::works, false},
    {"exclusive_addr_use", probe_exclusive_addr_use, Verdict::works, false},
    {"reuse_over_plain", probe_reuse_over_plain, Verdict::differs, false},
    {"cancel_pending", probe_cancel_pending, Verdict::differs, false},
    {"close_pending", probe_close_pending, Verdict::differs, false},
    {"linux_peer", probe_linux_peer, Verdict::works, true},
};

}  // namespace

const Options& options() {
    return g_options;
}

}  // namespace quor_probe

int main(int argc, char** argv) {
    using namespace quor_probe;
    std::vector<const char*> names;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--expect-interface") == 0 && i + 1 < argc) {
            g_options.expect_interface = argv[++i];
        } else if (std::strcmp(argv[i], "--linux-peer") == 0 && i + 1 < argc) {
            g_options.linux_peer_port = static_cast<uint16_t>(std::atoi(argv[++i]));
        } else {
            names.push_back(argv[i]);
        }
    }
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        std::printf("fails WSAStartup\n");
        return 2;
    }
    int changed = 0, run = 0;
    for (const Entry& e : c_probes) {
        bool wanted = names.empty() && !e.by_name_only;
        for (const char* n : names)
            wanted |= std::strcmp(n, e.name) == 0;
        if (!wanted) continue;
        ++run;
        const Outcome o = e.probe();
        const bool same = o.verdict == e.under_wine;
        changed += same ? 0 : 1;
        std::printf("%-7s %-18s %s%s\n", verdict_name(o.verdict), e.name, o.detail.c_str(),
                    same ? "" : (std::string(" [recorded: ") + verdict_name(e.under_wine) + "]").c_str());
        std::fflush(stdout);
    }
    ::WSACleanup();
    if (run == 0) {
        std::printf("no probe of that name\n");
        return 2;
    }
    std::printf("%d probes, %d as recorded, %d changed\n", run, run - changed, changed);
    return changed == 0 ? 0 : 1;
}
