// The block allocator Ref_memory, header and data blocks, the free functions and
// Token. Every test runs on a fresh allocator (quor_test::With_memory), which also fails the
// test if any block is still alive at its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <Quor/Memory/block_cache.hh>
#include <Quor/Memory/quor_memory.hh>
#include <Quor/Memory/ref_memory.hh>
#include <Quor/struct/packet.hh>
#include <Quor36/quor_error.hh>

#include "support/leak_check.hh"

// Sanitizer allocators abort on an oversized malloc instead of returning null.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUOR_TEST_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUOR_TEST_SANITIZED_HEAP 1
#endif
#endif

namespace {

using namespace Quor36;

// The size of one Packet record. A header block is exactly R bytes, and a data block is R bytes
// followed by its payload, as HeaderBlock and DataBlockOfHundredBytes check.
constexpr size_t R = sizeof(Packet);

class MemoryTest : public quor_test::With_memory {};

// Also ties the local R to the library's packet_record_size, so every size sum below built from R
// matches what the allocator uses.
TEST_F(MemoryTest, StartsEmpty) {
    ASSERT_NE(gp_memory, nullptr);
    EXPECT_EQ(get_live_block_count(), 0u);
    EXPECT_EQ(get_alloc_total(), 0u);
    EXPECT_EQ(packet_record_size, R);
}

// Release goes by reference count, not by call. The count is 1 after alloc, 2 after add_ref_get
// and 1 after the first proc_free, while the block stays live and still counted in alloc_total.
// Only the second proc_free brings alloc_total back by the 64 bytes.
TEST_F(MemoryTest, NewBlockCountAndRelease) {
    const size_t total_before = get_alloc_total();
    mm_t mm = 0;
    // eproc_alloc writes the new handle through the pointer and reports the outcome as an error
    // code; the block starts with one reference.
    ASSERT_EQ(gp_memory->eproc_alloc(&mm, 64), QUOR_ERR_NONE_);
    ASSERT_NE(mm, 0u);
    EXPECT_EQ(gp_memory->get_ref(mm), 1u);
    EXPECT_EQ(gp_memory->get_size(mm), 64u);
    EXPECT_EQ(get_alloc_total(), total_before + 64);
    EXPECT_EQ(get_live_block_count(), 1u);

    // add_ref_get returns the count after the increment.
    EXPECT_EQ(gp_memory->add_ref_get(mm), 2u);
    EXPECT_EQ(gp_memory->get_ref(mm), 2u);

    // Reading mm after this proc_free is valid only because one reference is still held.
    gp_memory->proc_free(mm);
    EXPECT_EQ(gp_memory->get_ref(mm), 1u);
    EXPECT_EQ(get_live_block_count(), 1u) << "one reference left: still alive";
    EXPECT_EQ(get_alloc_total(), total_before + 64);

    gp_memory->proc_free(mm);
    EXPECT_EQ(get_live_block_count(), 0u);
    EXPECT_EQ(get_alloc_total(), total_before) << "alloc_total goes back by siz";
}

// A zero-byte block still gets its own nonzero handle. alloc_total counts the requested sizes, so
// 33 + 0 gives 33.
TEST_F(MemoryTest, UsableBytesAreWritableAndDistinct) {
    mm_t a = 0, b = 0;
    ASSERT_EQ(gp_memory->eproc_alloc(&a, 33), QUOR_ERR_NONE_);
    ASSERT_EQ(gp_memory->eproc_alloc(&b, 0), QUOR_ERR_NONE_);
    EXPECT_NE(a, b);
    EXPECT_NE(b, 0u);
    EXPECT_EQ(gp_memory->get_size(b), 0u);
    std::memset(gp_memory->get_addr(a), 0x5A, 33);
    EXPECT_EQ(static_cast<uint8_t*>(gp_memory->get_addr(a))[32], 0x5A);
    EXPECT_EQ(get_ptr(a), gp_memory->get_addr(a));
    // The usable address is aligned for any fundamental type, so the bytes can hold any scalar or
    // struct.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(get_ptr(a)) % alignof(std::max_align_t), 0u);
    EXPECT_EQ(get_alloc_total(), 33u);
    EXPECT_EQ(get_live_block_count(), 2u);
    safe_free_mm(&a);
    safe_free_mm(&b);
}

// safe_free releases one reference and zeroes the handle, so repeating it on the same variable
// finds 0 and does nothing. The free function safe_free_mm behaves the same on a header block.
TEST_F(MemoryTest, SafeFreeClearsTheHandle) {
    mm_t mm = 0;
    ASSERT_EQ(gp_memory->eproc_alloc(&mm, 16), QUOR_ERR_NONE_);
    gp_memory->safe_free(&mm);
    EXPECT_EQ(mm, 0u);
    EXPECT_EQ(get_live_block_count(), 0u);
    gp_memory->safe_free(&mm);  // harmless
    EXPECT_EQ(mm, 0u);
    EXPECT_EQ(get_live_block_count(), 0u);

    ASSERT_EQ(eproc_alloc_header(&mm), QUOR_ERR_NONE_);
    safe_free_mm(&mm);
    EXPECT_EQ(mm, 0u);
    safe_free_mm(&mm);
    EXPECT_EQ(get_live_block_count(), 0u);
}

// safe_add_ref returns the new count: 2, then 3 through the free-function form. On handle 0 it
// returns 0 and touches nothing.
TEST_F(MemoryTest, SafeAddRef) {
    mm_t mm = 0;
    ASSERT_EQ(gp_memory->eproc_alloc(&mm, 8), QUOR_ERR_NONE_);
    EXPECT_EQ(gp_memory->safe_add_ref(mm), 2u);
    EXPECT_EQ(safe_add_ref_mm(mm), 3u);
    EXPECT_EQ(gp_memory->safe_add_ref(0), 0u);
    gp_memory->proc_free(mm);
    gp_memory->proc_free(mm);
    // After two proc_free calls the count is back to 1, so the block is still alive until
    // safe_free drops that last reference.
    EXPECT_EQ(get_live_block_count(), 1u);
    gp_memory->safe_free(&mm);
}

// A header block is exactly one record, and get_header points at the very start of the block.
TEST_F(MemoryTest, HeaderBlock) {
    mm_t mm = 0;
    ASSERT_EQ(eproc_alloc_header(&mm), QUOR_ERR_NONE_);
    ASSERT_NE(mm, 0u);
    EXPECT_EQ(get_ptr_size(mm), R);
    EXPECT_EQ(get_alloc_total(), R);
    EXPECT_EQ(static_cast<void*>(get_header(mm)), get_ptr(mm));
    // the record can be used at once
    Packet* p = get_header(mm);
    // A fresh header block can be initialized and read back at once, here as a call-type message.
    p->initialize_header(0, 1, EMsg::call, 2, QUOR_ERR_NONE_);
    EXPECT_EQ(p->get_msg_type(), EMsg::call);
    safe_free_mm(&mm);
}

// Layout of a data block: one R-byte record, then the payload. get_ptr_size and alloc_total both
// count the whole block, 100 + R, while get_data_size reports only the 100 payload bytes.
TEST_F(MemoryTest, DataBlockOfHundredBytes) {
    mm_t mm = 0;
    ASSERT_EQ(eproc_alloc_data(&mm, 100), QUOR_ERR_NONE_);
    ASSERT_NE(mm, 0u);
    EXPECT_EQ(get_data_size(mm), 100u);
    EXPECT_EQ(get_ptr_size(mm), 100u + R);
    EXPECT_EQ(get_alloc_total(), 100u + R);
    uint8_t* base = static_cast<uint8_t*>(get_ptr(mm));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(get_header(mm)), base) << "the leading record";
    EXPECT_EQ(get_data(mm), base + R) << "the payload is R bytes further";
    // The 20 header bytes and the payload are back to back.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(get_header(mm)->get_header()) + 20, get_data(mm));
    std::memset(get_data(mm), 0xA5, 100);  // the whole payload is usable
    EXPECT_EQ(get_data(mm)[99], 0xA5);
    safe_free_mm(&mm);
}

