// Entry of every inbound message, queue admission, and routing to the destination object.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include <Quor/Counters/traffic_counters.hh>
#include <Quor/INet_Relay/inet_relay.hh>
#include <Quor/Memory/bounce.hh>
#include <Quor/quor_log.hh>
#include <Quor/struct/drop_reasons.hh>
#include <Quor/struct/msg_types.hh>
#include <Quor36/quor_serial_parallel.hh>

#include "endpoint_ops.hh"
#include "quor_processor.hh"
#include "routing.hh"
#include "thread_qbuffer.hh"

namespace Quor36 {

namespace {

std::atomic<uint64_t> g_arrivals{0};  // messages handed up so far: the last arrival order given

}  // namespace

namespace {

struct Admission {
    size_t threshold;  // 0: admitted while the queue runs
    Msg_admission kind;
};

Admission admission_of(EMsg _type, size_t _call_buffer_size, size_t _udp_buffer_size) {
    const Msg_type_info& info = msg_info(_type);
    switch (info.admission) {
        case Msg_admission::udp:
            return {_udp_buffer_size, info.admission};
        case Msg_admission::call:
        case Msg_admission::callback:
            return {_call_buffer_size, info.admission};
        case Msg_admission::other:
            break;
    }
    // Connects and disconnects: losing one would leave an endpoint believing in a connection
    // that is gone, and there are never more of them than connections come and go.
    if (info.family == Msg_family::control) return {0, info.admission};
    // Generous: far above what any burst of a working application queues.
    return {c_queue_limit_for_others, info.admission};
}

void call_adapter(void* _object, Token _token) {
    if (_token.get_header_packet()->header.gport != 0) {
        if (g_endpoint_ops.adapter_stub != nullptr)
            g_endpoint_ops.adapter_stub(static_cast<Stub*>(_object), _token);
    } else if (g_endpoint_ops.adapter_proxy != nullptr) {
        g_endpoint_ops.adapter_proxy(static_cast<Proxy*>(_object), _token);
    }
}

// The lane a message joins is keyed by the port it is addressed to. What a stub publishes by
// multicast reaches a proxy addressed to the stub's port, while its information over the
// proxy's connection (a publication too large for a datagram) is addressed to the proxy's gate
// port, under which the proxy's link keeps its lane: both are filed under the gate port, so
// that one lane hands a link's publications to the proxy one at a time, in arrival order.
Port lane_port(void* _object, const Packet& _pkt) {
    const Msg_type_info& info = msg_info(_pkt.header.type);
    const bool publication = info.family == Msg_family::information_udp && info.role == Msg_role::lossy_data;
    if (!publication || _pkt.header.gport != 0 || g_endpoint_ops.proxy_gate_port == nullptr)
        return _pkt.dst.port;
    const Port gate = g_endpoint_ops.proxy_gate_port(static_cast<Proxy*>(_object));
    return gate != 0 ? gate : _pkt.dst.port;
}

}  // namespace

void answer_backward(const Packet& _pkt, Error _error, const std::function<Error(Token, Packet*)>& _send) {
    Token answer = make_bounce(_pkt, _error);
    if (!answer.has_header()) return;
    if (_send(answer, answer.get_header_packet()) != QUOR_ERR_NONE_) answer.free();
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

// Hands a routed message to its object. A message that waited in a lane is looked up again
// first: its object may have been stopped meanwhile, and then a request is refused as one for
// an object that is not there, at once rather than by the requester's limit. One delivered at
// once was routed under the same registry hold.
void deliver(void* _object, Token _token, bool _waited) {
    Quor_processor* processor = gp_processor;
    const Packet* pkt = _token.get_header_packet();
    if (_waited && !processor->still_routes_to(_object, pkt)) {
        note_message_drop(nullptr, *pkt, Flow::incoming, Drop_reason::unrouted);
        bounce_to_sender(*pkt, QUOR_ERR_OBJECT_IS_NOT_EXIST_, pkt->header.gport != 0);
        return;
    }
    Delivery_tracker::Handling handling(processor->deliveries, _object);
    call_adapter(_object, _token);
}

}  // namespace

void deliver_routed(void* _object, Token _token) {
    deliver(_object, _token, true);
}

void drop_routed(void*, Token) {
    note_drop(nullptr, Drop_reason::unrouted);
}

Transaction trans_listen_type_to_transaction(EMsg _type) {
    return msg_info(_type).transaction;
}

Error apply_process(Token _token) {
    return gp_processor->send(_token);
}

Error awake_process(Token _token) {
    return gp_processor->return_processor(_token);
}

Error send_sdk(Token _token, Packet* _pkt) {
    if (gp_processor == nullptr) return QUOR_ERR_NOT_INITIALIZE_;
    // The relay hands up what one connection carries in the order it was sent, and its loss
    // after it, so the numbers keep that order; answers that go straight to a waiter included.
    _pkt->arrival_order = g_arrivals.fetch_add(1, std::memory_order_relaxed) + 1;
    count_message(*_pkt, Flow::incoming);
    if (_pkt->header.type == EMsg::ctrl && _pkt->header.code == c_mccr_tcp_disconnected_from_server) {
        // The proxy must hear of the loss, and every request waiting on that server must end.
        safe_add_ref_token(_token);
        if (apply_process(_token) != QUOR_ERR_NONE_) _token.free();
        return awake_process(_token);
    }
    if (is_awaited_answer(_pkt->header.type)) {
        // An answer belongs to its waiter from here on, however long that one takes to look.
        release_recv_backlog(_token);
        return awake_process(_token);
    }
    return apply_process(_token);
}

Quor36::Error Quor_processor::send(Token _token) {
    Packet* pkt = _token.get_header_packet();
    const Admission admission = admission_of(pkt->header.type, call_buffer_size, udp_buffer_size);
    const auto pushed = eproc_send(_token, admission.threshold);
    if (pushed == shutdown) return QUOR_ERR_SHUTDOWN_;
    if (pushed == busy) {
        note_message_drop(nullptr, *pkt, Flow::incoming, Drop_reason::admission_refused);
        // A refused request is answered at once, on the connection it came from; other kinds are
        // dropped silently.
        if (admission.kind != Msg_admission::other && admission.kind != Msg_admission::udp) {
            count_busy(*pkt);
            bounce_to_sender(*pkt, QUOR_ERR_BUSY_, admission.kind == Msg_admission::call);
        }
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
        const Drop_reason reason =
            transaction == c_transaction_unroutable ? Drop_reason::unrouted : Drop_reason::expired;
        note_message_drop(nullptr, *pkt, Flow::incoming, reason);
        serial_lock.unlock();
        registry.unlock();
        free_received(_token);
        return QUOR_ERR_NONE_;
    }
    const Port gate_port = pkt->header.gport;
    void* object = nullptr;
    if (pkt->header.type != EMsg::ctrl_datagram) {
        object = gate_port != 0 ? static_cast<void*>(find_stub(pkt->dst.port))
                                : static_cast<void*>(find_proxy(pkt->src, pkt->header.type));
        // A stub or proxy whose teardown is pending takes nothing more: it counts as gone.
        if (object != nullptr && teardown_pending(object)) object = nullptr;
        // A message that found no stub or proxy of this process to go to: a datagram from a port
        // that no proxy here talks to, for one (a stub's own broadcast heard by its process among
        // them). A request among them is answered.
        if (object == nullptr) {
            note_message_drop(nullptr, *pkt, Flow::incoming, Drop_reason::unrouted);
            bounce_to_sender(*pkt, QUOR_ERR_OBJECT_IS_NOT_EXIST_, gate_port != 0);
        }
    }
    // A message joins its lane before the next one leaves the queue, so that a lane keeps the
    // order of arrival.
    Thread_qbuffer* lane = nullptr;
    bool drain = false;
    if (object != nullptr) {
        const Msg_addr addr{lane_port(object, *pkt), pkt->header.code, transaction};
        lane = qbuffering(addr, _token, pkt, object, &drain);
    }
    serial_lock.unlock();

    if (object != nullptr) {
        if (lane == nullptr) {
            deliver(object, _token, false);
        } else if (drain) {
            lane->drain(&deliver_routed);
        }
    }
    registry.unlock();
    // A stub or proxy stopped inside a handler of this step is torn down now that the handler
    // has returned and its answer has left; never by another thread, whose step says nothing
    // about that handler, nor by a step nested inside a handler that still runs. The teardown
    // changes the registry, so it needs the registry lock exclusively.
    if (!Delivery_tracker::in_delivery() && has_deferred_here()) {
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
    // A message in a lane is the lane's to release once its handler has run.
    if (lane != nullptr) {
        _token.free();
    } else {
        free_received(_token);
    }
    return QUOR_ERR_NONE_;
}

bool Quor_processor::still_routes_to(const void* _object, const Packet* _pkt) {
    const void* now = _pkt->header.gport != 0
                          ? static_cast<const void*>(find_stub(_pkt->dst.port))
                          : static_cast<const void*>(find_proxy(_pkt->src, _pkt->header.type));
    return now == _object && !teardown_pending(_object);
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

}  // namespace Quor36
