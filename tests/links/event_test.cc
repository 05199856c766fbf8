// The event pattern between a stub and proxies of this process, over loopback TCP.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <Quor/Memory/quor_memory.hh>

#include "event_fixture.hh"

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

using Event_test = Library;

// One stub serves code 1, which accepts every link, and code 2, which refuses with QUOR_ERR_BUSY_
// through the verdict given to Booking_stub_event. The proxy also carries code 3, which no stub
// event serves. All three link outcomes are checked side by side over one connection.
TEST_F(Event_test, LinkIsAcceptedRefusedOrUnserved) {
    Watched_stub stub;
    Booking_stub_event accepting(stub, 1);
    Booking_stub_event refusing(stub, 2, QUOR_ERR_BUSY_);
    Proxy proxy;
    // The three proxy events share one proxy and so one connection: e1 pairs with accepting, e2
    // with refusing, and unserved with nothing.
    Booking_proxy_event e1(proxy, 1), e2(proxy, 2), unserved(proxy, 3);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    Booked_proxy booked;
    ASSERT_TRUE(connect(proxy, stub, port, "", "127.0.0.1", &booked));

    // time starts at -1, so the check below fails if await_link_return never writes it; the 5.0
    // limit given to async_link bounds it from above.
    double time = -1;
    EXPECT_EQ(e1.await_link_return(e1.async_link(5.0), &time), QUOR_ERR_NONE_);
    EXPECT_GE(time, 0.0);
    EXPECT_LT(time, 5.0);
    EXPECT_TRUE(e1.is_linked());
    // The stub books the proxy's port only when on_link got elapsed >= 0 and limit > 0, and books
    // 0 otherwise, so this equality also checks both of those arguments.
    ASSERT_EQ(accepting.linked_ports(), std::vector<Port>{booked.addr.port})
        << "on_link with the proxy's address";
    // Linking an event that is already linked is refused with QUOR_ERR_ALREADY_CONNECTED_, whether
    // by promise or by delegate.
    EXPECT_EQ(e1.link(), QUOR_ERR_ALREADY_CONNECTED_);
    Msg_num num = 0;
    EXPECT_EQ(e1.delegate_link(&num, 5.0), QUOR_ERR_ALREADY_CONNECTED_);

    struct Case {
        const char* what;
        Booking_proxy_event* event;
        Error result;
    };
    // Each case links twice. link() awaits the refusal directly. delegate_link returns
    // QUOR_ERR_NONE_ once the request is under way, and the refusal arrives later through on_link
    // with the number it wrote into num.
    const Case refused[] = {
        {"refused by on_link", &e2, QUOR_ERR_BUSY_},
        {"code the stub does not serve", &unserved, QUOR_ERR_NOT_SUPPORT_CODE_},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(c.event->link(), c.result) << c.what;
        EXPECT_FALSE(c.event->is_linked()) << c.what;
        ASSERT_EQ(c.event->delegate_link(&num, 5.0), QUOR_ERR_NONE_) << c.what;
        // answers().at(0) must be the delegated answer, so the awaited link() above books nothing
        // through on_link.
        ASSERT_TRUE(c.event->links.wait_for(1)) << c.what;
        EXPECT_EQ(c.event->answers().at(0).num, num) << c.what;
        EXPECT_EQ(c.event->answers().at(0).err, c.result) << c.what;
        EXPECT_FALSE(c.event->is_linked()) << c.what;
    }
    // Both of e2's attempts reached the refusing handler, giving 2. The unserved code reaches
    // neither stub event.
    EXPECT_EQ(refusing.links.value(), 2u);

    // A refused link leaves nothing behind: only the linked proxy hears a notification.
    ASSERT_EQ(accepting.notify("a", 1), QUOR_ERR_NONE_);
    // refusing has no linked proxy; notify still returns QUOR_ERR_NONE_ and there is no one to
    // deliver to.
    ASSERT_EQ(refusing.notify("b", 1), QUOR_ERR_NONE_);
    ASSERT_TRUE(e1.events.wait_for(1));
    // Zero counts are read only after settle(), because waiting cannot show that a late event
    // never arrives.
    settle();
    EXPECT_EQ(e2.events.value(), 0u);
    // A refused link is not booked as an unlink on the stub side.
    EXPECT_EQ(accepting.unlinks.value() + refusing.unlinks.value(), 0u);
    EXPECT_TRUE(disconnect({&proxy}, stub));
}