// With no payload the block still holds the full leading record, so its size is R, not 0.
TEST_F(MemoryTest, DataBlockOfZeroBytes) {
    mm_t mm = 0;
    ASSERT_EQ(eproc_alloc_data(&mm, 0), QUOR_ERR_NONE_);
    EXPECT_EQ(get_data_size(mm), 0u);
    EXPECT_EQ(get_ptr_size(mm), R);
    safe_free_mm(&mm);
}

// A Token holds two handles, header_mm and data_mm. Each accessor resolves one of them, whether
// called as a member or through the Token overload of a free function. free releases both blocks
// and zeroes both fields.
TEST_F(MemoryTest, TokenAllocationAndAccessors) {
    Token t;
    EXPECT_FALSE(t.has_header());
    EXPECT_FALSE(t.has_data());
    ASSERT_EQ(t.alloc_header(), QUOR_ERR_NONE_);
    ASSERT_EQ(t.alloc_data(10), QUOR_ERR_NONE_);
    EXPECT_TRUE(t.has_header());
    EXPECT_TRUE(t.has_data());
    EXPECT_EQ(t.get_header_packet(), get_header(t.header_mm));
    EXPECT_EQ(get_header(t), get_header(t.header_mm));
    EXPECT_EQ(t.get_data_packet(), get_header(t.data_mm));
    EXPECT_EQ(t.get_data(), get_data(t.data_mm));
    EXPECT_EQ(get_data(t), get_data(t.data_mm));
    EXPECT_EQ(get_data_size(t.data_mm), 10u);
    // The header block is R bytes and the data block is R + 10, hence R + 10 + R in total.
    EXPECT_EQ(get_alloc_total(), R + 10 + R);
    t.free();
    EXPECT_EQ(t.header_mm, 0u);
    EXPECT_EQ(t.data_mm, 0u);
    EXPECT_EQ(get_live_block_count(), 0u);
}

