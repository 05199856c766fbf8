// The flat C interface of Quor36: every class of the library as functions with C linkage and
// unmangled names, all prefixed quor_, for C programs and for scripting languages that load
// lib64quor36.so through a foreign-function layer. It adds no behaviour of its own: each
// function forwards to the class member of the same name (quor_call.hh, quor_event.hh, ...),
// whose header says in full what it returns on each failure, whether it blocks and who owns
// the buffers; what this header adds is the C side of it. This header stands alone (C11 or
// C++17) and may be included together with <Quor36/quor.hh>.
//
// Handles. quor_*_alloc creates one object and returns a Quor_inst* handle to it; the caller
// owns it until it hands it to the matching quor_*_free (free(NULL) does nothing). The library
// never frees a handle by itself. An interface handle (call, signal, event, ...) is built on an
// endpoint handle (quor_proxy_alloc, quor_stub_alloc) and works on that endpoint; freeing an
// interface stops its endpoint, as an interface object built on a given endpoint does in C++.
// Handles may be freed in any order: an endpoint freed while interfaces are still built on it
// is stopped at once, accepted by no function any more, and its memory is reclaimed when its
// last interface is freed (its interfaces keep working against a stopped endpoint: their
// requests fail with QUOR_ERR_IS_NOT_CREATED_).
//
// Wrong handles. A null handle or a handle of another kind (a stub handle given to a proxy
// function, a call handle given to a signal function, an endpoint handle already freed while
// its interfaces live) is refused without touching anything: functions that return an error
// return QUOR_ERR_NULL_RETURN_OBJECT_, those that return a pointer return NULL, a bool false, a
// number 0; void functions do nothing; an await with a refused handle still consumes its
// promise. A handle that has been freed outright (its memory returned) cannot be recognised: a
// function given one has undefined behaviour, as with any freed pointer in C.
//
// Callbacks. Each alloc takes the C functions that receive the object's notifications; each
// receives the object's own handle first. A NULL function pointer means the default behaviour
// of that notification: it is ignored, a link request is accepted, and a call or callback is
// answered with success and no bytes. Callbacks run on the library's listener threads (the
// _thread_count of quor_initialize; there is no C function to pump messages on an application
// thread), several at once, without any library lock held: a callback may call any function
// of this header, also free its own handle (but not that of an event, command or information
// interface from inside one of its own callbacks). Callbacks must return normally (no longjmp,
// no C++ exception).
//
// Errors. Every fallible function returns a Quor_error: 0 for success, the library's codes
// otherwise (QUOR_ERR_..._, listed below for C; quor_get_err_str names them). No C++ exception
// leaves a function of this header: where the library runs out of process memory the function
// returns QUOR_ERR_EMPTY_PROCESS_MEMORY_ (an alloc returns NULL, a promise function NULL).
//
// Sequence numbers. A delegated request stores its message number in *_seq_ as a Quor_seq: the
// 16-bit number zero-extended (its upper 16 bits are 0 whatever the variable held before); the
// matching return callback later receives the same value.
//
// Order of use: quor_initialize, endpoint alloc, interface allocs on it, quor_*_start, traffic,
// quor_*_stop, interface frees, endpoint free, quor_finalize.
//
// Thread safety: every function may be called from any thread, as its C++ member may; one
// handle may be used by several threads at once, but must not be freed while another thread
// still uses it. quor_initialize and quor_finalize are called once each, from one thread.
#ifndef QUOR36_QUOR_H
#define QUOR36_QUOR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <Quor36/quor_counters.h>

// The library's export mark, the same as in quor_export.hh (defined alike in both, so either
// header may come first).
#ifndef QUOR36_API
#if defined(_WIN32)
#if defined(QUOR36_STATIC)
#define QUOR36_API
#elif defined(QUOR36_BUILDING_LIBRARY)
#define QUOR36_API __declspec(dllexport)
#else
#define QUOR36_API __declspec(dllimport)
#endif
#else
#define QUOR36_API __attribute__((visibility("default")))
#endif
#endif

// C++ callers see that no function of this header throws.
#ifdef __cplusplus
#define QUOR36_NOTHROW noexcept
#else
#define QUOR36_NOTHROW
#endif

// ---- Types ----------------------------------------------------------------------------------
// Every C-side name carries the prefix Quor_, so that a C++ file may include this header and
// <Quor36/quor.hh> together. The types agree in width and layout with the library's own
// (Quor_addr with Address, Quor_msg_addr with Msg_addr, and so on). C programs also get the
// library's names as aliases (Error, Address, ...), unless they define
// QUOR36_C_NO_LIBRARY_NAMES before including this header.

typedef int Quor_inst;       // opaque: only Quor_inst* handles are ever held, never dereferenced
typedef uint32_t Quor_ip;    // IPv4 address in network byte order (127.0.0.1 is 0x0100007F on x86)
typedef uint16_t Quor_port;  // host byte order
typedef uint16_t Quor_code;  // message code of an interface
typedef uint16_t Quor_msg_num;
typedef uint32_t Quor_seq;  // a message number, zero-extended
typedef uint32_t Quor_pksize;
typedef uint8_t Quor_sync_model;
typedef uint8_t Quor_transaction;
typedef int32_t Quor_error;
typedef Quor_error Quor_err;

// An endpoint address. id is borrowed: it stays valid only as long as the library says for the
// call that produced it (a callback's address: during the callback).
typedef struct Quor_addr {
    Quor_ip ip;
    Quor_port port;
    const char* id;
} Quor_addr;

// Names one method for the processing modes: the port of a local stub or proxy, the message
// code and the interaction kind (QUOR_TRANSACTION_..._).
typedef struct Quor_msg_addr {
    Quor_port port;
    Quor_code code;
    Quor_transaction transaction;
} Quor_msg_addr;

// A pending asynchronous request, and a holder of history entries; both opaque. In C++ they are
// the library's own Promise_ and Letter_case_.
#ifdef __cplusplus
namespace Quor36 {
class Promise;
struct Letter_case;
}  // namespace Quor36
typedef Quor36::Promise* Quor_promise_;
typedef Quor36::Letter_case* Quor_letter_case_;
#else
typedef struct Quor_promise Quor_promise;
typedef Quor_promise* Quor_promise_;
typedef struct Quor_letter_case Quor_letter_case;
typedef Quor_letter_case* Quor_letter_case_;
#endif

