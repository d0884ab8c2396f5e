#include "cep.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "blocks.h"
#include "bridge.h"
#include "cpu_features.h"
#include "interrupt.h"
#include "messages.h"
#include "type.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VADAR_VECTOR_SWEEP 1
#define VADAR_AVX512 __attribute__((target("avx512f")))
#endif

namespace vadar {

namespace {

// The upper edge of a key window; near the top of the key range it stops at the largest key
// instead of wrapping round and cutting the window short.
std::uint64_t upperEdge(std::uint64_t key, std::uint32_t bound) {
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    return key > limit - bound ? limit : key + bound;
}

// Index of the first entry in [from, end) for which `pass` fails, or `end`. Four entries are
// tested at a time, reading on past `end` up to `limit` where the list goes on, and the run of
// passes is read off their bits: windows are mostly a few entries long, and a loop stopping at
// an unforeseeable entry costs a mispredicted branch per window.
template <typename Pass>
inline std::size_t firstFailing(std::size_t from, std::size_t end, std::size_t limit, Pass pass) {
    std::size_t x = from;
    while (x + 4 <= limit) {
        const unsigned bits = static_cast<unsigned>(pass(x)) |
                              static_cast<unsigned>(pass(x + 1)) << 1 |
                              static_cast<unsigned>(pass(x + 2)) << 2 |
                              static_cast<unsigned>(pass(x + 3)) << 3;
        const unsigned run = static_cast<unsigned>(__builtin_ctz(~bits));
        x += run;
        if (run < 4 || x >= end) return std::min(x, end);
    }
    while (x < end && pass(x)) ++x;
    return x;
}

// Emits the tuples that complete `tuple` with each position of [begin, end) as the last step,
// one by one: what an emitter's `run` does without a faster way.
template <typename Emit>
void emitEach(Emit& emit, std::uint64_t* tuple, std::size_t steps, const std::uint64_t* begin,
              const std::uint64_t* end) {
    for (const std::uint64_t* p = begin; p != end; ++p) {
        tuple[steps - 1] = *p;
        emit(tuple, steps);
    }
}

// Appends each tuple to the columns, step i to column i.
struct ColumnsEmit {
    std::vector<Positions>& columns;
    void operator()(const std::uint64_t* tuple, std::size_t steps) {
        for (std::size_t i = 0; i < steps; ++i) columns[i].push_back(tuple[i]);
    }
    void run(std::uint64_t* tuple, std::size_t steps, const std::uint64_t* begin,
             const std::uint64_t* end, const std::uint64_t* /*limit*/) {
        emitEach(*this, tuple, steps, begin, end);
    }
};

// Polls for an interrupt about once every kElementsPerPoll units of work: list entries read
// and tuples found, either of which can dominate a search.
class InterruptCountdown {
public:
    void spend(std::size_t work) {
        left_ -= static_cast<long>(work);
        if (left_ <= 0) {
            left_ = kElementsPerPoll;
            pollInterrupt();
        }
    }

private:
    long left_ = kElementsPerPoll;
};

// Hands each tuple on to `emit` and counts it against the countdown; `spend` counts other work.
template <typename Emit>
struct PolledEmit {
    Emit& emit;
    InterruptCountdown countdown{};
    void spend(std::size_t work) { countdown.spend(work); }
    void operator()(const std::uint64_t* tuple, std::size_t steps) {
        countdown.spend(1);
        emit(tuple, steps);
    }
    void run(std::uint64_t* tuple, std::size_t steps, const std::uint64_t* begin,
             const std::uint64_t* end, const std::uint64_t* limit) {
        countdown.spend(static_cast<std::size_t>(end - begin));
        emit.run(tuple, steps, begin, end, limit);
    }
};

// Thrown by an emitter that has seen the tuples it needs, to end the sweep; caught by the search
// that runs it, on the same thread.
struct EnoughTuples {};

struct CountEmit {
    std::uint64_t stopAbove;
    std::uint64_t count = 0;
    void operator()(const std::uint64_t* /*tuple*/, std::size_t /*steps*/) { add(1); }
    void run(std::uint64_t* /*tuple*/, std::size_t /*steps*/, const std::uint64_t* begin,
             const std::uint64_t* end, const std::uint64_t* /*limit*/) {
        add(static_cast<std::uint64_t>(end - begin));
    }
    void add(std::uint64_t n) {
        count += n;
        if (count > stopAbove) throw EnoughTuples{};
    }
};

// Keeps the first `limit` tuples (limit > 0), step i in column i.
struct FirstEmit {
    ColumnsEmit kept;
    std::uint64_t limit;
    void operator()(const std::uint64_t* tuple, std::size_t steps) {
        kept(tuple, steps);
        if (kept.columns[0].size() == limit) throw EnoughTuples{};
    }
    void run(std::uint64_t* tuple, std::size_t steps, const std::uint64_t* begin,
             const std::uint64_t* end, const std::uint64_t* /*limit*/) {
        emitEach(*this, tuple, steps, begin, end);
    }
};

template <typename Word>
struct BlockEmit {
    std::vector<BlockColumn<Word>>& columns;
    void operator()(const std::uint64_t* tuple, std::size_t steps) {
        for (std::size_t i = 0; i < steps; ++i) columns[i].push(tuple[i]);
    }
    void run(std::uint64_t* tuple, std::size_t steps, const std::uint64_t* begin,
             const std::uint64_t* end, const std::uint64_t* limit) {
        const std::size_t n = static_cast<std::size_t>(end - begin);
        const std::size_t last = steps - 1;
        // A short run (the usual case) is written as four tuples whatever its length, the ones
        // past it to be overwritten: no branch on the length, which varies from run to run.
        // Every column holds as many values as the first.
        if (n <= 4 && limit - begin >= 4 && columns[0].hasRoom(4)) {
            for (std::size_t i = 0; i < last; ++i) {
                const std::uint64_t v = tuple[i];
                columns[i].putFour(v, v, v, v, n);
            }
            columns[last].putFour(begin[0], begin[1], begin[2], begin[3], n);
            return;
        }
        emitEach(*this, tuple, steps, begin, end);
    }
};

// The keys of a run of one condition list's entries, source[list[x]], copied into a buffer a
// chunk at a time as a sweep comes to them. The sweep's steps wait on one another's keys; read
// through the list, each key costs two loads in a row, from here one, and the copying reads the
// source with its loads started well ahead. The buffer holds the entries from the sweep's
// cursor on, so it stays small (in cache, and little new memory to touch) unless a window is
// longer than a chunk.
class GatheredKeys {
public:
    GatheredKeys(const std::uint64_t* source, const std::uint64_t* list, std::size_t length)
        : source_(source), list_(list), length_(length) {}

