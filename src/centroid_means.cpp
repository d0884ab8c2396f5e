#include "centroid_means.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cpu_features.h"
#include "tdigest.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VADAR_VECTOR_MEANS 1
#endif

namespace vadar {

namespace {

using Impl = TDigest::TDigestImpl;

// A run's absorptions are one chain of dependent operations with a division in each. Four
// centroids' chains run side by side so that each fills the others' waits.
void scalarLanes(const Centroid* items, const std::uint32_t* starts, std::size_t count,
                 Centroid* out) {
    std::size_t c = 0;
    for (; c + 4 <= count; c += 4) {
        Centroid lane[4];
        const Centroid* next[4];
        const Centroid* end[4];
        std::size_t longest = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            lane[k] = items[starts[c + k]];
            next[k] = items + starts[c + k] + 1;
            end[k] = items + starts[c + k + 1];
            longest = std::max<std::size_t>(longest, static_cast<std::size_t>(end[k] - next[k]));
        }
        for (std::size_t step = 0; step < longest; ++step) {
            for (std::size_t k = 0; k < 4; ++k) {
                if (next[k] != end[k]) Impl::absorb(lane[k], *next[k]++);
            }
        }
        for (std::size_t k = 0; k < 4; ++k) out[c + k] = lane[k];
    }
    for (; c < count; ++c) {
        Centroid last = items[starts[c]];
        for (std::uint32_t i = starts[c] + 1; i < starts[c + 1]; ++i) Impl::absorb(last, items[i]);
        out[c] = last;
    }
}

#ifdef VADAR_VECTOR_MEANS
// Compiled for AVX2 whatever the build's flags; called only where the processor has it. Each
// vector operation is the scalar one lane by lane (no fused multiply-add: AVX2 alone does not
// enable it, and the build forbids contraction), so the bits are absorb's.
#define VADAR_AVX2 __attribute__((target("avx2")))

// Four centroids in the lanes of two registers, their means and weights.
struct MeanLanes {
    __m256d mean;
    __m256d weight;
};

// The means and the weights of items[at[0..3]], each a 16-byte centroid.
VADAR_AVX2 inline MeanLanes gatherItems(const Centroid* items, const std::uint32_t* at) {
    const __m256d low = _mm256_insertf128_pd(
        _mm256_castpd128_pd256(_mm_loadu_pd(&items[at[0]].mean)), _mm_loadu_pd(&items[at[2]].mean),
        1);
    const __m256d high = _mm256_insertf128_pd(
        _mm256_castpd128_pd256(_mm_loadu_pd(&items[at[1]].mean)), _mm_loadu_pd(&items[at[3]].mean),
        1);
    return {_mm256_unpacklo_pd(low, high), _mm256_unpackhi_pd(low, high)};
}

// absorb lane by lane, for a step in which some lane's new mean is not finite (means at
// opposite ends of the double range); the new means. Out of line: the common step keeps its
// lanes in registers.
VADAR_AVX2 __attribute__((noinline)) __m256d absorbApart(__m256d means, __m256d weights,
                                                        __m256d itemMeans, __m256d itemWeights) {
    alignas(32) double mean[4];
    alignas(32) double weight[4];
    alignas(32) double itemMean[4];
    alignas(32) double itemWeight[4];
    _mm256_store_pd(mean, means);
    _mm256_store_pd(weight, weights);
    _mm256_store_pd(itemMean, itemMeans);
    _mm256_store_pd(itemWeight, itemWeights);
    for (int k = 0; k < 4; ++k) {
        Centroid lane{mean[k], weight[k]};
        Impl::absorb(lane, Centroid{itemMean[k], itemWeight[k]});
        mean[k] = lane.mean;
    }
    return _mm256_load_pd(mean);
}

// Absorbs each lane's item where `active`.
VADAR_AVX2 inline void absorbLanes(MeanLanes& lanes, const MeanLanes& item, __m256d active) {
    const __m256d weight = _mm256_add_pd(lanes.weight, item.weight);
    __m256d step = _mm256_sub_pd(item.mean, lanes.mean);
    step = _mm256_mul_pd(step, item.weight);
    step = _mm256_div_pd(step, weight);
    const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), step);
    const __m256d finite =
        _mm256_cmp_pd(magnitude, _mm256_set1_pd(std::numeric_limits<double>::max()), _CMP_LE_OQ);
    __m256d mean = _mm256_add_pd(step, lanes.mean);
    if (__builtin_expect(_mm256_movemask_pd(_mm256_andnot_pd(finite, active)) != 0, 0)) {
        mean = absorbApart(lanes.mean, lanes.weight, item.mean, item.weight);
    }
    lanes.mean = _mm256_blendv_pd(lanes.mean, mean, active);
    lanes.weight = _mm256_blendv_pd(lanes.weight, weight, active);
}

