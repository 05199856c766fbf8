// Event: a proxy links to one event code of its stub; while the link stands, every notify of the
// stub sends its bytes to each linked proxy, whose on_event receives them. Either side may end
// the link, and the loss of the connection ends it on both sides.
//
// The two sides may disagree for a moment (a proxy whose link request ran out of time while the
// stub accepted it, a proxy that has just unlinked): notifications that reach a proxy that does
// not count itself linked are dropped without a handler call.
//
// A proxy whose handlers fall behind holds its stub back rather than growing: once what its
// connection brought in and its handlers have not finished passes RECV_BACKLOG_LIMIT (the
// configuration file; 4 MiB by default), the proxy's process stops reading that connection until
// half of it is handled; the stub's queue toward it then fills, and notify reports the
// notifications that proxy misses. Nothing is lost or reordered on the way, and a handler that
// stalls for a while ends no link.
//
// Building is that of the call pattern (quor_call.hh): the constructors without an endpoint
// argument use the endpoint shared through the virtual base, those with one work on the given
// endpoint and stop it when the object is destroyed. An object must not be destroyed from inside
// one of its own handlers, nor while the calling thread holds the registry (inside a signal
// check function); neither may its endpoint be.
//
// Thread safety: every operation may be called from any thread, also from inside any handler,
// and holds the library's registry lock shared while it runs; async_link and delegate_link take
// it exclusively for a moment first, so they must not be called from inside a signal check
// function. Handlers run on a listener thread of the library, or on the thread that calls
// dispatch_message, without any library lock held; a handler may call any operation, also stop
// its own endpoint.
#pragma once

#include <Quor36/quor_error.hh>
#include <Quor36/quor_export.hh>
#include <Quor36/quor_proxy.hh>
#include <Quor36/quor_stub.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

class _Proxy_event;
class _Stub_event;

class QUOR36_API Proxy_event : public virtual Proxy {
public:
    explicit Proxy_event(Msg_code _code);
    Proxy_event(Msg_code _code, const Proxy& _proxy_object);
    Proxy_event(const Proxy_event&) = delete;
    Proxy_event& operator=(const Proxy_event&) = delete;
    ~Proxy_event() override;

    // Whether the link stands now. Does not block.
    bool is_linked();
    // Asks the stub for the link and returns at once with a promise, never null: await it
    // exactly once with await_link_return. A failure is a promise that carries it:
    // QUOR_ERR_IS_NOT_CREATED_ (the proxy is not started toward a stub),
    // QUOR_ERR_OBJECT_IS_NOT_EXIST_ (not connected yet), QUOR_ERR_ALREADY_CONNECTED_ (linked
    // already), QUOR_ERR_EMPTY_QUOR_MEMORY_, QUOR_ERR_BUSY_LOCALHOST_ (the connection refused
    // it). A request still unanswered does not make the proxy linked, so a second one is not
    // refused.
    Promise_ async_link(double _limit);
    // Blocks until the stub answers the request of _promise_ or its limit (counted from
    // async_link) runs out, and consumes the promise. Holds no lock and handles no message while
    // it waits. Returns 0 when the link stands (is_linked is true from then on), or the stub's
    // on_link error (the link was refused), QUOR_ERR_NOT_SUPPORT_CODE_ (the stub has no event
    // of this code), QUOR_ERR_BUSY_ (the stub's queue was full), QUOR_ERR_OBJECT_IS_NOT_EXIST_
    // (no stub at that port), QUOR_ERR_LOCAL_TIMEOUT_, QUOR_ERR_DISCONNECTED_TCP_ (the
    // connection was lost meanwhile), QUOR_ERR_NULL_RETURN_OBJECT_ (null promise), the error of
    // a failed async_link, QUOR_ERR_IS_NOT_CREATED_ (proxy stopped meanwhile). *_time_, when
    // given, gets the seconds since async_link; it is left alone for a null promise, a failed
    // async_link and a stopped proxy.
    Error await_link_return(Promise_ _promise_, double* _time_);
    // Asks the stub for the link and returns at once; the stub's answer goes to on_link with the
    // number stored in *_msg_num_ before sending. Returns 0 or the failures of async_link. An
    // answer that never comes (dropped, or the connection lost first) produces no on_link.
    Error delegate_link(Msg_num* _msg_num_, double _limit);
    // Ends the link and tells the stub (its on_unlink gets 0). This proxy's on_unlink is not
    // called. Nothing happens when the proxy is not linked. Does not block. A notification
    // that reaches the proxy afterwards is dropped; one whose on_event is running at that
    // moment on another thread finishes.
    void unlink();

private:
    // The link ended from the other side: the stub unlinked (_err 0) or the connection to it
    // was lost (QUOR_ERR_DISCONNECTED_TCP_). Called once per link; not after unlink or stop. An
    // unlink the stub sent for an earlier link (one that waited behind a slow handler while this
    // proxy unlinked and linked again) does not end the new link. No on_event of a link runs
    // after its on_unlink: a connection lost while on_event runs is reported once it has
    // returned. Runs on a listener thread.
    virtual void on_unlink(Error _err);
    // One notification: its bytes (null when empty; they belong to the library and are valid
    // only during the call), their size and the notification's age in seconds. Notifications of
    // one code arrive one at a time, in the order the stub sent them. Runs on a listener thread.
    virtual void on_event(const void* _event_data_, Pksize _event_size, double _elapsed);
    // The answer to a delegate_link: its number, 0 when the link stands now or the refusal
    // (the errors of await_link_return), and the age of the exchange in seconds. Runs on a
    // listener thread.
    virtual void on_link(Msg_num _msg_num, Error _err, double _time_);

