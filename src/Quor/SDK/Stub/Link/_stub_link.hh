// The stub side of the three link patterns (event, command, information), written once: the
// linked proxies booked by the address of their connection, the handshake with on_link able to
// refuse, the end of a link by the proxy, by the stub or by a closed connection, and the stub's
// teardown. A pattern derives from _Stub_link_book (below) with the record it keeps per link and
// adds what its link carries.
//
// A peer's link messages are untrusted: a shutdown for a link that does not exist changes
// nothing but is reported to on_unlink, a repeated link request is answered again without a
// second entry, and on_unlink runs exactly once for every link that existed, whichever way it
// ends. A message ends only the link it belongs to: one that arrived before the request that
// made (or renewed) the standing link belongs to an earlier link and changes nothing, and so
// does a late confirm of another request than the one that made it.
//
// A link's end is reported to on_unlink only after every data handler of that link (on_sync)
// has returned: a handler that still runs holds the report back, and the last one to return
// makes it. So no data handler of a link runs after its on_unlink.
//
// Locking: the public operations hold the registry lock shared; the adapters run under the
// pump's shared hold. connections_mutex guards the book and the running data handlers; it is
// never held while a handler runs.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <Quor/Memory/quor_memory.hh>
#include <Quor/SDK/Stub/_stub_method.hh>

namespace Quor36 {

struct Message_view;

class _Stub_link : public _Stub_method {
public:
    // Both run with the registry lock held exclusively by the caller.
    _Stub_link(_Stub* _op_, Msg_code _code, const interface_kind_t& _kind, Msg_family _family);
    ~_Stub_link() override;

    // The endpoint's dispatch: link requests, shutdowns and the pattern's data.
    void adapter(Token _token, Msg_role _role) final;

    // The public operations; each holds the registry lock shared.
    void unlink(Address _proxy_addr);
    void unlink_all_proxy();

    void adapter_connect(Token _token);
    // The proxy's shutdown: ends its link, if it has one.
    void adapter_shutdown(Token _token);
    // A proxy's connection closed: ends its link, if it has one, with QUOR_ERR_DISCONNECTED_TCP_.
    void adapter_shutdown(Address _proxy_addr, Token _token);
    // The stub ends one link (with a disconnect to the proxy) or every link (with disconnects
    // only when _send is true: the stub's teardown sends nothing). No handler runs. With _send,
    // nothing happens while the stub is not created.
    void disconnect_one_client_object(Address _proxy_addr);
    void disconnect_all_client_object(bool _send);
    void send_disconnect(Address _proxy_addr, EMsg _type);
    // The stub's teardown, registry held exclusively: every link ends silently, then what the
    // pattern keeps beyond its links goes.
    void end_silently();

    std::recursive_mutex connections_mutex;

protected:
    // What a pattern adds. The handler calls run with the registry hold released; _request is
    // the link request as it arrived.
    virtual Error call_on_link(const Message_view& _request, const Packet& _packet) = 0;
    virtual void call_on_unlink(Address _proxy_addr, Error _err) = 0;
    virtual void adapter_data(Token, Msg_role) {}
    virtual void release_on_teardown() {}

    // What a message that ends a link says about the link it belongs to.
    struct Link_end {
        uint64_t arrived = 0;  // arrival order of the message; 0: whatever link stands
        bool late_confirm = false;
        Msg_num made_by = 0;  // for a late confirm: the number of its request
    };
    enum class Unbooked {
        ended,   // the link was there and is gone now
        absent,  // no link
        kept,    // a link that the message does not belong to stands, unchanged
    };

    // The book of links, always under connections_mutex; addresses carry ip and port only.
    // book keeps an existing entry, renewed by a request that arrived later than the one that
    // made it (requests of one code may be handled out of order when the code has no lane).
    virtual void book(Address _proxy, const Packet& _request) = 0;
    virtual Unbooked unbook(Address _proxy, const Link_end& _end) = 0;
    // The disconnect type of _proxy's link; false when it has none.
    virtual bool disconnect_type(Address _proxy, EMsg* _type_) = 0;
    virtual std::vector<std::pair<Address, EMsg>> booked() = 0;
    virtual void unbook_all() = 0;

