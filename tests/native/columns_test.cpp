/*
 * Builds small columns in memory, reads them with readNumberColumn and compares the outcome bit
 * for bit with values worked out by hand. readCases supplies the records both for the reading test
 * and for the digest test, which joins them into one column of many chunks and checks it against a
 * digest fed value by value. Types that are not numeric must be refused while the column is read.
 * The last two tests cover holdsWord and unpackBits over several thread counts, with no column
 * involved.
 */
#include "columns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "column_records.h"
#include "support.h"

namespace vadar {
namespace {

using testing_support::addressesOf;
using testing_support::ColumnRecord;
using testing_support::expectFailedCheck;
template <typename T>
using Maybe = std::vector<std::optional<T>>;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

NumberColumn columnOf(const std::vector<const ColumnRecord*>& chunks) {
    const auto addresses = addressesOf(chunks);
    return readNumberColumn(addresses.arrays, addresses.schemas);
}

// Comparing bits rather than doubles lets a NaN equal itself and keeps -0.0 apart from 0.0; the
// cases below hold both.
std::vector<std::uint64_t> bitsOf(const std::vector<double>& values) {
    std::vector<std::uint64_t> bits(values.size());
    std::memcpy(bits.data(), values.data(), values.size() * sizeof(double));
    return bits;
}

// Walks the chunks in order and drops the row number the callback receives, so a test sees which
// values came and in what order, but not their rows.
std::vector<double> valuesRead(const NumberColumn& column) {
    std::vector<double> seen;
    for (const NumberChunk& chunk : column.chunks) {
        forEachNumber(chunk, 0, chunk.length(), [&](std::int64_t, double v) { seen.push_back(v); });
    }
    return seen;
}

// Owns its record, so a case can be moved but not copied.
struct ReadCase {
    const char* name;
    std::unique_ptr<ColumnRecord> record;
    std::vector<double> expected;
};

std::vector<ReadCase> readCases() {
    std::vector<ReadCase> cases;
    cases.push_back({"int8 with nulls at an offset off the byte grid",
                     ColumnRecord::numbers<std::int8_t>("c", {-128, std::nullopt, 127, 5, std::nullopt}, 3),
                     {-128, 127, 5}});
    cases.push_back({"uint16", ColumnRecord::numbers<std::uint16_t>("S", {65535, 0}), {65535, 0}});
    // Offset 9 puts row 0 at bit 1 of the second validity byte, so both whole bytes and single
    // bits must be skipped.
    cases.push_back({"int32 with nulls at offset 9",
                     ColumnRecord::numbers<std::int32_t>("i", {std::nullopt, -7, 8, std::nullopt, 1}, 9),
                     {-7, 8, 1}});
    cases.push_back({"uint32", ColumnRecord::numbers<std::uint32_t>("I", {4294967295u}), {4294967295.0}});
    // 2^53 + 1 lies halfway between two doubles, 2^53 and 2^53 + 2; the tie goes to the even one,
    // 9007199254740992.
    cases.push_back({"int64, rounded as a double would be",
                     ColumnRecord::numbers<std::int64_t>("l", {(std::int64_t{1} << 53) + 1, -1}),
                     {9007199254740992.0, -1}});
    // 2^64 - 1 has no double of its own and rounds up to 2^64. Read as signed it would come out as
    // -1.
    cases.push_back({"uint64 above the signed range",
                     ColumnRecord::numbers<std::uint64_t>("L", {std::numeric_limits<std::uint64_t>::max()}),
                     {18446744073709551616.0}});
    // The rows are the raw 16 bits of each half: 0xC000 is the sign bit with exponent 16 - 15 = 1,
    // hence -2, and 0x0001 is one step of 2^-24.
    cases.push_back({"half: one, minus two, infinity, the smallest subnormal",
                     ColumnRecord::numbers<std::uint16_t>("e", {0x3C00, 0xC000, 0x7C00, 0x0001}),
                     {1, -2, kInf, 0x1p-24}});
    // The float nearest 0.1, once widened, differs in its bits from the double 0.1, so the
    // expected value takes the same way through float.
    cases.push_back({"float with a null at offset 1",
                     ColumnRecord::numbers<float>("f", {0.1f, std::nullopt, -kInf}, 1),
                     {static_cast<double>(0.1f), -kInf}});
    cases.push_back({"double: NaN is a value, a null is not",
                     ColumnRecord::numbers<double>("g", {kNaN, std::nullopt, -0.0, 2.5}, 7),
                     {kNaN, -0.0, 2.5}});
    // Index 1 gives 2.5 and index 0 gives 1.5; index 2 meets the null entry, while 3 and -1 lie
    // outside the three entries. Seven rows thus leave three values.
    cases.push_back({"dictionary: values by index; null index, null entry, out of range are none",
                     ColumnRecord::dictionary<std::int32_t>(
                         "i", {1, std::nullopt, 0, 2, 1, 3, -1},
                         ColumnRecord::numbers<float>("f", {1.5f, 2.5f, std::nullopt}), 5),
                     {2.5, 1.5, 2.5}});
    return cases;
}

TEST(ReadNumberColumn, EveryValidValueInRowOrderAsADouble) {
    for (const ReadCase& c : readCases()) {
        EXPECT_EQ(bitsOf(valuesRead(columnOf({c.record.get()}))), bitsOf(c.expected)) << c.name;
    }
}

TEST(AddColumn, DigestEqualsAddPerValueAcrossChunksAndBank) {
    std::vector<std::unique_ptr<ColumnRecord>> chunks;
    std::vector<double> expected;
    // The loop variable is not const because each record is moved into `chunks`, which must keep
    // it alive while `raw` points to it.
    for (ReadCase& c : readCases()) {
        chunks.push_back(std::move(c.record));
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    }
    chunks.push_back(ColumnRecord::numbers<double>("g", Maybe<double>{}));  // an empty chunk
    std::vector<const ColumnRecord*> raw;
    for (const auto& chunk : chunks) raw.push_back(chunk.get());
    // One column here mixes chunks of integers, halves, floats, doubles and a dictionary, so the
    // reader must choose the type chunk by chunk.
    const NumberColumn column = columnOf(raw);

    TDigest byValue(100, 5);  // a small buffer: several merges
    for (double v : expected) byValue.Add(v);
    TDigest byColumn(100, 5);
    addColumn(byColumn, column);
    NTDigest bank(2, 100, 5);
    // The bank's digest 0 gets the whole column and digest 1 the first chunk alone, the int8 case
    // with three valid values.
    addColumns(bank, {column, columnOf({raw.front()})});

    // The cast gives both elements the type const TDigest*, without which the braced list has no
    // single type to deduce.
    for (const TDigest* digest : {static_cast<const TDigest*>(&byColumn), &bank.digest(0)}) {
        for (double q : {0.0, 0.1, 0.5, 0.9, 1.0}) {
            EXPECT_EQ(bitsOf({digest->Quantile(q)}), bitsOf({byValue.Quantile(q)})) << q;
        }
        EXPECT_EQ(digest->impl().total_weight(), byValue.impl().total_weight());
    }
    // Digest 1 was asked for no quantile, so its three values may still wait in the buffer of
    // five; merged weight and waiting values are therefore added up.
    EXPECT_EQ(bank.digest(1).impl().total_weight() + bank.digest(1).input().size(), 3);
}

TEST(ReadNumberColumn, RefusesWhatIsNotNumericNamingItsType) {
    struct Refusal {
        std::unique_ptr<ColumnRecord> record;
        std::string message;
    };
    std::vector<Refusal> refusals;
    refusals.push_back({ColumnRecord::strings("u", {std::string("a")}),
                        "cannot add a column of type string to a digest"});
    // The format string decides the type, not the template argument, which only sets how the rows
    // are stored.
    refusals.push_back({ColumnRecord::numbers<std::uint8_t>("b", {1}),
                        "cannot add a column of type boolean to a digest"});
    refusals.push_back({ColumnRecord::numbers<std::int64_t>("d:10,2", {1, 0}),
                        "cannot add a column of type decimal to a digest"});
    refusals.push_back({ColumnRecord::numbers<std::int64_t>("tsu:", {1}),
                        "cannot add a column of type timestamp to a digest"});
    // The indices are plain integers, so the refusal has to look at the entries, and its message
    // names their type too.
    refusals.push_back({ColumnRecord::dictionary<std::int32_t>(
                            "i", {0}, ColumnRecord::strings("u", {std::string("a")})),
                        "cannot add a column of type dictionary of string to a digest"});
    for (const Refusal& refusal : refusals) {
        expectFailedCheck<std::invalid_argument>([&] { columnOf({refusal.record.get()}); },
                                                 "the column is numeric", refusal.message);
    }
}

// The word is found wherever it lies among the slices of any thread count, and only there.
TEST(HoldsWord, FindsTheWordInAnySliceAndNothingElse) {
    const std::uint64_t nat = std::uint64_t{1} << 63;
    std::vector<std::uint64_t> words(100000);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = i;
    for (std::size_t threads : {1, 2, 7}) {
        EXPECT_FALSE(holdsWord(words.data(), words.size(), nat, threads));
        // words[0] is 0, so a search for 0 over no words would succeed if even one word were read.
        EXPECT_FALSE(holdsWord(words.data(), 0, 0, threads));
        for (std::size_t at : {std::size_t{0}, std::size_t{4095}, std::size_t{57143},
                               words.size() - 1}) {
            const std::uint64_t kept = words[at];
            words[at] = nat;
            EXPECT_TRUE(holdsWord(words.data(), words.size(), nat, threads)) << at;
            // A length of `at` ends just before the planted word, so finding it would mean reading
            // past the end; for `at` 0 the range is empty.
            EXPECT_FALSE(holdsWord(words.data(), at, nat, threads)) << at;
            // Without putting the old word back, the next round's search for an absent word would
            // find this one.
            words[at] = kept;
        }
    }
}

// Every offset within a byte and past it, lengths around whole bytes, on one to five threads:
// each row's bit, read one by one, and nothing written past the rows.
TEST(UnpackBits, EveryRowsBitAtAnyOffsetAndLength) {
    // The standard fixes this engine's sequence for a given seed, so each run unpacks the same
    // bits.
    std::mt19937_64 random(3);
    std::vector<std::uint8_t> bits(16);
    for (auto& byte : bits) byte = static_cast<std::uint8_t>(random());
    for (std::int64_t offset = 0; offset < 20; ++offset) {
        // The buffer holds 128 bits, and the longest run ends exactly at its last one: offset 19
        // allows up to 109 rows.
        for (std::size_t n = 0; n + static_cast<std::size_t>(offset) <= 8 * bits.size(); ++n) {
            // No unpacked bit can be 7, so a 7 still standing at out[n] shows that the byte after
            // the last row was left alone.
            std::vector<std::uint8_t> out(n + 8, 7);
            unpackBits(bits.data(), offset, n, out.data(), 1 + n % 5);
            for (std::size_t i = 0; i < n; ++i) {
                // Bits count from the lowest of each byte: offset 9 and row 0 give bit 9, which is
                // bit 1 of byte 1.
                const std::size_t bit = static_cast<std::size_t>(offset) + i;
                ASSERT_EQ(out[i], (bits[bit / 8] >> (bit % 8)) & 1) << offset << " " << n << " " << i;
            }
            ASSERT_EQ(out[n], 7) << offset << " " << n;
        }
    }
}

}  // namespace
}  // namespace vadar
