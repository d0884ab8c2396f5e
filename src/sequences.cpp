#include "sequences.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

#include "workers.h"

namespace vadar {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The largest key within `bound` of `key`; near the top of the key range it stops at the
// largest key instead of wrapping round.
std::uint64_t reachOf(std::uint64_t key, std::uint64_t bound) {
    return key > kMax - bound ? kMax : key + bound;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b, bool& overflow) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        overflow = true;
        return kMax;
    }
    return sum;
}

// Cuts [0, prefix.size() - 1) into `slices` contiguous runs of about equal weight, where
// prefix[i] is the weight before element i; returns slices + 1 edges.
std::vector<std::size_t> balancedCuts(const std::vector<std::uint64_t>& prefix,
                                      std::size_t slices) {
    const std::size_t count = prefix.size() - 1;
    const unsigned __int128 total = prefix.back();
    std::vector<std::size_t> cuts(slices + 1, count);
    cuts[0] = 0;
    for (std::size_t s = 1; s < slices; ++s) {
        const auto target = static_cast<std::uint64_t>(total * s / slices);
        const auto at = static_cast<std::size_t>(
            std::lower_bound(prefix.begin(), prefix.end() - 1, target) - prefix.begin());
        cuts[s] = std::max(cuts[s - 1], at);
    }
    return cuts;
}

// Runs body(begin, end) for every run between consecutive cuts, each run on a thread of its own.
template <typename Body>
void forEachCut(const std::vector<std::size_t>& cuts, const Body& body) {
    const std::size_t runs = cuts.size() - 1;
    forEachSlice(runs, runs, [&](std::size_t first, std::size_t last, std::size_t) {
        for (std::size_t run = first; run < last; ++run) body(cuts[run], cuts[run + 1]);
    });
}

// A row that satisfies at least one step.
struct Candidate {
    std::uint64_t key;
    std::uint64_t row;
    std::uint64_t steps;  // bit k: the row satisfies step k
};

bool keyRowLess(const Candidate& a, const Candidate& b) {
    return a.key != b.key ? a.key < b.key : a.row < b.row;
}

// The rows of a search in (partition, key, row) order, with per step the list of positions (in
// that order) whose row satisfies the step, and for each entry the number of ways to complete
// a tuple from it when only the step bounds apply.
class SequenceIndex {
public:
    explicit SequenceIndex(const SequenceInput& input)
        : in_(input), steps_(input.steps.size()) {
        group(gatherCandidates());
        buildLists();
        countCompletions();
        orderStarts();
    }

    SequenceCount count() const { return {offsets_.back(), overflow_}; }

    // Writes the first `wanted` tuples into `out` (steps rows of `wanted` positions).
    void fill(std::uint64_t* out, std::size_t wanted) const;

private:
    std::vector<Candidate> gatherCandidates() const;
    void group(std::vector<Candidate> candidates);
    void sortPartitions(std::vector<Candidate>& candidates);
    void buildLists();
    void countCompletions();
    void countStep(std::size_t step, std::size_t firstPartition, std::size_t endPartition,
                   bool& overflow);
    void orderStarts();
    // Tuples from start entry x when the total bound narrows them.
    std::uint64_t countBounded(std::size_t step, std::size_t entry, std::uint64_t reach,
                               bool& overflow) const;
    bool totalBinds() const;
    std::size_t partitionOf(std::size_t position) const {
        return static_cast<std::size_t>(
                   std::upper_bound(partStart_.begin(), partStart_.end(), position) -
                   partStart_.begin()) - 1;
    }

    class Writer;
    // Writes `quota` of the `count` tuples of start entry x at column `at`.
    void writeStart(std::size_t entry, std::size_t count, std::uint64_t* out, std::size_t stride,
                    std::size_t at, std::size_t quota) const;

