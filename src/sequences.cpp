#include "sequences.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <type_traits>
#include <utility>

#include "cpu_features.h"
#include "interrupt.h"
#include "scratch.h"
#include "workers.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VADAR_VECTOR_STEP_ROWS 1
#endif

namespace vadar {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
constexpr std::size_t kPollMask = static_cast<std::size_t>(kElementsPerPoll) - 1;
// Pairs copied in one go for a start of that many tuples or fewer (SequenceIndex::copyPairs).
constexpr std::size_t kPairsPad = 4;
// Starts ahead whose pairs copyPairs asks the memory for.
constexpr std::size_t kAhead = 8;
constexpr int kPollShift = __builtin_ctzl(static_cast<unsigned long>(kElementsPerPoll));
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

// Room for n elements that every user writes before reading (scratch.h). A fresh 4 kB page
// cost a fault each, which took about as long as the whole search besides.
template <typename T>
class Buffer {
    static_assert(std::is_trivially_copyable_v<T>, "elements are left unconstructed");

public:
    using Pages = ScratchPages;
    Buffer() = default;
    explicit Buffer(std::size_t n, Pages pages = Pages::Huge)
        : data_(scratchMemory(n * sizeof(T), pages)), size_(n) {}
    // n elements at `at`, in room that outlives the buffer.
    static Buffer borrowing(T* at, std::size_t n) { return Buffer(borrowedScratch(at), n); }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    T& operator[](std::size_t i) { return data_.get()[i]; }
    const T& operator[](std::size_t i) const { return data_.get()[i]; }
    std::size_t size() const { return size_; }

private:
    Buffer(ScratchMemory memory, std::size_t n) : data_(std::move(memory)), size_(n) {}

    ScratchArray<T> data_;
    std::size_t size_ = 0;
};

// Room for a walk's windows (OnePassCount::prepare and grow), carved from its thread's pages
// while they last and from the heap after: the rings and slots of 1,000 partitions took some
// 200 fresh 4 kB pages a walk, at a fault each (a process's first count of 10M rows at 15
// threads: 2,150 faults, 125 on the threads' pages; 7.45 -> 6.85 ms).
class WalkArena {
public:
    WalkArena(std::uint64_t* words, std::size_t count) : next_(words), end_(words + count) {}
    template <typename T>
    Buffer<T> take(std::size_t n) {
        static_assert(alignof(T) <= alignof(std::uint64_t), "whole words hold any element");
        constexpr std::size_t kWord = sizeof(std::uint64_t);
        const std::size_t words = (n * sizeof(T) + kWord - 1) / kWord;
        if (words > static_cast<std::size_t>(end_ - next_)) return Buffer<T>(n);
        T* at = reinterpret_cast<T*>(next_);
        next_ += words;
        return Buffer<T>::borrowing(at, n);
    }

private:
    std::uint64_t* next_;
    std::uint64_t* end_;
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

// A byte per row, bit k set when the row satisfies step k, for n rows from `first`.
void stepBits(const SequenceInput& in, std::size_t first, std::size_t n, std::uint8_t* bits) {
    // Eight rows a word: the high bit of each byte of `set` tells a nonzero mask byte.
    constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
    const std::size_t words = n / 8;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t out = 0;
        for (std::size_t k = 0; k < in.steps.size(); ++k) {
            std::uint64_t mask = 0;
            std::memcpy(&mask, in.steps[k] + first + w * 8, 8);
            const std::uint64_t set = (((mask & kLow7) + kLow7) | mask) & ~kLow7;
            out |= (set >> 7) << k;
        }
        std::memcpy(bits + w * 8, &out, 8);
    }
    for (std::size_t i = words * 8; i < n; ++i) {
        std::uint8_t out = 0;
        for (std::size_t k = 0; k < in.steps.size(); ++k) {
            out = static_cast<std::uint8_t>(out | ((in.steps[k][first + i] != 0 ? 1U : 0U) << k));
        }
        bits[i] = out;
    }
}

void stepBits(const SequenceInput& in, std::size_t first, std::size_t n, std::uint64_t* bits) {
    std::fill(bits, bits + n, 0);
    for (std::size_t k = 0; k < in.steps.size(); ++k) {
        const std::uint8_t* mask = in.steps[k] + first;
        for (std::size_t i = 0; i < n; ++i) {
            bits[i] |= static_cast<std::uint64_t>(mask[i] != 0) << k;
        }
    }
}

// Room past the last listed row that listStepRows may write: it stores eight positions at a time.
constexpr std::size_t kListSlack = 8;

// The smallest signed key's bits, a null key where SequenceInput::smallestKeyIsNull says so.
constexpr std::uint64_t kNullKeyBits = std::uint64_t{1} << 63;

// Clears the steps of the rows of n from `first` whose key is null.
template <typename Bits>
void clearNullKeyRows(const SequenceInput& in, std::size_t first, std::size_t n, Bits* bits) {
    if (!in.smallestKeyIsNull) return;
    for (std::size_t i = 0; i < n; ++i) {
        if (bits[i] != 0 && in.keys[first + i] == kNullKeyBits) bits[i] = 0;
    }
}

// Lists the rows of [first, first + n) that satisfy a step, as offsets from `first` in `hits`
// (room for n + kListSlack), and returns how many; `bits` receives the steps of every row.
template <typename Bits>
std::size_t listStepRowsScalar(const SequenceInput& in, std::size_t first, std::size_t n,
                               Bits* bits, std::uint32_t* hits) {
    stepBits(in, first, n, bits);
    clearNullKeyRows(in, first, n, bits);
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        hits[count] = static_cast<std::uint32_t>(i);
        count += bits[i] != 0 ? 1 : 0;
    }
    return count;
}

#ifdef VADAR_VECTOR_STEP_ROWS
// The positions of the set bits of every byte, ascending.
struct SetBitPositions {
    std::uint8_t of[256][8] = {};
    constexpr SetBitPositions() {
        for (unsigned byte = 0; byte < 256; ++byte) {
            unsigned n = 0;
            for (unsigned bit = 0; bit < 8; ++bit) {
                if ((byte >> bit) & 1U) of[byte][n++] = static_cast<std::uint8_t>(bit);
            }
        }
    }
};
constexpr SetBitPositions kSetBitPositions;

// The rows among 32 from `row` whose key is the null key, as bits.
__attribute__((target("avx2"))) inline std::uint32_t nullKeyRows(const std::uint64_t* keys,
                                                                  std::size_t row) {
    const __m256i null = _mm256_set1_epi64x(static_cast<long long>(kNullKeyBits));
    std::uint32_t rows = 0;
    for (std::size_t q = 0; q < 8; ++q) {
        const __m256i four =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + row + 4 * q));
        const int equal = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(four, null)));
        rows |= static_cast<std::uint32_t>(equal) << (4 * q);
    }
    return rows;
}

// Thirty-two rows at a time: each step's mask bytes compared with zero at once, and the rows
// listed eight at a time from a table of set bits, without a jump per row.
template <bool kNullKeys>
__attribute__((target("avx2,popcnt"))) std::size_t listStepRowsAvx2(
    const SequenceInput& in, std::size_t first, std::size_t n, std::uint8_t* bits,
    std::uint32_t* hits) {
    const __m256i zero = _mm256_setzero_si256();
    std::size_t count = 0;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i steps = zero;
        for (std::size_t k = 0; k < in.steps.size(); ++k) {
            const __m256i mask =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.steps[k] + first + i));
            const __m256i bit = _mm256_set1_epi8(static_cast<char>(1U << k));
            steps = _mm256_or_si256(steps, _mm256_andnot_si256(_mm256_cmpeq_epi8(mask, zero), bit));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bits + i), steps);
        auto any = ~static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(steps, zero)));
        if constexpr (kNullKeys) {
            // Read for every row, as the keys' lines are read for the step rows anyway.
            const std::uint32_t null = nullKeyRows(in.keys, first + i) & any;
            for (std::uint32_t left = null; left != 0; left &= left - 1) {
                bits[i + static_cast<std::size_t>(__builtin_ctz(left))] = 0;
            }
            any &= ~null;
        }
        for (std::size_t part = 0; part < 4; ++part) {
            const unsigned byte = (any >> (8 * part)) & 0xFFU;
            const __m128i positions = _mm_loadl_epi64(
                reinterpret_cast<const __m128i*>(kSetBitPositions.of[byte]));
            const __m256i rows = _mm256_add_epi32(
                _mm256_cvtepu8_epi32(positions),
                _mm256_set1_epi32(static_cast<int>(i + 8 * part)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(hits + count), rows);
            count += static_cast<std::size_t>(__builtin_popcount(byte));
        }
    }
    if (i < n) {
        const std::size_t tail = listStepRowsScalar(in, first + i, n - i, bits + i, hits + count);
        for (std::size_t h = count; h < count + tail; ++h) hits[h] += static_cast<std::uint32_t>(i);
        count += tail;
    }
    return count;
}
#endif

std::size_t listStepRows(const SequenceInput& in, std::size_t first, std::size_t n,
                         std::uint8_t* bits, std::uint32_t* hits) {
#ifdef VADAR_VECTOR_STEP_ROWS
    if (cpu::hasAvx2()) {
        return in.smallestKeyIsNull ? listStepRowsAvx2<true>(in, first, n, bits, hits)
                                    : listStepRowsAvx2<false>(in, first, n, bits, hits);
    }
#endif
    return listStepRowsScalar(in, first, n, bits, hits);
}

std::size_t listStepRows(const SequenceInput& in, std::size_t first, std::size_t n,
                         std::uint64_t* bits, std::uint32_t* hits) {
    return listStepRowsScalar(in, first, n, bits, hits);
}

// Runs body(row, bits) for every row of [begin, end) that satisfies a step, `bits` holding
// bit k when it satisfies step k. The rows are listed a block at a time without a jump per
// row, so that the many rows that satisfy none cost only the read of their masks.
// `stop()`, asked at every poll for an interrupt, ends the walk early too.
struct NeverStop {
    bool operator()() const { return false; }
};

template <typename Bits, typename Body, typename Stop = NeverStop>
bool forEachStepRowAs(const SequenceInput& in, std::size_t begin, std::size_t end,
                      Interrupt& interrupt, std::size_t slice, const Body& body,
                      const Stop& stop = Stop()) {
    constexpr std::size_t kBlock = 2048;
    Bits bits[kBlock];
    std::uint32_t hits[kBlock + kListSlack];
    std::size_t sincePoll = 0;
    for (std::size_t first = begin; first < end; first += kBlock) {
        const std::size_t n = std::min(kBlock, end - first);
        if ((sincePoll += n) >= static_cast<std::size_t>(kElementsPerPoll)) {
            sincePoll = 0;
            if (interrupt.stop(slice) || stop()) return false;
        }
        const std::size_t count = listStepRows(in, first, n, bits, hits);
        for (std::size_t h = 0; h < count; ++h) body(first + hits[h], std::uint64_t{bits[hits[h]]});
    }
    return true;
}

template <typename Body, typename Stop = NeverStop>
bool forEachStepRow(const SequenceInput& in, std::size_t begin, std::size_t end,
                    Interrupt& interrupt, std::size_t slice, const Body& body,
                    const Stop& stop = Stop()) {
    return in.steps.size() <= 8
               ? forEachStepRowAs<std::uint8_t>(in, begin, end, interrupt, slice, body, stop)
               : forEachStepRowAs<std::uint64_t>(in, begin, end, interrupt, slice, body, stop);
}

// Widens [low, high] to hold n values. The one loop is compiled twice, the second time for
// AVX2, where the compiler compares four values at a time: the pass reads every row's partition.
inline __attribute__((always_inline)) void widenRangeLoop(const std::uint64_t* values,
                                                          std::size_t n, std::uint64_t& low,
                                                          std::uint64_t& high) {
    std::uint64_t lo = low;
    std::uint64_t hi = high;
    for (std::size_t i = 0; i < n; ++i) {
        lo = std::min(lo, values[i]);
        hi = std::max(hi, values[i]);
    }
    low = lo;
    high = hi;
}

void widenRange(const std::uint64_t* values, std::size_t n, std::uint64_t& low,
                std::uint64_t& high) {
    widenRangeLoop(values, n, low, high);
}

__attribute__((target("avx2"))) void widenRangeAvx2(const std::uint64_t* values, std::size_t n,
                                                    std::uint64_t& low, std::uint64_t& high) {
    widenRangeLoop(values, n, low, high);
}

// Partition values as dense buckets 0 .. count - 1. A narrow range of values is its own
// bucket numbering; otherwise the distinct values are sorted and looked up.
class Buckets {
public:
    Buckets(const SequenceInput& in, Interrupt& interrupt) : in_(in) { numberRows(interrupt); }

    // Buckets numbered later, from the values of the step rows alone (SequenceIndex::scatter),
    // with no pass over every row's partition first: the rows of no step need no bucket.
    static Buckets deferred(const SequenceInput& in) {
        Buckets buckets(in);
        buckets.deferred_ = in.partitions != nullptr && in.rows > 0;
        return buckets;
    }
    bool deferred() const { return deferred_; }
    // Values from `low` on, `count` of them, are the buckets.
    void numberFrom(std::uint64_t low, std::size_t count) {
        low_ = low;
        count_ = count;
        deferred_ = false;
    }
    // The buckets of every row's value, as the constructor numbers them.
    void numberRows(Interrupt& interrupt) {
        deferred_ = false;
        const SequenceInput& in = in_;
        if (in.partitions == nullptr || in.rows == 0) return;
        const std::size_t slices = std::max<std::size_t>(1, std::min(in.threads, in.rows / 4096));
        std::vector<std::uint64_t> lows(slices, kMax), highs(slices, 0);
        forEachSlice(in.rows, slices, [&](std::size_t begin, std::size_t end, std::size_t s) {
            std::uint64_t low = kMax;
            std::uint64_t high = 0;
            const bool avx2 = cpu::hasAvx2();
            for (std::size_t first = begin; first < end; first += kPollMask + 1) {
                if (interrupt.stop(s)) return;
                const std::size_t n = std::min(end, first + kPollMask + 1) - first;
                if (avx2) {
                    widenRangeAvx2(in.partitions + first, n, low, high);
                } else {
                    widenRange(in.partitions + first, n, low, high);
                }
            }
            lows[s] = low;
            highs[s] = high;
        });
        interrupt.rethrow();
        low_ = *std::min_element(lows.begin(), lows.end());
        const std::uint64_t high = *std::max_element(highs.begin(), highs.end());
        if (narrow(in, low_, high)) {
            count_ = static_cast<std::size_t>(high - low_) + 1;
            return;
        }
        // Few rows per possible value: the values are numbered by sorting the distinct ones.
        values_.assign(in.partitions, in.partitions + in.rows);
        std::sort(values_.begin(), values_.end());
        values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
        count_ = values_.size();
    }

    // Whether values from low to high are few enough to be their own buckets.
    static bool narrow(const SequenceInput& in, std::uint64_t low, std::uint64_t high) {
        return high - low < in.rows / 2 + 1024;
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
    explicit Buckets(const SequenceInput& in) : in_(in) {}

    const SequenceInput& in_;
    bool deferred_ = false;
    std::uint64_t low_ = 0;
    std::size_t count_ = 1;
    std::vector<std::uint64_t> values_;
};

// Whether the total bound excludes tuples that the step bounds alone allow.
bool totalBinds(const SequenceInput& in) {
    bool overflow = false;
    std::uint64_t span = 0;
    for (std::uint64_t bound : in.within) span = saturatingAdd(span, bound, overflow);
    return in.totalWithin < span;
}

// One row of a step: its key beside its position, so that the scatter writes one place per
// row and the passes over a list read one stream. Packed: 12 bytes for 32-bit rows.
template <typename Row>
struct __attribute__((packed)) Entry {
    std::uint64_t key;
    Row row;
};

// A row that satisfies a step, as the grouping's first pass keeps it for the second: the
// partition above, the steps in the low 8 bits.
struct Hit {
    std::uint32_t row;
    std::uint32_t code;
};

// The rows of one step in (partition, key, row) order.
template <typename Row>
struct StepList {
    Buffer<Entry<Row>> entries;
    std::uint64_t key(std::size_t i) const { return entries[i].key; }
    Row row(std::size_t i) const { return entries[i].row; }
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
    // `enough`: where the total bound makes the count walk every tuple, it may stop once that
    // many are counted (the first ones in output order where the tuples are built).
    SequenceIndex(const SequenceInput& input, bool build, Interrupt& interrupt, Buckets buckets,
                  std::uint64_t enough)
        : in_(input), steps_(input.steps.size()), interrupt_(interrupt),
          totalBinds_(totalBinds(input)), keepWindows_(build || totalBinds_),
          buckets_(std::move(buckets)), enough_(enough) {
        threads_ = std::max<std::size_t>(1, in_.threads);
        scatter(build);
        countCompletions(build);
        if (build) {
            orderStarts();
            // The output walks need no counts of the last gap's entries, and the copies from
            // the pairs no lists at all: memory back before the result takes its own.
            if (steps_ >= 2) lists_[steps_ - 2].completions = Buffer<std::uint64_t>();
            if (direct_) {
                lists_.clear();
                entryRoom_ = Buffer<Entry<Row>>();
                rankOf_ = Buffer<Row>();
            }
        }
    }

