#include "sequences.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <numeric>
#include <utility>

#include "interrupt.h"
#include "workers.h"

namespace vadar {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
constexpr std::size_t kPollMask = static_cast<std::size_t>(kElementsPerPoll) - 1;
static_assert((kElementsPerPoll & (kElementsPerPoll - 1)) == 0, "a poll every 2^n elements");

// The largest key within `bound` of `key`; near the top of the key range it stops at the
// largest key instead of wrapping round.
std::uint64_t reachOf(std::uint64_t key, std::uint64_t bound) {
    return key > kMax - bound ? kMax : key + bound;
}

std::size_t ctz(std::uint64_t bits) { return static_cast<std::size_t>(__builtin_ctzll(bits)); }

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b, bool& overflow) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        overflow = true;
        return kMax;
    }
    return sum;
}

// Room for n elements that every user writes before reading: a zeroed allocation would cost a
// pass over fresh pages for nothing.
template <typename T>
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(std::size_t n) : data_(n > 0 ? new T[n] : nullptr), size_(n) {}
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<T[]> data_;
    std::size_t size_ = 0;
};

// Ctrl-C while threads run: the calling thread (slice 0) polls, and when the poll throws it
// raises a flag the other slices check at the same pace; the exception is rethrown on the
// calling thread after the threads are joined, so no worker ever throws.
class Interrupt {
public:
    // Every slice calls this every so many elements; true: stop now.
    bool stop(std::size_t slice) {
        if (slice == 0 && !pending_) {
            try {
                pollInterrupt();
            } catch (...) {
                pending_ = std::current_exception();
                stopped_.store(true, std::memory_order_relaxed);
            }
        }
        return stopped_.load(std::memory_order_relaxed);
    }
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
    // On the calling thread, once the slices are done.
    void rethrow() const {
        if (pending_) std::rethrow_exception(pending_);
    }

private:
    std::atomic<bool> stopped_{false};
    std::exception_ptr pending_;
};

// When to poll in a pass over the starts: every so many starts, or, where the total bound
// makes each start walk its tuples, every so many tuples walked.
class WorkPace {
public:
    bool due(std::uint64_t tuples, bool walked) {
        work_ += 1 + (walked ? tuples : 0);
        if (work_ < static_cast<std::uint64_t>(kElementsPerPoll)) return false;
        work_ = 0;
        return true;
    }

private:
    std::uint64_t work_ = 0;
};

// Cuts [0, prefix.size() - 1) into `slices` contiguous runs of about equal weight, where
// prefix[i] is the weight before element i; returns slices + 1 edges.
template <typename Prefix>
std::vector<std::size_t> balancedCuts(const Prefix& prefix, std::size_t count,
                                      std::size_t slices) {
    slices = std::max<std::size_t>(1, std::min(slices, count));
    const unsigned __int128 total = prefix[count];
    std::vector<std::size_t> cuts(slices + 1, count);
    cuts[0] = 0;
    for (std::size_t s = 1; s < slices; ++s) {
        const auto target = static_cast<std::uint64_t>(total * s / slices);
        std::size_t lo = cuts[s - 1];
        std::size_t hi = count;
        while (lo < hi) {  // the first element whose prefix reaches the target
            const std::size_t mid = lo + (hi - lo) / 2;
            if (prefix[mid] < target) lo = mid + 1; else hi = mid;
        }
        cuts[s] = lo;
    }
    return cuts;
}

// Runs body(begin, end, slice) for every run between consecutive cuts, each run on a thread
// of its own, the first on the calling thread.
template <typename Body>
void forEachCut(const std::vector<std::size_t>& cuts, const Body& body) {
    const std::size_t runs = cuts.size() - 1;
    forEachSlice(runs, runs, [&](std::size_t first, std::size_t last, std::size_t) {
        for (std::size_t run = first; run < last; ++run) body(cuts[run], cuts[run + 1], run);
    });
}

