// Faults a peer or the system can cause: oversized headers, running out of descriptors, a
// restarted stub on its fixed port, shutting down with messages still queued, a greeting held
// back past the stub's end.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <Quor/INet_Relay/EPoll/record_reclaim.hh>

#include "raw_peers.hh"

namespace relay_test {
namespace {

class Small_limit : public Relay_fixture {
protected:
    void SetUp() override {
        use_config("MAX_MESSAGE_SIZE=1000\nSERVER_LINGER_USE=yes\nSERVER_LINGER_TIME=3\n");
        Relay_fixture::SetUp();
    }
};

TEST_F(Small_limit, AHeaderAnnouncingMoreThanTheLimitClosesTheConnectionThroughTheLossPath) {
    Address stub(0, 0, "stubL");
    ASSERT_EQ(add_server(&stub), QUOR_ERR_NONE_);
    int fd = greeted_raw_proxy(stub.port);
    const Port me = local_port_of(fd);
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::ctrl, 1));
    {
        std::lock_guard<std::recursive_mutex> lock(gp_relay->establish_server_map_lock);
        auto* r = gp_relay->establish_server_map.at(Address(c_loopback, me));
        linger l{};
        socklen_t len = sizeof l;
        ASSERT_EQ(::getsockopt(r->socket, SOL_SOCKET, SO_LINGER, &l, &len), 0);
        EXPECT_EQ(l.l_onoff, 1) << "SERVER_LINGER_USE applied";
        EXPECT_EQ(l.l_linger, 3);
    }
    Bytes at_limit = header(48, me, 1, 1, 0, 1000);
    at_limit.resize(20 + 1000, 0x33);
    send_all(fd, at_limit);
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::call, 1));
    send_all(fd, header(48, me, 2, 2, 0, 1001));
    EXPECT_TRUE(wait_closed(fd));
    ASSERT_TRUE(Recorder::get().wait_for([](const std::vector<Delivered>& _i) {
        for (const Delivered& d : _i)
            if (d.pkt.header.code == c_mccr_tcp_disconnected_from_client) return true;
        return false;
    }));
    EXPECT_EQ(Recorder::get().count_of(EMsg::call, 2), 0u);
    ::close(fd);
}

TEST_F(Relay_fixture, AHugeSizeFromTheStubSideClosesTheClientConnectionToo) {
    Port port = 0;
    int listener = raw_listen(&port);
    const Address stub(c_loopback, port);
    ASSERT_EQ(add_client(stub, "proxyH"), QUOR_ERR_NONE_);
    int conn = raw_accept(listener);
    Bytes g;
    ASSERT_TRUE(read_exact(conn, 1024, &g));
    send_all(conn, greeting("stubH", port, 5555));
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::ctrl, 1));
    send_all(conn, header(49, 0, 1, 1, 0, 0xFFFFFFFFu));  // call_return of 4 GiB
    EXPECT_TRUE(wait_closed(conn));
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::ctrl, 2));
    EXPECT_EQ(Recorder::get().count_of(EMsg::ctrl, c_mccr_tcp_disconnected_from_server), 1u);
    Bytes ack;
    EXPECT_FALSE(read_exact(conn, 20, &ack, std::chrono::milliseconds(100)))
        << "an untrusted return was acked";
    ::close(conn);
    ::close(listener);
}

