/*
 * Groups rows by a key column and checks the groups, the ranks of the keys and the quantiles per
 * group at several thread counts, none of which may change the answer. Records are built in
 * memory, read into a KeyColumn and a NumberColumn, and passed to groupRows, rankKeys,
 * combineKeyRanks or quantilesByGroup. Small cases carry results written out by hand. Large
 * generated ones are compared bit for bit with one separate digest per key, fed in row order. The
 * last test lists the inputs that must be refused, with their messages.
 */
#include "groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "column_records.h"
#include "support.h"

namespace vadar {
namespace {

using testing_support::addressesOf;
using testing_support::ColumnRecord;
using testing_support::expectFailedCheck;
using Records = std::vector<std::unique_ptr<ColumnRecord>>;
using Texts = std::vector<std::optional<std::string>>;
template <typename T>
using Maybe = std::vector<std::optional<T>>;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes ownership of one or two chunks; a null `b` means a single chunk. The vector is filled by
// push_back because a braced list would have to copy its elements, which a unique_ptr does not
// allow.
Records records(std::unique_ptr<ColumnRecord> a, std::unique_ptr<ColumnRecord> b = nullptr) {
    Records chunks;
    chunks.push_back(std::move(a));
    if (b) chunks.push_back(std::move(b));
    return chunks;
}

// The raw pointers only borrow: the records stay owned by `chunks`, so the same case can be read
// again for each thread count.
KeyColumn keyColumnOf(const Records& chunks) {
    std::vector<const ColumnRecord*> raw;
    for (const auto& chunk : chunks) raw.push_back(chunk.get());
    const auto addresses = addressesOf(raw);
    return readKeyColumn(addresses.arrays, addresses.schemas);
}

NumberColumn numberColumnOf(const Records& chunks) {
    std::vector<const ColumnRecord*> raw;
    for (const auto& chunk : chunks) raw.push_back(chunk.get());
    const auto addresses = addressesOf(raw);
    return readNumberColumn(addresses.arrays, addresses.schemas);
}

// Writes any kind of key as text, so that one expected type serves all cases. Integer keys are
// held as unsigned 64-bit words, and a signed -3, held as 2^64 - 3, must be cast back before
// printing.
std::string keyOf(const Groups& groups, std::size_t g) {
    switch (groups.kind) {
        case KeyKind::Signed: return std::to_string(static_cast<std::int64_t>(groups.integerKeys[g]));
        case KeyKind::Unsigned: return std::to_string(groups.integerKeys[g]);
        case KeyKind::String: break;
    }
    // Key g spans the bytes from its own offset up to the next one, so there is one offset more
    // than there are keys. Bytes "aabb" with offsets 0, 0, 1, 3, 4 are the keys "", "a", "ab" and
    // "b".
    return groups.keyBytes.substr(groups.keyOffsets[g], groups.keyOffsets[g + 1] - groups.keyOffsets[g]);
}

// Each group as its key and its values, in the order the groups came.
using Described = std::vector<std::pair<std::string, std::vector<double>>>;

// The values of all groups lie in one array; group g owns the half-open range from starts[g] to
// starts[g + 1]. With no groups neither array is touched.
Described describe(const Groups& groups) {
    Described described;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        described.emplace_back(keyOf(groups, g),
                               std::vector<double>(groups.values.get() + groups.starts[g],
                                                   groups.values.get() + groups.starts[g + 1]));
    }
    return described;
}

// The expected groups are compared with ==, so a NaN among a case's values could never match; the
// larger test further down covers NaN by comparing bits.
struct GroupingCase {
    const char* name;
    Records keys;
    Records values;
    Described expected;
};

Records plainValues(const Maybe<double>& values, std::int64_t offset = 0) {
    return records(ColumnRecord::numbers<double>("g", values, offset));
}

std::vector<GroupingCase> groupingCases() {
    std::vector<GroupingCase> cases;
    // Each value is its row's number counted from 1, so an expected list such as {2, 5} reads
    // directly as the rows of that group.
    const Maybe<double> six = {1, 2, 3, 4, 5, 6};
    cases.push_back({"signed keys ascending by value, negative ones first, rows in order",
                     records(ColumnRecord::numbers<std::int64_t>("l", {5, -3, 5, 0, -3, 5})),
                     plainValues(six),
                     {{"-3", {2, 5}}, {"0", {4}}, {"5", {1, 3, 6}}}});
    // Row 2 has a value but no key, and is dropped. Key 7 has rows 1, 3 and 6, of which row 3 is
    // null, leaving 1 and 6. Key 8 has just a null value and so forms no group.
    cases.push_back({"null keys form no group, null values count nowhere, an all-null group is none",
                     records(ColumnRecord::numbers<std::int32_t>("i", {7, std::nullopt, 7, 9, 8, 7})),
                     plainValues({1, 2, std::nullopt, 4, std::nullopt, 6}),
                     {{"7", {1, 6}}, {"9", {4}}}});
    // Compared as signed numbers, 2^63 and 2^64 - 1 would be negative and come before 0; the
    // expected order holds only for an unsigned comparison.
    cases.push_back({"unsigned keys above the signed range, hashed for their span",
                     records(ColumnRecord::numbers<std::uint64_t>(
                         "L", {std::uint64_t{1} << 63, 3, std::numeric_limits<std::uint64_t>::max(),
                               3, std::uint64_t{1} << 63, 0})),
                     plainValues(six),
                     {{"0", {6}},
                      {"3", {2, 4}},
                      {"9223372036854775808", {1, 5}},
                      {"18446744073709551615", {3}}}});
    // The distance from the smallest key to the largest is 2^63 + 4000000000000, more than a
    // signed 64-bit integer can hold. Sorted by their unsigned words, the negative keys would come
    // last instead of first.
    cases.push_back({"wide signed keys go through the hash table and still sort by value",
                     records(ColumnRecord::numbers<std::int64_t>(
                         "l", {4000000000000, -9, std::numeric_limits<std::int64_t>::min(),
                               4000000000000, -9, 12})),
                     plainValues(six),
                     {{"-9223372036854775808", {3}},
                      {"-9", {2, 5}},
                      {"12", {6}},
                      {"4000000000000", {1, 4}}}});
    // The two columns start at different bits, 3 and 5, so the validity of a key and of its value
    // cannot be read from the same position. Row 2 lacks its key and row 3 its value.
    cases.push_back({"narrow keys with offsets off the byte grid in both columns",
                     records(ColumnRecord::numbers<std::int8_t>("c", {2, std::nullopt, 1, 2, 1, 2}, 3)),
                     plainValues({1, 2, std::nullopt, 4, 5, 6}, 5),
                     {{"1", {5}}, {"2", {1, 4, 6}}}});
    // An empty string and a null both have no bytes; only the validity bit tells row 2, which
    // forms the group "", from row 3, which forms none.
    cases.push_back({"strings by their bytes, empty string and null apart",
                     records(ColumnRecord::strings("u", Texts{"b", "", std::nullopt, "a", "b", "ab"}, 11)),
                     plainValues(six),
                     {{"", {2}}, {"a", {4}}, {"ab", {6}}, {"b", {1, 5}}}});
    // Rows count on through the chunks: the second chunk's first "x" is row 3 and joins row 1 in
    // one group.
    cases.push_back({"large strings and string views across chunks are one key column",
                     records(ColumnRecord::strings("U", Texts{"x", "a longer key than twelve"}),
                             ColumnRecord::strings("U", Texts{"x", std::nullopt, "a longer key than twelve", "x"})),
                     plainValues(six),
                     {{"a longer key than twelve", {2, 5}}, {"x", {1, 3, 6}}}});
    // A string view keeps up to 12 bytes in the view itself and points into a data buffer for
    // longer ones, so "short" and the 31-byte key are read in different ways.
    cases.push_back({"string views inline and in a data buffer",
                     records(ColumnRecord::stringViews(
                         Texts{"short", "a key of more than twelve bytes", "short", std::nullopt,
                               "a key of more than twelve bytes", "tiny"})),
                     plainValues(six),
                     {{"a key of more than twelve bytes", {2, 5}}, {"short", {1, 3}}, {"tiny", {6}}}});
    // The same index means different keys in the two chunks: 1 is "q" in the first and "r" in the
    // second. Row 5 has index 0, again "q", and so joins row 2. Row 6 points at a null entry and
    // counts as a null key.
    cases.push_back({"dictionaries grouped by their entries, even when the chunks' differ",
                     records(ColumnRecord::dictionary<std::int32_t>(
                                 "i", {0, 1, std::nullopt}, ColumnRecord::strings("u", Texts{"p", "q"})),
                             ColumnRecord::dictionary<std::int8_t>(
                                 "c", {1, 0, 2}, ColumnRecord::strings("u", Texts{"q", "r", std::nullopt}))),
                     plainValues(six),
                     {{"p", {1}}, {"q", {2, 5}}, {"r", {4}}}});
    // Groups follow the values of the entries, not their places in the dictionary: the entries are
    // -4, 8, 3 but the groups come as -4, 3, 8. Indices 9 and -1 drop rows 5 and 6.
    cases.push_back({"a dictionary of integers by value, an index out of range as a null",
                     records(ColumnRecord::dictionary<std::int16_t>(
                         "s", {2, 0, 1, 0, 9, -1}, ColumnRecord::numbers<std::int64_t>("l", {-4, 8, 3}))),
                     plainValues(six),
                     {{"-4", {2, 4}}, {"3", {1}}, {"8", {3}}}});
    // Both chunks share one unit and zone, and the keys come back as the stored integers, so -3
    // sorts before 5 and 19000.
    cases.push_back({"zoned timestamps by the integers they are stored as",
                     records(ColumnRecord::numbers<std::int64_t>("tsn:Europe/Paris", {19000, -3}),
                             ColumnRecord::numbers<std::int64_t>("tsn:Europe/Paris", {19000, -3, std::nullopt, 5})),
                     plainValues(six),
                     {{"-3", {2, 4}}, {"5", {6}}, {"19000", {1, 3}}}});
    cases.push_back({"dates likewise",
                     records(ColumnRecord::numbers<std::int32_t>("tdD", {19000, -3, 19000}),
                             ColumnRecord::numbers<std::int32_t>("tdD", {-3, std::nullopt, 5})),
                     plainValues(six),
                     {{"-3", {2, 4}}, {"5", {6}}, {"19000", {1, 3}}}});
    cases.push_back({"durations likewise",
                     records(ColumnRecord::numbers<std::int64_t>("tDu", {2, 1, 2})),
                     plainValues({1, 2, 3}),
                     {{"1", {2}}, {"2", {1, 3}}}});
    // The keys break after row 2 and the values after row 3, so row 3 pairs a key from the second
    // key chunk with a value from the first value chunk.
    cases.push_back({"keys and values chunked differently",
                     records(ColumnRecord::numbers<std::int64_t>("l", {1, 2}),
                             ColumnRecord::numbers<std::int64_t>("l", {1, 2, 1, 2})),
                     records(ColumnRecord::numbers<double>("g", {1, 2, 3}),
                             ColumnRecord::numbers<double>("g", {4, 5, 6})),
                     {{"1", {1, 3, 5}}, {"2", {2, 4, 6}}}});
    // The values are valid, yet with no key to belong to they must appear nowhere.
    cases.push_back({"no valid key: no group",
                     records(ColumnRecord::numbers<std::int64_t>("l", {std::nullopt, std::nullopt})),
                     plainValues({1, 2}),
                     {}});
    return cases;
}

TEST(GroupRows, KeysInOrderAndEachGroupsRowsInRowOrder) {
    for (const GroupingCase& c : groupingCases()) {
        // The columns are read anew for each count, and the expected groups stay the same: threads
        // may change the speed but neither the order of groups nor that of rows.
        for (std::size_t threads : {1, 2, 3}) {
            const Groups groups =
                groupRows(keyColumnOf(c.keys), numberColumnOf(c.values), threads);
            EXPECT_EQ(describe(groups), c.expected) << c.name << ", " << threads << " threads";
        }
    }
}

// Deterministic rows: `groups` keys (some null), values with nulls, NaN and infinities.
struct Rows {
    Maybe<std::int64_t> keys;
    Maybe<double> values;
};

// Keys take up to `groups` distinct values, `spread` apart, starting at -50: 4 groups with a
// spread of 3 give -50, -47, -44 and -41. `groups` must be above zero, since it is a divisor. The
// same arguments give the same rows every time.
Rows rowsOf(std::size_t count, std::int64_t groups, std::int64_t spread = 3) {
    Rows rows;
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    // Uses nothing but 64-bit unsigned arithmetic, which wraps by definition, so the rows do not
    // depend on the standard library's distributions.
    auto next = [&state] {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t r = next();
        // About one key in 97 is null. The remainder is taken unsigned and only then made signed,
        // so that the subtraction of 50 can go below zero.
        rows.keys.push_back(r % 97 == 0 ? std::nullopt
                                        : std::optional<std::int64_t>(static_cast<std::int64_t>(
                                              (r >> 8) % groups) * spread - 50));
        // Of 1000 picks, 0 makes a null, 1 a NaN and 2 an infinity whose sign is the lowest bit of
        // `r`; all others give an ordinary number.
        const std::uint64_t pick = (r >> 40) % 1000;
        // The shift leaves 53 bits, which a double holds exactly; scaled by 2^-53 they lie in [0,
        // 1), and the result in [-100, 100) up to rounding.
        const double value = static_cast<double>(r >> 11) * 0x1p-53 * 200 - 100;
        rows.values.push_back(pick == 0   ? std::nullopt
                              : pick == 1 ? std::optional<double>(kNaN)
                              : pick == 2 ? std::optional<double>(r & 1 ? -kInf : kInf)
                                          : std::optional<double>(value));
    }
    return rows;
}

std::uint64_t bitsOf(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Group key -> a digest fed its values one by one with Add, in row order.
std::vector<std::pair<std::int64_t, std::unique_ptr<TDigest>>> standaloneDigests(const Rows& rows) {
    std::vector<std::pair<std::int64_t, std::unique_ptr<TDigest>>> digests;
    for (std::size_t i = 0; i < rows.keys.size(); ++i) {
        // A NaN is no value: a key of NaN alone has no group.
        if (!rows.keys[i] || !rows.values[i] || std::isnan(*rows.values[i])) continue;
        // Keeps the list sorted by signed key, which is the order groups come in, so expected[g]
        // and group g can be compared by position.
        auto at = std::lower_bound(digests.begin(), digests.end(), *rows.keys[i],
                                   [](const auto& entry, std::int64_t key) { return entry.first < key; });
        if (at == digests.end() || at->first != *rows.keys[i]) {
            // The insertion may move the other entries and makes `at` invalid, hence the
            // assignment of the returned iterator. The digest's 100 and 500 must match the
            // arguments given to quantilesByGroup and groupDigests, or the bits would differ.
            at = digests.insert(at, {*rows.keys[i], std::make_unique<TDigest>(100, 500)});
        }
        at->second->Add(*rows.values[i]);
    }
    return digests;
}

// Checks two routes against the same standalone digests: quantilesByGroup, straight from the
// columns to the answers, and groupRows followed by groupDigests, whose centroids are compared as
// well. Equality of bits means the values of each group were added in row order on both routes.
TEST(GroupQuantiles, EqualStandaloneDigestsBitForBitOnEveryPathAndThreadCount) {
    const std::vector<double> qs = {0, 0.001, 0.25, 0.5, 0.99, 1};
    // Few groups of many rows are fed from the columns directly; many small ones laid out.
    // Keys far apart are hashed, by each thread apart when there are enough rows, and so are
    // few keys spread over a range that would otherwise take a slot per key. Some hundreds of
    // groups over many rows are laid out block by block, one key with NaN values only.
    struct Shape {
        std::size_t count;
        std::int64_t groupCount;
        std::int64_t spread;
        // When set, each non-null value of key -50 becomes NaN, so that key must vanish from the
        // answer.
        bool oneKeyOfNaN = false;
    };
    // The spread sets the range of keys: 50 groups at a spread of 2000 reach from -50 to 97950,
    // about 98000 possible keys for 50 real ones, while 3000 groups at a spread of 3 stay within
    // 9000.
    for (const Shape& shape : std::vector<Shape>{{40000, 4, 3},
                                                 {30000, 3000, 3},
                                                 {5000, 1, 3},
                                                 {60000, 3000, std::int64_t{1} << 40},
                                                 {100000, 50, 2000},
                                                 {300001, 700, 3, true},
                                                 {200000, 60, std::int64_t{1} << 40, true}}) {
        const auto [count, groupCount, spread, oneKeyOfNaN] = shape;
        Rows rows = rowsOf(count, groupCount, spread);
        // -50 is the key of remainder 0, whatever the spread. Nulls are left as they are, and
        // without the flag the loop ends before its first round.
        for (std::size_t i = 0; oneKeyOfNaN && i < count; ++i) {
            if (rows.keys[i] == -50 && rows.values[i]) rows.values[i] = kNaN;
        }
        // Chunked unevenly, with offsets off the byte grid.
        const std::size_t cut = count / 3;
        const Maybe<std::int64_t> keysHead(rows.keys.begin(), rows.keys.begin() + cut);
        const Maybe<std::int64_t> keysTail(rows.keys.begin() + cut, rows.keys.end());
        // The keys come in two chunks, starting at bits 3 and 6, and the values in one starting at
        // bit 13, so the borders of the two columns do not meet within the rows.
        const Records keys = records(ColumnRecord::numbers<std::int64_t>("l", keysHead, 3),
                                     ColumnRecord::numbers<std::int64_t>("l", keysTail, 6));
        const Records values = plainValues(rows.values, 13);
        // Built once per shape and used for all thread counts, so every count is held to the same
        // digests.
        const auto expected = standaloneDigests(rows);
        for (std::size_t threads : {1, 2, 3, 7}) {
            const std::string where = std::to_string(groupCount) + " groups, " +
                                      std::to_string(threads) + " threads";
            const GroupQuantiles answer = quantilesByGroup(
                keyColumnOf(keys), numberColumnOf(values), qs, 100, 500, threads);
            // An assertion rather than an expectation, because the loops below index the answer by
            // the expected number of groups.
            ASSERT_EQ(answer.groups.size(), expected.size()) << where;
            for (std::size_t g = 0; g < expected.size(); ++g) {
                ASSERT_EQ(static_cast<std::int64_t>(answer.groups.integerKeys[g]), expected[g].first);
                for (std::size_t j = 0; j < qs.size(); ++j) {
                    // Answers are laid out group by group: with six quantiles, group 2 and
                    // quantile 3 are found at 2 * 6 + 3 = 15.
                    EXPECT_EQ(bitsOf(answer.quantiles[g * qs.size() + j]),
                              bitsOf(expected[g].second->Quantile(qs[j])))
                        << where << ", group " << g << ", q " << qs[j];
                }
            }
            const Groups laidOut = groupRows(keyColumnOf(keys), numberColumnOf(values), threads);
            const NTDigest bank = groupDigests(laidOut, 100, 500, threads);
            ASSERT_EQ(bank.size(), expected.size()) << where;
            for (std::size_t g = 0; g < expected.size(); ++g) {
                const auto& ours = bank.digest(g).impl();
                const auto& theirs = expected[g].second->impl();
                // Values still in a digest's buffer belong to no centroid yet, so both sides are
                // merged before their centroids are read.
                bank.digest(g).MergeInput();
                expected[g].second->MergeInput();
                // Stops the test on a mismatch, since the next loop reads both lists by one index.
                ASSERT_EQ(ours.centroids().size(), theirs.centroids().size()) << where << ", " << g;
                for (std::size_t c = 0; c < ours.centroids().size(); ++c) {
                    EXPECT_EQ(bitsOf(ours.centroids()[c].mean), bitsOf(theirs.centroids()[c].mean));
                    EXPECT_EQ(bitsOf(ours.centroids()[c].weight), bitsOf(theirs.centroids()[c].weight));
                }
                // Infinities are counted apart from the centroids, so equal centroids alone would
                // not show that they were all received.
                EXPECT_EQ(ours.positive_infinities(), theirs.positive_infinities());
                EXPECT_EQ(ours.negative_infinities(), theirs.negative_infinities());
            }
        }
    }
}

// Ranks are positions in the sorted list of distinct keys, and a row with a null key gets -1. Each
// case states both the list and the rank of every row, across chunks.
TEST(RankKeys, EachRowsKeyRanksAmongTheKeysRowsHave) {
    struct RankCase {
        const char* name;
        Records keys;
        std::vector<std::string> distinct;
        std::vector<std::int64_t> ranks;
    };
    std::vector<RankCase> cases;
    // The keys span 2 to 9, but 3, 4, 6, 7 and 8 occur in no row; if they took ranks, 9 would get
    // 7 instead of 2.
    cases.push_back({"dense integers: keys no row has take no rank",
                     records(ColumnRecord::numbers<std::int32_t>("i", {9, 2, std::nullopt, 9, 5}, 3)),
                     {"2", "5", "9"},
                     {2, 0, -1, 2, 1}});
    // The largest signed integer minus -7 does not fit a signed 64-bit integer, so the range of
    // keys has to be measured without overflow.
    cases.push_back({"hashed integers",
                     records(ColumnRecord::numbers<std::int64_t>("l", {std::numeric_limits<std::int64_t>::max(), -7}),
                             ColumnRecord::numbers<std::int64_t>("l", {-7, 0})),
                     {"-7", "0", "9223372036854775807"},
                     {2, 0, 0, 1}});
    // Index 2 is "a" and index 0 is "b", so the order of the entries is reversed in the ranks.
    // "unused" would sort last and change no other rank, but it would show up in the list of
    // distinct keys.
    cases.push_back({"strings and a dictionary entry no row uses",
                     records(ColumnRecord::dictionary<std::int8_t>(
                         "c", {2, 0, std::nullopt, 2}, ColumnRecord::strings("u", Texts{"b", "unused", "a"}))),
                     {"a", "b"},
                     {0, 1, -1, 0}});
    for (const RankCase& c : cases) {
        for (std::size_t threads : {1, 2, 3}) {
            const KeyColumn keys = keyColumnOf(c.keys);
            // The caller provides one slot per row. 42 is neither -1 nor a rank these cases can
            // give, so a slot that was never written is noticed.
            std::vector<std::int64_t> ranks(static_cast<std::size_t>(keys.length), 42);
            const Groups ranked = rankKeys(keys, ranks.data(), threads);
            std::vector<std::string> distinct;
            for (std::size_t g = 0; g < ranked.size(); ++g) distinct.push_back(keyOf(ranked, g));
            EXPECT_EQ(distinct, c.distinct) << c.name << ", " << threads << " threads";
            EXPECT_EQ(ranks, c.ranks) << c.name << ", " << threads << " threads";
        }
    }
}

// Folds several key columns into one code per row: each call multiplies the code by the number of
// distinct keys in its column and adds the row's rank. `codes` and `present` carry the state from
// call to call, whereas `distinct` describes the latest column.
TEST(RankKeys, CombinedRanksNumberTheRowsKeysColumnAfterColumn) {
    const Records first = records(ColumnRecord::strings("u", Texts{"b", "a", std::nullopt, "b"}));
    const Records second = records(ColumnRecord::numbers<std::int64_t>("l", {7, 7, 7, -1}));
    for (std::size_t threads : {1, 2}) {
        // With all codes at 0, the first call leaves just the rank: "a" becomes 0 and "b" becomes
        // 1.
        std::vector<std::uint64_t> codes(4, 0);
        std::vector<std::uint8_t> present(4, 1);
        Groups distinct;
        ASSERT_TRUE(combineKeyRanks(keyColumnOf(first), codes.data(), present.data(), 1, threads,
                                    distinct));
        // The null in the third row is not counted as a key.
        EXPECT_EQ(distinct.size(), 2u);
        // The 2 is the bound on the codes so far, which are 0 or 1 after the first column. It has
        // to grow with the columns, as the check for overflow rests on it and not on the codes
        // themselves.
        ASSERT_TRUE(combineKeyRanks(keyColumnOf(second), codes.data(), present.data(), 2, threads,
                                    distinct));
        // Row 2 lost its mark to the null in the first column, and the valid 7 in the second must
        // not bring it back. Its code has no meaning then and is not checked.
        EXPECT_EQ(present, (std::vector<std::uint8_t>{1, 1, 0, 1}));
        // ("b", 7) = 1 * 2 + 1, ("a", 7) = 0 * 2 + 1, ("b", -1) = 1 * 2 + 0
        EXPECT_EQ(codes[0], 3u);
        EXPECT_EQ(codes[1], 1u);
        EXPECT_EQ(codes[3], 2u);
        // Codes below 2^63 times a radix of 2 reach 2^64 at most; of 3 they would pass it.
        const Records three = records(ColumnRecord::numbers<std::int64_t>("l", {1, 2, 3, 3}));
        EXPECT_TRUE(combineKeyRanks(keyColumnOf(second), codes.data(), present.data(),
                                    std::uint64_t{1} << 63, threads, distinct));
        // Copied only now because the accepted call has changed the codes again, the first from 3
        // to 3 * 2 + 1 = 7.
        const std::vector<std::uint64_t> before = codes;
        EXPECT_FALSE(combineKeyRanks(keyColumnOf(three), codes.data(), present.data(),
                                     std::uint64_t{1} << 63, threads, distinct));
        // A refused column must leave the codes untouched, so a caller still has the state from
        // before the call.
        EXPECT_EQ(codes, before);
    }
}

TEST(GroupRows, RefusesWhatItCannotGroup) {
    // Every refused key type below also has six rows, so the lengths agree and only the type can
    // be at fault; the last refusal has valid keys and the wrong length.
    const Records sixValues = plainValues({1, 2, 3, 4, 5, 6});
    struct Refusal {
        Records keys;
        std::string condition;
        std::string message;
    };
    std::vector<Refusal> refusals;
    refusals.push_back({records(ColumnRecord::numbers<double>("g", {1, 2, 3, 4, 5, 6})),
                        "the keys are integers, strings or times", "cannot group by a column of type double"});
    // The indices alone would be valid keys; the entries decide, and the message names their type.
    refusals.push_back({records(ColumnRecord::dictionary<std::int32_t>(
                            "i", {0, 0, 0, 0, 0, 0}, ColumnRecord::numbers<float>("f", {1.5f}))),
                        "the keys are integers, strings or times",
                        "cannot group by a column of type dictionary of float"});
    // Times of day are refused even though timestamps, dates and durations are grouped in the
    // cases above.
    refusals.push_back({records(ColumnRecord::numbers<std::int32_t>("tts", {1, 2, 3, 4, 5, 6})),
                        "the keys are integers, strings or times",
                        "cannot group by a column of type time"});
    // Each chunk would be a valid key column alone, but integers and strings have no common order
    // or key kind.
    refusals.push_back({records(ColumnRecord::numbers<std::int64_t>("l", {1, 2, 3}),
                                ColumnRecord::strings("u", Texts{"a", "b", "c"})),
                        "the keys are integers, strings or times",
                        "cannot group by a column of type mixed string"});
    refusals.push_back({records(ColumnRecord::numbers<std::int64_t>("l", {1, 2, 3})),
                        "keys.length == values.length",
                        "the keys and the values differ in length: 3 keys, 6 values"});
    for (const Refusal& refusal : refusals) {
        // Reading both columns happens inside the lambda too, so a refusal counts whether it comes
        // from reading or from grouping.
        expectFailedCheck<std::invalid_argument>(
            [&] { groupRows(keyColumnOf(refusal.keys), numberColumnOf(sixValues), 2); },
            refusal.condition, refusal.message);
    }
    const Records keys = records(ColumnRecord::numbers<std::int64_t>("l", {1, 2, 3, 4, 5, 6}));
    expectFailedCheck<std::invalid_argument>(
        [&] {
            // The NaN stands second, after a valid quantile, so checking only the first entry
            // would not be enough.
            quantilesByGroup(keyColumnOf(keys), numberColumnOf(sixValues), {0.5, kNaN}, 100, 500, 2);
        },
        "!isnan(q)", "a quantile must not be NaN");
}

}  // namespace
}  // namespace vadar
