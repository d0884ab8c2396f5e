#include "sort.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VADAR_VECTOR_SORT 1
#endif

namespace vadar {

namespace {

using sorting::sortKey;
using sorting::valueOfKey;

#ifdef VADAR_VECTOR_SORT
// Sorting network over the eight 64-bit lanes of one AVX-512 register, and bitonic merges of
// sorted registers. Compiled for AVX-512F whatever the build's flags; sorting::vectorSort calls
// it only when the processor has it.
#define VADAR_AVX512 __attribute__((target("avx512f")))

// The all-lanes operations, spelled with an explicit pass-through operand: the plain forms use
// an undefined one, which GCC 12 reports as read uninitialized.
VADAR_AVX512 inline __m512i lowerKeys(__m512i a, __m512i b) {
    return _mm512_mask_min_epu64(a, 0xFF, a, b);
}
VADAR_AVX512 inline __m512i higherKeys(__m512i a, __m512i b) {
    return _mm512_mask_max_epu64(a, 0xFF, a, b);
}
VADAR_AVX512 inline __m512i permuteLanes(__m512i order, __m512i v) {
    return _mm512_mask_permutexvar_epi64(v, 0xFF, order, v);
}

// Lane i meets lane i ^ distance (the permutation `partner`); lanes set in `upper` keep the
// larger key, the others the smaller.
VADAR_AVX512 inline __m512i exchangeLanes(__m512i v, __m512i partner, __mmask8 upper) {
    const __m512i other = permuteLanes(partner, v);
    return _mm512_mask_blend_epi64(upper, lowerKeys(v, other),
                                   higherKeys(v, other));
}

VADAR_AVX512 inline __m512i lanesXor1() { return _mm512_set_epi64(6, 7, 4, 5, 2, 3, 0, 1); }
VADAR_AVX512 inline __m512i lanesXor2() { return _mm512_set_epi64(5, 4, 7, 6, 1, 0, 3, 2); }
VADAR_AVX512 inline __m512i lanesXor4() { return _mm512_set_epi64(3, 2, 1, 0, 7, 6, 5, 4); }
VADAR_AVX512 inline __m512i lanesReversed() { return _mm512_set_epi64(0, 1, 2, 3, 4, 5, 6, 7); }

// Bitonic sorting network for eight lanes: pairs, then fours, then all eight; the masks mark
// the lanes that take the larger key of each comparison.
VADAR_AVX512 inline __m512i sortLanes(__m512i v) {
    v = exchangeLanes(v, lanesXor1(), 0x66);
    v = exchangeLanes(v, lanesXor2(), 0x3C);
    v = exchangeLanes(v, lanesXor1(), 0x5A);
    v = exchangeLanes(v, lanesXor4(), 0xF0);
    v = exchangeLanes(v, lanesXor2(), 0xCC);
    return exchangeLanes(v, lanesXor1(), 0xAA);
}

// Sorts a register whose lanes rise then fall (or fall then rise).
VADAR_AVX512 inline __m512i sortBitonicLanes(__m512i v) {
    v = exchangeLanes(v, lanesXor4(), 0xF0);
    v = exchangeLanes(v, lanesXor2(), 0xCC);
    return exchangeLanes(v, lanesXor1(), 0xAA);
}

// Merges the sorted register sequences v[0, N/2) and v[N/2, N) into one sorted sequence.
template <int N>
VADAR_AVX512 inline void mergeRegisters(__m512i* v) {
    constexpr int kHalf = N / 2;
    __m512i low[kHalf];
    __m512i high[kHalf];
    for (int i = 0; i < kHalf; ++i) {
        const __m512i mirrored = permuteLanes(lanesReversed(), v[N - 1 - i]);
        low[i] = lowerKeys(v[i], mirrored);
        high[i] = higherKeys(v[i], mirrored);
    }
    for (int i = 0; i < kHalf; ++i) {
        v[i] = low[i];
        v[kHalf + i] = high[i];
    }
    // Both halves are now bitonic, every key of the lower below every key of the upper.
    for (int distance = kHalf / 2; distance >= 1; distance /= 2) {
        for (int base = 0; base < N; base += 2 * distance) {
            for (int i = base; i < base + distance; ++i) {
                const __m512i a = v[i];
                v[i] = lowerKeys(a, v[i + distance]);
                v[i + distance] = higherKeys(a, v[i + distance]);
            }
        }
    }
    for (int i = 0; i < N; ++i) v[i] = sortBitonicLanes(v[i]);
}

// Sorts 64 keys held in eight registers.
VADAR_AVX512 inline void sortBlockOf64(std::uint64_t* keys) {
    __m512i v[8];
    for (std::size_t i = 0; i < 8; ++i) v[i] = sortLanes(_mm512_loadu_si512(keys + 8 * i));
    for (int i = 0; i < 8; i += 2) mergeRegisters<2>(v + i);
    mergeRegisters<4>(v);
    mergeRegisters<4>(v + 4);
    mergeRegisters<8>(v);
    for (std::size_t i = 0; i < 8; ++i) _mm512_storeu_si512(keys + 8 * i, v[i]);
}

// Merges the sorted runs a[0, na) and b[0, nb), both whole registers long, into `out`: the
// register holding the eight largest keys seen so far is merged with the next register of
// whichever run has the smaller next key.
VADAR_AVX512 void mergeRuns(const std::uint64_t* a, std::size_t na, const std::uint64_t* b,
                            std::size_t nb, std::uint64_t* out) {
    __m512i pending[2] = {_mm512_loadu_si512(a), _mm512_loadu_si512(b)};
    mergeRegisters<2>(pending);
    _mm512_storeu_si512(out, pending[0]);
    out += 8;
    std::size_t ia = 8;
    std::size_t ib = 8;
    while (ia < na || ib < nb) {
        const bool fromA = ib >= nb || (ia < na && a[ia] <= b[ib]);
        const std::uint64_t* next = fromA ? a + ia : b + ib;
        ia += fromA ? 8 : 0;
        ib += fromA ? 0 : 8;
        pending[0] = pending[1];
        pending[1] = _mm512_loadu_si512(next);
        // pending[0] holds the largest keys so far; pending[1] the next register, sorted.
        mergeRegisters<2>(pending);
        _mm512_storeu_si512(out, pending[0]);
        out += 8;
    }
    _mm512_storeu_si512(out, pending[1]);
}

// Merges neighbouring runs of `width` keys from `from` into `to`, over [begin, end).
VADAR_AVX512 void mergePass(const std::uint64_t* from, std::uint64_t* to, std::size_t begin,
                            std::size_t end, std::size_t width) {
    for (std::size_t at = begin; at < end; at += 2 * width) {
        const std::size_t na = std::min(width, end - at);
        const std::size_t nb = std::min(width, end - at - na);
        if (nb == 0) {
            std::memcpy(to + at, from + at, na * sizeof(std::uint64_t));
        } else {
            mergeRuns(from + at, na, from + at + na, nb, to + at);
        }
    }
}

VADAR_AVX512 void vectorSortNumbers(double* values, std::size_t count) {
    // Padded to whole registers with the largest key, which no number maps to.
    const std::size_t padded = (count + 7) & ~std::size_t{7};
    thread_local std::vector<std::uint64_t> keys;
    thread_local std::vector<std::uint64_t> spare;
    keys.resize(padded);
    spare.resize(padded);
    std::uint64_t* from = keys.data();
    std::uint64_t* to = spare.data();
    for (std::size_t i = 0; i < count; ++i) from[i] = sortKey(values[i]);
    for (std::size_t i = count; i < padded; ++i) from[i] = ~std::uint64_t{0};

    std::size_t blocks = 0;
    for (; blocks + 64 <= padded; blocks += 64) sortBlockOf64(from + blocks);
    // The last, shorter block: registers sorted one by one, then merged up into one run.
    for (std::size_t at = blocks; at < padded; at += 8) {
        _mm512_storeu_si512(from + at, sortLanes(_mm512_loadu_si512(from + at)));
    }
    for (std::size_t width = 8; blocks + width < padded; width *= 2) {
        mergePass(from, to, blocks, padded, width);
        std::memcpy(from + blocks, to + blocks, (padded - blocks) * sizeof(std::uint64_t));
    }
    for (std::size_t width = 64; width < padded; width *= 2) {
        mergePass(from, to, 0, padded, width);
        std::swap(from, to);
    }
    for (std::size_t i = 0; i < count; ++i) values[i] = valueOfKey(from[i]);
}

#undef VADAR_AVX512
#endif  // VADAR_VECTOR_SORT

}  // namespace

namespace sorting {

// Least-significant-digit radix sort over the keys, one byte per pass; a pass in which every
// key has the same byte moves nothing and is skipped. Scratch space is per thread, so digests
// of a bank sort concurrently without sharing it.
void radixSort(double* values, std::size_t count) {
    if (count < 2) return;
    constexpr int kPasses = 8;
    thread_local std::vector<std::uint64_t> keys;
    thread_local std::vector<std::uint64_t> spare;
    keys.resize(count);
    spare.resize(count);
    std::uint32_t histogram[kPasses][256] = {};
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t key = sortKey(values[i]);
        keys[i] = key;
        for (int pass = 0; pass < kPasses; ++pass) ++histogram[pass][(key >> (8 * pass)) & 0xff];
    }
    std::uint64_t* from = keys.data();
    std::uint64_t* to = spare.data();
    for (int pass = 0; pass < kPasses; ++pass) {
        std::uint32_t* counts = histogram[pass];
        if (counts[(from[0] >> (8 * pass)) & 0xff] == count) continue;
        std::uint32_t offset = 0;
        for (int digit = 0; digit < 256; ++digit) {
            const std::uint32_t n = counts[digit];
            counts[digit] = offset;
            offset += n;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t key = from[i];
            to[counts[(key >> (8 * pass)) & 0xff]++] = key;
        }
        std::swap(from, to);
    }
    for (std::size_t i = 0; i < count; ++i) values[i] = valueOfKey(from[i]);
}

// Comparison sort on the same order, for buffers too small to pay for the radix passes.
void comparisonSort(double* values, std::size_t count) {
    std::sort(values, values + count, [](double a, double b) {
        return a < b || (a == b && std::signbit(a) && !std::signbit(b));
    });
}

bool vectorSortAvailable() {
#ifdef VADAR_VECTOR_SORT
    static const bool available = __builtin_cpu_supports("avx512f") != 0;
    return available;
#else
    return false;
#endif
}

void vectorSort(double* values, std::size_t count) {
#ifdef VADAR_VECTOR_SORT
    if (vectorSortAvailable()) {
        vectorSortNumbers(values, count);
        return;
    }
#endif
    radixSort(values, count);
}

}  // namespace sorting

void sortValues(std::vector<double>& values) {
    // A NaN compares false with everything and has no place in the key order; they all go
    // after every number.
    const auto firstNaN = std::partition(values.begin(), values.end(),
                                         [](double v) { return !std::isnan(v); });
    const auto count = static_cast<std::size_t>(firstNaN - values.begin());
    // Measured with benchmarks/sort_bench.cpp: where the processor has it, the vector sort is
    // the fastest up to some ten thousand values, and the radix sort above; the radix passes'
    // fixed cost (histograms, prefix sums) outweighs the comparisons saved below 256 values.
    if (count <= 16384 && sorting::vectorSortAvailable()) {
        sorting::vectorSort(values.data(), count);
    } else if (count < 256) {
        sorting::comparisonSort(values.data(), count);
    } else {
        sorting::radixSort(values.data(), count);
    }
}

}  // namespace vadar
