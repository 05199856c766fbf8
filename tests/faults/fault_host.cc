// One process of the fault-injection cases between the hosts of scripts/netns-harness.sh. The
// faults themselves come from scripts/netns-faults.sh (loss, a cut link) or from signals (a
// frozen or killed stub). Roles:
//
//   stub PORT [--second-port PORT] --pidfile FILE --done FILE
//       A stub (and a second one, alike, on the second port) with a call of code 1 (answers the request's
//       first 16 bytes) and an event of code 2 (notified every 20 ms with this process's id and a counter).
//       The first stub also has the command, information and probe of faults/link_data.hh (an information
//       posted every 100 ms). Writes its pid, runs until the done FILE exists (at most 240 s), then checks
//       that every proxy connection it saw was reported up once and down once, that each command and
//       information link was made once and ended once by the loss of its connection, that every command
//       that arrived was one a proxy sent, in order, as its history shows too, that no link handler ran
//       after the stop, and that its message blocks are back to their count before the first connection.
//   proxy URL --case NAME --fault FAULT --faults SCRIPT --pidfile FILE --done FILE
//       A proxy with that call, a link to that event, and a command (a new one posted every 250 ms, sent
//       every 100 ms) and an information link as in faults/link_data.hh. Once connected and linked, 8 threads
//       call without pause while events flow; then FAULT is applied: "cut" (the link down for
//       12 s), "drop5" or "drop30" (that share of packets lost both ways for 20 s), "freeze" (the
//       stub stopped for 12 s, then continued), "kill" (the stub killed; the harness step starts
//       it again), "slow" (what leaves the proxy's host shaped to 1 Mbit/s while a 1 MiB call
//       within a long limit must be answered, one within a short limit must end with the time-out,
//       and calls on a second stub, --second URL, must all be answered within their limits).
//       After the heal it waits for the connection to come back, links again (all three links),
//       and checks: every call returned its own answer or an error, never waiting past its limit
//       and a margin; a call left in flight over a cut or a freeze ended with the disconnection;
//       event counters of one stub process never went back or repeated; within one information
//       link every publication came once and in order, and the proxy's history held just those;
//       the stub holds, after the heal, the command current at the heal or a newer one, never one
//       not yet posted; the connection and each link were reported down once per loss; no handler
//       ran after the proxy stopped. Prints one summary line (what it saw, what was lost, the time
//       from the heal to the first answer and until every pattern flowed again) and writes the
//       done FILE.
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Quor/Memory/quor_memory.hh>
#include <Quor36/quor.hh>

#include "faults/link_data.hh"
#include "links/host_tools.hh"

using namespace Quor36;
using namespace host_tools;
using namespace fault_links;

namespace {

constexpr Msg_code c_call = 1, c_event = 2;
constexpr Pksize c_request_size = 16;
constexpr double c_call_limit = 3.0;
constexpr double c_wait_margin = 5.0;  // what a loaded 2-core machine may add to a limit
constexpr double c_long_limit = 30.0;  // longer than the silence rule: the disconnection ends it

struct Event_data {
    int64_t process;
    int64_t counter;
};

class Fault_stub : public Stub_call, public Stub_event {
public:
    Fault_stub() : Stub_call(c_call, c_request_size), Stub_event(c_event) {}

    // Connections reported up and down per proxy address (ip, port): one each, or a fault.
    std::map<std::pair<IP, Port>, std::pair<int, int>> connections() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_;
    }

private:
    Error on_call(Address, const void* _in, Pksize _in_size, void* _out, Pksize* _out_size_, double,
                  double) override {
        const Pksize size = _in_size < c_request_size ? _in_size : c_request_size;
        std::memcpy(_out, _in, size);
        *_out_size_ = size;
        return QUOR_ERR_NONE_;
    }
    void on_connect(Address _proxy) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++connections_[{_proxy.ip, _proxy.port}].first;
    }
    void on_disconnect(Address _proxy) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++connections_[{_proxy.ip, _proxy.port}].second;
    }
    std::mutex mutex_;
    std::map<std::pair<IP, Port>, std::pair<int, int>> connections_;
};

