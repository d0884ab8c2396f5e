// One digest per distinct key: rows grouped by a key column (integers, strings, or a
// dictionary of either) in one pass, then each group's values fed to its digest in row order,
// groups spread over worker threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "columns.h"
#include "scratch.h"
#include "tdigest.h"

namespace vadar {

enum class KeyKind : std::uint8_t { Signed, Unsigned, String };

// One chunk of a key column. Integer keys and dictionary indices are `rows`; string keys have
// their offsets (32- or 64-bit, the array's offset applied) and bytes, or, as string views,
// 16-byte views into inline bytes or the data buffers. A dictionary chunk keeps its entries as
// a chunk of their own.
struct KeyChunk {
    KeyKind kind = KeyKind::Signed;
    Primitive rows;
    const void* offsets = nullptr;
    bool largeOffsets = false;
    const char* bytes = nullptr;
    const unsigned char* views = nullptr;
    const void* const* dataBuffers = nullptr;
    std::shared_ptr<const KeyChunk> entries;

    std::int64_t length() const { return rows.length; }
    bool valid(std::int64_t row) const { return rows.valid(row); }
    std::string_view string(std::int64_t row) const;
};

struct KeyColumn {
    std::vector<KeyChunk> chunks;
    std::int64_t length = 0;
    KeyKind kind = KeyKind::Signed;
};

// Refuses keys other than integers, dates, timestamps, durations, utf8/large utf8 strings,
// string views and dictionaries of those, and
// chunks of different kinds. The records stay the caller's and must outlive the column.
KeyColumn readKeyColumn(const std::vector<std::uint64_t>& arrayPtrs,
                        const std::vector<std::uint64_t>& schemaPtrs);

using GroupedValues = ScratchArray<double>;

// The rows grouped: group g's values are values[starts[g], starts[g + 1]), in row order. Groups
// are in ascending key order (integers by value, strings by their bytes). A row with a null key
// or a null value belongs to no group, so every group has at least one value.
struct Groups {
    KeyKind kind = KeyKind::Signed;
    std::vector<std::uint64_t> integerKeys;  // the keys' bits: int64 or uint64 by `kind`
    std::vector<std::int64_t> keyOffsets;    // string keys: key g is keyBytes[o[g], o[g + 1])
    std::string keyBytes;
    std::vector<std::int64_t> starts;
    GroupedValues values;  // none when the groups' values were not laid out

    std::size_t size() const { return starts.empty() ? 0 : starts.size() - 1; }
};

// Keys and values must be of the same length (std::invalid_argument otherwise).
Groups groupRows(const KeyColumn& keys, const NumberColumn& values, std::size_t threads);

// The groups of the rows and, row g * qs.size() + j, quantile qs[j] of group g's digest, a
// digest fed the group's values with Add. Few groups of many rows each are fed straight from
// the columns, without laying the values out: `groups` then has no values.
struct GroupQuantiles {
    Groups groups;
    std::vector<double> quantiles;
};
GroupQuantiles quantilesByGroup(const KeyColumn& keys, const NumberColumn& values,
                                const std::vector<double>& qs, std::uint32_t delta,
                                std::uint32_t bufferSize, std::size_t threads);

// Row g * qs.size() + j is quantile qs[j] of group g's digest, a digest fed the group's values
// with Add. Groups are split over the threads in contiguous ranges of about equal rows; each
// group's result does not depend on the split.
std::vector<double> groupQuantiles(const Groups& groups, const std::vector<double>& qs,
                                   std::uint32_t delta, std::uint32_t bufferSize,
                                   std::size_t threads);

// The distinct keys in ascending order, as groups without values (`starts` all 0), and in
// ranks[0, keys.length) each row's key's place among them, -1 for a null key.
Groups rankKeys(const KeyColumn& keys, std::int64_t* ranks, std::size_t threads);

// The keys of several columns as one number per row: with radix the number of distinct keys
// (at least 1), codes[row] becomes codes[row] * radix + the rank of the row's key, so that
// numbers order like the keys column after column. A row with a null key gets present[row] =
// 0. `distinct` receives the keys as rankKeys gives them; false, with no code changed, where
// codes below `span` times the radix would pass 64 bits.
bool combineKeyRanks(const KeyColumn& keys, std::uint64_t* codes, std::uint8_t* present,
                     std::uint64_t span, std::size_t threads, Groups& distinct);

// A bank of one digest per group, digest g fed group g's values.
NTDigest groupDigests(const Groups& groups, std::uint32_t delta, std::uint32_t bufferSize,
                      std::size_t threads);

}  // namespace vadar
