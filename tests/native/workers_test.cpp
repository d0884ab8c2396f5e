/*
 * Checks how forEachSlice and inLockstep spread work over threads, and how workerThreads reads
 * OMP_NUM_THREADS. Slice callbacks record their range and thread through slicesOf, and the tests
 * compare those records with the expected split. Holding a TeamScope makes the calls inside it use
 * the kept workers of its WorkerTeam; the parameterised tests run once without a scope and once
 * with one. The team is declared before the scope, so the scope is destroyed first.
 */
#include "workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <tuple>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace {

// One callback's arguments and the thread it ran on. The range excludes end, so one slice's end is
// the next one's begin.
struct Slice {
    std::size_t begin, end, slice;
    std::thread::id thread;
};

std::vector<Slice> slicesOf(std::size_t count, std::size_t threads) {
    std::mutex guard;
    std::vector<Slice> seen;
    vadar::forEachSlice(count, threads, [&](std::size_t begin, std::size_t end, std::size_t s) {
        // Callbacks run at the same time on several threads, so the shared vector needs the lock.
        const std::lock_guard<std::mutex> lock(guard);
        seen.push_back({begin, end, s, std::this_thread::get_id()});
    });
    // Callbacks finish in no fixed order; sorting by slice number lets the tests use the index as
    // the slice number.
    std::sort(seen.begin(), seen.end(), [](const Slice& a, const Slice& b) { return a.slice < b.slice; });
    return seen;
}

// The same slices with the threads started per call and with a team's kept workers.
class SlicesOnThreads : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Workers, SlicesOnThreads, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Team" : "ThreadsPerCall";
                         });

TEST_P(SlicesOnThreads, CoverTheRangeInOrderOnePerThread) {
    vadar::WorkerTeam team(4);
    std::optional<vadar::TeamScope> held;
    if (GetParam()) held.emplace(team);
    // Each triple is count, threads asked for and slices expected: the smaller of count and
    // threads, with 0 threads treated as 1. Three items over four threads give three slices, and
    // no items give none.
    for (const auto& [count, threads, expected] :
         std::vector<std::tuple<std::size_t, std::size_t, std::size_t>>{
             {0, 4, 0}, {1, 4, 1}, {3, 4, 3}, {8, 3, 3}, {10, 1, 1}, {7, 0, 1}, {1000, 2, 2}}) {
        const std::vector<Slice> seen = slicesOf(count, threads);
        ASSERT_EQ(seen.size(), expected) << count << " over " << threads;
        std::set<std::thread::id> threadsSeen;
        // Carries the end of the previous slice, so a gap or an overlap fails at the next begin.
        // Eight items over three threads must give 0-3, 3-6 and 6-8.
        std::size_t next = 0;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].slice, i);
            EXPECT_EQ(seen[i].begin, next);
            EXPECT_LT(seen[i].begin, seen[i].end);
            // the first count % slices slices are one longer than the others
            const std::size_t length = count / expected + (i < count % expected ? 1 : 0);
            EXPECT_EQ(seen[i].end - seen[i].begin, length);
            next = seen[i].end;
            threadsSeen.insert(seen[i].thread);
        }
        EXPECT_EQ(next, count);
        // As many distinct threads as slices means that no thread ran two of them.
        EXPECT_EQ(threadsSeen.size(), expected);
        if (!seen.empty()) {
            EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
        }
    }
}

TEST(Workers, ThreadCountFollowsOmpNumThreads) {
    const char* saved = std::getenv("OMP_NUM_THREADS");
    // Copied before the setenv calls, which may overwrite the text getenv points to. Whether saved
    // is null still tells an unset variable from an empty one at the end.
    const std::string kept = saved ? saved : "";
    for (const auto& [setting, expected] : std::vector<std::pair<const char*, std::size_t>>{
             {"3", 3}, {"2,1", 2}, {"7", 7}}) {
        setenv("OMP_NUM_THREADS", setting, 1);
        EXPECT_EQ(vadar::workerThreads(), expected) << setting;
    }
    // unusable settings fall back to the processors available
    unsetenv("OMP_NUM_THREADS");
    // The fallback depends on the machine, so the value seen with the variable unset serves as the
    // reference for the unusable settings.
    const std::size_t available = vadar::workerThreads();
    EXPECT_GE(available, 1u);
    for (const char* setting : {"0", "-2", "many", ""}) {
        setenv("OMP_NUM_THREADS", setting, 1);
        EXPECT_EQ(vadar::workerThreads(), available) << setting;
    }
    // Puts the environment back for whatever runs later in this process, keeping unset distinct
    // from empty.
    if (saved) {
        setenv("OMP_NUM_THREADS", kept.c_str(), 1);
    } else {
        unsetenv("OMP_NUM_THREADS");
    }
}