    const SequenceInput& in_;
    std::size_t steps_;
    std::vector<std::uint64_t> keys_;  // by position
    std::vector<std::uint64_t> rows_;  // by position
    std::vector<std::uint64_t> stepBits_;  // by position; released once the lists are built
    std::vector<std::size_t> partStart_;  // partitions + 1 edges in positions
    std::vector<char> rowOrdered_;  // per partition: keys never fall in row order
    std::vector<std::vector<std::size_t>> lists_;  // per step: positions
    std::vector<std::vector<std::size_t>> listStart_;  // per step: partitions + 1 edges
    std::vector<std::vector<std::size_t>> lo_, hi_;  // per step < last: window in next list
    std::vector<std::vector<std::uint64_t>> completions_;  // per step: tuples from each entry
    std::vector<std::size_t> startOfRank_;  // entries of list 0 in row order
    std::vector<std::uint64_t> offsets_;  // per rank: the first tuple of that start
    bool overflow_ = false;
};

std::vector<Candidate> SequenceIndex::gatherCandidates() const {
    std::size_t count = 0;
    for (std::size_t row = 0; row < in_.rows; ++row) {
        bool any = false;
        for (std::size_t k = 0; k < steps_; ++k) any |= in_.steps[k][row] != 0;
        count += any ? 1 : 0;
    }
    std::vector<Candidate> candidates;
    candidates.reserve(count);
    for (std::size_t row = 0; row < in_.rows; ++row) {
        std::uint64_t bits = 0;
        for (std::size_t k = 0; k < steps_; ++k) {
            bits |= static_cast<std::uint64_t>(in_.steps[k][row] != 0) << k;
        }
        if (bits != 0) candidates.push_back({in_.keys[row], row, bits});
    }
    return candidates;
}

void SequenceIndex::group(std::vector<Candidate> candidates) {
    const std::size_t n = candidates.size();
    partStart_ = {0};
    if (in_.partitions == nullptr) {
        partStart_.push_back(n);
    } else if (n > 0) {
        std::uint64_t low = kMax;
        std::uint64_t high = 0;
        for (const Candidate& c : candidates) {
            low = std::min(low, in_.partitions[c.row]);
            high = std::max(high, in_.partitions[c.row]);
        }
        std::vector<Candidate> grouped(n);
        if (high - low < 2 * static_cast<std::uint64_t>(n) + 1024) {
            // Few distinct values possible: a counting sort, which keeps row order in a group.
            std::vector<std::size_t> next(static_cast<std::size_t>(high - low) + 2, 0);
            for (const Candidate& c : candidates) ++next[in_.partitions[c.row] - low + 1];
            std::partial_sum(next.begin(), next.end(), next.begin());
            for (std::size_t b = 1; b + 1 < next.size(); ++b) {
                if (next[b] != next[b - 1] && next[b] != n) partStart_.push_back(next[b]);
            }
            for (const Candidate& c : candidates) grouped[next[in_.partitions[c.row] - low]++] = c;
        } else {
            std::vector<std::pair<std::uint64_t, std::size_t>> byValue(n);
            for (std::size_t i = 0; i < n; ++i) byValue[i] = {in_.partitions[candidates[i].row], i};
            std::sort(byValue.begin(), byValue.end());
            for (std::size_t i = 0; i < n; ++i) {
                grouped[i] = candidates[byValue[i].second];
                if (i > 0 && byValue[i].first != byValue[i - 1].first) partStart_.push_back(i);
            }
        }
        candidates.swap(grouped);
        partStart_.push_back(n);
    } else {
        partStart_.push_back(0);
    }
    sortPartitions(candidates);
    keys_.resize(n);
    rows_.resize(n);
    stepBits_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        keys_[i] = candidates[i].key;
        rows_[i] = candidates[i].row;
        stepBits_[i] = candidates[i].steps;
    }
}