    // The key of entry x, which must lie in [the last `keep` passed, ready()).
    std::uint64_t key(std::size_t x) const { return buffer_[x - base_]; }
    // Entries below ready() have their keys copied.
    std::size_t ready() const { return ready_; }
    // The keys of the entries from x (at least the last `keep` passed) to ready(), in order.
    const std::uint64_t* keysFrom(std::size_t x) const { return buffer_.data() + (x - base_); }

    // Copies keys until at least the entries below `x` have them (or the list ends); entries
    // below `keep` are no longer needed.
    void reach(std::size_t x, std::size_t keep) {
        if (x > ready_) more(x, keep);
    }

    // The first entry from `from` (at least `keep`) whose key fails `pass`, or the list's
    // length: firstFailing over the whole list, copying keys as far as it reads.
    template <typename Pass>
    std::size_t firstFailingKey(std::size_t from, std::size_t keep, Pass pass) {
        for (;;) {
            const std::uint64_t* keys = buffer_.data();
            const std::size_t held = ready_ - base_;
            const std::size_t x =
                base_ + firstFailing(from - base_, held, held,
                                     [=](std::size_t i) { return pass(keys[i]); });
            if (x < ready_ || ready_ == length_) return x;
            from = x;
            more(x + 1, keep);
        }
    }

private:
    static constexpr std::size_t kChunk = std::size_t{1} << 14;
    static constexpr std::size_t kAhead = 32;

