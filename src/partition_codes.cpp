/*
 * Numbers distinct strings in order of first meeting, using a hash table whose slots hold codes
 * while the strings lie end to end in one byte buffer. Lookup and insertion both go through
 * codeOf; codeRows applies it to one row range of a chunked column. codeColumn runs codeRows on
 * slices, slice 0 on this object and the others on private tables, then merges those in slice
 * order and rewrites their codes. The slices share the output arrays, but each writes only its own
 * rows.
 */
#include "partition_codes.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "kov.h"
#include "text_hash.h"
#include "workers.h"

namespace vadar {

namespace {

// Can't be a code: the check in codeOf stops at 4294967293, two below this.
constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// The view points into bytes_, so the next new string may invalidate it. After "ab" and "c",
// starts_ is {0, 2, 3} and code 1 spans bytes 2 to 3.
std::string_view StringCodes::stored(std::uint32_t code) const {
    return {bytes_.data() + starts_[code], starts_[code + 1] - starts_[code]};
}

void StringCodes::grow() {
    // Sizes stay powers of two, which lets mask_ replace a modulo.
    const std::size_t size = std::max<std::size_t>(1024, table_.size() * 2);
    table_.assign(size, kEmpty);
    mask_ = size - 1;
    for (std::size_t code = 0; code < hashes_.size(); ++code) {
        std::size_t at = hashes_[code] & mask_;
        while (table_[at] != kEmpty) at = (at + 1) & mask_;
        table_[at] = static_cast<std::uint32_t>(code);
    }
}

std::uint64_t StringCodes::codeOf(std::string_view text) {
    // At most half the slots are filled, so probing always ends at an empty one. With 1024 slots,
    // 512 strings fit; the next call grows the table first, since growing changes mask_ and every
    // slot.
    if ((size() + 1) * 2 > table_.size()) grow();
    const std::size_t hash = hashText(text);
    std::size_t at = hash & mask_;
    while (true) {
        const std::uint32_t code = table_[at];
        if (code == kEmpty) break;
        // Different strings may share a hash, so the bytes decide.
        if (hashes_[code] == hash && sameText(stored(code), text)) return code;
        at = (at + 1) & mask_;
    }
    check(size() < kEmpty - 1, "distinct strings < 4294967294",
          "at most 4294967294 distinct partition strings can be coded");
    const auto code = static_cast<std::uint32_t>(size());
    table_[at] = code;
    bytes_.append(text);
    starts_.push_back(bytes_.size());
    hashes_.push_back(hash);
    return code;
}

void StringCodes::codeRows(const KeyColumn& column, std::int64_t begin, std::int64_t end,
                           std::uint64_t* codes, std::uint8_t* valid) {
    std::int64_t base = 0;
    for (const KeyChunk& chunk : column.chunks) {
        // Clips the slice to this chunk: with chunks of 100 and 50 rows, slice 80 to 120 takes
        // rows 80 to 99 of the first and 0 to 19 of the second.
        const std::int64_t from = std::max<std::int64_t>(begin - base, 0);
        const std::int64_t to = std::min<std::int64_t>(end - base, chunk.length());
        std::uint64_t* out = codes + base;
        std::uint8_t* has = valid + base;
        base += chunk.length();
        // Skipping here also keeps dictionaries of chunks outside the slice out of the table.
        if (from >= to) continue;
        if (chunk.entries) {
            // The dictionary is small next to its rows: its entries are coded once, and an
            // entry that is null or out of range leaves its rows null.
            const KeyChunk& entries = *chunk.entries;
            std::vector<std::uint64_t> entryCodes(static_cast<std::size_t>(entries.length()));
            std::vector<std::uint8_t> entryValid(entryCodes.size());
            for (std::int64_t e = 0; e < entries.length(); ++e) {
                entryValid[e] = entries.valid(e) ? 1 : 0;
                // Entries that no row uses get codes too.
                entryCodes[e] = entryValid[e] ? codeOf(entries.string(e)) : 0;
            }
            const auto size = static_cast<std::int64_t>(entryCodes.size());
            dispatchElement(chunk.rows.element, [&](auto tag) {
                using Stored = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
                if constexpr (std::is_integral_v<Stored>) {
                    const auto* stored = static_cast<const Stored*>(chunk.rows.data);
                    for (std::int64_t i = from; i < to; ++i) {
                        const auto index = static_cast<std::int64_t>(stored[i]);  // NOLINT(bugprone-signed-char-misuse): int8 indices are signed
                        // The range tests must come before entryValid is read.
                        const bool known = chunk.valid(i) && index >= 0 && index < size &&
                                           entryValid[index] != 0;
                        out[i] = known ? entryCodes[index] : 0;
                        has[i] = known ? 1 : 0;
                    }
                }
            });
        } else {
            for (std::int64_t i = from; i < to; ++i) {
                const bool present = chunk.valid(i);
                out[i] = present ? codeOf(chunk.string(i)) : 0;
                has[i] = present ? 1 : 0;
            }
        }
    }
}

void StringCodes::codeColumn(const KeyColumn& column, std::uint64_t* codes, std::uint8_t* valid,
                             std::size_t threads) {
    check(column.chunks.empty() || column.kind == KeyKind::String, "column.kind == String",
          "only string partitions are coded here");
    const auto rows = static_cast<std::size_t>(column.length);
    const std::size_t parts = std::max<std::size_t>(1, std::min(threads, rows / kWorkPerThread));
    // Slice 0 codes into this table; the others into tables of their own, merged in after.
    std::vector<StringCodes> locals(parts - 1);
    std::vector<std::exception_ptr> failures(parts);
    // Exceptions are held per slice and rethrown after the loop, lowest slice first.
    forEachSlice(rows, parts, [&](std::size_t begin, std::size_t end, std::size_t part) {
        try {
            StringCodes& table = part == 0 ? *this : locals[part - 1];
            table.codeRows(column, static_cast<std::int64_t>(begin),
                           static_cast<std::int64_t>(end), codes, valid);
        } catch (...) {
            failures[part] = std::current_exception();
        }
    });
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    if (parts == 1) return;
    // The slices' new strings join this table in row order, so each gets the code that coding
    // the rows one after another would have given it.
    std::vector<std::vector<std::uint64_t>> merged(parts);
    for (std::size_t part = 1; part < parts; ++part) {
        const StringCodes& local = locals[part - 1];
        for (std::uint32_t code = 0; code < local.size(); ++code) {
            // If this table has a=0, b=1 and a slice met c, then a, its map is {2, 0}.
            merged[part].push_back(codeOf(local.stored(code)));
        }
    }
    // The same rows and parts as before, so each row meets the map of the table that coded it.
    forEachSlice(rows, parts, [&](std::size_t begin, std::size_t end, std::size_t part) {
        if (part == 0) return;
        const std::uint64_t* to = merged[part].data();
        for (std::size_t row = begin; row < end; ++row) {
            // A null row's 0 is no local code, and the map may be empty.
            if (valid[row] != 0) codes[row] = to[codes[row]];
        }
    });
}

}  // namespace vadar
