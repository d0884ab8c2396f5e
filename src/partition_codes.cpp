#include "partition_codes.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "kov.h"

namespace vadar {

namespace {

constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();

constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15ull;

std::uint64_t word(const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
}

std::uint64_t halfWord(const char* at) {
    std::uint32_t w;
    std::memcpy(&w, at, 4);
    return w;
}

// The bytes of a text shorter than a word, read without a loop over them: two half words that
// overlap when it is shorter than eight, or its first, middle and last byte below four. Which
// bytes land where depends on the length alone, which the hash takes in too.
std::uint64_t shortTail(const char* at, std::size_t n) {
    if (n >= 4) return halfWord(at) | halfWord(at + n - 4) << 32;
    if (n == 0) return 0;
    return std::uint64_t{static_cast<unsigned char>(at[0])} |
           std::uint64_t{static_cast<unsigned char>(at[n / 2])} << 8 |
           std::uint64_t{static_cast<unsigned char>(at[n - 1])} << 16;
}

// Partition names are mostly short: the hash and the comparison read them a word at a time,
// inline, where the library's calls would cost more than the lookup itself. The last step
// mixes every bit into the low ones that pick the slot: names that differ only in their last
// characters (device-017, device-018) would otherwise share slots and probe long runs.
std::size_t hashOf(std::string_view text) {
    const char* at = text.data();
    const std::size_t n = text.size();
    std::uint64_t h = (n + 1) * kMix;
    std::size_t left = n;
    for (; left >= 8; left -= 8, at += 8) h = (h ^ word(at)) * kMix;
    if (left > 0) {
        // The last eight bytes where the text has them, overlapping words already taken.
        const std::uint64_t tail = n >= 8 ? word(text.data() + n - 8) : shortTail(at, left);
        h = (h ^ tail) * kMix;
    }
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
}

bool sameBytes(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    if (n >= 8 && n <= 16) {
        // Two words that overlap when n < 16 cover every byte.
        return word(a.data()) == word(b.data()) &&
               word(a.data() + n - 8) == word(b.data() + n - 8);
    }
    // A short tail holds every byte of a text shorter than a word, some twice.
    if (n < 8) return shortTail(a.data(), n) == shortTail(b.data(), n);
    return a == b;
}

}  // namespace

std::string_view StringCodes::stored(std::uint32_t code) const {
    return {bytes_.data() + starts_[code], starts_[code + 1] - starts_[code]};
}

void StringCodes::grow() {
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
    if ((size() + 1) * 2 > table_.size()) grow();
    const std::size_t hash = hashOf(text);
    std::size_t at = hash & mask_;
    while (true) {
        const std::uint32_t code = table_[at];
        if (code == kEmpty) break;
        if (hashes_[code] == hash && sameBytes(stored(code), text)) return code;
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

void StringCodes::codeColumn(const KeyColumn& column, std::uint64_t* codes, std::uint8_t* valid) {
    check(column.chunks.empty() || column.kind == KeyKind::String, "column.kind == String",
          "only string partitions are coded here");
    std::int64_t base = 0;
    for (const KeyChunk& chunk : column.chunks) {
        std::uint64_t* out = codes + base;
        std::uint8_t* has = valid + base;
        const std::int64_t length = chunk.length();
        if (chunk.entries) {
            // The dictionary is small next to its rows: its entries are coded once, and an
            // entry that is null or out of range leaves its rows null.
            const KeyChunk& entries = *chunk.entries;
            std::vector<std::uint64_t> entryCodes(static_cast<std::size_t>(entries.length()));
            std::vector<std::uint8_t> entryValid(entryCodes.size());
            for (std::int64_t e = 0; e < entries.length(); ++e) {
                entryValid[e] = entries.valid(e) ? 1 : 0;
                entryCodes[e] = entryValid[e] ? codeOf(entries.string(e)) : 0;
            }
            const auto size = static_cast<std::int64_t>(entryCodes.size());
            dispatchElement(chunk.rows.element, [&](auto tag) {
                using Stored = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
                if constexpr (std::is_integral_v<Stored>) {
                    const auto* stored = static_cast<const Stored*>(chunk.rows.data);
                    for (std::int64_t i = 0; i < length; ++i) {
                        const auto index = static_cast<std::int64_t>(stored[i]);  // NOLINT(bugprone-signed-char-misuse): int8 indices are signed
                        const bool known = chunk.valid(i) && index >= 0 && index < size &&
                                           entryValid[index] != 0;
                        out[i] = known ? entryCodes[index] : 0;
                        has[i] = known ? 1 : 0;
                    }
                }
            });
        } else {
            for (std::int64_t i = 0; i < length; ++i) {
                const bool present = chunk.valid(i);
                out[i] = present ? codeOf(chunk.string(i)) : 0;
                has[i] = present ? 1 : 0;
            }
        }
        base += length;
    }
}

}  // namespace vadar
