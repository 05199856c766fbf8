// Information: the stub owns a block of data, its current information, and keeps every linked
// proxy in step with it, the mirror image of the command (quor_command.hh). The stub
// application borrows a buffer (get), fills it and posts it; the library then publishes it to
// every linked proxy once per post (on_post) or periodically (on_timer). Each proxy hands every
// arrival to on_sync. Both sides keep a history, read without copying through History
// (quor_history.hh): the stub of what it published, each proxy of what it received.
//
// A link is made over the proxy's TCP connection (reliable) or by IPv4 source-specific
// multicast (reliability false on async_link: unreliable). For a multicast link the proxy joins
// the information's group (232, the low byte of the stub's port, the code's high and low bytes)
// on the interface of its connection, accepting only the stub's address as source. The stub
// sends each publication as one datagram per local interface that its multicast links arrived
// by, whatever the number of proxies behind it; an information above 60000 bytes, too large for
// a datagram, goes instead over each multicast-linked proxy's connection. A multicast datagram
// lost on the network is not repaired: the next publication carries the information again. On
// the proxy, multicast arrivals are shed like datagrams while its processor's queue holds more
// than its UDP buffer size, and one that arrives after a newer publication (a datagram
// overtaken by a large information over the connection) is dropped like a lost one, so that
// on_sync, read and the history never go back to an older information.
//
// What the host needs: multicast on the interface of the connection (the MULTICAST flag; the
// join names the interface, so no multicast route is needed) and a network that carries IPv4
// multicast between the hosts. Where the proxy cannot join (the interface has gone or lost its
// address, the host's limit of memberships is reached), the link fails on the proxy with
// QUOR_ERR_NOT_IMPLEMENT_ (multicast cannot be had for this link here; the system's reason is
// logged as an error line) and the stub's side is ended; the library does not fall back to
// TCP by itself: the application may link again with reliability true. An interface that goes
// away while a multicast link stands is not watched: the link stays until unlink or the loss of
// the connection, and no datagram arrives meanwhile.
//
// The link (async_link, await_link_return, delegate_link, unlink, on_link, on_unlink) behaves
// as the event's (quor_event.hh): the same failures, blocking and handler threads, and a lost
// connection ends it on both sides. Lending (get, post, cancel, write) is the command's,
// on the stub side: a buffer lent by get is valid from get until the post or cancel of the same
// thread, and a stop of the stub or the destruction of the object takes it back at once (the
// owner's post then fails with QUOR_ERR_DONT_GET_).
//
// Building is that of the call pattern (quor_call.hh): the constructors without an endpoint
// argument use the endpoint shared through the virtual base, those with one work on the given
// endpoint and stop it when the object is destroyed. An object must not be destroyed from
// inside one of its own handlers, nor while the calling thread holds the registry (inside a
// signal check function), nor while another thread is inside one of its operations.
//
// Thread safety: every operation may be called from any thread, also from inside any handler;
// each holds the library's registry lock shared while it runs, except get, which waits with no
// lock held. async_link and delegate_link take the registry exclusively for a moment first, so
// they must not be called from inside a signal check function. Handlers run on a listener
// thread of the library, or on the thread that calls dispatch_message, without any library lock
// held; a handler may call any operation, also stop its own endpoint. The periodic sender of a
// Stub_information is a thread of the library that runs no handler. It must not run across
// initialize or finalize: choose on_timer after initialize, and destroy the object (or choose
// on_post) before finalize. Links, unlinks and history reads of other threads wait while one
// publication is handed to the connections.
#pragma once

#include <cstddef>

#include <Quor36/quor_error.hh>
#include <Quor36/quor_export.hh>
#include <Quor36/quor_history.hh>
#include <Quor36/quor_proxy.hh>
#include <Quor36/quor_stub.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

class _Proxy_information;
class _Stub_information;

class QUOR36_API Proxy_information : public virtual Proxy {
public:
    explicit Proxy_information(Msg_code _code);
    Proxy_information(Msg_code _code, const Proxy& _proxy_object);
    Proxy_information(const Proxy_information&) = delete;
    Proxy_information& operator=(const Proxy_information&) = delete;
    ~Proxy_information() override;

