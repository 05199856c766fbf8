// The command pattern between a stub and proxies of this process, over loopback TCP: one
// message per post, lending and its misuse, teardown with a buffer lent, per-proxy histories on
// the stub, read, and histories that outlive the objects they came from.
#include <atomic>
#include <chrono>
#include <cstring>
#include <ios>
#include <memory>
#include <string>
#include <thread>

#include <Quor/Memory/quor_memory.hh>

#include "sync_fixture.hh"

namespace link_test {
namespace {

using endpoint_test::Booked_proxy;
using endpoint_test::connect;
using endpoint_test::disconnect;
using endpoint_test::Library;
using endpoint_test::settle;
using endpoint_test::start_stub;
using endpoint_test::wait_until;
using endpoint_test::Watched_stub;

using Command_test = Library;

// A proxy and a stub with a command of code 3, connected; the proxy is called "alpha".
struct Linked_pair {
    Watched_stub stub;
    Booking_stub_command on_stub{stub, 3};
    Proxy proxy;
    Booking_proxy_command on_proxy{proxy, 3};
    Booked_proxy booked;
};

::testing::AssertionResult bring_up(Linked_pair& _pair, bool _link = true) {
    const Port port = start_stub(_pair.stub);
    if (port == 0) return ::testing::AssertionFailure() << "stub did not start";
    auto connected = connect(_pair.proxy, _pair.stub, port, "alpha", "127.0.0.1", &_pair.booked);
    if (!connected) return connected;
    if (_link && _pair.on_proxy.link() != QUOR_ERR_NONE_) return ::testing::AssertionFailure() << "no link";
    return ::testing::AssertionSuccess();
}

TEST_F(Command_test, OnPostSendsOncePerPostAndOnlyWhileLinked) {
    Linked_pair p;
    EXPECT_EQ(p.on_proxy.get(4), nullptr) << "not started";
    EXPECT_EQ(p.on_proxy.post(4), QUOR_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(p.on_proxy.write("x", 1), QUOR_ERR_IS_NOT_CREATED_);
    ASSERT_TRUE(bring_up(p, false));

    // Posted before the link: accepted, neither sent nor recorded, and not sent by the link.
    ASSERT_EQ(p.on_proxy.write("early", 5), QUOR_ERR_NONE_);
    EXPECT_TRUE(History(p.on_proxy.see_history(5)).empty());
    ASSERT_EQ(p.on_proxy.link(), QUOR_ERR_NONE_);
    settle();
    EXPECT_EQ(p.on_stub.arrivals.count.value(), 0u);

    // Sizes from none to past one socket read, through write and through get/post.
    std::vector<std::string> sent;
    for (int i = 0; i < 40; ++i) {
        std::string bytes = std::to_string(i) + ":";
        bytes.resize(bytes.size() + (i % 13 == 0 ? 70000 : i), char('a' + i % 26));
        if (i % 2 == 0) {
            ASSERT_EQ(p.on_proxy.write(bytes.data(), Pksize(bytes.size())), QUOR_ERR_NONE_);
        } else {
            void* buffer = p.on_proxy.get(Pksize(bytes.size() + 10));
            ASSERT_NE(buffer, nullptr);
            std::memcpy(buffer, bytes.data(), bytes.size());
            ASSERT_EQ(p.on_proxy.post(Pksize(bytes.size())), QUOR_ERR_NONE_);
        }
        sent.push_back(bytes);
    }
    ASSERT_EQ(p.on_proxy.write(nullptr, 9), QUOR_ERR_NONE_) << "no data: an empty command";
    sent.emplace_back("<none>");
    // An interval given with on_post is not used: the command still never expires.
    p.on_proxy.set_sync_model(true, on_post, 0.5);
    ASSERT_EQ(p.on_proxy.write("last", 4), QUOR_ERR_NONE_);
    sent.emplace_back("last");

    ASSERT_TRUE(p.on_stub.arrivals.count.wait_for(sent.size(), 30.0));
    settle();
    const std::vector<Arrival> arrivals = p.on_stub.arrivals.all();
    ASSERT_EQ(arrivals.size(), sent.size()) << "one on_sync per post";
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(arrivals[i].bytes, sent[i]) << "command " << i;
        EXPECT_EQ(arrivals[i].from, p.booked.addr.port);
        EXPECT_EQ(arrivals[i].model, on_post) << "command " << i;
        EXPECT_EQ(arrivals[i].limit, c_infinite_limit)
            << std::fixed << arrivals[i].limit << ": a posted command's limit stays exactly infinite";
        EXPECT_GE(arrivals[i].elapsed, 0.0);
    }
    const History sent_history(p.on_proxy.see_history(5));
    EXPECT_EQ(payloads(sent_history), std::vector<std::string>{"last"}) << "one entry kept at first";
    EXPECT_DOUBLE_EQ(sent_history[0].interval, c_infinite_limit);
    EXPECT_NE(sent_history[0].clock, 0u);
    EXPECT_TRUE(disconnect({&p.proxy}, p.stub, "alpha"));
}

TEST_F(Command_test, LendingMisuseIsRefusedAndLeavesTheBufferLent) {
    Linked_pair p;
    ASSERT_TRUE(bring_up(p));

    char* buffer = static_cast<char*>(p.on_proxy.get(8));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(p.on_proxy.get(8), nullptr) << "a second get on the owner's thread";
    EXPECT_EQ(p.on_proxy.write("w", 1), QUOR_ERR_EMPTY_QUOR_MEMORY_) << "write needs a buffer of its own";
    std::memcpy(buffer, "12345678", 8);
    EXPECT_EQ(p.on_proxy.post(9), QUOR_ERR_TOO_BIG_SIZE_);
    // Still lent: another thread's get waits until the owner is done with it.
    std::atomic<bool> other_got{false};
    std::thread other([&] {
        void* mine = p.on_proxy.get(2);
        other_got = mine != nullptr;
        p.on_proxy.cancel();
    });
    settle();
    EXPECT_FALSE(other_got) << "get of another thread did not wait";
    EXPECT_EQ(p.on_proxy.post(5), QUOR_ERR_NONE_) << "a smaller size posts the first bytes";
    other.join();
    EXPECT_TRUE(other_got);
    ASSERT_TRUE(p.on_stub.arrivals.count.wait_for(1));
    EXPECT_EQ(p.on_stub.arrivals.bytes(), std::vector<std::string>{"12345"});

    EXPECT_EQ(p.on_proxy.post(1), QUOR_ERR_DONT_GET_) << "post without get";
    p.on_proxy.cancel();  // nothing lent: nothing happens
    ASSERT_NE(p.on_proxy.get(3), nullptr);
    p.on_proxy.cancel();
    EXPECT_EQ(p.on_proxy.post(3), QUOR_ERR_DONT_GET_) << "post after cancel";
    ASSERT_NE(p.on_proxy.get(3), nullptr) << "get after cancel";
    p.on_proxy.cancel();
    settle();
    EXPECT_EQ(p.on_stub.arrivals.count.value(), 1u) << "a refused or cancelled post was sent";
    EXPECT_TRUE(disconnect({&p.proxy}, p.stub, "alpha"));
}

// A buffer that is never posted or cancelled blocks neither the teardown nor destruction: the
// teardown takes it back at once and wakes another thread waiting in get, and the owner's post
// is refused; an object is destroyed with a buffer lent and its periodic sender running.
TEST_F(Command_test, TeardownAndDestructionTakeALentBufferBack) {
    Linked_pair p;
    ASSERT_TRUE(bring_up(p));
    ASSERT_EQ(p.on_proxy.write("kept", 4), QUOR_ERR_NONE_);
    ASSERT_TRUE(p.on_stub.arrivals.count.wait_for(1));
    char* buffer = static_cast<char*>(p.on_proxy.get(16));
    ASSERT_NE(buffer, nullptr);
    Waiting_get<Booking_proxy_command> waiter(p.on_proxy);
    ASSERT_TRUE(waiter.still_waits());

    // The stub goes: the proxy loses its connection and tears down, still started.
    ASSERT_EQ(p.stub.stop(), QUOR_ERR_NONE_);
    ASSERT_TRUE(p.on_proxy.unlinks.wait_for(1));
    EXPECT_TRUE(waiter.woken_with_null());
    std::memcpy(buffer, "still mine", 10);  // writable until the owner's next call
    EXPECT_EQ(p.on_proxy.post(10), QUOR_ERR_DONT_GET_) << "the teardown took the buffer back";
    p.on_proxy.cancel();
    EXPECT_TRUE(History(p.on_proxy.see_history(5)).empty()) << "the teardown releases the history";
    Pksize size = 8;
    char out[8];
    EXPECT_EQ(p.on_proxy.read(out, &size), QUOR_ERR_EMPTY_HISTORY_);

    // Destroyed with a buffer lent and a periodic sender running, alone and on a shared proxy.
    class Own_command : public Proxy_command {
    public:
        Own_command() : Proxy_command(5) {}
    };
    auto own = std::make_unique<Own_command>();
    ASSERT_EQ(own->start("127.0.0.1:1"), QUOR_ERR_NONE_);
    own->set_sync_model(false, on_timer, 0.01);
    ASSERT_EQ(own->write("tick", 4), QUOR_ERR_NONE_);
    ASSERT_NE(own->get(32), nullptr);
    own.reset();
    p.on_proxy.set_sync_model(true, on_timer, 0.01);
    ASSERT_NE(p.on_proxy.get(32), nullptr);
}

// A proxy started toward a stub that never appears has no connection to close, yet its stop
// takes a lent buffer back as every stop does: a get waiting on another thread returns null,
// and after a new start the owner's post is refused.
TEST_F(Command_test, AStopBeforeAnyConnectionTakesALentBufferBack) {
    Proxy proxy;
    Booking_proxy_command command(proxy, 3);
    ASSERT_EQ(proxy.start("no_such_stub"), QUOR_ERR_NONE_);
    char* buffer = static_cast<char*>(command.get(16));
    ASSERT_NE(buffer, nullptr) << "a started proxy lends before it connects";
    Waiting_get<Booking_proxy_command> waiter(command);
    ASSERT_TRUE(waiter.still_waits());

    ASSERT_EQ(proxy.stop(), QUOR_ERR_NONE_);
    EXPECT_TRUE(waiter.woken_with_null());
    std::memcpy(buffer, "still mine", 10);  // writable until the owner's next call
    ASSERT_EQ(proxy.start("no_such_stub"), QUOR_ERR_NONE_);
    EXPECT_EQ(command.post(10), QUOR_ERR_DONT_GET_) << "the stop left the buffer lent";
    command.cancel();
    EXPECT_NE(command.get(8), nullptr) << "nothing lent any more";
    command.cancel();
}

// Histories of size 3, 1, 0 and large, one per proxy, looked up by address or by name; a
// proxy's history goes with its link, while entries handed to a History stay readable.
TEST_F(Command_test, StubKeepsAHistoryPerProxy) {
    Watched_stub stub;
    Booking_stub_command commands(stub, 3);
    Proxy alpha, beta;
    Booking_proxy_command a(alpha, 3), b(beta, 3);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    Booked_proxy at_a, at_b;
    ASSERT_TRUE(connect(alpha, stub, port, "alpha", "127.0.0.1", &at_a));
    ASSERT_TRUE(connect(beta, stub, port, "beta", "127.0.0.2", &at_b));
    ASSERT_EQ(a.link(), QUOR_ERR_NONE_);
    ASSERT_EQ(b.link(), QUOR_ERR_NONE_);
    commands.set_history_size(3);
    for (const char* c : {"a1", "a2", "a3", "a4", "a5"})
        ASSERT_EQ(a.write(c, 2), QUOR_ERR_NONE_);
    for (const char* c : {"b1", "b2"})
        ASSERT_EQ(b.write(c, 2), QUOR_ERR_NONE_);
    ASSERT_TRUE(commands.arrivals.count.wait_for(7));

    const History of_a(commands.see_history(at_a.addr, 10));
    EXPECT_EQ(payloads(of_a), (std::vector<std::string>{"a5", "a4", "a3"})) << "the last three, newest first";
    EXPECT_DOUBLE_EQ(of_a[0].interval, c_infinite_limit);
    EXPECT_GE(of_a[0].clock, of_a[2].clock);
    EXPECT_EQ(of_a[3].buffer_, nullptr) << "beyond what is kept: a record of zeros";
    EXPECT_EQ(of_a[3].size, 0u);
    EXPECT_EQ(payloads(History(commands.see_history(Address(0, 0, "alpha"), 2))),
              (std::vector<std::string>{"a5", "a4"}))
        << "by name, whatever ip and port say";
    EXPECT_EQ(payloads(History(commands.see_history(at_b.addr, 10))), (std::vector<std::string>{"b2", "b1"}));
    const History nobody(commands.see_history(Address(QUOR_LOCAL_HOST_, 1), 10));
    EXPECT_TRUE(bool(nobody)) << "an unlinked proxy: an empty holder, not null";
    EXPECT_TRUE(nobody.empty());

    // A smaller size trims at each proxy's next arrival; 0 keeps nothing, and on_sync still runs.
    commands.set_history_size(1);
    ASSERT_EQ(b.write("b3", 2), QUOR_ERR_NONE_);
    ASSERT_TRUE(commands.arrivals.count.wait_for(8));
    EXPECT_EQ(payloads(History(commands.see_history(at_b.addr, 10))), std::vector<std::string>{"b3"});
    EXPECT_EQ(History(commands.see_history(at_a.addr, 10)).size(), 3u);
    commands.set_history_size(0);
    ASSERT_EQ(a.write("a6", 2), QUOR_ERR_NONE_);
    ASSERT_TRUE(commands.arrivals.count.wait_for(9));
    EXPECT_TRUE(History(commands.see_history(at_a.addr, 10)).empty());
    commands.set_history_size(1000);
    commands.set_sync(false);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(b.write(&i, sizeof i), QUOR_ERR_NONE_);
    ASSERT_TRUE(wait_until([&] { return History(commands.see_history(at_b.addr, 1000)).size() == 301; }));
    EXPECT_EQ(commands.arrivals.count.value(), 9u) << "on_sync after set_sync(false)";
    commands.set_sync(true);

    // Unlinks release a proxy's history; what was handed out stays.
    const History kept_b(commands.see_history(at_b.addr, 2));
    commands.unlink(Address(QUOR_LOCAL_HOST_, 1, "beta"));
    ASSERT_TRUE(b.unlinks.wait_for(1)) << "unlink by name";
    EXPECT_TRUE(History(commands.see_history(at_b.addr, 10)).empty());
    ASSERT_EQ(kept_b.size(), 2u);
    int newest = -1;
    std::memcpy(&newest, kept_b[0].buffer_, sizeof newest);
    EXPECT_EQ(newest, 299);
    a.unlink();
    ASSERT_TRUE(commands.unlinks.wait_for(1));
    EXPECT_TRUE(History(commands.see_history(at_a.addr, 10)).empty());
    EXPECT_EQ(payloads(of_a), (std::vector<std::string>{"a5", "a4", "a3"})) << "entries outlive the link";

    // Relinked: a new, empty history; a proxy's loss releases it as well.
    ASSERT_EQ(a.link(), QUOR_ERR_NONE_);
    ASSERT_EQ(a.write("again", 5), QUOR_ERR_NONE_);
    ASSERT_TRUE(commands.arrivals.count.wait_for(10));
    EXPECT_EQ(payloads(History(commands.see_history(at_a.addr, 10))), std::vector<std::string>{"again"});
    ASSERT_EQ(alpha.stop(), QUOR_ERR_NONE_);
    ASSERT_TRUE(commands.unlinks.wait_for(2));
    EXPECT_EQ(commands.unlinked().back(), QUOR_ERR_DISCONNECTED_TCP_);
    EXPECT_TRUE(History(commands.see_history(at_a.addr, 10)).empty());
    ASSERT_EQ(stub.stop(), QUOR_ERR_NONE_);
    EXPECT_FALSE(bool(History(commands.see_history(at_b.addr, 10)))) << "stub not started: null";
}

TEST_F(Command_test, ReadCopiesTheNewestIntoSmallAndLargeBuffers) {
    Linked_pair p;
    char out[16];
    Pksize size = sizeof out;
    EXPECT_EQ(p.on_proxy.read(out, &size), QUOR_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(p.on_stub.read(Address(QUOR_LOCAL_HOST_, 1), out, &size), QUOR_ERR_IS_NOT_CREATED_);
    ASSERT_TRUE(bring_up(p));
    EXPECT_EQ(p.on_proxy.read(out, &size), QUOR_ERR_EMPTY_HISTORY_);
    EXPECT_EQ(p.on_stub.read(p.booked.addr, out, &size), QUOR_ERR_EMPTY_HISTORY_);
    ASSERT_EQ(p.on_proxy.write("ABCDEFGH", 8), QUOR_ERR_NONE_);
    ASSERT_TRUE(p.on_stub.arrivals.count.wait_for(1));

    struct Case {
        Pksize capacity;
        std::string copied;
        Pksize size_after;
    };
    const Case cases[] = {{4, "ABCD", 4}, {8, "ABCDEFGH", 8}, {16, "ABCDEFGH", 8}, {0, "", 0}};
    for (const Case& c : cases) {
        for (bool on_stub : {false, true}) {
            std::memset(out, '.', sizeof out);
            size = c.capacity;
            const Error read =
                on_stub ? p.on_stub.read(p.booked.addr, out, &size) : p.on_proxy.read(out, &size);
            ASSERT_EQ(read, QUOR_ERR_NONE_) << c.capacity;
            EXPECT_EQ(size, c.size_after) << "capacity " << c.capacity << (on_stub ? " on the stub" : "");
            EXPECT_EQ(std::string(out, c.copied.size()), c.copied);
            EXPECT_EQ(out[c.copied.size()], '.') << "written past what was copied";
        }
    }
    size = 4;
    EXPECT_EQ(p.on_proxy.read(nullptr, &size), QUOR_ERR_BOUNDOUT_BUFFER_);
    EXPECT_EQ(p.on_stub.read(p.booked.addr, out, nullptr), QUOR_ERR_BOUNDOUT_BUFFER_);
    EXPECT_TRUE(disconnect({&p.proxy}, p.stub, "alpha"));
}

// Entries refer to the very blocks sent and received: they outlive unlink, stop and the
// objects themselves, and the blocks go once the last History holding them goes.
TEST_F(Command_test, HistoriesOutliveTheirObjectsAndTheirBlocksGoWithTheLastHistory) {
    const std::string big(100000, 'h');  // the only blocks of that size: their bytes show them
    History sent, received, copy;
    {
        Linked_pair p;
        ASSERT_TRUE(bring_up(p));
        const size_t before = get_alloc_total();
        ASSERT_EQ(p.on_proxy.write(big.data(), Pksize(big.size())), QUOR_ERR_NONE_);
        ASSERT_TRUE(p.on_stub.arrivals.count.wait_for(1));
        sent = p.on_proxy.see_history(1);
        received = p.on_stub.see_history(p.booked.addr, 1);
        copy = received;
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_NE(sent[0].buffer_, received[0].buffer_) << "the stub kept the block it received";
        EXPECT_GE(get_alloc_total(), before + 2 * big.size());
        p.on_proxy.unlink();
        ASSERT_TRUE(p.on_stub.unlinks.wait_for(1));
        EXPECT_TRUE(disconnect({&p.proxy}, p.stub, "alpha"));
        p.stub.stop();
    }
    for (const History* h : {&sent, &received, &copy})
        ASSERT_EQ(payloads(*h), std::vector<std::string>{big}) << "an entry did not outlive its object";
    const size_t held = get_alloc_total();
    received.clear();
    EXPECT_EQ(payloads(copy), std::vector<std::string>{big}) << "a copy shares the block";
    EXPECT_EQ(get_alloc_total(), held) << "a block went while a copy still held it";
    copy.clear();
    sent.clear();
    EXPECT_GE(held, get_alloc_total() + 2 * big.size()) << "the last History took its blocks along";
}

}  // namespace
}  // namespace link_test