enum { QUOR_SYNC_ON_POST_ = 0, QUOR_SYNC_ON_TIMER_ = 1 };  // values of Quor_sync_model

// The error codes; the same table as quor_error.hh (the library checks at build time that the
// two agree).
#define QUOR36_C_ERROR_TABLE(X)                    \
    X(QUOR_ERR_NONE_, 0x00000000)                  \
    X(QUOR_ERR_ALREADY_USED_NAME_, 0x80000001)     \
    X(QUOR_ERR_OBJECT_IS_NOT_EXIST_, 0x80000002)   \
    X(QUOR_ERR_NOT_SUPPORT_CODE_, 0x80000003)      \
    X(QUOR_ERR_NOT_IMPLEMENT_, 0x80000004)         \
    X(QUOR_ERR_REMOTE_TIMEOUT_, 0x80000005)        \
    X(QUOR_ERR_BUSY_, 0x80000006)                  \
    X(QUOR_ERR_SHUTDOWN_, 0x80000007)              \
    X(QUOR_ERR_LOCAL_TIMEOUT_, 0xC0000000)         \
    X(QUOR_ERR_NOT_CONNECTED_TCP_, 0xC0000001)     \
    X(QUOR_ERR_BOUNDOUT_BUFFER_, 0xC0000002)       \
    X(QUOR_ERR_BUSY_LOCALHOST_, 0xC0000003)        \
    X(QUOR_ERR_TOO_BIG_SIZE_, 0xC0000004)          \
    X(QUOR_ERR_IS_NOT_CREATED_, 0xC0000005)        \
    X(QUOR_ERR_NULL_RETURN_OBJECT_, 0xC0000006)    \
    X(QUOR_ERR_ALREADY_CONNECTED_, 0xC0000007)     \
    X(QUOR_ERR_ALREADY_CREATED_, 0xC0000008)       \
    X(QUOR_ERR_DISCONNECTED_TCP_, 0xC0000009)      \
    X(QUOR_ERR_DURTY_MEMORY_, 0xC000000A)          \
    X(QUOR_ERR_OVERLAPED_PACKET_, 0xC000000B)      \
    X(QUOR_ERR_DONT_GET_, 0xD0000000)              \
    X(QUOR_ERR_EMPTY_QUOR_MEMORY_, 0xD0000001)     \
    X(QUOR_ERR_EMPTY_PROCESS_MEMORY_, 0xD0000002)  \
    X(QUOR_ERR_NOT_EXIST_SYNC_DATA_, 0xD0000003)   \
    X(QUOR_ERR_EMPTY_HISTORY_, 0xD0000004)         \
    X(QUOR_ERR_ALREADY_USED_ADDR_, 0xD0000005)     \
    X(QUOR_ERR_NOT_INITIALIZE_, 0xD0000006)        \
    X(QUOR_ERR_UNUSED_DYNAMIC_BUFFER_, 0xD0000007) \
    X(QUOR_ERR_NOT_QUOR35_PROTOCOL_, 0xD0000008)   \
    X(QUOR_ERR_UNKNOWN_, 0xFFFFFFFF)

// C++ has these constants (and the library's names below) in namespace Quor36 already.
#ifndef __cplusplus
#define QUOR36_C_ERROR_ENUMERATOR(name, value) name = (int)value##u,
enum Quor_error_code { QUOR36_C_ERROR_TABLE(QUOR36_C_ERROR_ENUMERATOR) };
#undef QUOR36_C_ERROR_ENUMERATOR

enum Quor_transaction_kind {
    QUOR_TRANSACTION_OBJECT_ = 0,
    QUOR_TRANSACTION_CALL_ = 1,
    QUOR_TRANSACTION_SIGNAL_ = 2,
    QUOR_TRANSACTION_EVENT_ = 3,
    QUOR_TRANSACTION_COMMAND_ = 4,
    QUOR_TRANSACTION_INFORMATION_ = 5,
    QUOR_TRANSACTION_DATAGRAM_ = 6,
    QUOR_TRANSACTION_CALLBACK_ = 7,
    QUOR_TRANSACTION_SIGNALBACK_ = 8
};

#define QUOR_LOCAL_HOST_ ((Quor_ip)0x0100007Fu)
#define QUOR_BROADCAST_IP_ ((Quor_ip)0xFFFFFFFFu)
#define QUOR_NAME_PORT_ ((Quor_port)9845u)

#ifndef QUOR36_C_NO_LIBRARY_NAMES
typedef Quor_error Error;
typedef Quor_pksize Pksize;
typedef Quor_port Port;
typedef Quor_ip IP;
typedef Quor_addr Address;
typedef Quor_msg_addr Msg_addr;
typedef Quor_msg_num Msg_num;
typedef Quor_sync_model Sync_model;
typedef Quor_promise_ Promise_;
typedef Quor_letter_case_ Letter_case_;
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- Callback types -------------------------------------------------------------------------
// Each receives the handle of the object it belongs to first; the rest follows the library's
// notification (the header of its class says when it runs and what it receives). Buffers handed
// to a callback belong to the library and are valid only during the call.

// Proxy endpoint (quor_proxy.hh: Proxy::on_connect, on_disconnect).
typedef void on_quor_proxy_connect_ft(Quor_inst* _object_);
typedef void on_quor_proxy_disconnect_ft(Quor_inst* _object_);
// Proxy call (quor_call.hh: Proxy_call::on_return).
typedef void on_quor_proxy_call_return_ft(Quor_inst* _object_, Quor_seq _seq, Quor_error _err,
                                          const void* _ret_data_, Quor_pksize _ret_size, double _elapsed);
// Proxy callback (quor_callback.hh: Proxy_callback::on_callback, on_callback_cancel). Write at
// most *_out_buf_size_ bytes to _out_buf_ and set *_out_buf_size_ to the count; return 0 to send
// them, or an error to send instead.
typedef Quor_error on_quor_proxy_callback_ft(Quor_inst* _object_, const void* _in_buf_,
                                             Quor_pksize _in_buf_size, void* _out_buf_,
                                             Quor_pksize* _out_buf_size_, double _elapsed, double _limit);
