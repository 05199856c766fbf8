/*
 * Counts dropped messages per place and for the whole process, and names each reason through
 * tables built from the one reason list. Every note_drop also lands in the process counters.
 */
#include "drop_reasons.hh"

namespace Quor36 {

namespace {

Drop_counters g_process_drops;

// Both tables expand the same list, so index i of each matches Drop_reason value i.
constexpr const char* c_names[] = {
#define QUOR_DROP_REASON_NAME(name, text) #name,
    QUOR_DROP_REASONS(QUOR_DROP_REASON_NAME)
#undef QUOR_DROP_REASON_NAME
};

constexpr const char* c_texts[] = {
#define QUOR_DROP_REASON_TEXT(name, text) text,
    QUOR_DROP_REASONS(QUOR_DROP_REASON_TEXT)
#undef QUOR_DROP_REASON_TEXT
};

}  // namespace

const char* drop_reason_name(Drop_reason _reason) {
    // A value past the list, such as an unchecked byte, gets "?" instead.
    return size_t(_reason) < c_drop_reason_count ? c_names[size_t(_reason)] : "?";
}

const char* drop_reason_text(Drop_reason _reason) {
    return size_t(_reason) < c_drop_reason_count ? c_texts[size_t(_reason)] : "?";
}

size_t Drop_counts::total() const {
    size_t sum = 0;
    for (size_t n : by_reason)
        sum += n;
    return sum;
}

Drop_counts Drop_counts::since(const Drop_counts& _earlier) const {
    Drop_counts d;
    for (size_t i = 0; i < c_drop_reason_count; ++i)
        d.by_reason[i] = by_reason[i] - _earlier.by_reason[i];
    return d;
}

Drop_counts Drop_counters::snapshot() const {
    Drop_counts c;
    for (size_t i = 0; i < c_drop_reason_count; ++i)
        c.by_reason[i] = counts_[i].load(std::memory_order_relaxed);
    return c;
}

void note_drop(Drop_counters* _where, Drop_reason _reason) {
    if (_where != nullptr) _where->note(_reason);
    g_process_drops.note(_reason);
}

Drop_counts get_process_drops() {
    return g_process_drops.snapshot();
}

}  // namespace Quor36