// Every proxy connection that linked did so once, and the link ended once, by the loss of that
// connection (the proxy stops without unlinking); _with_arrivals: data arrived on every link.
int link_failures(const char* _kind, const Link_books& _books, bool _with_arrivals) {
    int failures = 0;
    for (const auto& [address, book] : _books) {
        if (book.links == 1 && book.unlinks == 1 && book.odd_unlinks == 0 &&
            (!_with_arrivals || book.arrivals > 0))
            continue;
        std::printf(
            "FAIL: stub: %s link from port %u: %d links, %d ends (%d not by the loss), %ld arrivals\n", _kind,
            address.second, book.links, book.unlinks, book.odd_unlinks, book.arrivals);
        ++failures;
    }
    return failures;
}

int run_stub(std::vector<std::string> _args) {
    const std::string pidfile = option(&_args, "--pidfile"), done = option(&_args, "--done");
    const std::string second_port = option(&_args, "--second-port");
    if (_args.size() != 1 || pidfile.empty() || done.empty()) return 64;
    const size_t idle_blocks = get_live_block_count();
    Fault_stub stub, second;
    // The command and information links, and the probe, on the first stub only.
    Command_stub command(stub);
    Information_stub information(stub);
    Command_probe probe(stub, command);
    for (auto [one, text] : {std::make_pair(&stub, _args[0]), std::make_pair(&second, second_port)}) {
        if (text.empty()) continue;
        Port port = static_cast<Port>(std::stoi(text));
        const Error e = one->start("", &port);
        if (e != QUOR_ERR_NONE_) {
            std::printf("FAIL: stub on %u: %s\n", port, get_err_str(e));
            return 1;
        }
    }
    std::ofstream(pidfile + ".tmp") << ::getpid() << "\n";
    std::rename((pidfile + ".tmp").c_str(), pidfile.c_str());
    Event_data event{::getpid(), 0};
    within(240, [&] {
        for (int i = 0; i < 10; ++i) {
            ++event.counter;
            stub.notify(&event, sizeof event);
            if (i % 5 == 0) information.publish();
            pause(0.02);
        }
        return exists(done);
    });
    // The proxy has stopped: its last connection ends too, and with it the links.
    int failures = 0;
    const auto links_down = [](const Link_books& _books) {
        for (const auto& [address, book] : _books)
            if (book.unlinks == 0) return false;
        return true;
    };
    const bool all_down = within(20, [&] {
        for (Fault_stub* one : {&stub, &second})
            for (const auto& [address, counts] : one->connections())
                if (counts.second == 0) return false;
        return links_down(command.books()) && links_down(information.books());
    });
    auto connections = stub.connections();
    const auto seconds = second.connections();
    connections.insert(seconds.begin(), seconds.end());
    for (const auto& [address, counts] : connections) {
        if (counts.first != 1 || counts.second != 1) {
            std::printf("FAIL: stub: connection from port %u reported up %d and down %d times\n",
                        address.second, counts.first, counts.second);
            ++failures;
        }
    }
    failures += link_failures("command", command.books(), true) +
                link_failures("information", information.books(), false);
    const std::string published =
        history_fault(History(information.see_history(c_history)), Kind::information, nullptr, true);
    if (!published.empty()) {
        std::printf("FAIL: stub: the history of informations published: %s\n", published.c_str());
        ++failures;
    }
    if (!all_down) ++failures;
    stub.stop();
    second.stop();
    command.stopped = information.stopped = true;
    pause(0.5);
    if (command.late_handlers + information.late_handlers != 0) {
        std::printf("FAIL: stub: a link handler ran after the stub stopped\n");
        ++failures;
    }
    failures += command.faults.count() + information.faults.count();
    if (!within(10, [&] { return get_live_block_count() <= idle_blocks; })) {
        std::printf("FAIL: stub: %zu message blocks alive after stop, %zu before\n", get_live_block_count(),
                    idle_blocks);
        ++failures;
    }
    std::printf(
        "stub: %zu connections, each reported up once and down once, each link once: %s; %ld commands "
        "received (%d faults), %ld informations posted\n",
        connections.size(), failures == 0 ? "yes" : "no", long(command.arrivals), command.faults.count(),
        long(information.posted));
    return failures == 0 ? 0 : 1;
}

