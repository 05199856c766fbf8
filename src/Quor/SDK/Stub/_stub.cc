#include "_stub.hh"

#include <cerrno>
#include <cstring>

#include <Quor/INet_Relay/inet_relay.hh>
#include <Quor/Quor_processor/quor_processor.hh>
#include <Quor/Quor_processor/routing.hh>
#include <Quor/SDK/endpoint_access.hh>
#include <Quor/SDK/endpoint_maps.hh>
#include <Quor/quor_log.hh>
#include <Quor36/quor_serial_parallel.hh>
#include <Vandrel/vd_socket_error.hh>

#include "Call/_stub_call.hh"
#include "Callback/_stub_callback.hh"
#include "Command/_stub_command.hh"
#include "Datagram/_stub_datagram.hh"
#include "Event/_stub_event.hh"
#include "Information/_stub_information.hh"
#include "Link/stub_links.hh"
#include "Signal/_stub_signal.hh"
#include "Signalback/_stub_signalback.hh"

namespace Quor36 {

_Stub::_Stub(Stub* _object_) : op(_object_) {}

_Stub::~_Stub() = default;

namespace {

// The relay reports a socket it could not open by the system's error number, which is positive
// while every Error is negative: the application gets an Error, the log the system's reason.
Error refused_by_system(Port _port, Error _errno) {
    log_line(Log_kind::error, "stub start on port %u failed: %s\n", unsigned(_port),
             Vandrel::socket_error_text(_errno).c_str());
    return _errno == Vandrel::c_addr_in_use ? QUOR_ERR_ALREADY_USED_ADDR_ : QUOR_ERR_IS_NOT_CREATED_;
}

}  // namespace

Error _Stub::create(const char* _name, Port* _port) {
    if (is_created()) return QUOR_ERR_ALREADY_CREATED_;
    if (gp_processor == nullptr) return QUOR_ERR_NOT_INITIALIZE_;
    // Restarted inside the handler that stopped it: the old registration goes first, or the
    // deferred teardown would later take down the new one and leave the old port behind.
    finish_pending_teardown();
    stub_id = _name == nullptr ? "" : _name;
    Address addr(0, *_port, stub_id.c_str());
    const Error error = gp_processor->create_stub(&addr, op, allowed_peers);
    if (error > 0) return refused_by_system(*_port, error);
    if (error != QUOR_ERR_NONE_) return error;
    stub_addr = Address(QUOR_LOCAL_HOST_, addr.port, stub_id.c_str());
    *_port = addr.port;
    regist();
    state = Stub_state::created;
    return QUOR_ERR_NONE_;
}

Error _Stub::destroy() {
    if (!is_created()) return QUOR_ERR_IS_NOT_CREATED_;
    if (Delivery_tracker::in_delivery()) {
        // Inside a handler: the pump step of this thread finishes the teardown once the handler
        // has returned and its answer has left.
        state = Stub_state::destroy_pending;
        gp_processor->defer_destroy(op);
        return QUOR_ERR_NONE_;
    }
    destroy_force();
    return QUOR_ERR_NONE_;
}

void _Stub::destroy_force() {
    gp_processor->destroy_stub(Address(0, stub_addr.port, stub_id.c_str()));
    end_links_silently(*this);
    unregist();
    {
        // Every connection of this stub is closing, and their disconnection messages no longer
        // reach it: forget them now, or a restarted stub would address callbacks to dead ones.
        std::lock_guard<std::mutex> lock(proxies_mutex);
        proxy_ids.clear();
        proxies.clear();
    }
    stub_addr.port = 0;
    state = Stub_state::not_created;
}

void _Stub::destroy_now() {
    if (gp_processor == nullptr) return;
    finish_pending_teardown();
    if (is_created()) destroy_force();
}

void _Stub::finish_pending_teardown() {
    if (state != Stub_state::destroy_pending) return;
    gp_processor->withdraw_deferred(op);
    destroy_force();
}

Error _Stub::get_address(Address* _stub_addr_) {
    if (!is_created()) return QUOR_ERR_OBJECT_IS_NOT_EXIST_;
    *_stub_addr_ = stub_addr;
    return QUOR_ERR_NONE_;
}

Error _Stub::set_allowed_peers(const char* _networks) {
    std::shared_ptr<const Networks> allowed;
    if (_networks != nullptr && _networks[0] != '\0') {
        Networks parsed;
        if (!parse_networks(_networks, &parsed)) return QUOR_ERR_NOT_SUPPORT_CODE_;
        allowed = std::make_shared<const Networks>(std::move(parsed));
    }
    allowed_peers = allowed;
    if (is_created()) set_stub_networks(stub_addr.port, std::move(allowed));
    return QUOR_ERR_NONE_;
}

Msg_num _Stub::get_msg_num() {
    std::lock_guard<std::recursive_mutex> lock(seq_num_mutex);
    return ++seq_num;
}

void _Stub::regist() {
    registration(true);
}

void _Stub::unregist() {
    registration(false);
}

// Calls and signals of one code run one at a time, in arrival order. The connection and the
// disconnection messages of this stub share one lane, so that a proxy that comes and goes at
// once is always booked in before it is booked out.
void _Stub::registration(bool _serial) {
    const Port port = stub_addr.port;
    const Msg_addr connected{port, c_mccr_tcp_connected_from_client, QUOR_TRANSACTION_OBJECT_};
    const Msg_addr disconnected{port, c_mccr_tcp_disconnected_from_client, QUOR_TRANSACTION_OBJECT_};
    Quor_processor& processor = *gp_processor;
    if (_serial) {
        processor.msg_processing_by_serial_group(connected, disconnected);
    } else {
        processor.msg_processing_by_parallel(connected);
        processor.msg_processing_by_parallel(disconnected);
    }
    set_serial_per_code(processor, methods.of(Msg_family::call), port, QUOR_TRANSACTION_CALL_, _serial);
    set_serial_per_code(processor, methods.of(Msg_family::signal), port, QUOR_TRANSACTION_SIGNAL_, _serial);
    // A proxy's link requests, shutdowns and commands of one code are applied in the order it
    // sent them.
    set_serial_per_code(processor, methods.of(Msg_family::event), port, QUOR_TRANSACTION_EVENT_, _serial);
    set_serial_per_code(processor, methods.of(Msg_family::command), port, QUOR_TRANSACTION_COMMAND_, _serial);
    set_serial_per_code(processor, methods.of(Msg_family::information_tcp), port,
                        QUOR_TRANSACTION_INFORMATION_, _serial);
}

Error _Stub::send(Token _token) {
    Packet* pkt = _token.get_header_packet();
    return send_tcp_server(pkt->dst, _token, pkt);
}

bool _Stub::find_proxy_by_name(const char* _name, Address* _addr_) {
    std::lock_guard<std::mutex> lock(proxies_mutex);
    auto it = proxy_ids.find(_name == nullptr ? std::string() : std::string(_name));
    if (it == proxy_ids.end()) return false;
    *_addr_ = it->second;
    return true;
}

// Only what a proxy sends reaches a stub (the relay hands nothing else up from a connection).
void _Stub::adapter_stub(Token _token) {
    const Packet* pkt = _token.get_header_packet();
    const Msg_type_info& info = msg_info(pkt->header.type);
    if (info.family == Msg_family::control) return adapter_ctrl(_token);
    if (info.sender != Msg_side::proxy) return;
    if (_Stub_method* object = methods.find(info.family, pkt->header.code))
        return object->adapter(_token, info.role);
    if (info.refused_when_unserved) adapter_err_return(_token);
}

void _Stub::adapter_err_return(Token _token) {
    answer_backward(*_token.get_header_packet(), QUOR_ERR_NOT_SUPPORT_CODE_,
                    [](Token _answer, Packet*) { return send(_answer); });
}

void _Stub::adapter_ctrl(Token _token) {
    switch (_token.get_header_packet()->header.code) {
        case c_mccr_tcp_connected_from_client:
            return adapter_tcp_connected_from_client(_token);
        case c_mccr_tcp_disconnected_from_client:
            return adapter_tcp_disconnected_from_client(_token);
        default:
            return;
    }
}

// The books are kept while the pump's shared hold is still held: a handle destroyed meanwhile
// (it takes the registry lock exclusively) cannot free them under us. Only the application's
// handler runs with the hold released.
void _Stub::adapter_tcp_connected_from_client(Token _token) {
    const Address src = _token.get_header_packet()->src;
    const Address key(src.ip, src.port);
    {
        std::lock_guard<std::mutex> lock(proxies_mutex);
        const std::string name = src.id == nullptr ? "" : src.id;
        proxy_ids.emplace(name, key);
        proxies.emplace(key, name);
    }
    Stub* handle = op;
    without_registry_hold([&] { Endpoint_access::on_connect(handle, src); });
}

void _Stub::adapter_tcp_disconnected_from_client(Token _token) {
    // Links end whether or not the connection was ever booked in.
    tell_links_connection_closed(*this, _token);
    const Address src = _token.get_header_packet()->src;
    const Address key(src.ip, src.port);
    {
        std::lock_guard<std::mutex> lock(proxies_mutex);
        auto it = proxies.find(key);
        if (it == proxies.end()) return;  // never booked in: no on_disconnect
        const std::string name = it->second;
        proxies.erase(it);
        for (auto id = proxy_ids.find(name); id != proxy_ids.end() && id->first == name; ++id) {
            if (id->second.ip == key.ip && id->second.port == key.port) {
                proxy_ids.erase(id);
                break;
            }
        }
    }
    Stub* handle = op;
    without_registry_hold([&] { Endpoint_access::on_disconnect(handle, src); });
}

bool endpoint_created(_Stub* _op) {
    return gp_processor != nullptr && _op->is_created();
}

Request_route route_to_proxy(_Stub* _op, Address _proxy_addr, bool _by_name) {
    if (!endpoint_created(_op))
        return Request_route::refusal(QUOR_ERR_IS_NOT_CREATED_, QUOR_ERR_OBJECT_IS_NOT_EXIST_);
    Address peer(_proxy_addr.ip, _proxy_addr.port);
    if (_by_name && _proxy_addr.id != nullptr && !_op->find_proxy_by_name(_proxy_addr.id, &peer))
        return Request_route::refusal(QUOR_ERR_OBJECT_IS_NOT_EXIST_, QUOR_ERR_OBJECT_IS_NOT_EXIST_);
    peer.id = nullptr;
    Request_route route;
    route.send_failure = QUOR_ERR_OBJECT_IS_NOT_EXIST_;
    route.peer = peer;
    route.next_number = [_op] { return _op->get_msg_num(); };
    route.send = [_op, peer](Token _token) {
        _token.get_header_packet()->set_to_proxy(peer, _op->stub_addr);
        return _op->send(_token);
    };
    return route;
}

Sender stub_sender() {
    return &_Stub::send;
}

}  // namespace Quor36
