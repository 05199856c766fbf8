// A C11 program that drives a stub and a proxy of one process through the flat C interface
// only, linked against lib64quor36.so as a C application would be: every request form of call,
// signal, callback and signalback, the event link, command and information on post and on
// timer with their histories, datagrams, the default behaviour of absent callbacks, refused
// handles, and endpoints freed before the interfaces built on them.
//
// It isolates itself in a private loopback-only network namespace first, as every test main
// does, and exits 0 only when every check held.
#define _POSIX_C_SOURCE 200809L

#include <Quor36/Quor.h>

#include <ctype.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

// From capi_isolation.cc: the test main's isolation for a C program.
int capi_test_isolate(void);

// Running totals for the whole program: every CHECK and CHECK_ERR raises g_checks, only the ones
// that did not hold raise g_failures, and main prints both and derives the exit status from
// g_failures alone.
static int g_checks;
static int g_failures;

// The condition is evaluated once, as an argument, so a condition that sends a request or posts
// data runs exactly once whether or not it holds; the stringized text and __LINE__ let the failure
// message name the exact expression.
#define CHECK(condition) check((condition), #condition, __LINE__)
#define CHECK_ERR(expression, expected) check_error((expression), (expected), #expression, __LINE__)

// A failed check is printed and counted but never stops the program, so one run reports every
// check that failed rather than only the first.
static void check(bool _held, const char* _text, int _line) {
    ++g_checks;
    if (_held) return;
    ++g_failures;
    fprintf(stderr, "capi_test.c:%d: check failed: %s\n", _line, _text);
}

// Compares error codes and, on a mismatch, prints both through quor_get_err_str, so the output
// reads as constant names such as QUOR_ERR_BUSY_ rather than bare numbers.
static void check_error(Quor_error _got, Quor_error _expected, const char* _text, int _line) {
    ++g_checks;
    if (_got == _expected) return;
    ++g_failures;
    fprintf(stderr, "capi_test.c:%d: %s is %s, expected %s\n", _line, _text, quor_get_err_str(_got),
            quor_get_err_str(_expected));
}

// Monotonic seconds as a double, used for the 15-second deadlines so that a change of the wall
// clock cannot cut a wait short or stretch it; for example tv_sec 10 and tv_nsec 500000000 give
// 10.5.
static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Sleeps 5 ms between polls, so a 15-second deadline polls at most about 3000 times.
static void pause_briefly(void) {
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, NULL);
}

// What one callback saw last. The callback fills the fields, then publishes them by raising the
// count; the test reads them only after it has seen the count, and only while no other
// notification of that callback is under way.
typedef struct Record {
    // Raised last, with release order, by record; a reader that has seen the count reach n through
    // seen() also sees the fields of the n-th write.
    atomic_int count;
    // The handle the library passed to the callback, compared by the tests against the interface
    // they expect to be notified.
    Quor_inst* object;
    // Carries the sequence number of a delegated request, or a link's message number, so the tests
    // can match a return against the value the delegate call wrote back.
    Quor_seq seq;
    Quor_error err;
    // Keeps ip and port only; the id pointer is cleared because it is valid only during the
    // callback, and its text lives in id below instead.
    Quor_addr addr;
    // The peer's name, truncated to 31 characters and always zero-terminated; empty when the
    // callback gave no name.
    char id[32];
    // At most the first 63 bytes of the payload, always followed by a zero byte, so
    // command_arrived and information_arrived can compare it with strcmp.
    char data[64];
    // The full size the callback reported, kept even when data holds only a truncated copy, so a
    // size check still catches a longer payload.
    Quor_pksize size;
    // Tells a payload passed as a null pointer apart from one that is merely empty, which the
    // nodata and empty-write checks rely on.
    bool has_data;
} Record;

// Copies what one callback saw into its Record, then publishes it by raising the count.
static void record(Record* _record, Quor_inst* _object, Quor_seq _seq, Quor_error _err,
                   const Quor_addr* _addr, const void* _data, Quor_pksize _size) {
    _record->object = _object;
    _record->seq = _seq;
    _record->err = _err;
    // Callbacks on the proxy side have no peer address and pass NULL; addr and id then keep
    // whatever an earlier write left there.
    if (_addr != NULL) {
        _record->addr = *_addr;
        _record->addr.id = NULL;  // borrowed for the callback only: the text is copied instead
        snprintf(_record->id, sizeof _record->id, "%s", _addr->id != NULL ? _addr->id : "");
    }
    _record->has_data = _data != NULL;
    _record->size = _size;
    // Clearing the whole buffer first guarantees a terminating zero after any copy shorter than
    // the buffer.
    memset(_record->data, 0, sizeof _record->data);
    if (_data != NULL)
        memcpy(_record->data, _data, _size < sizeof _record->data ? _size : sizeof _record->data - 1);
    // The release increment must come after every field is written; moved earlier, a waiting test
    // could read a half-written record.
    atomic_fetch_add_explicit(&_record->count, 1, memory_order_release);
}

// The acquire load pairs with the release increment in record, which is what makes reading the
// fields after a wait sound.
static int seen(Record* _record) {
    return atomic_load_explicit(&_record->count, memory_order_acquire);
}

// Waits until the record has been written _count times; false after 15 seconds.
static bool wait_count(Record* _record, int _count) {
    // Callers take the count before starting a request and wait for it plus one, so an arrival
    // that is already there when the wait begins still counts.
    const double end = now_seconds() + 15.0;
    while (seen(_record) < _count) {
        if (now_seconds() > end) return false;
        pause_briefly();
    }
    return true;
}

// Polls quor_proxy_is_connected until it holds; false when 15 seconds pass without a connection.
static bool wait_connected(Quor_inst* _proxy) {
    const double end = now_seconds() + 15.0;
    while (!quor_proxy_is_connected(_proxy)) {
        if (now_seconds() > end) return false;
        pause_briefly();
    }
    return true;
}

// Waits for either state; used where the change is made on the stub's side and reaches the proxy's
// link flag only after some delay.
static bool wait_linked(Quor_inst* _event, bool _linked) {
    const double end = now_seconds() + 15.0;
    while (quor_proxy_event_is_linked(_event) != _linked) {
        if (now_seconds() > end) return false;
        pause_briefly();
    }
    return true;
}

// Compares ip and port only; the recorded addresses never carry a name, and the same peer can be
// reached by name or by number.
static bool same_peer(Quor_addr _a, Quor_addr _b) {
    return _a.ip == _b.ip && _a.port == _b.port;
}

// Answers with the request's bytes in capitals; "fail" is answered with an error instead.
static Quor_error answer_in_capitals(const void* _in, Quor_pksize _in_size, void* _out,
                                     Quor_pksize* _out_size) {
    // Checked before the capacity, so "fail" always yields QUOR_ERR_NOT_IMPLEMENT_, which
    // test_call expects to arrive at the proxy unchanged.
    if (_in_size == 4 && memcmp(_in, "fail", 4) == 0) return QUOR_ERR_NOT_IMPLEMENT_;
    // On entry *_out_size is the capacity of _out; a request longer than that is refused rather
    // than truncated.
    if (_in_size > *_out_size) return QUOR_ERR_TOO_BIG_SIZE_;
    // Each byte goes through unsigned char before toupper, because passing a negative char value
    // to toupper is undefined behaviour.
    for (Quor_pksize i = 0; i < _in_size; ++i)
        ((char*)_out)[i] = (char)toupper(((const unsigned char*)_in)[i]);
    *_out_size = _in_size;
    return QUOR_ERR_NONE_;
}

// Both the size of the answer buffers the tests pass and the answer capacity given to the stub's
// call and the proxy's callback interfaces when they are allocated.
enum { max_answer = 64 };
// One code per pattern; the stub and the proxy give the same code to the two halves of one
// interface, which is how each request finds its handler.
enum {
    call_code = 1,
    signal_code = 2,
    callback_code = 3,
    signalback_code = 4,
    event_code = 5,
    command_code = 6,
    information_code = 7,
    datagram_code = 8
};
// The limit a posted command or information carries: the infinite value of the time format.
static const double posted_limit = 4290772992.0;
// The period of the on-timer tests, also the bound count_timer_arrival accepts for the limit a
// periodic arrival carries.
static const double timer_interval = 0.1;
// The limit passed to every request and link in the tests.
static const double limit = 5.0;

// ---- The stub's callbacks -------------------------------------------------------------------

static Record g_stub_connect, g_stub_disconnect, g_on_call, g_on_call_cancel, g_on_signal, g_on_signal_cancel,
    g_stub_callback_return, g_stub_signalback_return, g_on_event_link, g_on_event_unlink;
// Read inside both the event and the command link callbacks; test_event and test_command set it to
// make a link fail and clear it again before linking normally.
static atomic_bool g_refuse_links;

// main takes the proxy's address, as the stub sees it, from this record, and every later test
// compares peers against it.
static void stub_connect(Quor_inst* _object, Quor_addr _proxy_addr) {
    record(&g_stub_connect, _object, 0, 0, &_proxy_addr, NULL, 0);
}

// main waits for this record after quor_proxy_stop to see the stub notice the disconnection.
static void stub_disconnect(Quor_inst* _object, Quor_addr _proxy_addr) {
    record(&g_stub_disconnect, _object, 0, 0, &_proxy_addr, NULL, 0);
}

static Quor_error stub_on_call(Quor_inst* _object, Quor_addr _proxy_addr, const void* _in,
                               Quor_pksize _in_size, void* _out, Quor_pksize* _out_size, double _elapsed,
                               double _limit) {
    (void)_elapsed;
    (void)_limit;
    // The request is recorded before the answer is produced, so by the time the proxy's await
    // returns, g_on_call already holds it and test_call reads it without waiting.
    record(&g_on_call, _object, 0, 0, &_proxy_addr, _in, _in_size);
    return answer_in_capitals(_in, _in_size, _out, _out_size);
}

// Receives the error the proxy passed to quor_proxy_call_cancel; test_call expects
// QUOR_ERR_SHUTDOWN_ here.
static void stub_on_call_cancel(Quor_inst* _object, Quor_addr _proxy_addr, Quor_error _error) {
    record(&g_on_call_cancel, _object, 0, _error, &_proxy_addr, NULL, 0);
}

static void stub_on_signal(Quor_inst* _object, Quor_addr _proxy_addr, const void* _buf, Quor_pksize _size,
                           double _elapsed) {
    (void)_elapsed;
    // Records the signal's bytes and the sending proxy's address; test_signal waits for each
    // arrival before reading the record.
    record(&g_on_signal, _object, 0, 0, &_proxy_addr, _buf, _size);
}

static void stub_on_signal_cancel(Quor_inst* _object, Quor_addr _proxy_addr, Quor_error _error) {
    // Receives the error the proxy passed to quor_proxy_signal_cancel; test_signal expects
    // QUOR_ERR_BUSY_ here, with the proxy's address.
    record(&g_on_signal_cancel, _object, 0, _error, &_proxy_addr, NULL, 0);
}

static void stub_callback_return(Quor_inst* _object, Quor_seq _seq, Quor_addr _proxy_addr, Quor_error _err,
                                 const void* _data, Quor_pksize _size, double _elapsed) {
    (void)_elapsed;
    // The result of a delegated callback; _seq matches the number
    // quor_stub_callback_delegate_callback wrote back to the test.
    record(&g_stub_callback_return, _object, _seq, _err, &_proxy_addr, _data, _size);
}

static void stub_signalback_return(Quor_inst* _object, Quor_seq _seq, Quor_addr _proxy_addr, Quor_error _err,
                                   double _elapsed) {
    (void)_elapsed;
    // The result of a delegated signalback; test_signalback compares its seq and peer with what
    // the delegate call returned.
    record(&g_stub_signalback_return, _object, _seq, _err, &_proxy_addr, NULL, 0);
}