typedef void on_quor_proxy_callback_cancel_ft(Quor_inst* _object_, Quor_error _error);
// Proxy event (quor_event.hh: Proxy_event::on_link, on_unlink, on_event).
typedef void on_quor_proxy_event_link_ft(Quor_inst* _object_, Quor_seq _seq, Quor_error _err, double _time);
typedef void on_quor_proxy_event_unlink_ft(Quor_inst* _object_, Quor_error _err);
typedef void on_quor_proxy_event_ft(Quor_inst* _object_, const void* _event_data_, Quor_pksize _event_size,
                                    double _elapsed);
// Proxy signal (quor_signal.hh: Proxy_signal::on_return).
typedef void on_quor_proxy_signal_return_ft(Quor_inst* _object_, Quor_seq _seq, Quor_error _err,
                                            double _elapsed);
// Proxy signalback (quor_signalback.hh: Proxy_signalback::on_signalback, on_signalback_cancel).
typedef void on_quor_proxy_signalback_ft(Quor_inst* _object_, const void* _buf_, Quor_pksize _buf_size,
                                         double _elapsed);
typedef void on_quor_proxy_signalback_cancel_ft(Quor_inst* _object_, Quor_error _error);
// Proxy command (quor_command.hh: Proxy_command::on_link, on_unlink).
typedef void on_quor_proxy_command_link_ft(Quor_inst* _object_, Quor_seq _seq, Quor_error _err, double _time);
typedef void on_quor_proxy_command_unlink_ft(Quor_inst* _object_, Quor_error _err);
// Proxy information (quor_information.hh: Proxy_information::on_link, on_unlink, on_sync).
// _buffer_ is NULL when _size is 0; it is valid only during the call, and read-only.
typedef void on_quor_proxy_information_link_ft(Quor_inst* _object_, Quor_seq _seq, Quor_error _err,
                                               double _time);
typedef void on_quor_proxy_information_unlink_ft(Quor_inst* _object_, Quor_error _err);
typedef void on_quor_proxy_information_sync_ft(Quor_inst* _object_, Quor_sync_model _sync_model,
                                               double _elapsed, double _limit, const void* _buffer_,
                                               Quor_pksize _size);
// Proxy datagram (quor_datagram.hh: Proxy_datagram::on_datagram). _stub_addr carries no name.
typedef void on_quor_proxy_datagram_cast_ft(Quor_inst* _object_, Quor_addr _stub_addr, const void* _buf_,
                                            Quor_pksize _size, double _elapsed);

// Stub endpoint (quor_stub.hh: Stub::on_connect, on_disconnect).
typedef void on_quor_stub_connect_ft(Quor_inst* _object_, Quor_addr _proxy_addr);
typedef void on_quor_stub_disconnect_ft(Quor_inst* _object_, Quor_addr _proxy_addr);
// Stub call (quor_call.hh: Stub_call::on_call, on_call_cancel); answers as
// on_quor_proxy_callback_ft does.
typedef Quor_error on_quor_stub_call_ft(Quor_inst* _object_, Quor_addr _proxy_addr, const void* _in_buf_,
                                        Quor_pksize _in_buf_size, void* _out_buf_,
                                        Quor_pksize* _out_buf_size_, double _elapsed, double _limit);
typedef void on_quor_stub_call_cancel_ft(Quor_inst* _object_, Quor_addr _proxy_addr, Quor_error _error);
// Stub callback (quor_callback.hh: Stub_callback::on_return).
typedef void on_quor_stub_callback_return_ft(Quor_inst* _object_, Quor_seq _seq, Quor_addr _proxy_addr,
                                             Quor_error _err, const void* _ret_data_, Quor_pksize _ret_size,
                                             double _elapsed);
// Stub event (quor_event.hh: Stub_event::on_link, on_unlink). Return 0 to accept the link.
typedef Quor_error on_quor_stub_event_link_ft(Quor_inst* _object_, Quor_addr _proxy_addr, double _elapsed,
                                              double _limit);
typedef void on_quor_stub_event_unlink_ft(Quor_inst* _object_, Quor_addr _proxy_addr, Quor_error _err);
// Stub signal (quor_signal.hh: Stub_signal::on_signal, on_signal_cancel).
typedef void on_quor_stub_signal_ft(Quor_inst* _object_, Quor_addr _proxy_addr, const void* _buf_,
                                    Quor_pksize _buf_size, double _elapsed);
typedef void on_quor_stub_signal_cancel_ft(Quor_inst* _object_, Quor_addr _proxy_addr, Quor_error _error);
// Stub signalback (quor_signalback.hh: Stub_signalback::on_return).
typedef void on_quor_stub_signalback_return_ft(Quor_inst* _object_, Quor_seq _seq, Quor_addr _proxy_addr,
                                               Quor_error _err, double _elapsed);
// Stub command (quor_command.hh: Stub_command::on_sync, on_link, on_unlink). Return 0 from the
// link callback to accept the link. _buffer_ as for on_quor_proxy_information_sync_ft.
typedef void on_quor_stub_command_sync_ft(Quor_inst* _object_, Quor_addr _proxy_addr,
                                          Quor_sync_model _sync_model, double _elapsed, double _limit,
                                          const void* _buffer_, Quor_pksize _size);
typedef Quor_error on_quor_stub_command_link_ft(Quor_inst* _object_, Quor_addr _proxy_addr, double _elapsed,
                                                double _limit);
typedef void on_quor_stub_command_unlink_ft(Quor_inst* _object_, Quor_addr _proxy_addr, Quor_error _err);
// Stub information (quor_information.hh: Stub_information::on_link, on_unlink). Return 0 from
// the link callback to accept the link.
typedef Quor_error on_quor_stub_information_link_ft(Quor_inst* _object_, Quor_addr _proxy_addr,
                                                    bool _reliability, double _elapsed, double _limit);
typedef void on_quor_stub_information_unlink_ft(Quor_inst* _object_, Quor_addr _proxy_addr, Quor_error _err);

// ---- Proxy endpoint (quor_proxy.hh) ---------------------------------------------------------

// A proxy that is not started. NULL when process memory runs out.
QUOR36_API Quor_inst* quor_proxy_alloc(on_quor_proxy_connect_ft* _on_connect_,
                                       on_quor_proxy_disconnect_ft* _on_disconnect_) QUOR36_NOTHROW;
