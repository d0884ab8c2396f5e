#include "workers.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The team held on this thread (TeamScope).
thread_local WorkerTeam* heldTeam = nullptr;

// How long a waiting thread spins before it sleeps: about the gap between two steps of one
// call, so that a worker woken for the next step need not wait for its processor to wake.
constexpr std::chrono::microseconds kSpin{100};

// Spins until `ready()` holds or kSpin has passed, where `spin`; whether it holds.
template <typename Ready>
bool spinUntil(bool spin, const Ready& ready) {
    if (!spin) return ready();
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
#if defined(__x86_64__)
            _mm_pause();
#endif
        }
        if (std::chrono::steady_clock::now() >= until) return ready();
    }
}

constexpr std::uint64_t kSlicesMask = 0xFFFFFFFFu;

}  // namespace

WorkerTeam::WorkerTeam(std::size_t threads)
    : capacity_(std::min<std::size_t>(threads > 0 ? threads - 1 : 0, kSlicesMask - 1)),
      // With more threads than processors, a spinning thread holds one that another needs.
      spins_(threads <= processors()) {
    pthread_mutex_init(&mutex_, nullptr);
    pthread_cond_init(&stepSet_, nullptr);
    pthread_cond_init(&stepDone_, nullptr);
}

WorkerTeam::~WorkerTeam() {
    pthread_mutex_lock(&mutex_);
    stopping_.store(true, std::memory_order_relaxed);
    ticket_.fetch_add(std::uint64_t{1} << 32, std::memory_order_release);
    pthread_cond_broadcast(&stepSet_);
    pthread_mutex_unlock(&mutex_);
    for (WorkerThread& worker : workers_) worker.join();
    pthread_cond_destroy(&stepDone_);
    pthread_cond_destroy(&stepSet_);
    pthread_mutex_destroy(&mutex_);
}

WorkerTeam* WorkerTeam::available() {
    return heldTeam != nullptr && !heldTeam->busy_ ? heldTeam : nullptr;
}

std::size_t WorkerTeam::concurrent(std::size_t slices) {
    const std::size_t wanted = std::min(slices > 0 ? slices - 1 : 0, capacity_);
    const std::uint64_t seen = ticket_.load(std::memory_order_relaxed);
    try {
        if (workers_.size() < wanted && !places_) places_.emplace();
        while (workers_.size() < wanted) {
            const std::size_t slice = workers_.size() + 1;
            workers_.emplace_back([this, slice, seen] { work(slice, seen); }, &*places_);
        }
    } catch (const std::system_error&) {
        capacity_ = workers_.size();  // no more threads to be had
    }
    return std::min(slices, workers_.size() + 1);
}

void WorkerTeam::runSlices(std::size_t slices, Call call, const void* job) {
    const std::size_t running = concurrent(slices);
    busy_ = true;
    if (running > 1) {
        call_ = call;
        job_ = job;
        pending_.store(running - 1, std::memory_order_relaxed);
        pthread_mutex_lock(&mutex_);
        const std::uint64_t number = (ticket_.load(std::memory_order_relaxed) >> 32) + 1;
        ticket_.store(number << 32 | running, std::memory_order_release);
        pthread_cond_broadcast(&stepSet_);
        pthread_mutex_unlock(&mutex_);
    }
    try {
        call(job, 0);
        for (std::size_t slice = running; slice < slices; ++slice) call(job, slice);
    } catch (...) {
        // Not to leave the workers running a job whose state the unwinding frees.
        if (running > 1) waitForWorkers();
        busy_ = false;
        throw;
    }
    if (running > 1) waitForWorkers();
    busy_ = false;
}

void WorkerTeam::waitForWorkers() {
    if (spinUntil(spins_, [this] { return pending_.load(std::memory_order_acquire) == 0; })) return;
    pthread_mutex_lock(&mutex_);
    while (pending_.load(std::memory_order_acquire) != 0) pthread_cond_wait(&stepDone_, &mutex_);
    pthread_mutex_unlock(&mutex_);
}

std::uint64_t WorkerTeam::waitForStep(std::uint64_t seen) {
    const auto set = [this, seen] { return ticket_.load(std::memory_order_acquire) != seen; };
    if (!spinUntil(spins_, set)) {
        pthread_mutex_lock(&mutex_);
        while (!set()) pthread_cond_wait(&stepSet_, &mutex_);
        pthread_mutex_unlock(&mutex_);
    }
    return ticket_.load(std::memory_order_acquire);
}

void WorkerTeam::work(std::size_t slice, std::uint64_t seen) {
    for (;;) {
        seen = waitForStep(seen);
        if (stopping_.load(std::memory_order_relaxed)) return;  // set before the ticket moved
        if (slice >= (seen & kSlicesMask)) continue;  // not in this step
        call_(job_, slice);
        if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            pthread_mutex_lock(&mutex_);
            pthread_cond_signal(&stepDone_);
            pthread_mutex_unlock(&mutex_);
        }
    }
}

StartPlaces::StartPlaces() {
    if (pthread_getaffinity_np(pthread_self(), sizeof allowed_, &allowed_) != 0) return;
    const int here = sched_getcpu();
    if (here < 0 || here >= CPU_SETSIZE || !CPU_ISSET(here, &allowed_) ||
        CPU_COUNT(&allowed_) < 2) {
        return;
    }
    elsewhere_ = allowed_;
    CPU_CLR(here, &elsewhere_);
    away_ = true;
}

void StartPlaces::startElsewhere(pthread_attr_t& attributes) const {
    if (away_) pthread_attr_setaffinity_np(&attributes, sizeof elsewhere_, &elsewhere_);
}

void StartPlaces::release() const {
    if (away_) pthread_setaffinity_np(pthread_self(), sizeof allowed_, &allowed_);
}

TeamScope::TeamScope(WorkerTeam& team) : previous_(heldTeam) { heldTeam = &team; }

TeamScope::~TeamScope() { heldTeam = previous_; }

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
