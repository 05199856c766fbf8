// Resolution of names and address texts over a name table filled by hand, and the automatic
// start of URL proxies over fake proxies.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <Quor/Quor_processor/endpoint_ops.hh>
#include <Vandrel/vd_inet.hh>

#include "naming_fixture.hh"
#include "support/log_level.hh"

namespace naming_test {
namespace {

using namespace Quor36;

constexpr IP local = ip4(127, 0, 0, 1);
constexpr IP h5 = ip4(10, 0, 0, 5);
constexpr IP h6 = ip4(10, 0, 0, 6);
constexpr IP n17 = ip4(192, 168, 1, 7);
constexpr IP n19 = ip4(192, 168, 1, 9);
constexpr IP n21 = ip4(192, 168, 2, 1);

// Within a name, table order is by port, then by the ip's value in network order: so
// 127.0.0.1 comes before 10.0.0.5, and 192.168.2.1 before 192.168.1.7.
class Resolution : public Naming {
protected:
    void SetUp() override {
        Naming::SetUp();
        // The table is assigned directly. motor has five entries over three hosts, two of them
        // local, and "0" is a name whose only stub listens on 5000.
        processor->named_remote_stubes = {
            {"motor",
             {{{h5, 7000}, 8}, {{local, 7000}, 8}, {{h6, 7001}, 8}, {{local, 7002}, 8}, {{h5, 7003}, 8}}},
            {"arm", {{{h5, 7000}, 8}, {{n17, 6000}, 8}}},
            {"cam", {{{n17, 7000}, 8}, {{n19, 7000}, 8}, {{n21, 7000}, 8}}},
            {"leg", {{{n19, 7000}, 8}}},
            {"0", {{{h5, 5000}, 8}}},
        };
    }
};

using Request = std::pair<std::string, IP>;

// count is the call's return value, out the addresses expected to be written, and requests the
// (name, destination ip) pairs expected to be sent.
struct Resolve_case {
    const char* text;
    size_t count;
    std::vector<Address> out;  // get_address: the one chosen (none: out untouched)
    std::vector<Request> requests;
};

const char* const caller_id = "caller";
// untouched carries a non-null id, so a comparison shows both whether out was written and whether
// the id was kept. Table entries must equal Addresses built without an id, while ip:port texts
// keep caller_id.
const Address untouched(ip4(1, 2, 3, 4), 4321, caller_id);

bool same(Address _a, Address _b) {
    return _a.ip == _b.ip && _a.port == _b.port && _a.id == _b.id;
}

std::string show(Address _a) {
    return Vandrel::str_from_ip(_a.ip) + ":" + std::to_string(_a.port) + (_a.id == nullptr ? "" : " id");
}

// Every datagram must be a named-stubes request. The payload minus its last byte must equal the
// requested name.
std::vector<Request> requests_sent() {
    std::vector<Request> list;
    for (const Sent_datagram& d : sent()) {
        EXPECT_EQ(d.code, c_mccr_request_named_stubes);
        list.emplace_back(std::string(d.payload.begin(), d.payload.end() - 1), d.dst.ip);
    }
    return list;
}

TEST_F(Resolution, GetAddressCountsChoosesAndAsks) {
    const std::vector<Resolve_case> cases = {
        {"motor", 5, {{local, 7002}}, {}},  // the last 127.0.0.1 entry in table order
        {":motor", 5, {{local, 7002}}, {}},
        {"arm", 2, {{n17, 6000}}, {}},  // no local entry: the first in table order
        {"wheel", 0, {}, {}},
        {"10.0.0.5:7000", 1, {{h5, 7000, caller_id}}, {}},  // ip and port written, id kept
        {"10.0.0.5:80x", 1, {{h5, 80, caller_id}}, {}},
        {"10.0.0.5:motor", 2, {{h5, 7003}}, {{"motor", h5}}},  // the last at that host
        {"10.0.0.5:wheel", 0, {}, {{"wheel", h5}}},
        {"10.0.0.5:0", 1, {{h5, 5000}}, {{"0", h5}}},  // 0 is a name, not a port
        {"[192.168.1.0/24]:7000", 2, {{n19, 7000}}, {{"7000", ip4(192, 168, 1, 0)}}},  // cam and leg
        {"[192.168.0.0/16]:cam", 1, {{n21, 7000}}, {{"cam", ip4(192, 168, 0, 0)}}},
        {"[192.168.1.7]:cam", 1, {{n17, 7000}}, {{"cam", n17}}},
        {"[192.168.1.0/0]:cam", 0, {}, {{"cam", ip4(192, 168, 1, 0)}}},  // /0 means the whole address
        {"[not.an.address]:cam", 0, {}, {}},                             // never a request to 255.255.255.255
        {"localhost:7000", 1, {{local, 7000, caller_id}}, {}},
        {"localhost:motor", 2, {{local, 7002}}, {{"motor", local}}},
    };
    for (const Resolve_case& c : cases) {
        SCOPED_TRACE(c.text);
        // The sent list is cleared per case, so requests_sent sees only this call's datagrams.
        sent().clear();
        Address out = untouched;
        EXPECT_EQ(processor->get_address(c.text, &out), c.count);
        const Address expected = c.out.empty() ? untouched : c.out[0];
        EXPECT_TRUE(same(out, expected)) << show(out) << " instead of " << show(expected);
        EXPECT_EQ(requests_sent(), c.requests);
    }
}

TEST_F(Resolution, GetAddressesFillsInTableOrderAndNeverAsks) {
    const std::vector<std::pair<Resolve_case, size_t>> cases = {
        {{"motor", 5, {{local, 7000}, {h5, 7000}}, {}}, 2},  // more matches than room: the count says so
        {{":motor", 5, {{local, 7000}, {h5, 7000}, {h6, 7001}, {local, 7002}, {h5, 7003}}, {}}, 8},
        {{"10.0.0.5:7000", 1, {{h5, 7000, caller_id}}, {}}, 4},
        {{"10.0.0.5:motor", 2, {{h5, 7000}, {h5, 7003}}, {}}, 4},
        {{"10.0.0.5:motor", 1, {{h5, 7000}}, {}}, 1},
        {{"localhost:7000", 1, {{local, 7000, caller_id}}, {}}, 4},
        {{"localhost:motor", 2, {{local, 7000}, {local, 7002}}, {}}, 4},
        {{"[192.168.0.0/16]:cam", 3, {{n21, 7000}, {n17, 7000}, {n19, 7000}}, {}}, 4},
        {{"[192.168.1.0/24]:7000", 2, {{n17, 7000}, {n19, 7000}}, {}}, 4},
        {{"[192.168.1.0/24]:7000", 1, {{n17, 7000}}, {}}, 1},
        {{"wheel", 0, {}, {}}, 4},
    };
    for (const auto& [c, size] : cases) {
        SCOPED_TRACE(std::string(c.text) + " size " + std::to_string(size));
        // Padding with untouched shows that slots past the written ones are left alone.
        std::vector<Address> out(size, untouched);
        EXPECT_EQ(processor->get_addresses(c.text, out.data(), size), c.count);
        for (size_t i = 0; i < size; ++i) {
            const Address expected = i < c.out.size() ? c.out[i] : untouched;
            EXPECT_TRUE(same(out[i], expected))
                << i << ": " << show(out[i]) << " instead of " << show(expected);
        }
    }
    EXPECT_TRUE(sent().empty());
}

// The application's pointer may be null: it names no stub, writes nothing and asks no host.
TEST_F(Resolution, ANullTextMatchesNothingAndAsksNoOne) {
    Address out[2] = {untouched, untouched};
    EXPECT_EQ(processor->get_address(nullptr, out), 0u);
    EXPECT_EQ(processor->get_addresses(nullptr, out, 2), 0u);
    for (const Address& a : out)
        EXPECT_TRUE(same(a, untouched)) << show(a);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Resolution, UnknownHostPrintsAndResolvesToNothing) {
    quor_test::Log_level_scope all(Log_level::all);
    // The invalid host name cannot resolve. Both calls print "failed to find~" once each under
    // level all, return 0 and leave out unchanged.
    for (const char* text : {"no-such-host.invalid:7000", "no-such-host.invalid:motor"}) {
        SCOPED_TRACE(text);
        Address out = untouched;
        testing::internal::CaptureStdout();
        EXPECT_EQ(processor->get_address(text, &out), 0u);
        EXPECT_EQ(processor->get_addresses(text, &out, 1), 0u);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to find~\nfailed to find~\n");
        EXPECT_TRUE(same(out, untouched));
    }
    EXPECT_TRUE(sent().empty());
}

// A stand-in for a URL proxy: what the automatic start reads and does.
struct Fake_proxy {
    Fake_proxy(std::string _node, std::string _stub_id, Error _create_result = QUOR_ERR_NONE_)
        : node(std::move(_node)), stub_id(std::move(_stub_id)), create_result(_create_result) {}