// The Token* overloads allocate into the matching field, and safe_free_header and safe_free_data
// release and clear only their own field.
TEST_F(MemoryTest, TokenOverloadsOfTheFreeFunctions) {
    Token t;
    ASSERT_EQ(eproc_alloc_header(&t), QUOR_ERR_NONE_);
    ASSERT_EQ(eproc_alloc_data(&t, 5), QUOR_ERR_NONE_);
    EXPECT_EQ(get_ptr_size(t.header_mm), R);
    EXPECT_EQ(get_data_size(t.data_mm), 5u);
    safe_free_header(&t);
    EXPECT_EQ(t.header_mm, 0u);
    EXPECT_NE(t.data_mm, 0u);
    safe_free_data(&t);
    EXPECT_EQ(t.data_mm, 0u);
    EXPECT_EQ(get_live_block_count(), 0u);
}

// set_header copies a's header handle into b and takes one extra reference on it; the data block
// is untouched until set_data does the same for it. Freeing b then drops each count back to 1.
TEST_F(MemoryTest, SetHeaderAddsExactlyOneReference) {
    Token a;
    ASSERT_EQ(a.alloc_header(), QUOR_ERR_NONE_);
    ASSERT_EQ(a.alloc_data(4), QUOR_ERR_NONE_);
    Token b;
    b.set_header(a);
    EXPECT_EQ(b.header_mm, a.header_mm);
    EXPECT_EQ(b.data_mm, 0u) << "set_header takes only the header";
    EXPECT_EQ(gp_memory->get_ref(a.header_mm), 2u);
    EXPECT_EQ(gp_memory->get_ref(a.data_mm), 1u);

    b.set_data(a);
    EXPECT_EQ(b.data_mm, a.data_mm);
    EXPECT_EQ(gp_memory->get_ref(a.data_mm), 2u);
    EXPECT_EQ(gp_memory->get_ref(a.header_mm), 2u);

    b.free();
    EXPECT_EQ(gp_memory->get_ref(a.header_mm), 1u);
    EXPECT_EQ(gp_memory->get_ref(a.data_mm), 1u);
    a.free();
}

// The handle that b held before is overwritten without being released. The test keeps a copy and
// frees it itself, or the end-of-test leak check would fail.
TEST_F(MemoryTest, SetHeaderDoesNotReleaseThePreviousHandle) {
    Token a, b;
    ASSERT_EQ(a.alloc_header(), QUOR_ERR_NONE_);
    ASSERT_EQ(b.alloc_header(), QUOR_ERR_NONE_);
    mm_t previous = b.header_mm;
    b.set_header(a);
    EXPECT_EQ(gp_memory->get_ref(previous), 1u);
    EXPECT_EQ(get_live_block_count(), 2u);
    safe_free_mm(&previous);
    b.free();
    a.free();
}

// Taking from a Token that has no blocks leaves both fields of the target empty and takes no
// reference.
TEST_F(MemoryTest, SetFromAnEmptyTokenTakesNothing) {
    Token a;
    Token b;
    b.set_header(a);
    b.set_data(a);
    EXPECT_FALSE(b.has_header());
    EXPECT_FALSE(b.has_data());
}

