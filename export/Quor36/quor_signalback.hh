// Signalback: the signal pattern in reverse. A stub sends a request with bytes to one of its
// connected proxies, and the proxy acknowledges it without bytes before its on_signalback runs.
//
// Addressing, building, time limits and thread safety are those of the callback pattern
// (quor_callback.hh), except that async_signalback and signalback take ip and port as given
// and never look a name up.
#pragma once

#include <Quor36/quor_error.hh>
#include <Quor36/quor_export.hh>
#include <Quor36/quor_proxy.hh>
#include <Quor36/quor_stub.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

class _Stub_signalback;
class _Proxy_signalback;
class Proxy_signalback;

// A proxy's synchronous check of one signalback: its result is the stub's answer (0 accepts).
// Called with the signalback object, the bytes (null when empty; valid only during the call),
// their size, the request's age and the time it has left. Runs on a listener thread with the
// library's registry lock held shared: it must return quickly and must not start or stop
// endpoints, build or destroy interaction objects, nor send requests of its own.
using on_signalback_sync_t = Error(Proxy_signalback*, void*, Pksize, double, double);

class QUOR36_API Stub_signalback : public virtual Stub {
public:
    explicit Stub_signalback(Msg_code _code);
    Stub_signalback(Msg_code _code, const Stub& _stub_object);
    Stub_signalback(const Stub_signalback&) = delete;
    Stub_signalback& operator=(const Stub_signalback&) = delete;
    ~Stub_signalback() override;

    // Sends the signalback to the proxy at the ip and port of _proxy_addr (its id is not looked
    // up) and returns at once with a promise (never null) to await once. The bytes are copied
    // before it returns. Failures carried by the promise: QUOR_ERR_IS_NOT_CREATED_,
    // QUOR_ERR_OBJECT_IS_NOT_EXIST_ (no connection at that address),
    // QUOR_ERR_EMPTY_QUOR_MEMORY_.
    Promise_ async_signalback(Address _proxy_addr, const void* _signalback_data_, Pksize _signalback_size,
                              double _limit);
    // Blocks until the proxy's verdict arrives or the limit runs out; consumes the promise.
    // Returns the verdict (0, or the check function's error) or the errors of
    // Stub_callback::await_return other than QUOR_ERR_BOUNDOUT_BUFFER_ and
    // QUOR_ERR_TOO_BIG_SIZE_.
    Error await_return(Promise_ _promise_, double* _time_);
    // The blocking signalback: await_return(async_signalback(...), _time_).
    Error signalback(Address _proxy_addr, const void* _signalback_data_, const Pksize _signalback_size,
                     double _limit, double* _time_);
    // Sends the signalback and returns at once; the verdict goes to on_return with the number
    // stored in *_msg_num_. A non-null id is looked up among the connected proxies. Errors as
    // Stub_callback::delegate_callback.
    Error delegate_signalback(Msg_num* _msg_num_, Address _proxy_addr, const void* _signalback_data_,
                              Pksize _signalback_size, double _limit);
    // As Stub_callback::cancel (its on_signalback_cancel).
    void cancel(Address _proxy_addr, Error _error);

private:
    // The verdict on a delegate_signalback: its number, the answering proxy, the error and the
    // age of the exchange. Runs on a listener thread.
    virtual void on_return(Msg_num _msg_num, Address _proxy_addr, Error _err, double _elapsed);

    _Stub_signalback* _mp;
    friend class _Stub_signalback;
};

class QUOR36_API Proxy_signalback : public virtual Proxy {
public:
    // Without a check function every signalback is accepted.
    explicit Proxy_signalback(Msg_code _code);
    Proxy_signalback(Msg_code _code, const Proxy& _proxy_object, on_signalback_sync_t* _on_signalback_sync_);
    Proxy_signalback(const Proxy_signalback&) = delete;
    Proxy_signalback& operator=(const Proxy_signalback&) = delete;
    ~Proxy_signalback() override;

private:
    // One signalback, after its acknowledgement has left (also when the check function refused
    // it); not called when the acknowledgement could not be sent. _buf_ (null when empty)
    // belongs to the library and is valid only during the call. Signalbacks may run in
    // parallel, also those of one code. Runs on a listener thread, without any library lock.
    virtual void on_signalback(const void* _buf_, Pksize _buf_size, double _elapsed);
    // As Proxy_callback::on_callback_cancel.
    virtual void on_signalback_cancel(Error _error);

    _Proxy_signalback* _mp;
    friend class _Proxy_signalback;
};

}  // namespace Quor36