// Runs body(row, bits) for every row of [begin, end) that satisfies a step, `bits` holding
// bit k when it satisfies step k. The masks are read a block at a time, step by step, which
// the compiler vectorises; most rows satisfy no step and cost only that read.
template <typename Body>
bool forEachStepRow(const SequenceInput& in, std::size_t begin, std::size_t end,
                    Interrupt& interrupt, std::size_t slice, const Body& body) {
    constexpr std::size_t kBlock = 2048;
    std::uint64_t bits[kBlock];
    std::size_t sincePoll = 0;
    for (std::size_t first = begin; first < end; first += kBlock) {
        const std::size_t n = std::min(kBlock, end - first);
        if ((sincePoll += n) >= static_cast<std::size_t>(kElementsPerPoll)) {
            sincePoll = 0;
            if (interrupt.stop(slice)) return false;
        }
        std::fill(bits, bits + n, 0);
        for (std::size_t k = 0; k < in.steps.size(); ++k) {
            const std::uint8_t* mask = in.steps[k] + first;
            for (std::size_t i = 0; i < n; ++i) {
                bits[i] |= static_cast<std::uint64_t>(mask[i] != 0) << k;
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (bits[i] != 0) body(first + i, bits[i]);
        }
    }
    return true;
}

// Partition values as dense buckets 0 .. count - 1. A narrow range of values is its own
// bucket numbering; otherwise the distinct values are sorted and looked up.
class Buckets {
public:
    Buckets(const SequenceInput& in, Interrupt& interrupt) : in_(in) {
        if (in.partitions == nullptr || in.rows == 0) return;
        const std::size_t slices = std::max<std::size_t>(1, std::min(in.threads, in.rows / 4096));
        std::vector<std::uint64_t> lows(slices, kMax), highs(slices, 0);
        forEachSlice(in.rows, slices, [&](std::size_t begin, std::size_t end, std::size_t s) {
            std::uint64_t low = kMax;
            std::uint64_t high = 0;
            for (std::size_t first = begin; first < end; first += kPollMask + 1) {
                if (interrupt.stop(s)) return;
                const std::size_t last = std::min(end, first + kPollMask + 1);
                for (std::size_t row = first; row < last; ++row) {
                    low = std::min(low, in.partitions[row]);
                    high = std::max(high, in.partitions[row]);
                }
            }
            lows[s] = low;
            highs[s] = high;
        });
        interrupt.rethrow();
        low_ = *std::min_element(lows.begin(), lows.end());
        const std::uint64_t high = *std::max_element(highs.begin(), highs.end());
        if (high - low_ < in.rows / 2 + 1024) {
            count_ = static_cast<std::size_t>(high - low_) + 1;
            return;
        }
        // Few rows per possible value: the values are numbered by sorting the distinct ones.
        values_.assign(in.partitions, in.partitions + in.rows);
        std::sort(values_.begin(), values_.end());
        values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
        count_ = values_.size();
    }

    std::size_t count() const { return count_; }

    std::size_t of(std::size_t row) const {
        if (in_.partitions == nullptr) return 0;
        const std::uint64_t value = in_.partitions[row];
        if (values_.empty()) return static_cast<std::size_t>(value - low_);
        return static_cast<std::size_t>(
            std::lower_bound(values_.begin(), values_.end(), value) - values_.begin());
    }

private:
    const SequenceInput& in_;
    std::uint64_t low_ = 0;
    std::size_t count_ = 1;
    std::vector<std::uint64_t> values_;
};

// The rows of one step in (partition, key, row) order.
template <typename Row>
struct StepList {
    Buffer<std::uint64_t> keys;
    Buffer<Row> rows;
    std::vector<std::size_t> start;  // per partition its first entry; one more edge at the end
    // Tuples from each entry when only the step bounds apply (the last step: none kept, one
    // each).
    Buffer<std::uint64_t> completions;
    // The first entry of the next step's list that comes after this entry.
    Buffer<Row> after;
};

// Row positions are kept as Row, 32 bits when the rows allow: less memory to fill and read.
template <typename Row>
class SequenceIndex {
public:
    // `walks`: the tuples will be built or the total bound walked, which needs the windows.
    SequenceIndex(const SequenceInput& input, bool build, Interrupt& interrupt)
        : in_(input), steps_(input.steps.size()), interrupt_(interrupt),
          totalBinds_(totalBinds(input)), keepWindows_(build || totalBinds_),
          buckets_(input, interrupt) {
        threads_ = std::max<std::size_t>(1, in_.threads);
        scatter(build);
        sortFallingPartitions(build);
        countCompletions();
        if (build) orderStarts();
    }

    SequenceCount count() const;

    // Writes the first `wanted` tuples into `out` (steps rows of `wanted` positions).
    void fill(std::uint64_t* out, std::size_t wanted) const;

private:
    static bool totalBinds(const SequenceInput& in) {
        bool overflow = false;
        std::uint64_t span = 0;
        for (std::uint64_t bound : in.within) span = saturatingAdd(span, bound, overflow);
        return in.totalWithin < span;
    }
    std::size_t partitions() const { return buckets_.count(); }
    void scatter(bool build);
    void sortFallingPartitions(bool build);
    void sortPartition(std::size_t k, std::size_t p, bool build);
    void countCompletions();
    void countStep(std::size_t k, std::size_t firstPartition, std::size_t endPartition,
                   std::size_t slice, bool& overflow);
    std::uint64_t startTuples(std::size_t x, bool& overflow) const;
    std::uint64_t countBounded(std::size_t k, std::size_t x, std::size_t p, std::uint64_t reach,
                               bool& overflow) const;
    void orderStarts();
    std::size_t partitionOfStart(std::size_t x) const {
        const std::vector<std::size_t>& start = lists_[0].start;
        return static_cast<std::size_t>(std::upper_bound(start.begin(), start.end(), x) -
                                        start.begin()) - 1;
    }
    // Partition edges weighted by their entries over all steps.
    std::vector<std::size_t> partitionCuts() const;

    class Writer;
    void writeStart(std::size_t x, std::size_t count, std::uint64_t* out, std::size_t stride,
                    std::size_t at, std::size_t quota, Writer& writer) const;

    const SequenceInput& in_;
    std::size_t steps_;
    Interrupt& interrupt_;
    bool totalBinds_;
    bool keepWindows_;
    Buckets buckets_;
    std::size_t threads_ = 1;
    std::vector<StepList<Row>> lists_;
    std::vector<char> rowOrdered_;  // per partition: every step after the first in row order
    Buffer<Row> rankOf_;  // per start entry: its rank among the starts in row order
    Buffer<Row> startOfRank_;  // the inverse
    Buffer<std::uint64_t> offsets_;  // by rank: the first tuple of the start; one more at the end
    bool overflow_ = false;
};

// Each step's list by a counting sort on the partition, in parallel: every slice of rows
// counts its entries per (step, partition), which gives it the place of each of its entries,
// and the slices then write their entries there in row order.
template <typename Row>
void SequenceIndex<Row>::scatter(bool build) {
    const std::size_t rowCount = in_.rows;
    const std::size_t parts = partitions();
    // A slice's counters are steps x partitions: with many partitions, fewer slices.
    const std::size_t slices = std::max<std::size_t>(
        1, std::min(threads_, rowCount / std::max<std::size_t>(4096, 4 * parts)));
    const std::size_t width = steps_ * parts;
    std::vector<Row> counts(slices * width, 0);
    forEachSlice(rowCount, slices, [&](std::size_t begin, std::size_t end, std::size_t s) {
        Row* count = counts.data() + s * width;
        forEachStepRow(in_, begin, end, interrupt_, s, [&](std::size_t row, std::uint64_t bits) {
            const std::size_t p = buckets_.of(row);
            for (; bits != 0; bits &= bits - 1) ++count[ctz(bits) * parts + p];
        });
    });
    interrupt_.rethrow();
    // Counts become each slice's next place; starts are ranked by row, slice after slice.
    lists_.resize(steps_);
    std::vector<std::size_t> rankBase(slices + 1, 0);
    for (std::size_t k = 0; k < steps_; ++k) {
        StepList<Row>& list = lists_[k];
        list.start.assign(parts + 1, 0);
        std::size_t running = 0;
        for (std::size_t p = 0; p < parts; ++p) {
            list.start[p] = running;
            for (std::size_t s = 0; s < slices; ++s) {
                Row& place = counts[s * width + k * parts + p];
                const std::size_t n = place;
                if (k == 0) rankBase[s + 1] += n;
                place = static_cast<Row>(running);
                running += n;
            }
        }
        list.start[parts] = running;
        list.keys = Buffer<std::uint64_t>(running);
        list.rows = Buffer<Row>(running);
    }
    std::partial_sum(rankBase.begin(), rankBase.end(), rankBase.begin());
    if (build) rankOf_ = Buffer<Row>(lists_[0].start[parts]);
    const std::uint64_t flip = in_.signedKeys ? kSign : 0;
    std::vector<std::uint64_t*> keys(steps_);
    std::vector<Row*> rows(steps_);
    for (std::size_t k = 0; k < steps_; ++k) {
        keys[k] = lists_[k].keys.data();
        rows[k] = lists_[k].rows.data();
    }
    forEachSlice(rowCount, slices, [&](std::size_t begin, std::size_t end, std::size_t s) {
        Row* place = counts.data() + s * width;
        auto rank = static_cast<Row>(rankBase[s]);
        forEachStepRow(in_, begin, end, interrupt_, s, [&](std::size_t row, std::uint64_t bits) {
            const std::size_t p = buckets_.of(row);
            const std::uint64_t key = in_.keys[row] ^ flip;
            if ((bits & 1) != 0 && build) rankOf_[place[p]] = rank++;
            for (; bits != 0; bits &= bits - 1) {
                const std::size_t k = ctz(bits);
                const Row at = place[k * parts + p]++;
                keys[k][at] = key;
                rows[k][at] = static_cast<Row>(row);
            }
        });
    });
    interrupt_.rethrow();
}

template <typename Row>
std::vector<std::size_t> SequenceIndex<Row>::partitionCuts() const {
    const std::size_t parts = partitions();
    std::vector<std::uint64_t> weight(parts + 1, 0);
    for (const StepList<Row>& list : lists_) {
        for (std::size_t p = 0; p <= parts; ++p) weight[p] += list.start[p];
    }
    return balancedCuts(weight, parts, threads_);
}

// Within a partition each list arrives in row order; a list whose keys fall there is sorted
// by (key, row), and when that list is not the first, the partition's tuples will need
// sorting back into row order.
template <typename Row>
void SequenceIndex<Row>::sortFallingPartitions(bool build) {
    rowOrdered_.assign(partitions(), 1);
    forEachCut(partitionCuts(), [&](std::size_t first, std::size_t last, std::size_t slice) {
        std::size_t seen = 0;
        for (std::size_t p = first; p < last; ++p) {
            for (std::size_t k = 0; k < steps_; ++k) {
                const StepList<Row>& list = lists_[k];
                const std::size_t begin = list.start[p];
                const std::size_t end = list.start[p + 1];
                if (std::is_sorted(list.keys.data() + begin, list.keys.data() + end)) {
                    seen += end - begin;
                    continue;
                }
                sortPartition(k, p, build);
                if (k > 0) rowOrdered_[p] = 0;
                seen += kElementsPerPoll;
            }
            if (seen >= kElementsPerPoll) {
                seen = 0;
                if (interrupt_.stop(slice)) return;
            }
        }
    });
    interrupt_.rethrow();
}

template <typename Row>
void SequenceIndex<Row>::sortPartition(std::size_t k, std::size_t p, bool build) {
    StepList<Row>& list = lists_[k];
    const std::size_t begin = list.start[p];
    const std::size_t n = list.start[p + 1] - begin;
    const bool ranked = k == 0 && build;
    struct Entry {
        std::uint64_t key;
        Row row;
        Row rank;
    };
    std::vector<Entry> entries(n);
    for (std::size_t i = 0; i < n; ++i) {
        entries[i] = {list.keys[begin + i], list.rows[begin + i],
                      ranked ? rankOf_[begin + i] : Row{0}};
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.key != b.key ? a.key < b.key : a.row < b.row;
    });
    for (std::size_t i = 0; i < n; ++i) {
        list.keys[begin + i] = entries[i].key;
        list.rows[begin + i] = entries[i].row;
        if (ranked) rankOf_[begin + i] = entries[i].rank;
    }
}

