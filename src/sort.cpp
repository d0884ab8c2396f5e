#include "sort.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "cpu_features.h"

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

// Merges the sorted runs of kWidth / 2 registers of v[0, kRegisters) pairwise, then those of
// twice as many, up to one run.
template <int kWidth, std::size_t kRegisters>
VADAR_AVX512 inline void mergeUpFrom(__m512i* v) {
    if constexpr (static_cast<std::size_t>(kWidth) <= kRegisters) {
        for (std::size_t i = 0; i < kRegisters; i += kWidth) mergeRegisters<kWidth>(v + i);
        mergeUpFrom<2 * kWidth, kRegisters>(v);
    }
}

// Sorts the 8 kRegisters keys of one block, held in registers. Sixteen of the 32 registers
// leave the compiler room for the merges' own: a digest's 500 values sort in 2.3-2.5 ns a value
// in four blocks of sixteen registers and two merge passes, 3.0 in eight blocks of eight and
// three passes; blocks of 32 registers were no faster there and slower at 100 and 300.
template <std::size_t kRegisters>
VADAR_AVX512 inline void sortBlock(std::uint64_t* keys) {
    __m512i v[kRegisters];
    for (std::size_t i = 0; i < kRegisters; ++i) {
        v[i] = sortLanes(_mm512_loadu_si512(keys + 8 * i));
    }
    mergeUpFrom<2, kRegisters>(v);
    for (std::size_t i = 0; i < kRegisters; ++i) _mm512_storeu_si512(keys + 8 * i, v[i]);
}
constexpr std::size_t kBlockKeys = 128;

// Where the two ends of a merge of the sorted runs a[0, na) and b[0, nb) stand (mergeRuns,
// mergeRuns4), eight keys a step: the front takes the next eight of the run with the smaller
// next key, the back the eight ending where the larger last key is. After the first step of
// each, `backSteps` - 1 more of both, then one of the front where the eights are odd.
template <typename Key>
struct MergeEnds {
    MergeEnds(const Key* a, std::size_t na, const Key* b, std::size_t nb, Key* out)
        : a(a), na(na), b(b), nb(nb), ja(na - 8), jb(nb - 8), eights((na + nb) / 8),
          backSteps(eights / 2), frontOut(out), backOut(out + 8 * (eights - 1)) {}

    const Key* front() {
        const bool fromA = ib >= nb || (ia < na && a[ia] <= b[ib]);
        const Key* next = fromA ? a + ia : b + ib;
        ia += fromA ? 8 : 0;
        ib += fromA ? 0 : 8;
        frontOut += 8;
        return next;
    }
    const Key* back() {
        const bool fromA = jb == 0 || (ja > 0 && a[ja - 1] > b[jb - 1]);
        ja -= fromA ? 8 : 0;
        jb -= fromA ? 0 : 8;
        backOut -= 8;
        return fromA ? a + ja : b + jb;
    }
    bool frontLeftOver() const { return eights - backSteps > backSteps; }

    const Key* a;
    std::size_t na;
    const Key* b;
    std::size_t nb;
    std::size_t ia = 8;
    std::size_t ib = 8;
    std::size_t ja;
    std::size_t jb;
    std::size_t eights;
    std::size_t backSteps;
    Key* frontOut;  // where the front and the back last wrote
    Key* backOut;
};

// One step of a merge's front (kFront) or back: the front keeps pending[1], the largest keys
// it has seen, merges it with its next register and writes out the lower eight; the back keeps
// pending[0], the smallest, and writes out the upper eight.
template <bool kFront>
VADAR_AVX512 inline void mergeStep(__m512i* pending, MergeEnds<std::uint64_t>& ends) {
    constexpr int kKept = kFront ? 1 : 0;
    const std::uint64_t* next = kFront ? ends.front() : ends.back();
    pending[1 - kKept] = pending[kKept];
    pending[kKept] = _mm512_loadu_si512(next);
    mergeRegisters<2>(pending);
    _mm512_storeu_si512(kFront ? ends.frontOut : ends.backOut, pending[1 - kKept]);
}