// Lowers the descriptor limit so that the next descriptor cannot be had; restores it on exit.
class Descriptor_limit {
public:
    Descriptor_limit() {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        int probe = ::dup(0);
        rlimit low = saved;
        low.rlim_cur = rlim_t(probe);  // every number from probe up is out of reach
        ::close(probe);
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~Descriptor_limit() { ::setrlimit(RLIMIT_NOFILE, &saved); }

private:
    rlimit saved{};
};

TEST_F(Relay_fixture, RunningOutOfDescriptorsIsAnErrorAndTheListenerStays) {
    Address stub(0, 0, "stubF");
    ASSERT_EQ(add_server(&stub), QUOR_ERR_NONE_);
    int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = c_loopback;
    to.sin_port = htons(stub.port);
    {
        Descriptor_limit limit;
        Address another(0, 0, "stubG");
        EXPECT_EQ(add_server(&another), EMFILE);
        EXPECT_EQ(add_udp(Address(0, 1)), EMFILE);
        EXPECT_EQ(add_client(Address(c_loopback, stub.port), "proxyF"), EMFILE);
        // The connection waits in the backlog; the accept fails for want of a descriptor.
        ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        EXPECT_TRUE(wait_closed(waiting)) << "the refused connection should be closed, not left pending";
    }
    ::close(waiting);
    int fd = greeted_raw_proxy(stub.port);  // the listener still accepts
    EXPECT_TRUE(Recorder::get().wait_count(EMsg::ctrl, 1));
    ::close(fd);
}

// Room for the 8 MiB request and the ones queued behind it.
class Large_queue : public Relay_fixture {
protected:
    void SetUp() override {
        use_config("SEND_QUEUE_LIMIT=67108864\n");
        Relay_fixture::SetUp();
    }
};

TEST_F(Large_queue, FinalizeReleasesQueuedMessagesWithoutCallingTheProcessor) {
    Address stub(0, 0, "stubQ");
    ASSERT_EQ(add_server(&stub), QUOR_ERR_NONE_);
    int fd = greeted_raw_proxy(stub.port);
    const Address proxy(c_loopback, local_port_of(fd));
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::ctrl, 1));
    // The raw proxy reads nothing: the first request fills the buffers, the rest stay queued.
    for (Msg_num n = 1; n <= 4; ++n) {
        Token t = make_message(EMsg::callback, 1, n, Bytes(n == 1 ? (8 << 20) : 16, 0x77));
        ASSERT_EQ(send_tcp_server(proxy, t, t.get_header_packet()), QUOR_ERR_NONE_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t before = Recorder::get().count();
    stop_inet();
    finalize_inet();
    EXPECT_EQ(Recorder::get().count(), before) << "bounced into a processor that is gone";
    EXPECT_EQ(get_live_block_count(), 0u);
    ASSERT_EQ(initialize_inet(&Recorder::deliver), QUOR_ERR_NONE_);  // for TearDown
    ASSERT_EQ(start_inet(), QUOR_ERR_NONE_);
    ::close(fd);
}

size_t tcp_record_count() {
    std::lock_guard<std::mutex> lock(gp_relay->tcp_records_lock);
    return gp_relay->tcp_records.size();
}

// The stub's name belongs to the stub. A peer that connects, holds its greeting back until the
// stub is stopped and its name freed, then greets, must get the true name or nothing: never
// the bytes that the freed name's memory holds by then.
TEST_F(Relay_fixture, AGreetingHeldBackPastTheStubsEndSendsItsTrueNameOrNothing) {
    const std::string name = "a-stub-name-long-enough-to-live-on-the-heap";
    auto* owned = new std::string(name);
    Address stub(0, 0, owned->c_str());
    ASSERT_EQ(add_server(&stub), QUOR_ERR_NONE_);
    int fd = raw_connect(stub.port);
    ASSERT_TRUE(eventually([] { return tcp_record_count() == 1; })) << "not accepted";
    del_server(stub);
    std::fill(owned->begin(), owned->end(), 'X');  // what the freed memory may hold later
    delete owned;
    send_all(fd, greeting("late", local_port_of(fd), stub.port));
    Bytes g;
    if (read_exact(fd, 1024, &g)) {
        const char* id = reinterpret_cast<const char*>(g.data()) + 892;
        EXPECT_EQ(std::string(id, strnlen(id, 128)), name);
    }
    ::close(fd);
}

bool no_client_records() {
    std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
    return gp_relay->connect_map.empty() && gp_relay->establish_client_map.empty() &&
           gp_relay->connect_fail_map.empty();
}

// A proxy removed at the moment its stub's greeting completes. The test holds client_lock
// while the greeting arrives, so the receive worker finishes the greeting but cannot establish;
// the removal then lands between the two. The connection must be closed, not come up as an
// established connection that swallows every send.
TEST_F(Relay_fixture, AClientRemovedAsItsGreetingCompletesIsClosedNotEstablished) {
    Port port = 0;
    int listener = raw_listen(&port);
    const Address stub(c_loopback, port);
    ASSERT_EQ(add_client(stub, "proxyR"), QUOR_ERR_NONE_);
    int conn = raw_accept(listener);
    Bytes g;
    ASSERT_TRUE(read_exact(conn, 1024, &g));
    {
        std::lock_guard<std::recursive_mutex> hold(gp_relay->client_lock);
        Epoll_overlapped_tcp* r = gp_relay->connect_map.at(stub);
        send_all(conn, greeting("stubR", port, 5555));
        // A receive step that checks the removal before it takes the lock is past its check
        // once it has moved the record on; one that checks under the lock waits here.
        eventually([r] { return r->type == c_socket_client; }, std::chrono::milliseconds(300));
        del_client(stub);
    }
    EXPECT_TRUE(wait_closed(conn)) << "the removed connection stayed open";
    EXPECT_TRUE(eventually(no_client_records)) << "an established record outlived its removal";
    EXPECT_EQ(Recorder::get().count_of(EMsg::ctrl, c_mccr_tcp_connected_to_server), 0u);
    ::close(conn);
    ::close(listener);
}

// A connect that neither completes nor fails (the listener's accept queue is full) ends at once
// when its proxy is removed, instead of lingering until the connect time-out.
TEST_F(Relay_fixture, AConnectInProgressEndsAtOnceWhenItsProxyIsRemoved) {
    const Full_listener full;
    const Address stub(c_loopback, full.port);
    ASSERT_EQ(add_client(stub, "proxyP"), QUOR_ERR_NONE_);
    {
        std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
        ASSERT_EQ(gp_relay->connect_map.count(stub), 1u) << "the connect did not stay in progress";
    }
    del_client(stub);
    EXPECT_TRUE(
        eventually([] { return no_client_records() && tcp_record_count() == 0; }, std::chrono::seconds(2)));
}

// Adding and removing a proxy's connection over and over, the removal landing anywhere from
// before the connect to after the greeting: every record goes, none stays established.
TEST_F(Relay_fixture, AddAndRemoveInALoopLeavesNoConnectionBehind) {
    Address stub(0, 0, "stubLoop");
    ASSERT_EQ(add_server(&stub), QUOR_ERR_NONE_);
    const Address target(c_loopback, stub.port);
    for (int round = 0; round < 200; ++round) {
        ASSERT_EQ(add_client(target, "proxyLoop"), QUOR_ERR_NONE_);
        std::this_thread::sleep_for(std::chrono::microseconds((round % 25) * 20));
        del_client(target);
    }
    EXPECT_TRUE(eventually(no_client_records));
    EXPECT_TRUE(eventually([] { return tcp_record_count() == 0; })) << "server or client records left";
    {
        std::lock_guard<std::recursive_mutex> lock(gp_relay->establish_server_map_lock);
        EXPECT_TRUE(gp_relay->establish_server_map.empty());
    }
    del_server(stub);
}

// Closed listening and UDP records are freed once no worker can still hold them, not kept
// until finalize: a proxy toward a port that refuses connections (a URL proxy retries every
// 3 s), or a stub started and stopped, over and over, leaves the counts where they were.
TEST_F(Relay_fixture, RecordsOfClosedSocketsAreFreedByTheHousekeeping) {
    const size_t udp_before = get_live_udp_record_count();
    const size_t listeners_before = get_live_listener_record_count();
    const auto back_to_start = [&] {
        inet_interval_event();
        return get_live_udp_record_count() == udp_before &&
               get_live_listener_record_count() == listeners_before && tcp_record_count() == 0;
    };
    Port refusing = 0;
    ::close(raw_listen(&refusing));
    ASSERT_TRUE(raw_connect_refused(refusing));
    const Address nowhere(c_loopback, refusing);
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(add_client(nowhere, "proxyN"), QUOR_ERR_NONE_);
        ASSERT_EQ(get_live_udp_record_count(), udp_before + 1);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
            return gp_relay->connect_fail_map.count(nowhere) == 1;
        })) << "the refused connect was not parked";
        del_client(nowhere);
        ASSERT_TRUE(eventually(back_to_start)) << "refused connect " << round;
    }
    for (int round = 0; round < 50; ++round) {
        Address stub(0, 0, "stubCycle");
        ASSERT_EQ(add_server(&stub), QUOR_ERR_NONE_);
        ASSERT_EQ(get_live_listener_record_count(), listeners_before + 1);
        del_server(stub);
        ASSERT_TRUE(eventually(back_to_start)) << "stub start and stop " << round;
    }
}

