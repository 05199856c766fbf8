/*
 * Assembles one snapshot of the process's counters from the processor's queue, the live memory
 * blocks, the drops per reason and the counting switch.
 */
#include <algorithm>

#include <Quor/Memory/quor_memory.hh>
#include <Quor/Quor_processor/quor_processor.hh>
#include <Quor/struct/drop_reasons.hh>

#include "traffic_counters.hh"

namespace Quor36 {

Process_counters get_process_counters() {
    Process_counters counters{};
    // Without a processor, the queue depth and peak stay zero from the value-initialized struct.
    if (Quor_processor* processor = gp_processor) {
        counters.queue_depth = processor->size();
        counters.queue_peak = processor->peak_size();
    }
    counters.live_blocks = get_live_block_count();
    const Drop_counts drops = get_process_drops();
    std::copy(drops.by_reason.begin(), drops.by_reason.end(), counters.dropped);
    counters.counting = counting();
    return counters;
}

}  // namespace Quor36