// Stops the proxy (as Proxy::stop: blocks until its callbacks running on other threads have
// returned) and frees it, or, while interfaces are built on it, leaves it stopped until the
// last of them is freed.
QUOR36_API void quor_proxy_free(Quor_inst* _object_) QUOR36_NOTHROW;
// Proxy::start, Proxy::stop, is_connected, is_started.
QUOR36_API Quor_error quor_proxy_start(Quor_inst* _object_, const char* _url_) QUOR36_NOTHROW;
QUOR36_API Quor_error quor_proxy_stop(Quor_inst* _object_) QUOR36_NOTHROW;
QUOR36_API bool quor_proxy_is_connected(Quor_inst* _object_) QUOR36_NOTHROW;
QUOR36_API bool quor_proxy_is_started(Quor_inst* _object_) QUOR36_NOTHROW;
// Proxy::get_address. Either output may be NULL.
QUOR36_API Quor_error quor_proxy_get_address(Quor_inst* _object_, Quor_addr* _proxy_addr_,
                                             Quor_addr* _stub_addr_) QUOR36_NOTHROW;

// ---- Proxy call (quor_call.hh) --------------------------------------------------------------
// The blocking call is quor_proxy_call_await_return(h, quor_proxy_call_async_call(h, ...), ...).

QUOR36_API Quor_inst* quor_proxy_call_alloc(Quor_code _code, Quor_inst* _object_,
                                            on_quor_proxy_call_return_ft* _on_return_) QUOR36_NOTHROW;
QUOR36_API void quor_proxy_call_free(Quor_inst* _object_) QUOR36_NOTHROW;
// Proxy_call::delegate_call; the number goes to *_seq_ (may be NULL). On failure *_seq_ holds
// the number the request took, or 0 if it took none; no return callback follows.
QUOR36_API Quor_error quor_proxy_call_delegate_call(Quor_inst* _object_, Quor_seq* _seq_,
                                                    const void* _call_data_, Quor_pksize _call_size,
                                                    double _limit) QUOR36_NOTHROW;
// Proxy_call::async_call: a promise to await exactly once, never NULL for a valid handle.
QUOR36_API Quor_promise_ quor_proxy_call_async_call(Quor_inst* _object_, const void* _call_data_,
                                                    Quor_pksize _call_size, double _limit) QUOR36_NOTHROW;
// Proxy_call::await_return: blocks; *_size_ is the capacity of _return_data_ on entry and the
// answer's size on exit; consumes the promise.
QUOR36_API Quor_error quor_proxy_call_await_return(Quor_inst* _object_, Quor_promise_ _promise_,
                                                   void* _return_data_, Quor_pksize* _size_,
                                                   double* _time_) QUOR36_NOTHROW;
QUOR36_API void quor_proxy_call_cancel(Quor_inst* _object_, Quor_error _error) QUOR36_NOTHROW;

// ---- Proxy callback (quor_callback.hh) ------------------------------------------------------

// _max_return_size is the capacity of the answer buffer handed to the callback.
QUOR36_API Quor_inst* quor_proxy_callback_alloc(Quor_code _code, Quor_pksize _max_return_size,
                                                Quor_inst* _object_, on_quor_proxy_callback_ft* _on_callback_,
                                                on_quor_proxy_callback_cancel_ft* _on_callback_cancel_)
    QUOR36_NOTHROW;
QUOR36_API void quor_proxy_callback_free(Quor_inst* _object_) QUOR36_NOTHROW;

// ---- Proxy command (quor_command.hh) --------------------------------------------------------
// The link functions are those of the proxy event. Lending: quor_proxy_command_get lends a
// buffer to the calling thread, which fills it and then calls exactly one of
// quor_proxy_command_post or quor_proxy_command_cancel on the same thread; after the post the
// buffer belongs to the library. Do not free a command handle from inside one of its own
// callbacks, and free it (or choose on_post) before quor_finalize while its model is on_timer.

QUOR36_API Quor_inst* quor_proxy_command_alloc(Quor_code _code, Quor_inst* _object_,
                                               on_quor_proxy_command_link_ft* _on_link_,
                                               on_quor_proxy_command_unlink_ft* _on_unlink_) QUOR36_NOTHROW;
QUOR36_API void quor_proxy_command_free(Quor_inst* _object_) QUOR36_NOTHROW;
QUOR36_API bool quor_proxy_command_is_linked(Quor_inst* _object_) QUOR36_NOTHROW;
// As quor_proxy_event_delegate_link.
QUOR36_API Quor_error quor_proxy_command_delegate_link(Quor_inst* _object_, Quor_msg_num* _msg_num_,
                                                       double _limit) QUOR36_NOTHROW;
QUOR36_API Quor_promise_ quor_proxy_command_async_link(Quor_inst* _object_, double _limit) QUOR36_NOTHROW;
// Blocks; consumes the promise.
QUOR36_API Quor_error quor_proxy_command_await_link_return(Quor_inst* _object_, Quor_promise_ _promise_,
                                                           double* _time_) QUOR36_NOTHROW;
QUOR36_API void quor_proxy_command_unlink(Quor_inst* _object_) QUOR36_NOTHROW;
// Proxy_command::set_sync_model; _sync_model is QUOR_SYNC_ON_POST_ or QUOR_SYNC_ON_TIMER_ (any
// other value changes nothing, as on_timer with an interval that is not a positive number).
QUOR36_API void quor_proxy_command_set_sync_model(Quor_inst* _object_, bool _reliability,
                                                  Quor_sync_model _sync_model,
                                                  double _interval) QUOR36_NOTHROW;
// Proxy_command::get: NULL also for a refused handle. Waits while another thread holds a buffer.
QUOR36_API void* quor_proxy_command_get(Quor_inst* _object_, Quor_pksize _size) QUOR36_NOTHROW;
QUOR36_API void quor_proxy_command_cancel(Quor_inst* _object_) QUOR36_NOTHROW;
QUOR36_API Quor_error quor_proxy_command_post(Quor_inst* _object_, Quor_pksize _size) QUOR36_NOTHROW;
// get, copy, post in one call.
QUOR36_API Quor_error quor_proxy_command_write(Quor_inst* _object_, const void* _data_,
                                               Quor_pksize _size) QUOR36_NOTHROW;