class Restart : public Relay_fixture {
protected:
    // A stub on a fixed port that closes a connection first (leaving it in TIME_WAIT), then is
    // started again on that port.
    Error restart_after_time_wait() {
        Address stub(0, 0, "stubR");
        EXPECT_EQ(add_server(&stub), QUOR_ERR_NONE_);
        int fd = greeted_raw_proxy(stub.port);
        EXPECT_TRUE(Recorder::get().wait_count(EMsg::ctrl, 1));
        del_server(stub);  // the stub side sends its end first
        EXPECT_TRUE(wait_closed(fd));
        ::close(fd);
        EXPECT_TRUE(Recorder::get().wait_count(EMsg::ctrl, 2));
        EXPECT_TRUE(eventually([] {
            std::lock_guard<std::mutex> lock(gp_relay->tcp_records_lock);
            return gp_relay->tcp_records.empty();
        }));
        Address again(0, stub.port, "stubR");
        const Error e = add_server(&again);
        if (e == QUOR_ERR_NONE_) del_server(again);
        return e;
    }
};

TEST_F(Restart, AStubCanListenOnItsPortAgainAtOnce) {
    EXPECT_EQ(restart_after_time_wait(), QUOR_ERR_NONE_);
}

class Restart_without_reuse : public Restart {
protected:
    void SetUp() override {
        use_config("SERVER_SOCKET_REUSE=no\n");
        Restart::SetUp();
    }
};

TEST_F(Restart_without_reuse, ThePortStaysBlockedByTimeWait) {
    EXPECT_EQ(restart_after_time_wait(), EADDRINUSE);
}

}  // namespace
}  // namespace relay_test
