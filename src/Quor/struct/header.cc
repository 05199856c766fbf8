/*
 * Rewrites a header in place when its message is answered, bounced back or carried on with an
 * error, taking every target type from msg_info(). Each switch returns false and changes nothing
 * when the current type has no target.
 */
#include "header.hh"

#include "msg_types.hh"

namespace Quor36 {

void Header::init(Pksize _size, const Msg_num& _num, const EMsg& _type, Msg_code _code, Error _error) {
    ver = c_version;
    prt = c_priority_0;
    type = _type;
    code = _code;
    num = _num;
    error = _error;
    size = _size;
}

bool Header::backward_return_switch() {
    const Msg_type_info& from = msg_info(type);
    if (from.return_switch == EMsg::null) return false;
    // Only requests of families whose answer does not keep the payload drop it here. A call
    // request's size carries over to its answer.
    if (from.return_drops_payload) size = 0;
    type = from.return_switch;
    return true;
}

bool Header::backward_error_switch(Error _error) {
    const Msg_type_info& from = msg_info(type);
    if (from.error_switch == EMsg::null) return false;
    // An answer bounced backward becomes a cancel that must reach its target whatever time is
    // left.
    if (from.role == Msg_role::answer || from.role == Msg_role::confirm) {
        limit.exp = 63;
        limit.man = 1023;
    }
    type = from.error_switch;
    error = _error;
    size = 0;
    return true;
}

bool Header::forward_error_switch(Error _error) {
    const EMsg to = msg_info(type).forward_switch;
    if (to == EMsg::null) return false;
    type = to;
    error = _error;
    size = 0;
    return true;
}

EMsg ack_type_of(EMsg _type) {
    const EMsg ack = msg_info(_type).ack;
    // Types without an ack, including every ack itself, map to themselves.
    return ack == EMsg::null ? _type : ack;
}

}  // namespace Quor36
