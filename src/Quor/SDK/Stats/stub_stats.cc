/*
 * Serves the process counters as the answer to a stats call and ignores the request's bytes.
 */
#include <cstring>

#include <Quor36/quor_stats.hh>

#include "process_stats.hh"

namespace Quor36 {

Stub_stats::Stub_stats() : Stub_call(QUOR_STATS_CODE_, QUOR_STATS_MAX_SIZE_) {}

Stub_stats::Stub_stats(const Stub& _stub_object)
    : Stub(_stub_object), Stub_call(QUOR_STATS_CODE_, QUOR_STATS_MAX_SIZE_, _stub_object) {}

Stub_stats::~Stub_stats() = default;

Error Stub_stats::on_call(Address, const void*, Pksize, void* _out_buf_, Pksize* _out_buf_size_, double,
                          double) {
    const std::string text = process_stats_text();
    // The incoming size is the buffer's capacity. The answer is trimmed to the whole lines that
    // fit in it, so a small buffer gets fewer counters, each of them complete.
    const size_t size = whole_lines_within(text, *_out_buf_size_);
    std::memcpy(_out_buf_, text.data(), size);
    *_out_buf_size_ = static_cast<Pksize>(size);
    return QUOR_ERR_NONE_;
}

}  // namespace Quor36
