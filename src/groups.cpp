#include "groups.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <numeric>
#include <new>
#include <unordered_map>

#include <sys/mman.h>

#include "digest_ops.h"
#include "kov.h"
#include "text_hash.h"
#include "workers.h"

namespace vadar {

namespace {

constexpr std::uint32_t kNoGroup = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kUnassigned = kNoGroup - 1;
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
// Integer keys whose range is at most this many times the rows (or at most kDenseFloor) are
// grouped by their offset from the smallest key, without hashing.
constexpr std::uint64_t kDenseFloor = 1 << 16;

// Calls f(row, value) for every valid row of [begin, end), with the stored integer as it is.
template <typename F>
void forEachStoredInteger(const Primitive& rows, std::int64_t begin, std::int64_t end, F&& f) {
    dispatchElement(rows.element, [&](auto tag) {
        using Stored = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
        if constexpr (std::is_integral_v<Stored>) {
            const auto* stored = static_cast<const Stored*>(rows.data);
            if (rows.hasNulls()) {
                for (std::int64_t i = begin; i < end; ++i) {
                    if (rows.valid(i)) f(i, stored[i]);
                }
            } else {
                for (std::int64_t i = begin; i < end; ++i) f(i, stored[i]);
            }
        }
    });
}

template <typename Integer>
std::uint64_t ordered(Integer value) {
    if constexpr (std::is_signed_v<Integer>) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(value)) ^ kSignBit;
    } else {
        return static_cast<std::uint64_t>(value);
    }
}

// Calls f(chunk, begin, end, rowBase) for the part of each chunk that lies in the column's
// rows [begin, end); rowBase is the column row of the chunk's first row.
template <typename Chunk, typename F>
void forEachChunkPart(const std::vector<Chunk>& chunks, std::int64_t begin, std::int64_t end,
                      F&& f) {
    std::int64_t base = 0;
    for (const Chunk& chunk : chunks) {
        const std::int64_t length = chunk.length();
        const std::int64_t from = std::max(begin, base);
        const std::int64_t to = std::min(end, base + length);
        if (from < to) f(chunk, from - base, to - base, base);
        base += length;
        if (base >= end) break;
    }
}

std::string keyTypeName(const ArrowSchema& schema) {
    if (schema.dictionary != nullptr) {
        return "dictionary of " + typeNameOfFormat(schema.dictionary->format);
    }
    return typeNameOfFormat(schema.format);
}

// Dates, timestamps (of any unit and zone) and durations: grouped by the integers they are
// stored as, which order like the instants or spans they stand for. Times of day are not.
std::optional<Element> temporalElementOfFormat(const char* format) {
    if (format == nullptr) return std::nullopt;
    const auto unit = [](char c) { return c == 's' || c == 'm' || c == 'u' || c == 'n'; };
    if (std::strcmp(format, "tdD") == 0) return Element::Int32;
    if (std::strcmp(format, "tdm") == 0) return Element::Int64;
    if (std::strncmp(format, "ts", 2) == 0 && unit(format[2]) && format[3] == ':') {
        return Element::Int64;
    }
    if (std::strncmp(format, "tD", 2) == 0 && unit(format[2]) && format[3] == '\0') {
        return Element::Int64;
    }
    return std::nullopt;
}

KeyChunk readPlainKeys(const ArrowArray& array, const ArrowSchema& schema,
                       const std::string& typeName) {
    KeyChunk chunk;
    const char* format = schema.format;
    if (format != nullptr && (std::strcmp(format, "u") == 0 || std::strcmp(format, "U") == 0)) {
        chunk.kind = KeyKind::String;
        chunk.largeOffsets = format[0] == 'U';
        check(array.n_buffers == 3 && array.buffers != nullptr, "array.n_buffers == 3",
              "a string Arrow array has three buffers");
        check(array.length == 0 || array.buffers[1] != nullptr, "array.buffers[1] != nullptr",
              "a string Arrow array needs its offsets");
        chunk.rows.length = array.length;
        if (array.null_count != 0 && array.buffers[0] != nullptr) {
            chunk.rows.validity = static_cast<const std::uint8_t*>(array.buffers[0]);
            chunk.rows.validityOffset = array.offset;
        }
        chunk.offsets = static_cast<const char*>(array.buffers[1]) +
                        static_cast<std::size_t>(array.offset) * (chunk.largeOffsets ? 8 : 4);
        chunk.bytes = static_cast<const char*>(array.buffers[2]);
        return chunk;
    }
    if (format != nullptr && std::strcmp(format, "vu") == 0) {
        chunk.kind = KeyKind::String;
        check(array.n_buffers >= 3 && array.buffers != nullptr, "array.n_buffers >= 3",
              "a string view Arrow array has at least three buffers");
        check(array.length == 0 || array.buffers[1] != nullptr, "array.buffers[1] != nullptr",
              "a string view Arrow array needs its views");
        chunk.rows.length = array.length;
        if (array.null_count != 0 && array.buffers[0] != nullptr) {
            chunk.rows.validity = static_cast<const std::uint8_t*>(array.buffers[0]);
            chunk.rows.validityOffset = array.offset;
        }
        chunk.views = static_cast<const unsigned char*>(array.buffers[1]) +
                      static_cast<std::size_t>(array.offset) * 16;
        chunk.dataBuffers = array.buffers + 2;
        return chunk;
    }
    std::optional<Element> element = elementOfFormat(format);
    if (!element) element = temporalElementOfFormat(format);
    if (!element || !isInteger(*element)) refuseColumn(typeName, ColumnUse::Keys);
    const bool isSigned = *element == Element::Int8 || *element == Element::Int16 ||
                          *element == Element::Int32 || *element == Element::Int64;
    chunk.kind = isSigned ? KeyKind::Signed : KeyKind::Unsigned;
    chunk.rows = primitiveOf(array, *element);
    return chunk;
}

