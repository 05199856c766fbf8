/*
 * Tests how the processor chooses a destination for each message and which messages it admits to
 * its queue. Messages come in through send_sdk, as from the relay. A message to a stub is routed
 * by its gate port through local_stubes, and one to a proxy by its source address through
 * remote_stubes; datagrams are also matched by port alone. The Routing fixture has no listener
 * threads, so pump calls dispatch_message until the queue is empty, and Fake_endpoints logs each
 * delivery. Drops are counted per reason, the queue refuses by kind once a threshold is reached,
 * and every message type maps to a transaction kind.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <Quor/Quor_processor/quor_processor.hh>
#include <Quor/Quor_processor/routing.hh>
#include <Quor/struct/drop_reasons.hh>
#include <Quor36/quor_serial_parallel.hh>

#include "fake_endpoints.hh"
#include "support/leak_check.hh"

namespace {

using namespace Quor36;

// The processor without listener threads: each dispatch_message routes one message to the test
// objects registered in its maps, and each delivery is recorded.
class Routing : public quor_test::With_memory {
protected:
    // One handler call: the object the processor handed the message to, and the message's type and
    // number.
    struct Delivery {
        void* object;
        EMsg type;
        Msg_num num;
    };

    void SetUp() override {
        With_memory::SetUp();
        processor_ = new Quor_processor(0, 16, 1, QUOR_NAME_PORT_);
    }
    void TearDown() override {
        delete processor_;
        With_memory::TearDown();
    }
    Error deliver(Token _token) { return send_sdk(_token, _token.get_header_packet()); }
    // Routes everything queued.
    void pump() {
        // Each call routes one message; a false return means the processor stopped, which fails
        // the test instead of looping.
        while (processor_->size() > 0)
            ASSERT_TRUE(dispatch_message(1.0));
    }
    Token to_proxy(EMsg _type, Address _from_stub, Msg_num _num, double _limit = 60.0) {
        Token token;
        token.alloc_header_force();
        Packet* pkt = token.get_header_packet();
        pkt->initialize_packet(QUOR_LOCAL_HOST_, Vandrel::vd_clock(), _limit);
        pkt->initialize_header(0, _num, _type, 1, 0);
        // Gate port 33 is ours; the source address _from_stub is what selects the proxy.
        pkt->set_to_proxy(Address(QUOR_LOCAL_HOST_, 33), _from_stub);
        return token;
    }

    Quor_processor* processor_ = nullptr;
    std::vector<Delivery> log_;
    // Runs on the thread calling dispatch_message, so log_ needs no lock.
    quor_test::Fake_endpoints endpoints_{[this](void* o, Token t) {
        log_.push_back({o, t.get_header_packet()->header.type, t.get_header_packet()->header.num});
    }};
    // Their addresses serve only as distinct objects to tell deliveries apart.
    int stub_object_ = 0, proxy_object_ = 0, other_proxy_ = 0;
};

TEST_F(Routing, GatePortSelectsTheStubOtherwiseTheSourceSelectsTheProxy) {
    processor_->local_stubes[500] = quor_test::as_stub(&stub_object_);
    // Same port 500 as the stub but a different ip: proxies are keyed by full address, and the
    // stub's message still reaches the stub.
    processor_->remote_stubes[Address(0x0200007F, 500)] = quor_test::as_proxy(&proxy_object_);
    processor_->remote_stubes[Address(QUOR_LOCAL_HOST_, 501)] = quor_test::as_proxy(&other_proxy_);

    ASSERT_EQ(deliver(quor_test::make_message_to_stub(EMsg::call, 500, 1, 1)), QUOR_ERR_NONE_);
    ASSERT_EQ(deliver(to_proxy(EMsg::event, Address(0x0200007F, 500), 2)), QUOR_ERR_NONE_);
    ASSERT_EQ(deliver(to_proxy(EMsg::event, Address(QUOR_LOCAL_HOST_, 501), 3)), QUOR_ERR_NONE_);
    pump();
    // Log order follows delivery order, since one message is routed per dispatch.
    ASSERT_EQ(log_.size(), 3u);
    EXPECT_EQ(log_[0].object, &stub_object_);
    EXPECT_EQ(log_[1].object, &proxy_object_);
    EXPECT_EQ(log_[2].object, &other_proxy_);
}

TEST_F(Routing, DatagramFromAnotherIpOfTheStubsPortStillArrives) {
    processor_->remote_stubes[Address(QUOR_LOCAL_HOST_, 700)] = quor_test::as_proxy(&proxy_object_);
    deliver(to_proxy(EMsg::datagram, Address(0x0A00630A, 700), 1));  // 10.99.0.10, same port
    deliver(to_proxy(EMsg::event, Address(0x0A00630A, 700), 2));     // only datagrams fall back
    pump();
    // Only the datagram got through; the event from the unknown ip was dropped.
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0].object, &proxy_object_);
    EXPECT_EQ(log_[0].type, EMsg::datagram);
}

TEST_F(Routing, MissingDestinationsAndExpiredOrUnknownMessagesReachNoHandler) {
    processor_->local_stubes[500] = quor_test::as_stub(&stub_object_);
    const Drop_counts before = get_process_drops();
    deliver(quor_test::make_message_to_stub(EMsg::call, 501, 1, 1));  // no stub: bounced, no route back here
    deliver(to_proxy(EMsg::event, Address(QUOR_LOCAL_HOST_, 999), 2));       // no proxy: dropped
    deliver(quor_test::make_message_to_stub(EMsg::call, 500, 1, 3, 0.001));  // expires in the queue
    Token unknown = quor_test::make_message_to_stub(EMsg::call, 500, 1, 4);
    unknown.get_header_packet()->header.type = static_cast<EMsg>(200);  // no object handles type 200
    deliver(unknown);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the short limit run out
    pump();
    EXPECT_TRUE(log_.empty());
    const Drop_counts dropped = get_process_drops().since(before);
    // Three messages had no destination or an unknown type, and the 0.001 s one expired while
    // queued; nothing else was dropped.
    EXPECT_EQ(dropped[Drop_reason::unrouted], 3u);
    EXPECT_EQ(dropped[Drop_reason::expired], 1u);
    EXPECT_EQ(dropped.total(), 4u);
}

TEST_F(Routing, QueueAdmissionByKind) {
    processor_->local_stubes[500] = quor_test::as_stub(&stub_object_);
    // Threshold 16: seventeen requests wait, the eighteenth is refused with QUOR_ERR_BUSY_ (its
    // error answer has no connection to go back on here and is released).
    const Drop_counts before = get_process_drops();
    for (Msg_num n = 1; n <= 17; ++n)
        ASSERT_EQ(deliver(quor_test::make_message_to_stub(EMsg::call, 500, 1, n)), QUOR_ERR_NONE_) << n;
    Token refused = quor_test::make_message_to_stub(EMsg::call, 500, 1, 18);
    EXPECT_EQ(deliver(refused), QUOR_ERR_BUSY_);
    refused.free();  // a refused token stays with the caller
    // Answers and other kinds have no threshold: still admitted.
    EXPECT_EQ(deliver(quor_test::make_message_to_stub(EMsg::delegate_call_return, 500, 1, 19)),
              QUOR_ERR_NONE_);
    EXPECT_EQ(deliver(quor_test::make_message_to_stub(EMsg::event_shutdown, 500, 1, 20)), QUOR_ERR_NONE_);
    // UDP stream data has its own threshold (1 here) and is measured against the whole queue.
    Token udp = quor_test::make_message_to_stub(EMsg::command_udp, 500, 1, 21);
    // With 19 messages already queued, the UDP threshold of 1 is exceeded.
    EXPECT_EQ(deliver(udp), QUOR_ERR_BUSY_);
    udp.free();
    // 17 calls plus the delegate_call_return and the event_shutdown make 19 waiting.
    EXPECT_EQ(processor_->size(), 19u);
    // Message 18 and the UDP message are the two refusals.
    EXPECT_EQ(get_process_drops().since(before)[Drop_reason::admission_refused], 2u);
    pump();
    EXPECT_EQ(log_.size(), 19u);
}

// Kinds without a threshold of their own are bounded too, generously; the relay's control
// messages never are.
TEST_F(Routing, MessagesWithoutAThresholdAreBoundedButControlMessagesAlwaysGetIn) {
    // n runs from 0 to c_queue_limit_for_others inclusive, so limit + 1 events are admitted, and
    // the queue is then full for this kind.
    for (size_t n = 0; n <= c_queue_limit_for_others; ++n)
        ASSERT_EQ(deliver(to_proxy(EMsg::event, Address(QUOR_LOCAL_HOST_, 700), Msg_num(n))), QUOR_ERR_NONE_)
            << n;
    // delegate_call_return and event_shutdown, admitted freely in QueueAdmissionByKind, are
    // refused here as well.
    for (EMsg type : {EMsg::event, EMsg::event_shutdown, EMsg::delegate_call_return, EMsg::call_cancel}) {
        Token refused = to_proxy(type, Address(QUOR_LOCAL_HOST_, 700), 1);
        const Error admitted = deliver(refused);
        EXPECT_EQ(admitted, QUOR_ERR_BUSY_) << int(type);
        // A refused token stays with the caller and must be freed; an admitted one would belong to
        // the queue.
        if (admitted != QUOR_ERR_NONE_) refused.free();
    }
    Token notice = to_proxy(EMsg::ctrl, Address(QUOR_LOCAL_HOST_, 700), 0);
    notice.get_header_packet()->header.code = c_mccr_tcp_connected_to_server;
    EXPECT_EQ(deliver(notice), QUOR_ERR_NONE_);
    // That is limit + 1 events plus the control notice.
    EXPECT_EQ(processor_->size(), c_queue_limit_for_others + 2) << "refused kinds were admitted";
    // take_all empties the queue without routing, so the test frees each token itself.
    for (Token& t : processor_->take_all())
        t.free();
}

TEST_F(Routing, ShutDownQueueRefusesEverything) {
    processor_->proc_shutdown();
    Token token = quor_test::make_message_to_stub(EMsg::call, 500, 1, 1);
    // After proc_shutdown, send_sdk refuses with QUOR_ERR_SHUTDOWN_, and the token stays with the
    // caller.
    EXPECT_EQ(deliver(token), QUOR_ERR_SHUTDOWN_);
    token.free();
}

TEST(Transactions, EveryRoutableTypeHasItsKind) {
    struct Row {
        std::vector<int> types;
        Transaction transaction;
    };
    const Row rows[] = {
        {{48, 51, 56, 57, 58, 59}, QUOR_TRANSACTION_CALL_},
        {{32, 35, 40, 41, 42, 43}, QUOR_TRANSACTION_SIGNAL_},
        {{16, 19, 24, 25, 26, 27}, QUOR_TRANSACTION_CALLBACK_},
        {{21, 29, 31, 37, 38, 39}, QUOR_TRANSACTION_SIGNALBACK_},
        {{64, 67, 68, 69, 72, 73, 74, 75, 76}, QUOR_TRANSACTION_EVENT_},
        {{80, 83, 84, 85, 86, 88, 89, 90, 91, 92}, QUOR_TRANSACTION_COMMAND_},
        {{96, 99, 100, 101, 104, 105, 106, 107, 108, 112, 115, 116, 118, 120, 121, 122, 123, 124},
         QUOR_TRANSACTION_INFORMATION_},
        {{6}, QUOR_TRANSACTION_DATAGRAM_},
        {{0, 1, 3}, QUOR_TRANSACTION_OBJECT_},
    };
    // Marks each type the table lists, so the second loop can require every other one of the 256
    // values to be c_transaction_unroutable.
    std::vector<bool> listed(256, false);
    for (const Row& row : rows)
        for (int type : row.types) {
            EXPECT_EQ(trans_listen_type_to_transaction(EMsg(type)), row.transaction) << type;
            listed[type] = true;
        }
    for (int type = 0; type < 256; ++type)
        if (!listed[type]) {
            EXPECT_EQ(trans_listen_type_to_transaction(EMsg(type)), c_transaction_unroutable) << type;
        }
}

}  // namespace
