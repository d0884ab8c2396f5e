// The digest's buffer sorts against std::sort, for buffer sizes 100 to 100000: nanoseconds per
// value, median of repeated runs over normal and lognormal values. "vadar" is what sortValues
// runs on this processor; the radix and vector columns are the two sorts behind it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "sort.h"

namespace {

enum class Sort { Standard, Vadar, Radix, Vector };

double nanosecondsPerValue(const std::vector<double>& source, std::size_t size, Sort sort) {
    const std::size_t batches = source.size() / size;
    std::vector<double> buffer(size);
    std::vector<double> samples;
    for (int run = 0; run < 7; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t b = 0; b < batches; ++b) {
            std::memcpy(buffer.data(), source.data() + b * size, size * sizeof(double));
            switch (sort) {
                case Sort::Standard: std::sort(buffer.begin(), buffer.end()); break;
                case Sort::Vadar: vadar::sortValues(buffer); break;
                case Sort::Radix: vadar::sorting::radixSort(buffer.data(), size); break;
                case Sort::Vector: vadar::sorting::vectorSort(buffer.data(), size); break;
            }
        }
        const std::chrono::duration<double, std::nano> elapsed =
            std::chrono::steady_clock::now() - start;
        samples.push_back(elapsed.count() / static_cast<double>(batches * size));
    }
    std::nth_element(samples.begin(), samples.begin() + 3, samples.end());
    return samples[3];
}

}  // namespace

int main() {
    std::mt19937_64 generator(42);
    std::normal_distribution<double> normal;
    std::lognormal_distribution<double> lognormal;
    const std::size_t total = 2000000;
    std::vector<double> normals(total), lognormals(total);
    for (double& v : normals) v = normal(generator);
    for (double& v : lognormals) v = lognormal(generator);

    std::printf("vector sort (AVX-512F) on this processor: %s\n\n",
                vadar::sorting::vectorSortAvailable() ? "yes" : "no");
    std::printf("| buffer size | data | std::sort | radix | vector | vadar | vadar speed-up |\n");
    std::printf("|---:|---|---:|---:|---:|---:|---:|\n");
    for (std::size_t size : {100, 300, 500, 1000, 3000, 10000, 30000, 100000}) {
        for (const auto* data : {&normals, &lognormals}) {
            const double reference = nanosecondsPerValue(*data, size, Sort::Standard);
            const double radix = nanosecondsPerValue(*data, size, Sort::Radix);
            const double vector = nanosecondsPerValue(*data, size, Sort::Vector);
            const double ours = nanosecondsPerValue(*data, size, Sort::Vadar);
            std::printf("| %zu | %s | %.2f | %.2f | %.2f | %.2f | %.2fx |\n", size,
                        data == &normals ? "normal" : "lognormal", reference, radix, vector,
                        ours, reference / ours);
        }
    }
}