KeyChunk readKeyChunk(const ArrowArray& array, const ArrowSchema& schema) {
    check(schema.release != nullptr && array.release != nullptr, "records are live",
          "the Arrow records were released");
    const std::string typeName = keyTypeName(schema);
    if (schema.dictionary == nullptr) return readPlainKeys(array, schema, typeName);
    const std::optional<Element> index = elementOfFormat(schema.format);
    if (!index || !isInteger(*index) || array.dictionary == nullptr) {
        refuseColumn(typeName, ColumnUse::Keys);
    }
    KeyChunk chunk;
    chunk.rows = primitiveOf(array, *index);
    auto entries = std::make_shared<KeyChunk>(
        readPlainKeys(*array.dictionary, *schema.dictionary, typeName));
    chunk.kind = entries->kind;
    chunk.entries = std::move(entries);
    return chunk;
}

// Slots of the keys met so far, in order of first appearance: open addressing with linear
// probing over a power-of-two table of (key, slot) entries, at most a quarter full, so that a
// key already met is found in one or two probes without a jump to the list of keys. Hash hashes
// a key, and Hash::same tells whether two keys are one.
template <typename Key, typename Hash>
class SlotTable {
public:
    SlotTable() { grow(); }

    std::uint32_t slotOf(Key key) {
        std::size_t at = Hash{}(key) & mask_;
        while (true) {
            const Entry& entry = entries_[at];
            if (entry.slot == kNoGroup) return insert(at, key);
            if (Hash::same(entry.key, key)) return entry.slot;
            at = (at + 1) & mask_;
        }
    }
    const std::vector<Key>& keys() const { return keys_; }

private:
    struct Entry {
        Key key{};
        std::uint32_t slot = kNoGroup;
    };

    __attribute__((noinline)) std::uint32_t insert(std::size_t at, Key key) {
        const auto slot = static_cast<std::uint32_t>(keys_.size());
        keys_.push_back(key);
        entries_[at] = Entry{key, slot};
        if (keys_.size() * 4 > entries_.size()) grow();
        return slot;
    }

    void grow() {
        const std::size_t size = std::max<std::size_t>(1024, entries_.size() * 2);
        entries_.assign(size, Entry{});
        mask_ = size - 1;
        for (std::size_t slot = 0; slot < keys_.size(); ++slot) {
            std::size_t at = Hash{}(keys_[slot]) & mask_;
            while (entries_[at].slot != kNoGroup) at = (at + 1) & mask_;
            entries_[at] = Entry{keys_[slot], static_cast<std::uint32_t>(slot)};
        }
    }

    std::vector<Entry> entries_;
    std::size_t mask_ = 0;
    std::vector<Key> keys_;
};

struct IntegerHash {
    std::size_t operator()(std::uint64_t key) const {
        const std::uint64_t mixed = (key ^ (key >> 31)) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(mixed ^ (mixed >> 29));
    }
    static bool same(std::uint64_t a, std::uint64_t b) { return a == b; }
};
struct StringHash {
    std::size_t operator()(std::string_view key) const { return hashText(key); }
    static bool same(std::string_view a, std::string_view b) { return sameText(a, b); }
};

// How rows find their slot, how many slots there are, and the slots in ascending key order
// with each slot's key. Dense integer keys compute a row's slot from its key when it is read;
// other keys look it up in `ofRow`, filled once by hashing (kNoGroup for a null key).
struct Slots {
    bool dense = false;
    std::uint64_t low = 0;  // dense: the slot of key k is ordered(k) - low
    std::unique_ptr<std::uint32_t[]> ofRow;  // not zeroed: every row's slot is written
    std::size_t count = 0;
    std::vector<std::uint32_t> order;  // empty: slots are already in key order
    std::function<std::uint64_t(std::uint32_t)> integerKey;
    std::vector<std::string_view> stringKeys;
};

// The slot of the k-th key in ascending order.
std::uint32_t slotInKeyOrder(const Slots& slots, std::size_t k) {
    return slots.order.empty() ? static_cast<std::uint32_t>(k) : slots.order[k];
}

bool denseIntegers(const KeyColumn& keys) {
    return keys.kind != KeyKind::String &&
           std::none_of(keys.chunks.begin(), keys.chunks.end(),
                        [](const KeyChunk& c) { return c.entries != nullptr; });
}

// The smallest and largest of four interleaved runs: four independent chains of comparisons
// rather than one.
template <typename Integer>
void rangeOfValid(const Integer* stored, std::int64_t begin, std::int64_t end, Integer& low,
                  Integer& high) {
    Integer lo[4] = {low, low, low, low};
    Integer hi[4] = {high, high, high, high};
    std::int64_t i = begin;
    for (; i + 4 <= end; i += 4) {
        for (int k = 0; k < 4; ++k) {
            lo[k] = std::min(lo[k], stored[i + k]);
            hi[k] = std::max(hi[k], stored[i + k]);
        }
    }
    for (; i < end; ++i) {
        lo[0] = std::min(lo[0], stored[i]);
        hi[0] = std::max(hi[0], stored[i]);
    }
    low = std::min({lo[0], lo[1], lo[2], lo[3]});
    high = std::max({hi[0], hi[1], hi[2], hi[3]});
}

// Widens [low, high] (ordered keys) to the valid keys of rows [begin, end).
void widenRange(const Primitive& rows, std::int64_t begin, std::int64_t end, std::uint64_t& low,
                std::uint64_t& high) {
    if (rows.hasNulls()) {
        forEachStoredInteger(rows, begin, end, [&](std::int64_t, auto v) {
            low = std::min(low, ordered(v));
            high = std::max(high, ordered(v));
        });
        return;
    }
    dispatchElement(rows.element, [&](auto tag) {
        using Stored = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
        if constexpr (std::is_integral_v<Stored>) {
            if (begin >= end) return;
            const auto* stored = static_cast<const Stored*>(rows.data);
            Stored lo = stored[begin], hi = stored[begin];
            rangeOfValid(stored, begin, end, lo, hi);
            low = std::min(low, ordered(lo));
            high = std::max(high, ordered(hi));
        }
    });
}

