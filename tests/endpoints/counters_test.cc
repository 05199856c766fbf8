// The traffic counters as an application reads them: per code of a stub and of its proxy, per
// connection and per process, and the switch that stops the counting.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <Quor36/Quor.h>
#include <Quor/Counters/traffic_counters.hh>
#include <Quor/Quor_processor/quor_processor.hh>

#include "endpoint_fixture.hh"

namespace endpoint_test {
namespace {

constexpr uint64_t c_header_bytes = 20;

std::vector<Code_counters> code_rows(Port _port) {
    std::vector<Code_counters> rows(get_code_counters(_port, nullptr, 0) + 8);
    rows.resize(get_code_counters(_port, rows.data(), rows.size()));
    return rows;
}

// The row of one code of the stub (or of the proxy) on _port; all zero when there is none.
Code_counters code_row(Port _port, Msg_code _code, bool _stub) {
    for (const Code_counters& row : code_rows(_port))
        if (row.code == _code && bool(row.is_stub) == _stub) return row;
    return Code_counters{};
}

std::vector<Connection_counters> connection_rows(Port _port) {
    std::vector<Connection_counters> rows(get_connection_counters(_port, nullptr, 0) + 4);
    rows.resize(get_connection_counters(_port, rows.data(), rows.size()));
    return rows;
}

Connection_counters connection_row(Port _port, bool _server_side) {
    for (const Connection_counters& row : connection_rows(_port))
        if (bool(row.server_side) == _server_side) return row;
    return Connection_counters{};
}

// A stub whose call 1 echoes, whose call 2 fails in its handler, and whose call 3 waits at a
// gate before it echoes.
class Counted_stub : public Watched_stub {
public:
    Counted_stub()
        : echo_(*this, 1,
                [](const void* _in, Pksize _size, void* _out, Pksize* _out_size) {
                    std::memcpy(_out, _in, _size);
                    *_out_size = _size;
                    return QUOR_ERR_NONE_;
                }),
          failing_(*this, 2,
                   [](const void*, Pksize, void*, Pksize*) { return QUOR_ERR_NOT_EXIST_SYNC_DATA_; }),
          held_(*this, 3, [this](const void*, Pksize, void*, Pksize* _out_size) {
              entered.add();
              release.wait();
              *_out_size = 0;
              return QUOR_ERR_NONE_;
          }) {}

    Gate release;
    Counter entered;

private:
    class Fn_call : public Stub_call {
    public:
        using Fn = std::function<Error(const void*, Pksize, void*, Pksize*)>;
        Fn_call(const Stub& _stub, Msg_code _code, Fn _fn)
            : Stub(_stub), Stub_call(_code, 64, _stub), fn_(_fn) {}

    private:
        Error on_call(Address, const void* _in, Pksize _size, void* _out, Pksize* _out_size, double,
                      double) override {
            return fn_(_in, _size, _out, _out_size);
        }
        Fn fn_;
    };
    Fn_call echo_, failing_, held_;
};

struct Connected {
    Counted_stub stub;
    Proxy proxy;
    Proxy_call echo{1, proxy}, failing{2, proxy}, held{3, proxy};
    Port port = 0;