    SequenceCount count() const;

    // Writes the first `wanted` tuples into `out` (steps rows of `wanted` positions).
    void fill(std::uint64_t* out, std::size_t wanted) const;

private:
    std::size_t partitions() const { return buckets_.count(); }
    // A slice's part of the counting pass: its entries of each step per partition from
    // `first` on (the table, a partition's steps side by side), and where the pass kept them,
    // its step rows, each hit's partition at (code >> 8) + base places into the table.
    struct SliceCounts {
        std::vector<Row> table;
        std::size_t first = 0;
        std::uint64_t base = 0;
        Hit* hits = nullptr;
        std::size_t hitCount = 0;
    };
    struct Listing {
        std::vector<SliceCounts> slices;
        // The step rows as hits, each slice's from its first row's place on: one room for all,
        // given back at once, where a room a slice cost a release each (10M rows, 15 threads,
        // first calls: median 16.0-17.1 -> 15.0-16.4 ms).
        Buffer<Hit> hits;
        bool kept = false;
    };
    void scatter(bool build);
    Listing countNumbered();
    std::optional<Listing> countNumbering();
    bool sortFallingPartitions(std::size_t first, std::size_t last, std::size_t slice,
                               bool build);
    void sortPartition(std::size_t k, std::size_t p, bool build);
    void countCompletions(bool build);
    template <typename CountGaps>
    void countByPairs(const std::vector<std::size_t>& cuts, const CountGaps& countGaps,
                      std::vector<std::uint64_t>& sums, std::vector<char>& overflows);
    void copyPairs(std::uint64_t* out, std::size_t wanted) const;
    // Calls body(first, last, slice) on runs of the starts whose tuples begin before `wanted`,
    // cut into about equal output, one run a thread; an interrupt is rethrown after.
    template <typename Body>
    void forEachOutputRun(std::size_t wanted, const Body& body) const;
    template <typename Sink>
    void countStep(std::size_t k, std::size_t firstPartition, std::size_t endPartition,
                   std::size_t slice, bool& overflow, const Sink& sink);
    template <bool kLastGap, typename Sink>
    void countWindows(std::size_t k, std::size_t firstPartition, std::size_t endPartition,
                      std::size_t slice, bool& overflow, const Sink& sink);
    template <bool kLastGap, typename Sink>
    void countWindowsByLoop(std::size_t k, std::size_t p, bool& overflow, const Sink& sink);
    // The tuples of start x, or, where it walks them, at least `cap` of them if it has that many.
    std::uint64_t startTuples(std::size_t x, std::size_t p, bool& overflow,
                              std::uint64_t cap = kMax) const;
    std::uint64_t countBounded(std::size_t k, std::size_t x, std::size_t p, std::uint64_t reach,
                               bool& overflow, std::uint64_t cap) const;
    void orderStarts();
    void countStartsInOrder();
    // Partition edges weighted by their entries over all steps.
    std::vector<std::size_t> partitionCuts() const;
    // Partition edges weighted by their starts, one run per thread for work enough to share.
    std::vector<std::size_t> startCuts() const {
        const std::size_t starts = lists_[0].start.back();
        return balancedCuts(lists_[0].start, partitions(),
                            std::max<std::size_t>(1, std::min(threads_, starts / 4096)));
    }

    class Writer;
    void writeStart(std::size_t x, std::size_t p, std::size_t count, std::uint64_t* out,
                    std::size_t stride, std::size_t at, std::size_t quota, Writer& writer) const;
    void fillRun(std::size_t first, std::size_t last, std::uint64_t* out, std::size_t wanted,
                 std::size_t slice) const;

