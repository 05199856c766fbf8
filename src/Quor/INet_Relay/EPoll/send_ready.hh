// Connections whose queue turned busy with a message that may wait to be gathered (events),
// handed to the TCP send worker without an epoll_ctl each.
//
// A publisher that queues one event on each of many idle connections would otherwise re-arm
// every connection's one-shot EPOLLOUT registration, and the send worker, woken at the first,
// would write each message alone. Instead the connection joins this list (once: its send_listed
// flag, under its send_queue_lock), and the worker is woken through an eventfd only when it
// sleeps: at most one write per sleep, however many connections join meanwhile. The worker takes
// the whole list per pass and writes each connection with what has gathered on it by then; it
// looks at the list once more before it sleeps.
//
// A listed connection is busy (send_state) and not armed in the send set: the list holds it as
// an armed registration would, so only the send side may destroy it, after taking it off the
// list. A connection whose socket is full is armed for EPOLLOUT as before.
#pragma once

#include "relay_records.hh"

namespace Quor36 {

// Creates the eventfd and adds it to the send set (initialize_inet); closes it and forgets the
// list, whose records finalize_inet frees with the others (the workers have stopped).
void open_send_ready();
void close_send_ready();

// Puts the connection on the list unless it is there; wakes the send worker if it sleeps. The
// caller holds the record's send_queue_lock.
void list_for_send_locked(Epoll_overlapped_tcp* _r);

// The send worker's side. How long its next wait may block: 0 when connections are listed;
// -1 otherwise, after which it counts as sleeping until it takes the list again.
int send_ready_wait_timeout();
// The record of the eventfd in the send set; its event only ends the wait.
bool is_send_ready_wake(const Epoll_overlapped* _rec);
void clear_send_ready_wake();
// Takes every listed connection and writes it (write_listed_tcp).
void write_listed_connections();

}  // namespace Quor36
