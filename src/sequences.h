// Sequence search: every tuple of rows, one per step, in which all rows share a partition, each
// row comes after the previous one in (key, row) order and its key lies within that step's bound
// of the previous row's key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace vadar {

// One search. Keys and partitions are order-preserving unsigned 64-bit values (signed inputs
// are shifted by 2^63 before they come here), so a key difference is an exact unsigned number.
struct SequenceInput {
    const std::uint64_t* keys = nullptr;
    // The keys are the bits of signed 64-bit numbers: the search shifts them by 2^63 itself,
    // which spares the caller a copy of the keys.
    bool signedKeys = false;
    // A key of the smallest signed 64-bit number (NumPy's NaT in timestamps) is null: its row
    // matches nothing, as a row zero in every mask. Spares the caller a pass over the keys.
    bool smallestKeyIsNull = false;
    // Partition of each row; none: all rows form one partition.
    const std::uint64_t* partitions = nullptr;
    std::size_t rows = 0;
    // One mask per step, `rows` bytes each: a nonzero byte means the row satisfies the step.
    // A row that must match nothing (a null key or partition) is zero in every mask.
    std::vector<const std::uint8_t*> steps;
    // Bound k, inclusive, between the keys of steps k and k + 1.
    std::vector<std::uint64_t> within;
    // Inclusive bound between the keys of the first and the last step.
    std::uint64_t totalWithin = std::numeric_limits<std::uint64_t>::max();
    std::size_t threads = 1;
};

// The largest number of steps of one search: a row's steps are kept as the bits of one word.
constexpr std::size_t kMaxSequenceSteps = 64;

struct SequenceCount {
    std::uint64_t tuples = 0;
    // More tuples than an unsigned 64-bit number counts; `tuples` is then meaningless.
    bool overflow = false;
    // The count stopped once it had enough (below): `tuples` is then at least that many, not
    // all of them.
    bool stopped = false;
};

// Counts on three threads or more share the rows out by slices from this many rows on (65,536
// unless set); the count in key order takes a thread per this many rows at most where it is
// below 4,096. For tests, so that small searches take those ways too: set it only while no
// search runs.
void setSlicedCountRows(std::size_t rows);

// Both searches poll for an interrupt (pollInterrupt) from the calling thread while they run
// and let its exception through once their worker threads are joined; nothing is kept then.

// Counts the tuples without building them. Where counting walks every tuple (a total bound
// that binds), it may stop once `enough` are counted.
SequenceCount countSequences(const SequenceInput& input,
                             std::uint64_t enough = std::numeric_limits<std::uint64_t>::max());

// Builds the first min(count, limit) tuples in lexicographic order of their rows. Unless that
// number exceeds `maxTuples` (nothing is built then), `allocate(n)` is called once, on the
// calling thread, and returns room for steps x n positions, row-major: row k receives the rows
// of step k. Returns the count of all tuples, or, where counting walks every tuple, a count
// that stopped once it reached min(limit, maxTuples + 1).
SequenceCount findSequences(const SequenceInput& input, std::uint64_t limit,
                            std::uint64_t maxTuples,
                            const std::function<std::uint64_t*(std::size_t)>& allocate);

}  // namespace vadar
