#include "returns.hh"

#include <mutex>
#include <tuple>

#include <Quor/Counters/traffic_counters.hh>
#include <Quor/INet_Relay/inet_relay.hh>
#include <Quor/struct/drop_reasons.hh>
#include <Quor/struct/msg_types.hh>
#include <Vandrel/vd_assert.hh>

#include "quor_processor.hh"
#include "routing.hh"

namespace Quor36 {

bool operator<(const Return_key& _a, const Return_key& _b) {
    return std::make_tuple(_a.ip, _a.port, static_cast<uint8_t>(_a.msg_type), _a.msg_code, _a.msg_num) <
           std::make_tuple(_b.ip, _b.port, static_cast<uint8_t>(_b.msg_type), _b.msg_code, _b.msg_num);
}

namespace {

// The first answer is attached and its waiter woken; a later one is a duplicate, which the
// caller drops. One hold of the record's lock decides and attaches.
bool attach_answer(Return_record* _record, Token _token) {
    {
        std::lock_guard<std::mutex> lock(_record->event.mutex);
        if (_record->returned) return false;
        _record->token = _token;
        _record->returned = true;
    }
    _record->event.condition.notify_all();
    return true;
}

}  // namespace

EMsg get_return_type(EMsg _answer_type) {
    const EMsg request = msg_info(_answer_type).awaited_for;
    VD_ASSERT(request != EMsg::null);
    return request;
}

bool is_awaited_answer(EMsg _type) {
    return msg_info(_type).awaited_for != EMsg::null;
}

void Quor_processor::add_return(Return_key _key, Return_record* _record) {
    std::lock_guard<std::recursive_mutex> lock(return_map_mutex);
    returns.emplace(_key, _record);
}

void Quor_processor::del_return(Return_key _key) {
    std::lock_guard<std::recursive_mutex> lock(return_map_mutex);
    returns.erase(_key);
}

Quor36::Error Quor_processor::return_processor(Token _token) {
    Packet* pkt = _token.get_header_packet();
    std::unique_lock<std::recursive_mutex> lock(return_map_mutex);
    if (pkt->header.type == EMsg::ctrl && pkt->header.code == c_mccr_tcp_disconnected_from_server) {
        // Every request still waiting on the lost server ends now, each with its own reference.
        for (auto& entry : returns) {
            const Return_key& key = entry.first;
            Return_record* record = entry.second;
            if (key.ip != pkt->src.ip || key.port != pkt->src.port) continue;
            std::lock_guard<std::mutex> record_lock(record->event.mutex);
            if (record->returned) continue;
            safe_add_ref_token(_token);
            record->token = _token;
            record->returned = true;
            record->event.condition.notify_all();
        }
        _token.free();
        return QUOR_ERR_NONE_;
    }

    Return_key key;
    key.ip = pkt->src.ip;
    key.port = pkt->src.port;
    key.msg_type = msg_info(pkt->header.type).awaited_for;
    key.msg_code = pkt->header.code;
    key.msg_num = pkt->header.num;
    auto it = key.msg_type == EMsg::null ? returns.end() : returns.find(key);
    if (it != returns.end()) {
        if (!attach_answer(it->second, _token)) {
            note_drop(nullptr, Drop_reason::unrouted);
            _token.free();
        }
        return QUOR_ERR_NONE_;
    }
    // Nobody waits for this answer any more: its sender learns that it came too late (a return
    // becomes the cancel of the exchange, a confirm the shutdown of the link), over the
    // connection it came on. The relay may call in here holding its connection locks, which its
    // send functions take: the bounce goes out with the map lock released, or the two orders
    // would cross.
    lock.unlock();
    note_message_drop(nullptr, *pkt, Flow::incoming, Drop_reason::expired);
    count_late_bounce(*pkt);
    bounce_to_sender(*pkt, QUOR_ERR_REMOTE_TIMEOUT_, pkt->header.gport != 0);
    _token.free();
    return QUOR_ERR_NONE_;
}

Promise_ send_request(const Return_key& _key, Token _token, const std::function<Error(Token)>& _send) {
    auto* record = new Return_record();
    // The wait ends where the request's own limit does: both count from the instant its operation
    // began, which the packet carries, not from now (building the request took time).
    const Packet* request = _token.get_header_packet();
    record->clock = request->arrival_cpu_clock_counter;
    record->limit = request->limit;
    gp_processor->add_return(_key, record);
    if (_send(_token) != QUOR_ERR_NONE_) {
        _token.free();
        gp_processor->del_return(_key);
        delete record;
        return new Promise(QUOR_ERR_BUSY_LOCALHOST_);
    }
    auto* promise = new Promise();
    promise->key = _key;
    promise->value_ = record;
    return promise;
}

Error await_answer(Promise_ _promise, std::shared_mutex* _registry, Token* _answer_, double* _time_) {
    Return_record* record = _promise->value_;
    const double remaining = record->limit - Vandrel::vd_seconds_between(record->clock, Vandrel::vd_clock());
    if (_registry != nullptr) _registry->unlock_shared();
    bool returned;
    {
        std::unique_lock<std::mutex> lock(record->event.mutex);
        returned = record->event.condition.wait_for(lock, Vandrel::vd_nanoseconds(remaining),
                                                    [record] { return record->returned; });
    }
    if (_registry != nullptr) _registry->lock_shared();
    if (gp_processor != nullptr) gp_processor->del_return(_promise->key);

    // From here no relay thread can reach the record: it is no longer registered.
    Error result = QUOR_ERR_NONE_;
    if (returned) {
        *_answer_ = record->token;
    } else {
        record->token.free();  // attached after the wait ended, if at all
        result = QUOR_ERR_LOCAL_TIMEOUT_;
    }
    if (_time_ != nullptr) *_time_ = Vandrel::vd_seconds_between(record->clock, Vandrel::vd_clock());
    delete record;
    delete _promise;
    return result;
}

void discard_promise(Promise_ _promise) {
    if (gp_processor != nullptr) gp_processor->del_return(_promise->key);
    if (_promise->value_ != nullptr) {
        _promise->value_->token.free();
        delete _promise->value_;
    }
    delete _promise;
}

}  // namespace Quor36