static Quor_error stub_on_event_link(Quor_inst* _object, Quor_addr _proxy_addr, double _elapsed,
                                     double _limit) {
    (void)_elapsed;
    (void)_limit;
    // Recorded before the decision, so a refused link is counted as well.
    record(&g_on_event_link, _object, 0, 0, &_proxy_addr, NULL, 0);
    // Any error returned here refuses the link; test_event expects the proxy's await to return
    // this same error.
    return atomic_load(&g_refuse_links) ? QUOR_ERR_ALREADY_USED_NAME_ : QUOR_ERR_NONE_;
}

static void stub_on_event_unlink(Quor_inst* _object, Quor_addr _proxy_addr, Quor_error _err) {
    // test_event expects QUOR_ERR_NONE_ here when the proxy ends the link itself.
    record(&g_on_event_unlink, _object, 0, _err, &_proxy_addr, NULL, 0);
}

// Posted data goes to a record; what the periodic sender brings is only counted, since it may
// still arrive while the test reads the record. A periodic arrival must carry what is left of
// the interval (never more than the interval and its per-byte allowance, in the header's
// precision): anything else is counted as wrong.
typedef struct Timer_arrivals {
    // Every periodic arrival seen so far, written after wrong so that a test that has seen the
    // count also sees the wrong arrivals counted before it.
    atomic_int count;
    // Periodic arrivals whose limit fell outside the accepted range; the tests require zero after
    // their timer phase.
    atomic_int wrong;
} Timer_arrivals;

// The accepted limit lies in (0, (0.1 + size / 1e6) * 1.01]: for a 5-byte payload that is up to
// 0.10100505, so a limit of 0.1 passes while 0 or the posted infinite limit counts as wrong.
static void count_timer_arrival(Timer_arrivals* _arrivals, double _limit, Quor_pksize _size) {
    if (!(_limit > 0 && _limit <= (timer_interval + _size / 1e6) * 1.01))
        atomic_fetch_add(&_arrivals->wrong, 1);
    // Counted after the check, so a test that has seen the count also sees the wrong counts before
    // it.
    atomic_fetch_add(&_arrivals->count, 1);
}

// Waits until _count more periodic arrivals than _before have been seen; false after 15 seconds.
static bool wait_timer_arrivals(Timer_arrivals* _arrivals, int _before, int _count) {
    // Same deadline as wait_count, but on the plain atomic counter, since periodic arrivals leave
    // no record.
    const double end = now_seconds() + 15.0;
    while (atomic_load(&_arrivals->count) < _before + _count) {
        if (now_seconds() > end) return false;
        pause_briefly();
    }
    return true;
}

static Record g_on_command_sync, g_on_command_link, g_on_command_unlink, g_on_information_link,
    g_on_information_unlink;
// Periodic command arrivals at the stub while the proxy's command is on a timer.
static Timer_arrivals g_command_timer;
// The reliability flag of the last information link the stub accepted: test_information expects
// false for the multicast link and true for the link over the connection.
static atomic_bool g_information_link_reliable;
// Sticky: set by any posted arrival with a wrong model or limit and never cleared, so one check
// after a series of posts covers every post in it.
static atomic_bool g_posted_limit_wrong;

// A posted arrival carries the infinite limit, exactly: the moments on the way do not make it
// finite.
static void note_posted_limit(Quor_sync_model _model, double _limit) {
    // Exact comparison with ==: the test expects the value to arrive bit for bit, not
    // approximately.
    if (_model != QUOR_SYNC_ON_POST_ || _limit != posted_limit) atomic_store(&g_posted_limit_wrong, true);
}

static void stub_on_command_sync(Quor_inst* _object, Quor_addr _proxy_addr, Quor_sync_model _model,
                                 double _elapsed, double _limit, const void* _buffer, Quor_pksize _size) {
    (void)_elapsed;
    // Timer arrivals are only counted: they may keep coming after the test switches back to
    // posting, and recording them would overwrite a record the test is reading.
    if (_model == QUOR_SYNC_ON_TIMER_) {
        count_timer_arrival(&g_command_timer, _limit, _size);
        return;
    }
    note_posted_limit(_model, _limit);
    // Posted commands go to the record that command_arrived waits for.
    record(&g_on_command_sync, _object, 0, 0, &_proxy_addr, _buffer, _size);
}

static Quor_error stub_on_command_link(Quor_inst* _object, Quor_addr _proxy_addr, double _elapsed,
                                       double _limit) {
    (void)_elapsed;
    (void)_limit;
    // Recorded before the decision, so test_command can count link attempts, refused ones
    // included.
    record(&g_on_command_link, _object, 0, 0, &_proxy_addr, NULL, 0);
    // Refuses the link with the same error as the event link callback while g_refuse_links is set.
    return atomic_load(&g_refuse_links) ? QUOR_ERR_ALREADY_USED_NAME_ : QUOR_ERR_NONE_;
}

static void stub_on_command_unlink(Quor_inst* _object, Quor_addr _proxy_addr, Quor_error _err) {
    // test_command expects QUOR_ERR_NONE_ here when the proxy ends the link itself.
    record(&g_on_command_unlink, _object, 0, _err, &_proxy_addr, NULL, 0);
}

static Quor_error stub_on_information_link(Quor_inst* _object, Quor_addr _proxy_addr, bool _reliability,
                                           double _elapsed, double _limit) {
    (void)_elapsed;
    (void)_limit;
    // Stored before record raises the count, so a test that has seen the count also sees this
    // link's flag.
    atomic_store(&g_information_link_reliable, _reliability);
    record(&g_on_information_link, _object, 0, 0, &_proxy_addr, NULL, 0);
    // Information links are always accepted here; the refusal path is tested on events and
    // commands only.
    return QUOR_ERR_NONE_;
}

static void stub_on_information_unlink(Quor_inst* _object, Quor_addr _proxy_addr, Quor_error _err) {
    // test_information expects QUOR_ERR_NONE_ here, with the proxy's address, when the proxy
    // unlinks.
    record(&g_on_information_unlink, _object, 0, _err, &_proxy_addr, NULL, 0);
}

// ---- The proxy's callbacks ------------------------------------------------------------------

static Record g_proxy_connect, g_proxy_disconnect, g_call_return, g_on_callback, g_on_callback_cancel,
    g_signal_return, g_on_signalback, g_on_signalback_cancel, g_event_link, g_event_unlink, g_on_event;

static void proxy_connect(Quor_inst* _object) {
    // The proxy's callbacks carry no address, so NULL leaves g_proxy_connect.addr as
    // zero-initialised.
    record(&g_proxy_connect, _object, 0, 0, NULL, NULL, 0);
}

static void proxy_disconnect(Quor_inst* _object) {
    // Nothing waits for this record; main waits for the stub's disconnect record instead.
    record(&g_proxy_disconnect, _object, 0, 0, NULL, NULL, 0);
}

static void proxy_call_return(Quor_inst* _object, Quor_seq _seq, Quor_error _err, const void* _data,
                              Quor_pksize _size, double _elapsed) {
    (void)_elapsed;
    // The result of a delegated call, with the number the delegate call wrote back and the
    // answer's bytes.
    record(&g_call_return, _object, _seq, _err, NULL, _data, _size);
}

static Quor_error proxy_on_callback(Quor_inst* _object, const void* _in, Quor_pksize _in_size, void* _out,
                                    Quor_pksize* _out_size, double _elapsed, double _limit) {
    (void)_elapsed;
    (void)_limit;
    // Same capitals answer as the stub's call handler, so a callback "ping" is expected to come
    // back as "PING".
    record(&g_on_callback, _object, 0, 0, NULL, _in, _in_size);
    return answer_in_capitals(_in, _in_size, _out, _out_size);
}

static void proxy_on_callback_cancel(Quor_inst* _object, Quor_error _error) {
    // Receives the error the stub passed to quor_stub_callback_cancel; test_callback expects
    // QUOR_ERR_SHUTDOWN_.
    record(&g_on_callback_cancel, _object, 0, _error, NULL, NULL, 0);
}

static void proxy_signal_return(Quor_inst* _object, Quor_seq _seq, Quor_error _err, double _elapsed) {
    (void)_elapsed;
    // The result of a delegated signal, with the number the delegate call wrote back.
    record(&g_signal_return, _object, _seq, _err, NULL, NULL, 0);
}

static void proxy_on_signalback(Quor_inst* _object, const void* _buf, Quor_pksize _size, double _elapsed) {
    (void)_elapsed;
    // Records a signalback's bytes; test_signalback waits for each arrival before reading them.
    record(&g_on_signalback, _object, 0, 0, NULL, _buf, _size);
}

static void proxy_on_signalback_cancel(Quor_inst* _object, Quor_error _error) {
    // Receives the error the stub passed to quor_stub_signalback_cancel; test_signalback expects
    // QUOR_ERR_BUSY_.
    record(&g_on_signalback_cancel, _object, 0, _error, NULL, NULL, 0);
}

static void proxy_event_link(Quor_inst* _object, Quor_seq _seq, Quor_error _err, double _time) {
    (void)_time;
    // The link's message number arrives as _seq; test_event compares it with the number the
    // delegate link wrote back, widened to Quor_seq.
    record(&g_event_link, _object, _seq, _err, NULL, NULL, 0);
}

static void proxy_event_unlink(Quor_inst* _object, Quor_error _err) {
    // test_event expects QUOR_ERR_NONE_ here when the stub unlinks this proxy.
    record(&g_event_unlink, _object, 0, _err, NULL, NULL, 0);
}

static void proxy_on_event(Quor_inst* _object, const void* _data, Quor_pksize _size, double _elapsed) {
    (void)_elapsed;
    // _data is a null pointer for quor_stub_event_notify_nodata, which has_data then records as
    // false.
    record(&g_on_event, _object, 0, 0, NULL, _data, _size);
}

static Record g_command_link, g_command_unlink, g_information_link, g_information_unlink,
    g_on_information_sync, g_on_datagram;
static Timer_arrivals g_information_timer;

static void proxy_command_link(Quor_inst* _object, Quor_seq _seq, Quor_error _err, double _time) {
    (void)_time;
    // The delegated command link's result; its seq is compared with the message number returned by
    // the delegate call.
    record(&g_command_link, _object, _seq, _err, NULL, NULL, 0);
}

static void proxy_command_unlink(Quor_inst* _object, Quor_error _err) {
    // test_command expects QUOR_ERR_NONE_ here when the stub unlinks the proxy by name.
    record(&g_command_unlink, _object, 0, _err, NULL, NULL, 0);
}

static void proxy_information_link(Quor_inst* _object, Quor_seq _seq, Quor_error _err, double _time) {
    (void)_time;
    // The delegated information link's result; its seq is compared with the message number
    // returned by the delegate call.
    record(&g_information_link, _object, _seq, _err, NULL, NULL, 0);
}

static void proxy_information_unlink(Quor_inst* _object, Quor_error _err) {
    // test_information expects QUOR_ERR_NONE_ here when the stub unlinks every proxy.
    record(&g_information_unlink, _object, 0, _err, NULL, NULL, 0);
}

static void proxy_on_information_sync(Quor_inst* _object, Quor_sync_model _model, double _elapsed,
                                      double _limit, const void* _buffer, Quor_pksize _size) {
    (void)_elapsed;
    // Mirrors the stub's command handler: periodic information is only counted, posted information
    // is recorded.
    if (_model == QUOR_SYNC_ON_TIMER_) {
        count_timer_arrival(&g_information_timer, _limit, _size);
        return;
    }
    note_posted_limit(_model, _limit);
    record(&g_on_information_sync, _object, 0, 0, NULL, _buffer, _size);
}

static void proxy_on_datagram(Quor_inst* _object, Quor_addr _stub_addr, const void* _buf, Quor_pksize _size,
                              double _elapsed) {
    (void)_elapsed;
    // Records the sending stub's address; test_datagram expects the stub's port and no name.
    record(&g_on_datagram, _object, 0, 0, &_stub_addr, _buf, _size);
}