template <typename Row>
void SequenceIndex<Row>::countCompletions() {
    for (std::size_t k = 0; k + 1 < steps_; ++k) {
        const std::size_t n = lists_[k].start.back();
        lists_[k].completions = Buffer<std::uint64_t>(n);
        if (keepWindows_) lists_[k].after = Buffer<Row>(n);
    }
    const std::vector<std::size_t> cuts = partitionCuts();
    std::vector<char> overflows(cuts.size(), 0);
    forEachCut(cuts, [&](std::size_t first, std::size_t last, std::size_t slice) {
        bool overflow = false;
        for (std::size_t k = steps_ - 1; k-- > 0;) countStep(k, first, last, slice, overflow);
        overflows[slice] = overflow ? 1 : 0;
    });
    interrupt_.rethrow();
    for (char o : overflows) overflow_ |= o != 0;
}

// The window of each entry of step k in list k + 1 and the completions through it, partition
// by partition. Both window edges only move forward as the entries do, so one pass finds them.
template <typename Row>
void SequenceIndex<Row>::countStep(std::size_t k, std::size_t firstPartition,
                                   std::size_t endPartition, std::size_t slice, bool& overflow) {
    StepList<Row>& list = lists_[k];
    const StepList<Row>& next = lists_[k + 1];
    const bool lastGap = k + 2 == steps_;
    const std::uint64_t bound = in_.within[k];
    std::size_t seen = 0;
    for (std::size_t p = firstPartition; p < endPartition; ++p) {
        std::size_t lo = next.start[p];
        std::size_t hi = lo;
        const std::size_t end = next.start[p + 1];
        unsigned __int128 sum = 0;
        for (std::size_t x = list.start[p]; x < list.start[p + 1]; ++x) {
            if ((++seen & kPollMask) == 0 && interrupt_.stop(slice)) return;
            const std::uint64_t key = list.keys[x];
            const Row row = list.rows[x];
            const std::uint64_t reach = reachOf(key, bound);
            while (hi < end && next.keys[hi] <= reach) {
                sum += lastGap ? 1 : next.completions[hi];
                ++hi;
            }
            // Entries of the next step that do not come after this one leave the window.
            while (lo < hi &&
                   (next.keys[lo] < key || (next.keys[lo] == key && next.rows[lo] <= row))) {
                sum -= lastGap ? 1 : next.completions[lo];
                ++lo;
            }
            if (keepWindows_) list.after[x] = static_cast<Row>(lo);
            if (sum > kMax) overflow = true;
            list.completions[x] = sum > kMax ? kMax : static_cast<std::uint64_t>(sum);
        }
    }
}

