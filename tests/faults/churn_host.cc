// Name churn between the three hosts of scripts/netns-harness.sh: every host runs this process
// with 10 stubs, "churn-0" to "churn-9" (30 in all, three of each name), and 10 proxies started
// by those names. For SECONDS one stub after another is stopped or started again at random,
// twice a second; host 1 then starts all of its stubs, the others leave theirs as chance left
// them. Each process writes the stubs it left running to a stamp and, once all three stamps
// exist, checks within the names' time-to-live and a margin that
//   - its table of announced names holds exactly the other hosts' running stubs, and
//   - every proxy is connected to a running stub of its own name (a call answers with the
//     stub's name and host).
// Prints one summary line.
//
//   churn HOST --seconds SECONDS --stamps FOLDER
#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <Quor36/quor.hh>

#include "links/host_tools.hh"

using namespace Quor36;
using namespace host_tools;

namespace {

constexpr int c_names = 10;
constexpr Msg_code c_code = 1;
constexpr double c_convergence = 8 + 7;  // the time-to-live, then a generous margin

std::string name_of(int _i) {
    return "churn-" + std::to_string(_i);
}

class Named_stub : public Stub_call {
public:
    Named_stub(std::string _name, std::string _answer)
        : Stub_call(c_code, 64), name(std::move(_name)), answer_(std::move(_answer)) {}
    Error start_again() {
        port = 0;
        return start(name.c_str(), &port);
    }
    const std::string name;
    Port port = 0;

private:
    Error on_call(Address, const void*, Pksize, void* _out, Pksize* _out_size_, double, double) override {
        std::memcpy(_out, answer_.data(), answer_.size());
        *_out_size_ = static_cast<Pksize>(answer_.size());
        return QUOR_ERR_NONE_;
    }
    std::string answer_;
};

class Following_proxy : public Proxy_call {
public:
    Following_proxy() : Proxy_call(c_code) {}
    std::atomic<int> connects{0};

private:
    void on_connect() override { ++connects; }
};

// "name ip port" lines of running stubs.
using Live_set = std::set<std::string>;

std::string entry(const std::string& _name, IP _ip, Port _port) {
    in_addr a{};
    a.s_addr = _ip;
    return _name + " " + ::inet_ntoa(a) + " " + std::to_string(_port);
}

Live_set read_set(const std::string& _file) {
    Live_set set;
    std::ifstream in(_file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) set.insert(line);
    return set;
}

Live_set remote_table(const std::string& _own_ip) {
    Named_addresses table;
    table.capture();
    Live_set set;
    for (size_t i = 0; i < table.size(); ++i) {
        const std::string line = entry(table.name(i), table.addr(i).ip, table.addr(i).port);
        // This host's own stubs are heard on loopback.
        if (line.find(" " + _own_ip + " ") == std::string::npos &&
            line.find(" 127.0.0.1 ") == std::string::npos)
            set.insert(line);
    }
    return set;
}

// Waits (at most _seconds) until every host's stamp _kind-N exists.
bool all_stamps(const std::string& _stamps, const std::string& _kind, double _seconds) {
    return within(_seconds, [&] {
        for (int h = 1; h <= 3; ++h)
            if (!exists(_stamps + "/" + _kind + "-" + std::to_string(h))) return false;
        return true;
    });
}

int run_churn(std::vector<std::string> _args) {
    const std::string seconds_text = option(&_args, "--seconds"), stamps = option(&_args, "--stamps");
    if (_args.size() != 1 || seconds_text.empty() || stamps.empty()) return 64;
    const int host = std::stoi(_args[0]);
    const std::string own_ip = "10.99.0." + std::to_string(host);
    std::vector<std::unique_ptr<Named_stub>> stubs;
    std::vector<std::unique_ptr<Following_proxy>> proxies;
    for (int i = 0; i < c_names; ++i) {
        stubs.push_back(std::make_unique<Named_stub>(name_of(i), name_of(i) + "@" + own_ip));
        if (stubs.back()->start_again() != QUOR_ERR_NONE_) return 1;
        proxies.push_back(std::make_unique<Following_proxy>());
        proxies.back()->start(name_of(i).c_str());
    }
    std::mt19937 random(unsigned(host) * 7919u);
    long stops = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(seconds_text));
    while (std::chrono::steady_clock::now() < end) {
        Named_stub& stub = *stubs[random() % c_names];
        if (stub.is_started()) {
            stub.stop();
            ++stops;
        } else if (stub.start_again() != QUOR_ERR_NONE_) {
            std::printf("FAIL: churn: %s could not start again\n", stub.name.c_str());
            return 1;
        }
        pause(0.5);
    }
    // Host 1 keeps one stub of every name running; the others stay as chance left them.
    const auto churned = std::chrono::steady_clock::now();
    {
        std::ofstream out(stamps + "/live-" + std::to_string(host) + ".tmp");
        for (auto& stub : stubs) {
            if (host == 1 && !stub->is_started() && stub->start_again() != QUOR_ERR_NONE_) return 1;
            if (stub->is_started()) out << entry(stub->name, ::inet_addr(own_ip.c_str()), stub->port) << "\n";
        }
    }
    const std::string live_stamp = stamps + "/live-" + std::to_string(host);
    std::rename((live_stamp + ".tmp").c_str(), live_stamp.c_str());
    int failures = 0;
    if (!all_stamps(stamps, "live", 30)) {
        std::printf("FAIL: churn: the other hosts did not finish\n");
        return 1;
    }
    Live_set remote, all;
    for (int h = 1; h <= 3; ++h) {
        const Live_set set = read_set(stamps + "/live-" + std::to_string(h));
        all.insert(set.begin(), set.end());
        if (h != host) remote.insert(set.begin(), set.end());
    }
    if (!within(c_convergence, [&] { return remote_table(own_ip) == remote; })) {
        std::printf("FAIL: churn h%d: the table did not converge; it holds:\n", host);
        for (const std::string& line : remote_table(own_ip))
            std::printf("  %s%s\n", line.c_str(), remote.count(line) ? "" : "  (not running)");
        ++failures;
    }
    const double table_time =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - churned).count();
    // Every proxy on a running stub of its own name.
    int following = 0;
    for (auto& proxy : proxies) {
        const std::string name = name_of(int(&proxy - &proxies.front()));
        const bool ok = within(c_convergence, [&] {
            char answer[64];
            Pksize size = sizeof answer;
            if (!proxy->is_connected() || proxy->await_return(proxy->async_call(nullptr, 0, 2.0), answer,
                                                              &size, nullptr) != QUOR_ERR_NONE_)
                return false;
            const std::string text(answer, size);
            const size_t at = text.find('@');
            if (at == std::string::npos || text.substr(0, at) != name) return false;
            for (const std::string& line : all)
                if (line.rfind(name + " " + text.substr(at + 1) + " ", 0) == 0) return true;
            return false;
        });
        following += ok;
        if (!ok) {
            char answer[64];
            Pksize size = sizeof answer;
            const Error e = proxy->await_return(proxy->async_call(nullptr, 0, 2.0), answer, &size, nullptr);
            Address own{}, stub{};
            proxy->get_address(&own, &stub);
            std::printf("FAIL: churn h%d: proxy of %s: connected %d to %s, answer %s \"%.*s\"\n", host,
                        name.c_str(), int(proxy->is_connected()), entry(name, stub.ip, stub.port).c_str(),
                        get_err_str(e), e == QUOR_ERR_NONE_ ? int(size) : 0, answer);
        }
    }
    if (following != c_names) {
        std::printf("FAIL: churn h%d: %d of %d proxies on a running stub of their name\n", host, following,
                    c_names);
        ++failures;
    }
    const double follow_time =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - churned).count();
    int reconnects = 0;
    for (auto& proxy : proxies)
        reconnects += proxy->connects;
    touch(stamps + "/checked-" + std::to_string(host));
    // No stub may stop while another host still checks against it.
    all_stamps(stamps, "checked", 60);
    std::printf(
        "FAULT name_churn h%d | saw: %ld stubs stopped and started again, %d proxy connections, %zu running "
        "at the end | lost: %d proxies off their name | table converged in %.1f s, proxies in %.1f s\n",
        host, stops, reconnects, all.size(), c_names - following, table_time, follow_time);
    for (auto& proxy : proxies)
        proxy->stop();
    for (auto& stub : stubs)
        stub->stop();
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int _argc, char** _argv) {
    return run_roles(_argc, _argv, 8, 1, {{"churn", run_churn}});
}