class Fault_proxy : public Proxy_call, public Proxy_event {
public:
    Fault_proxy() : Proxy_call(c_call), Proxy_event(c_event) {}
    std::atomic<int> connects{0}, disconnects{0}, unlinks{0}, late_handlers{0}, events{0};
    std::atomic<bool> linked{false}, stopped{false};
    std::atomic<int> event_faults{0};

private:
    void on_connect() override { note(&connects); }
    void on_disconnect() override { note(&disconnects); }
    void on_unlink(Error) override {
        linked = false;
        note(&unlinks);
    }
    void on_event(const void* _data, Pksize _size, double) override {
        if (stopped) ++late_handlers;
        Event_data event{};
        if (_size != sizeof event) {
            ++event_faults;
            return;
        }
        std::memcpy(&event, _data, sizeof event);
        std::lock_guard<std::mutex> lock(mutex_);
        // A new stub process counts from the start again, but only after a loss was reported.
        const bool first = last_.process == 0;
        if (!first && (event.process == last_.process ? event.counter <= last_.counter
                                                      : disconnects == disconnects_at_last_)) {
            std::printf("FAIL: event %" PRId64 ":%" PRId64 " after %" PRId64 ":%" PRId64 "\n", event.process,
                        event.counter, last_.process, last_.counter);
            ++event_faults;
        }
        last_ = event;
        disconnects_at_last_ = disconnects;
        ++events;
    }
    void note(std::atomic<int>* _count) {
        if (stopped) ++late_handlers;
        ++*_count;
    }
    std::mutex mutex_;
    Event_data last_{0, 0};
    int disconnects_at_last_ = 0;
};

using Clock_point = std::chrono::steady_clock::time_point;

double seconds_since(Clock_point _start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
}

// What the calling threads saw, and when the first call begun after the heal was answered.
struct Call_book {
    std::mutex mutex;
    std::map<Error, long> results;
    long wrong_answers = 0, overdue = 0;
    double longest_wait = 0;
    bool healed = false;
    Clock_point healed_at;
    double first_answer = -1;  // seconds from the heal; -1: none yet

    void add(Error _e, bool _right, Clock_point _start, double _limit) {
        const double waited = seconds_since(_start);
        std::lock_guard<std::mutex> lock(mutex);
        ++results[_e];
        if (!_right) ++wrong_answers;
        if (waited > _limit + c_wait_margin) ++overdue;
        if (waited > longest_wait) longest_wait = waited;
        if (_e == QUOR_ERR_NONE_ && healed && first_answer < 0 && _start >= healed_at)
            first_answer = seconds_since(healed_at);
    }
    void heal(Clock_point _at) {
        std::lock_guard<std::mutex> lock(mutex);
        healed = true;
        healed_at = _at;
    }
};

// One call: its own answer, or an error that a fault explains.
Error call_once(Fault_proxy& _proxy, Call_book& _book, uint64_t _tag, double _limit) {
    uint64_t request[2] = {_tag, ~_tag};
    const auto start = std::chrono::steady_clock::now();
    uint64_t answer[2] = {0, 0};
    Pksize size = sizeof answer;
    const Error e =
        _proxy.await_return(_proxy.async_call(request, sizeof request, _limit), answer, &size, nullptr);
    const bool right =
        e != QUOR_ERR_NONE_ || (size == sizeof answer && std::memcmp(answer, request, size) == 0);
    _book.add(e, right, start, _limit);
    return e;
}

bool explained(Error _e) {
    switch (_e) {
        case QUOR_ERR_NONE_:
        case QUOR_ERR_LOCAL_TIMEOUT_:
        case QUOR_ERR_REMOTE_TIMEOUT_:
        case QUOR_ERR_DISCONNECTED_TCP_:
        case QUOR_ERR_NOT_CONNECTED_TCP_:
        case QUOR_ERR_OBJECT_IS_NOT_EXIST_:
        case QUOR_ERR_BUSY_LOCALHOST_:
        case QUOR_ERR_BUSY_:  // the stub's queue was full when a burst held back by the fault arrived
            return true;
        default:
            return false;
    }
}

bool link_event(Fault_proxy& _proxy) {
    const Error e = _proxy.await_link_return(_proxy.async_link(5.0), nullptr);
    if (e == QUOR_ERR_NONE_) _proxy.linked = true;
    return e == QUOR_ERR_NONE_;
}

class Plain_proxy : public Proxy_call {
public:
    Plain_proxy() : Proxy_call(c_call) {}
};

