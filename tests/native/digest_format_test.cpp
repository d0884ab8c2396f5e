/*
 * Checks the byte format of digests and the operations that work on whole digests. Seeded streams
 * build the inputs; a digest is encoded, read back, and must then encode to the same bytes and
 * answer alike after further adds. Damaged bytes must be refused, and the checksum behind
 * different code paths must agree. The merge tests use the encoding as their measure of equality,
 * and the last test runs quantiles and ranks against each other.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "digest_format.h"
#include "digest_ops.h"
#include "tdigest.h"

namespace vadar {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint64_t bitsOf(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// A digest of `count` values of a seeded stream, with its buffer part full and some infinities.
TDigest streamDigest(unsigned seed, std::size_t count, std::uint32_t delta = 100,
                     std::uint32_t buffer = 64) {
    // The library's distribution may give other values on another platform. That does no harm,
    // since results are compared within one run and not with stored constants.
    std::mt19937_64 random(seed);
    std::lognormal_distribution<double> values(0.0, 1.5);
    TDigest digest(delta, buffer);
    for (std::size_t i = 0; i < count; ++i) digest.Add(values(random));
    // Added even when count is 0, so no digest from here is empty.
    digest.Add(std::numeric_limits<double>::infinity());
    return digest;
}

// Quantiles as bits, so that two digests match only when their answers are identical, not merely
// close.
std::vector<std::uint64_t> answers(const TDigest& digest) {
    std::vector<std::uint64_t> bits;
    for (double q : {0.0, 0.001, 0.1, 0.5, 0.9, 0.999, 1.0}) {
        bits.push_back(bitsOf(digest.Quantile(q)));
    }
    return bits;
}

TEST(DigestFormat, ReadBackDigestGoesOnBitForBit) {
    // The counts lie on both sides of the buffer size of 64, with an almost empty digest and one
    // that has merged many times at the ends.
    for (std::size_t count : {0u, 1u, 63u, 64u, 65u, 5000u}) {
        TDigest original = streamDigest(7, count);
        const Bytes bytes = format::encode(original);
        ASSERT_EQ(bytes.size(), format::encodedSize(original));
        TDigest copy = format::decodeDigest(bytes.data(), bytes.size());
        EXPECT_EQ(format::encode(copy), bytes) << count;
        // the buffer came back unmerged: both merge it at the same later adds
        for (int i = 0; i < 200; ++i) {
            // 200 adds are more than three buffers of 64, so the two digests go through merges
            // after the copy was made.
            original.Add(i * 0.37);
            copy.Add(i * 0.37);
        }
        EXPECT_EQ(answers(copy), answers(original)) << count;
        EXPECT_EQ(format::encode(copy), format::encode(original)) << count;
    }
}

TEST(DigestFormat, EveryCutAndEverySingleByteChangeIsRefused) {
    // A small delta and buffer keep the encoding short, since the loops below decode it once per
    // length and three times per byte.
    const TDigest digest = streamDigest(3, 300, 25, 16);
    const Bytes bytes = format::encode(digest);
    ::testing::internal::CaptureStderr();
    // Stops one short of the full size, the one length that must decode.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        EXPECT_THROW(format::decodeDigest(bytes.data(), size), std::invalid_argument) << size;
    }
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        // The lowest bit, the highest bit and all eight: XOR with a nonzero mask is sure to change
        // the byte.
        for (std::uint8_t flip : {0x01, 0x80, 0xff}) {
            Bytes changed = bytes;
            changed[at] ^= flip;
            EXPECT_THROW(format::decodeDigest(changed.data(), changed.size()),
                         std::invalid_argument)
                << at;
        }
    }
    ::testing::internal::GetCapturedStderr();
}

// The vector path must give the portable path's bits at every length (whole blocks, a few
// words more, a part word); a flipped bit or two words swapped must change the sum.
TEST(DigestFormat, ChecksumPathsAgreeAndSeeSmallChanges) {
    std::mt19937_64 random(11);
    Bytes bytes(1024);
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
    for (std::size_t size = 0; size <= 300; ++size) {
        ASSERT_EQ(format::productChecksum(bytes.data(), size),
                  format::scalarProductChecksum(bytes.data(), size))
            << size;
    }
    // 780 bytes are 97 whole words of 8 and a part word of 4, so the flips below reach the tail as
    // well.
    const std::size_t size = 780;
    const std::uint32_t sum = format::productChecksum(bytes.data(), size);
    for (std::size_t bit = 0; bit < 8 * size; ++bit) {
        Bytes changed(bytes.begin(), bytes.begin() + size);
        changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        ASSERT_NE(format::productChecksum(changed.data(), size), sum) << bit;
    }
    // With 97 whole words the last start is word 92, whose far partner is word 96, bytes 768 to
    // 775. The swaps thus stay inside whole words, and the two ranges do not overlap.
    for (std::size_t word = 0; word + 4 < size / 8; ++word) {
        for (std::size_t other : {word + 1, word + 4}) {
            Bytes swapped(bytes.begin(), bytes.begin() + size);
            std::swap_ranges(swapped.begin() + 8 * word, swapped.begin() + 8 * word + 8,
                             swapped.begin() + 8 * other);
            ASSERT_NE(format::productChecksum(swapped.data(), size), sum) << word << " " << other;
        }
    }
    // zero bytes at the end count: the length is part of the sum
    EXPECT_NE(format::productChecksum(Bytes(12).data(), 12), format::productChecksum(Bytes(16).data(), 16));
}

TEST(DigestFormat, BankReadBackKeepsEveryPosition) {
    std::vector<TDigest> digests;
    // Each position gets its own seed and length, 1, 41, 81 and 121 values with the infinity, so
    // digests that changed places would show.
    for (unsigned i = 0; i < 4; ++i) digests.push_back(streamDigest(i, 40 * i, 50, 32));
    NTDigest bank(std::move(digests));
    const Bytes bytes = format::encode(bank);
    NTDigest copy = format::decodeBank(bytes.data(), bytes.size());
    ASSERT_EQ(copy.size(), 4u);
    EXPECT_EQ(format::encode(copy), bytes);
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(answers(copy.digest(i)), answers(bank.digest(i)));
    }
}

TEST(DigestMerge, ManyDigestsMergeAsTheNativeMerge) {
    std::vector<TDigest> parts;
    for (unsigned i = 0; i < 9; ++i) parts.push_back(streamDigest(100 + i, 100 * i + 1));
    // Ties across lists: equal values in every part.
    for (TDigest& part : parts) {
        for (int j = 0; j < 30; ++j) part.Add(1.0);
    }
    // These point into parts, which must not grow or be moved from while they are in use.
    std::vector<const TDigest*> pointers;
    for (const TDigest& part : parts) pointers.push_back(&part);
    const TDigest merged = mergeDigests(pointers);

    // Merge changes its receiver, so it works on a clone. The first part receives the others in
    // list order, the same order the pointers have.
    TDigest native = parts[0].clone();
    std::vector<TDigest> rest;
    for (std::size_t i = 1; i < parts.size(); ++i) rest.push_back(parts[i].clone());
    native.Merge(rest);
    EXPECT_EQ(format::encode(merged), format::encode(native));
}

TEST(DigestMerge, DifferentDeltaIsRefusedAndChangesNothing) {
    TDigest target = streamDigest(1, 100);
    const TDigest other = streamDigest(2, 100, 50);
    // Taken before the refused merge, so that a target changed halfway would differ from it at the
    // end.
    const Bytes before = format::encode(target);
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(mergeInto(target, {&other}), std::invalid_argument);
    EXPECT_THROW(mergeDigests({}), std::invalid_argument);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(format::encode(target), before);
}

TEST(DigestRanks, InverseOfTheQuantilesAndRising) {
    const TDigest digest = streamDigest(11, 20000);
    const double n = static_cast<double>(valueCount(digest));
    std::vector<double> qs;
    for (int i = 0; i <= 100; ++i) qs.push_back(i / 100.0);
    std::vector<double> values(qs.size());
    std::vector<double> back(qs.size());
    quantiles(digest, qs.data(), qs.size(), values.data());
    ranks(digest, values.data(), values.size(), back.data());
    double heaviest = 0.0;
    for (const Centroid& c : digest.impl().centroids()) heaviest = std::max(heaviest, c.weight);
    for (std::size_t i = 0; i < qs.size(); ++i) {
        // A rank can be off by about the weight of one centroid, as the digest does not know how
        // values lie inside it. With a heaviest centroid of 400 among 20000 values the tolerance
        // would be 401 / 20000, about 0.02.
        EXPECT_NEAR(back[i], qs[i], (heaviest + 1.0) / n) << qs[i];
        if (i > 0) {
            // Equal neighbours are allowed, since close quantiles may give the same value.
            EXPECT_LE(back[i - 1], back[i]);
        }
    }
}

}  // namespace
}  // namespace vadar