// ---- The two endpoints with one interface of each pattern -----------------------------------

typedef struct Stub_side {
    // One handle for the endpoint and one per pattern, all built on that endpoint.
    Quor_inst *stub, *call, *signal, *callback, *signalback, *event, *command, *information, *datagram;
    // Set by quor_stub_start in main; 0 until then, and main checks it is no longer 0 once the
    // stub has started.
    Quor_port port;
} Stub_side;

typedef struct Proxy_side {
    Quor_inst *proxy, *call, *signal, *callback, *signalback, *event, *command, *information, *datagram;
} Proxy_side;

// Every interface hangs on one stub and uses its own pattern code; the call interface gets
// max_answer as its answer capacity.
static bool build_stub(Stub_side* _s) {
    _s->stub = quor_stub_alloc(stub_connect, stub_disconnect);
    _s->call = quor_stub_call_alloc(call_code, max_answer, _s->stub, stub_on_call, stub_on_call_cancel);
    _s->signal = quor_stub_signal_alloc(signal_code, _s->stub, stub_on_signal, stub_on_signal_cancel);
    _s->callback = quor_stub_callback_alloc(callback_code, _s->stub, stub_callback_return);
    _s->signalback = quor_stub_signalback_alloc(signalback_code, _s->stub, stub_signalback_return);
    _s->event = quor_stub_event_alloc(event_code, _s->stub, stub_on_event_link, stub_on_event_unlink);
    _s->command = quor_stub_command_alloc(command_code, _s->stub, stub_on_command_sync, stub_on_command_link,
                                          stub_on_command_unlink);
    _s->information = quor_stub_information_alloc(information_code, _s->stub, stub_on_information_link,
                                                  stub_on_information_unlink);
    _s->datagram = quor_stub_datagram_alloc(datagram_code, _s->stub);
    // Cleared here because main passes &s.port to quor_stub_start and then checks that a nonzero
    // port was written.
    _s->port = 0;
    // True only when every allocation returned a handle; main counts the result as one check.
    return _s->stub && _s->call && _s->signal && _s->callback && _s->signalback && _s->event && _s->command &&
           _s->information && _s->datagram;
}

// The proxy's counterpart of build_stub: the same codes, so each proxy interface pairs with the
// stub interface of its pattern.
static bool build_proxy(Proxy_side* _p) {
    _p->proxy = quor_proxy_alloc(proxy_connect, proxy_disconnect);
    _p->call = quor_proxy_call_alloc(call_code, _p->proxy, proxy_call_return);
    _p->signal = quor_proxy_signal_alloc(signal_code, _p->proxy, proxy_signal_return);
    _p->callback = quor_proxy_callback_alloc(callback_code, max_answer, _p->proxy, proxy_on_callback,
                                             proxy_on_callback_cancel);
    _p->signalback = quor_proxy_signalback_alloc(signalback_code, _p->proxy, proxy_on_signalback,
                                                 proxy_on_signalback_cancel);
    _p->event =
        quor_proxy_event_alloc(event_code, _p->proxy, proxy_event_link, proxy_event_unlink, proxy_on_event);
    _p->command = quor_proxy_command_alloc(command_code, _p->proxy, proxy_command_link, proxy_command_unlink);
    _p->information = quor_proxy_information_alloc(information_code, _p->proxy, proxy_information_link,
                                                   proxy_information_unlink, proxy_on_information_sync);
    _p->datagram = quor_proxy_datagram_alloc(datagram_code, _p->proxy, proxy_on_datagram);
    // True only when every allocation returned a handle; main counts the result as one check.
    return _p->proxy && _p->call && _p->signal && _p->callback && _p->signalback && _p->event &&
           _p->command && _p->information && _p->datagram;
}

// Starts the proxy toward the stub's port under the name "capi_proxy".
static bool connect_proxy(Quor_inst* _proxy, Quor_port _port) {
    char url[64];
    snprintf(url, sizeof url, "capi_proxy@127.0.0.1:%u", (unsigned)_port);
    // Short-circuit: the wait runs only when the start succeeded, and the result is false if no
    // connection follows within 15 seconds.
    return quor_proxy_start(_proxy, url) == QUOR_ERR_NONE_ && wait_connected(_proxy);
}

// ---- Tests ----------------------------------------------------------------------------------

// Each must return without touching anything: a crash here fails the program.
static void test_free_null(void) {
    // A null handle of every kind goes to its free function; each must simply return.
    quor_proxy_free(NULL);
    quor_proxy_call_free(NULL);
    quor_proxy_callback_free(NULL);
    quor_proxy_event_free(NULL);
    quor_proxy_signal_free(NULL);
    quor_proxy_signalback_free(NULL);
    quor_stub_free(NULL);
    quor_stub_call_free(NULL);
    quor_stub_callback_free(NULL);
    quor_stub_event_free(NULL);
    quor_stub_signal_free(NULL);
    quor_stub_signalback_free(NULL);
    quor_proxy_command_free(NULL);
    quor_proxy_information_free(NULL);
    quor_proxy_datagram_free(NULL);
    quor_stub_command_free(NULL);
    quor_stub_information_free(NULL);
    quor_stub_datagram_free(NULL);
    quor_named_addresses_free(NULL);
    quor_history_free(NULL);
}

static void test_utilities(void) {
    // Error names come back as the constants' own spellings, which check_error relies on for
    // readable output.
    CHECK(strcmp(quor_get_err_str(QUOR_ERR_BUSY_), "QUOR_ERR_BUSY_") == 0);
    CHECK(strcmp(quor_get_err_str(QUOR_ERR_LOCAL_TIMEOUT_), "QUOR_ERR_LOCAL_TIMEOUT_") == 0);
    // A code that no named constant has must map to the unknown name rather than a null pointer.
    CHECK(strcmp(quor_get_err_str(0x12345), "QUOR_ERR_UNKNOWN_") == 0);
    // The loopback text must convert to QUOR_LOCAL_HOST_ and convert back to the same text just
    // below.
    CHECK(quor_inet_addr("127.0.0.1") == QUOR_LOCAL_HOST_);
    // Unparsable text and a null pointer are both expected to give QUOR_BROADCAST_IP_ instead of
    // failing.
    CHECK(quor_inet_addr("not an address") == QUOR_BROADCAST_IP_);
    CHECK(quor_inet_addr(NULL) == QUOR_BROADCAST_IP_);
    CHECK(strcmp(quor_inet_ntoa(QUOR_LOCAL_HOST_), "127.0.0.1") == 0);

    // Out of range is a null or zero answer, never an exception; before initialize the capture
    // is empty.
    Quor_inst* named = quor_named_addresses_alloc();
    // Runs before quor_initialize, so the capture is expected to be empty but still usable.
    CHECK(named != NULL);
    quor_capture_named_addresses(named);
    CHECK(quor_named_addresses_size(named) == 0);
    CHECK(quor_named_addresses_name(named, 0) == NULL);
    CHECK(quor_named_addresses_addr_ip(named, 0) == 0);
    CHECK(quor_named_addresses_addr_port(named, 0) == 0);
    // (size_t)-1 is the largest index there is, probing the far end of the range checks.
    CHECK(quor_named_addresses_ttl(named, (size_t)-1) == 0);
    quor_named_addresses_free(named);

    // A stub started before quor_initialize is refused with QUOR_ERR_NOT_INITIALIZE_ and can still
    // be freed.
    Quor_inst* stub = quor_stub_alloc(NULL, NULL);
    Quor_port port = 0;
    CHECK_ERR(quor_stub_start(stub, "early", &port), QUOR_ERR_NOT_INITIALIZE_);
    quor_stub_free(stub);
}

// A snapshot of this process's own named stub: the name is announced by broadcast on loopback.
static void test_named_addresses(const char* _name, Quor_port _port) {
    // Runs after the main stub has started under _name; the capture is retaken until the
    // announcement shows up or 15 seconds pass.
    Quor_inst* named = quor_named_addresses_alloc();
    const double end = now_seconds() + 15.0;
    // (size_t)-1 marks not found, since no real index can reach it.
    size_t found = (size_t)-1;
    while (found == (size_t)-1 && now_seconds() < end) {
        quor_capture_named_addresses(named);
        for (size_t i = 0; i < quor_named_addresses_size(named); ++i)
            if (strcmp(quor_named_addresses_name(named, i), _name) == 0) found = i;
        // Pauses only when another capture is needed.
        if (found == (size_t)-1) pause_briefly();
    }
    CHECK(found != (size_t)-1);
    if (found != (size_t)-1) {
        // The announced port must be the one quor_stub_start reported, with a nonzero address and
        // a positive ttl.
        CHECK(quor_named_addresses_addr_port(named, found) == _port);
        CHECK(quor_named_addresses_addr_ip(named, found) != 0);
        CHECK(quor_named_addresses_ttl(named, found) > 0);
    }
    // The index equal to the size is the first one out of range; null and zero are expected there.
    const size_t size = quor_named_addresses_size(named);
    CHECK(quor_named_addresses_name(named, size) == NULL);
    CHECK(quor_named_addresses_addr_port(named, size) == 0);
    quor_named_addresses_free(named);
}

static void test_call(Proxy_side* _p, Stub_side* _s, Quor_addr _proxy_addr) {
    char answer[max_answer];
    Quor_pksize size = sizeof answer;
    // Starts at -1 so that time >= 0 afterwards shows the await actually wrote it.
    double time = -1;

    // Blocking: the promise awaited at once.
    CHECK_ERR(quor_proxy_call_await_return(_p->call, quor_proxy_call_async_call(_p->call, "hello", 5, limit),
                                           answer, &size, &time),
              QUOR_ERR_NONE_);
    // size went in as the capacity, 64, and came out as the answer's length, 5.
    CHECK(size == 5 && memcmp(answer, "HELLO", 5) == 0);
    CHECK(time >= 0);
    // Read without waiting: stub_on_call records before it answers, so the await returning implies
    // the record is written.
    CHECK(seen(&g_on_call) >= 1 && g_on_call.object == _s->call && same_peer(g_on_call.addr, _proxy_addr));
    // The id the stub saw is the name given in connect_proxy's URL.
    CHECK(strcmp(g_on_call.id, "capi_proxy") == 0);

    // Promises: two requests under way, awaited in the reverse order.
    Quor_promise_ first = quor_proxy_call_async_call(_p->call, "one", 3, limit);
    Quor_promise_ second = quor_proxy_call_async_call(_p->call, "two", 3, limit);
    // Both promises must exist before either is awaited, so the two requests are under way
    // together.
    CHECK(first != NULL && second != NULL);
    // Reset before each await, because the previous await overwrote size with the previous
    // answer's length.
    size = sizeof answer;
    // Awaiting the second promise first shows that answers are matched to their promise, not to
    // the order of sending.
    CHECK_ERR(quor_proxy_call_await_return(_p->call, second, answer, &size, NULL), QUOR_ERR_NONE_);
    CHECK(size == 3 && memcmp(answer, "TWO", 3) == 0);
    size = sizeof answer;
    CHECK_ERR(quor_proxy_call_await_return(_p->call, first, answer, &size, NULL), QUOR_ERR_NONE_);
    CHECK(size == 3 && memcmp(answer, "ONE", 3) == 0);

    // The handler's error travels back; a buffer too small is reported with the size needed.
    size = sizeof answer;
    CHECK_ERR(quor_proxy_call_await_return(_p->call, quor_proxy_call_async_call(_p->call, "fail", 4, limit),
                                           answer, &size, NULL),
              QUOR_ERR_NOT_IMPLEMENT_);
    // Capacity 2 against a 6-byte answer "ABCDEF": the await reports QUOR_ERR_BOUNDOUT_BUFFER_ and
    // sets size to the 6 bytes it needs.
    size = 2;
    CHECK_ERR(quor_proxy_call_await_return(_p->call, quor_proxy_call_async_call(_p->call, "abcdef", 6, limit),
                                           answer, &size, NULL),
              QUOR_ERR_BOUNDOUT_BUFFER_);
    CHECK(size == 6);

    // Delegated: the number comes back zero-extended whatever the variable held, and the
    // return callback carries the same value.
    Quor_seq seq = 0xFFFFFFFFu;
    // Baseline taken before the delegate call so that an immediate return is still counted.
    const int returns = seen(&g_call_return);
    CHECK_ERR(quor_proxy_call_delegate_call(_p->call, &seq, "abc", 3, limit), QUOR_ERR_NONE_);
    // seq started as 0xFFFFFFFF; a number zero-extended from 16 bits leaves everything above bit
    // 15 clear, whatever the variable held.
    CHECK((seq >> 16) == 0);
    CHECK(wait_count(&g_call_return, returns + 1));
    // The return callback must carry exactly the number the delegate call wrote back, and the
    // capitals answer.
    CHECK(g_call_return.object == _p->call && g_call_return.seq == seq &&
          g_call_return.err == QUOR_ERR_NONE_);
    CHECK(g_call_return.size == 3 && memcmp(g_call_return.data, "ABC", 3) == 0);

    // Baseline taken before the cancel, since the stub's cancel notification may arrive at any
    // time after it.
    const int cancels = seen(&g_on_call_cancel);
    quor_proxy_call_cancel(_p->call, QUOR_ERR_SHUTDOWN_);
    CHECK(wait_count(&g_on_call_cancel, cancels + 1));
    // The proxy's cancel reaches the stub's cancel callback on the stub's call interface with the
    // error the proxy chose.
    CHECK(g_on_call_cancel.err == QUOR_ERR_SHUTDOWN_ && g_on_call_cancel.object == _s->call);
}