// Tuples from entry x of step k that end within `reach`: the total bound narrows them.
template <typename Row>
std::uint64_t SequenceIndex<Row>::countBounded(std::size_t k, std::size_t x, std::size_t p,
                                               std::uint64_t reach, bool& overflow) const {
    if (k + 1 == steps_) return 1;
    const StepList<Row>& list = lists_[k];
    const StepList<Row>& next = lists_[k + 1];
    const std::uint64_t stepReach = std::min(reach, reachOf(list.keys[x], in_.within[k]));
    std::uint64_t total = 0;
    for (std::size_t y = list.after[x]; y < next.start[p + 1] && next.keys[y] <= stepReach; ++y) {
        if (k + 2 < steps_ && next.completions[y] == 0) continue;
        total = saturatingAdd(total, countBounded(k + 1, y, p, reach, overflow), overflow);
    }
    return total;
}

template <typename Row>
std::uint64_t SequenceIndex<Row>::startTuples(std::size_t x, bool& overflow) const {
    if (steps_ == 1) return 1;
    const std::uint64_t unbounded = lists_[0].completions[x];
    if (!totalBinds_ || unbounded == 0) return unbounded;
    const std::uint64_t reach = reachOf(lists_[0].keys[x], in_.totalWithin);
    return countBounded(0, x, partitionOfStart(x), reach, overflow);
}