// The slow link: a 1 MiB call within a long limit is answered, one within a short limit ends
// with the time-out in time, and a second stub of the same processes stays responsive.
bool run_slow(Fault_proxy& _proxy, const std::string& _second_url, Call_book& _book, std::string* _report_) {
    Plain_proxy second;
    second.start(_second_url.c_str());
    if (!within(20, [&] { return second.is_connected(); })) {
        *_report_ = "the second stub never connected";
        return false;
    }
    std::atomic<bool> calling{true};
    std::atomic<long> second_answered{0}, second_failed{0};
    std::thread responsive([&] {
        for (uint64_t n = 0; calling; ++n) {
            uint64_t request[2] = {n, ~n}, answer[2] = {0, 0};
            Pksize size = sizeof answer;
            const Error e = second.await_return(second.async_call(request, sizeof request, c_call_limit),
                                                answer, &size, nullptr);
            ++(e == QUOR_ERR_NONE_ && std::memcmp(answer, request, sizeof answer) == 0 ? second_answered
                                                                                       : second_failed);
            pause(0.1);
        }
    });
    std::string big(size_t(1) << 20, 'x');
    auto big_call = [&](uint64_t _tag, double _limit, double* _waited_) {
        std::memcpy(&big[0], &_tag, sizeof _tag);
        char answer[16];
        Pksize size = sizeof answer;
        const auto start = std::chrono::steady_clock::now();
        const Error e = _proxy.await_return(_proxy.async_call(big.data(), Pksize(big.size()), _limit), answer,
                                            &size, nullptr);
        *_waited_ = seconds_since(start);
        _book.add(e, e != QUOR_ERR_NONE_ || (size == 16 && std::memcmp(answer, big.data(), 16) == 0), start,
                  _limit);
        return e;
    };
    double long_wait = 0, short_wait = 0;
    const Error long_result = big_call(uint64_t(77) << 48, 60.0, &long_wait);
    const Error short_result = big_call(uint64_t(78) << 48, 2.0, &short_wait);
    calling = false;
    responsive.join();
    char text[300];
    std::snprintf(
        text, sizeof text,
        "1 MiB within 60 s: %s after %.1f s; within 2 s: %s after %.1f s; second stub: %ld answered, %ld "
        "not",
        get_err_str(long_result), long_wait, get_err_str(short_result), short_wait, long(second_answered),
        long(second_failed));
    *_report_ = text;
    second.stop();
    return long_result == QUOR_ERR_NONE_ &&
           (short_result == QUOR_ERR_LOCAL_TIMEOUT_ || short_result == QUOR_ERR_REMOTE_TIMEOUT_) &&
           second_failed == 0 && second_answered > 0;
}

pid_t read_pid(const std::string& _file) {
    pid_t pid = 0;
    std::ifstream(_file) >> pid;
    return pid;
}

// Whether every thread of _pid has stopped. SIGSTOP reaches the threads of a process one by one:
// a thread running on another CPU can still answer a call after kill() has returned.
bool all_threads_stopped(pid_t _pid) {
    const std::string tasks = "/proc/" + std::to_string(_pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return false;
    bool stopped = true;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t after_name = line.rfind(')');
        if (after_name != std::string::npos && after_name + 2 < line.size() && line[after_name + 2] != 'T')
            stopped = false;
    }
    ::closedir(dir);
    return stopped;
}

bool run_script(const std::string& _script, const std::string& _arguments) {
    const std::string command = "bash " + _script + " " + _arguments;
    return std::system(command.c_str()) == 0;
}

// The command, information and probe of the proxy, and the thread that posts its commands.
class Proxy_links {
public:
    explicit Proxy_links(const Proxy& _proxy) : command(_proxy), information(_proxy), probe(_proxy) {}
    ~Proxy_links() { stop_posting(); }
    Proxy_links(const Proxy_links&) = delete;
    Proxy_links& operator=(const Proxy_links&) = delete;

    Command_proxy command;
    Information_proxy information;
    Probe_proxy probe;
    long stub_arrivals = 0;  // commands the stub had received, at the last probe
    Faults faults;

    void start_posting() {
        writer_ = std::thread([this] {
            while (posting_) {
                command.post_next();
                pause(0.25);
            }
        });
    }
    void stop_posting() {
        posting_ = false;
        if (writer_.joinable()) writer_.join();
    }
    bool link() { return (command.linked || command.link()) && (information.linked || information.link()); }

