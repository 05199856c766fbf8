// Freeing the records of closed listening and UDP sockets.
//
// Closing a socket takes it out of every epoll set, but a worker may have fetched an event for
// it just before the close and still be about to use the record. So a closed record is not
// freed at once: it is retired, and the housekeeping frees it once no worker can still hold it.
//
// The rule is quiescent-state reclamation. Each worker counts its passes: the count goes up
// each time the worker comes back to epoll_wait, after it has finished with the event before.
// A retired record notes every worker's count at its retirement, which comes after the close.
// A worker whose count has moved since has finished any event it fetched before the close, and
// every wait it starts afterwards no longer sees the closed socket: once every worker's count
// has moved, nothing refers to the record. An idle worker would never move its count, so each
// retirement (and each housekeeping run that leaves records waiting) wakes every worker once
// through a wake-up descriptor registered in all five sets; a woken worker passes through
// epoll_wait again, and the record is freed at the next housekeeping run.
//
// Threads other than the workers never keep a pointer to these records past the lock under
// which they found them: a UDP record is looked up and used under udp_refs_mutex, under which
// it is also closed and retired; a listener record is used by the TCP init worker alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "relay_records.hh"

namespace Quor36 {

// Called by each worker every time it is about to wait for its next event.
void note_worker_pass(Relay_worker _worker);

// Creates the wake-up descriptor and adds it to the five sets (initialize_inet); closes it
// (finalize_inet).
void open_wake_descriptor();
void close_wake_descriptor();

Epoll_overlapped* new_listener_record(Socket _socket, Address _local_addr);
Epoll_overlapped_ex* new_udp_record(Socket _socket, Port _port);
// The record's socket is closed (or was never registered in any set).
void retire_listener_record(Epoll_overlapped* _record);
void retire_udp_record(Epoll_overlapped_ex* _record);

// Frees the retired records that no worker can hold any more (the housekeeping).
void reclaim_retired_records();
// Frees every retired record; the workers have stopped (finalize_inet).
void free_retired_records();

// Listening and UDP records alive, closed ones not yet freed included (for tests).
size_t get_live_listener_record_count();
size_t get_live_udp_record_count();

}  // namespace Quor36
