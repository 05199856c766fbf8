// Which link a late message ends, and in what order a link's handlers run, for the three link
// patterns between a stub and a proxy of this process: a disconnect that waited behind a slow
// handler while the proxy unlinked and linked again, a storm of links and unlinks from both
// sides, a command whose on_sync still runs when its proxy's connection is lost, and objects
// built on a given endpoint that are destroyed while one of their handlers runs.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_fixture.hh"
#include "sync_fixture.hh"

namespace link_test {
namespace {

using endpoint_test::Booked_proxy;
using endpoint_test::connect;
using endpoint_test::Gate;
using endpoint_test::Library;
using endpoint_test::queued_in_lane;
using endpoint_test::start_stub;
using endpoint_test::wait_until;
using endpoint_test::Watched_stub;

using Link_order = Library;

constexpr Msg_code c_code = 6;

// What the proxy side of every pattern hears: its delegated on_link, which a test may slow down
// or hold on a gate, its unlinks, and the data it receives.
class Proxy_log {
public:
    Counter links_entered, links_returned, unlinks, data;
    std::atomic<Gate*> hold{nullptr};  // taken by the next on_link, which waits for it
    std::atomic<int> delay_ms{0};      // how long every on_link takes besides

    void on_link() {
        links_entered.add();
        if (Gate* gate = hold.exchange(nullptr)) gate->wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
        links_returned.add();
    }
    void on_unlink(Error _err) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            unlinked_.push_back(_err);
        }
        unlinks.add();
    }
    void on_data(const void* _data, Pksize _size) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.emplace_back(_data == nullptr ? ""
                                                    : std::string(static_cast<const char*>(_data), _size));
        }
        data.add();
    }
    std::vector<Error> unlinked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return unlinked_;
    }
    bool received(const std::string& _what) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& r : received_)
            if (r == _what) return true;
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<Error> unlinked_;
    std::vector<std::string> received_;
};

// The proxy side of a pattern with its link handlers logged.
template <typename Base>
class Logged : public Base {
protected:
    Logged(const Proxy& _proxy, Proxy_log& _log) : Proxy(_proxy), Base(c_code, _proxy), log_(_log) {}
    Proxy_log& log_;

private:
    void on_link(Msg_num, Error, double) override { log_.on_link(); }
    void on_unlink(Error _err) override { log_.on_unlink(_err); }
};

class Logged_proxy_event final : public Logged<Proxy_event> {
public:
    Logged_proxy_event(const Proxy& _proxy, Proxy_log& _log) : Proxy(_proxy), Logged(_proxy, _log) {}

private:
    void on_event(const void* _data, Pksize _size, double) override { log_.on_data(_data, _size); }
};

class Logged_proxy_command final : public Logged<Proxy_command> {
public:
    Logged_proxy_command(const Proxy& _proxy, Proxy_log& _log) : Proxy(_proxy), Logged(_proxy, _log) {}
};

class Logged_proxy_information final : public Logged<Proxy_information> {
public:
    Logged_proxy_information(const Proxy& _proxy, Proxy_log& _log) : Proxy(_proxy), Logged(_proxy, _log) {}

private:
    void on_sync(Sync_model, double, double, const void* _data, Pksize _size) override {
        log_.on_data(_data, _size);
    }
};

// One pattern's link between a stub and a proxy, with the operations the tests need, built on
// the given endpoints. Data goes from the side that owns it: from the stub for event and
// information (through the proxy's lane, behind whatever waits there), from the proxy for
// command.
struct Link_pair {
    const char* name;
    Transaction transaction;
    Proxy_log log;
    std::function<Error()> link;  // by promise
    std::function<Error(Msg_num*)> delegate_link;
    std::function<void()> unlink;
    std::function<bool()> is_linked;
    std::function<void(Address)> stub_unlink;
    std::function<Error(const std::string&)> send;
    std::function<bool(const std::string&)> arrived;  // waits for the other side to have it
    std::shared_ptr<void> objects;
};

// Builds both sides on the given endpoints into _pair, with what every pattern does alike; data
// arrives at the proxy unless the pattern says otherwise.
template <typename Stub_side, typename Proxy_side>
std::shared_ptr<std::pair<Stub_side, Proxy_side>> make_objects(Link_pair* _pair, Stub& _stub, Proxy& _proxy,
                                                               const char* _name, Transaction _transaction) {
    auto o = std::make_shared<std::pair<Stub_side, Proxy_side>>(std::piecewise_construct,
                                                                std::forward_as_tuple(_stub, c_code),
                                                                std::forward_as_tuple(_proxy, _pair->log));
    _pair->name = _name;
    _pair->transaction = _transaction;
    _pair->unlink = [o] { o->second.unlink(); };
    _pair->is_linked = [o] { return o->second.is_linked(); };
    _pair->stub_unlink = [o](Address _proxy_addr) { o->first.unlink(_proxy_addr); };
    Proxy_log* log = &_pair->log;
    _pair->arrived = [log](const std::string& _data) {
        return wait_until([&] { return log->received(_data); });
    };
    _pair->objects = o;
    return o;
}

