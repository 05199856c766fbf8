// The call pattern between a stub and a proxy of this process, over loopback TCP.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_fixture.hh"

namespace endpoint_test {
namespace {

// A call served by a function, on a given stub; it books the cancels it receives.
class Fn_call : public Stub_call {
public:
    using Fn = std::function<Error(const void*, Pksize, void*, Pksize*)>;
    // Stub is named in this list because it must be a virtual base of Stub_call, so the
    // most-derived class builds it, here from the given stub. _max is the room the handler gets
    // for its answer: with 0 the handler sees a null buffer, and an answer above it is refused.
    Fn_call(const Stub& _stub, Msg_code _code, Pksize _max, Fn _fn)
        : Stub(_stub), Stub_call(_code, _max, _stub), fn_(std::move(_fn)) {}

    // These are written by on_call_cancel on a library thread and read by the test. The counter is
    // bumped last, so a test that has waited on it reads the error and port of that cancel.
    Counter cancels;
    std::atomic<Error> cancel_error{0};
    std::atomic<Port> cancel_port{0};

private:
    // The caller's address and both time arguments are dropped. fn_ gets the request and answer
    // buffer, and its return value goes back as the answer's error.
    Error on_call(Address, const void* _in, Pksize _in_size, void* _out, Pksize* _out_size, double,
                  double) override {
        return fn_(_in, _in_size, _out, _out_size);
    }
    // _proxy_addr.port is the port the stub sees for the canceling proxy, so a test can compare it
    // with the booked proxy's address.
    void on_call_cancel(Address _proxy_addr, Error _error) override {
        cancel_error = _error;
        cancel_port = _proxy_addr.port;
        cancels.add();
    }
    Fn fn_;
};

// The copy is skipped for empty requests, so memcpy never gets a null source. Room in _out is not
// checked: the requests sent here are at most 17 bytes, below the 32-byte or 8-byte maxima of the
// calls using echo.
Error echo(const void* _in, Pksize _in_size, void* _out, Pksize* _out_size) {
    if (_in_size > 0) std::memcpy(_out, _in, _in_size);
    *_out_size = _in_size;
    return QUOR_ERR_NONE_;
}

// A proxy-side call that books its delegated answers by request number.
class Delegating_call : public Proxy_call {
public:
    // Proxy is initialized here for the same reason as Stub in Fn_call: it is a virtual base of
    // Proxy_call.
    Delegating_call(const Proxy& _proxy, Msg_code _code) : Proxy(_proxy), Proxy_call(_code, _proxy) {}

    struct Answer {
        Error error;
        std::string bytes;
        double elapsed;
    };
    // Returns a copy taken under the lock, so the test can read it while on_return may still be
    // inserting.
    std::map<Msg_num, Answer> answers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return answers_;
    }
    Counter count;

private:
    // Answers are keyed by request number, and a repeated number overwrites the earlier entry.
    // Null data is stored as empty bytes. The count is added after the lock is released, so a
    // waiter that sees count n finds n entries when the numbers are distinct.
    void on_return(Msg_num _num, Error _err, const void* _data, Pksize _size, double _elapsed) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            answers_[_num] = {
                _err, _data == nullptr ? std::string() : std::string(static_cast<const char*>(_data), _size),
                _elapsed};
        }
        count.add();
    }
    std::mutex mutex_;
    std::map<Msg_num, Answer> answers_;
};

// Ten characters plus the terminating NUL; the cases send 10 bytes, so the NUL is never sent.
const char ten[] = "0123456789";

