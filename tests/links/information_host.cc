// One process on one host of the multi-host information checks (scripts/netns-harness.sh
// starts it inside a host namespace). Roles:
//
//   stub PORT --ready FILE... --done FILE --proxies N --multicast-interfaces K
//       Starts a stub on PORT with an information of code 0x0102, waits (at most 15 s) until
//       every ready FILE exists, then posts each size of c_sizes once, 0.2 s apart, and checks
//       that the relay sent exactly K datagrams for each post of at most 60000 bytes and none for
//       a larger one, and that its history holds the last posts. Writes the done FILE, waits (at
//       most 20 s) until all N proxies have unlinked, and checks that one more post sends no
//       datagram.
//   proxy URL --ready FILE --done FILE (--multicast | --tcp)
//       Starts a proxy with URL and an information of code 0x0102, links it as told, checks the
//       group's membership (multicast: joined; tcp: none), writes the ready FILE, waits for the
//       done FILE (at most 30 s) and 1 s more, checks that every post arrived exactly once and
//       whole and that its history holds the last ones, then unlinks and checks that the
//       membership is gone (in the relay at once; on the host once every proxy process there
//       has unlinked, within 10 s).
//   partition-stub PORT --ready FILE --healed FILE
//       Starts the stub as above, waits for the ready FILE, then posts "tick" every 0.25 s until
//       the healed FILE exists (at most 60 s), and checks that the partitioned proxy linked
//       again.
//   partition-proxy URL --ready FILE --healed FILE
//       Links by multicast, writes the ready FILE once a tick arrived, then (while the harness
//       takes its host's link down and up) waits for the link to end with the lost connection,
//       checks that the group was left, links again by multicast once connected again, and
//       writes the healed FILE when a tick arrives over the new link.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Quor/INet_Relay/inet_relay.hh>
#include <Quor/SDK/link_common.hh>
#include <Quor36/quor.hh>
#include <Vandrel/vd_inet.hh>

#include "host_tools.hh"
#include "support/private_network.hh"

using namespace Quor36;
using namespace host_tools;

