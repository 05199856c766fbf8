// Command: the proxy owns a block of data, its current command, and keeps the stub it is linked
// to in step with it. The proxy application borrows a buffer (get), fills it and posts it; the
// library then sends the command to the stub once per post (on_post) or again and again at a
// fixed interval (on_timer), over its connection either reliably or on a path that the stub
// sheds under load. The stub hands every arrival to on_sync and keeps, for every linked proxy,
// a short history of what it received; the proxy keeps a history of what it sent. Histories are
// read without copying through History (quor_history.hh).
//
// The link (async_link, await_link_return, delegate_link, unlink, on_link, on_unlink) behaves
// exactly as the event's (quor_event.hh): the same failures, the same blocking, the same
// handler threads, and a lost connection ends it on both sides.
//
// Lending: get lends a buffer to the calling thread, which fills it and then calls exactly one
// of post or cancel on the same thread. The buffer is valid from get until that post or cancel
// returns, and belongs to the library afterwards (the posted block is sent and kept in the
// histories as it is, never copied: do not write into it after post). While one thread holds a
// lent buffer, get on another thread waits until it is posted or cancelled. A stop or a lost
// connection of the proxy, and the destruction of the object, take a lent buffer back at once:
// the owner's post then fails with QUOR_ERR_DONT_GET_ (the bytes stay writable until then), so
// a buffer that is never posted or cancelled blocks neither stop nor the destructor.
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
// Proxy_command is a thread of the library that runs no handler. It must not run across
// initialize or finalize: choose on_timer after initialize, and destroy the object (or choose
// on_post) before finalize.
#pragma once

#include <cstddef>

#include <Quor36/quor_error.hh>
#include <Quor36/quor_export.hh>
#include <Quor36/quor_history.hh>
#include <Quor36/quor_proxy.hh>
#include <Quor36/quor_stub.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

class _Proxy_command;
class _Stub_command;

class QUOR36_API Proxy_command : public virtual Proxy {
public:
    explicit Proxy_command(Msg_code _code);
    Proxy_command(Msg_code _code, const Proxy& _proxy_object);
    Proxy_command(const Proxy_command&) = delete;
    Proxy_command& operator=(const Proxy_command&) = delete;
    // Stops the periodic sender (waiting for a send in progress) before anything goes.
    ~Proxy_command() override;

    // The link, as Proxy_event's (quor_event.hh).
    bool is_linked();
    Promise_ async_link(double _limit);
    Error await_link_return(Promise_ _promise_, double* _time_);
    Error delegate_link(Msg_num* _msg_num_, double _limit);
    // Ends the link and tells the stub; nothing else changes: the current command, the history
    // and the model stay, and a periodic sender sends again once the proxy links again.
    void unlink();

    // Chooses how the current command is sent. _reliability true: every message reaches a
    // stub that is linked (the proxy waits for memory to build it if it must); false: the
    // stub's processor drops messages that find its queue longer than its UDP threshold, and
    // the proxy skips a send when no memory is free at once. on_post: one message per post,
    // carrying the infinite limit (it never expires, and the stub's on_sync gets exactly
    // 4290772992 s); on_timer: the current command every _interval seconds, first one
    // interval from now, each carrying a limit of _interval plus one microsecond per byte, after
    // which the stub's processor discards it. The periodic sender runs while the model is
    // on_timer, linked or not (it sends only while linked and something is posted). on_timer
    // with an _interval that is not a positive finite number changes nothing. May be called at
    // any time; a new interval takes effect at once. Blocks only until a periodic send in
    // progress on the replaced schedule has ended.
    void set_sync_model(bool _reliability, Sync_model _sync_model, double _interval);

    // Lends a buffer of _size bytes to the calling thread (see Lending above). Null when the
    // proxy is not started, when the calling thread already holds a lent buffer, when no
    // memory is free (never waited for), or when the proxy was stopped while this call waited
    // for another thread's buffer. Waits, with no lock held, while another thread holds one.
    void* get(Pksize _size);
    // Makes the first _size bytes of the calling thread's lent buffer the current command and,
    // with on_post, sends it at once when linked. Returns 0 also when nothing could be sent
    // (not linked: the command waits for the next tick or post);
    // QUOR_ERR_BUSY_LOCALHOST_ when it is posted but the connection had too much queued to
    // take it (the stub misses it until the next post or tick). QUOR_ERR_IS_NOT_CREATED_ (the
    // proxy is not started), QUOR_ERR_DONT_GET_ (no buffer lent to this thread, or taken back
    // by a stop), QUOR_ERR_TOO_BIG_SIZE_ (_size above what get lent) or QUOR_ERR_DURTY_MEMORY_
    // (the buffer was written past its end): in these cases the buffer stays lent, to be posted
    // again or cancelled. Does not block on the network.
    Error post(Pksize _size);
    // Gives the calling thread's lent buffer back unposted; nothing when it holds none.
    void cancel();
    // get, copy _size bytes of _data_ (none when _data_ is null), post. QUOR_ERR_IS_NOT_CREATED_
    // (not started), QUOR_ERR_EMPTY_QUOR_MEMORY_ (no buffer could be lent, also when this
    // thread holds one already), else the result of post. Waits as get.
    Error write(const void* _data_, Pksize _size);

