// The proxy side of the three link patterns (event, command, information), written once: the
// link handshake in its three forms (blocking is the await of the promise form), unlinking from
// either side, the loss of the connection, the proxy's teardown, and the serial lane that keeps
// what the stub sends for the link in the order it was sent. A pattern derives from it, names
// its request and shutdown types and adds what its link carries (its data, its history).
//
// Which link a disconnect ends: the stub's disconnect may wait in the lane behind a slow handler
// while the proxy unlinks and links again, and it must not end the new link. The stub sends its
// confirm after everything it sent for the old link, so a disconnect (or the loss of the
// connection) ends the standing link only when it arrived after the reply that made that link.
//
// The loss of the connection is handled on another lane than the link's data: a data handler
// (on_event, on_sync) that still runs holds the report of the link's end back, and the last one
// to return makes it, so no data handler of a link runs after its on_unlink.
//
// Locking: the public operations hold the registry lock shared for their whole run (the await
// gives it up while it waits); the adapters run under the pump's shared hold. link_mutex guards
// every change of connect_state, the order of the reply that made the link and the
// outstanding delegated requests; it is never held while a handler runs. connect_state may be
// read without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include <Quor/Memory/quor_memory.hh>
#include <Quor/Quor_processor/returns.hh>
#include <Quor/SDK/Proxy/_proxy_method.hh>

namespace Quor36 {

class _Proxy_link : public _Proxy_method {
public:
    // Both run with the registry lock held exclusively by the caller.
    _Proxy_link(_Proxy* _pp_, Msg_code _code, const interface_kind_t& _kind, Msg_family _family);
    ~_Proxy_link() override;

    // The endpoint's dispatch: the stub's disconnect, the replies to delegated link requests and
    // the pattern's data. The plain replies never come here: they go to the waiting caller.
    void adapter(Token _token, Msg_role _role) final;

    // The public operations; each holds the registry lock shared. The first two take it
    // exclusively for a moment first (the lane of the link), so the calling thread must not
    // hold it.
    bool is_linked();
    Promise_ async_link(EMsg _type, double _limit);
    Error await_link_return(Promise_ _promise_, double* _time_);
    Error delegate_link(EMsg _type, Msg_num* _msg_num_, double _limit);
    void unlink();

    // Ends a standing link without a handler. With _send the stub is told by a shutdown
    // (nothing at all happens while the proxy is not created); without, nothing is sent and the
    // outstanding delegated requests are forgotten (the proxy's teardown).
    void disconnect(bool _send);
    // The stub's disconnect, or the loss of the connection (the processor's control message):
    // a standing link ends and on_unlink gets the message's error, unless the message arrived
    // before the reply that made the link (it belongs to an earlier link).
    void adapter_disconnect(Token _token);
    // The reply to a delegated request; one that answers no outstanding request is ignored.
    void adapter_delegate_on_link(Token _token);
    // The proxy's teardown, with the registry lock held exclusively: the link ends silently and
    // the lane goes.
    void end_silently();

protected:
    // What a pattern adds. The handler calls run with the registry hold released.
    virtual void call_on_link(Msg_num _msg_num, Error _err, double _elapsed) = 0;
    virtual void call_on_unlink(Error _err) = 0;
    virtual EMsg shutdown_type() const = 0;  // read under link_mutex
    // The interface field of the shutdown; read under link_mutex.
    virtual IP notice_interface() const { return QUOR_LOCAL_HOST_; }
    // Data the stub sends over the link (the endpoint's dispatch, shared hold).
    virtual void adapter_data(Token, Msg_role) {}
    // Every reply to a link request that is taken (_linked: it made the link), and the end of a
    // standing link in any way; both under link_mutex.
    virtual void link_replied(const Packet&, bool) {}
    // A confirm about to make the link, under link_mutex: what the link needs besides the
    // stub's word. An error refuses the link (the pattern tells the stub) and is the outcome.
    virtual Error link_made(const Packet&) { return QUOR_ERR_NONE_; }
    virtual void link_ended() {}
    // The proxy's teardown, after the link ended (registry held exclusively): what the pattern
    // keeps beyond the link goes.
    virtual void release_on_teardown() {}

    // A data handler of the standing link is about to run: called under link_mutex, with the
    // link found standing. data_handler_returned, called once it has returned (without the
    // mutex, under the pump's hold), makes the reports it held back.
    void data_handler_begins() { ++running_handlers_; }
    void data_handler_returned();

    std::atomic<bool> connect_state{false};
    std::recursive_mutex link_mutex;

private:
    // The stub's messages for this link reach the proxy addressed to its gate port, which is
    // known only once the connection stands: the lane is set up when a link is asked for, and
    // set up again after a reconnection. Takes the registry lock exclusively.
    void keep_in_order();
    void drop_lane();  // registry held exclusively
    // Under link_mutex: the link stands now, unless the connection went meanwhile.
    Error take_outcome(const Packet& _reply);

    const Transaction transaction_;
    std::set<Msg_num> outstanding_;    // numbers of delegated requests not yet answered
    uint64_t made_at_ = 0;             // arrival order of the reply that made the standing link
    int running_handlers_ = 0;         // data handlers running now
    std::vector<Error> held_unlinks_;  // ends of the link they hold back
    Port lane_port_ = 0;               // the gate port this code has a lane for; 0: none
};

}  // namespace Quor36