    _Proxy_event* _mp;
    friend class _Proxy_event;
};

class QUOR36_API Stub_event : public virtual Stub {
public:
    explicit Stub_event(Msg_code _code);
    Stub_event(Msg_code _code, const Stub& _stub_object);
    Stub_event(const Stub_event&) = delete;
    Stub_event& operator=(const Stub_event&) = delete;
    ~Stub_event() override;

    // Sends _size bytes to every linked proxy. The bytes are copied once, before it returns,
    // into one block that every message of the call shares; each message carries a number of
    // its own and no time limit. Returns 0 also when no proxy is linked or when a message to a
    // proxy whose connection just closed could not be sent; QUOR_ERR_BUSY_LOCALHOST_ when the
    // connection of at least one linked proxy had too much queued already (that proxy, which
    // reads more slowly than the stub notifies, misses this notification; the others get it);
    // QUOR_ERR_IS_NOT_CREATED_ (stub not started) or QUOR_ERR_EMPTY_QUOR_MEMORY_ (nothing
    // sent). A null _buffer_ or a _size of
    // 0 sends notifications without bytes. Does not block on the network; links and unlinks of
    // other threads wait until every message of one call has been handed over.
    Error notify(const void* _buffer_, Pksize _size);
    // A notification without bytes to every linked proxy; results as above.
    Error notify();
    // Ends the link of the proxy at the ip and port of _proxy_addr (the address on_link
    // reported; a name is not looked up) and tells it (its on_unlink gets 0). This stub's
    // on_unlink is not called. Nothing happens when that proxy is not linked or the stub is not
    // started. Does not block.
    void unlink(Address _proxy_addr);
    // unlink for every linked proxy.
    void unlink_all_proxy();

private:
    // A proxy asks for the link: return 0 to accept it, or any error to refuse it (the proxy's
    // await_link_return or on_link gets that error). _proxy_addr is the proxy's connection as
    // the stub sees it (its id, the proxy's name, is valid during the call); _elapsed is the
    // request's age and _limit the time it has left, in seconds. A proxy that asks again while
    // linked is asked about again and stays linked once. Runs on a listener thread.
    virtual Error on_link(Address _proxy_addr, double _elapsed, double _limit);
    // The proxy's side ended a link, or told of its end: its unlink (_err 0), the loss of its
    // connection (QUOR_ERR_DISCONNECTED_TCP_), a link whose confirmation could not be sent
    // (QUOR_ERR_OBJECT_IS_NOT_EXIST_), or one the proxy stopped waiting for
    // (QUOR_ERR_REMOTE_TIMEOUT_). Called once per link that ends so, and also for every unlink
    // the proxy sends while it has no link here (it unlinked while this stub unlinked it, or
    // answered late a request whose link is gone); a lost connection only for a proxy that was
    // linked. Not after unlink, unlink_all_proxy or stop, which end links silently. A proxy that
    // unlinks and links again keeps its new link whatever of the old one arrives late: an
    // unlink, a lost connection or a late answer that belongs to an earlier link than the
    // standing one changes nothing and calls nothing. get_last_error() on this thread returns
    // _err during and after the call. Runs on a listener thread.
    virtual void on_unlink(Address _proxy_addr, Error _err);

    _Stub_event* _mp;
    friend class _Stub_event;
};

}  // namespace Quor36
