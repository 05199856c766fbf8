// Events per second from one publisher to 1 and to several subscribers in other processes:
// Quor36's event pattern (a stub's notify to linked proxies) beside ZeroMQ PUB/SUB over TCP,
// with the same payloads, the same counting and the same process placement, in one run.
// With --only info-tcp,info-mcast,udp-mcast it measures the information pattern instead: a
// stub's posts to proxies linked over TCP and by multicast, beside raw source-specific multicast
// between UDP sockets, and reports the multicast loss (see event_transport.hh).
//
//   quor_event_bench [--count N] [--payload BYTES] [--proxies P] [--fanout P] [--children C]
//                    [--window-bytes B] [--repeat R] [--only T[,T..]] [--child-wrapper CMD]
//                    [--figures FILE] [--real-network]
//
// The measuring process publishes; the subscribers live in child processes (this program
// again, started with --child): one child for a single subscriber, --children of them (default
// 2) sharing a fan-out. Each subscriber checks the sequence number at the start of every payload
// and counts what arrives in memory shared with the publisher. A run sends N numbered messages
// and ends when every subscriber has number N-1; the rate is N over the time from the first
// send until the last subscriber had it all. Nothing may be lost: a run in which a subscriber
// misses, repeats or reorders a message, or stops receiving, is reported as such and counts
// only what was delivered.
//
// Both publishers run under the same credit window: never more than --window-bytes (payload and
// a 20-byte header each; default 1 MiB) ahead of the slowest subscriber. That keeps Quor36 under
// the relay's per-connection send queue limit (4 MiB), past which notify drops silently, and
// ZeroMQ (high-water marks off) from buffering without bound; --window-bytes 0 sends without a
// window. --payload and --proxies take lists (64,4096). --child-wrapper runs each child under a
// command, its words split at spaces ("perf stat -x, --append -o subs.csv -e raw_syscalls:sys_enter").
//
// --figures appends one line per configuration to FILE, for a script that puts several runs side
// by side: "<transport>-<payload>-<proxies> <median events/s> <1 if a run was faulty, else 0>
// <percent of the deliveries lost>".
//
// It isolates itself in a private network namespace with only loopback, unless --real-network
// is given; the children inherit it.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Quor36/quor.hh>

#include "event_board.hh"
#include "event_transport.hh"
#include "support/log_level.hh"
#include "support/private_network.hh"

