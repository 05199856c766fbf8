// Call: a proxy sends a request with bytes to its stub, the stub answers with bytes of its own.
//
// Building: a class that derives from Proxy_call (or Stub_call) and from other interaction
// classes shares one Proxy (Stub) with them through the virtual base; the constructors without
// an endpoint argument use that shared endpoint. The constructors that take an endpoint work on
// the given one instead, and stop it when the object is destroyed; the given endpoint must
// outlive the object. A class derived from such an object names the endpoint for the virtual
// base as well, or it gets an endpoint of its own:
// clang-format off
//
//     Echo(const Stub& _stub) : Stub(_stub), Stub_call(1, 64, _stub) {}
//
// clang-format on
// An object may be destroyed from inside one of its own handlers (the buffers handed to that
// handler stay valid until it returns; what becomes of its answer is said at the endpoint's
// destructor), but not while the registry is held by the calling thread (inside a signal
// check function).
//
// Time limits are seconds from the moment the request is built. They bound the caller's wait
// and travel with the request: a request whose limit runs out on the way or in the stub's
// queue is dropped unanswered.
//
// Thread safety: every operation may be called from any thread, also from inside any handler
// (a blocking call inside a handler holds that listener thread). Handlers run on a listener
// thread of the library, or on the thread that calls dispatch_message.
#pragma once

#include <Quor36/quor_error.hh>
#include <Quor36/quor_export.hh>
#include <Quor36/quor_proxy.hh>
#include <Quor36/quor_stub.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

class _Proxy_call;
class _Stub_call;

class QUOR36_API Proxy_call : public virtual Proxy {
public:
    explicit Proxy_call(Msg_code _code);
    Proxy_call(Msg_code _code, const Proxy& _proxy_object);
    Proxy_call(const Proxy_call&) = delete;
    Proxy_call& operator=(const Proxy_call&) = delete;
    ~Proxy_call() override;

    // Sends the call and returns at once with a promise, never null: await it exactly once
    // with await_return. The bytes are copied before it returns; a null _call_data_ sends no
    // bytes. A failure is a promise that carries it: QUOR_ERR_IS_NOT_CREATED_ (the proxy is
    // not started toward a stub), QUOR_ERR_OBJECT_IS_NOT_EXIST_ (not connected yet),
    // QUOR_ERR_EMPTY_QUOR_MEMORY_, QUOR_ERR_BUSY_LOCALHOST_ (the connection refused it).
    Promise_ async_call(const void* _call_data_, Pksize _call_size, double _limit);
    // Blocks until the answer of _promise_ arrives or its limit (counted from async_call) runs
    // out, and consumes the promise. Holds no lock and handles no message while it waits, so it
    // works on a thread that pumps with dispatch_message too. On entry *_size_ is the capacity
    // of _return_data_ (the caller's buffer); on exit the answer's size.
    // Returns 0, or the stub handler's error (nothing copied, *_size_ untouched), or
    // QUOR_ERR_BOUNDOUT_BUFFER_ (the answer does not fit: *_size_ = the size needed, nothing
    // copied; or no buffer: nothing written), QUOR_ERR_NULL_RETURN_OBJECT_ (null promise), the
    // error of a failed async_call, QUOR_ERR_IS_NOT_CREATED_ (proxy stopped meanwhile),
    // QUOR_ERR_LOCAL_TIMEOUT_, QUOR_ERR_DISCONNECTED_TCP_ (connection lost while waiting),
    // QUOR_ERR_NOT_SUPPORT_CODE_ (the stub has no call of this code), QUOR_ERR_TOO_BIG_SIZE_
    // (the stub's handler claimed more bytes than its buffer holds), QUOR_ERR_BUSY_ (the
    // stub's queue was full), QUOR_ERR_OBJECT_IS_NOT_EXIST_ (no stub at that port).
    // *_time_, when given, gets the seconds since the call was sent, on this process's clock;
    // it is left alone for a null promise, a failed async_call and a stopped proxy.
    Error await_return(Promise_ _promise_, void* _return_data_, Pksize* _size_, double* _time_);
    // Sends the call and returns at once; the answer goes to on_return with the request number
    // stored in *_msg_num_ before sending. Returns 0, QUOR_ERR_IS_NOT_CREATED_,
    // QUOR_ERR_OBJECT_IS_NOT_EXIST_ (not connected), QUOR_ERR_EMPTY_QUOR_MEMORY_ or
    // QUOR_ERR_BUSY_LOCALHOST_. An answer that never comes (dropped, or the connection lost)
    // produces no on_return.
    Error delegate_call(Msg_num* _msg_num_, const void* _call_data_, Pksize _call_size, double _limit);
    // Tells the stub (its on_call_cancel) that this proxy cancels with _error. It names no
    // request and ends no wait. Does not block; nothing is sent while the proxy is not created.
    void cancel(Error _error);

private:
    // The answer of a delegate_call: its number, the stub handler's error (or one of the errors
    // listed at await_return; then no bytes), the answer's bytes (null when empty; valid only
    // during the call) and the age of the exchange in seconds. Runs on a listener thread.
    virtual void on_return(Msg_num _msg_num, Error _err, const void* _ret_data_, Pksize _ret_size,
                           double _elapsed);

    _Proxy_call* _mp;
    friend class _Proxy_call;
};

class QUOR36_API Stub_call : public virtual Stub {
public:
    // _max_return_size is the size of the answer buffer handed to on_call (0: no buffer).
    Stub_call(Msg_code _code, Pksize _max_return_size);
    Stub_call(Msg_code _code, Pksize _max_return_size, const Stub& _stub_object);
    Stub_call(const Stub_call&) = delete;
    Stub_call& operator=(const Stub_call&) = delete;
    ~Stub_call() override;

private:
    // Answers one call from the proxy at _proxy_addr. _in_buf_ (null when empty) and
    // _out_buf_ (null when _max_return_size is 0) belong to the library and are valid only
    // during the call. *_out_buf_size_ starts at _max_return_size; set it to the bytes written.
    // Return 0 to send them, or any error to send that error instead. A size left above the
    // buffer sends QUOR_ERR_TOO_BIG_SIZE_ instead. _elapsed is the request's age, _limit the
    // time it has left, in seconds. Calls of one code run one at a time, in arrival order
    // (for codes registered before start); different codes run in parallel. Runs on a listener
    // thread, without any library lock held.
    virtual Error on_call(Address _proxy_addr, const void* _in_buf_, Pksize _in_buf_size, void* _out_buf_,
                          Pksize* _out_buf_size_, double _elapsed, double _limit);
    // A proxy cancelled (its cancel), or an answer reached its caller after it stopped waiting
    // (_error = QUOR_ERR_REMOTE_TIMEOUT_). Runs on a listener thread, after the calls of the
    // code received before it.
    virtual void on_call_cancel(Address _proxy_addr, Error _error);

    _Stub_call* _mp;
    friend class _Stub_call;
};

}  // namespace Quor36