static void test_signal(Proxy_side* _p, Stub_side* _s, Quor_addr _proxy_addr) {
    double time = -1;
    // Baseline taken before sending, so an arrival faster than the next statement is still
    // counted.
    int signals = seen(&g_on_signal);
    CHECK_ERR(quor_proxy_signal_signal(_p->signal, "s1", 2, limit, &time), QUOR_ERR_NONE_);
    CHECK(time >= 0);
    // Waited for separately, because the record is written by the stub's callback and is not
    // guaranteed visible when the signal call returns.
    CHECK(wait_count(&g_on_signal, signals + 1));
    CHECK(g_on_signal.object == _s->signal && same_peer(g_on_signal.addr, _proxy_addr));
    CHECK(g_on_signal.size == 2 && memcmp(g_on_signal.data, "s1", 2) == 0);

    // Fresh baseline for the promise form, so the wait below counts only the second signal.
    signals = seen(&g_on_signal);
    Quor_promise_ promise = quor_proxy_signal_async_signal(_p->signal, "s2", 2, limit);
    // The signal's promise is awaited with a null time pointer, which must be accepted.
    CHECK_ERR(quor_proxy_signal_await_return(_p->signal, promise, NULL), QUOR_ERR_NONE_);
    CHECK(wait_count(&g_on_signal, signals + 1));
    CHECK(memcmp(g_on_signal.data, "s2", 2) == 0);

    // Low half clear and high half set: the check after the call shows the delegate call cleared
    // the high half.
    Quor_seq seq = 0xABCD0000u;
    const int returns = seen(&g_signal_return);
    CHECK_ERR(quor_proxy_signal_delegate_signal(_p->signal, &seq, "s3", 2, limit), QUOR_ERR_NONE_);
    CHECK((seq >> 16) == 0);
    // The return callback must carry the same seq the delegate call wrote back.
    CHECK(wait_count(&g_signal_return, returns + 1));
    CHECK(g_signal_return.object == _p->signal && g_signal_return.seq == seq &&
          g_signal_return.err == QUOR_ERR_NONE_);

    const int cancels = seen(&g_on_signal_cancel);
    // The proxy chose QUOR_ERR_BUSY_, which the stub's cancel callback must receive together with
    // the proxy's address.
    quor_proxy_signal_cancel(_p->signal, QUOR_ERR_BUSY_);
    CHECK(wait_count(&g_on_signal_cancel, cancels + 1));
    CHECK(g_on_signal_cancel.err == QUOR_ERR_BUSY_ && same_peer(g_on_signal_cancel.addr, _proxy_addr));
}

// The stub initiates here, toward the proxy, first by the address the stub saw and then by the
// proxy's name.
static void test_callback(Proxy_side* _p, Stub_side* _s, Quor_addr _proxy_addr) {
    char answer[max_answer];
    Quor_pksize size = sizeof answer;
    double time = -1;

    // By address, awaited at once, then by the proxy's name.
    CHECK_ERR(
        quor_stub_callback_await_return(
            _s->callback, quor_stub_callback_async_callback(_s->callback, _proxy_addr, "ping", 4, limit),
            answer, &size, &time),
        QUOR_ERR_NONE_);
    // The proxy's callback answers in capitals, so "ping" must come back as "PING" of size 4.
    CHECK(size == 4 && memcmp(answer, "PING", 4) == 0 && time >= 0);
    CHECK(seen(&g_on_callback) >= 1 && g_on_callback.object == _p->callback);
    // A zero address with the proxy's name: the stub resolves the target by name alone.
    Quor_addr by_name = {0, 0, "capi_proxy"};
    size = sizeof answer;
    Quor_promise_ promise = quor_stub_callback_async_callback(_s->callback, by_name, "name", 4, limit);
    CHECK_ERR(quor_stub_callback_await_return(_s->callback, promise, answer, &size, NULL), QUOR_ERR_NONE_);
    CHECK(size == 4 && memcmp(answer, "NAME", 4) == 0);

    // High half set and low half clear, so the check below shows the high half was cleared.
    Quor_seq seq = 0xFFFF0000u;
    const int returns = seen(&g_stub_callback_return);
    CHECK_ERR(quor_stub_callback_delegate_callback(_s->callback, &seq, _proxy_addr, "dlg", 3, limit),
              QUOR_ERR_NONE_);
    CHECK((seq >> 16) == 0);
    // Waits for the delegated callback's return on the stub's side before reading its record.
    CHECK(wait_count(&g_stub_callback_return, returns + 1));
    CHECK(g_stub_callback_return.object == _s->callback && g_stub_callback_return.seq == seq);
    CHECK(g_stub_callback_return.err == QUOR_ERR_NONE_ &&
          same_peer(g_stub_callback_return.addr, _proxy_addr));
    // The proxy's capitals answer arrives in the stub's return callback, "dlg" of size 3 as "DLG".
    CHECK(g_stub_callback_return.size == 3 && memcmp(g_stub_callback_return.data, "DLG", 3) == 0);

    const int cancels = seen(&g_on_callback_cancel);
    // The stub cancels toward one proxy, named by address; that proxy's cancel callback must hear
    // QUOR_ERR_SHUTDOWN_.
    quor_stub_callback_cancel(_s->callback, _proxy_addr, QUOR_ERR_SHUTDOWN_);
    CHECK(wait_count(&g_on_callback_cancel, cancels + 1));
    CHECK(g_on_callback_cancel.err == QUOR_ERR_SHUTDOWN_ && g_on_callback_cancel.object == _p->callback);
}

static void test_signalback(Proxy_side* _p, Stub_side* _s, Quor_addr _proxy_addr) {
    double time = -1;
    int signalbacks = seen(&g_on_signalback);
    // Blocking signalback toward the proxy's address; time must be written.
    CHECK_ERR(quor_stub_signalback_signalback(_s->signalback, _proxy_addr, "sb1", 3, limit, &time),
              QUOR_ERR_NONE_);
    CHECK(time >= 0);
    CHECK(wait_count(&g_on_signalback, signalbacks + 1));
    // The record is read only after the wait, since the proxy's callback writes it.
    CHECK(g_on_signalback.object == _p->signalback && memcmp(g_on_signalback.data, "sb1", 3) == 0);

    signalbacks = seen(&g_on_signalback);
    Quor_promise_ promise =
        quor_stub_signalback_async_signalback(_s->signalback, _proxy_addr, "sb2", 3, limit);
    // The promise form, awaited with a null time pointer.
    CHECK_ERR(quor_stub_signalback_await_return(_s->signalback, promise, NULL), QUOR_ERR_NONE_);
    CHECK(wait_count(&g_on_signalback, signalbacks + 1));

    // Only bit 16 set, the smallest value whose high half is nonzero, checked below to be cleared.
    Quor_seq seq = 0x00010000u;
    const int returns = seen(&g_stub_signalback_return);
    CHECK_ERR(quor_stub_signalback_delegate_signalback(_s->signalback, &seq, _proxy_addr, "sb3", 3, limit),
              QUOR_ERR_NONE_);
    CHECK((seq >> 16) == 0);
    CHECK(wait_count(&g_stub_signalback_return, returns + 1));
    // Return callback must carry the seq written back, no error, and the proxy as peer.
    CHECK(g_stub_signalback_return.seq == seq && g_stub_signalback_return.err == QUOR_ERR_NONE_);
    CHECK(same_peer(g_stub_signalback_return.addr, _proxy_addr));

    const int cancels = seen(&g_on_signalback_cancel);
    // Cancel from the stub toward the proxy's address with QUOR_ERR_BUSY_.
    quor_stub_signalback_cancel(_s->signalback, _proxy_addr, QUOR_ERR_BUSY_);
    CHECK(wait_count(&g_on_signalback_cancel, cancels + 1));
    // The proxy's cancel callback must receive the stub's error unchanged.
    CHECK(g_on_signalback_cancel.err == QUOR_ERR_BUSY_);
}

static void test_event(Proxy_side* _p, Stub_side* _s, Quor_addr _proxy_addr) {
    double time = -1;
    // Baseline of stub-side link notifications, compared exactly below.
    int links = seen(&g_on_event_link);
    CHECK_ERR(
        quor_proxy_event_await_link_return(_p->event, quor_proxy_event_async_link(_p->event, limit), &time),
        QUOR_ERR_NONE_);
    // Linked as soon as the await returns.
    CHECK(quor_proxy_event_is_linked(_p->event));
    // Exactly one more link notification, read without waiting: the stub's callback runs before
    // its decision reaches the proxy.
    CHECK(seen(&g_on_event_link) == links + 1 && g_on_event_link.object == _s->event);
    CHECK(same_peer(g_on_event_link.addr, _proxy_addr));

    int events = seen(&g_on_event);
    // Notify reaches every linked proxy; here only the one proxy.
    CHECK_ERR(quor_stub_event_notify(_s->event, "tick", 4), QUOR_ERR_NONE_);
    CHECK(wait_count(&g_on_event, events + 1));
    CHECK(g_on_event.object == _p->event && g_on_event.size == 4 && memcmp(g_on_event.data, "tick", 4) == 0);
    CHECK_ERR(quor_stub_event_notify_nodata(_s->event), QUOR_ERR_NONE_);
    CHECK(wait_count(&g_on_event, events + 2));
    // The no-data form arrives with size 0 and a null pointer, recorded as has_data false.
    CHECK(g_on_event.size == 0 && !g_on_event.has_data);

    // The proxy unlinks: the stub hears it with 0.
    const int stub_unlinks = seen(&g_on_event_unlink);
    // The proxy's own flag drops at once, but the stub hears it only later, hence the wait below.
    quor_proxy_event_unlink(_p->event);
    CHECK(!quor_proxy_event_is_linked(_p->event));
    CHECK(wait_count(&g_on_event_unlink, stub_unlinks + 1));
    CHECK(g_on_event_unlink.err == QUOR_ERR_NONE_ && same_peer(g_on_event_unlink.addr, _proxy_addr));

    // Delegated link: the 16-bit number comes back zero-extended in the link callback.
    Quor_msg_num num = 0;
    // Baseline of the proxy's link callback, which reports the delegated link's outcome.
    const int proxy_links = seen(&g_event_link);
    CHECK_ERR(quor_proxy_event_delegate_link(_p->event, &num, limit), QUOR_ERR_NONE_);
    CHECK(wait_count(&g_event_link, proxy_links + 1));
    // The record's seq, filled from the callback's number, must equal num widened to Quor_seq.
    CHECK(g_event_link.object == _p->event && g_event_link.seq == (Quor_seq)num &&
          g_event_link.err == QUOR_ERR_NONE_);
    // Checked only after the link callback, so the link has been decided when is_linked is read.
    CHECK(quor_proxy_event_is_linked(_p->event));

    // The stub unlinks the proxy: the proxy hears it with 0.
    const int proxy_unlinks = seen(&g_event_unlink);
    // The stub ends the link of one proxy named by address.
    quor_stub_event_unlink(_s->event, _proxy_addr);
    CHECK(wait_count(&g_event_unlink, proxy_unlinks + 1));
    // The proxy is told through its unlink callback and its link flag is down afterwards.
    CHECK(g_event_unlink.err == QUOR_ERR_NONE_ && !quor_proxy_event_is_linked(_p->event));

    // The link callback's error refuses the link.
    atomic_store(&g_refuse_links, true);
    // The await must return the exact error the stub's link callback returned.
    CHECK_ERR(
        quor_proxy_event_await_link_return(_p->event, quor_proxy_event_async_link(_p->event, limit), NULL),
        QUOR_ERR_ALREADY_USED_NAME_);
    CHECK(!quor_proxy_event_is_linked(_p->event));
    // Cleared again, because test_command expects its first link to be accepted.
    atomic_store(&g_refuse_links, false);
}