// Whether a sample of the rows suggests far fewer distinct keys than the span holds (ids
// spread out, timestamps cut to the minute): a slot per key of the span would then cost far
// more memory and time than hashing the few keys there are.
bool fewKeysInSpan(const KeyColumn& keys, std::uint64_t span) {
    constexpr std::int64_t kSample = 8192;
    const std::int64_t step = std::max<std::int64_t>(1, keys.length / kSample);
    std::vector<std::uint64_t> sample;
    std::int64_t base = 0;
    std::int64_t next = 0;
    for (const KeyChunk& chunk : keys.chunks) {
        for (; next < base + chunk.length(); next += step) {
            forEachStoredInteger(chunk.rows, next - base, next - base + 1,
                                 [&](std::int64_t, auto v) { sample.push_back(ordered(v)); });
        }
        base += chunk.length();
    }
    std::sort(sample.begin(), sample.end());
    const auto distinct =
        static_cast<std::uint64_t>(std::unique(sample.begin(), sample.end()) - sample.begin());
    return distinct * 2 < sample.size() && distinct * 64 < span;
}

// Integer keys in a narrow range: a key's slot is its distance from the smallest key.
bool tryDenseSlots(const KeyColumn& keys, std::size_t threads, Slots& slots) {
    const std::int64_t rows = keys.length;
    const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(threads, rows));
    std::vector<std::uint64_t> lows(parts, std::numeric_limits<std::uint64_t>::max());
    std::vector<std::uint64_t> highs(parts, 0);
    forEachSlice(rows, parts, [&](std::size_t begin, std::size_t end, std::size_t part) {
        forEachChunkPart(keys.chunks, static_cast<std::int64_t>(begin),
                         static_cast<std::int64_t>(end),
                         [&](const KeyChunk& chunk, std::int64_t from, std::int64_t to,
                             std::int64_t) {
                             widenRange(chunk.rows, from, to, lows[part], highs[part]);
                         });
    });
    const std::uint64_t low = *std::min_element(lows.begin(), lows.end());
    const std::uint64_t high = *std::max_element(highs.begin(), highs.end());
    slots.dense = true;
    if (low > high) return true;  // no valid key at all: no slot
    const std::uint64_t span = high - low;
    if (span >= std::max<std::uint64_t>(kDenseFloor, static_cast<std::uint64_t>(rows)) ||
        (span >= kDenseFloor && fewKeysInSpan(keys, span))) {
        slots.dense = false;
        return false;
    }
    slots.low = low;
    slots.count = static_cast<std::size_t>(span) + 1;
    slots.integerKey = [low](std::uint32_t slot) { return low + slot; };
    return true;
}

std::uint64_t orderedEntry(const KeyChunk& entries, std::int64_t index) {
    return dispatchElement(entries.rows.element, [&](auto tag) -> std::uint64_t {
        using Stored = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
        if constexpr (std::is_integral_v<Stored>) {
            return ordered(static_cast<const Stored*>(entries.rows.data)[index]);
        } else {
            return 0;
        }
    });
}

// Any keys: each thread hashes its rows into a table of its own (slots in order of first
// appearance there), the tables are merged into `table` in thread order, each thread renumbers
// its rows' slots, and the slots are sorted by key.
template <typename Key, typename Hash, typename KeysOfRows, typename KeyOfEntry>
void hashedSlots(const KeyColumn& keys, std::size_t threads, Slots& slots,
                 KeysOfRows keysOfRows, KeyOfEntry keyOfEntry, SlotTable<Key, Hash>& table) {
    const std::int64_t rows = keys.length;
    // Written by the threads, a slice each, so that its pages are first touched in parallel.
    slots.ofRow.reset(new std::uint32_t[static_cast<std::size_t>(rows)]);
    const std::size_t parts = std::max<std::size_t>(
        1, std::min(threads, static_cast<std::size_t>(rows) / kWorkPerThread));
    std::vector<SlotTable<Key, Hash>> locals(parts);
    std::vector<std::exception_ptr> failures(parts);
    forEachSlice(static_cast<std::size_t>(rows), parts,
                 [&](std::size_t begin, std::size_t end, std::size_t part) {
        SlotTable<Key, Hash>& local = locals[part];
        try {
            forEachChunkPart(keys.chunks, static_cast<std::int64_t>(begin),
                             static_cast<std::int64_t>(end),
                             [&](const KeyChunk& chunk, std::int64_t from, std::int64_t to,
                                 std::int64_t base) {
                std::uint32_t* out = slots.ofRow.get() + base;
                // Null keys (and indices outside a dictionary) are skipped below.
                if (chunk.rows.hasNulls() || chunk.entries != nullptr) {
                    std::fill(out + from, out + to, kNoGroup);
                }
                if (chunk.entries == nullptr) {
                    SlotTable<Key, Hash>* table = &local;
                    keysOfRows(chunk, from, to, [out, table](std::int64_t i, Key key) {
                        out[i] = table->slotOf(key);
                    });
                    return;
                }
                const KeyChunk& entries = *chunk.entries;
                // Each dictionary entry is looked up once, when a row first uses it.
                std::vector<std::uint32_t> entrySlot(static_cast<std::size_t>(entries.length()),
                                                     kUnassigned);
                forEachStoredInteger(chunk.rows, from, to, [&](std::int64_t i, auto stored) {
                    const auto index = static_cast<std::int64_t>(stored);  // NOLINT(bugprone-signed-char-misuse): int8 indices are signed
                    if (index < 0 || index >= entries.length()) return;
                    std::uint32_t& slot = entrySlot[static_cast<std::size_t>(index)];
                    if (slot == kUnassigned) {
                        slot = entries.valid(index) ? local.slotOf(keyOfEntry(entries, index))
                                                    : kNoGroup;
                    }
                    out[i] = slot;
                });
            });
        } catch (...) {
            failures[part] = std::current_exception();
        }
    });
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    std::vector<std::vector<std::uint32_t>> merged(parts);
    for (std::size_t part = 0; part < parts; ++part) {
        for (const Key& key : locals[part].keys()) merged[part].push_back(table.slotOf(key));
    }
    // The first thread's slots are already the merged table's; the others' are renumbered.
    forEachSlice(static_cast<std::size_t>(rows), parts,
                 [&](std::size_t begin, std::size_t end, std::size_t part) {
        if (part == 0) return;
        const std::uint32_t* to = merged[part].data();
        for (std::size_t row = begin; row < end; ++row) {
            std::uint32_t& slot = slots.ofRow[static_cast<std::ptrdiff_t>(row)];
            if (slot != kNoGroup) slot = to[slot];
        }
    });
    const std::vector<Key>& found = table.keys();
    slots.count = found.size();
    slots.order.resize(found.size());
    std::iota(slots.order.begin(), slots.order.end(), 0u);
    std::sort(slots.order.begin(), slots.order.end(),
              [&found](std::uint32_t a, std::uint32_t b) { return found[a] < found[b]; });
}

