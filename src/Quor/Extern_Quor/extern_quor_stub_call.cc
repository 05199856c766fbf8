#include "extern_quor_stub_call.hh"

namespace Quor36 {

// The most-derived class names the endpoint for the virtual base too, or it would get a stub of
// its own.
Extern_stub_call::Extern_stub_call(Extern_stub& _stub, Quor_code _code, Quor_pksize _max_return_size,
                                   on_quor_stub_call_ft* _on_call_,
                                   on_quor_stub_call_cancel_ft* _on_call_cancel_)
    : Stub(_stub),
      Extern_handle(kind),
      Extern_attachment(_stub),
      Stub_call(_code, _max_return_size, _stub),
      on_call_(_on_call_),
      on_call_cancel_(_on_call_cancel_) {}

// The answer buffer comes uninitialised: a default answer must not claim any of it.
Error Extern_stub_call::on_call(Address _proxy_addr, const void* _in_buf_, Pksize _in_buf_size,
                                void* _out_buf_, Pksize* _out_buf_size_, double _elapsed, double _limit) {
    if (on_call_ == nullptr) {
        *_out_buf_size_ = 0;
        return QUOR_ERR_NONE_;
    }
    return on_call_(handle(), to_quor_addr(_proxy_addr), _in_buf_, _in_buf_size, _out_buf_, _out_buf_size_,
                    _elapsed, _limit);
}

void Extern_stub_call::on_call_cancel(Address _proxy_addr, Error _error) {
    if (on_call_cancel_ != nullptr) on_call_cancel_(handle(), to_quor_addr(_proxy_addr), _error);
}

}  // namespace Quor36

extern "C" {

using namespace Quor36;

Quor_inst* quor_stub_call_alloc(Quor_code _code, Quor_pksize _max_return_size, Quor_inst* _object_,
                                on_quor_stub_call_ft* _on_call_,
                                on_quor_stub_call_cancel_ft* _on_call_cancel_) noexcept {
    return alloc_interface<Extern_stub_call, Extern_stub>(_object_, _code, _max_return_size, _on_call_,
                                                          _on_call_cancel_);
}

void quor_stub_call_free(Quor_inst* _object_) noexcept {
    free_interface<Extern_stub_call>(_object_);
}

}  // extern "C"
