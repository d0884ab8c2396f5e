#include "workers.h"

#include <sched.h>

#include <cstdlib>

namespace vadar {

std::size_t workerThreads() {
    if (const char* setting = std::getenv("OMP_NUM_THREADS")) {
        char* end = nullptr;
        const long requested = std::strtol(setting, &end, 10);
        // "4,2" sets nested levels; the first entry is the outermost one.
        if (end != setting && (*end == '\0' || *end == ',') && requested > 0) {
            return static_cast<std::size_t>(requested);
        }
    }
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int available = CPU_COUNT(&allowed);
        if (available > 0) return static_cast<std::size_t>(available);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

}  // namespace vadar
