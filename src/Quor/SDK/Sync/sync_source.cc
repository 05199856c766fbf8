/*
 * Combines a Data_lender, a History_keeper and a Periodic_sender. set_model starts or signals the
 * sender, and each timed call takes a registry hold and runs sync. sync holds a reference on the
 * current block, asks the gate, records the block in the history, numbers it and publishes it.
 * message_of builds one message per recipient from a publication.
 */
#include "sync_source.hh"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <Quor/SDK/request_common.hh>

namespace Quor36 {

// The lambda captures this, and sender_ is declared last, so every member it reaches through sync
// already exists when its thread starts.
Sync_source::Sync_source(Gate _may_send, Publish _publish)
    : may_send_(std::move(_may_send)), publish_(std::move(_publish)), sender_([this] {
          // Without the registry the endpoint could be torn down under the send.
          Registry_hold hold;
          sync();
      }) {}

void Sync_source::set_model(bool _reliable, Sync_model _model, double _interval) {
    const bool periodic = _model == on_timer;
    // An invalid interval for on_timer returns before the lock, leaving both the model and the
    // sender unchanged.
    if (periodic && !(_interval > 0 && std::isfinite(_interval))) return;
    std::lock_guard<std::mutex> lock(model_mutex_);
    model_.reliable = _reliable;
    model_.model = _model;
    model_.interval = periodic ? _interval : c_post_interval;
    // Under model_mutex_, so that two changes of model on two threads leave the sender in the
    // state of the model that stays.
    if (periodic) {
        sender_.start(_interval);
    } else {
        // The sender is only signalled here and never joined, because its call needs the registry
        // lock that callers of set_model hold; join_stopped waits for it later.
        sender_.request_stop();
    }
}

void Sync_source::join_stopped() {
    sender_.join();
}

void Sync_source::stop_sending() {
    sender_.stop();
}

Sync_source::Model Sync_source::current_model() const {
    std::lock_guard<std::mutex> lock(model_mutex_);
    return model_;
}

Sync_model Sync_source::model() const {
    return current_model().model;
}

double Sync_source::template_limit() const {
    return current_model().interval;
}

Error Sync_source::sync() {
    std::lock_guard<std::mutex> lock(sync_mutex_);
    mm_t block = lender_.acquire_current();  // the publication's own reference
    if (block == 0) return QUOR_ERR_NOT_EXIST_SYNC_DATA_;
    // A shut gate gives back the reference just taken; no number is used and nothing is recorded.
    if (!may_send_()) {
        safe_free_mm(&block);
        return QUOR_ERR_NOT_EXIST_SYNC_DATA_;
    }
    // On the sending side both halves of an entry are the block: two more references.
    safe_add_ref_mm(block);
    // One reference for header_mm and one for data_mm, since both halves of the history entry are
    // the same block.
    safe_add_ref_mm(block);
    Token entry;
    entry.header_mm = entry.data_mm = block;
    history_.push(entry);

    const Model model = current_model();
    const Pksize size = get_header(block)->header.size;
    // One microsecond per byte on top of the interval: a large command takes longer to travel.
    const Publication publication{block, ++num_, model.interval + double(size) / 1e6, model.reliable};
    const Error published = publish_(publication);
    // Releases the reference taken at the start, once the publication is done.
    safe_free_mm(&block);
    return published;
}

void Sync_source::release_kept() {
    lender_.revoke();
    history_.clear();
}

Token Sync_source::message_of(const Publication& _publication, EMsg _type, IP _mct_if, bool _wait) {
    Token message;
    if (_wait) {
        message.alloc_header_force();
    } else if (message.alloc_header() != QUOR_ERR_NONE_) {
        return Token();
    }
    Packet* pkt = message.get_header_packet();
    *pkt = *get_header(_publication.block);
    // Empty data attaches no payload, so only the header travels.
    if (pkt->header.size != 0) {
        message.data_mm = _publication.block;
        safe_add_ref_mm(message.data_mm);
    }
    pkt->initialize_packet(_mct_if, Vandrel::vd_clock(), _publication.limit);
    // The number and type come from the publication and the caller, not from the copied template.
    pkt->header.num = _publication.num;
    pkt->header.type = _type;
    return message;
}

Error Sync_source::write(const void* _data_, Pksize _size, const std::function<Error(Pksize)>& _post) {
    const Pksize size = _data_ == nullptr ? 0 : _size;
    void* buffer = get(size);
    if (buffer == nullptr) return QUOR_ERR_EMPTY_QUOR_MEMORY_;
    if (size != 0) std::memcpy(buffer, _data_, size);
    const Error posted = _post(size);
    // A failed post can leave the buffer lent (too big, or dirty memory); cancel returns it, and
    // when nothing is held cancel does nothing.
    if (posted != QUOR_ERR_NONE_) cancel();
    return posted;
}

Error read_newest(Letter_case_ _newest, void* _data_, Pksize* _size_) {
    const History newest(_newest);
    if (newest.empty()) return QUOR_ERR_EMPTY_HISTORY_;
    if (_size_ == nullptr || (_data_ == nullptr && *_size_ != 0)) return QUOR_ERR_BOUNDOUT_BUFFER_;
    const THistory_elem<void> entry = newest[0];
    // For example, a capacity of 100 and an entry of 40 copy 40 bytes and set *_size_ to 40; a
    // capacity of 10 copies 10 bytes and leaves *_size_ at 10.
    const Pksize copied = std::min(*_size_, entry.size);
    if (copied != 0) std::memcpy(_data_, entry.buffer_, copied);
    if (entry.size < *_size_) *_size_ = entry.size;
    return QUOR_ERR_NONE_;
}

}  // namespace Quor36