// The newest _size commands sent, for the quor_history_ functions (below); NULL only for a
// refused handle.
QUOR36_API Quor_letter_case_ quor_proxy_command_see_history(Quor_inst* _object_, size_t _size) QUOR36_NOTHROW;
QUOR36_API void quor_proxy_command_set_history_size(Quor_inst* _object_, size_t _history_size) QUOR36_NOTHROW;
// Copies the newest command sent: *_size_ is the capacity of _data_ on entry and, when the
// command is smaller, its size on exit.
QUOR36_API Quor_error quor_proxy_command_read(Quor_inst* _object_, void* _data_,
                                              Quor_pksize* _size_) QUOR36_NOTHROW;

// ---- Proxy datagram (quor_datagram.hh) ------------------------------------------------------
// Receives the datagrams of its code that the proxy's stub casts or broadcasts.

QUOR36_API Quor_inst* quor_proxy_datagram_alloc(Quor_code _code, Quor_inst* _object_,
                                                on_quor_proxy_datagram_cast_ft* _on_datagram_) QUOR36_NOTHROW;
QUOR36_API void quor_proxy_datagram_free(Quor_inst* _object_) QUOR36_NOTHROW;

// ---- Proxy event (quor_event.hh) ------------------------------------------------------------
// Do not free an event handle from inside one of its own callbacks.

QUOR36_API Quor_inst* quor_proxy_event_alloc(Quor_code _code, Quor_inst* _object_,
                                             on_quor_proxy_event_link_ft* _on_link_,
                                             on_quor_proxy_event_unlink_ft* _on_unlink_,
                                             on_quor_proxy_event_ft* _on_event_) QUOR36_NOTHROW;
QUOR36_API void quor_proxy_event_free(Quor_inst* _object_) QUOR36_NOTHROW;
QUOR36_API bool quor_proxy_event_is_linked(Quor_inst* _object_) QUOR36_NOTHROW;
// Proxy_event::delegate_link: the number goes to *_msg_num_ (may be NULL) in 16 bits; the link
// callback receives it zero-extended.
QUOR36_API Quor_error quor_proxy_event_delegate_link(Quor_inst* _object_, Quor_msg_num* _msg_num_,
                                                     double _limit) QUOR36_NOTHROW;
QUOR36_API Quor_promise_ quor_proxy_event_async_link(Quor_inst* _object_, double _limit) QUOR36_NOTHROW;
// Proxy_event::await_link_return: blocks; consumes the promise.
QUOR36_API Quor_error quor_proxy_event_await_link_return(Quor_inst* _object_, Quor_promise_ _promise_,
                                                         double* _time_) QUOR36_NOTHROW;
QUOR36_API void quor_proxy_event_unlink(Quor_inst* _object_) QUOR36_NOTHROW;

// ---- Proxy information (quor_information.hh) ------------------------------------------------
// The link functions are those of the proxy event. Do not free an information handle from
// inside one of its own callbacks.

QUOR36_API Quor_inst* quor_proxy_information_alloc(
    Quor_code _code, Quor_inst* _object_, on_quor_proxy_information_link_ft* _on_link_,
    on_quor_proxy_information_unlink_ft* _on_unlink_,
    on_quor_proxy_information_sync_ft* _on_sync_) QUOR36_NOTHROW;
QUOR36_API void quor_proxy_information_free(Quor_inst* _object_) QUOR36_NOTHROW;
QUOR36_API bool quor_proxy_information_is_linked(Quor_inst* _object_) QUOR36_NOTHROW;
// As quor_proxy_event_delegate_link; always a link over the proxy's connection.
QUOR36_API Quor_error quor_proxy_information_delegate_link(Quor_inst* _object_, Quor_msg_num* _msg_num_,
                                                           double _limit) QUOR36_NOTHROW;
// Proxy_information::async_link: _reliability true links over the proxy's connection; false
// links by source-specific multicast (a join the system refuses makes the awaited result
// QUOR_ERR_NOT_IMPLEMENT_: link over the connection instead; see quor_information.hh).
QUOR36_API Quor_promise_ quor_proxy_information_async_link(Quor_inst* _object_, bool _reliability,
                                                           double _limit) QUOR36_NOTHROW;
// Blocks; consumes the promise.
QUOR36_API Quor_error quor_proxy_information_await_link_return(Quor_inst* _object_, Quor_promise_ _promise_,
                                                               double* _time_) QUOR36_NOTHROW;
QUOR36_API void quor_proxy_information_unlink(Quor_inst* _object_) QUOR36_NOTHROW;
QUOR36_API void quor_proxy_information_set_sync(Quor_inst* _object_, bool _use_on_sync) QUOR36_NOTHROW;
// The newest _size informations received during the standing link, for the quor_history_
// functions (below); NULL when the proxy is not started or not linked, or the handle refused.
QUOR36_API Quor_letter_case_ quor_proxy_information_see_history(Quor_inst* _object_,
                                                                size_t _size) QUOR36_NOTHROW;
QUOR36_API void quor_proxy_information_set_history_size(Quor_inst* _object_,
                                                        size_t _history_size) QUOR36_NOTHROW;
// As quor_proxy_command_read, for the newest information received.
QUOR36_API Quor_error quor_proxy_information_read(Quor_inst* _object_, void* _data_,
                                                  Quor_pksize* _size_) QUOR36_NOTHROW;

// ---- Proxy signal (quor_signal.hh) ----------------------------------------------------------

QUOR36_API Quor_inst* quor_proxy_signal_alloc(Quor_code _code, Quor_inst* _object_,
                                              on_quor_proxy_signal_return_ft* _on_return_) QUOR36_NOTHROW;
QUOR36_API void quor_proxy_signal_free(Quor_inst* _object_) QUOR36_NOTHROW;
// Proxy_signal::signal: blocks until the stub's verdict or the limit.
QUOR36_API Quor_error quor_proxy_signal_signal(Quor_inst* _object_, const void* _signal_data_,
                                               const Quor_pksize _signal_size, double _limit,
                                               double* _time_) QUOR36_NOTHROW;
// Proxy_signal::delegate_signal; *_seq_ as for quor_proxy_call_delegate_call.
QUOR36_API Quor_error quor_proxy_signal_delegate_signal(Quor_inst* _object_, Quor_seq* _seq_,
                                                        const void* _sig_data_, Quor_pksize _sig_size,
                                                        double _limit) QUOR36_NOTHROW;
QUOR36_API Quor_promise_ quor_proxy_signal_async_signal(Quor_inst* _object_, const void* _signal_data_,
                                                        Quor_pksize _call_size, double _limit) QUOR36_NOTHROW;
