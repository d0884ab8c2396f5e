// Event tuple search: every tuple of row positions, one per pattern step, in which each step
// follows the previous one within its bound.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vadar {

using Positions = std::vector<std::uint64_t>;

// Searches whose later condition lists ascend use an AVX-512 sweep where the processor has it,
// unless this is set to false; it gives the same tuples, in the same order and with the same
// polls, as the scalar sweep. For tests and benchmarks that compare the two: set it only while
// no search runs.
void setVectorSweep(bool allowed);

class CEP {
public:
    explicit CEP(std::vector<std::uint32_t> max_gaps);
    CEP(CEP&& other) noexcept = default;
    CEP& operator=(CEP&& other) noexcept = default;
    CEP(const CEP&) = delete;
    CEP& operator=(const CEP&) = delete;

    // Every search below runs on the calling thread and polls pollInterrupt() (interrupt.h)
    // about every kElementsPerPoll list entries read or tuples found. A poll that throws ends
    // the search with its exception: nothing is delivered, `allocate` is not called, the memory
    // held for the tuples is freed, and the caller's vectors keep what the search had appended.

    // Appends to `tuples` every tuple that starts at windows[0][0] and takes step k from
    // windows[k], in lexicographic order of the element indexes.
    void findTuples(const std::vector<Positions>& windows, std::vector<Positions>& tuples) const;

    // Runs the search over the keys in `source` and appends step i of every tuple found to
    // columns[i].
    void sparseFind(const std::uint64_t* source, const std::vector<Positions>& conditions,
                    std::vector<Positions>& columns) const;

    // Imports the source array (entry 0) and the condition arrays, and returns the tuples
    // found column by column: one column per step. The search is searchArrowInto's.
    std::vector<Positions> do_arrow_batch(std::vector<std::uint64_t> arrowArrayPtrs,
                                          std::vector<std::uint64_t> arrowSchemaPtrs) const;

    // Imports the arrays as do_arrow_batch does and delivers the tuples into caller-provided
    // memory: `allocate(n)`, called once when the search is done, returns room for tuple_size_
    // rows of n positions (row-major), which receives the tuples found. Refused records throw
    // std::invalid_argument with a text of messages.h before anything is searched; a failed
    // allocation throws std::bad_alloc. The records are never changed or released.
    void searchArrowInto(std::vector<std::uint64_t> arrowArrayPtrs,
                         std::vector<std::uint64_t> arrowSchemaPtrs,
                         const std::function<std::uint64_t*(std::size_t)>& allocate) const;

    // Counts the tuples of the search, stopping as soon as more than `stopAbove` are found;
    // returns the number counted. Throws as searchArrowInto.
    std::uint64_t countArrow(std::vector<std::uint64_t> arrowArrayPtrs,
                             std::vector<std::uint64_t> arrowSchemaPtrs,
                             std::uint64_t stopAbove) const;

    // The first `limit` tuples of searchArrowInto's result, delivered the same way; the search
    // stops as soon as it has them. Throws as searchArrowInto.
    void searchArrowFirst(std::vector<std::uint64_t> arrowArrayPtrs,
                          std::vector<std::uint64_t> arrowSchemaPtrs, std::uint64_t limit,
                          const std::function<std::uint64_t*(std::size_t)>& allocate) const;

    std::uint32_t tuple_size() const { return tuple_size_; }
    // The bounds the search was made with: what a copy of the search is made from.
    const std::vector<std::uint32_t>& max_gaps() const { return max_gaps_; }

    // A run [begin, end) of positions: a whole condition list, or a key window inside one.
    struct Window {
        const std::uint64_t* begin;
        const std::uint64_t* end;
        // Positions in ascending order: the accepted ones form one run, found by a search.
        bool ascending = false;
        // End of the list the window lies in: entries up to it may be read.
        const std::uint64_t* limit = nullptr;
        std::size_t size() const { return static_cast<std::size_t>(end - begin); }
    };

    // sparseFind over condition lists that are read in place (the first tuple_size_ of them).
    void sparseFind(const std::uint64_t* source, const Window* conditions,
                    std::vector<Positions>& columns) const;

private:
    struct ImportedArrays;
    // Checks and imports the arrays of one search; the views keep nothing but borrowed buffers.
    ImportedArrays importArrays(const std::vector<std::uint64_t>& arrowArrayPtrs,
                                const std::vector<std::uint64_t>& arrowSchemaPtrs) const;

    // One search with the tuples kept in blocks of `Word`-sized positions until their number
    // is known, then moved into the memory that `allocate` returns.
    template <typename Word>
    void searchIntoBlocks(const ImportedArrays& imported,
                          const std::function<std::uint64_t*(std::size_t)>& allocate) const;

    // The sliding-window pass; `emit` receives each tuple found, in output order. Polls for an
    // interrupt as the searches above say. `ascendingKnown`, where given, tells for each
    // condition whether its positions ascend; otherwise the lists are read to find out.
    template <typename Emit>
    void sweep(const std::uint64_t* source, const Window* conditions, Emit& emit,
               const char* ascendingKnown = nullptr) const;

    // Depth-first over the windows in list order, which yields the tuples in the same order as
    // a breadth-first expansion, without a copy per partial tuple.
    template <typename Emit>
    void extendTuple(const Window* windows, std::size_t steps, std::size_t step,
                     std::uint64_t* tuple, Emit& emit) const;

    std::vector<std::uint32_t> max_gaps_;
    std::uint32_t tuple_size_;
};

}  // namespace vadar