void event_pair(Link_pair* _pair, Stub& _stub, Proxy& _proxy) {
    auto o = make_objects<Booking_stub_event, Logged_proxy_event>(_pair, _stub, _proxy, "event",
                                                                  QUOR_TRANSACTION_EVENT_);
    _pair->link = [o] { return o->second.await_link_return(o->second.async_link(5.0), nullptr); };
    _pair->delegate_link = [o](Msg_num* _num) { return o->second.delegate_link(_num, 5.0); };
    _pair->send = [o](const std::string& _data) {
        return o->first.notify(_data.data(), Pksize(_data.size()));
    };
}

void command_pair(Link_pair* _pair, Stub& _stub, Proxy& _proxy) {
    auto o = make_objects<Booking_stub_command, Logged_proxy_command>(_pair, _stub, _proxy, "command",
                                                                      QUOR_TRANSACTION_COMMAND_);
    _pair->link = [o] { return o->second.await_link_return(o->second.async_link(5.0), nullptr); };
    _pair->delegate_link = [o](Msg_num* _num) { return o->second.delegate_link(_num, 5.0); };
    _pair->send = [o](const std::string& _data) {
        return o->second.write(_data.data(), Pksize(_data.size()));
    };
    _pair->arrived = [o](const std::string& _data) {
        return wait_until([&] {
            for (const std::string& b : o->first.arrivals.bytes())
                if (b == _data) return true;
            return false;
        });
    };
}

void information_pair(Link_pair* _pair, Stub& _stub, Proxy& _proxy) {
    auto o = make_objects<Booking_stub_information, Logged_proxy_information>(
        _pair, _stub, _proxy, "information", QUOR_TRANSACTION_INFORMATION_);
    _pair->link = [o] { return o->second.await_link_return(o->second.async_link(true, 5.0), nullptr); };
    _pair->delegate_link = [o](Msg_num* _num) { return o->second.delegate_link(_num, true, 5.0); };
    _pair->send = [o](const std::string& _data) {
        return o->first.write(_data.data(), Pksize(_data.size()));
    };
}

using Pair_maker = void (*)(Link_pair*, Stub&, Proxy&);
constexpr Pair_maker c_patterns[] = {event_pair, command_pair, information_pair};

// The stub unlinks the proxy while the proxy's lane is held by a slow handler (the on_link of
// its delegated link), so the disconnect waits in that lane; the proxy, not knowing yet, unlinks
// and at once links again, and its new link is confirmed. The old disconnect, handled once the
// slow handler returns, belongs to the old link and must leave the new one alone: data still
// flows, and the new link ends once, by the lost connection.
TEST_F(Link_order, AStaleDisconnectLeavesTheNewLinkStanding) {
    for (Pair_maker make : c_patterns) {
        Watched_stub stub;
        Proxy proxy;
        Link_pair c;
        make(&c, stub, proxy);
        SCOPED_TRACE(c.name);
        const Port port = start_stub(stub);
        ASSERT_NE(port, 0);
        Booked_proxy booked;
        ASSERT_TRUE(connect(proxy, stub, port, "", "127.0.0.1", &booked));
        Address proxy_addr, stub_addr;
        ASSERT_EQ(proxy.get_address(&proxy_addr, &stub_addr), QUOR_ERR_NONE_);
        const Msg_addr lane{proxy_addr.port, c_code, c.transaction};

        Gate hold;
        c.log.hold = &hold;
        Msg_num num = 0;
        ASSERT_EQ(c.delegate_link(&num), QUOR_ERR_NONE_);
        ASSERT_TRUE(c.log.links_entered.wait_for(1));
        ASSERT_TRUE(c.is_linked());
        c.stub_unlink(booked.addr);
        ASSERT_TRUE(wait_until([&] { return queued_in_lane(lane) == 1; }))
            << "the stub's disconnect did not come to wait behind the held on_link";
        c.unlink();
        ASSERT_EQ(c.link(), QUOR_ERR_NONE_);

        hold.open();
        ASSERT_TRUE(c.log.links_returned.wait_for(1));
        ASSERT_TRUE(wait_until([&] { return queued_in_lane(lane) == 0; }));
        ASSERT_EQ(c.send("after"), QUOR_ERR_NONE_);
        EXPECT_TRUE(c.arrived("after")) << "the old disconnect ended the new link";
        EXPECT_TRUE(c.is_linked());
        EXPECT_EQ(c.log.unlinks.value(), 0u);

        ASSERT_EQ(stub.stop(), QUOR_ERR_NONE_);
        ASSERT_TRUE(c.log.unlinks.wait_for(1));
        EXPECT_EQ(c.log.unlinked(), std::vector<Error>{QUOR_ERR_DISCONNECTED_TCP_})
            << "the new link ended other than by the lost connection";
        proxy.stop();
    }
}

