// What every adapter of the C interface shares: the handle with its kind tag, the lifetime of an
// endpoint that interfaces are built on, the conversions between C and C++ types, and the guard
// that keeps C++ exceptions from unwinding into C.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include <Quor36/Quor.h>
#include <Quor/SDK/unawaited.hh>
#include <Quor36/quor_error.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

// The kind of object behind a handle.
enum class Extern_kind : uint32_t {
    proxy = 1,
    stub = 2,
    named_addresses = 3,
    proxy_call = 11,
    proxy_callback = 12,
    proxy_command = 13,
    proxy_datagram = 14,
    proxy_event = 15,
    proxy_information = 16,
    proxy_signal = 17,
    proxy_signalback = 18,
    stub_call = 21,
    stub_callback = 22,
    stub_command = 23,
    stub_datagram = 24,
    stub_event = 25,
    stub_information = 26,
    stub_signal = 27,
    stub_signalback = 28,
};

// The part of every adapter that a Quor_inst* points at. Its first word tells the kind, so that
// every function can refuse a handle of another kind (or an endpoint handle its caller has
// already freed) before it uses it. A handle whose memory has been returned cannot be told from
// a live one reliably: the tag is cleared on destruction, which catches only some such misuse.
class Extern_handle {
public:
    explicit Extern_handle(Extern_kind _kind) : tag_(tag_of(_kind)) {}
    ~Extern_handle() { tag_ = 0; }
    Extern_handle(const Extern_handle&) = delete;
    Extern_handle& operator=(const Extern_handle&) = delete;

    Quor_inst* handle() { return reinterpret_cast<Quor_inst*>(this); }
    bool is(Extern_kind _kind) const { return tag_ == tag_of(_kind); }

protected:
    // From now on no function accepts this handle, although the object lives on.
    void retire() { tag_ = retired_tag; }

private:
    static constexpr uint64_t marker = 0x5155'4F52'3336'0000u;  // "QUOR36" and the kind
    static constexpr uint64_t retired_tag = marker | 0xFFFFu;
    static constexpr uint64_t tag_of(Extern_kind _kind) { return marker | static_cast<uint64_t>(_kind); }

    uint64_t tag_;
};

// The adapter behind _handle when it is one of kind T::kind, otherwise null.
template <typename T>
T* extern_cast(Quor_inst* _handle) {
    if (_handle == nullptr) return nullptr;
    Extern_handle* handle = reinterpret_cast<Extern_handle*>(_handle);
    return handle->is(T::kind) ? static_cast<T*>(handle) : nullptr;
}

// An endpoint adapter (Derived derives from it and from Stub or Proxy). Interfaces built on the
// endpoint use its implementation without owning it, so the endpoint stays until its own handle
// and every interface on it are freed, in whatever order that happens.
template <typename Derived>
class Extern_endpoint : public Extern_handle {
public:
    explicit Extern_endpoint(Extern_kind _kind) : Extern_handle(_kind) {}

    void attach() { holders_.fetch_add(1, std::memory_order_relaxed); }
    void detach() {
        if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete static_cast<Derived*>(this);
    }
    // The caller frees its handle. The endpoint stops at once (waiting, as stop does, for its
    // handlers on other threads), so that no callback receives the handle afterwards, even
    // while interfaces keep the object alive.
    void release() {
        retire();
        static_cast<Derived*>(this)->stop();
        detach();
    }

private:
    std::atomic<size_t> holders_{1};  // the caller's handle and each interface built on it
};

// Base of every interface adapter: holds its endpoint for as long as the interface exists.
// Listed before the library's interface class, so that it lets go only after that class's
// destructor has unregistered from the endpoint.
template <typename Endpoint>
class Extern_attachment {
protected:
    explicit Extern_attachment(Endpoint& _endpoint) : endpoint_(_endpoint) { _endpoint.attach(); }
    ~Extern_attachment() { endpoint_.detach(); }
    Extern_attachment(const Extern_attachment&) = delete;
    Extern_attachment& operator=(const Extern_attachment&) = delete;

private:
    Endpoint& endpoint_;
};

inline Quor_addr to_quor_addr(Address _addr) {
    return Quor_addr{_addr.ip, _addr.port, _addr.id};
}

inline Address to_address(Quor_addr _addr) {
    return Address(_addr.ip, _addr.port, _addr.id);
}

inline Quor_seq to_seq(Msg_num _num) {
    return static_cast<Quor_seq>(_num);  // unsigned 16 to unsigned 32 bits: zero-extended
}

