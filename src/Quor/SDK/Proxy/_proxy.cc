#include "_proxy.hh"

#include <cstdio>

#include <Quor/INet_Relay/inet_relay.hh>
#include <Quor/Quor_processor/quor_processor.hh>
#include <Quor/SDK/endpoint_access.hh>
#include <Quor/SDK/endpoint_maps.hh>
#include <Quor/quor_log.hh>
#include <Quor36/quor_serial_parallel.hh>

#include "Call/_proxy_call.hh"
#include "Callback/_proxy_callback.hh"
#include "Command/_proxy_command.hh"
#include "Datagram/_proxy_datagram.hh"
#include "Event/_proxy_event.hh"
#include "Information/_proxy_information.hh"
#include "Link/proxy_links.hh"
#include "Signal/_proxy_signal.hh"
#include "Signalback/_proxy_signalback.hh"

namespace Quor36 {

_Proxy::_Proxy(Proxy* _proxy_object_) : pp(_proxy_object_) {}

_Proxy::~_Proxy() = default;

Error _Proxy::create_url(const char* _url_) {
    if (gp_processor == nullptr) return is_created() ? QUOR_ERR_ALREADY_CREATED_ : QUOR_ERR_NOT_INITIALIZE_;
    // Restarted inside the handler that stopped it (or whose connection was lost): the old
    // connection goes first, or the deferred teardown would later take down the new one.
    finish_pending_teardown();
    if (is_created()) return QUOR_ERR_ALREADY_CREATED_;
    url = get_URL_from_url(_url_);
    proxy_addr.id = url.proxy_id.c_str();
    stub_addr.id = url.stub_id.c_str();
    state = Proxy_state::waiting;  // started, also with a foreign protocol, though never enrolled
    if (!url.protocol.empty() && url.protocol != "quor36") return QUOR_ERR_UNKNOWN_;
    url.protocol = "quor36";
    gp_processor->add_url_proxy(pp);
    return QUOR_ERR_NONE_;
}

Error _Proxy::destroy_url() {
    if (!is_started()) return QUOR_ERR_IS_NOT_CREATED_;
    url.protocol.clear();
    gp_processor->del_url_proxy(pp);
    if (!is_created()) {
        // Never connected (or waiting to connect again): no connection to close, but what the
        // links keep beyond a connection goes as at every stop, a lent buffer above all.
        state = Proxy_state::idle;
        end_links_silently(*this);
        return QUOR_ERR_NONE_;
    }
    return tear_down(true);
}

Error _Proxy::create(Address _address) {
    if (gp_processor == nullptr) return QUOR_ERR_NOT_INITIALIZE_;
    if (is_created()) return QUOR_ERR_ALREADY_CREATED_;
    if (!is_started()) return QUOR_ERR_IS_NOT_CREATED_;
    // The stub's name is reported again after every reconnection.
    const Address stub(_address.ip, _address.port, url.stub_id.c_str());
    set_stub_address(stub);
    const Error error = gp_processor->create_proxy(stub, pp, url.proxy_id.c_str());
    if (error != QUOR_ERR_NONE_) {
        set_stub_address(Address(0, 0, stub.id));
        return error;
    }
    regist();
    state = Proxy_state::connecting;
    return QUOR_ERR_NONE_;
}

Error _Proxy::destroy() {
    return tear_down(false);
}

Error _Proxy::tear_down(bool _stop) {
    switch (state.load()) {
        case Proxy_state::idle:
        case Proxy_state::waiting:
            return QUOR_ERR_IS_NOT_CREATED_;
        case Proxy_state::closing:
        case Proxy_state::stopping:
            // Already pending; a stop makes it end idle.
            if (_stop) state = Proxy_state::stopping;
            return QUOR_ERR_NONE_;
        case Proxy_state::connecting:
        case Proxy_state::connected:
            break;
    }
    state = _stop ? Proxy_state::stopping : Proxy_state::closing;
    if (Delivery_tracker::in_delivery()) {
        // Inside a handler: the pump step of this thread finishes the teardown once the handler
        // has returned and its answer has left.
        gp_processor->defer_destroy(pp);
        log_line(Log_kind::info, "destroy_proxy_vect: teardown queued until the handler returns\n");
        return QUOR_ERR_NONE_;
    }
    destroy_force();
    return QUOR_ERR_NONE_;
}

void _Proxy::destroy_force() {
    gp_processor->destroy_proxy(stub_addr);
    end_links_silently(*this);
    unregist();
    {
        std::lock_guard<std::mutex> lock(connection_mutex);
        proxy_addr.port = 0;
        stub_addr = Address();
    }
    state = state == Proxy_state::closing ? Proxy_state::waiting : Proxy_state::idle;
}

void _Proxy::destroy_now() {
    if (gp_processor == nullptr) return;
    if (is_started()) {
        url.protocol.clear();
        gp_processor->del_url_proxy(pp);
    }
    finish_pending_teardown();
    if (is_created()) {
        state = Proxy_state::stopping;
        destroy_force();
    }
    state = Proxy_state::idle;
}

void _Proxy::finish_pending_teardown() {
    const Proxy_state now = state;
    if (now != Proxy_state::closing && now != Proxy_state::stopping) return;
    gp_processor->withdraw_deferred(pp);
    destroy_force();
}

Error _Proxy::get_address(Address* _proxy_addr_, Address* _stub_addr_) {
    if (!is_live()) return QUOR_ERR_OBJECT_IS_NOT_EXIST_;
    std::lock_guard<std::mutex> lock(connection_mutex);
    *_proxy_addr_ = proxy_addr;
    *_stub_addr_ = stub_addr;
    return QUOR_ERR_NONE_;
}

Msg_num _Proxy::get_msg_num() {
    std::lock_guard<std::recursive_mutex> lock(seq_num_mutex);
    return ++seq_num;
}

void _Proxy::regist() {
    registration(true);
}

void _Proxy::unregist() {
    registration(false);
}

void _Proxy::registration(bool _serial) {
    const Port port = stub_addr.port;
    Quor_processor& processor = *gp_processor;
    for (Msg_code code : {c_mccr_tcp_connected_to_server, c_mccr_tcp_disconnected_from_server}) {
        const Msg_addr key{port, code, QUOR_TRANSACTION_OBJECT_};
        if (_serial) {
            processor.msg_processing_by_serial_group(key, key);
        } else {
            processor.msg_processing_by_parallel(key);
        }
    }
    set_serial_per_code(processor, methods.of(Msg_family::callback), port, QUOR_TRANSACTION_CALLBACK_,
                        _serial);
    set_serial_per_code(processor, methods.of(Msg_family::signalback), port, QUOR_TRANSACTION_SIGNALBACK_,
                        _serial);
    // Datagrams arrive on the stub's port, so their key matches: one at a time per code.
    set_serial_per_code(processor, methods.of(Msg_family::datagram), port, QUOR_TRANSACTION_DATAGRAM_,
                        _serial);
}

Error _Proxy::send(Token _token) {
    return send_to(stub_address(), _token);
}

Error _Proxy::send_to(Address _stub, Token _token) {
    Packet* pkt = _token.get_header_packet();
    pkt->set_to_stub(Address(QUOR_LOCAL_HOST_, 0), _stub);
    return send_tcp_client(_stub, _token, pkt);
}

Address _Proxy::stub_address() {
    std::lock_guard<std::mutex> lock(connection_mutex);
    return Address(stub_addr.ip, stub_addr.port);
}

Port _Proxy::gate_port() {
    std::lock_guard<std::mutex> lock(connection_mutex);
    return proxy_addr.port;
}

void _Proxy::set_stub_address(Address _stub) {
    std::lock_guard<std::mutex> lock(connection_mutex);
    stub_addr = _stub;
}

// Only what a stub sends reaches a proxy. A code without an object is ignored: a proxy never
// answers with an error of its own.
void _Proxy::adapter_proxy(Token _token) {
    const Packet* pkt = _token.get_header_packet();
    const Msg_type_info& info = msg_info(pkt->header.type);
    if (info.family == Msg_family::control) return adapter_ctrl(_token);
    if (info.sender != Msg_side::stub) return;
    if (_Proxy_method* object = methods.find(info.family, pkt->header.code))
        object->adapter(_token, info.role);
}

void _Proxy::adapter_ctrl(Token _token) {
    switch (_token.get_header_packet()->header.code) {
        case c_mccr_tcp_connected_to_server:
            return adapter_object_create(_token);
        case c_mccr_tcp_disconnected_from_server:
            return adapter_object_destroy(_token);
        default:
            return;
    }
}

void _Proxy::adapter_object_create(Token _token) {
    const Packet* pkt = _token.get_header_packet();
    {
        std::lock_guard<std::mutex> lock(connection_mutex);
        if (lost_before_up != 0 && lost_before_up == pkt->dst.port) {
            lost_before_up = 0;
            defer_teardown();
            return;
        }
        if (state != Proxy_state::connecting) return;
        // The addresses are in place before the proxy reports live, so whoever sees it live
        // sees them.
        proxy_addr.port = pkt->dst.port;
        if (stub_addr.ip != pkt->src.ip || stub_addr.port != pkt->src.port) {
            stub_addr.ip = pkt->src.ip;
            stub_addr.port = pkt->src.port;
        }
        state = Proxy_state::connected;
    }
    Proxy* handle = pp;
    without_registry_hold([&] { Endpoint_access::on_connect(handle); });
}

void _Proxy::adapter_object_destroy(Token _token) {
    {
        std::lock_guard<std::mutex> lock(connection_mutex);
        if (state != Proxy_state::connected) {
            lost_before_up = _token.get_header_packet()->dst.port;
            return;
        }
        // Queued before the handler runs, so that nothing here touches this object after it:
        // the handler may delete the proxy, whose destructor then withdraws the queued teardown.
        defer_teardown();
    }
    tell_links_connection_lost(*this, _token);
    Proxy* handle = pp;
    without_registry_hold([&] { Endpoint_access::on_disconnect(handle); });
}

// The teardown changes the registry: the pump step of this thread completes it after this
// message, with the registry lock held exclusively. The caller holds connection_mutex, so that
// an up and a down handled at once cannot both queue it.
void _Proxy::defer_teardown() {
    const Proxy_state now = state;
    if (now != Proxy_state::connecting && now != Proxy_state::connected) return;
    state = Proxy_state::closing;
    gp_processor->defer_destroy(pp);
}

// A started proxy counts as there even while it has no connection: its requests are refused
// as not connected, and a wait it began ends by its answer or by the lost connection.
bool endpoint_created(_Proxy* _pp) {
    return gp_processor != nullptr && (_pp->is_created() || _pp->is_started());
}

Request_route route_to_stub(_Proxy* _pp) {
    // Live is checked first: once it is seen, the stub's address written before it is visible.
    const bool live = gp_processor != nullptr && _pp->is_live();
    if (!live && !endpoint_created(_pp))
        return Request_route::refusal(QUOR_ERR_IS_NOT_CREATED_, QUOR_ERR_BUSY_LOCALHOST_);
    if (!live) return Request_route::refusal(QUOR_ERR_OBJECT_IS_NOT_EXIST_, QUOR_ERR_BUSY_LOCALHOST_);
    Request_route route;
    route.send_failure = QUOR_ERR_BUSY_LOCALHOST_;
    route.peer = _pp->stub_address();
    route.next_number = [_pp] { return _pp->get_msg_num(); };
    route.send = proxy_sender(_pp);
    return route;
}

Sender proxy_sender(_Proxy* _pp) {
    const Address stub = _pp->stub_address();
    return [stub](Token _token) { return _Proxy::send_to(stub, _token); };
}

}  // namespace Quor36
