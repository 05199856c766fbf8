/*
 * Tests how answers are matched to pending requests. A request registers a Return_record under a
 * Return_key of peer address, type, code and number, either by hand through add_return or via
 * send_request. Answers handed in through send_sdk are then matched to that record instead of
 * being queued, and await_answer waits for the match or for the record's limit. The fixture's
 * await reduces a filled answer to the error in its header and remembers its type. Cases cover key
 * ordering, answers that come early, late, twice or for nobody, a lost server, a failing send and
 * a discarded promise.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <Quor/Quor_processor/quor_processor.hh>
#include <Quor/Quor_processor/returns.hh>
#include <Quor/Quor_processor/routing.hh>

#include "support/leak_check.hh"

namespace {

using namespace Quor36;
using Clock = std::chrono::steady_clock;

const Address server_a(QUOR_LOCAL_HOST_, 4001);
const Address server_b(QUOR_LOCAL_HOST_, 4002);

// Runs with no listener threads, so nothing leaves the queue; size() shows what went to the queue
// rather than to a waiter.
class Returns : public quor_test::With_memory {
protected:
    void SetUp() override {
        With_memory::SetUp();
        processor_ = new Quor_processor(0, 16, 1, QUOR_NAME_PORT_);
    }
    void TearDown() override {
        delete processor_;
        With_memory::TearDown();
    }
    // What the answer to a request of _type to _peer will carry.
    static Return_key key_of(Address _peer, EMsg _type, Msg_code _code, Msg_num _num) {
        Return_key key;
        key.ip = _peer.ip;
        key.port = _peer.port;
        key.msg_type = _type;
        key.msg_code = _code;
        key.msg_num = _num;
        return key;
    }
    // Registers a pending request to _peer, as a requesting pattern does before it sends.
    Promise_ expect_answer(Address _peer, EMsg _type, Msg_code _code, Msg_num _num, double _limit) {
        auto* promise = new Promise();
        promise->key = key_of(_peer, _type, _code, _num);
        promise->value_ = new Return_record();
        // The limit is in seconds and clock is its start: the wait ends limit seconds after clock.
        promise->value_->limit = _limit;
        promise->value_->clock = Vandrel::vd_clock();
        // Registered before any answer can arrive, so an answer that comes before await still
        // finds its record.
        processor_->add_return(promise->key, promise->value_);
        return promise;
    }
    // An answer as the relay delivers it: from _peer, addressed to a proxy of ours.
    Token answer_from(Address _peer, EMsg _type, Msg_code _code, Msg_num _num, Error _error = 0) {
        Token token;
        token.alloc_header_force();
        Packet* pkt = token.get_header_packet();
        pkt->initialize_packet(QUOR_LOCAL_HOST_, Vandrel::vd_clock(), 10.0);
        pkt->initialize_header(0, _num, _type, _code, _error);
        // The peer is the source address, which the Return_key's ip and port must match.
        pkt->set_to_proxy(Address(QUOR_LOCAL_HOST_, 9), _peer);
        return token;
    }
    // Hands a message to the processor's entry, as the relay does.
    static Error deliver(Token _token) { return send_sdk(_token, _token.get_header_packet()); }

    Error await(Promise_ _promise, double* _time = nullptr) {
        Token answer;
        // On success the answer comes back in answer and is freed once its error and type are
        // read.
        Error result = await_answer(_promise, nullptr, &answer, _time);
        if (result == QUOR_ERR_NONE_) {
            // A filled answer may still carry an error, so the result becomes the header's error
            // rather than QUOR_ERR_NONE_.
            result = answer.get_header_packet()->header.error;
            answered_type = answer.get_header_packet()->header.type;
            answer.free();
        }
        return result;
    }

    Quor_processor* processor_ = nullptr;
    EMsg answered_type = EMsg::null;
};

TEST(Return_types, AnswersMapToTheirRequests) {
    // Each pair is (answer type, request type): the answer must be recognized as awaited and must
    // map back to its request.
    const std::pair<int, int> table[] = {{17, 16}, {18, 16}, {22, 21},   {23, 21},  {33, 32}, {34, 32},
                                         {49, 48}, {50, 48}, {65, 64},   {66, 64},  {81, 80}, {82, 80},
                                         {97, 96}, {98, 96}, {113, 112}, {114, 112}};
    for (auto [answer, request] : table) {
        EXPECT_TRUE(is_awaited_answer(EMsg(answer))) << answer;
        EXPECT_EQ(int(get_return_type(EMsg(answer))), request) << answer;
    }
    // The delegate forms go through the queue to a handler, never to a waiter.
    for (int other : {0, 1, 3, 6, 16, 25, 26, 37, 38, 41, 42, 48, 51, 52, 57, 58, 69, 73, 101, 121})
        EXPECT_FALSE(is_awaited_answer(EMsg(other))) << other;
}

// Keys compare without err, so a key built from an error answer still finds the record that was
// registered with no error.
TEST(Return_key_order, EveryFieldButTheErrorTellsKeysApart) {
    Return_key base;
    base.ip = 1;
    base.port = 2;
    base.msg_type = EMsg::call;
    base.msg_code = 3;
    base.msg_num = 4;
    Return_key other_error = base;
    other_error.err = QUOR_ERR_BUSY_;
    EXPECT_FALSE(base < other_error);
    EXPECT_FALSE(other_error < base);
    Return_key next_num = base, next_code = base, next_type = base;
    next_num.msg_num = 5;
    next_code.msg_code = 4;
    next_type.msg_type = EMsg::signal;
    EXPECT_LT(base, next_num);
    EXPECT_LT(base, next_code);
    EXPECT_LT(next_type, base);  // signal (32) sorts before call (48)
}

TEST_F(Returns, AnswerBeforeTheWaitIsStillDelivered) {
    Promise_ promise = expect_answer(server_a, EMsg::call, 7, 1, 5.0);
    EXPECT_EQ(deliver(answer_from(server_a, EMsg::call_return, 7, 1)), QUOR_ERR_NONE_);
    EXPECT_EQ(processor_->size(), 0u);  // went to the waiter, not the queue
    double took = -1;
    EXPECT_EQ(await(promise, &took), QUOR_ERR_NONE_);
    EXPECT_EQ(answered_type, EMsg::call_return);
    EXPECT_GE(took, 0.0);
    EXPECT_LT(took, 5.0);
    // A finished wait removes its record from returns.
    EXPECT_TRUE(processor_->returns.empty());
}

TEST_F(Returns, ErrorReturnCarriesItsError) {
    Promise_ promise = expect_answer(server_a, EMsg::signal, 2, 9, 5.0);
    std::thread late([&] {
        // The 20 ms delay makes the answer arrive while await is already waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        deliver(answer_from(server_a, EMsg::signal_error_return, 2, 9, QUOR_ERR_BUSY_));
    });
    EXPECT_EQ(await(promise), QUOR_ERR_BUSY_);
    EXPECT_EQ(answered_type, EMsg::signal_error_return);
    late.join();
}

TEST_F(Returns, WaitEndsWithLocalTimeoutAfterItsLimit) {
    Promise_ promise = expect_answer(server_a, EMsg::call, 7, 1, 0.2);
    const auto start = Clock::now();
    // After the 0.2 s limit the wait ends with QUOR_ERR_LOCAL_TIMEOUT_ and removes its record as
    // well.
    EXPECT_EQ(await(promise), QUOR_ERR_LOCAL_TIMEOUT_);
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(waited, 0.19);
    EXPECT_LT(waited, 5.0);
    EXPECT_TRUE(processor_->returns.empty());
}

TEST_F(Returns, AHugeLimitStillWaitsInsteadOfReturningAtOnce) {
    // A limit far beyond any clock range must still mean waiting: await returns only after the
    // answer sent 100 ms later.
    Promise_ promise = expect_answer(server_a, EMsg::call, 7, 1, 1e300);
    std::thread answer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        deliver(answer_from(server_a, EMsg::call_return, 7, 1));
    });
    EXPECT_EQ(await(promise), QUOR_ERR_NONE_);
    answer.join();
}

TEST_F(Returns, RequestsAreToldApartByNumberCodeAndPeer) {
    Promise_ first = expect_answer(server_a, EMsg::call, 7, 1, 5.0);
    Promise_ second = expect_answer(server_a, EMsg::call, 7, 2, 5.0);
    Promise_ other_code = expect_answer(server_a, EMsg::call, 8, 1, 5.0);
    // other_peer has server_a's type, code and number but server_b's port. Its 0.05 s limit ends
    // it with a timeout, showing that server_a's answers never matched it.
    Promise_ other_peer = expect_answer(server_b, EMsg::call, 7, 1, 0.05);
    // Answers come in an order different from the registrations, and each still reaches its own
    // key.
    deliver(answer_from(server_a, EMsg::call_error_return, 7, 2, QUOR_ERR_NOT_SUPPORT_CODE_));
    deliver(answer_from(server_a, EMsg::call_error_return, 8, 1, QUOR_ERR_BUSY_));
    deliver(answer_from(server_a, EMsg::call_return, 7, 1));
    EXPECT_EQ(await(second), QUOR_ERR_NOT_SUPPORT_CODE_);
    EXPECT_EQ(await(other_code), QUOR_ERR_BUSY_);
    EXPECT_EQ(await(first), QUOR_ERR_NONE_);
    EXPECT_EQ(await(other_peer), QUOR_ERR_LOCAL_TIMEOUT_);
}

TEST_F(Returns, DuplicateAnswerIsDropped) {
    Promise_ promise = expect_answer(server_a, EMsg::call, 7, 1, 5.0);
    deliver(answer_from(server_a, EMsg::call_return, 7, 1, 0));
    // This has the same key as the first answer, whose record is already filled, so this one is
    // dropped.
    deliver(answer_from(server_a, EMsg::call_error_return, 7, 1, QUOR_ERR_BUSY_));
    EXPECT_EQ(await(promise), QUOR_ERR_NONE_);
    EXPECT_EQ(answered_type, EMsg::call_return);  // the first one counts
}

TEST_F(Returns, LostServerEndsOnlyItsOwnWaiters) {
    Promise_ on_a1 = expect_answer(server_a, EMsg::call, 7, 1, 5.0);
    // Different type and code from on_a1, same peer: a lost server ends every waiter keyed to its
    // address.
    Promise_ on_a2 = expect_answer(server_a, EMsg::event_connect, 3, 2, 5.0);
    Promise_ on_b = expect_answer(server_b, EMsg::call, 7, 1, 0.3);
    Token lost =
        answer_from(server_a, EMsg::ctrl, c_mccr_tcp_disconnected_from_server, 0, QUOR_ERR_DISCONNECTED_TCP_);
    lost.get_header_packet()->set_tcp_disconnected_from_server();
    EXPECT_EQ(deliver(lost), QUOR_ERR_NONE_);
    EXPECT_EQ(processor_->size(), 1u);  // the proxy hears of it through the queue as well
    const auto start = Clock::now();
    EXPECT_EQ(await(on_a1), QUOR_ERR_DISCONNECTED_TCP_);
    EXPECT_EQ(await(on_a2), QUOR_ERR_DISCONNECTED_TCP_);
    // Both end at once with the notice's error rather than waiting out their 5 s limits.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0);
    // on_b is on server_b, so it only ends when its 0.3 s limit passes.
    EXPECT_EQ(await(on_b), QUOR_ERR_LOCAL_TIMEOUT_);
}

TEST_F(Returns, LateAnswerWithNoWaiterIsConsumed) {
    // Nobody waits: the answer is bounced to its sender (here no connection exists, so the
    // bounce is released) and nothing leaks.
    EXPECT_EQ(deliver(answer_from(server_a, EMsg::call_return, 7, 1)), QUOR_ERR_NONE_);
    Token with_payload = answer_from(server_a, EMsg::callback_return, 7, 1);
    ASSERT_EQ(with_payload.alloc_data(64), QUOR_ERR_NONE_);
    EXPECT_EQ(deliver(with_payload), QUOR_ERR_NONE_);
    // Both answers, the 64-byte payload included, have been released.
    EXPECT_EQ(get_live_block_count(), 0u);
}

TEST_F(Returns, SendRequestRegistersOrRefusesCleanly) {
    const Return_key key = key_of(server_a, EMsg::call, 7, 3);

    Token sent;
    // The sender callback receives the request token; returning QUOR_ERR_NONE_ hands it over, so
    // the test frees it as the send would.
    Promise_ ok = send_request(key, answer_from(server_a, EMsg::call, 7, 3), [&](Token t) {
        sent = t;
        return QUOR_ERR_NONE_;
    });
    ASSERT_NE(ok->value_, nullptr);
    EXPECT_EQ(ok->key.err, QUOR_ERR_NONE_);
    // Success leaves the record registered under key until the answer is awaited.
    EXPECT_EQ(processor_->returns.count(key), 1u);
    sent.free();
    deliver(answer_from(server_a, EMsg::call_return, 7, 3));
    EXPECT_EQ(await(ok), QUOR_ERR_NONE_);

    // A failing send leaves value_ null, sets key.err to QUOR_ERR_BUSY_LOCALHOST_ whatever the
    // sender returned, and registers nothing. The promise itself still needs discard_promise.
    Promise_ refused = send_request(key, answer_from(server_a, EMsg::call, 7, 3),
                                    [](Token) { return QUOR_ERR_OBJECT_IS_NOT_EXIST_; });
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->value_, nullptr);
    EXPECT_EQ(refused->key.err, QUOR_ERR_BUSY_LOCALHOST_);
    EXPECT_TRUE(processor_->returns.empty());
    discard_promise(refused);
}

// The wait ends where the request's packet says its limit ends: both count from the instant the
// operation began, however long building the request took before it was sent (here 2 s, longer
// than the limit: the wait ends at once, and its time counts from that instant).
TEST_F(Returns, TheWaitEndsWhereTheRequestsLimitEnds) {
    Token request = answer_from(server_a, EMsg::call, 7, 4);
    // The operation began 2 s ago with a 1.5 s limit, so its deadline passed 0.5 s before the
    // request is even sent.
    const vd_clock_t began = Vandrel::vd_clock() - std::chrono::seconds(2);
    request.get_header_packet()->initialize_packet(QUOR_LOCAL_HOST_, began, 1.5);

    Token sent;
    Promise_ promise = send_request(key_of(server_a, EMsg::call, 7, 4), request, [&](Token t) {
        sent = t;
        return QUOR_ERR_NONE_;
    });
    ASSERT_NE(promise->value_, nullptr);
    // The record takes its start and limit from the packet, not from the moment send_request ran.
    EXPECT_EQ(promise->value_->clock, began);
    EXPECT_EQ(promise->value_->limit, 1.5);
    sent.free();
    double time = 0;
    EXPECT_EQ(await(promise, &time), QUOR_ERR_LOCAL_TIMEOUT_);
    // Measured from began, so at least the 2 s already behind it.
    EXPECT_GE(time, 2.0);
}

TEST_F(Returns, DiscardingAPromiseUnregistersIt) {
    Promise_ promise = expect_answer(server_a, EMsg::call, 7, 1, 5.0);
    // The answer is attached to the record before the promise is discarded.
    deliver(answer_from(server_a, EMsg::call_return, 7, 1));
    discard_promise(promise);  // frees the attached answer too
    EXPECT_TRUE(processor_->returns.empty());
    EXPECT_EQ(get_live_block_count(), 0u);
}

}  // namespace
