// The receive backlog of a connection (recv_backlog.hh) and the processor's part in it: every way
// the processor is done with a received message releases the message's charge exactly once, and
// not before its handler has returned; a paused backlog resumes its owner once, when it has
// drained to half; a backlog outlives its owner while messages hold it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <Quor/INet_Relay/recv_backlog.hh>
#include <Quor/Quor_processor/quor_processor.hh>
#include <Quor/Quor_processor/routing.hh>
#include <Quor/Quor_processor/thread_qbuffer.hh>
#include <Quor36/quor_serial_parallel.hh>

#include "fake_endpoints.hh"
#include "support/leak_check.hh"

namespace {

using namespace Quor36;

constexpr Port c_stub_port = 500;
const Address c_stub_of_proxy{QUOR_LOCAL_HOST_, 700};  // the stub our proxy talks to
constexpr Port c_proxy_gate = 33;                      // what messages to the proxy carry
constexpr size_t c_payload = 1000;

// A message as the relay hands it up: with a payload, charged to _backlog.
Token received(Recv_backlog* _backlog, Token _token) {
    EXPECT_EQ(_token.alloc_data(c_payload), QUOR_ERR_NONE_);
    _token.get_header_packet()->set_data_size(Pksize(c_payload));
    _backlog->charge(_token);
    return _token;
}

Token to_proxy(EMsg _type, Msg_code _code, Msg_num _num) {
    Token token;
    token.alloc_header_force();
    Packet* pkt = token.get_header_packet();
    pkt->initialize_packet(QUOR_LOCAL_HOST_, Vandrel::vd_clock(), 60.0);
    pkt->initialize_header(0, _num, _type, _code, 0);
    pkt->set_to_proxy(Address(QUOR_LOCAL_HOST_, c_proxy_gate), c_stub_of_proxy);
    return token;
}

class Recv_backlog_test : public quor_test::With_memory {
public:  // the table of paths below reaches the fixture through a reference
    void SetUp() override {
        With_memory::SetUp();
        backlog_ = new Recv_backlog(c_limit, this, &Recv_backlog_test::resumed);
    }
    void TearDown() override {
        if (backlog_ != nullptr) backlog_->detach();
        With_memory::TearDown();
    }
    // What the relay does on a resume: it reads again and stops waiting.
    static void resumed(void* _self) {
        auto* self = static_cast<Recv_backlog_test*>(_self);
        ++self->resumes_;
        self->backlog_->set_waiting(false);
    }
    Token stub_message(EMsg _type, Msg_code _code, Msg_num _num, double _limit = 60.0) {
        return received(backlog_, quor_test::make_message_to_stub(_type, c_stub_port, _code, _num, _limit));
    }
    size_t one_message() {
        Token probe = quor_test::make_message_to_stub(EMsg::call, c_stub_port, 1, 0);
        EXPECT_EQ(probe.alloc_data(c_payload), QUOR_ERR_NONE_);
        const size_t bytes = held_bytes(probe);
        probe.free();
        return bytes;
    }

