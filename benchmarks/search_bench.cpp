// The search kernel alone on the benchmark's input (keys equal to positions, three steps,
// condition lists of 10% density, bounds 16): milliseconds per search, median of repeated runs,
// with the result written into a freshly allocated array each time as the module does. The
// thread's CPU time is given too: on a shared machine it varies far less than the wall time. The
// search is timed again with the scalar sweep, for processors that would take the AVX-512 one.
//
// Beside it, two floors that any search of these semantics pays on this input: reading the key
// of every condition list entry (one source cache line each, the lists being sparse) and writing
// a result of that size into fresh memory.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <utility>
#include <vector>

#include "bridge.h"
#include "cep.h"

namespace {

struct Record {
    std::vector<std::uint64_t> values;
    const void* buffers[2] = {nullptr, nullptr};
    ArrowArray array{};
    ArrowSchema schema{};

    explicit Record(std::vector<std::uint64_t> v) : values(std::move(v)) {
        buffers[1] = values.data();
        array.length = static_cast<int64_t>(values.size());
        array.n_buffers = 2;
        array.buffers = buffers;
        array.release = [](ArrowArray*) {};
        schema.format = "L";
        schema.release = [](ArrowSchema*) {};
    }
};

double threadMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 9;
    const double density = 0.1;
    const std::uint32_t bound = 16;

    std::mt19937_64 generator(7);
    std::uniform_real_distribution<double> uniform;
    std::vector<std::uint64_t> keys(rows);
    for (std::size_t i = 0; i < rows; ++i) keys[i] = i;
    std::vector<Record*> records;
    Record source(keys);
    std::vector<std::unique_ptr<Record>> owned;
    for (int step = 0; step < 3; ++step) {
        std::vector<std::uint64_t> list;
        for (std::size_t i = 0; i < rows; ++i) {
            if (uniform(generator) < density) list.push_back(i);
        }
        owned.push_back(std::make_unique<Record>(std::move(list)));
    }
    std::vector<std::uint64_t> arrays{reinterpret_cast<std::uint64_t>(&source.array)};
    std::vector<std::uint64_t> schemas{reinterpret_cast<std::uint64_t>(&source.schema)};
    for (const auto& r : owned) {
        arrays.push_back(reinterpret_cast<std::uint64_t>(&r->array));
        schemas.push_back(reinterpret_cast<std::uint64_t>(&r->schema));
    }

    const vadar::CEP cep({bound, bound});
    std::size_t found = 0;
    // Median wall and CPU milliseconds of `repeats` searches.
    const auto timeSearches = [&] {
        std::vector<double> samples;
        std::vector<double> cpu;
        for (int run = 0; run < repeats; ++run) {
            std::uint64_t* result = nullptr;
            std::size_t bytes = 0;
            const double cpuStart = threadMilliseconds();
            const auto start = std::chrono::steady_clock::now();
            cep.searchArrowInto(arrays, schemas, [&](std::size_t count) {
                found = count;
                bytes = std::max<std::size_t>(1, 3 * count * sizeof(std::uint64_t));
                result = static_cast<std::uint64_t*>(std::malloc(bytes));
                // As NumPy does for large arrays.
                const auto page = reinterpret_cast<std::uintptr_t>(result) & ~std::uintptr_t{4095};
                madvise(reinterpret_cast<void*>(page), bytes, MADV_HUGEPAGE);
                return result;
            });
            const std::chrono::duration<double, std::milli> elapsed =
                std::chrono::steady_clock::now() - start;
            samples.push_back(elapsed.count());
            cpu.push_back(threadMilliseconds() - cpuStart);
            std::free(result);
        }
        return std::make_pair(median(samples), median(cpu));
    };
    const auto [wall, cpu] = timeSearches();
    std::printf("rows %zu tuples %zu: search %.2f ms, CPU %.2f ms (medians of %d)\n", rows, found,
                wall, cpu, repeats);
    // The same with the scalar sweep, where the processor would take the AVX-512 one.
    vadar::setVectorSweep(false);
    const auto [scalarWall, scalarCpu] = timeSearches();
    vadar::setVectorSweep(true);
    std::printf("scalar sweep: search %.2f ms, CPU %.2f ms\n", scalarWall, scalarCpu);

    // Floor 1: the keys of all list entries, read with the loads started well ahead.
    std::vector<double> reads;
    std::vector<double> readsCpu;
    std::uint64_t checksum = 0;
    for (int run = 0; run < repeats; ++run) {
        const double cpuStart = threadMilliseconds();
        const auto start = std::chrono::steady_clock::now();
        for (const auto& r : owned) {
            const std::vector<std::uint64_t>& list = r->values;
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i + 32 < list.size()) __builtin_prefetch(keys.data() + list[i + 32]);
                checksum += keys[list[i]];
            }
        }
        reads.push_back(std::chrono::duration<double, std::milli>(
                            std::chrono::steady_clock::now() - start)
                            .count());
        readsCpu.push_back(threadMilliseconds() - cpuStart);
    }
    // Floor 2: a result of the same size written once into freshly allocated memory.
    std::vector<double> writes;
    std::vector<double> writesCpu;
    const std::size_t bytes = std::max<std::size_t>(1, 3 * found * sizeof(std::uint64_t));
    for (int run = 0; run < repeats; ++run) {
        const double cpuStart = threadMilliseconds();
        const auto start = std::chrono::steady_clock::now();
        auto* result = static_cast<std::uint64_t*>(std::malloc(bytes));
        const auto page = reinterpret_cast<std::uintptr_t>(result) & ~std::uintptr_t{4095};
        madvise(reinterpret_cast<void*>(page), bytes, MADV_HUGEPAGE);
        for (std::size_t i = 0; i < 3 * found; ++i) result[i] = i;
        checksum += result[found];
        writes.push_back(std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - start)
                             .count());
        writesCpu.push_back(threadMilliseconds() - cpuStart);
        std::free(result);
    }
    std::printf(
        "floors: reading every list entry's key %.2f ms, CPU %.2f ms; writing the result "
        "%.2f ms, CPU %.2f ms (checksum %llu)\n",
        median(reads), median(readsCpu), median(writes), median(writesCpu),
        static_cast<unsigned long long>(checksum));
}
