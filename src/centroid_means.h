// The means of a merge's new centroids, once the merge has decided where each one starts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vadar {

struct Centroid;

// Centroid c of the merge is items[starts[c]] with items (starts[c], starts[c + 1]) absorbed
// in order, each by TDigestImpl::absorb's operations, into out[c]; starts has count + 1
// entries. Every form below gives the same bits.
void meansOfRuns(const Centroid* items, const std::uint32_t* starts, std::size_t count,
                 Centroid* out);

// The forms behind meansOfRuns, exposed for tests and benchmarks.
namespace centroid_means {
void scalarMeans(const Centroid* items, const std::uint32_t* starts, std::size_t count,
                 Centroid* out);
// In AVX2 lanes where the processor has it (cpu::hasAvx2()); without it the call falls back to
// scalarMeans.
void vectorMeans(const Centroid* items, const std::uint32_t* starts, std::size_t count,
                 Centroid* out);
}  // namespace centroid_means

}  // namespace vadar
