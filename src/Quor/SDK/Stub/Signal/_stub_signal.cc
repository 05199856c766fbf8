#include "_stub_signal.hh"

#include <Quor/SDK/Stub/_stub.hh>
#include <Quor/SDK/request_common.hh>

namespace Quor36 {

_Stub_signal::_Stub_signal(_Stub* _op_, Msg_code _code, const interface_kind_t& _kind, Stub_signal* _mp_,
                           on_signal_sync_t* _on_signal_sync_)
    : _Stub_method(_op_, _code, _kind), mp(_mp_), on_signal_sync_(_on_signal_sync_) {
    _op->add_signal(code, this);
}

_Stub_signal::~_Stub_signal() { _op->del_signal(code); }

void _Stub_signal::adapter_signal(Token _token) {
    const Message_view signal = view_message(_token);
    // The check decides the caller's answer, so it runs before the answer leaves, under the hold.
    const Error verdict = on_signal_sync_ == nullptr
                              ? QUOR_ERR_NONE_
                              : on_signal_sync_(mp, signal.src, const_cast<void*>(signal.data), signal.size,
                                                signal.elapsed, signal.limit);
    if (answer_without_payload(_token, verdict, stub_sender(_op)) != QUOR_ERR_NONE_) return;
    without_registry_hold([&] { mp->on_signal(signal.src, signal.data, signal.size, signal.elapsed); });
}

void _Stub_signal::adapter_signal_cancel(Token _token) {
    const Message_view cancel = view_message(_token);
    without_registry_hold([&] { mp->on_signal_cancel(cancel.src, cancel.error); });
}

}  // namespace Quor36