    // A data handler of _proxy's link is about to run: called under connections_mutex, with
    // the link found in the book. data_handler_returned, called once it has returned (without
    // the mutex), makes the reports it held back.
    void data_handler_begins(Address _proxy);
    void data_handler_returned(Address _proxy);

private:
    // Ends _proxy's link (see unbook) and reports it to on_unlink; with _report_absent, also
    // when there was no link.
    void end_link(Address _proxy_addr, Error _error, const Link_end& _end, bool _report_absent);
    void report_unlink(Address _proxy_addr, Error _error);
    Error send_reply(Token _reply, const Packet& _request);

    // An on_unlink held back by a running data handler; the name is kept, since the message
    // whose address it came with is gone by then.
    struct Held_unlink {
        Address addr;
        bool named;
        std::string name;
        Error error;
    };
    struct Running {
        int handlers = 0;
        std::vector<Held_unlink> unlinks;
    };
    std::map<Address, Running> running_;  // under connections_mutex

    // Links ended by the loss of their proxy's connection, with the arrival order of that loss,
    // newest last. A shutdown that arrived before the loss but is handled after it (it waited in
    // a lane behind a handler) belongs to a link whose end is reported already. Shutdowns still
    // queued when their connection's loss is handled are few, so a short list covers them.
    static constexpr size_t c_losses_kept = 64;
    void remember_loss(Address _proxy, uint64_t _arrived);
    bool ended_by_later_loss(Address _proxy, uint64_t _arrived) const;
    std::deque<std::pair<Address, uint64_t>> losses_;  // under connections_mutex
};

// The book as a map from address to link. Record is what the pattern keeps per link (nothing,
// a history, the kind and interface of the link); it releases whatever it holds in its own
// destructor, so an entry is released exactly when it leaves the map.
template <typename Record>
class _Stub_link_book : public _Stub_link {
public:
    using _Stub_link::_Stub_link;

protected:
    struct Link {
        Msg_num made_by;   // number of the request that made (or last renewed) the link
        uint64_t made_at;  // its arrival order
        Record record;
    };
    using connections_t = std::map<Address, Link>;

    virtual Record make_record(const Packet&) { return Record(); }
    // Bookkeeping of the pattern when a link leaves the book, before its record is released.
    virtual void on_unbooked(const Address&, Record&) {}
    virtual EMsg disconnect_type_of(const Record& _record) const = 0;

    void book(Address _proxy, const Packet& _request) override {
        auto it = connections.find(_proxy);
        if (it != connections.end()) {
            if (_request.arrival_order > it->second.made_at) {
                it->second.made_by = _request.header.num;
                it->second.made_at = _request.arrival_order;
            }
            return;
        }
        connections.emplace(_proxy, Link{_request.header.num, _request.arrival_order, make_record(_request)});
    }
    Unbooked unbook(Address _proxy, const Link_end& _end) override {
        auto it = connections.find(_proxy);
        if (it == connections.end()) return Unbooked::absent;
        if (_end.arrived != 0 && _end.arrived < it->second.made_at) return Unbooked::kept;
        if (_end.late_confirm && it->second.made_by != _end.made_by) return Unbooked::kept;
        on_unbooked(it->first, it->second.record);
        connections.erase(it);
        return Unbooked::ended;
    }
    bool disconnect_type(Address _proxy, EMsg* _type_) override {
        auto it = connections.find(_proxy);
        if (it == connections.end()) return false;
        *_type_ = disconnect_type_of(it->second.record);
        return true;
    }
    std::vector<std::pair<Address, EMsg>> booked() override {
        std::vector<std::pair<Address, EMsg>> all;
        for (auto& entry : connections)
            all.emplace_back(entry.first, disconnect_type_of(entry.second.record));
        return all;
    }
    void unbook_all() override {
        for (auto& entry : connections)
            on_unbooked(entry.first, entry.second.record);
        connections.clear();
    }

    connections_t connections;  // under connections_mutex
};

// The record of a link that keeps nothing of its own (event).
struct No_link_record {};

}  // namespace Quor36