    ::testing::AssertionResult start() {
        port = start_stub(stub);
        if (port == 0) return ::testing::AssertionFailure() << "stub did not start";
        return connect(proxy, stub, port);
    }
    Error call(Proxy_call& _call, const char* _bytes, double _limit = 5.0) {
        char answer[64];
        Pksize size = sizeof answer;
        return _call.await_return(_call.async_call(_bytes, Pksize(std::strlen(_bytes)), _limit), answer,
                                  &size, nullptr);
    }
};

TEST_F(Library, CallsAreCountedPerCodeOnBothSidesWithTheirBytesAndHandlerFailures) {
    Connected c;
    ASSERT_TRUE(c.start());
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(c.call(c.echo, "hello"), QUOR_ERR_NONE_);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(c.call(c.failing, "xy"), QUOR_ERR_NOT_EXIST_SYNC_DATA_);

    const Code_counters stub_echo = code_row(c.port, 1, true);
    const Code_counters proxy_echo = code_row(c.port, 1, false);
    const Code_counters stub_failing = code_row(c.port, 2, true);
    const Code_counters proxy_failing = code_row(c.port, 2, false);
    // The stub received three requests of 5 bytes and answered each with the same 5 bytes; the
    // proxy's row mirrors it. Its stub's address names the proxy's rows.
    EXPECT_EQ(stub_echo.received.messages, 3u);
    EXPECT_EQ(stub_echo.received.bytes, 3 * (c_header_bytes + 5));
    EXPECT_EQ(stub_echo.sent.messages, 3u);
    EXPECT_EQ(stub_echo.sent.bytes, 3 * (c_header_bytes + 5));
    EXPECT_EQ(stub_echo.ip, 0u);
    EXPECT_EQ(proxy_echo.sent.messages, 3u);
    EXPECT_EQ(proxy_echo.sent.bytes, 3 * (c_header_bytes + 5));
    EXPECT_EQ(proxy_echo.received.messages, 3u);
    EXPECT_EQ(proxy_echo.ip, inet_addr("127.0.0.1"));
    EXPECT_EQ(stub_echo.handler_errors + proxy_echo.handler_errors, 0u);
    // A failed handler answers with its code and no payload.
    EXPECT_EQ(stub_failing.received.messages, 2u);
    EXPECT_EQ(stub_failing.received.bytes, 2 * (c_header_bytes + 2));
    EXPECT_EQ(stub_failing.handler_errors, 2u);
    EXPECT_EQ(stub_failing.sent.bytes, 2 * c_header_bytes);
    EXPECT_EQ(proxy_failing.received.messages, 2u);
    EXPECT_EQ(proxy_failing.handler_errors, 0u) << "the failure is the stub's";
    for (const Code_counters* row : {&stub_echo, &proxy_echo, &stub_failing, &proxy_failing}) {
        EXPECT_EQ(row->port, c.port);
        for (uint64_t dropped : row->dropped)
            EXPECT_EQ(dropped, 0u) << "code " << row->code;
    }

    // Another port's rows are not among these, and a short buffer still learns how many there are.
    const size_t all = get_code_counters(0, nullptr, 0);
    EXPECT_GE(all, 4u);
    EXPECT_EQ(get_code_counters(c.port, nullptr, 0), 4u);
    Code_counters one[1] = {};
    EXPECT_EQ(get_code_counters(c.port, one, 1), 4u);
    EXPECT_EQ(one[0].port, c.port);
    // The C functions read the same snapshot.
    EXPECT_EQ(quor_get_code_counters(c.port, nullptr, 99), 4u);
    Quor_code_counters c_rows[8];
    ASSERT_EQ(quor_get_code_counters(c.port, c_rows, 8), 4u);
    uint64_t c_received = 0;
    for (const Quor_code_counters& row : c_rows)
        if (&row < c_rows + 4) c_received += row.received.messages;
    EXPECT_EQ(c_received, 3u + 3u + 2u + 2u);
    EXPECT_TRUE(disconnect({&c.proxy}, c.stub));
}

// An answer that comes after its caller gave up is bounced to the stub and counted on the
// proxy's side as late and expired; while a handler holds a request, its connection's backlog
// and the process's figures show it.
TEST_F(Library, LateAnswersBacklogAndConnectionsAreCounted) {
    Connected c;
    ASSERT_TRUE(c.start());
    EXPECT_EQ(c.call(c.held, "late", 0.3), QUOR_ERR_LOCAL_TIMEOUT_);
    ASSERT_TRUE(c.stub.entered.wait_for(1));

    const Connection_counters server = connection_row(c.port, true);
    const Connection_counters client = connection_row(c.port, false);
    EXPECT_EQ(connection_rows(c.port).size(), 2u);
    EXPECT_GT(server.recv_backlog_bytes, 0u) << "the held request is still charged";
    EXPECT_EQ(server.stub_port, c.port);
    EXPECT_EQ(client.stub_port, c.port);
    EXPECT_EQ(client.peer_port, c.port);
    EXPECT_EQ(server.peer_ip, inet_addr("127.0.0.1"));
    EXPECT_EQ(client.reconnects, 0u);
    const Process_counters process = get_process_counters();
    EXPECT_GT(process.live_blocks, 0u);
    EXPECT_GE(process.queue_peak, 1u);
    EXPECT_EQ(process.counting, 1u);

    c.stub.release.open();
    ASSERT_TRUE(wait_until([&] { return code_row(c.port, 3, false).late_bounced == 1; }));
    const Code_counters proxy_held = code_row(c.port, 3, false);
    EXPECT_EQ(proxy_held.dropped[size_t(Drop_reason::expired)], 1u);
    EXPECT_EQ(proxy_held.received.messages, 1u);
    EXPECT_EQ(code_row(c.port, 3, true).late_bounced, 0u);
    EXPECT_TRUE(wait_until([&] { return connection_row(c.port, true).recv_backlog_bytes == 0; }));

    // The stub goes and comes back on its port: the proxy connects again, once more counted.
    Address stub_addr;
    ASSERT_EQ(c.stub.get_address(&stub_addr), QUOR_ERR_NONE_);
    ASSERT_EQ(c.stub.stop(), QUOR_ERR_NONE_);
    ASSERT_TRUE(wait_until([&] { return !c.proxy.is_connected(); }));
    Port same = c.port;
    ASSERT_EQ(c.stub.start("", &same), QUOR_ERR_NONE_);
    ASSERT_TRUE(wait_until([&] { return connection_row(c.port, false).reconnects == 1; }, 15.0));
    EXPECT_TRUE(disconnect({&c.proxy}, c.stub));
}

// Requests beyond the queue's threshold are answered busy at once; each is counted on the
// stub's row of its code, as many as the proxy was told.
TEST(Counters, BusyRefusalsAreCountedAsTheProxyHearsThem) {
    initialize(1, 1, 1, QUOR_NAME_PORT_);
    {
        Connected c;
        ASSERT_TRUE(c.start());
        Promise_ first = c.held.async_call("a", 1, 10.0);
        ASSERT_TRUE(c.stub.entered.wait_for(1));  // the only listener thread is now held
        std::vector<Promise_> more;
        for (int i = 0; i < 6; ++i)
            more.push_back(c.held.async_call("b", 1, 10.0));
        ASSERT_TRUE(wait_until([&] { return code_row(c.port, 3, true).received.messages == 7; }));
        const Process_counters process = get_process_counters();
        EXPECT_GE(process.queue_depth, 1u);
        EXPECT_GE(process.queue_peak, process.queue_depth);
        c.stub.release.open();
        size_t busy = 0;
        char answer[8];
        for (Promise_ p : more) {
            Pksize size = sizeof answer;
            if (c.held.await_return(p, answer, &size, nullptr) == QUOR_ERR_BUSY_) ++busy;
        }
        Pksize size = sizeof answer;
        EXPECT_EQ(c.held.await_return(first, answer, &size, nullptr), QUOR_ERR_NONE_);
        EXPECT_GE(busy, 1u);
        const Code_counters stub_row = code_row(c.port, 3, true);
        EXPECT_EQ(stub_row.busy_refused, busy);
        EXPECT_EQ(stub_row.dropped[size_t(Drop_reason::admission_refused)], busy);
        EXPECT_TRUE(disconnect({&c.proxy}, c.stub));
    }
    finalize();
}

// One call counts a dropped message in its connection, in the process and in the row of its
// code, which its direction and gate port tell: ours is the stub a request comes to or an answer
// leaves, else the proxy, keyed by its stub's address. A heartbeat has no row.
TEST(Counters, ADroppedMessageCountsInItsConnectionTheProcessAndTheRowOfItsCode) {
    const Port stub_port = 60123;
    const Address stub(inet_addr("10.9.8.7"), stub_port);
    const Address proxy(inet_addr("10.9.8.6"), 40000);
    struct Case {
        const char* what;
        bool to_stub;
        Flow flow;
        EMsg type;
        Msg_code code;
        Drop_reason reason;
        bool row;
        bool stub_row;
    } const cases[] = {
        {"request arriving at our stub", true, Flow::incoming, EMsg::call, 0x7A01, Drop_reason::expired, true,
         true},
        {"request leaving our proxy", true, Flow::outgoing, EMsg::call, 0x7A02, Drop_reason::send_queue_full,
         true, false},
        {"answer arriving at our proxy", false, Flow::incoming, EMsg::call_return, 0x7A03,
         Drop_reason::unrouted, true, false},
        {"answer leaving our stub", false, Flow::outgoing, EMsg::call_return, 0x7A04, Drop_reason::disowned,
         true, true},
        {"heartbeat", true, Flow::incoming, EMsg::null, 0x7A05, Drop_reason::malformed, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Packet pkt;
        pkt.initialize_header(0, 1, c.type, c.code, QUOR_ERR_NONE_);
        if (c.to_stub)
            pkt.set_to_stub(proxy, stub);
        else
            pkt.set_to_proxy(proxy, stub);
        Drop_counters where;
        const Drop_counts process_before = get_process_drops();
        note_message_drop(&where, pkt, c.flow, c.reason);
        EXPECT_EQ(where.snapshot()[c.reason], 1u);
        EXPECT_EQ(where.snapshot().total(), 1u);
        const Drop_counts process = get_process_drops().since(process_before);  // nothing else runs
        EXPECT_EQ(process[c.reason], 1u);
        EXPECT_EQ(process.total(), 1u);

        size_t rows = 0;
        for (const Code_counters& row : code_rows(stub_port)) {
            if (row.code != c.code) continue;
            ++rows;
            EXPECT_EQ(bool(row.is_stub), c.stub_row);
            EXPECT_EQ(row.ip, c.stub_row ? 0u : stub.ip);
            uint64_t dropped = 0;
            for (uint64_t n : row.dropped)
                dropped += n;
            EXPECT_EQ(dropped, 1u);
            EXPECT_EQ(row.dropped[size_t(c.reason)], 1u);
            EXPECT_EQ(row.sent.messages + row.received.messages, 0u) << "a drop is neither sent nor received";
        }
        EXPECT_EQ(rows, c.row ? 1u : 0u);
    }
}

// With counting off, traffic leaves the per-code rows as they were; the process's drop counts
// go on.
TEST(Counters, CountingOffLeavesTheRowsStill) {
    ::setenv("QUOR_COUNTERS", "no", 1);
    initialize(8, 16, 1, QUOR_NAME_PORT_);
    ::unsetenv("QUOR_COUNTERS");
    {
        Connected c;
        ASSERT_TRUE(c.start());
        EXPECT_EQ(get_process_counters().counting, 0u);
        ASSERT_EQ(c.call(c.echo, "quiet"), QUOR_ERR_NONE_);
        EXPECT_EQ(get_code_counters(c.port, nullptr, 0), 0u);
        EXPECT_TRUE(disconnect({&c.proxy}, c.stub));
    }
    finalize();
    set_counting(true);
}

// A stub that names other networks is not reached from loopback, and each attempt is counted;
// named anew to include loopback, the waiting proxy connects. A name request from loopback is
// not answered while the stub refuses it.
TEST_F(Library, StubAllowListRefusesLoopbackUntilItIsNamed) {
    Counted_stub stub;
    EXPECT_EQ(stub.set_allowed_peers("10.0.0.0/8, 192.168.0.0/16"), QUOR_ERR_NONE_);
    EXPECT_EQ(stub.set_allowed_peers("10.0.0.1/8"), QUOR_ERR_NOT_SUPPORT_CODE_);  // the list stays
    Port port = 0;
    ASSERT_EQ(stub.start("guarded", &port), QUOR_ERR_NONE_);
    const auto refused = [] { return get_process_counters().dropped[size_t(Drop_reason::not_allowed)]; };
    const uint64_t before = refused();
    gp_processor->request_address_to_remote("guarded", inet_addr("127.0.0.1"));
    ASSERT_TRUE(wait_until([&] { return refused() == before + 1; })) << "the name request was not refused";

    Proxy proxy;
    ASSERT_EQ(proxy.start(("127.0.0.1:" + std::to_string(port)).c_str()), QUOR_ERR_NONE_);
    ASSERT_TRUE(wait_until([&] { return refused() >= before + 2; }, 15.0))
        << "the connection was not refused";
    EXPECT_FALSE(proxy.is_connected());
    EXPECT_TRUE(stub.connected().empty());

    ASSERT_EQ(stub.set_allowed_peers("127.0.0.0/8"), QUOR_ERR_NONE_);
    ASSERT_TRUE(wait_until([&] { return proxy.is_connected(); }, 15.0));
    EXPECT_TRUE(disconnect({&proxy}, stub));
}

}  // namespace
}  // namespace endpoint_test