// Writes four lanes as four centroids.
VADAR_AVX2 inline void storeLanes(const MeanLanes& lanes, Centroid* out) {
    const __m256d even = _mm256_unpacklo_pd(lanes.mean, lanes.weight);  // centroids 0 and 2
    const __m256d odd = _mm256_unpackhi_pd(lanes.mean, lanes.weight);   // centroids 1 and 3
    _mm_storeu_pd(&out[0].mean, _mm256_castpd256_pd128(even));
    _mm_storeu_pd(&out[1].mean, _mm256_castpd256_pd128(odd));
    _mm_storeu_pd(&out[2].mean, _mm256_extractf128_pd(even, 1));
    _mm_storeu_pd(&out[3].mean, _mm256_extractf128_pd(odd, 1));
}

// kGroups x 4 centroids from starts[0 .. 4 kGroups], the groups' chains side by side.
template <std::size_t kGroups>
VADAR_AVX2 inline void vectorLanes(const Centroid* items, const std::uint32_t* starts,
                                   Centroid* out) {
    constexpr std::size_t kLanes = 4 * kGroups;
    std::uint32_t first[kLanes];  // each run's second item, the first absorbed
    std::uint32_t last[kLanes];   // each run's last item
    std::int64_t length[kLanes];  // items absorbed into each
    std::int64_t longest = 0;
    for (std::size_t k = 0; k < kLanes; ++k) {
        first[k] = starts[k] + 1;
        last[k] = starts[k + 1] - 1;
        length[k] = static_cast<std::int64_t>(starts[k + 1] - starts[k]) - 1;
        longest = std::max(longest, length[k]);
    }
    MeanLanes lanes[kGroups];
    __m256i lengths[kGroups];
#pragma GCC unroll 4
    for (std::size_t g = 0; g < kGroups; ++g) {
        lanes[g] = gatherItems(items, starts + 4 * g);
        lengths[g] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(length + 4 * g));
    }
    for (std::int64_t step = 0; step < longest; ++step) {
        const __m256i steps = _mm256_set1_epi64x(step);
        // Unrolled, so that every group's lanes stay in registers.
#pragma GCC unroll 4
        for (std::size_t g = 0; g < kGroups; ++g) {
            // A run that has ended reads its last item again and keeps its lane as it is.
            std::uint32_t at[4];
#pragma GCC unroll 4
            for (std::size_t k = 0; k < 4; ++k) {
                at[k] = std::min(first[4 * g + k] + static_cast<std::uint32_t>(step),
                                 last[4 * g + k]);
            }
            const __m256d active = _mm256_castsi256_pd(_mm256_cmpgt_epi64(lengths[g], steps));
            absorbLanes(lanes[g], gatherItems(items, at), active);
        }
    }
#pragma GCC unroll 4
    for (std::size_t g = 0; g < kGroups; ++g) storeLanes(lanes[g], out + 4 * g);
}

VADAR_AVX2 void avx2Means(const Centroid* items, const std::uint32_t* starts, std::size_t count,
                          Centroid* out) {
    std::size_t c = 0;
    for (; c + 12 <= count; c += 12) vectorLanes<3>(items, starts + c, out + c);
    for (; c + 8 <= count; c += 8) vectorLanes<2>(items, starts + c, out + c);
    for (; c + 4 <= count; c += 4) vectorLanes<1>(items, starts + c, out + c);
    scalarLanes(items, starts + c, count - c, out + c);
}

#undef VADAR_AVX2
#endif  // VADAR_VECTOR_MEANS

}  // namespace

namespace centroid_means {

void scalarMeans(const Centroid* items, const std::uint32_t* starts, std::size_t count,
                 Centroid* out) {
    scalarLanes(items, starts, count, out);
}

void vectorMeans(const Centroid* items, const std::uint32_t* starts, std::size_t count,
                 Centroid* out) {
#ifdef VADAR_VECTOR_MEANS
    if (cpu::hasAvx2()) {
        avx2Means(items, starts, count, out);
        return;
    }
#endif
    scalarLanes(items, starts, count, out);
}

}  // namespace centroid_means

void meansOfRuns(const Centroid* items, const std::uint32_t* starts, std::size_t count,
                 Centroid* out) {
    centroid_means::vectorMeans(items, starts, count, out);
}

}  // namespace vadar