// Merges the sorted runs a[0, na) and b[0, nb), both whole registers long and not both empty,
// into `out`, from both ends at once. The front keeps a register of the eight largest keys it
// has seen, merges it with the next register of whichever run has the smaller next key and
// writes out the lower eight; the back does the same from the ends, writing out the upper
// eight. Each step of one end waits on its last, and two ends halve the waits (a digest's 500
// values: 3.8 ns a value with one end, 3.1 with two).
VADAR_AVX512 void mergeRuns(const std::uint64_t* a, std::size_t na, const std::uint64_t* b,
                            std::size_t nb, std::uint64_t* out) {
    MergeEnds<std::uint64_t> ends(a, na, b, nb, out);
    __m512i front[2] = {_mm512_loadu_si512(a), _mm512_loadu_si512(b)};
    __m512i back[2] = {_mm512_loadu_si512(a + na - 8), _mm512_loadu_si512(b + nb - 8)};
    mergeRegisters<2>(front);
    mergeRegisters<2>(back);
    _mm512_storeu_si512(ends.frontOut, front[0]);
    _mm512_storeu_si512(ends.backOut, back[1]);
    for (std::size_t step = 1; step < ends.backSteps; ++step) {
        mergeStep<true>(front, ends);
        mergeStep<false>(back, ends);
    }
    if (ends.frontLeftOver()) mergeStep<true>(front, ends);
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
    // Padded with the largest key, which no number maps to: to whole blocks past half a block,
    // as a few more keys in a block cost less than merging a shorter last block up from single
    // registers; below, to whole registers.
    const std::size_t padded = count > kBlockKeys / 2
                                   ? (count + kBlockKeys - 1) / kBlockKeys * kBlockKeys
                                   : (count + 7) & ~std::size_t{7};
    thread_local std::vector<std::uint64_t> keys;
    thread_local std::vector<std::uint64_t> spare;
    keys.resize(padded);
    spare.resize(padded);
    std::uint64_t* from = keys.data();
    std::uint64_t* to = spare.data();
    for (std::size_t i = 0; i < count; ++i) from[i] = sortKey(values[i]);
    for (std::size_t i = count; i < padded; ++i) from[i] = ~std::uint64_t{0};

    std::size_t blocks = 0;
    for (; blocks + kBlockKeys <= padded; blocks += kBlockKeys) sortBlock<16>(from + blocks);
    // What is left, half a block at most: a block of eight registers, or registers sorted one
    // by one and merged up into one run.
    const std::size_t left = padded - blocks;
    if (left == kBlockKeys / 2) {
        sortBlock<8>(from + blocks);
    } else if (left > 0) {
        for (std::size_t at = blocks; at < padded; at += 8) {
            _mm512_storeu_si512(from + at, sortLanes(_mm512_loadu_si512(from + at)));
        }
        for (std::size_t width = 8; width < left; width *= 2) {
            mergePass(from, to, blocks, padded, width);
            std::memcpy(from + blocks, to + blocks, left * sizeof(std::uint64_t));
        }
    }
    for (std::size_t width = kBlockKeys; width < padded; width *= 2) {
        mergePass(from, to, 0, padded, width);
        std::swap(from, to);
    }
    for (std::size_t i = 0; i < count; ++i) values[i] = valueOfKey(from[i]);
}

#undef VADAR_AVX512

// The same scheme over four lanes for processors with AVX2 but not AVX-512, on the doubles
// themselves: vminpd and vmaxpd are one instruction each where 64-bit integer keys would need
// a comparison and two blends. The two would lose a value only where they cannot tell two
// apart, a NaN (moved out before any sort) or zeros of opposite signs (+0.0 and -0.0 compare
// equal and both come back as the second operand): every -0.0 becomes +0.0 first and is put
// back at the start of the zeros afterwards, which is where sortValues' order places it.
#define VADAR_AVX2 __attribute__((target("avx2")))

VADAR_AVX2 inline __m256d pairsSwapped(__m256d v) { return _mm256_permute_pd(v, 0x5); }
VADAR_AVX2 inline __m256d halvesSwapped(__m256d v) { return _mm256_permute2f128_pd(v, v, 1); }
VADAR_AVX2 inline __m256d lanesReversed4(__m256d v) { return _mm256_permute4x64_pd(v, 0x1B); }

// Sorts a register whose four lanes rise then fall (or fall then rise).
VADAR_AVX2 inline __m256d sortBitonicLanes4(__m256d v) {
    __m256d other = halvesSwapped(v);
    v = _mm256_blend_pd(_mm256_min_pd(v, other), _mm256_max_pd(v, other), 0xC);
    other = pairsSwapped(v);
    return _mm256_blend_pd(_mm256_min_pd(v, other), _mm256_max_pd(v, other), 0xA);
}

