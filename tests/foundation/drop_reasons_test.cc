// The drop reasons: each has its own counter, name and text, and a drop counts where it happened
// and in the process's totals.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <Quor/struct/drop_reasons.hh>

namespace {

using namespace Quor36;

// Each reason in turn is dropped twice on a fresh Drop_counters and must show up only in its own
// slot, both here and in the process totals; names and texts are gathered along the way.
TEST(Drop_reasons, EachReasonCountsInItsOwnCounterHereAndInTheProcess) {
    std::set<std::string> names;
    std::set<std::string> texts;
    for (size_t i = 0; i < c_drop_reason_count; ++i) {
        const auto reason = static_cast<Drop_reason>(i);
        names.insert(drop_reason_name(reason));
        texts.insert(drop_reason_text(reason));
        Drop_counters where;
        // The process totals are shared by every test in the process, so only the change since
        // this snapshot, taken through since(), is compared.
        const Drop_counts process_before = get_process_drops();
        note_drop(&where, reason);
        note_drop(&where, reason);
        const Drop_counts here = where.snapshot();
        const Drop_counts process = get_process_drops().since(process_before);
        for (size_t j = 0; j < c_drop_reason_count; ++j) {
            EXPECT_EQ(here.by_reason[j], i == j ? 2u : 0u) << drop_reason_name(reason) << " in " << j;
            EXPECT_EQ(process.by_reason[j], i == j ? 2u : 0u) << drop_reason_name(reason) << " in " << j;
        }
        EXPECT_EQ(here.total(), 2u);
    }
    // A set keeps one copy of each string, so a size below the reason count means two reasons
    // repeat one.
    EXPECT_EQ(names.size(), c_drop_reason_count) << "two reasons share a name";
    EXPECT_EQ(texts.size(), c_drop_reason_count) << "two reasons share a text";
    EXPECT_EQ(std::string(drop_reason_name(Drop_reason::send_queue_full)), "send_queue_full");
}

TEST(Drop_reasons, ADropWithoutAConnectionCountsInTheProcessAlone) {
    const Drop_counts before = get_process_drops();
    // With a null connection, the drop still counts once in the process totals.
    note_drop(nullptr, Drop_reason::overtaken);
    const Drop_counts after = get_process_drops().since(before);
    EXPECT_EQ(after[Drop_reason::overtaken], 1u);
    EXPECT_EQ(after.total(), 1u);
}

}  // namespace