    // Whether the link stands now. Does not block.
    bool is_linked();
    // As Proxy_event::async_link. _reliability true asks for a link over the proxy's
    // connection, false for a multicast link.
    Promise_ async_link(bool _reliability, double _limit);
    // As Proxy_event::await_link_return; for a multicast link the group is joined before the
    // link stands, and a refused join fails it with QUOR_ERR_NOT_IMPLEMENT_ (see above).
    Error await_link_return(Promise_ _promise_, double* _time_);
    // As Proxy_event::delegate_link; always a link over the proxy's connection, whatever
    // _reliability says.
    Error delegate_link(Msg_num* _msg_num_, bool _reliability, double _limit);
    // Ends the link and tells the stub (its on_unlink gets 0); the history is released and a
    // multicast group is left, as at every other end of the link. This proxy's on_unlink is not
    // called. Nothing happens when the proxy is not linked.
    void unlink();
    // Whether on_sync is called for arrivals (true at first); the history is kept either way.
    void set_sync(bool _use_on_sync);
    // The newest _size informations received during the standing link, newest first; hand the
    // result to a History at once. Null when the proxy is not started or not linked. Every end
    // of the link (unlink, the stub's unlink, a lost connection, stop) releases the history;
    // entries already handed to a History stay readable until that History is released.
    Letter_case_ see_history(size_t _size);
    // How many received informations are kept (1 at first; 0 keeps none). Takes effect at the
    // next arrival.
    void set_history_size(size_t _history_size);
    // Copies the newest information received: on entry *_size_ is the capacity of _data_;
    // min(capacity, size) bytes are copied, and *_size_ becomes the information's size when
    // that is smaller. QUOR_ERR_IS_NOT_CREATED_ (not started), QUOR_ERR_EMPTY_HISTORY_ (nothing
    // kept, also when not linked), QUOR_ERR_BOUNDOUT_BUFFER_ (no buffer given: _size_ null, or
    // _data_ null with a capacity).
    Error read(void* _data_, Pksize* _size_);

private:
    // As Proxy_event's (quor_event.hh). Run on a listener thread.
    virtual void on_unlink(Error _err);
    virtual void on_link(Msg_num _msg_num, Error _err, double _time_);
    // One information from the stub, received while linked. _sync_model tells how it was
    // published: on_post (its _limit is the infinite 4290772992 s) or on_timer (_limit is what
    // is left of the stub's interval). _buffer_ (null when _size is 0) stays valid at least
    // until the handler returns; it is the block kept in the history, so read it, never write
    // it. Informations of one code arrive one at a time, in the order the stub published them.
    // Runs on a listener thread, without any library lock held.
    virtual void on_sync(Sync_model _sync_model, double _elapsed, double _limit, const void* _buffer_,
                         Pksize _size);

    _Proxy_information* _mp;
    friend class _Proxy_information;
};

class QUOR36_API Stub_information : public virtual Stub {
public:
    explicit Stub_information(Msg_code _code);
    Stub_information(Msg_code _code, const Stub& _stub_object);
    Stub_information(const Stub_information&) = delete;
    Stub_information& operator=(const Stub_information&) = delete;
    // Stops the periodic sender (waiting for a publication in progress) before anything goes.
    ~Stub_information() override;

    // As Stub_event::unlink (ip and port of _proxy_addr; a name is not looked up).
    void unlink(Address _proxy_addr);
    void unlink_all_proxy();

    // Chooses when the current information is published. on_post: once per post, carrying the
    // infinite limit (it never expires, and the proxies' on_sync gets exactly 4290772992 s);
    // on_timer: every _interval seconds, first one interval from now, whether or
    // not a proxy is linked, each message carrying a limit of _interval plus one microsecond
    // per byte, after which the proxy's processor discards it. on_timer with an _interval that
    // is not a positive finite number changes nothing. May be called at any time; a new
    // interval takes effect at once. Blocks only until a periodic publication in progress on
    // the replaced schedule has ended.
    void set_sync_model(Sync_model _sync_model, double _interval);
    // Lends a buffer of _size bytes to the calling thread, as Proxy_command::get; null also
    // when the stub is not started.
    void* get(Pksize _size);
    // Makes the first _size bytes of the calling thread's lent buffer the current information
    // and, with on_post, publishes it at once: one message per proxy linked over its connection
    // and one datagram per interface of the multicast links (see above), all sharing the posted
    // block, and one history entry, linked proxies or not. Returns 0 (also when a
    // message to a proxy whose connection just closed could not be sent);
    // QUOR_ERR_BUSY_LOCALHOST_ when it is posted and published but the connection of at least
    // one linked proxy had too much queued, or the datagrams queued on the stub's port left no
    // room for a multicast one (those proxies miss it; the others get it);
    // QUOR_ERR_IS_NOT_CREATED_ (stub not started), QUOR_ERR_DONT_GET_, QUOR_ERR_TOO_BIG_SIZE_
    // or QUOR_ERR_DURTY_MEMORY_ as Proxy_command::post (the buffer then stays lent). Does not
    // block on the network.
    Error post(Pksize _size);
    // Gives the calling thread's lent buffer back unposted; nothing when it holds none.
    void cancel();
    // get, copy, post, as Proxy_command::write (QUOR_ERR_IS_NOT_CREATED_ when not started;
    // otherwise QUOR_ERR_EMPTY_QUOR_MEMORY_ or the result of post).
    Error write(const void* _data_, Pksize _size);
    // The newest _size informations published (every publication counts, also each periodic
    // one of an unchanged information), newest first; hand the result to a History at once.
    // Null when the stub is not started. A stop releases the history and the current
    // information.
    Letter_case_ see_history(size_t _size);
    // How many publications are kept (1 at first; 0 keeps none). Takes effect at the next one.
    void set_history_size(size_t _history_size);
    // Copies the newest information published, as Proxy_information::read
    // (QUOR_ERR_IS_NOT_CREATED_ when the stub is not started).
    Error read(void* _data_, Pksize* _size_);

private:
    // A proxy asks for the link: return 0 to accept it, or any error to refuse it, as
    // Stub_event::on_link. _reliability: true for a link over the proxy's connection, false
    // for a multicast link.
    virtual Error on_link(Address _proxy_addr, bool _reliability, double _elapsed, double _limit);
    // As Stub_event::on_unlink.
    virtual void on_unlink(Address _proxy_addr, Error _err);

    _Stub_information* _mp;
    friend class _Stub_information;
};

}  // namespace Quor36