    static constexpr size_t c_limit = 64 * 1024;
    Recv_backlog* backlog_ = nullptr;
    std::atomic<int> resumes_{0};
};

// Charges add up to what the blocks hold; releases take exactly that away once (a second release
// of the same message does nothing); the waiting owner is resumed once, by the release that
// reaches half the limit, and never after it has detached, while the messages still charged keep
// the backlog alive for their releases.
TEST_F(Recv_backlog_test, ChargesReleasesAndOneResumeAtHalf) {
    const size_t each = one_message();
    ASSERT_GT(each, c_payload);
    std::vector<Token> held;
    while (!backlog_->over_limit())
        held.push_back(stub_message(EMsg::call, 1, Msg_num(held.size())));
    EXPECT_EQ(backlog_->bytes(), held.size() * each);
    EXPECT_EQ(backlog_->peak(), backlog_->bytes());
    EXPECT_EQ(held.front().get_header_packet()->recv_backlog, backlog_);

    backlog_->set_waiting(true);  // the owner paused
    size_t released = 0;
    while (!backlog_->drained()) {
        EXPECT_EQ(resumes_.load(), 0) << "resumed above half the limit";
        Token t = held[released++];
        release_recv_backlog(t);
        release_recv_backlog(t);  // released already: nothing changes
        t.free();
    }
    EXPECT_EQ(resumes_.load(), 1) << "the release that reached half resumes";
    EXPECT_EQ(backlog_->bytes(), (held.size() - released) * each);
    free_received(held[released++]);
    EXPECT_EQ(resumes_.load(), 1) << "no longer waiting";

    backlog_->set_waiting(true);
    backlog_->detach();  // the connection is gone; its messages still hold the backlog
    backlog_ = nullptr;
    for (; released < held.size(); ++released)
        free_received(held[released]);
    EXPECT_EQ(resumes_.load(), 1) << "a detached owner was resumed";
}

// The processor without listener threads, each path by which it finishes a message: the message
// stays charged until the path's end, and its handler (where it has one) sees it charged.
class Processor_release : public Recv_backlog_test {
public:
    void TearDown() override {
        delete processor_;
        Recv_backlog_test::TearDown();
    }
    Error deliver(Token _token) { return send_sdk(_token, _token.get_header_packet()); }
    void pump() {
        while (processor_->size() > 0)
            ASSERT_TRUE(dispatch_message(1.0));
    }

