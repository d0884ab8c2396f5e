#include "scratch.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace vadar {

namespace {

constexpr std::size_t kHugePage = std::size_t{1} << 21;

std::size_t roundedToHugePages(std::size_t bytes) {
    return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

void* hugePageMemory(std::size_t rounded) {
    void* memory = std::aligned_alloc(kHugePage, rounded);
    if (memory == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(memory, rounded, MADV_HUGEPAGE);  // advice only: else small pages
#endif
    return memory;
}

struct Room {
    void* memory;
    std::size_t bytes;
};

// The rooms kept between calls, newest last. The lock is held for a few comparisons only, and
// taken by the forking thread around a fork: a child forked while another thread held it would
// otherwise wait on it for ever.
class Keeper {
public:
    Keeper() {
        rooms_.reserve(kKeptScratchRooms + 1);
        pthread_atfork([] { keeper().mutex_.lock(); }, [] { keeper().mutex_.unlock(); },
                       [] { keeper().mutex_.unlock(); });
    }

    static Keeper& keeper() {
        static Keeper* const instance = new Keeper();  // never destroyed: rooms live to the end
        return *instance;
    }

    // The smallest kept room of at least `bytes`, no longer kept; none where there is none.
    Room take(std::size_t bytes) {
        const std::lock_guard<std::mutex> lock(mutex_);
        auto best = rooms_.end();
        for (auto room = rooms_.begin(); room != rooms_.end(); ++room) {
            if (room->bytes >= bytes && (best == rooms_.end() || room->bytes < best->bytes)) {
                best = room;
            }
        }
        if (best == rooms_.end()) return {nullptr, 0};
        const Room taken = *best;
        rooms_.erase(best);
        kept_ -= taken.bytes;
        return taken;
    }

    // Keeps `room`, letting the oldest rooms go while the kept ones would pass the limits. No
    // allocation: the list has room for one more than it keeps.
    void keep(Room room) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (room.bytes > kKeptScratchBytes) {
            std::free(room.memory);
            return;
        }
        rooms_.push_back(room);
        kept_ += room.bytes;
        while (kept_ > kKeptScratchBytes || rooms_.size() > kKeptScratchRooms) {
            std::free(rooms_.front().memory);
            kept_ -= rooms_.front().bytes;
            rooms_.erase(rooms_.begin());
        }
    }

    std::size_t bytes() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return kept_;
    }

    void releaseAll() {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const Room& room : rooms_) std::free(room.memory);
        rooms_.clear();
        kept_ = 0;
    }

private:
    std::mutex mutex_;
    std::vector<Room> rooms_;
    std::size_t kept_ = 0;
};

}  // namespace

void ScratchRelease::operator()(void* memory) const noexcept {
    if (borrowed) return;
    if (!keep) {
        std::free(memory);
        return;
    }
#ifdef MADV_FREE
    // The contents are no longer needed: the kernel may take the pages back under memory
    // pressure, and where it does not, the next call writes to them without a fault.
    ::madvise(memory, bytes, MADV_FREE);
#endif
    Keeper::keeper().keep({memory, bytes});
}

ScratchMemory scratchMemory(std::size_t bytes, ScratchPages pages) {
    if (bytes == 0) return ScratchMemory();
    if (pages == ScratchPages::Small || bytes < kHugePage) {
        void* memory = std::malloc(bytes);
        if (memory == nullptr) throw std::bad_alloc();
        return ScratchMemory(memory, ScratchRelease{bytes, false});
    }
    const std::size_t rounded = roundedToHugePages(bytes);
    return ScratchMemory(hugePageMemory(rounded), ScratchRelease{rounded, false});
}

ScratchMemory keptScratchMemory(std::size_t bytes) {
    if (bytes == 0) return ScratchMemory();
    const std::size_t rounded = roundedToHugePages(bytes);
    const Room kept = Keeper::keeper().take(rounded);
    if (kept.memory != nullptr) return ScratchMemory(kept.memory, ScratchRelease{kept.bytes, true});
    return ScratchMemory(hugePageMemory(rounded), ScratchRelease{rounded, true});
}

std::size_t keptScratchBytes() { return Keeper::keeper().bytes(); }

void releaseKeptScratch() { Keeper::keeper().releaseAll(); }

}  // namespace vadar