TEST_F(Library, CallAnswersAndErrorAnswers) {
    Watched_stub stub;
    std::atomic<bool> empty_handler_saw_no_buffer{false};
    Fn_call echoing(stub, 1, 32, echo);
    Fn_call failing(stub, 2, 32, [](const void*, Pksize, void*, Pksize*) { return Error(7); });
    // With max 0 the handler is expected to get a null buffer and a zero size; the flag is checked
    // after all cases have run.
    Fn_call empty(stub, 3, 0, [&](const void*, Pksize, void* _out, Pksize* _out_size) {
        empty_handler_saw_no_buffer = _out == nullptr && *_out_size == 0;
        return QUOR_ERR_NONE_;
    });
    // Answers that would claim bytes their buffer does not hold.
    Fn_call oversize(stub, 4, 32, [](const void*, Pksize, void*, Pksize* _out_size) {
        *_out_size = 33;
        return QUOR_ERR_NONE_;
    });
    Fn_call bufferless(stub, 5, 0, [](const void*, Pksize, void*, Pksize* _out_size) {
        *_out_size = 1;
        return QUOR_ERR_NONE_;
    });
    Proxy proxy;
    // Each proxy call reaches the stub call of the same code. Code 99 has no stub call, so its
    // requests come back refused.
    Proxy_call c1(1, proxy), c2(2, proxy), c3(3, proxy), c4(4, proxy), c5(5, proxy), unserved(99, proxy);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(connect(proxy, stub, port));

    struct Case {
        const char* what;
        Proxy_call* call;
        const char* request;
        Pksize request_size;
        bool with_buffer;
        Pksize capacity;
        Error result;
        Pksize size_after;
    };
    // Reading the rows: "too small" sets size to the 10 bytes needed and copies nothing; "no
    // buffer" leaves size at 16; "handler error" passes the handler's 7 through; "size above
    // buffer" comes from a handler claiming 33 bytes against max 32; "null request data" sends
    // nothing even though the size is 5, so echo answers 0 bytes.
    const Case cases[] = {
        {"fits", &c1, ten, 10, true, 16, QUOR_ERR_NONE_, 10},
        {"too small", &c1, ten, 10, true, 4, QUOR_ERR_BOUNDOUT_BUFFER_, 10},
        {"no buffer", &c1, ten, 10, false, 16, QUOR_ERR_BOUNDOUT_BUFFER_, 16},
        {"null request data sends no bytes", &c1, nullptr, 5, true, 16, QUOR_ERR_NONE_, 0},
        {"handler error", &c2, ten, 10, true, 16, 7, 16},
        {"no answer buffer", &c3, ten, 10, true, 16, QUOR_ERR_NONE_, 0},
        {"size above buffer", &c4, ten, 10, true, 16, QUOR_ERR_TOO_BIG_SIZE_, 16},
        {"size without buffer", &c5, ten, 10, true, 16, QUOR_ERR_TOO_BIG_SIZE_, 16},
        {"code not served", &unserved, ten, 10, true, 16, QUOR_ERR_NOT_SUPPORT_CODE_, 16},
    };
    for (const Case& c : cases) {
        char buffer[16];
        // Filling the buffer with 'x' lets a failing case prove that no byte was copied into it.
        std::memset(buffer, 'x', sizeof buffer);
        Pksize size = c.capacity;
        // It starts at -1, so the check against 0 shows that await_return wrote an elapsed time.
        double time = -1;
        Promise_ promise = c.call->async_call(c.request, c.request_size, 5.0);
        const Error result = c.call->await_return(promise, c.with_buffer ? buffer : nullptr, &size, &time);
        EXPECT_EQ(result, c.result) << c.what << ": " << get_err_str(result);
        EXPECT_EQ(size, c.size_after) << c.what;
        EXPECT_GE(time, 0.0) << c.what;
        EXPECT_LT(time, 5.0) << c.what;
        if (result == QUOR_ERR_NONE_) {
            // Only the first size bytes are compared; a zero-size answer compares two empty
            // strings.
            EXPECT_EQ(std::string(buffer, size), std::string(ten, size)) << c.what;
        } else {
            EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'x'))
                << c.what << ": bytes copied";
        }
    }
    // This was set while the "no answer buffer" case ran.
    EXPECT_TRUE(empty_handler_saw_no_buffer);
    EXPECT_TRUE(disconnect({&proxy}, stub));
}

