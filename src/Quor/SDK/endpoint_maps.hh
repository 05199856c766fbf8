// What the stub and the proxy do alike with the processing lanes of their interaction objects.
#pragma once

#include <Quor/Quor_processor/quor_processor.hh>
#include <Quor36/quor_serial_parallel.hh>

namespace Quor36 {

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
