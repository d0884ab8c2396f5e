/*
 * Maps and unmaps the fixed-size blocks that hold search results, going straight to the system so
 * that a dropped ResultBlock gives its pages back at once.
 */
#include "blocks.h"

#include <sys/mman.h>

#include <new>

namespace vadar {

void UnmapResultBlock::operator()(void* block) const noexcept {
    munmap(block, kResultBlockBytes);
}

ResultBlock newResultBlock() {
    // Map twice the size and keep the aligned middle, so that the block is one huge page.
    const std::size_t mapped = 2 * kResultBlockBytes;
    void* memory =
        mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(memory);
    // Rounds up to a multiple of 2 MiB: a start of 0x301000 gives 0x400000, so 0xFF000 bytes are
    // unmapped in front and 0x101000 behind, leaving 2 MiB.
    const std::uintptr_t aligned = (start + kResultBlockBytes - 1) & ~(kResultBlockBytes - 1);
    if (aligned > start) munmap(memory, aligned - start);
    const std::uintptr_t tail = start + mapped - (aligned + kResultBlockBytes);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + kResultBlockBytes), tail);
    void* block = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    madvise(block, kResultBlockBytes, MADV_HUGEPAGE);
#endif
    return ResultBlock(block);
}

}  // namespace vadar