// A second object for a code that one already serves is not entered, and its end leaves the
// first one serving the code.
TEST_F(Library, ASecondCallOfACodeLeavesTheFirstServingIt) {
    Watched_stub stub;
    Fn_call first(stub, 1, 32, echo);
    // A second object for code 1 is built and destroyed before the stub starts. It would answer 7,
    // so an echoed answer shows that the first object still serves code 1.
    delete new Fn_call(stub, 1, 32, [](const void*, Pksize, void*, Pksize*) { return Error(7); });
    Proxy proxy;
    Proxy_call call(1, proxy);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(connect(proxy, stub, port));
    char buffer[16];
    Pksize size = sizeof buffer;
    // A null time pointer is accepted by await_return.
    const Error result = call.await_return(call.async_call(ten, 10, 5.0), buffer, &size, nullptr);
    EXPECT_EQ(result, QUOR_ERR_NONE_) << get_err_str(result);
    EXPECT_EQ(std::string(buffer, size), std::string(ten, 10));
    EXPECT_TRUE(disconnect({&proxy}, stub));
}

TEST_F(Library, DelegatedCallsAnswerTheirOwnNumbersAndCancelReachesTheStub) {
    Watched_stub stub;
    Fn_call echoing(stub, 1, 32, echo);
    Fn_call failing(stub, 2, 32, [](const void*, Pksize, void*, Pksize*) { return Error(7); });
    Proxy proxy;
    Delegating_call d1(proxy, 1), d2(proxy, 2), unserved(proxy, 99);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    Booked_proxy booked;
    // booked receives the address under which the stub knows this proxy; it is compared later with
    // the port seen by on_call_cancel.
    ASSERT_TRUE(connect(proxy, stub, port, "", "127.0.0.1", &booked));

    const std::string payloads[] = {"a", "bb", "ccc"};
    std::map<Msg_num, std::string> sent;
    for (const std::string& p : payloads) {
        Msg_num num = 0;
        // Each delegated request returns at once with its number. The answer comes later through
        // on_return, keyed by that number.
        ASSERT_EQ(d1.delegate_call(&num, p.data(), Pksize(p.size()), 5.0), QUOR_ERR_NONE_);
        sent[num] = p;
    }
    // Three distinct numbers give three map entries; a repeated number would leave fewer.
    EXPECT_EQ(sent.size(), 3u) << "numbers repeat";
    Msg_num failed = 0, refused = 0;
    ASSERT_EQ(d2.delegate_call(&failed, "z", 1, 5.0), QUOR_ERR_NONE_);
    // A code nobody serves is still accepted at send time; the refusal arrives later as an answer
    // with NOT_SUPPORT_CODE.
    ASSERT_EQ(unserved.delegate_call(&refused, "z", 1, 5.0), QUOR_ERR_NONE_);

    ASSERT_TRUE(d1.count.wait_for(3));
    const auto answers = d1.answers();
    for (const auto& entry : sent) {
        ASSERT_EQ(answers.count(entry.first), 1u) << "no answer for number " << entry.first;
        EXPECT_EQ(answers.at(entry.first).error, QUOR_ERR_NONE_);
        EXPECT_EQ(answers.at(entry.first).bytes, entry.second) << "number " << entry.first;
    }
    ASSERT_TRUE(d2.count.wait_for(1));
    EXPECT_EQ(d2.answers().at(failed).error, 7);
    // An error answer carries no bytes: on_return got null data or zero size.
    EXPECT_EQ(d2.answers().at(failed).bytes, "");
    ASSERT_TRUE(unserved.count.wait_for(1));
    EXPECT_EQ(unserved.answers().at(refused).error, QUOR_ERR_NOT_SUPPORT_CODE_);

    // The cancel carries 0x1234 to the stub call of code 1 only. The code-2 object must book none.
    d1.cancel(0x1234);
    ASSERT_TRUE(echoing.cancels.wait_for(1));
    EXPECT_EQ(echoing.cancel_error, 0x1234);
    EXPECT_EQ(echoing.cancel_port, booked.addr.port);
    EXPECT_EQ(failing.cancels.value(), 0u);
    EXPECT_TRUE(disconnect({&proxy}, stub));
}

