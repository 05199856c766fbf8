// Callbacks and signalbacks: a stub asks one of its connected proxies, named or addressed.
#include <atomic>
#include <ostream>
#include <string>

#include "endpoint_fixture.hh"

namespace endpoint_test {
namespace {

// Both codes are used on both sides of the connection, the stub's and the proxies'.
constexpr Msg_code callback_code = 20;
constexpr Msg_code signalback_code = 21;

// Answers every callback with its own one-letter identity.
class Identity_callback : public Proxy_callback {
public:
    // Proxy is a virtual base of Proxy_callback, so it is initialized here; max 8 gives room for
    // the one-byte answer.
    Identity_callback(const Proxy& _proxy, char _identity)
        : Proxy(_proxy), Proxy_callback(callback_code, 8, _proxy), identity_(_identity) {}
    Counter cancels;
    std::atomic<Error> cancel_error{0};

private:
    // The byte is written without a null check, which relies on the max of 8 giving a buffer.
    Error on_callback(const void*, Pksize, void* _out, Pksize* _out_size, double, double) override {
        *static_cast<char*>(_out) = identity_;
        *_out_size = 1;
        return QUOR_ERR_NONE_;
    }
    void on_callback_cancel(Error _error) override {
        cancel_error = _error;
        cancels.add();
    }
    char identity_;
};

// Refuses every signalback with 3 and still books it in on_signalback.
Error refuse_signalback(Proxy_signalback*, void*, Pksize, double, double) {
    return 3;
}

class Counted_signalback : public Proxy_signalback {
public:
    // A null _check accepts every signalback.
    Counted_signalback(const Proxy& _proxy, on_signalback_sync_t* _check)
        : Proxy(_proxy), Proxy_signalback(signalback_code, _proxy, _check) {}
    Counter signalled;

private:
    // Counts each signalback that reached this proxy, whether it was accepted or refused.
    void on_signalback(const void*, Pksize, double) override { signalled.add(); }
};

// What a stub's on_return received for a delegated request.
struct Delegated {
    Msg_num num = 0;
    Port proxy_port = 0;
    Error error = 0;
    std::string bytes;
    // Used by EXPECT_EQ, together with operator<<, which prints both sides on a mismatch.
    bool operator==(const Delegated& _o) const {
        return num == _o.num && proxy_port == _o.proxy_port && error == _o.error && bytes == _o.bytes;
    }
};

std::ostream& operator<<(std::ostream& _os, const Delegated& _d) {
    return _os << "{num " << _d.num << ", port " << _d.proxy_port << ", error " << _d.error << ", '"
               << _d.bytes << "'}";
}

class Asking_stub : public Watched_stub, public Stub_callback, public Stub_signalback {
public:
    // Each base is built with its own code, so callbacks and signalbacks are told apart by code.
    Asking_stub() : Stub_callback(callback_code), Stub_signalback(signalback_code) {}
    Counter callback_returns, signalback_returns;
    Delegated last_callback, last_signalback;  // read after the counter is seen

private:
    // This overload takes the data of a callback answer. The other overload, without data, takes
    // signalback answers.
    void on_return(Msg_num _num, Address _proxy, Error _err, const void* _data, Pksize _size,
                   double) override {
        last_callback = {_num, _proxy.port, _err, std::string(static_cast<const char*>(_data), _size)};
        callback_returns.add();
    }
    void on_return(Msg_num _num, Address _proxy, Error _err, double) override {
        last_signalback = {_num, _proxy.port, _err, ""};
        signalback_returns.add();
    }
};

class Two_proxies : public Library {
protected:
    // Two proxies of one name on one stub: the first through 127.0.0.1, the second through
    // 127.0.0.2, so that this process holds two connections to the same stub.
    void connect_both(Asking_stub& _stub, Proxy& _first, Proxy& _second) {
        const Port port = start_stub(_stub);
        ASSERT_NE(port, 0);
        ASSERT_TRUE(connect(_first, _stub, port, "twin", "127.0.0.1", &first_));
        ASSERT_TRUE(connect(_second, _stub, port, "twin", "127.0.0.2", &second_));
        ASSERT_EQ(first_.name, "twin");
        // Different ports show that the stub holds two separate connections for the one name.
        ASSERT_NE(first_.addr.port, second_.addr.port);
    }
    Booked_proxy first_, second_;
};

TEST_F(Two_proxies, CallbackGoesToTheEarliestProxyOfANameOrToAnAddress) {
    Asking_stub stub;
    Proxy first, second;
    Identity_callback first_answers(first, '1'), second_answers(second, '2');
    ASSERT_NO_FATAL_FAILURE(connect_both(stub, first, second));

    struct Case {
        const char* what;
        Address to;
        std::string answer;
    };
    // A name picks the proxy that connected earliest under it (the first, answering '1'). An
    // address picks exactly that proxy.
    const Case cases[] = {
        {"by name", Address(0, 0, "twin"), "1"},
        {"by address", second_.addr, "2"},
        {"by address of the first", first_.addr, "1"},
    };
    for (const Case& c : cases) {
        char buffer[8] = {};
        Pksize size = sizeof buffer;
        // Qualified with Stub_callback so the call goes to the callback base of a stub that is
        // also a Stub_signalback.
        Promise_ promise = stub.async_callback(c.to, "q", 1, 5.0);
        EXPECT_EQ(stub.Stub_callback::await_return(promise, buffer, &size, nullptr), QUOR_ERR_NONE_)
            << c.what;
        EXPECT_EQ(std::string(buffer, size), c.answer) << c.what;
    }

    Msg_num num = 0;
    ASSERT_EQ(stub.delegate_callback(&num, Address(0, 0, "twin"), "q", 1, 5.0), QUOR_ERR_NONE_);
    ASSERT_TRUE(stub.callback_returns.wait_for(1));
    // A delegated callback by name also reaches the first proxy; on_return reports that proxy's
    // port and its '1' answer.
    EXPECT_EQ(stub.last_callback, (Delegated{num, first_.addr.port, QUOR_ERR_NONE_, "1"}));

    // A cancel goes to the address as given.
    stub.Stub_callback::cancel(second_.addr, 0x55);
    ASSERT_TRUE(second_answers.cancels.wait_for(1));
    EXPECT_EQ(second_answers.cancel_error, 0x55);
    EXPECT_EQ(first_answers.cancels.value(), 0u);
    EXPECT_TRUE(disconnect({&first, &second}, stub, "twin"));
}

TEST_F(Two_proxies, SignalbackVerdictAndAddressing) {
    Asking_stub stub;
    Proxy first, second;
    Counted_signalback first_accepts(first, nullptr), second_refuses(second, &refuse_signalback);
    ASSERT_NO_FATAL_FAILURE(connect_both(stub, first, second));

    // The second proxy's check refuses with 3, and that value is what the blocking signalback
    // returns.
    EXPECT_EQ(stub.signalback(second_.addr, "s", 1, 5.0, nullptr), 3);
    ASSERT_TRUE(second_refuses.signalled.wait_for(1)) << "on_signalback must run after a refusal too";
    EXPECT_EQ(stub.signalback(first_.addr, "s", 1, 5.0, nullptr), QUOR_ERR_NONE_);
    ASSERT_TRUE(first_accepts.signalled.wait_for(1));

    // The blocking form takes ip and port as they are; the delegated form looks the name up.
    const auto start = std::chrono::steady_clock::now();
    // IP 0 and port 0 are taken literally here, so the request fails at once instead of after the
    // 5-second limit.
    EXPECT_EQ(stub.signalback(Address(0, 0, "twin"), "s", 1, 5.0, nullptr), QUOR_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_LT(seconds_since(start), 1.0);
    Msg_num num = 0;
    // The delegated form resolves the name to the earliest proxy, the first, which accepts.
    ASSERT_EQ(stub.delegate_signalback(&num, Address(0, 0, "twin"), "s", 1, 5.0), QUOR_ERR_NONE_);
    ASSERT_TRUE(stub.signalback_returns.wait_for(1));
    EXPECT_EQ(stub.last_signalback, (Delegated{num, first_.addr.port, QUOR_ERR_NONE_, ""}));
    // Two in total: the blocking signalback earlier and the delegated one now.
    EXPECT_TRUE(first_accepts.signalled.wait_for(2));
    // The second proxy still has only the refused signalback, so the name never reached it.
    EXPECT_EQ(second_refuses.signalled.value(), 1u);
    EXPECT_TRUE(disconnect({&first, &second}, stub, "twin"));
}

}  // namespace
}  // namespace endpoint_test