    [[gnu::noinline]] void more(std::size_t x, std::size_t keep) {
        const std::size_t target = std::min(length_, std::max(x, ready_) + kChunk);
        // Drop the keys before `keep`, then make room for those up to `target`.
        const std::size_t kept = ready_ > keep ? ready_ - keep : 0;
        const std::size_t first = ready_ - kept;
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(first - base_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(ready_ - base_), buffer_.begin());
        base_ = first;
        if (target - base_ > buffer_.size()) {
            buffer_.resize(std::max(2 * buffer_.size(), target - base_));
        }
        std::uint64_t* keys = buffer_.data();
        const std::uint64_t* list = list_;
        const std::uint64_t* source = source_;
        const std::size_t base = base_;
        // Loads are started ahead into the next chunk too, so that its first keys are near.
        const std::size_t ahead = std::min(target, length_ - std::min(length_, kAhead));
        std::size_t i = ready_;
        for (; i < ahead; ++i) {
            __builtin_prefetch(source + list[i + kAhead]);
            keys[i - base] = source[list[i]];
        }
        for (; i < target; ++i) keys[i - base] = source[list[i]];
        ready_ = target;
    }

    const std::uint64_t* source_;
    const std::uint64_t* list_;
    std::size_t length_;
    std::vector<std::uint64_t> buffer_;
    std::size_t base_ = 0;  // the entry whose key buffer_[0] holds
    std::size_t ready_ = 0;
};

// The sweep of searches whose later condition lists all hold ascending positions, with the
// number of steps known when compiled: the same windows and tuples as CEP::sweep, in the same
// order and with the same polls, but the steps unrolled, the keys read from GatheredKeys and
// every window's accepted run found without a pass over a list of windows.
template <std::size_t Steps>
class AscendingSweep {
public:
    AscendingSweep(const std::uint64_t* source, const CEP::Window* conditions,
                   const std::uint32_t* gaps)
        : source_(source) {
        for (std::size_t k = 0; k < Steps; ++k) {
            lists_[k] = conditions[k].begin;
            lengths_[k] = conditions[k].size();
        }
        for (std::size_t k = 1; k < Steps; ++k) {
            keys_[k].emplace(source, lists_[k], lengths_[k]);
        }
        for (std::size_t k = 0; k + 1 < Steps; ++k) gaps_[k] = gaps[k];
    }