Slots slotsOfKeys(const KeyColumn& keys, std::size_t threads) {
    // A row's slot is a 32-bit number, and two of them are markers.
    check(keys.length < static_cast<std::int64_t>(kUnassigned), "keys.length < 2^32 - 2",
          "at most 4294967293 rows can be grouped in one call");
    Slots slots;
    if (denseIntegers(keys) && tryDenseSlots(keys, threads, slots)) return slots;
    if (keys.kind == KeyKind::String) {
        SlotTable<std::string_view, StringHash> table;
        hashedSlots(
            keys, threads, slots,
            [](const KeyChunk& chunk, std::int64_t from, std::int64_t to, auto&& assign) {
                for (std::int64_t i = from; i < to; ++i) {
                    if (chunk.valid(i)) assign(i, chunk.string(i));
                }
            },
            [](const KeyChunk& entries, std::int64_t index) { return entries.string(index); },
            table);
        slots.stringKeys = table.keys();
        return slots;
    }
    auto table = std::make_shared<SlotTable<std::uint64_t, IntegerHash>>();
    hashedSlots(
        keys, threads, slots,
        [](const KeyChunk& chunk, std::int64_t from, std::int64_t to, auto&& assign) {
            forEachStoredInteger(chunk.rows, from, to,
                                 [&](std::int64_t i, auto v) { assign(i, ordered(v)); });
        },
        orderedEntry, *table);
    slots.integerKey = [table](std::uint32_t slot) { return table->keys()[slot]; };
    return slots;
}

// Rows are read in blocks: a block's slots go to a small buffer on the stack (dense keys) or
// are read from `ofRow`, then the block's values are walked beside them.
constexpr std::int64_t kBlockRows = 4096;

void denseSlotsOfBlock(const KeyColumn& keys, std::uint64_t low, std::int64_t begin,
                       std::int64_t end, std::uint32_t* out) {
    forEachChunkPart(keys.chunks, begin, end,
                     [&](const KeyChunk& chunk, std::int64_t from, std::int64_t to,
                         std::int64_t base) {
                         const std::int64_t shift = base - begin;
                         if (chunk.rows.hasNulls()) {
                             std::fill(out + from + shift, out + to + shift, kNoGroup);
                         }
                         forEachStoredInteger(chunk.rows, from, to, [&](std::int64_t i, auto v) {
                             out[i + shift] = static_cast<std::uint32_t>(ordered(v) - low);
                         });
                     });
}

// Calls g(first, last, slotOf) for the blocks of rows [begin, end), slotOf[r - first] the slot
// of row r (kNoGroup for a null key): computed into a buffer for dense keys, read from `ofRow`
// for hashed ones.
template <typename G>
void forEachSlotBlock(const KeyColumn& keys, const Slots& slots, std::int64_t begin,
                      std::int64_t end, G&& g) {
    std::uint32_t block[kBlockRows];
    for (std::int64_t first = begin; first < end; first += kBlockRows) {
        const std::int64_t last = std::min(end, first + kBlockRows);
        const std::uint32_t* slotOf = slots.ofRow.get() + (slots.dense ? 0 : first);
        if (slots.dense) {
            denseSlotsOfBlock(keys, slots.low, first, last, block);
            slotOf = block;
        }
        g(first, last, slotOf);
    }
}

// Calls f(slot, value) for every row of [begin, end) with a key and a value, in row order. A
// NaN is no value: a digest ignores it, and a group of NaN alone would be an empty one.
template <typename F>
void forEachSlotted(const KeyColumn& keys, const NumberColumn& values, const Slots& slots,
                    std::int64_t begin, std::int64_t end, F&& f) {
    forEachSlotBlock(keys, slots, begin, end, [&](std::int64_t first, std::int64_t last,
                                                  const std::uint32_t* slotOf) {
        forEachChunkPart(values.chunks, first, last,
                         [&](const NumberChunk& chunk, std::int64_t from, std::int64_t to,
                             std::int64_t base) {
                             const std::int64_t shift = base - first;
                             forEachNumber(chunk, from, to, [&](std::int64_t i, double value) {
                                 const std::uint32_t slot = slotOf[i + shift];
                                 if ((slot != kNoGroup) & (value == value)) f(slot, value);
                             });
                         });
    });
}

// Calls f(row, slot) for every row of [begin, end) in row order; kNoGroup for a null key.
template <typename F>
void forEachRowSlot(const KeyColumn& keys, const Slots& slots, std::int64_t begin,
                    std::int64_t end, F&& f) {
    forEachSlotBlock(keys, slots, begin, end, [&](std::int64_t first, std::int64_t last,
                                                  const std::uint32_t* slotOf) {
        for (std::int64_t row = first; row < last; ++row) f(row, slotOf[row - first]);
    });
}

// Appends the key of `slot` to the groups' keys.
void appendKey(KeyKind kind, const Slots& slots, std::uint32_t slot, Groups& groups) {
    if (kind == KeyKind::String) {
        if (groups.keyOffsets.empty()) groups.keyOffsets.push_back(0);
        groups.keyBytes.append(slots.stringKeys[slot]);
        groups.keyOffsets.push_back(static_cast<std::int64_t>(groups.keyBytes.size()));
    } else {
        const std::uint64_t key = slots.integerKey(slot);
        groups.integerKeys.push_back(kind == KeyKind::Signed ? key ^ kSignBit : key);
    }
}

// Parts of the work a thread takes in turn, where a part's cost is its own (ranges of groups,
// slices of rows): see forEachGroupRange.
constexpr std::size_t kRangesPerThread = 4;

// The groups' keys and sizes from the rows each slice of the column has per slot, and the
// rows of each slot in each slice turned into where that slice's first row of the slot goes:
// groups in key order; within a group the rows of slice 0 first, then those of slice 1, ...
struct Layout {
    Groups groups;
    std::size_t slices = 1;
    std::size_t threads = 1;
    std::vector<std::int64_t> cursor;         // slice * slots + slot
    std::vector<std::uint32_t> groupOfSlot;  // kNoGroup: a slot with no value
};