// Before start, calls report QUOR_ERR_IS_NOT_CREATED_. Once the proxy is started toward a port
// with no listener, links fail with QUOR_ERR_OBJECT_IS_NOT_EXIST_ instead.
TEST_F(Event_test, LinkIsRefusedBeforeAConnectionStands) {
    Proxy proxy;
    Booking_proxy_event event(proxy, 1);
    Stub stub;
    Booking_stub_event publisher(stub, 1);
    Msg_num num = 0;
    // A null promise gives QUOR_ERR_NULL_RETURN_OBJECT_ even on a proxy that is not started.
    EXPECT_EQ(event.await_link_return(nullptr, nullptr), QUOR_ERR_NULL_RETURN_OBJECT_);
    EXPECT_EQ(event.link(), QUOR_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(event.delegate_link(&num, 5.0), QUOR_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(publisher.notify("a", 1), QUOR_ERR_IS_NOT_CREATED_);
    // notify() without arguments is the form that carries no bytes.
    EXPECT_EQ(publisher.notify(), QUOR_ERR_IS_NOT_CREATED_);

    // start succeeds although nothing listens, because the connection does not stand yet.
    ASSERT_EQ(proxy.start("127.0.0.1:1"), QUOR_ERR_NONE_);  // nothing listens there
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(event.link(), QUOR_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_EQ(event.delegate_link(&num, 5.0), QUOR_ERR_OBJECT_IS_NOT_EXIST_);
    // Both refusals together take under a second, so a link without a connection does not wait out
    // its 5 s limit.
    EXPECT_LT(endpoint_test::seconds_since(start), 1.0);
    event.unlink();  // not linked: nothing to do
    EXPECT_FALSE(event.is_linked());

    // With no proxy linked, notify succeeds, and neither unlink form calls a handler, as the zero
    // sum below shows.
    ASSERT_NE(start_stub(stub), 0);
    EXPECT_EQ(publisher.notify("a", 1), QUOR_ERR_NONE_) << "no proxy linked";
    publisher.unlink(Address(QUOR_LOCAL_HOST_, 1));
    publisher.unlink_all_proxy();
    EXPECT_EQ(event.links.value() + event.unlinks.value() + publisher.unlinks.value(), 0u);
}

// A plain TEST without the Library fixture the other tests use. Every call reports
// QUOR_ERR_IS_NOT_CREATED_, and the unlink calls only have to return.
TEST(Event_library_not_running, OperationsReportNotCreated) {
    Proxy proxy;
    Booking_proxy_event event(proxy, 1);
    Stub stub;
    Booking_stub_event publisher(stub, 1);
    Msg_num num = 0;
    EXPECT_EQ(event.link(), QUOR_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(event.delegate_link(&num, 1.0), QUOR_ERR_IS_NOT_CREATED_);
    EXPECT_FALSE(event.is_linked());
    event.unlink();
    EXPECT_EQ(publisher.notify("a", 1), QUOR_ERR_IS_NOT_CREATED_);
    publisher.unlink_all_proxy();
}

// Two proxies link at the same time in the two ways: one awaits a promise on another thread, the
// other delegates.
TEST_F(Event_test, PromiseOnAnotherThreadAndDelegatedLinkBothReceive) {
    Watched_stub stub;
    Booking_stub_event publisher(stub, 7);
    Proxy first, second;
    Booking_proxy_event by_promise(first, 7), by_delegate(second, 7);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    Booked_proxy booked_first, booked_second;
    ASSERT_TRUE(connect(first, stub, port, "", "127.0.0.1", &booked_first));
    ASSERT_TRUE(connect(second, stub, port, "", "127.0.0.2", &booked_second));

    Promise_ promise = by_promise.async_link(5.0);
    Error awaited = QUOR_ERR_UNKNOWN_;
    // awaited starts as QUOR_ERR_UNKNOWN_ so a waiter that never writes it fails; the join before
    // the read makes its write visible here.
    std::thread waiter([&] { awaited = by_promise.await_link_return(promise, nullptr); });
    Msg_num num = 0;
    ASSERT_EQ(by_delegate.delegate_link(&num, 5.0), QUOR_ERR_NONE_);
    waiter.join();
    EXPECT_EQ(awaited, QUOR_ERR_NONE_);
    // delegate_link returns before the answer arrives, so is_linked and the answer are checked
    // only after on_link has run.
    ASSERT_TRUE(by_delegate.links.wait_for(1));
    ASSERT_EQ(by_delegate.answers().size(), 1u);
    EXPECT_EQ(by_delegate.answers()[0].num, num) << "on_link carries the number delegate_link wrote";
    EXPECT_EQ(by_delegate.answers()[0].err, QUOR_ERR_NONE_);
    EXPECT_TRUE(by_delegate.is_linked());
    ASSERT_TRUE(publisher.links.wait_for(2));
    auto ports = publisher.linked_ports();
    // Both lists are sorted because the stub's two on_link calls may come in either order.
    std::sort(ports.begin(), ports.end());
    auto expected = std::vector<Port>{booked_first.addr.port, booked_second.addr.port};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ports, expected);

    ASSERT_EQ(publisher.notify("both", 4), QUOR_ERR_NONE_);
    ASSERT_TRUE(by_promise.events.wait_for(1));
    ASSERT_TRUE(by_delegate.events.wait_for(1));
    EXPECT_EQ(by_promise.received(), std::vector<std::string>{"both"});
    EXPECT_EQ(by_delegate.received(), std::vector<std::string>{"both"});
    EXPECT_TRUE(disconnect({&first, &second}, stub));
}

TEST_F(Event_test, NotificationsArriveInOrderWithAndWithoutBytes) {
    Watched_stub stub;
    Booking_stub_event publisher(stub, 1);
    Proxy proxy;
    Booking_proxy_event event(proxy, 1);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(connect(proxy, stub, port));
    ASSERT_EQ(event.link(), QUOR_ERR_NONE_);

    // Sizes from none to past what one socket read takes, in one stream.
    std::vector<std::string> sent;
    // For i = 49, 99, …, 299 (6 cases), notify sends no bytes; the i % 50 test runs first, so 49
    // is one of these although 49 % 7 == 0. Every other i sends "i:" plus 70000 bytes when i % 7
    // == 0 (i = 0 gives "0:" and 70000 'a'), and "i:" plus i filler bytes otherwise (i = 3 gives
    // "3:ddd").
    for (int i = 0; i < 300; ++i) {
        if (i % 50 == 49) {
            ASSERT_EQ(publisher.notify(), QUOR_ERR_NONE_);
            sent.emplace_back(Booking_proxy_event::c_none);
            continue;
        }
        std::string bytes = std::to_string(i) + ":";
        // The filler letter changes with i, so two swapped notifications cannot compare equal.
        bytes.resize(bytes.size() + (i % 7 == 0 ? 70000 : i), char('a' + i % 26));
        ASSERT_EQ(publisher.notify(bytes.data(), Pksize(bytes.size())), QUOR_ERR_NONE_);
        sent.push_back(bytes);
    }
    // Expecting c_none means the proxy received this as a null buffer of size 0; a null buffer
    // with a size would be booked as "<null with a size>".
    ASSERT_EQ(publisher.notify(nullptr, 5), QUOR_ERR_NONE_) << "no buffer: no bytes";
    sent.emplace_back(Booking_proxy_event::c_none);
    // 301 notifications in all; the 30 s limit allows for the large ones.
    ASSERT_TRUE(event.events.wait_for(sent.size(), 30.0));
    const std::vector<std::string> received = event.received();
    ASSERT_EQ(received.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        ASSERT_EQ(received[i], sent[i]) << "notification " << i << " out of order or altered";
    EXPECT_TRUE(disconnect({&proxy}, stub));
}

// A proxy's unlink reaches the stub's on_unlink once with 0; the stub's unlink reaches the
// proxy's on_unlink once with 0; neither side hears of the unlinks it makes itself, and an
// unlinked proxy gets nothing of what follows.
TEST_F(Event_test, UnlinkFromEitherSideIsHeardOnceByTheOther) {
    Watched_stub stub;
    Booking_stub_event publisher(stub, 1);
    Proxy p1, p2, p3;
    Booking_proxy_event e1(p1, 1), e2(p2, 1), e3(p3, 1);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    Booked_proxy b1, b2, b3;
    ASSERT_TRUE(connect(p1, stub, port, "", "127.0.0.1", &b1));
    ASSERT_TRUE(connect(p2, stub, port, "", "127.0.0.2", &b2));
    ASSERT_TRUE(connect(p3, stub, port, "", "127.0.0.3", &b3));
    for (Booking_proxy_event* e : {&e1, &e2, &e3})
        ASSERT_EQ(e->link(), QUOR_ERR_NONE_);

    // On a proxy-side unlink, the stub hears err 0, and get_last_error() inside its handler is 0
    // as well.
    e1.unlink();
    EXPECT_FALSE(e1.is_linked());
    ASSERT_TRUE(publisher.unlinks.wait_for(1));
    ASSERT_EQ(publisher.unlinked().size(), 1u);
    EXPECT_EQ(publisher.unlinked()[0].port, b1.addr.port);
    EXPECT_EQ(publisher.unlinked()[0].err, QUOR_ERR_NONE_);
    EXPECT_EQ(publisher.unlinked()[0].last_error, QUOR_ERR_NONE_);
    // Nothing is sent, so publisher.unlinks is still 1 when checked further down.
    e1.unlink();  // again: nothing is sent

    // A stub-side unlink by address reaches only the proxy at that address, e2, once.
    publisher.unlink(b2.addr);
    ASSERT_TRUE(e2.unlinks.wait_for(1));
    EXPECT_EQ(e2.unlinked(), std::vector<Error>{QUOR_ERR_NONE_});
    EXPECT_FALSE(e2.is_linked());
    publisher.unlink(b2.addr);                            // no longer linked
    // Neither call reaches a handler; the counts checked after unlink_all_proxy confirm it.
    publisher.unlink(Address(QUOR_LOCAL_HOST_, 1, "x"));  // never linked

    ASSERT_EQ(publisher.notify("after", 5), QUOR_ERR_NONE_);
    ASSERT_TRUE(e3.events.wait_for(1));
    settle();
    // Only e3 is still linked, so only e3 gets "after".
    EXPECT_EQ(e1.events.value() + e2.events.value(), 0u) << "an unlinked proxy got a notification";
    EXPECT_EQ(e1.unlinks.value(), 0u) << "the proxy heard its own unlink";

    // unlink_all_proxy reaches e3, the one proxy still linked.
    publisher.unlink_all_proxy();
    ASSERT_TRUE(e3.unlinks.wait_for(1));
    EXPECT_FALSE(e3.is_linked());
    settle();
    // The single stub-side unlink is e1's own unlink; the stub heard none of the unlinks it made.
    EXPECT_EQ(publisher.unlinks.value(), 1u) << "the stub heard its own unlinks";
    EXPECT_EQ(e2.unlinks.value(), 1u);

    // A proxy unlinked by the stub links again.
    ASSERT_EQ(e2.link(), QUOR_ERR_NONE_);
    ASSERT_EQ(publisher.notify("again", 5), QUOR_ERR_NONE_);
    ASSERT_TRUE(e2.events.wait_for(1));
    EXPECT_EQ(e2.received(), std::vector<std::string>{"again"});
    EXPECT_TRUE(disconnect({&p1, &p2, &p3}, stub));
}

// Stopping one side ends its links silently there; the other side hears of it once, through
// the closed connection.
TEST_F(Event_test, StopEndsLinksSilentlyAndTheOtherSideHearsTheLoss) {
    Watched_stub stub;
    Booking_stub_event publisher(stub, 1);
    Proxy p1, p2;
    Booking_proxy_event e1(p1, 1), e2(p2, 1);
    Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    Booked_proxy b1;
    ASSERT_TRUE(connect(p1, stub, port, "", "127.0.0.1", &b1));
    ASSERT_TRUE(connect(p2, stub, port, "", "127.0.0.2"));
    ASSERT_EQ(e1.link(), QUOR_ERR_NONE_);
    ASSERT_EQ(e2.link(), QUOR_ERR_NONE_);

    // Stopping p1 ends e1's link at once and without on_unlink on the proxy side (checked below).
    // The stub hears QUOR_ERR_DISCONNECTED_TCP_ as both the error and get_last_error().
    ASSERT_EQ(p1.stop(), QUOR_ERR_NONE_);
    EXPECT_FALSE(e1.is_linked());
    ASSERT_TRUE(publisher.unlinks.wait_for(1));
    ASSERT_EQ(publisher.unlinked().size(), 1u);
    EXPECT_EQ(publisher.unlinked()[0].port, b1.addr.port);
    EXPECT_EQ(publisher.unlinked()[0].err, QUOR_ERR_DISCONNECTED_TCP_);
    EXPECT_EQ(publisher.unlinked()[0].last_error, QUOR_ERR_DISCONNECTED_TCP_);

    // Stopping the stub is heard only by e2, through the closed connection; publisher books no
    // further unlink.
    ASSERT_EQ(stub.stop(), QUOR_ERR_NONE_);
    ASSERT_TRUE(e2.unlinks.wait_for(1));
    EXPECT_EQ(e2.unlinked(), std::vector<Error>{QUOR_ERR_DISCONNECTED_TCP_});
    EXPECT_FALSE(e2.is_linked());
    settle();
    EXPECT_EQ(publisher.unlinks.value(), 1u) << "the stub heard its own stop";
    EXPECT_EQ(e1.unlinks.value(), 0u) << "the proxy heard its own stop";
    EXPECT_EQ(e2.unlinks.value(), 1u);

    // The stub comes back on its port; the proxy reconnects by itself and links again.
    ASSERT_EQ(stub.start("", &port), QUOR_ERR_NONE_);
    ASSERT_TRUE(wait_until([&] { return p2.is_connected(); }, 15.0));
    ASSERT_EQ(e2.link(), QUOR_ERR_NONE_);
    ASSERT_EQ(publisher.notify("back", 4), QUOR_ERR_NONE_);
    ASSERT_TRUE(e2.events.wait_for(1));
    EXPECT_EQ(e2.received(), std::vector<std::string>{"back"});
    EXPECT_TRUE(disconnect({&p2}, stub));
}

// One notification to eight proxies: one shared payload block, one message each, and every
// block released once they are delivered.
TEST_F(Event_test, FanOutSharesOnePayloadAndReleasesIt) {
    Watched_stub stub;
    Booking_stub_event publisher(stub, 1);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    Proxy proxies[8];
    std::vector<std::unique_ptr<Booking_proxy_event>> events;
    for (int i = 0; i < 8; ++i) {
        events.push_back(std::make_unique<Booking_proxy_event>(proxies[i], 1));
        ASSERT_TRUE(connect(proxies[i], stub, port, "", "127.0.0." + std::to_string(i + 1)));
        ASSERT_EQ(events.back()->link(), QUOR_ERR_NONE_);
    }
    // Header blocks come and go with every message on every connection; the notification's
    // payload is the only 4-KiB block, so the bytes of live blocks show whether it is still held.
    const size_t before = get_alloc_total();
    const std::string payload(4096, 'p');
    ASSERT_EQ(publisher.notify(payload.data(), Pksize(payload.size())), QUOR_ERR_NONE_);
    for (auto& e : events) {
        ASSERT_TRUE(e->events.wait_for(1));
        EXPECT_EQ(e->received(), std::vector<std::string>{payload});
    }
    // Live bytes fall below before + 4096 only after the payload block is released, because a held
    // block alone would keep the total at or above that.
    EXPECT_TRUE(wait_until([&] { return get_alloc_total() < before + payload.size(); }))
        << get_alloc_total() << " bytes live, " << before << " before the notification";
    events.clear();  // stops the proxies
    // Each of the eight links ends with its proxy, so the stub books eight unlinks.
    EXPECT_TRUE(publisher.unlinks.wait_for(8));
    stub.stop();  // waits for the stub's handlers before the objects go
}

}  // namespace
}  // namespace link_test
