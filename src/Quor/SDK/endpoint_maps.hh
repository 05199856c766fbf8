// What the stub and the proxy do alike with their maps of interaction objects by code.
#pragma once

#include <Quor/Memory/quor_memory.hh>
#include <Quor/Quor_processor/quor_processor.hh>
#include <Quor/struct/msg_types.hh>
#include <Quor36/quor_serial_parallel.hh>

namespace Quor36 {

// The object registered for _code, or null.
template <typename Map>
typename Map::mapped_type find_method(const Map& _map, Msg_code _code) {
    auto it = _map.find(_code);
    return it == _map.end() ? nullptr : it->second;
}

// The interaction object of an endpoint (a _Stub or a _Proxy, whose maps have the same names)
// that serves _code in _family, as its base Method; null when none does.
template <typename Method, typename Endpoint>
Method* find_method(const Endpoint& _endpoint, Msg_family _family, Msg_code _code) {
    switch (_family) {
        case Msg_family::call:
            return find_method(_endpoint.calls, _code);
        case Msg_family::signal:
            return find_method(_endpoint.signals, _code);
        case Msg_family::callback:
            return find_method(_endpoint.callbacks, _code);
        case Msg_family::signalback:
            return find_method(_endpoint.signalbacks, _code);
        case Msg_family::event:
            return find_method(_endpoint.events, _code);
        case Msg_family::command:
            return find_method(_endpoint.commands, _code);
        case Msg_family::information_tcp:
        case Msg_family::information_udp:
            return find_method(_endpoint.informations, _code);
        case Msg_family::datagram:
            return find_method(_endpoint.datagrams, _code);
        default:
            return nullptr;
    }
}

// Puts every code of _map (as the methods of _port and _transaction) into a serial lane of its
// own, or back to parallel processing. The caller holds the registry lock exclusively.
template <typename Map>
void set_serial_per_code(Quor_processor& _processor, const Map& _map, Port _port, Transaction _transaction,
                         bool _serial) {
    for (const auto& entry : _map) {
        const Msg_addr key{_port, entry.first, _transaction};
        if (_serial) {
            _processor.msg_processing_by_serial_alone(key);
        } else {
            _processor.msg_processing_by_parallel(key);
        }
    }
}

}  // namespace Quor36
