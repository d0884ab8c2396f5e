// Sorting of a digest's input buffer: every number ascending, then every NaN.
//
// Why a hand-written sort rather than a maintained vectorised one: weighed against Highway's
// vqsort (Debian's libhwy-dev 1.0.3, over sortKey's keys, same bits) with
// benchmarks/sort_bench.cpp, ns per value, medians of four runs on a shared AVX-512 machine:
//
//   values  | ours AVX-512  vqsort AVX-512 | ours without AVX-512  vqsort held to AVX2
//   100     |  6-8           10-18         |  35-45 (comparison)   15-28
//   500     |  9             10-16         |  21-24 (radix)        24-26
//   2000    |  10-14          8-15         |  15-20                14-19
//   10000   |  17-23         10-21         |  15-22                18-34
//   100000  |  22-27         14-19         |  25-31                29-30
//
// Our network wins up to a few thousand values, where digests' buffers are; vqsort is ahead
// only above ten thousand, and without AVX-512 only below the radix threshold. Neither gain pays
// for a new runtime library in the wheel (Debian ships it shared only, and the wheel's build
// image would have to build it), so vqsort stays a benchmark column. Processors without
// AVX-512 get the same network over AVX2's four lanes (benchmarks/sort_bench.cpp's AVX2
// column), four to five times faster than the radix sort at a digest's 500 values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vadar {

// Sorts ascending by `<`, with every NaN after all numbers; -0.0 goes before +0.0 so the
// order is total and any sort gives the same sequence.
void sortValues(std::vector<double>& values);
// The same for values[0, count) that hold no NaN (a digest's buffer): no pass to find them.
void sortNumbers(double* values, std::size_t count);

// The sorts behind sortValues, each over `count` numbers (no NaN) in sortValues' order; exposed
// for tests and benchmarks. vectorSort needs AVX-512F, which vectorSortAvailable() reports;
// without it the call falls back to radixSort.
namespace sorting {
void comparisonSort(double* values, std::size_t count);
void radixSort(double* values, std::size_t count);
bool vectorSortAvailable();
void vectorSort(double* values, std::size_t count);
// The same over four lanes, for processors with AVX2 (avx2SortAvailable()) and without
// AVX-512F; without AVX2 the call falls back to radixSort.
bool avx2SortAvailable();
void avx2Sort(double* values, std::size_t count);
// What sortNumbers runs on a processor without AVX-512F.
void sortWithoutAvx512(double* values, std::size_t count);

// Order-preserving map of a double's bits onto unsigned integers: negative numbers have all
// bits flipped, non-negative ones only the sign bit, so -0.0 maps just below +0.0. Any sort of
// the keys, ours or another library's, gives the same bits back.
inline std::uint64_t sortKey(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint64_t mask = (bits >> 63) ? ~std::uint64_t{0} : std::uint64_t{1} << 63;
    return bits ^ mask;
}

inline double valueOfKey(std::uint64_t key) {
    const std::uint64_t mask = (key >> 63) ? std::uint64_t{1} << 63 : ~std::uint64_t{0};
    const std::uint64_t bits = key ^ mask;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
}  // namespace sorting

}  // namespace vadar
