#include <Quor36/quor.hh>

#include <chrono>
#include <cstdio>
#include <thread>
using namespace Quor36;

// Server side: a stub that answers code 1 with its host's processor clock.
class Clock_stub : public Stub_call {
public:
    Clock_stub() : Stub_call(1, 64) {}  // code 1, answers of at most 64 bytes
private:
    Error on_call(Address, const void*, Pksize, void* _out, Pksize* _out_size, double, double) override {
        *_out_size = std::snprintf(static_cast<char*>(_out), 64, "%llu", (unsigned long long)get_cpu_clock());
        return QUOR_ERR_NONE_;
    }
};

// Client side: a proxy that calls code 1 of the stub named "clock", wherever it runs on the LAN.
class Clock_proxy : public Proxy_call {
public:
    Clock_proxy() : Proxy_call(1) {}
};

int main() {
    initialize();  // 8 listener threads, names on UDP port 9845
    Clock_stub stub;
    Port port = 0;  // 0: any free port
    if (stub.start("clock", &port) != QUOR_ERR_NONE_) return 1;
    Clock_proxy proxy;
    proxy.start("clock");  // connects by itself once the name is heard, about a second later
    for (int i = 0; i < 100 && !proxy.is_connected(); ++i)  // at most 10 s
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char answer[64];
    Pksize size = sizeof answer;
    // Before the connection stands a call fails at once with QUOR_ERR_OBJECT_IS_NOT_EXIST_.
    Error e = proxy.await_return(proxy.async_call(nullptr, 0, 1.0), answer, &size, nullptr);
    std::printf("%s: %.*s\n", get_err_str(e), e == QUOR_ERR_NONE_ ? int(size) : 0, answer);
    proxy.stop();
    stub.stop();
    finalize();
    return e == QUOR_ERR_NONE_ ? 0 : 1;
}