// ref_header and ref_data each add one reference without copying anything. The extra references
// are then given back through a plain copy of the Token, which shares the same handles.
TEST_F(MemoryTest, RefHeaderAndRefData) {
    Token t;
    ASSERT_EQ(t.alloc_header(), QUOR_ERR_NONE_);
    ASSERT_EQ(t.alloc_data(1), QUOR_ERR_NONE_);
    t.ref_header();
    EXPECT_EQ(gp_memory->get_ref(t.header_mm), 2u);
    EXPECT_EQ(gp_memory->get_ref(t.data_mm), 1u);
    t.ref_data();
    EXPECT_EQ(gp_memory->get_ref(t.data_mm), 2u);
    Token copy = t;  // copying adds no reference
    EXPECT_EQ(gp_memory->get_ref(t.header_mm), 2u);
    copy.free_header();
    EXPECT_EQ(copy.header_mm, 0u);
    EXPECT_EQ(gp_memory->get_ref(t.header_mm), 1u);
    copy.free_data();
    EXPECT_EQ(copy.data_mm, 0u);
    EXPECT_EQ(gp_memory->get_ref(t.data_mm), 1u);
    t.free();
}

// safe_add_ref_token adds one reference to each block, and the header and data variants return the
// new count, here 3. Each later free of a copy drops one: safe_free_token takes them to 2 and
// clears t, second.free to 1, and kept.free releases both blocks.
TEST_F(MemoryTest, SafeAddRefTokenAndSafeFreeToken) {
    Token t;
    ASSERT_EQ(t.alloc_header(), QUOR_ERR_NONE_);
    ASSERT_EQ(t.alloc_data(3), QUOR_ERR_NONE_);
    safe_add_ref_token(t);
    EXPECT_EQ(gp_memory->get_ref(t.header_mm), 2u);
    EXPECT_EQ(gp_memory->get_ref(t.data_mm), 2u);
    EXPECT_EQ(safe_add_ref_header(t), 3u);
    EXPECT_EQ(safe_add_ref_data(t), 3u);

    Token kept = t;
    safe_free_token(&t);
    EXPECT_EQ(t.header_mm, 0u);
    EXPECT_EQ(t.data_mm, 0u);
    EXPECT_EQ(gp_memory->get_ref(kept.header_mm), 2u);
    EXPECT_EQ(gp_memory->get_ref(kept.data_mm), 2u);

    Token second = kept;
    second.free();
    EXPECT_EQ(gp_memory->get_ref(kept.header_mm), 1u);
    kept.free();
    EXPECT_EQ(get_live_block_count(), 0u);
}

// With no data block, safe_add_ref_token still refs the header, and safe_add_ref_data reports 0.
TEST_F(MemoryTest, SafeAddRefTokenWithoutData) {
    Token t;
    ASSERT_EQ(t.alloc_header(), QUOR_ERR_NONE_);
    safe_add_ref_token(t);
    EXPECT_EQ(gp_memory->get_ref(t.header_mm), 2u);
    EXPECT_EQ(safe_add_ref_data(t), 0u);
    Token other = t;
    other.free();
    t.free();
}

// On handle 0 and on an empty Token every release and add-ref is a no-op and every accessor
// returns nullptr, so nothing is allocated or freed.
TEST_F(MemoryTest, HandleZeroDoesNothing) {
    mm_t zero = 0;
    safe_free_mm(&zero);
    gp_memory->safe_free(&zero);
    EXPECT_EQ(zero, 0u);
    EXPECT_EQ(safe_add_ref_mm(0), 0u);
    // mm_t{0} picks the handle overloads of get_header and get_data rather than their Token
    // overloads.
    EXPECT_EQ(get_header(mm_t{0}), nullptr);
    EXPECT_EQ(get_data(mm_t{0}), nullptr);
    EXPECT_EQ(get_ptr(0), nullptr);

    Token empty;
    EXPECT_EQ(get_header(empty), nullptr);
    EXPECT_EQ(get_data(empty), nullptr);
    EXPECT_EQ(empty.get_header_packet(), nullptr);
    EXPECT_EQ(empty.get_data_packet(), nullptr);
    EXPECT_EQ(empty.get_data(), nullptr);
    EXPECT_EQ(safe_add_ref_header(empty), 0u);
    EXPECT_EQ(safe_add_ref_data(empty), 0u);
    safe_add_ref_token(empty);
    empty.ref_header();
    empty.ref_data();
    safe_free_header(&empty);
    safe_free_data(&empty);
    safe_free_token(&empty);
    empty.free_header();
    empty.free_data();
    empty.free();
    EXPECT_EQ(empty.header_mm, 0u);
    EXPECT_EQ(empty.data_mm, 0u);
    EXPECT_EQ(get_live_block_count(), 0u);
    EXPECT_EQ(get_alloc_total(), 0u);
}

