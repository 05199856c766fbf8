// One process on one host of the multi-host naming checks (scripts/netns-harness.sh starts it
// inside a host namespace). Roles:
//
//   announce [--quiet] [--for S] [--stamp FILE] [--allow NETWORKS] [--refused N] NAME=PORT...
//       Starts the library, registers the named stubs and keeps running S seconds (default 10).
//       --quiet stops the timer at once: the stubs are never announced, only asked for.
//       FILE gets the monotonic time at which the names were registered, and FILE.end the time
//       at which the process stops announcing. --allow: the networks the stubs accept proxies
//       from; --refused: at least N connections, datagrams or name requests must have been
//       refused as from elsewhere by the end.
//   expect TEXT COUNT [--within S] [--since FILE] [--addr A.B.C.D:PORT] [--hold S]
//       Resolves TEXT with get_address until it counts COUNT (and chose A.B.C.D:PORT), within S
//       seconds (default 5) counted from the time in FILE (waited for) or from the start.
//       --hold S: the result must then stay so for S seconds.
//   expire NAME A.B.C.D FILE
//       Waits until NAME at A.B.C.D is known, then for FILE.end; checks that the entry vanishes
//       7 to 9 seconds after the last announcement this process heard.
//   connect URL [--within S] [--since FILE]
//       Starts a proxy with URL and waits until the library has connected it by itself.
//   unreached URL --hold S [--since FILE]
//       Starts a proxy with URL and checks that it stays unconnected for S seconds.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Quor/Quor_processor/quor_processor.hh>
#include <Quor/struct/drop_reasons.hh>
#include <Quor36/quor.hh>
#include <Vandrel/vd_inet.hh>

#include "support/private_network.hh"

using namespace Quor36;

namespace {

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void pause(double _seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(_seconds));
}

void write_stamp(const std::string& _file) {
    if (_file.empty()) return;
    const std::string tmp = _file + ".tmp";
    std::ofstream(tmp) << std::to_string(now()) << "\n";
    std::rename(tmp.c_str(), _file.c_str());
}

// The time in _file, once it exists; -1 when it does not appear within _limit seconds.
double read_stamp(const std::string& _file, double _limit) {
    const double deadline = now() + _limit;
    for (;;) {
        std::ifstream in(_file);
        double stamp = 0;
        if (in >> stamp) return stamp;
        if (now() >= deadline) return -1;
        pause(0.05);
    }
}

std::string option(std::vector<std::string>* _args, const std::string& _name, const std::string& _default) {
    auto it = std::find(_args->begin(), _args->end(), _name);
    if (it == _args->end() || it + 1 == _args->end()) return _default;
    std::string value = *(it + 1);
    _args->erase(it, it + 2);
    return value;
}

bool flag(std::vector<std::string>* _args, const std::string& _name) {
    auto it = std::find(_args->begin(), _args->end(), _name);
    if (it == _args->end()) return false;
    _args->erase(it);
    return true;
}

int announce(std::vector<std::string> _args) {
    const bool quiet = flag(&_args, "--quiet");
    const double seconds = std::stod(option(&_args, "--for", "10"));
    const std::string stamp = option(&_args, "--stamp", "");
    const std::string allow = option(&_args, "--allow", "");
    const uint64_t refused = std::stoull(option(&_args, "--refused", "0"));
    initialize(2, 16, 1, QUOR_NAME_PORT_);
    if (quiet) gp_processor->stop_timer();
    std::vector<std::unique_ptr<Stub>> stubs;
    for (const std::string& pair : _args) {
        const size_t eq = pair.find('=');
        Port port = static_cast<Port>(std::stoi(pair.substr(eq + 1)));
        stubs.push_back(std::make_unique<Stub>());
        Error error = allow.empty() ? QUOR_ERR_NONE_ : stubs.back()->set_allowed_peers(allow.c_str());
        if (error == QUOR_ERR_NONE_) error = stubs.back()->start(pair.substr(0, eq).c_str(), &port);
        if (error != QUOR_ERR_NONE_) {
            std::printf("FAIL: stub %s: %s\n", pair.c_str(), get_err_str(error));
            finalize();
            return 1;
        }
    }
    write_stamp(stamp);
    std::printf("announcing %zu name(s) for %.1f s%s\n", _args.size(), seconds, quiet ? " (quiet)" : "");
    pause(seconds);
    gp_processor->stop_timer();  // the last announcement has left
    if (!stamp.empty()) write_stamp(stamp + ".end");
    const uint64_t counted = get_process_counters().dropped[size_t(Drop_reason::not_allowed)];
    for (auto& stub : stubs)
        stub->stop();
    finalize();
    std::printf("%s: %llu refused as from elsewhere\n", counted >= refused ? "ok" : "FAIL",
                static_cast<unsigned long long>(counted));
    return counted >= refused ? 0 : 1;
}

int connect(std::vector<std::string> _args) {
    const double within = std::stod(option(&_args, "--within", "5"));
    const std::string since = option(&_args, "--since", "");
    if (_args.size() != 1) return 64;
    initialize(2, 16, 1, QUOR_NAME_PORT_);
    const double start = since.empty() ? now() : read_stamp(since, 30);
    Proxy proxy;
    int result = 1;
    const Error error = proxy.start(_args[0].c_str());
    if (start < 0 || error != QUOR_ERR_NONE_) {
        std::printf("FAIL: %s\n", start < 0 ? "no start stamp" : get_err_str(error));
    } else {
        while (!proxy.is_connected() && now() < start + within)
            pause(0.05);
        Address mine, stub;
        if (proxy.is_connected() && proxy.get_address(&mine, &stub) == QUOR_ERR_NONE_) {
            std::printf("ok: %s connected to %s:%u after %.2f s\n", _args[0].c_str(),
                        Vandrel::str_from_ip(stub.ip).c_str(), stub.port, now() - start);
            result = 0;
        } else {
            std::printf("FAIL: %s not connected within %.1f s\n", _args[0].c_str(), within);
        }
    }
    proxy.stop();
    finalize();
    return result;
}