// The entries of a history holder, newest first, must be exactly these texts, and every entry
// of posted data carries the infinite limit and a clock no later than the entry before it.
static bool history_holds(Quor_letter_case_ _history, const char* const* _texts, size_t _count) {
    // A null holder or a wrong count fails at once, before any entry is read.
    if (_history == NULL || quor_history_count(_history) != _count) return false;
    for (size_t i = 0; i < _count; ++i) {
        // Entries are compared byte for byte over the text's length; no terminator is stored or
        // expected.
        const size_t size = strlen(_texts[i]);
        const void* data = quor_history_data(_history, i);
        if (quor_history_data_size(_history, i) != size || data == NULL || memcmp(data, _texts[i], size) != 0)
            return false;
        // Posted entries keep the infinite limit as their interval and a nonzero clock.
        if (quor_history_interval(_history, i) != posted_limit || quor_history_clock(_history, i) == 0)
            return false;
        // Newest first: each entry's clock is no later than the one before it, equal clocks
        // allowed.
        if (i > 0 && quor_history_clock(_history, i) > quor_history_clock(_history, i - 1)) return false;
    }
    // Beyond the end: zeros.
    return quor_history_data(_history, _count) == NULL && quor_history_data_size(_history, _count) == 0 &&
           quor_history_interval(_history, _count) == 0 && quor_history_clock(_history, _count) == 0;
}

// Waits until the stub has received the posted command _text from the proxy.
static bool command_arrived(int _before, const char* _text) {
    // Sound only because each post is awaited before the next one is made, so the record is not
    // overwritten while it is compared; the size check also catches a payload longer than the 63
    // copied bytes.
    return wait_count(&g_on_command_sync, _before + 1) && g_on_command_sync.size == strlen(_text) &&
           strcmp(g_on_command_sync.data, _text) == 0;
}

static void test_command(Proxy_side* _p, Stub_side* _s, Quor_addr _proxy_addr) {
    // Posted before any link: accepted, neither sent nor recorded.
    CHECK_ERR(quor_proxy_command_write(_p->command, "early", 5), QUOR_ERR_NONE_);
    // Before any link the proxy's history is a holder with no entries, not a null pointer.
    Quor_letter_case_ history = quor_proxy_command_see_history(_p->command, 5);
    CHECK(history != NULL && quor_history_count(history) == 0);
    quor_history_free(history);

    double time = -1;
    CHECK_ERR(quor_proxy_command_await_link_return(_p->command,
                                                   quor_proxy_command_async_link(_p->command, limit), &time),
              QUOR_ERR_NONE_);
    // Linked at once, and the link took measurable time.
    CHECK(time >= 0 && quor_proxy_command_is_linked(_p->command));
    // Exactly one: this is the first command link of the run.
    CHECK(seen(&g_on_command_link) == 1 && g_on_command_link.object == _s->command);
    // The stub saw the connected proxy under the name from the URL.
    CHECK(same_peer(g_on_command_link.addr, _proxy_addr) && strcmp(g_on_command_link.id, "capi_proxy") == 0);

    // Lending: a second get on the same thread is refused until the first is cancelled; a post
    // larger than the loan is refused and leaves it lent; a smaller one sends only its bytes.
    int syncs = seen(&g_on_command_sync);
    // Lends a 16-byte buffer; a second get before a post or cancel is expected to be refused.
    char* buffer = quor_proxy_command_get(_p->command, 16);
    CHECK(buffer != NULL);
    CHECK(quor_proxy_command_get(_p->command, 16) == NULL);
    // Returns the loan, so the next get succeeds.
    quor_proxy_command_cancel(_p->command);
    buffer = quor_proxy_command_get(_p->command, 16);
    CHECK(buffer != NULL);
    if (buffer != NULL) {
        memcpy(buffer, "cmd-1---", 8);
        // 17 bytes exceed the 16 lent: refused, and the loan stays so the 5-byte post right after
        // still works.
        CHECK_ERR(quor_proxy_command_post(_p->command, 17), QUOR_ERR_TOO_BIG_SIZE_);
        // Only the first five bytes, "cmd-1", are sent; the rest of the buffer is ignored.
        CHECK_ERR(quor_proxy_command_post(_p->command, 5), QUOR_ERR_NONE_);
    }
    // The loan was consumed by the successful post; a post without a loan gives
    // QUOR_ERR_DONT_GET_.
    CHECK_ERR(quor_proxy_command_post(_p->command, 5), QUOR_ERR_DONT_GET_);
    CHECK(command_arrived(syncs, "cmd-1"));
    CHECK(g_on_command_sync.object == _s->command && same_peer(g_on_command_sync.addr, _proxy_addr));

    // Three of four posts kept on both sides, newest first; the stub's history of the proxy is
    // found by the proxy's name as well.
    quor_proxy_command_set_history_size(_p->command, 3);
    // Both sides keep three entries from here on.
    quor_stub_command_set_history_size(_s->command, 3);
    // Newest first; cmd-2 is posted too but is pushed out as the fourth.
    static const char* const posted[] = {"cmd-5", "cmd-4", "cmd-3"};
    // Four posts, cmd-2 to cmd-5, each awaited before the next.
    for (int i = 2; i <= 5; ++i) {
        // "cmd-5" and its zero fit in 8 bytes.
        char text[8];
        snprintf(text, sizeof text, "cmd-%d", i);
        syncs = seen(&g_on_command_sync);
        CHECK_ERR(quor_proxy_command_write(_p->command, text, 5), QUOR_ERR_NONE_);
        CHECK(command_arrived(syncs, text));
    }
    // Covers every posted command so far, each of which passed through note_posted_limit.
    CHECK(!atomic_load(&g_posted_limit_wrong));
    // Asking for 10 returns only the 3 that are kept.
    history = quor_proxy_command_see_history(_p->command, 10);
    CHECK(history_holds(history, posted, 3));
    quor_history_free(history);
    // The stub's history of the proxy, found by address, limited to the newest 2.
    history = quor_stub_command_see_history(_s->command, _proxy_addr, 2);
    CHECK(history_holds(history, posted, 2));
    quor_history_free(history);
    const Quor_addr by_name = {0, 0, "capi_proxy"};
    // The same history found by name; this holder is kept open through the next step.
    history = quor_stub_command_see_history(_s->command, by_name, 10);
    CHECK(history_holds(history, posted, 3));

    // The holder keeps its blocks: the entries it refers to stay readable after the command's
    // own history has let them go.
    quor_proxy_command_set_history_size(_p->command, 1);
    // Shrinking both histories to one, then three more posts, lets go of every entry the holder
    // refers to.
    quor_stub_command_set_history_size(_s->command, 1);
    for (int i = 0; i < 3; ++i) {
        syncs = seen(&g_on_command_sync);
        CHECK_ERR(quor_proxy_command_write(_p->command, "cmd-6", 5), QUOR_ERR_NONE_);
        CHECK(command_arrived(syncs, "cmd-6"));
    }
    // The holder taken by name still sees cmd-5, cmd-4 and cmd-3.
    CHECK(history_holds(history, posted, 3));
    quor_history_free(history);

    // read: a short buffer takes what fits and keeps its capacity; a long one learns the size.
    char data[16];
    // Capacity 4: the newest entry, "cmd-6", is read as its first 4 bytes and size stays 4.
    Quor_pksize size = 4;
    CHECK_ERR(quor_proxy_command_read(_p->command, data, &size), QUOR_ERR_NONE_);
    CHECK(size == 4 && memcmp(data, "cmd-", 4) == 0);
    // Capacity 16 on the stub: the whole newest entry arrives and size becomes 5.
    size = sizeof data;
    CHECK_ERR(quor_stub_command_read(_s->command, _proxy_addr, data, &size), QUOR_ERR_NONE_);
    CHECK(size == 5 && memcmp(data, "cmd-6", 5) == 0);

    // An empty command is kept as an entry without payload.
    syncs = seen(&g_on_command_sync);
    // A null pointer of size 0 is accepted as an empty command.
    CHECK_ERR(quor_proxy_command_write(_p->command, NULL, 0), QUOR_ERR_NONE_);
    CHECK(wait_count(&g_on_command_sync, syncs + 1) && g_on_command_sync.size == 0 &&
          !g_on_command_sync.has_data);
    // The single entry has no data pointer, size 0, yet a nonzero clock; history_holds is not used
    // because it expects text.
    history = quor_stub_command_see_history(_s->command, _proxy_addr, 1);
    CHECK(quor_history_count(history) == 1 && quor_history_data(history, 0) == NULL &&
          quor_history_data_size(history, 0) == 0 && quor_history_clock(history, 0) != 0);
    quor_history_free(history);

    // A model value that Sync_model does not name changes nothing: the posts are still sent.
    quor_proxy_command_set_sync_model(_p->command, true, 7, timer_interval);
    // Model 7 was set just above; posts are still expected to arrive as before.
    syncs = seen(&g_on_command_sync);
    CHECK_ERR(quor_proxy_command_write(_p->command, "cmd-7", 5), QUOR_ERR_NONE_);
    CHECK(command_arrived(syncs, "cmd-7"));

    // On a timer the current command arrives again and again, each with what is left of the
    // interval; back on post, the periodic sender stops.
    const int ticks = atomic_load(&g_command_timer.count);
    quor_proxy_command_set_sync_model(_p->command, true, QUOR_SYNC_ON_TIMER_, timer_interval);
    // Three periodic arrivals at a 0.1 s interval; the wait allows up to 15 seconds.
    CHECK(wait_timer_arrivals(&g_command_timer, ticks, 3));
    // Arrivals still in flight after this are only counted, never recorded, so they cannot disturb
    // later reads.
    quor_proxy_command_set_sync_model(_p->command, true, QUOR_SYNC_ON_POST_, timer_interval);
    CHECK(atomic_load(&g_command_timer.wrong) == 0);

    // The stub ends the link of the proxy it names: the proxy hears it with 0, the proxy's
    // history is gone on the stub, and nothing more is received.
    int proxy_unlinks = seen(&g_command_unlink);
    // The stub ends the link of the proxy it finds by name.
    quor_stub_command_unlink(_s->command, by_name);
    CHECK(wait_count(&g_command_unlink, proxy_unlinks + 1));
    CHECK(g_command_unlink.object == _p->command && g_command_unlink.err == QUOR_ERR_NONE_);
    CHECK(!quor_proxy_command_is_linked(_p->command));
    // After the unlink the stub keeps no history for that proxy: an empty holder, and a read gives
    // QUOR_ERR_EMPTY_HISTORY_.
    history = quor_stub_command_see_history(_s->command, _proxy_addr, 5);
    CHECK(history != NULL && quor_history_count(history) == 0);
    quor_history_free(history);
    size = sizeof data;
    CHECK_ERR(quor_stub_command_read(_s->command, _proxy_addr, data, &size), QUOR_ERR_EMPTY_HISTORY_);

    // A refusing link callback's error reaches the proxy.
    atomic_store(&g_refuse_links, true);
    // With refusal on, the command link's await returns the stub callback's error.
    CHECK_ERR(quor_proxy_command_await_link_return(_p->command,
                                                   quor_proxy_command_async_link(_p->command, limit), NULL),
              QUOR_ERR_ALREADY_USED_NAME_);
    // Cleared so the delegated link below is accepted.
    atomic_store(&g_refuse_links, false);

    // Delegated link, then the proxy ends it: the stub hears it with 0.
    Quor_msg_num num = 0;
    // Baseline of the proxy's link callback for the delegated link.
    const int proxy_links = seen(&g_command_link);
    CHECK_ERR(quor_proxy_command_delegate_link(_p->command, &num, limit), QUOR_ERR_NONE_);
    CHECK(wait_count(&g_command_link, proxy_links + 1));
    // The link callback's number must equal num widened to Quor_seq.
    CHECK(g_command_link.object == _p->command && g_command_link.seq == (Quor_seq)num &&
          g_command_link.err == QUOR_ERR_NONE_);
    const int stub_unlinks = seen(&g_on_command_unlink);
    // The proxy ends the link; the stub's unlink callback must report no error and the proxy's
    // address.
    quor_proxy_command_unlink(_p->command);
    CHECK(wait_count(&g_on_command_unlink, stub_unlinks + 1));
    CHECK(g_on_command_unlink.object == _s->command && g_on_command_unlink.err == QUOR_ERR_NONE_ &&
          same_peer(g_on_command_unlink.addr, _proxy_addr));
}