    template <typename Emit>
    void run(Emit& emit) {
        for (std::size_t k = 1; k < Steps; ++k) {
            if (lengths_[k] == 0) return;
        }
        const std::uint64_t* const source = source_;
        for (std::size_t s = 0; s < lengths_[0]; ++s) {
            std::size_t read = 1;
            const std::uint64_t start = lists_[0][s];
            std::uint64_t lower = source[start];
            std::uint64_t upper = upperEdge(lower, gaps_[0]);
            bool found = true;
            for (std::size_t k = 1; k < Steps; ++k) {
                if (!advance(k, lower, upper, found, read)) {
                    // An exhausted list ends the search: no later start has a window in it.
                    emit.spend(read);
                    return;
                }
            }
            emit.spend(read);
            if (found) {
                tuple_[0] = start;
                extend<1>(emit);
            }
        }
    }

#ifdef VADAR_VECTOR_SWEEP
    // run with the edges, windows and runs found among eight or sixteen entries at once, where
    // the keys and positions to compare are at hand; elsewhere as run does.
    template <typename Emit>
    VADAR_AVX512 void runWide(Emit& emit) {
        for (std::size_t k = 1; k < Steps; ++k) {
            if (lengths_[k] == 0) return;
        }
        const std::uint64_t* const source = source_;
        for (std::size_t s = 0; s < lengths_[0]; ++s) {
            std::size_t read = 1;
            const std::uint64_t start = lists_[0][s];
            std::uint64_t lower = source[start];
            std::uint64_t upper = upperEdge(lower, gaps_[0]);
            bool found = true;
            for (std::size_t k = 1; k < Steps; ++k) {
                if (!advanceWide(k, lower, upper, found, read)) {
                    emit.spend(read);
                    return;
                }
            }
            emit.spend(read);
            if (found) {
                tuple_[0] = start;
                extendWide<1>(emit);
            }
        }
    }
#endif

private:
    // Moves step k's lower edge on to the first entry whose key is at least `lower` and, while
    // every earlier step of this start has a window (`found`), takes step k's window of keys up
    // to `upper`. Then `lower` is the edge's key and `upper` the next step's upper edge; `read`
    // counts the entries passed over. False when the edge has run off the end of the list.
    bool advance(std::size_t k, std::uint64_t& lower, std::uint64_t& upper, bool& found,
                 std::size_t& read) {
        GatheredKeys& gathered = *keys_[k];
        // Most windows are a few entries long: with keys ready well past the cursor, the
        // scans below rarely stop to copy more.
        gathered.reach(cursors_[k] + 64, cursors_[k]);
        const std::uint64_t least = lower;
        const std::size_t edge = gathered.firstFailingKey(
            cursors_[k], cursors_[k], [=](std::uint64_t key) { return key < least; });
        read += edge - cursors_[k];
        cursors_[k] = edge;
        if (edge == lengths_[k]) return false;
        const std::uint64_t edgeKey = gathered.key(edge);
        lower = edgeKey;
        if (!found || edgeKey > upper) {
            // Nothing to find for this start; the later steps still move their edges.
            found = false;
            return true;
        }
        const std::uint64_t top = upper;
        const std::size_t end = gathered.firstFailingKey(
            edge + 1, edge, [=](std::uint64_t key) { return key <= top; });
        read += end - edge;
        begins_[k] = edge;
        ends_[k] = end;
        if (k + 1 < Steps) upper = upperEdge(gathered.key(end - 1), gaps_[k]);
        return true;
    }

#ifdef VADAR_VECTOR_SWEEP
    // advance over the sixteen keys from the cursor, compared with both edges at once: the
    // entries below `lower` and those up to `upper` are read off two masks. Falls back on
    // advance where fewer keys are ready or the edge lies beyond them.
    VADAR_AVX512 bool advanceWide(std::size_t k, std::uint64_t& lower, std::uint64_t& upper,
                                  bool& found, std::size_t& read) {
        GatheredKeys& gathered = *keys_[k];
        const std::size_t cursor = cursors_[k];
        gathered.reach(cursor + 64, cursor);
        if (cursor + 16 > gathered.ready()) return advance(k, lower, upper, found, read);
        const std::uint64_t* keys = gathered.keysFrom(cursor);
        const __m512i first = _mm512_loadu_si512(keys);
        const __m512i second = _mm512_loadu_si512(keys + 8);
        const __m512i least = _mm512_set1_epi64(static_cast<long long>(lower));
        const unsigned below =
            static_cast<unsigned>(_mm512_cmplt_epu64_mask(first, least)) |
            static_cast<unsigned>(_mm512_cmplt_epu64_mask(second, least)) << 8;
        if (below == 0xFFFFu) return advance(k, lower, upper, found, read);
        const __m512i top = _mm512_set1_epi64(static_cast<long long>(upper));
        const unsigned upTo = static_cast<unsigned>(_mm512_cmple_epu64_mask(first, top)) |
                              static_cast<unsigned>(_mm512_cmple_epu64_mask(second, top)) << 8;
        // The edge lies among the sixteen, so the list goes on past it.
        const auto skipped = static_cast<unsigned>(__builtin_ctz(~below));
        const std::size_t edge = cursor + skipped;
        read += skipped;
        cursors_[k] = edge;
        lower = keys[skipped];
        // The window is the run of keys up to `upper` from the edge on.
        const auto run = static_cast<unsigned>(__builtin_ctz(~(upTo >> skipped)));
        if (!found || run == 0) {
            found = false;
            return true;
        }
        std::size_t end = edge + run;
        if (skipped + run == 16) {
            const std::uint64_t last = upper;
            end = gathered.firstFailingKey(cursor + 16, edge,
                                           [=](std::uint64_t key) { return key <= last; });
        }
        read += end - edge;
        begins_[k] = edge;
        ends_[k] = end;
        if (k + 1 < Steps) upper = upperEdge(gathered.key(end - 1), gaps_[k]);
        return true;
    }

    // extend with the run of a window of up to eight entries read off two masks.
    template <std::size_t Step, typename Emit>
    VADAR_AVX512 void extendWide(Emit& emit) {
        const std::size_t size = ends_[Step] - begins_[Step];
        const std::size_t limit = lengths_[Step] - begins_[Step];
        if (size > 8 || limit < 8) {
            extend<Step>(emit);
            return;
        }
        const std::uint64_t previous = tuple_[Step - 1];
        const std::uint64_t last = previous + static_cast<std::uint64_t>(gaps_[Step - 1]);
        const std::uint64_t* positions = lists_[Step] + begins_[Step];
        const __m512i window = _mm512_loadu_si512(positions);
        const unsigned inside = (1u << size) - 1u;
        // Ascending positions: both masks are prefixes of the window. Should `last` have
        // wrapped below `previous`, the run is empty, at lo.
        const unsigned below = static_cast<unsigned>(_mm512_cmplt_epu64_mask(
                                   window, _mm512_set1_epi64(static_cast<long long>(previous)))) &
                               inside;
        const unsigned upTo = static_cast<unsigned>(_mm512_cmple_epu64_mask(
                                  window, _mm512_set1_epi64(static_cast<long long>(last)))) &
                              inside;
        const auto lo = static_cast<std::size_t>(__builtin_ctz(~below));
        const std::size_t hi = std::max(lo, static_cast<std::size_t>(__builtin_ctz(~upTo)));
        if constexpr (Step + 1 == Steps) {
            emit.run(tuple_, Steps, positions + lo, positions + hi, lists_[Step] + lengths_[Step]);
        } else {
            for (std::size_t x = lo; x < hi; ++x) {
                tuple_[Step] = positions[x];
                extendWide<Step + 1>(emit);
            }
        }
    }
#endif