// Rounds of link, unlink from either side or both, and link again, with the proxy's lane held
// a varying while by its on_link, and the stub's link messages handled in parallel (its object
// is added after the stub started, so its code has no lane): whatever order the messages of
// the old link are handled in, each round ends with both sides linked, which data shows. The
// rounds are bounded in number and in time.
TEST_F(Link_order, ALinkUnlinkStormLeavesBothSidesAgreeing) {
    constexpr int c_rounds = 60;
    for (Pair_maker make : c_patterns) {
        Watched_stub stub;
        Proxy proxy;
        const Port port = start_stub(stub);
        ASSERT_NE(port, 0);
        Link_pair c;
        make(&c, stub, proxy);
        SCOPED_TRACE(c.name);
        Booked_proxy booked;
        ASSERT_TRUE(connect(proxy, stub, port, "", "127.0.0.1", &booked));

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int round = 0;
        for (; round < c_rounds && std::chrono::steady_clock::now() < deadline; ++round) {
            c.log.delay_ms = round % 4;
            Msg_num num = 0;
            ASSERT_EQ(c.delegate_link(&num), QUOR_ERR_NONE_) << "round " << round;
            ASSERT_TRUE(c.log.links_entered.wait_for(size_t(round) + 1)) << "round " << round;
            switch (round % 3) {
                case 0:  // the stub first
                    c.stub_unlink(booked.addr);
                    c.unlink();
                    break;
                case 1:  // the proxy first
                    c.unlink();
                    c.stub_unlink(booked.addr);
                    break;
                default: {  // both at once
                    std::thread stub_side([&] { c.stub_unlink(booked.addr); });
                    c.unlink();
                    stub_side.join();
                }
            }
            ASSERT_EQ(c.link(), QUOR_ERR_NONE_) << "round " << round;
            const std::string marker = "round " + std::to_string(round);
            ASSERT_EQ(c.send(marker), QUOR_ERR_NONE_);
            ASSERT_TRUE(c.arrived(marker)) << "the sides disagree after " << marker;
            c.unlink();
        }
        EXPECT_GT(round, 0);

        // Linked once more, the stub's unlink reaches the proxy: both held the link.
        ASSERT_TRUE(c.log.links_returned.wait_for(size_t(round)));
        const size_t unlinks = c.log.unlinks.value();
        ASSERT_EQ(c.link(), QUOR_ERR_NONE_);
        c.stub_unlink(booked.addr);
        EXPECT_TRUE(c.log.unlinks.wait_for(unlinks + 1));
        EXPECT_FALSE(c.is_linked());
        proxy.stop();
        stub.stop();
    }
}

// What the handlers of one side of a link did, in order: its data handler waits on a gate, and
// the endpoint's on_disconnect, which follows the end of the endpoint's links, is counted.
class Steps {
public:
    Gate gate;
    Counter data_entered, unlinks, disconnects;

    void data() {
        step("data begins");
        data_entered.add();
        gate.wait();
        step("data returns");
    }
    void unlink(Error _err) {
        step(_err == QUOR_ERR_DISCONNECTED_TCP_ ? "unlink: connection lost" : "unlink: other");
        unlinks.add();
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return steps_;
    }

private:
    void step(const char* _what) {
        std::lock_guard<std::mutex> lock(mutex_);
        steps_.emplace_back(_what);
    }
    std::mutex mutex_;
    std::vector<std::string> steps_;
};

class Counting_stub : public Watched_stub {
public:
    explicit Counting_stub(Steps& _steps) : steps_(_steps) {}

private:
    void on_disconnect(Address) override { steps_.disconnects.add(); }
    Steps& steps_;
};

