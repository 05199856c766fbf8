// The stub-side implementation of the command pattern: the shared link machinery, with a
// history of the commands received kept per link, plus the delivery of every command from a
// linked proxy to on_sync. Registered with its stub under its code for its whole life.
//
// A proxy's history lives exactly as long as its link: it is created when the link is booked
// and released when the link leaves the book, whichever way it ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include <Quor/History/history_keeper.hh>
#include <Quor/SDK/Stub/Link/_stub_link.hh>

namespace Quor36 {

class Stub_command;

// What the stub keeps per linked proxy: the commands received from it, newest first.
struct Command_link_record {
    std::unique_ptr<History_keeper> history;
};

class _Stub_command : public _Stub_link_book<Command_link_record> {
public:
    // Built and destroyed with the registry lock held exclusively by the caller.
    _Stub_command(_Stub* _op_, Msg_code _code, const interface_kind_t& _kind, Stub_command* _mp_);

    // The public operations; each holds the registry lock shared. A proxy named by an address
    // with a non-empty name is the earliest connected proxy of that name, when there is one.
    void unlink_proxy(Address _proxy_addr);
    void set_sync(bool _use_on_sync) { use_on_sync_ = _use_on_sync; }
    Letter_case_ see_history(Address _proxy_addr, size_t _size);
    void set_history_size(size_t _history_size);
    Error read(Address _proxy_addr, void* _data_, Pksize* _size_);

    Stub_command* mp;

protected:
    Error call_on_link(const Message_view& _request, const Packet& _packet) override;
    void call_on_unlink(Address _proxy_addr, Error _err) override;
    // A command (either path): kept in its proxy's history and handed to on_sync; ignored when
    // its proxy is not linked.
    void adapter_data(Token _token, Msg_role _role) override;
    Command_link_record make_record(const Packet& _request) override;
    EMsg disconnect_type_of(const Command_link_record&) const override { return EMsg::command_disconnect; }

private:
    Address resolve(Address _proxy_addr);
    Letter_case_ see_locked(Address _proxy_addr, size_t _size);

    std::atomic<bool> use_on_sync_{true};
    size_t history_size_ = 1;  // under connections_mutex
};

}  // namespace Quor36