// Runs body(begin, end, slice) for each of the layout's slices of the rows, the threads taking
// them in turn.
template <typename Body>
void forEachRowSlice(const Layout& layout, std::int64_t rows, const Body& body) {
    const auto total = static_cast<std::size_t>(rows);
    forEachTask(layout.slices, layout.threads, [&](std::size_t slice) {
        body(static_cast<std::int64_t>(sliceBegin(total, layout.slices, slice)),
             static_cast<std::int64_t>(sliceBegin(total, layout.slices, slice + 1)), slice);
    });
}

Layout layoutOf(const KeyColumn& keys, const NumberColumn& values, const Slots& slots,
                std::size_t threads) {
    Layout layout;
    Groups& groups = layout.groups;
    groups.kind = keys.kind;
    groups.starts.push_back(0);
    const std::int64_t rows = values.length;
    const std::size_t count = slots.count;
    if (rows == 0 || count == 0) return layout;
    // A few slices a thread, taken in turn (see forEachGroupRange), while their cursors (a
    // slot's in each) stay small beside the rows; fewer slices than threads where the groups
    // hold few rows each: the cursors of every slice are zeroed and then turned into places in
    // one pass on one thread, which at a million groups and 15 slices (120 MB of cursors) cost
    // more than the slices saved.
    const auto total = static_cast<std::size_t>(rows);
    const std::size_t perThread =
        threads > 1 && count * threads * kRangesPerThread <= total / 8 ? kRangesPerThread : 1;
    layout.slices = std::max<std::size_t>(
        1, std::min({threads * perThread, total, total / (2 * count)}));
    layout.threads = threads;
    layout.cursor.assign(layout.slices * count, 0);
    forEachRowSlice(layout, rows, [&](std::int64_t begin, std::int64_t end, std::size_t slice) {
        std::int64_t* counts = layout.cursor.data() + slice * count;
        forEachSlotted(keys, values, slots, begin, end,
                       [counts](std::uint32_t slot, double) { ++counts[slot]; });
    });

    layout.groupOfSlot.assign(count, kNoGroup);
    std::int64_t position = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t slot = slotInKeyOrder(slots, k);
        const std::int64_t start = position;
        for (std::size_t slice = 0; slice < layout.slices; ++slice) {
            std::int64_t& at = layout.cursor[slice * count + slot];
            const std::int64_t n = at;
            at = position;
            position += n;
        }
        if (position == start) continue;  // a key whose every value is null: no group
        layout.groupOfSlot[slot] = static_cast<std::uint32_t>(groups.size());
        groups.starts.push_back(position);
        appendKey(keys.kind, slots, slot, groups);
    }
    return layout;
}

// The values laid out group after group, in room not zeroed first: every element is written
// once. Kept for the next call, as it is as large as the values.
void scatterValues(const KeyColumn& keys, const NumberColumn& values, const Slots& slots,
                   Layout& layout) {
    Groups& groups = layout.groups;
    const std::int64_t total = groups.starts.back();
    if (total == 0) return;
    groups.values =
        GroupedValues(keptScratchMemory(static_cast<std::size_t>(total) * sizeof(double)));
    double* out = groups.values.get();
    const std::size_t count = slots.count;
    forEachRowSlice(layout, values.length,
                    [&](std::int64_t begin, std::int64_t end, std::size_t slice) {
                        std::int64_t* next = layout.cursor.data() + slice * count;
                        forEachSlotted(keys, values, slots, begin, end,
                                       [next, out](std::uint32_t slot, double value) {
                                           out[next[slot]++] = value;
                                       });
                    });
}

