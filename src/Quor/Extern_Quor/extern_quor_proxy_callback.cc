/*
 * Implements the proxy-side callback adapter, which answers requests arriving at a proxy endpoint
 * through C functions. on_callback fills the answer buffer the library supplies, and
 * on_callback_cancel passes an error on to C. The adapter holds its Extern_proxy through
 * Extern_attachment, so the proxy lives until this adapter is freed.
 */
#include "extern_quor_proxy_callback.hh"

namespace Quor36 {

// The bases are built in declaration order regardless of this list: the virtual Proxy first, then
// the tag, then the attachment that counts a holder on _proxy, and last Proxy_callback.
Extern_proxy_callback::Extern_proxy_callback(Extern_proxy& _proxy, Quor_code _code,
                                             Quor_pksize _max_return_size,
                                             on_quor_proxy_callback_ft* _on_callback_,
                                             on_quor_proxy_callback_cancel_ft* _on_callback_cancel_)
    : Proxy(_proxy),
      Extern_handle(kind),
      Extern_attachment(_proxy),
      Proxy_callback(_code, _max_return_size, _proxy),
      on_callback_(_on_callback_),
      on_callback_cancel_(_on_callback_cancel_) {}

// The answer buffer comes uninitialised: a default answer must not claim any of it.
Error Extern_proxy_callback::on_callback(const void* _in_buf_, Pksize _in_buf_size, void* _out_buf_,
                                         Pksize* _out_buf_size_, double _elapsed, double _limit) {
    // With no C function every request succeeds with an empty answer: a 12-byte request, for
    // instance, yields 0 answer bytes and QUOR_ERR_NONE_.
    if (on_callback_ == nullptr) {
        *_out_buf_size_ = 0;
        return QUOR_ERR_NONE_;
    }
    // The C function's error code goes back to the library as is, and the function sets
    // *_out_buf_size_ itself.
    return on_callback_(handle(), _in_buf_, _in_buf_size, _out_buf_, _out_buf_size_, _elapsed, _limit);
}

void Extern_proxy_callback::on_callback_cancel(Error _error) {
    if (on_callback_cancel_ != nullptr) on_callback_cancel_(handle(), _error);
}

}  // namespace Quor36

extern "C" {

using namespace Quor36;

// Null unless _object_ is a live proxy handle; either C function may be null.
Quor_inst* quor_proxy_callback_alloc(Quor_code _code, Quor_pksize _max_return_size, Quor_inst* _object_,
                                     on_quor_proxy_callback_ft* _on_callback_,
                                     on_quor_proxy_callback_cancel_ft* _on_callback_cancel_) noexcept {
    return alloc_interface<Extern_proxy_callback, Extern_proxy>(_object_, _code, _max_return_size,
                                                                _on_callback_, _on_callback_cancel_);
}

void quor_proxy_callback_free(Quor_inst* _object_) noexcept {
    free_interface<Extern_proxy_callback>(_object_);
}

}  // extern "C"
