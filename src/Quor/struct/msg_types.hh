// Everything the library decides by message type, derived at compile time from the one list of
// types (QUOR_MSG_TYPES in emsg.hh) and the traits of the families below. The switch tables of
// the header, the relay's rules for what a peer may send, the processor's admission, routing key
// and pending answers, and the endpoints' dispatch all read msg_info(); no other place
// classifies types.
//
// How the properties follow from family and role:
//   - requests and connects are sent by the family's asker, answers, confirms, rejects and
//     disconnects by the other side; cancels, acks and shutdowns go the way of the request;
//     data goes from the family's data owner;
//   - a request is answered (return switch) by its answer, a connect by its confirm; bounced
//     back (error switch) a request becomes its error answer, a connect its reject, an answer
//     the cancel of its exchange and a confirm the shutdown of its link; carried on with an
//     error (forward switch) a request becomes its cancel, a connect its shutdown, an answer its
//     error answer and a confirm its reject; an answer is acknowledged by the family's ack;
//   - the plain answers, error answers, confirms and rejects go straight to the caller waiting
//     for them; every other routable type goes through the processor's queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include <Quor36/quor_serial_parallel.hh>

#include "emsg.hh"

namespace Quor36 {

enum class Msg_family : uint8_t {
    none,
    heartbeat,
    control,  // made by the relay for its own processor; never travels
    naming,
    datagram,
    callback,
    signalback,
    signal,
    call,
    event,
    command,
    information_tcp,
    information_udp,
};

enum class Msg_role : uint8_t {
    none,
    heartbeat,
    control,
    naming,
    data,
    lossy_data,  // data the receiving processor sheds under load
    request,
    answer,
    error_answer,
    cancel,
    ack,
    connect,
    confirm,
    reject,
    shutdown,
    disconnect,
};

// A delegate twin's answer goes to a handler instead of a waiting caller.
enum class Msg_flavour : uint8_t { plain, delegate };

// The endpoint that sends a type to the other one.
enum class Msg_side : uint8_t { none, proxy, stub, both };

// The queue threshold a type is admitted against when it reaches the processor: the call buffer
// for requests sent by proxies and for connects, the same for requests sent by stubs (refused
// requests of the two are answered through different sides of the relay), the UDP buffer for
// data that may be shed, and none for the rest.
enum class Msg_admission : uint8_t { other, call, callback, udp };

// The interaction kind of a type that no object handles.
constexpr Transaction c_transaction_unroutable = 0xFF;

struct Msg_family_traits {
    Transaction transaction;
    Msg_side asker;      // sends the requests of an answered family, the connects of a link
    Msg_side data_from;  // sends the data of a link or a datagram
    bool answer_keeps_payload;
};

constexpr Msg_family_traits family_traits(Msg_family _family) {
    switch (_family) {
        case Msg_family::heartbeat:
        case Msg_family::control:
        case Msg_family::naming:
            return {QUOR_TRANSACTION_OBJECT_, Msg_side::none, Msg_side::none, false};
        case Msg_family::datagram:
            return {QUOR_TRANSACTION_DATAGRAM_, Msg_side::none, Msg_side::stub, false};
        case Msg_family::callback:
            return {QUOR_TRANSACTION_CALLBACK_, Msg_side::stub, Msg_side::none, true};
        case Msg_family::signalback:
            return {QUOR_TRANSACTION_SIGNALBACK_, Msg_side::stub, Msg_side::none, false};
        case Msg_family::signal:
            return {QUOR_TRANSACTION_SIGNAL_, Msg_side::proxy, Msg_side::none, false};
        case Msg_family::call:
            return {QUOR_TRANSACTION_CALL_, Msg_side::proxy, Msg_side::none, true};
        case Msg_family::event:
            return {QUOR_TRANSACTION_EVENT_, Msg_side::proxy, Msg_side::stub, false};
        case Msg_family::command:
            return {QUOR_TRANSACTION_COMMAND_, Msg_side::proxy, Msg_side::proxy, false};
        case Msg_family::information_tcp:
        case Msg_family::information_udp:
            return {QUOR_TRANSACTION_INFORMATION_, Msg_side::proxy, Msg_side::stub, false};
        case Msg_family::none:
            break;
    }
    return {c_transaction_unroutable, Msg_side::none, Msg_side::none, false};
}

struct Msg_type_info {
    bool defined = false;
    Msg_family family = Msg_family::none;
    Msg_role role = Msg_role::none;
    Msg_flavour flavour = Msg_flavour::plain;
    Msg_side sender = Msg_side::none;
    // Switch targets; EMsg::null where the type has none (a heartbeat is never a target).
    EMsg return_switch = EMsg::null;
    EMsg error_switch = EMsg::null;
    EMsg forward_switch = EMsg::null;
    EMsg ack = EMsg::null;
    bool return_drops_payload = false;
    // An answer a caller waits for: the request (or connect) type it answers; null otherwise.
    EMsg awaited_for = EMsg::null;
    Transaction transaction = c_transaction_unroutable;
    Msg_admission admission = Msg_admission::other;
    bool over_tcp = false;  // a peer may send it on a proxy's connection to its stub
    bool over_udp = false;  // a peer may send it as a datagram
    // A stub with no object for the type's code answers it backward with
    // QUOR_ERR_NOT_SUPPORT_CODE_ (requests, connects, delegated answers); other types of an
    // unserved code are dropped. A proxy never answers for a code it does not serve.
    bool refused_when_unserved = false;
};

namespace msg_types_detail {

struct Row {
    uint8_t value;
    Msg_family family;
    Msg_role role;
    Msg_flavour flavour;
};

#define QUOR_MSG_TYPE_ROW(name, value, family, role, flavour) \
    Row{value, Msg_family::family, Msg_role::role, Msg_flavour::flavour},
constexpr Row rows[] = {QUOR_MSG_TYPES(QUOR_MSG_TYPE_ROW)};
#undef QUOR_MSG_TYPE_ROW

constexpr EMsg sibling(const Row& _of, Msg_role _role, Msg_flavour _flavour) {
    for (const Row& row : rows)
        if (row.family == _of.family && row.flavour == _flavour && row.role == _role)
            return static_cast<EMsg>(row.value);
    return EMsg::null;
}

constexpr EMsg sibling(const Row& _of, Msg_role _role) {
    return sibling(_of, _role, _of.flavour);
}

constexpr Msg_side other_side(Msg_side _side) {
    return _side == Msg_side::proxy ? Msg_side::stub : _side == Msg_side::stub ? Msg_side::proxy : _side;
}

constexpr bool is_answered_family(Msg_family _family) {
    return _family == Msg_family::callback || _family == Msg_family::signalback ||
           _family == Msg_family::signal || _family == Msg_family::call;
}

constexpr bool is_link_family(Msg_family _family) {
    return _family == Msg_family::event || _family == Msg_family::command ||
           _family == Msg_family::information_tcp || _family == Msg_family::information_udp;
}

constexpr Msg_side sender_of(const Row& _row) {
    const Msg_family_traits traits = family_traits(_row.family);
    switch (_row.role) {
        case Msg_role::request:
        case Msg_role::cancel:
        case Msg_role::ack:
        case Msg_role::connect:
        case Msg_role::shutdown:
            return traits.asker;
        case Msg_role::answer:
        case Msg_role::error_answer:
        case Msg_role::confirm:
        case Msg_role::reject:
        case Msg_role::disconnect:
            return other_side(traits.asker);
        case Msg_role::data:
        case Msg_role::lossy_data:
            return traits.data_from;
        case Msg_role::heartbeat:
            return Msg_side::both;
        default:
            return Msg_side::none;
    }
}

constexpr EMsg return_switch_of(const Row& _row) {
    switch (_row.role) {
        case Msg_role::request:
            return sibling(_row, Msg_role::answer);
        case Msg_role::connect:
            return sibling(_row, Msg_role::confirm);
        default:
            return EMsg::null;
    }
}

constexpr EMsg error_switch_of(const Row& _row) {
    switch (_row.role) {
        case Msg_role::request:
            return sibling(_row, Msg_role::error_answer);
        case Msg_role::connect:
            return sibling(_row, Msg_role::reject);
        case Msg_role::answer:
            return sibling(_row, Msg_role::cancel);
        case Msg_role::confirm:
            return sibling(_row, Msg_role::shutdown);
        default:
            return EMsg::null;
    }
}

constexpr EMsg forward_switch_of(const Row& _row) {
    switch (_row.role) {
        case Msg_role::request:
            return sibling(_row, Msg_role::cancel);
        case Msg_role::connect:
            return sibling(_row, Msg_role::shutdown);
        case Msg_role::answer:
            return sibling(_row, Msg_role::error_answer);
        case Msg_role::confirm:
            return sibling(_row, Msg_role::reject);
        default:
            return EMsg::null;
    }
}

constexpr bool is_awaited(const Row& _row) {
    if (_row.flavour != Msg_flavour::plain) return false;
    return _row.role == Msg_role::answer || _row.role == Msg_role::error_answer ||
           _row.role == Msg_role::confirm || _row.role == Msg_role::reject;
}

constexpr EMsg awaited_for_of(const Row& _row) {
    if (!is_awaited(_row)) return EMsg::null;
    return is_answered_family(_row.family) ? sibling(_row, Msg_role::request)
                                           : sibling(_row, Msg_role::connect);
}

// Awaited answers go to their caller and acks stay in the relay: neither is routed to an object.
constexpr Transaction transaction_of(const Row& _row) {
    if (_row.role == Msg_role::none || _row.role == Msg_role::ack || is_awaited(_row))
        return c_transaction_unroutable;
    return family_traits(_row.family).transaction;
}

constexpr Msg_admission admission_of(const Row& _row) {
    switch (_row.role) {
        case Msg_role::request:
            return family_traits(_row.family).asker == Msg_side::stub ? Msg_admission::callback
                                                                      : Msg_admission::call;
        case Msg_role::connect:
            return Msg_admission::call;
        case Msg_role::lossy_data:
        case Msg_role::naming:
            return Msg_admission::udp;
        default:
            return Msg_admission::other;
    }
}

constexpr Msg_type_info info_of(const Row& _row) {
    Msg_type_info info;
    info.defined = true;
    info.family = _row.family;
    info.role = _row.role;
    info.flavour = _row.flavour;
    info.sender = sender_of(_row);
    info.return_switch = return_switch_of(_row);
    info.error_switch = error_switch_of(_row);
    info.forward_switch = forward_switch_of(_row);
    info.ack = _row.role == Msg_role::answer ? sibling(_row, Msg_role::ack) : EMsg::null;
    info.return_drops_payload =
        _row.role == Msg_role::request && !family_traits(_row.family).answer_keeps_payload;
    info.awaited_for = awaited_for_of(_row);
    info.transaction = transaction_of(_row);
    info.admission = admission_of(_row);
    info.over_tcp =
        _row.role == Msg_role::heartbeat ||
        ((is_answered_family(_row.family) || is_link_family(_row.family)) && _row.role != Msg_role::none);
    // Datagrams carry no connection, so nothing that claims to come from a proxy is taken from
    // them: only the naming traffic, a stub's casts and its multicast information.
    info.over_udp = _row.role == Msg_role::naming || _row.family == Msg_family::datagram ||
                    (_row.family == Msg_family::information_udp && _row.role == Msg_role::lossy_data);
    info.refused_when_unserved = _row.role == Msg_role::request || _row.role == Msg_role::connect ||
                                 (_row.flavour == Msg_flavour::delegate && _row.role == Msg_role::answer);
    return info;
}

struct Table {
    Msg_type_info entries[256];
};

constexpr Table make_table() {
    Table table{};
    for (const Row& row : rows)
        table.entries[row.value] = info_of(row);
    return table;
}

constexpr Table table = make_table();

}  // namespace msg_types_detail

// The properties of a type; a default (undefined) record for a value no type has.
constexpr const Msg_type_info& msg_info(EMsg _type) {
    return msg_types_detail::table.entries[static_cast<uint8_t>(_type)];
}

// The enumerator's name ("call_return"), or null for a value no type has; for diagnostics.
const char* msg_type_name(EMsg _type);

}  // namespace Quor36
