// The information pattern over TCP between a stub and proxies of this process: every post to
// every linked proxy in order, histories on both sides, the proxy's history ended with its
// link, publications with nobody linked, delegated links over TCP, teardown with a buffer lent.
#include <atomic>
#include <chrono>
#include <cstring>
#include <ios>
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

using Information_test = Library;

// Of the three proxies, only p1 and p2 are linked before the 120 posts; `late` stays connected but
// unlinked, so it can show that an unlinked proxy receives nothing and that a later link starts
// from then on.
TEST_F(Information_test, EveryLinkedProxyGetsEveryPostInOrderAndBothSidesKeepHistories) {
    Watched_stub stub;
    Booking_stub_information publisher(stub, 9);
    Proxy p1, p2, late;
    Booking_proxy_information i1(p1, 9), i2(p2, 9), i3(late, 9);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(connect(p1, stub, port, "", "127.0.0.1"));
    ASSERT_TRUE(connect(p2, stub, port, "", "127.0.0.2"));
    ASSERT_TRUE(connect(late, stub, port, "", "127.0.0.3"));
    ASSERT_EQ(i1.link(), QUOR_ERR_NONE_);
    ASSERT_EQ(i2.link(), QUOR_ERR_NONE_);
    // The three history sizes bracket the traffic: the stub keeps 4 and i1 keeps 2, both fewer
    // than the 121 posts, while i2 keeps 1000 and so holds every one.
    publisher.set_history_size(4);
    i1.set_history_size(2);
    i2.set_history_size(1000);

    // Sizes from none to past one socket read.
    std::vector<std::string> sent;
    for (int i = 0; i < 120; ++i) {
        std::string bytes = std::to_string(i) + ":";
        // Each payload is the index, a colon and a fill: every 17th index gets 70000 bytes, the
        // rest get i bytes. For example, i=17 gives "17:" plus 70000 'r', and i=5 gives "5:" plus
        // five 'f'.
        bytes.resize(bytes.size() + (i % 17 == 0 ? 70000 : i), char('a' + i % 26));
        // Even indices post through write, which takes the caller's bytes, and odd ones through
        // get, memcpy and post into the lent buffer, so both ways of publishing feed the same
        // ordered stream.
        if (i % 2 == 0) {
            ASSERT_EQ(publisher.write(bytes.data(), Pksize(bytes.size())), QUOR_ERR_NONE_);
        } else {
            void* buffer = publisher.get(Pksize(bytes.size()));
            ASSERT_NE(buffer, nullptr);
            std::memcpy(buffer, bytes.data(), bytes.size());
            ASSERT_EQ(publisher.post(Pksize(bytes.size())), QUOR_ERR_NONE_);
        }
        sent.push_back(bytes);
    }
    ASSERT_EQ(publisher.write(nullptr, 0), QUOR_ERR_NONE_);
    sent.emplace_back("<none>");
    for (Booking_proxy_information* i : {&i1, &i2}) {
        // sent.size() is 121 here, the 120 posts plus the empty one.
        ASSERT_TRUE(i->arrivals.count.wait_for(sent.size(), 30.0));
        ASSERT_EQ(i->arrivals.bytes(), sent) << "every post, in order";
        for (const Arrival& a : i->arrivals.all()) {
            EXPECT_EQ(a.model, on_post);
            EXPECT_EQ(a.limit, c_infinite_limit)
                << std::fixed << a.limit << ": a posted information's limit stays exactly infinite";
        }
    }
    // Gives a stray delivery to the unlinked proxy time to arrive before its count is checked.
    settle();
    EXPECT_EQ(i3.arrivals.count.value(), 0u) << "an unlinked proxy received";

    // The history comes back newest first and capped at its size, so asking for 10 yields only the
    // 4 kept: indices 120 down to 117.
    const History published(publisher.see_history(10));
    EXPECT_EQ(payloads(published), (std::vector<std::string>{sent[120], sent[119], sent[118], sent[117]}));
    EXPECT_DOUBLE_EQ(published[1].interval, c_infinite_limit);
    EXPECT_EQ(payloads(History(i1.see_history(10))), (std::vector<std::string>{sent[120], sent[119]}));
    // i2 holds all 121, so index 0 is the empty post (no buffer, latest clock) and index 120 is
    // sent[0].
    const History all(i2.see_history(1000));
    ASSERT_EQ(all.size(), sent.size());
    EXPECT_EQ(payloads(all).back(), sent[0]);
    EXPECT_GT(all[0].clock, all[120].clock);
    EXPECT_EQ(all[0].buffer_, nullptr) << "an empty information has no payload";

    // Linked later: only what is posted from then on.
    ASSERT_EQ(i3.link(), QUOR_ERR_NONE_);
    // `late` must get only this post, none of the 121 before its link.
    ASSERT_EQ(publisher.write("after", 5), QUOR_ERR_NONE_);
    ASSERT_TRUE(i3.arrivals.count.wait_for(1));
    EXPECT_EQ(i3.arrivals.bytes(), std::vector<std::string>{"after"});
    EXPECT_TRUE(disconnect({&p1, &p2, &late}, stub));
}