// reset_data and reset clear the Token's fields without releasing anything. The blocks stay alive
// at one reference each until handed, which holds the same handles, frees them.
TEST_F(MemoryTest, ResetForgetsWithoutReleasing) {
    Token t;
    ASSERT_EQ(t.alloc_header(), QUOR_ERR_NONE_);
    ASSERT_EQ(t.alloc_data(2), QUOR_ERR_NONE_);
    Token handed = t;
    t.reset_data();
    EXPECT_TRUE(t.has_header());
    EXPECT_FALSE(t.has_data());
    EXPECT_EQ(gp_memory->get_ref(handed.data_mm), 1u);
    t.reset();
    EXPECT_FALSE(t.has_header());
    EXPECT_EQ(gp_memory->get_ref(handed.header_mm), 1u);
    EXPECT_EQ(get_live_block_count(), 2u);
    handed.free();
}

// The force variants return no error code. The five blocks are three header blocks of R, a data
// block of R + 100 and an empty data block of R, giving 5 * R + 100.
TEST_F(MemoryTest, ForceAllocators) {
    mm_t header = 0;
    proc_alloc_header_force(&header);
    ASSERT_NE(header, 0u);
    EXPECT_EQ(get_ptr_size(header), R);
    EXPECT_EQ(gp_memory->get_ref(header), 1u);

    Token t;
    proc_alloc_header_force(&t);
    EXPECT_TRUE(t.has_header());
    EXPECT_FALSE(t.has_data());

    Token u;
    u.alloc_header_force();
    EXPECT_TRUE(u.has_header());
    EXPECT_EQ(get_ptr_size(u.header_mm), R);

    mm_t data = 0;
    proc_alloc_data_force(&data, 100);
    ASSERT_NE(data, 0u);
    EXPECT_EQ(get_data_size(data), 100u);
    EXPECT_EQ(get_ptr_size(data), 100u + R);

    mm_t empty_data = 0;
    proc_alloc_data_force(&empty_data, 0);
    EXPECT_EQ(get_data_size(empty_data), 0u);

    EXPECT_EQ(get_live_block_count(), 5u);
    EXPECT_EQ(get_alloc_total(), 5 * R + 100);
    safe_free_mm(&header);
    t.free();
    u.free();
    safe_free_mm(&data);
    safe_free_mm(&empty_data);
}

// The sentinel is a nonzero value, so the test can see that a failed call leaves the handle as it
// was rather than clearing it. SIZE_MAX - R + 1 is the smallest payload whose sum with R wraps
// past SIZE_MAX to 0, while SIZE_MAX - R sums to exactly SIZE_MAX. Both must fail the same way.
TEST_F(MemoryTest, ImpossibleSizeFailsAndLeavesTheHandle) {
    const mm_t sentinel = 0x1234;
    mm_t mm = sentinel;
    EXPECT_EQ(eproc_alloc_data(&mm, SIZE_MAX), QUOR_ERR_EMPTY_QUOR_MEMORY_);
    EXPECT_EQ(mm, sentinel);
    EXPECT_EQ(eproc_alloc_data(&mm, SIZE_MAX - R), QUOR_ERR_EMPTY_QUOR_MEMORY_);
    EXPECT_EQ(mm, sentinel);
    EXPECT_EQ(eproc_alloc_data(&mm, SIZE_MAX - R + 1), QUOR_ERR_EMPTY_QUOR_MEMORY_);
    EXPECT_EQ(mm, sentinel);
    EXPECT_EQ(gp_memory->eproc_alloc(&mm, SIZE_MAX), QUOR_ERR_EMPTY_QUOR_MEMORY_);
    EXPECT_EQ(mm, sentinel);

    Token t;
    // A failed alloc_data leaves the Token without a data block, through both the member and the
    // free function.
    EXPECT_EQ(t.alloc_data(SIZE_MAX), QUOR_ERR_EMPTY_QUOR_MEMORY_);
    EXPECT_FALSE(t.has_data());
    EXPECT_EQ(eproc_alloc_data(&t, SIZE_MAX), QUOR_ERR_EMPTY_QUOR_MEMORY_);
    EXPECT_FALSE(t.has_data());

    EXPECT_EQ(get_live_block_count(), 0u);
    EXPECT_EQ(get_alloc_total(), 0u);
}

