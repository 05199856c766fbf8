// Slow receivers in another process: two event stubs of the test's process, each linked by one
// subscriber of the link host's process ("subscribers" role), the first of which is slow. What
// the host reports, and a publisher thread that notifies as fast as its stub takes events.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Quor/Memory/quor_memory.hh>
#include <Quor36/quor.hh>

#include "host_process.hh"
#include "links/event_fixture.hh"

namespace process_test {

using namespace Quor36;

// One "report" of the subscribers' process.
struct Subscribers_report {
    size_t got[2] = {0, 0};
    bool in_order[2] = {false, false};
    bool linked[2] = {false, false};
    size_t backlog = 0, backlog_peak = 0, limit = 0;
    bool paused = false;
    size_t memory_kib = 0;
};

inline bool ask(Host_process& _host, Subscribers_report* _out_) {
    _host.command("report");
    for (int i = 0; i < 2; ++i) {
        const std::string l = _host.line_starting("got ");
        if (l.empty()) return false;
        const int index = field(l, 1) == 1 ? 1 : 0;
        _out_->got[index] = size_t(field(l, 2));
        _out_->in_order[index] = field(l, 3) == 1;
        _out_->linked[index] = field(l, 4) == 1;
    }
    const std::string b = _host.line_starting("backlog ");
    const std::string m = _host.line_starting("memory ");
    if (b.empty() || m.empty() || _host.line_starting("end").empty()) return false;
    std::istringstream words(b);
    std::string word;
    words >> word >> _out_->backlog >> _out_->backlog_peak >> _out_->paused >> _out_->limit;
    _out_->memory_kib = size_t(field(m, 1));
    return true;
}

// Notifies _size-byte events, each starting with its running number, as fast as the stub takes
// them: a refused notify (the subscriber's connection is full) is counted and tried again with
// the next number after a short pause. Stops when told, or after _most attempts.
class Publisher {
public:
    Publisher(Stub_event& _event, size_t _size, size_t _most) : event_(_event), size_(_size), most_(_most) {}
    ~Publisher() { stop(); }
    void start() {
        thread_ = std::thread([this] {
            std::vector<char> bytes(size_, 'e');
            for (uint32_t n = 0; n < most_ && !stop_; ++n) {
                std::memcpy(bytes.data(), &n, 4);
                if (event_.notify(bytes.data(), Pksize(bytes.size())) == QUOR_ERR_NONE_) {
                    ++accepted_;
                } else {
                    ++refused_;
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            }
        });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    size_t accepted() const { return accepted_.load(); }
    size_t refused() const { return refused_.load(); }

private:
    Stub_event& event_;
    size_t size_, most_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> accepted_{0}, refused_{0};
};

class Subscribed : public ::testing::Test {
protected:
    // The publishing side; built after initialize and gone before finalize.
    struct Stubs {
        Stub slow_stub, healthy_stub;
        link_test::Booking_stub_event slow{slow_stub, 1}, healthy{healthy_stub, 1};
    };

    void SetUp() override {
        initialize(4, 16, 1, 19850);
        stubs = std::make_unique<Stubs>();
    }
    void TearDown() override {
        // The stubs stop first: no handler of theirs may still run on the loss of the subscribers.
        stubs->slow_stub.stop();
        stubs->healthy_stub.stop();
        host.kill_hard();
        stubs.reset();
        finalize();
        EXPECT_EQ(get_blocks_left_at_finalize(), 0u) << "message blocks outlived the library";
    }
    // Starts both stubs and the subscribers' process, whose first subscriber takes _delay_ms per
    // event, and waits until both subscribers are linked.
    ::testing::AssertionResult start(int _delay_ms) {
        Port slow_port = 0, healthy_port = 0;
        if (stubs->slow_stub.start("", &slow_port) != QUOR_ERR_NONE_ ||
            stubs->healthy_stub.start("", &healthy_port) != QUOR_ERR_NONE_)
            return ::testing::AssertionFailure() << "a stub did not start";
        if (!host.start({"subscribers", std::to_string(slow_port), std::to_string(healthy_port),
                         std::to_string(_delay_ms)}))
            return ::testing::AssertionFailure() << "no subscribers' process";
        if (host.line_starting("linked") != "linked 2") return ::testing::AssertionFailure() << "not linked";
        if (!stubs->slow.links.wait_for(1) || !stubs->healthy.links.wait_for(1))
            return ::testing::AssertionFailure() << "the stubs did not see the links";
        return ::testing::AssertionSuccess();
    }
    // Waits until each subscriber has got what its publisher's stub accepted, in order.
    ::testing::AssertionResult all_delivered(size_t _slow, size_t _healthy, double _seconds) {
        Subscribers_report r;
        const auto end = Clock::now() + std::chrono::duration<double>(_seconds);
        while (Clock::now() < end) {
            if (!ask(host, &r)) return ::testing::AssertionFailure() << "no report";
            if (!r.in_order[0] || !r.in_order[1])
                return ::testing::AssertionFailure() << "twice or out of order";
            if (r.got[0] > _slow || r.got[1] > _healthy)
                return ::testing::AssertionFailure() << "more than was sent";
            if (r.got[0] == _slow && r.got[1] == _healthy) return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return ::testing::AssertionFailure()
               << "slow: " << r.got[0] << " of " << _slow << ", healthy: " << r.got[1] << " of " << _healthy;
    }

    std::unique_ptr<Stubs> stubs;
    Host_process host;
};

}  // namespace process_test