// Every end of a proxy's link releases its history; entries handed out stay readable.
TEST_F(Information_test, TheProxyHistoryEndsWithItsLink) {
    Watched_stub stub;
    Booking_stub_information publisher(stub, 9);
    Proxy proxy;
    Booking_proxy_information info(proxy, 9);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    Booked_proxy booked;
    ASSERT_TRUE(connect(proxy, stub, port, "", "127.0.0.1", &booked));
    // A proxy that is not linked has no history at all (a null History), which differs from the
    // empty one a fresh link gives.
    EXPECT_FALSE(bool(History(info.see_history(5)))) << "not linked: null";
    ASSERT_EQ(info.link(), QUOR_ERR_NONE_);
    EXPECT_TRUE(History(info.see_history(5)).empty());
    ASSERT_EQ(publisher.write("one", 3), QUOR_ERR_NONE_);
    ASSERT_TRUE(info.arrivals.count.wait_for(1));
    // Taken before the unlink, so it can show below that entries already handed out survive the
    // release of the history.
    const History kept(info.see_history(5));

    info.unlink();
    EXPECT_FALSE(bool(History(info.see_history(5)))) << "unlinked: null";
    char out[8];
    Pksize size = sizeof out;
    // Once unlinked, read has no history to read from and reports QUOR_ERR_EMPTY_HISTORY_.
    EXPECT_EQ(info.read(out, &size), QUOR_ERR_EMPTY_HISTORY_);
    EXPECT_EQ(payloads(kept), std::vector<std::string>{"one"});
    // Waits until the stub has seen the unlink before the proxy links again.
    ASSERT_TRUE(publisher.unlinks.wait_for(1));

    // Linked again the history starts empty; the stub's unlink ends it too.
    ASSERT_EQ(info.link(), QUOR_ERR_NONE_);
    EXPECT_TRUE(History(info.see_history(5)).empty());
    ASSERT_EQ(publisher.write("two", 3), QUOR_ERR_NONE_);
    // The arrival count runs on across links, so "two" makes it 2.
    ASSERT_TRUE(info.arrivals.count.wait_for(2));
    size = sizeof out;
    ASSERT_EQ(info.read(out, &size), QUOR_ERR_NONE_);
    EXPECT_EQ(std::string(out, size), "two");
    publisher.unlink(booked.addr);
    ASSERT_TRUE(info.unlinks.wait_for(1));
    EXPECT_FALSE(bool(History(info.see_history(5))));

    // And the loss of the connection.
    ASSERT_EQ(info.link(), QUOR_ERR_NONE_);
    ASSERT_EQ(publisher.write("three", 5), QUOR_ERR_NONE_);
    ASSERT_TRUE(info.arrivals.count.wait_for(3));
    ASSERT_EQ(stub.stop(), QUOR_ERR_NONE_);
    // info.unlinks counts every end of the link seen by the proxy: the stub's unlink was the
    // first, the lost connection the second.
    ASSERT_TRUE(info.unlinks.wait_for(2));
    EXPECT_FALSE(bool(History(info.see_history(5))));
    size = sizeof out;
    EXPECT_EQ(info.read(out, &size), QUOR_ERR_EMPTY_HISTORY_);
    // The stub is already stopped, so only the proxy is stopped here rather than going through
    // disconnect.
    proxy.stop();
}

