// The system's resolver may block for seconds: it must never run while the registry lock is
// held, or every message, start and stop of the process would wait for it. This program puts
// its own getaddrinfo in front of the system's: for the host "lockcheck.test" it records
// whether another thread could take the registry lock at that moment, then resolves
// 10.0.0.5 in its place; every other name goes to the system's resolver unchanged.
#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <Quor/Quor_processor/endpoint_ops.hh>
#include <Quor36/quor_library.hh>

#include "naming_fixture.hh"

namespace {

constexpr const char* checked_host = "lockcheck.test";

std::atomic<int> g_lookups{0};
std::atomic<int> g_lookups_under_lock{0};
// Runs once inside the resolver, on the resolving thread, after the check.
std::function<void()> g_while_resolving;

// Whether another thread finds the registry lock taken.
bool registry_held() {
    return std::async(std::launch::async,
                      [] {
                          std::shared_mutex& registry = Quor36::gp_processor->mutex_01;
                          if (!registry.try_lock_shared()) return true;
                          registry.unlock_shared();
                          return false;
                      })
        .get();
}

}  // namespace

extern "C" int getaddrinfo(const char* _node, const char* _service, const addrinfo* _hints, addrinfo** _res) {
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    if (_node != nullptr && std::strcmp(_node, checked_host) == 0) {
        ++g_lookups;
        if (registry_held()) ++g_lookups_under_lock;
        const std::function<void()> once = std::move(g_while_resolving);
        g_while_resolving = nullptr;
        if (once) once();
        _node = "10.0.0.5";
    }
    return real(_node, _service, _hints, _res);
}

namespace naming_test {
namespace {

using namespace Quor36;

constexpr IP h5 = ip4(10, 0, 0, 5);

class Resolver_lock : public Naming {
protected:
    void SetUp() override {
        Naming::SetUp();
        g_lookups = 0;
        g_lookups_under_lock = 0;
        processor->named_remote_stubes = {{"motor", {{{h5, 7000}, 8}}}};
    }
    void TearDown() override {
        g_while_resolving = nullptr;
        g_endpoint_ops = Endpoint_ops();
        Naming::TearDown();
    }
};

TEST_F(Resolver_lock, GetAddressAndGetAddressesResolveOutsideTheLock) {
    const std::string by_port = std::string(checked_host) + ":7000";
    const std::string by_name = std::string(checked_host) + ":motor";
    Address out;
    EXPECT_EQ(get_address(by_port.c_str(), &out), 1u);
    EXPECT_EQ(out.ip, h5);
    EXPECT_EQ(out.port, 7000);
    EXPECT_EQ(get_address(by_name.c_str(), &out), 1u);
    Address many[2];
    EXPECT_EQ(get_addresses(by_port.c_str(), many, 2), 1u);
    EXPECT_EQ(get_addresses(by_name.c_str(), many, 2), 1u);
    EXPECT_EQ(many[0].port, 7000);
    EXPECT_EQ(g_lookups.load(), 4);
    EXPECT_EQ(g_lookups_under_lock.load(), 0);
}

// A stand-in URL proxy for the automatic start.
struct Url_proxy {
    std::string node = checked_host;
    std::string stub_id = "7000";
    bool created = false;
    int creates = 0;
};

Url_proxy* fake(Proxy* _p) {
    return reinterpret_cast<Url_proxy*>(_p);
}
Proxy* handle(Url_proxy* _f) {
    return reinterpret_cast<Proxy*>(_f);
}

void install_fake_url_proxies() {
    g_endpoint_ops.proxy_is_created = [](Proxy* _p) { return fake(_p)->created; };
    g_endpoint_ops.proxy_is_live = [](Proxy* _p) { return fake(_p)->created; };  // never torn down
    g_endpoint_ops.proxy_destroy = [](Proxy* _p) { fake(_p)->created = false; };
    g_endpoint_ops.proxy_create = [](Proxy* _p, Address) {
        ++fake(_p)->creates;
        fake(_p)->created = true;
        return QUOR_ERR_NONE_;
    };
    g_endpoint_ops.proxy_node = [](Proxy* _p) { return fake(_p)->node.c_str(); };
    g_endpoint_ops.proxy_stub_id = [](Proxy* _p) { return fake(_p)->stub_id.c_str(); };
}

// A proxy stopped, or started again under another URL, while its name was being resolved is
// left alone; one that stayed is created.
TEST_F(Resolver_lock, AutomaticStartResolvesOutsideTheLockAndRechecksWhatItCollected) {
    install_fake_url_proxies();
    Url_proxy stays, stopped, renamed;
    for (Url_proxy* p : {&stays, &stopped, &renamed})
        processor->add_url_proxy(handle(p));
    g_while_resolving = [&] {
        std::unique_lock<std::shared_mutex> registry(processor->mutex_01);
        processor->del_url_proxy(handle(&stopped));
        renamed.stub_id = "7001";
    };
    testing::internal::CaptureStdout();
    processor->start_auto_proxy();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_lookups.load(), 3);
    EXPECT_EQ(g_lookups_under_lock.load(), 0);
    EXPECT_EQ(stays.creates, 1);
    EXPECT_EQ(stopped.creates, 0);
    EXPECT_EQ(renamed.creates, 0);

    // The next pass takes the renamed proxy under its new name.
    testing::internal::CaptureStdout();
    processor->start_auto_proxy();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(renamed.creates, 1);
    EXPECT_EQ(stays.creates, 1);
}

}  // namespace
}  // namespace naming_test