// Runs body(firstGroup, endGroup) on contiguous ranges of groups of about equal rows,
// `perThread` ranges per thread, each thread taking the next range left: a thread whose core
// is busy with other work then takes fewer, where one range per thread kept the others waiting
// for it (at 15 threads with three cores busy, a third longer). Failures stay per range and
// the first is rethrown here.
template <typename Body>
void forEachGroupRange(const Groups& groups, std::size_t threads, std::size_t perThread,
                       const Body& body) {
    const std::size_t count = groups.size();
    if (count == 0) return;
    const std::size_t parts = std::max<std::size_t>(
        1, std::min(threads == 1 ? 1 : threads * perThread, count));
    const std::int64_t total = groups.starts.back();
    auto boundary = [&](std::size_t part) -> std::size_t {
        if (part == 0) return 0;
        if (part == parts) return count;
        const std::int64_t target =
            static_cast<std::int64_t>(static_cast<long double>(total) * part / parts);
        return static_cast<std::size_t>(
            std::lower_bound(groups.starts.begin(), groups.starts.end() - 1, target) -
            groups.starts.begin());
    };
    std::vector<std::exception_ptr> failures(parts);
    forEachTask(parts, threads, [&](std::size_t part) {
        try {
            body(boundary(part), boundary(part + 1));
        } catch (...) {
            failures[part] = std::current_exception();
        }
    });
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

// Few groups with many rows each: rather than laying the values out (written once more and
// read back), every thread scans all the rows and feeds the digests of its own groups, so each
// digest still gets its group's values in row order from one thread. Only while the digests
// stay in a core's cache: beyond about a megabyte of them (a hundred groups at the default
// sizes) the rows' random visits to the digests cost more than the layout saves (measured at
// 1,000 groups: a third slower). And only for one or two threads reading the rows: each reads
// them all, so more read them over and over (10 groups of 10M rows at 15 threads: 39 ms, 27 by
// the layout; equal at two).
bool feedsDirectly(std::size_t groups, std::int64_t values, std::uint32_t delta,
                   std::uint32_t bufferSize, std::size_t threads) {
    constexpr double kCachedDigestBytes = 1 << 20;
    constexpr std::size_t kDirectReaders = 2;
    const double digestBytes = (static_cast<double>(bufferSize) + 4.0 * delta) * sizeof(double);
    const auto count = static_cast<double>(groups);
    return std::min(threads, groups) <= kDirectReaders &&
           count * digestBytes <= kCachedDigestBytes &&
           count * bufferSize * 2 <= static_cast<double>(values);
}

std::vector<double> quantilesFedDirectly(const KeyColumn& keys, const NumberColumn& values,
                                         const Slots& slots, const Layout& layout,
                                         const std::vector<double>& qs, std::uint32_t delta,
                                         std::uint32_t bufferSize, std::size_t threads) {
    const Groups& groups = layout.groups;
    std::vector<double> result(groups.size() * qs.size());
    // One range a thread: every range reads all the rows.
    forEachGroupRange(groups, threads, 1, [&](std::size_t first, std::size_t end) {
        std::vector<TDigest> digests;
        digests.reserve(end - first);
        for (std::size_t g = first; g < end; ++g) digests.emplace_back(delta, bufferSize);
        const auto ours = static_cast<std::uint32_t>(end - first);
        const std::uint32_t* groupOfSlot = layout.groupOfSlot.data();
        // Every row is staged and kept only when its group is ours: no branch to mispredict on
        // the other threads' rows.
        // A block's rows are staged in one call and fed after it: with no call to a digest
        // inside the staging loop, its counter and pointers stay in registers.
        std::uint32_t stagedGroup[kBlockRows];
        double stagedValue[kBlockRows];
        const auto base = static_cast<std::uint32_t>(first);
        for (std::int64_t begin = 0; begin < values.length; begin += kBlockRows) {
            std::size_t staged = 0;
            std::uint32_t* const groupOut = stagedGroup;
            double* const valueOut = stagedValue;
            forEachSlotted(keys, values, slots, begin, std::min(values.length, begin + kBlockRows),
                           [&staged, groupOut, valueOut, groupOfSlot, base, ours](
                               std::uint32_t slot, double value) {
                               const std::uint32_t local = groupOfSlot[slot] - base;
                               groupOut[staged] = local;
                               valueOut[staged] = value;
                               staged += local < ours ? 1 : 0;
                           });
            for (std::size_t i = 0; i < staged; ++i) digests[stagedGroup[i]].Add(stagedValue[i]);
        }
        for (std::size_t g = first; g < end; ++g) {
            for (std::size_t j = 0; j < qs.size(); ++j) {
                result[g * qs.size() + j] = digests[g - first].Quantile(qs[j]);
            }
        }
    });
    return result;
}

// Few slots beside the rows: the rows are cut into blocks that stay in a core's cache from one
// pass to the next, and each block is counted and then at once scattered into a room of its
// own (its rows' places in the values' room), slot after slot. A group's values are then the
// runs of its slot in block after block, in row order as a layout of the whole column gives
// them, but the rows are read from memory once, where that layout reads them twice (10M rows
// of 1,000 groups: 2.9 ms, 4.2 by the whole-column layout). Blocks of up to 128k rows, as
// shorter runs slowed the digests' reading more than the blocks saved (32k rows: runs of 33
// values, a millisecond more), and a few blocks a thread at the least.
constexpr std::int64_t kMostBlockRows = 131072;
constexpr std::int64_t kLeastBlockRows = 16384;
constexpr std::size_t kBlocksPerThread = 4;
constexpr std::size_t kBlockRowsPerSlot = 16;

std::int64_t blockRowsFor(std::int64_t rows, std::size_t threads) {
    const std::int64_t share = rows / static_cast<std::int64_t>(threads * kBlocksPerThread);
    return std::clamp(share, kLeastBlockRows, kMostBlockRows);
}

bool laysOutByBlocks(const Slots& slots, std::int64_t rows, std::size_t threads) {
    const std::int64_t blockRows = blockRowsFor(rows, threads);
    return rows >= 2 * blockRows &&
           slots.count * kBlockRowsPerSlot <= static_cast<std::size_t>(blockRows);
}

struct BlockedValues {
    std::int64_t blockRows = 0;
    std::size_t blocks = 0;
    std::size_t count = 0;  // slots
    // block * (count + 1) + slot: where the block's values of the slot start in its room; the
    // next slot's start is where they end.
    std::vector<std::uint32_t> offsets;
    GroupedValues values;  // block b's room starts at b * blockRows
    std::vector<std::uint32_t> slotOfGroup;
};

// The runs of one slot's values, block after block.
class SlotRuns {
public:
    SlotRuns(const BlockedValues& blocked, std::uint32_t slot) : blocked_(blocked), slot_(slot) {}
    bool next(const double*& begin, const double*& end) {
        for (; block_ < blocked_.blocks; ++block_) {
            const std::uint32_t* offsets = blocked_.offsets.data() + block_ * (blocked_.count + 1);
            if (offsets[slot_ + 1] == offsets[slot_]) continue;
            const double* room = blocked_.values.get() + block_ * blocked_.blockRows;
            begin = room + offsets[slot_];
            end = room + offsets[slot_ + 1];
            ++block_;
            return true;
        }
        return false;
    }

private:
    const BlockedValues& blocked_;
    const std::uint32_t slot_;
    std::size_t block_ = 0;
};

// Lays the values out block by block and fills `groups` with the keys and sizes of the slots
// that have values, in key order.
BlockedValues valuesByBlocks(const KeyColumn& keys, const NumberColumn& values,
                             const Slots& slots, std::size_t threads, Groups& groups) {
    BlockedValues blocked;
    const std::int64_t rows = values.length;
    const std::size_t count = slots.count;
    const std::int64_t blockRows = blockRowsFor(rows, threads);
    blocked.blockRows = blockRows;
    blocked.blocks = static_cast<std::size_t>((rows + blockRows - 1) / blockRows);
    blocked.count = count;
    blocked.offsets.resize(blocked.blocks * (count + 1));
    blocked.values =
        GroupedValues(keptScratchMemory(static_cast<std::size_t>(rows) * sizeof(double)));
    forEachTask(blocked.blocks, threads, [&](std::size_t block) {
        const auto begin = static_cast<std::int64_t>(block) * blockRows;
        const std::int64_t end = std::min(rows, begin + blockRows);
        std::uint32_t* offsets = blocked.offsets.data() + block * (count + 1);
        std::fill(offsets, offsets + count + 1, 0);
        forEachSlotted(keys, values, slots, begin, end,
                       [offsets](std::uint32_t slot, double) { ++offsets[slot + 1]; });
        for (std::size_t k = 1; k <= count; ++k) offsets[k] += offsets[k - 1];
        std::uint32_t next[kMostBlockRows / kBlockRowsPerSlot];
        std::copy(offsets, offsets + count, next);
        double* room = blocked.values.get() + begin;
        forEachSlotted(keys, values, slots, begin, end,
                       [&next, room](std::uint32_t slot, double value) {
                           room[next[slot]++] = value;
                       });
    });

    std::vector<std::int64_t> sizes(count, 0);
    for (std::size_t block = 0; block < blocked.blocks; ++block) {
        const std::uint32_t* offsets = blocked.offsets.data() + block * (count + 1);
        for (std::size_t slot = 0; slot < count; ++slot) {
            sizes[slot] += offsets[slot + 1] - offsets[slot];
        }
    }
    groups.kind = keys.kind;
    groups.starts.assign(1, 0);
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t slot = slotInKeyOrder(slots, k);
        if (sizes[slot] == 0) continue;  // a key whose every value is null or NaN: no group
        blocked.slotOfGroup.push_back(slot);
        groups.starts.push_back(groups.starts.back() + sizes[slot]);
        appendKey(keys.kind, slots, slot, groups);
    }
    return blocked;
}

