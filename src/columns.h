// Columns as the companion reads them: Arrow arrays of any numeric type with their validity
// bitmap, offset and dictionary, in one chunk or several, read in place. Digests are fed
// through TDigest::Add only, so they see exactly what Add would see value by value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "bridge.h"
#include "tdigest.h"

namespace vadar {

enum class Element : std::uint8_t {
    Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Half, Float, Double
};

// What a column is read for; it names the use in a refusal.
enum class ColumnUse { Digest, Keys };

// The message of every refusal of a column: "cannot add a column of type string to a digest",
// "cannot group by a column of type double".
std::string unreadableColumnMessage(const std::string& typeName, ColumnUse use);
// Reports and throws std::invalid_argument (ValueError) with that message.
[[noreturn]] void refuseColumn(const std::string& typeName, ColumnUse use);
// A readable name for an Arrow format string: "g" is "double", "u" is "string".
std::string typeNameOfFormat(const char* format);

// Fixed-width elements as the producer laid them out; element 0 is the column's first row
// (the array's offset is already applied to `data`, and to the bit position of `validity`).
struct Primitive {
    Element element = Element::Double;
    const void* data = nullptr;
    const std::uint8_t* validity = nullptr;  // none: every row is valid
    std::int64_t validityOffset = 0;
    std::int64_t length = 0;

    bool valid(std::int64_t row) const {
        if (validity == nullptr) return true;
        const std::int64_t bit = validityOffset + row;
        return (validity[bit >> 3] >> (bit & 7)) & 1;
    }
    bool hasNulls() const { return validity != nullptr; }
};

// The element of a one-character numeric Arrow format ("g", "i", ...), none for any other.
std::optional<Element> elementOfFormat(const char* format);
bool isInteger(Element element);
std::size_t elementBytes(Element element);
// The array's data and validity with its offset applied; checks the buffers are there.
Primitive primitiveOf(const ArrowArray& array, Element element);

// One chunk of a numeric column. A dictionary-encoded chunk keeps its indices in `rows` and
// its dictionary decoded once into `entries` (small, unlike the rows).
struct NumberChunk {
    Primitive rows;
    bool dictionary = false;
    std::vector<double> entries;
    std::vector<std::uint8_t> entryValid;

    std::int64_t length() const { return rows.length; }
};

// The values of one column, chunk after chunk, in row order.
struct NumberColumn {
    std::vector<NumberChunk> chunks;
    std::int64_t length = 0;
};

// One array of an Arrow producer as a chunk; refuses anything that is not numeric or a
// dictionary with numeric values. The records stay the caller's and must outlive the chunk.
NumberChunk readNumberChunk(const ArrowArray& array, const ArrowSchema& schema);
NumberColumn readNumberColumn(const std::vector<std::uint64_t>& arrayPtrs,
                              const std::vector<std::uint64_t>& schemaPtrs);

// The 16 bits of a half-precision number, a type of its own so that it is not read as an
// unsigned 16-bit integer.
struct HalfBits {
    std::uint16_t bits;
};

// Calls `f(tag)` with a null pointer to the element's C++ type, so that a loop is written once
// and compiled per element type.
template <typename F>
decltype(auto) dispatchElement(Element element, F&& f) {
    switch (element) {
        case Element::Int8: return f(static_cast<const std::int8_t*>(nullptr));
        case Element::UInt8: return f(static_cast<const std::uint8_t*>(nullptr));
        case Element::Int16: return f(static_cast<const std::int16_t*>(nullptr));
        case Element::UInt16: return f(static_cast<const std::uint16_t*>(nullptr));
        case Element::Int32: return f(static_cast<const std::int32_t*>(nullptr));
        case Element::UInt32: return f(static_cast<const std::uint32_t*>(nullptr));
        case Element::Int64: return f(static_cast<const std::int64_t*>(nullptr));
        case Element::UInt64: return f(static_cast<const std::uint64_t*>(nullptr));
        case Element::Half: return f(static_cast<const HalfBits*>(nullptr));
        case Element::Float: return f(static_cast<const float*>(nullptr));
        case Element::Double: break;
    }
    return f(static_cast<const double*>(nullptr));
}

template <typename Stored>
inline double storedToDouble(const Stored& stored) {
    if constexpr (std::is_same_v<Stored, HalfBits>) {
        return halfToDouble(stored.bits);
    } else {
        return static_cast<double>(stored);
    }
}

// Calls f(row, value) for every valid row in [begin, end) of the chunk, in row order. Null rows
// and null dictionary entries are skipped; the loop is typed, with no call per element.
template <typename F>
void forEachNumber(const NumberChunk& chunk, std::int64_t begin, std::int64_t end, F&& f) {
    const Primitive& rows = chunk.rows;
    dispatchElement(rows.element, [&](auto tag) {
        using Stored = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
        const auto* stored = static_cast<const Stored*>(rows.data);
        if (chunk.dictionary) {
            if constexpr (std::is_integral_v<Stored>) {
                const auto size = static_cast<std::int64_t>(chunk.entries.size());
                for (std::int64_t i = begin; i < end; ++i) {
                    if (!rows.valid(i)) continue;
                    const auto index = static_cast<std::int64_t>(stored[i]);  // NOLINT(bugprone-signed-char-misuse): int8 indices are signed
                    // An index outside the dictionary reads as null rather than out of bounds.
                    if (index < 0 || index >= size || !chunk.entryValid[index]) continue;
                    f(i, chunk.entries[index]);
                }
            }
        } else if (rows.hasNulls()) {
            for (std::int64_t i = begin; i < end; ++i) {
                if (rows.valid(i)) f(i, storedToDouble(stored[i]));
            }
        } else {
            for (std::int64_t i = begin; i < end; ++i) f(i, storedToDouble(stored[i]));
        }
    });
}

// Adds the column's valid values to `digest` with Add, in row order. All or nothing: the
// values go to an independent copy that replaces the digest only once every one is in.
void addColumn(TDigest& digest, const NumberColumn& column);

// Fills digest i of `bank` from column i, positions in parallel on workerThreads(). The
// columns were read (and so checked) before: nothing is refused midway.
void addColumns(NTDigest& bank, const std::vector<NumberColumn>& columns);

// Adds `count` doubles to digest `index` of the bank through its Arrow entry, which applies
// Add's buffer rule to each; the values are lent, not copied.
void addDoublesToBank(NTDigest& bank, std::uint32_t index, const double* values,
                      std::int64_t count);

// Byte i of `out` is bit offset + i of the little-endian bitmap `bits` (0 or 1), for i in
// [0, n): an Arrow mask as the sequence search takes it, eight rows a step from a table, in
// slices on `threads` threads: the writes into fresh memory are mostly its pages' first faults
// (10M rows: 1.5 ms on one thread).
void unpackBits(const std::uint8_t* bits, std::int64_t offset, std::size_t n, std::uint8_t* out,
                std::size_t threads = 1);

// Whether any of the n words equals `word`: the null of NumPy's times (NaT, the smallest int64)
// looked for before a column of times is read, on `threads` threads, since one reading
// thread takes a few milliseconds a ten million rows.
bool holdsWord(const std::uint64_t* words, std::size_t n, std::uint64_t word,
               std::size_t threads);

}  // namespace vadar