    // Whether both links carry data: the stub holds a command of this process that is _since or
    // newer (and was posted: none from the future), and a new information arrives.
    bool flowing(int64_t _since) {
        const long seen = information.arrivals;
        unsigned char answer[sizeof(Link_data) + sizeof(int64_t)] = {};
        Pksize size = sizeof answer;
        const int64_t request = 0;
        if (probe.await_return(probe.async_call(&request, sizeof request, 2.0), answer, &size, nullptr) !=
            QUOR_ERR_NONE_)
            return false;  // not linked again yet, or nothing arrived on the new link yet
        Link_data newest{};
        if (size != sizeof answer || !recognised(Kind::command, answer, sizeof newest, &newest) ||
            newest.process != ::getpid() || newest.counter > command.posted) {
            faults.add("proxy", "the stub holds a command that this proxy never sent");
            return false;
        }
        int64_t arrivals = 0;
        std::memcpy(&arrivals, answer + sizeof newest, sizeof arrivals);
        stub_arrivals = long(arrivals);
        return newest.counter >= _since && within(3, [&] { return information.arrivals > seen; });
    }

    // What the links saw over the whole run: each loss reported once to each link, nothing
    // malformed, lost or out of order, and what the proxy sent recorded in its history.
    void check(int _losses, const std::function<void(const char*)>& _fail) {
        if (command.unlinks != _losses || information.unlinks != _losses)
            _fail("the command's or the information's link ends were not reported once per loss");
        const History sent(command.see_history(c_history));
        if (sent.empty() || !history_fault(sent, Kind::command, nullptr, false).empty())
            _fail("the history of commands sent holds what was not sent, or out of order");
        if (command.faults.count() + information.faults.count() + faults.count() != 0)
            _fail("commands or informations were malformed, lost, repeated or out of order");
    }
    void stopped() { command.stopped = information.stopped = true; }
    int late_handlers() const { return command.late_handlers + information.late_handlers; }

private:
    std::atomic<bool> posting_{true};
    std::thread writer_;
};

