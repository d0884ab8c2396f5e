#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "interrupt.h"
#include "sequences.h"

namespace vadar {
namespace {

using Tuples = std::vector<std::vector<std::uint64_t>>;  // one tuple per entry

// A search's data, owned.
struct Events {
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> partitions;  // empty: one partition
    std::vector<std::vector<std::uint8_t>> steps;
    std::vector<std::uint64_t> within;
    std::uint64_t totalWithin = std::numeric_limits<std::uint64_t>::max();

    SequenceInput input(std::size_t threads) const {
        SequenceInput in;
        in.keys = keys.data();
        in.partitions = partitions.empty() ? nullptr : partitions.data();
        in.rows = keys.size();
        for (const auto& mask : steps) in.steps.push_back(mask.data());
        in.within = within;
        in.totalWithin = totalWithin;
        in.threads = threads;
        return in;
    }
};

bool after(const Events& e, std::uint64_t i, std::uint64_t j) {
    return e.keys[j] > e.keys[i] || (e.keys[j] == e.keys[i] && j > i);
}

// Every tuple by nested loops over all rows, in lexicographic order of rows.
void extendModel(const Events& e, std::vector<std::uint64_t>& tuple, Tuples& out) {
    const std::size_t k = tuple.size();
    if (k == e.steps.size()) {
        out.push_back(tuple);
        return;
    }
    for (std::uint64_t r = 0; r < e.keys.size(); ++r) {
        if (!e.steps[k][r]) continue;
        if (k > 0) {
            const std::uint64_t prev = tuple[k - 1];
            if (!e.partitions.empty() && e.partitions[r] != e.partitions[tuple[0]]) continue;
            if (!after(e, prev, r) || e.keys[r] - e.keys[prev] > e.within[k - 1]) continue;
            if (e.keys[r] - e.keys[tuple[0]] > e.totalWithin) continue;
        }
        tuple.push_back(r);
        extendModel(e, tuple, out);
        tuple.pop_back();
    }
}

Tuples model(const Events& e) {
    Tuples out;
    std::vector<std::uint64_t> tuple;
    extendModel(e, tuple, out);
    return out;
}

Tuples search(const Events& e, std::size_t threads, std::uint64_t limit = ~std::uint64_t{0}) {
    std::vector<std::uint64_t> memory;
    std::size_t n = 0;
    findSequences(e.input(threads), limit, ~std::uint64_t{0}, [&](std::size_t count) {
        n = count;
        memory.resize(count * e.steps.size());
        return memory.data();
    });
    Tuples out(n, std::vector<std::uint64_t>(e.steps.size()));
    for (std::size_t t = 0; t < n; ++t) {
        for (std::size_t k = 0; k < e.steps.size(); ++k) out[t][k] = memory[k * n + t];
    }
    return out;
}

Events randomEvents(std::mt19937_64& random, bool sortedKeys) {
    Events e;
    const std::size_t rows = random() % 60;
    const std::size_t steps = 1 + random() % 4;
    const std::uint64_t partitions = random() % 4;
    const std::uint64_t base = random() % 3 == 0 ? std::numeric_limits<std::uint64_t>::max() - 40
                                                 : random() % 1000;
    for (std::size_t r = 0; r < rows; ++r) e.keys.push_back(base + random() % 40);
    if (sortedKeys) std::sort(e.keys.begin(), e.keys.end());
    if (partitions > 0) {
        // Spread values exercise the grouping by sorting as well as by counting.
        const std::uint64_t spread = random() % 2 ? 1 : std::uint64_t{1} << 40;
        for (std::size_t r = 0; r < rows; ++r) e.partitions.push_back(random() % partitions * spread);
    }
    const unsigned density = 2 + random() % 4;
    e.steps.assign(steps, std::vector<std::uint8_t>(rows));
    for (auto& mask : e.steps) {
        for (auto& bit : mask) bit = random() % density == 0;
    }
    for (std::size_t k = 1; k < steps; ++k) e.within.push_back(random() % 12);
    if (steps > 1 && random() % 3 == 0) e.within.back() = std::numeric_limits<std::uint64_t>::max();
    if (random() % 3 == 0) e.totalWithin = random() % 16;
    return e;
}

TEST(Sequences, MatchTheModelAtEveryThreadCountAndLimit) {
    std::mt19937_64 random(7);
    for (int round = 0; round < 600; ++round) {
        const Events e = randomEvents(random, round % 2 == 0);
        const Tuples expected = model(e);
        // Two threads split the rows in halves; more cut them into slices where the keys
        // rise across partitions (here from any size on), else split the partitions as well.
        for (std::size_t threads : {1, 2, 3, 4, 7}) {
            for (std::size_t slicedFrom : {std::size_t{1} << 16, std::size_t{1}}) {
                setSlicedCountRows(slicedFrom);
                const SequenceCount counted = countSequences(e.input(threads));
                setSlicedCountRows(std::size_t{1} << 16);
                ASSERT_FALSE(counted.overflow);
                ASSERT_EQ(counted.tuples, expected.size())
                    << "round " << round << " threads " << threads << " slices from "
                    << slicedFrom;
            }
        }
        for (std::size_t threads : {1, 2, 3}) {
            ASSERT_EQ(search(e, threads), expected) << "round " << round << " threads " << threads;
        }
        const std::uint64_t limit = expected.empty() ? 0 : random() % expected.size();
        const Tuples first(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(limit));
        ASSERT_EQ(search(e, 2, limit), first) << "round " << round;
    }
}

// Every tuple by a search of each partition's rows in key order, each step's rows looked up
// from the previous key: quick enough for many thousand rows, where extendModel is not.
Tuples windowModel(const Events& e) {
    std::vector<std::vector<std::uint64_t>> byPartition;
    for (std::uint64_t r = 0; r < e.keys.size(); ++r) {
        const std::uint64_t p = e.partitions.empty() ? 0 : e.partitions[r];
        if (byPartition.size() <= p) byPartition.resize(p + 1);
        byPartition[p].push_back(r);
    }
    Tuples out;
    std::vector<std::uint64_t> tuple;
    for (auto& rows : byPartition) {
        std::sort(rows.begin(), rows.end(), [&](std::uint64_t a, std::uint64_t b) {
            return e.keys[a] != e.keys[b] ? e.keys[a] < e.keys[b] : a < b;
        });
        const auto extend = [&](const auto& self, std::size_t from) -> void {
            const std::size_t k = tuple.size();
            if (k == e.steps.size()) {
                out.push_back(tuple);
                return;
            }
            for (std::size_t i = from; i < rows.size(); ++i) {
                const std::uint64_t r = rows[i];
                if (k > 0) {
                    if (e.keys[r] - e.keys[tuple[k - 1]] > e.within[k - 1]) break;
                    if (e.keys[r] - e.keys[tuple[0]] > e.totalWithin) break;
                }
                if (!e.steps[k][r]) continue;
                tuple.push_back(r);
                self(self, i + 1);
                tuple.pop_back();
            }
        };
        extend(extend, 0);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Hundreds of thousands of tuples over forty partitions, so that the output is written in
// blocks of ranks on every thread; keys fall within every seventh partition, whose starts are
// not in row order and whose tuples need sorting.
TEST(Sequences, LargeSearchesMatchTheModelAtEveryThreadCountAndLimit) {
    std::mt19937_64 random(11);
    Events e;
    const std::size_t rows = 24000;
    for (std::size_t r = 0; r < rows; ++r) {
        e.keys.push_back(r / 2);  // pairs of equal keys
        e.partitions.push_back(random() % 40);
    }
    std::vector<std::size_t> shuffled;
    for (std::size_t r = 0; r < rows; ++r) {
        if (e.partitions[r] % 7 == 0) shuffled.push_back(r);
    }
    for (std::size_t i = shuffled.size(); i > 1; --i) {
        std::swap(e.keys[shuffled[i - 1]], e.keys[shuffled[random() % i]]);
    }
    e.steps.assign(3, std::vector<std::uint8_t>(rows));
    for (auto& mask : e.steps) {
        for (auto& bit : mask) bit = random() % 3 == 0;
    }
    e.within = {500, 400};
    for (std::uint64_t total : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{700}}) {
        e.totalWithin = total;
        const Tuples expected = windowModel(e);
        ASSERT_GT(expected.size(), 200000u);
        for (std::size_t threads : {1, 2, 3}) {
            EXPECT_EQ(countSequences(e.input(threads)).tuples, expected.size());
            ASSERT_TRUE(search(e, threads) == expected) << "threads " << threads;
            const std::uint64_t limit = random() % expected.size();
            const Tuples first(expected.begin(),
                               expected.begin() + static_cast<std::ptrdiff_t>(limit));
            ASSERT_TRUE(search(e, threads, limit) == first) << "threads " << threads;
        }
    }
}

// Keys that rise in every partition, one step a row: counted in one walk over the rows, whose
// windows fill and grow many times over, in bursts of equal keys as well as spread.
TEST(Sequences, CountsInOneWalkWhereWindowsGrow) {
    for (std::uint64_t burst : {1, 40}) {
        std::mt19937_64 random(burst);
        Events e;
        const std::size_t rows = 20000;
        e.steps.assign(3, std::vector<std::uint8_t>(rows));
        for (std::size_t r = 0; r < rows; ++r) {
            e.keys.push_back(r / burst);
            e.partitions.push_back(random() % 5);
            const std::size_t step = random() % 4;
            if (step < 3) e.steps[step][r] = 1;
        }
        e.within = {120 / burst + 1, 80 / burst};
        const std::size_t expected = windowModel(e).size();
        ASSERT_GT(expected, 20000u);
        for (std::size_t threads : {1, 2, 3}) {
            EXPECT_EQ(countSequences(e.input(threads)).tuples, expected)
                << "burst " << burst << " threads " << threads;
        }
    }
}

// Keys in order across the partitions, partition values met in no order over a range wider
// than the first guess: the sums per value are widened down and up while rows wait in the
// windows. One and two steps before and after a widening, cut into slices or not.
TEST(Sequences, CountsInKeyOrderWherePartitionValuesWidenBothWays) {
    std::mt19937_64 random(5);
    for (std::size_t steps : {2, 3}) {
        Events e;
        const std::size_t rows = 30000;
        e.steps.assign(steps, std::vector<std::uint8_t>(rows));
        for (std::size_t r = 0; r < rows; ++r) {
            e.keys.push_back(r / 3);
            // Values near the first one at first, then further below and above it.
            const std::uint64_t spread = r < rows / 3 ? 20 : 2000;
            e.partitions.push_back(50000 + random() % spread - (r < rows / 3 ? 0 : spread / 2));
            for (auto& mask : e.steps) mask[r] = random() % 3 == 0;
        }
        e.within.assign(steps - 1, 400);
        const std::size_t expected = windowModel(e).size();
        ASSERT_GT(expected, 1000u);
        for (std::size_t threads : {1, 3, 7}) {
            for (std::size_t slicedFrom : {std::size_t{1} << 16, std::size_t{1000}}) {
                setSlicedCountRows(slicedFrom);
                EXPECT_EQ(countSequences(e.input(threads)).tuples, expected)
                    << steps << " steps, " << threads << " threads, slices from " << slicedFrom;
                setSlicedCountRows(std::size_t{1} << 16);
            }
        }
    }
}

// Partition values that rise with the rows (sessions numbered as they start), so that each
// slice of the rows meets its own few: the buckets numbered from the step rows as the rows are
// counted, each slice's counts from its first value on, or, where the slices' values together
// are too many for that, numbered from every row first. Also just below the largest value.
TEST(Sequences, BuildsTheTuplesWherePartitionValuesRiseWithTheRows) {
    constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
    std::mt19937_64 random(13);
    const std::size_t rows = 40000;
    for (const auto& valueOf : std::vector<std::function<std::uint64_t(std::size_t)>>{
             [](std::size_t r) { return r / 40; }, [](std::size_t r) { return 7 + r / 4; },
             [](std::size_t r) { return kLargest - r / 40; }}) {
        Events e;
        e.steps.assign(3, std::vector<std::uint8_t>(rows));
        for (std::size_t r = 0; r < rows; ++r) {
            e.keys.push_back(r);
            e.partitions.push_back(valueOf(r));
            e.steps[random() % 3][r] = 1;
        }
        e.within = {6, 6};
        Events numbered = e;  // the model takes partition values for places
        const std::uint64_t least =
            *std::min_element(e.partitions.begin(), e.partitions.end());
        for (std::uint64_t& value : numbered.partitions) value -= least;
        const Tuples expected = windowModel(numbered);
        ASSERT_GT(expected.size(), 1000u);
        for (std::size_t threads : {1, 3}) {
            EXPECT_EQ(search(e, threads), expected) << "from " << valueOf(0) << ", " << threads
                                                    << " threads";
        }
    }
}

// Partition values just below the largest, met in blocks that widen the sums down, then up to
// the largest, then down again: a range of sums held past the largest value wrapped round,
// and the last widening took it for a narrow one and copied it into fewer sums.
TEST(Sequences, CountsInKeyOrderWherePartitionValuesReachTheLargest) {
    constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
    std::mt19937_64 random(9);
    Events e;
    const std::size_t block = 4096;  // the rows a walk lists at once
    for (std::uint64_t value : {kLargest - 1000, kLargest - 1100, kLargest, kLargest - 1300,
                                kLargest - 1300, kLargest}) {
        for (std::size_t r = 0; r < block; ++r) e.partitions.push_back(value);
    }
    const std::size_t rows = e.partitions.size();
    e.steps.assign(3, std::vector<std::uint8_t>(rows));
    for (std::size_t r = 0; r < rows; ++r) {
        e.keys.push_back(r);
        e.steps[random() % 3][r] = 1;
    }
    e.within = {3, 3};
    Events numbered = e;  // the model takes partition values for places
    for (std::uint64_t& value : numbered.partitions) value -= kLargest - 2000;
    const std::size_t expected = windowModel(numbered).size();
    ASSERT_GT(expected, 1000u);
    for (std::size_t threads : {1, 2}) {
        EXPECT_EQ(countSequences(e.input(threads)).tuples, expected) << threads << " threads";
    }
}

// A thread's range whose first rows satisfy no step: its walk starts within the reach of its
// first step row, before the range. Here a tuple reaches over such rows, those the second
// thread's range starts with.
TEST(Sequences, CountsATupleThatReachesOverASliceWithoutSteps) {
    Events e;
    // Two threads, the second's range from row 1.5M: long enough for it to start there before
    // the first has walked so far.
    const std::size_t rows = 3000000;
    for (std::size_t r = 0; r < rows; ++r) e.keys.push_back(r);
    e.steps.assign(2, std::vector<std::uint8_t>(rows));
    e.steps[0][1499000] = 1;
    e.steps[1][2000500] = 1;  // past rows 1.5M to 2M, which satisfy no step
    e.within = {600000};
    for (int repeat = 0; repeat < 10; ++repeat) {
        EXPECT_EQ(countSequences(e.input(2)).tuples, 1u) << repeat;
    }
}

// Keys that rise within each half of the rows but fall from the first half to the second:
// the halves counted apart must not be joined as if in order.
TEST(Sequences, CountsKeysThatFallBetweenTheHalves) {
    Events e;
    e.keys = {5, 6, 7, 8, 1, 2, 3, 4};
    e.partitions = {0, 1, 0, 1, 0, 1, 0, 1};
    e.steps = {{1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, {0, 1, 1, 1, 1, 1, 1, 1}};
    e.within = {3, 3};
    const std::size_t expected = model(e).size();
    ASSERT_GT(expected, 0u);
    for (std::size_t threads : {1, 2, 3}) {
        EXPECT_EQ(countSequences(e.input(threads)).tuples, expected) << "threads " << threads;
    }
}

TEST(Sequences, RefusesAboveMaxTuplesWithoutAllocating) {
    Events e;
    e.keys = {1, 2, 3, 4};
    e.steps = {{1, 1, 1, 1}, {1, 1, 1, 1}};
    e.within = {10};
    bool allocated = false;
    const SequenceCount found = findSequences(e.input(1), ~std::uint64_t{0}, 5,
                                              [&](std::size_t) -> std::uint64_t* {
                                                  allocated = true;
                                                  return nullptr;
                                              });
    EXPECT_EQ(found.tuples, 6u);
    EXPECT_FALSE(allocated);
}

// With a total bound every start walks its tuples: a search asked for a few, or guarded by a
// maximum, stops counting once it has that many, and the tuples it builds are still the first.
TEST(Sequences, ATotalBoundStopsCountingOnceEnoughAreFound) {
    Events e;
    const std::size_t rows = 400;
    for (std::size_t r = 0; r < rows; ++r) e.keys.push_back(r);
    e.steps.assign(3, std::vector<std::uint8_t>(rows, 1));
    e.within = {50, 50};
    e.totalWithin = 80;
    const SequenceCount all = countSequences(e.input(1));
    ASSERT_FALSE(all.stopped);
    ASSERT_GT(all.tuples, 100000u);
    const Tuples full = search(e, 1);
    ASSERT_EQ(full.size(), all.tuples);
    for (std::size_t threads : {1, 2, 3}) {
        const SequenceCount some = countSequences(e.input(threads), 10);
        EXPECT_TRUE(some.stopped);
        EXPECT_GE(some.tuples, 10u);
        EXPECT_LT(some.tuples, all.tuples / 10);
        for (std::uint64_t limit : {0, 1, 7, 5000}) {
            const Tuples first(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(limit));
            EXPECT_EQ(search(e, threads, limit), first) << limit << " at " << threads;
        }
        bool allocated = false;
        const SequenceCount guarded = findSequences(
            e.input(threads), ~std::uint64_t{0}, 100, [&](std::size_t) -> std::uint64_t* {
                allocated = true;
                return nullptr;
            });
        EXPECT_FALSE(allocated);
        EXPECT_TRUE(guarded.stopped);
        EXPECT_GT(guarded.tuples, 100u);
        EXPECT_LT(guarded.tuples, all.tuples / 10);
    }
}

TEST(Sequences, CountsPastTheWordAsOverflow) {
    // 64 steps over 2^10 rows with unbounded gaps: C(1024, 64) tuples.
    Events e;
    e.keys.assign(1024, 0);
    e.steps.assign(64, std::vector<std::uint8_t>(1024, 1));
    e.within.assign(63, std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(countSequences(e.input(2)).overflow);
}

// Millions of rows against the one walk of a single thread. Three or more threads count by
// slices of the rows where the step rows' keys rise across all partitions; where they fall
// from one partition's row to another's (all the time, or once, far past a start that reaches
// the rows there), or the bounds reach further than a slice is long, they deal the rows to
// groups of partitions in rounds instead. A run of rows without steps lies across a cut or
// inside a slice.
TEST(Sequences, CountsEqualOnOneThreadBySlicesOrByRowsDealtToGroups) {
    enum class Layout {
        InOrder,
        FallingAcrossPartitions,
        FallingOnceFarAhead,
        ReachingPastASlice,
        RunWithoutSteps
    };
    std::mt19937_64 random(11);
    const std::size_t rows = 2500000;
    for (std::size_t partitions : {1, 700}) {
        for (Layout layout : {Layout::InOrder, Layout::FallingAcrossPartitions,
                              Layout::FallingOnceFarAhead, Layout::ReachingPastASlice,
                              Layout::RunWithoutSteps}) {
            if (layout == Layout::FallingAcrossPartitions && partitions == 1) continue;
            Events e;
            e.keys.resize(rows);
            e.partitions.resize(rows);
            e.steps.assign(3, std::vector<std::uint8_t>(rows));
            std::uint64_t key = 0;
            for (std::size_t r = 0; r < rows; ++r) {
                key += random() % 4;
                e.partitions[r] = random() % partitions;
                // Each partition's keys rise, offset by its number: rows of the partitions
                // fall behind one another all the time.
                e.keys[r] = key + (layout == Layout::FallingAcrossPartitions
                                       ? 1000 * e.partitions[r] : 0);
                for (auto& mask : e.steps) mask[r] = random() % 10 == 0;
            }
            if (layout == Layout::FallingOnceFarAhead) {
                // A partition of its own: a start in the first slice, then, half the rows
                // later, the two rows that end its tuple, their keys fallen far behind their
                // neighbours'.
                const std::size_t start = rows / 10;
                const std::size_t later = rows * 6 / 10;
                for (std::size_t k = 0; k < 3; ++k) {
                    const std::size_t row = k == 0 ? start : later + k - 1;
                    e.partitions[row] = partitions;
                    e.keys[row] = e.keys[start] + k;
                    for (std::size_t j = 0; j < 3; ++j) e.steps[j][row] = j == k ? 1 : 0;
                }
            }
            if (layout == Layout::RunWithoutSteps) {
                for (auto& mask : e.steps) {
                    std::fill(mask.begin() + rows / 3, mask.begin() + rows / 3 + rows / 40, 0);
                }
            }
            e.within = layout == Layout::ReachingPastASlice
                           ? std::vector<std::uint64_t>{1000000, 1000000}
                           : std::vector<std::uint64_t>{40 * partitions, 25 * partitions};
            const SequenceCount one = countSequences(e.input(1));
            ASSERT_GT(one.tuples, 0U);
            for (std::size_t threads : {2, 4, 7}) {
                EXPECT_EQ(countSequences(e.input(threads)).tuples, one.tuples)
                    << partitions << " partitions, layout " << static_cast<int>(layout) << ", "
                    << threads << " threads";
            }
        }
    }
}

struct Interrupted {};

// A poll that throws from its `throwAt`-th call on; how many calls it had.
int pollsLeft = 0;
void pollCountingDown() {
    if (--pollsLeft < 0) throw Interrupted{};
}

Events longEvents() {
    // Every row in every step, keys one apart, four partitions of consecutive rows: nine
    // tuples per start, enough for a few polls in every phase.
    Events e;
    const std::size_t rows = 1 << 17;
    for (std::size_t r = 0; r < rows; ++r) e.keys.push_back(r);
    for (std::size_t r = 0; r < rows; ++r) e.partitions.push_back(r / (rows / 4));
    e.steps.assign(3, std::vector<std::uint8_t>(rows, 1));
    e.within = {3, 3};
    return e;
}

TEST(Sequences, AnInterruptStopsEveryPhaseAndComesOutOfTheCall) {
    const Events e = longEvents();
    for (std::size_t threads : {1, 2, 6}) {
        for (bool bounded : {false, true}) {
            Events run = e;
            std::vector<std::uint64_t> room;
            if (bounded) run.totalWithin = 4;
            // Count the polls of a whole search, then interrupt at every one of them in turn
            // (sampled): whichever phase is running, the call throws and nothing is handed out.
            setInterruptPoll(pollCountingDown);
            pollsLeft = 1 << 30;
            const auto intoRoom = [&room](std::size_t count) {
                room.resize(count * 3);
                return room.data();
            };
            findSequences(run.input(threads), ~std::uint64_t{0}, ~std::uint64_t{0}, intoRoom);
            const int polls = (1 << 30) - pollsLeft;
            pollsLeft = 1 << 30;
            const std::uint64_t all = countSequences(run.input(threads)).tuples;
            const int countPolls = (1 << 30) - pollsLeft;
            // On two threads or more the count's threads take its slices of rows in turn, so
            // the calling thread's share of the polls varies from call to call: past its first
            // poll, a count may poll fewer times than the interrupt's turn, and then returns
            // all its tuples. Otherwise a poll or more in each block of the walk.
            const bool slices = threads >= 2 && !bounded;
            ASSERT_GE(countPolls, slices ? 1 : 3);
            for (int at = 0; at < polls; at += std::max(1, polls / 8)) {
                pollsLeft = at;
                EXPECT_THROW(findSequences(run.input(threads), ~std::uint64_t{0},
                                           ~std::uint64_t{0},
                                           intoRoom),
                             Interrupted)
                    << "threads " << threads << " poll " << at;
                pollsLeft = at;
                if (at >= countPolls) continue;
                try {
                    const SequenceCount counted = countSequences(run.input(threads));
                    EXPECT_TRUE(slices && at > 0) << "count, threads " << threads << " poll " << at;
                    EXPECT_EQ(counted.tuples, all);
                } catch (const Interrupted&) {
                }
            }
            setInterruptPoll(nullptr);
        }
    }
}

}  // namespace
}  // namespace vadar