// Within a partition rows arrive in row order; a partition whose keys ever fall is sorted by
// (key, row), and its tuples will need sorting back into row order.
void SequenceIndex::sortPartitions(std::vector<Candidate>& candidates) {
    const std::size_t partitions = partStart_.size() - 1;
    rowOrdered_.assign(partitions, 1);
    std::vector<std::uint64_t> weight(partStart_.begin(), partStart_.end());
    forEachCut(balancedCuts(weight, std::min(in_.threads, std::max<std::size_t>(partitions, 1))),
               [&](std::size_t first, std::size_t last) {
                   for (std::size_t p = first; p < last; ++p) {
                       Candidate* begin = candidates.data() + partStart_[p];
                       Candidate* end = candidates.data() + partStart_[p + 1];
                       const bool ordered =
                           std::is_sorted(begin, end, [](const Candidate& a, const Candidate& b) {
                               return a.key < b.key;
                           });
                       if (!ordered) {
                           rowOrdered_[p] = 0;
                           std::sort(begin, end, keyRowLess);
                       }
                   }
               });
}

void SequenceIndex::buildLists() {
    const std::size_t partitions = partStart_.size() - 1;
    lists_.assign(steps_, {});
    listStart_.assign(steps_, std::vector<std::size_t>(partitions + 1, 0));
    for (std::size_t k = 0; k < steps_; ++k) {
        std::vector<std::size_t>& list = lists_[k];
        const std::uint64_t bit = std::uint64_t{1} << k;
        for (std::size_t p = 0; p < partitions; ++p) {
            listStart_[k][p] = list.size();
            for (std::size_t i = partStart_[p]; i < partStart_[p + 1]; ++i) {
                if (stepBits_[i] & bit) list.push_back(i);
            }
        }
        listStart_[k][partitions] = list.size();
    }
    std::vector<std::uint64_t>().swap(stepBits_);
}

void SequenceIndex::countCompletions() {
    const std::size_t partitions = partStart_.size() - 1;
    completions_.assign(steps_, {});
    lo_.assign(steps_, {});
    hi_.assign(steps_, {});
    completions_[steps_ - 1].assign(lists_[steps_ - 1].size(), 1);
    for (std::size_t k = 0; k + 1 < steps_; ++k) {
        completions_[k].resize(lists_[k].size());
        lo_[k].resize(lists_[k].size());
        hi_[k].resize(lists_[k].size());
    }
    std::vector<std::uint64_t> weight(partStart_.begin(), partStart_.end());
    const std::vector<std::size_t> cuts =
        balancedCuts(weight, std::min(in_.threads, std::max<std::size_t>(partitions, 1)));
    std::vector<char> overflows(cuts.size(), 0);
    forEachCut(cuts, [&](std::size_t first, std::size_t last) {
        bool overflow = false;
        for (std::size_t k = steps_ - 1; k-- > 0;) countStep(k, first, last, overflow);
        if (overflow) {
            const std::size_t run = static_cast<std::size_t>(
                std::lower_bound(cuts.begin(), cuts.end(), first) - cuts.begin());
            overflows[run] = 1;
        }
    });
    for (char o : overflows) overflow_ |= o != 0;
}

// The windows of step k's entries in list k + 1 and the completions through them, partition by
// partition. Both window edges only move forward as the entries do, so one pass finds them all.
void SequenceIndex::countStep(std::size_t k, std::size_t firstPartition, std::size_t endPartition,
                              bool& overflow) {
    const std::vector<std::size_t>& list = lists_[k];
    const std::vector<std::size_t>& next = lists_[k + 1];
    const std::vector<std::uint64_t>& nextCompletions = completions_[k + 1];
    const std::uint64_t bound = in_.within[k];
    for (std::size_t p = firstPartition; p < endPartition; ++p) {
        std::size_t lo = listStart_[k + 1][p];
        std::size_t hi = lo;
        const std::size_t end = listStart_[k + 1][p + 1];
        unsigned __int128 sum = 0;
        for (std::size_t x = listStart_[k][p]; x < listStart_[k][p + 1]; ++x) {
            const std::size_t position = list[x];
            const std::uint64_t reach = reachOf(keys_[position], bound);
            while (hi < end && keys_[next[hi]] <= reach) sum += nextCompletions[hi++];
            while (lo < hi && next[lo] <= position) sum -= nextCompletions[lo++];
            lo_[k][x] = lo;
            hi_[k][x] = hi;
            if (sum > kMax) overflow = true;
            completions_[k][x] = sum > kMax ? kMax : static_cast<std::uint64_t>(sum);
        }
    }
}