namespace {

using namespace quor_bench;

constexpr size_t c_header_bytes = 20;  // what each message weighs in the window beside its payload

struct Transport {
    const char* name;
    std::unique_ptr<Publisher> (*make_publisher)();
    Subscribers_main subscribers;
};

const std::vector<Transport>& transports() {
    static const std::vector<Transport> all{
        {"quor", make_quor_publisher, run_quor_subscribers},
        {"info-tcp", make_information_publisher, run_information_tcp_subscribers},
        {"info-mcast", make_information_publisher, run_information_multicast_subscribers},
        {"udp-mcast", make_udp_publisher, run_udp_multicast_subscribers},
#ifdef QUOR_BENCH_ZMQ
        {"zmq", make_zmq_publisher, run_zmq_subscribers},
#endif
    };
    return all;
}

struct Options {
    uint64_t count = 200000;
    std::vector<size_t> payloads{64, 4096};
    std::vector<size_t> proxies;  // empty: 1 and the fan-out
    size_t fanout = 8;
    size_t children = 2;
    size_t window_bytes = size_t(1) << 20;
    int repeat = 1;
    std::string only;
    std::string child_wrapper;
    std::string figures;
    bool real_network = false;
    double stall_s = 10.0;
};

struct Run_result {
    std::string problem;  // empty: every subscriber got every message once, in order
    double seconds = 0;
    double rate = 0;         // events per second delivered to every subscriber
    uint64_t delivered = 0;  // summed over the subscribers
    double pub_cpu_us = 0, pub_system = 0, pub_switches = 0;  // per event, the publishing process
    double sub_cpu_us = 0, sub_system = 0, sub_switches = 0;  // per delivery, the subscribing processes
};

std::string with_commas(double _value) {
    std::string digits = std::to_string(static_cast<long long>(_value + 0.5));
    for (int at = int(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(size_t(at), ",");
    return digits;
}

std::string fixed2(double _value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", _value);
    return text;
}

void sleep_us(long _us) {
    ::usleep(useconds_t(_us));
}

// _wrapper: a command that runs the child (a profiler, say), or empty.
pid_t spawn_child(const std::vector<std::string>& _wrapper, const std::string& _exe,
                  const std::vector<std::string>& _args) {
    std::vector<char*> argv;
    for (const std::string& w : _wrapper)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(const_cast<char*>(_exe.c_str()));
    for (const std::string& a : _args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the measuring process
        if (::getppid() != parent) ::_exit(1);
        // The library's diagnostic lines go to standard output; the figures are ours alone.
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDOUT_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

bool any_exited(std::vector<pid_t>* _pids) {
    for (pid_t& pid : *_pids) {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return true;
        }
    }
    return false;
}

// Tells the children the run is over, waits for them a while, then kills what is left.
void reap(Board* _board, std::vector<pid_t>* _pids) {
    _board->stop.store(1, std::memory_order_release);
    const int64_t end = now_ns() + int64_t(20e9);
    for (pid_t& pid : *_pids) {
        while (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0 && now_ns() < end)
            sleep_us(1000);
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
}

uint64_t min_received(const Board* _board) {
    uint64_t least = ~uint64_t(0);
    for (size_t i = 0; i < _board->subscribers; ++i)
        least = std::min<uint64_t>(least, _board->slots[i].received.load(std::memory_order_acquire));
    return least;
}

// How far the slowest subscriber has come through the stream: what it received and what it
// saw skipped (lost on a lossy transport, which the window must not wait for).
uint64_t min_progress(const Board* _board) {
    uint64_t least = ~uint64_t(0);
    for (size_t i = 0; i < _board->subscribers; ++i) {
        const Subscriber_slot& slot = _board->slots[i];
        least = std::min<uint64_t>(
            least, slot.received.load(std::memory_order_acquire) + slot.lost.load(std::memory_order_acquire));
    }
    return least;
}

uint64_t sum_received(const Board* _board) {
    uint64_t sum = 0;
    for (size_t i = 0; i < _board->subscribers; ++i)
        sum += _board->slots[i].received.load(std::memory_order_acquire);
    return sum;
}

bool all_flagged(const Board* _board, bool _ready) {
    for (size_t i = 0; i < _board->subscribers; ++i) {
        const auto& slot = _board->slots[i];
        if ((_ready ? slot.ready : slot.done).load(std::memory_order_acquire) == 0) return false;
    }
    return true;
}

// Sends the stream 0 .. count-1, never more than _window messages ahead of the slowest
// subscriber (0: no window). The window is looked at only when the credit it gave runs out.
// False, with the reason, when the slowest subscriber stops moving for _stall_s seconds.
bool publish(Publisher& _publisher, const Board* _board, uint64_t _window, double _stall_s,
             uint64_t* _refused_, std::string* _why_) {
    std::vector<char> bytes(_board->payload, 'e');
    uint64_t credit = 0, last_least = 0;
    int64_t last_move = now_ns();
    for (uint64_t number = 0; number < _board->count;) {
        if (credit == 0) {
            const uint64_t least = min_progress(_board);
            const uint64_t ahead = number - std::min(number, least);
            credit = _window == 0 ? _board->count - number : (ahead < _window ? _window - ahead : 0);
            if (credit == 0) {
                if (least != last_least) {
                    last_least = least;
                    last_move = now_ns();
                } else if (now_ns() - last_move > int64_t(_stall_s * 1e9)) {
                    *_why_ = "stalled: the slowest subscriber stopped at " + std::to_string(least) + " of " +
                             std::to_string(number) + " sent";
                    return false;
                }
                sleep_us(50);
                continue;
            }
        }
        std::memcpy(bytes.data(), &number, sizeof number);
        if (!_publisher.send(bytes.data(), bytes.size())) ++*_refused_;
        ++number;
        --credit;
    }
    return true;
}

// Waits until every subscriber has the last number, or nothing arrives for _stall_s seconds.
// The time of the last arrival.
int64_t await_all_done(const Board* _board, double _stall_s, bool* _complete_) {
    uint64_t last_sum = sum_received(_board);
    int64_t last_move = now_ns();
    for (;;) {
        if (all_flagged(_board, false)) {
            *_complete_ = true;
            int64_t last = 0;
            for (size_t i = 0; i < _board->subscribers; ++i)
                last = std::max<int64_t>(last, _board->slots[i].done_ns.load());
            return last;
        }
        const uint64_t sum = sum_received(_board);
        if (sum != last_sum) {
            last_sum = sum;
            last_move = now_ns();
        } else if (now_ns() - last_move > int64_t(_stall_s * 1e9)) {
            *_complete_ = false;
            return last_move;
        }
        sleep_us(1000);
    }
}

std::string faults_of(const Board* _board) {
    std::string text;
    for (size_t i = 0; i < _board->subscribers; ++i) {
        const Subscriber_slot& s = _board->slots[i];
        const uint64_t received = s.received, lost = s.lost, disorder = s.disorder, bad = s.bad_size;
        if (received == _board->count && lost + disorder + bad == 0) continue;
        text += " [subscriber " + std::to_string(i) + ": " + std::to_string(received) + " of " +
                std::to_string(_board->count) + " received, " + std::to_string(lost) + " lost, " +
                std::to_string(disorder) + " out of order, " + std::to_string(bad) + " malformed]";
    }
    return text;
}

// The shared board and how a child finds it and this program.
struct Setup {
    Board* board;
    int board_fd;
    std::string exe;
    std::vector<std::string> wrapper;  // --child-wrapper, split at spaces
};

Run_result run_once(const Transport& _transport, const Setup& _setup, const Options& _o, size_t _payload,
                    size_t _subscribers) {
    Board* const _board = _setup.board;
    Run_result r;
    reset_board(_board, _o.count, uint32_t(_payload), uint32_t(_subscribers));
    std::unique_ptr<Publisher> publisher = _transport.make_publisher();
    if (publisher->port() == 0) {
        r.problem = "the publisher did not start";
        return r;
    }
    const size_t children = _subscribers == 1 ? 1 : std::min(_o.children, _subscribers);
    std::vector<pid_t> pids;
    for (size_t k = 0; k < children; ++k) {
        const size_t first = k * _subscribers / children, end = (k + 1) * _subscribers / children;
        pids.push_back(spawn_child(
            _setup.wrapper, _setup.exe,
            {"--child", _transport.name, std::to_string(_setup.board_fd), std::to_string(k),
             std::to_string(first), std::to_string(end - first), std::to_string(publisher->port())}));
    }
    std::vector<char> marker(_payload, 'm');
    std::memcpy(marker.data(), &c_sync_marker, sizeof c_sync_marker);
    const int64_t ready_deadline = now_ns() + int64_t((c_ready_limit_s + 5) * 1e9);
    bool early_exit = false;
    while (!all_flagged(_board, true) && now_ns() < ready_deadline && !(early_exit = any_exited(&pids))) {
        publisher->while_waiting(marker.data(), marker.size());
        sleep_us(1000);
    }
    if (!all_flagged(_board, true)) {
        r.problem =
            early_exit ? "a subscriber process ended before it was ready" : "subscribers not ready in time";
        reap(_board, &pids);
        return r;
    }

    const uint64_t window =
        _o.window_bytes == 0 ? 0 : std::max<uint64_t>(1, _o.window_bytes / (_payload + c_header_bytes));
    const Process_usage before = process_usage();
    const int64_t start = now_ns();
    uint64_t refused = 0;
    bool complete = false;
    int64_t end = 0;
    if (publish(*publisher, _board, window, _o.stall_s, &refused, &r.problem)) {
        end = await_all_done(_board, _o.stall_s, &complete);
    } else {
        end = now_ns();
    }
    const Process_usage after = process_usage();
    reap(_board, &pids);

    r.seconds = double(end - start) / 1e9;
    r.delivered = sum_received(_board);
    const std::string faults = faults_of(_board);
    if (!complete && r.problem.empty()) r.problem = "deliveries stopped before the end";
    if (refused > 0)
        r.problem += (r.problem.empty() ? "" : "; ") + std::to_string(refused) + " sends refused";
    if (!faults.empty()) r.problem += (r.problem.empty() ? "" : ";") + faults;
    // Only what every subscriber got counts.
    const uint64_t counted = r.problem.empty() ? _o.count : min_received(_board);
    r.rate = r.seconds > 0 ? double(counted) / r.seconds : 0;
    int64_t child_cpu = 0, child_system = 0, child_switches = 0;
    for (size_t k = 0; k < children; ++k) {
        child_cpu += _board->children[k].cpu_ns.load();
        child_system += _board->children[k].system_ns.load();
        child_switches += _board->children[k].context_switches.load();
    }
    const double events = double(std::max<uint64_t>(counted, 1));
    const double deliveries = double(std::max<uint64_t>(r.delivered, 1));
    r.pub_cpu_us = double(after.cpu_ns - before.cpu_ns) / 1e3 / events;
    r.pub_system = double(after.system_ns - before.system_ns) /
                   double(std::max<int64_t>(after.cpu_ns - before.cpu_ns, 1));
    r.sub_system = double(child_system) / double(std::max<int64_t>(child_cpu, 1));
    r.pub_switches = double(after.context_switches - before.context_switches) / events;
    r.sub_cpu_us = double(child_cpu) / 1e3 / deliveries;
    r.sub_switches = double(child_switches) / deliveries;
    return r;
}

int child_main(int argc, char** argv) {
    // --child <transport> <board fd> <child> <first slot> <slots> <port>
    if (argc < 8) return 2;
    // Inherited by every thread started from here on, so that per-thread tools (perf trace -s,
    // top -H) tell the subscribers' threads from the publisher's.
    ::prctl(PR_SET_NAME, "evb-sub");
    Board* board = attach_board(std::atoi(argv[3]));
    if (board == nullptr) return 2;
    const size_t child = std::strtoul(argv[4], nullptr, 10), first = std::strtoul(argv[5], nullptr, 10),
                 slots = std::strtoul(argv[6], nullptr, 10);
    if (child >= c_max_children || first + slots > c_max_subscribers) return 2;
    for (const Transport& t : transports())
        if (std::strcmp(t.name, argv[2]) == 0)
            return t.subscribers(board, child, first, slots, uint16_t(std::atoi(argv[7])));
    return 2;
}

std::vector<size_t> numbers_of(const char* _text) {
    std::vector<size_t> numbers;
    for (const char* p = _text; *p != '\0';) {
        char* end = nullptr;
        numbers.push_back(std::strtoul(p, &end, 10));
        if (end == p) break;
        p = *end == ',' ? end + 1 : end;
    }
    return numbers;
}

bool parse(int argc, char** argv, Options* _o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--real-network") {
            _o->real_network = true;
        } else if (arg == "--count" && has_value) {
            _o->count = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--payload" && has_value) {
            _o->payloads = numbers_of(argv[++i]);
        } else if (arg == "--proxies" && has_value) {
            _o->proxies = numbers_of(argv[++i]);
        } else if (arg == "--fanout" && has_value) {
            _o->fanout = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--children" && has_value) {
            _o->children = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--window-bytes" && has_value) {
            _o->window_bytes = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--repeat" && has_value) {
            _o->repeat = std::atoi(argv[++i]);
        } else if (arg == "--only" && has_value) {
            _o->only = argv[++i];
        } else if (arg == "--child-wrapper" && has_value) {
            _o->child_wrapper = argv[++i];
        } else if (arg == "--figures" && has_value) {
            _o->figures = argv[++i];
        } else {
            std::fprintf(stderr, "unknown or incomplete option %s\n", arg.c_str());
            return false;
        }
    }
    if (_o->proxies.empty()) _o->proxies = {1, _o->fanout};
    for (size_t p : _o->proxies)
        if (p == 0 || p > c_max_subscribers) return false;
    for (size_t s : _o->payloads)
        if (s < c_min_payload) return false;
    return _o->count > 0 && _o->children > 0 && _o->children <= c_max_children && _o->repeat > 0;
}

// --only takes a list of transports; without it the event transports run (quor, zmq).
bool selected(const std::string& _only, const std::string& _name) {
    if (_only.empty()) return _name == "quor" || _name == "zmq";
    return ("," + _only + ",").find("," + _name + ",") != std::string::npos;
}

void print_run(const char* _name, size_t _proxies, size_t _payload, const Run_result& _r) {
    std::printf(
        "%-10s %2zu x %5zu B: %11s events/s %7.3f s | pub %6.2f us %3.0f%% sys %5.2f cs/event | "
        "sub %6.2f us %3.0f%% sys %5.2f cs/delivery%s\n",
        _name, _proxies, _payload, with_commas(_r.rate).c_str(), _r.seconds, _r.pub_cpu_us,
        100 * _r.pub_system, _r.pub_switches, _r.sub_cpu_us, 100 * _r.sub_system, _r.sub_switches,
        _r.problem.empty() ? "" : "  INCOMPLETE");
    if (!_r.problem.empty()) std::printf("     %s\n", _r.problem.c_str());
}

// The runs of each transport, by payload and number of proxies.
using Results = std::map<std::pair<size_t, size_t>, std::map<std::string, std::vector<Run_result>>>;

// The median of a configuration's runs; a configuration with any faulty run is marked.
struct Figure {
    double rate = 0;
    bool faulty = false;
};

Figure figure_of(std::vector<Run_result> _runs) {
    Figure f;
    if (_runs.empty()) return f;
    std::sort(_runs.begin(), _runs.end(),
              [](const Run_result& _a, const Run_result& _b) { return _a.rate < _b.rate; });
    f.rate = _runs[_runs.size() / 2].rate;
    for (const Run_result& r : _runs)
        f.faulty = f.faulty || !r.problem.empty();
    return f;
}

std::string figure_text(const Figure& _f) {
    return with_commas(_f.rate) + (_f.faulty ? " (!)" : "");
}

// The share of the deliveries the runs of one configuration did not make, in percent.
double loss_percent(const std::vector<Run_result>& _runs, uint64_t _count, size_t _proxies) {
    uint64_t delivered = 0, expected = 0;
    for (const Run_result& r : _runs) {
        delivered += r.delivered;
        expected += _count * _proxies;
    }
    return expected == 0 || delivered >= expected ? 0.0
                                                  : 100.0 * double(expected - delivered) / double(expected);
}

bool write_figures(const std::string& _path, const Results& _results, uint64_t _count) {
    FILE* file = std::fopen(_path.c_str(), "a");
    if (file == nullptr) return false;
    for (const auto& [key, by_name] : _results)
        for (const auto& [name, runs] : by_name) {
            const Figure f = figure_of(runs);
            std::fprintf(file, "%s-%zu-%zu %.0f %d %.3f\n", name.c_str(), key.first, key.second, f.rate,
                         f.faulty ? 1 : 0, loss_percent(runs, _count, key.second));
        }
    return std::fclose(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    quor_test::quiet_library_unless_asked();  // the library's lines would drown the figures
    if (argc >= 2 && std::strcmp(argv[1], "--child") == 0) return child_main(argc, argv);
    Options o;
    if (!parse(argc, argv, &o)) {
        std::fprintf(
            stderr,
            "usage: %s [--count N] [--payload B[,B..]] [--proxies P[,P..]] [--fanout P] [--children C]\n"
            "       [--window-bytes B] [--repeat R] [--only T[,T..]] [--child-wrapper CMD] "
            "[--figures FILE] [--real-network]\n",
            argv[0]);
        return 2;
    }
    if (!o.real_network) {
        std::string why;
        if (!quor_test::enter_private_network(&why)) {
            std::fprintf(stderr, "cannot isolate the benchmark (%s); use --real-network to run anyway\n",
                         why.c_str());
            return 2;
        }
        std::printf("running in a private network namespace (loopback only)\n");
    }
    Setup setup{nullptr, -1, "", {}};
    for (size_t at = 0; at < o.child_wrapper.size();) {
        const size_t space = std::min(o.child_wrapper.find(' ', at), o.child_wrapper.size());
        if (space > at) setup.wrapper.push_back(o.child_wrapper.substr(at, space - at));
        at = space + 1;
    }
    char exe[4096] = {};
    const ssize_t exe_size = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (exe_size <= 0) return 2;
    setup.exe.assign(exe, size_t(exe_size));
    setup.board = create_board(&setup.board_fd);
    if (setup.board == nullptr) return 2;

    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(0, sizeof cpus, &cpus);
    std::printf(
        "%d CPUs online, %d allowed; %llu events per run; window %s; fan-out over %zu child processes\n",
        int(::sysconf(_SC_NPROCESSORS_ONLN)), CPU_COUNT(&cpus), (unsigned long long)o.count,
        o.window_bytes == 0 ? "off" : (with_commas(double(o.window_bytes)) + " bytes").c_str(), o.children);
#ifndef QUOR_BENCH_ZMQ
    std::printf("built without ZeroMQ (apt-get install libzmq3-dev, then configure again): no comparator\n");
#endif
    std::printf(
        "us: CPU microseconds (and the share in the kernel), cs: context switches; pub: the publishing "
        "process per event, sub: the subscribing processes per delivery to one subscriber\n");

    ::prctl(PR_SET_NAME, "evb-pub");  // see child_main
    Quor36::initialize();
    Results results;
    bool all_clean = true;
    for (size_t payload : o.payloads) {
        for (size_t proxies : o.proxies) {
            for (int round = 0; round < o.repeat; ++round) {
                for (const Transport& t : transports()) {
                    if (!selected(o.only, t.name)) continue;
                    const Run_result r = run_once(t, setup, o, payload, proxies);
                    print_run(t.name, proxies, payload, r);
                    all_clean = all_clean && r.problem.empty();
                    results[{payload, proxies}][t.name].push_back(r);
                }
            }
        }
    }
    Quor36::finalize();

    const bool events_measured = selected(o.only, "quor") || selected(o.only, "zmq");
    if (events_measured)
        std::printf("\n%-8s %-8s %16s %16s %9s\n", "payload", "proxies", "quor events/s", "zmq events/s",
                    "quor/zmq");
    for (auto& [key, by_name] : results) {
        if (!events_measured) break;
        const Figure quor = figure_of(by_name["quor"]), zmq = figure_of(by_name["zmq"]);
        const bool measured = quor.rate > 0 && zmq.rate > 0;
        const std::string ratio =
            measured ? fixed2(quor.rate / zmq.rate) + (quor.faulty || zmq.faulty ? " (!)" : "") : "-";
        std::printf("%-8s %-8zu %16s %16s %9s\n", (std::to_string(key.first) + " B").c_str(), key.second,
                    by_name["quor"].empty() ? "-" : figure_text(quor).c_str(),
                    by_name["zmq"].empty() ? "-" : figure_text(zmq).c_str(), ratio.c_str());
        if (key.second == 1 && measured)
            std::printf("         target for one proxy, quor at least half of zmq: %s\n",
                        quor.faulty || zmq.faulty   ? "unknown (a run was faulty)"
                        : quor.rate * 2 >= zmq.rate ? "met"
                                                    : "not met");
    }
    if (results.begin() != results.end() && !results.begin()->second["info-mcast"].empty()) {
        std::printf("\n%-8s %-8s %16s %16s %8s %16s\n", "payload", "proxies", "info tcp msgs/s",
                    "info mcast msgs/s", "lost", "raw udp msgs/s");
        for (auto& [key, by_name] : results) {
            const Figure tcp = figure_of(by_name["info-tcp"]), mcast = figure_of(by_name["info-mcast"]),
                         udp = figure_of(by_name["udp-mcast"]);
            char lost[32] = "-";
            if (!by_name["info-mcast"].empty())
                std::snprintf(lost, sizeof lost, "%.3f%%",
                              loss_percent(by_name["info-mcast"], o.count, key.second));
            std::printf("%-8s %-8zu %16s %16s %8s %16s\n", (std::to_string(key.first) + " B").c_str(),
                        key.second, by_name["info-tcp"].empty() ? "-" : figure_text(tcp).c_str(),
                        by_name["info-mcast"].empty() ? "-" : figure_text(mcast).c_str(), lost,
                        by_name["udp-mcast"].empty() ? "-" : figure_text(udp).c_str());
        }
    }
    if (!o.figures.empty() && !write_figures(o.figures, results, o.count)) {
        std::fprintf(stderr, "cannot write %s\n", o.figures.c_str());
        return 2;
    }
    if (!all_clean) std::printf("(!) a run lost, repeated or reordered events: see its line above\n");
    return all_clean ? 0 : 1;
}