// Waits until the proxy has received the posted information _text.
static bool information_arrived(int _before, const char* _text) {
    // Same contract as command_arrived, for information arriving at the proxy.
    return wait_count(&g_on_information_sync, _before + 1) && g_on_information_sync.size == strlen(_text) &&
           strcmp(g_on_information_sync.data, _text) == 0;
}

static void test_information(Proxy_side* _p, Stub_side* _s, Quor_addr _proxy_addr) {
    // Published with no proxy linked: kept by the stub all the same.
    CHECK_ERR(quor_stub_information_write(_s->information, "info-0", 6), QUOR_ERR_NONE_);
    // The stub keeps its own writes even with no proxy linked.
    Quor_letter_case_ history = quor_stub_information_see_history(_s->information, 5);
    static const char* const first[] = {"info-0"};
    CHECK(history_holds(history, first, 1));
    quor_history_free(history);
    // An unlinked proxy has no history at all: null, unlike the proxy command's empty holder
    // before its first link.
    CHECK(quor_proxy_information_see_history(_p->information, 5) == NULL);  // not linked

    // By multicast: linked, the stub told that the link is not over the connection, then ended
    // from the proxy's side.
    CHECK_ERR(quor_proxy_information_await_link_return(
                  _p->information, quor_proxy_information_async_link(_p->information, false, limit), NULL),
              QUOR_ERR_NONE_);
    // Linked by multicast (the false flag).
    CHECK(quor_proxy_information_is_linked(_p->information));
    // First information link of the run, reported to the stub as not reliable.
    CHECK(seen(&g_on_information_link) == 1 && !atomic_load(&g_information_link_reliable));
    // Baseline for the stub's unlink notification of the multicast link.
    const int multicast_unlinks = seen(&g_on_information_unlink);
    quor_proxy_information_unlink(_p->information);
    CHECK(wait_count(&g_on_information_unlink, multicast_unlinks + 1));
    // The proxy's flag is down after the stub has heard the unlink.
    CHECK(!quor_proxy_information_is_linked(_p->information));

    // Over the connection, as the rest of this test uses it.
    CHECK_ERR(quor_proxy_information_await_link_return(
                  _p->information, quor_proxy_information_async_link(_p->information, true, limit), NULL),
              QUOR_ERR_NONE_);
    // Linked again, over the connection.
    CHECK(quor_proxy_information_is_linked(_p->information));
    // Second information link of the run, seen on the stub's information interface.
    CHECK(seen(&g_on_information_link) == 2 && g_on_information_link.object == _s->information);
    CHECK(same_peer(g_on_information_link.addr, _proxy_addr) && atomic_load(&g_information_link_reliable));

    // Lent, posted, received.
    int syncs = seen(&g_on_information_sync);
    // Lends 8 bytes; 6 are written and only those 6 are posted.
    char* buffer = quor_stub_information_get(_s->information, 8);
    CHECK(buffer != NULL);
    if (buffer != NULL) {
        memcpy(buffer, "info-1", 6);
        CHECK_ERR(quor_stub_information_post(_s->information, 6), QUOR_ERR_NONE_);
    }
    CHECK(information_arrived(syncs, "info-1"));
    CHECK(g_on_information_sync.object == _p->information);

    // Two of three kept by the proxy, newest first.
    quor_proxy_information_set_history_size(_p->information, 2);
    // Both sides keep two entries from here on.
    quor_stub_information_set_history_size(_s->information, 2);
    // Newest first; info-2 is published too but dropped.
    static const char* const published[] = {"info-4", "info-3"};
    for (int i = 2; i <= 4; ++i) {
        // "info-4" and its zero fit in 8 bytes.
        char text[8];
        snprintf(text, sizeof text, "info-%d", i);
        syncs = seen(&g_on_information_sync);
        CHECK_ERR(quor_stub_information_write(_s->information, text, 6), QUOR_ERR_NONE_);
        CHECK(information_arrived(syncs, text));
    }
    // Covers every posted information so far, each of which passed through note_posted_limit.
    CHECK(!atomic_load(&g_posted_limit_wrong));
    // The proxy keeps the newest two arrivals.
    history = quor_proxy_information_see_history(_p->information, 10);
    CHECK(history_holds(history, published, 2));
    quor_history_free(history);
    // The stub keeps its own newest two writes; info-0 and info-1 are gone too.
    history = quor_stub_information_see_history(_s->information, 10);
    CHECK(history_holds(history, published, 2));
    quor_history_free(history);
    char data[16];
    Quor_pksize size = sizeof data;
    // Capacity 16: the newest entry, "info-4", arrives whole with size 6.
    CHECK_ERR(quor_proxy_information_read(_p->information, data, &size), QUOR_ERR_NONE_);
    CHECK(size == 6 && memcmp(data, "info-4", 6) == 0);
    // Capacity 3: only "inf" is copied and size stays 3.
    size = 3;
    CHECK_ERR(quor_stub_information_read(_s->information, data, &size), QUOR_ERR_NONE_);
    CHECK(size == 3 && memcmp(data, "inf", 3) == 0);

    // Without on_sync the arrivals are still kept.
    quor_proxy_information_set_sync(_p->information, false);
    // Baseline, so the check after the loop can show that on_sync was not called.
    syncs = seen(&g_on_information_sync);
    // The arrival is found by polling the proxy's history, since no callback signals it.
    CHECK_ERR(quor_stub_information_write(_s->information, "info-5", 6), QUOR_ERR_NONE_);
    const double end = now_seconds() + 15.0;
    // Reset on every pass, because each read writes the entry's length into size.
    size = sizeof data;
    while (now_seconds() < end &&
           (quor_proxy_information_read(_p->information, data, &size) != QUOR_ERR_NONE_ || size != 6 ||
            memcmp(data, "info-5", 6) != 0)) {
        size = sizeof data;
        pause_briefly();
    }
    // After the deadline, size and data show whatever the last read gave.
    CHECK(size == 6 && memcmp(data, "info-5", 6) == 0);
    // on_sync was off, so the record count is unchanged.
    CHECK(seen(&g_on_information_sync) == syncs);
    // Restored so later tests get their notifications.
    quor_proxy_information_set_sync(_p->information, true);

    // On a timer the current information arrives again and again; back on post, it stops.
    const int ticks = atomic_load(&g_information_timer.count);
    // The stub's information goes on a timer; the proxy counts periodic arrivals.
    quor_stub_information_set_sync_model(_s->information, QUOR_SYNC_ON_TIMER_, timer_interval);
    CHECK(wait_timer_arrivals(&g_information_timer, ticks, 3));
    // Back on post; arrivals still in flight are only counted.
    quor_stub_information_set_sync_model(_s->information, QUOR_SYNC_ON_POST_, timer_interval);
    CHECK(atomic_load(&g_information_timer.wrong) == 0);

    // The proxy unlinks: the stub hears it with 0, and the proxy's history is gone.
    const int stub_unlinks = seen(&g_on_information_unlink);
    // The proxy ends the link; the stub must hear no error and the proxy's address.
    quor_proxy_information_unlink(_p->information);
    CHECK(wait_count(&g_on_information_unlink, stub_unlinks + 1));
    CHECK(g_on_information_unlink.err == QUOR_ERR_NONE_ &&
          same_peer(g_on_information_unlink.addr, _proxy_addr));
    // Once unlinked the proxy's history is gone: a null holder and QUOR_ERR_EMPTY_HISTORY_ on
    // read.
    CHECK(quor_proxy_information_see_history(_p->information, 5) == NULL);
    size = sizeof data;
    CHECK_ERR(quor_proxy_information_read(_p->information, data, &size), QUOR_ERR_EMPTY_HISTORY_);

    // Delegated link, then the stub ends it: the proxy hears it with 0.
    Quor_msg_num num = 0;
    const int proxy_links = seen(&g_information_link);
    // Delegated link; its outcome arrives through the proxy's link callback.
    CHECK_ERR(quor_proxy_information_delegate_link(_p->information, &num, limit), QUOR_ERR_NONE_);
    CHECK(wait_count(&g_information_link, proxy_links + 1));
    // The link callback's number must equal num widened to Quor_seq.
    CHECK(g_information_link.object == _p->information && g_information_link.seq == (Quor_seq)num &&
          g_information_link.err == QUOR_ERR_NONE_);
    const int proxy_unlinks = seen(&g_information_unlink);
    // The stub unlinks every proxy; the only one hears it with no error.
    quor_stub_information_unlink_all_proxy(_s->information);
    CHECK(wait_count(&g_information_unlink, proxy_unlinks + 1));
    CHECK(g_information_unlink.object == _p->information && g_information_unlink.err == QUOR_ERR_NONE_);
    CHECK(!quor_proxy_information_is_linked(_p->information));
}

// Cast to this host: the proxy of the stub's port receives it, bytes or none.
static void test_datagram(Proxy_side* _p, Stub_side* _s) {
    // Cast to the local host reaches the proxy's datagram interface of the same code.
    int datagrams = seen(&g_on_datagram);
    CHECK_ERR(quor_stub_datagram_cast(_s->datagram, QUOR_LOCAL_HOST_, "dgram", 5), QUOR_ERR_NONE_);
    CHECK(wait_count(&g_on_datagram, datagrams + 1));
    CHECK(g_on_datagram.object == _p->datagram && g_on_datagram.size == 5 &&
          memcmp(g_on_datagram.data, "dgram", 5) == 0);
    // The sender is identified by the stub's port and carries no name.
    CHECK(g_on_datagram.addr.port == _s->port && g_on_datagram.id[0] == '\0');

    datagrams = seen(&g_on_datagram);
    // A null pointer of size 0 is accepted and arrives as no data.
    CHECK_ERR(quor_stub_datagram_cast(_s->datagram, QUOR_LOCAL_HOST_, NULL, 0), QUOR_ERR_NONE_);
    CHECK(wait_count(&g_on_datagram, datagrams + 1));
    CHECK(g_on_datagram.size == 0 && !g_on_datagram.has_data);

    // Static so the buffer is zero-filled and does not sit on the stack; 65001 bytes are expected
    // to be refused by cast and broadcast alike.
    static char too_big[65001];
    CHECK_ERR(quor_stub_datagram_cast(_s->datagram, QUOR_LOCAL_HOST_, too_big, sizeof too_big),
              QUOR_ERR_TOO_BIG_SIZE_);
    CHECK_ERR(quor_stub_datagram_broadcast(_s->datagram, too_big, sizeof too_big), QUOR_ERR_TOO_BIG_SIZE_);
    // Without a route to the broadcast address the datagram is lost, which is not reported.
    CHECK_ERR(quor_stub_datagram_broadcast(_s->datagram, "all", 3), QUOR_ERR_NONE_);
}