    Quor_processor* processor_ = nullptr;
    int stub_object_ = 0, proxy_object_ = 0;
    std::vector<size_t> charged_in_handler_;
    quor_test::Fake_endpoints endpoints_{
        [this](void*, Token) { charged_in_handler_.push_back(backlog_->bytes()); }};
};

TEST_F(Processor_release, EveryPathReleasesOnceAndNotBeforeTheHandlerHasRun) {
    struct Path {
        const char* what;
        size_t handled;  // handler calls expected
        void (*run)(Processor_release&);
    };
    const Path paths[] = {
        {"handled at once", 1,
         [](Processor_release& f) {
             ASSERT_EQ(f.deliver(f.stub_message(EMsg::call, 1, 1)), QUOR_ERR_NONE_);
             f.pump();
         }},
        {"handled from its serial lane", 1,
         [](Processor_release& f) {
             msg_processing_by_serial_alone(Msg_addr{c_stub_port, 2, QUOR_TRANSACTION_CALL_});
             ASSERT_EQ(f.deliver(f.stub_message(EMsg::call, 2, 1)), QUOR_ERR_NONE_);
             f.pump();
         }},
        {"expired in the queue", 0,
         [](Processor_release& f) {
             ASSERT_EQ(f.deliver(f.stub_message(EMsg::call, 1, 1, 1e-6)), QUOR_ERR_NONE_);
             std::this_thread::sleep_for(std::chrono::milliseconds(5));
             f.pump();
         }},
        {"no object to go to", 0,
         [](Processor_release& f) {
             Token t = received(f.backlog_, quor_test::make_message_to_stub(EMsg::event_shutdown, 501, 1, 1));
             ASSERT_EQ(f.deliver(t), QUOR_ERR_NONE_);
             f.pump();
         }},
        {"an answer handed to its waiter (a late one here)", 0,
         [](Processor_release& f) {
             ASSERT_EQ(f.deliver(received(f.backlog_, to_proxy(EMsg::call_return, 1, 1))), QUOR_ERR_NONE_);
             EXPECT_EQ(f.processor_->size(), 0u) << "an answer went into the queue";
         }},
        {"a datagram to a proxy", 1,
         [](Processor_release& f) {
             ASSERT_EQ(f.deliver(received(f.backlog_, to_proxy(EMsg::datagram, 1, 1))), QUOR_ERR_NONE_);
             f.pump();
         }},
        {"refused at admission: the relay releases it", 16 + 1,
         [](Processor_release& f) {
             Error refused = QUOR_ERR_NONE_;
             for (Msg_num n = 1; refused == QUOR_ERR_NONE_ && n < 100; ++n) {
                 Token t = f.stub_message(EMsg::call, 1, n);
                 refused = f.deliver(t);
                 if (refused == QUOR_ERR_NONE_) continue;
                 EXPECT_EQ(t.get_header_packet()->recv_backlog, f.backlog_) << "refused, yet released";
                 free_received(t);
             }
             EXPECT_EQ(refused, QUOR_ERR_BUSY_);
             f.pump();
         }},
        {"released with the processor: queued, and in an idle lane", 0,
         [](Processor_release& f) {
             for (Msg_num n = 1; n <= 3; ++n)
                 ASSERT_EQ(f.deliver(f.stub_message(EMsg::call, 1, n)), QUOR_ERR_NONE_);
             const Msg_addr lane{c_stub_port, 3, QUOR_TRANSACTION_CALL_};
             msg_processing_by_serial_alone(lane);
             Token waiting = f.stub_message(EMsg::call, 3, 9);
             ASSERT_NE(f.processor_->qbuffering(lane, waiting, waiting.get_header_packet(), &f.stub_object_),
                       nullptr);
             waiting.free();  // the lane holds its own reference and the charge
             EXPECT_GT(f.backlog_->bytes(), 0u);
             delete f.processor_;
             f.processor_ = nullptr;
         }},
    };
    for (const Path& p : paths) {
        SCOPED_TRACE(p.what);
        if (processor_ == nullptr) processor_ = new Quor_processor(0, 16, 1, QUOR_NAME_PORT_);
        processor_->local_stubes[c_stub_port] = quor_test::as_stub(&stub_object_);
        processor_->remote_stubes[c_stub_of_proxy] = quor_test::as_proxy(&proxy_object_);
        charged_in_handler_.clear();
        p.run(*this);
        EXPECT_EQ(charged_in_handler_.size(), p.handled);
        for (size_t charged : charged_in_handler_)
            EXPECT_GT(charged, 0u) << "released before its handler ran";
        EXPECT_EQ(backlog_->bytes(), 0u) << "not released, or released twice";
    }
}

// Listener threads: a lane whose handler is held, with two messages waiting behind it, is taken
// out of use while its drainer is inside the handler; the drainer still hands on what waits in
// it, and every charge is released exactly once in the end.
TEST_F(Recv_backlog_test, MessagesOfALaneRetiredDuringItsDrainAreReleasedToo) {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int entered = 0, handled = 0;
    auto* processor = new Quor_processor(2, 16, 1, QUOR_NAME_PORT_);
    // As an adapter does, the handler runs without the pump's hold on the registry.
    quor_test::Fake_endpoints endpoints([&](void*, Token) {
        processor->mutex_01.unlock_shared();
        {
            std::unique_lock<std::mutex> lock(mutex);
            ++entered;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
            ++handled;
            cv.notify_all();
        }
        processor->mutex_01.lock_shared();
    });
    int proxy_object = 0;
    {
        std::unique_lock<std::shared_mutex> registry(processor->mutex_01);
        processor->remote_stubes[c_stub_of_proxy] = quor_test::as_proxy(&proxy_object);
    }
    const Msg_addr lane{c_proxy_gate, 1, QUOR_TRANSACTION_EVENT_};
    msg_processing_by_serial_alone(lane);
    const auto waiting = [&] {
        std::shared_lock<std::shared_mutex> registry(processor->mutex_01);
        auto it = processor->qbuffer_map.find(lane);
        if (it == processor->qbuffer_map.end()) return size_t(0);
        return it->second->waiting();
    };
    const auto wait = [](const std::function<bool()>& _done) {
        for (int i = 0; i < 4000 && !_done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return _done();
    };
    for (Msg_num n = 1; n <= 3; ++n) {
        Token t = received(backlog_, to_proxy(EMsg::event, 1, n));
        ASSERT_EQ(send_sdk(t, t.get_header_packet()), QUOR_ERR_NONE_);
        ASSERT_TRUE(wait([&] {
            if (n > 1) return waiting() == size_t(n - 1);
            std::lock_guard<std::mutex> lock(mutex);
            return entered == 1;
        })) << "message "
            << n << " not routed";
    }
    msg_processing_by_parallel(lane);  // retired while its drainer is inside the first handler
    EXPECT_GT(backlog_->bytes(), 0u);
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    cv.notify_all();
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return handled == 3; }));
    }
    delete processor;
    EXPECT_EQ(handled, 3);
    EXPECT_EQ(backlog_->bytes(), 0u) << "not released, or released twice";
}

}  // namespace