namespace {

constexpr Msg_code c_code = 0x0102;
const std::vector<size_t> c_sizes = {10, 1000, 30000, 60000, 60001, 70000, 20};

std::string payload(size_t _index) {
    std::string bytes(c_sizes[_index], '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7 + _index * 31 + i / 253);
    return bytes;
}

size_t datagrams_for(size_t _size, size_t _interfaces) {
    return _size > 60000 ? 0 : _interfaces;
}

class Counting_stub : public Stub_information {
public:
    explicit Counting_stub(const Stub& _stub) : Stub(_stub), Stub_information(c_code, _stub) {}
    std::atomic<size_t> links{0}, multicast_links{0}, unlinks{0};

private:
    Error on_link(Address, bool _reliability, double, double) override {
        ++links;
        if (!_reliability) ++multicast_links;
        return QUOR_ERR_NONE_;
    }
    void on_unlink(Address, Error) override { ++unlinks; }
};

class Recording_proxy : public Proxy_information {
public:
    explicit Recording_proxy(const Proxy& _proxy) : Proxy(_proxy), Proxy_information(c_code, _proxy) {}
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void on_sync(Sync_model, double, double, const void* _buffer_, Pksize _size) override {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.emplace_back(static_cast<const char*>(_buffer_), _size);
    }
    std::mutex mutex_;
    std::vector<std::string> received_;
};

// The last two entries of a history as payloads, newest first.
std::vector<std::string> newest_two(Letter_case_ _holder) {
    const History history(_holder);
    std::vector<std::string> out;
    for (unsigned i = 0; i < history.size(); ++i)
        out.emplace_back(static_cast<const char*>(history[i].buffer_), history[i].size);
    return out;
}

int run_stub(std::vector<std::string> _args) {
    const std::vector<std::string> ready = options(&_args, "--ready");
    const std::string done = option(&_args, "--done");
    const std::string proxies_text = option(&_args, "--proxies");
    const std::string interfaces_text = option(&_args, "--multicast-interfaces");
    if (_args.size() != 1 || done.empty() || proxies_text.empty() || interfaces_text.empty()) return 64;
    const size_t proxies = std::stoul(proxies_text);
    const size_t interfaces = std::stoul(interfaces_text);
    Port port = static_cast<Port>(std::stoi(_args[0]));
    Stub stub;
    Counting_stub publisher(stub);
    publisher.set_history_size(2);
    Error e = stub.start("", &port);
    if (e != QUOR_ERR_NONE_) {
        std::printf("FAIL: stub on %u: %s\n", port, get_err_str(e));
        return 1;
    }
    const bool all_ready = within(15, [&] {
        for (const std::string& file : ready)
            if (!exists(file)) return false;
        return true;
    });
    if (!all_ready || publisher.links != proxies) {
        std::printf("FAIL: the proxies never became ready (%zu linked)\n", publisher.links.load());
        return 1;
    }
    std::printf("%zu linked, %zu of them by multicast\n", publisher.links.load(),
                publisher.multicast_links.load());
    int result = 0;
    size_t expected = get_sent_multicast_count();
    for (size_t i = 0; i < c_sizes.size(); ++i) {
        const std::string bytes = payload(i);
        e = publisher.write(bytes.data(), Pksize(bytes.size()));
        expected += datagrams_for(bytes.size(), interfaces);
        // The relay's sender counts a datagram once it has left.
        const bool sent = within(5, [&] { return get_sent_multicast_count() >= expected; });
        pause(0.2);
        const size_t now = get_sent_multicast_count();
        std::printf("post of %zu bytes: %s, datagrams sent so far %zu (expected %zu)\n", bytes.size(),
                    get_err_str(e), now, expected);
        if (e != QUOR_ERR_NONE_ || !sent || now != expected) result = 1;
    }
    const size_t last = c_sizes.size() - 1;
    if (newest_two(publisher.see_history(2)) != std::vector<std::string>{payload(last), payload(last - 1)}) {
        std::printf("FAIL: the stub's history does not hold the last two posts\n");
        result = 1;
    }
    touch(done);
    if (!within(20, [&] { return publisher.unlinks == proxies; })) {
        std::printf("FAIL: %zu of %zu proxies unlinked\n", publisher.unlinks.load(), proxies);
        return 1;
    }
    const size_t before = get_sent_multicast_count();
    e = publisher.write("after", 5);
    pause(0.5);
    std::printf("post after every unlink: %s, datagrams %zu\n", get_err_str(e),
                get_sent_multicast_count() - before);
    if (e != QUOR_ERR_NONE_ || get_sent_multicast_count() != before) result = 1;
    return result;
}

// Kernel memberships of _group with source _source in this host's namespace.
size_t kernel_memberships(IP _group, IP _source) {
    std::FILE* f = std::fopen("/proc/net/mcfilter", "r");
    if (f == nullptr) return 0;
    char line[256];
    size_t found = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned idx, mca, src, inc, exc;
        char dev[32];
        if (std::sscanf(line, "%u %31s 0x%x 0x%x %u %u", &idx, dev, &mca, &src, &inc, &exc) == 6 &&
            mca == ntohl(_group) && src == ntohl(_source))
            ++found;
    }
    std::fclose(f);
    return found;
}

// This host's address toward _ip: the local end of the connection to the stub, which is the
// interface a multicast link joins on.
IP local_address_toward(IP _ip, Port _port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = _ip;
    to.sin_port = htons(_port);
    sockaddr_in self{};
    socklen_t len = sizeof self;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0;
    ::close(fd);
    return ok ? self.sin_addr.s_addr : 0;
}

int run_proxy(std::vector<std::string> _args) {
    const std::string ready = option(&_args, "--ready");
    const std::string done = option(&_args, "--done");
    const bool multicast = std::find(_args.begin(), _args.end(), "--multicast") != _args.end();
    _args.erase(std::remove(_args.begin(), _args.end(), "--multicast"), _args.end());
    _args.erase(std::remove(_args.begin(), _args.end(), "--tcp"), _args.end());
    if (_args.size() != 1 || ready.empty() || done.empty()) return 64;
    Proxy proxy;
    Recording_proxy info(proxy);
    info.set_history_size(2);
    if (proxy.start(_args[0].c_str()) != QUOR_ERR_NONE_ ||
        !within(15, [&] { return proxy.is_connected(); })) {
        std::printf("FAIL: %s not connected\n", _args[0].c_str());
        return 1;
    }
    Address mine, stub;
    proxy.get_address(&mine, &stub);
    const IP group = information_group(stub.port, c_code);
    const IP interface = local_address_toward(stub.ip, stub.port);
    const Error linked = info.await_link_return(info.async_link(!multicast, 5.0), nullptr);
    // The kernel's list is the host's: other proxy processes of this host may be joined too.
    const size_t users = get_membership_users(group, interface, stub.ip, stub.port);
    const size_t joined = kernel_memberships(group, stub.ip);
    std::printf("linked %s: %s; relay users %zu, kernel memberships of the host %zu\n",
                multicast ? "by multicast" : "over TCP", get_err_str(linked), users, joined);
    if (linked != QUOR_ERR_NONE_ || users != (multicast ? 1u : 0u) || (multicast && joined == 0)) return 1;
    touch(ready);
    if (!within(30, [&] { return exists(done); })) {
        std::printf("FAIL: the stub never finished\n");
        return 1;
    }
    pause(1.0);
    int result = 0;
    std::vector<std::string> expected;
    for (size_t i = 0; i < c_sizes.size(); ++i)
        expected.push_back(payload(i));
    std::vector<std::string> got = info.received();
    std::printf("%zu informations received; expected %zu\n", got.size(), expected.size());
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    if (got != expected) {
        std::printf("FAIL: not every post exactly once and whole\n");
        result = 1;
    }
    const size_t last = c_sizes.size() - 1;
    if (newest_two(info.see_history(2)) != std::vector<std::string>{payload(last), payload(last - 1)}) {
        std::printf("FAIL: the proxy's history does not hold the last two posts\n");
        result = 1;
    }
    info.unlink();
    const size_t users_left = get_membership_users(group, interface, stub.ip, stub.port);
    // Every proxy process of this host unlinks at about this time: then the host has left.
    const bool host_left = within(10, [&] { return kernel_memberships(group, stub.ip) == 0; });
    std::printf("unlinked: relay users %zu, host left the group: %s\n", users_left, host_left ? "yes" : "no");
    if (users_left != 0 || !host_left) result = 1;
    proxy.stop();
    return result;
}

class Partition_stub : public Stub_information {
public:
    explicit Partition_stub(const Stub& _stub) : Stub(_stub), Stub_information(c_code, _stub) {}
    std::atomic<size_t> links{0}, lost{0}, unlinks{0};

private:
    Error on_link(Address, bool, double, double) override {
        ++links;
        return QUOR_ERR_NONE_;
    }
    void on_unlink(Address _proxy, Error _err) override {
        std::printf("unlinked %s:%u: %s\n", Vandrel::str_from_ip(_proxy.ip).c_str(), _proxy.port,
                    get_err_str(_err));
        if (_err == QUOR_ERR_DISCONNECTED_TCP_) ++lost;
        ++unlinks;
    }
};

int run_partition_stub(std::vector<std::string> _args) {
    const std::string ready = option(&_args, "--ready");
    const std::string healed = option(&_args, "--healed");
    if (_args.size() != 1 || ready.empty() || healed.empty()) return 64;
    Port port = static_cast<Port>(std::stoi(_args[0]));
    Stub stub;
    Partition_stub publisher(stub);
    if (stub.start("", &port) != QUOR_ERR_NONE_) return 1;
    std::atomic<bool> ticking{true};
    std::thread ticker([&] {
        while (ticking) {
            publisher.write("tick", 4);
            pause(0.25);
        }
    });
    const bool was_ready = within(20, [&] { return exists(ready); });
    const bool was_healed = was_ready && within(60, [&] { return exists(healed); });
    ticking = false;
    ticker.join();
    // The healed proxy unlinks at the end: its handler runs before this object goes.
    const bool final_unlink = was_healed && within(10, [&] { return publisher.unlinks > 0; });
    // The partitioned proxy's old link ended on this side too, by the connection's loss (the
    // silence rule, or the peer's reset once the path is back).
    const bool old_link_ended = within(15, [&] { return publisher.lost > 0; });
    std::printf("ready %s, healed %s; links %zu, ended by the lost connection %zu\n",
                was_ready ? "yes" : "no", was_healed ? "yes" : "no", publisher.links.load(),
                publisher.lost.load());
    return final_unlink && old_link_ended && publisher.links == 2 ? 0 : 1;
}

class Partition_proxy : public Proxy_information {
public:
    explicit Partition_proxy(const Proxy& _proxy) : Proxy(_proxy), Proxy_information(c_code, _proxy) {}
    std::atomic<size_t> ticks{0}, lost{0};

private:
    void on_sync(Sync_model, double, double, const void*, Pksize) override { ++ticks; }
    void on_unlink(Error _err) override {
        if (_err == QUOR_ERR_DISCONNECTED_TCP_) ++lost;
    }
};

int run_partition_proxy(std::vector<std::string> _args) {
    const std::string ready = option(&_args, "--ready");
    const std::string healed = option(&_args, "--healed");
    if (_args.size() != 1 || ready.empty() || healed.empty()) return 64;
    Proxy proxy;
    Partition_proxy info(proxy);
    if (proxy.start(_args[0].c_str()) != QUOR_ERR_NONE_ || !within(15, [&] { return proxy.is_connected(); }))
        return 1;
    Address mine, stub;
    proxy.get_address(&mine, &stub);
    const IP group = information_group(stub.port, c_code);
    const IP interface = local_address_toward(stub.ip, stub.port);
    auto link = [&] {
        return info.await_link_return(info.async_link(false, 2.0), nullptr) == QUOR_ERR_NONE_;
    };
    if (!link() || !within(10, [&] { return info.ticks > 0; })) {
        std::printf("FAIL: no tick over the first link\n");
        return 1;
    }
    touch(ready);
    if (!within(40, [&] { return info.lost > 0; })) {
        std::printf("FAIL: the link did not end with the partition\n");
        return 1;
    }
    const size_t users = get_membership_users(group, interface, stub.ip, stub.port);
    std::printf("link ended by the lost connection; relay users %zu\n", users);
    if (users != 0) return 1;
    // The library connects the proxy again by itself; the application makes the link again.
    const bool relinked = within(40, [&] { return proxy.is_connected() && link(); });
    const size_t before = info.ticks;
    if (!relinked || !within(10, [&] { return info.ticks > before; })) {
        std::printf("FAIL: no tick after the partition healed (relinked: %s)\n", relinked ? "yes" : "no");
        return 1;
    }
    Address again;
    proxy.get_address(&again, &stub);
    std::printf("linked again and receiving (gate port %u, before %u); relay users %zu\n", again.port,
                mine.port, get_membership_users(group, interface, stub.ip, stub.port));
    touch(healed);
    info.unlink();
    proxy.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return run_roles(argc, argv, 2, 256,
                     {{"stub", run_stub},
                      {"proxy", run_proxy},
                      {"partition-stub", run_partition_stub},
                      {"partition-proxy", run_partition_proxy}});
}