// An answer's time fields are brought up to date as it leaves: the elapsed time a delegated
// answer reports covers the stub's handler, for answers with bytes and for error answers.
TEST_F(Library, DelegatedAnswersElapsedCoversTheStubsHandler) {
    constexpr double handler_seconds = 0.2;
    // slow builds a handler per result value. The inner lambda copies _result, because it outlives
    // this call of slow.
    auto slow = [&](Error _result) {
        return [=](const void*, Pksize, void* _out, Pksize* _out_size) {
            std::this_thread::sleep_for(std::chrono::duration<double>(handler_seconds));
            if (_result != QUOR_ERR_NONE_) return _result;
            return echo("ok", 2, _out, _out_size);
        };
    };
    Watched_stub stub;
    // Max 8 is room for the 2-byte "ok".
    Fn_call answering(stub, 1, 8, slow(QUOR_ERR_NONE_)), failing(stub, 2, 8, slow(7));
    Proxy proxy;
    Delegating_call d1(proxy, 1), d2(proxy, 2);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(connect(proxy, stub, port));

    for (Delegating_call* d : {&d1, &d2}) {
        Msg_num num = 0;
        ASSERT_EQ(d->delegate_call(&num, "x", 1, 5.0), QUOR_ERR_NONE_);
        ASSERT_TRUE(d->count.wait_for(1));
        const auto answer = d->answers().at(num);
        EXPECT_EQ(answer.error, d == &d1 ? QUOR_ERR_NONE_ : Error(7));
        // Accepts at least 0.15 s (0.2 × 0.75), so a slightly early wake-up of the sleep still
        // passes.
        EXPECT_GE(answer.elapsed, handler_seconds * 0.75) << "code " << (d == &d1 ? 1 : 2);
    }
    EXPECT_TRUE(disconnect({&proxy}, stub));
}

// An object built on a given endpoint stops that endpoint when it is destroyed.
TEST_F(Library, ObjectsBuiltOnAGivenEndpointStopItWhenDestroyed) {
    Stub stub;
    ASSERT_NE(start_stub(stub), 0);
    { Stub_call given(1, 0, stub); }
    EXPECT_FALSE(stub.is_started());
    EXPECT_NE(start_stub(stub), 0) << "the stub itself lives on";

    Proxy proxy;
    // Starting toward port 1, where nothing listens, still succeeds; only requests fail later.
    ASSERT_EQ(proxy.start("127.0.0.1:1"), QUOR_ERR_NONE_);
    { Proxy_signalback given(1, proxy, nullptr); }
    EXPECT_FALSE(proxy.is_started());
}