int run_proxy(std::vector<std::string> _args) {
    const std::string name = option(&_args, "--case"), fault = option(&_args, "--fault");
    const std::string script = option(&_args, "--faults"), pidfile = option(&_args, "--pidfile");
    const std::string done = option(&_args, "--done"), second_url = option(&_args, "--second");
    if (_args.size() != 1 || name.empty() || fault.empty() || script.empty() || pidfile.empty() ||
        done.empty())
        return 64;
    int failures = 0;
    auto fail = [&](const char* _what) {
        std::printf("FAIL: %s: %s\n", name.c_str(), _what);
        ++failures;
    };
    Fault_proxy proxy;
    Proxy_links links(proxy);
    proxy.start(_args[0].c_str());
    links.start_posting();  // a command is posted only on a started proxy
    if (!within(30, [&] { return proxy.is_connected(); }) || !link_event(proxy) || !links.link() ||
        !within(10, [&] { return proxy.events > 0; }) || !within(10, [&] { return links.flowing(1); }) ||
        !within(10, [&] { return exists(pidfile); })) {
        std::printf("FAIL: %s: no connection, link or events at the start\n", name.c_str());
        touch(done);
        return 1;
    }

    Call_book book;
    std::atomic<bool> calling{true};
    std::vector<std::thread> callers;
    for (uint64_t t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            for (uint64_t n = 0; calling; ++n) {
                const Error e = call_once(proxy, book, t << 48 | n, c_call_limit);
                if (e != QUOR_ERR_NONE_) pause(0.05);
            }
        });
    }
    pause(2);

    // The fault, with one call left in flight over it where the silence rule must end it.
    const pid_t stub = read_pid(pidfile);
    Error long_call = QUOR_ERR_NONE_;
    double long_wait = 0;
    auto call_over_fault = [&] {
        const auto start = std::chrono::steady_clock::now();
        long_call = call_once(proxy, book, uint64_t(99) << 48, c_long_limit);
        long_wait = seconds_since(start);
    };
    const int disconnects_before = proxy.disconnects;
    bool applied = true;
    std::string slow_report;
    if (fault == "cut") {
        applied = run_script(script, "cut");
        call_over_fault();
        pause(12 - long_wait);
    } else if (fault == "freeze") {
        applied = ::kill(stub, SIGSTOP) == 0 && within(10, [&] { return all_threads_stopped(stub); });
        call_over_fault();
        pause(12 - long_wait);
    } else if (fault == "drop5" || fault == "drop30") {
        applied = run_script(script, "drop " + fault.substr(4));
        pause(20);
    } else if (fault == "kill") {
        applied = ::kill(stub, SIGKILL) == 0;
    } else if (fault == "slow") {
        applied = run_script(script, "slow 1mbit");
        if (!run_slow(proxy, second_url, book, &slow_report)) fail(("the slow link: " + slow_report).c_str());
    } else {
        fail("unknown fault");
    }
    if (!applied) fail("the fault could not be applied");
    const auto healed = std::chrono::steady_clock::now();
    if (fault == "freeze") ::kill(stub, SIGCONT);
    if (fault != "kill" && fault != "freeze") run_script(script, "heal");
    book.heal(healed);

    // Back by itself, linked again on request, answering, notifying, and carrying the command
    // current at the heal (or a newer one) and new informations.
    const int64_t current_command = links.command.posted;
    const bool back = within(40, [&] {
        if (!proxy.is_connected()) return false;
        if (!proxy.linked && !link_event(proxy)) return false;
        if (!links.link()) return false;
        const int seen = proxy.events;
        uint64_t request[2] = {1, 2}, answer[2];
        Pksize size = sizeof answer;
        return proxy.await_return(proxy.async_call(request, sizeof request, 2.0), answer, &size, nullptr) ==
                   QUOR_ERR_NONE_ &&
               within(3, [&] { return proxy.events > seen; }) && links.flowing(current_command);
    });
    const double recovery = seconds_since(healed);
    if (!back) fail("no connection, link, answer, event, command or information after the heal");
    calling = false;
    for (std::thread& t : callers)
        t.join();
    links.stop_posting();

    const int losses = proxy.disconnects - disconnects_before;
    if (fault == "slow" && losses != 0) fail("the slow link was taken for a lost one");
    if (fault == "cut" || fault == "freeze" || fault == "kill") {
        if (losses != 1) fail("the loss was not reported exactly once");
        if (fault != "kill" && long_call != QUOR_ERR_DISCONNECTED_TCP_)
            fail("the call in flight did not end with the disconnection");
    }
    if (proxy.unlinks != proxy.disconnects) fail("the link ends were not reported once per loss");
    if (proxy.connects != proxy.disconnects + 1) fail("connections up and down do not pair");
    if (proxy.event_faults != 0) fail("events repeated, went back or came malformed");
    links.check(proxy.disconnects, fail);
    std::string seen;
    long answered = 0;
    double first_answer = -1;
    {
        std::lock_guard<std::mutex> lock(book.mutex);
        for (const auto& [e, count] : book.results) {
            if (!explained(e)) fail("a call ended with an error no fault explains");
            if (e == QUOR_ERR_NONE_)
                answered = count;
            else
                seen += std::string(" ") + get_err_str(e) + "=" + std::to_string(count);
        }
        if (book.wrong_answers != 0) fail("a call returned another call's answer");
        if (book.overdue != 0) fail("a call waited past its limit");
        first_answer = book.first_answer;
    }
    proxy.stop();
    proxy.stopped = true;
    links.stopped();
    pause(0.5);
    if (proxy.late_handlers + links.late_handlers() != 0) fail("a handler ran after the proxy stopped");
    touch(done);
    std::printf(
        "FAULT %s | saw: %ld calls answered,%s%s; %d events, %ld informations, %ld commands at the stub; %d "
        "loss "
        "reports, link ends (event/command/information) %d/%d/%d; in-flight call: %s after %.1f s | lost: "
        "%ld "
        "wrong answers, faults in events %d, commands %d, informations %d | first answer after the heal "
        "%.1f s, all patterns back in %.1f s | longest wait %.1f s\n",
        name.c_str(), answered, seen.c_str(), seen.empty() ? " no errors" : "", int(proxy.events),
        long(links.information.arrivals), links.stub_arrivals, losses, int(proxy.unlinks),
        int(links.command.unlinks), int(links.information.unlinks), get_err_str(long_call), long_wait,
        book.wrong_answers, int(proxy.event_faults), links.command.faults.count() + links.faults.count(),
        links.information.faults.count(), first_answer, recovery, book.longest_wait);
    if (!slow_report.empty()) std::printf("FAULT %s | %s\n", name.c_str(), slow_report.c_str());
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int _argc, char** _argv) {
    return run_roles(_argc, _argv, 12, 1, {{"stub", run_stub}, {"proxy", run_proxy}});
}
