// The processor's answers as a peer sees them on the wire: a peer played by a raw socket in the
// test, the library running for real.
#include <gtest/gtest.h>

#include <unistd.h>

#include <Quor/INet_Relay/inet_relay.hh>
#include <Quor/Memory/quor_memory.hh>
#include <Quor/Quor_processor/quor_processor.hh>
#include <Quor36/quor.hh>

#include "relay/relay_harness.hh"

namespace {

using namespace relay_test;

constexpr uint8_t t_call = 48, t_call_return = 49, t_call_error_return = 50, t_call_cancel = 51,
                  t_call_return_ack = 52, t_event_shutdown = 67;

struct Frame {
    Bytes head, payload;
    uint8_t type() const { return head[1]; }
    uint16_t num() const { return le16(head, 10); }
    uint32_t error() const { return le32(head, 12); }
    uint32_t size() const { return le32(head, 16); }
};

Frame next_frame(int _fd) {
    Frame f;
    EXPECT_TRUE(read_message(_fd, &f.head, &f.payload)) << "no message from the library";
    if (f.head.size() < 20) f.head.assign(20, 0);
    return f;
}

// A raw client that has greeted a stub's port and read its greeting.
int greeted_client(Port _stub_port) {
    const int fd = raw_connect(_stub_port);
    send_all(fd, greeting("raw", local_port_of(fd), _stub_port));
    Bytes answer;
    EXPECT_TRUE(read_exact(fd, 1024, &answer));
    return fd;
}

bool queue_reaches(size_t _n) {
    return eventually([&] { return Quor36::gp_processor->size() >= _n; });
}

class Wire : public ::testing::Test {
protected:
    void TearDown() override {
        if (Quor36::gp_processor != nullptr) Quor36::finalize();
        EXPECT_EQ(Quor36::get_blocks_left_at_finalize(), 0u);
    }
};

TEST_F(Wire, FullQueueAnswersTheNextCallWithBusy) {
    Quor36::initialize(0, 16, 1, 19847);  // nobody pumps: the queue fills
    Quor36::Stub stub;
    Port port = 0;
    ASSERT_EQ(stub.start("", &port), QUOR_ERR_NONE_);
    const int fd = greeted_client(port);
    const uint16_t gate = local_port_of(fd);
    ASSERT_TRUE(queue_reaches(1));  // the connection's own control message
    ASSERT_TRUE(Quor36::dispatch_message(1.0));

    const Bytes payload(8, 0xAB);
    for (uint16_t n = 1; n <= 18; ++n) {
        Bytes call = header(t_call, gate, 1, n, 0, 8, /*limit 1 s*/ 0x8020);
        call.insert(call.end(), payload.begin(), payload.end());
        send_all(fd, call);
    }
    const Frame busy = next_frame(fd);
    EXPECT_EQ(busy.type(), t_call_error_return);
    EXPECT_EQ(busy.num(), 18);
    EXPECT_EQ(busy.error(), uint32_t(QUOR_ERR_BUSY_));
    EXPECT_EQ(busy.size(), 0u);
    EXPECT_TRUE(busy.payload.empty());
    EXPECT_EQ(Quor36::gp_processor->size(), 17u);

    // The seventeen admitted calls reach the stub, which serves no code 1 and says so.
    for (int i = 0; i < 17; ++i)
        ASSERT_TRUE(Quor36::dispatch_message(1.0));
    for (uint16_t n = 1; n <= 17; ++n) {
        const Frame refused = next_frame(fd);
        EXPECT_EQ(refused.type(), t_call_error_return);
        EXPECT_EQ(refused.num(), n);
        EXPECT_EQ(refused.error(), uint32_t(QUOR_ERR_NOT_SUPPORT_CODE_));
    }
    ::close(fd);
}

TEST_F(Wire, MessagesForAMissingObjectAreAnsweredOrDropped) {
    Quor36::initialize(1, 16, 1, 19847);
    // A listener with no stub registered behind it.
    Quor36::Address orphan(0, 0, "orphan");
    ASSERT_EQ(Quor36::add_server(&orphan), QUOR_ERR_NONE_);
    const int fd = greeted_client(orphan.port);
    const uint16_t gate = local_port_of(fd);
    send_all(fd, header(t_event_shutdown, gate, 3, 1, 0, 0));  // no answer for this kind
    send_all(fd, header(t_call, gate, 3, 2, 0, 0, 0x8020));
    const Frame answer = next_frame(fd);
    EXPECT_EQ(answer.type(), t_call_error_return);
    EXPECT_EQ(answer.num(), 2);
    EXPECT_EQ(answer.error(), uint32_t(QUOR_ERR_OBJECT_IS_NOT_EXIST_));
    ::close(fd);
    Quor36::del_server(orphan);
}

// Nobody waits for this answer to one of our proxies any more: the stub must hear that it came
// too late, over the very connection it came on.
TEST_F(Wire, LateAnswerToAProxyGoesBackAsACancelOnItsConnection) {
    Quor36::initialize(2, 16, 1, 19847);
    Port stub_port = 0;
    const int listener = raw_listen(&stub_port);
    Quor36::Proxy proxy;
    ASSERT_EQ(proxy.start(("127.0.0.1:" + std::to_string(stub_port)).c_str()), QUOR_ERR_NONE_);
    const int fd = raw_accept(listener);  // the library connects within a timer run
    Bytes client_greeting;
    ASSERT_TRUE(read_exact(fd, 1024, &client_greeting));
    const uint16_t client_port = le16(client_greeting, 1020);
    send_all(fd, greeting("rawstub", stub_port, client_port));
    ASSERT_TRUE(eventually([&] { return proxy.is_connected(); }));

    Bytes late = header(t_call_return, 0, 5, 77, 0, 4, 0x8020);
    late.insert(late.end(), {1, 2, 3, 4});
    send_all(fd, late);
    Frame first = next_frame(fd), second = next_frame(fd);
    if (first.type() != t_call_return_ack) std::swap(first, second);
    EXPECT_EQ(first.type(), t_call_return_ack);
    EXPECT_EQ(first.num(), 77);
    EXPECT_EQ(second.type(), t_call_cancel);
    EXPECT_EQ(second.num(), 77);
    EXPECT_EQ(le16(second.head, 8), 5);
    EXPECT_EQ(second.error(), uint32_t(QUOR_ERR_REMOTE_TIMEOUT_));
    EXPECT_EQ(le16(second.head, 4), 0xFFFF);  // infinite limit: a cancel must always arrive
    EXPECT_EQ(second.size(), 0u);
    ASSERT_EQ(proxy.stop(), QUOR_ERR_NONE_);
    ::close(fd);
    ::close(listener);
}

}  // namespace
