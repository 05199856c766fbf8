// Entry of every inbound message, queue admission, routing to the destination object, and the
// registry of stubs and proxies.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <Quor/INet_Relay/EPoll/inet_relay.hh>
#include <Quor/quor_log.hh>
#include <Quor36/quor_serial_parallel.hh>

#include "endpoint_ops.hh"
#include "quor_processor.hh"
#include "routing.hh"
#include "thread_qbuffer.hh"

namespace Quor36 {

Endpoint_ops g_endpoint_ops;

namespace {

enum class ECall_style { CALL_ = 0, CALLBACK_ = 1, OTHER_ = 2 };

struct Admission {
    size_t threshold;  // 0: admitted while the queue runs
    ECall_style style;
};

Admission admission_of(EMsg _type, size_t _call_buffer_size, size_t _udp_buffer_size) {
    switch (_type) {
        case EMsg::ctrl_datagram:
        case EMsg::command_udp:
        case EMsg::information_udp:
            return {_udp_buffer_size, ECall_style::OTHER_};
        case EMsg::callback:
        case EMsg::signalback:
        case EMsg::delegate_callback:
        case EMsg::delegate_signalback:
            return {_call_buffer_size, ECall_style::CALLBACK_};
        case EMsg::signal:
        case EMsg::delegate_signal:
        case EMsg::call:
        case EMsg::delegate_call:
        case EMsg::event_connect:
        case EMsg::delegate_event_connect:
        case EMsg::command_connect:
        case EMsg::delegate_command_connect:
        case EMsg::information_tcp_connect:
        case EMsg::delegate_information_tcp_connect:
        case EMsg::information_udp_connect:
        case EMsg::delegate_information_udp_connect:
            return {_call_buffer_size, ECall_style::CALL_};
        default:
            return {0, ECall_style::OTHER_};
    }
}

void call_adapter(void* _object, Token _token) {
    if (_token.get_header_packet()->header.gport != 0) {
        if (g_endpoint_ops.adapter_stub != nullptr)
            g_endpoint_ops.adapter_stub(static_cast<Stub*>(_object), _token);
    } else if (g_endpoint_ops.adapter_proxy != nullptr) {
        g_endpoint_ops.adapter_proxy(static_cast<Proxy*>(_object), _token);
    }
}

}  // namespace

void answer_backward(const Packet& _pkt, Error _error, const std::function<Error(Token, Packet*)>& _send) {
    Packet copy = _pkt;
    if (!copy.backward_error_switch(_error)) return;
    Token answer;
    answer.alloc_header_force();
    Packet* out = answer.get_header_packet();
    *out = copy;
    if (_send(answer, out) != QUOR_ERR_NONE_) answer.free();
}

// A processor-made error answer goes back on the connection the message came on: through the
// server side to a proxy connected to one of our stubs, or through the client side to a stub.
void bounce_to_sender(const Packet& _pkt, Error _error, bool _through_server) {
    answer_backward(_pkt, _error, [_through_server](Token _answer, Packet* _out) {
        const Address to(_out->dst.ip, _out->dst.port);
        return _through_server ? send_tcp_server(to, _answer, _out) : send_tcp_client(to, _answer, _out);
    });
}

namespace {

// Hands a routed message to its object and ends its delivery. Only a message that waited in a
// lane is looked up again: one delivered at once was routed under the same registry hold.
void deliver(void* _object, Token _token, bool _waited) {
    Quor_processor* processor = gp_processor;
    {
        Delivery_tracker::Handling handling(_object);
        if (!_waited || processor->still_routes_to(_object, _token.get_header_packet()))
            call_adapter(_object, _token);
    }
    processor->deliveries.end(_object);
}

}  // namespace

void deliver_routed(void* _object, Token _token) {
    deliver(_object, _token, true);
}

void drop_routed(void* _object, Token) {
    gp_processor->deliveries.end(_object);
}

Transaction trans_listen_type_to_transaction(EMsg _type) {
    switch (static_cast<uint8_t>(_type)) {
        case 48:
        case 51:
        case 56:
        case 57:
        case 58:
        case 59:
            return QUOR_TRANSACTION_CALL_;
        case 32:
        case 35:
        case 40:
        case 41:
        case 42:
        case 43:
            return QUOR_TRANSACTION_SIGNAL_;
        case 16:
        case 19:
        case 24:
        case 25:
        case 26:
        case 27:
            return QUOR_TRANSACTION_CALLBACK_;
        case 21:
        case 29:
        case 31:
        case 37:
        case 38:
        case 39:
            return QUOR_TRANSACTION_SIGNALBACK_;
        case 64:
        case 67:
        case 68:
        case 69:
        case 72:
        case 73:
        case 74:
        case 75:
        case 76:
            return QUOR_TRANSACTION_EVENT_;
        case 80:
        case 83:
        case 84:
        case 85:
        case 86:
        case 88:
        case 89:
        case 90:
        case 91:
        case 92:
            return QUOR_TRANSACTION_COMMAND_;
        case 96:
        case 99:
        case 100:
        case 101:
        case 104:
        case 105:
        case 106:
        case 107:
        case 108:
        case 112:
        case 115:
        case 116:
        case 118:
        case 120:
        case 121:
        case 122:
        case 123:
        case 124:
            return QUOR_TRANSACTION_INFORMATION_;
        case 6:
            return QUOR_TRANSACTION_DATAGRAM_;
        case 0:
        case 1:
        case 3:
            return QUOR_TRANSACTION_OBJECT_;
        default:
            return c_transaction_unroutable;
    }
}

Error apply_process(Token _token) {
    return gp_processor->send(_token);
}

Error awake_process(Token _token) {
    return gp_processor->return_processor(_token);
}

Error send_sdk(Token _token, Packet* _pkt) {
    if (gp_processor == nullptr) return QUOR_ERR_NOT_INITIALIZE_;
    if (_pkt->header.type == EMsg::ctrl && _pkt->header.code == c_mccr_tcp_disconnected_from_server) {
        // The proxy must hear of the loss, and every request waiting on that server must end.
        safe_add_ref_token(_token);
        if (apply_process(_token) != QUOR_ERR_NONE_) _token.free();
        return awake_process(_token);
    }
    if (is_awaited_answer(_pkt->header.type)) return awake_process(_token);
    return apply_process(_token);
}

Quor36::Error Quor_processor::send(Token _token) {
    Packet* pkt = _token.get_header_packet();
    const Admission admission = admission_of(pkt->header.type, call_buffer_size, udp_buffer_size);
    const auto pushed = eproc_send(_token, admission.threshold);
    if (pushed == shutdown) return QUOR_ERR_SHUTDOWN_;
    if (pushed == busy) {
        // A refused request is answered at once, on the connection it came from; other kinds are
        // dropped silently.
        if (admission.style != ECall_style::OTHER_)
            bounce_to_sender(*pkt, QUOR_ERR_BUSY_, admission.style == ECall_style::CALL_);
        return QUOR_ERR_BUSY_;
    }
    return QUOR_ERR_NONE_;
}

Quor36::Error Quor_processor::listener_processor(Token _token) {
    Packet* pkt = _token.get_header_packet();
    std::shared_lock<std::shared_mutex> registry(mutex_01);
    const Transaction transaction = trans_listen_type_to_transaction(pkt->header.type);
    if (pkt->update_packet_time_and_return_timeout() || transaction == c_transaction_unroutable) {
        // Expired in the queue, or a type no object handles: dropped without an answer.
        serial_lock.unlock();
        registry.unlock();
        _token.free();
        return QUOR_ERR_NONE_;
    }
    const Port gate_port = pkt->header.gport;
    const Msg_addr addr{pkt->dst.port, pkt->header.code, transaction};
    void* object = nullptr;
    if (pkt->header.type != EMsg::ctrl_datagram) {
        object = gate_port != 0 ? static_cast<void*>(find_stub(pkt->dst.port))
                                : static_cast<void*>(find_proxy(pkt->src, pkt->header.type));
        if (object != nullptr) deliveries.begin(object);
        if (object == nullptr) bounce_to_sender(*pkt, QUOR_ERR_OBJECT_IS_NOT_EXIST_, gate_port != 0);
    }
    serial_lock.unlock();

    if (object != nullptr) {
        Thread_qbuffer* lane = qbuffering(addr, _token, pkt, object);
        if (lane != nullptr) {
            lane->drain(&deliver_routed);
        } else {
            deliver(object, _token, false);
        }
    }
    registry.unlock();
    // A stub or proxy stopped inside its handler is torn down now. That changes the registry,
    // so it needs the registry lock exclusively, not the shared hold the routing had.
    if (has_deferred_destruction()) {
        std::unique_lock<std::shared_mutex> exclusive(mutex_01);
        destroy_object_waited();
    }

    // The naming members take the registry lock exclusively themselves.
    if (pkt->header.type == EMsg::ctrl_datagram) {
        if (pkt->header.code == c_mccr_named_stubes) {
            recv_datagram_named_stubs(_token, pkt);
        } else if (pkt->header.code == c_mccr_request_named_stubes) {
            recv_datagram_request_named_stubs(_token, pkt);
        }
    }
    _token.free();
    return QUOR_ERR_NONE_;
}

bool Quor_processor::still_routes_to(const void* _object, const Packet* _pkt) {
    if (_pkt->header.gport != 0) return find_stub(_pkt->dst.port) == _object;
    return find_proxy(_pkt->src, _pkt->header.type) == _object;
}

Stub* Quor_processor::find_stub(Port _port) {
    auto it = local_stubes.find(_port);
    return it == local_stubes.end() ? nullptr : it->second;
}

Proxy* Quor_processor::find_proxy(Address _stub, EMsg _type) {
    auto it = remote_stubes.find(Address(_stub.ip, _stub.port));
    if (it != remote_stubes.end()) return it->second;
    // A datagram may come from another address of the stub's host: the port decides.
    if (_type == EMsg::datagram)
        for (auto& entry : remote_stubes)
            if (entry.first.port == _stub.port) return entry.second;
    return nullptr;
}

Quor36::Error Quor_processor::create_stub(Address* _addr, Stub* _stub) {
    const bool named = _addr->id != nullptr && _addr->id[0] != '\0';
    if (named && named_local_stubes.count(_addr->id) != 0) return QUOR_ERR_ALREADY_USED_NAME_;
    if (_addr->port != 0 && local_stubes.count(_addr->port) != 0) return QUOR_ERR_ALREADY_USED_ADDR_;
    const Quor36::Error error = add_server(_addr);
    if (error != QUOR_ERR_NONE_) return error;
    local_stubes[_addr->port] = _stub;
    if (named) {
        const std::string name(_addr->id);
        if (name.size() > stub_name_max) stub_name_max = name.size();
        named_local_stubes[name] = _addr->port;
    }
    return QUOR_ERR_NONE_;
}

void Quor_processor::destroy_stub(Address _addr) {
    del_server(_addr);
    local_stubes.erase(_addr.port);
    for (auto it = named_local_stubes.begin(); it != named_local_stubes.end(); ++it) {
        if (it->second == _addr.port) {
            named_local_stubes.erase(it);
            break;
        }
    }
}

Quor36::Error Quor_processor::create_proxy(Address _stub_addr, Proxy* _proxy, const char* _proxy_id) {
    const Address key(_stub_addr.ip, _stub_addr.port);
    if (remote_stubes.count(key) != 0) return QUOR_ERR_ALREADY_USED_ADDR_;
    const Quor36::Error error = add_client(_stub_addr, _proxy_id);
    if (error != QUOR_ERR_NONE_) return error;
    log_line(Log_kind::info, "remote_stubes.insert %p(%u:%d)\n", static_cast<const void*>(key.id), key.ip,
             key.port);
    remote_stubes[key] = _proxy;
    return QUOR_ERR_NONE_;
}

void Quor_processor::destroy_proxy(Address _stub_addr) {
    log_line(Log_kind::info, "destroy_proxy\n");
    del_client(_stub_addr);
    const Address key(_stub_addr.ip, _stub_addr.port);
    if (remote_stubes.erase(key) != 0) {
        log_line(Log_kind::info, "destroy_proxy remote_stub 삭제\n");
    } else {
        log_line(Log_kind::info, "destroy_proxy remote stub 없는데???? %p(%u:%d)\n",
                 static_cast<const void*>(key.id), key.ip, key.port);
        log_line(Log_kind::info, "destroy_proxy remote stub 없는데???? %p(%u:%d)\n",
                 static_cast<const void*>(_stub_addr.id), _stub_addr.ip, _stub_addr.port);
    }
}

void Quor_processor::defer_destroy(Stub* _stub) {
    std::lock_guard<std::recursive_mutex> lock(destroy_vect_mutex);
    destroy_vect.push_back(_stub);
}

void Quor_processor::defer_destroy(Proxy* _proxy) {
    std::lock_guard<std::recursive_mutex> lock(destroy_vect_mutex);
    destroy_proxy_vect.push_back(_proxy);
}

bool Quor_processor::withdraw_deferred(Stub* _stub) {
    std::lock_guard<std::recursive_mutex> lock(destroy_vect_mutex);
    auto it = std::find(destroy_vect.begin(), destroy_vect.end(), _stub);
    if (it == destroy_vect.end()) return false;
    destroy_vect.erase(it);
    return true;
}

bool Quor_processor::withdraw_deferred(Proxy* _proxy) {
    std::lock_guard<std::recursive_mutex> lock(destroy_vect_mutex);
    auto it = std::find(destroy_proxy_vect.begin(), destroy_proxy_vect.end(), _proxy);
    if (it == destroy_proxy_vect.end()) return false;
    destroy_proxy_vect.erase(it);
    return true;
}

bool Quor_processor::has_deferred_destruction() {
    std::lock_guard<std::recursive_mutex> lock(destroy_vect_mutex);
    return !destroy_vect.empty() || !destroy_proxy_vect.empty();
}

void Quor_processor::destroy_object_waited() {
    std::vector<Stub*> stubs;
    std::vector<Proxy*> proxies;
    {
        std::lock_guard<std::recursive_mutex> lock(destroy_vect_mutex);
        stubs.swap(destroy_vect);
        proxies.swap(destroy_proxy_vect);
    }
    for (Stub* stub : stubs)
        if (g_endpoint_ops.destroy_stub != nullptr) g_endpoint_ops.destroy_stub(stub);
    if (proxies.empty()) return;
    log_line(Log_kind::info, "if(destroy_proxy_vect.size() > 0U) { \n");
    for (Proxy* proxy : proxies) {
        const char* stub_id =
            g_endpoint_ops.proxy_stub_id != nullptr ? g_endpoint_ops.proxy_stub_id(proxy) : "";
        log_line(Log_kind::info, "proxy object %s destroy from listen\n", stub_id);
        if (g_endpoint_ops.destroy_proxy != nullptr) g_endpoint_ops.destroy_proxy(proxy);
    }
}

}  // namespace Quor36