    template <std::size_t Step, typename Emit>
    void extend(Emit& emit) {
        const std::uint64_t previous = tuple_[Step - 1];
        const std::uint64_t last = previous + static_cast<std::uint64_t>(gaps_[Step - 1]);
        const std::uint64_t* positions = lists_[Step] + begins_[Step];
        const std::size_t size = ends_[Step] - begins_[Step];
        const std::size_t limit = lengths_[Step] - begins_[Step];
        std::size_t lo = 0;
        std::size_t hi = 0;
        if (size <= 4 && limit >= 4) {
            // The list is sorted, so the entries below `previous` and those up to `last` are
            // both prefixes of it, and counting them among four entries finds both ends of the
            // run without a branch on where they lie. Should `last` have wrapped below
            // `previous`, the run is empty, at lo.
            std::size_t below = 0;
            std::size_t upTo = 0;
            for (std::size_t x = 0; x < 4; ++x) {
                below += static_cast<std::size_t>(positions[x] < previous);
                upTo += static_cast<std::size_t>(positions[x] <= last);
            }
            lo = std::min(below, size);
            hi = std::max(lo, std::min(upTo, size));
        } else {
            if (size > 32) {
                lo = static_cast<std::size_t>(
                    std::lower_bound(positions, positions + size, previous) - positions);
            } else {
                lo = firstFailing(0, size, limit,
                                  [=](std::size_t x) { return positions[x] < previous; });
            }
            hi = firstFailing(lo, size, limit, [=](std::size_t x) { return positions[x] <= last; });
        }
        if constexpr (Step + 1 == Steps) {
            emit.run(tuple_, Steps, positions + lo, positions + hi, lists_[Step] + lengths_[Step]);
        } else {
            for (std::size_t x = lo; x < hi; ++x) {
                tuple_[Step] = positions[x];
                extend<Step + 1>(emit);
            }
        }
    }