template <typename Row>
SequenceCount SequenceIndex<Row>::count() const {
    if (offsets_.size() > 0) return {offsets_[offsets_.size() - 1], overflow_};
    const std::size_t starts = lists_[0].start.back();
    const std::size_t slices = std::max<std::size_t>(1, std::min(threads_, starts / 4096));
    std::vector<std::uint64_t> sums(slices, 0);
    std::vector<char> overflows(slices, 0);
    Interrupt& interrupt = interrupt_;
    forEachSlice(starts, slices, [&](std::size_t begin, std::size_t end, std::size_t s) {
        bool overflow = false;
        std::uint64_t sum = 0;
        WorkPace pace;
        for (std::size_t x = begin; x < end; ++x) {
            const std::uint64_t tuples = startTuples(x, overflow);
            if (pace.due(tuples, totalBinds_) && interrupt.stop(s)) return;
            sum = saturatingAdd(sum, tuples, overflow);
        }
        sums[s] = sum;
        overflows[s] = overflow ? 1 : 0;
    });
    interrupt.rethrow();
    bool overflow = overflow_;
    std::uint64_t total = 0;
    for (std::size_t s = 0; s < slices; ++s) {
        total = saturatingAdd(total, sums[s], overflow);
        overflow |= overflows[s] != 0;
    }
    return {total, overflow};
}