// Merges the sorted register sequences v[0, N/2) and v[N/2, N) into one sorted sequence.
template <int N>
VADAR_AVX2 inline void mergeRegisters4(__m256d* v) {
    constexpr int kHalf = N / 2;
    __m256d low[kHalf];
    __m256d high[kHalf];
    for (int i = 0; i < kHalf; ++i) {
        const __m256d mirrored = lanesReversed4(v[N - 1 - i]);
        low[i] = _mm256_min_pd(v[i], mirrored);
        high[i] = _mm256_max_pd(v[i], mirrored);
    }
    for (int i = 0; i < kHalf; ++i) {
        v[i] = low[i];
        v[kHalf + i] = high[i];
    }
    for (int distance = kHalf / 2; distance >= 1; distance /= 2) {
        for (int base = 0; base < N; base += 2 * distance) {
            for (int i = base; i < base + distance; ++i) {
                const __m256d a = v[i];
                v[i] = _mm256_min_pd(a, v[i + distance]);
                v[i + distance] = _mm256_max_pd(a, v[i + distance]);
            }
        }
    }
    for (int i = 0; i < N; ++i) v[i] = sortBitonicLanes4(v[i]);
}

VADAR_AVX2 inline void orderPair(__m256d& a, __m256d& b) {
    const __m256d low = _mm256_min_pd(a, b);
    b = _mm256_max_pd(a, b);
    a = low;
}

// Sorts 16 values held in four registers: each lane's column by a network of five
// comparisons, the columns turned into rows, the rows merged.
VADAR_AVX2 inline void sortBlockOf16(double* values) {
    __m256d r0 = _mm256_loadu_pd(values);
    __m256d r1 = _mm256_loadu_pd(values + 4);
    __m256d r2 = _mm256_loadu_pd(values + 8);
    __m256d r3 = _mm256_loadu_pd(values + 12);
    orderPair(r0, r1);
    orderPair(r2, r3);
    orderPair(r0, r2);
    orderPair(r1, r3);
    orderPair(r1, r2);
    const __m256d t0 = _mm256_unpacklo_pd(r0, r1);
    const __m256d t1 = _mm256_unpackhi_pd(r0, r1);
    const __m256d t2 = _mm256_unpacklo_pd(r2, r3);
    const __m256d t3 = _mm256_unpackhi_pd(r2, r3);
    __m256d v[4] = {_mm256_permute2f128_pd(t0, t2, 0x20), _mm256_permute2f128_pd(t1, t3, 0x20),
                    _mm256_permute2f128_pd(t0, t2, 0x31), _mm256_permute2f128_pd(t1, t3, 0x31)};
    mergeRegisters4<2>(v);
    mergeRegisters4<2>(v + 2);
    mergeRegisters4<4>(v);
    for (std::size_t i = 0; i < 4; ++i) _mm256_storeu_pd(values + 4 * i, v[i]);
}

// The same over four lanes, eight values in two registers: the front keeps pending[2, 4), the
// back pending[0, 2).
template <bool kFront>
VADAR_AVX2 inline void mergeStep4(__m256d* pending, MergeEnds<double>& ends) {
    constexpr int kKept = kFront ? 2 : 0;
    constexpr int kOut = 2 - kKept;
    const double* next = kFront ? ends.front() : ends.back();
    pending[kOut] = pending[kKept];
    pending[kOut + 1] = pending[kKept + 1];
    pending[kKept] = _mm256_loadu_pd(next);
    pending[kKept + 1] = _mm256_loadu_pd(next + 4);
    mergeRegisters4<4>(pending);
    double* out = kFront ? ends.frontOut : ends.backOut;
    _mm256_storeu_pd(out, pending[kOut]);
    _mm256_storeu_pd(out + 4, pending[kOut + 1]);
}