// Handles of another kind are refused without effect; an await still consumes its promise
// (ASan's leak check at exit sees a promise that it does not).
static void test_wrong_kind(Proxy_side* _p, Stub_side* _s) {
    // A stub handle passed where a proxy is expected is refused with QUOR_ERR_NULL_RETURN_OBJECT_.
    CHECK_ERR(quor_proxy_start(_s->stub, "127.0.0.1:1"), QUOR_ERR_NULL_RETURN_OBJECT_);
    CHECK_ERR(quor_stub_stop(_p->proxy), QUOR_ERR_NULL_RETURN_OBJECT_);
    // Queries on the wrong kind answer false instead of failing.
    CHECK(!quor_proxy_is_connected(_s->stub) && !quor_proxy_is_started(_p->call));
    // Allocating on a parent of the wrong kind returns NULL; code 90 is used by no interface of
    // the main pair.
    CHECK(quor_proxy_call_alloc(90, _s->stub, NULL) == NULL);
    CHECK(quor_stub_event_alloc(90, _p->proxy, NULL, NULL) == NULL);
    CHECK(quor_proxy_event_alloc(90, _p->call, NULL, NULL, NULL) == NULL);
    CHECK_ERR(quor_proxy_signal_signal(_p->call, "x", 1, limit, NULL), QUOR_ERR_NULL_RETURN_OBJECT_);
    CHECK(quor_proxy_signal_async_signal(_p->call, "x", 1, limit) == NULL);
    CHECK_ERR(quor_stub_event_notify(_p->event, "x", 1), QUOR_ERR_NULL_RETURN_OBJECT_);
    // A stub handle given to a named-addresses query reads as empty.
    CHECK(quor_named_addresses_size(_s->stub) == 0);
    // 77 stays put: a refused delegate call writes nothing back.
    Quor_seq seq = 77;
    // The proxy's real address, from the stub's connect record, so only the handle kind is wrong.
    CHECK_ERR(quor_stub_callback_delegate_callback(_s->signalback, &seq, g_stub_connect.addr, "x", 1, limit),
              QUOR_ERR_NULL_RETURN_OBJECT_);
    CHECK(seq == 77);
    // A null handle is refused with the same error as a handle of the wrong kind.
    CHECK_ERR(quor_proxy_call_delegate_call(NULL, &seq, "x", 1, limit), QUOR_ERR_NULL_RETURN_OBJECT_);
    CHECK(quor_proxy_command_alloc(90, _s->stub, NULL, NULL) == NULL);
    CHECK(quor_stub_information_alloc(90, _p->proxy, NULL, NULL) == NULL);
    CHECK(quor_proxy_datagram_alloc(90, _p->event, NULL) == NULL);
    CHECK_ERR(quor_proxy_command_write(_p->information, "x", 1), QUOR_ERR_NULL_RETURN_OBJECT_);
    CHECK(quor_proxy_command_get(_s->information, 1) == NULL);
    CHECK(quor_stub_information_get(_p->command, 1) == NULL);
    CHECK(quor_stub_command_see_history(_p->command, g_stub_connect.addr, 1) == NULL);
    CHECK(quor_proxy_information_see_history(_s->information, 1) == NULL);
    CHECK_ERR(quor_stub_datagram_cast(_p->datagram, QUOR_LOCAL_HOST_, "x", 1), QUOR_ERR_NULL_RETURN_OBJECT_);
    // A one-byte buffer, enough for a read that must be refused before copying anything.
    Quor_pksize capacity = 1;
    char byte;
    CHECK_ERR(quor_stub_information_read(_s->command, &byte, &capacity), QUOR_ERR_NULL_RETURN_OBJECT_);

    // A valid call promise awaited through the signal's await on the call handle: refused, yet the
    // promise is consumed.
    Quor_promise_ promise = quor_proxy_call_async_call(_p->call, "x", 1, limit);
    CHECK(promise != NULL);
    CHECK_ERR(quor_proxy_signal_await_return(_p->call, promise, NULL), QUOR_ERR_NULL_RETURN_OBJECT_);

    // Frees of the wrong kind free nothing: everything still works.
    quor_proxy_free(_s->stub);
    // Frees of the wrong kind, each expected to free nothing.
    quor_stub_free(_p->proxy);
    quor_proxy_call_free(_p->signal);
    quor_stub_event_free(_s->call);
    quor_stub_datagram_free(_p->datagram);
    quor_proxy_information_free(_s->information);
    quor_named_addresses_free(_p->proxy);
    // Both endpoints are still up after the wrong frees.
    CHECK(quor_stub_is_started(_s->stub) && quor_proxy_is_connected(_p->proxy));
    // The signal and call interfaces still work, so nothing was freed behind their back.
    CHECK_ERR(quor_proxy_signal_signal(_p->signal, "y", 1, limit, NULL), QUOR_ERR_NONE_);
    char answer[max_answer];
    Quor_pksize size = sizeof answer;
    CHECK_ERR(quor_proxy_call_await_return(_p->call, quor_proxy_call_async_call(_p->call, "z", 1, limit),
                                           answer, &size, NULL),
              QUOR_ERR_NONE_);
}

// Interfaces without callbacks behave as the library's defaults: a call or callback is
// answered with success and no bytes, a link is accepted, every other notification is ignored.
static void test_null_callbacks(void) {
    // A pair of its own, with every callback NULL, so the library's defaults answer.
    Quor_inst* stub = quor_stub_alloc(NULL, NULL);
    Quor_inst* stub_call = quor_stub_call_alloc(call_code, max_answer, stub, NULL, NULL);
    Quor_inst* stub_signal = quor_stub_signal_alloc(signal_code, stub, NULL, NULL);
    Quor_inst* stub_callback = quor_stub_callback_alloc(callback_code, stub, NULL);
    Quor_inst* stub_signalback = quor_stub_signalback_alloc(signalback_code, stub, NULL);
    Quor_inst* stub_event = quor_stub_event_alloc(event_code, stub, NULL, NULL);
    Quor_inst* stub_command = quor_stub_command_alloc(command_code, stub, NULL, NULL, NULL);
    Quor_inst* stub_information = quor_stub_information_alloc(information_code, stub, NULL, NULL);
    Quor_inst* stub_datagram = quor_stub_datagram_alloc(datagram_code, stub);
    Quor_inst* proxy = quor_proxy_alloc(NULL, NULL);
    Quor_inst* proxy_call = quor_proxy_call_alloc(call_code, proxy, NULL);
    Quor_inst* proxy_signal = quor_proxy_signal_alloc(signal_code, proxy, NULL);
    Quor_inst* proxy_callback = quor_proxy_callback_alloc(callback_code, max_answer, proxy, NULL, NULL);
    Quor_inst* proxy_signalback = quor_proxy_signalback_alloc(signalback_code, proxy, NULL, NULL);
    Quor_inst* proxy_event = quor_proxy_event_alloc(event_code, proxy, NULL, NULL, NULL);
    Quor_inst* proxy_command = quor_proxy_command_alloc(command_code, proxy, NULL, NULL);
    Quor_inst* proxy_information = quor_proxy_information_alloc(information_code, proxy, NULL, NULL, NULL);
    Quor_inst* proxy_datagram = quor_proxy_datagram_alloc(datagram_code, proxy, NULL);
    Quor_port port = 0;
    // An empty name is accepted and a port is written.
    CHECK_ERR(quor_stub_start(stub, "", &port), QUOR_ERR_NONE_);
    CHECK(connect_proxy(proxy, port));

    char answer[max_answer];
    Quor_pksize size = sizeof answer;
    CHECK_ERR(quor_proxy_call_await_return(
                  proxy_call, quor_proxy_call_async_call(proxy_call, "abc", 3, limit), answer, &size, NULL),
              QUOR_ERR_NONE_);
    // The default call handler answers with success and no bytes.
    CHECK(size == 0);
    // Out-parameter only; the delegate calls below write it back.
    Quor_seq seq;
    CHECK_ERR(quor_proxy_call_delegate_call(proxy_call, &seq, "abc", 3, limit), QUOR_ERR_NONE_);
    CHECK_ERR(quor_proxy_signal_signal(proxy_signal, "s", 1, limit, NULL), QUOR_ERR_NONE_);
    CHECK_ERR(quor_proxy_signal_delegate_signal(proxy_signal, &seq, "s", 1, limit), QUOR_ERR_NONE_);
    // Cancels with no cancel callback on the stub side must be ignored.
    quor_proxy_call_cancel(proxy_call, QUOR_ERR_SHUTDOWN_);
    quor_proxy_signal_cancel(proxy_signal, QUOR_ERR_SHUTDOWN_);

    // No link callback on the stub: the link is accepted.
    CHECK_ERR(quor_proxy_event_await_link_return(proxy_event, quor_proxy_event_async_link(proxy_event, limit),
                                                 NULL),
              QUOR_ERR_NONE_);
    CHECK_ERR(quor_stub_event_notify(stub_event, "e", 1), QUOR_ERR_NONE_);

    // The stub's callbacks and signalbacks need the proxy's address: the stub's only proxy.
    Quor_addr proxy_addr = {0, 0, "capi_proxy"};
    // Reset after the call above set it to 0.
    size = sizeof answer;
    CHECK_ERR(quor_stub_callback_await_return(
                  stub_callback, quor_stub_callback_async_callback(stub_callback, proxy_addr, "c", 1, limit),
                  answer, &size, NULL),
              QUOR_ERR_NONE_);
    // The default callback handler on the proxy answers with success and no bytes.
    CHECK(size == 0);
    CHECK_ERR(quor_stub_callback_delegate_callback(stub_callback, &seq, proxy_addr, "c", 1, limit),
              QUOR_ERR_NONE_);
    // Cancelled toward the proxy, which has no cancel callback.
    quor_stub_callback_cancel(stub_callback, proxy_addr, QUOR_ERR_SHUTDOWN_);

    // Command and information links are accepted, and what arrives is kept; a datagram finds no
    // callback.
    CHECK_ERR(quor_proxy_command_await_link_return(proxy_command,
                                                   quor_proxy_command_async_link(proxy_command, limit), NULL),
              QUOR_ERR_NONE_);
    // Written after the link is accepted by default, so it reaches the stub.
    CHECK_ERR(quor_proxy_command_write(proxy_command, "c", 1), QUOR_ERR_NONE_);
    CHECK_ERR(quor_proxy_information_await_link_return(
                  proxy_information, quor_proxy_information_async_link(proxy_information, true, limit), NULL),
              QUOR_ERR_NONE_);
    CHECK_ERR(quor_stub_information_write(stub_information, "i", 1), QUOR_ERR_NONE_);
    // One deadline shared by both polls below.
    const double end = now_seconds() + 15.0;
    size = sizeof answer;
    // Polls the stub's history of the proxy, found by name, until the command has arrived.
    while (now_seconds() < end &&
           quor_stub_command_read(stub_command, proxy_addr, answer, &size) != QUOR_ERR_NONE_)
        pause_briefly();
    // The command arrived as one byte, 'c'.
    CHECK(size == 1 && answer[0] == 'c');
    size = sizeof answer;
    while (now_seconds() < end &&
           quor_proxy_information_read(proxy_information, answer, &size) != QUOR_ERR_NONE_)
        pause_briefly();
    // The information arrived as one byte, 'i'.
    CHECK(size == 1 && answer[0] == 'i');
    // The proxy's datagram interface has no callback; the cast still succeeds.
    CHECK_ERR(quor_stub_datagram_cast(stub_datagram, QUOR_LOCAL_HOST_, "d", 1), QUOR_ERR_NONE_);
    quor_stub_command_unlink_all_proxy(stub_command);
    quor_proxy_information_unlink(proxy_information);

    // Unlinked by the stub, then linked again and unlinked by the proxy: both unlink
    // notifications find no callback.
    quor_stub_event_unlink_all_proxy(stub_event);
    // The stub's unlink reaches the proxy after a delay, hence the wait.
    CHECK(wait_linked(proxy_event, false));
    // A null number pointer is accepted for a delegated link.
    CHECK_ERR(quor_proxy_event_delegate_link(proxy_event, NULL, limit), QUOR_ERR_NONE_);
    // Waits for the delegated link to be decided.
    CHECK(wait_linked(proxy_event, true));
    quor_proxy_event_unlink(proxy_event);

    // The notifications above that nobody waits for (returns, cancels, events, unlinks) are
    // most likely handled by now; stopping the endpoints waits for those under way. The adapter
    // test calls every notification without a callback directly.
    size = sizeof answer;
    // A final round trip through the pair.
    CHECK_ERR(quor_proxy_call_await_return(
                  proxy_call, quor_proxy_call_async_call(proxy_call, "end", 3, limit), answer, &size, NULL),
              QUOR_ERR_NONE_);

    // Proxy stopped before the stub, then interfaces before their endpoints.
    CHECK_ERR(quor_proxy_stop(proxy), QUOR_ERR_NONE_);
    CHECK_ERR(quor_stub_stop(stub), QUOR_ERR_NONE_);
    quor_proxy_call_free(proxy_call);
    quor_proxy_signal_free(proxy_signal);
    quor_proxy_callback_free(proxy_callback);
    quor_proxy_signalback_free(proxy_signalback);
    quor_proxy_event_free(proxy_event);
    quor_proxy_command_free(proxy_command);
    quor_proxy_information_free(proxy_information);
    quor_proxy_datagram_free(proxy_datagram);
    quor_proxy_free(proxy);
    quor_stub_call_free(stub_call);
    quor_stub_signal_free(stub_signal);
    quor_stub_callback_free(stub_callback);
    quor_stub_signalback_free(stub_signalback);
    quor_stub_event_free(stub_event);
    quor_stub_command_free(stub_command);
    quor_stub_information_free(stub_information);
    quor_stub_datagram_free(stub_datagram);
    quor_stub_free(stub);
}

