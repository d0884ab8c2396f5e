#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "scratch.h"

namespace vadar {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

class KeptScratch : public ::testing::Test {
protected:
    void SetUp() override { releaseKeptScratch(); }
    void TearDown() override { releaseKeptScratch(); }
};

TEST_F(KeptScratch, TheNextCallTakesTheSmallestKeptRoomLargeEnough) {
    ScratchMemory large = keptScratchMemory(9 * kMiB);
    ScratchMemory small = keptScratchMemory(3 * kMiB);
    void* const largeAt = large.get();
    void* const smallAt = small.get();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(largeAt) % (2 * kMiB), 0u);
    large.reset();
    small.reset();
    EXPECT_EQ(keptScratchBytes(), 10 * kMiB + 4 * kMiB);  // whole 2 MB pages

    EXPECT_EQ(keptScratchMemory(2 * kMiB).get(), smallAt);  // and kept again when released
    const ScratchMemory middle = keptScratchMemory(5 * kMiB);
    EXPECT_EQ(middle.get(), largeAt);
    const ScratchMemory other = keptScratchMemory(5 * kMiB);  // none left large enough: a new one
    EXPECT_NE(other.get(), largeAt);
    EXPECT_NE(other.get(), smallAt);
    EXPECT_EQ(keptScratchBytes(), 4 * kMiB);
}

// Kept rooms are marked free to the kernel, which may take their pages back: whatever it did,
// the room taken again holds what is written to it.
TEST_F(KeptScratch, AKeptRoomHoldsWhatIsWrittenToItAgain) {
    constexpr std::size_t kBytes = 6 * kMiB;
    for (int round = 0; round < 3; ++round) {
        ScratchMemory room = keptScratchMemory(kBytes);
        auto* bytes = static_cast<unsigned char*>(room.get());
        std::memset(bytes, 0x40 + round, kBytes);
        EXPECT_EQ(bytes[0], 0x40 + round);
        EXPECT_EQ(bytes[kBytes - 1], 0x40 + round);
    }
}

TEST_F(KeptScratch, KeepsAtMostItsRoomsAndBytesLettingTheOldestGo) {
    std::vector<ScratchMemory> rooms;
    std::vector<void*> places;
    for (std::size_t i = 0; i < kKeptScratchRooms + 2; ++i) {
        rooms.push_back(keptScratchMemory(2 * kMiB));
        places.push_back(rooms.back().get());
    }
    rooms.clear();  // released in order: the first two are let go
    EXPECT_EQ(keptScratchBytes(), kKeptScratchRooms * 2 * kMiB);

    // Address space only: none of these pages is touched.
    ScratchMemory huge = keptScratchMemory(kKeptScratchBytes + 2 * kMiB);
    huge.reset();
    EXPECT_EQ(keptScratchBytes(), kKeptScratchRooms * 2 * kMiB);  // too large to keep
    ScratchMemory most = keptScratchMemory(kKeptScratchBytes - 2 * kMiB);
    most.reset();
    EXPECT_EQ(keptScratchBytes(), kKeptScratchBytes);  // the newest, and one older room

    std::vector<ScratchMemory> again;
    for (std::size_t i = 0; i < 2; ++i) again.push_back(keptScratchMemory(2 * kMiB));
    EXPECT_EQ(again[0].get(), places[kKeptScratchRooms + 1]);
    EXPECT_EQ(keptScratchBytes(), 0u);
}

TEST(ScratchMemory, PlainRoomsAreNotKept) {
    releaseKeptScratch();
    for (const ScratchPages pages : {ScratchPages::Huge, ScratchPages::Small}) {
        ScratchMemory room = scratchMemory(4 * kMiB, pages);
        ASSERT_NE(room.get(), nullptr);
        static_cast<unsigned char*>(room.get())[4 * kMiB - 1] = 1;
    }
    EXPECT_EQ(scratchMemory(0).get(), nullptr);
    EXPECT_EQ(keptScratchBytes(), 0u);
}

// Calls on several threads at once (Python threads that release the interpreter) take and keep
// rooms under the keeper's lock: each room is one thread's alone while it holds it.
TEST_F(KeptScratch, ThreadsTakeAndKeepRoomsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> clobbered{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &clobbered] {
            for (int round = 0; round < 200; ++round) {
                const auto size = static_cast<std::size_t>(2 + 2 * ((t + round) % 3));
                const std::size_t bytes = size * kMiB;
                ScratchMemory room = keptScratchMemory(bytes);
                auto* first = static_cast<unsigned char*>(room.get());
                first[0] = static_cast<unsigned char>(t);
                first[bytes - 1] = static_cast<unsigned char>(t);
                std::this_thread::yield();
                if (first[0] != t || first[bytes - 1] != t) ++clobbered;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(clobbered.load(), 0);
    EXPECT_LE(keptScratchBytes(), kKeptScratchBytes);
}

// A child forked while another thread takes and keeps rooms must find the keeper free: were its
// lock held at the fork, the child's first call would wait for ever (here: its alarm ends it).
TEST_F(KeptScratch, AForkedChildTakesAndKeepsRooms) {
    std::atomic<bool> done{false};
    std::vector<std::thread> busy;
    for (int thread = 0; thread < 3; ++thread) {
        busy.emplace_back([&] {
            while (!done.load()) keptScratchMemory(2 * kMiB).reset();
        });
    }
    int hung = 0;
    for (int fork = 0; fork < 1000; ++fork) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(2);
            keptScratchMemory(2 * kMiB).reset();
            ::_exit(keptScratchBytes() >= 2 * kMiB ? 0 : 3);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++hung;
            break;
        }
    }
    done = true;
    for (std::thread& thread : busy) thread.join();
    EXPECT_EQ(hung, 0);
}

}  // namespace
}  // namespace vadar