// A model from C: only the two values that Sync_model names are taken.
inline bool to_sync_model(Quor_sync_model _value, Sync_model* _model_) {
    if (_value != QUOR_SYNC_ON_POST_ && _value != QUOR_SYNC_ON_TIMER_) return false;
    *_model_ = static_cast<Sync_model>(_value);
    return true;
}

inline Quor_sync_model to_quor_sync_model(Sync_model _model) {
    return static_cast<Quor_sync_model>(_model);
}

// The result of a function whose body threw: out of memory or any other failure for an Error,
// the refusal value for other results.
inline Error result_after_exception(Error, bool _out_of_memory) {
    return _out_of_memory ? QUOR_ERR_EMPTY_PROCESS_MEMORY_ : QUOR_ERR_UNKNOWN_;
}
template <typename R>
R result_after_exception(R _refused, bool) {
    return _refused;
}

// Runs _body on the adapter behind _handle and returns its result; returns _refused when the
// handle is null or of another kind. Nothing thrown leaves.
template <typename T, typename R, typename F>
R call_on(Quor_inst* _handle, R _refused, F&& _body) noexcept {
    T* object = extern_cast<T>(_handle);
    if (object == nullptr) return _refused;
    try {
        return _body(*object);
    } catch (const std::bad_alloc&) {
        return result_after_exception(_refused, true);
    } catch (...) {
        return result_after_exception(_refused, false);
    }
}

template <typename T, typename F>
void call_on(Quor_inst* _handle, F&& _body) noexcept {
    T* object = extern_cast<T>(_handle);
    if (object == nullptr) return;
    try {
        _body(*object);
    } catch (...) {
    }
}

// Free functions without a handle: the same guard.
template <typename R, typename F>
R guarded(R _failed, F&& _body) noexcept {
    try {
        return _body();
    } catch (const std::bad_alloc&) {
        return result_after_exception(_failed, true);
    } catch (...) {
        return result_after_exception(_failed, false);
    }
}

template <typename F>
void guarded(F&& _body) noexcept {
    try {
        _body();
    } catch (...) {
    }
}

// A delegated request: _body gets a 16-bit number to fill; *_seq_ then receives it
// zero-extended (0 when the request was refused before it took one).
template <typename T, typename F>
Error delegate_on(Quor_inst* _handle, Quor_seq* _seq_, F&& _body) noexcept {
    return call_on<T>(_handle, QUOR_ERR_NULL_RETURN_OBJECT_, [&](T& _object) {
        Msg_num num = 0;
        const Error error = _body(_object, &num);
        if (_seq_ != nullptr) *_seq_ = to_seq(num);
        return error;
    });
}

// An await consumes its promise exactly once, also when the handle is refused.
template <typename T, typename F>
Error await_on(Quor_inst* _handle, Quor_promise_ _promise_, F&& _body) noexcept {
    if (extern_cast<T>(_handle) == nullptr) {
        if (_promise_ != nullptr) guarded([&] { release_unawaited(_promise_); });
        return QUOR_ERR_NULL_RETURN_OBJECT_;
    }
    return call_on<T>(_handle, QUOR_ERR_NULL_RETURN_OBJECT_, std::forward<F>(_body));
}

// Builds an adapter; null when memory runs out or construction fails otherwise.
template <typename T, typename... Args>
Quor_inst* alloc_adapter(Args&&... _args) noexcept {
    try {
        return (new T(std::forward<Args>(_args)...))->handle();
    } catch (...) {
        return nullptr;
    }
}

// Builds an interface adapter on the endpoint behind _endpoint; null when that is not a live
// endpoint handle of the kind Endpoint.
template <typename T, typename Endpoint, typename... Args>
Quor_inst* alloc_interface(Quor_inst* _endpoint, Args&&... _args) noexcept {
    Endpoint* endpoint = extern_cast<Endpoint>(_endpoint);
    if (endpoint == nullptr) return nullptr;
    return alloc_adapter<T>(*endpoint, std::forward<Args>(_args)...);
}

// Frees an interface adapter. Its endpoint is stopped first (the interface's destructor would
// stop it anyway), which waits for the handlers running on other threads: none of them can
// still be inside this adapter when it is deleted.
template <typename T>
void free_interface(Quor_inst* _handle) noexcept {
    T* object = extern_cast<T>(_handle);
    if (object == nullptr) return;
    guarded([&] {
        object->stop();
        delete object;
    });
}

// Frees an endpoint adapter, now or once its last interface is freed.
template <typename T>
void free_endpoint(Quor_inst* _handle) noexcept {
    T* object = extern_cast<T>(_handle);
    if (object == nullptr) return;
    guarded([&] { object->release(); });
}

}  // namespace Quor36
