// Worker threads of the parallel kernels. They are started for each call and joined before it
// returns: no thread outlives a call, so a process forked after a parallel call (a process
// pool, a forking cluster worker) starts its own workers and never waits on threads that only
// its parent had. A call of several parallel steps may keep its workers from step to step in
// a WorkerTeam, joined when the call ends.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vadar {

// Threads a parallel kernel runs on: the first entry of OMP_NUM_THREADS when it is a positive
// number, otherwise the number of processors this process may run on.
std::size_t workerThreads();

// Threads for a call over `work` rows or values: OMP_NUM_THREADS when it is set, as asked;
// otherwise the processors, but one at most per `workPerThread` rows, since starting and
// joining a thread costs about what a few thousand rows do (more in kernels of several
// parallel passes).
constexpr std::size_t kWorkPerThread = 16384;
std::size_t workerThreadsFor(std::size_t work, std::size_t workPerThread = kWorkPerThread);

// The first element of slice `slice` when [0, count) is cut into `slices` contiguous slices,
// the first count % slices of them one element longer.
inline std::size_t sliceBegin(std::size_t count, std::size_t slices, std::size_t slice) {
    const std::size_t base = count / slices;
    const std::size_t longer = count % slices;
    return slice * base + (slice < longer ? slice : longer);
}

// Where a new worker starts: on a processor that its starting thread may run on other than the
// one it runs on, where there is one; the worker then lets itself run on all of them again. A
// new thread was often placed on its starter's processor, and there ran only when the starter
// waited: a kept worker stayed there (two threads, 240 us steps: 680 us a step in most calls).
class StartPlaces {
public:
    // The calling thread's processors and the one it runs on now.
    StartPlaces();
    // Sets `attributes` for a thread to start elsewhere.
    void startElsewhere(pthread_attr_t& attributes) const;
    // On the new thread, first: every processor of the starting thread's again.
    void release() const;

private:
    cpu_set_t allowed_{};
    cpu_set_t elsewhere_{};
    bool away_ = false;
};

// A worker thread on a stack of kWorkerStack bytes rather than the process's default (8 MB on
// Linux): glibc keeps the stacks of ended threads for the next ones up to 40 MB in all, which
// a call's dozen workers then fit in, where 8 MB stacks were mapped anew at every call: a
// start and join of 13 threads took 0.69 ms instead of 0.46. No kernel's worker needs more
// than a few hundred kilobytes of stack. Joined when destroyed.
class WorkerThread {
public:
    static constexpr std::size_t kWorkerStack = std::size_t{2} << 20;

    // Throws std::system_error where no thread can be started.
    // With `places`, which must outlive the thread's start, it starts as they say.
    template <typename F>
    explicit WorkerThread(F f, const StartPlaces* places = nullptr) {
        auto task = std::make_unique<Task<F>>(std::move(f), places);
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, kWorkerStack);
        if (places != nullptr) places->startElsewhere(attributes);
        const int failure = pthread_create(&thread_, &attributes, &Task<F>::run, task.get());
        pthread_attr_destroy(&attributes);
        if (failure != 0) throw std::system_error(failure, std::generic_category());
        static_cast<void>(task.release());  // the thread owns it now
        joinable_ = true;
    }
    WorkerThread(WorkerThread&& other) noexcept
        : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}
    WorkerThread& operator=(WorkerThread&&) = delete;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    ~WorkerThread() { join(); }

    void join() {
        if (joinable_) pthread_join(thread_, nullptr);
        joinable_ = false;
    }

private:
    template <typename F>
    struct Task {
        Task(F function, const StartPlaces* start) : f(std::move(function)), places(start) {}
        F f;
        const StartPlaces* places;
        static void* run(void* task) {
            const std::unique_ptr<Task> owned(static_cast<Task*>(task));
            if (owned->places != nullptr) owned->places->release();
            owned->f();
            return nullptr;
        }
    };
    pthread_t thread_{};
    bool joinable_ = false;
};

// The workers of one call of several parallel steps, kept from step to step, each waiting for
// the next step between them (a short spin, then asleep). While a TeamScope holds it on a
// thread, the forEachSlice and inLockstep calls made there run their slices on its workers
// rather than on threads of their own: a thread started per step cost some 15 us, 0.2 to
// 0.3 ms a step at 15 threads. Workers are started, away from the caller (StartPlaces), as
// the steps first need them, `threads` - 1 at most, and joined when the team is destroyed.
class WorkerTeam {
public:
    explicit WorkerTeam(std::size_t threads);
    ~WorkerTeam();
    WorkerTeam(const WorkerTeam&) = delete;
    WorkerTeam& operator=(const WorkerTeam&) = delete;

    // The team held on this thread and free to take a step, or none.
    static WorkerTeam* available();

    // Runs job(slice) for every slice of [0, slices): slice 0 on the calling thread, the others
    // each on a worker of its own, as many as the team has or can start, and any left over on
    // the calling thread after slice 0. Returns when all are done. `job` must not throw.
    template <typename Job>
    void run(std::size_t slices, const Job& job) {
        runSlices(slices, &callJob<Job>, &job);
    }

    // The slices run() would give workers of their own, slice 0 counted: those that run at once.
    std::size_t concurrent(std::size_t slices);

private:
    friend class TeamScope;
    using Call = void (*)(const void* job, std::size_t slice);
    template <typename Job>
    static void callJob(const void* job, std::size_t slice) {
        (*static_cast<const Job*>(job))(slice);
    }
    void runSlices(std::size_t slices, Call call, const void* job);
    void work(std::size_t slice, std::uint64_t seen);
    // The ticket of the next step once it is set: its number above, its slices below.
    std::uint64_t waitForStep(std::uint64_t seen);
    void waitForWorkers();

