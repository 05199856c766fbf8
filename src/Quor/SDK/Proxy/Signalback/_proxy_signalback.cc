#include "_proxy_signalback.hh"

#include <Quor/SDK/Proxy/_proxy.hh>
#include <Quor/SDK/request_common.hh>

namespace Quor36 {

_Proxy_signalback::_Proxy_signalback(_Proxy* _pp_, Msg_code _code, const interface_kind_t& _kind,
                                     Proxy_signalback* _mp_, on_signalback_sync_t* _on_signalback_sync_)
    : _Proxy_method(_pp_, _code, _kind), mp(_mp_), on_signalback_sync_(_on_signalback_sync_) {
    _pp->add_signalback(code, this);
}

_Proxy_signalback::~_Proxy_signalback() { _pp->del_signalback(code); }

void _Proxy_signalback::adapter_signalback(Token _token) {
    const Message_view signal = view_message(_token);
    // The check decides the stub's answer, so it runs before the answer leaves, under the hold.
    const Error verdict =
        on_signalback_sync_ == nullptr
            ? QUOR_ERR_NONE_
            : on_signalback_sync_(mp, const_cast<void*>(signal.data), signal.size, signal.elapsed, signal.limit);
    if (answer_without_payload(_token, verdict, proxy_sender(_pp)) != QUOR_ERR_NONE_) return;
    without_registry_hold([&] { mp->on_signalback(signal.data, signal.size, signal.elapsed); });
}

void _Proxy_signalback::adapter_signalback_cancel(Token _token) {
    const Error error = view_message(_token).error;
    without_registry_hold([&] { mp->on_signalback_cancel(error); });
}

}  // namespace Quor36
