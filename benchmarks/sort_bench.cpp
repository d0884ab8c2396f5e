// The digest's buffer sorts against std::sort, for buffer sizes 100 to 100000: nanoseconds per
// value, median of repeated runs over normal and lognormal values. "vadar" is what sortValues
// runs on this processor; the radix and vector columns are the two sorts behind it. Built
// where Highway's development package is installed, two more columns weigh its vqsort over our
// keys (sorting::sortKey there and back, so the bits match ours): at the processor's best
// target and held to AVX2, the best a processor without AVX-512 would get from it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "sort.h"

#ifdef VADAR_BENCH_VQSORT
#include <hwy/contrib/sort/vqsort.h>
#include <hwy/targets.h>
#endif

namespace {

// The names pick the branch in sortBuffer. Peer sorts only when VADAR_BENCH_VQSORT is defined, so
// its callers in main stand under the same macro.
enum class Sort { Standard, Vadar, Scalar, Radix, Vector, Avx2, Peer };

#ifdef VADAR_BENCH_VQSORT
// Sorts doubles as unsigned integers: each value becomes a key, the keys are sorted ascending, and
// the keys become values again. This relies on sortKey keeping the wanted order and on valueOfKey
// undoing it. Both conversions fall inside the timed span, so the vqsort columns include their
// cost.
void peerSort(double* values, std::size_t count) {
    static const hwy::Sorter sorter;
    // Kept between calls, so that after the first batch of a size the timing holds no allocation.
    thread_local std::vector<std::uint64_t> keys;
    keys.resize(count);
    for (std::size_t i = 0; i < count; ++i) keys[i] = vadar::sorting::sortKey(values[i]);
    sorter(keys.data(), count, hwy::SortAscending());
    for (std::size_t i = 0; i < count; ++i) values[i] = vadar::sorting::valueOfKey(keys[i]);
}
#endif

void sortBuffer(std::vector<double>& buffer, Sort sort) {
    switch (sort) {
        case Sort::Standard: std::sort(buffer.begin(), buffer.end()); break;
        case Sort::Vadar: vadar::sortValues(buffer); break;
        case Sort::Scalar:
            vadar::sorting::sortWithoutAvx512(buffer.data(), buffer.size());
            break;
        case Sort::Radix: vadar::sorting::radixSort(buffer.data(), buffer.size()); break;
        case Sort::Vector: vadar::sorting::vectorSort(buffer.data(), buffer.size()); break;
        case Sort::Avx2: vadar::sorting::avx2Sort(buffer.data(), buffer.size()); break;
        // Without the macro this case leaves the buffer unsorted, and timing it would measure only
        // the copy.
        case Sort::Peer:
#ifdef VADAR_BENCH_VQSORT
            peerSort(buffer.data(), buffer.size());
#endif
            break;
    }
}

// Cuts the source into whole batches of the given size and sorts each one; the remainder is left
// out. With 2000000 values and size 30000 that is 66 batches, or 1980000 values. The size must be
// between 1 and the source's length, or there is no batch to divide by.
double nanosecondsPerValue(const std::vector<double>& source, std::size_t size, Sort sort) {
    const std::size_t batches = source.size() / size;
    std::vector<double> buffer(size);
    std::vector<double> samples;
    for (int run = 0; run < 7; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t b = 0; b < batches; ++b) {
            // The sorts work in place, so each batch needs a fresh unsorted copy. The copy is
            // timed too, and adds the same work to every column.
            std::memcpy(buffer.data(), source.data() + b * size, size * sizeof(double));
            sortBuffer(buffer, sort);
        }
        const std::chrono::duration<double, std::nano> elapsed =
            std::chrono::steady_clock::now() - start;
        samples.push_back(elapsed.count() / static_cast<double>(batches * size));
    }
    // Index 3 of 7 samples is the median; it has to move if the number of runs changes.
    std::nth_element(samples.begin(), samples.begin() + 3, samples.end());
    return samples[3];
}

// A faster sort is worth nothing if its bits differ from sortValues'.
[[maybe_unused]] bool sameBitsAsOurs(const std::vector<double>& source, std::size_t size, Sort sort) {
    // Only the first batch of the source is compared, outside any timing.
    std::vector<double> ours(source.begin(), source.begin() + size);
    std::vector<double> theirs = ours;
    vadar::sortValues(ours);
    sortBuffer(theirs, sort);
    // Comparing bytes rather than values tells -0.0 from 0.0 and lets NaNs with equal bits match.
    return std::memcmp(ours.data(), theirs.data(), size * sizeof(double)) == 0;
}

}  // namespace

int main() {
    // The fixed seed gives every sort, and every run of the same build, the same values.
    std::mt19937_64 generator(42);
    std::normal_distribution<double> normal;
    std::lognormal_distribution<double> lognormal;
    const std::size_t total = 2000000;
    std::vector<double> normals(total), lognormals(total);
    for (double& v : normals) v = normal(generator);
    for (double& v : lognormals) v = lognormal(generator);

    std::printf("vector sort (AVX-512F) on this processor: %s\n\n",
                vadar::sorting::vectorSortAvailable() ? "yes" : "no");
    // The header line is left open here; the branch below ends it, with 9 columns or with 11.
    std::printf("| buffer size | data | std::sort | radix | vector | AVX2 | vadar | vadar speed-up "
                "| vadar without AVX-512 |");
#ifdef VADAR_BENCH_VQSORT
    std::printf(" vqsort | vqsort AVX2 |\n|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
#else
    std::printf("\n|---:|---|---:|---:|---:|---:|---:|---:|---:|\n");
#endif
    for (std::size_t size : {100, 300, 500, 1000, 2000, 3000, 10000, 30000, 100000}) {
        for (const auto* data : {&normals, &lognormals}) {
            const double reference = nanosecondsPerValue(*data, size, Sort::Standard);
            const double radix = nanosecondsPerValue(*data, size, Sort::Radix);
            const double vector = nanosecondsPerValue(*data, size, Sort::Vector);
            const double avx2 = nanosecondsPerValue(*data, size, Sort::Avx2);
            const double ours = nanosecondsPerValue(*data, size, Sort::Vadar);
            const double scalar = nanosecondsPerValue(*data, size, Sort::Scalar);
            // The speed-up is std::sort's time over vadar's: 40 ns against 10 ns prints 4.00x.
            std::printf("| %zu | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2fx | %.2f |", size,
                        data == &normals ? "normal" : "lognormal", reference, radix, vector,
                        avx2, ours, reference / ours, scalar);
#ifdef VADAR_BENCH_VQSORT
            const double best = nanosecondsPerValue(*data, size, Sort::Peer);
            const bool bestSame = sameBitsAsOurs(*data, size, Sort::Peer);
            // Limits Highway's dispatch for the whole process, so the unrestricted figures must be
            // taken before this call.
            hwy::SetSupportedTargetsForTest(HWY_AVX2 | HWY_SSE4 | HWY_SSSE3 | HWY_SCALAR);
            const double heldToAvx2 = nanosecondsPerValue(*data, size, Sort::Peer);
            const bool avx2Same = sameBitsAsOurs(*data, size, Sort::Peer);
            // Zero lifts the limit; otherwise the next row's best-target column would be held to
            // AVX2 as well.
            hwy::SetSupportedTargetsForTest(0);
            std::printf(" %.2f%s | %.2f%s |", best, bestSame ? "" : " (bits differ)", heldToAvx2,
                        avx2Same ? "" : " (bits differ)");
#endif
            std::printf("\n");
        }
    }
}