// The tuples of each start, in row order of the starts: the output comes start by start, each
// at an offset known from these counts.
template <typename Row>
void SequenceIndex<Row>::orderStarts() {
    const std::size_t starts = lists_[0].start.back();
    startOfRank_ = Buffer<Row>(starts);
    offsets_ = Buffer<std::uint64_t>(starts + 1);
    const std::size_t slices = std::max<std::size_t>(1, std::min(threads_, starts / 4096));
    std::vector<std::uint64_t> sums(slices + 1, 0);
    std::vector<char> overflows(slices, 0);
    forEachSlice(starts, slices, [&](std::size_t begin, std::size_t end, std::size_t s) {
        for (std::size_t x = begin; x < end; ++x) {
            if ((x & kPollMask) == 0 && interrupt_.stop(s)) return;
            startOfRank_[rankOf_[x]] = static_cast<Row>(x);
        }
    });
    interrupt_.rethrow();
    rankOf_ = Buffer<Row>();
    // Prefix sums by rank in two passes: each slice's total, then its tuples' offsets.
    forEachSlice(starts, slices, [&](std::size_t begin, std::size_t end, std::size_t s) {
        bool overflow = false;
        std::uint64_t sum = 0;
        WorkPace pace;
        for (std::size_t r = begin; r < end; ++r) {
            const std::uint64_t tuples = startTuples(startOfRank_[r], overflow);
            if (pace.due(tuples, totalBinds_) && interrupt_.stop(s)) return;
            offsets_[r + 1] = tuples;
            sum = saturatingAdd(sum, tuples, overflow);
        }
        sums[s + 1] = sum;
        overflows[s] = overflow ? 1 : 0;
    });
    interrupt_.rethrow();
    for (std::size_t s = 0; s < slices; ++s) {
        sums[s + 1] = saturatingAdd(sums[s], sums[s + 1], overflow_);
        overflow_ |= overflows[s] != 0;
    }
    offsets_[0] = 0;
    forEachSlice(starts, slices, [&](std::size_t begin, std::size_t end, std::size_t s) {
        std::uint64_t running = sums[s];
        bool overflow = false;
        for (std::size_t r = begin; r < end; ++r) {
            running = saturatingAdd(running, offsets_[r + 1], overflow);
            offsets_[r + 1] = running;
        }
    });
}