// Publications with nobody linked still advance the history, on post and on the timer; a stop
// releases the current information, a lent buffer (waking a waiting get) and the history.
TEST_F(Information_test, PublicationsWithoutProxiesAreRecordedAndTheStopReleasesThem) {
    Stub stub;
    Booking_stub_information publisher(stub, 9);
    // Before start_stub nothing can be published: get gives null and write reports
    // QUOR_ERR_IS_NOT_CREATED_.
    EXPECT_EQ(publisher.get(4), nullptr) << "not started";
    EXPECT_EQ(publisher.write("x", 1), QUOR_ERR_IS_NOT_CREATED_);
    EXPECT_FALSE(bool(History(publisher.see_history(5))));
    ASSERT_NE(start_stub(stub), 0);
    publisher.set_history_size(50);
    ASSERT_EQ(publisher.write("alone", 5), QUOR_ERR_NONE_);
    EXPECT_EQ(payloads(History(publisher.see_history(50))), std::vector<std::string>{"alone"});
    // On the timer the stub republishes its current information every 0.02 s, so the history grows
    // from the single "alone" post with no further writes.
    publisher.set_sync_model(on_timer, 0.02);
    ASSERT_TRUE(wait_until([&] { return History(publisher.see_history(50)).size() >= 4; }));
    const History ticks(publisher.see_history(50));
    EXPECT_EQ(ticks[0].buffer_, ticks[1].buffer_) << "each tick publishes the one posted block";
    EXPECT_NEAR(ticks[0].interval, 4290772992.0, 1.0) << "posted under on_post: no limit in its template";

    char* buffer = static_cast<char*>(publisher.get(8));
    ASSERT_NE(buffer, nullptr);
    // The buffer from get is still lent, so this second get blocks; the stop must wake it with
    // null.
    Waiting_get<Booking_stub_information> waiter(publisher);
    ASSERT_TRUE(waiter.still_waits());
    ASSERT_EQ(stub.stop(), QUOR_ERR_NONE_);
    EXPECT_TRUE(waiter.woken_with_null());
    std::memcpy(buffer, "unposted", 8);
    // The buffer stays writable for the test, but posting after the stop fails.
    EXPECT_EQ(publisher.post(8), QUOR_ERR_IS_NOT_CREATED_);
    EXPECT_FALSE(bool(History(publisher.see_history(5))));

    // Started again: nothing current until the next post, whose template carries the interval.
    ASSERT_NE(start_stub(stub), 0);
    // After the restart the earlier get no longer counts, since the stop took its buffer back.
    EXPECT_EQ(publisher.post(8), QUOR_ERR_DONT_GET_) << "the stop took the buffer back";
    publisher.cancel();
    settle();
    // The timer keeps running across the restart, but with nothing current it records nothing.
    EXPECT_TRUE(History(publisher.see_history(50)).empty()) << "published with nothing current";
    ASSERT_EQ(publisher.write("again", 5), QUOR_ERR_NONE_);
    ASSERT_TRUE(wait_until([&] { return History(publisher.see_history(50)).size() >= 2; }));
    // "again" was posted under on_timer, so its entry carries the 0.02 interval.
    EXPECT_NEAR(History(publisher.see_history(1))[0].interval, 0.02, 0.001);
    EXPECT_EQ(payloads(History(publisher.see_history(1))), std::vector<std::string>{"again"});
    // Leaves a buffer lent and the timer running, so the publisher's destruction must release
    // both.
    ASSERT_NE(publisher.get(8), nullptr) << "destroyed below with a buffer lent and its timer running";
}

TEST_F(Information_test, ADelegatedLinkIsATcpLinkWhateverReliabilitySays) {
    Watched_stub stub;
    Booking_stub_information publisher(stub, 9);
    Proxy proxy;
    Booking_proxy_information info(proxy, 9);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(connect(proxy, stub, port));
    Msg_num num = 0;
    // Asked with reliability false, yet the stub records a link over the connection (true).
    ASSERT_EQ(info.delegate_link(&num, false, 5.0), QUOR_ERR_NONE_);
    ASSERT_TRUE(info.links.wait_for(1));
    EXPECT_TRUE(info.is_linked());
    EXPECT_EQ(publisher.reliabilities(), std::vector<bool>{true});
    ASSERT_EQ(publisher.write("tcp", 3), QUOR_ERR_NONE_);
    ASSERT_TRUE(info.arrivals.count.wait_for(1));
    EXPECT_TRUE(disconnect({&proxy}, stub));
}

}  // namespace
}  // namespace link_test