bool SequenceIndex::totalBinds() const {
    bool overflow = false;
    std::uint64_t span = 0;
    for (std::uint64_t bound : in_.within) span = saturatingAdd(span, bound, overflow);
    return in_.totalWithin < span;
}

std::uint64_t SequenceIndex::countBounded(std::size_t k, std::size_t x, std::uint64_t reach,
                                          bool& overflow) const {
    if (k + 1 == steps_) return 1;
    const std::vector<std::size_t>& next = lists_[k + 1];
    std::uint64_t total = 0;
    for (std::size_t y = lo_[k][x]; y < hi_[k][x] && keys_[next[y]] <= reach; ++y) {
        if (completions_[k + 1][y] == 0) continue;
        total = saturatingAdd(total, countBounded(k + 1, y, reach, overflow), overflow);
    }
    return total;
}

// Starts in row order and the first tuple of each: the output comes start by start.
void SequenceIndex::orderStarts() {
    const std::vector<std::size_t>& starts = lists_[0];
    const std::size_t count = starts.size();
    std::vector<std::uint64_t> perStart(completions_[0]);
    if (totalBinds()) {
        std::vector<std::uint64_t> weight(count + 1);
        std::iota(weight.begin(), weight.end(), 0);
        const std::vector<std::size_t> cuts =
            balancedCuts(weight, std::min(in_.threads, std::max<std::size_t>(count, 1)));
        std::vector<char> overflows(cuts.size(), 0);
        forEachCut(cuts, [&](std::size_t first, std::size_t last) {
            bool overflow = false;
            for (std::size_t x = first; x < last; ++x) {
                if (perStart[x] == 0) continue;
                const std::uint64_t reach = reachOf(keys_[starts[x]], in_.totalWithin);
                perStart[x] = countBounded(0, x, reach, overflow);
            }
            if (overflow) overflows[static_cast<std::size_t>(
                std::lower_bound(cuts.begin(), cuts.end(), first) - cuts.begin())] = 1;
        });
        for (char o : overflows) overflow_ |= o != 0;
    }
    startOfRank_.resize(count);
    const bool rowOrder = partStart_.size() == 2 && rowOrdered_[0];
    if (rowOrder) {
        std::iota(startOfRank_.begin(), startOfRank_.end(), std::size_t{0});
    } else {
        // A start's rank is the number of starts on earlier rows: read off a bitmap of the
        // rows, which costs a pass over it instead of a sort of the starts.
        std::vector<std::uint64_t> bits((in_.rows + 63) / 64, 0);
        for (std::size_t x = 0; x < count; ++x) {
            const std::uint64_t row = rows_[starts[x]];
            bits[row >> 6] |= std::uint64_t{1} << (row & 63);
        }
        std::vector<std::size_t> before(bits.size());
        std::size_t running = 0;
        for (std::size_t w = 0; w < bits.size(); ++w) {
            before[w] = running;
            running += static_cast<std::size_t>(__builtin_popcountll(bits[w]));
        }
        for (std::size_t x = 0; x < count; ++x) {
            const std::uint64_t row = rows_[starts[x]];
            const std::uint64_t below = bits[row >> 6] & ((std::uint64_t{1} << (row & 63)) - 1);
            startOfRank_[before[row >> 6] + static_cast<std::size_t>(__builtin_popcountll(below))] =
                x;
        }
    }
    offsets_.assign(count + 1, 0);
    for (std::size_t r = 0; r < count; ++r) {
        offsets_[r + 1] = saturatingAdd(offsets_[r], perStart[startOfRank_[r]], overflow_);
    }
}

// Writes the tuples of one start, depth first; `quota` tuples at most.
class SequenceIndex::Writer {
public:
    Writer(const SequenceIndex& index, std::uint64_t* out, std::size_t stride, std::size_t at,
           std::size_t quota, std::uint64_t reach)
        : index_(index), out_(out), stride_(stride), at_(at), end_(at + quota), reach_(reach),
          tuple_(index.steps_) {}