    const SequenceInput& in_;
    std::size_t steps_;
    Interrupt& interrupt_;
    bool totalBinds_;
    bool keepWindows_;
    Buckets buckets_;
    std::uint64_t enough_;
    bool stopped_ = false;  // the starts were counted up to enough_ only
    std::size_t threads_ = 1;
    Buffer<Entry<Row>> entryRoom_;  // every list's entries
    std::vector<StepList<Row>> lists_;
    std::vector<char> rowOrdered_;  // per partition: every step after the first in row order
    std::vector<char> startsInRowOrder_;  // per partition: the first step's list in row order
    Buffer<Row> rankOf_;  // per start entry: its rank among the starts in row order
    Buffer<std::uint64_t> offsets_;  // by rank: the first tuple of the start; one more at the end
    bool overflow_ = false;
    // The first step's completions went into `counted_` (and the offsets) and are not kept.
    bool startsCounted_ = false;
    std::uint64_t counted_ = 0;
    // The output is copied from the pairs of the last two steps (countByPairs): by rank, each
    // start's row and its first pair; the pairs' rows side by side, one read for both, with
    // kPairsPad more at the end for copies that run past a start's last pair.
    bool direct_ = false;
    Buffer<Row> startRows_;
    Buffer<std::uint64_t> firstPair_;
    Buffer<std::array<Row, 2>> pairs_;
};

// Each step's list by a counting sort on the partition, in parallel: every slice of rows
// counts its entries per (step, partition), which gives it the place of each of its entries,
// and the slices then write their entries there in row order.
template <typename Row>
void SequenceIndex<Row>::scatter(bool build) {
    std::optional<Listing> listed;
    if (buckets_.deferred()) {
        listed = countNumbering();
        if (!listed) buckets_.numberRows(interrupt_);
    }
    if (!listed) listed = countNumbered();
    std::vector<SliceCounts>& counts = listed->slices;
    const std::size_t rowCount = in_.rows;
    const std::size_t parts = partitions();
    const std::size_t slices = counts.size();
    // Counts become each slice's next place; starts are ranked by row, slice after slice.
    lists_.resize(steps_);
    std::vector<std::size_t> rankBase(slices + 1, 0);
    std::vector<std::size_t> spans(slices);
    for (std::size_t s = 0; s < slices; ++s) spans[s] = counts[s].table.size() / steps_;
    for (std::size_t k = 0; k < steps_; ++k) {
        StepList<Row>& list = lists_[k];
        list.start.assign(parts + 1, 0);
        std::size_t running = 0;
        for (std::size_t p = 0; p < parts; ++p) {
            list.start[p] = running;
            for (std::size_t s = 0; s < slices; ++s) {
                SliceCounts& c = counts[s];
                const std::size_t i = p - c.first;  // wraps round below the table's first
                if (i >= spans[s]) continue;
                Row& place = c.table[i * steps_ + k];
                const std::size_t n = place;
                if (k == 0) rankBase[s + 1] += n;
                place = static_cast<Row>(running);
                running += n;
            }
        }
        list.start[parts] = running;
    }
    // The steps' lists side by side in one room, given back at once.
    std::size_t allEntries = 0;
    for (const StepList<Row>& list : lists_) allEntries += list.start[parts];
    entryRoom_ = Buffer<Entry<Row>>(allEntries);
    for (std::size_t k = 0, at = 0; k < steps_; at += lists_[k].start[parts], ++k) {
        lists_[k].entries = Buffer<Entry<Row>>::borrowing(entryRoom_.data() + at,
                                                          lists_[k].start[parts]);
    }
    std::partial_sum(rankBase.begin(), rankBase.end(), rankBase.begin());
    if (build) rankOf_ = Buffer<Row>(lists_[0].start[parts]);
    if (build && steps_ == 3 && !totalBinds_) startRows_ = Buffer<Row>(lists_[0].start[parts]);
    Row* startRows = startRows_.data();
    const std::uint64_t flip = in_.signedKeys ? kSign : 0;
    std::vector<Entry<Row>*> entries(steps_);
    for (std::size_t k = 0; k < steps_; ++k) entries[k] = lists_[k].entries.data();
    const bool kept = listed->kept;
    forEachSlice(rowCount, slices, [&](std::size_t begin, std::size_t end, std::size_t s) {
        const SliceCounts& c = counts[s];
        Row* const table = counts[s].table.data();
        auto rank = static_cast<Row>(rankBase[s]);
        auto put = [&](std::size_t row, std::size_t index, std::uint64_t bits) {
            Row* place = table + index * steps_;
            const std::uint64_t key = in_.keys[row] ^ flip;
            if ((bits & 1) != 0 && build) {
                if (startRows != nullptr) startRows[rank] = static_cast<Row>(row);
                rankOf_[place[0]] = rank++;
            }
            for (; bits != 0; bits &= bits - 1) {
                const std::size_t k = ctz(bits);
                const Row at = place[k]++;
                entries[k][at] = Entry<Row>{key, static_cast<Row>(row)};
            }
        };
        if (!kept) {
            forEachStepRow(in_, begin, end, interrupt_, s,
                           [&](std::size_t row, std::uint64_t bits) {
                               put(row, buckets_.of(row) - c.first, bits);
                           });
            return;
        }
        const Hit* found = c.hits;
        const std::size_t n = c.hitCount;
        const std::uint64_t base = c.base;
        for (std::size_t first = 0; first < n; first += kPollMask + 1) {
            if (interrupt_.stop(s)) return;
            const std::size_t last = std::min(n, first + kPollMask + 1);
            for (std::size_t h = first; h < last; ++h) {
                put(found[h].row, static_cast<std::size_t>((found[h].code >> 8) + base),
                    found[h].code & 0xff);
            }
        }
    });
    interrupt_.rethrow();
}

// The counting pass where the partitions' buckets are known.
template <typename Row>
typename SequenceIndex<Row>::Listing SequenceIndex<Row>::countNumbered() {
    const std::size_t rowCount = in_.rows;
    const std::size_t parts = partitions();
    // A slice's counters are steps x partitions: with many partitions, fewer slices.
    const std::size_t slices = std::max<std::size_t>(
        1, std::min(threads_, rowCount / std::max<std::size_t>(4096, 4 * parts)));
    // The counting pass keeps each row that satisfies a step with its partition and steps, so
    // that the writing pass reads them there, not the masks and partitions of all rows again.
    Listing listing;
    const bool kept = steps_ <= 8 && parts <= (std::size_t{1} << 24) &&
                      sizeof(Row) == sizeof(std::uint32_t);
    listing.kept = kept;
    if (kept) listing.hits = Buffer<Hit>(rowCount);
    listing.slices.resize(slices);
    forEachSlice(rowCount, slices, [&](std::size_t begin, std::size_t end, std::size_t s) {
        SliceCounts& c = listing.slices[s];
        c.table.assign(parts * steps_, 0);
        Row* const table = c.table.data();
        if (!kept) {
            forEachStepRow(in_, begin, end, interrupt_, s,
                           [&](std::size_t row, std::uint64_t bits) {
                               Row* place = table + buckets_.of(row) * steps_;
                               for (; bits != 0; bits &= bits - 1) ++place[ctz(bits)];
                           });
            return;
        }
        c.hits = listing.hits.data() + begin;
        Hit* out = c.hits;
        std::size_t n = 0;
        forEachStepRow(in_, begin, end, interrupt_, s, [&](std::size_t row, std::uint64_t bits) {
            const std::size_t p = buckets_.of(row);
            out[n++] = Hit{static_cast<std::uint32_t>(row),
                           static_cast<std::uint32_t>(p << 8 | bits)};
            Row* place = table + p * steps_;
            for (; bits != 0; bits &= bits - 1) ++place[ctz(bits)];
        });
        c.hitCount = n;
    });
    interrupt_.rethrow();
    return listing;
}

// A range of `span` values from `low` on (none where span is 0), widened to hold `value` as
// well: the new low and span, or nothing where it would hold more than `most` values. Room for
// twice the values met, so that values met in turn widen it a few times only. The range ends
// at the largest value at the most: past it, its end would wrap round, and a later widening
// would take it for a narrow one.
struct ValueRange {
    std::uint64_t low;
    std::uint64_t span;
};
std::optional<ValueRange> widenedRange(std::uint64_t low, std::uint64_t span, std::uint64_t value,
                                       std::uint64_t most, std::uint64_t least) {
    const bool first = span == 0;
    const std::uint64_t lo = first ? value : std::min(low, value);
    const std::uint64_t hi = first ? value : std::max(low + (span - 1), value);
    if (hi - lo >= most) return std::nullopt;
    const std::uint64_t wanted =
        std::min<std::uint64_t>(most, std::max<std::uint64_t>(2 * (hi - lo + 1), least));
    const std::uint64_t newLow = first || value < low ? hi - std::min(hi, wanted - 1)
                                                      : std::min(lo, kMax - (wanted - 1));
    return ValueRange{newLow, wanted};
}

// Widens a slice's table of counts, `span` partition values from `low` on with `steps` counts
// each, to hold `value`; false where it would hold more than `most` values.
template <typename Row>
bool widenCounts(std::vector<Row>& table, std::uint64_t& low, std::uint64_t& span,
                 std::uint64_t value, std::uint64_t most, std::size_t steps) {
    const std::optional<ValueRange> wider = widenedRange(low, span, value, most, 64);
    if (!wider) return false;
    std::vector<Row> counts(static_cast<std::size_t>(wider->span) * steps, 0);
    if (span > 0) {
        std::copy(table.begin(), table.end(),
                  counts.begin() + static_cast<std::ptrdiff_t>((low - wider->low) * steps));
    }
    table.swap(counts);
    low = wider->low;
    span = wider->span;
    return true;
}

// The counting pass that numbers the partitions' buckets as it goes, from the values of the
// step rows: each slice keeps counts for the values it meets, widened as it meets more, and
// its hits' partitions as offsets from its first value. Nothing where the values spread too
// far for that (the buckets are then numbered from every row first): over more than a
// quarter of a slice's rows in one slice, or in all over more than the buckets allow.
// Numbering every row's value first read all rows' partitions once more (10M rows, 15
// threads: 1 ms of a 15 ms search).
template <typename Row>
std::optional<typename SequenceIndex<Row>::Listing> SequenceIndex<Row>::countNumbering() {
    if (steps_ > 8 || sizeof(Row) != sizeof(std::uint32_t)) return std::nullopt;
    constexpr std::uint64_t kOffset = std::uint64_t{1} << 23;  // a hit's 24 bits, signed
    const std::size_t rowCount = in_.rows;
    const std::size_t slices = std::max<std::size_t>(1, std::min(threads_, rowCount / 4096));
    const std::uint64_t most = std::min<std::uint64_t>(
        std::max<std::uint64_t>(rowCount / (4 * slices), 4096), kOffset - 1);
    Listing listing;
    listing.kept = true;
    listing.hits = Buffer<Hit>(rowCount);
    listing.slices.resize(slices);
    std::vector<std::uint64_t> lows(slices, kMax);
    std::vector<std::uint64_t> highs(slices, 0);
    std::atomic<bool> spread{false};
    forEachSlice(rowCount, slices, [&](std::size_t begin, std::size_t end, std::size_t s) {
        SliceCounts& c = listing.slices[s];
        c.hits = listing.hits.data() + begin;
        Hit* out = c.hits;
        std::size_t n = 0;
        std::vector<Row> table;
        std::uint64_t low = 0;
        std::uint64_t span = 0;
        std::uint64_t anchor = 0;  // the first value met
        std::uint64_t high = 0;
        bool wide = false;
        const auto count = [&](std::size_t row, std::uint64_t steps) {
            const std::uint64_t value = in_.partitions[row];
            if (value - low >= span && !wide) {
                if (span == 0) anchor = value;
                if (!widenCounts(table, low, span, value, most, steps_)) {
                    wide = true;
                    spread.store(true, std::memory_order_relaxed);
                }
            }
            if (wide) return;
            high = std::max(high, value);
            out[n++] = Hit{static_cast<std::uint32_t>(row),
                           static_cast<std::uint32_t>((value - anchor + kOffset) << 8 | steps)};
            Row* place = table.data() + (value - low) * steps_;
            for (; steps != 0; steps &= steps - 1) ++place[ctz(steps)];
        };
        if (!forEachStepRow(in_, begin, end, interrupt_, s, count,
                            [&] { return spread.load(std::memory_order_relaxed); }) ||
            wide) {
            return;
        }
        c.hitCount = n;
        c.base = anchor - low - kOffset;  // from a hit's code >> 8 to its place in the table
        c.table = std::move(table);
        if (span > 0) {
            lows[s] = low;
            highs[s] = high;
        }
    });
    interrupt_.rethrow();
    if (spread) return std::nullopt;
    const std::uint64_t low = *std::min_element(lows.begin(), lows.end());
    const std::uint64_t high = *std::max_element(highs.begin(), highs.end());
    if (low == kMax) {  // no step rows
        buckets_.numberFrom(0, 1);
        return listing;
    }
    // The buckets of the values from the lowest any table holds: the slices' tables then lie
    // within them. Placing the counts takes buckets x slices steps on one thread.
    const std::uint64_t buckets = high - low + 1;
    if (!Buckets::narrow(in_, low, high) || buckets > (std::uint64_t{1} << 24) ||
        buckets * slices > std::max<std::uint64_t>(rowCount / 4, 4096)) {
        return std::nullopt;
    }
    buckets_.numberFrom(low, static_cast<std::size_t>(buckets));
    for (std::size_t s = 0; s < slices; ++s) {
        if (lows[s] != kMax) listing.slices[s].first = static_cast<std::size_t>(lows[s] - low);
    }
    return listing;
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
// sorting back into row order. Done by the thread that then counts the partitions' windows,
// while their lists are in its caches; false where an interrupt came.
template <typename Row>
bool SequenceIndex<Row>::sortFallingPartitions(std::size_t first, std::size_t last,
                                               std::size_t slice, bool build) {
    std::size_t seen = 0;
    for (std::size_t p = first; p < last; ++p) {
        for (std::size_t k = 0; k < steps_; ++k) {
            const StepList<Row>& list = lists_[k];
            const std::size_t begin = list.start[p];
            const std::size_t end = list.start[p + 1];
            std::size_t i = begin + 1;
            while (i < end && list.key(i - 1) <= list.key(i)) ++i;
            if (i >= end) {
                seen += end - begin;
                continue;
            }
            sortPartition(k, p, build);
            (k > 0 ? rowOrdered_ : startsInRowOrder_)[p] = 0;
            seen += kElementsPerPoll;
        }
        if (seen >= kElementsPerPoll) {
            seen = 0;
            if (interrupt_.stop(slice)) return false;
        }
    }
    return true;
}

template <typename Row>
void SequenceIndex<Row>::sortPartition(std::size_t k, std::size_t p, bool build) {
    StepList<Row>& list = lists_[k];
    const std::size_t begin = list.start[p];
    const std::size_t n = list.start[p + 1] - begin;
    const bool ranked = k == 0 && build;
    struct Ranked {
        std::uint64_t key;
        Row row;
        Row rank;
    };
    std::vector<Ranked> entries(n);
    for (std::size_t i = 0; i < n; ++i) {
        entries[i] = {list.key(begin + i), list.row(begin + i), ranked ? rankOf_[begin + i] : Row{0}};
    }
    std::sort(entries.begin(), entries.end(), [](const Ranked& a, const Ranked& b) {
        return a.key != b.key ? a.key < b.key : a.row < b.row;
    });
    for (std::size_t i = 0; i < n; ++i) {
        list.entries[begin + i] = Entry<Row>{entries[i].key, entries[i].row};
        if (ranked) rankOf_[begin + i] = entries[i].rank;
    }
}

// Without a total bound the first step's completions are its starts' tuples: they go straight
// to their ranks for the offsets of the output, or into the count, and are not kept.
template <typename Row>
void SequenceIndex<Row>::countCompletions(bool build) {
    startsCounted_ = steps_ > 1 && !totalBinds_;
    for (std::size_t k = startsCounted_ ? 1 : 0; k + 1 < steps_; ++k) {
        lists_[k].completions = Buffer<std::uint64_t>(lists_[k].start.back());
    }
    for (std::size_t k = 0; k + 1 < steps_ && keepWindows_; ++k) {
        lists_[k].after = Buffer<Row>(lists_[k].start.back());
    }
    if (build) offsets_ = Buffer<std::uint64_t>(lists_[0].start.back() + 1);
    const std::vector<std::size_t> cuts = partitionCuts();
    std::vector<char> overflows(cuts.size(), 0);
    std::vector<std::uint64_t> sums(cuts.size(), 0);
    // The gaps [low, high) of the partitions [first, last), the last gap first.
    auto countGaps = [&](std::size_t low, std::size_t high, std::size_t first, std::size_t last,
                         std::size_t slice, bool& overflow) {
        for (std::size_t k = high; k-- > low;) {
            if (k > 0 || !startsCounted_) {
                StepList<Row>& list = lists_[k];
                countStep(k, first, last, slice, overflow,
                          [&](std::size_t x, std::uint64_t tuples) {
                              list.completions[x] = tuples;
                          });
            } else if (build) {
                std::uint64_t sum = 0;
                countStep(k, first, last, slice, overflow,
                          [&](std::size_t x, std::uint64_t tuples) {
                              offsets_[static_cast<std::size_t>(rankOf_[x]) + 1] = tuples;
                              sum = saturatingAdd(sum, tuples, overflow);
                          });
                sums[slice] = sum;
            } else {
                std::uint64_t sum = 0;
                countStep(k, first, last, slice, overflow,
                          [&](std::size_t, std::uint64_t tuples) {
                              sum = saturatingAdd(sum, tuples, overflow);
                          });
                sums[slice] = sum;
            }
        }
    };
    rowOrdered_.assign(partitions(), 1);
    startsInRowOrder_.assign(partitions(), 1);
    if (!startRows_.data()) {
        forEachCut(cuts, [&](std::size_t first, std::size_t last, std::size_t slice) {
            if (!sortFallingPartitions(first, last, slice, build)) return;
            bool overflow = false;
            countGaps(0, steps_ - 1, first, last, slice, overflow);
            overflows[slice] = overflow ? 1 : 0;
        });
    } else {
        countByPairs(cuts, countGaps, sums, overflows);
    }
    interrupt_.rethrow();
    for (char o : overflows) overflow_ |= o != 0;
    for (std::uint64_t sum : sums) counted_ = saturatingAdd(counted_, sum, overflow_);
}

// Three steps without a total bound: the tuples of a start are the pairs of the second and
// third steps reached through the second step's entries in its window, one after another in
// the pairs of the whole second list. With those pairs listed once, the output takes each
// start's tuples as one copy, in the order of the output, instead of walking the lists of a
// thousand partitions at once, which misses the caches at every start. The pairs are listed
// when they are not many more than the entries: each second-step entry reached by no start
// would list its pairs for nothing.
template <typename Row>
template <typename CountGaps>
void SequenceIndex<Row>::countByPairs(const std::vector<std::size_t>& cuts,
                                      const CountGaps& countGaps,
                                      std::vector<std::uint64_t>& sums,
                                      std::vector<char>& overflows) {
    std::vector<std::uint64_t> pairSums(cuts.size(), 0);
    forEachCut(cuts, [&](std::size_t first, std::size_t last, std::size_t slice) {
        if (!sortFallingPartitions(first, last, slice, true)) return;
        bool overflow = false;
        countGaps(1, 2, first, last, slice, overflow);
        overflows[slice] = overflow ? 1 : 0;
        const StepList<Row>& middle = lists_[1];
        bool wide = false;
        std::uint64_t sum = 0;
        for (std::size_t y = middle.start[first]; y < middle.start[last]; ++y) {
            sum = saturatingAdd(sum, middle.completions[y], wide);
        }
        pairSums[slice] = wide ? kMax : sum;
    });
    interrupt_.rethrow();
    bool overflow = false;
    std::uint64_t pairs = 0;
    for (std::size_t s = 0; s + 1 < cuts.size(); ++s) {
        const std::uint64_t sum = pairSums[s];
        pairSums[s] = pairs;
        pairs = saturatingAdd(pairs, sum, overflow);
        overflow |= overflows[s] != 0;
    }
    std::uint64_t entries = 0;
    for (const StepList<Row>& list : lists_) entries += list.start.back();
    direct_ = !overflow && pairs <= 2 * entries &&
              std::all_of(rowOrdered_.begin(), rowOrdered_.end(), [](char o) { return o != 0; });
    if (!direct_) {
        startRows_ = Buffer<Row>();
        forEachCut(cuts, [&](std::size_t first, std::size_t last, std::size_t slice) {
            bool overflow = false;
            countGaps(0, 1, first, last, slice, overflow);
            overflows[slice] |= overflow ? 1 : 0;
        });
        return;
    }
    const StepList<Row>& middle = lists_[1];
    const StepList<Row>& last = lists_[2];
    Buffer<std::uint64_t> firstPairOf(middle.start.back());
    const std::uint64_t total = pairs;
    pairs_ = Buffer<std::array<Row, 2>>(static_cast<std::size_t>(pairs) + kPairsPad);
    std::fill(pairs_.data() + pairs, pairs_.data() + pairs + kPairsPad, std::array<Row, 2>{});
    // Each start's tuples and first pair go straight to its rank. Kept by entry and gathered
    // by rank after, they took a room of 16 bytes a start and a round of their own (10M rows:
    // 15 threads, median of first calls 21.1 -> 19.9 ms on a busy machine; 1 thread 91 -> 88).
    firstPair_ = Buffer<std::uint64_t>(lists_[0].start.back());
    const Row* rankOf = rankOf_.data();
    forEachCut(cuts, [&](std::size_t first, std::size_t end, std::size_t slice) {
        bool overflow = false;
        std::uint64_t at = pairSums[slice];
        std::array<Row, 2>* pairs = pairs_.data();
        // As in copyPairs, an entry's few pairs go in one go of fixed length, which may run
        // past them up to here: the next entry writes over them.
        const std::uint64_t sliceEnd = slice + 2 < cuts.size() ? pairSums[slice + 1] : total;
        const std::size_t lastEntries = last.start.back();
        for (std::size_t y = middle.start[first]; y < middle.start[end]; ++y) {
            firstPairOf[y] = at;
            const Row row = middle.row(y);
            const auto n = static_cast<std::size_t>(middle.completions[y]);
            const std::size_t after = middle.after[y];
            const Entry<Row>* from = last.entries.data() + after;
            if (n <= kPairsPad && at + kPairsPad <= sliceEnd && after + kPairsPad <= lastEntries) {
                for (std::size_t i = 0; i < kPairsPad; ++i) pairs[at + i] = {row, from[i].row};
            } else {
                for (std::size_t i = 0; i < n; ++i) pairs[at + i] = {row, from[i].row};
            }
            at += n;
        }
        if (interrupt_.stop(slice)) return;
        const Row* after = lists_[0].after.data();
        std::uint64_t sum = 0;
        countStep(0, first, end, slice, overflow, [&](std::size_t x, std::uint64_t tuples) {
            // No pairs: the window may lie past the partition's second list, in another slice.
            const std::size_t rank = rankOf[x];
            offsets_[rank + 1] = tuples;
            firstPair_[rank] = tuples != 0 ? firstPairOf[after[x]] : 0;
            sum = saturatingAdd(sum, tuples, overflow);
        });
        sums[slice] = sum;
        overflows[slice] |= overflow ? 1 : 0;
    });
    interrupt_.rethrow();
}

// The window of each entry of step k in list k + 1 and the completions through it, partition
// by partition, each given to sink(entry, completions). Both window edges only move forward
// as the entries do, so one pass finds them.
template <typename Row>
template <typename Sink>
void SequenceIndex<Row>::countStep(std::size_t k, std::size_t firstPartition,
                                   std::size_t endPartition, std::size_t slice, bool& overflow,
                                   const Sink& sink) {
    if (k + 2 == steps_) {
        countWindows<true>(k, firstPartition, endPartition, slice, overflow, sink);
    } else {
        countWindows<false>(k, firstPartition, endPartition, slice, overflow, sink);
    }
}

// The window edges of one partition come from two merges of the step's entries with the next
// step's, each a loop without a branch on the data: as a loop that moves each edge while it
// may, they cost a mispredicted jump or two per entry. The completions through a window are
// then a difference of running sums of the next step's completions.
template <typename Row>
template <bool kLastGap, typename Sink>
void SequenceIndex<Row>::countWindows(std::size_t k, std::size_t firstPartition,
                                      std::size_t endPartition, std::size_t slice,
                                      bool& overflow, const Sink& sink) {
    StepList<Row>& list = lists_[k];
    const StepList<Row>& next = lists_[k + 1];
    const std::uint64_t bound = in_.within[k];
    const std::uint64_t* nextCompletions = next.completions.data();
    Row* after = keepWindows_ ? list.after.data() : nullptr;
    std::vector<std::uint32_t> los;
    std::vector<std::uint32_t> his;
    std::vector<std::uint64_t> running;  // the next step's completions before each entry
    std::size_t seen = 0;
    for (std::size_t p = firstPartition; p < endPartition; ++p) {
        const std::size_t begin = list.start[p];
        const std::size_t n = list.start[p + 1] - begin;
        const std::size_t nextBegin = next.start[p];
        const std::size_t m = next.start[p + 1] - nextBegin;
        if (n == 0) continue;
        if ((seen += n + m) >= static_cast<std::size_t>(kElementsPerPoll)) {
            seen = 0;
            if (interrupt_.stop(slice)) return;
        }
        if (m == 0 || m >= (std::size_t{1} << 32) - 1) {
            countWindowsByLoop<kLastGap>(k, p, overflow, sink);
            continue;
        }
        const Entry<Row>* a = list.entries.data() + begin;
        const Entry<Row>* b = next.entries.data() + nextBegin;
        los.resize(std::max(los.size(), n + 1));
        his.resize(std::max(his.size(), n + 1));
        // lo: the next step's entries that do not come after the entry, by (key, row); hi: the
        // next step's entries within the bound of the entry's key. The two merges go side by
        // side, each step of one independent of the other's. They read the last entry in place
        // of those past the end, and an entry's slot is written until the merge leaves it.
        {
            std::size_t loI = 0;
            std::size_t loJ = 0;
            std::size_t hiI = 0;
            std::size_t hiJ = 0;
            los[n] = 0;
            his[n] = 0;
            while ((loI < n) | (hiI < n)) {
                const Entry<Row>& y = b[loJ < m ? loJ : m - 1];
                const Entry<Row>& x = a[loI < n ? loI : n - 1];
                const unsigned loTake = static_cast<unsigned>(loJ < m) &
                                        (static_cast<unsigned>(y.key < x.key) |
                                         (static_cast<unsigned>(y.key == x.key) &
                                          static_cast<unsigned>(y.row <= x.row)));
                los[loI] = static_cast<std::uint32_t>(loJ);
                const unsigned loLive = static_cast<unsigned>(loI < n);
                loJ += loTake & loLive;
                loI += (loTake ^ 1U) & loLive;
                const std::uint64_t reach = reachOf(a[hiI < n ? hiI : n - 1].key, bound);
                const unsigned hiTake = static_cast<unsigned>(hiJ < m) &
                                        static_cast<unsigned>(b[hiJ < m ? hiJ : m - 1].key <= reach);
                his[hiI] = static_cast<std::uint32_t>(hiJ);
                const unsigned hiLive = static_cast<unsigned>(hiI < n);
                hiJ += hiTake & hiLive;
                hiI += (hiTake ^ 1U) & hiLive;
            }
        }
        if (kLastGap) {
            for (std::size_t i = 0; i < n; ++i) {
                if (after != nullptr) after[begin + i] = static_cast<Row>(nextBegin + los[i]);
                sink(begin + i, std::uint64_t{his[i] - los[i]});
            }
            continue;
        }
        running.resize(std::max(running.size(), m + 1));
        running[0] = 0;
        bool wide = false;
        for (std::size_t j = 0; j < m; ++j) {
            wide |= __builtin_add_overflow(running[j], nextCompletions[nextBegin + j],
                                           &running[j + 1]);
        }
        if (wide) {
            countWindowsByLoop<kLastGap>(k, p, overflow, sink);
            continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (after != nullptr) after[begin + i] = static_cast<Row>(nextBegin + los[i]);
            sink(begin + i, running[his[i]] - running[los[i]]);
        }
    }
}

// One partition's windows by moving their edges entry by entry, with sums wider than a word:
// where the running sums of the merges would not fit one.
template <typename Row>
template <bool kLastGap, typename Sink>
void SequenceIndex<Row>::countWindowsByLoop(std::size_t k, std::size_t p, bool& overflow,
                                            const Sink& sink) {
    StepList<Row>& list = lists_[k];
    const StepList<Row>& next = lists_[k + 1];
    const std::uint64_t bound = in_.within[k];
    const Entry<Row>* nextEntries = next.entries.data();
    const std::uint64_t* nextCompletions = next.completions.data();
    Row* after = keepWindows_ ? list.after.data() : nullptr;
    std::size_t lo = next.start[p];
    std::size_t hi = lo;
    const std::size_t end = next.start[p + 1];
    // The last gap's completions are one per entry: the window's width is its sum.
    unsigned __int128 sum = 0;
    for (std::size_t x = list.start[p]; x < list.start[p + 1]; ++x) {
        const std::uint64_t key = list.key(x);
        const Row row = list.row(x);
        const std::uint64_t reach = reachOf(key, bound);
        while (hi < end && nextEntries[hi].key <= reach) {
            if (!kLastGap) sum += nextCompletions[hi];
            ++hi;
        }
        // Entries of the next step that do not come after this one leave the window.
        while (lo < hi && (nextEntries[lo].key < key ||
                           (nextEntries[lo].key == key && nextEntries[lo].row <= row))) {
            if (!kLastGap) sum -= nextCompletions[lo];
            ++lo;
        }
        if (after != nullptr) after[x] = static_cast<Row>(lo);
        if (kLastGap) {
            sink(x, static_cast<std::uint64_t>(hi - lo));
        } else {
            if (sum > kMax) overflow = true;
            sink(x, sum > kMax ? kMax : static_cast<std::uint64_t>(sum));
        }
    }
}

// Tuples from entry x of step k that end within `reach`: the total bound narrows them.
template <typename Row>
std::uint64_t SequenceIndex<Row>::countBounded(std::size_t k, std::size_t x, std::size_t p,
                                               std::uint64_t reach, bool& overflow,
                                               std::uint64_t cap) const {
    if (k + 1 == steps_) return 1;
    const StepList<Row>& list = lists_[k];
    const StepList<Row>& next = lists_[k + 1];
    const std::uint64_t stepReach = std::min(reach, reachOf(list.key(x), in_.within[k]));
    std::uint64_t total = 0;
    for (std::size_t y = list.after[x];
         y < next.start[p + 1] && next.key(y) <= stepReach && total < cap; ++y) {
        if (k + 2 < steps_ && next.completions[y] == 0) continue;
        total = saturatingAdd(total, countBounded(k + 1, y, p, reach, overflow, cap - total),
                              overflow);
    }
    return total;
}

template <typename Row>
std::uint64_t SequenceIndex<Row>::startTuples(std::size_t x, std::size_t p, bool& overflow,
                                              std::uint64_t cap) const {
    if (steps_ == 1) return 1;
    const std::uint64_t unbounded = lists_[0].completions[x];
    if (!totalBinds_ || unbounded == 0) return unbounded;
    const std::uint64_t reach = reachOf(lists_[0].key(x), in_.totalWithin);
    return countBounded(0, x, p, reach, overflow, cap);
}

template <typename Row>
SequenceCount SequenceIndex<Row>::count() const {
    if (startsCounted_) return {counted_, overflow_, false};
    if (offsets_.size() > 0) return {offsets_[offsets_.size() - 1], overflow_, stopped_};
    const std::vector<std::size_t> cuts = startCuts();
    std::vector<std::uint64_t> sums(cuts.size(), 0);
    std::vector<char> overflows(cuts.size(), 0);
    std::vector<char> stops(cuts.size(), 0);
    // Each slice stops once it alone has counted enough: the total then has as well.
    const std::uint64_t enough = totalBinds_ ? enough_ : kMax;
    forEachCut(cuts, [&](std::size_t first, std::size_t last, std::size_t slice) {
        bool overflow = false;
        std::uint64_t sum = 0;
        WorkPace pace;
        for (std::size_t p = first; p < last && sum < enough; ++p) {
            for (std::size_t x = lists_[0].start[p]; x < lists_[0].start[p + 1] && sum < enough;
                 ++x) {
                const std::uint64_t tuples = startTuples(x, p, overflow, enough - sum);
                if (pace.due(tuples, totalBinds_) && interrupt_.stop(slice)) return;
                sum = saturatingAdd(sum, tuples, overflow);
            }
        }
        if (sum >= enough) stops[slice] = 1;
        sums[slice] = sum;
        overflows[slice] = overflow ? 1 : 0;
    });
    interrupt_.rethrow();
    SequenceCount total{0, overflow_, false};
    for (std::size_t s = 0; s < sums.size(); ++s) {
        total.tuples = saturatingAdd(total.tuples, sums[s], total.overflow);
        total.overflow |= overflows[s] != 0;
        total.stopped |= stops[s] != 0;
    }
    return total;
}

// The first tuple of each start by its rank: the output comes start by start in row order of
// the starts.
template <typename Row>
void SequenceIndex<Row>::orderStarts() {
    const std::size_t starts = lists_[0].start.back();
    std::vector<char> overflows(threads_, 0);
    if (totalBinds_ && enough_ != kMax) {
        countStartsInOrder();
    } else if (!startsCounted_) forEachCut(startCuts(), [&](std::size_t first, std::size_t last, std::size_t slice) {
        bool overflow = false;
        WorkPace pace;
        for (std::size_t p = first; p < last; ++p) {
            for (std::size_t x = lists_[0].start[p]; x < lists_[0].start[p + 1]; ++x) {
                const std::uint64_t tuples = startTuples(x, p, overflow);
                if (pace.due(tuples, totalBinds_) && interrupt_.stop(slice)) return;
                offsets_[static_cast<std::size_t>(rankOf_[x]) + 1] = tuples;
            }
        }
        overflows[slice] = overflow ? 1 : 0;
    });
    interrupt_.rethrow();
    for (char o : overflows) overflow_ |= o != 0;
    // Prefix sums in two passes: each slice's total, then its tuples' offsets.
    const std::size_t slices = std::max<std::size_t>(1, std::min(threads_, starts / 4096));
    std::vector<std::uint64_t> sums(slices + 1, 0);
    forEachSlice(starts, slices, [&](std::size_t begin, std::size_t end, std::size_t s) {
        bool overflow = false;
        std::uint64_t sum = 0;
        for (std::size_t r = begin; r < end; ++r) sum = saturatingAdd(sum, offsets_[r + 1], overflow);
        sums[s + 1] = sum;
        overflows[s] = overflow ? 1 : 0;
    });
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

// The starts' tuples in output order (the starts' row order) until enough_ are counted, the
// later starts left at none: with a total bound each start walks its tuples, and the first
// few of a search of billions need not wait for all. On the calling thread: the walk is
// bounded by enough_, not by the search.
template <typename Row>
void SequenceIndex<Row>::countStartsInOrder() {
    const std::size_t starts = lists_[0].start.back();
    Buffer<Row> entryOf(starts);
    Buffer<Row> partitionOf(starts);
    for (std::size_t p = 0; p < partitions(); ++p) {
        for (std::size_t x = lists_[0].start[p]; x < lists_[0].start[p + 1]; ++x) {
            const auto rank = static_cast<std::size_t>(rankOf_[x]);
            entryOf[rank] = static_cast<Row>(x);
            partitionOf[rank] = static_cast<Row>(p);
        }
    }
    bool overflow = false;
    std::uint64_t counted = 0;
    WorkPace pace;
    for (std::size_t rank = 0; rank < starts; ++rank) {
        std::uint64_t tuples = 0;
        if (counted < enough_) {
            // A start of a partition whose keys fall is written whole and then sorted, so its
            // count is the whole count; in others the first tuples written are the first ones.
            const std::size_t p = partitionOf[rank];
            const std::uint64_t cap = rowOrdered_[p] != 0 ? enough_ - counted : kMax;
            tuples = startTuples(entryOf[rank], p, overflow, cap);
            if (pace.due(tuples, true) && interrupt_.stop(0)) return;
        }
        offsets_[rank + 1] = tuples;
        counted = saturatingAdd(counted, tuples, overflow);
    }
    if (counted >= enough_) stopped_ = true;
    overflow_ |= overflow;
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
        reach_ = reachOf(index_.lists_[0].key(x), index_.in_.totalWithin);
        walk(0, x);
    }

    bool stopped() const { return stopped_; }

private:
    void walk(std::size_t k, std::size_t x) {
        const SequenceIndex& s = index_;
        const StepList<Row>& list = s.lists_[k];
        tuple_[k] = list.row(x);
        if (k + 1 == s.steps_) {
            write();
            return;
        }
        const StepList<Row>& next = s.lists_[k + 1];
        const std::uint64_t reach = std::min(reach_, reachOf(list.key(x), s.in_.within[k]));
        const std::size_t end = next.start[p_ + 1];
        if (k + 2 == s.steps_) {
            std::size_t y = list.after[x];
            const std::size_t first = y;
            while (y < end && next.key(y) <= reach) ++y;
            writeRun(next.entries.data() + first, y - first);
            return;
        }
        if (k + 3 == s.steps_) {
            // The next step's entries each end their tuples in one run of the last list.
            const StepList<Row>& last = s.lists_[k + 2];
            const std::size_t lastEnd = last.start[p_ + 1];
            const std::uint64_t within = s.in_.within[k + 1];
            for (std::size_t y = list.after[x]; y < end && at_ < end_; ++y) {
                const std::uint64_t key = next.key(y);
                if (key > reach) break;
                tuple_[k + 1] = next.row(y);
                const std::uint64_t lastReach = std::min(reach_, reachOf(key, within));
                std::size_t z = next.after[y];
                const std::size_t first = z;
                while (z < lastEnd && last.key(z) <= lastReach) ++z;
                writeRun(last.entries.data() + first, z - first);
            }
            return;
        }
        for (std::size_t y = list.after[x]; y < end && at_ < end_; ++y) {
            if (next.key(y) > reach) break;
            if (next.completions[y] != 0) walk(k + 1, y);
        }
    }

    // The tuples that end in each of `rows` of the last step, in their order; as many as the
    // quota leaves room for.
    void writeRun(const Entry<Row>* entries, std::size_t n) {
        n = std::min(n, end_ - at_);
        if (n == 0) return;
        const std::size_t last = tuple_.size() - 1;
        for (std::size_t k = 0; k < last; ++k) {
            std::fill(out_ + k * stride_ + at_, out_ + k * stride_ + at_ + n, tuple_[k]);
        }
        std::uint64_t* column = out_ + last * stride_ + at_;
        for (std::size_t i = 0; i < n; ++i) column[i] = entries[i].row;
        at_ += n;
        const std::size_t before = written_;
        written_ += n;
        if ((before >> kPollShift) != (written_ >> kPollShift) &&
            index_.interrupt_.stop(slice_)) {
            stopped_ = true;
            end_ = at_;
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
void SequenceIndex<Row>::writeStart(std::size_t x, std::size_t p, std::size_t count,
                                    std::uint64_t* out, std::size_t stride, std::size_t at,
                                    std::size_t quota, Writer& writer) const {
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

// Writes the tuples of the starts ranked [first, last). The starts are read partition by
// partition, where they lie side by side, and each writes at its own offset. Reading them in
// rank order instead would jump from partition to partition at every start, a cache miss in
// every list; here the jumps go to the output, whose stores do not wait on each other. Where a
// partition's starts come in row order, the ranks are taken a block at a time over all those
// partitions, which keeps the stores of a block within a part of the output that the caches
// hold.
template <typename Row>
void SequenceIndex<Row>::fillRun(std::size_t first, std::size_t last, std::uint64_t* out,
                                 std::size_t wanted, std::size_t slice) const {
    const StepList<Row>& starts = lists_[0];
    Writer writer(*this, slice);
    std::size_t visited = 0;
    // false: stop, an interrupt came.
    auto write = [&](std::size_t x, std::size_t p) {
        const auto rank = static_cast<std::size_t>(rankOf_[x]);
        const std::uint64_t at = offsets_[rank];
        if (at < wanted) {
            const auto quota = static_cast<std::size_t>(
                std::min<std::uint64_t>(offsets_[rank + 1], wanted) - at);
            if (quota > 0) {
                writeStart(x, p, static_cast<std::size_t>(offsets_[rank + 1] - at), out, wanted,
                           static_cast<std::size_t>(at), quota, writer);
            }
        }
        if ((++visited & kPollMask) == 0 && interrupt_.stop(slice)) return false;
        return !writer.stopped();
    };
    std::vector<std::size_t> inOrder;
    std::vector<std::size_t> cursor;
    for (std::size_t p = 0; p < partitions(); ++p) {
        if (starts.start[p] == starts.start[p + 1] || !startsInRowOrder_[p]) continue;
        // The partition's first start ranked `first` or later.
        const Row* ranks = rankOf_.data();
        const Row* found = std::lower_bound(ranks + starts.start[p], ranks + starts.start[p + 1],
                                            static_cast<Row>(first));
        if (found == ranks + starts.start[p + 1] || *found >= last) continue;
        inOrder.push_back(p);
        cursor.push_back(static_cast<std::size_t>(found - ranks));
    }
    // Blocks of about a megabyte of output, unless that would visit every partition for a few
    // starts each.
    const std::uint64_t bytes = (std::min<std::uint64_t>(offsets_[last], wanted) -
                                 std::min<std::uint64_t>(offsets_[first], wanted)) *
                                steps_ * sizeof(std::uint64_t);
    const std::size_t blocks = std::max<std::size_t>(
        1, std::min<std::uint64_t>(bytes >> 20, (last - first) / (8 * inOrder.size() + 1)));
    for (std::size_t b = 1; b <= blocks; ++b) {
        const std::size_t end = first + (last - first) * b / blocks;
        for (std::size_t i = 0; i < inOrder.size(); ++i) {
            const std::size_t p = inOrder[i];
            std::size_t x = cursor[i];
            for (; x < starts.start[p + 1] && rankOf_[x] < end; ++x) {
                if (!write(x, p)) return;
            }
            cursor[i] = x;
        }
    }
    // Partitions whose starts are not in row order: every run looks for its ranks there.
    for (std::size_t p = 0; p < partitions(); ++p) {
        if (startsInRowOrder_[p]) continue;
        for (std::size_t x = starts.start[p]; x < starts.start[p + 1]; ++x) {
            if (rankOf_[x] >= first && rankOf_[x] < last && !write(x, p)) return;
        }
    }
}

template <typename Row>
void SequenceIndex<Row>::fill(std::uint64_t* out, std::size_t wanted) const {
    if (direct_) {
        copyPairs(out, wanted);
        return;
    }
    forEachOutputRun(wanted, [&](std::size_t first, std::size_t last, std::size_t slice) {
        fillRun(first, last, out, wanted, slice);
    });
}

template <typename Row>
template <typename Body>
void SequenceIndex<Row>::forEachOutputRun(std::size_t wanted, const Body& body) const {
    const std::size_t all = offsets_.size() - 1;
    const std::size_t starts = static_cast<std::size_t>(
        std::lower_bound(offsets_.data(), offsets_.data() + all, wanted) - offsets_.data());
    struct Clamped {
        const Buffer<std::uint64_t>& offsets;
        std::uint64_t wanted;
        std::uint64_t operator[](std::size_t i) const { return std::min(offsets[i], wanted); }
    } prefix{offsets_, wanted};
    forEachCut(balancedCuts(prefix, starts, threads_), body);
    interrupt_.rethrow();
}

// The tuples of the starts in rank order, each a row and a copy of its pairs; the output is
// written front to back, a run of ranks per thread.
template <typename Row>
void SequenceIndex<Row>::copyPairs(std::uint64_t* out, std::size_t wanted) const {
    forEachOutputRun(wanted, [&](std::size_t first, std::size_t last, std::size_t slice) {
        std::uint64_t* starts = out;
        std::uint64_t* middles = out + wanted;
        std::uint64_t* lasts = out + 2 * wanted;
        const std::array<Row, 2>* pairs = pairs_.data();
        // Up to here a start's copy may run past its tuples: the next start writes over them.
        const auto runEnd = static_cast<std::size_t>(std::min<std::uint64_t>(offsets_[last], wanted));
        std::size_t sincePoll = 0;
        for (std::size_t r = first; r < last; ++r) {
            const auto at = static_cast<std::size_t>(offsets_[r]);
            const auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>(offsets_[r + 1], wanted) - at);
            const Row row = startRows_[r];
            const std::array<Row, 2>* from = pairs + firstPair_[r];
            // The pairs of a start some way ahead: they lie in another partition's part of the
            // list, a line the caches do not hold.
            if (r + kAhead < last) __builtin_prefetch(pairs + firstPair_[r + kAhead]);
            const auto copy = [&](std::size_t count) {
                for (std::size_t i = 0; i < count; ++i) {
                    starts[at + i] = row;
                    middles[at + i] = from[i][0];
                    lasts[at + i] = from[i][1];
                }
            };
            if (n <= kPairsPad && at + kPairsPad <= runEnd) {
                copy(kPairsPad);  // the usual few in one go of fixed length: no jump on their number
            } else {
                copy(n);
            }
            if ((sincePoll += n + 1) >= static_cast<std::size_t>(kElementsPerPoll)) {
                sincePoll = 0;
                if (interrupt_.stop(slice)) return;
            }
        }
    });
}

// --- Counting in one pass over the rows -------------------------------------------------------
//
// Where the keys of every partition's step rows never fall in row order, row order is the
// order of the search, and a count needs no lists: walking the rows forward, a row of step k
// ends as many partial tuples as the rows of step k - 1 within its bound end, and a row of the
// last step adds that many tuples. Each partition keeps, per step, the rows that later rows
// may still reach (its window) and the sum of their partial tuples. Two threads walk the two
// halves of the rows, the first forward (partial tuples ending at a row), the second backward
// (partial tuples starting at it, the steps taken in reverse), and what is left in the
// partitions' windows at the cut gives the tuples that cross it.

// A partition's place in one level of a walk: its window's oldest and next entry (counters
// that wrap, read modulo the level's capacity) and the sum of their weights.
struct WindowSlot {
    std::uint32_t head;
    std::uint32_t tail;
    std::uint64_t sum;
};

// The levels of a walk over m steps, in the order the walk takes them: level 0 is a source
// whose sum is always 1 and that is never popped, level s (1 .. m - 1) holds the window of
// the walk's step s - 1, and level m sums what the last step completes, keeping no entries.
// Every partition has one ring per level, `capacity` keys side by side, and beside them the
// weights: the partial tuples each row ends (forward) or starts (backward). Level 1 holds the
// walk's first step, whose weights are all 1: one weight stands for them (weightMask 0), which
// halves the memory of the largest windows.
struct WindowLevel {
    Buffer<std::uint64_t> keys;
    Buffer<std::uint64_t> weights;
    std::size_t weightMask = 0;
    std::uint32_t capacity = 1;
    std::uint32_t stores = 0;  // 1 where pushes keep entries
    std::uint64_t bound = 0;   // within which the next step reaches this level's entries
    std::uint64_t key(std::size_t p, std::uint32_t i) const {
        return keys[p * capacity + (i & (capacity - 1))];
    }
    std::uint64_t weight(std::size_t p, std::uint32_t i) const {
        return weights[(p * capacity + (i & (capacity - 1))) & weightMask];
    }
};

// A level as the walk reads it: its arrays and numbers held apart from the Walk, so that the
// compiler need not read them again after every store into a ring.
struct LevelView {
    std::uint64_t* __restrict keys;
    std::uint64_t* __restrict weights;
    std::size_t weightMask;
    std::uint32_t capacity;
    std::uint32_t stores;
    std::uint64_t bound;
};

// One walk over a run of rows for the partitions of one group (bucket % groups == group).
struct Walk {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t group = 0;
    bool backward = false;
    // Rows from here on start no tuple of this walk's: they lie past its slice (countBySlices).
    std::size_t startsEnd = std::numeric_limits<std::size_t>::max();
    // The step rows' keys must not fall anywhere in row order, whatever their partitions.
    bool inKeyOrder = false;
    std::vector<WindowLevel> levels;
    Buffer<WindowSlot> slots;  // per partition of the group, its m + 1 levels side by side
    // Per partition of the group: the last key met (forward the largest, backward the smallest).
    Buffer<std::uint64_t> edge;
    WalkArena* arena = nullptr;  // where its windows' room comes from; none: the heap
    bool failed = false;  // keys fell within a partition (or, inKeyOrder, anywhere), a sum
                          // passed the word, or a window grew past what the lists would take
};

// A step row as a walk takes it: its key (shifted where keys are signed), its partition
// among those of the walk's group, and the steps it satisfies.
template <typename Bits>
struct StepRow {
    std::uint64_t key;
    std::uint32_t part;
    Bits bits;
};

// Room for the blocks of a walk (OnePassCount::walkRowsAs), `rows` rows a block: its rows as
// listed and its step rows grouped by partition, carved out of one allocation. Reused from
// block to block, and in a count by slices from slice to slice of a thread, all threads' rooms
// in one allocation: an allocation per array and walk maps and unmaps memory each time, and a
// fresh mapping costs a fault a page.
template <typename Bits>
struct BlockRoom {
    // Words of room for blocks of `rows` rows.
    static std::size_t words(std::size_t rows) { return layout(rows).back(); }
    BlockRoom(std::size_t blockRows, std::uint64_t* memory) : rows(blockRows) {
        const std::array<std::size_t, 6> at = layout(rows);
        groupedKeys = memory + at[0];
        block = reinterpret_cast<StepRow<Bits>*>(memory + at[1]);
        hits = reinterpret_cast<std::uint32_t*>(memory + at[2]);
        bits = reinterpret_cast<Bits*>(memory + at[3]);
        groupedBits = reinterpret_cast<Bits*>(memory + at[4]);
    }
    std::size_t rows;
    std::uint64_t* groupedKeys;
    StepRow<Bits>* block;
    std::uint32_t* hits;
    Bits* bits;
    Bits* groupedBits;

private:
    // The first word of each array, in the order of the members above, and the words of all.
    static std::array<std::size_t, 6> layout(std::size_t rows) {
        const std::size_t bytes[5] = {rows * sizeof(std::uint64_t), rows * sizeof(StepRow<Bits>),
                                      (rows + kListSlack) * sizeof(std::uint32_t),
                                      rows * sizeof(Bits), rows * sizeof(Bits)};
        std::array<std::size_t, 6> at{};
        for (std::size_t i = 0; i < 5; ++i) at[i + 1] = at[i] + (bytes[i] + 7) / 8;
        return at;
    }
};

// The count of tuples counted slice by slice; nothing where the sum passes the word (the
// lists' count then decides, and reports the overflow).
std::optional<SequenceCount> totalOfSlices(const std::vector<std::uint64_t>& tuples) {
    bool overflow = false;
    std::uint64_t total = 0;
    for (std::uint64_t t : tuples) total = saturatingAdd(total, t, overflow);
    if (overflow) return std::nullopt;
    return SequenceCount{total, false};
}

// Rows from which three or more threads count by slices (setSlicedCountRows).
std::atomic<std::size_t> slicedCountRows{std::size_t{1} << 16};

class OnePassCount {
public:
    OnePassCount(const SequenceInput& in, const Buckets& buckets, Interrupt& interrupt)
        : in_(in), buckets_(buckets), interrupt_(interrupt), steps_(in.steps.size()),
          flip_(in.signedKeys ? kSign : 0) {}

    // The count, or nothing where this walk does not apply: a binding total bound, too many
    // partitions, keys that fall within a partition, or sums past the word (the lists' count
    // then decides, and reports an overflow where there is one).
    std::optional<SequenceCount> run() {
        if (steps_ < 2 || totalBinds(in_)) return std::nullopt;
        const std::size_t threads = std::max<std::size_t>(1, in_.threads);
        if (threads >= 3 && in_.rows >= slicedCountRows.load(std::memory_order_relaxed)) {
            std::optional<SequenceCount> counted = steps_ <= 8
                                                       ? countBySlices<std::uint8_t>(threads)
                                                       : countBySlices<std::uint64_t>(threads);
            if (counted) return counted;
        }
        // Two or three threads share the rows; four or more share the partitions as well, two
        // threads a group.
        const std::size_t groups = std::max<std::size_t>(1, threads / 2);
        const std::size_t halves = threads >= 2 && in_.rows >= 2 ? 2 : 1;
        local_ = (buckets_.count() + groups - 1) / groups;
        if (local_ * (steps_ + 1) > std::max(kMaxSlots, in_.rows / 8)) return std::nullopt;
        std::vector<Walk> walks(groups * halves);
        for (std::size_t g = 0; g < groups; ++g) {
            for (std::size_t h = 0; h < halves; ++h) {
                Walk& walk = walks[g * halves + h];
                walk.begin = in_.rows * h / halves;
                walk.end = in_.rows * (h + 1) / halves;
                walk.group = g;
                walk.backward = h == 1;
                prepare(walk);
            }
        }
        // Small searches walk the same runs on the calling thread: a thread costs more.
        const std::size_t running = in_.rows < 65536 ? 1 : std::min(threads, walks.size());
        if (steps_ <= 8) {
            walkAll<std::uint8_t>(walks, groups, halves, running);
        } else {
            walkAll<std::uint64_t>(walks, groups, halves, running);
        }
        interrupt_.rethrow();
        bool overflow = false;
        std::uint64_t total = 0;
        for (const Walk& walk : walks) {
            if (walk.failed) return std::nullopt;
            for (std::size_t p = 0; p < local_; ++p) {
                total = saturatingAdd(total, walk.slots[p * (steps_ + 1) + steps_].sum, overflow);
            }
        }
        if (halves == 2) {
            for (std::size_t g = 0; g < groups; ++g) {
                const Walk& before = walks[g * 2];
                const Walk& after = walks[g * 2 + 1];
                for (std::size_t p = 0; p < local_; ++p) {
                    if (before.edge[p] > after.edge[p]) return std::nullopt;  // a fall at the cut
                    // Step j ends the forward walk's level j + 1; step j + 1 starts the
                    // backward walk's level m - 1 - j.
                    for (std::size_t j = 0; j + 1 < steps_; ++j) {
                        const std::uint64_t crossing =
                            crossingTuples(before, j + 1, after, steps_ - 1 - j, p, overflow);
                        total = saturatingAdd(total, crossing, overflow);
                    }
                }
            }
        }
        if (overflow) return std::nullopt;
        return SequenceCount{total, false};
    }

private:
    // Per walk, the partitions' levels take a few bytes a row at most: very many partitions
    // of a few rows each are better served by the lists.
    static constexpr std::size_t kMaxSlots = std::size_t{1} << 16;
    // Rows listed at a time where a slice looks for its reach.
    static constexpr std::size_t kScanRows = 4096;
    // Slices of the rows a thread, taken in turn: a thread whose core is slower (on this
    // machine's 15 cores the same walk took 4 to 8 ns a row by the core) takes fewer. Each slice
    // also walks the rows its starts reach past it: an eighth more rows at 30 slices of 10M
    // events over an hour, bounds of 15 s in all.
    static constexpr std::size_t kSlicesPerThread = 2;

    // Where the step rows' keys never fall in row order across all partitions (events logged
    // in time order), the tuples that start in each slice of the rows are counted apart: one
    // backward walk over the slice and the rows after it that the slice's starts may reach,
    // those rows starting nothing. The walks share no rows' work but those few, and wait for
    // nothing: dealing the rows to groups of partitions (walkAll) took 9 ms for 10M rows at 15
    // threads against 6.7 this way, much of it in the dealing and the waits between its
    // rounds. Nothing where the keys fall or a slice's reach runs further than the slice is
    // long: then the halves and groups count.
    template <typename Bits>
    std::optional<SequenceCount> countBySlices(std::size_t threads) {
        local_ = buckets_.count();
        if (local_ * (steps_ + 1) > std::max(kMaxSlots, in_.rows / 8)) return std::nullopt;
        bool wide = false;
        std::uint64_t reach = 0;
        for (std::uint64_t bound : in_.within) reach = saturatingAdd(reach, bound, wide);
        const std::size_t slices = kSlicesPerThread * threads;
        std::vector<std::uint64_t> tuples(slices, 0);
        std::atomic<bool> refused{false};
        std::atomic<std::size_t> next{0};
        // Blocks of the longest walk: a slice and as many rows past it.
        const std::size_t blockRows = blockRowsOf(2 * (in_.rows / slices + 1));
        // Rooms of a megabyte or more each on pages of their own, 2 MB ones where the system
        // gives them: on 4 kB pages the first count of a process took 4,500 faults, at some
        // 6 us each with 15 threads faulting at once; 2,700 on them (10M rows: 11-13 ms, now
        // 8-9.5). Smaller rooms (small searches on many threads) stay on small pages, where a
        // 2 MB page each would be zeroed for a few kilobytes.
        constexpr std::size_t kPageWords = (std::size_t{1} << 21) / sizeof(std::uint64_t);
        const std::size_t needed = BlockRoom<Bits>::words(blockRows);
        const bool ownPages = needed >= kPageWords / 2;
        const auto pages = [](std::size_t n) {
            return (n + kPageWords - 1) / kPageWords * kPageWords;
        };
        const std::size_t blockWords = ownPages ? pages(needed) : needed;
        // Then the walk's windows, on the same pages: about 32 words a partition and level
        // hold its slots and rings as they grow to 16 entries.
        const std::size_t arenaWords = ownPages ? pages(local_ * (steps_ + 1) * 32) : 0;
        const std::size_t words = blockWords + arenaWords;
        Buffer<std::uint64_t> rooms(threads * words, ownPages
                                                         ? Buffer<std::uint64_t>::Pages::Huge
                                                         : Buffer<std::uint64_t>::Pages::Small);
        forEachSlice(threads, threads, [&](std::size_t, std::size_t, std::size_t thread) {
            // A poll before any slice: the calling thread's share of them varies.
            if (interrupt_.stop(thread)) return;
            const BlockRoom<Bits> room(blockRows, rooms.data() + thread * words);
            WalkArena arena(rooms.data() + thread * words + blockWords, arenaWords);
            Walk walk;  // the thread's, its rings kept from slice to slice as they grew
            walk.arena = &arena;
            for (std::size_t slice = next++; slice < slices && !refused; slice = next++) {
                const std::optional<std::uint64_t> counted =
                    startingIn(sliceBegin(in_.rows, slices, slice),
                               sliceBegin(in_.rows, slices, slice + 1), reach, thread, room,
                               walk);
                if (!counted) refused = true;
                tuples[slice] = counted.value_or(0);
            }
        });
        interrupt_.rethrow();
        if (refused) return std::nullopt;
        return totalOfSlices(tuples);
    }

    // The tuples that start in rows [begin, end), by a walk on thread `thread` (see
    // countBySlices); nothing where the slices do not apply.
    template <typename Bits>
    std::optional<std::uint64_t> startingIn(std::size_t begin, std::size_t end,
                                            std::uint64_t reach, std::size_t thread,
                                            const BlockRoom<Bits>& room, Walk& walk) {
        walk.begin = begin;
        walk.failed = false;
        walk.backward = true;
        walk.startsEnd = end;
        walk.inKeyOrder = true;
        const std::optional<std::size_t> reached = reachedEnd<Bits>(begin, end, reach);
        if (!reached) return std::nullopt;
        walk.end = *reached;
        prepare(walk);
        walkRows<Bits>(walk, thread, {}, &room);
        if (walk.failed) return std::nullopt;
        bool overflow = false;
        std::uint64_t total = 0;
        for (std::size_t p = 0; p < local_; ++p) {
            total = saturatingAdd(total, walk.slots[p * (steps_ + 1) + steps_].sum, overflow);
        }
        if (overflow) return std::nullopt;
        return total;
    }

    // The end of the rows that the starts of [begin, end) may reach by `reach`: the first step
    // row past `end` whose key lies beyond the reach of the slice's last step row's key. Since
    // the keys rise (which the walks make sure of), no later row is reached either. Nothing
    // where the reach runs further than the slice is long, or where a key falls on the way (the
    // walk would find it; this saves it the walk).
    template <typename Bits>
    std::optional<std::size_t> reachedEnd(std::size_t begin, std::size_t end,
                                          std::uint64_t reach) const {
        Bits bits[kScanRows];
        std::uint32_t hits[kScanRows + kListSlack];
        std::optional<std::uint64_t> last;
        for (std::size_t to = end; to > begin && !last;) {
            const std::size_t from = to - std::min(kScanRows, to - begin);
            const std::size_t count = listStepRows(in_, from, to - from, bits, hits);
            if (count > 0) last = in_.keys[from + hits[count - 1]] ^ flip_;
            to = from;
        }
        if (!last) return end;  // no step rows: no starts, and the walks before see past it
        const std::uint64_t limit = reachOf(*last, reach);
        const std::size_t furthest = end + (end - begin);
        std::uint64_t previous = *last;
        for (std::size_t first = end; first < in_.rows; first += kScanRows) {
            if (first >= furthest) return std::nullopt;
            const std::size_t n = std::min(kScanRows, in_.rows - first);
            const std::size_t count = listStepRows(in_, first, n, bits, hits);
            for (std::size_t h = 0; h < count; ++h) {
                const std::uint64_t key = in_.keys[first + hits[h]] ^ flip_;
                if (key < previous) return std::nullopt;
                if (key > limit) return first + hits[h];
                previous = key;
            }
        }
        return in_.rows;
    }

    // Empty windows for a walk; a walk prepared before keeps its rings as they grew, so that a
    // thread's next slice writes to the pages its last one had (a fresh page costs a fault).
    void prepare(Walk& walk) const {
        const std::size_t m = steps_;
        const bool fresh = walk.levels.size() != m + 1;
        walk.levels.resize(m + 1);
        for (std::size_t s = 0; s <= m; ++s) {
            WindowLevel& level = walk.levels[s];
            const bool window = s >= 1 && s < m;
            const bool weighted = window && s >= 2;
            if (fresh) {
                level.capacity = window ? 4 : 1;
                level.keys = room<std::uint64_t>(walk, local_ * level.capacity);
                level.weights = room<std::uint64_t>(walk, weighted ? level.keys.size() : 1);
            }
            level.stores = window ? 1 : 0;
            std::fill(level.keys.data(), level.keys.data() + level.keys.size(), 0);
            level.weightMask = weighted ? ~std::size_t{0} : 0;
            std::fill(level.weights.data(), level.weights.data() + level.weights.size(), 1);
            // The bound from the walk's step s - 1 to its step s.
            if (window) level.bound = in_.within[walk.backward ? m - 1 - s : s - 1];
        }
        if (fresh) {
            walk.slots = room<WindowSlot>(walk, local_ * (m + 1));
            walk.edge = room<std::uint64_t>(walk, local_);
        }
        std::fill(walk.slots.data(), walk.slots.data() + walk.slots.size(), WindowSlot{0, 0, 0});
        for (std::size_t p = 0; p < local_; ++p) walk.slots[p * (m + 1)].sum = 1;
        std::fill(walk.edge.data(), walk.edge.data() + walk.edge.size(), walk.backward ? kMax : 0);
    }

    template <typename T>
    static Buffer<T> room(Walk& walk, std::size_t n) {
        return walk.arena != nullptr ? walk.arena->take<T>(n) : Buffer<T>(n);
    }

    // Doubles the rings of one level; false where they would take more room than the lists
    // (16 bytes an entry against 12 per step row and 8 for its completions).
    bool grow(Walk& walk, std::size_t s) const {
        WindowLevel& level = walk.levels[s];
        const std::size_t wider = 2 * std::size_t{level.capacity};
        if (wider > (std::size_t{1} << 31) ||
            local_ * wider > std::max<std::size_t>(in_.rows, std::size_t{1} << 20)) {
            return false;
        }
        const bool weighted = level.weightMask != 0;
        // Written through before use, as the walks read the slots of empty rings: a fresh page
        // read first maps the shared page of zeros, and the write after that copies it and
        // flushes the address translations on every processor the process's threads run on,
        // a round of interrupts that on this virtual machine took a quarter of a process's
        // first count at 15 threads.
        Buffer<std::uint64_t> keys = room<std::uint64_t>(walk, local_ * wider);
        std::fill(keys.data(), keys.data() + keys.size(), 0);
        Buffer<std::uint64_t> weights = room<std::uint64_t>(walk, weighted ? local_ * wider : 1);
        std::fill(weights.data(), weights.data() + weights.size(), 1);
        for (std::size_t p = 0; p < local_; ++p) {
            const WindowSlot& slot = walk.slots[p * (steps_ + 1) + s];
            for (std::uint32_t i = slot.head; i != slot.tail; ++i) {
                const std::size_t at = p * wider + (i & (wider - 1));
                keys[at] = level.key(p, i);
                if (weighted) weights[at] = level.weight(p, i);
            }
        }
        level.keys = std::move(keys);
        level.weights = std::move(weights);
        level.capacity = static_cast<std::uint32_t>(wider);
        return true;
    }

    // Tuples whose rows of steps 0 .. j lie before the cut and the rest after it: each pair of
    // a row of step j before (the partial tuples it ends) and one of step j + 1 after (those it
    // starts) within the bound gives the product of the two.
    std::uint64_t crossingTuples(const Walk& before, std::size_t endLevel, const Walk& after,
                                 std::size_t startLevel, std::size_t p, bool& overflow) const {
        const WindowSlot& ends = before.slots[p * (steps_ + 1) + endLevel];
        const WindowSlot& starts = after.slots[p * (steps_ + 1) + startLevel];
        const WindowLevel& endItems = before.levels[endLevel];
        const WindowLevel& startItems = after.levels[startLevel];
        const std::uint64_t bound = in_.within[endLevel - 1];
        std::uint64_t reaching = ends.sum;  // weights of the rows before still within reach
        std::uint32_t i = ends.head;
        unsigned __int128 total = 0;
        // The backward walk's newest entries have the smallest keys: from them on, the rows
        // before that fall out of reach stay out.
        for (std::uint32_t t = starts.tail; t != starts.head;) {
            --t;
            const std::uint64_t key = startItems.key(p, t);
            while (i != ends.tail && key - endItems.key(p, i) > bound) {
                reaching -= endItems.weight(p, i++);
            }
            total += static_cast<unsigned __int128>(reaching) * startItems.weight(p, t);
            if (total > kMax) {
                overflow = true;
                return kMax;
            }
        }
        return static_cast<std::uint64_t>(total);
    }

    // The step rows of a run of rows for one group of partitions, in row order.
    template <typename Bits>
    struct StepRows {
        const StepRow<Bits>* rows;
        std::size_t count;
    };

    // The step rows of one slice of rows, dealt to the groups: each group's rows in chunks of
    // kDealChunk (its last one shorter), taken from one room in the order they fill; only the
    // pages of the chunks taken are touched.
    static constexpr std::size_t kDealChunk = 4096;
    template <typename Bits>
    struct DealtSlice {
        Buffer<StepRow<Bits>> room;
        std::vector<std::vector<StepRows<Bits>>> chunks;  // per group
    };

    // Rows of each half dealt in one round with several groups.
    static constexpr std::size_t kRoundRows = std::size_t{1} << 20;

    // Runs every walk, `running` at a time. With several groups, the rows are dealt to the
    // groups a round of rows at a time, every thread dealing a slice of the round, and the
    // walks then take their own group's rows of the round: were each walk to list the rows of
    // its half and keep its group's share, every row's masks, key and partition would be read
    // once per group, which at 14 threads took ten times the CPU time of the walks themselves.
    // The rounds keep the dealt rows small, in memory reused from round to round: fresh
    // memory costs a fault a page, which took longer than the dealing.
    template <typename Bits>
    void walkAll(std::vector<Walk>& walks, std::size_t groups, std::size_t halves,
                 std::size_t running) {
        if (groups == 1) {
            forEachSlice(walks.size(), running, [&](std::size_t first, std::size_t last,
                                                    std::size_t slice) {
                for (std::size_t w = first; w < last && !interrupt_.stopped(); ++w) {
                    walkRows<Bits>(walks[w], slice, {});
                }
            });
            return;
        }
        std::vector<DealtSlice<Bits>> dealt(halves * std::max<std::size_t>(1, running / halves));
        const std::size_t halfRows = (in_.rows + halves - 1) / halves;
        const std::size_t rounds = (halfRows + kRoundRows - 1) / kRoundRows;
        inLockstep(running, [&](std::size_t thread, std::size_t threads, Lockstep& lockstep) {
            const std::size_t slicesPerHalf = std::max<std::size_t>(1, threads / halves);
            for (std::size_t round = 0; round < rounds; ++round) {
                for (std::size_t s = thread; s < halves * slicesPerHalf; s += threads) {
                    if (!deal(dealt[s], walks[s / slicesPerHalf], groups, slicesPerHalf,
                              s % slicesPerHalf, round, thread)) {
                        break;
                    }
                }
                lockstep.wait();  // every slice of the round dealt
                for (std::size_t w = thread; w < walks.size() && !interrupt_.stopped();
                     w += threads) {
                    Walk& walk = walks[w];
                    if (walk.failed) continue;
                    // The walk's dealt rows, chunk after chunk in the order it walks them.
                    std::vector<StepRows<Bits>> sources;
                    const std::size_t half = walk.backward ? 1 : 0;
                    for (std::size_t i = 0; i < slicesPerHalf; ++i) {
                        const std::vector<StepRows<Bits>>& chunks =
                            dealt[half * slicesPerHalf + i].chunks[walk.group];
                        sources.insert(sources.end(), chunks.begin(), chunks.end());
                    }
                    if (walk.backward) std::reverse(sources.begin(), sources.end());
                    if (!sources.empty()) walkRows<Bits>(walk, thread, sources);
                }
                lockstep.wait();  // the round's dealt rows taken
            }
        });
    }

    // The rows a walk takes in a round: forward walks from the start of their half, backward
    // ones from its end.
    std::pair<std::size_t, std::size_t> roundRows(const Walk& walk, std::size_t round) const {
        const std::size_t rows = walk.end - walk.begin;
        const std::size_t done = std::min(rows, round * kRoundRows);
        const std::size_t taken = std::min(rows - done, kRoundRows);
        return walk.backward ? std::pair{walk.end - done - taken, walk.end - done}
                             : std::pair{walk.begin + done, walk.begin + done + taken};
    }

    // Slice `at` of the rows that `walk` (of group 0) takes in a round, its step rows dealt to
    // their groups in `own`; false where an interrupt stopped it. The room could hold each of
    // the slice's rows but touches only the chunks it fills.
    template <typename Bits>
    bool deal(DealtSlice<Bits>& own, const Walk& walk, std::size_t groups,
              std::size_t slices, std::size_t at, std::size_t round, std::size_t thread) {
        const auto groupCount = static_cast<std::uint32_t>(groups);
        const auto [roundBegin, roundEnd] = roundRows(walk, round);
        const std::size_t rows = roundEnd - roundBegin;
        const std::size_t begin = roundBegin + sliceBegin(rows, slices, at);
        const std::size_t end = roundBegin + sliceBegin(rows, slices, at + 1);
        // Every chunk full but each group's last one.
        const std::size_t capacity = ((end - begin) / kDealChunk + 1 + groups) * kDealChunk;
        if (own.room.size() < capacity) {
            own.room = Buffer<StepRow<Bits>>(capacity, Buffer<StepRow<Bits>>::Pages::Small);
        }
        own.chunks.assign(groups, {});
        std::vector<StepRow<Bits>*> next(groups, nullptr);
        std::vector<StepRow<Bits>*> chunkEnd(groups, nullptr);
        StepRow<Bits>* unused = own.room.data();
        const bool done = forEachStepRowAs<Bits>(
            in_, begin, end, interrupt_, thread, [&](std::size_t row, std::uint64_t bits) {
                const auto p = static_cast<std::uint32_t>(buckets_.of(row));
                const std::uint32_t g = p % groupCount;
                if (next[g] == chunkEnd[g]) {
                    next[g] = unused;
                    chunkEnd[g] = unused += kDealChunk;
                    own.chunks[g].push_back(StepRows<Bits>{next[g], kDealChunk});
                }
                *next[g]++ = StepRow<Bits>{in_.keys[row] ^ flip_, p / groupCount,
                                           static_cast<Bits>(bits)};
            });
        for (std::size_t g = 0; g < groups; ++g) {
            if (!own.chunks[g].empty()) {
                own.chunks[g].back().count =
                    kDealChunk - static_cast<std::size_t>(chunkEnd[g] - next[g]);
            }
        }
        return done;
    }

    template <typename Bits>
    void walkRows(Walk& walk, std::size_t slice, const std::vector<StepRows<Bits>>& sources,
                  const BlockRoom<Bits>* room = nullptr) {
        // Three steps, the usual search, with the loops over the steps unrolled.
        if (walk.backward) {
            if (steps_ == 3) return walkRowsAs<Bits, true, 3>(walk, slice, sources, room);
            return walkRowsAs<Bits, true, 0>(walk, slice, sources, room);
        }
        if (steps_ == 3) return walkRowsAs<Bits, false, 3>(walk, slice, sources, room);
        walkRowsAs<Bits, false, 0>(walk, slice, sources, room);
    }

    // The rows of a block of a walk over `rows` rows: up to 65,536, fewer in small runs so
    // that each walk polls a few times (once a block), more where a block would meet each
    // partition only a few times.
    std::size_t blockRowsOf(std::size_t rows) const {
        return std::max<std::size_t>(
            1, std::min(rows, std::max<std::size_t>(std::clamp<std::size_t>(rows / 8, 16384,
                                                                            65536),
                                                    8 * local_)));
    }

    // The rows are taken a block at a time, the block's step rows grouped by partition (a
    // counting sort that stays in the caches): a partition's windows are then read and written
    // for all its rows of the block at once, and the partitions one after another, where
    // taking the rows in row order would jump to another partition's windows at every row, a
    // miss in the caches each time. The step rows are listed here from the masks, or, with
    // `sources`, read from the lists the rows were dealt to.
    template <typename Bits, bool kBackward, std::size_t kSteps>
    void walkRowsAs(Walk& walk, std::size_t slice, const std::vector<StepRows<Bits>>& sources,
                    const BlockRoom<Bits>* room) {
        const std::size_t rows = walk.end - walk.begin;
        // A dealt chunk holds at most kDealChunk rows.
        const std::size_t blockRows = sources.empty() ? blockRowsOf(rows) : kDealChunk;
        Buffer<std::uint64_t> own;
        std::optional<BlockRoom<Bits>> owned;
        if (room == nullptr || room->rows < blockRows) {
            own = Buffer<std::uint64_t>(BlockRoom<Bits>::words(blockRows),
                                        Buffer<std::uint64_t>::Pages::Small);
            room = &owned.emplace(blockRows, own.data());
        }
        // The block's step rows by partition: their keys and steps, read in that order.
        std::uint64_t* groupedKeys = room->groupedKeys;
        Bits* groupedBits = room->groupedBits;
        std::vector<std::uint32_t> starts(local_ + 1);
        bool overflow = false;
        std::array<LevelView, kMaxSequenceSteps + 1> levels{};
        view(walk, levels.data());
        const auto takeBlock = [&](const StepRow<Bits>* block, std::size_t count) {
            std::fill(starts.begin(), starts.end(), 0);
            for (std::size_t h = 0; h < count; ++h) ++starts[block[h].part + 1];
            std::partial_sum(starts.begin(), starts.end(), starts.begin());
            for (std::size_t h = 0; h < count; ++h) {
                const std::uint32_t at = starts[block[h].part]++;
                groupedKeys[at] = block[h].key;
                groupedBits[at] = block[h].bits;
            }
            // `starts` now holds each partition's end.
            std::size_t from = 0;
            for (std::size_t p = 0; p < local_; ++p) {
                const std::size_t to = starts[p];
                if (kSteps == 3) {
                    if (!takeThree<kBackward>(walk, levels.data(), p, groupedKeys + from,
                                              groupedBits + from, to - from, overflow)) {
                        return false;
                    }
                    from = to;
                    continue;
                }
                for (std::size_t h = from; h < to; ++h) {
                    const std::size_t x = kBackward ? to - 1 - (h - from) : h;
                    if (!take<kBackward, kSteps>(walk, levels.data(), p, groupedKeys[x],
                                                 groupedBits[x], overflow)) {
                        return false;
                    }
                }
                from = to;
            }
            return !overflow;
        };
        if (!sources.empty()) {
            for (const StepRows<Bits>& source : sources) {
                if (!takeBlock(source.rows, source.count)) {
                    walk.failed = true;
                    return;
                }
                if (interrupt_.stop(slice)) return;  // a poll a chunk
            }
            return;
        }
        Bits* bits = room->bits;
        std::uint32_t* hits = room->hits;
        StepRow<Bits>* block = room->block;
        const std::size_t blocks = (rows + blockRows - 1) / blockRows;
        // The smallest key of the rows walked so far (backward, the later rows).
        std::uint64_t laterKey = kMax;
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::size_t first = walk.begin + (kBackward ? blocks - 1 - b : b) * blockRows;
            const std::size_t n = std::min(blockRows, walk.end - first);
            const std::size_t count = listStepRows(in_, first, n, bits, hits);
            std::size_t kept = 0;
            if (walk.inKeyOrder) {
                // Keys in order across the partitions; rows past the slice start nothing, and
                // those with no other step are not taken.
                bool fell = false;
                std::uint64_t previous = count > 0 ? in_.keys[first + hits[0]] ^ flip_ : 0;
                const std::uint64_t blockFirst = previous;
                for (std::size_t h = 0; h < count; ++h) {
                    const std::size_t row = first + hits[h];
                    const std::uint64_t key = in_.keys[row] ^ flip_;
                    fell |= key < previous;
                    previous = key;
                    const auto steps = static_cast<Bits>(
                        bits[hits[h]] & ~static_cast<Bits>(row >= walk.startsEnd ? 1 : 0));
                    block[kept] = StepRow<Bits>{key, static_cast<std::uint32_t>(buckets_.of(row)),
                                                steps};
                    kept += steps != 0 ? 1 : 0;
                }
                if (fell || (count > 0 && previous > laterKey)) {
                    walk.failed = true;
                    return;
                }
                if (count > 0) laterKey = blockFirst;
            } else {
                for (std::size_t h = 0; h < count; ++h) {
                    const std::size_t row = first + hits[h];
                    block[h] = StepRow<Bits>{in_.keys[row] ^ flip_,
                                             static_cast<std::uint32_t>(buckets_.of(row)),
                                             bits[hits[h]]};
                }
                kept = count;
            }
            if (!takeBlock(block, kept)) {
                walk.failed = true;
                return;
            }
            if (interrupt_.stop(slice)) return;  // a poll a block
        }
    }

    // A partition's rows of a block in a search of three steps, the windows' edges and sums
    // held in registers from row to row. A row of several steps goes the general way.
    template <bool kBackward, typename Bits>
    bool takeThree(Walk& walk, LevelView* levels, std::size_t p, const std::uint64_t* keys,
                   const Bits* bits, std::size_t n, bool& overflow) {
        WindowSlot* slots = walk.slots.data() + p * 4;
        std::uint64_t edge = walk.edge[p];
        std::uint32_t firstHead = slots[1].head;
        std::uint32_t firstTail = slots[1].tail;
        std::uint32_t secondHead = slots[2].head;
        std::uint32_t secondTail = slots[2].tail;
        std::uint64_t secondSum = slots[2].sum;
        std::uint64_t tuples = slots[3].sum;
        const std::uint64_t firstBound = levels[1].bound;
        const std::uint64_t secondBound = levels[2].bound;
        std::uint64_t* firstKeys = nullptr;
        std::uint32_t firstMask = 0;
        std::uint64_t* secondKeys = nullptr;
        std::uint64_t* secondWeights = nullptr;
        std::uint32_t secondMask = 0;
        const auto load = [&] {
            firstKeys = levels[1].keys + p * levels[1].capacity;
            firstMask = levels[1].capacity - 1;
            secondKeys = levels[2].keys + p * levels[2].capacity;
            secondWeights = levels[2].weights + p * levels[2].capacity;
            secondMask = levels[2].capacity - 1;
        };
        const auto store = [&] {
            walk.edge[p] = edge;
            slots[1].head = firstHead;
            slots[1].tail = firstTail;
            slots[1].sum = firstTail - firstHead;
            slots[2].head = secondHead;
            slots[2].tail = secondTail;
            slots[2].sum = secondSum;
            slots[3].sum = tuples;
        };
        const auto reload = [&] {
            edge = walk.edge[p];
            firstHead = slots[1].head;
            firstTail = slots[1].tail;
            secondHead = slots[2].head;
            secondTail = slots[2].tail;
            secondSum = slots[2].sum;
            tuples = slots[3].sum;
            load();
        };
        const auto beyond = [](std::uint64_t key, std::uint64_t other, std::uint64_t bound) {
            return (kBackward ? other - key : key - other) > bound;
        };
        // The oldest entries of a window that `key` cannot reach leave it, two at a time
        // without a jump: a window's keys are in order, so those that leave come first.
        const auto leaving = [&](const std::uint64_t* ring, std::uint32_t mask, std::uint32_t head,
                                 std::uint32_t tail, std::uint64_t key, std::uint64_t bound) {
            const std::uint32_t size = tail - head;
            const auto first = static_cast<std::uint32_t>(size >= 1) &
                               static_cast<std::uint32_t>(beyond(key, ring[head & mask], bound));
            const auto second =
                static_cast<std::uint32_t>(size >= 2) &
                static_cast<std::uint32_t>(beyond(key, ring[(head + 1) & mask], bound));
            return first + second;
        };
        load();
        bool fine = true;
        for (std::size_t h = 0; h < n && fine; ++h) {
            const std::size_t x = kBackward ? n - 1 - h : h;
            const std::uint64_t key = keys[x];
            if (kBackward ? key > edge : key < edge) {
                fine = false;
                break;
            }
            edge = key;
            const unsigned actual = bits[x];
            // A row leaves both windows what it cannot reach, whatever its step: the keys only
            // move on, so no later row could reach it either. Then it takes the three steps'
            // actions, each weighted by whether it is that step: the step of a row is as good
            // as random, and a jump on it would be mispredicted every other row.
            const std::uint32_t firstLeft =
                leaving(firstKeys, firstMask, firstHead, firstTail, key, firstBound);
            firstHead += firstLeft;
            if (firstLeft == 2) {
                while (firstHead != firstTail &&
                       beyond(key, firstKeys[firstHead & firstMask], firstBound)) {
                    ++firstHead;
                }
            }
            const std::uint32_t secondLeft =
                leaving(secondKeys, secondMask, secondHead, secondTail, key, secondBound);
            const std::uint64_t secondGone =
                (secondWeights[secondHead & secondMask] & (0 - std::uint64_t{secondLeft >= 1})) +
                (secondWeights[(secondHead + 1) & secondMask] &
                 (0 - std::uint64_t{secondLeft >= 2}));
            secondSum -= secondGone;
            secondHead += secondLeft;
            if (secondLeft == 2) {
                while (secondHead != secondTail &&
                       beyond(key, secondKeys[secondHead & secondMask], secondBound)) {
                    secondSum -= secondWeights[secondHead++ & secondMask];
                }
            }
            // Room for this row in both windows, or the general way, which makes it.
            if ((actual & (actual - 1)) != 0 || firstTail - firstHead == levels[1].capacity ||
                secondTail - secondHead == levels[2].capacity) {
                store();
                edge = kBackward ? kMax : 0;  // the general way checks the key again
                walk.edge[p] = edge;
                fine = take<kBackward, 3>(walk, levels, p, key, actual, overflow);
                reload();
                continue;
            }
            // The step in the walk's order: backward, the last step comes first.
            const std::uint32_t isFirst = actual == (kBackward ? 4U : 1U);
            const std::uint32_t isSecond = actual == 2U;
            const std::uint64_t isThird = actual == (kBackward ? 1U : 4U);
            const std::uint64_t weight = firstTail - firstHead;
            firstKeys[firstTail & firstMask] = key;
            firstTail += isFirst;
            secondKeys[secondTail & secondMask] = key;
            secondWeights[secondTail & secondMask] = weight;
            secondTail += isSecond & static_cast<std::uint32_t>(weight != 0);
            overflow |= __builtin_add_overflow(secondSum, weight & (0 - std::uint64_t{isSecond}),
                                               &secondSum);
            overflow |= __builtin_add_overflow(tuples, secondSum & (0 - isThird), &tuples);
        }
        if (!fine) return false;
        store();
        return true;
    }

    static void view(const Walk& walk, LevelView* levels) {
        for (std::size_t s = 0; s < walk.levels.size(); ++s) {
            const WindowLevel& level = walk.levels[s];
            levels[s] = LevelView{const_cast<std::uint64_t*>(level.keys.data()),
                                  const_cast<std::uint64_t*>(level.weights.data()),
                                  level.weightMask, level.capacity, level.stores, level.bound};
        }
    }

    // kSteps: the number of steps where the compiler knows it, else 0.
    template <bool kBackward, std::size_t kSteps>
    bool take(Walk& walk, LevelView* __restrict levels, std::size_t p, std::uint64_t key,
              std::uint64_t bits, bool& overflow) const {
        const std::size_t steps = kSteps != 0 ? kSteps : steps_;
        std::uint64_t& edge = walk.edge[p];
        if (kBackward ? key > edge : key < edge) return false;
        edge = key;
        WindowSlot* __restrict slots = walk.slots.data() + p * (steps + 1);
        while (bits != 0) {
            std::size_t k = 0;  // the step in the walk's order
            if (kBackward) {
                k = steps - 1 - ctz(bits);
                bits &= bits - 1;
            } else {
                k = 63 - static_cast<std::size_t>(__builtin_clzll(bits));
                bits ^= std::uint64_t{1} << k;
            }
            WindowSlot& below = slots[k];
            dropOutOfReach<kBackward>(levels[k], below, p, key);
            const std::uint64_t weight = below.sum;
            WindowSlot& own = slots[k + 1];
            LevelView& to = levels[k + 1];
            if (own.tail - own.head == to.capacity) {
                if (!grow(walk, k + 1)) return false;
                view(walk, levels);
            }
            const std::size_t at = p * to.capacity + (own.tail & (to.capacity - 1));
            to.keys[at] = key;  // into the sink's one slot where the level keeps none
            to.weights[at & to.weightMask] = weight;
            own.tail += to.stores & (weight != 0 ? 1U : 0U);
            overflow |= __builtin_add_overflow(own.sum, weight, &own.sum);
        }
        return true;
    }

    // Drops a partition's oldest entries of one level while the walk's later rows cannot
    // reach them from `key`.
    template <bool kBackward>
    static void dropOutOfReach(const LevelView& level, WindowSlot& slot, std::size_t p,
                               std::uint64_t key) {
        const std::uint64_t* keys = level.keys + p * level.capacity;
        const std::uint32_t mask = level.capacity - 1;
        const std::uint64_t bound = level.bound;
        const auto beyond = [&](std::uint32_t i) {
            const std::uint64_t other = keys[i & mask];
            return (kBackward ? other - key : key - other) > bound;
        };
        const auto weight = [&](std::uint32_t i) {
            return level.weights[(p * level.capacity + (i & mask)) & level.weightMask];
        };
        // Usually one entry or none leaves: the first goes without a jump (an empty ring's
        // slot holds a stale key, read for nothing).
        std::uint32_t head = slot.head;
        const std::uint32_t tail = slot.tail;
        std::uint64_t sum = slot.sum;
        for (int twice = 0; twice < 2; ++twice) {
            const std::uint32_t drop = static_cast<std::uint32_t>(head != tail) &
                                       static_cast<std::uint32_t>(beyond(head));
            sum -= weight(head) & (std::uint64_t{0} - drop);
            head += drop;
        }
        while (head != tail && beyond(head)) sum -= weight(head++);
        slot.head = head;
        slot.sum = sum;
    }

    const SequenceInput& in_;
    const Buckets& buckets_;
    Interrupt& interrupt_;
    std::size_t steps_;
    std::uint64_t flip_;
    std::size_t local_ = 0;  // partitions per group
};

// Two or three steps without a binding total bound, where the step rows' keys never fall in row
// order, whatever their partitions (events logged in time order): the rows then also leave a
// window in row order, so each level's window is one queue for all partitions, beside a sum per
// partition that a row reads and writes at its own partition only. The partitions need no
// numbering first: a value's sums sit at value - low, the range widening as values come. That
// spares the other walks' pass over every row's partition, and their grouping of each block's
// rows by partition to keep a thousand partitions' windows in the caches (10M events over an
// hour, 1,000 devices, 15 threads: 6.7-7.4 ms -> 4.7-5.0).
// The tuples that end in each slice of the rows are counted apart: a thread walks a run of
// slices from the first row the first one's tuples may start at, the rows before it ending
// none of them.
class KeyOrderCount {
public:
    KeyOrderCount(const SequenceInput& in, Interrupt& interrupt)
        : in_(in), interrupt_(interrupt), steps_(in.steps.size()), levels_(steps_ - 1),
          flip_(in.signedKeys ? kSign : 0) {
        bool wide = false;
        for (std::uint64_t bound : in_.within) reach_ = saturatingAdd(reach_, bound, wide);
        const std::size_t threads = std::max<std::size_t>(1, in_.threads);
        maxSums_ = std::max<std::size_t>(kMinSums, in_.rows / (8 * threads));
    }

    // The count, or nothing where it does not apply: a key that falls in row order, a sum past
    // the word, partition values spread more widely than there are rows to count, or a range's
    // tuples that may start further back than the threads' own ranges are long.
    std::optional<SequenceCount> run() {
        // The threads asked for, down to one per kRowsPerThread rows: below that a thread costs
        // more than its rows.
        const std::size_t perThread =
            std::max<std::size_t>(1, std::min(kRowsPerThread, slicedCountRows.load()));
        const std::size_t threads =
            std::max<std::size_t>(1, std::min(in_.threads, in_.rows / perThread));
        unit_ = std::min(kScanRows, perThread);
        const std::size_t units = (in_.rows + unit_ - 1) / unit_;
        if (units > kMaxUnits) return std::nullopt;
        // Each thread walks a range of its own, then takes the later part of the range with the
        // most left, again and again: a thread whose core is slower leaves its last rows to the
        // others, and the threads end within a few blocks of one another. With three fixed
        // slices a thread, the last slices (220,000 rows of 10M at 15 threads, 1.1 ms each)
        // left the threads that had ended waiting for them: 5.6-9.6 -> 4.9-5.5 ms.
        std::unique_ptr<Range[]> ranges(new Range[threads]);
        for (std::size_t t = 0; t < threads; ++t) {
            ranges[t].store(sliceBegin(units, threads, t), sliceBegin(units, threads, t + 1));
        }
        std::vector<std::uint64_t> tuples(threads, 0);
        std::atomic<bool> refused{false};
        // The threads' rooms side by side, on 2 MB pages for large counts: a process's first
        // count of 10M rows at 15 threads took 1,800 faults on 4 kB pages, 165 so (7.3-9.1 ms
        // -> 6.4-7.4). A 2 MB page a thread was no faster, and held 30 MB against 8.
        const bool huge = in_.rows >= kHugeRoomRows;
        const std::size_t words = (Walker::words(levels_) + 7) / 8 * 8;  // whole lines
        Buffer<std::uint64_t> rooms(threads * words, huge ? Buffer<std::uint64_t>::Pages::Huge
                                                          : Buffer<std::uint64_t>::Pages::Small);
        const std::size_t ownUnits = units / threads;
        forEachSlice(threads, threads, [&](std::size_t, std::size_t, std::size_t thread) {
            if (interrupt_.stop(thread)) return;
            Walker walker(levels_, rooms.data() + thread * words);
            Range& mine = ranges[thread];
            // A taken range may walk back as far as the threads' own ranges are long.
            const std::size_t farthest = std::max<std::size_t>(1, ownUnits) * unit_;
            do {
                const std::optional<std::uint64_t> counted =
                    endingIn(mine, farthest, thread, refused, walker);
                bool overflow = false;
                if (counted) tuples[thread] = saturatingAdd(tuples[thread], *counted, overflow);
                if (!counted || overflow) {
                    refused = true;
                    return;
                }
            } while (!refused && steal(ranges.get(), threads, thread));
        });
        interrupt_.rethrow();
        if (refused) return std::nullopt;
        return totalOfSlices(tuples);
    }

private:
    // Units [next, end) of kScanRows rows (fewer where threads take fewer) left to a thread,
    // in one word: its owner takes them from the next on, another thread a later part.
    struct alignas(64) Range {
        std::atomic<std::uint64_t> word{0};
        void store(std::uint64_t next, std::uint64_t end) {
            word.store(next << 32 | end, std::memory_order_release);
        }
        static std::uint64_t next(std::uint64_t w) { return w >> 32; }
        static std::uint64_t end(std::uint64_t w) { return w & 0xFFFFFFFFU; }
        // Takes up to `most` units from the next on: how many (none where none are left).
        std::uint64_t take(std::uint64_t most) {
            std::uint64_t w = word.load(std::memory_order_acquire);
            for (;;) {
                const std::uint64_t first = next(w);
                const std::uint64_t n = std::min(most, end(w) > first ? end(w) - first : 0);
                if (n == 0) return 0;
                if (word.compare_exchange_weak(w, (first + n) << 32 | end(w),
                                               std::memory_order_acq_rel)) {
                    return n;
                }
            }
        }
    };

    // Takes the later part of the range with the most units left into `thread`'s own range, so
    // that its owner and the taker, who first walks back as far as the threads have, end
    // together; false where no range has units enough left to be worth that walk.
    bool steal(Range* ranges, std::size_t threads, std::size_t thread) const {
        const std::uint64_t back =
            (walkedBack_.load(std::memory_order_relaxed) + unit_ - 1) / unit_;
        for (;;) {
            std::size_t victim = threads;
            std::uint64_t most = 0;
            std::uint64_t seen = 0;
            for (std::size_t t = 0; t < threads; ++t) {
                if (t == thread) continue;
                const std::uint64_t w = ranges[t].word.load(std::memory_order_acquire);
                const std::uint64_t left =
                    Range::end(w) > Range::next(w) ? Range::end(w) - Range::next(w) : 0;
                if (left > most) {
                    most = left;
                    victim = t;
                    seen = w;
                }
            }
            if (victim == threads || most < back + kLeastStolenUnits) return false;
            const std::uint64_t cut = Range::next(seen) + (most + back) / 2;
            if (ranges[victim].word.compare_exchange_strong(
                    seen, Range::next(seen) << 32 | cut, std::memory_order_acq_rel)) {
                ranges[thread].store(cut, Range::end(seen));
                return true;
            }
        }
    }

    // A row in a level's window: the largest key that reaches it, the place of its partition's
    // sum of the level in Walker::sums, and the partial tuples that end at it.
    struct Waiting {
        std::uint64_t reach;
        std::uint64_t sum;
        std::uint64_t weight;
    };

    // A step row as a walk takes it: its last step only where the row ends tuples counted.
    struct Listed {
        std::uint64_t key;
        std::uint64_t partition;
        std::uint8_t steps;
    };

    // One level's window over all partitions: a ring of its rows in row order, a power of two
    // long.
    struct Queue {
        Buffer<Waiting> ring;
        std::size_t head = 0;  // counters that wrap, read modulo the ring's size
        std::size_t tail = 0;
        void grow() {
            Buffer<Waiting> wider(2 * ring.size());
            for (std::size_t i = head; i != tail; ++i) {
                wider[i - head] = ring[i & (ring.size() - 1)];
            }
            tail -= head;
            head = 0;
            ring = std::move(wider);
        }
    };

    // A thread's windows, kept from slice to slice: per partition value from `low` on, the sums
    // of its levels side by side, and past them spareSums(). Its block and first rings lie in
    // the room it is given, words(levels) long.
    struct Walker {
        static std::size_t words(std::size_t levels) {
            return (kScanRows * sizeof(Listed) + levels * kFirstRing * sizeof(Waiting) +
                    kScanRows * sizeof(std::uint8_t) +
                    (kScanRows + kListSlack) * sizeof(std::uint32_t)) /
                       sizeof(std::uint64_t) +
                   4;
        }
        Walker(std::size_t levels, std::uint64_t* room) : queues(levels) {
            WalkArena arena(room, words(levels));
            block = arena.take<Listed>(kScanRows);
            for (Queue& q : queues) q.ring = arena.take<Waiting>(kFirstRing);
            bits = arena.take<std::uint8_t>(kScanRows);
            hits = arena.take<std::uint32_t>(kScanRows + kListSlack);
        }
        std::vector<Queue> queues;
        std::vector<std::uint64_t> sums;
        Buffer<Listed> block;
        Buffer<std::uint8_t> bits;  // a block's rows' steps and the step rows among them
        Buffer<std::uint32_t> hits;
        std::uint64_t low = 0;
        std::uint64_t span = 0;  // partition values held: low .. low + span - 1
    };

    // Sums that take what a window's front would give back where it does not leave: two a
    // level for each of four rows in turn, so that no chain of stores runs through one place.
    std::size_t spareSums() const { return 8 * levels_; }

    // `yes` (1 or 0) ? a : b, by arithmetic: the compiler would otherwise jump on it.
    static std::uint64_t pick(std::uint64_t yes, std::uint64_t a, std::uint64_t b) {
        return b ^ ((a ^ b) & (0 - yes));
    }

    // The tuples whose last row lies in the units `range` holds, which it takes one after
    // another while they last; nothing where this count does not apply.
    std::optional<std::uint64_t> endingIn(Range& range, std::size_t farthest, std::size_t thread,
                                          const std::atomic<bool>& refused, Walker& walker) {
        const std::uint64_t w = range.word.load(std::memory_order_acquire);
        const std::size_t begin = Range::next(w) * unit_;
        const std::size_t end = std::min<std::size_t>(in_.rows, Range::end(w) * unit_);
        if (begin >= end) return 0;
        const std::optional<std::size_t> from = firstReaching(begin, end, farthest, walker);
        if (!from) return std::nullopt;
        noteWalkBack(begin - *from);
        for (Queue& q : walker.queues) q.head = q.tail = 0;
        std::fill(walker.sums.begin(), walker.sums.end(), 0);
        if (steps_ == 2) return walk<2>(*from, begin, range, thread, refused, walker);
        return walk<3>(*from, begin, range, thread, refused, walker);
    }

    void noteWalkBack(std::size_t rows) {
        std::size_t most = walkedBack_.load(std::memory_order_relaxed);
        while (rows > most &&
               !walkedBack_.compare_exchange_weak(most, rows, std::memory_order_relaxed)) {
        }
    }

    // The first row from which the tuples ending in [begin, end) may start: past the last step
    // row before `begin` whose key lies beyond the reach of the first step row's key from
    // `begin` on. Nothing where that lies more than `farthest` rows back.
    std::optional<std::size_t> firstReaching(std::size_t begin, std::size_t end,
                                             std::size_t farthest, Walker& walker) const {
        if (begin == 0) return 0;
        std::uint8_t* bits = walker.bits.data();
        std::uint32_t* hits = walker.hits.data();
        std::optional<std::uint64_t> first;
        for (std::size_t at = begin; at < end && !first; at += kScanRows) {
            const std::size_t n = std::min(kScanRows, end - at);
            if (listStepRows(in_, at, n, bits, hits) > 0) first = in_.keys[at + hits[0]] ^ flip_;
        }
        if (!first) return begin;  // no step rows: no tuples end here
        const std::uint64_t limit = *first > reach_ ? *first - reach_ : 0;
        const std::size_t furthest = begin > farthest ? begin - farthest : 0;
        for (std::size_t to = begin; to > 0;) {
            if (to <= furthest) return std::nullopt;
            const std::size_t from = to - std::min(kScanRows, to);
            const std::size_t count = listStepRows(in_, from, to - from, bits, hits);
            for (std::size_t h = count; h-- > 0;) {
                if ((in_.keys[from + hits[h]] ^ flip_) < limit) return from + hits[h] + 1;
            }
            to = from;
        }
        return 0;
    }

    // Makes room for the sums of partition `value`, moving the waiting rows' places along;
    // false where the values met would spread past maxSums_.
    bool widen(Walker& walker, std::uint64_t value) const {
        if (value - walker.low < walker.span) return true;
        const bool first = walker.span == 0;
        const std::optional<ValueRange> wider =
            widenedRange(walker.low, walker.span, value, maxSums_ / levels_, kMinSpan);
        if (!wider) return false;
        const std::uint64_t newLow = wider->low;
        const std::uint64_t wanted = wider->span;
        const std::size_t spares = spareSums();
        std::vector<std::uint64_t> sums(static_cast<std::size_t>(wanted) * levels_ + spares, 0);
        const std::uint64_t shift = first ? 0 : (walker.low - newLow) * levels_;
        if (!first) {
            std::copy(walker.sums.begin(), walker.sums.end() - static_cast<std::ptrdiff_t>(spares),
                      sums.begin() + static_cast<std::ptrdiff_t>(shift));
        }
        walker.sums.swap(sums);
        walker.low = newLow;
        walker.span = wanted;
        for (Queue& q : walker.queues) {
            for (std::size_t i = q.head; i != q.tail; ++i) q.ring[i & (q.ring.size() - 1)].sum += shift;
        }
        return true;
    }

    // The forward walk over [from, end) for kSteps steps, the tuples counted where they end in
    // [begin, end). A row takes every step's actions whatever its steps, each weighted by
    // whether it is that step: the step of a row is as good as random, and a jump on it would
    // be mispredicted every other row. So every row of a step waits in its window, with no
    // weight where it ends no partial tuple: which rows wait depends on the steps alone.
    template <std::size_t kSteps>
    std::optional<std::uint64_t> walk(std::size_t from, std::size_t begin, Range& range,
                                      std::size_t thread, const std::atomic<bool>& refused,
                                      Walker& walker) {
        constexpr std::size_t levels = kSteps - 1;
        constexpr auto lastStep = static_cast<std::uint8_t>(1U << (kSteps - 1));
        const std::uint64_t* partitions = in_.partitions;
        Listed* block = walker.block.data();
        std::uint8_t* bits = walker.bits.data();
        std::uint32_t* hits = walker.hits.data();
        std::uint64_t previous = 0;
        std::uint64_t total = 0;
        bool overflow = false;
        std::array<std::uint64_t, levels> bounds{};
        for (std::size_t k = 0; k < levels; ++k) bounds[k] = in_.within[k];
        std::array<Waiting*, levels> rings{};
        std::array<std::size_t, levels> masks{};
        std::array<std::size_t, levels> heads{};
        std::array<std::size_t, levels> tails{};
        const std::size_t end = in_.rows;
        for (std::size_t first = from, n = 0;; first += n) {
            // The rows before the range's first unit, then its units as they are taken.
            if (first < begin) {
                n = std::min(kScanRows, begin - first);
            } else {
                const std::uint64_t taken = range.take(kScanRows / unit_);
                if (taken == 0) break;
                n = std::min<std::size_t>(taken * unit_, end - first);
            }
            const std::size_t count = listStepRows(in_, first, n, bits, hits);
            // The block's step rows first, their loads started together; then the windows.
            bool fell = false;
            std::uint64_t least = kMax;
            std::uint64_t most = 0;
            for (std::size_t h = 0; h < count; ++h) {
                const std::size_t row = first + hits[h];
                const std::uint64_t key = in_.keys[row] ^ flip_;
                fell |= key < previous;
                previous = key;
                const std::uint64_t value = partitions != nullptr ? partitions[row] : 0;
                least = std::min(least, value);
                most = std::max(most, value);
                const auto steps = static_cast<std::uint8_t>(
                    bits[hits[h]] & (row >= begin ? 0xFFU : ~unsigned{lastStep}));
                block[h] = Listed{key, value, steps};
            }
            if (fell) return std::nullopt;
            if (count > 0 && (!widen(walker, least) || !widen(walker, most))) return std::nullopt;
            // Room for the block's rows in every window, so that a push needs no test.
            for (std::size_t k = 0; k < levels; ++k) {
                Queue& q = walker.queues[k];
                while (q.ring.size() - (q.tail - q.head) < count) q.grow();
                rings[k] = q.ring.data();
                masks[k] = q.ring.size() - 1;
                heads[k] = q.head;
                tails[k] = q.tail;
            }
            const std::uint64_t low = walker.low;
            std::uint64_t* const sums = walker.sums.data();
            const std::uint64_t spares = walker.span * levels;
            for (std::size_t h = 0; h < count; ++h) {
                const std::uint64_t key = block[h].key;
                const unsigned steps = block[h].steps;
                // The next block's lines are asked for meanwhile, a line of keys and one of
                // partitions a row, and first the masks': the windows' work leaves the memory
                // idle, and the listing then waits for it less (10M rows, 1 thread: 34 -> 31
                // ms; 15 threads: 5.4 -> 5.05).
                const std::size_t ahead = first + kScanRows + 8 * h;
                if (8 * h < kScanRows && ahead < end) {
                    __builtin_prefetch(in_.keys + ahead);
                    if (partitions != nullptr) __builtin_prefetch(partitions + ahead);
                    if (64 * h < kScanRows) {
                        for (const std::uint8_t* mask : in_.steps) {
                            __builtin_prefetch(mask + first + kScanRows + 64 * h);
                        }
                    }
                }
                // Each window's first two rows are read at once and leave where the key has
                // passed their reach: those that leave come first. More leave at few rows.
                const std::uint64_t spare = spares + (h & 3) * 2 * levels;
#pragma GCC unroll 4
                for (std::size_t k = 0; k < levels; ++k) {
                    const Waiting* const ring = rings[k];
                    const std::size_t mask = masks[k];
                    std::size_t head = heads[k];
                    const std::size_t held = tails[k] - head;
                    const Waiting& a = ring[head & mask];
                    const Waiting& b = ring[(head + 1) & mask];
                    const std::uint64_t one = static_cast<std::uint64_t>(held >= 1) &
                                              static_cast<std::uint64_t>(key > a.reach);
                    const std::uint64_t two = one & static_cast<std::uint64_t>(held >= 2) &
                                              static_cast<std::uint64_t>(key > b.reach);
                    // Level 0's rows weigh 1 each.
                    sums[pick(one, a.sum, spare + 2 * k)] -= k == 0 ? 1 : a.weight;
                    sums[pick(two, b.sum, spare + 2 * k + 1)] -= k == 0 ? 1 : b.weight;
                    head += one + two;
                    if (two != 0) [[unlikely]] {
                        for (; head != tails[k] && key > ring[head & mask].reach; ++head) {
                            sums[ring[head & mask].sum] -= ring[head & mask].weight;
                        }
                    }
                    heads[k] = head;
                }
                const std::uint64_t at = (block[h].partition - low) * levels;
                std::array<std::uint64_t, levels> own{};
#pragma GCC unroll 4
                for (std::size_t k = 0; k < levels; ++k) own[k] = sums[at + k];
                // The last step first, then the others down: a row follows none of its steps.
                const std::uint64_t ending =
                    own[levels - 1] & (0 - static_cast<std::uint64_t>((steps >> levels) & 1U));
                overflow |= __builtin_add_overflow(total, ending, &total);
#pragma GCC unroll 4
                for (std::size_t j = 0; j + 1 < levels; ++j) {
                    const std::size_t k = levels - 1 - j;  // steps m - 2 down to 1
                    const auto is = static_cast<std::uint64_t>((steps >> k) & 1U);
                    const std::uint64_t weight = own[k - 1] & (0 - is);
                    rings[k][tails[k] & masks[k]] =
                        Waiting{reachOf(key, bounds[k]), at + k, weight};
                    tails[k] += is;
                    overflow |= __builtin_add_overflow(own[k], weight, &sums[at + k]);
                }
                const auto is = static_cast<std::uint64_t>(steps & 1U);
                rings[0][tails[0] & masks[0]] = Waiting{reachOf(key, bounds[0]), at, 1};
                tails[0] += is;
                sums[at] = own[0] + is;
            }
            for (std::size_t k = 0; k < levels; ++k) {
                walker.queues[k].head = heads[k];
                walker.queues[k].tail = tails[k];
            }
            if (overflow) return std::nullopt;
            if (interrupt_.stop(thread) || refused.load(std::memory_order_relaxed)) return 0;
        }
        return total;
    }

    static constexpr std::size_t kScanRows = 4096;
    // Rows a window holds before it grows: 2,800 for 10 s of a 10% step in 10M events an hour.
    static constexpr std::size_t kFirstRing = 8192;
    static constexpr std::size_t kHugeRoomRows = std::size_t{1} << 20;
    static constexpr std::size_t kRowsPerThread = 4096;
    static constexpr std::size_t kMinSpan = 64;
    // Partition values spread at most over this many sums, or the rows' eighth a thread.
    static constexpr std::size_t kMinSums = std::size_t{1} << 16;
    // Units a thread takes from another's range at the least, beyond the rows it walks back
    // (10M events over an hour, 15 s of bounds in all: 42,000 rows, ten units).
    static constexpr std::size_t kLeastStolenUnits = 2;
    static constexpr std::uint64_t kMaxUnits = 0xFFFFFFFFU;

    const SequenceInput& in_;
    Interrupt& interrupt_;
    std::size_t steps_;
    std::size_t levels_;
    std::uint64_t flip_;
    std::uint64_t reach_ = 0;
    std::size_t maxSums_ = kMinSums;
    std::size_t unit_ = kScanRows;  // rows a unit of the threads' ranges
    std::atomic<std::size_t> walkedBack_{0};  // the most rows a range's walk began before it
};

template <typename Row>
SequenceCount countWith(const SequenceInput& input, std::uint64_t enough) {
    Interrupt interrupt;
    // The count in key order is one parallel step: threads of its own, each ended as it is
    // done, cost less than a team's kept workers, which start placed away from the caller and
    // are woken to end (10M rows, 15 threads, first calls: median 5.55 -> 4.95 ms).
    if ((input.steps.size() == 2 || input.steps.size() == 3) && !totalBinds(input)) {
        if (const std::optional<SequenceCount> counted = KeyOrderCount(input, interrupt).run()) {
            return *counted;
        }
    }
    WorkerTeam team(input.threads);  // the steps' workers, kept from step to step
    const TeamScope held(team);
    Buckets buckets(input, interrupt);
    if (const std::optional<SequenceCount> counted =
            OnePassCount(input, buckets, interrupt).run()) {
        return *counted;
    }
    return SequenceIndex<Row>(input, false, interrupt, std::move(buckets), enough).count();
}

template <typename Row>
SequenceCount findWith(const SequenceInput& input, std::uint64_t limit, std::uint64_t maxTuples,
                       const std::function<std::uint64_t*(std::size_t)>& allocate) {
    WorkerTeam team(input.threads);
    const TeamScope held(team);
    Interrupt interrupt;
    const std::uint64_t enough = std::min(limit, maxTuples == kMax ? kMax : maxTuples + 1);
    const SequenceIndex<Row> index(input, true, interrupt, Buckets::deferred(input), enough);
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

void setSlicedCountRows(std::size_t rows) {
    slicedCountRows.store(rows, std::memory_order_relaxed);
}

SequenceCount countSequences(const SequenceInput& input, std::uint64_t enough) {
    if (input.steps.empty()) return {};
    return fitsInRow32(input) ? countWith<std::uint32_t>(input, enough)
                              : countWith<std::uint64_t>(input, enough);
}

SequenceCount findSequences(const SequenceInput& input, std::uint64_t limit,
                            std::uint64_t maxTuples,
                            const std::function<std::uint64_t*(std::size_t)>& allocate) {
    if (input.steps.empty()) return {};
    return fitsInRow32(input) ? findWith<std::uint32_t>(input, limit, maxTuples, allocate)
                              : findWith<std::uint64_t>(input, limit, maxTuples, allocate);
}

}  // namespace vadar
