// Who owns each proxy's connection to its stub, and the maps that say so, for any backend. The
// backend's connection record is the Record; it has remote_addr (the stub's address, the key)
// and an atomic b_disowned.
//
// Ownership. For each stub address the proxy owns exactly one record at a time: the connecting
// or established one, or a parked one. Every change of owner happens under the backend's
// client lock: del_client disowns the proxy's record, and an established connection that is
// lost passes the ownership to a fresh parked record in the same hold that takes it out of
// establish_client_map (the backend's let-go). What a connection hands the processor (its
// connected and disconnected messages, what it receives, its bounced queue) goes up under that
// lock too and only while it is owned, so nothing of a connection its proxy has let go of can
// ever reach a newer proxy of the same stub address.
//
// Every member is used under the client lock. Records leave the maps here; destroying them,
// and every socket call, is the backend's.
#pragma once

#include <map>

#include <Quor36/quor_typedef.hh>

namespace Quor36 {

template <typename Record>
using Record_map = std::map<Address, Record*>;

// Erases _key from _map only while it still maps to _r: a newer record of the same key may
// have taken its place.
template <typename Record>
bool erase_if_same(Record_map<Record>* _map, Address _key, Record* _r) {
    auto it = _map->find(_key);
    if (it == _map->end() || it->second != _r) return false;
    _map->erase(it);
    return true;
}

template <typename Record>
Record* find_record(const Record_map<Record>& _map, Address _key) {
    auto it = _map.find(_key);
    return it == _map.end() ? nullptr : it->second;
}

// No proxy owns the record from now on; true the first time only (the caller then reports the
// loss, or closes the connection behind what is queued).
template <typename Record>
bool disown(Record* _r) {
    if (_r->b_disowned) return false;
    _r->b_disowned = true;
    return true;
}

template <typename Record>
struct Client_records {
    Record_map<Record> connect_map;           // connecting, or greeting
    Record_map<Record> connect_fail_map;      // parked: no socket, stands for its proxy
    Record_map<Record> establish_client_map;  // established

    // _r stands for its proxy until del_client or the next add_client. Returns the parked
    // record it displaces, for the caller to destroy, or null.
    Record* park(Record* _r) {
        Record* displaced = nullptr;
        auto it = connect_fail_map.find(_r->remote_addr);
        if (it != connect_fail_map.end() && it->second != _r) {
            displaced = it->second;
            connect_fail_map.erase(it);
        }
        connect_fail_map[_r->remote_addr] = _r;
        return displaced;
    }

    // The parked record of _stub, out of the map for the caller to destroy, or null.
    Record* take_parked(Address _stub) {
        auto it = connect_fail_map.find(_stub);
        if (it == connect_fail_map.end()) return nullptr;
        Record* r = it->second;
        connect_fail_map.erase(it);
        return r;
    }

    // A connect or greeting ended without a connection (failed, timed out, or its proxy went):
    // true when the record is still owned and is to be parked, false when it is to be destroyed.
    bool connect_ended(Record* _r) {
        erase_if_same(&connect_map, _r->remote_addr, _r);
        return !_r->b_disowned;
    }

    // The greeting completed. The check and the move leave no moment for del_client to slip in
    // between: it lands either before (false: the connection is to be closed) or after (it finds
    // the connection established and closes it as any other).
    bool establish(Record* _r) {
        if (_r->b_disowned) return false;
        erase_if_same(&connect_map, _r->remote_addr, _r);
        establish_client_map[_r->remote_addr] = _r;
        return true;
    }

    // The receive side saw the end of an established connection: true when it was still
    // mapped, and the caller lets it go in the same hold. Not mapped when the housekeeping cut
    // it off (and let it go then), or a newer connection of the same stub took its place after
    // its removal.
    bool lost(Record* _r) { return erase_if_same(&establish_client_map, _r->remote_addr, _r); }
};

}  // namespace Quor36
