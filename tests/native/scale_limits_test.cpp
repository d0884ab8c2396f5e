/*
 * Compares the two ways ScaleLimits computes a limit, exact and estimate, and checks the margin
 * that bounds their difference. weightsAcross supplies repeatable weights for a total, and the
 * first test takes the worst difference over them for each delta and total. The other tests cover
 * input for which the limits or the margin must be NaN.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "scale_limits.h"

namespace vadar {
namespace {

// Weights across the merge, the ends and their neighbours included: asin's slope is steepest
// there.
std::vector<double> weightsAcross(double total) {
    std::vector<double> weights = {0.0, std::nextafter(0.0, 1.0), total,
                                   std::nextafter(total, 0.0), total * 0.5};
    // Below a total of 2 these would add nothing new or fall outside the merge: with 0x1p-400, a
    // weight of 1.0 exceeds the total.
    if (total >= 2.0) weights.insert(weights.end(), {1.0, total - 1.0});
    std::uint64_t state = 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(total);
    for (int k = 0; k < 4000; ++k) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The shift leaves 53 bits, which a double holds exactly, so unit lies in [0, 1).
        const double unit = static_cast<double>(state >> 11) * 0x1.0p-53;
        // Half spread evenly, half crowded towards the ends.
        weights.push_back(k % 2 == 0 ? unit * total : total * std::pow(unit, 8.0));
        // Even rounds add whole-number weights. Odd rounds crowd towards the total: a unit of 0.5
        // gives 1/256 of the total from the top.
        weights.push_back(k % 2 == 0 ? std::floor(unit * total) : total * (1.0 - std::pow(unit, 8.0)));
    }
    return weights;
}

// The estimate stays within a sixteenth of the margin of the exact limit: the margin's
// allowance is several times what rounding can produce.
TEST(ScaleLimits, EstimateLiesWellInsideTheMargin) {
    for (const std::uint32_t delta : {10u, 11u, 100u, 1000u, 123457u, 4294967295u}) {
        const ScaleLimits limits(delta);
        for (const double total : {1.0, 2.0, 3.0, 500.0, 1000000.5, 0x1p40 + 3.0, 0x1p53, 0x1p80,
                                   0x1p-400}) {
            const double margin = ScaleLimits::margin(total);
            double worst = 0.0;
            for (const double weight : weightsAcross(total)) {
                const double exact = limits.exact(weight, total);
                const double estimate = limits.estimate(weight, total);
                // A NaN limit has to fail here, because std::max would keep the old worst and hide
                // it.
                ASSERT_TRUE(std::isfinite(exact)) << weight << " of " << total;
                worst = std::max(worst, std::fabs(exact - estimate));
            }
            EXPECT_LE(worst, margin / 16) << "delta " << delta << ", total " << total;
        }
    }
}

TEST(ScaleLimits, BothFormsAreNaNOutsideTheMerge) {
    const ScaleLimits limits(100);
    // In turn: a weight above the total, a negative weight, an empty merge and a NaN weight.
    for (const auto& [weight, total] : std::vector<std::pair<double, double>>{
             {11.0, 10.0}, {-1.0, 10.0}, {0.0, 0.0}, {std::nan(""), 10.0}}) {
        EXPECT_TRUE(std::isnan(limits.exact(weight, total))) << weight << " of " << total;
        EXPECT_TRUE(std::isnan(limits.estimate(weight, total))) << weight << " of " << total;
    }
}

TEST(ScaleLimits, NoMarginForTotalsOutsideTheBoundsRange) {
    for (const double total : {0.0, 0x1p-600, 0x1p600, std::numeric_limits<double>::infinity(),
                               std::nan("")}) {
        EXPECT_TRUE(std::isnan(ScaleLimits::margin(total))) << total;
    }
    EXPECT_EQ(ScaleLimits::margin(0x1p44), 1.0);
}

}  // namespace
}  // namespace vadar
