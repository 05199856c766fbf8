// What a process counts about its traffic, as plain C records that the caller's buffer receives
// by value (never pointers into the library's live tables). Included by Quor.h and by
// quor_counters.hh; C11 or C++17.
//
// All counts run from the start of the process (finalize does not reset them) and only grow,
// except the "now" figures (queue depth, queued and backlog bytes). Two snapshots taken a while
// apart tell the rate. Counting can be switched off at start-up (key COUNTERS=no of section
// QUOR in quor.ini, or QUOR_COUNTERS=no in the environment); the counts then stay where they are.
#ifndef QUOR36_QUOR_COUNTERS_H
#define QUOR36_QUOR_COUNTERS_H

#include <stdint.h>

// Room for every drop reason; quor_get_drop_reason_name names index i (NULL past the last).
#define QUOR_DROP_REASON_SLOTS_ 16

// Messages and bytes (the 20 header bytes plus the payload) of one direction.
typedef struct Quor_traffic {
    uint64_t messages;
    uint64_t bytes;
} Quor_traffic;

// One message code of one stub or proxy of this process. A stub is named by its port (ip 0), a
// proxy by its stub's ip and port. A row with port 0 gathers what did not fit in the table.
typedef struct Quor_code_counters {
    uint32_t ip;    // network byte order; 0 for a stub of this process
    uint16_t port;  // the stub's port, for a stub and for a proxy alike
    uint16_t code;
    uint8_t is_stub;
    Quor_traffic sent;        // handed to the network (accepted by the send queue)
    Quor_traffic received;    // handed up by the network to the processor
    uint64_t busy_refused;    // requests answered QUOR_ERR_BUSY_ at admission
    uint64_t late_bounced;    // answers that came after their waiter gave up, bounced to the sender
    uint64_t handler_errors;  // requests whose handler answered with a failure code
    uint64_t dropped[QUOR_DROP_REASON_SLOTS_];  // by reason (quor_get_drop_reason_name)
} Quor_code_counters;

// One established connection, and the lasting counts of the stub or proxy it belongs to.
typedef struct Quor_connection_counters {
    uint32_t peer_ip;  // network byte order
    uint16_t peer_port;
    uint16_t stub_port;            // the stub's port: ours (server side) or the peer's (client side)
    uint8_t server_side;           // 1: a proxy connected to our stub; 0: our proxy's connection
    uint64_t send_queue_bytes;     // waiting to be sent now
    uint64_t recv_backlog_bytes;   // read, and not yet finished with by the handlers, now
    uint64_t reconnects;           // client side: connections to this stub made after the first
    uint64_t silence_disconnects;  // connections of this stub or proxy cut for silence
    uint64_t dropped[QUOR_DROP_REASON_SLOTS_];  // on this connection, by reason
} Quor_connection_counters;

typedef struct Quor_process_counters {
    uint64_t queue_depth;                       // messages in the processor's queue now
    uint64_t queue_peak;                        // the most it ever held
    uint64_t live_blocks;                       // message memory blocks held now
    uint64_t dropped[QUOR_DROP_REASON_SLOTS_];  // every drop of the process, by reason
    uint8_t counting;                           // 1 while the per-code and per-connection counts run
} Quor_process_counters;

#endif  // QUOR36_QUOR_COUNTERS_H
