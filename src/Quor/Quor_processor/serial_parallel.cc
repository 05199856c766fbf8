// The processing modes: which methods run in parallel and which share a serial lane.
#include <Quor36/quor_serial_parallel.hh>

#include <mutex>
#include <shared_mutex>

#include "quor_processor.hh"
#include "routing.hh"
#include "thread_qbuffer.hh"

namespace Quor36 {

namespace {

// Looks up only, so an unknown key gets no map entry here; the null result means the key runs in
// parallel.
Thread_qbuffer* lane_of(std::map<Msg_addr, Thread_qbuffer*>& _map, Msg_addr _addr) {
    auto it = _map.find(_addr);
    return it == _map.end() ? nullptr : it->second;
}

}  // namespace

void Quor_processor::msg_processing_by_serial_alone(Msg_addr _a) {
    Thread_qbuffer* lane = lane_of(qbuffer_map, _a);
    // A key that already has a lane to itself keeps it, with whatever it has queued.
    if (lane != nullptr && lane->m_ref == 1) return;
    // A key that shared a lane leaves it; what it already queued there runs in that lane's order.
    if (lane != nullptr) --lane->m_ref;
    qbuffer_map[_a] = new Thread_qbuffer();
}

void Quor_processor::msg_processing_by_serial_group(Msg_addr _a, Msg_addr _b) {
    Thread_qbuffer* lane_a = lane_of(qbuffer_map, _a);
    Thread_qbuffer* lane_b = lane_of(qbuffer_map, _b);
    // Grouping a key with itself only gives it a lane of its own if it has none yet.
    if (_a == _b) {
        if (lane_a == nullptr) msg_processing_by_serial_alone(_a);
        return;
    }
    if (lane_a != nullptr && lane_a == lane_b) return;
    // Merging two lanes: the first absorbs the second's key count (2 keys plus 3 gives 5), every
    // key of the second is pointed at the first, and the second is retired, dropping what it still
    // queued unless a drainer is running it.
    if (lane_a != nullptr && lane_b != nullptr) {
        lane_a->m_ref += lane_b->m_ref;
        for (auto& entry : qbuffer_map)
            if (entry.second == lane_b) entry.second = lane_a;
        Thread_qbuffer::retire(lane_b, &drop_routed);
    } else if (lane_a != nullptr) {
        ++lane_a->m_ref;
        qbuffer_map[_b] = lane_a;
    } else if (lane_b != nullptr) {
        ++lane_b->m_ref;
        qbuffer_map[_a] = lane_b;
    } else {
        Thread_qbuffer* lane = new Thread_qbuffer();
        lane->m_ref = 2;
        qbuffer_map[_a] = lane;
        qbuffer_map[_b] = lane;
    }
}

void Quor_processor::msg_processing_by_parallel(Msg_addr _a) {
    auto it = qbuffer_map.find(_a);
    if (it == qbuffer_map.end()) return;
    Thread_qbuffer* lane = it->second;
    // The lane is retired only when its last key leaves; until then the other keys still use it.
    qbuffer_map.erase(it);
    if (--lane->m_ref == 0) Thread_qbuffer::retire(lane, &drop_routed);
}

Thread_qbuffer* Quor_processor::qbuffering(Msg_addr _addr, Token _token, Packet*, void* _object,
                                           bool* _drain_) {
    Thread_qbuffer* lane = lane_of(qbuffer_map, _addr);
    // No lane means a null result and no drain: the caller delivers at once; true means this
    // append found the lane idle and the caller must drain it.
    const bool drain = lane != nullptr && lane->append(_object, _token);
    if (_drain_ != nullptr) *_drain_ = drain;
    return lane;
}

void Quor_processor::retire_all_lanes() {
    // A set, so that a lane shared by several keys is retired once.
    std::set<Thread_qbuffer*> lanes;
    for (auto& entry : qbuffer_map)
        lanes.insert(entry.second);
    qbuffer_map.clear();
    for (Thread_qbuffer* lane : lanes)
        Thread_qbuffer::retire(lane, &drop_routed);
}

void msg_processing_by_serial_alone(Msg_addr _a) {
    if (gp_processor == nullptr) return;
    // Exclusive, because routing reads the lane map under a shared hold of the same lock.
    std::unique_lock<std::shared_mutex> registry(gp_processor->mutex_01);
    gp_processor->msg_processing_by_serial_alone(_a);
}

void msg_processing_by_serial_group(Msg_addr _a, Msg_addr _b) {
    if (gp_processor == nullptr) return;
    std::unique_lock<std::shared_mutex> registry(gp_processor->mutex_01);
    gp_processor->msg_processing_by_serial_group(_a, _b);
}

void msg_processing_by_parallel(Msg_addr _a) {
    if (gp_processor == nullptr) return;
    std::unique_lock<std::shared_mutex> registry(gp_processor->mutex_01);
    gp_processor->msg_processing_by_parallel(_a);
}

}  // namespace Quor36
