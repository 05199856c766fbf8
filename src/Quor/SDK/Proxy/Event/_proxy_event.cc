/*
 * Delivers a stub's event notifications to on_event, and only while the proxy is linked, on top of
 * the shared link machinery.
 */
#include "_proxy_event.hh"

#include <Quor/SDK/Proxy/_proxy.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_event.hh>

namespace Quor36 {

_Proxy_event::_Proxy_event(_Proxy* _pp_, Msg_code _code, const interface_kind_t& _kind, Proxy_event* _mp_)
    : _Proxy_link(_pp_, _code, _kind, Msg_family::event), mp(_mp_) {}

void _Proxy_event::adapter_event(Token _token) {
    {
        std::lock_guard<std::recursive_mutex> lock(link_mutex);
        // Checked under link_mutex: a notification that arrives unlinked is dropped.
        // data_handler_begins is paired with data_handler_returned once the handler ends.
        if (!connect_state) return;
        data_handler_begins();
    }
    const Message_view event = view_answer(_token);
    Proxy_event* handle = mp;
    // on_event runs with no hold; the view and the handle were taken before.
    without_registry_hold([&] { handle->on_event(event.data, event.size, event.elapsed); });
    data_handler_returned();
}

void _Proxy_event::call_on_link(Msg_num _msg_num, Error _err, double _elapsed) {
    mp->on_link(_msg_num, _err, _elapsed);
}

void _Proxy_event::call_on_unlink(Error _err) {
    mp->on_unlink(_err);
}

}  // namespace Quor36