TEST_F(MemoryTest, HeapRefusalFailsAndLeavesTheHandle) {
#ifdef QUOR_TEST_SANITIZED_HEAP
    GTEST_SKIP() << "the sanitizer's allocator aborts on an oversized malloc instead of returning null";
#else
    // Fits every size check but no heap can give it: malloc itself refuses.
    const mm_t sentinel = 0x4321;
    mm_t mm = sentinel;
    // SIZE_MAX / 2 plus R stays far below SIZE_MAX, so the refusal can only come from the heap.
    EXPECT_EQ(eproc_alloc_data(&mm, SIZE_MAX / 2), QUOR_ERR_EMPTY_QUOR_MEMORY_);
    EXPECT_EQ(mm, sentinel);
    EXPECT_EQ(gp_memory->eproc_alloc(&mm, SIZE_MAX / 2), QUOR_ERR_EMPTY_QUOR_MEMORY_);
    EXPECT_EQ(mm, sentinel);
    EXPECT_EQ(get_live_block_count(), 0u);
    EXPECT_EQ(get_alloc_total(), 0u);
#endif
}

// Checks a single fresh 12-byte data block, through both the free function and the member.
TEST_F(MemoryTest, IsCleanMemoryAlwaysTrue) {
    mm_t mm = 0;
    ASSERT_EQ(eproc_alloc_data(&mm, 12), QUOR_ERR_NONE_);
    EXPECT_TRUE(is_clean_memory(mm));
    EXPECT_TRUE(gp_memory->is_clean_memory(mm));
    safe_free_mm(&mm);
}

// proc_stop holds the allocator's lock until proc_continue. The holding thread may still call in,
// but another thread's add_ref_get blocks. The count is 2 after the holder's own call and 3 once
// the other thread gets through.
TEST_F(MemoryTest, ProcStopHoldsTheAllocatorStill) {
    mm_t mm = 0;
    ASSERT_EQ(eproc_alloc_header(&mm), QUOR_ERR_NONE_);
    gp_memory->proc_stop();
    // The mutex is recursive: the holder itself may go on.
    EXPECT_EQ(gp_memory->add_ref_get(mm), 2u);
    std::atomic<bool> done{false};
    std::thread other([&] {
        gp_memory->add_ref_get(mm);
        done = true;
    });
    // The 50 ms pause gives the other thread time to reach the lock. A pass shows it was still
    // waiting then, not that it could never get in.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load()) << "another thread must wait until proc_continue";
    gp_memory->proc_continue();
    other.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(gp_memory->get_ref(mm), 3u);
    gp_memory->proc_free(mm);
    gp_memory->proc_free(mm);
    safe_free_mm(&mm);
}

// Only checks that both print functions run while a block is live; their output is not inspected.
TEST_F(MemoryTest, PrintAllocStateIsHarmless) {
    Token t;
    ASSERT_EQ(t.alloc_header(), QUOR_ERR_NONE_);
    print_memory();
    gp_memory->printf_alloc_state();
    t.free();
}

// Four threads each doing 10000 rounds, shared by the stress tests below.
constexpr int stress_threads = 4;
constexpr int stress_iterations = 10000;

