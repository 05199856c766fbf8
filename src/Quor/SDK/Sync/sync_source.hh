// The owning side of the command and information patterns, written once: a command proxy and
// an information stub own a current block of data, which the application posts through a lent
// buffer and which is then sent on every post or again and again on a periodic schedule; every
// send is recorded in the owner's own history. The pattern supplies the template of its
// message at post time, a gate (whether a send may happen now) and the publication itself (one
// message to the stub, or one per linked proxy).
//
// Every send and every history entry refers to the posted block by reference count: the block
// is never copied after the application has filled it, and its leading record, the template,
// is never written after it was posted (readers of a History read it on other threads).
//
// Locking: post, sync, set_model and the history operations run under the registry lock held
// shared by the caller, and so does every call of the periodic sender; release_kept runs under
// it held exclusively (the endpoint's teardown), so it never meets a send. get must be called
// without the registry lock: it may wait for another thread's lent buffer. sync_mutex_ keeps
// the sends in the order of their numbers and the history in the same order; the gate and the
// publication run under it. The periodic sender must be stopped (stop_sending, or
// join_stopped after a change of model) with no lock held: its call takes the registry lock.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>

#include <Quor/History/history_keeper.hh>
#include <Quor/Memory/quor_memory.hh>
#include <Quor/SDK/Sync/data_lender.hh>
#include <Quor/SDK/Sync/periodic_sender.hh>
#include <Quor36/quor_error.hh>
#include <Quor36/quor_history.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

class Sync_source {
public:
    // One send of the current data: the block (valid, with a reference of the source's, for the
    // whole publication), its running number and the limit every message carries.
    struct Publication {
        mm_t block;
        Msg_num num;
        double limit;
        bool reliable;
    };
    using Gate = std::function<bool()>;
    using Publish = std::function<Error(const Publication&)>;

    Sync_source(Gate _may_send, Publish _publish);
    Sync_source(const Sync_source&) = delete;
    Sync_source& operator=(const Sync_source&) = delete;

    // The model: reliable or lossy delivery (only the command uses it), on_post or on_timer,
    // and the interval, which stays c_post_interval for on_post. An on_timer with an interval
    // that is not a positive finite number of seconds changes nothing. Starts, replaces or
    // signals the periodic sender; join_stopped then waits for a stopped one.
    void set_model(bool _reliable, Sync_model _model, double _interval);
    void join_stopped();
    // Stops the periodic sender and waits for its call in progress.
    void stop_sending();
    Sync_model model() const;
    // The limit a template carries: the interval, infinite for on_post.
    double template_limit() const;

    // The lending of Data_lender (see there); post makes the block current with _template.
    void* get(Pksize _size) { return lender_.get(_size); }
    Error post(Pksize _size, const Packet& _template) { return lender_.post(_size, _template); }
    void cancel() { lender_.cancel(); }
    // get, copy _size bytes of _data_ (none when _data_ is null), and post through _post (the
    // owner's post, which builds the template). A failed post gives the buffer back: the caller
    // never saw it. QUOR_ERR_EMPTY_QUOR_MEMORY_ when nothing could be lent.
    Error write(const void* _data_, Pksize _size, const std::function<Error(Pksize)>& _post);

    // Sends the current data once, if the gate lets it: records it in the history, numbers it
    // and publishes it. QUOR_ERR_NOT_EXIST_SYNC_DATA_ when nothing is posted or the gate is
    // shut (nothing sent, nothing recorded), else the publication's result.
    Error sync();

    Letter_case_ see(size_t _count) const { return history_.see(_count); }
    void set_history_size(size_t _size) { history_.set_size(_size); }
    // The endpoint's teardown: the current data, a lent buffer (taken from its owner at once)
    // and the history are released. The periodic sender keeps its schedule.
    void release_kept();

    // A message carrying the current data of _publication: a header block of its own with a
    // copy of the template, the block attached as payload (one more reference) unless the data
    // is empty, stamped now with the publication's limit, number and _type. The header block is
    // waited for when _wait; otherwise an empty token means none was free.
    static Token message_of(const Publication& _publication, EMsg _type, IP _mct_if, bool _wait);

    // The interval of on_post: a limit that the header encodes as infinite.
    static constexpr double c_post_interval = 4294967295.0;

private:
    struct Model {
        bool reliable = true;
        Sync_model model = on_post;
        double interval = c_post_interval;
    };
    Model current_model() const;

    const Gate may_send_;
    const Publish publish_;
    mutable std::mutex model_mutex_;
    Model model_;  // under model_mutex_
    std::mutex sync_mutex_;
    Msg_num num_ = 0;  // under sync_mutex_
    Data_lender lender_;
    History_keeper history_;
    Periodic_sender sender_;  // last: its thread is stopped before the rest goes
};

// Copies the newest entry of _newest (a holder from a see of one entry, released here) into
// _data_: at most *_size_ bytes, and *_size_ becomes the entry's size when that is smaller.
// QUOR_ERR_EMPTY_HISTORY_ when there is no entry; QUOR_ERR_BOUNDOUT_BUFFER_ when no buffer
// is given (_size_ null, or _data_ null with a capacity), nothing written.
Error read_newest(Letter_case_ _newest, void* _data_, Pksize* _size_);

// How received data was sent, told apart by its limit: posted data never expires.
inline Sync_model sync_model_of(const Packet& _received) {
    return _received.header.limit.is_infinite() ? on_post : on_timer;
}

// The limit on_sync reports for received data, brought up to date: what is left of a periodic
// send's limit, and for posted data the infinite limit exactly as the header holds it (time
// spent does not make it finite).
inline double sync_limit_of(const Packet& _received) {
    return _received.header.limit.is_infinite() ? _received.header.limit.get_time() : _received.limit;
}

}  // namespace Quor36