    const std::uint64_t* source_;
    const std::uint64_t* lists_[Steps] = {};
    std::size_t lengths_[Steps] = {};
    std::uint64_t gaps_[Steps - 1] = {};
    std::size_t cursors_[Steps] = {};
    std::size_t begins_[Steps] = {};
    std::size_t ends_[Steps] = {};
    std::uint64_t tuple_[Steps] = {};
    std::optional<GatheredKeys> keys_[Steps];
};

std::atomic<bool> vectorSweepAllowed{true};

template <std::size_t Steps, typename Emit>
void runAscending(const std::uint64_t* source, const CEP::Window* conditions,
                  const std::uint32_t* gaps, Emit& emit) {
    AscendingSweep<Steps> sweep(source, conditions, gaps);
#ifdef VADAR_VECTOR_SWEEP
    if (vectorSweepAllowed.load(std::memory_order_relaxed) && cpu::hasAvx512f()) {
        sweep.runWide(emit);
        return;
    }
#endif
    sweep.run(emit);
}

}  // namespace

void setVectorSweep(bool allowed) { vectorSweepAllowed.store(allowed, std::memory_order_relaxed); }

struct CEP::ImportedArrays {
    std::unique_ptr<BufferView> sourceView;
    std::vector<std::unique_ptr<BufferView>> conditionViews;
    const std::uint64_t* source = nullptr;
    std::vector<Window> conditions;
    // Whether each of the first tuple_size_ conditions holds ascending positions.
    std::vector<char> ascending;
};

CEP::CEP(std::vector<std::uint32_t> max_gaps)
    : max_gaps_(std::move(max_gaps)),
      tuple_size_(static_cast<std::uint32_t>(max_gaps_.size()) + 1u) {}

template <typename Emit>
void CEP::extendTuple(const Window* windows, std::size_t steps, std::size_t step,
                      std::uint64_t* tuple, Emit& emit) const {
    const std::uint64_t previous = tuple[step - 1];
    const std::uint64_t last = previous + static_cast<std::uint64_t>(max_gaps_[step - 1]);
    const Window& window = windows[step];
    const bool lastStep = step + 1 == steps;
    if (window.ascending) {
        // The accepted positions are one run of the window.
        const std::uint64_t* positions = window.begin;
        const std::size_t size = window.size();
        const auto limit = static_cast<std::size_t>(window.limit - window.begin);
        std::size_t lo = 0;
        if (size > 32) {
            lo = static_cast<std::size_t>(std::lower_bound(positions, window.end, previous) -
                                          positions);
        } else {
            lo = firstFailing(0, size, limit,
                              [=](std::size_t x) { return positions[x] < previous; });
        }
        const std::size_t hi =
            firstFailing(lo, size, limit, [=](std::size_t x) { return positions[x] <= last; });
        if (lastStep) {
            emit.run(tuple, steps, positions + lo, positions + hi, window.limit);
            return;
        }
        for (std::size_t x = lo; x < hi; ++x) {
            tuple[step] = positions[x];
            extendTuple(windows, steps, step + 1, tuple, emit);
        }
        return;
    }
    // Every entry is read again for each partial tuple that reaches this step.
    emit.spend(window.size());
    for (const std::uint64_t* c = window.begin; c != window.end; ++c) {
        if (*c < previous || *c > last) continue;
        tuple[step] = *c;
        if (lastStep) {
            emit(tuple, steps);
        } else {
            extendTuple(windows, steps, step + 1, tuple, emit);
        }
    }
}

void CEP::findTuples(const std::vector<Positions>& windows, std::vector<Positions>& tuples) const {
    const std::size_t steps = windows.size();
    std::vector<Window> ranges(steps);
    for (std::size_t k = 0; k < steps; ++k) {
        const std::uint64_t* end = windows[k].data() + windows[k].size();
        ranges[k] = Window{windows[k].data(), end, false, end};
    }
    ranges[0].end = ranges[0].begin + 1;  // only the first element of list 0 starts tuples
    std::vector<Positions> columns(steps);
    ColumnsEmit kept{columns};
    PolledEmit<ColumnsEmit> emit{kept};
    Positions tuple(steps);
    tuple[0] = windows[0][0];
    extendTuple(ranges.data(), steps, 1, tuple.data(), emit);
    const std::size_t found = columns[0].size();
    for (std::size_t t = 0; t < found; ++t) {
        Positions row(steps);
        for (std::size_t k = 0; k < steps; ++k) row[k] = columns[k][t];
        tuples.push_back(std::move(row));
    }
}

void CEP::sparseFind(const std::uint64_t* source, const std::vector<Positions>& conditions,
                     std::vector<Positions>& columns) const {
    std::vector<Window> lists(tuple_size_);
    for (std::size_t k = 0; k < lists.size(); ++k) {
        const std::uint64_t* end = conditions[k].data() + conditions[k].size();
        lists[k] = Window{conditions[k].data(), end, false, end};
    }
    sparseFind(source, lists.data(), columns);
}

void CEP::sparseFind(const std::uint64_t* source, const Window* conditions,
                     std::vector<Positions>& columns) const {
    ColumnsEmit emit{columns};
    sweep(source, conditions, emit);
}

template <typename Emit>
void CEP::sweep(const std::uint64_t* source, const Window* conditions, Emit& emit,
                const char* ascendingKnown) const {
    const std::size_t steps = tuple_size_;
    std::vector<std::size_t> cursors(steps, 0);
    std::vector<Window> windows(steps);
    Positions tuple(steps);
    const Window starts = conditions[0];
    std::vector<char> ascending(steps, 0);
    for (std::size_t k = 1; k < steps; ++k) {
        const bool sorted = ascendingKnown != nullptr
                                ? ascendingKnown[k] != 0
                                : std::is_sorted(conditions[k].begin, conditions[k].end);
        ascending[k] = sorted ? 1 : 0;
    }

    PolledEmit<Emit> polled{emit};
    if (std::all_of(ascending.begin() + 1, ascending.end(), [](char a) { return a != 0; })) {
        switch (steps) {
            case 2:
                runAscending<2>(source, conditions, max_gaps_.data(), polled);
                return;
            case 3:
                runAscending<3>(source, conditions, max_gaps_.data(), polled);
                return;
            case 4:
                runAscending<4>(source, conditions, max_gaps_.data(), polled);
                return;
            default:
                break;
        }
    }
    for (; cursors[0] < starts.size(); ++cursors[0]) {
        for (std::size_t k = 1; k < steps; ++k) {
            if (cursors[k] == conditions[k].size()) return;
        }
        // The start, and every list entry its edges and windows pass over.
        std::size_t read = 1;
        const std::uint64_t* start = starts.begin + cursors[0];
        windows[0] = Window{start, start + 1, false, start + 1};
        std::uint64_t lower = source[*start];
        std::uint64_t upper = upperEdge(lower, max_gaps_[0]);
        bool found = true;
        for (std::size_t k = 1; k < steps; ++k) {
            const std::uint64_t* list = conditions[k].begin;
            const std::size_t length = conditions[k].size();
            const std::size_t edge = firstFailing(
                cursors[k], length, length, [=](std::size_t x) { return source[list[x]] < lower; });
            read += edge - cursors[k];
            cursors[k] = edge;
            if (edge == length) {
                found = false;
                break;
            }
            const std::uint64_t edgeKey = source[list[edge]];
            lower = edgeKey;
            if (!found || edgeKey > upper) {
                // Nothing to find for this start; the later steps still move their edges.
                found = false;
                continue;
            }
            const std::uint64_t top = upper;
            const std::size_t end = firstFailing(
                edge + 1, length, length, [=](std::size_t x) { return source[list[x]] <= top; });
            read += end - edge;
            windows[k] = Window{list + edge, list + end, ascending[k] != 0, list + length};
            if (k + 1 < steps) upper = upperEdge(source[list[end - 1]], max_gaps_[k]);
        }
        polled.spend(read);
        if (found) {
            tuple[0] = *start;
            extendTuple(windows.data(), steps, 1, tuple.data(), polled);
        }
    }
}

CEP::ImportedArrays CEP::importArrays(const std::vector<std::uint64_t>& arrowArrayPtrs,
                                      const std::vector<std::uint64_t>& arrowSchemaPtrs) const {
    check(!arrowArrayPtrs.empty(), messages::kNoSource);
    check(arrowSchemaPtrs.size() >= arrowArrayPtrs.size(), messages::kSchemaPerArray);
    check(tuple_size_ >= 2, messages::kNoBound);
    check(arrowArrayPtrs.size() - 1 >= tuple_size_, messages::kConditionPerStep);

    check(arrowSchemaPtrs[0] != 0, messages::kSchemaAddress);
    const auto* sourceSchema = reinterpret_cast<const ArrowSchema*>(arrowSchemaPtrs[0]);
    const char* format = sourceSchema->format;
    check(format != nullptr, messages::kNullFormat);
    // A released schema's format string may already be freed by its producer: it is not read.
    check(sourceSchema->release != nullptr, messages::kSchemaReleased);
    check(format[0] == 'L', messages::kSourceFormat);

    ImportedArrays imported;
    imported.sourceView = bufferFromArrow(arrowArrayPtrs[0], arrowSchemaPtrs[0]);
    imported.source = static_cast<const std::uint64_t*>(imported.sourceView->data_);
    const auto sourceLength = static_cast<std::uint64_t>(imported.sourceView->length_);

    // Condition arrays are read in place: they stay the caller's and unchanged for the call.
    std::vector<std::unique_ptr<BufferView>>& views = imported.conditionViews;
    std::vector<Window>& conditions = imported.conditions;
    views.reserve(arrowArrayPtrs.size() - 1);
    conditions.reserve(arrowArrayPtrs.size() - 1);
    for (std::size_t i = 1; i < arrowArrayPtrs.size(); ++i) {
        views.push_back(bufferFromArrow(arrowArrayPtrs[i], arrowSchemaPtrs[i]));
        // Condition arrays are read as 64-bit words; any other element would be read past the
        // end of its buffer.
        const auto* positions = dynamic_cast<const UInt64BufferView*>(views.back().get());
        check(positions != nullptr, messages::kConditionFormat);
        const std::uint64_t* begin = positions->elements();
        const std::uint64_t* end = begin + positions->length_;
        conditions.push_back(Window{begin, end, false, end});
    }
    for (std::size_t i = 0; i < tuple_size_; ++i) {
        check(conditions[i].size() > 0, messages::kEmptyCondition);
        // Positions index the source array: one beyond it would read outside. The same pass
        // finds whether they ascend, which the sweep would otherwise read the list again for.
        bool inside = true;
        bool ascending = true;
        std::uint64_t previous = *conditions[i].begin;
        for (const std::uint64_t* p = conditions[i].begin; p != conditions[i].end; ++p) {
            inside &= *p < sourceLength;
            ascending &= previous <= *p;
            previous = *p;
        }
        check(inside, messages::kConditionPositions);
        imported.ascending.push_back(ascending ? 1 : 0);
    }

    return imported;
}

std::vector<Positions> CEP::do_arrow_batch(std::vector<std::uint64_t> arrowArrayPtrs,
                                           std::vector<std::uint64_t> arrowSchemaPtrs) const {
    Positions rows;
    std::size_t found = 0;
    searchArrowInto(std::move(arrowArrayPtrs), std::move(arrowSchemaPtrs), [&](std::size_t count) {
        found = count;
        rows.resize(tuple_size_ * count);
        return rows.data();
    });
    std::vector<Positions> columns(tuple_size_);
    for (std::size_t k = 0; k < columns.size(); ++k) {
        const auto first = static_cast<std::ptrdiff_t>(k * found);
        const auto last = static_cast<std::ptrdiff_t>((k + 1) * found);
        columns[k].assign(rows.begin() + first, rows.begin() + last);
    }
    return columns;
}

void CEP::searchArrowInto(std::vector<std::uint64_t> arrowArrayPtrs,
                          std::vector<std::uint64_t> arrowSchemaPtrs,
                          const std::function<std::uint64_t*(std::size_t)>& allocate) const {
    const ImportedArrays imported = importArrays(arrowArrayPtrs, arrowSchemaPtrs);
    // Every position found is below the source's length.
    if (static_cast<std::uint64_t>(imported.sourceView->length_) <= (std::uint64_t{1} << 32)) {
        searchIntoBlocks<std::uint32_t>(imported, allocate);
    } else {
        searchIntoBlocks<std::uint64_t>(imported, allocate);
    }
}

std::uint64_t CEP::countArrow(std::vector<std::uint64_t> arrowArrayPtrs,
                              std::vector<std::uint64_t> arrowSchemaPtrs,
                              std::uint64_t stopAbove) const {
    const ImportedArrays imported = importArrays(arrowArrayPtrs, arrowSchemaPtrs);
    CountEmit emit{stopAbove};
    try {
        sweep(imported.source, imported.conditions.data(), emit, imported.ascending.data());
    } catch (const EnoughTuples&) {
    }
    return emit.count;
}

void CEP::searchArrowFirst(std::vector<std::uint64_t> arrowArrayPtrs,
                           std::vector<std::uint64_t> arrowSchemaPtrs, std::uint64_t limit,
                           const std::function<std::uint64_t*(std::size_t)>& allocate) const {
    const ImportedArrays imported = importArrays(arrowArrayPtrs, arrowSchemaPtrs);
    std::vector<Positions> columns(tuple_size_);
    if (limit > 0) {
        FirstEmit emit{ColumnsEmit{columns}, limit};
        try {
            sweep(imported.source, imported.conditions.data(), emit, imported.ascending.data());
        } catch (const EnoughTuples&) {
        }
    }
    const std::size_t count = columns[0].size();
    std::uint64_t* rows = allocate(count);
    for (std::size_t k = 0; k < columns.size(); ++k) {
        std::copy(columns[k].begin(), columns[k].end(), rows + k * count);
    }
}

template <typename Word>
void CEP::searchIntoBlocks(const ImportedArrays& imported,
                           const std::function<std::uint64_t*(std::size_t)>& allocate) const {
    std::vector<BlockColumn<Word>> columns(tuple_size_);
    BlockEmit<Word> emit{columns};
    sweep(imported.source, imported.conditions.data(), emit, imported.ascending.data());
    const std::size_t count = columns[0].size();
    std::uint64_t* rows = allocate(count);
    for (std::size_t k = 0; k < columns.size(); ++k) columns[k].moveTo(rows + k * count);
}

}  // namespace vadar
