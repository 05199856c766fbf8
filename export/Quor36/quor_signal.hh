// Signal: a proxy sends a request with bytes to its stub, and the stub acknowledges it without
// bytes; the acknowledgement leaves before the stub's on_signal runs, so a successful signal
// means the stub received (and, with a check function, accepted) it, not that on_signal is done.
//
// Building, time limits and thread safety are those of the call pattern (quor_call.hh).
#pragma once

#include <Quor36/quor_error.hh>
#include <Quor36/quor_export.hh>
#include <Quor36/quor_proxy.hh>
#include <Quor36/quor_stub.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

class _Proxy_signal;
class _Stub_signal;
class Stub_signal;

// A stub's synchronous check of one signal: its result is the caller's answer (0 accepts).
// Called with the signal object, the proxy's address, the signal's bytes (null when empty;
// valid only during the call), their size, the signal's age and the time it has left. Runs on
// a listener thread with the library's registry lock held shared: it must return quickly (the
// caller waits for it) and must not start or stop endpoints, build or destroy interaction
// objects, nor send requests of its own.
using on_signal_sync_t = Error(Stub_signal*, Address, void*, Pksize, double, double);

class QUOR36_API Proxy_signal : public virtual Proxy {
public:
    explicit Proxy_signal(Msg_code _code);
    Proxy_signal(Msg_code _code, const Proxy& _proxy_object);
    Proxy_signal(const Proxy_signal&) = delete;
    Proxy_signal& operator=(const Proxy_signal&) = delete;
    ~Proxy_signal() override;

    // As Proxy_call::async_call: returns at once with a promise (never null) to await once;
    // failures are carried by the promise (QUOR_ERR_IS_NOT_CREATED_,
    // QUOR_ERR_OBJECT_IS_NOT_EXIST_, QUOR_ERR_EMPTY_QUOR_MEMORY_, QUOR_ERR_BUSY_LOCALHOST_).
    // The bytes are copied before it returns.
    Promise_ async_signal(const void* _signal_data_, Pksize _signal_size, double _limit);
    // Blocks as Proxy_call::await_return and consumes the promise. Returns the stub's verdict
    // (0, or its check function's error) or the errors of Proxy_call::await_return other than
    // QUOR_ERR_BOUNDOUT_BUFFER_ and QUOR_ERR_TOO_BIG_SIZE_.
    Error await_return(Promise_ _promise_, double* _time_);
    // The blocking signal: await_return(async_signal(...), _time_).
    Error signal(const void* _signal_data_, const Pksize _signal_size, double _limit, double* _time_);
    // Sends the signal and returns at once; the verdict goes to on_return with the number
    // stored in *_msg_num_ before sending. Errors as Proxy_call::delegate_call.
    Error delegate_signal(Msg_num* _msg_num_, const void* _signal_data_, Pksize _signal_size, double _limit);
    // Tells the stub (its on_signal_cancel) that this proxy cancels with _error; ends no wait.
    // Does not block; nothing is sent while the proxy is not created.
    void cancel(Error _error);

private:
    // The verdict on a delegate_signal: its number, the error (0: accepted) and the age of the
    // exchange. Runs on a listener thread.
    virtual void on_return(Msg_num _msg_num, Error _err, double _elapsed);

    _Proxy_signal* _mp;
    friend class _Proxy_signal;
};

class QUOR36_API Stub_signal : public virtual Stub {
public:
    // Without a check function every signal is accepted.
    explicit Stub_signal(Msg_code _code);
    Stub_signal(Msg_code _code, const Stub& _stub_object, on_signal_sync_t* _on_signal_sync_);
    Stub_signal(const Stub_signal&) = delete;
    Stub_signal& operator=(const Stub_signal&) = delete;
    ~Stub_signal() override;

private:
    // One signal, after its acknowledgement has left (also when the check function refused
    // it); not called when the acknowledgement could not be sent. _buf_ (null when empty)
    // belongs to the library and is valid only during the call. Signals of one code run one at
    // a time in arrival order, so a slow on_signal delays the acknowledgement of the next.
    // Runs on a listener thread, without any library lock held.
    virtual void on_signal(Address _proxy_addr, const void* _buf_, Pksize _buf_size, double _elapsed);
    // As Stub_call::on_call_cancel.
    virtual void on_signal_cancel(Address _proxy_addr, Error _error);

    _Stub_signal* _mp;
    friend class _Stub_signal;
};

}  // namespace Quor36
