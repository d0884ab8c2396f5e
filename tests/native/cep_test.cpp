#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "cep.h"
#include "interrupt.h"
#include "support.h"

namespace vadar {
namespace {

using Lists = std::vector<Positions>;

// ---------------------------------------------------------------------------------------------
// Tuple search for one start

struct TupleCase {
    const char* name;
    // Entry i limits the step from list i to list i + 1, so n bounds go with n + 1 lists.
    std::vector<std::uint32_t> bounds;
    Lists windows;
    // One inner list per tuple, unlike the sparse cases, whose results are stored by column.
    Lists expected;
};

class FindTuples : public ::testing::TestWithParam<TupleCase> {};

TEST_P(FindTuples, EnumeratesInListOrder) {
    const TupleCase& c = GetParam();
    const CEP cep(c.bounds);
    Lists tuples;
    cep.findTuples(c.windows, tuples);
    EXPECT_EQ(tuples, c.expected);
}

// Order comes from the lists, depth first, and nothing is sorted or merged. In
// ListOrderNotValueOrder, start 0 accepts 1, 0 and 1 again. Each goes on to 5 and 2, then 5
// accepts 6 but refuses the smaller 3, and 2 accepts 3 but refuses 6, which exceeds 2 + 1. That
// makes six tuples, two of them repeated because 1 is listed twice.
INSTANTIATE_TEST_SUITE_P(
    Examples, FindTuples,
    ::testing::Values(
        TupleCase{"EveryCombinationWithinBounds",
                  {2, 3},
                  {{1}, {2, 3}, {4, 5}},
                  {{1, 2, 4}, {1, 2, 5}, {1, 3, 4}, {1, 3, 5}}},
        TupleCase{"EqualPositionIsAccepted", {0, 0}, {{4}, {4}, {4}}, {{4, 4, 4}}},
        TupleCase{"SmallerPositionIsRefused", {5, 5}, {{1}, {0, 2}, {1, 3}}, {{1, 2, 3}}},
        TupleCase{"DuplicatesStay", {5, 5}, {{1}, {2, 2}, {3}}, {{1, 2, 3}, {1, 2, 3}}},
        TupleCase{"OnlyTheFirstStartCounts", {5}, {{1, 9}, {2}}, {{1, 2}}},
        TupleCase{"ListOrderNotValueOrder",
                  {1, 10, 1},
                  {{0}, {1, 0, 1}, {5, 2}, {6, 3}},
                  {{0, 1, 5, 6},
                   {0, 1, 2, 3},
                   {0, 0, 5, 6},
                   {0, 0, 2, 3},
                   {0, 1, 5, 6},
                   {0, 1, 2, 3}}},
        TupleCase{"BeyondTheBoundIsRefused", {2}, {{10}, {9, 13, 12, 11}}, {{10, 12}, {10, 11}}},
        TupleCase{"EmptyLaterListYieldsNothing", {5, 5}, {{1}, {2, 3}, {}}, {}},
        TupleCase{"NoEntryAcceptsAnything", {1, 1}, {{1}, {2}, {9}}, {}}),
    [](const ::testing::TestParamInfo<TupleCase>& info) { return info.param.name; });

TEST(FindTuples, AppendsAfterExistingTuples) {
    const CEP cep({2, 3});
    Lists tuples = {{7, 7, 7}};
    cep.findTuples({{1}, {2, 3}, {4, 5}}, tuples);
    EXPECT_EQ(tuples, (Lists{{7, 7, 7}, {1, 2, 4}, {1, 2, 5}, {1, 3, 4}, {1, 3, 5}}));

    // A search that finds nothing leaves the list as it was.
    cep.findTuples({{1}, {}, {4}}, tuples);
    // Still the one earlier tuple plus the four found above: the empty middle list ends the search
    // before a partial tuple can be stored.
    EXPECT_EQ(tuples.size(), 5u);
}

// ---------------------------------------------------------------------------------------------
// Sparse search over a source array

struct SparseCase {
    const char* name;
    std::vector<std::uint32_t> bounds;
    Positions source;
    Lists conditions;
    // Column i holds the positions taken from list i; reading the same index across all columns
    // gives one tuple.
    Lists expectedColumns;
};

// Keys equal to their positions make the key window and the position bound agree, so such cases
// test the positions alone.
Positions iota(std::size_t n) {
    Positions keys(n);
    std::iota(keys.begin(), keys.end(), std::uint64_t{0});
    return keys;
}

class SparseFind : public ::testing::TestWithParam<SparseCase> {};

// Chooses the vector sweep or the scalar one for the life of the object.
class SweepChoice {
public:
    explicit SweepChoice(bool vector) { setVectorSweep(vector); }
    ~SweepChoice() { setVectorSweep(true); }
    SweepChoice(const SweepChoice&) = delete;
    SweepChoice& operator=(const SweepChoice&) = delete;
};

TEST_P(SparseFind, FindsEveryTupleColumnByColumn) {
    const SparseCase& c = GetParam();
    const CEP cep(c.bounds);
    for (const bool vector : {true, false}) {
        const SweepChoice choice(vector);
        Lists columns(cep.tuple_size());
        cep.sparseFind(c.source.data(), c.conditions, columns);
        EXPECT_EQ(columns, c.expectedColumns) << (vector ? "vector sweep" : "scalar sweep");
    }
}

// Serves as the largest possible key and, further down, as a result limit too high to cut anything
// off.
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

// KeyWindowExcludesWhatPositionsAllow tells the two limits apart. Start 0 has key 10 and bound 15,
// so keys up to 25 count: positions 1 and 2 (key 20) pass, while position 4 is near enough but has
// key 45. Start 3 has key 30 and reaches 45, so it takes position 4 and not 5. In
// KeysNearTheTopOfTheRange, kTop - 4 plus 5 would wrap to 0, so the edge has to stay at kTop for
// position 3 to be found.
INSTANTIATE_TEST_SUITE_P(
    Examples, SparseFind,
    ::testing::Values(
        SparseCase{"KeysEqualPositions",
                   {2, 3},
                   iota(10),
                   {{1, 4}, {2, 3, 5, 6}, {4, 5, 9}},
                   {{1, 1, 1, 1, 4, 4}, {2, 2, 3, 3, 5, 6}, {4, 5, 4, 5, 5, 9}}},
        SparseCase{"KeyWindowExcludesWhatPositionsAllow",
                   {15},
                   {10, 20, 20, 30, 45, 50},
                   {{0, 3}, {1, 2, 4, 5}},
                   {{0, 0, 3}, {1, 2, 4}}},
        SparseCase{"ExhaustedListEndsTheSearch",
                   {5},
                   iota(13),
                   {{0, 3, 12}, {2, 4}},
                   {{0, 0, 3}, {2, 4, 4}}},
        SparseCase{"EmptyWindowSkipsOneStart",
                   {1, 1},
                   iota(9),
                   {{0, 5}, {6, 7}, {7, 8}},
                   {{5}, {6}, {7}}},
        SparseCase{"ZeroBounds",
                   {0, 0},
                   iota(7),
                   {{3, 5}, {3, 4, 5}, {3, 5, 6}},
                   {{3, 5}, {3, 5}, {3, 5}}},
        // The key window's upper edge stops at the largest key instead of wrapping to a small
        // one, which would leave every window near the top of the range empty.
        SparseCase{"KeysNearTheTopOfTheRange",
                   {5, 5},
                   {kTop - 4, kTop - 2, kTop - 1, kTop},
                   {{0}, {1, 2}, {3}},
                   {{0, 0}, {1, 2}, {3, 3}}},
        SparseCase{"ConditionListsBeyondTheStepsAreIgnored",
                   {2},
                   iota(6),
                   {{0}, {1, 2, 3}, {99}},
                   {{0, 0}, {1, 2}}}),
    [](const ::testing::TestParamInfo<SparseCase>& info) { return info.param.name; });

TEST(SparseFind, AppendsAfterExistingColumns) {
    const CEP cep({0, 0});
    Lists columns = {{9}, {9}, {9}};
    // The temporary key array lives until the end of this statement, which is just long enough for
    // the call that reads it.
    cep.sparseFind(iota(7).data(), {{3, 5}, {3, 4, 5}, {3, 5, 6}}, columns);
    EXPECT_EQ(columns, (Lists{{9, 3, 5}, {9, 3, 5}, {9, 3, 5}}));
}

// Key windows far longer than the keys the search reads ahead at a time (some thousands), over
// lists long enough to be read ahead many times: with every key equal, each window is a whole
// list and the tuples are those within the bounds, in list order.
TEST(SparseFind, WindowsLongerThanTheKeysReadAheadAreWhole) {
    constexpr std::uint64_t kRows = 60000;
    // One key for all rows: the key window never excludes anything, and the position bounds alone
    // decide.
    const Positions source(kRows, 7);
    Positions everyOther;
    for (std::uint64_t p = 0; p < kRows; p += 2) everyOther.push_back(p);
    // Start 0 is listed twice to check that duplicates survive, 20001 lies well inside the lists,
    // and kRows - 2 sits where the followers run out.
    const Lists conditions = {{0, 0, 20001, kRows - 2}, iota(kRows), everyOther};
    const CEP cep({1, 2});
    Lists columns(3);
    cep.sparseFind(source.data(), conditions, columns);

    // The expected tuples come from a plain triple loop over the lists, with the same inclusive
    // bounds and in the same order as the search.
    Lists expected(3);
    for (const std::uint64_t p0 : conditions[0]) {
        for (const std::uint64_t p1 : conditions[1]) {
            if (p1 < p0 || p1 > p0 + 1) continue;
            for (const std::uint64_t p2 : conditions[2]) {
                if (p2 < p1 || p2 > p1 + 2) continue;
                expected[0].push_back(p0);
                expected[1].push_back(p1);
                expected[2].push_back(p2);
            }
        }
    }
    // Start 0 gives (0,0), (0,2) and (1,2) as followers, so 3 tuples, and 6 as it is listed twice.
    // Start 20001 gives 3 more, and 59998 gives only (59998, 59998), since 60000 is past the end:
    // 10 in all. The check keeps the comparison below from passing on two empty results.
    ASSERT_EQ(expected[0].size(), 10u);
    EXPECT_EQ(columns, expected);
}

// ---------------------------------------------------------------------------------------------
// The vector sweep against the scalar one

enum class Keys { Positions, Repeated, Random, NearTop };

struct SweepCase {
    const char* name;
    std::vector<std::uint32_t> bounds;
    Keys keys;
    double density;
    double startDensity;  // of list 0: lower, the edges of the later lists jump ahead
    std::uint64_t rows;
};

class Sweeps : public ::testing::TestWithParam<SweepCase> {};

// Ascending lists over keys that ascend, repeat (windows and edges far past the sixteen keys
// the vector sweep compares at a time), go up and down about a rising line, or reach the top of
// the key range (saturated upper edges); short lists end within sixteen entries. Both sweeps
// must give the same tuples in the same order.
TEST_P(Sweeps, VectorSweepGivesTheScalarTuples) {
    const SweepCase& c = GetParam();
    std::mt19937_64 random(7);
    Positions source(c.rows);
    for (std::uint64_t p = 0; p < c.rows; ++p) {
        switch (c.keys) {
            case Keys::Positions: source[p] = p; break;
            case Keys::Repeated: source[p] = p / 24; break;
            case Keys::Random: source[p] = p + random() % 64; break;
            case Keys::NearTop: source[p] = kTop - c.rows + p; break;
        }
    }
    std::uniform_real_distribution<double> uniform;
    Lists conditions(c.bounds.size() + 1);
    for (std::size_t k = 0; k < conditions.size(); ++k) {
        Positions& list = conditions[k];
        const double density = k == 0 ? c.startDensity : c.density;
        for (std::uint64_t p = 0; p < c.rows; ++p) {
            if (uniform(random) < density) list.push_back(p);
        }
        if (list.empty()) list.push_back(c.rows - 1);
    }
    const CEP cep(c.bounds);
    Lists vector(cep.tuple_size());
    Lists scalar(cep.tuple_size());
    {
        const SweepChoice choice(true);
        cep.sparseFind(source.data(), conditions, vector);
    }
    {
        const SweepChoice choice(false);
        cep.sparseFind(source.data(), conditions, scalar);
    }
    EXPECT_GT(scalar[0].size(), 0u);
    EXPECT_EQ(vector, scalar);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Sweeps,
    ::testing::Values(
        SweepCase{"PositionsTwoSteps", {16}, Keys::Positions, 0.1, 0.1, 200000},
        SweepCase{"PositionsThreeSteps", {16, 16}, Keys::Positions, 0.1, 0.1, 200000},
        SweepCase{"PositionsFourSteps", {5, 0, 9}, Keys::Positions, 0.5, 0.5, 50000},
        SweepCase{"DenseLongWindows", {40, 3}, Keys::Positions, 0.9, 0.9, 4000},
        SweepCase{"EdgesFarAhead", {30, 30}, Keys::Positions, 0.5, 0.005, 200000},
        SweepCase{"RepeatedKeys", {1, 30}, Keys::Repeated, 0.5, 0.5, 20000},
        SweepCase{"RandomKeys", {50, 50}, Keys::Random, 0.05, 0.05, 20000},
        SweepCase{"NearTheTop", {300, 4000000000u}, Keys::NearTop, 0.05, 0.05, 2000},
        SweepCase{"ShortLists", {3, 3}, Keys::Positions, 0.3, 0.3, 40}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Positions as wide as the source is long

// A source of `length` keys mapped without reserving memory: only the pages written or read
// are ever backed, so sources longer than 2^32 keys cost a few pages.
class SparseSource {
public:
    // The records are filled in even when the mapping fails, so a caller has to ask mapped()
    // before anything reads or writes keys.
    explicit SparseSource(std::uint64_t length)
        : bytes_(length * sizeof(std::uint64_t)),
          memory_(mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {
        // No validity bitmap, which agrees with the null count of 0 left by the zeroed record.
        buffers_[0] = nullptr;
        buffers_[1] = memory_;
        array = ArrowArray{};
        array.length = static_cast<int64_t>(length);
        array.n_buffers = 2;
        array.buffers = buffers_;
        // Does nothing, because the destructor unmaps the memory, but must not be null: a null
        // release marks a record as already released.
        array.release = [](ArrowArray*) {};
        schema = ArrowSchema{};
        schema.format = "L";
        schema.release = [](ArrowSchema*) {};
    }
    ~SparseSource() {
        if (mapped()) munmap(memory_, bytes_);
    }
    // A copy would unmap the same memory twice, and its array would still point at the buffer
    // table of the original.
    SparseSource(const SparseSource&) = delete;
    SparseSource& operator=(const SparseSource&) = delete;

    // mmap signals failure with MAP_FAILED, which is not a null pointer.
    bool mapped() const { return memory_ != MAP_FAILED; }
    // Keys equal to positions at the given positions.
    void keysAt(const std::vector<std::uint64_t>& positions) {
        // Only these keys are written; the rest of the anonymous mapping reads as 0.
        for (std::uint64_t p : positions) static_cast<std::uint64_t*>(memory_)[p] = p;
    }

    ArrowArray array;
    ArrowSchema schema;

private:
    // Declared before memory_, since members are initialised in this order and the mmap call needs
    // the size.
    std::size_t bytes_;
    void* memory_;
    const void* buffers_[2];
};

constexpr std::uint64_t kTwoTo32 = std::uint64_t{1} << 32;

struct WideCase {
    const char* name;
    std::uint64_t sourceLength;
    std::uint64_t base;  // the lists' positions lie just above it
};

class WidePositions : public ::testing::TestWithParam<WideCase> {};

TEST_P(WidePositions, KeepEveryBitOfTheRowPositions) {
    const WideCase& c = GetParam();
    SparseSource source(c.sourceLength);
    if (!source.mapped()) GTEST_SKIP() << "no address space for a sparse source";
    const std::uint64_t b = c.base;
    // With bounds 2 and 3, b + 1 reaches both b + 2 and b + 3, and each of those reaches b + 4, so
    // two tuples are expected.
    const Lists lists = {{b + 1}, {b + 2, b + 3}, {b + 4}};
    for (const Positions& list : lists) source.keysAt(list);
    // Held by pointer so that a record stays at its address while the vector grows; the integers
    // collected below refer to it.
    std::vector<std::unique_ptr<testing_support::HandMadeArrow>> conditions;
    // The source comes first in both lists, followed by the condition lists in step order.
    std::vector<std::uint64_t> arrays{reinterpret_cast<std::uint64_t>(&source.array)};
    std::vector<std::uint64_t> schemas{reinterpret_cast<std::uint64_t>(&source.schema)};
    for (const Positions& list : lists) {
        conditions.push_back(std::make_unique<testing_support::HandMadeArrow>("L", list));
        arrays.push_back(conditions.back()->arrayAddress());
        schemas.push_back(conditions.back()->schemaAddress());
    }

    std::vector<std::uint64_t> rows;
    // The search reports how many tuples it has and writes into the memory returned here: three
    // columns one after another, each `count` long.
    CEP({2, 3}).searchArrowInto(arrays, schemas, [&](std::size_t count) {
        rows.assign(3 * count, 0);
        return rows.data();
    });
    EXPECT_EQ(rows, (std::vector<std::uint64_t>{b + 1, b + 1, b + 2, b + 3, b + 4, b + 4}));
}

// The first case ends at row 2^32 - 2, just below the limit of 32 bits. The second uses rows 2^32
// + 9 to 2^32 + 12, which would come out as 9 to 12 if the upper bits were lost.
INSTANTIATE_TEST_SUITE_P(
    SourceLengths, WidePositions,
    ::testing::Values(WideCase{"AllBelow2To32", kTwoTo32, kTwoTo32 - 6},
                      WideCase{"Beyond2To32", kTwoTo32 + 64, kTwoTo32 + 8}),
    [](const ::testing::TestParamInfo<WideCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// An interrupt during the search

struct Interrupted {};

// Installs a poll that always asks the call to stop, for the life of the object.
class StopEveryPoll {
public:
    StopEveryPoll() { setInterruptPoll([] { throw Interrupted{}; }); }
    // Without this the poll would stay installed and stop every later search that polls.
    ~StopEveryPoll() { setInterruptPoll(nullptr); }
    StopEveryPoll(const StopEveryPoll&) = delete;
    StopEveryPoll& operator=(const StopEveryPoll&) = delete;
};

// Records of a search with far more than kElementsPerPoll tuples: every row starts tuples and
// each is followed by the next 16 rows.
struct LongSearch {
    static constexpr std::size_t kRows = 4 * kElementsPerPoll;
    testing_support::HandMadeArrow source{"L", iota(kRows)};
    testing_support::HandMadeArrow starts{"L", iota(kRows)};
    testing_support::HandMadeArrow follows{"L", iota(kRows)};
    // Declared after the three records, because their addresses are read while this member is
    // initialised. Copying the struct would leave the addresses pointing at the original.
    std::vector<std::uint64_t> arrays{source.arrayAddress(), starts.arrayAddress(),
                                      follows.arrayAddress()};
    std::vector<std::uint64_t> schemas{source.schemaAddress(), starts.schemaAddress(),
                                       follows.schemaAddress()};
};

struct InterruptCase {
    const char* name;
    // Runs one search; sets `allocated` if it asked for memory for its result.
    std::function<void(const CEP&, LongSearch&, bool& allocated)> search;
};

class InterruptedSearch : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptedSearch, EndsWithThePollsExceptionAndDeliversNothing) {
    LongSearch records;
    // One bound means two lists. A start pairs with its own row and the next 16, so up to 17
    // tuples each, fewer near the end.
    const CEP cep({16});
    bool allocated = false;
    {
        // The inner block ends the poll's life before the search is run again below.
        const StopEveryPoll stop;
        EXPECT_THROW(GetParam().search(cep, records, allocated), Interrupted);
    }
    // The exception has to arrive before any result memory is requested, so an interrupted caller
    // has nothing to discard.
    EXPECT_FALSE(allocated);
    // Without the poll the same search runs to its end.
    GetParam().search(cep, records, allocated);
}

std::uint64_t* allocateRows(std::vector<std::uint64_t>& rows, bool& allocated, std::size_t n) {
    allocated = true;
    // Two columns of n rows, as a bound list of one entry makes tuples of two positions.
    rows.assign(2 * n, 0);
    return rows.data();
}

INSTANTIATE_TEST_SUITE_P(
    Searches, InterruptedSearch,
    ::testing::Values(
        InterruptCase{"SearchArrowInto",
                      [](const CEP& cep, LongSearch& r, bool& allocated) {
                          std::vector<std::uint64_t> rows;
                          cep.searchArrowInto(r.arrays, r.schemas, [&](std::size_t n) {
                              return allocateRows(rows, allocated, n);
                          });
                      }},
        InterruptCase{"SearchArrowFirst",
                      [](const CEP& cep, LongSearch& r, bool& allocated) {
                          std::vector<std::uint64_t> rows;
                          // The limit kTop lets the whole search run, so the poll is what ends it
                          // and not the count.
                          cep.searchArrowFirst(r.arrays, r.schemas, kTop,
                                               [&](std::size_t n) {
                                                   return allocateRows(rows, allocated, n);
                                               });
                      }},
        InterruptCase{"CountArrow",
                      [](const CEP& cep, LongSearch& r, bool& /*allocated*/) {
                          cep.countArrow(r.arrays, r.schemas, kTop);
                      }},
        InterruptCase{"DoArrowBatch",
                      [](const CEP& cep, LongSearch& r, bool& /*allocated*/) {
                          cep.do_arrow_batch(r.arrays, r.schemas);
                      }}),
    [](const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vadar