class Counting_proxy : public virtual Proxy {
public:
    explicit Counting_proxy(Steps& _steps) : steps_(_steps) {}

private:
    void on_disconnect() override { steps_.disconnects.add(); }
    Steps& steps_;
};

class Held_stub_command : public Stub_command {
public:
    Held_stub_command(const Stub& _stub, Steps& _steps)
        : Stub(_stub), Stub_command(c_code, _stub), steps_(_steps) {}

private:
    void on_sync(Address, Sync_model, double, double, const void*, Pksize) override { steps_.data(); }
    void on_unlink(Address, Error _err) override { steps_.unlink(_err); }
    Steps& steps_;
};

class Held_proxy_event : public Proxy_event {
public:
    Held_proxy_event(const Proxy& _proxy, Steps& _steps)
        : Proxy(_proxy), Proxy_event(c_code, _proxy), steps_(_steps) {}

private:
    void on_event(const void*, Pksize, double) override { steps_.data(); }
    void on_unlink(Error _err) override { steps_.unlink(_err); }
    Steps& steps_;
};

class Held_proxy_information : public Proxy_information {
public:
    Held_proxy_information(const Proxy& _proxy, Steps& _steps)
        : Proxy(_proxy), Proxy_information(c_code, _proxy), steps_(_steps) {}

private:
    void on_sync(Sync_model, double, double, const void*, Pksize) override { steps_.data(); }
    void on_unlink(Error _err) override { steps_.unlink(_err); }
    Steps& steps_;
};

// Once a data handler of the link has begun: the connection is lost, the endpoint sees it go
// (its on_disconnect follows the end of its links) while the handler still runs, and then the
// handler is let go. on_unlink must come after it.
void expect_unlink_after_data(Steps& _steps, const std::function<void()>& _lose_connection) {
    ASSERT_TRUE(_steps.data_entered.wait_for(1));
    _lose_connection();
    ASSERT_TRUE(_steps.disconnects.wait_for(1)) << "the connection's loss was not seen";
    _steps.gate.open();
    ASSERT_TRUE(_steps.unlinks.wait_for(1));
    EXPECT_EQ(_steps.all(),
              (std::vector<std::string>{"data begins", "data returns", "unlink: connection lost"}));
}

// A stub whose command's on_sync is held gets one command from a proxy, which then goes as
// _go says (the stub sees the connection lost while the handler still runs).
template <typename Go>
void hold_the_stub_while_the_proxy_goes(Steps& _steps, Go _go) {
    Counting_stub stub(_steps);
    Held_stub_command on_stub(stub, _steps);
    Proxy proxy;
    Booking_proxy_command on_proxy(proxy, c_code);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(connect(proxy, stub, port));
    ASSERT_EQ(on_proxy.link(), QUOR_ERR_NONE_);
    ASSERT_EQ(on_proxy.write("held", 4), QUOR_ERR_NONE_);
    expect_unlink_after_data(_steps, [&] { _go(proxy, on_proxy); });
    if (::testing::Test::HasFatalFailure()) return;
    // A second report would follow the first on the lane the handler ran on.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stub.stop();
}

// A proxy whose data handler is held links to a stub, which sends once and then stops.
template <typename Stub_side, typename Held_side, typename Link, typename Send>
void hold_the_proxy_while_the_stub_stops(Link _link, Send _send) {
    Steps steps;
    Watched_stub stub;
    Stub_side on_stub(stub, c_code);
    Counting_proxy proxy(steps);
    Held_side on_proxy(proxy, steps);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(connect(proxy, stub, port));
    ASSERT_EQ(_link(on_proxy), QUOR_ERR_NONE_);
    ASSERT_EQ(_send(on_stub), QUOR_ERR_NONE_);
    expect_unlink_after_data(steps, [&] { ASSERT_EQ(stub.stop(), QUOR_ERR_NONE_); });
    proxy.stop();
}

// The loss of a connection is handled on another lane than a link's data, so it may be handled
// while a data handler of the link runs (a command's on_sync on the stub, an event's on_event or
// an information's on_sync on the proxy). on_unlink then waits for that handler to return: no
// data handler of a link runs after its on_unlink.
TEST_F(Link_order, NoDataHandlerOfALinkRunsAfterItsUnlink) {
    {
        SCOPED_TRACE("command, on the stub");
        Steps steps;
        hold_the_stub_while_the_proxy_goes(
            steps, [](Proxy& _proxy, Booking_proxy_command&) { ASSERT_EQ(_proxy.stop(), QUOR_ERR_NONE_); });
    }
    {
        SCOPED_TRACE("event, on the proxy");
        hold_the_proxy_while_the_stub_stops<Booking_stub_event, Held_proxy_event>(
            [](Held_proxy_event& _event) {
                return _event.await_link_return(_event.async_link(5.0), nullptr);
            },
            [](Booking_stub_event& _event) { return _event.notify("held", 4); });
    }
    {
        SCOPED_TRACE("information, on the proxy");
        hold_the_proxy_while_the_stub_stops<Booking_stub_information, Held_proxy_information>(
            [](Held_proxy_information& _information) {
                return _information.await_link_return(_information.async_link(true, 5.0), nullptr);
            },
            [](Booking_stub_information& _information) { return _information.write("held", 4); });
    }
}