// Row g * qs.size() + j of the result is quantile qs[j] of group g's values, the runs
// runsOf(g) gives in order.
template <typename RunsOf>
std::vector<double> quantilesOfRuns(const Groups& groups, const std::vector<double>& qs,
                                    std::uint32_t delta, std::uint32_t bufferSize,
                                    std::size_t threads, const RunsOf& runsOf) {
    std::vector<double> result(groups.size() * qs.size());
    forEachGroupRange(groups, threads, kRangesPerThread, [&](std::size_t first, std::size_t end) {
        // Two digests per range, reset between groups (a reset digest is a new one), filled
        // two groups at a time so that their merges run side by side.
        TDigest digests[2] = {TDigest(delta, bufferSize), TDigest(delta, bufferSize)};
        const auto answer = [&](std::size_t g, const TDigest& digest) {
            for (std::size_t j = 0; j < qs.size(); ++j) {
                result[g * qs.size() + j] = digest.Quantile(qs[j]);
            }
        };
        std::size_t g = first;
        for (; g + 2 <= end; g += 2) {
            digests[0].Reset();
            digests[1].Reset();
            auto one = runsOf(g);
            auto two = runsOf(g + 1);
            TDigest::addRunsSideBySide(digests[0], one, digests[1], two);
            answer(g, digests[0]);
            answer(g + 1, digests[1]);
        }
        if (g < end) {
            digests[0].Reset();
            auto one = runsOf(g);
            OneRun none(nullptr, 0);
            TDigest::addRunsSideBySide(digests[0], one, digests[1], none);
            answer(g, digests[0]);
        }
    });
    return result;
}

Slots slotsOfColumns(const KeyColumn& keys, const NumberColumn& values, std::size_t threads) {
    if (keys.length != values.length) {
        const std::string message = "the keys and the values differ in length: " +
                                    std::to_string(keys.length) + " keys, " +
                                    std::to_string(values.length) + " values";
        check(false, "keys.length == values.length", message.c_str());
    }
    return slotsOfKeys(keys, threads);
}

}  // namespace

std::string_view KeyChunk::string(std::int64_t row) const {
    if (views != nullptr) {
        // A view: its length, then up to 12 bytes inline, or a prefix, a buffer and an offset.
        const unsigned char* view = views + 16 * row;
        std::int32_t length, buffer, offset;
        std::memcpy(&length, view, 4);
        if (length <= 12) return {reinterpret_cast<const char*>(view + 4), std::size_t(length)};
        std::memcpy(&buffer, view + 8, 4);
        std::memcpy(&offset, view + 12, 4);
        return {static_cast<const char*>(dataBuffers[buffer]) + offset, std::size_t(length)};
    }
    std::int64_t from, to;
    if (largeOffsets) {
        const auto* o = static_cast<const std::int64_t*>(offsets);
        from = o[row];
        to = o[row + 1];
    } else {
        const auto* o = static_cast<const std::int32_t*>(offsets);
        from = o[row];
        to = o[row + 1];
    }
    if (to <= from) return {};
    return {bytes + from, static_cast<std::size_t>(to - from)};
}

KeyColumn readKeyColumn(const std::vector<std::uint64_t>& arrayPtrs,
                        const std::vector<std::uint64_t>& schemaPtrs) {
    check(arrayPtrs.size() == schemaPtrs.size(), "arrayPtrs.size() == schemaPtrs.size()",
          "every array needs its schema");
    KeyColumn column;
    for (std::size_t i = 0; i < arrayPtrs.size(); ++i) {
        check(arrayPtrs[i] != 0 && schemaPtrs[i] != 0, "addresses != 0",
              "record addresses must not be zero");
        const auto& schema = *reinterpret_cast<const ArrowSchema*>(schemaPtrs[i]);
        KeyChunk chunk = readKeyChunk(*reinterpret_cast<const ArrowArray*>(arrayPtrs[i]), schema);
        if (!column.chunks.empty() && chunk.kind != column.kind) {
            refuseColumn("mixed " + keyTypeName(schema), ColumnUse::Keys);
        }
        column.kind = chunk.kind;
        if (chunk.length() == 0) continue;
        column.length += chunk.length();
        column.chunks.push_back(std::move(chunk));
    }
    return column;
}

Groups groupRows(const KeyColumn& keys, const NumberColumn& values, std::size_t threads) {
    const Slots slots = slotsOfColumns(keys, values, threads);
    Layout layout = layoutOf(keys, values, slots, threads);
    scatterValues(keys, values, slots, layout);
    return std::move(layout.groups);
}

