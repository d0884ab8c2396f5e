// The result blocks: memory for a search result whose size is known only at the end. Values go
// into fixed-size blocks that never move, so growing a column copies nothing, and each block is
// released as soon as it has been copied out, so the column and the final result are never
// resident in full at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vadar {

// 2 MiB, the size of one huge page on x86-64: first touch of many small pages is what a
// growing result otherwise spends most of its time on.
constexpr std::size_t kResultBlockBytes = std::size_t{1} << 21;

// Unmaps a block, returning its memory to the system at once rather than to a heap.
struct UnmapResultBlock {
    void operator()(void* block) const noexcept;
};
using ResultBlock = std::unique_ptr<void, UnmapResultBlock>;

// Maps one block of kResultBlockBytes, aligned to its size and asked to be backed by one huge
// page where the system offers them; its contents are zero. Throws std::bad_alloc when the
// system has no memory to map, and then holds nothing.
ResultBlock newResultBlock();

// One column of values kept in result blocks, stored as `Word`s: 32-bit ones halve the memory
// written and touched where every value fits.
template <typename Word>
class BlockColumn {
public:
    // Appends `value` (cut to a Word). Throws std::bad_alloc when a new block cannot be mapped;
    // the column is then as it was.
    void push(std::uint64_t value) {
        if (filled_ == kBlockValues) addBlock();
        current()[filled_++] = static_cast<Word>(value);
    }
    // Whether the current block has room for `n` more values without a new block.
    bool hasRoom(std::size_t n) const { return filled_ + n <= kBlockValues; }
    // Writes four values and keeps the first `n` (n <= 4; needs hasRoom(4)). Writing all four
    // whatever `n` is spares the caller a branch on a length that varies from call to call.
    void putFour(std::uint64_t v0, std::uint64_t v1, std::uint64_t v2, std::uint64_t v3,
                 std::size_t n) {
        Word* at = current() + filled_;
        at[0] = static_cast<Word>(v0);
        at[1] = static_cast<Word>(v1);
        at[2] = static_cast<Word>(v2);
        at[3] = static_cast<Word>(v3);
        filled_ += n;
    }
    std::size_t size() const {
        return blocks_.empty() ? 0 : (blocks_.size() - 1) * kBlockValues + filled_;
    }
    // Copies the values in order to out[0, size()), releasing each block once it is copied;
    // the column is empty afterwards. Throws nothing.
    void moveTo(std::uint64_t* out) noexcept {
        for (std::size_t b = 0; b < blocks_.size(); ++b) {
            const std::size_t count = b + 1 == blocks_.size() ? filled_ : kBlockValues;
            const Word* block = static_cast<const Word*>(blocks_[b].get());
            std::uint64_t* to = out + b * kBlockValues;
            for (std::size_t i = 0; i < count; ++i) to[i] = block[i];
            blocks_[b].reset();
        }
        blocks_.clear();
        current_ = nullptr;
        filled_ = kBlockValues;
    }

    static constexpr std::size_t kBlockValues = kResultBlockBytes / sizeof(Word);

private:
    Word* current() const { return current_; }
    void addBlock() {
        blocks_.push_back(newResultBlock());
        current_ = static_cast<Word*>(blocks_.back().get());
        filled_ = 0;
    }

    std::vector<ResultBlock> blocks_;
    // The last block, kept apart from blocks_ so that a write needs no load of its address.
    Word* current_ = nullptr;
    std::size_t filled_ = kBlockValues;
};

}  // namespace vadar
