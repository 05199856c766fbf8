// The C interface from C++: Quor.h and the class headers in one program, and the adapters'
// notifications called directly, with and without C functions behind them.
#include <Quor36/Quor.h>
#include <Quor36/quor.hh>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <Quor/Extern_Quor/extern_quor_proxy.hh>
#include <Quor/Extern_Quor/extern_quor_proxy_call.hh>
#include <Quor/Extern_Quor/extern_quor_proxy_callback.hh>
#include <Quor/Extern_Quor/extern_quor_proxy_command.hh>
#include <Quor/Extern_Quor/extern_quor_proxy_datagram.hh>
#include <Quor/Extern_Quor/extern_quor_proxy_event.hh>
#include <Quor/Extern_Quor/extern_quor_proxy_information.hh>
#include <Quor/Extern_Quor/extern_quor_proxy_signal.hh>
#include <Quor/Extern_Quor/extern_quor_proxy_signalback.hh>
#include <Quor/Extern_Quor/extern_quor_stub.hh>
#include <Quor/Extern_Quor/extern_quor_stub_call.hh>
#include <Quor/Extern_Quor/extern_quor_stub_callback.hh>
#include <Quor/Extern_Quor/extern_quor_stub_command.hh>
#include <Quor/Extern_Quor/extern_quor_stub_datagram.hh>
#include <Quor/Extern_Quor/extern_quor_stub_event.hh>
#include <Quor/Extern_Quor/extern_quor_stub_information.hh>
#include <Quor/Extern_Quor/extern_quor_stub_signal.hh>
#include <Quor/Extern_Quor/extern_quor_stub_signalback.hh>

#include <Quor/History/letter_case.hh>
#include <Quor/Memory/quor_memory.hh>
#include <Quor/struct/packet.hh>

#include "endpoints/endpoint_fixture.hh"
#include "support/leak_check.hh"

// capi_headers_first.cc and capi_header_alone.cc
Quor36::Error capi_call_through_c(Quor_inst* _call, const std::string& _request, std::string* _answer_);
// Checks the library's C interface from a C++ program: handles made by the quor_*_alloc functions
// are cast back to their adapter classes with extern_cast, and the adapters' notification methods
// are called directly to see what reaches each C function, or what default applies when none is
// given. Handles owns every handle of a test and frees them when the test's scope ends. The C
// functions are capture-free lambdas, so they report through the global Seen record, which each
// test resets before use. History holders are built from tokens on a checked allocator and read
// through quor_history_*, and their results and reference counts are compared with the C++ History
// reading. A C++ stub then answers a proxy driven only through C functions, with the two helpers
// declared here doing the C-side call and address parse.
Quor_ip capi_alone_inet_addr(const char* _text);

namespace {

using namespace Quor36;
using endpoint_test::Library;

// A promise returned on the C side can be handed to C++ code without conversion; the build fails
// if the two types ever differ.
static_assert(std::is_same<Quor_promise_, Promise_>::value, "a promise is the same type on both sides");

// Handles of a test, freed endpoints first: the reverse of the documented order, which must be
// sound as well (the endpoints go once the last interface on them is freed).
struct Handles {
    // Endpoint handles from quor_proxy_alloc and quor_stub_alloc; the destructor frees these
    // before any interface built on them.
    Quor_inst* proxy;
    Quor_inst* stub;
    // Each interface handle paired with its own free function, since every pattern has a different
    // quor_*_free.
    std::vector<std::pair<Quor_inst*, void (*)(Quor_inst*)>> interfaces;