GroupQuantiles quantilesByGroup(const KeyColumn& keys, const NumberColumn& values,
                                const std::vector<double>& qs, std::uint32_t delta,
                                std::uint32_t bufferSize, std::size_t threads) {
    checkQuantiles(qs.data(), qs.size());
    const Slots slots = slotsOfColumns(keys, values, threads);
    GroupQuantiles answer;
    // The slots and rows stand for the groups and values here, which the layout would count.
    if (laysOutByBlocks(slots, values.length, threads) &&
        !feedsDirectly(slots.count, values.length, delta, bufferSize, threads)) {
        const BlockedValues blocked = valuesByBlocks(keys, values, slots, threads, answer.groups);
        answer.quantiles = quantilesOfRuns(
            answer.groups, qs, delta, bufferSize, threads,
            [&](std::size_t g) { return SlotRuns(blocked, blocked.slotOfGroup[g]); });
        return answer;
    }
    Layout layout = layoutOf(keys, values, slots, threads);
    if (feedsDirectly(layout.groups.size(), layout.groups.starts.back(), delta, bufferSize,
                      threads)) {
        answer.quantiles = quantilesFedDirectly(keys, values, slots, layout, qs, delta,
                                                bufferSize, threads);
    } else {
        scatterValues(keys, values, slots, layout);
        answer.quantiles = groupQuantiles(layout.groups, qs, delta, bufferSize, threads);
        layout.groups.values.reset();
    }
    answer.groups = std::move(layout.groups);
    return answer;
}

std::vector<double> groupQuantiles(const Groups& groups, const std::vector<double>& qs,
                                   std::uint32_t delta, std::uint32_t bufferSize,
                                   std::size_t threads) {
    checkQuantiles(qs.data(), qs.size());
    return quantilesOfRuns(groups, qs, delta, bufferSize, threads, [&](std::size_t g) {
        return OneRun(groups.values.get() + groups.starts[g],
                      static_cast<std::size_t>(groups.starts[g + 1] - groups.starts[g]));
    });
}

namespace {

// The slots of a key column, each slot's key's rank among the keys rows have (-1 for a slot
// no row has), and those keys in ascending order.
struct KeyRanking {
    Slots slots;
    std::vector<std::int64_t> rankOfSlot;
    Groups distinct;
};

KeyRanking rankSlots(const KeyColumn& keys, std::size_t threads) {
    KeyRanking ranking;
    Slots& slots = ranking.slots;
    slots = slotsOfKeys(keys, threads);
    const std::int64_t rows = keys.length;
    const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(threads, rows));
    // Dense slots include keys between the smallest and the largest that no row has.
    std::vector<std::vector<std::uint8_t>> used(slots.dense ? parts : 0,
                                                std::vector<std::uint8_t>(slots.count, 0));
    if (slots.dense) {
        forEachSlice(rows, parts, [&](std::size_t begin, std::size_t end, std::size_t part) {
            std::vector<std::uint8_t>& mine = used[part];
            forEachRowSlot(keys, slots, static_cast<std::int64_t>(begin),
                           static_cast<std::int64_t>(end),
                           [&mine](std::int64_t, std::uint32_t slot) {
                               if (slot != kNoGroup) mine[slot] = 1;
                           });
        });
    }
    Groups& distinct = ranking.distinct;
    distinct.kind = keys.kind;
    distinct.starts.push_back(0);
    ranking.rankOfSlot.assign(slots.count, -1);
    for (std::size_t k = 0; k < slots.count; ++k) {
        const std::uint32_t slot = slotInKeyOrder(slots, k);
        if (slots.dense && std::none_of(used.begin(), used.end(),
                                        [slot](const auto& u) { return u[slot] != 0; })) {
            continue;
        }
        ranking.rankOfSlot[slot] = static_cast<std::int64_t>(distinct.size());
        distinct.starts.push_back(0);
        appendKey(keys.kind, slots, slot, distinct);
    }
    return ranking;
}

// Calls f(row, rank) for every row, -1 for a null key, the rows split over the threads.
template <typename F>
void forEachRowRank(const KeyColumn& keys, const KeyRanking& ranking, std::size_t threads,
                    const F& f) {
    const std::int64_t rows = keys.length;
    const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(threads, rows));
    const std::int64_t* rankOfSlot = ranking.rankOfSlot.data();
    forEachSlice(rows, parts, [&](std::size_t begin, std::size_t end, std::size_t) {
        forEachRowSlot(keys, ranking.slots, static_cast<std::int64_t>(begin),
                       static_cast<std::int64_t>(end),
                       [&f, rankOfSlot](std::int64_t row, std::uint32_t slot) {
                           f(row, slot == kNoGroup ? std::int64_t{-1} : rankOfSlot[slot]);
                       });
    });
}

}  // namespace

Groups rankKeys(const KeyColumn& keys, std::int64_t* ranks, std::size_t threads) {
    KeyRanking ranking = rankSlots(keys, threads);
    forEachRowRank(keys, ranking, threads,
                   [ranks](std::int64_t row, std::int64_t rank) { ranks[row] = rank; });
    return std::move(ranking.distinct);
}

bool combineKeyRanks(const KeyColumn& keys, std::uint64_t* codes, std::uint8_t* present,
                     std::uint64_t span, std::size_t threads, Groups& distinct) {
    KeyRanking ranking = rankSlots(keys, threads);
    distinct = std::move(ranking.distinct);
    const auto radix = static_cast<std::uint64_t>(std::max<std::size_t>(1, distinct.size()));
    if (static_cast<unsigned __int128>(span) * radix >
        static_cast<unsigned __int128>(kMax64) + 1) {
        return false;
    }
    forEachRowRank(keys, ranking, threads, [codes, present, radix](std::int64_t row,
                                                                   std::int64_t rank) {
        if (rank < 0) {
            present[row] = 0;
        } else {
            codes[row] = codes[row] * radix + static_cast<std::uint64_t>(rank);
        }
    });
    return true;
}

NTDigest groupDigests(const Groups& groups, std::uint32_t delta, std::uint32_t bufferSize,
                      std::size_t threads) {
    check(groups.size() <= 2147483647u, "groups <= 2147483647",
          "a bank holds at most 2147483647 digests");
    NTDigest bank(static_cast<std::uint32_t>(groups.size()), delta, bufferSize);
    forEachGroupRange(groups, threads, kRangesPerThread, [&](std::size_t first, std::size_t end) {
        for (std::size_t g = first; g < end; ++g) {
            addDoublesToBank(bank, static_cast<std::uint32_t>(g),
                             groups.values.get() + groups.starts[g],
                             groups.starts[g + 1] - groups.starts[g]);
        }
    });
    return bank;
}

}  // namespace vadar
