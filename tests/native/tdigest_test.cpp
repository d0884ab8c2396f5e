/*
 * Exercises the t-digest from the inside out: first the core and the input buffer in front of it,
 * then merging of digests, then the bank that fills many digests from Arrow records. Values enter
 * through Add, wait in the buffer, and reach the core's centroid list when a later Add finds the
 * buffer full or when a query, Dump, Merge or MergeInput asks for them. Tests that look at
 * centroids therefore have to trigger a merge first. Expected lists are exact, since small inputs
 * under a large delta keep one centroid per value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "messages.h"
#include "support.h"
#include "tdigest.h"

namespace vadar {
namespace {

using testing_support::expectFailedCheck;
using testing_support::HandMadeArrow;
using testing_support::RecordSnapshot;

using Core = TDigest::TDigestImpl;
using Pairs = std::vector<std::pair<double, double>>;  // (mean, weight)
using Strings = std::vector<std::string>;

// A digest without values holds this as its minimum and its negative as its maximum, so the first
// finite value added can replace both.
constexpr double kLargest = std::numeric_limits<double>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Turns centroids into plain pairs, which compare with == and which gtest can print when a check
// fails.
Pairs pairs(const std::vector<Centroid>& centroids) {
    Pairs result;
    for (const Centroid& c : centroids) result.emplace_back(c.mean, c.weight);
    return result;
}

// The list expected when no value was absorbed by a neighbour: one centroid of weight 1 for each
// mean, in the order given.
Pairs singles(std::initializer_list<double> means) {
    Pairs result;
    for (const double m : means) result.emplace_back(m, 1.0);
    return result;
}

// Leaves the last values in the buffer: only an Add that finds it full merges. A test that reads
// impl() directly has to call MergeInput or a query first.
TDigest digestOf(std::uint32_t delta, std::uint32_t bufferSize, std::vector<double> values) {
    TDigest digest(delta, bufferSize);
    for (const double v : values) digest.Add(v);
    return digest;
}

// Takes the values by copy, so the core works on a vector of its own and the caller's data stays
// as it was.
void feed(Core& core, std::vector<double> values) { core.MergeInput(values); }

// Replaces the core's current list by `centroids` exactly as given, leaving its total alone: in
// a pass without a total every limit is NaN, so each centroid is appended and none absorbed.
void overwriteList(Core& core, const Pairs& centroids) {
    // The three calls form one pass and must keep this order: the pass opens, takes the centroids
    // in ascending order of mean, and closes, which makes the new list current.
    core.BeginMerge(kNaN);
    for (const auto& [mean, weight] : centroids) core.MergeCentroid(Centroid{mean, weight});
    core.EndMerge();
}

// Dump writes to stderr, so the text is captured around the call. Captures do not nest, so this
// must not run inside another one.
std::string dumpOf(const TDigest& digest) {
    ::testing::internal::CaptureStderr();
    digest.Dump();
    return ::testing::internal::GetCapturedStderr();
}

// ---------------------------------------------------------------------------------------------
// Digest core and object

TEST(TDigestCore, DeltaBelowTenActsAsTen) {
    // Only 23 distinct values among 60, so merges keep meeting means that are already in the list.
    std::vector<double> values;
    for (int i = 0; i < 60; ++i) values.push_back((i * 37) % 23);
    const TDigest reference = digestOf(10, 8, values);
    // With a buffer of 8, sixty values leave the last four unmerged; without this call they would
    // be missing from the compared lists. It can be called on a const digest.
    reference.MergeInput();
    for (const std::uint32_t delta : {0u, 1u, 9u}) {
        const TDigest digest = digestOf(delta, 8, values);
        digest.MergeInput();
        EXPECT_EQ(digest.impl().delta(), 10u);
        EXPECT_EQ(pairs(digest.impl().centroids()), pairs(reference.impl().centroids()))
            << "delta " << delta;
    }
}

TEST(TDigestCore, SingleValueAnswersEveryQuantile) {
    const TDigest digest = digestOf(100, 1000, {1.5});
    // The answer must be exactly 1.5 at both ends and in between, while a q above 1 still gives
    // NaN although only one answer seems possible.
    for (const double q : {0.0, 0.25, 0.5, 0.999, 1.0}) EXPECT_EQ(digest.Quantile(q), 1.5) << q;
    EXPECT_TRUE(std::isnan(digest.Quantile(1.5)));
}

class FourValues : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(FourValues, SameDigestWhateverTheBufferSize) {
    const TDigest digest = digestOf(100, GetParam(), {1, 2, 3, 4});
    // The rank is q times the total weight of 4. At q 0.3 it is 1.2, inside the second value,
    // which gives 2. At 0.5 it is 2, the border between the second and third values, which gives
    // their midpoint 2.5. Ranks up to 1 give the minimum and ranks from 3 on the maximum, hence 4
    // at q 0.75.
    const std::pair<double, double> expected[] = {{0.0, 1},  {0.25, 1}, {0.3, 2}, {0.5, 2.5},
                                                  {0.6, 3},  {0.75, 4}, {1.0, 4}};
    for (const auto& [q, value] : expected) EXPECT_EQ(digest.Quantile(q), value) << "q " << q;
    EXPECT_EQ(digest.Mean(), 2.5);
    // The queries above have merged the buffer by now, whatever its size, so the core holds all
    // four values.
    EXPECT_EQ(pairs(digest.impl().centroids()), singles({1, 2, 3, 4}));
    EXPECT_EQ(digest.impl().total_weight(), 4.0);
}

// Sizes 0 and 1 merge at each Add after the first, 3 merges once while adding, and 4 and 1000
// leave the whole merge to the first query.
INSTANTIATE_TEST_SUITE_P(BufferSizes, FourValues, ::testing::Values(0u, 1u, 2u, 3u, 4u, 1000u));

TEST(TDigestCore, ArrivalOrderDoesNotMatter) {
    const TDigest digest = digestOf(100, 1000, {3, 1, 2});
    EXPECT_EQ(digest.Quantile(0.3), 1.0);
    EXPECT_EQ(digest.Quantile(0.5), 2.0);
    // With three values, q 0.66 is rank 1.98 and q 0.67 is rank 2.01. Rank 2 is where the answer
    // changes from the middle value to the maximum.
    EXPECT_EQ(digest.Quantile(0.66), 2.0);
    EXPECT_EQ(digest.Quantile(0.67), 3.0);
}

TEST(TDigestCore, QuantileOutsideUnitRangeIsNaNAndEndsAreTheExtremes) {
    const TDigest digest = digestOf(100, 1000, {1, 2, 3, 4});
    // A q just outside the range gives NaN instead of a failed check; the ends 0 and 1 themselves
    // belong to the range.
    EXPECT_TRUE(std::isnan(digest.Quantile(-0.0001)));
    EXPECT_TRUE(std::isnan(digest.Quantile(1.0001)));
    EXPECT_EQ(digest.Quantile(0.0), 1.0);
    EXPECT_EQ(digest.Quantile(1.0), 4.0);
}

TEST(TDigestCore, FreshDigestIsEmptyAndAnswersNaN) {
    const TDigest digest(100, 10);
    EXPECT_TRUE(digest.is_empty());
    for (const double q : {0.0, 0.5, 1.0}) EXPECT_TRUE(std::isnan(digest.Quantile(q)));
    EXPECT_TRUE(std::isnan(digest.Mean()));
    // Asked again because the queries trigger a merge: merging an empty buffer must not make the
    // digest look filled.
    EXPECT_TRUE(digest.is_empty());
}

TEST(TDigestCore, AllValuesEqualAnswerThatValue) {
    // Here centroids grow heavy and quantiles fall between them, so interpolating between equal
    // means must give back exactly 7.25, with no rounding.
    std::vector<double> values(500, 7.25);
    const TDigest digest = digestOf(100, 64, values);
    for (const double q : {0.0, 0.01, 0.3, 0.5, 0.77, 0.99, 1.0}) {
        EXPECT_EQ(digest.Quantile(q), 7.25) << q;
    }
}

TEST(TDigestCore, NaNQuantileFailsTheWalkCheck) {
    const TDigest digest = digestOf(100, 1000, {1, 2, 3, 4});
    // Merged up front, so that the list saved next is the one the failing query works on;
    // otherwise that query's own merge would change it.
    digest.MergeInput();
    const Pairs before = pairs(digest.impl().centroids());
    // NaN is neither below 0 nor above 1, so it does not get the NaN answer that 1.0001 gets. It
    // ends in an exception, and the lines after this one check that the digest is unchanged and
    // still usable.
    expectFailedCheck<std::runtime_error>([&] { digest.Quantile(kNaN); }, messages::kQuantileWalk);
    EXPECT_EQ(pairs(digest.impl().centroids()), before);
    EXPECT_EQ(digest.Quantile(0.5), 2.5);
}

TEST(TDigestCore, WeightsThatDoNotAddUpFailTheTotalCheck) {
    Core core(100);
    // This sets the total to 4, which overwriteList then leaves alone. The replaced list covers
    // ranks 0 to 3, its last centroid ranks 1 to 3 with its centre at 2. Rank 0.625 * 4 = 2.5 is
    // past that centre with no neighbour to the right, which is where the sum of the weights is
    // compared with the total.
    feed(core, {1, 2, 3, 4});
    overwriteList(core, {{1, 1}, {3, 2}});  // weights add up to 3, the total says 4
    // x = 2.5 lies right of the centre of the last centroid.
    expectFailedCheck<std::runtime_error>([&] { core.Quantile(0.625); },
                                          messages::kWeightsAddUp);
}

TEST(TDigestCore, ValueEqualToACentroidMeanGoesFirst) {
    Core core(100);
    feed(core, {2, 2, 2});
    // The three values become one centroid of weight 3, so the weight tells the old centroid from
    // the new value of weight 1. On equal means the new value is placed in front, and the total
    // goes from 3 to 4.
    overwriteList(core, {{2, 3}});
    feed(core, {2});
    EXPECT_EQ(pairs(core.centroids()), (Pairs{{2, 1}, {2, 3}}));
    EXPECT_EQ(core.total_weight(), 4.0);
}

TEST(TDigestBuffer, FullBufferIsMergedByTheNextAdd) {
    TDigest digest(100, 4);
    for (const double v : {4.0, 2.0, 3.0, 1.0}) digest.Add(v);
    // The fourth Add fills the buffer but does not merge: the values still stand in order of
    // arrival, and the core is untouched.
    EXPECT_EQ(digest.input(), (std::vector<double>{4, 2, 3, 1}));
    EXPECT_TRUE(digest.impl().centroids().empty());
    EXPECT_EQ(digest.impl().total_weight(), 0.0);
    // Buffered values count: the digest is not empty even though the core's total weight is still
    // 0.
    EXPECT_FALSE(digest.is_empty());

    // This Add finds the buffer full, merges the four waiting values and then stores its own, so 5
    // is not yet part of the core's total or extremes.
    digest.Add(5);
    EXPECT_EQ(digest.input(), (std::vector<double>{5}));
    // The buffer is emptied without giving up or growing its storage.
    EXPECT_EQ(digest.input().capacity(), 4u);
    EXPECT_EQ(pairs(digest.impl().centroids()), singles({1, 2, 3, 4}));
    EXPECT_EQ(digest.impl().total_weight(), 4.0);
    EXPECT_EQ(digest.impl().min(), 1.0);
    EXPECT_EQ(digest.impl().max(), 4.0);

    // The list before a merge stays behind as scratch.
    for (const double v : {6.0, 7.0, 8.0}) digest.Add(v);
    // The buffer now holds 5 to 8 and is full again. The next Add merges them, and the list saved
    // here, 1 to 4, must then be found in scratch.
    const Pairs beforeSecondMerge = pairs(digest.impl().centroids());
    digest.Add(9);
    EXPECT_EQ(pairs(digest.impl().scratch()), beforeSecondMerge);
    EXPECT_EQ(digest.impl().total_weight(), 8.0);
    EXPECT_EQ(digest.input(), (std::vector<double>{9}));
    EXPECT_FALSE(digest.is_empty());
}

TEST(TDigestBuffer, ZeroSizeBufferHoldsOneValue) {
    TDigest digest(100, 0);
    digest.Add(1);
    EXPECT_EQ(digest.input(), (std::vector<double>{1}));
    EXPECT_TRUE(digest.impl().centroids().empty());
    // One place is the least a buffer has, so from here on each Add first merges the value before
    // it. After three Adds the core's total is 2 and the value 3 is still waiting.
    digest.Add(2);
    EXPECT_EQ(digest.input(), (std::vector<double>{2}));
    EXPECT_EQ(pairs(digest.impl().centroids()), singles({1}));
    digest.Add(3);
    EXPECT_EQ(digest.input(), (std::vector<double>{3}));
    EXPECT_EQ(digest.impl().total_weight(), 2.0);
    EXPECT_EQ(digest.input().capacity(), 1u);
}

// Finite values in [-4, 4) (on a grid of nine points, many then equal to a centroid's mean)
// with NaN and infinities among them.
std::vector<double> mixedValues(std::size_t count, std::uint64_t seed, bool grid) {
    std::vector<double> values(count);
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < count; ++i) {
        // Unsigned arithmetic wraps modulo 2^64, so a seed gives the same sequence on every
        // platform. The state also advances at positions that receive NaN or an infinity.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The top 53 bits fit a double exactly, and scaling by 2^-53 puts them in [0, 1).
        const double unit = static_cast<double>(state >> 11) * 0x1.0p-53;
        const double infinite = std::numeric_limits<double>::infinity();
        // On the grid, unit * 8 is rounded to a whole number from 0 to 8, so the results are the
        // whole numbers -4 to 4. Off the grid, a unit of 0.5 gives 0.
        const double finite = grid ? std::round(unit * 8) - 4 : unit * 8 - 4;
        // The first matching test wins, so NaN takes precedence over both infinities. Index 1 is
        // the first positive infinity, index 3 the first negative one and index 5 the first NaN.
        values[i] = i % 97 == 5 ? kNaN : i % 89 == 3 ? -infinite : i % 83 == 1 ? infinite
                                                                               : finite;
    }
    return values;
}

// The same centroids, buffer, extremes and counts, to the bit.
void expectSameDigest(const TDigest& found, const TDigest& expected) {
    const TDigest::TDigestImpl& want = expected.impl();
    const TDigest::TDigestImpl& got = found.impl();
    // Ends the helper when the sizes differ, because the memcmp below reads as many centroids from
    // both lists as the expected one has.
    ASSERT_EQ(got.centroids().size(), want.centroids().size());
    EXPECT_EQ(std::memcmp(got.centroids().data(), want.centroids().data(),
                          want.centroids().size() * sizeof(Centroid)),
              0);
    // Compared with ==, which a NaN fails even against itself, so a NaN left in both buffers would
    // also be reported.
    EXPECT_EQ(found.input(), expected.input());
    EXPECT_EQ(got.total_weight(), want.total_weight());
    EXPECT_EQ(got.min(), want.min());
    EXPECT_EQ(got.max(), want.max());
    EXPECT_EQ(got.negative_infinities(), want.negative_infinities());
    EXPECT_EQ(got.positive_infinities(), want.positive_infinities());
}

// Values added a whole array at a time against a loop of Add, in one call or in pieces that
// end anywhere in a buffer.
struct AddValuesCase {
    std::size_t count;
    // Has to be above zero, or the loop over the pieces would not advance; the row without values
    // uses 1 as well.
    std::size_t piece;
    std::uint32_t bufferSize;
};

class AddValues : public ::testing::TestWithParam<AddValuesCase> {};

TEST_P(AddValues, SameDigestAsAddOneByOne) {
    const AddValuesCase c = GetParam();
    // The seed is mixed from the row's own numbers, so rows get different data while each row
    // stays repeatable.
    const std::vector<double> values =
        mixedValues(c.count, c.count * 7919 + c.piece * 31 + c.bufferSize, false);
    TDigest oneByOne(100, c.bufferSize);
    for (double value : values) oneByOne.Add(value);
    TDigest together(100, c.bufferSize);
    for (std::size_t at = 0; at < c.count; at += c.piece) {
        // The minimum cuts the last piece short: 4000 values in pieces of 777 make five full
        // pieces and one of 115.
        together.AddValues(values.data() + at, std::min(c.piece, c.count - at));
    }
    expectSameDigest(together, oneByOne);
}

// Pieces of 500 end exactly where a buffer of 500 does, pieces of 499 end one place earlier each
// time, and pieces of 7 fill a buffer over many calls. The single piece of 5000 crosses several
// buffers in one call, and a buffer of 1 merges at nearly each value.
INSTANTIATE_TEST_SUITE_P(Sizes, AddValues,
                         ::testing::Values(AddValuesCase{0, 1, 500}, AddValuesCase{5000, 5000, 500},
                                           AddValuesCase{5000, 500, 500},
                                           AddValuesCase{5000, 499, 500},
                                           AddValuesCase{5000, 7, 500},
                                           AddValuesCase{4000, 777, 100},
                                           AddValuesCase{60, 1, 1}));

// Two digests filled side by side against two loops of Add, whether their merges fall due
// together (equal sizes) or apart. Merges that fall due together go item by item, the others
// by runs, so this also holds the two merges to the same bits.
struct SideBySideCase {
    std::size_t firstCount;
    std::size_t secondCount;
    std::uint32_t bufferSize;
    // Defaults to false so that rows without ties can leave it out; true draws the finite values
    // from the nine-point grid.
    bool grid = false;
};

class SideBySide : public ::testing::TestWithParam<SideBySideCase> {};

TEST_P(SideBySide, SameDigestsAsAddOneByOne) {
    const SideBySideCase c = GetParam();
    const std::vector<double> values = mixedValues(
        c.firstCount + c.secondCount, c.firstCount * 7919 + c.secondCount * 31 + c.bufferSize,
        c.grid);
    // Both inputs lie in one array, the second right behind the first, so the two digests receive
    // different values.
    const double* second = values.data() + c.firstCount;
    TDigest oneByOne[2] = {TDigest(100, c.bufferSize), TDigest(100, c.bufferSize)};
    for (std::size_t i = 0; i < c.firstCount; ++i) oneByOne[0].Add(values[i]);
    for (std::size_t i = 0; i < c.secondCount; ++i) oneByOne[1].Add(second[i]);
    TDigest together[2] = {TDigest(100, c.bufferSize), TDigest(100, c.bufferSize)};
    TDigest::addSideBySide(together[0], values.data(), c.firstCount, together[1], second,
                           c.secondCount);
    for (int d = 0; d < 2; ++d) {
        // Names the digest, 0 or 1, in failures reported from inside the shared helper.
        SCOPED_TRACE(d);
        expectSameDigest(together[d], oneByOne[d]);
    }
}

// A count of 0 leaves one digest with nothing to do. With 5000 and 1234 values the second stops
// after two full buffers and 234 more, while the first goes on alone. The grid rows repeat equal
// sizes with many equal means, where the order of ties shows in the bits.
INSTANTIATE_TEST_SUITE_P(Sizes, SideBySide,
                         ::testing::Values(SideBySideCase{0, 0, 500}, SideBySideCase{3000, 0, 500},
                                           SideBySideCase{0, 3000, 500},
                                           SideBySideCase{5000, 5000, 500},
                                           SideBySideCase{5000, 1234, 500},
                                           SideBySideCase{777, 4000, 100},
                                           SideBySideCase{50, 60, 1},
                                           SideBySideCase{5000, 5000, 500, true},
                                           SideBySideCase{3000, 3000, 7, true}));

TEST(TDigestDump, WritesCentroidsThenExtremesAfterMergingTheBuffer) {
    const TDigest digest = digestOf(100, 1000, {1, 2, 3, 4});
    EXPECT_EQ(dumpOf(digest),
              "0: mean = 1, weight = 1\n1: mean = 2, weight = 1\n2: mean = 3, weight = 1\n"
              "3: mean = 4, weight = 1\nmin = 1, max = 4\n");
    // Dump merges the waiting values before it writes, even through a const digest; otherwise the
    // centroid lines would have been missing.
    EXPECT_TRUE(digest.input().empty());
}

TEST(TDigestDump, SixSignificantDigits) {
    // Given out of order: the dump lists centroids by ascending mean, so 1e-7 comes first, and
    // 123456789 is rounded to 1.23457e+08.
    const TDigest digest = digestOf(100, 1000, {0.1234567, 1e-7, 123456789});
    EXPECT_EQ(dumpOf(digest),
              "0: mean = 1e-07, weight = 1\n1: mean = 0.123457, weight = 1\n"
              "2: mean = 1.23457e+08, weight = 1\nmin = 1e-07, max = 1.23457e+08\n");
}

TEST(TDigestDump, EmptyDigestWritesOnlyTheExtremesLine) {
    const TDigest digest(100, 10);
    // The starting extremes are printed as they stand, with the minimum above the maximum.
    EXPECT_EQ(dumpOf(digest), "min = 1.79769e+308, max = -1.79769e+308\n");
}

TEST(TDigestReset, ReturnsToTheFreshStateKeepingDeltaAndCapacity) {
    TDigest digest = digestOf(50, 8, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0});
    // Ten values with a buffer of 8 need two merges, so centroids and scratch are both filled, and
    // the 42 added next puts something in the buffer. Reset then has each of the three to clear.
    digest.MergeInput();
    digest.Add(42);
    digest.Reset();
    EXPECT_TRUE(digest.is_empty());
    EXPECT_TRUE(digest.input().empty());
    EXPECT_EQ(digest.input().capacity(), 8u);
    EXPECT_TRUE(digest.impl().centroids().empty());
    EXPECT_TRUE(digest.impl().scratch().empty());
    EXPECT_EQ(digest.impl().total_weight(), 0.0);
    EXPECT_EQ(digest.impl().min(), kLargest);
    EXPECT_EQ(digest.impl().max(), -kLargest);
    EXPECT_EQ(digest.impl().delta(), 50u);
    EXPECT_TRUE(std::isnan(digest.Quantile(0.5)));

    for (const double v : {3.0, 1.0, 2.0}) digest.Add(v);
    // A reset digest must answer like a new one with the same parameters, so nothing from before
    // the reset may show in its quantiles.
    const TDigest fresh = digestOf(50, 8, {3, 1, 2});
    for (const double q : {0.0, 0.3, 0.5, 0.66, 0.67, 1.0}) {
        EXPECT_EQ(digest.Quantile(q), fresh.Quantile(q)) << q;
    }
}

// Copying takes an explicit clone(). An accidental copy by value does not compile.
static_assert(!std::is_copy_constructible_v<TDigest> && !std::is_copy_assignable_v<TDigest>);
static_assert(std::is_nothrow_move_constructible_v<TDigest> &&
              std::is_nothrow_move_assignable_v<TDigest>);
static_assert(!std::is_copy_constructible_v<NTDigest> && !std::is_copy_assignable_v<NTDigest>);
// The bank can be moved too, but unlike for a single digest the move is not required to be
// noexcept.
static_assert(std::is_move_constructible_v<NTDigest> && std::is_move_assignable_v<NTDigest>);

TEST(TDigestMove, StorageMovesAndTheMovedFromKeepsNone) {
    const std::vector<double> values = {5, 3, 9, 1, 7, 2};  // four merged, two buffered
    const TDigest reference = digestOf(100, 4, values);

    TDigest source = digestOf(100, 4, values);
    // The addresses of the buffer's storage and of the core are kept to show that a move hands
    // both over instead of copying them.
    const double* bufferStorage = source.input().data();
    const Core* core = &source.impl();
    TDigest moved(std::move(source));
    // The moved-from digest is left without storage. Besides looking at its capacity, the test
    // only assigns to it before using it again.
    EXPECT_EQ(source.input().capacity(), 0u);
    EXPECT_EQ(moved.input().data(), bufferStorage);
    EXPECT_EQ(&moved.impl(), core);
    EXPECT_EQ(moved.input(), (std::vector<double>{7, 2}));

    // The target has a value, delta and buffer size of its own. The assignment must replace all of
    // them, or its quantiles would differ from the reference.
    TDigest target = digestOf(10, 2, {99});
    target = std::move(moved);
    EXPECT_EQ(moved.input().capacity(), 0u);
    EXPECT_EQ(&target.impl(), core);
    for (const double q : {0.0, 0.2, 0.5, 0.8, 1.0}) {
        EXPECT_EQ(target.Quantile(q), reference.Quantile(q)) << q;
    }

    // A moved-from digest may be assigned to and then used again.
    source = TDigest(100, 4);
    source.Add(1.5);
    EXPECT_EQ(source.Quantile(0.5), 1.5);
}

TEST(TDigestCore, DigestFedNaNStillAnswers) {
    TDigest digest(100, 16);
    for (int i = 1; i <= 200; ++i) {
        digest.Add(i);
        // Adds 28 NaN among the 200 numbers, so several of the merges meet NaN in the buffer.
        if (i % 7 == 0) digest.Add(kNaN);
    }
    // Starts as NaN so that the finite check below also fails if the query did not assign an
    // answer.
    double median = kNaN;
    EXPECT_NO_THROW(median = digest.Quantile(0.5));
    EXPECT_TRUE(std::isfinite(median));
    EXPECT_EQ(digest.impl().min(), 1.0);
}

// ---------------------------------------------------------------------------------------------
// Merging digests

enum class MergeForm { One, List };

class MergeForms : public ::testing::TestWithParam<MergeForm> {};

TEST_P(MergeForms, OneToFourAbsorbsFiveToEight) {
    TDigest digest = digestOf(100, 500, {1, 2, 3, 4});
    TDigest other = digestOf(100, 500, {5, 6, 7, 8});
    if (GetParam() == MergeForm::One) {
        digest.Merge(other);
    } else {
        // An empty digest in the list takes no part.
        std::vector<TDigest> others;
        others.push_back(TDigest(100, 500));
        // A digest cannot be copied, so it is moved into the list and back out after the merge.
        // The checks at the end then read the same digest in both forms.
        others.push_back(std::move(other));
        digest.Merge(others);
        other = std::move(others[1]);
    }
    EXPECT_TRUE(digest.input().empty());
    EXPECT_EQ(pairs(digest.impl().centroids()), singles({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(digest.impl().total_weight(), 8.0);
    EXPECT_EQ(digest.impl().min(), 1.0);
    EXPECT_EQ(digest.impl().max(), 8.0);
    // The total is now 8, so q 0.25 is rank 2, the border between the values 2 and 3, which gives
    // 2.5. This holds only if both halves were merged into one ordered list.
    const std::pair<double, double> expected[] = {
        {0.0, 1}, {0.25, 2.5}, {0.5, 4.5}, {0.75, 6.5}, {1.0, 8}};
    for (const auto& [q, value] : expected) EXPECT_EQ(digest.Quantile(q), value) << "q " << q;

    // The absorbed digest keeps its values, now merged into its own core.
    EXPECT_TRUE(other.input().empty());
    EXPECT_EQ(pairs(other.impl().centroids()), singles({5, 6, 7, 8}));
    EXPECT_EQ(other.impl().total_weight(), 4.0);
}

INSTANTIATE_TEST_SUITE_P(BothForms, MergeForms,
                         ::testing::Values(MergeForm::One, MergeForm::List),
                         [](const ::testing::TestParamInfo<MergeForm>& info) {
                             // The text becomes part of the test's name, in place of a bare index.
                             return info.param == MergeForm::One ? "One" : "List";
                         });

TEST(TDigestMerge, DeltaTenHalvesReMergeUnderTheReceivingDelta) {
    TDigest low(10, 100);
    TDigest high(10, 100);
    for (int i = 1; i <= 10; ++i) {
        low.Add(i);
        high.Add(i + 10);
    }
    low.MergeInput();
    high.MergeInput();
    // Delta 10 is small enough to compress ten values: 2 and 3 become (2.5, 2), and 4, 5 and 6
    // become (5, 3).
    ASSERT_EQ(pairs(low.impl().centroids()),
              (Pairs{{1, 1}, {2.5, 2}, {5, 3}, {7.5, 2}, {9, 1}, {10, 1}}));
    ASSERT_EQ(pairs(high.impl().centroids()),
              (Pairs{{11, 1}, {12.5, 2}, {15, 3}, {17.5, 2}, {19, 1}, {20, 1}}));

    low.Merge(high);
    // Neighbours across the old border are joined: 9, 10, 11 and the pair at 12.5 add up to 55
    // over a weight of 5, which gives (11, 5).
    EXPECT_EQ(pairs(low.impl().centroids()),
              (Pairs{{1, 1}, {2.5, 2}, {6, 5}, {11, 5}, {16, 5}, {19, 1}, {20, 1}}));
    EXPECT_EQ(low.impl().total_weight(), 20.0);
    EXPECT_EQ(low.impl().min(), 1.0);
    EXPECT_EQ(low.impl().max(), 20.0);
    // Rank 10 lies between the centres of (6, 5) at rank 5.5 and of (11, 5) at rank 10.5. That is
    // 0.9 of the way, and 6 + 0.9 * 5 = 10.5.
    EXPECT_EQ(low.Quantile(0.5), 10.5);
}

TEST(TDigestMerge, DigestAbsorbingItselfVisitsEachCentroidTwice) {
    const Pairs doubled = {{1, 1}, {1, 1}, {2, 1}, {2, 1}, {3, 1}, {3, 1}, {4, 1}, {4, 1}};

    TDigest digest = digestOf(100, 1000, {1, 2, 3, 4});
    // The receiver is also the source, so its list must stay readable while the merged one is
    // built, and its total must be added once more: 4 + 4 = 8.
    digest.Merge(digest);
    EXPECT_EQ(pairs(digest.impl().centroids()), doubled);
    EXPECT_EQ(digest.impl().total_weight(), 8.0);
    EXPECT_EQ(digest.Quantile(0.25), 1.5);

    Core core(100);
    feed(core, {1, 2, 3, 4});
    // The core takes pointers to the others, so its own address may be among them; the result must
    // match the merge through the digest.
    core.Merge({&core});
    EXPECT_EQ(pairs(core.centroids()), doubled);
    EXPECT_EQ(core.total_weight(), 8.0);
}

TEST(TDigestMerge, EmptyDigestTakesTheOthersTotalsAndExtremes) {
    TDigest empty(100, 10);
    // The other digest still has both values in its buffer, so Merge has to bring them into its
    // core before reading its total and extremes.
    empty.Merge(digestOf(100, 10, {7, 5}));
    EXPECT_EQ(empty.impl().total_weight(), 2.0);
    EXPECT_EQ(empty.impl().min(), 5.0);
    EXPECT_EQ(empty.impl().max(), 7.0);
    EXPECT_EQ(pairs(empty.impl().centroids()), singles({5, 7}));
}

TEST(TDigestMerge, EmptyDigestAbsorbingAnEmptyOneStaysEmpty) {
    TDigest empty(100, 10);
    empty.Merge(TDigest(100, 10));
    EXPECT_TRUE(empty.is_empty());
    EXPECT_EQ(empty.impl().total_weight(), 0.0);
    // The extremes must keep their starting values, or values added later would be compared with a
    // limit that no value set.
    EXPECT_EQ(empty.impl().min(), kLargest);
    EXPECT_EQ(empty.impl().max(), -kLargest);
    EXPECT_TRUE(std::isnan(empty.Quantile(0.5)));
}

TEST(TDigestMerge, AbsorbingAnEmptyDigestChangesNoTotal) {
    TDigest digest = digestOf(100, 10, {3, 1, 2});
    // Merged first, so that the saved list holds the three values and any later difference comes
    // from absorbing the empty digest.
    digest.MergeInput();
    const Pairs before = pairs(digest.impl().centroids());
    digest.Merge(TDigest(100, 10));
    EXPECT_EQ(pairs(digest.impl().centroids()), before);
    EXPECT_EQ(digest.impl().total_weight(), 3.0);
    EXPECT_EQ(digest.impl().min(), 1.0);
    EXPECT_EQ(digest.impl().max(), 3.0);
}

TEST(TDigestMerge, NoOthersStillReMergesTheOwnListAndFlips) {
    // Ten single centroids that one pass under delta 10 would have compressed.
    Core core(10);
    feed(core, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    const Pairs ten = singles({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    overwriteList(core, ten);
    ASSERT_EQ(pairs(core.centroids()), ten);

    // Even with nothing to absorb, the pass runs over the core's own list and compresses it. The
    // uncompressed list moves to scratch, as after any other merge.
    core.Merge({});
    EXPECT_EQ(pairs(core.centroids()), (Pairs{{1, 1}, {2.5, 2}, {5, 3}, {7.5, 2}, {9, 1}, {10, 1}}));
    EXPECT_EQ(pairs(core.scratch()), ten);
    EXPECT_EQ(core.total_weight(), 10.0);

    TDigest digest = digestOf(100, 10, {1, 2});
    digest.MergeInput();
    digest.Merge(std::vector<TDigest>{});
    EXPECT_EQ(pairs(digest.impl().centroids()), singles({1, 2}));
    // Before this merge, scratch held the empty list from before the first one. Finding 1 and 2
    // there shows that a second pass took place.
    EXPECT_EQ(pairs(digest.impl().scratch()), singles({1, 2}));
}

TEST(TDigestMerge, EqualMeansAcrossListsFollowTheHeapOrder) {
    // Receiving list (1, 1), (2, 3); others (2, 1) and (2, 2). No centroid of this pass is
    // absorbed, so the merged list shows the order of the visits.
    Core receiving(100);
    // Feeding comes first because overwriteList does not touch the total. The values are chosen to
    // match the weights set afterwards, so the totals of 4, 1 and 2 add up to 7.
    feed(receiving, {1, 2, 2, 2});
    overwriteList(receiving, {{1, 1}, {2, 3}});
    Core single(100);
    feed(single, {2});
    Core pair(100);
    feed(pair, {2, 2});
    overwriteList(pair, {{2, 2}});

    receiving.Merge({&single, &pair});
    // The weights serve as labels: at mean 2 the centroids of the two other lists come before the
    // receiving list's own (2, 3).
    EXPECT_EQ(pairs(receiving.centroids()), (Pairs{{1, 1}, {2, 1}, {2, 2}, {2, 3}}));
    EXPECT_EQ(receiving.total_weight(), 7.0);
    // Merging reads the other cores and leaves their lists unchanged.
    EXPECT_EQ(pairs(single.centroids()), (Pairs{{2, 1}}));
    EXPECT_EQ(pairs(pair.centroids()), (Pairs{{2, 2}}));
}

TEST(TDigestMerge, EqualMeansFromFiveListsFollowTheHeapOrder) {
    // With delta 100000 no centroid of so small a pass absorbs another, so the merged list is
    // the visit order; the weights tell the lists apart. Five cursors make the queue sift a
    // hole past two children, where ties are settled towards the right child.
    const std::vector<Pairs> lists = {{{1, 1}, {2, 2}},
                                      {{1, 3}, {2, 4}},
                                      {{1, 5}},
                                      {{2, 6}},
                                      {{1, 7}, {1, 8}}};
    std::vector<Core> cores;
    cores.reserve(lists.size());
    for (const Pairs& list : lists) {
        cores.emplace_back(100000);
        std::vector<double> values;
        // Each mean is repeated as often as its weight says, so (2, 4) feeds four values of 2 and
        // the core's total agrees with the list that replaces them.
        for (const auto& [mean, weight] : list) values.insert(values.end(), weight, mean);
        feed(cores.back(), values);
        overwriteList(cores.back(), list);
    }
    cores[0].Merge({&cores[1], &cores[2], &cores[3], &cores[4]});
    // Means still ascend, and the weights show how ties are settled. Within one list the order is
    // kept: (1, 8) comes after (1, 7).
    EXPECT_EQ(pairs(cores[0].centroids()),
              (Pairs{{1, 1}, {1, 5}, {1, 7}, {1, 3}, {1, 8}, {2, 2}, {2, 6}, {2, 4}}));
    EXPECT_EQ(cores[0].total_weight(), 36.0);
}

// ---------------------------------------------------------------------------------------------
// Digest bank

TEST(NTDigest, EveryDigestIsMadeWithTheSameParameters) {
    // A delta of 5 is raised to 10 here too, and the buffer size of 0 is passed on to the digests
    // as given.
    NTDigest bank(3, 5, 0);
    ASSERT_EQ(bank.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(bank.digest(i).impl().delta(), 10u);
        EXPECT_TRUE(bank.digest(i).is_empty());
    }
    HandMadeArrow records("g", std::vector<double>{2.5, 0.5});
    bank.add_arrow(1, records.arrayAddress(), records.schemaAddress());
    // A zero-size buffer grows to hold one value.
    EXPECT_EQ(bank.digest(1).input(), (std::vector<double>{0.5}));
    // The second value found the one-place buffer full, so 2.5 is in the core while 0.5 is still
    // waiting. The queries below merge it.
    EXPECT_EQ(bank.digest(1).impl().total_weight(), 1.0);
    EXPECT_TRUE(bank.digest(0).is_empty());
    EXPECT_TRUE(bank.digest(2).is_empty());
    // After a successful import both records have been released once, the array before the schema.
    EXPECT_EQ(records.releases, (Strings{"array", "schema"}));
    EXPECT_EQ(bank.Quantile(1, 0.0), 0.5);
    EXPECT_EQ(bank.Quantile(1, 1.0), 2.5);
}

TEST(NTDigest, NegativeCountFromPythonIsRefusedBeforeAllocating) {
    // The cast turns -3 into 4294967293, which has to be refused by the count check instead of
    // being used as a size.
    expectFailedCheck<std::invalid_argument>(
        [] { NTDigest bank(static_cast<std::uint32_t>(-3), 100, 500); }, messages::kDigestCount);
}

TEST(NTDigest, IndexOutsideTheBankIsRefusedBeforeImport) {
    NTDigest bank(2, 100, 10);
    HandMadeArrow records("g", std::vector<double>{1, 2});
    const RecordSnapshot before(records);
    const CheckText& refusal = messages::kDigestIndex;
    // Index 2 is the first one outside a bank of two.
    expectFailedCheck<std::out_of_range>(
        [&] { bank.add_arrow(2, records.arrayAddress(), records.schemaAddress()); }, refusal);
    // The zero addresses point at no record, so the index has to be checked before either of them
    // is read.
    expectFailedCheck<std::out_of_range>([&] { bank.add_arrow(0xffffffffu, 0, 0); }, refusal);
    expectFailedCheck<std::out_of_range>([&] { bank.Quantile(2, 0.5); }, refusal);
    // A refused call leaves the records exactly as they were and still owned by the caller, who
    // has to release them.
    EXPECT_TRUE(before.matches(records));
    EXPECT_EQ(records.releases, Strings{});
    EXPECT_TRUE(bank.digest(0).is_empty());
    EXPECT_TRUE(bank.digest(1).is_empty());
}

TEST(NTDigest, BooleanArrayIsRefusedAndStaysLive) {
    NTDigest bank(1, 100, 10);
    HandMadeArrow records("b", std::vector<std::uint8_t>{0x03});
    expectFailedCheck<std::invalid_argument>(
        [&] { bank.add_arrow(0, records.arrayAddress(), records.schemaAddress()); },
        messages::kBooleanArray);
    EXPECT_TRUE(bank.digest(0).is_empty());
    EXPECT_EQ(records.releases, Strings{});
    // In the Arrow C data interface a null release callback marks a released structure, so a
    // non-null one shows that the array is still live.
    EXPECT_NE(records.array.release, nullptr);
}

struct SizeCase {
    // Used as the test's name suffix, so it has to be unique among the rows and made of letters
    // and digits.
    const char* name;
    std::uint32_t bankSize;
    std::size_t arrays;
    std::size_t schemas;
    CheckText refusal;
};

class BatchSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(BatchSizes, MismatchIsReportedBeforeAnyImport) {
    const SizeCase& c = GetParam();
    NTDigest bank(c.bankSize, 100, 10);
    HandMadeArrow records("g", std::vector<double>{1, 2, 3});
    // One record's address fills every entry. That works only because the call is refused before
    // any import; otherwise the same record would be released several times.
    const std::vector<std::uint64_t> arrays(c.arrays, records.arrayAddress());
    const std::vector<std::uint64_t> schemas(c.schemas, records.schemaAddress());
    expectFailedCheck<std::invalid_argument>([&] { bank.batch_add_arrow(arrays, schemas); },
                                             c.refusal);
    EXPECT_EQ(records.releases, Strings{});
    for (std::size_t i = 0; i < bank.size(); ++i) EXPECT_TRUE(bank.digest(i).is_empty());
}

using messages::kBatchBankDiffers;
using messages::kBatchListsDiffer;

// The second row breaks both rules, with lists of 2 and 3 for a bank of 4, and fixes which is
// reported: the lists are compared with each other before either is compared with the bank.
INSTANTIATE_TEST_SUITE_P(
    Checks, BatchSizes,
    ::testing::Values(SizeCase{"ListsDiffer", 2, 2, 1, kBatchListsDiffer},
                      SizeCase{"BothMismatchesListsFirst", 4, 2, 3, kBatchListsDiffer},
                      SizeCase{"TooFewForTheBank", 4, 3, 3, kBatchBankDiffers},
                      SizeCase{"EmptyBankGivenOne", 0, 1, 1, kBatchBankDiffers}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

TEST(NTDigest, EmptyBankAcceptsEmptyLists) {
    NTDigest bank(0, 100, 10);
    ::testing::internal::CaptureStderr();
    // Nothing to import is a valid batch: lists and bank agree on size 0, so no check fails and no
    // report is written.
    EXPECT_NO_THROW(bank.batch_add_arrow({}, {}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(NTDigest, BatchFillsAndReleasesEveryReadablePositionAndKeepsTheRefusedOneLive) {
    NTDigest bank(4, 100, 3);
    const std::vector<double> doubles = {4.5, -1, 8, 2, 2, 9.25, 0};
    const std::vector<std::int32_t> ints = {7, -3, 12, 5, 5};
    const std::vector<std::uint16_t> halves = {0x3c00, 0xc000, 0x7bff};
    HandMadeArrow first("g", doubles);
    HandMadeArrow refused("i", ints);
    // The third record holds the same integers without this count, so the claimed null is the only
    // reason for the refusal.
    refused.array.null_count = 1;
    HandMadeArrow third("i", ints);
    HandMadeArrow fourth("e", halves);
    const RecordSnapshot refusedBefore(refused);

    // The exception reaches the caller only after the remaining positions have been handled: the
    // third and fourth records, behind the refused one, are imported and released as well.
    expectFailedCheck<std::invalid_argument>(
        [&] {
            bank.batch_add_arrow(
                {first.arrayAddress(), refused.arrayAddress(), third.arrayAddress(),
                 fourth.arrayAddress()},
                {first.schemaAddress(), refused.schemaAddress(), third.schemaAddress(),
                 fourth.schemaAddress()});
        },
        messages::kNulls);

    EXPECT_EQ(first.releases, (Strings{"array", "schema"}));
    EXPECT_EQ(third.releases, (Strings{"array", "schema"}));
    EXPECT_EQ(fourth.releases, (Strings{"array", "schema"}));
    EXPECT_EQ(refused.releases, Strings{});
    EXPECT_TRUE(refusedBefore.matches(refused));

    // Each filled digest equals a standalone digest given the same values in the same order.
    const TDigest standaloneFirst = digestOf(100, 3, doubles);
    const TDigest standaloneThird = digestOf(100, 3, {7, -3, 12, 5, 5});
    // The three half-precision bit patterns above, written out as the numbers they must be read
    // as.
    const TDigest standaloneFourth = digestOf(100, 3, {1, -2, 65504});
    for (const double q : {0.0, 0.1, 0.35, 0.5, 0.8, 1.0}) {
        EXPECT_EQ(bank.Quantile(0, q), standaloneFirst.Quantile(q)) << q;
        EXPECT_EQ(bank.Quantile(2, q), standaloneThird.Quantile(q)) << q;
        EXPECT_EQ(bank.Quantile(3, q), standaloneFourth.Quantile(q)) << q;
    }
    // The refused record's digest takes no value at all, not even from the positions that are not
    // null.
    EXPECT_TRUE(bank.digest(1).is_empty());
}

}  // namespace
}  // namespace vadar

TEST(TDigestClone, GoesOnAsTheOriginalAndApart) {
    // A buffer of 7 leaves two of the hundred values unmerged at the time of cloning, so the clone
    // has both a filled core and a filled buffer to reproduce.
    vadar::TDigest original(25, 7);
    for (int i = 0; i < 100; ++i) original.Add(static_cast<double>((i * 37) % 101));
    vadar::TDigest copy = original.clone();
    ASSERT_EQ(copy.input(), original.input());  // the unmerged buffer travels too
    // The same values go to both, so any difference in buffer, centroids or parameters would show
    // up in the merges that follow.
    for (int i = 0; i < 50; ++i) {
        original.Add(i * 0.5);
        copy.Add(i * 0.5);
    }
    for (double q : {0.0, 0.01, 0.3, 0.5, 0.99, 1.0}) {
        EXPECT_EQ(copy.Quantile(q), original.Quantile(q)) << q;
    }
    // Only the clone receives this value. The original's maximum stays 100, the largest value from
    // the first loop, which shows that the two share no storage.
    copy.Add(1e9);
    EXPECT_EQ(original.Quantile(1.0), 100.0);
}
