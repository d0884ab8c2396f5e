/*
 * Turns Arrow arrays into numeric chunks and feeds them to digests, with helpers for bitmaps and
 * word searches. An array is checked and described by its element type, data pointer and bit
 * offset; only a dictionary's entries are decoded up front. Plain doubles are handed on in place,
 * while other chunks pass through a scratch vector of doubles, one piece at a time. Chunks borrow
 * the producer's buffers, so those must stay alive until the values have been added. Banks are
 * filled in parallel by column, and failures are raised after the slices have run.
 */
#include "columns.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <optional>

#include "kov.h"
#include "workers.h"

namespace vadar {

// The tests run left to right, so format[1] is read only once format[0] is known not to be the
// terminator. Longer formats such as "tdD" give none here even though their storage is an integer.
std::optional<Element> elementOfFormat(const char* format) {
    if (format == nullptr || format[0] == '\0' || format[1] != '\0') return std::nullopt;
    switch (format[0]) {
        case 'c': return Element::Int8;
        case 'C': return Element::UInt8;
        case 's': return Element::Int16;
        case 'S': return Element::UInt16;
        case 'i': return Element::Int32;
        case 'I': return Element::UInt32;
        case 'l': return Element::Int64;
        case 'L': return Element::UInt64;
        case 'e': return Element::Half;
        case 'f': return Element::Float;
        case 'g': return Element::Double;
        default: return std::nullopt;
    }
}

bool isInteger(Element element) {
    return element != Element::Half && element != Element::Float && element != Element::Double;
}

// sizeof does not evaluate its operand, so the null tag is never dereferenced.
std::size_t elementBytes(Element element) {
    return dispatchElement(element, [](auto tag) { return sizeof(*tag); });
}

namespace {

// In the Arrow C data interface a null release callback marks a record as released, and its other
// fields may then no longer be read. This therefore has to come before any look at formats or
// buffers.
void checkLive(const ArrowArray& array, const ArrowSchema& schema) {
    check(schema.release != nullptr, "schema.release != nullptr", "the Arrow schema was released");
    check(array.release != nullptr, "array.release != nullptr", "the Arrow array was released");
}

// Needs a schema whose dictionary is not null.
std::string dictionaryTypeName(const ArrowSchema& schema) {
    return "dictionary of " + typeNameOfFormat(schema.dictionary->format);
}

// Arrow's contract has a release callback set release to null. Nothing is freed, because the
// record and its buffers belong to the caller's frame or to the chunk.
void noRelease(ArrowArray* array) { array->release = nullptr; }
void noReleaseSchema(ArrowSchema* schema) { schema->release = nullptr; }

// How many doubles a null-skipping or decoding copy hands on at a time.
constexpr std::int64_t kPiece = 1 << 16;

// Doubles without nulls, read where they are.
bool isPlainDoubles(const NumberChunk& chunk) {
    // All three conditions matter: a dictionary chunk's rows are indices, a bitmap means some rows
    // may have to be skipped, and any other element needs converting.
    return !chunk.dictionary && !chunk.rows.hasNulls() && chunk.rows.element == Element::Double;
}

// Calls use(piece) with the chunk's valid values as doubles, in row order, kPiece rows at a
// time.
template <typename Use>
void forEachPiece(const NumberChunk& chunk, std::vector<double>& piece, Use&& use) {
    // With 150000 rows the pieces cover rows 0 to 65535, 65536 to 131071 and 131072 to 149999.
    // Nulls are left out, so a piece can hold fewer values than rows, or none.
    for (std::int64_t begin = 0; begin < chunk.length(); begin += kPiece) {
        // Clearing keeps the capacity, so later pieces and chunks reuse the same memory.
        piece.clear();
        forEachNumber(chunk, begin, std::min(chunk.length(), begin + kPiece),
                      [&](std::int64_t, double value) { piece.push_back(value); });
        use(piece);
    }
}

void addChunkToBank(NTDigest& bank, std::uint32_t index, const NumberChunk& chunk,
                    std::vector<double>& piece) {
    if (isPlainDoubles(chunk)) {
        addDoublesToBank(bank, index, static_cast<const double*>(chunk.rows.data),
                         chunk.length());
        return;
    }
    forEachPiece(chunk, piece, [&](const std::vector<double>& values) {
        addDoublesToBank(bank, index, values.data(), static_cast<std::int64_t>(values.size()));
    });
}

}  // namespace

std::string typeNameOfFormat(const char* format) {
    if (format == nullptr) return "unknown";
    static const struct {
        const char* format;
        const char* name;
    } kNames[] = {
        {"n", "null"},        {"b", "boolean"},      {"c", "int8"},           {"C", "uint8"},
        {"s", "int16"},       {"S", "uint16"},       {"i", "int32"},          {"I", "uint32"},
        {"l", "int64"},       {"L", "uint64"},       {"e", "float16"},        {"f", "float"},
        {"g", "double"},      {"z", "binary"},       {"Z", "large_binary"},   {"vz", "binary_view"},
        {"u", "string"},      {"U", "large_string"}, {"vu", "string_view"},   {"tdD", "date32"},
        {"tdm", "date64"},    {"+l", "list"},        {"+L", "large_list"},    {"+s", "struct"},
        {"+m", "map"},
        // Polars' 128-bit integers, which it exports under formats of its own.
        {"_pli128", "int128"}, {"_plu128", "uint128"},
    };
    // Formats without parameters must match in full, and case counts: "tdD" is a date, "tD" a
    // duration.
    for (const auto& entry : kNames) {
        if (std::strcmp(entry.format, format) == 0) return entry.name;
    }
    static const struct {
        const char* prefix;
        const char* name;
    } kPrefixes[] = {
        {"d:", "decimal"},   {"w:", "fixed_size_binary"}, {"tt", "time"}, {"ts", "timestamp"},
        {"tD", "duration"},  {"ti", "interval"},          {"+w", "fixed_size_list"},
        {"+u", "union"},     {"+r", "run_end_encoded"},
    };
    for (const auto& entry : kPrefixes) {
        // Only the prefix's length is compared, since parameters follow it: "tsu:UTC" is a
        // timestamp and "d:10,2" a decimal.
        if (std::strncmp(entry.prefix, format, std::strlen(entry.prefix)) == 0) return entry.name;
    }
    return std::string("with format '") + format + "'";
}

std::string unreadableColumnMessage(const std::string& typeName, ColumnUse use) {
    return use == ColumnUse::Digest
               ? "cannot add a column of type " + typeName + " to a digest"
               : "cannot group by a column of type " + typeName;
}

void refuseColumn(const std::string& typeName, ColumnUse use) {
    const std::string message = unreadableColumnMessage(typeName, use);
    check(false,
          use == ColumnUse::Digest ? "the column is numeric"
                                    : "the keys are integers, strings or times",
          message.c_str());
    throw std::logic_error("unreachable");  // check(false, ...) always throws
}

// Describes the array without copying it, so the result is valid only as long as the array's
// buffers. The element must match the array's schema, which is not seen here.
Primitive primitiveOf(const ArrowArray& array, Element element) {
    check(array.n_buffers == 2 && array.buffers != nullptr, "array.n_buffers == 2",
          "a numeric Arrow array has two buffers");
    Primitive primitive;
    primitive.element = element;
    primitive.length = array.length;
    // An empty array may come without a data buffer.
    check(array.length == 0 || array.buffers[1] != nullptr, "array.buffers[1] != nullptr",
          "a numeric Arrow array needs a data buffer");
    // The offset counts elements, not bytes: offset 3 of an Int32 array moves the pointer by 12
    // bytes.
    primitive.data = static_cast<const char*>(array.buffers[1]) +
                     static_cast<std::size_t>(array.offset) * elementBytes(element);
    // Arrow writes -1 for a null count not yet computed, so anything but 0 keeps the bitmap. A
    // count of 0 drops it, which lets doubles take the path without a copy.
    if (array.null_count != 0 && array.buffers[0] != nullptr) {
        primitive.validity = static_cast<const std::uint8_t*>(array.buffers[0]);
        // Kept in bits because an offset need not fall on a byte: with offset 10, row 0 is bit 2
        // of byte 1.
        primitive.validityOffset = array.offset;
    }
    return primitive;
}

NumberChunk readNumberChunk(const ArrowArray& array, const ArrowSchema& schema) {
    checkLive(array, schema);
    NumberChunk chunk;
    if (schema.dictionary != nullptr) {
        const std::optional<Element> index = elementOfFormat(schema.format);
        const std::optional<Element> entry = elementOfFormat(schema.dictionary->format);
        // Indices must be integers and entries numeric. The refusal also keeps the dereferences
        // below from meeting an empty optional or a null dictionary.
        if (!index || !isInteger(*index) || !entry || array.dictionary == nullptr) {
            refuseColumn(dictionaryTypeName(schema), ColumnUse::Digest);
        }
        chunk.rows = primitiveOf(array, *index);
        chunk.dictionary = true;
        // The dictionary is an array with an offset and bitmap of its own, so it is read like a
        // plain column.
        const Primitive entries = primitiveOf(*array.dictionary, *entry);
        NumberChunk plain;
        plain.rows = entries;
        // Sized for every entry, nulls included, so that an index still finds its position. A
        // dictionary of 1.5, null, 2.5 gives entries 1.5, 0.0, 2.5 with flags 1, 0, 1; the flag,
        // not the 0.0, marks the null.
        chunk.entries.assign(static_cast<std::size_t>(entries.length), 0.0);
        chunk.entryValid.assign(static_cast<std::size_t>(entries.length), 0);
        forEachNumber(plain, 0, entries.length, [&](std::int64_t i, double value) {
            chunk.entries[static_cast<std::size_t>(i)] = value;
            chunk.entryValid[static_cast<std::size_t>(i)] = 1;
        });
        return chunk;
    }
    const std::optional<Element> element = elementOfFormat(schema.format);
    // refuseColumn does not return, so the element is present below.
    if (!element) refuseColumn(typeNameOfFormat(schema.format), ColumnUse::Digest);
    chunk.rows = primitiveOf(array, *element);
    return chunk;
}

NumberColumn readNumberColumn(const std::vector<std::uint64_t>& arrayPtrs,
                              const std::vector<std::uint64_t>& schemaPtrs) {
    check(arrayPtrs.size() == schemaPtrs.size(), "arrayPtrs.size() == schemaPtrs.size()",
          "every array needs its schema");
    NumberColumn column;
    for (std::size_t i = 0; i < arrayPtrs.size(); ++i) {
        check(arrayPtrs[i] != 0 && schemaPtrs[i] != 0, "addresses != 0",
              "record addresses must not be zero");
        NumberChunk chunk = readNumberChunk(*reinterpret_cast<const ArrowArray*>(arrayPtrs[i]),
                                            *reinterpret_cast<const ArrowSchema*>(schemaPtrs[i]));
        // Skipped only after reading, so an empty chunk of an unreadable type is still refused.
        // The length added below counts rows, nulls included.
        if (chunk.length() == 0) continue;
        column.length += chunk.length();
        column.chunks.push_back(std::move(chunk));
    }
    return column;
}

void addColumn(TDigest& digest, const NumberColumn& column) {
    TDigest updated = digest.clone();
    std::vector<double> piece;
    for (const NumberChunk& chunk : column.chunks) {
        if (isPlainDoubles(chunk)) {
            updated.AddValues(static_cast<const double*>(chunk.rows.data),
                              static_cast<std::size_t>(chunk.length()));
            continue;
        }
        forEachPiece(chunk, piece, [&updated](const std::vector<double>& values) {
            updated.AddValues(values.data(), values.size());
        });
    }
    digest = std::move(updated);
}

void addDoublesToBank(NTDigest& bank, std::uint32_t index, const double* values,
                      std::int64_t count) {
    // Leaves before any record is built, as for a piece whose rows were all null.
    if (count == 0) return;
    // Buffer 0 is the validity bitmap; null there, with the zeroed null_count, says that every
    // value is valid.
    const void* buffers[2] = {nullptr, values};
    ArrowSchema schema{};
    schema.format = "g";
    schema.release = noReleaseSchema;
    ArrowArray array{};
    array.length = count;
    array.n_buffers = 2;
    array.buffers = buffers;
    // A live record needs a callback that is not null, even with nothing to free.
    array.release = noRelease;
    // Both records live on this stack frame, so their addresses hold only until this function
    // returns.
    bank.add_arrow(index, reinterpret_cast<std::uint64_t>(&array),
                   reinterpret_cast<std::uint64_t>(&schema));
}

void addColumns(NTDigest& bank, const std::vector<NumberColumn>& columns) {
    check(columns.size() == bank.size(), "columns.size() == bank.size()",
          "the bank needs one column per digest");
    // One slot per column: each is written only by the slice that owns the column, so no lock is
    // needed.
    std::vector<std::exception_ptr> failures(columns.size());
    std::size_t values = 0;
    for (const NumberColumn& column : columns) values += static_cast<std::size_t>(column.length);
    forEachSlice(columns.size(), workerThreadsFor(values),
                 [&](std::size_t begin, std::size_t end, std::size_t) {
                     // Each slice has its own scratch vector; a shared one would be overwritten by
                     // other threads.
                     std::vector<double> piece;
                     for (std::size_t i = begin; i < end; ++i) {
                         // Caught per column, so a failure ends that column only and the slice
                         // goes on with the next.
                         try {
                             for (const NumberChunk& chunk : columns[i].chunks) {
                                 addChunkToBank(bank, static_cast<std::uint32_t>(i), chunk, piece);
                             }
                         } catch (...) {
                             failures[i] = std::current_exception();
                         }
                     }
                 });
    // The failure of the lowest column is the one raised, whichever happened first. Values added
    // by then stay in the bank.
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

namespace {

// The eight bytes (0 or 1) of each byte's bits, lowest bit first.
struct ByteBits {
    std::uint64_t of[256] = {};
    constexpr ByteBits() {
        for (unsigned byte = 0; byte < 256; ++byte) {
            for (unsigned bit = 0; bit < 8; ++bit) {
                // Bit b lands in byte b of the word: byte 5, binary 101, becomes 0x10001, which a
                // little-endian machine stores as 1, 0, 1, 0, 0, 0, 0, 0.
                of[byte] |= static_cast<std::uint64_t>((byte >> bit) & 1U) << (8 * bit);
            }
        }
    }
};
constexpr ByteBits kByteBits;

void unpackBitsOnOneThread(const std::uint8_t* bits, std::int64_t offset, std::size_t n,
                           std::uint8_t* out) {
    // Splits the bit offset into whole bytes and a remainder: offset 13 starts at byte 1 with a
    // shift of 5.
    const std::uint8_t* from = bits + (offset >> 3);
    const auto shift = static_cast<unsigned>(offset & 7);
    std::size_t i = 0;
    // Eight rows from two bytes where they straddle one: the second holds a row still in range.
    for (; i + 8 <= n; i += 8) {
        const std::size_t at = i >> 3;
        // With shift 5, the first byte's top three bits become rows 0 to 2 and the second's low
        // five become rows 3 to 7. The mask keeps the table index below 256. At shift 0 the second
        // byte is not touched, as it may lie past the bitmap's end.
        const unsigned byte =
            shift == 0 ? from[at] : ((from[at] >> shift) | (from[at + 1] << (8 - shift))) & 0xFFU;
        std::memcpy(out + i, &kByteBits.of[byte], 8);
    }
    // The last rows, fewer than eight, go bit by bit, so no byte is read without a wanted row in
    // it.
    for (; i < n; ++i) {
        const std::size_t bit = shift + i;
        out[i] = static_cast<std::uint8_t>((from[bit >> 3] >> (bit & 7)) & 1U);
    }
}

}  // namespace

void unpackBits(const std::uint8_t* bits, std::int64_t offset, std::size_t n, std::uint8_t* out,
                std::size_t threads) {
    // Slices of eight rows at a time: whole bytes of the bitmap.
    const std::size_t bytes = (n + 7) / 8;
    // Never more threads than bytes, and at least one even when n is 0.
    forEachSlice(bytes, std::max<std::size_t>(1, std::min(threads, bytes)),
                 [&](std::size_t begin, std::size_t end, std::size_t) {
                     const std::size_t first = 8 * begin;
                     // The last byte may be partly used: for n = 20 there are 3 bytes, and a slice
                     // holding the third ends at row 20, not 24. Slices write separate parts of
                     // out.
                     const std::size_t last = std::min(n, 8 * end);
                     unpackBitsOnOneThread(bits, offset + static_cast<std::int64_t>(first),
                                           last - first, out + first);
                 });
}

bool holdsWord(const std::uint64_t* words, std::size_t n, std::uint64_t word,
               std::size_t threads) {
    // The flag only goes from false to true and guards no other data, so relaxed order suffices; a
    // thread that sees it late merely compares further runs.
    std::atomic<bool> found{false};
    forEachSlice(n, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
        // Runs of words without a branch on each, so that the compiler compares several at
        // once; a slice stops after the run where it, or another, found the word.
        constexpr std::size_t kRun = 4096;
        for (std::size_t first = begin; first < end; first += kRun) {
            if (found.load(std::memory_order_relaxed)) return;
            const std::size_t last = std::min(end, first + kRun);
            bool equal = false;
            for (std::size_t i = first; i < last; ++i) equal |= words[i] == word;
            if (equal) found.store(true, std::memory_order_relaxed);
        }
    });
    return found.load();
}

}  // namespace vadar