// Writes the tuples of one start, depth first; `quota` tuples at most. The calling thread's
// writer polls for an interrupt and every writer stops when one came.
template <typename Row>
class SequenceIndex<Row>::Writer {
public:
    Writer(const SequenceIndex& index, std::size_t slice)
        : index_(index), slice_(slice), tuple_(index.steps_) {}

    void start(std::uint64_t* out, std::size_t stride, std::size_t at, std::size_t quota,
               std::size_t x, std::size_t p) {
        out_ = out;
        stride_ = stride;
        at_ = at;
        end_ = at + quota;
        p_ = p;
        reach_ = reachOf(index_.lists_[0].keys[x], index_.in_.totalWithin);
        walk(0, x);
    }

    bool stopped() const { return stopped_; }

private:
    void walk(std::size_t k, std::size_t x) {
        const SequenceIndex& s = index_;
        const StepList<Row>& list = s.lists_[k];
        tuple_[k] = list.rows[x];
        if (k + 1 == s.steps_) {
            write();
            return;
        }
        const StepList<Row>& next = s.lists_[k + 1];
        const bool last = k + 2 == s.steps_;
        const std::uint64_t reach = std::min(reach_, reachOf(list.keys[x], s.in_.within[k]));
        const std::size_t end = next.start[p_ + 1];
        for (std::size_t y = list.after[x]; y < end && at_ < end_; ++y) {
            if (next.keys[y] > reach) break;
            if (last || next.completions[y] != 0) walk(k + 1, y);
        }
    }

    void write() {
        for (std::size_t k = 0; k < tuple_.size(); ++k) out_[k * stride_ + at_] = tuple_[k];
        ++at_;
        if ((++written_ & kPollMask) == 0 && index_.interrupt_.stop(slice_)) {
            stopped_ = true;
            end_ = at_;
        }
    }

    const SequenceIndex& index_;
    std::size_t slice_;
    std::vector<std::uint64_t> tuple_;
    std::uint64_t* out_ = nullptr;
    std::size_t stride_ = 0;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    std::size_t p_ = 0;
    std::uint64_t reach_ = kMax;
    std::size_t written_ = 0;
    bool stopped_ = false;
};

// Sorts the tuples [0, count) of one start (columns of `stride`) into lexicographic row order.
void sortTuples(std::uint64_t* columns, std::size_t stride, std::size_t steps, std::size_t count) {
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        for (std::size_t k = 1; k < steps; ++k) {
            const std::uint64_t va = columns[k * stride + a];
            const std::uint64_t vb = columns[k * stride + b];
            if (va != vb) return va < vb;
        }
        return false;
    });
    std::vector<std::uint64_t> column(count);
    for (std::size_t k = 1; k < steps; ++k) {
        std::uint64_t* values = columns + k * stride;
        for (std::size_t t = 0; t < count; ++t) column[t] = values[order[t]];
        std::copy(column.begin(), column.end(), values);
    }
}

