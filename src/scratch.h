// Scratch memory of the kernels: room a call writes before it reads, so none of it is zeroed
// first. Large rooms are on 2 MB pages, and a call's large rooms may be kept for the next call.
#pragma once

#include <cstddef>
#include <memory>

namespace vadar {

enum class ScratchPages {
    // From 2 MB on: a fresh 4 kB page costs a fault each, and rooms written at a thousand
    // places at once then miss the address translation at nearly every write.
    Huge,
    // For room filled in scattered parts: a 2 MB page is zeroed whole when a byte of it is
    // first written.
    Small,
};

// How a room goes back: to the heap, offered to the keeper, or not at all (room within another,
// which its owner releases).
struct ScratchRelease {
    std::size_t bytes = 0;  // of the aligned allocation; 0 for one from the heap as it is
    bool keep = false;
    bool borrowed = false;
    void operator()(void* memory) const noexcept;
};
using ScratchMemory = std::unique_ptr<void, ScratchRelease>;

// Room within another room, which must outlive it.
inline ScratchMemory borrowedScratch(void* memory) {
    return ScratchMemory(memory, ScratchRelease{0, false, true});
}

// Room for `bytes` (none for 0). Throws std::bad_alloc.
ScratchMemory scratchMemory(std::size_t bytes, ScratchPages pages = ScratchPages::Huge);

// The same on 2 MB pages, taken from the rooms kept where one is large enough, and offered
// back to be kept when released. Many virtual machines' hosts take back the memory a guest
// frees, and memory mapped afresh then costs the host's faults too: on one such machine a
// grouped call over 10M rows, a second after the last, spent a third of its time on them
// (24 ms, 13 with its values' room kept).
// Kept rooms are marked free to the kernel (MADV_FREE), which takes them back under memory
// pressure, so keeping them never makes the system short; at most kKeptScratchBytes are kept.
ScratchMemory keptScratchMemory(std::size_t bytes);

constexpr std::size_t kKeptScratchBytes = std::size_t{1} << 30;
constexpr std::size_t kKeptScratchRooms = 8;

// What is kept now, and a way to let it all go (tests and long-lived callers).
std::size_t keptScratchBytes();
void releaseKeptScratch();

// A typed view of a room: n elements of a trivially copyable T, not constructed.
template <typename T>
class ScratchArray {
public:
    ScratchArray() = default;
    explicit ScratchArray(ScratchMemory memory) : memory_(std::move(memory)) {}
    T* get() const { return static_cast<T*>(memory_.get()); }
    explicit operator bool() const { return memory_ != nullptr; }
    void reset() { memory_.reset(); }

private:
    ScratchMemory memory_;
};

}  // namespace vadar