    void walk(std::size_t k, std::size_t x) {
        const SequenceIndex& s = index_;
        tuple_[k] = s.rows_[s.lists_[k][x]];
        if (k + 1 == s.steps_) {
            write();
            return;
        }
        const std::vector<std::size_t>& next = s.lists_[k + 1];
        const std::vector<std::uint64_t>& completions = s.completions_[k + 1];
        for (std::size_t y = s.lo_[k][x]; y < s.hi_[k][x] && at_ < end_; ++y) {
            if (s.keys_[next[y]] > reach_) break;
            if (completions[y] != 0) walk(k + 1, y);
        }
    }

private:
    void write() {
        for (std::size_t k = 0; k < tuple_.size(); ++k) out_[k * stride_ + at_] = tuple_[k];
        ++at_;
    }

    const SequenceIndex& index_;
    std::uint64_t* out_;
    std::size_t stride_;
    std::size_t at_;
    std::size_t end_;
    std::uint64_t reach_;
    std::vector<std::uint64_t> tuple_;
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

void SequenceIndex::writeStart(std::size_t x, std::size_t count, std::uint64_t* out,
                               std::size_t stride, std::size_t at, std::size_t quota) const {
    const std::size_t position = lists_[0][x];
    const std::uint64_t reach = reachOf(keys_[position], in_.totalWithin);
    if (rowOrdered_[partitionOf(position)]) {
        Writer(*this, out, stride, at, quota, reach).walk(0, x);
        return;
    }
    // Depth first runs in key order here: all tuples of the start are written, then sorted.
    if (count == quota) {
        Writer(*this, out, stride, at, quota, reach).walk(0, x);
        sortTuples(out + at, stride, steps_, count);
        return;
    }
    std::vector<std::uint64_t> scratch(count * steps_);
    Writer(*this, scratch.data(), count, 0, count, reach).walk(0, x);
    sortTuples(scratch.data(), count, steps_, count);
    for (std::size_t k = 0; k < steps_; ++k) {
        std::copy(scratch.begin() + static_cast<std::ptrdiff_t>(k * count),
                  scratch.begin() + static_cast<std::ptrdiff_t>(k * count + quota),
                  out + k * stride + at);
    }
}

void SequenceIndex::fill(std::uint64_t* out, std::size_t wanted) const {
    // Starts whose tuples begin before `wanted`, cut into runs of about equal output.
    const std::size_t starts = static_cast<std::size_t>(
        std::lower_bound(offsets_.begin(), offsets_.end() - 1, wanted) - offsets_.begin());
    std::vector<std::uint64_t> prefix(offsets_.begin(), offsets_.begin() + starts + 1);
    for (std::uint64_t& p : prefix) p = std::min<std::uint64_t>(p, wanted);
    const std::vector<std::size_t> cuts =
        balancedCuts(prefix, std::min(in_.threads, std::max<std::size_t>(starts, 1)));
    forEachCut(cuts, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            const auto at = static_cast<std::size_t>(offsets_[r]);
            const std::size_t quota =
                static_cast<std::size_t>(std::min<std::uint64_t>(offsets_[r + 1], wanted)) - at;
            const auto count = static_cast<std::size_t>(offsets_[r + 1] - offsets_[r]);
            if (quota > 0) writeStart(startOfRank_[r], count, out, wanted, at, quota);
        }
    });
}

}  // namespace

SequenceCount countSequences(const SequenceInput& input) {
    if (input.steps.empty()) return {};
    return SequenceIndex(input).count();
}

SequenceCount findSequences(const SequenceInput& input, std::uint64_t limit,
                            std::uint64_t maxTuples,
                            const std::function<std::uint64_t*(std::size_t)>& allocate) {
    if (input.steps.empty()) return {};
    const SequenceIndex index(input);
    const SequenceCount found = index.count();
    if (found.overflow) return found;
    const std::uint64_t wanted = std::min(found.tuples, limit);
    if (wanted > maxTuples) return found;
    std::uint64_t* out = allocate(static_cast<std::size_t>(wanted));
    index.fill(out, static_cast<std::size_t>(wanted));
    return found;
}

}  // namespace vadar
