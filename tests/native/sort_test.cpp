/*
 * Checks sortValues and the sorts behind it against std::sort or a hand-written result. The first
 * two tests go through sortValues with NaN in the input, where the numbers must come first in
 * ascending order. The others hand NaN-free arrays straight to the functions in sorting, giving
 * each sort a fresh copy of the input so that none receives data another has already ordered.
 * vectorSort runs where vectorSortAvailable() reports it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "sort.h"

namespace vadar {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SortValues, NumbersAscendingThenEveryNaN) {
    std::vector<double> values = {3, kNaN, 1, 0.0, -0.0, kNaN,
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::infinity(), 2, kNaN, -5};
    sortValues(values);
    ASSERT_EQ(values.size(), 11u);
    const std::vector<double> numbers(values.begin(), values.begin() + 8);
    // Vector equality compares with ==, so 0.0 and -0.0 count as equal and their order is not
    // pinned here; the bitwise test below does that. A NaN among these eight would fail, since it
    // equals nothing.
    EXPECT_EQ(numbers, (std::vector<double>{-std::numeric_limits<double>::infinity(), -5, 0, 0, 1,
                                            2, 3, std::numeric_limits<double>::infinity()}));
    for (std::size_t i = 8; i < 11; ++i) EXPECT_TRUE(std::isnan(values[i])) << i;
}

TEST(SortValues, LargeBufferWithManyNaNKeepsEveryValue) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> uniform(-100, 100);
    std::vector<double> values;
    for (int i = 0; i < 5000; ++i) values.push_back(i % 3 == 0 ? kNaN : uniform(random));
    std::vector<double> numbers;
    // NaN has to go before std::sort, whose ordering requirement < breaks once NaN takes part. Of
    // the 5000 values 1667 are NaN, which leaves 3333 numbers.
    std::copy_if(values.begin(), values.end(), std::back_inserter(numbers),
                 [](double v) { return !std::isnan(v); });
    std::sort(numbers.begin(), numbers.end());

    sortValues(values);
    const auto firstNaN = std::find_if(values.begin(), values.end(),
                                       [](double v) { return std::isnan(v); });
    // A number stranded behind a NaN would shorten this prefix, so equality shows that none was
    // lost or misplaced.
    EXPECT_EQ(std::vector<double>(values.begin(), firstNaN), numbers);
    EXPECT_TRUE(std::all_of(firstNaN, values.end(), [](double v) { return std::isnan(v); }));
}

// Every sort behind sortValues against std::sort on the keys' order, at sizes around the
// register and block widths of the vector sort and past the radix threshold.
class SortImplementation : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SortImplementation, AllSortsGiveTheReferenceOrder) {
    const std::size_t size = GetParam();
    std::mt19937_64 random(size);
    std::normal_distribution<double> normal;
    const double specials[] = {0.0, -0.0, std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::denorm_min(),
                               -std::numeric_limits<double>::max(), 1.0};
    std::vector<double> values(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Repeats and special values among ordinary ones.
        if (i % 5 == 0) {
            // The modulus is the length of specials and has to follow it if the array changes.
            values[i] = specials[random() % 7];
        } else {
            // Copies an element already filled, since i / 2 < i here: index 7 repeats index 3, and
            // index 14 repeats index 7. Index 0 takes the branch above.
            values[i] = i % 7 == 0 ? values[i / 2] : normal(random);
        }
    }
    std::vector<double> reference = values;
    // Plain < treats the two zeros as equivalent and would leave their order open. Putting -0.0
    // first leaves one possible bit pattern for the sorted array, which the memcmp below relies
    // on.
    std::sort(reference.begin(), reference.end(), [](double a, double b) {
        return a < b || (a == b && std::signbit(a) && !std::signbit(b));
    });
    auto sameBits = [&](const std::vector<double>& sorted) {
        // An empty vector may return a null data(), which memcmp must not be given even for zero
        // bytes.
        return size == 0 ||
               std::memcmp(sorted.data(), reference.data(), size * sizeof(double)) == 0;
    };

    std::vector<double> radix = values;
    sorting::radixSort(radix.data(), size);
    EXPECT_TRUE(sameBits(radix));
    std::vector<double> comparison = values;
    sorting::comparisonSort(comparison.data(), size);
    EXPECT_TRUE(sameBits(comparison));
    std::vector<double> avx2 = values;
    sorting::avx2Sort(avx2.data(), size);
    EXPECT_TRUE(sameBits(avx2));
    // GTEST_SKIP returns from the test, so the sorts that run without this check come before it.
    if (!sorting::vectorSortAvailable()) GTEST_SKIP() << "no AVX-512F on this processor";
    std::vector<double> vector = values;
    sorting::vectorSort(vector.data(), size);
    EXPECT_TRUE(sameBits(vector));
}

// Merges of a long run with a short one (the last sixteen values, at sizes past a power of
// two or a block) whose values all go out before or after the other's, and runs of the infinity
// the padding holds: a merge, from either end, must never take from a run it has used up.
TEST(SortValues, VectorSortOfShortRunsAndInfinities) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<void (*)(double*, std::size_t)> sorts = {sorting::avx2Sort};
    if (sorting::vectorSortAvailable()) sorts.push_back(sorting::vectorSort);
    for (const std::size_t size : {32, 48, 80, 100, 272, 300, 500, 528, 640, 1000, 1500}) {
        for (int pattern = 0; pattern < 7; ++pattern) {
            std::vector<double> values(size);
            for (std::size_t i = 0; i < size; ++i) {
                // True for the last sixteen indices: at size 272 these are 256 to 271, the short
                // run past a block of 256.
                const bool tail = i + 16 >= size;
                const double ordinary = static_cast<double>(i % 37) * 0.5;
                // In order: all inf, all -inf, a -inf half before an inf half, the two
                // alternating, 1.0 at each third index among -inf, then ordinary values with a
                // tail that must move to the front or stay at the end.
                const double pick[] = {inf, -inf, i < size / 2 ? -inf : inf,
                                       i % 2 == 0 ? -inf : inf, i % 3 == 0 ? 1.0 : -inf,
                                       tail ? -inf : ordinary, tail ? inf : ordinary};
                values[i] = pick[pattern];
            }
            std::vector<double> reference = values;
            std::sort(reference.begin(), reference.end());
            for (const auto sort : sorts) {
                std::vector<double> sorted = values;
                sort(sorted.data(), size);
                EXPECT_EQ(sorted, reference) << size << " values, pattern " << pattern;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SortImplementation,
                         ::testing::Values(0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100,
                                           127, 128, 129, 255, 256, 300, 500, 513, 640, 1000,
                                           4097, 100000));

}  // namespace
}  // namespace vadar