// Every thread sees what all wrote in a round before the next begins, each on a thread of its
// own, thread 0 on the caller's.
TEST_P(SlicesOnThreads, LockstepRoundsSeeEveryThreadsWritesOfTheRoundBefore) {
    vadar::WorkerTeam team(7);
    std::optional<vadar::TeamScope> held;
    if (GetParam()) held.emplace(team);
    for (std::size_t threads : {1, 2, 7}) {
        // Plain elements, one per thread: the lockstep waits alone order a write before the other
        // threads' reads. The counters below are atomic because threads update them at the same
        // time.
        std::vector<std::size_t> written(threads, 0);
        std::vector<std::thread::id> ids(threads);
        std::atomic<int> stale{0};
        std::atomic<std::size_t> told{0};
        vadar::inLockstep(threads, [&](std::size_t thread, std::size_t running,
                                       vadar::Lockstep& lockstep) {
            told = running;
            ids[thread] = std::this_thread::get_id();
            for (std::size_t round = 1; round <= 50; ++round) {
                written[thread] = round;
                // Holds each thread until all have written this round's number, so the loop below
                // finds no older one.
                lockstep.wait();
                for (std::size_t other : written) stale += other != round ? 1 : 0;
                // Keeps the next round's writes back until all threads have read. Without it a
                // fast thread could store round + 1 while a slower one still compares with round,
                // which would count as stale.
                lockstep.wait();
            }
        });
        EXPECT_EQ(told.load(), threads);
        EXPECT_EQ(stale.load(), 0) << threads << " threads";
        EXPECT_EQ(ids[0], std::this_thread::get_id());
        EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), threads);
    }
}

// A team's workers run the same slices step after step; a step of more slices than the team
// has workers runs the rest on the caller, and a forEachSlice inside a step starts threads of
// its own.
TEST(Workers, TeamKeepsItsWorkersFromStepToStep) {
    vadar::WorkerTeam team(4);
    const vadar::TeamScope held(team);
    std::vector<std::thread::id> first;
    for (int step = 0; step < 200; ++step) {
        const std::vector<Slice> seen = slicesOf(4000, 4);
        ASSERT_EQ(seen.size(), 4u);
        std::vector<std::thread::id> ids;
        for (const Slice& slice : seen) ids.push_back(slice.thread);
        if (first.empty()) first = ids;
        // Comparing the ids in slice order asks for more than the same set of threads: each slice
        // number must stay on the same thread from step to step.
        ASSERT_EQ(ids, first) << "step " << step;
    }
    EXPECT_EQ(first[0], std::this_thread::get_id());
    EXPECT_EQ(std::set<std::thread::id>(first.begin(), first.end()).size(), 4u);

    const std::vector<Slice> wide = slicesOf(60, 6);
    ASSERT_EQ(wide.size(), 6u);
    for (std::size_t s = 0; s < 6; ++s) {
        EXPECT_EQ(wide[s].begin, 10 * s);
        // The caller counts as one of the team's four, so slices 1 to 3 go to the other workers,
        // while 0, 4 and 5 run here.
        if (s == 0 || s >= 4) {
            EXPECT_EQ(wide[s].thread, std::this_thread::get_id()) << s;
        }
    }

    std::atomic<std::size_t> inner{0};
    std::set<std::thread::id> innerThreads;
    std::mutex guard;
    vadar::forEachSlice(3, 3, [&](std::size_t, std::size_t, std::size_t slice) {
        // Slice 0, on the caller, makes the nested call while the outer step is still open; the
        // other two return at once.
        if (slice != 0) return;
        vadar::forEachSlice(100, 3, [&](std::size_t begin, std::size_t end, std::size_t) {
            // The nested slices hold 34, 33 and 33 items and add up concurrently, hence the atomic
            // sum.
            inner += end - begin;
            const std::lock_guard<std::mutex> lock(guard);
            innerThreads.insert(std::this_thread::get_id());
        });
    });
    EXPECT_EQ(inner.load(), 100u);
    EXPECT_EQ(innerThreads.size(), 3u);

    // Workers start away from the caller's processor but may then run on all of the caller's.
    cpu_set_t callers;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof callers, &callers), 0);
    std::atomic<int> narrowed{0};
    // The scope is still held, so these four slices run on the kept workers. Each compares its own
    // processor set with the caller's and counts a difference.
    vadar::forEachSlice(4, 4, [&](std::size_t, std::size_t, std::size_t) {
        cpu_set_t own;
        pthread_getaffinity_np(pthread_self(), sizeof own, &own);
        narrowed += CPU_EQUAL(&own, &callers) ? 0 : 1;
    });
    EXPECT_EQ(narrowed.load(), 0);
}

}  // namespace