    std::size_t capacity_;               // workers at most
    std::optional<StartPlaces> places_;  // where they start, as the first one started
    bool spins_;                         // whether a waiting thread spins before it sleeps
    std::vector<WorkerThread> workers_;
    bool busy_ = false;  // a step is running: a forEachSlice inside it starts its own threads
    std::atomic<bool> stopping_{false};
    // The step: its ticket (number << 32 | slices), its job, and the workers yet to finish it.
    std::atomic<std::uint64_t> ticket_{0};
    Call call_ = nullptr;
    const void* job_ = nullptr;
    std::atomic<std::size_t> pending_{0};
    pthread_mutex_t mutex_;
    pthread_cond_t stepSet_;
    pthread_cond_t stepDone_;
};

// Holds a team on the constructing thread for the scope's life (see WorkerTeam).
class TeamScope {
public:
    explicit TeamScope(WorkerTeam& team);
    ~TeamScope();
    TeamScope(const TeamScope&) = delete;
    TeamScope& operator=(const TeamScope&) = delete;

private:
    WorkerTeam* previous_;
};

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
    if (WorkerTeam* team = WorkerTeam::available()) {
        team->run(slices, [&body, count, slices](std::size_t slice) {
            body(sliceBegin(count, slices, slice), sliceBegin(count, slices, slice + 1), slice);
        });
        return;
    }
    std::vector<WorkerThread> workers;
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
    for (WorkerThread& worker : workers) worker.join();
}

// Runs body(task) for every task of [0, tasks) on up to `threads` threads, the calling one
// among them, each thread taking the next task not yet taken: with several tasks a thread,
// a thread slowed by other work on its core (or given heavier tasks) takes fewer of them,
// where fixed slices would leave the others waiting for it. `body` must not throw.
template <typename Body>
void forEachTask(std::size_t tasks, std::size_t threads, const Body& body) {
    std::atomic<std::size_t> next{0};
    forEachSlice(std::min(tasks, threads), threads, [&](std::size_t, std::size_t, std::size_t) {
        for (std::size_t task = next++; task < tasks; task = next++) body(task);
    });
}

// Holds the threads of a lockstep run (below) at each call of wait() until all have called it.
// On the system's mutex and condition rather than the standard library's, whose wait GCC 12's
// library versions anew (GLIBCXX_3.4.30), which the wheel's platform tag does not allow.
class Lockstep {
public:
    Lockstep() {
        pthread_mutex_init(&mutex_, nullptr);
        pthread_cond_init(&next_, nullptr);
    }
    ~Lockstep() {
        pthread_cond_destroy(&next_);
        pthread_mutex_destroy(&mutex_);
    }
    Lockstep(const Lockstep&) = delete;
    Lockstep& operator=(const Lockstep&) = delete;

    void wait() {
        pthread_mutex_lock(&mutex_);
        const std::size_t round = round_;
        if (++arrived_ == threads_) {
            arrived_ = 0;
            ++round_;
            pthread_cond_broadcast(&next_);
        } else {
            while (round_ == round) pthread_cond_wait(&next_, &mutex_);
        }
        pthread_mutex_unlock(&mutex_);
    }

private:
    template <typename Body>
    friend void inLockstep(std::size_t threads, const Body& body);

    // How many threads run, once the starting thread has said so.
    std::size_t running() {
        pthread_mutex_lock(&mutex_);
        while (threads_ == 0) pthread_cond_wait(&next_, &mutex_);
        const std::size_t threads = threads_;
        pthread_mutex_unlock(&mutex_);
        return threads;
    }
    void start(std::size_t threads) {
        pthread_mutex_lock(&mutex_);
        threads_ = threads;
        pthread_cond_broadcast(&next_);
        pthread_mutex_unlock(&mutex_);
    }

    pthread_mutex_t mutex_;
    pthread_cond_t next_;
    std::size_t threads_ = 0;  // 0 until every thread has started
    std::size_t arrived_ = 0;
    std::size_t round_ = 0;
};

// Runs body(thread, threads, lockstep) on up to `threads` threads at once, thread 0 being the
// calling one, for work in rounds that each wait for the last (lockstep.wait() between them):
// one start of the threads for all the rounds, where a start per round costs about half a
// millisecond at 14 threads. Where fewer threads could be started, `threads` says how many
// run. Every thread must call wait() as often as the others. `body` must not throw.
template <typename Body>
void inLockstep(std::size_t threads, const Body& body) {
    Lockstep lockstep;
    const auto run = [&](std::size_t thread) { body(thread, lockstep.running(), lockstep); };
    if (WorkerTeam* team = threads > 1 ? WorkerTeam::available() : nullptr) {
        // Every thread of a lockstep run waits for the others: each needs a worker of its own.
        const std::size_t running = team->concurrent(threads);
        lockstep.start(running);
        team->run(running, run);
        return;
    }
    std::vector<WorkerThread> workers;
    workers.reserve(threads > 1 ? threads - 1 : 0);
    try {
        for (std::size_t thread = 1; thread < threads; ++thread) {
            workers.emplace_back([&run, thread] { run(thread); });
        }
    } catch (const std::system_error&) {
        // No more threads to be had: those started share the work.
    }
    lockstep.start(workers.size() + 1);
    run(0);
    for (WorkerThread& worker : workers) worker.join();
}

}  // namespace vadar
