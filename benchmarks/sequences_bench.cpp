// The sequence search alone on the benchmark's events (one hour of timestamps in ns over 1,000
// devices, three steps of 10% of the rows each, bounds 10 s and 5 s): milliseconds per count
// and per build of the tuples, medians of repeated runs, at the given thread count.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "sequences.h"

namespace {

// Times two operations over one generated event table: counting the sequences and building their
// tuples. main fills sorted keys, random partitions and three masks from a fixed seed, then points
// one input at them, so both operations read identical data. Each goes through medianMilliseconds,
// which times a callable repeatedly and reduces the samples with median, so at least one repeat is
// needed.
double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    // For an even number of samples this takes the upper middle one: 1, 2, 3, 4 gives 3.
    return samples[samples.size() / 2];
}

template <typename Body>
double medianMilliseconds(int repeats, const Body& body) {
    std::vector<double> samples;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        body();
        samples.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    return median(samples);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
    const std::size_t threads = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 9;
    const char* only = argc > 4 ? argv[4] : "";
    const std::uint64_t devices = 1000;

    std::mt19937_64 generator(1);
    std::vector<std::uint64_t> keys(rows);
    std::vector<std::uint64_t> partitions(rows);
    std::vector<std::vector<std::uint8_t>> masks(3, std::vector<std::uint8_t>(rows));
    std::uniform_int_distribution<std::uint64_t> second(0, 3600ULL * 1000000 - 1);
    std::uniform_int_distribution<std::uint64_t> device(0, devices - 1);
    std::uniform_int_distribution<int> event(0, 9);
    for (std::size_t i = 0; i < rows; ++i) keys[i] = second(generator) * 1000;
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 0; i < rows; ++i) {
        partitions[i] = device(generator);
        const int e = event(generator);
        if (e < 3) masks[static_cast<std::size_t>(e)][i] = 1;
    }

    vadar::SequenceInput input;
    input.keys = keys.data();
    input.partitions = partitions.data();
    input.rows = rows;
    for (const auto& mask : masks) input.steps.push_back(mask.data());
    input.within = {10ULL * 1000000000, 5ULL * 1000000000};
    input.threads = threads;

    std::uint64_t counted = 0;
    std::uint64_t built = 0;
    // Fresh room for every build, on huge pages where the system gives them, as NumPy asks
    // for its large arrays: with 4 kB pages, the faults on the output cost as much as the
    // search itself.
    struct Free {
        void operator()(std::uint64_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint64_t, Free> out;
    const bool count = only[0] != 'b';
    const bool build = only[0] != 'c';
    const double countMs = count ? medianMilliseconds(repeats, [&] {
        counted = vadar::countSequences(input).tuples;
    }) : 0.0;
    const double buildMs = build ? medianMilliseconds(repeats, [&] {
        built = vadar::findSequences(input, ~0ULL, ~0ULL, [&](std::size_t n) {
                    constexpr std::size_t kHugePage = std::size_t{1} << 21;
                    const std::size_t bytes =
                        (3 * n * sizeof(std::uint64_t) + kHugePage - 1) / kHugePage * kHugePage;
                    out.reset();
                    out.reset(static_cast<std::uint64_t*>(std::aligned_alloc(kHugePage, bytes)));
                    ::madvise(out.get(), bytes, MADV_HUGEPAGE);
                    return out.get();
                }).tuples;
    }) : 0.0;
    std::printf("rows %zu threads %zu: count %.2f ms (%llu tuples), build %.2f ms (%llu), "
                "ratio %.2f (medians of %d)\n",
                rows, threads, countMs, static_cast<unsigned long long>(counted), buildMs,
                static_cast<unsigned long long>(built), count && build ? buildMs / countMs : 0.0,
                repeats);
    return 0;
}