    // Records and returns the handle so an alloc call can be wrapped inline and its result used at
    // once; the handle is stored as given, without a check.
    Quor_inst* add(Quor_inst* _handle, void (*_free)(Quor_inst*)) {
        interfaces.emplace_back(_handle, _free);
        return _handle;
    }
    // Runs at scope end, including when an ASSERT returns early from the test, so every handle is
    // released on every path; interfaces are freed in the order they were added.
    ~Handles() {
        quor_proxy_free(proxy);
        quor_stub_free(stub);
        for (auto& entry : interfaces)
            entry.second(entry.first);
    }
};

// Casts a handle to the adapter type it must hold; a null result records a test failure.
template <typename T>
T& adapter(Quor_inst* _handle) {
    T* object = extern_cast<T>(_handle);
    EXPECT_NE(object, nullptr);
    return *object;
}

// Every notification of every adapter, with no C function behind it: the library's default
// (nothing, or acceptance), and for answers success without bytes, never a claim on the
// uninitialised answer buffer.
TEST_F(Library, NotificationsWithoutCallbacksTakeTheDefaults) {
    // Both endpoints get null callbacks, so their connect and disconnect notifications fall back
    // to the defaults.
    Handles h{quor_proxy_alloc(nullptr, nullptr), quor_stub_alloc(nullptr, nullptr), {}};
    const Address peer(QUOR_LOCAL_HOST_, 4000, "peer");
    char in[4] = {'a', 'b', 'c', 'd'};
    // Left uninitialised on purpose: a default that claimed answer bytes would expose whatever is
    // here.
    char out[16];
    // Starts at the buffer's capacity of 16, so a default that left it alone would be caught by
    // the check for 0.
    Pksize out_size = sizeof out;

    // Endpoint notifications return nothing; the test only needs them to run without a C function
    // behind them.
    adapter<Extern_proxy>(h.proxy).on_connect();
    adapter<Extern_proxy>(h.proxy).on_disconnect();
    adapter<Extern_stub>(h.stub).on_connect(peer);
    adapter<Extern_stub>(h.stub).on_disconnect(peer);

    auto& proxy_call =
        adapter<Extern_proxy_call>(h.add(quor_proxy_call_alloc(1, h.proxy, nullptr), quor_proxy_call_free));
    proxy_call.on_return(1, QUOR_ERR_NONE_, in, sizeof in, 0.1);
    auto& proxy_callback = adapter<Extern_proxy_callback>(
        h.add(quor_proxy_callback_alloc(2, sizeof out, h.proxy, nullptr, nullptr), quor_proxy_callback_free));
    // With no C function the callback is accepted and the size is set to 0, so no answer bytes are
    // claimed.
    EXPECT_EQ(proxy_callback.on_callback(in, sizeof in, out, &out_size, 0.1, 1.0), QUOR_ERR_NONE_);
    EXPECT_EQ(out_size, 0u);
    // Cancel notifications have no result; they are called so that every notification of every
    // adapter is covered.
    proxy_callback.on_callback_cancel(QUOR_ERR_SHUTDOWN_);
    auto& proxy_event = adapter<Extern_proxy_event>(
        h.add(quor_proxy_event_alloc(3, h.proxy, nullptr, nullptr, nullptr), quor_proxy_event_free));
    proxy_event.on_link(1, QUOR_ERR_NONE_, 0.1);
    proxy_event.on_unlink(QUOR_ERR_DISCONNECTED_TCP_);
    proxy_event.on_event(in, sizeof in, 0.1);
    auto& proxy_signal = adapter<Extern_proxy_signal>(
        h.add(quor_proxy_signal_alloc(4, h.proxy, nullptr), quor_proxy_signal_free));
    proxy_signal.on_return(1, QUOR_ERR_NONE_, 0.1);
    auto& proxy_signalback = adapter<Extern_proxy_signalback>(
        h.add(quor_proxy_signalback_alloc(5, h.proxy, nullptr, nullptr), quor_proxy_signalback_free));
    proxy_signalback.on_signalback(in, sizeof in, 0.1);
    proxy_signalback.on_signalback_cancel(QUOR_ERR_SHUTDOWN_);
    auto& proxy_command = adapter<Extern_proxy_command>(
        h.add(quor_proxy_command_alloc(6, h.proxy, nullptr, nullptr), quor_proxy_command_free));
    proxy_command.on_link(1, QUOR_ERR_NONE_, 0.1);
    proxy_command.on_unlink(QUOR_ERR_DISCONNECTED_TCP_);
    auto& proxy_information = adapter<Extern_proxy_information>(h.add(
        quor_proxy_information_alloc(7, h.proxy, nullptr, nullptr, nullptr), quor_proxy_information_free));
    proxy_information.on_link(1, QUOR_ERR_NONE_, 0.1);
    proxy_information.on_unlink(QUOR_ERR_DISCONNECTED_TCP_);
    // on_post is the C++ sync model; without a C function the adapter drops the synced buffer.
    proxy_information.on_sync(on_post, 0.1, 1.0, in, sizeof in);
    auto& proxy_datagram = adapter<Extern_proxy_datagram>(
        h.add(quor_proxy_datagram_alloc(8, h.proxy, nullptr), quor_proxy_datagram_free));
    proxy_datagram.on_datagram(peer, in, sizeof in, 0.1);

    auto& stub_call = adapter<Extern_stub_call>(
        h.add(quor_stub_call_alloc(1, sizeof out, h.stub, nullptr, nullptr), quor_stub_call_free));
    // Restored to 16 because the proxy callback above set it to 0, which would let a silent
    // default pass.
    out_size = sizeof out;
    // The stub's call default mirrors the proxy callback's: success with no answer bytes.
    EXPECT_EQ(stub_call.on_call(peer, in, sizeof in, out, &out_size, 0.1, 1.0), QUOR_ERR_NONE_);
    EXPECT_EQ(out_size, 0u);
    stub_call.on_call_cancel(peer, QUOR_ERR_SHUTDOWN_);
    auto& stub_callback = adapter<Extern_stub_callback>(
        h.add(quor_stub_callback_alloc(2, h.stub, nullptr), quor_stub_callback_free));
    stub_callback.on_return(1, peer, QUOR_ERR_NONE_, in, sizeof in, 0.1);
    auto& stub_event = adapter<Extern_stub_event>(
        h.add(quor_stub_event_alloc(3, h.stub, nullptr, nullptr), quor_stub_event_free));
    // Link requests with no C function are accepted, for event as for command and information
    // below.
    EXPECT_EQ(stub_event.on_link(peer, 0.1, 1.0), QUOR_ERR_NONE_);
    stub_event.on_unlink(peer, QUOR_ERR_DISCONNECTED_TCP_);
    auto& stub_signal = adapter<Extern_stub_signal>(
        h.add(quor_stub_signal_alloc(4, h.stub, nullptr, nullptr), quor_stub_signal_free));
    stub_signal.on_signal(peer, in, sizeof in, 0.1);
    stub_signal.on_signal_cancel(peer, QUOR_ERR_SHUTDOWN_);
    auto& stub_signalback = adapter<Extern_stub_signalback>(
        h.add(quor_stub_signalback_alloc(5, h.stub, nullptr), quor_stub_signalback_free));
    stub_signalback.on_return(1, peer, QUOR_ERR_NONE_, 0.1);
    auto& stub_command = adapter<Extern_stub_command>(
        h.add(quor_stub_command_alloc(6, h.stub, nullptr, nullptr, nullptr), quor_stub_command_free));
    stub_command.on_sync(peer, on_timer, 0.1, 1.0, in, sizeof in);
    EXPECT_EQ(stub_command.on_link(peer, 0.1, 1.0), QUOR_ERR_NONE_);
    stub_command.on_unlink(peer, QUOR_ERR_DISCONNECTED_TCP_);
    auto& stub_information = adapter<Extern_stub_information>(
        h.add(quor_stub_information_alloc(7, h.stub, nullptr, nullptr), quor_stub_information_free));
    EXPECT_EQ(stub_information.on_link(peer, true, 0.1, 1.0), QUOR_ERR_NONE_);
    stub_information.on_unlink(peer, QUOR_ERR_DISCONNECTED_TCP_);
    // The datagram stub takes no C function at all, so only its cast is checked.
    EXPECT_NE(extern_cast<Extern_stub_datagram>(
                  h.add(quor_stub_datagram_alloc(8, h.stub), quor_stub_datagram_free)),
              nullptr);
}

// What the C functions receive: their own handle first, addresses field by field, numbers
// zero-extended, and their results returned as the notification's.
struct Seen {
    Quor_inst* object = nullptr;
    Quor_seq seq = 0;
    Quor_addr addr{};
    Quor_error err = 0;
    const void* data = nullptr;
    Quor_pksize size = 0;
    double time = 0;
    double limit = 0;
    // Starts at 0xFF rather than 0, so a check against a written model cannot pass on the reset
    // value alone.
    Quor_sync_model model = 0xFF;
    bool reliability = false;
};
// Global because a lambda passed as a C function pointer cannot capture; each test resets it first
// since values from an earlier test would persist.
Seen g_seen;

TEST_F(Library, NotificationsReachTheirCallbacksAsTheLibraryGaveThem) {
    g_seen = Seen{};
    // Only the stub's connect function is given; the proxy keeps the defaults.
    Handles h{quor_proxy_alloc(nullptr, nullptr),
              quor_stub_alloc(
                  [](Quor_inst* _object, Quor_addr _addr) {
                      g_seen.object = _object;
                      g_seen.addr = _addr;
                  },
                  nullptr),
              {}};
    // Nonzero ip, port and id, so each field of the converted address can be checked on its own.
    const Address peer(0x0A0B0C0D, 0xFEDC, "peer");
    const char data[3] = {'x', 'y', 'z'};

    adapter<Extern_stub>(h.stub).on_connect(peer);
    // The C function gets the stub's own handle, the one quor_stub_alloc returned, not the adapter
    // object.
    EXPECT_EQ(g_seen.object, h.stub);
    EXPECT_EQ(g_seen.addr.ip, peer.ip);
    EXPECT_EQ(g_seen.addr.port, peer.port);
    EXPECT_EQ(g_seen.addr.id, peer.id);

    // The highest 16-bit number stays 0x0000FFFF.
    Quor_inst* call = h.add(quor_proxy_call_alloc(1, h.proxy,
                                                  [](Quor_inst* _object, Quor_seq _seq, Quor_error _err,
                                                     const void* _data, Quor_pksize _size, double _elapsed) {
                                                      g_seen.object = _object;
                                                      g_seen.seq = _seq;
                                                      g_seen.err = _err;
                                                      g_seen.data = _data;
                                                      g_seen.size = _size;
                                                      g_seen.time = _elapsed;
                                                  }),
                            quor_proxy_call_free);
    // The highest 16-bit sequence number must arrive as 0x0000FFFF, not widened with a sign.
    adapter<Extern_proxy_call>(call).on_return(0xFFFF, QUOR_ERR_TOO_BIG_SIZE_, data, sizeof data, 0.25);
    EXPECT_EQ(g_seen.object, call);
    EXPECT_EQ(g_seen.seq, 0x0000FFFFu);
    EXPECT_EQ(g_seen.err, QUOR_ERR_TOO_BIG_SIZE_);
    // The data pointer is passed through, not copied: it must equal the caller's array.
    EXPECT_EQ(g_seen.data, data);
    EXPECT_EQ(g_seen.size, sizeof data);
    EXPECT_EQ(g_seen.time, 0.25);

    Quor_inst* callback =
        h.add(quor_stub_callback_alloc(2, h.stub,
                                       [](Quor_inst* _object, Quor_seq _seq, Quor_addr _addr, Quor_error,
                                          const void*, Quor_pksize, double) {
                                           g_seen.object = _object;
                                           g_seen.seq = _seq;
                                           g_seen.addr = _addr;
                                       }),
              quor_stub_callback_free);
    // 0x8001 has its top bit set, so a sign-extending conversion would give 0xFFFF8001 instead of
    // the 0x00008001 expected.
    adapter<Extern_stub_callback>(callback).on_return(0x8001, peer, QUOR_ERR_NONE_, nullptr, 0, 0.0);
    EXPECT_EQ(g_seen.object, callback);
    EXPECT_EQ(g_seen.seq, 0x00008001u);
    EXPECT_EQ(g_seen.addr.port, peer.port);

    Quor_inst* event = h.add(quor_proxy_event_alloc(
                                 3, h.proxy,
                                 [](Quor_inst* _object, Quor_seq _seq, Quor_error _err, double) {
                                     g_seen.object = _object;
                                     g_seen.seq = _seq;
                                     g_seen.err = _err;
                                 },
                                 nullptr, nullptr),
                             quor_proxy_event_free);
    // The link result's sequence number and error arrive unchanged, here 0xFFFE with a non-success
    // error.
    adapter<Extern_proxy_event>(event).on_link(0xFFFE, QUOR_ERR_ALREADY_CONNECTED_, 0.0);
    EXPECT_EQ(g_seen.object, event);
    EXPECT_EQ(g_seen.seq, 0x0000FFFEu);
    EXPECT_EQ(g_seen.err, QUOR_ERR_ALREADY_CONNECTED_);

    // Deciding notifications return what the C function returns.
    Quor_inst* stub_call = h.add(quor_stub_call_alloc(
                                     4, 8, h.stub,
                                     [](Quor_inst*, Quor_addr, const void*, Quor_pksize, void* _out,
                                        Quor_pksize* _out_size, double, double) {
                                         // Writes two answer bytes and reports busy, so the
                                         // adapter must hand back both the size and the error.
                                         std::memcpy(_out, "ok", 2);
                                         *_out_size = 2;
                                         return QUOR_ERR_BUSY_;
                                     },
                                     nullptr),
                                 quor_stub_call_free);
    char out[8];
    Pksize out_size = sizeof out;
    EXPECT_EQ(adapter<Extern_stub_call>(stub_call).on_call(peer, data, sizeof data, out, &out_size, 0, 1),
              QUOR_ERR_BUSY_);
    // The size set by the C function reaches the C++ caller: 8 before the call, 2 after.
    EXPECT_EQ(out_size, 2u);
    Quor_inst* stub_event =
        h.add(quor_stub_event_alloc(
                  5, h.stub,
                  [](Quor_inst*, Quor_addr, double, double) { return QUOR_ERR_ALREADY_USED_NAME_; }, nullptr),
              quor_stub_event_free);
    // A link refused by the C function is refused by the adapter with the same error.
    EXPECT_EQ(adapter<Extern_stub_event>(stub_event).on_link(peer, 0, 1), QUOR_ERR_ALREADY_USED_NAME_);
}

// The notifications of command, information and datagram: models by value, reliability,
// buffers as given, and the link callbacks' verdicts.
TEST_F(Library, DataNotificationsReachTheirCallbacksAsTheLibraryGaveThem) {
    // Reset so values left by the previous test cannot satisfy these checks.
    g_seen = Seen{};
    Handles h{quor_proxy_alloc(nullptr, nullptr), quor_stub_alloc(nullptr, nullptr), {}};
    const Address peer(0x0A0B0C0D, 0xFEDC, "peer");
    const char data[3] = {'x', 'y', 'z'};

    Quor_inst* stub_command =
        h.add(quor_stub_command_alloc(
                  6, h.stub,
                  [](Quor_inst* _object, Quor_addr _addr, Quor_sync_model _model, double _elapsed,
                     double _limit, const void* _buffer, Quor_pksize _size) {
                      // Aggregate order of Seen: object, seq 0, addr, err 0, data, size, time,
                      // limit, model; reliability keeps its default.
                      g_seen = Seen{_object, 0, _addr, 0, _buffer, _size, _elapsed, _limit, _model};
                  },
                  [](Quor_inst* _object, Quor_addr _addr, double, double) {
                      g_seen.object = _object;
                      g_seen.addr = _addr;
                      return QUOR_ERR_BUSY_;
                  },
                  [](Quor_inst* _object, Quor_addr _addr, Quor_error _err) {
                      g_seen.object = _object;
                      g_seen.addr = _addr;
                      g_seen.err = _err;
                  }),
              quor_stub_command_free);
    auto& command = adapter<Extern_stub_command>(stub_command);
    // The C++ on_timer must reach C as QUOR_SYNC_ON_TIMER_, with elapsed 0.25 and limit 0.5 kept
    // apart.
    command.on_sync(peer, on_timer, 0.25, 0.5, data, sizeof data);
    EXPECT_EQ(g_seen.object, stub_command);
    EXPECT_EQ(g_seen.addr.ip, peer.ip);
    EXPECT_EQ(g_seen.addr.port, peer.port);
    EXPECT_EQ(g_seen.addr.id, peer.id);
    EXPECT_EQ(g_seen.model, QUOR_SYNC_ON_TIMER_);
    EXPECT_EQ(g_seen.time, 0.25);
    EXPECT_EQ(g_seen.limit, 0.5);
    EXPECT_EQ(g_seen.data, data);
    EXPECT_EQ(g_seen.size, sizeof data);
    // A null buffer of size 0 reaches C as null; the large limit is passed without a check of its
    // value.
    command.on_sync(peer, on_post, 0, 4290772992.0, nullptr, 0);
    EXPECT_EQ(g_seen.model, QUOR_SYNC_ON_POST_);
    EXPECT_EQ(g_seen.data, nullptr);
    // The link function records its caller, then returns busy, which becomes on_link's result.
    EXPECT_EQ(command.on_link(peer, 0, 1), QUOR_ERR_BUSY_);
    command.on_unlink(peer, QUOR_ERR_DISCONNECTED_TCP_);
    // The unlink function receives the disconnection error unchanged.
    EXPECT_EQ(g_seen.err, QUOR_ERR_DISCONNECTED_TCP_);

    Quor_inst* stub_information =
        h.add(quor_stub_information_alloc(
                  7, h.stub,
                  [](Quor_inst* _object, Quor_addr _addr, bool _reliability, double, double _limit) {
                      g_seen.object = _object;
                      g_seen.addr = _addr;
                      g_seen.reliability = _reliability;
                      g_seen.limit = _limit;
                      // The verdict follows the reliability flag: true gives success, false gives
                      // QUOR_ERR_NOT_IMPLEMENT_, so both values of the flag are seen passing
                      // through.
                      return _reliability ? QUOR_ERR_NONE_ : QUOR_ERR_NOT_IMPLEMENT_;
                  },
                  nullptr),
              quor_stub_information_free);
    auto& information = adapter<Extern_stub_information>(stub_information);
    EXPECT_EQ(information.on_link(peer, true, 0, 2.5), QUOR_ERR_NONE_);
    EXPECT_EQ(g_seen.object, stub_information);
    EXPECT_TRUE(g_seen.reliability);
    EXPECT_EQ(g_seen.limit, 2.5);
    EXPECT_EQ(information.on_link(peer, false, 0, 2.5), QUOR_ERR_NOT_IMPLEMENT_);
    EXPECT_FALSE(g_seen.reliability);

    // Number 7, like the stub information above; proxy and stub interfaces live on different
    // endpoints.
    Quor_inst* proxy_information = h.add(quor_proxy_information_alloc(
                                             7, h.proxy,
                                             [](Quor_inst* _object, Quor_seq _seq, Quor_error _err, double) {
                                                 g_seen.object = _object;
                                                 g_seen.seq = _seq;
                                                 g_seen.err = _err;
                                             },
                                             nullptr,
                                             [](Quor_inst* _object, Quor_sync_model _model, double,
                                                double _limit, const void* _buffer, Quor_pksize _size) {
                                                 g_seen.object = _object;
                                                 g_seen.model = _model;
                                                 g_seen.limit = _limit;
                                                 g_seen.data = _buffer;
                                                 g_seen.size = _size;
                                             }),
                                         quor_proxy_information_free);
    auto& proxy_info = adapter<Extern_proxy_information>(proxy_information);
    proxy_info.on_sync(on_timer, 0, 0.125, data, sizeof data);
    EXPECT_EQ(g_seen.object, proxy_information);
    EXPECT_EQ(g_seen.model, QUOR_SYNC_ON_TIMER_);
    EXPECT_EQ(g_seen.limit, 0.125);
    EXPECT_EQ(g_seen.data, data);
    EXPECT_EQ(g_seen.size, sizeof data);
    proxy_info.on_link(0xFFFF, QUOR_ERR_NONE_, 0);
    EXPECT_EQ(g_seen.seq, 0x0000FFFFu);

    // No link function, only an unlink function, to show the two are set independently.
    Quor_inst* proxy_command = h.add(quor_proxy_command_alloc(6, h.proxy, nullptr,
                                                              [](Quor_inst* _object, Quor_error _err) {
                                                                  g_seen.object = _object;
                                                                  g_seen.err = _err;
                                                              }),
                                     quor_proxy_command_free);
    adapter<Extern_proxy_command>(proxy_command).on_unlink(QUOR_ERR_SHUTDOWN_);
    EXPECT_EQ(g_seen.object, proxy_command);
    EXPECT_EQ(g_seen.err, QUOR_ERR_SHUTDOWN_);

    Quor_inst* datagram = h.add(
        quor_proxy_datagram_alloc(
            8, h.proxy,
            [](Quor_inst* _object, Quor_addr _addr, const void* _buf, Quor_pksize _size, double _elapsed) {
                g_seen.object = _object;
                g_seen.addr = _addr;
                g_seen.data = _buf;
                g_seen.size = _size;
                g_seen.time = _elapsed;
            }),
        quor_proxy_datagram_free);
    // An address built without an id reaches C with a null id, while port, buffer, size and
    // elapsed time arrive unchanged.
    adapter<Extern_proxy_datagram>(datagram).on_datagram(Address(peer.ip, peer.port), data, 2, 0.75);
    EXPECT_EQ(g_seen.object, datagram);
    EXPECT_EQ(g_seen.addr.port, peer.port);
    EXPECT_EQ(g_seen.addr.id, nullptr);
    EXPECT_EQ(g_seen.data, data);
    EXPECT_EQ(g_seen.size, 2u);
    EXPECT_EQ(g_seen.time, 0.75);
}

// History holders read and released from C, on a fresh allocator that fails the test if a
// block outlives it: reading takes no reference, freeing releases each exactly once.
class CapiHistory : public quor_test::With_memory {};

// A message as a receiver keeps it (a header block, and a data block when it has bytes), or as
// a sender does (one block carrying both references).
Token history_entry(const std::string& _bytes, bool _sent, double _limit, Clock _clock) {
    // Returned by value; the caller's holder takes over the references made here.
    Token t;
    Packet* record = nullptr;
    if (_sent) {
        // A sender's message is one block: allocated with one reference, given a second, and used
        // as both header and data, so it starts at a count of 2.
        mm_t mm = 0;
        EXPECT_EQ(eproc_alloc_data(&mm, _bytes.size()), QUOR_ERR_NONE_);
        safe_add_ref_mm(mm);
        t.header_mm = t.data_mm = mm;
        record = get_header(mm);
    } else {
        // A receiver's message has its own header block, and a data block only when there are
        // bytes.
        EXPECT_EQ(t.alloc_header(), QUOR_ERR_NONE_);
        if (!_bytes.empty()) {
            EXPECT_EQ(t.alloc_data(_bytes.size()), QUOR_ERR_NONE_);
        }
        record = t.get_header_packet();
    }
    // The clock argument is taken as nanoseconds for the packet's clock type.
    record->initialize_packet(QUOR_LOCAL_HOST_, vd_clock_t(std::chrono::nanoseconds(_clock)), _limit);
    record->initialize_header(Pksize(_bytes.size()), 1, EMsg::command_tcp, 6, 0);
    // Empty messages have no data block, so nothing is copied.
    if (!_bytes.empty()) std::memcpy(get_data(t.data_mm), _bytes.data(), _bytes.size());
    return t;
}

TEST_F(CapiHistory, EntriesReadAsHistoryReadsThemAndFreeReleasesThemOnce) {
    // Three entries, newest first: a sent message, an empty received one, and an older received
    // one with bytes.
    Letter_case_ holder = new Letter_case{{history_entry("newest", true, 0.5, 3000),
                                           history_entry("", false, 4294967295.0, 2000),
                                           history_entry("old", false, 0.25, 1000)}};
    // Block ids saved before reading, so reference counts can be checked after the holder is
    // freed.
    const mm_t sent_block = holder->token_vect[0].data_mm;
    const mm_t old_header = holder->token_vect[2].header_mm;
    const mm_t old_data = holder->token_vect[2].data_mm;
    // The sent block starts at 2, the two references from history_entry.
    ASSERT_EQ(gp_memory->get_ref(sent_block), 2u);

    // The reference History shares the copied tokens, so one more reference is added per token
    // below to balance its later release.
    History reference(new Letter_case{holder->token_vect});  // the C++ reading, for comparison
    // For the sent token header and data are the same block, so its count rises by two: 2 becomes
    // 4.
    for (const Token& t : holder->token_vect)
        safe_add_ref_token(t);
    ASSERT_EQ(quor_history_count(holder), 3u);
    // Index 3 is one past the last entry, so out-of-range reads are compared with the C++ reading
    // as well.
    for (size_t i = 0; i < 4; ++i) {
        const THistory_elem<void> e = reference[unsigned(i)];
        EXPECT_EQ(quor_history_data(holder, i), e.buffer_) << i;
        EXPECT_EQ(quor_history_data_size(holder, i), e.size) << i;
        EXPECT_EQ(quor_history_interval(holder, i), e.interval) << i;
        EXPECT_EQ(quor_history_clock(holder, i), e.clock) << i;
    }
    EXPECT_EQ(std::string(static_cast<const char*>(quor_history_data(holder, 0)), 6), "newest");
    EXPECT_EQ(quor_history_clock(holder, 0), 3000u);
    EXPECT_EQ(quor_history_interval(holder, 1), 4290772992.0);
    // The empty received entry has no data block, so its data reads as null.
    EXPECT_EQ(quor_history_data(holder, 1), nullptr);
    EXPECT_EQ(quor_history_data(holder, 3), nullptr);
    // Past the end, data reads as null and the clock as 0.
    EXPECT_EQ(quor_history_clock(holder, 3), 0u);
    // Still 4: counting and reading from C took no references.
    EXPECT_EQ(gp_memory->get_ref(sent_block), 4u);  // the reads took nothing

    // Freeing the holder releases each block once: the sent block drops from 4 to 2, each old
    // block to 1.
    quor_history_free(holder);
    EXPECT_EQ(gp_memory->get_ref(sent_block), 2u);
    EXPECT_EQ(gp_memory->get_ref(old_header), 1u);
    EXPECT_EQ(gp_memory->get_ref(old_data), 1u);
    // The reference's own references keep the old data readable after the holder is gone.
    EXPECT_EQ(std::string(static_cast<const char*>(reference[2].buffer_), 3), "old");
}

TEST(CapiHistoryNull, ANullHolderReadsAsEmpty) {
    EXPECT_EQ(quor_history_count(nullptr), 0u);
    EXPECT_EQ(quor_history_data(nullptr, 0), nullptr);
    EXPECT_EQ(quor_history_data_size(nullptr, 0), 0u);
    EXPECT_EQ(quor_history_interval(nullptr, 0), 0.0);
    EXPECT_EQ(quor_history_clock(nullptr, 0), 0u);
    // Freeing a null holder must simply return.
    quor_history_free(nullptr);
}

// A stub written against the classes answers a proxy driven through the C functions.
class Shout : public Stub_call {
public:
    // Number 7 pairs this stub with the C proxy's call interface allocated with 7 below.
    Shout() : Stub_call(7, 32) {}
    // Stops the stub before the object is destroyed, so no call arrives at an object being
    // destroyed.
    ~Shout() override { stop(); }

private:
    Error on_call(Address, const void* _in_, Pksize _in_size, void* _out_, Pksize* _out_size_, double,
                  double) override {
        // Refuses input larger than the answer room the library offers.
        if (_in_size > *_out_size_) return QUOR_ERR_TOO_BIG_SIZE_;
        for (Pksize i = 0; i < _in_size; ++i)
            static_cast<char*>(_out_)[i] = static_cast<char>(std::toupper(static_cast<const char*>(_in_)[i]));
        *_out_size_ = _in_size;
        return QUOR_ERR_NONE_;
    }
};

TEST_F(Library, ClassesAndCFunctionsWorkTogether) {
    Shout stub;
    Port port = 0;
    // An empty name and port 0; the library fills port with the port it chose.
    ASSERT_EQ(stub.start("", &port), QUOR_ERR_NONE_);
    Quor_inst* proxy = quor_proxy_alloc(nullptr, nullptr);
    Quor_inst* call = quor_proxy_call_alloc(7, proxy, nullptr);
    ASSERT_NE(call, nullptr);
    const std::string url = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(quor_proxy_start(proxy, url.c_str()), QUOR_ERR_NONE_);
    // The call is made only after the proxy reports a connection, so it is not refused for lack of
    // one.
    ASSERT_TRUE(endpoint_test::wait_until([&] { return quor_proxy_is_connected(proxy); }));

    std::string answer;
    // The C helper sends the text and collects the answer: "quiet" comes back upper-cased as
    // "QUIET".
    EXPECT_EQ(capi_call_through_c(call, "quiet", &answer), QUOR_ERR_NONE_);
    EXPECT_EQ(answer, "QUIET");
    // The dotted text parsed by the C-only helper must equal the library's local-host constant.
    EXPECT_EQ(capi_alone_inet_addr("127.0.0.1"), QUOR_LOCAL_HOST_);

    // Interface freed before its endpoint, the documented order, unlike Handles.
    quor_proxy_call_free(call);
    quor_proxy_free(proxy);
}

}  // namespace