template <typename Row>
void SequenceIndex<Row>::writeStart(std::size_t x, std::size_t count, std::uint64_t* out,
                                    std::size_t stride, std::size_t at, std::size_t quota,
                                    Writer& writer) const {
    const std::size_t p = partitionOfStart(x);
    if (rowOrdered_[p]) {
        writer.start(out, stride, at, quota, x, p);
        return;
    }
    // Depth first runs in key order here: all tuples of the start are written, then sorted.
    if (count == quota) {
        writer.start(out, stride, at, quota, x, p);
        if (!writer.stopped()) sortTuples(out + at, stride, steps_, count);
        return;
    }
    std::vector<std::uint64_t> scratch(count * steps_);
    writer.start(scratch.data(), count, 0, count, x, p);
    if (writer.stopped()) return;
    sortTuples(scratch.data(), count, steps_, count);
    for (std::size_t k = 0; k < steps_; ++k) {
        std::copy(scratch.begin() + static_cast<std::ptrdiff_t>(k * count),
                  scratch.begin() + static_cast<std::ptrdiff_t>(k * count + quota),
                  out + k * stride + at);
    }
}

template <typename Row>
void SequenceIndex<Row>::fill(std::uint64_t* out, std::size_t wanted) const {
    // Starts whose tuples begin before `wanted`, cut into runs of about equal output.
    const std::size_t all = offsets_.size() - 1;
    const std::size_t starts = static_cast<std::size_t>(
        std::lower_bound(offsets_.data(), offsets_.data() + all, wanted) - offsets_.data());
    struct Clamped {
        const Buffer<std::uint64_t>& offsets;
        std::uint64_t wanted;
        std::uint64_t operator[](std::size_t i) const { return std::min(offsets[i], wanted); }
    } prefix{offsets_, wanted};
    forEachCut(balancedCuts(prefix, starts, threads_),
               [&](std::size_t first, std::size_t last, std::size_t slice) {
                   Writer writer(*this, slice);
                   for (std::size_t r = first; r < last && !writer.stopped(); ++r) {
                       const auto at = static_cast<std::size_t>(offsets_[r]);
                       const std::size_t quota = static_cast<std::size_t>(
                           std::min<std::uint64_t>(offsets_[r + 1], wanted)) - at;
                       const auto count = static_cast<std::size_t>(offsets_[r + 1] - offsets_[r]);
                       if (quota > 0) {
                           writeStart(startOfRank_[r], count, out, wanted, at, quota, writer);
                       }
                   }
               });
    interrupt_.rethrow();
}

template <typename Row>
SequenceCount countWith(const SequenceInput& input) {
    Interrupt interrupt;
    return SequenceIndex<Row>(input, false, interrupt).count();
}

template <typename Row>
SequenceCount findWith(const SequenceInput& input, std::uint64_t limit, std::uint64_t maxTuples,
                       const std::function<std::uint64_t*(std::size_t)>& allocate) {
    Interrupt interrupt;
    const SequenceIndex<Row> index(input, true, interrupt);
    const SequenceCount found = index.count();
    if (found.overflow) return found;
    const std::uint64_t wanted = std::min(found.tuples, limit);
    if (wanted > maxTuples) return found;
    std::uint64_t* out = allocate(static_cast<std::size_t>(wanted));
    index.fill(out, static_cast<std::size_t>(wanted));
    return found;
}

bool fitsInRow32(const SequenceInput& input) {
    return input.rows < (std::uint64_t{1} << 32);
}

}  // namespace

SequenceCount countSequences(const SequenceInput& input) {
    if (input.steps.empty()) return {};
    return fitsInRow32(input) ? countWith<std::uint32_t>(input) : countWith<std::uint64_t>(input);
}

SequenceCount findSequences(const SequenceInput& input, std::uint64_t limit,
                            std::uint64_t maxTuples,
                            const std::function<std::uint64_t*(std::size_t)>& allocate) {
    if (input.steps.empty()) return {};
    return fitsInRow32(input) ? findWith<std::uint32_t>(input, limit, maxTuples, allocate)
                              : findWith<std::uint64_t>(input, limit, maxTuples, allocate);
}

}  // namespace vadar
