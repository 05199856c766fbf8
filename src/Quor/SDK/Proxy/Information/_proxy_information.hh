// The proxy-side implementation of the information pattern: the shared link machinery plus the
// history of what was received during the standing link, and the delivery of every arrival to
// on_sync. Registered with its proxy under its code for its whole life.
//
// A link is made over the proxy's connection or by multicast. A multicast link joins the
// information's group, source-specifically (the stub's address), on the proxy's UDP socket of
// the stub's port and on the interface the stub's confirm arrived by; the link stands only once
// the join has succeeded, and every end of the link leaves the group again. Data of the other
// link kind than the standing one is ignored.
//
// The publications of a multicast link come by two ways: datagrams, and the connection for
// those too large for one. The processor hands both to the link's one lane, so that on_sync
// sees them one at a time in arrival order; a publication that arrives after a newer one (a
// datagram overtaken on the way) is stale and dropped, so that the history and on_sync keep
// the order of publication.
//
// Locking: link_mutex (the link machinery's) also guards the history against the end of the
// link: nothing is kept after the link has ended.
#pragma once

#include <atomic>
#include <cstddef>

#include <Quor/History/history_keeper.hh>
#include <Quor/SDK/Proxy/Link/_proxy_link.hh>

namespace Quor36 {

class Proxy_information;

class _Proxy_information : public _Proxy_link {
public:
    // Both run with the registry lock held exclusively by the caller.
    _Proxy_information(_Proxy* _pp_, Msg_code _code, const interface_kind_t& _kind, Proxy_information* _mp_);
    ~_Proxy_information() override;

    // The public operations; each holds the registry lock shared.
    Promise_ async_link_of(bool _reliability, double _limit);
    void set_sync(bool _use_on_sync) { use_on_sync_ = _use_on_sync; }
    Letter_case_ see_history(size_t _size);
    void set_history_size(size_t _history_size);
    Error read(void* _data_, Pksize* _size_);

    Proxy_information* mp;

protected:
    void call_on_link(Msg_num _msg_num, Error _err, double _elapsed) override;
    void call_on_unlink(Error _err) override;
    EMsg shutdown_type() const override;
    IP notice_interface() const override { return mct_if_; }
    // An information of the kind of the standing link; ignored while unlinked.
    void adapter_data(Token _token, Msg_role _role) override;
    void link_replied(const Packet& _reply, bool _linked) override;
    void link_ended() override;
    Error link_made(const Packet& _reply) override;

private:
    Letter_case_ see_locked(size_t _size);
    void leave_group();  // under link_mutex
    // Under link_mutex: whether a multicast publication numbered _num is newer than every one
    // taken during the standing link (it is booked as the newest then).
    bool take_in_order(Msg_num _num);

    // The membership of the standing multicast link, as it was joined.
    struct Membership {
        IP group = 0;
        IP interface = 0;
        IP source = 0;
        Port port = 0;
    };

    std::atomic<bool> use_on_sync_{true};
    History_keeper history_;    // pushed and cleared under link_mutex
    bool tcp_confirm_ = false;  // under link_mutex: the standing link is over the connection
    IP mct_if_ = 0;             // under link_mutex: this side's interface of the connection
    bool joined_ = false;       // under link_mutex: membership_ is held in the relay
    Membership membership_;     // under link_mutex
    // Under link_mutex: the number of the newest publication taken during the standing
    // multicast link; meaningful once taken_any_ is set, cleared when the link ends.
    bool taken_any_ = false;
    Msg_num newest_num_ = 0;
};

}  // namespace Quor36