int unreached(std::vector<std::string> _args) {
    const double hold = std::stod(option(&_args, "--hold", "3"));
    const std::string since = option(&_args, "--since", "");
    if (_args.size() != 1) return 64;
    initialize(2, 16, 1, QUOR_NAME_PORT_);
    const double start = since.empty() ? now() : read_stamp(since, 30);
    Proxy proxy;
    const Error error = proxy.start(_args[0].c_str());
    bool connected = false;
    while (start >= 0 && error == QUOR_ERR_NONE_ && !connected && now() < start + hold) {
        connected = proxy.is_connected();
        pause(0.05);
    }
    const bool ok = start >= 0 && error == QUOR_ERR_NONE_ && !connected;
    std::printf("%s: %s %s for %.1f s\n", ok ? "ok" : "FAIL", _args[0].c_str(),
                connected ? "connected" : "stayed unconnected", hold);
    proxy.stop();
    finalize();
    return ok ? 0 : 1;
}

bool parse_ip_port(const std::string& _text, Address* _addr_) {
    const size_t colon = _text.find(':');
    if (colon == std::string::npos) return false;
    _addr_->ip = ::inet_addr(_text.substr(0, colon).c_str());
    _addr_->port = static_cast<Port>(std::stoi(_text.substr(colon + 1)));
    return true;
}

int expect(std::vector<std::string> _args) {
    const double within = std::stod(option(&_args, "--within", "5"));
    const double hold = std::stod(option(&_args, "--hold", "0"));
    const std::string since = option(&_args, "--since", "");
    const std::string addr_text = option(&_args, "--addr", "");
    if (_args.size() != 2) return 64;
    const std::string text = _args[0];
    const size_t count = std::stoul(_args[1]);
    Address wanted;
    const bool check_addr = !addr_text.empty() && parse_ip_port(addr_text, &wanted);

    initialize(2, 16, 1, QUOR_NAME_PORT_);
    const double start = since.empty() ? now() : read_stamp(since, 30);
    int result = 1;
    if (start < 0) {
        std::printf("FAIL: %s never appeared\n", since.c_str());
    } else {
        auto holds = [&](size_t* _got_) {
            Address out;
            *_got_ = get_address(text.c_str(), &out);
            return *_got_ == count && (!check_addr || (out.ip == wanted.ip && out.port == wanted.port));
        };
        size_t got = 0;
        bool met = false;
        while (!(met = holds(&got)) && now() < start + within)
            pause(0.05);
        const double at = now() - start;
        const double hold_end = now() + hold;
        while (met && now() < hold_end) {
            met = holds(&got);
            pause(0.1);
        }
        if (met) {
            std::printf("ok: %s counts %zu after %.2f s\n", text.c_str(), got, at);
            result = 0;
        } else {
            std::printf("FAIL: %s counts %zu, wanted %zu%s within %.1f s (held %.1f s)\n", text.c_str(), got,
                        count, check_addr ? " at the given address" : "", within, hold);
        }
    }
    finalize();
    return result;
}

// The time to live of NAME at _ip in this process's table; 0 when absent.
int ttl_of(const std::string& _name, IP _ip) {
    Named_addresses snapshot;
    snapshot.capture();
    int ttl = 0;
    for (size_t i = 0; i < snapshot.size(); ++i) {
        if (snapshot.name(i) == _name && snapshot.addr(i).ip == _ip) ttl = std::max(ttl, snapshot.ttl(i));
    }
    return ttl;
}

int expire(std::vector<std::string> _args) {
    if (_args.size() != 3) return 64;
    const std::string name = _args[0];
    const IP ip = ::inet_addr(_args[1].c_str());
    initialize(2, 16, 1, QUOR_NAME_PORT_);
    int result = 1;
    double last_heard = -1;
    int previous = 0;
    const double give_up = now() + 40;
    double end = -1;
    for (;;) {
        const int ttl = ttl_of(name, ip);
        if (ttl > previous) last_heard = now();  // a refresh restored the full time to live
        if (end < 0) end = read_stamp(_args[2] + ".end", 0);
        if (ttl == 0 && last_heard > 0 && end > 0) break;
        if (now() > give_up) break;
        previous = ttl;
        pause(0.05);
    }
    const double gone = now();
    if (last_heard < 0 || end < 0) {
        std::printf("FAIL: %s was %s\n", name.c_str(),
                    last_heard < 0 ? "never heard" : "heard but never ended");
    } else {
        const double after_heard = gone - last_heard;
        const double after_end = gone - end;
        std::printf(
            "%s vanished %.2f s after the last announcement heard, %.2f s after its process stopped\n",
            name.c_str(), after_heard, after_end);
        result = after_heard >= 7.0 && after_heard <= 9.0 ? 0 : 1;
        if (result != 0) std::printf("FAIL: expected 7 to 9 s\n");
    }
    finalize();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string why;
    if (!quor_test::enter_private_network(&why)) {
        std::fprintf(stderr, "FATAL: no private network namespace: %s\n", why.c_str());
        return 2;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return 64;
    const std::string role = args.front();
    args.erase(args.begin());
    if (role == "announce") return announce(args);
    if (role == "expect") return expect(args);
    if (role == "expire") return expire(args);
    if (role == "connect") return connect(args);
    if (role == "unreached") return unreached(args);
    std::fprintf(stderr, "unknown role %s\n", role.c_str());
    return 64;
}