// Proxy_signal::await_return: blocks; consumes the promise.
QUOR36_API Quor_error quor_proxy_signal_await_return(Quor_inst* _object_, Quor_promise_ _ret_promise,
                                                     double* _time_) QUOR36_NOTHROW;
QUOR36_API void quor_proxy_signal_cancel(Quor_inst* _object_, Quor_error _error) QUOR36_NOTHROW;

// ---- Proxy signalback (quor_signalback.hh) --------------------------------------------------
// Every signalback is accepted (there is no check function in C).

QUOR36_API Quor_inst* quor_proxy_signalback_alloc(
    Quor_code _code, Quor_inst* _object, on_quor_proxy_signalback_ft* _on_signalback_,
    on_quor_proxy_signalback_cancel_ft* _on_signalback_cancel_) QUOR36_NOTHROW;
QUOR36_API void quor_proxy_signalback_free(Quor_inst* _object_) QUOR36_NOTHROW;

// ---- Stub endpoint (quor_stub.hh) -----------------------------------------------------------

// A stub that is not started. NULL when process memory runs out.
QUOR36_API Quor_inst* quor_stub_alloc(on_quor_stub_connect_ft* _on_connect_,
                                      on_quor_stub_disconnect_ft* _on_disconnect_) QUOR36_NOTHROW;
// As quor_proxy_free.
QUOR36_API void quor_stub_free(Quor_inst* _object_) QUOR36_NOTHROW;
// Stub::start: *_port_ is the port to use (0: a free one), written back. _port_ may be NULL
// (then a free port, not reported).
QUOR36_API Quor_error quor_stub_start(Quor_inst* _object_, const char* _name_,
                                      Quor_port* _port_) QUOR36_NOTHROW;
// Stub::stop, is_started.
QUOR36_API Quor_error quor_stub_stop(Quor_inst* _object_) QUOR36_NOTHROW;
QUOR36_API bool quor_stub_is_started(Quor_inst* _object_) QUOR36_NOTHROW;
// Stub::set_allowed_peers: _networks_ "10.1.0.0/16, 192.168.7.0/24" (NULL or "": the process's
// list).
QUOR36_API Quor_error quor_stub_set_allowed_peers(Quor_inst* _object_, const char* _networks_) QUOR36_NOTHROW;

// ---- Stub call (quor_call.hh) ---------------------------------------------------------------

// _max_return_size is the capacity of the answer buffer handed to the callback.
QUOR36_API Quor_inst* quor_stub_call_alloc(Quor_code _code, Quor_pksize _max_return_size, Quor_inst* _object_,
                                           on_quor_stub_call_ft* _on_call_,
                                           on_quor_stub_call_cancel_ft* _on_call_cancel_) QUOR36_NOTHROW;
QUOR36_API void quor_stub_call_free(Quor_inst* _object_) QUOR36_NOTHROW;

// ---- Stub callback (quor_callback.hh) -------------------------------------------------------
// A proxy is named by the address its stub's connect callback reported, or by its name (id).

QUOR36_API Quor_inst* quor_stub_callback_alloc(Quor_code _code, Quor_inst* _object_,
                                               on_quor_stub_callback_return_ft* _on_return_) QUOR36_NOTHROW;
QUOR36_API void quor_stub_callback_free(Quor_inst* _object_) QUOR36_NOTHROW;
// Stub_callback::delegate_callback; *_seq_ as for quor_proxy_call_delegate_call.
QUOR36_API Quor_error quor_stub_callback_delegate_callback(Quor_inst* _object_, Quor_seq* _seq_,
                                                           Quor_addr _proxy_addr, const void* _callback_data_,
                                                           Quor_pksize _callback_size,
                                                           double _limit) QUOR36_NOTHROW;
QUOR36_API Quor_promise_ quor_stub_callback_async_callback(Quor_inst* _object_, Quor_addr _proxy_addr,
                                                           const void* _callback_data_,
                                                           Quor_pksize _callback_size,
                                                           double _limit) QUOR36_NOTHROW;
// Stub_callback::await_return: blocks; buffer rules as quor_proxy_call_await_return.
QUOR36_API Quor_error quor_stub_callback_await_return(Quor_inst* _object_, Quor_promise_ _promise_,
                                                      void* _return_data_, Quor_pksize* _size_,
                                                      double* _time_) QUOR36_NOTHROW;
QUOR36_API void quor_stub_callback_cancel(Quor_inst* _object_, Quor_addr _proxy_addr,
                                          Quor_error _error) QUOR36_NOTHROW;

// ---- Stub command (quor_command.hh) ---------------------------------------------------------
// A proxy is named as for the stub callback: by the address the link callback reported, or by
// its name (id). Do not free a command handle from inside one of its own callbacks.

QUOR36_API Quor_inst* quor_stub_command_alloc(
    Quor_code _code, Quor_inst* _object, on_quor_stub_command_sync_ft* _on_command_sync_,
    on_quor_stub_command_link_ft* _on_command_link_,
    on_quor_stub_command_unlink_ft* _on_command_unlink_) QUOR36_NOTHROW;
QUOR36_API void quor_stub_command_free(Quor_inst* _object_) QUOR36_NOTHROW;
QUOR36_API void quor_stub_command_unlink(Quor_inst* _object_, Quor_addr _proxy_addr) QUOR36_NOTHROW;
QUOR36_API void quor_stub_command_unlink_all_proxy(Quor_inst* _object_) QUOR36_NOTHROW;
QUOR36_API void quor_stub_command_set_sync(Quor_inst* _object_, bool _use_on_sync) QUOR36_NOTHROW;
// The newest _size commands received from one proxy, for the quor_history_ functions (below);
// NULL when the stub is not started or the handle refused, empty when that proxy is not linked.
QUOR36_API Quor_letter_case_ quor_stub_command_see_history(Quor_inst* _object_, Quor_addr _proxy_addr,
                                                           size_t _size) QUOR36_NOTHROW;
QUOR36_API void quor_stub_command_set_history_size(Quor_inst* _object_, size_t _history_size) QUOR36_NOTHROW;
// As quor_proxy_command_read, for the newest command received from one proxy.
QUOR36_API Quor_error quor_stub_command_read(Quor_inst* _object_, Quor_addr _proxy_addr, void* _data_,
                                             Quor_pksize* _size_) QUOR36_NOTHROW;

