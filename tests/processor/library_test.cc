/*
 * Drives the library's global lifecycle through initialize and finalize. It checks the defaults
 * installed in gp_processor and gp_memory, and that a second initialize or finalize has no effect.
 * It also checks that queued messages are released at finalize and that the library starts again
 * after finalize. The last test covers the address conversions and the clock.
 */
#include <gtest/gtest.h>

#include <Quor/Memory/quor_memory.hh>
#include <Quor/Quor_processor/quor_processor.hh>
#include <Quor/Quor_processor/routing.hh>
#include <Quor36/quor.hh>

namespace {

using namespace Quor36;

TEST(Library, StartsWithDefaultsAndStopsWithoutLeaks) {
    ASSERT_EQ(gp_processor, nullptr);
    initialize();
    ASSERT_NE(gp_processor, nullptr);
    EXPECT_EQ(gp_processor->thread_count, 8u);
    EXPECT_EQ(gp_processor->call_buffer_size, 16u);
    EXPECT_EQ(gp_processor->udp_buffer_size, 1u);
    EXPECT_EQ(gp_processor->name_port, QUOR_NAME_PORT_);
    EXPECT_NE(gp_memory, nullptr);

    Quor_processor* first = gp_processor;
    // Every argument differs from the defaults, so a second call that took effect would show in
    // thread_count.
    initialize(2, 4, 4, 19845);  // already running: ignored
    EXPECT_EQ(gp_processor, first);
    EXPECT_EQ(gp_processor->thread_count, 8u);

    finalize();
    EXPECT_EQ(gp_processor, nullptr);
    EXPECT_EQ(gp_memory, nullptr);
    EXPECT_EQ(get_blocks_left_at_finalize(), 0u);
    finalize();  // not running: nothing happens
    // With no processor left, dispatch_message has nothing to pump and returns false instead of
    // waiting its 0.01 s.
    EXPECT_FALSE(dispatch_message(0.01));
}

TEST(Library, WithoutListenerThreadsTheApplicationPumps) {
    initialize(0, 16, 1, 19845);
    ASSERT_NE(gp_processor, nullptr);
    EXPECT_EQ(gp_processor->thread_count, 0u);
    EXPECT_EQ(gp_processor->name_port, 19845);
    // True here means the processor is still running: the queue is empty and the call only waits
    // its 0.05 s.
    EXPECT_TRUE(dispatch_message(0.05));
    finalize();
    EXPECT_EQ(get_blocks_left_at_finalize(), 0u);
}

TEST(Library, FinalizeReleasesWhatIsStillQueuedOrInLanes) {
    initialize(0, 16, 1, 19845);
    msg_processing_by_serial_alone(Msg_addr{500, 1, QUOR_TRANSACTION_CALL_});
    const size_t before = get_live_block_count();  // the library's own (the relay's heartbeat)
    for (Msg_num n = 1; n <= 5; ++n) {
        Token token;
        token.alloc_header_force();
        ASSERT_EQ(token.alloc_data(32), QUOR_ERR_NONE_);
        Packet* pkt = token.get_header_packet();
        pkt->initialize_packet(QUOR_LOCAL_HOST_, Vandrel::vd_clock(), 60.0);
        pkt->initialize_header(32, n, EMsg::call, 1, 0);
        pkt->set_to_stub(Address(QUOR_LOCAL_HOST_, 1), Address(QUOR_LOCAL_HOST_, 500));
        ASSERT_EQ(send_sdk(token, pkt), QUOR_ERR_NONE_);
    }
    // Each of the five messages holds two blocks, its header and its 32-byte data, so there are
    // ten more than before.
    EXPECT_EQ(get_live_block_count(), before + 10);
    finalize();
    EXPECT_EQ(get_blocks_left_at_finalize(), 0u);
}

TEST(Library, RestartsAfterFinalize) {
    for (int round = 0; round < 3; ++round) {
        initialize(1, 16, 1, 19845);
        ASSERT_NE(gp_processor, nullptr) << "round " << round;
        finalize();
        ASSERT_EQ(gp_processor, nullptr);
    }
}

TEST(Library_utilities, AddressesAndClock) {
    // The first octet lands in the lowest byte: 127 is the 0x7F at the bottom of 0x0100007F. An
    // unparsable string gives all ones.
    EXPECT_EQ(inet_addr("127.0.0.1"), 0x0100007Fu);
    EXPECT_EQ(inet_addr("10.99.0.3"), 0x0300630Au);
    EXPECT_EQ(inet_addr("not an address"), 0xFFFFFFFFu);
    EXPECT_STREQ(inet_ntoa(0x0100007F), "127.0.0.1");
    EXPECT_STREQ(inet_ntoa(0xFFFFFFFF), "255.255.255.255");
    // The clock counts 1,000,000,000 ticks per second, and the loop checks that it never runs
    // backwards over 1000 reads.
    EXPECT_EQ(get_cpu_hz(), 1000000000u);
    Clock previous = get_cpu_clock();
    for (int i = 0; i < 1000; ++i) {
        const Clock now = get_cpu_clock();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

}  // namespace
