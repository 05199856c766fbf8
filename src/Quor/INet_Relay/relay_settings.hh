// The relay's settings and fixed limits: the one place where their values are written. Any
// backend reads the same keys; on Linux from the INI file "../Config/quor.ini" (relative to the
// working directory), section QUOR, once at start-up.
#pragma once

#include <chrono>
#include <cstddef>

#include <Quor/quor_config.hh>

namespace Quor36 {

// How long a connect or a greeting may take, and how long the peer of an established connection
// may stay silent before the housekeeping closes it.
constexpr std::chrono::seconds SESSION_LIMIT_{8};
// Returns sent on one connection and not yet acknowledged by the peer. A peer that never
// acknowledges would otherwise grow the list without end; past the limit the oldest entry is
// forgotten (released without a report). The list only serves to turn unacknowledged returns
// into cancels when a silent peer is disconnected; a peer of this library acknowledges each
// return as soon as its header arrives, so only a broken or hostile peer comes near the limit.
constexpr size_t c_ack_wait_limit = 16384;

struct Relay_settings {
    bool auto_disconnect = true;  // close established connections silent for over SESSION_LIMIT_
    bool server_socket_reuse = true;
    int listen_backlog = 100;
    bool server_linger_use = false;
    unsigned int server_linger_time = 1024;
    bool server_nagle_off_use = true;  // TCP_NODELAY on accepted connections
    bool client_linger_use = false;
    unsigned int client_linger_time = 1024;
    bool client_nagle_off_use = true;  // TCP_NODELAY on client connections
    // The largest payload a received header may announce; a larger one closes the connection
    // (UDP: drops the datagram). Key MAX_MESSAGE_SIZE; a value below 1 keeps the default.
    size_t max_message_size = size_t(64) << 20;
    // The bytes that may wait to be sent on one connection (headers and payloads). Past it a
    // stub's connection stops reading until its queue has drained to half, and messages this
    // side starts itself are refused. The same bound holds for each UDP socket's datagrams. Key
    // SEND_QUEUE_LIMIT; a value below 1 keeps the default.
    size_t send_queue_limit = size_t(4) << 20;
    // The memory that the messages read from one connection may hold while the processor has
    // not finished with them (queued, waiting in a serial lane, or in their handler): their
    // blocks, records and payloads (recv_backlog.hh). Past it the connection stops reading at a
    // message boundary until the backlog has drained to half; TCP flow control then holds the
    // peer back, whose own send queue bound refuses what it cannot send. What arrives by UDP has
    // the same bound for the whole process, beyond which datagrams are dropped (and counted).
    // Key RECV_BACKLOG_LIMIT; a value below 1 keeps the default.
    size_t recv_backlog_limit = size_t(4) << 20;
};

// Reads the keys one after the other. A file that cannot be read or parsed, or a key that is
// absent or malformed, leaves that key at its default. A yes/no key is off only when its value
// is "no" in any case; "false", "0" and "off" leave it on.
Relay_settings read_relay_settings(const char* _path = quor_config_path());

// Every key read_relay_settings reads, with the kind of value it takes, so that a file can be
// checked for keys nobody reads and values that are not what their key takes.
enum class Setting_kind {
    yes_no,    // off only for "no"
    integer,   // a whole number
    positive,  // a whole number above 0; anything else keeps the default
    text,      // judged by its own reader, which logs what it cannot read
};
struct Setting_key {
    const char* name;
    Setting_kind kind;
};
extern const Setting_key c_relay_setting_keys[];
extern const size_t c_relay_setting_key_count;

// The settings in force: written once by initialize_inet, before any relay thread runs, and
// only read afterwards.
extern Relay_settings g_relay_settings;

}  // namespace Quor36
