// What the four answered-request patterns (call, signal, callback, signalback) have in common.
// They differ only in which endpoint asks, which answers and whether the answer has a payload;
// everything else lives here once: sending a request with or without a pending answer, waiting
// for and reading the answer, answering with bounded retries for memory, and calling
// application handlers with the registry hold released. Where a request goes and how an answer
// leaves is each endpoint's own rule (route_to_stub and proxy_sender in _proxy, route_to_proxy
// and stub_sender in _stub).
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <Quor/Memory/quor_memory.hh>
#include <Quor/Quor_processor/quor_processor.hh>
#include <Quor/Quor_processor/returns.hh>
#include <Quor/SDK/endpoint_access.hh>
#include <Quor/SDK/request_route.hh>
#include <Quor36/quor_error.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

// The registry lock held shared for the whole of one public operation, and the instant the
// operation began. Holds nothing while the library is not running.
class Registry_hold {
    std::shared_lock<std::shared_mutex> lock_;  // taken first: the operation begins once it holds

public:
    Registry_hold();
    // The held lock, for waits that give it up meanwhile; null when nothing is held.
    std::shared_mutex* mutex() { return lock_.mutex(); }
    const vd_clock_t start;
};

// Runs _body with the registry lock held exclusively (the registry of interaction objects
// changes); without any lock while the library is not running. The calling thread must not
// hold the lock already.
template <typename F>
void with_registry_exclusive(F&& _body) {
    Quor_processor* processor = gp_processor;
    if (processor == nullptr) {
        _body();
        return;
    }
    std::unique_lock<std::shared_mutex> registry(processor->mutex_01);
    _body();
}

// Builds an interaction implementation, whose constructor registers it with its endpoint.
template <typename T, typename... Args>
T* new_registered(Args&&... _args) {
    T* object = nullptr;
    with_registry_exclusive([&] { object = new T(std::forward<Args>(_args)...); });
    return object;
}

// Deletes an interaction implementation, whose destructor unregisters its code. An object
// built on a given endpoint also tears that endpoint down, at once even inside one of its
// handlers, so that no deferred teardown can outlive the objects it names; then true is
// returned: the endpoint's implementation belongs to the given handle, not to this one. Its
// handlers still running on other threads may be inside the object (an answer leaves after the
// handler that made it), so it goes only once they have returned, as a stop waits for them;
// the endpoint, stopped, starts no other.
template <typename T, typename Endpoint_impl>
bool delete_registered(T* _object, Endpoint_impl* _endpoint) {
    const bool given = _object->b_interface == c_each_interface;
    if (given) {
        with_registry_exclusive([&] { _endpoint->destroy_now(); });
        if (Quor_processor* processor = gp_processor)
            processor->deliveries.wait_for_others(routed_handle(_endpoint));
    }
    with_registry_exclusive([&] { delete _object; });
    return given;
}

// Sends a request whose answer the caller will await. Never null: a failure is a promise
// carrying the route's refusal, QUOR_ERR_EMPTY_QUOR_MEMORY_ or the route's send_failure.
Promise_ async_request(const Request_route& _route, EMsg _type, Msg_code _code, const void* _data_,
                       Pksize _size, double _limit, const vd_clock_t& _start);
// Sends a request whose answer goes to a handler. The number is stored before sending (also
// when the send then fails). 0, the route's refusal, QUOR_ERR_EMPTY_QUOR_MEMORY_ or the
// route's send_failure.
Error delegate_request(const Request_route& _route, EMsg _type, Msg_code _code, Msg_num* _msg_num_,
                       const void* _data_, Pksize _size, double _limit, const vd_clock_t& _start);
// Sends a header-only cancel of _type carrying _error; nothing when the endpoint is not
// created, and a refused send is dropped.
void send_cancel(const Request_route& _route, EMsg _type, Msg_code _code, Error _error);

// Waits for the answer of _promise_ under the caller's registry hold (given up meanwhile) and
// consumes the promise. 0 with the answer in *_answer_ (the caller releases it), or
// QUOR_ERR_NULL_RETURN_OBJECT_, the error of an error promise, QUOR_ERR_IS_NOT_CREATED_ when
// the endpoint is gone, QUOR_ERR_LOCAL_TIMEOUT_.
Error await_reply(Promise_ _promise_, bool _created, std::shared_mutex* _registry, Token* _answer_,
                  double* _time_);
// Reads an answer that may carry a payload and releases it. The result is the answer's error;
// unless the answer is of _error_type, its payload is copied into _buf_ when it fits in
// *_size_ (which then holds its size); when it does not fit or there is no buffer the result
// is QUOR_ERR_BOUNDOUT_BUFFER_ (and *_size_, when given, the size needed).
Error take_answer_payload(Token _answer, EMsg _error_type, void* _buf_, Pksize* _size_);
// The error an answer carries; releases the answer.
Error take_answer_error(Token _answer);

// A received message as handlers see it. The payload is null when empty and its size never
// exceeds the bytes the message really holds.
struct Message_view {
    Address src;
    Msg_num num;
    Error error;
    const void* data;
    Pksize size;
    double elapsed;
    double limit;
};
Message_view view_message(Token _token);
// The same for a delegated answer: its time is brought up to date first.
Message_view view_answer(Token _token);

// Answers _request with a payload: a buffer of _max_return_size bytes (none for 0) is filled by
// _handler, which runs with the registry hold released and receives the buffer and its size,
// preset to the capacity. A non-zero result goes back as an error answer, and so does a size
// left above the capacity (QUOR_ERR_TOO_BIG_SIZE_: no bytes that do not exist are sent). While
// memory is short the answer is retried every 100 ms; when the request's limit runs out first,
// the request is dropped unanswered and the handler is not called.
using Payload_handler = std::function<Error(const Message_view&, void*, Pksize*)>;
void answer_with_payload(Token _request, Pksize _max_return_size, const Payload_handler& _handler,
                         const Sender& _send);
// Acknowledges _request without a payload. _check, when given, runs first with the registry
// hold kept and gives the verdict (0 accepts); without it the request is accepted. Once the
// acknowledgement has left, _handler runs with the hold released, also after a refusal. While
// memory is short the acknowledgement is retried every 100 ms as long as the request's limit
// lasts; when it cannot leave (no memory in time, no connection), _handler is not called.
using Signal_check = std::function<Error(const Message_view&)>;
using Signal_handler = std::function<void(const Message_view&)>;
void acknowledge_signal(Token _request, const Signal_check& _check, const Signal_handler& _handler,
                        const Sender& _send);

}  // namespace Quor36
