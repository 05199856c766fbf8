// An application built against an installed Quor36, with nothing but the installed headers and
// library: one call between a stub and a proxy of this process, over loopback, then one echo
// call between the installed sample interfaces.
//
//   quor36_consumer VERSION PREFIX
//
// Checks that the headers and the running library both say VERSION and that the library was
// loaded from under PREFIX, then makes the call. It refuses to run (exit 2) outside a network
// namespace that holds nothing but loopback: the test wraps it in one.
#include <net/if.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <Quor36/Sample/sample_proxy.hh>
#include <Quor36/Sample/sample_stub.hh>
#include <Quor36/quor.hh>

namespace {

using namespace Quor36;

constexpr Msg_code shout_code = 7;
constexpr Pksize shout_max = 64;

// Answers with the request's bytes in capitals.
class Shout_stub : public Stub_call {
public:
    Shout_stub() : Stub_call(shout_code, shout_max) {}

private:
    Error on_call(Address, const void* _in_buf_, Pksize _in_size, void* _out_buf_, Pksize* _out_size_, double,
                  double) override {
        if (_in_size > *_out_size_) return QUOR_ERR_TOO_BIG_SIZE_;
        const char* in = static_cast<const char*>(_in_buf_);
        char* out = static_cast<char*>(_out_buf_);
        for (Pksize i = 0; i < _in_size; ++i)
            out[i] = (in[i] >= 'a' && in[i] <= 'z') ? char(in[i] - 'a' + 'A') : in[i];
        *_out_size_ = _in_size;
        return QUOR_ERR_NONE_;
    }
};

class Shout_proxy : public Proxy_call {
public:
    Shout_proxy() : Proxy_call(shout_code) {}
};

bool wait_connected(Proxy& _proxy) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!_proxy.is_connected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return _proxy.is_connected();
}

bool only_loopback() {
    struct if_nameindex* interfaces = ::if_nameindex();
    if (interfaces == nullptr) return false;
    bool only_lo = true;
    for (const struct if_nameindex* i = interfaces; i->if_index != 0; ++i)
        only_lo = only_lo && std::strcmp(i->if_name, "lo") == 0;
    ::if_freenameindex(interfaces);
    return only_lo;
}

// The file of the mapped lib64quor36.so, from this process's memory map; empty when none is.
std::string loaded_library() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const size_t path = line.find('/');
        if (path != std::string::npos && line.find("/lib64quor36.so", path) != std::string::npos)
            return line.substr(path);
    }
    return "";
}

int fail(const std::string& _what) {
    std::printf("consumer: FAILED: %s\n", _what.c_str());
    return 1;
}

int run_call() {
    Shout_stub stub;
    Port port = 0;
    if (const Error e = stub.start(nullptr, &port); e != QUOR_ERR_NONE_)
        return fail(std::string("stub start: ") + get_err_str(e));
    Shout_proxy proxy;
    const std::string url = "127.0.0.1:" + std::to_string(port);
    if (const Error e = proxy.start(url.c_str()); e != QUOR_ERR_NONE_)
        return fail(std::string("proxy start: ") + get_err_str(e));
    if (!wait_connected(proxy)) return fail("the proxy did not connect within 30 s");

    const char request[] = "hello, quor36";
    char answer[shout_max] = {};
    Pksize size = sizeof answer;
    const Error e =
        proxy.await_return(proxy.async_call(request, sizeof request - 1, 10.0), answer, &size, nullptr);
    proxy.stop();
    stub.stop();
    if (e != QUOR_ERR_NONE_) return fail(std::string("call: ") + get_err_str(e));
    if (std::string(answer, size) != "HELLO, QUOR36")
        return fail("call answered '" + std::string(answer, size) + "'");
    std::printf("consumer: call answered '%.*s'\n", int(size), answer);
    return 0;
}

// The sample stub echoes a call, and counts it.
int run_sample_call() {
    Sample_stub stub;
    Port port = 0;
    if (const Error e = stub.start(nullptr, &port); e != QUOR_ERR_NONE_)
        return fail(std::string("sample stub start: ") + get_err_str(e));
    Sample_proxy proxy;
    const std::string url = "127.0.0.1:" + std::to_string(port);
    if (const Error e = proxy.start(url.c_str()); e != QUOR_ERR_NONE_)
        return fail(std::string("sample proxy start: ") + get_err_str(e));
    if (!wait_connected(proxy)) return fail("the sample proxy did not connect within 30 s");
    const char request[] = "echo";
    char answer[16] = {};
    Pksize size = sizeof answer;
    const Error e = proxy.as_call().await_return(
        proxy.as_call().async_call(request, sizeof request - 1, 10.0), answer, &size, nullptr);
    if (e != QUOR_ERR_NONE_) return fail(std::string("sample call: ") + get_err_str(e));
    if (std::string(answer, size) != "echo" || stub.calls.count() != 1)
        return fail("sample call answered '" + std::string(answer, size) + "'");
    std::printf("consumer: sample call echoed '%.*s'\n", int(size), answer);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s VERSION PREFIX\n", argv[0]);
        return 2;
    }
    if (!only_loopback()) {
        std::fprintf(stderr, "consumer: refusing to run on a network with more than loopback\n");
        return 2;
    }
    const std::string version = argv[1];
    char* real_prefix = ::realpath(argv[2], nullptr);  // the memory map shows resolved paths
    if (real_prefix == nullptr) return fail(std::string("no prefix ") + argv[2]);
    const std::string prefix = std::string(real_prefix) + "/";
    ::free(real_prefix);
    if (version != QUOR_VERSION_STRING_) return fail(std::string("headers say ") + QUOR_VERSION_STRING_);
    if (version != get_version_string()) return fail(std::string("library says ") + get_version_string());
    const std::string library = loaded_library();
    if (library.compare(0, prefix.size(), prefix) != 0) return fail("library loaded from '" + library + "'");
    std::printf("consumer: Quor36 %s from %s\n", get_version_string(), library.c_str());

    initialize();
    int result = run_call();
    if (result == 0) result = run_sample_call();
    finalize();
    return result;
}
