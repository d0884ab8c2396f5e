// Hashing and comparing short texts (partition names, group keys) for the open-addressing
// tables that number them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vadar {

namespace text_detail {

inline constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15ull;

inline std::uint64_t word(const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
}

inline std::uint64_t halfWord(const char* at) {
    std::uint32_t w;
    std::memcpy(&w, at, 4);
    return w;
}

// The bytes of a text shorter than a word, read without a loop over them: two half words that
// overlap when it is shorter than eight, or its first, middle and last byte below four. Which
// bytes land where depends on the length alone, which the hash takes in too.
inline std::uint64_t shortTail(const char* at, std::size_t n) {
    if (n >= 4) return halfWord(at) | halfWord(at + n - 4) << 32;
    if (n == 0) return 0;
    return std::uint64_t{static_cast<unsigned char>(at[0])} |
           std::uint64_t{static_cast<unsigned char>(at[n / 2])} << 8 |
           std::uint64_t{static_cast<unsigned char>(at[n - 1])} << 16;
}

}  // namespace text_detail

// Names (partitions, group keys) are mostly short: the hash and the comparison read them a
// word at a time, inline, where the library's calls would cost more than the lookup itself.
// The last step mixes every bit into the low ones that pick the slot: names that differ only
// in their last characters (device-017, device-018) would otherwise share slots and probe long
// runs.
inline std::size_t hashText(std::string_view text) {
    const char* at = text.data();
    const std::size_t n = text.size();
    std::uint64_t h = (n + 1) * text_detail::kMix;
    std::size_t left = n;
    for (; left >= 8; left -= 8, at += 8) h = (h ^ text_detail::word(at)) * text_detail::kMix;
    if (left > 0) {
        // The last eight bytes where the text has them, overlapping words already taken.
        const std::uint64_t tail = n >= 8 ? text_detail::word(text.data() + n - 8)
                                          : text_detail::shortTail(at, left);
        h = (h ^ tail) * text_detail::kMix;
    }
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
}

inline bool sameText(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    if (n >= 8 && n <= 16) {
        // Two words that overlap when n < 16 cover every byte.
        return text_detail::word(a.data()) == text_detail::word(b.data()) &&
               text_detail::word(a.data() + n - 8) == text_detail::word(b.data() + n - 8);
    }
    // A short tail holds every byte of a text shorter than a word, some twice.
    if (n < 8) {
        return text_detail::shortTail(a.data(), n) == text_detail::shortTail(b.data(), n);
    }
    return a == b;
}

}  // namespace vadar