// ---- Stub datagram (quor_datagram.hh) -------------------------------------------------------

QUOR36_API Quor_inst* quor_stub_datagram_alloc(Quor_code _code, Quor_inst* _object) QUOR36_NOTHROW;
QUOR36_API void quor_stub_datagram_free(Quor_inst* _object_) QUOR36_NOTHROW;
// Stub_datagram::broadcast, Stub_datagram::cast: one datagram of at most 65000 bytes, copied
// before the call returns; does not block.
QUOR36_API Quor_error quor_stub_datagram_broadcast(Quor_inst* _object_, const void* _data_,
                                                   Quor_pksize _size) QUOR36_NOTHROW;
QUOR36_API Quor_error quor_stub_datagram_cast(Quor_inst* _object_, Quor_ip _ip, const void* _data_,
                                              Quor_pksize _size) QUOR36_NOTHROW;

// ---- Stub event (quor_event.hh) -------------------------------------------------------------
// Do not free an event handle from inside one of its own callbacks.

QUOR36_API Quor_inst* quor_stub_event_alloc(Quor_code _code, Quor_inst* _object,
                                            on_quor_stub_event_link_ft* _on_event_link_,
                                            on_quor_stub_event_unlink_ft* _on_event_unlink_) QUOR36_NOTHROW;
QUOR36_API void quor_stub_event_free(Quor_inst* _object_) QUOR36_NOTHROW;
QUOR36_API void quor_stub_event_unlink(Quor_inst* _object_, Quor_addr _proxy_addr) QUOR36_NOTHROW;
QUOR36_API void quor_stub_event_unlink_all_proxy(Quor_inst* _object_) QUOR36_NOTHROW;
// Stub_event::notify: the bytes are copied before it returns.
QUOR36_API Quor_error quor_stub_event_notify(Quor_inst* _object_, const void* _buffer_,
                                             Quor_pksize _size) QUOR36_NOTHROW;
// A notification without bytes.
QUOR36_API Quor_error quor_stub_event_notify_nodata(Quor_inst* _object_) QUOR36_NOTHROW;

// ---- Stub information (quor_information.hh) -------------------------------------------------
// Lending as for the proxy command. Do not free an information handle from inside one of its
// own callbacks, and free it (or choose on_post) before quor_finalize while its model is
// on_timer.

QUOR36_API Quor_inst* quor_stub_information_alloc(
    Quor_code _code, Quor_inst* _object, on_quor_stub_information_link_ft* _on_information_link_,
    on_quor_stub_information_unlink_ft* _on_information_unlink_) QUOR36_NOTHROW;
QUOR36_API void quor_stub_information_free(Quor_inst* _object_) QUOR36_NOTHROW;
// The proxy at the ip and port of _proxy_addr (its name is not looked up).
QUOR36_API void quor_stub_information_unlink(Quor_inst* _object_, Quor_addr _proxy_addr) QUOR36_NOTHROW;
QUOR36_API void quor_stub_information_unlink_all_proxy(Quor_inst* _object_) QUOR36_NOTHROW;
// As quor_proxy_command_set_sync_model, without the reliability.
QUOR36_API void quor_stub_information_set_sync_model(Quor_inst* _object_, Quor_sync_model _sync_model,
                                                     double _interval) QUOR36_NOTHROW;
QUOR36_API void* quor_stub_information_get(Quor_inst* _object_, Quor_pksize _size) QUOR36_NOTHROW;
QUOR36_API void quor_stub_information_cancel(Quor_inst* _object_) QUOR36_NOTHROW;
QUOR36_API Quor_error quor_stub_information_post(Quor_inst* _object_, Quor_pksize _size) QUOR36_NOTHROW;
QUOR36_API Quor_error quor_stub_information_write(Quor_inst* _object_, const void* _data_,
                                                  Quor_pksize _size) QUOR36_NOTHROW;
// The newest _size informations published, for the quor_history_ functions (below); NULL when
// the stub is not started or the handle refused.
QUOR36_API Quor_letter_case_ quor_stub_information_see_history(Quor_inst* _object_,
                                                               size_t _size) QUOR36_NOTHROW;
QUOR36_API void quor_stub_information_set_history_size(Quor_inst* _object_,
                                                       size_t _history_size) QUOR36_NOTHROW;
// As quor_proxy_command_read, for the newest information published.
QUOR36_API Quor_error quor_stub_information_read(Quor_inst* _object_, void* _data_,
                                                 Quor_pksize* _size_) QUOR36_NOTHROW;

// ---- Histories (quor_history.hh) -----------------------------------------------------------
// A see_history function returns a Quor_letter_case_: references to at most the asked number
// of messages, newest at index 0, that C reads with the functions below, as History does in
// C++. The entries are the very message blocks that were sent or received, not copies: a
// payload pointer stays valid until its holder is freed, and its bytes are to be read, never
// written. The caller owns the holder and frees it exactly once with quor_history_free (NULL
// does nothing), before quor_finalize; a holder used after its free has undefined behaviour.
// An index at or beyond the count, or a NULL holder, gives NULL or 0. One holder may be read
// by several threads at once, but not freed while another thread reads it.

// The number of entries.
QUOR36_API size_t quor_history_count(Quor_letter_case_ _letter_case_) QUOR36_NOTHROW;
// The entry's payload; NULL when it has none (size 0).
QUOR36_API const void* quor_history_data(Quor_letter_case_ _letter_case_, size_t _index) QUOR36_NOTHROW;
QUOR36_API Quor_pksize quor_history_data_size(Quor_letter_case_ _letter_case_, size_t _index) QUOR36_NOTHROW;
// The time limit the message carried, in seconds: for periodic data the interval on the sending
// side and the time left at dispatch on the receiving side; for posted data 4290772992.
QUOR36_API double quor_history_interval(Quor_letter_case_ _letter_case_, size_t _index) QUOR36_NOTHROW;
// Steady-clock nanoseconds: the time of the post on the sending side, of the dispatch on the
// receiving side.
QUOR36_API uint64_t quor_history_clock(Quor_letter_case_ _letter_case_, size_t _index) QUOR36_NOTHROW;
// Releases every reference the holder keeps and deletes it.
QUOR36_API void quor_history_free(Quor_letter_case_ _letter_case_) QUOR36_NOTHROW;

