/*
 * Stores one process-wide poll function atomically and calls it on request.
 */
#include "interrupt.h"

#include <atomic>

namespace vadar {

namespace {
std::atomic<InterruptPoll> installedPoll{nullptr};
}

void setInterruptPoll(InterruptPoll poll) { installedPoll.store(poll); }

void pollInterrupt() {
    // One load, so the pointer tested is the one called.
    if (const InterruptPoll poll = installedPoll.load(std::memory_order_relaxed)) poll();
}

}  // namespace vadar
