// Callback: the call pattern in reverse. A stub sends a request with bytes to one of its
// connected proxies, and that proxy answers with bytes of its own.
//
// Addressing a proxy: an Address with a non-null id names the proxy by its name (the proxy
// part of its URL); the earliest connected proxy of that name is used. With a null id, ip and
// port must be those of a connected proxy as the stub sees it (the address of on_connect).
//
// Building, time limits and thread safety are those of the call pattern (quor_call.hh). The
// loss of a proxy's connection does not end the stub's waits: they end by their limit.
#pragma once

#include <Quor36/quor_error.hh>
#include <Quor36/quor_export.hh>
#include <Quor36/quor_proxy.hh>
#include <Quor36/quor_stub.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

class _Stub_callback;
class _Proxy_callback;

class QUOR36_API Stub_callback : public virtual Stub {
public:
    explicit Stub_callback(Msg_code _code);
    Stub_callback(Msg_code _code, const Stub& _stub_object);
    Stub_callback(const Stub_callback&) = delete;
    Stub_callback& operator=(const Stub_callback&) = delete;
    ~Stub_callback() override;

    // Sends the callback to the proxy at _proxy_addr and returns at once with a promise (never
    // null) to await exactly once. The bytes are copied before it returns; a null
    // _callback_data_ sends none. Failures carried by the promise: QUOR_ERR_IS_NOT_CREATED_
    // (stub not started), QUOR_ERR_OBJECT_IS_NOT_EXIST_ (no connected proxy of that name, or
    // no connection at that address), QUOR_ERR_EMPTY_QUOR_MEMORY_.
    Promise_ async_callback(Address _proxy_addr, const void* _callback_data_, Pksize _callback_size,
                            double _limit);
    // Blocks until the proxy's answer arrives or the limit runs out; consumes the promise;
    // holds no lock and handles no message meanwhile. *_size_ is the capacity of the caller's
    // _return_data_ on entry and the answer's size on exit. Returns 0, the proxy handler's
    // error, QUOR_ERR_BOUNDOUT_BUFFER_, QUOR_ERR_TOO_BIG_SIZE_, QUOR_ERR_NULL_RETURN_OBJECT_,
    // the error of a failed async_callback, QUOR_ERR_IS_NOT_CREATED_ (stub stopped meanwhile),
    // QUOR_ERR_LOCAL_TIMEOUT_ (also when the proxy has no callback of this code or its
    // connection dropped), QUOR_ERR_BUSY_ or QUOR_ERR_OBJECT_IS_NOT_EXIST_ (refused by the
    // proxy's process); buffer rules and *_time_ as Proxy_call::await_return.
    Error await_return(Promise_ _promise_, void* _return_data_, Pksize* _size_, double* _time_);
    // Sends the callback and returns at once; the answer goes to on_return with the number
    // stored in *_msg_num_ (stored also when the send then fails). Returns 0,
    // QUOR_ERR_IS_NOT_CREATED_, QUOR_ERR_OBJECT_IS_NOT_EXIST_ (name not connected, or no
    // connection at the address), QUOR_ERR_EMPTY_QUOR_MEMORY_.
    Error delegate_callback(Msg_num* _msg_num_, Address _proxy_addr, const void* _callback_data_,
                            Pksize _callback_size, double _limit);
    // Tells the proxy at the ip and port of _proxy_addr (a name is not looked up) that the stub
    // cancels with _error (its on_callback_cancel); ends no wait. Does not block; nothing
    // arrives when no connection has that address.
    void cancel(Address _proxy_addr, Error _error);

private:
    // The answer of a delegate_callback: its number, the answering proxy, the error, the bytes
    // (null when empty; valid only during the call) and the age of the exchange. Runs on a
    // listener thread.
    virtual void on_return(Msg_num _msg_num, Address _proxy_addr, Error _err, const void* _ret_data_,
                           Pksize _ret_size, double _elapsed);

    _Stub_callback* _mp;
    friend class _Stub_callback;
};

class QUOR36_API Proxy_callback : public virtual Proxy {
public:
    // _max_return_size is the size of the answer buffer handed to on_callback (0: no buffer).
    Proxy_callback(Msg_code _code, Pksize _max_return_size);
    Proxy_callback(Msg_code _code, Pksize _max_return_size, const Proxy& _proxy_object);
    Proxy_callback(const Proxy_callback&) = delete;
    Proxy_callback& operator=(const Proxy_callback&) = delete;
    ~Proxy_callback() override;

private:
    // Answers one callback from the stub, exactly as Stub_call::on_call answers a call (buffer
    // ownership, size rule, errors). Callbacks may run in parallel, also those of one code.
    // Runs on a listener thread, without any library lock held.
    virtual Error on_callback(const void* _in_buf_, Pksize _in_buf_size, void* _out_buf_,
                              Pksize* _out_buf_size_, double _elapsed, double _limit);
    // The stub cancelled with _error, or an answer reached it after its wait ended
    // (QUOR_ERR_REMOTE_TIMEOUT_). Runs on a listener thread.
    virtual void on_callback_cancel(Error _error);

    _Proxy_callback* _mp;
    friend class _Proxy_callback;
};

}  // namespace Quor36