// An endpoint freed before the interfaces built on it: it stops at once and is refused from
// then on, its interfaces keep working against a stopped endpoint, and the last interface freed
// takes the endpoint with it (ASan sees any touch of freed memory). Its own pair, without
// callbacks, leaves the main stub's records alone.
static void test_endpoint_freed_first(void) {
    // Stub call uses stub_on_call, so the proxy's call is answered with success.
    Quor_inst* stub = quor_stub_alloc(NULL, NULL);
    Quor_inst* stub_call = quor_stub_call_alloc(call_code, max_answer, stub, stub_on_call, NULL);
    Quor_inst* stub_event = quor_stub_event_alloc(event_code, stub, NULL, NULL);
    Quor_port port = 0;
    // A null name is accepted and the stub starts.
    CHECK_ERR(quor_stub_start(stub, NULL, &port), QUOR_ERR_NONE_);
    Quor_inst* proxy = quor_proxy_alloc(NULL, NULL);
    Quor_inst* call = quor_proxy_call_alloc(call_code, proxy, NULL);
    Quor_inst* event = quor_proxy_event_alloc(event_code, proxy, NULL, NULL, NULL);
    Quor_inst* command = quor_proxy_command_alloc(command_code, proxy, NULL, NULL);
    CHECK(connect_proxy(proxy, port));
    char answer[max_answer];
    Quor_pksize size = sizeof answer;
    // One call goes through while everything is still alive.
    CHECK_ERR(quor_proxy_call_await_return(call, quor_proxy_call_async_call(call, "x", 1, limit), answer,
                                           &size, NULL),
              QUOR_ERR_NONE_);

    // The proxy is freed while three interfaces are still built on it.
    quor_proxy_free(proxy);
    // The handle still answers queries: stopped and not connected.
    CHECK(!quor_proxy_is_started(proxy) && !quor_proxy_is_connected(proxy));
    // Refused from then on, as is building a new interface on it.
    CHECK_ERR(quor_proxy_start(proxy, "127.0.0.1:1"), QUOR_ERR_NULL_RETURN_OBJECT_);
    CHECK(quor_proxy_signal_alloc(signal_code, proxy, NULL) == NULL);
    // A second free of the same handle is expected to be refused.
    quor_proxy_free(proxy);  // refused: no second release
    size = sizeof answer;
    // The call interface still exists but its endpoint does not: QUOR_ERR_IS_NOT_CREATED_.
    CHECK_ERR(quor_proxy_call_await_return(call, quor_proxy_call_async_call(call, "x", 1, limit), answer,
                                           &size, NULL),
              QUOR_ERR_IS_NOT_CREATED_);
    quor_proxy_call_free(call);
    // The event interface reports not linked.
    CHECK(!quor_proxy_event_is_linked(event));
    quor_proxy_event_free(event);
    // Writes on the command interface are refused the same way.
    CHECK_ERR(quor_proxy_command_write(command, "x", 1), QUOR_ERR_IS_NOT_CREATED_);
    // The last interface freed takes the freed proxy with it.
    quor_proxy_command_free(command);

    // The stub freed first, with two interfaces still on it.
    quor_stub_free(stub);
    CHECK(!quor_stub_is_started(stub));
    // Notifying from an interface of a freed stub is refused.
    CHECK_ERR(quor_stub_event_notify(stub_event, "x", 1), QUOR_ERR_IS_NOT_CREATED_);
    quor_stub_event_free(stub_event);
    quor_stub_call_free(stub_call);
}

// Texts from the application that name no stub reachable by anyone: a null URL, and a stub name
// one character past the longest an announcement carries (which itself starts).
static void test_refused_texts(void) {
    // A proxy started with a null URL is refused with QUOR_ERR_NOT_CONNECTED_TCP_ and stays
    // stopped.
    Quor_inst* proxy = quor_proxy_alloc(NULL, NULL);
    CHECK_ERR(quor_proxy_start(proxy, NULL), QUOR_ERR_NOT_CONNECTED_TCP_);
    CHECK(!quor_proxy_is_started(proxy));
    quor_proxy_free(proxy);

    // The longest name an announcement carries, per the comment above.
    enum { longest = 1023 };
    // 1025 bytes: 1024 'n' followed by a zero, one character past the longest.
    char name[longest + 2];
    memset(name, 'n', sizeof name - 1);
    name[sizeof name - 1] = '\0';
    Quor_inst* stub = quor_stub_alloc(NULL, NULL);
    Quor_port port = 0;
    // Refused as too big, and port is left at 0.
    CHECK_ERR(quor_stub_start(stub, name, &port), QUOR_ERR_TOO_BIG_SIZE_);
    CHECK(!quor_stub_is_started(stub) && port == 0);
    // Terminated at 1023 characters, the longest, which must start.
    name[longest] = '\0';
    CHECK_ERR(quor_stub_start(stub, name, &port), QUOR_ERR_NONE_);
    CHECK_ERR(quor_stub_stop(stub), QUOR_ERR_NONE_);
    quor_stub_free(stub);
}

int main(void) {
    // 2 for failed isolation keeps it apart from 1, which means failed checks.
    if (!capi_test_isolate()) return 2;

    // Both run before quor_initialize.
    test_free_null();
    test_utilities();

    // From here on the library is initialised.
    quor_initialize(8, 16, 1);
    Stub_side s;
    Proxy_side p;
    // Any failed allocation is a failed check, which then skips the tests below.
    CHECK(build_stub(&s));
    CHECK(build_proxy(&p));
    // The name test_named_addresses later looks up.
    CHECK_ERR(quor_stub_start(s.stub, "capi_stub", &s.port), QUOR_ERR_NONE_);
    CHECK(s.port != 0);
    CHECK(connect_proxy(p.proxy, s.port));
    // Both sides must report the connection before any test runs.
    CHECK(wait_count(&g_stub_connect, 1) && wait_count(&g_proxy_connect, 1));
    CHECK(g_stub_connect.object == s.stub && strcmp(g_stub_connect.id, "capi_proxy") == 0);
    CHECK(g_proxy_connect.object == p.proxy);
    Quor_addr proxy_seen, stub_seen;
    // stub_seen is the stub's address as the proxy sees it; its port must be the one
    // quor_stub_start wrote.
    CHECK_ERR(quor_proxy_get_address(p.proxy, &proxy_seen, &stub_seen), QUOR_ERR_NONE_);
    CHECK(stub_seen.port == s.port);
    // id is null in the recorded address; tests compare by ip and port only.
    const Quor_addr proxy_addr = g_stub_connect.addr;  // ip and port, as the stub sees the proxy

    // The tests run only if setup passed, since each uses the connected pair.
    if (g_failures == 0) {
        // Order matters: link counts checked as exact values assume test_event ran before
        // test_command and test_information, and test_wrong_kind needs the pair still connected.
        test_call(&p, &s, proxy_addr);
        test_signal(&p, &s, proxy_addr);
        test_callback(&p, &s, proxy_addr);
        test_signalback(&p, &s, proxy_addr);
        test_event(&p, &s, proxy_addr);
        test_command(&p, &s, proxy_addr);
        test_information(&p, &s, proxy_addr);
        test_datagram(&p, &s);
        test_wrong_kind(&p, &s);
        test_named_addresses("capi_stub", s.port);
        test_null_callbacks();
        test_endpoint_freed_first();
        test_refused_texts();
    }

    // The documented order: stop, interfaces, endpoints.
    const int disconnects = seen(&g_stub_disconnect);
    // Stopping the proxy must make the stub report the disconnection of the same peer.
    CHECK_ERR(quor_proxy_stop(p.proxy), QUOR_ERR_NONE_);
    CHECK(wait_count(&g_stub_disconnect, disconnects + 1));
    CHECK(same_peer(g_stub_disconnect.addr, proxy_addr));
    CHECK_ERR(quor_stub_stop(s.stub), QUOR_ERR_NONE_);
    // Interfaces freed before the endpoints they are built on.
    quor_proxy_call_free(p.call);
    quor_proxy_signal_free(p.signal);
    quor_proxy_callback_free(p.callback);
    quor_proxy_signalback_free(p.signalback);
    quor_proxy_event_free(p.event);
    quor_proxy_command_free(p.command);
    quor_proxy_information_free(p.information);
    quor_proxy_datagram_free(p.datagram);
    quor_proxy_free(p.proxy);
    quor_stub_call_free(s.call);
    quor_stub_signal_free(s.signal);
    quor_stub_callback_free(s.callback);
    quor_stub_signalback_free(s.signalback);
    quor_stub_event_free(s.event);
    quor_stub_command_free(s.command);
    quor_stub_information_free(s.information);
    quor_stub_datagram_free(s.datagram);
    quor_stub_free(s.stub);
    // Last library call, after everything is freed.
    quor_finalize();

    printf("capi_test: %d checks, %d failed\n", g_checks, g_failures);
    // Exit status 0 only when no check failed.
    return g_failures == 0 ? 0 : 1;
}
