// Reading a fuzzer input front to back. Every read succeeds: once the bytes run out it yields
// zeros, so a short input still describes a complete case and the seeds in fuzz/seeds.py can be
// written field by field in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vadar::fuzzing {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }

    // Little-endian, like the seeds write them.
    template <typename Unsigned>
    Unsigned word() {
        Unsigned value = 0;
        for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
            value |= static_cast<Unsigned>(byte()) << (8 * i);
        }
        return value;
    }

    // Fills `out` with the next bytes; past the end, with a pattern that still varies from byte
    // to byte, so long arrays do not all read as zeros.
    void fill(void* out, std::size_t count) {
        auto* bytes = static_cast<std::uint8_t*>(out);
        for (std::size_t i = 0; i < count; ++i) {
            bytes[i] = position_ < size_ ? data_[position_++]
                                         : static_cast<std::uint8_t>(i * 37u + 11u);
        }
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// A harness stops the process on a disagreement with its model; libFuzzer then saves the input.
[[noreturn]] inline void mismatch(const char* what) {
    std::fprintf(stderr, "fuzz model mismatch: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

inline void expect(bool condition, const char* what) {
    if (!condition) mismatch(what);
}

}  // namespace vadar::fuzzing
