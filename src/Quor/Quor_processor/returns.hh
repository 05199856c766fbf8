// Pending answers: a requester registers a record before it sends, the relay thread that
// receives the answer attaches it to the record and wakes the waiter. Waiting never pumps
// messages and holds no processor lock, so a blocking request works on any thread.
#pragma once

#include <functional>
#include <shared_mutex>

#include <Quor/Memory/quor_memory.hh>
#include <Quor36/quor_error.hh>
#include <Quor36/quor_typedef.hh>
#include <Vandrel/vd_event.hh>

namespace Quor36 {

// Identifies one pending request by what its answer will carry: the peer's address (the
// answer's src), the request type, code and number. err takes no part in the order.
struct Return_key {
    IP ip = 0;
    Port port = 0;
    EMsg msg_type = EMsg::null;
    Msg_code msg_code = 0;
    Msg_num msg_num = 0;
    Error err = 0;  // the error of an error promise; 0 for a real request

    Return_key() = default;
    explicit Return_key(Error _err) : err(_err) {}
};

bool operator<(const Return_key& _a, const Return_key& _b);

struct Return_record {
    Vandrel::VD_event event;  // its mutex guards token and returned
    Token token;              // the answer, once attached
    vd_clock_t clock;         // when the request's operation began, as its packet says
    double limit = 0;         // the request's limit from then on
    bool returned = false;
};

// What an application holds for an asynchronous request. An error promise has no record and
// carries its error in key.err.
class Promise {
public:
    Promise() = default;
    explicit Promise(Error _err) : key(_err) {}

    Return_key key;
    Return_record* value_ = nullptr;
};

// The request type an answer belongs to (call_return and call_error_return to call, and so
// on). Only the answers that callers wait for are valid arguments.
EMsg get_return_type(EMsg _answer_type);

// True for the answer types that go straight to the waiting caller instead of the queue.
bool is_awaited_answer(EMsg _type);

// The requesting core shared by every answered request and link handshake. _token is the
// request, fully built, whose packet holds the instant its operation began and its limit; _key
// names its answer. Registers the pending answer, to be awaited until that limit runs out, and
// hands the token to _send (which takes it on 0). On success the promise holds the key and the
// record; when _send refuses, the token is released, nothing stays registered and the promise
// carries QUOR_ERR_BUSY_LOCALHOST_. Never returns null.
Promise_ send_request(const Return_key& _key, Token _token, const std::function<Error(Token)>& _send);

// The waiting core shared by every requesting pattern. Waits for the record's answer at most
// for what is left of its limit; _registry, when given, is the caller's shared hold on the
// registry lock, released for the wait. Unregisters the key. On an answer, hands its token to
// *_answer_ (the caller releases it) and returns 0; when the time runs out, returns
// QUOR_ERR_LOCAL_TIMEOUT_ and leaves *_answer_ empty. Reports the seconds since the request's
// operation began in *_time_ when given. Frees the record and the promise.
Error await_answer(Promise_ _promise, std::shared_mutex* _registry, Token* _answer_, double* _time_);

// Drops a promise that will never be awaited successfully (error promise, object gone):
// unregisters its key, frees its record (and any answer already attached) and the promise.
void discard_promise(Promise_ _promise);

}  // namespace Quor36