// ---- Stub signal (quor_signal.hh) -----------------------------------------------------------
// Every signal is accepted (there is no check function in C).

QUOR36_API Quor_inst* quor_stub_signal_alloc(
    Quor_code _code, Quor_inst* _object, on_quor_stub_signal_ft* _on_signal_,
    on_quor_stub_signal_cancel_ft* _on_signal_cancel_) QUOR36_NOTHROW;
QUOR36_API void quor_stub_signal_free(Quor_inst* _object_) QUOR36_NOTHROW;

// ---- Stub signalback (quor_signalback.hh) ---------------------------------------------------

QUOR36_API Quor_inst* quor_stub_signalback_alloc(
    Quor_code _code, Quor_inst* _object_, on_quor_stub_signalback_return_ft* _on_return_) QUOR36_NOTHROW;
QUOR36_API void quor_stub_signalback_free(Quor_inst* _object_) QUOR36_NOTHROW;
// Stub_signalback::signalback: blocks until the proxy's verdict or the limit.
QUOR36_API Quor_error quor_stub_signalback_signalback(Quor_inst* _object_, Quor_addr _proxy_addr,
                                                      const void* _signalback_data_,
                                                      const Quor_pksize _signalback_size, double _limit,
                                                      double* _time_) QUOR36_NOTHROW;
// Stub_signalback::delegate_signalback; *_seq_ as for quor_proxy_call_delegate_call.
QUOR36_API Quor_error quor_stub_signalback_delegate_signalback(Quor_inst* _object_, Quor_seq* _seq_,
                                                               Quor_addr _proxy_addr, const void* _sig_data_,
                                                               Quor_pksize _sig_size,
                                                               double _limit) QUOR36_NOTHROW;
QUOR36_API Quor_promise_ quor_stub_signalback_async_signalback(Quor_inst* _object_, Quor_addr _proxy_addr,
                                                               const void* _signalback_data_,
                                                               Quor_pksize _call_size,
                                                               double _limit) QUOR36_NOTHROW;
// Stub_signalback::await_return: blocks; consumes the promise.
QUOR36_API Quor_error quor_stub_signalback_await_return(Quor_inst* _object_, Quor_promise_ _ret_promise,
                                                        double* _time_) QUOR36_NOTHROW;
QUOR36_API void quor_stub_signalback_cancel(Quor_inst* _object_, Quor_addr _proxy_addr,
                                            Quor_error _error) QUOR36_NOTHROW;

// ---- Library and utilities (quor_library.hh, quor_serial_parallel.hh, quor_utility.hh) ------

// initialize() with its defaults: 8 listener threads, queue thresholds 16 and 1, name port 9845.
QUOR36_API void quor_initialize_default(void) QUOR36_NOTHROW;
QUOR36_API void quor_initialize(size_t _thread_count, size_t _call_buffer_count,
                                size_t _udp_buffer_count) QUOR36_NOTHROW;
QUOR36_API void quor_finalize(void) QUOR36_NOTHROW;

// The processing modes of one method (quor_serial_parallel.hh).
QUOR36_API void quor_msg_processing_by_serial_group(Quor_msg_addr _a, Quor_msg_addr _b) QUOR36_NOTHROW;
QUOR36_API void quor_msg_processing_by_serial_alone(Quor_msg_addr _a) QUOR36_NOTHROW;
QUOR36_API void quor_msg_processing_by_parallel(Quor_msg_addr _a) QUOR36_NOTHROW;

// The code's own name ("QUOR_ERR_BUSY_"), "QUOR_ERR_UNKNOWN_" for any other value; static.
QUOR36_API const char* quor_get_err_str(Quor_error _err) QUOR36_NOTHROW;
// Dotted-decimal text to a network-order address; 0xFFFFFFFF for text it does not accept or
// NULL. The reverse, in a per-thread buffer that the next call on the same thread overwrites.
QUOR36_API Quor_ip quor_inet_addr(const char* _ip_) QUOR36_NOTHROW;
QUOR36_API const char* quor_inet_ntoa(Quor_ip _ip) QUOR36_NOTHROW;

// A snapshot of the stubs other processes announce (Named_addresses), empty until captured.
// An index at or beyond the size gives NULL or 0 (never an error of its own); a name stays
// valid until the next capture or the free.
QUOR36_API Quor_inst* quor_named_addresses_alloc(void) QUOR36_NOTHROW;
QUOR36_API void quor_named_addresses_free(Quor_inst* _addresses_) QUOR36_NOTHROW;
QUOR36_API void quor_capture_named_addresses(Quor_inst* _addresses_) QUOR36_NOTHROW;
QUOR36_API size_t quor_named_addresses_size(Quor_inst* _addresses_) QUOR36_NOTHROW;
QUOR36_API const char* quor_named_addresses_name(Quor_inst* _addresses_, size_t _index) QUOR36_NOTHROW;
// The two halves of one entry's address.
QUOR36_API Quor_ip quor_named_addresses_addr_ip(Quor_inst* _addresses_, size_t _index) QUOR36_NOTHROW;
QUOR36_API Quor_port quor_named_addresses_addr_port(Quor_inst* _addresses_, size_t _index) QUOR36_NOTHROW;
// The seconds the entry has left, within 0 to 65535.
QUOR36_API Quor_port quor_named_addresses_ttl(Quor_inst* _addresses_, size_t _index) QUOR36_NOTHROW;

// ---- Traffic counters (quor_counters.h has the records and what each count means) ---------

// Copy at most _capacity rows into _rows_ (NULL: none) and return how many rows there are, which
// may exceed _capacity. _port: the stub port of one stub or proxy, 0 for every one.
QUOR36_API size_t quor_get_code_counters(Quor_port _port, Quor_code_counters* _rows_,
                                         size_t _capacity) QUOR36_NOTHROW;
QUOR36_API size_t quor_get_connection_counters(Quor_port _port, Quor_connection_counters* _rows_,
                                               size_t _capacity) QUOR36_NOTHROW;
// Fills *_counters_ (NULL: does nothing).
QUOR36_API void quor_get_process_counters(Quor_process_counters* _counters_) QUOR36_NOTHROW;
// The name of drop reason _index ("expired"), NULL past the last; static.
QUOR36_API const char* quor_get_drop_reason_name(size_t _index) QUOR36_NOTHROW;

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QUOR36_QUOR_H