    // The newest _size commands sent (every send counts, also each periodic resend of an
    // unchanged command), newest first; hand the result to a History at once. Never null; empty
    // before the first send and after a stop or a lost connection of the proxy, which release
    // the history and the current command.
    Letter_case_ see_history(size_t _size);
    // How many sent commands are kept (1 at first; 0 keeps none). Takes effect at the next send.
    void set_history_size(size_t _history_size);
    // Copies the newest command sent into _data_: on entry *_size_ is the buffer's capacity;
    // min(capacity, command size) bytes are copied, and *_size_ becomes the command's size when
    // that is smaller. QUOR_ERR_IS_NOT_CREATED_ (not started), QUOR_ERR_EMPTY_HISTORY_ (nothing
    // kept), QUOR_ERR_BOUNDOUT_BUFFER_ (no buffer given: _size_ null, or _data_ null with a
    // capacity).
    Error read(void* _data_, Pksize* _size_);

private:
    // As Proxy_event's (quor_event.hh). Run on a listener thread.
    virtual void on_unlink(Error _err);
    virtual void on_link(Msg_num _msg_num, Error _err, double _time_);

    _Proxy_command* _mp;
    friend class _Proxy_command;
};

class QUOR36_API Stub_command : public virtual Stub {
public:
    explicit Stub_command(Msg_code _code);
    Stub_command(Msg_code _code, const Stub& _stub_object);
    Stub_command(const Stub_command&) = delete;
    Stub_command& operator=(const Stub_command&) = delete;
    ~Stub_command() override;

    // Ends the link of one proxy and tells it (its on_unlink gets 0); its history is released.
    // When _proxy_addr carries a non-empty name, the earliest connected proxy of that name is
    // meant, whatever ip and port say; otherwise (or when no proxy of that name is connected)
    // the proxy at the ip and port of _proxy_addr. Addresses handed to handlers carry a name
    // valid only during the call: clear id before keeping one. This stub's on_unlink is not
    // called. Nothing happens when that proxy is not linked or the stub is not started. Does
    // not block.
    void unlink(Address _proxy_addr);
    // unlink for every linked proxy.
    void unlink_all_proxy();
    // Whether on_sync is called for arrivals (true at first); the history is kept either way.
    void set_sync(bool _use_on_sync);
    // The newest _size commands received from one proxy (addressed as for unlink), newest
    // first; hand the result to a History at once. Null when the stub is not started; empty
    // when that proxy is not linked. A proxy's history is released when its link ends in any
    // way; entries already handed to a History stay readable until that History is released.
    Letter_case_ see_history(Address _proxy_addr, size_t _size);
    // How many commands are kept per proxy (1 at first; 0 keeps none). Takes effect at each
    // proxy's next arrival.
    void set_history_size(size_t _history_size);
    // Copies the newest command received from one proxy, as Proxy_command::read. Failures:
    // QUOR_ERR_IS_NOT_CREATED_ (stub not started), QUOR_ERR_EMPTY_HISTORY_ (nothing kept for
    // that proxy, also when it is not linked), QUOR_ERR_BOUNDOUT_BUFFER_.
    Error read(Address _proxy_addr, void* _data_, Pksize* _size_);

private:
    // One command from a linked proxy (commands from proxies that are not linked are ignored).
    // _sync_model tells how it was sent: on_post (its _limit is the infinite 4290772992 s) or
    // on_timer (_limit is what is left of the interval). _buffer_ (null when _size is 0) stays
    // valid at least until the handler returns; it is the block kept in the history, so read
    // it, never write it. _proxy_addr's id is valid only during the call. Commands of one code
    // run one at a time, in arrival order (for codes registered before start). Runs on a
    // listener thread, without any library lock held.
    virtual void on_sync(Address _proxy_addr, Sync_model _sync_model, double _elapsed, double _limit,
                         const void* _buffer_, Pksize _size);
    // As Stub_event's (quor_event.hh). A link's end reaches on_unlink only once every on_sync
    // of that proxy has returned: no on_sync of a link runs after its on_unlink (a connection
    // lost while on_sync runs is reported when it returns).
    virtual Error on_link(Address _proxy_addr, double _elapsed, double _limit);
    virtual void on_unlink(Address _proxy_addr, Error _err);

    _Stub_command* _mp;
    friend class _Stub_command;
};

}  // namespace Quor36
