// How a received message reaches the processor, for any backend: charged to the backlog it
// counts against, then handed to the processor's entry; a message the entry refuses (or finds
// none: the relay is stopping) has its charge released and is freed.
#pragma once

#include <Quor/Memory/quor_memory.hh>
#include <Quor/struct/drop_reasons.hh>

#include "inet_relay.hh"
#include "recv_backlog.hh"

namespace Quor36 {

// _sdk: the processor's entry, or null.
void hand_to_processor(send_sdk_t* _sdk, Token _token);

// A message read from a connection: charged to the connection's backlog first, since the
// processor may be done with it (and release it) before this returns.
void hand_up_charged(Recv_backlog* _backlog, send_sdk_t* _sdk, Token _token);

// A datagram, against the backlog all UDP sockets share. Its bound is looked at before the
// charge, so what waits stays within it and one datagram; a datagram that finds it over the
// bound is dropped and counted in _drops (UDP has no flow control to hold its sender back, and
// nobody repairs a datagram).
void hand_up_datagram(Recv_backlog* _backlog, Drop_counters* _drops, send_sdk_t* _sdk, Token _token);

}  // namespace Quor36
