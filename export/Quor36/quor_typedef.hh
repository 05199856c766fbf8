// Basic vocabulary of Quor36: integer aliases, endpoint addresses and a few constants.
//
// Thread safety: everything here is a plain value type; distinct and shared objects are safe
// to read concurrently.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quor36 {

using IP = uint32_t;    // IPv4 address in network byte order (127.0.0.1 is 0x0100007F on x86)
using Port = uint16_t;  // host byte order
using Msg_code = uint16_t;
using Msg_num = uint16_t;
using Error = int32_t;
using Pksize = uint32_t;
using Clock = uint64_t;
using Version = uint8_t;   // only 3 bits travel
using Priority = uint8_t;  // only 5 bits travel
using Transaction = uint8_t;

class Promise;
using Promise_ = Promise*;

// An endpoint: a stub's or proxy's port inside its process, or a socket address. `id` is
// borrowed: copying an Address copies the pointer, never the text, and it never travels in a
// message header.
struct Address {
    IP ip;
    Port port;
    const char* id;

    Address() : ip(0), port(0), id(nullptr) {}
    Address(IP _ip, Port _port) : ip(_ip), port(_port), id(nullptr) {}
    Address(IP _ip, Port _port, const char* _id) : ip(_ip), port(_port), id(_id) {}
};

// Orders by port, then by ip; the id never takes part, so two addresses that differ only in
// their id are the same key of an ordered container.
inline bool operator<(Address _a, Address _b) {
    if (_a.port != _b.port) return _a.port < _b.port;
    return _a.ip < _b.ip;
}

// Key of the serial and parallel processing modes.
struct Msg_addr {
    Port port;
    Msg_code code;
    Transaction transaction;
};

inline bool operator<(Msg_addr _a, Msg_addr _b) {
    if (_a.port != _b.port) return _a.port < _b.port;
    if (_a.code != _b.code) return _a.code < _b.code;
    return _a.transaction < _b.transaction;
}

inline bool operator==(Msg_addr _a, Msg_addr _b) {
    return _a.port == _b.port && _a.code == _b.code && _a.transaction == _b.transaction;
}

// What caused a synchronisation handler to run.
enum Sync_model : uint8_t { on_post = 0, on_timer = 1 };

// How an interaction-method object was built: as part of an interface class sharing one
// endpoint, or on its own (then it stops its endpoint when destroyed).
enum enum_interface_kind : int32_t { c_integrated_interface = 0, c_each_interface = 1 };
using interface_kind_t = enum_interface_kind;

constexpr IP QUOR_LOCAL_HOST_ = 0x0100007F;
constexpr IP QUOR_BROADCAST_IP_ = 0xFFFFFFFF;
constexpr Port QUOR_NAME_PORT_ = 9845;

}  // namespace Quor36
