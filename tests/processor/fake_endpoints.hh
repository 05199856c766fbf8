// A stand-in for the endpoint layer in processor tests: objects registered in the processor's
// maps are plain test objects, and the processor's adapter calls go to a test function.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include <Quor/Quor_processor/endpoint_ops.hh>
#include <Quor/Quor_processor/quor_processor.hh>

namespace quor_test {

// Whatever the test wants to happen when the processor delivers a message to an object.
using Delivery = std::function<void(void* _object, Quor36::Token _token)>;

inline Delivery& current_delivery() {
    static Delivery delivery;
    return delivery;
}

// Routes the processor's adapter calls to _delivery until destroyed.
class Fake_endpoints {
public:
    explicit Fake_endpoints(Delivery _delivery) {
        current_delivery() = std::move(_delivery);
        Quor36::g_endpoint_ops.adapter_stub = [](Quor36::Stub* s, Quor36::Token t) {
            current_delivery()(s, t);
        };
        Quor36::g_endpoint_ops.adapter_proxy = [](Quor36::Proxy* p, Quor36::Token t) {
            current_delivery()(p, t);
        };
    }
    ~Fake_endpoints() {
        Quor36::g_endpoint_ops = Quor36::Endpoint_ops{};
        current_delivery() = nullptr;
    }
};

// A test object standing for a stub registered at a port.
inline Quor36::Stub* as_stub(void* _object) {
    return static_cast<Quor36::Stub*>(_object);
}
inline Quor36::Proxy* as_proxy(void* _object) {
    return static_cast<Quor36::Proxy*>(_object);
}

// A message for the stub at _stub_port (from a proxy whose connection has gate port 1), with a
// generous time limit.
inline Quor36::Token make_message_to_stub(Quor36::EMsg _type, Quor36::Port _stub_port, Quor36::Msg_code _code,
                                          Quor36::Msg_num _num, double _limit = 60.0) {
    Quor36::Token token;
    token.alloc_header_force();
    Quor36::Packet* pkt = token.get_header_packet();
    pkt->initialize_packet(Quor36::QUOR_LOCAL_HOST_, Vandrel::vd_clock(), _limit);
    pkt->initialize_header(0, _num, _type, _code, 0);
    pkt->set_to_stub(Quor36::Address(Quor36::QUOR_LOCAL_HOST_, 1),
                     Quor36::Address(Quor36::QUOR_LOCAL_HOST_, _stub_port));
    return token;
}

}  // namespace quor_test