// Merges the sorted runs a[0, na) and b[0, nb), both multiples of eight long and not both
// empty, into `out`, eight values at a time and from both ends at once, as mergeRuns does.
VADAR_AVX2 void mergeRuns4(const double* a, std::size_t na, const double* b, std::size_t nb,
                           double* out) {
    MergeEnds<double> ends(a, na, b, nb, out);
    __m256d front[4] = {_mm256_loadu_pd(a), _mm256_loadu_pd(a + 4), _mm256_loadu_pd(b),
                        _mm256_loadu_pd(b + 4)};
    __m256d back[4] = {_mm256_loadu_pd(a + na - 8), _mm256_loadu_pd(a + na - 4),
                       _mm256_loadu_pd(b + nb - 8), _mm256_loadu_pd(b + nb - 4)};
    mergeRegisters4<4>(front);
    mergeRegisters4<4>(back);
    _mm256_storeu_pd(ends.frontOut, front[0]);
    _mm256_storeu_pd(ends.frontOut + 4, front[1]);
    _mm256_storeu_pd(ends.backOut, back[2]);
    _mm256_storeu_pd(ends.backOut + 4, back[3]);
    for (std::size_t step = 1; step < ends.backSteps; ++step) {
        mergeStep4<true>(front, ends);
        mergeStep4<false>(back, ends);
    }
    if (ends.frontLeftOver()) mergeStep4<true>(front, ends);
}

VADAR_AVX2 void avx2SortNumbers(double* values, std::size_t count) {
    if (count == 0) return;  // nothing to sort, and an empty vector's data() may be null
    constexpr std::uint64_t kNegativeZero = std::uint64_t{1} << 63;
    // Padded to whole blocks with +infinity, which every number is at most; a padding
    // infinity and one of the values have the same bits, so which ends up where is moot.
    const std::size_t padded = (count + 15) & ~std::size_t{15};
    thread_local std::vector<double> blocks;
    thread_local std::vector<double> spare;
    blocks.resize(padded);
    spare.resize(padded);
    double* from = blocks.data();
    double* to = spare.data();
    std::size_t negativeZeros = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, values + i, sizeof bits);
        const bool negativeZero = bits == kNegativeZero;
        negativeZeros += negativeZero ? 1 : 0;
        from[i] = negativeZero ? 0.0 : values[i];
    }
    for (std::size_t i = count; i < padded; ++i) {
        from[i] = std::numeric_limits<double>::infinity();
    }
    for (std::size_t at = 0; at < padded; at += 16) sortBlockOf16(from + at);
    for (std::size_t width = 16; width < padded; width *= 2) {
        for (std::size_t at = 0; at < padded; at += 2 * width) {
            const std::size_t na = std::min(width, padded - at);
            const std::size_t nb = std::min(width, padded - at - na);
            if (nb == 0) {
                std::memcpy(to + at, from + at, na * sizeof(double));
            } else {
                mergeRuns4(from + at, na, from + at + na, nb, to + at);
            }
        }
        std::swap(from, to);
    }
    std::memcpy(values, from, count * sizeof(double));
    if (negativeZeros > 0) {
        double* zeros = std::lower_bound(values, values + count, 0.0);
        for (std::size_t i = 0; i < negativeZeros; ++i) zeros[i] = -0.0;
    }
}

#undef VADAR_AVX2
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

bool vectorSortAvailable() { return cpu::hasAvx512f(); }

bool avx2SortAvailable() { return cpu::hasAvx2(); }

void avx2Sort(double* values, std::size_t count) {
#ifdef VADAR_VECTOR_SORT
    if (avx2SortAvailable()) {
        avx2SortNumbers(values, count);
        return;
    }
#endif
    radixSort(values, count);
}

void sortWithoutAvx512(double* values, std::size_t count) {
    if (count >= 16 && count <= 16384 && avx2SortAvailable()) {
        avx2Sort(values, count);
    } else if (count < 256) {
        comparisonSort(values, count);
    } else {
        radixSort(values, count);
    }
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
    sortNumbers(values.data(), static_cast<std::size_t>(firstNaN - values.begin()));
}

void sortNumbers(double* values, std::size_t count) {
    // Measured with benchmarks/sort_bench.cpp: where the processor has it, the vector sort is
    // the fastest up to some ten thousand values, and the radix sort above; the radix passes'
    // fixed cost (histograms, prefix sums) outweighs the comparisons saved below 256 values.
    // Without AVX-512, the four-lane sort takes 4-8 ns a value from 100 to 10,000 values (a
    // digest's 500: 6-7 ns) where the radix sort takes 25-40 and std::sort 30-90 (AMD EPYC,
    // shared); below a block of 16 there is too little to sort for its setup to pay.
    if (count <= 16384 && sorting::vectorSortAvailable()) {
        sorting::vectorSort(values, count);
    } else {
        sorting::sortWithoutAvx512(values, count);
    }
}

}  // namespace vadar