// Built without the Library fixture, so every request below fails with IS_NOT_CREATED.
TEST(Library_not_running, RequestsReportNotCreated) {
    Proxy proxy;
    Proxy_call call(1, proxy);
    Stub stub;
    Stub_signalback signalback(1, stub);
    Pksize size = 0;
    EXPECT_EQ(call.await_return(call.async_call("a", 1, 1.0), nullptr, &size, nullptr),
              QUOR_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(signalback.signalback(Address(QUOR_LOCAL_HOST_, 1), "a", 1, 1.0, nullptr),
              QUOR_ERR_IS_NOT_CREATED_);
    call.cancel(1);  // nothing to send it on, and no allocator to build it with
}

TEST_F(Library, RequestsRefusedWithoutAConnectedPeer) {
    Proxy proxy;
    Proxy_call call(1, proxy);
    Proxy_signal signal(1, proxy);
    Pksize size = 0;
    Msg_num num = 0;
    // A null promise is refused before anything else is checked.
    EXPECT_EQ(call.await_return(nullptr, nullptr, &size, nullptr), QUOR_ERR_NULL_RETURN_OBJECT_);
    EXPECT_EQ(call.await_return(call.async_call("a", 1, 5.0), nullptr, &size, nullptr),
              QUOR_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(call.delegate_call(&num, "a", 1, 5.0), QUOR_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(signal.signal("a", 1, 5.0, nullptr), QUOR_ERR_IS_NOT_CREATED_);

    // Started toward a stub that is not there: refused at once, not after the limit.
    ASSERT_EQ(proxy.start("127.0.0.1:1"), QUOR_ERR_NONE_);
    const auto start = std::chrono::steady_clock::now();
    // The proxy is started but has no peer, so the request fails with OBJECT_IS_NOT_EXIST instead
    // of waiting for the 5-second limit.
    EXPECT_EQ(call.await_return(call.async_call("a", 1, 5.0), nullptr, &size, nullptr),
              QUOR_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_EQ(call.delegate_call(&num, "a", 1, 5.0), QUOR_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_EQ(signal.signal("a", 1, 5.0, nullptr), QUOR_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_LT(seconds_since(start), 1.0);

    Stub stub;
    Stub_callback callback(1, stub);
    Stub_signalback signalback(1, stub);
    const Address nowhere(QUOR_LOCAL_HOST_, 1);
    // The stub is not started yet, so its callbacks and signalbacks report IS_NOT_CREATED.
    EXPECT_EQ(callback.await_return(callback.async_callback(nowhere, "a", 1, 5.0), nullptr, &size, nullptr),
              QUOR_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(signalback.signalback(nowhere, "a", 1, 5.0, nullptr), QUOR_ERR_IS_NOT_CREATED_);
    ASSERT_NE(start_stub(stub), 0);
    // IP 0 and port 0 with a name that no proxy has connected under.
    const Address unknown_name(0, 0, "nobody");
    EXPECT_EQ(
        callback.await_return(callback.async_callback(unknown_name, "a", 1, 5.0), nullptr, &size, nullptr),
        QUOR_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_EQ(signalback.delegate_signalback(&num, unknown_name, "a", 1, 5.0), QUOR_ERR_OBJECT_IS_NOT_EXIST_);
    // Reset to 0, so the following check shows that delegate_callback wrote a number.
    num = 0;
    EXPECT_EQ(callback.delegate_callback(&num, nowhere, "a", 1, 5.0), QUOR_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_NE(num, 0) << "the number is stored even when the send fails";
    EXPECT_EQ(signalback.signalback(nowhere, "a", 1, 5.0, nullptr), QUOR_ERR_OBJECT_IS_NOT_EXIST_);
    // start was taken before the first failing request, so all these refusals together took under
    // a second.
    EXPECT_LT(seconds_since(start), 1.0);
}

// Calls of one code run one at a time; calls of different codes run at once.
TEST_F(Library, CallsOfOneCodeNeverOverlapWhileOtherCodesRunBeside) {
    Watched_stub stub;
    std::atomic<int> running{0}, most_running{0};
    // Tracks how many code-1 handlers run at once. most_running keeps the highest count seen.
    Fn_call serial(stub, 1, 0, [&](const void*, Pksize, void*, Pksize*) {
        const int now = ++running;
        int seen = most_running;
        // compare_exchange_weak reloads seen on failure. The loop ends once most_running is at
        // least now, either set here or raised by another handler.
        while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for an overlap to show
        --running;
        return QUOR_ERR_NONE_;
    });
    Gate a_started, b_started;
    // Handlers a and b each open their own gate and wait for the other's. Both succeed only if
    // codes 2 and 3 run at the same time; run one after the other, the first would time out after
    // 5 s and return 1.
    Fn_call a(stub, 2, 0, [&](const void*, Pksize, void*, Pksize*) {
        a_started.open();
        return b_started.wait(5.0) ? QUOR_ERR_NONE_ : Error(1);
    });
    Fn_call b(stub, 3, 0, [&](const void*, Pksize, void*, Pksize*) {
        b_started.open();
        return a_started.wait(5.0) ? QUOR_ERR_NONE_ : Error(1);
    });
    Proxy proxy;
    Proxy_call c1(1, proxy), c2(2, proxy), c3(3, proxy);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(connect(proxy, stub, port));

    Promise_ promises[6];
    // All six calls are sent before any is awaited, so the stub could overlap them if it allowed
    // it.
    for (Promise_& p : promises)
        p = c1.async_call(nullptr, 0, 10.0);
    for (Promise_ p : promises)
        EXPECT_EQ(c1.await_return(p, nullptr, nullptr, nullptr), QUOR_ERR_NONE_);
    EXPECT_EQ(most_running, 1);

    Promise_ pa = c2.async_call(nullptr, 0, 10.0);
    Promise_ pb = c3.async_call(nullptr, 0, 10.0);
    EXPECT_EQ(c2.await_return(pa, nullptr, nullptr, nullptr), QUOR_ERR_NONE_)
        << "code 2 never saw code 3 running";
    EXPECT_EQ(c3.await_return(pb, nullptr, nullptr, nullptr), QUOR_ERR_NONE_)
        << "code 3 never saw code 2 running";
    EXPECT_TRUE(disconnect({&proxy}, stub));
}

// A handler that does not return holds one listener, not the stub: a call on another connection
// is answered meanwhile.
TEST_F(Library, ASlowHandlerOnOneConnectionDelaysNoAnswerOnAnother) {
    Watched_stub stub;
    Gate release, entered;
    Fn_call slow(stub, 1, 0, [&](const void*, Pksize, void*, Pksize*) {
        entered.open();
        return release.wait(30.0) ? QUOR_ERR_NONE_ : Error(1);
    });
    Fn_call echoing(stub, 2, 32, echo);
    Proxy held, other;
    Proxy_call slow_call(1, held), echo_call(2, other);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(connect(held, stub, port, "held"));
    ASSERT_TRUE(
        connect(other, stub, port, "other", "127.0.0.2"));  // a process has one proxy per stub address

    // The slow call is sent first, and the loop starts only once its handler has been entered. The
    // echo calls therefore run while that handler is blocked.
    Promise_ waiting = slow_call.async_call(nullptr, 0, 60.0);
    ASSERT_TRUE(entered.wait(20.0));
    for (int i = 0; i < 5; ++i) {
        char answer[32];
        Pksize size = sizeof answer;
        EXPECT_EQ(echo_call.await_return(echo_call.async_call(ten, 10, 20.0), answer, &size, nullptr),
                  QUOR_ERR_NONE_);
        EXPECT_EQ(std::string(answer, size), std::string(ten));
    }
    // Only now does the slow handler return, so its answer must still arrive after the echoes.
    release.open();
    EXPECT_EQ(slow_call.await_return(waiting, nullptr, nullptr, nullptr), QUOR_ERR_NONE_);
    EXPECT_TRUE(disconnect({&held, &other}, stub));
}

// Many threads calling over one connection at once: every answer reaches the caller that asked
// for it, none is lost, none is given twice.
TEST_F(Library, ConcurrentCallersOnOneConnectionEachGetTheirOwnAnswer) {
    Watched_stub stub;
    Fn_call echoing(stub, 1, 32, echo);
    Proxy proxy;
    Proxy_call call(1, proxy);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(connect(proxy, stub, port));

    constexpr int callers = 8, calls = 100;
    std::atomic<int> right{0};
    // One slot per thread, so each thread writes only its own entry and no lock is needed.
    std::vector<std::string> failures(callers);
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i) {
                // Each request is unique by thread and index, so an answer given to the wrong
                // caller shows as a mismatch. The longest, "caller 7 call 99", is 17 bytes, within
                // the 32-byte max.
                const std::string request = "caller " + std::to_string(t) + " call " + std::to_string(i);
                char answer[32] = {};
                Pksize size = sizeof answer;
                const Error e = call.await_return(
                    call.async_call(request.data(), static_cast<Pksize>(request.size()), 20.0), answer, &size,
                    nullptr);
                // The min keeps the string inside the buffer even if size came back larger.
                const std::string got(answer, std::min<size_t>(size, sizeof answer));
                if (e == QUOR_ERR_NONE_ && got == request) {
                    ++right;
                } else if (failures[t].empty()) {
                    failures[t] = request + ": " + get_err_str(e) + " '" + got + "'";
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    // 8 callers × 100 calls = 800 matching answers.
    EXPECT_EQ(right.load(), callers * calls);
    for (const std::string& failure : failures)
        EXPECT_EQ(failure, "");
    EXPECT_TRUE(disconnect({&proxy}, stub));
}

}  // namespace
}  // namespace endpoint_test