// Each thread captures its own copy of t, which takes no reference. Every round adds one reference
// to each block and frees it again, so the counts end at exactly 1 only if no increment or
// decrement is lost between threads.
TEST_F(MemoryTest, ConcurrentAddRefAndFreeKeepTheCountExact) {
    Token t;
    ASSERT_EQ(t.alloc_header(), QUOR_ERR_NONE_);
    ASSERT_EQ(t.alloc_data(64), QUOR_ERR_NONE_);
    std::vector<std::thread> threads;
    for (int i = 0; i < stress_threads; ++i) {
        threads.emplace_back([t] {
            for (int n = 0; n < stress_iterations; ++n) {
                Token mine = t;
                safe_add_ref_token(mine);
                mine.free();
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(gp_memory->get_ref(t.header_mm), 1u);
    EXPECT_EQ(gp_memory->get_ref(t.data_mm), 1u);
    t.free();
    EXPECT_EQ(get_live_block_count(), 0u);
}

// The first phase raises the count to 1 + 4 * 10000 = 40001. The second phase frees the same
// number, leaving the original reference, so the block must still be live before safe_free_mm.
TEST_F(MemoryTest, ConcurrentAddsThenConcurrentFrees) {
    mm_t mm = 0;
    ASSERT_EQ(eproc_alloc_header(&mm), QUOR_ERR_NONE_);
    std::vector<std::thread> threads;
    for (int i = 0; i < stress_threads; ++i)
        threads.emplace_back([mm] {
            for (int n = 0; n < stress_iterations; ++n)
                gp_memory->add_ref_get(mm);
        });
    for (std::thread& th : threads)
        th.join();
    threads.clear();
    EXPECT_EQ(gp_memory->get_ref(mm), 1u + stress_threads * stress_iterations);
    for (int i = 0; i < stress_threads; ++i)
        threads.emplace_back([mm] {
            for (int n = 0; n < stress_iterations; ++n)
                gp_memory->proc_free(mm);
        });
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(gp_memory->get_ref(mm), 1u);
    EXPECT_EQ(get_live_block_count(), 1u);
    safe_free_mm(&mm);
}

TEST_F(MemoryTest, ConcurrentAllocationsAndLastFreesFromOtherThreads) {
    // Each thread allocates, shares its block with the next thread through a reference, and
    // the last holder (whichever thread it is) destroys it.
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < stress_threads; ++i) {
        threads.emplace_back([&failures, i] {
            for (int n = 0; n < 250; ++n) {
                Token t;
                // The payload is i + (n % 7) bytes, so it ranges from 0 up to 3 + 6 = 9.
                if (t.alloc_header() != QUOR_ERR_NONE_ || t.alloc_data(static_cast<size_t>(i + n % 7)) != 0) {
                    ++failures;
                    // On failure, free releases whichever of the two blocks was allocated.
                    t.free();
                    continue;
                }
                safe_add_ref_token(t);
                Token other = t;
                // mutable lets free clear the lambda's own copy. Both this thread and the main
                // loop drop one reference, so either may be the last.
                std::thread last([other]() mutable { other.free(); });
                t.free();
                last.join();
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(get_live_block_count(), 0u);
    EXPECT_EQ(get_alloc_total(), 0u);
}

// A block released on a thread that does not own it goes back to its owner's cache (through the
// releasing thread's batch, which its exit hands on) and is the next one its owner takes.
TEST_F(MemoryTest, BlockFreedOnAnotherThreadIsReusedByItsOwner) {
    // Payloads from empty to 20000 bytes, so the largest may exceed the biggest cache class.
    for (size_t payload : {size_t(0), size_t(100), size_t(4000), size_t(20000)}) {
        SCOPED_TRACE(payload);
        mm_t first = 0, again = 0, reused = 0;
        // Starts at 1 so that an ASSERT failing inside owner, which only returns from the lambda,
        // still makes the check after join fail.
        size_t returned_after = 1;
        std::thread owner([&] {
            ASSERT_EQ(eproc_alloc_data(&first, payload), QUOR_ERR_NONE_);
            mm_t handed = first;
            // The handle is released on a short-lived thread that is joined at once, so that
            // thread's exit happens before the owner allocates again.
            std::thread([&handed] { safe_free_mm(&handed); }).join();
            EXPECT_EQ(get_live_block_count(), 0u);
            ASSERT_EQ(eproc_alloc_data(&again, payload), QUOR_ERR_NONE_);
            // Read right after the owner's next allocation, which must already have emptied its
            // return list.
            returned_after = cache_returned_blocks();
            reused = again;
            safe_free_mm(&again);
        });
        owner.join();
        EXPECT_EQ(returned_after, 0u) << "the owner took its return list back";
        // A block whose payload plus record exceeds the largest class size is not cached, so exact
        // reuse is expected only when the cache is on and the block fits a class.
        const bool past_largest_class = payload + R > class_bytes(c_cache_classes - 1);
        if (c_block_cache_on && !past_largest_class) {
            EXPECT_EQ(reused, first);
        }
        EXPECT_EQ(get_live_block_count(), 0u);
        EXPECT_EQ(get_alloc_total(), 0u);
    }
}

// A block released after its owner thread has exited goes back to the heap, not onto a list
// that no thread takes: the thread that next owns that cache finds its return list empty.
TEST_F(MemoryTest, BlockOutlivingItsOwnerThreadGoesToTheHeap) {
    // Half the return limit of header blocks, allocated on a thread that exits before any of them
    // is released.
    std::vector<mm_t> blocks(c_return_limit / 2);
    std::thread([&] {
        for (mm_t& mm : blocks)
            ASSERT_EQ(eproc_alloc_header(&mm), QUOR_ERR_NONE_);
    }).join();
    // Released from the main thread, after their owner has gone.
    for (mm_t& mm : blocks)
        safe_free_mm(&mm);
    // A fresh thread's first allocation checks that none of those releases landed on its return
    // list.
    std::thread([] {
        mm_t mm = 0;
        ASSERT_EQ(eproc_alloc_header(&mm), QUOR_ERR_NONE_);
        EXPECT_EQ(cache_returned_blocks(), 0u);
        safe_free_mm(&mm);
    }).join();
    EXPECT_EQ(get_live_block_count(), 0u);
}

// A producer allocates messages of mixed sizes that a consumer releases, as the relay and the
// processor do: the producer's cache and its return list stay within their bounds throughout,
// and nothing is lost.
TEST_F(MemoryTest, CacheBoundsHoldUnderProducerAndConsumer) {
    // 100000 messages through a queue that holds at most 2000 Tokens at once.
    constexpr size_t messages = 100000, queue_bound = 2000;
    size_t held_bound = 0;
    // The producer's cache may hold at most the sum of every class's limit.
    for (size_t k = 0; k < c_cache_classes; ++k)
        held_bound += class_limit(k);
    std::mutex mutex;
    std::deque<Token> queue;
    std::atomic<bool> produced{false};
    // A deadline ends a slow run early. At least 1000 messages must still have gone through.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::thread consumer([&] {
        for (;;) {
            std::deque<Token> taken;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // The queue is swapped out under the lock, so the frees run without holding it.
                taken.swap(queue);
            }
            for (Token& t : taken)
                t.free();
            if (taken.empty() && produced) return;
            // Yields when nothing was taken, to spare the producer the lock.
            if (taken.empty()) std::this_thread::yield();
        }
    });
    size_t most_held = 0, most_returned = 0, sent = 0;
    for (; sent < messages && std::chrono::steady_clock::now() < deadline; ++sent) {
        Token t;
        ASSERT_EQ(t.alloc_header(), QUOR_ERR_NONE_);
        // The payload size steps by 37 modulo 5000, for example 200 * 37 = 7400, which gives 2400,
        // so the sizes spread over many classes.
        ASSERT_EQ(t.alloc_data((sent * 37) % 5000), QUOR_ERR_NONE_);
        // Sampled after each allocation, while blocks freed by the consumer may be coming back.
        most_held = std::max(most_held, cache_held_blocks());
        most_returned = std::max(most_returned, cache_returned_blocks());
        // Retakes the lock until the queue has room, which keeps at most queue_bound messages in
        // flight.
        for (;;) {
            std::lock_guard<std::mutex> lock(mutex);
            if (queue.size() < queue_bound) {
                // Only the handles move to the consumer, which frees them; the producer's own t
                // goes out of scope without releasing, since copying a Token takes no reference.
                queue.push_back(t);
                break;
            }
        }
    }
    produced = true;
    consumer.join();
    EXPECT_GT(sent, 1000u);
    EXPECT_LE(most_held, held_bound);
    EXPECT_LE(most_returned, c_return_limit);
    EXPECT_EQ(get_live_block_count(), 0u);
    EXPECT_EQ(get_alloc_total(), 0u);
}

// A plain TEST without the fixture, so it drives initialize_memory and finalize_memory itself.
// After finalize the global pointer is null and both counters read zero.
TEST(MemoryLifecycleTest, FinalizeClearsTheAllocator) {
    initialize_memory();
    ASSERT_NE(gp_memory, nullptr);
    finalize_memory();
    EXPECT_EQ(gp_memory, nullptr);
    EXPECT_EQ(get_live_block_count(), 0u);
    EXPECT_EQ(get_alloc_total(), 0u);
}

}  // namespace
