// A stub in a process of its own, for tests about processes: started by a test (inside the
// test's network namespace, which it inherits), it serves code 1 with a call that answers after
// the number of milliseconds the request asks for, prints "ready <port>" and runs until killed.
// It prints "call <milliseconds>" as each call reaches its handler, so that the test knows.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <Quor36/quor.hh>

namespace {

class Slow_stub : public Quor36::Stub_call {
public:
    Slow_stub() : Stub_call(1, 64) {}

private:
    Quor36::Error on_call(Quor36::Address, const void* _in, Quor36::Pksize _in_size, void* _out,
                          Quor36::Pksize* _out_size_, double, double) override {
        uint32_t delay_ms = 0;
        if (_in_size >= sizeof delay_ms) std::memcpy(&delay_ms, _in, sizeof delay_ms);
        std::printf("call %u\n", delay_ms);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        std::memcpy(_out, "done", 4);
        *_out_size_ = 4;
        return Quor36::QUOR_ERR_NONE_;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <name> <port>\n", argv[0]);
        return 2;
    }
    Quor36::initialize(4, 16, 1, 19848);
    Slow_stub stub;
    Quor36::Port port = static_cast<Quor36::Port>(std::atoi(argv[2]));
    const Quor36::Error error = stub.start(argv[1], &port);
    if (error != Quor36::QUOR_ERR_NONE_) {
        std::printf("failed %s\n", Quor36::get_err_str(error));
        return 1;
    }
    std::printf("ready %u\n", port);
    std::fflush(stdout);
    for (;;)
        ::pause();
}
