/*
 * Builds string columns with the test helpers, has a StringCodes table number their strings, and
 * checks the numbers against the strings the rows stand for. Most tests go through codeRecords,
 * which turns owned chunks into one key column and collects a code and a validity byte per row;
 * the last calls codeOf directly. A table carries state from call to call, so whether a test
 * starts a new one or reuses it is part of what it checks. Codes from different tables are
 * compared only where both met the same rows in the same order.
 */
#include "partition_codes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "column_records.h"

namespace vadar {
namespace {

using testing_support::addressesOf;
using testing_support::ColumnRecord;
using Records = std::vector<std::unique_ptr<ColumnRecord>>;
using Texts = std::vector<std::optional<std::string>>;

// One entry per row over all chunks, in chunk order. A nonzero valid byte marks a row that holds a
// string; expectCodesMatch doesn't look at the code of a null row.
struct Coded {
    std::vector<std::uint64_t> codes;
    std::vector<std::uint8_t> valid;
};

Coded codeRecords(StringCodes& table, const Records& chunks, std::size_t threads = 1) {
    // Borrowed pointers: the chunks keep ownership and must outlive this call.
    std::vector<const ColumnRecord*> raw;
    for (const auto& chunk : chunks) raw.push_back(chunk.get());
    const auto addresses = addressesOf(raw);
    const KeyColumn column = readKeyColumn(addresses.arrays, addresses.schemas);
    // Both vectors get their full length first, since codeColumn receives bare pointers and can't
    // grow them.
    Coded coded{std::vector<std::uint64_t>(column.length), std::vector<std::uint8_t>(column.length)};
    table.codeColumn(column, coded.codes.data(), coded.valid.data(), threads);
    return coded;
}

// Rows hold equal codes exactly when they hold equal strings; null rows hold none.
void expectCodesMatch(const Coded& coded, const Texts& expected) {
    // An ASSERT returns from this helper only, so a caller's loop goes on to its next case. The
    // size check also keeps the indexing below in range.
    ASSERT_EQ(coded.codes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(coded.valid[i] != 0, expected[i].has_value()) << "row " << i;
        // Each pair of rows is compared once, and in both directions: equal strings with different
        // codes fail, and so do different strings that share a code. The work grows with the
        // square of the rows, so this suits short lists only.
        for (std::size_t j = 0; j < i; ++j) {
            if (!expected[i] || !expected[j]) continue;
            EXPECT_EQ(coded.codes[i] == coded.codes[j], *expected[i] == *expected[j])
                << "rows " << j << " and " << i;
        }
    }
}

// The chunks come from a function, so each case's records are built only when its turn comes. The
// rows are the strings expected after all chunks are joined, whatever their layout.
struct Case {
    const char* name;
    std::function<Records()> chunks;
    Texts rows;
};

// Moves the chunks in one by one, because a vector of unique_ptr can't be filled from an
// initializer list. A null second chunk is left out, giving a single-chunk column.
Records one(std::unique_ptr<ColumnRecord> a, std::unique_ptr<ColumnRecord> b = nullptr) {
    Records chunks;
    chunks.push_back(std::move(a));
    if (b) chunks.push_back(std::move(b));
    return chunks;
}

TEST(PartitionCodes, EqualStringsShareACodeInEveryLayout) {
    const std::string longer = "a partition longer than twelve bytes";
    // In the dictionary case, index 0 means "p" in the first chunk and "q" in the second, so codes
    // must follow the strings and not the indices. The word-length case has strings of 7, 8, 9,
    // 15, 16 and 17 bytes, on both sides of one and two 8-byte words. Lambdas that use the long
    // string capture it by reference, so it must outlive this list.
    const std::vector<Case> cases = {
        {"utf8 with an offset, an empty string apart from a null",
         [] { return one(ColumnRecord::strings("u", Texts{"b", "", std::nullopt, "a", "b", "ab"}, 5)); },
         Texts{"b", "", std::nullopt, "a", "b", "ab"}},
        {"large utf8 across chunks",
         [&] { return one(ColumnRecord::strings("U", Texts{"x", longer}),
                          ColumnRecord::strings("U", Texts{longer, std::nullopt, "x"})); },
         Texts{"x", longer, longer, std::nullopt, "x"}},
        {"string views inline and in a data buffer",
         [&] { return one(ColumnRecord::stringViews(Texts{"short", longer, std::nullopt, "short", longer})); },
         Texts{"short", longer, std::nullopt, "short", longer}},
        {"dictionaries whose chunks index the same strings differently",
         [] { return one(ColumnRecord::dictionary<std::int32_t>(
                             "i", {0, 1, std::nullopt, 1}, ColumnRecord::strings("u", Texts{"p", "q"})),
                         ColumnRecord::dictionary<std::int8_t>(
                             "c", {1, 0, 2, 7, -1}, ColumnRecord::strings("u", Texts{"q", "p", std::nullopt}))); },
         // A null entry and indices outside the dictionary are null rows.
         Texts{"p", "q", std::nullopt, "q", "p", "q", std::nullopt, std::nullopt, std::nullopt}},
        {"strings about a word long that differ in one byte only",
         [] { return one(ColumnRecord::strings("u", Texts{"abcdefg", "abcdefgh", "abcdefghi", "abcdefghijklmno",
                                                           "abcdefgXijklmno", "abcdefghijklmnop", "abcdefghijklmnoq",
                                                           "abcdefghiXklmnopq", "abcdefghijklmnopq", "abcdefgh"})); },
         Texts{"abcdefg", "abcdefgh", "abcdefghi", "abcdefghijklmno", "abcdefgXijklmno", "abcdefghijklmnop",
               "abcdefghijklmnoq", "abcdefghiXklmnopq", "abcdefghijklmnopq", "abcdefgh"}},
        {"strings shorter than a word that differ in one byte only",
         [] { return one(ColumnRecord::strings("u", Texts{"a", "b", "ab", "ba", "aa", "abc", "abd", "xbc", "axc",
                                                           "abcd", "abce", "Abcd", "abcde", "abXde", "abcdef",
                                                           "abcdeF", "abcdefg", "Xbcdefg", "abc", "ab", "abcdefg"})); },
         Texts{"a", "b", "ab", "ba", "aa", "abc", "abd", "xbc", "axc", "abcd", "abce", "Abcd", "abcde", "abXde",
               "abcdef", "abcdeF", "abcdefg", "Xbcdefg", "abc", "ab", "abcdefg"}},
        {"a dictionary with an offset into its indices",
         [] { return one(ColumnRecord::dictionary<std::int16_t>(
             "s", {2, 0, 2, 1}, ColumnRecord::strings("U", Texts{"r", "s", "t"}), 3)); },
         Texts{"t", "r", "t", "s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new table per case, so no string coded by an earlier case can affect this one.
        StringCodes table;
        const Records chunks = c.chunks();
        expectCodesMatch(codeRecords(table, chunks), c.rows);
    }
}

TEST(PartitionCodes, ATableKeepsItsCodesFromCallToCall) {
    StringCodes table;
    const Records first = one(ColumnRecord::strings("u", Texts{"dev-1", "dev-2", "dev-1"}));
    // The same strings return in another layout and order: row 1 is "dev-2", first met in row 1 of
    // the first call, and row 2 is "dev-1", met in row 0. Only "dev-3" is new, which brings the
    // table to three strings.
    const Records second = one(ColumnRecord::dictionary<std::int32_t>(
        "i", {0, 1, 2}, ColumnRecord::stringViews(Texts{"dev-3", "dev-2", "dev-1"})));
    const Coded a = codeRecords(table, first);
    const Coded b = codeRecords(table, second);
    EXPECT_EQ(b.codes[1], a.codes[1]);
    EXPECT_EQ(b.codes[2], a.codes[0]);
    EXPECT_NE(b.codes[0], a.codes[0]);
    EXPECT_NE(b.codes[0], a.codes[1]);
    EXPECT_EQ(table.size(), 3u);
}

// Threads code slices of the rows into tables of their own, merged after: every code is the
// one coding the rows in order gives, across plain chunks (new strings in every slice),
// dictionaries whose rows fall on both sides of a slice's edge, nulls, and strings the table met
// in an earlier call.
TEST(PartitionCodes, ThreadsGiveTheCodesOfOneThread) {
    Texts plain;
    std::vector<std::optional<std::int32_t>> indices;
    // Each plain string fills a run of 50 rows, giving 1200 different ones, "dev-0" to "dev-1199".
    // As 31 and 40 share no factor, the indices pass through all 40 entries; row 35 gives 1085 %
    // 40 = 5, the null entry, so nulls come from the entries as well as from the indices.
    for (int i = 0; i < 60000; ++i) {
        plain.push_back(i % 97 == 0 ? std::nullopt
                                    : std::optional<std::string>("dev-" + std::to_string(i / 50)));
        indices.push_back(i % 89 == 0 ? std::nullopt : std::optional<std::int32_t>(i * 31 % 40));
    }
    Texts entries;
    for (int e = 0; e < 40; ++e) {
        entries.push_back(e == 5 ? std::nullopt
                                 : std::optional<std::string>("dict-" + std::to_string(e)));
    }
    const auto chunks = [&] {
        Records records;
        records.push_back(ColumnRecord::strings("u", plain));
        records.push_back(ColumnRecord::dictionary<std::int32_t>(
            "i", indices, ColumnRecord::strings("u", entries)));
        // The plain rows again, backwards and as views: a table that met this chunk alone would
        // number its strings in another order than the rows as a whole do.
        records.push_back(ColumnRecord::stringViews(Texts(plain.rbegin(), plain.rend())));
        return records;
    };
    // Two of these strings return in the later chunks and one never does, so the merge has to keep
    // existing codes and add only new strings after them.
    const Records earlier = one(ColumnRecord::strings("u", Texts{"dev-42", "dict-3", "elsewhere"}));
    StringCodes reference;
    codeRecords(reference, earlier);
    const Coded expected = codeRecords(reference, chunks());
    for (std::size_t threads : {2, 3, 7}) {
        SCOPED_TRACE(threads);
        StringCodes table;
        // The earlier strings go in first here too, or the codes would start from a different
        // state than the reference's.
        codeRecords(table, earlier);
        const Coded coded = codeRecords(table, chunks(), threads);
        // Whole vectors are compared, so the codes stored for null rows must agree as well.
        EXPECT_EQ(coded.codes, expected.codes);
        EXPECT_EQ(coded.valid, expected.valid);
        // Equal sizes show that no string was entered twice by the merge: 1200 plain, 39
        // dictionary strings and "elsewhere" make 1240.
        EXPECT_EQ(table.size(), reference.size());
    }
}

TEST(PartitionCodes, ManyStringsGrowTheTableWithoutMixingCodes) {
    StringCodes table;
    std::vector<std::uint64_t> codes;
    for (int i = 0; i < 5000; ++i) codes.push_back(table.codeOf("device-" + std::to_string(i)));
    // A second pass over strings already in the table must find them all where growth has moved
    // them to, and add none, which the final size confirms.
    for (int i = 0; i < 5000; ++i) {
        EXPECT_EQ(table.codeOf("device-" + std::to_string(i)), codes[i]);
        EXPECT_EQ(codes[i], static_cast<std::uint64_t>(i));  // first met, first numbered
    }
    EXPECT_EQ(table.size(), 5000u);
}

}  // namespace
}  // namespace vadar
