#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "centroid_means.h"
#include "tdigest.h"

namespace vadar {
namespace {

std::uint64_t bitsOf(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Runs of items as merges make them: unit values and whole weights, lengths from one item to
// dozens side by side (the lanes of one group end at different steps), means spread over
// magnitudes, signed zeros, and pairs at opposite ends of the double range, whose new mean
// takes the way round an overflowing difference.
struct Runs {
    std::vector<Centroid> items;
    std::vector<std::uint32_t> starts{0};
};

Runs makeRuns(std::size_t count, std::uint64_t seed, bool extremes) {
    std::mt19937_64 random(seed);
    std::lognormal_distribution<double> spread(0.0, 3.0);
    std::uniform_int_distribution<int> length(0, 40);
    std::uniform_int_distribution<int> pick(0, 15);
    const double largest = std::numeric_limits<double>::max();
    Runs runs;
    for (std::size_t c = 0; c < count; ++c) {
        const int n = 1 + (pick(random) < 4 ? pick(random) % 2 : length(random));
        for (int k = 0; k < n; ++k) {
            const int kind = pick(random);
            double mean = (kind % 2 == 0 ? 1 : -1) * spread(random);
            if (kind == 3) mean = -0.0;
            if (kind == 5) mean = 0.0;
            if (extremes && kind >= 12) mean = (kind % 2 == 0 ? largest : -largest) / (1 + k % 3);
            const double weight = kind == 7 ? static_cast<double>(1 + pick(random)) : 1.0;
            runs.items.push_back(Centroid{mean, weight});
        }
        runs.starts.push_back(static_cast<std::uint32_t>(runs.items.size()));
    }
    return runs;
}

class CentroidMeans : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CentroidMeans, VectorLanesGiveTheScalarBits) {
    const std::size_t count = GetParam();
    for (const bool extremes : {false, true}) {
        for (std::uint64_t seed = 1; seed <= 20; ++seed) {
            const Runs runs = makeRuns(count, seed * 1000 + count, extremes);
            std::vector<Centroid> scalar(count);
            std::vector<Centroid> vector(count);
            centroid_means::scalarMeans(runs.items.data(), runs.starts.data(), count,
                                        scalar.data());
            centroid_means::vectorMeans(runs.items.data(), runs.starts.data(), count,
                                        vector.data());
            for (std::size_t c = 0; c < count; ++c) {
                ASSERT_EQ(bitsOf(vector[c].mean), bitsOf(scalar[c].mean))
                    << "centroid " << c << " seed " << seed << " extremes " << extremes;
                ASSERT_EQ(bitsOf(vector[c].weight), bitsOf(scalar[c].weight)) << c;
            }
        }
    }
}

// Counts around the widths of the lanes (four a register, up to three registers at once).
INSTANTIATE_TEST_SUITE_P(Counts, CentroidMeans,
                         ::testing::Values(0, 1, 3, 4, 5, 8, 11, 12, 13, 24, 27, 100));

TEST(CentroidMeans, ScalarMeansAbsorbInOrder) {
    // One run of three: 1, then 2 and 4 absorbed one after the other.
    const std::vector<Centroid> items{{1.0, 1.0}, {2.0, 1.0}, {4.0, 2.0}};
    const std::vector<std::uint32_t> starts{0, 3};
    Centroid out{};
    centroid_means::scalarMeans(items.data(), starts.data(), 1, &out);
    Centroid expected = items[0];
    TDigest::TDigestImpl::absorb(expected, items[1]);
    TDigest::TDigestImpl::absorb(expected, items[2]);
    EXPECT_EQ(bitsOf(out.mean), bitsOf(expected.mean));
    EXPECT_EQ(out.weight, 4.0);
    EXPECT_EQ(out.mean, 2.75);
}

}  // namespace
}  // namespace vadar
