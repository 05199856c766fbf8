// A fixture base that brings the block allocator up for each test and fails the test if any
// block is still alive at its end.
#pragma once

#include <gtest/gtest.h>

#include <Quor/Memory/quor_memory.hh>

namespace quor_test {

class With_memory : public ::testing::Test {
protected:
    void SetUp() override { Quor36::initialize_memory(); }
    void TearDown() override {
        EXPECT_EQ(Quor36::get_live_block_count(), 0u) << "message blocks leaked";
        EXPECT_EQ(Quor36::get_alloc_total(), 0u);
        Quor36::finalize_memory();
    }
};

}  // namespace quor_test
