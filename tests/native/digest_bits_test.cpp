// The bits of many digests, pinned: a change to how merges decide where a centroid ends (the
// scale function's limits) must not move a single bit of any digest. Each case folds every
// centroid, extreme and a few quantiles of its digests into one checksum.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tdigest.h"

namespace vadar {
namespace {

class Checksum {
public:
    void add(double value) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        for (int byte = 0; byte < 8; ++byte) {
            sum_ = (sum_ ^ ((bits >> (8 * byte)) & 0xFF)) * 0x100000001B3ULL;
        }
    }
    void add(const TDigest& digest) {
        digest.MergeInput();
        const TDigest::TDigestImpl& core = digest.impl();
        add(core.total_weight());
        add(core.min());
        add(core.max());
        for (const Centroid& c : core.centroids()) {
            add(c.mean);
            add(c.weight);
        }
        for (const double q : {0.0, 1e-4, 0.01, 0.25, 0.5, 0.75, 0.99, 0.9999, 1.0}) {
            add(digest.Quantile(q));
        }
    }
    std::uint64_t value() const { return sum_; }

private:
    std::uint64_t sum_ = 0xCBF29CE484222325ULL;
};

// Values of several shapes from one seed, with no library distribution (their algorithms are
// the standard library's to change).
class Values {
public:
    explicit Values(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double draw(int shape) {
        switch (shape) {
            case 0: return unit() * 200.0 - 100.0;                      // uniform
            case 1: return -std::log1p(-unit()) * 3.0;                  // exponential tail
            case 2: return std::floor(unit() * 12.0);                   // many ties
            case 3: return (unit() - 0.5) / (unit() + 1e-9);            // heavy tails
            default: return (unit() < 0.5 ? -1.0 : 1.0) * std::exp(unit() * 600.0 - 300.0);
        }
    }

private:
    std::uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    std::uint64_t state_;
};

std::vector<double> drawn(Values& values, int shape, std::size_t count) {
    std::vector<double> result(count);
    for (double& v : result) v = values.draw(shape);
    return result;
}

TEST(DigestBits, ValueByValueAndWholeArrays) {
    Checksum sum;
    Values values(1);
    for (const std::uint32_t delta : {10u, 37u, 100u, 1000u, 100000u}) {
        for (const std::uint32_t buffer : {1u, 7u, 500u, 5000u}) {
            // Small buffers merge at almost every value: fewer values keep that quick.
            if (delta > 1000 && buffer < 100) continue;
            const std::size_t count = buffer < 100 ? 3000 : 20000;
            for (int shape = 0; shape < 5; ++shape) {
                const std::vector<double> input = drawn(values, shape, count + shape * 7);
                TDigest oneByOne(delta, buffer);
                for (const double v : input) oneByOne.Add(v);
                TDigest whole(delta, buffer);
                whole.AddValues(input.data(), input.size());
                sum.add(oneByOne);
                sum.add(whole);
            }
        }
    }
    EXPECT_EQ(sum.value(), 16340428973053215609ULL);
}

TEST(DigestBits, SideBySideAndLongStreams) {
    Checksum sum;
    Values values(2);
    for (const std::uint32_t delta : {25u, 100u, 400u}) {
        const std::vector<double> first = drawn(values, 1, 300000);
        const std::vector<double> second = drawn(values, 3, 200000);
        TDigest a(delta, 500);
        TDigest b(delta, 500);
        TDigest::addSideBySide(a, first.data(), first.size(), b, second.data(), second.size());
        sum.add(a);
        sum.add(b);
        TDigest longer(delta, 2000);
        for (int round = 0; round < 20; ++round) {
            longer.AddValues(first.data(), first.size());
        }
        sum.add(longer);
    }
    EXPECT_EQ(sum.value(), 9798381621337382556ULL);
}

// Merges of digests whose weights grow far beyond the values' count: totals near and above
// 2^53, where a limit's estimate can no longer tell neighbouring whole numbers apart.
TEST(DigestBits, MergesUpToHugeTotals) {
    Checksum sum;
    Values values(3);
    for (const std::uint32_t delta : {10u, 100u, 1000u}) {
        std::vector<TDigest> parts;
        for (int part = 0; part < 40; ++part) {
            parts.emplace_back(delta, 100);
            const std::vector<double> input = drawn(values, part % 5, 3000 + part * 31);
            parts.back().AddValues(input.data(), input.size());
        }
        TDigest merged(delta, 100);
        merged.Merge(parts);
        sum.add(merged);
        for (int doubling = 0; doubling < 70; ++doubling) {
            merged.Merge(merged.clone());
            if (doubling % 5 == 0 || doubling > 45) sum.add(merged);
            if (doubling == 20 || doubling == 30 || doubling == 33) {
                // Unit values into totals of 2^37 to 2^51, where the runs of unit values still apply.
                TDigest growing = merged.clone();
                const std::vector<double> more = drawn(values, doubling % 5, 5000);
                growing.AddValues(more.data(), more.size());
                sum.add(growing);
            }
        }
        TDigest receiving(delta * 3 / 2, 100);
        receiving.Merge(parts);
        receiving.Merge(merged);
        sum.add(receiving);
    }
    EXPECT_EQ(sum.value(), 991111705470139435ULL);
}

}  // namespace
}  // namespace vadar