// A proxy unlinks and at once stops while the stub's on_sync of its command is held: the
// shutdown waits in the command's lane behind that handler, the connection's loss is handled on
// another lane first. Both end the same link, which ends once.
TEST_F(Link_order, AShutdownOvertakenByTheConnectionsLossEndsItsLinkOnce) {
    Steps steps;
    hold_the_stub_while_the_proxy_goes(steps, [&](Proxy& _proxy, Booking_proxy_command& _command) {
        _command.unlink();
        ASSERT_EQ(_proxy.stop(), QUOR_ERR_NONE_);
    });
    EXPECT_EQ(steps.unlinks.value(), 1);
}

// What a slow handler shares with the test, outside the object it runs for: the object may be
// being destroyed meanwhile.
struct Handler_watch {
    Counter entered;
    std::atomic<bool> returned{false};
    void run() {
        entered.add();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        returned = true;
    }
};

class Slow_stub_event : public Stub_event {
public:
    Slow_stub_event(const Stub& _stub, Handler_watch& _watch)
        : Stub(_stub), Stub_event(c_code, _stub), watch_(&_watch) {}

private:
    Error on_link(Address, double, double) override {
        watch_->run();
        return QUOR_ERR_NONE_;
    }
    Handler_watch* const watch_;
};

class Slow_proxy_event : public Proxy_event {
public:
    Slow_proxy_event(const Proxy& _proxy, Handler_watch& _watch)
        : Proxy(_proxy), Proxy_event(c_code, _proxy), watch_(&_watch) {}

private:
    void on_event(const void*, Pksize, double) override { watch_->run(); }
    Handler_watch* const watch_;
};

// An object built on a given endpoint, destroyed by another thread while one of its handlers
// runs, goes only once that handler has returned: the library still reads the object after the
// handler (a link's confirm leaves after on_link), as stop waits for the endpoint's handlers.
TEST_F(Link_order, AnObjectBuiltOnAGivenEndpointOutlivesItsRunningHandler) {
    {  // the stub side, in on_link
        Handler_watch watch;
        Stub stub;
        auto slow = std::make_unique<Slow_stub_event>(stub, watch);
        Port port = 0;
        ASSERT_EQ(stub.start("", &port), QUOR_ERR_NONE_);
        Proxy proxy;
        Booking_proxy_event event(proxy, c_code);
        ASSERT_EQ(proxy.start(("127.0.0.1:" + std::to_string(port)).c_str()), QUOR_ERR_NONE_);
        ASSERT_TRUE(wait_until([&] { return proxy.is_connected(); }));
        Promise_ promise = event.async_link(5.0);
        ASSERT_TRUE(watch.entered.wait_for(1));
        slow.reset();
        EXPECT_TRUE(watch.returned) << "destroyed while its on_link ran";
        EXPECT_EQ(event.await_link_return(promise, nullptr), QUOR_ERR_DISCONNECTED_TCP_)
            << "the destruction stopped the stub, whose connection ends the wait";
        proxy.stop();
    }
    {  // the proxy side, in on_event
        Handler_watch watch;
        Watched_stub stub;
        Booking_stub_event publisher(stub, c_code);
        const Port port = start_stub(stub);
        ASSERT_NE(port, 0);
        Proxy proxy;
        auto slow = std::make_unique<Slow_proxy_event>(proxy, watch);
        ASSERT_TRUE(connect(proxy, stub, port));
        ASSERT_EQ(slow->await_link_return(slow->async_link(5.0), nullptr), QUOR_ERR_NONE_);
        ASSERT_EQ(publisher.notify("x", 1), QUOR_ERR_NONE_);
        ASSERT_TRUE(watch.entered.wait_for(1));
        slow.reset();
        EXPECT_TRUE(watch.returned) << "destroyed while its on_event ran";
        stub.stop();
    }
}

}  // namespace
}  // namespace link_test
