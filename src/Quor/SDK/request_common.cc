#include "request_common.hh"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include <Quor/Counters/traffic_counters.hh>
#include <Quor/SDK/unawaited.hh>

namespace Quor36 {

namespace {

std::shared_lock<std::shared_mutex> shared_registry() {
    Quor_processor* processor = gp_processor;
    if (processor == nullptr) return {};
    return std::shared_lock<std::shared_mutex>(processor->mutex_01);
}

// Header block, and a data block when there is a payload, both without waiting.
Error eproc_alloc_request(Token* _token_, Pksize _size) {
    if (_token_->alloc_header() != QUOR_ERR_NONE_) return QUOR_ERR_EMPTY_QUOR_MEMORY_;
    if (_size != 0 && _token_->alloc_data(_size) != QUOR_ERR_NONE_) {
        _token_->free();
        return QUOR_ERR_EMPTY_QUOR_MEMORY_;
    }
    return QUOR_ERR_NONE_;
}

void fill_request(Token _token, EMsg _type, Msg_code _code, Msg_num _num, const void* _data_, Pksize _size,
                  double _limit, const vd_clock_t& _start) {
    Packet* pkt = _token.get_header_packet();
    pkt->initialize_packet(QUOR_LOCAL_HOST_, _start, _limit);
    pkt->initialize_header(_size, _num, _type, _code, QUOR_ERR_NONE_);
    if (_size != 0) std::memcpy(_token.get_data(), _data_, _size);
}

// A null payload pointer sends no payload, whatever size comes with it.
Pksize payload_size(const void* _data_, Pksize _size) {
    return _data_ == nullptr ? 0 : _size;
}

Pksize held_payload_size(Token _token) {
    if (!_token.has_data()) return 0;
    const Pksize claimed = _token.get_header_packet()->header.size;
    return static_cast<Pksize>(std::min<size_t>(claimed, get_data_size(_token.data_mm)));
}

// Tries _alloc until it succeeds; while it fails, waits at most 100 ms at a time for memory to
// come back, as long as _request's limit lasts.
Error eproc_alloc_within_limit(Packet* _request, const std::function<Error()>& _alloc) {
    while (_alloc() != QUOR_ERR_NONE_) {
        if (_request->update_packet_time_and_return_timeout()) return QUOR_ERR_EMPTY_QUOR_MEMORY_;
        std::this_thread::sleep_for(Vandrel::vd_nanoseconds(std::min(0.1, _request->limit)));
    }
    return QUOR_ERR_NONE_;
}

// A header block holding a copy of the request's packet: the answer keeps its number, code,
// remaining limit and elapsed time.
Error eproc_begin_answer(Token _request, Token* _answer_) {
    Packet* request = _request.get_header_packet();
    if (eproc_alloc_within_limit(request, [&] { return _answer_->alloc_header(); }) != QUOR_ERR_NONE_)
        return QUOR_ERR_EMPTY_QUOR_MEMORY_;
    *_answer_->get_header_packet() = *request;
    return QUOR_ERR_NONE_;
}

// Turns the copy of a request into its answer or error answer and sends it; frees it when it
// cannot go. A type that has no answer (nothing a peer may ask us to answer) is dropped. The
// time fields are brought up to date first, so that the answer's elapsed time includes the
// time spent here (the handler's above all) and its limit what is left of the request's.
Error finish_answer(Token _answer, Error _error, const Sender& _send) {
    Packet* pkt = _answer.get_header_packet();
    pkt->update_packet_time_and_return_timeout();
    bool switched;
    if (_error != QUOR_ERR_NONE_) {
        _answer.free_data();
        switched = pkt->backward_error_switch(_error);
    } else {
        switched = pkt->backward_return_switch();
    }
    if (!switched) {
        _answer.free();
        return QUOR_ERR_NOT_SUPPORT_CODE_;
    }
    if (pkt->header.size == 0) _answer.free_data();
    const Error sent = _send(_answer);
    if (sent != QUOR_ERR_NONE_) _answer.free();
    return sent;
}

}  // namespace

Registry_hold::Registry_hold() : lock_(shared_registry()), start(Vandrel::vd_clock()) {}

Promise_ async_request(const Request_route& _route, EMsg _type, Msg_code _code, const void* _data_,
                       Pksize _size, double _limit, const vd_clock_t& _start) {
    if (_route.refused != QUOR_ERR_NONE_) return new Promise(_route.refused);
    const Pksize size = payload_size(_data_, _size);
    Token token;
    if (eproc_alloc_request(&token, size) != QUOR_ERR_NONE_) return new Promise(QUOR_ERR_EMPTY_QUOR_MEMORY_);
    Return_key key;
    key.ip = _route.peer.ip;
    key.port = _route.peer.port;
    key.msg_type = _type;
    key.msg_code = _code;
    key.msg_num = _route.next_number();
    fill_request(token, _type, _code, key.msg_num, _data_, size, _limit, _start);
    Promise_ promise = send_request(key, token, _route.send);
    if (promise->value_ == nullptr) promise->key.err = _route.send_failure;
    return promise;
}

Error delegate_request(const Request_route& _route, EMsg _type, Msg_code _code, Msg_num* _msg_num_,
                       const void* _data_, Pksize _size, double _limit, const vd_clock_t& _start) {
    if (_route.refused != QUOR_ERR_NONE_) return _route.refused;
    const Pksize size = payload_size(_data_, _size);
    Token token;
    if (eproc_alloc_request(&token, size) != QUOR_ERR_NONE_) return QUOR_ERR_EMPTY_QUOR_MEMORY_;
    const Msg_num num = _route.next_number();
    if (_msg_num_ != nullptr) *_msg_num_ = num;
    fill_request(token, _type, _code, num, _data_, size, _limit, _start);
    if (_route.send(token) != QUOR_ERR_NONE_) {
        token.free();
        return _route.send_failure;
    }
    return QUOR_ERR_NONE_;
}

void send_cancel(const Request_route& _route, EMsg _type, Msg_code _code, Error _error) {
    if (_route.refused == QUOR_ERR_IS_NOT_CREATED_ || !_route.send) return;
    Token token;
    token.alloc_header_force();
    // A cancel names no request and must arrive whatever time has passed.
    fill_request(token, _type, _code, 0, nullptr, 0, std::numeric_limits<double>::max(), Vandrel::vd_clock());
    token.get_header_packet()->header.error = _error;
    if (_route.send(token) != QUOR_ERR_NONE_) token.free();
}

void release_unawaited(Promise_ _promise) {
    discard_promise(_promise);
}

Error await_reply(Promise_ _promise_, bool _created, std::shared_mutex* _registry, Token* _answer_,
                  double* _time_) {
    if (_promise_ == nullptr) return QUOR_ERR_NULL_RETURN_OBJECT_;
    if (_promise_->key.err != QUOR_ERR_NONE_) {
        const Error error = _promise_->key.err;
        discard_promise(_promise_);
        return error;
    }
    if (_promise_->value_ == nullptr) return QUOR_ERR_NULL_RETURN_OBJECT_;  // not one of ours
    if (!_created) {
        discard_promise(_promise_);
        return QUOR_ERR_IS_NOT_CREATED_;
    }
    return await_answer(_promise_, _registry, _answer_, _time_);
}

Error take_answer_payload(Token _answer, EMsg _error_type, void* _buf_, Pksize* _size_) {
    const Header& header = _answer.get_header_packet()->header;
    Error result = header.error;
    if (header.type != _error_type) {
        const Pksize size = held_payload_size(_answer);
        if (size == 0) {
            if (_size_ != nullptr) *_size_ = 0;
        } else if (_size_ == nullptr || _buf_ == nullptr) {
            result = QUOR_ERR_BOUNDOUT_BUFFER_;
        } else if (size > *_size_) {
            *_size_ = size;
            result = QUOR_ERR_BOUNDOUT_BUFFER_;
        } else {
            std::memcpy(_buf_, _answer.get_data(), size);
            *_size_ = size;
        }
    }
    _answer.free();
    return result;
}

Error take_answer_error(Token _answer) {
    const Error error = _answer.get_header_packet()->header.error;
    _answer.free();
    return error;
}

Message_view view_message(Token _token) {
    const Packet* pkt = _token.get_header_packet();
    Message_view view{};
    view.src = pkt->src;
    view.num = pkt->header.num;
    view.error = pkt->header.error;
    view.size = held_payload_size(_token);
    view.data = view.size == 0 ? nullptr : _token.get_data();
    view.elapsed = pkt->elapsed;
    view.limit = pkt->limit;
    return view;
}

Message_view view_answer(Token _token) {
    _token.get_header_packet()->update_packet_time_and_return_timeout();
    return view_message(_token);
}

void answer_with_payload(Token _request, Pksize _max_return_size, const Payload_handler& _handler,
                         const Sender& _send) {
    Token answer;
    if (eproc_begin_answer(_request, &answer) != QUOR_ERR_NONE_) return;
    if (_max_return_size != 0) {
        auto alloc = [&] { return answer.alloc_data(_max_return_size); };
        if (eproc_alloc_within_limit(_request.get_header_packet(), alloc) != QUOR_ERR_NONE_) {
            answer.free();
            return;
        }
    }
    Pksize* size = &answer.get_header_packet()->header.size;
    *size = _max_return_size;
    const Message_view request = view_message(_request);
    Error error = QUOR_ERR_NONE_;
    without_registry_hold([&] { error = _handler(request, answer.get_data(), size); });
    if (error == QUOR_ERR_NONE_ && *size > _max_return_size) error = QUOR_ERR_TOO_BIG_SIZE_;
    if (error != QUOR_ERR_NONE_) count_handler_error(*_request.get_header_packet());
    finish_answer(answer, error, _send);
}

void acknowledge_signal(Token _request, const Signal_check& _check, const Signal_handler& _handler,
                        const Sender& _send) {
    const Message_view request = view_message(_request);
    // The verdict is the requester's answer, so it is decided before anything leaves.
    const Error verdict = _check ? _check(request) : QUOR_ERR_NONE_;
    if (verdict != QUOR_ERR_NONE_) count_handler_error(*_request.get_header_packet());
    Token answer;
    if (eproc_begin_answer(_request, &answer) != QUOR_ERR_NONE_) return;
    if (finish_answer(answer, verdict, _send) != QUOR_ERR_NONE_) return;
    without_registry_hold([&] { _handler(request); });
}

}  // namespace Quor36