    // node and stub_id are what the proxy_node and proxy_stub_id hooks return. create_result is
    // what proxy_create reports. stub_addr is the address from the last create.
    std::string node;
    std::string stub_id;
    Error create_result = QUOR_ERR_NONE_;
    bool created = false;
    bool live = false;
    int creates = 0;
    int destroys = 0;
    Address stub_addr;
};

// Each hook installed by Auto_proxy casts the Proxy pointer back here to reach the Fake_proxy
// fields.
Fake_proxy* fake(Proxy* _p) {
    return reinterpret_cast<Fake_proxy*>(_p);
}
Proxy* as_proxy(Fake_proxy* _f) {
    return reinterpret_cast<Proxy*>(_f);
}

class Auto_proxy : public Resolution {
protected:
    // proxy_create counts the call, records the address, and marks the proxy created only when
    // create_result is QUOR_ERR_NONE_. proxy_destroy clears both created and live.
    void SetUp() override {
        Resolution::SetUp();
        g_endpoint_ops.proxy_is_created = [](Proxy* _p) { return fake(_p)->created; };
        g_endpoint_ops.proxy_is_live = [](Proxy* _p) { return fake(_p)->live; };
        g_endpoint_ops.proxy_destroy = [](Proxy* _p) {
            fake(_p)->created = fake(_p)->live = false;
            ++fake(_p)->destroys;
        };
        g_endpoint_ops.proxy_create = [](Proxy* _p, Address _a) {
            ++fake(_p)->creates;
            fake(_p)->stub_addr = _a;
            fake(_p)->created = fake(_p)->create_result == QUOR_ERR_NONE_;
            return fake(_p)->create_result;
        };
        g_endpoint_ops.proxy_node = [](Proxy* _p) { return fake(_p)->node.c_str(); };
        g_endpoint_ops.proxy_stub_id = [](Proxy* _p) { return fake(_p)->stub_id.c_str(); };
    }
    // The hooks are reset to a default Endpoint_ops before the base teardown, so no later test
    // reaches these lambdas.
    void TearDown() override {
        g_endpoint_ops = Endpoint_ops();
        Resolution::TearDown();
    }
};

TEST_F(Auto_proxy, CreatesWhatResolvesAndRetriesStalledConnectsEveryThirdPass) {
    quor_test::Log_level_scope all(Log_level::all);
    Fake_proxy by_name("", "motor"), by_address("10.0.0.5", "7000"), unknown("", "ghost");
    Fake_proxy refused("", "arm", QUOR_ERR_ALREADY_USED_ADDR_);
    for (Fake_proxy* f : {&by_name, &by_address, &unknown, &refused})
        processor->add_url_proxy(as_proxy(f));

    testing::internal::CaptureStdout();
    processor->start_auto_proxy();
    const std::string first_pass = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(by_name.created);
    EXPECT_TRUE(same(by_name.stub_addr, {local, 7002}));
    EXPECT_TRUE(by_address.created);
    EXPECT_TRUE(same(by_address.stub_addr, {h5, 7000}));
    EXPECT_EQ(unknown.creates, 0);
    EXPECT_FALSE(refused.created);
    // Each create is logged as the text, its match count in parentheses, and then the create
    // result.
    EXPECT_NE(first_pass.find("motor (5)\nproxy created = QUOR_ERR_NONE_\n"), std::string::npos)
        << first_pass;
    EXPECT_NE(first_pass.find("10.0.0.5:7000 (1)\nproxy created = QUOR_ERR_NONE_\n"), std::string::npos);
    EXPECT_NE(first_pass.find("arm (2)\nproxy created = QUOR_ERR_ALREADY_USED_ADDR_\n"), std::string::npos);

    // by_address became live; by_name never does. Over six passes by_name is torn down and
    // created again exactly twice, three passes apart; a failed create is retried every pass.
    by_address.live = true;
    std::vector<int> teardown_passes;
    testing::internal::CaptureStdout();
    for (int pass = 0; pass < 6; ++pass) {
        const int before = by_name.destroys;
        processor->start_auto_proxy();
        if (by_name.destroys != before) teardown_passes.push_back(pass);
        EXPECT_TRUE(by_name.created) << "a torn-down proxy is created again in the same pass";
    }
    const std::string later = testing::internal::GetCapturedStdout();
    ASSERT_EQ(teardown_passes.size(), 2u);
    EXPECT_EQ(teardown_passes[1] - teardown_passes[0], 3);
    EXPECT_NE(later.find("motor: proxy torn down (never connected)\n"), std::string::npos);
    // Once live, by_address is neither torn down nor created again.
    EXPECT_EQ(by_address.destroys, 0);
    EXPECT_EQ(by_address.creates, 1);
    // 7 = one create in the first pass plus one retry in each of the six later passes.
    EXPECT_EQ(refused.creates, 7);
    EXPECT_EQ(unknown.creates, 0);

    // Deleting removes the proxy from url_proxy_set.
    processor->del_url_proxy(as_proxy(&by_name));
    EXPECT_EQ(processor->url_proxy_set.count(as_proxy(&by_name)), 0u);
}

}  // namespace
}  // namespace naming_test
