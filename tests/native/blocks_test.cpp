/*
 * Tests the memory block that results are built in and the column that stores words across such
 * blocks. The block tests check alignment, zero filling and unmapping on release. The column tests
 * run for 32-bit and 64-bit words: they push 64-bit values, move them out to a plain array and
 * compare order and count, mostly around block ends.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <sys/mman.h>

#include "blocks.h"

namespace vadar {
namespace {

// Whether any page of [address, address + bytes) is mapped: msync refuses unmapped ranges with
// ENOMEM.
bool mapped(const void* address, std::size_t bytes) {
    void* page = const_cast<void*>(address);
    // Only ENOMEM counts as unmapped. An address off a page boundary fails with EINVAL instead and
    // would be reported as mapped.
    return msync(page, bytes, MS_ASYNC) == 0 || errno != ENOMEM;
}

TEST(ResultBlock, IsAlignedToItsSizeWritableAndZero) {
    const ResultBlock block = newResultBlock();
    const auto address = reinterpret_cast<std::uintptr_t>(block.get());
    EXPECT_EQ(address % kResultBlockBytes, 0u);
    auto* bytes = static_cast<unsigned char*>(block.get());
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[kResultBlockBytes - 1], 0);
    bytes[0] = 1;
    bytes[kResultBlockBytes - 1] = 2;
    EXPECT_EQ(bytes[0] + bytes[kResultBlockBytes - 1], 3);
}

TEST(ResultBlock, ReleaseUnmapsTheBlock) {
    ResultBlock block = newResultBlock();
    const void* address = block.get();
    // Shows that the probe sees the live block, so the false result after the reset comes from the
    // release. The raw address is saved earlier because the reset clears the pointer.
    ASSERT_TRUE(mapped(address, kResultBlockBytes));
    block.reset();
    EXPECT_FALSE(mapped(address, kResultBlockBytes));
}

// Values that tell each position apart and, for 32-bit words, fit.
std::vector<std::uint64_t> distinctValues(std::size_t count) {
    std::vector<std::uint64_t> values(count);
    // Values run 1, 4, 7 and so on, never 0, so a slot that moveTo skipped would stand out in the
    // zero-filled output.
    for (std::size_t i = 0; i < count; ++i) values[i] = 3 * i + 1;
    return values;
}

template <typename Word>
class BlockColumns : public ::testing::Test {};
using Words = ::testing::Types<std::uint32_t, std::uint64_t>;
TYPED_TEST_SUITE(BlockColumns, Words);

TYPED_TEST(BlockColumns, EmptyColumnMovesNothing) {
    BlockColumn<TypeParam> column;
    EXPECT_EQ(column.size(), 0u);
    std::uint64_t untouched = 42;
    column.moveTo(&untouched);
    EXPECT_EQ(untouched, 42u);
}

TYPED_TEST(BlockColumns, KeepsEveryValueInOrderAcrossBlocks) {
    constexpr std::size_t perBlock = BlockColumn<TypeParam>::kBlockValues;
    // Just short of, exactly at, and beyond block ends.
    for (const std::size_t count : {std::size_t{1}, perBlock - 1, perBlock, perBlock + 1,
                                    2 * perBlock + 5}) {
        BlockColumn<TypeParam> column;
        const std::vector<std::uint64_t> values = distinctValues(count);
        for (const std::uint64_t v : values) column.push(v);
        ASSERT_EQ(column.size(), count);
        std::vector<std::uint64_t> out(count + 1, 0);
        column.moveTo(out.data());
        out.pop_back();  // the sentinel past the end stays untouched
        EXPECT_EQ(out, values) << count << " values";
        // Moving also empties the column, which the reuse test below relies on.
        EXPECT_EQ(column.size(), 0u);
    }
}

TYPED_TEST(BlockColumns, PutFourKeepsOnlyTheFirstN) {
    BlockColumn<TypeParam> column;
    column.push(7);
    for (std::size_t n = 0; n <= 4; ++n) {
        // Room for four is required even when n is smaller. With n = 2 the call passes 20, 21, 22,
        // 23 and only 20 and 21 may stay; the next call must continue right after 21.
        ASSERT_TRUE(column.hasRoom(4));
        column.putFour(10 * n, 10 * n + 1, 10 * n + 2, 10 * n + 3, n);
    }
    // Lands directly after 43 only if the size grew by n each time: 1 + (0 + 1 + 2 + 3 + 4) + 1 =
    // 12 values.
    column.push(99);
    std::vector<std::uint64_t> out(column.size());
    column.moveTo(out.data());
    EXPECT_EQ(out, (std::vector<std::uint64_t>{7, 10, 20, 21, 30, 31, 32, 40, 41, 42, 43, 99}));
}

TYPED_TEST(BlockColumns, HasRoomUntilTheBlockIsFull) {
    constexpr std::size_t perBlock = BlockColumn<TypeParam>::kBlockValues;
    BlockColumn<TypeParam> column;
    EXPECT_FALSE(column.hasRoom(1));  // no block yet
    // Leaves exactly four free places, so asking for four succeeds and asking for five fails.
    for (std::size_t i = 0; i < perBlock - 4; ++i) column.push(i);
    EXPECT_TRUE(column.hasRoom(4));
    EXPECT_FALSE(column.hasRoom(5));
}

TYPED_TEST(BlockColumns, IsUsableAgainAfterMoving) {
    BlockColumn<TypeParam> column;
    column.push(1);
    column.push(2);
    std::vector<std::uint64_t> first(2);
    column.moveTo(first.data());
    column.push(5);
    std::vector<std::uint64_t> second(1);
    column.moveTo(second.data());
    EXPECT_EQ(first, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(second, (std::vector<std::uint64_t>{5}));
}

TEST(BlockColumns, WideWordsKeepEveryBit) {
    BlockColumn<std::uint64_t> column;
    // 2^32 + 3 would come back as 3 if the column cut it to 32 bits, hence the fixed 64-bit word
    // here.
    const std::uint64_t wide = (std::uint64_t{1} << 32) + 3;
    column.push(wide);
    std::uint64_t out = 0;
    column.moveTo(&out);
    EXPECT_EQ(out, wide);
}

}  // namespace
}  // namespace vadar
