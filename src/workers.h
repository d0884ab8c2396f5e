// Worker threads of the parallel kernels. They are started for each call and joined before it
// returns: no thread outlives a call, so a process forked after a parallel call (a process
// pool, a forking cluster worker) starts its own workers and never waits on threads that only
// its parent had.
#pragma once

#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace vadar {

// Threads a parallel kernel runs on: the first entry of OMP_NUM_THREADS when it is a positive
// number, otherwise the number of processors this process may run on.
std::size_t workerThreads();

// Threads for a call over `work` rows or values: OMP_NUM_THREADS when it is set, as asked;
// otherwise the processors, but one at most per kWorkPerThread rows, since starting and joining
// a thread costs about what a few thousand rows do.
std::size_t workerThreadsFor(std::size_t work);
constexpr std::size_t kWorkPerThread = 16384;

// The first element of slice `slice` when [0, count) is cut into `slices` contiguous slices,
// the first count % slices of them one element longer.
inline std::size_t sliceBegin(std::size_t count, std::size_t slices, std::size_t slice) {
    const std::size_t base = count / slices;
    const std::size_t longer = count % slices;
    return slice * base + (slice < longer ? slice : longer);
}

// Runs body(begin, end, slice) for each slice of [0, count), slice 0 on the calling thread
// and every other one on a thread of its own; returns when all are done. At most `threads`
// slices, none of them empty. `body` must not throw: a worker has nobody to throw to.
template <typename Body>
void forEachSlice(std::size_t count, std::size_t threads, const Body& body) {
    const std::size_t slices = threads < count ? (threads == 0 ? 1 : threads) : count;
    if (slices <= 1) {
        if (count > 0) body(std::size_t{0}, count, std::size_t{0});
        return;
    }
    std::vector<std::thread> workers;
    workers.reserve(slices - 1);
    std::size_t started = 1;
    try {
        for (; started < slices; ++started) {
            workers.emplace_back([&body, count, slices, slice = started] {
                body(sliceBegin(count, slices, slice), sliceBegin(count, slices, slice + 1),
                     slice);
            });
        }
    } catch (const std::system_error&) {
        // No more threads to be had: the calling thread runs the slices left over.
    }
    for (std::size_t slice = 0; slice < slices; slice = slice == 0 ? started : slice + 1) {
        body(sliceBegin(count, slices, slice), sliceBegin(count, slices, slice + 1), slice);
    }
    for (std::thread& worker : workers) worker.join();
}

}  // namespace vadar
