// The large buffers a connection keeps (its rings, the decoders' scratch) are page blocks, so that
// what a connection lets go of when idle or destroyed leaves the process.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "memory/page_block.h"
#include "test_util.h"

namespace {

TEST(PageBlock, HoldsWhatWasAskedForAndNothingForZero) {
    page_block b;
    EXPECT_FALSE(b);
    EXPECT_EQ(b.size(), 0u);
    // Sizes that are and are not whole pages, each written through to its last byte.
    for (const size_t size : {size_t{1}, size_t{4096}, size_t{4097}, size_t{(1u << 20) + 3}}) {
        ASSERT_TRUE(b.make(size)) << size;
        ASSERT_TRUE(b);
        EXPECT_EQ(b.size(), size);
        EXPECT_GE(b.capacity(), size);
        std::memset(b.data(), 0xA5, size);
        EXPECT_EQ(b.data()[size - 1], 0xA5);
    }
    ASSERT_TRUE(b.make(0));
    EXPECT_FALSE(b);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.capacity(), 0u);
    ASSERT_TRUE(b.make(64));
    b.reset();
    EXPECT_FALSE(b);
    EXPECT_EQ(b.data(), nullptr);
}

// A block that cannot be had leaves nothing held, the one before it included. (Under
// AddressSanitizer such a request is itself reported as an error.)
TEST(PageBlock, ABlockThatCannotBeHadLeavesNothingHeld) {
#if VNC_BLOCKS_FROM_ALLOCATOR
    GTEST_SKIP() << "under AddressSanitizer a vast request is an error of its own";
#endif
    // Past what a size can round up to, and past what the address space holds.
    for (const size_t size : {SIZE_MAX, SIZE_MAX - 100, size_t{1} << 62}) {
        page_block b;
        ASSERT_TRUE(b.make(4096));
        EXPECT_FALSE(b.make(size)) << size;
        EXPECT_FALSE(b);
        EXPECT_EQ(b.data(), nullptr);
        EXPECT_EQ(b.size(), 0u);
    }
}

// Once a large block has been freed, an allocator keeps blocks up to that size in its heap, where
// freed memory mostly stays: a page block's memory must leave the process when it is reset or
// replaced. (The resident count is kept loosely per thread, hence half as the bar: kept memory
// gives nearly 0.)
TEST(PageBlock, ResetAndReplaceGiveTheMemoryBack) {
#if VNC_BLOCKS_FROM_ALLOCATOR
    GTEST_SKIP() << "under AddressSanitizer page blocks come from its allocator";
#endif
    ASSERT_TRUE(vt::free_a_large_block());
    // The read-ahead ring, the drawing ring, a desktop-sized rectangle's scratch.
    for (const size_t size : {size_t{256} << 10, size_t{1} << 20, size_t{16} << 20}) {
        const long kib = static_cast<long>(size / 1024);
        for (const bool replace : {false, true}) {
            page_block b;
            ASSERT_TRUE(b.make(size));
            std::memset(b.data(), 0xFF, size);
            const long before = vt::resident_kib();
            if (replace)
                ASSERT_TRUE(b.make(4096));
            else
                b.reset();
            const long after = vt::resident_kib();
            ASSERT_GT(before, 0);
            EXPECT_GE(before - after, kib / 2)
                << size << " bytes, " << (replace ? "replaced" : "reset") << ": " << before
                << " KiB, then " << after << " KiB";
        }
    }
}

}  // namespace
