// The traffic counters of the process: per message code of each stub and proxy, the lasting
// counts of each stub and proxy, and the switch that turns the hot-path counting off.
//
// The hooks are called on the paths every message takes (the relay front, the processor's entry
// and its handlers). Each is a relaxed load of the switch, a table lookup without a lock and a
// few relaxed atomic additions. A message is filed under the stub or proxy of this process it
// belongs to, which its packet tells: going to a stub (a gate port is set) it is our stub's when
// it arrives and our proxy's when it leaves; going to a proxy it is the other way round.
#pragma once

#include <cstddef>

#include <Quor/struct/drop_reasons.hh>
#include <Quor/struct/packet.hh>
#include <Quor36/quor_counters.hh>

namespace Quor36 {

enum class Flow : uint8_t { incoming, outgoing };

void count_message(const Packet& _pkt, Flow _flow);
// An incoming request refused at admission with QUOR_ERR_BUSY_.
void count_busy(const Packet& _pkt);
// An incoming answer that nobody waited for any more, bounced to its sender.
void count_late_bounce(const Packet& _pkt);
// An incoming request whose handler answered with a failure.
void count_handler_error(const Packet& _pkt);
// One message of a stub or proxy dropped, counted everywhere a drop counts: in _where (the
// connection or socket it concerns; null: none), in the process's counters, and in the row of
// its code. The only way to count a message's drop per code, so that no drop is in one and
// missing from the other.
void note_message_drop(Drop_counters* _where, const Packet& _pkt, Flow _flow, Drop_reason _reason);
// A proxy's connection to _stub established (the first and every reconnection).
void count_client_connection(Address _stub);
// A connection cut for silence: of our stub at _stub.port (_server_side), or of our proxy to
// _stub.
void count_silence_disconnect(Address _stub, bool _server_side);

struct Endpoint_lasting {
    uint64_t reconnects = 0;
    uint64_t silence_disconnects = 0;
};
Endpoint_lasting get_endpoint_lasting(Address _stub, bool _server_side);

// Read once by initialize: key COUNTERS of section QUOR (off only for "no"), the environment
// variable QUOR_COUNTERS ("yes" or "no") winning.
void read_counting_setting(const char* _path);
void set_counting(bool _on);
bool counting();

}  // namespace Quor36
