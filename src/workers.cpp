#include "workers.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>

namespace vadar {

namespace {

// The first entry of OMP_NUM_THREADS when it is a positive number, else 0.
std::size_t requestedThreads() {
    if (const char* setting = std::getenv("OMP_NUM_THREADS")) {
        char* end = nullptr;
        const long requested = std::strtol(setting, &end, 10);
        // "4,2" sets nested levels; the first entry is the outermost one.
        if (end != setting && (*end == '\0' || *end == ',') && requested > 0) {
            return static_cast<std::size_t>(requested);
        }
    }
    return 0;
}

std::size_t processors() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int available = CPU_COUNT(&allowed);
        if (available > 0) return static_cast<std::size_t>(available);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

}  // namespace

std::size_t workerThreads() {
    const std::size_t requested = requestedThreads();
    return requested > 0 ? requested : processors();
}

std::size_t workerThreadsFor(std::size_t work, std::size_t workPerThread) {
    const std::size_t requested = requestedThreads();
    if (requested > 0) return requested;
    return std::max<std::size_t>(1, std::min(processors(), work / workPerThread));
}

}  // namespace vadar
