#include "tdigest.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <limits>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "bridge.h"
#include "centroid_means.h"
#include "interrupt.h"
#include "messages.h"
#include "sort.h"
#include "workers.h"

namespace vadar {

namespace {

constexpr double kLargest = std::numeric_limits<double>::max();

void checkDigest(bool condition, const CheckText& text) {
    check<std::runtime_error>(condition, text);
}

void checkReadable(const BufferView* view) {
    check(view != nullptr, messages::kBooleanArray);
}

}  // namespace

double Lerp(double a, double b, double t) {
    double r = b - a;
    r = r * t;
    // Ends at opposite sides of the double range overflow the difference; the point between
    // them does not.
    if (!std::isfinite(r) && std::isfinite(a) && std::isfinite(b)) {
        return TDigest::TDigestImpl::shiftedMean(a, b, t);
    }
    return r + a;
}

// ---------------------------------------------------------------------------------------------
// Core

TDigest::TDigestImpl::TDigestImpl(std::uint32_t delta)
    : delta_(std::max<std::uint32_t>(delta, 10)),
      limits_(delta_),
      min_(kLargest),
      max_(-kLargest) {
    centroids_[0].reserve(delta_);
    centroids_[1].reserve(delta_);
    Reset();
}

TDigest::TDigestImpl::TDigestImpl(DigestState& state)
    : delta_(state.delta),
      limits_(delta_),
      total_weight_(state.total_weight),
      min_(state.min),
      max_(state.max),
      negative_infinities_(state.negative_infinities),
      positive_infinities_(state.positive_infinities) {
    // The merge's target grows at the first merge: a digest read from bytes may never merge.
    centroids_[0] = std::move(state.centroids);
}

// from + (to - from) * share with halves of the ends, whose difference never overflows; the
// step is added in two halves, each between the ends.
double TDigest::TDigestImpl::shiftedMean(double from, double to, double share) {
    double half = to * 0.5 - from * 0.5;
    half = half * share;
    return (from + half) + half;
}

void TDigest::TDigestImpl::Reset() {
    negative_infinities_ = 0;
    positive_infinities_ = 0;
    merge_total_weight_ = 0.0;
    weight_so_far_ = 0.0;
    setExactLimit(-1.0);
    merge_target_ = nullptr;
    total_weight_ = 0.0;
    min_ = kLargest;
    max_ = -kLargest;
    centroids_[0].clear();
    centroids_[1].clear();
    current_ = 0;
}

void TDigest::TDigestImpl::BeginMerge(double totalWeight) {
    merge_total_weight_ = totalWeight;
    merge_margin_ = ScaleLimits::margin(totalWeight);
    merge_target_ = &centroids_[1 - current_];
    merge_target_->clear();
    weight_so_far_ = 0.0;
    setExactLimit(-1.0);
}

void TDigest::TDigestImpl::setExactLimit(double limit) {
    limit_low_ = limit;
    limit_high_ = limit;
    limit_estimated_ = false;
}

void TDigest::TDigestImpl::resolveLimit() {
    if (limit_estimated_) setExactLimit(limits_.exact(limit_from_, merge_total_weight_));
}

bool TDigest::TDigestImpl::withinExactLimit(double reach) {
    resolveLimit();
    return reach <= limit_low_;
}

double TDigest::TDigestImpl::limitFloor() {
    const double low = std::floor(limit_low_);
    if (!limit_estimated_ || low == std::floor(limit_high_)) return low;
    resolveLimit();
    return std::floor(limit_low_);
}

// The new limit is the candidate one unit of the scale function further, or the total where
// that does not pass the current limit (near the top end, where the scale function turns).
// Decided on the estimate's band where the band lies wholly on one side of the current limit.
void TDigest::TDigestImpl::startLimit(double weightSoFar) {
    const double total = merge_total_weight_;
    const double estimate = limits_.estimate(weightSoFar, total);
    const double low = estimate - merge_margin_;
    const double high = estimate + merge_margin_;
    if (limit_low_ >= high) {
        setExactLimit(total);
    } else if (limit_high_ < low) {
        limit_low_ = low;
        limit_high_ = high;
        limit_from_ = weightSoFar;
        limit_estimated_ = true;
    } else {
        // A NaN estimate or margin lands here too.
        resolveLimit();
        const double candidate = limits_.exact(weightSoFar, total);
        // A NaN candidate fails the comparison and is kept.
        setExactLimit(limit_low_ >= candidate ? total : candidate);
    }
}

void TDigest::TDigestImpl::appendWithNewLimit(const Centroid& centroid, double weightSoFar) {
    startLimit(weightSoFar);
    merge_target_->push_back(centroid);
}

void TDigest::TDigestImpl::EndMerge() {
    merge_target_ = nullptr;
    merge_total_weight_ = 0.0;
    weight_so_far_ = 0.0;
    setExactLimit(-1.0);
    current_ = 1 - current_;
}

void TDigest::TDigestImpl::beginInputMerge(std::vector<double>& input) {
    const std::size_t n = input.size();
    total_weight_ = total_weight_ + static_cast<double>(n);
    sortNumbers(input.data(), n);  // the buffer holds finite values only
    if (input[0] < min_) min_ = input[0];
    if (input[n - 1] > max_) max_ = input[n - 1];
    BeginMerge(total_weight_);
}

void TDigest::TDigestImpl::endInputMerge(std::vector<double>& input) {
    EndMerge();
    input.clear();
}

namespace {

// Where one input merge stands: the sorted values and the centroids still to go.
struct InputMerge {
    const double* value;
    const double* valuesEnd;
    const Centroid* centroid;
    const Centroid* centroidsEnd;

    bool done() const { return value == valuesEnd && centroid == centroidsEnd; }
    // MergeInput's next step: a value equal to a centroid's mean goes first.
    void step(TDigest::TDigestImpl& impl) {
        if (value != valuesEnd && (centroid == centroidsEnd || !(*value > centroid->mean))) {
            impl.MergeCentroid(Centroid{*value++, 1.0});
        } else {
            impl.MergeCentroid(*centroid++);
        }
    }
};

}  // namespace

void TDigest::TDigestImpl::MergeInputs(TDigestImpl& first, std::vector<double>& firstInput,
                                       TDigestImpl& second, std::vector<double>& secondInput) {
    first.beginInputMerge(firstInput);
    second.beginInputMerge(secondInput);
    const std::vector<Centroid>& firstSource = first.centroids_[first.current_];
    const std::vector<Centroid>& secondSource = second.centroids_[second.current_];
    // Side by side, the item-by-item merges run each other's waits; a single digest's merge
    // goes by runs (mergeInputByRuns) instead.
    InputMerge one{firstInput.data(), firstInput.data() + firstInput.size(), firstSource.data(),
                   firstSource.data() + firstSource.size()};
    InputMerge two{secondInput.data(), secondInput.data() + secondInput.size(),
                   secondSource.data(), secondSource.data() + secondSource.size()};
    while (!one.done() && !two.done()) {
        one.step(first);
        two.step(second);
    }
    while (!one.done()) one.step(first);
    while (!two.done()) two.step(second);
    first.endInputMerge(firstInput);
    second.endInputMerge(secondInput);
}

namespace {

constexpr double kExactIntegers = 9007199254740992.0;  // 2^53: whole numbers below add exactly

// Scratch of mergeInputByRuns, per thread: digests of a bank merge concurrently.
struct RunMergeScratch {
    std::vector<Centroid> items;       // the merge's centroids and values, in merge order
    std::vector<std::uint32_t> starts; // where each new centroid starts among them

    void reserve(std::size_t count) {
        if (items.size() < count) {
            items.resize(count);
            starts.resize(count + 1);
        }
    }
};

}  // namespace

// The merge decides where a centroid starts from the weights alone: a value or centroid joins
// the last centroid while the weight so far plus its own stays within the limit. With whole
// weights below 2^53 every such sum is exact, so a run of unit values between two old centroids
// needs no step per value: floor(limit) - weight so far of them join, the next starts a
// centroid. The means then follow centroid by centroid, with the very operations, in the very
// order, that absorbing item by item performs.
bool TDigest::TDigestImpl::mergeInputByRuns(const std::vector<double>& input) {
    const std::vector<Centroid>& source = centroids_[current_];
    // A few items (the many small groups of a grouped call) merge faster one by one than
    // through the runs' scratch memory; very many (buffers of some hundred thousand values)
    // would leave each thread holding that much scratch for good.
    constexpr std::size_t kFewItems = 64;
    constexpr std::size_t kMostItems = std::size_t{1} << 16;
    const std::size_t items = input.size() + source.size();
    if (items < kFewItems || items > kMostItems) return false;
    double sum = static_cast<double>(input.size());
    for (const Centroid& centroid : source) {
        if (centroid.weight != std::floor(centroid.weight)) return false;
        sum = sum + centroid.weight;
    }
    const double total = merge_total_weight_;
    if (!(sum < kExactIntegers) || !(total < kExactIntegers)) return false;

    thread_local RunMergeScratch scratch;
    const std::size_t n = input.size();
    scratch.reserve(items);
    Centroid* merged = scratch.items.data();
    std::uint32_t* starts = scratch.starts.data();
    std::size_t placed = 0;
    std::size_t started = 0;
    double weightSoFar = 0.0;
    const auto startCentroid = [&](std::size_t at) {
        starts[started++] = static_cast<std::uint32_t>(at);
        startLimit(weightSoFar);
    };
    const auto placeValues = [&](const double* values, std::size_t count) {
        Centroid* out = merged + placed;
        for (std::size_t k = 0; k < count; ++k) out[k] = Centroid{values[k], 1.0};
        std::size_t k = 0;
        while (true) {
            const double room = limitFloor() - weightSoFar;  // NaN and below 1: none
            const std::size_t left = count - k;
            const std::size_t joining =
                room >= 1.0 ? (room < static_cast<double>(left) ? static_cast<std::size_t>(room)
                                                                 : left)
                            : 0;
            k += joining;
            weightSoFar = weightSoFar + static_cast<double>(joining);
            if (k == count) break;
            startCentroid(placed + k);
            weightSoFar = weightSoFar + 1.0;
            ++k;
        }
        placed += count;
    };

    const double* value = input.data();
    const double* valuesEnd = value + n;
    for (const Centroid& centroid : source) {
        // A value equal to a centroid's mean goes first.
        const double* runEnd = value;
        while (runEnd != valuesEnd && *runEnd <= centroid.mean) ++runEnd;
        placeValues(value, static_cast<std::size_t>(runEnd - value));
        value = runEnd;
        merged[placed] = centroid;
        if (!withinLimit(weightSoFar + centroid.weight)) startCentroid(placed);
        weightSoFar = weightSoFar + centroid.weight;
        ++placed;
    }
    placeValues(value, static_cast<std::size_t>(valuesEnd - value));
    starts[started] = static_cast<std::uint32_t>(placed);

    merge_target_->resize(started);
    meansOfRuns(merged, starts, started, merge_target_->data());
    return true;
}

void TDigest::TDigestImpl::MergeInput(std::vector<double>& input) {
    const std::size_t n = input.size();
    beginInputMerge(input);
    if (mergeInputByRuns(input)) {
        endInputMerge(input);
        return;
    }
    const std::vector<Centroid>& source = centroids_[current_];
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < n && j < source.size()) {
        // A value equal to a centroid's mean goes first.
        if (input[i] > source[j].mean) {
            MergeCentroid(source[j++]);
        } else {
            MergeCentroid(Centroid{input[i++], 1.0});
        }
    }
    for (; i < n; ++i) MergeCentroid(Centroid{input[i], 1.0});
    for (; j < source.size(); ++j) MergeCentroid(source[j]);
    endInputMerge(input);
}

double TDigest::TDigestImpl::Quantile(double q) const {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (q < 0 || q > 1) return nan;
    const bool noCentroids = centroids_[current_].empty();
    if (negative_infinities_ == 0 && positive_infinities_ == 0) {
        return noCentroids ? nan : quantileOfFinite(q * total_weight_);
    }
    // The infinities take the lowest and the highest ranks; the centroids answer the ranks
    // between them.
    const double infinite = std::numeric_limits<double>::infinity();
    const double below = static_cast<double>(negative_infinities_);
    const double above = static_cast<double>(positive_infinities_);
    const double rank = q * (below + total_weight_ + above);
    if (rank < below || (noCentroids && positive_infinities_ == 0)) return -infinite;
    if (rank > below + total_weight_ || noCentroids) return infinite;
    return quantileOfFinite(rank - below);
}

// The value at `x` (a rank between 0 and the total weight) among the centroids.
double TDigest::TDigestImpl::quantileOfFinite(double x) const {
    const std::vector<Centroid>& td = centroids_[current_];
    if (x <= 1.0) return min_;
    if (x >= total_weight_ - 1.0) return max_;

    std::size_t ci = 0;
    double weight_sum = 0.0;
    for (; ci < td.size(); ++ci) {
        weight_sum += td[ci].weight;
        if (weight_sum >= x) break;
    }
    checkDigest(ci < td.size(), messages::kQuantileWalk);

    const Centroid& c = td[ci];
    const double w = c.weight;
    const double half = w * 0.5;
    const double d = (x + half) - weight_sum;
    if (w == 1.0 && std::fabs(d) < 0.5) {
        return c.mean;
    }
    if (d > 0) {
        if (ci + 1 == td.size()) {
            checkDigest(weight_sum == total_weight_, messages::kWeightsAddUp);
            checkDigest(w > 2.0, messages::kEndCentroidWeight);
            return Lerp(c.mean, max_, d / half);
        }
        const Centroid& next = td[ci + 1];
        return Lerp(c.mean, next.mean, d / (0.5 * next.weight + half));
    }
    if (ci > 0) {
        const Centroid& previous = td[ci - 1];
        const double previousHalf = previous.weight * 0.5;
        return Lerp(previous.mean, c.mean, (d + (half + previousHalf)) / (0.5 * w + previousHalf));
    }
    checkDigest(w > 2.0, messages::kEndCentroidWeight);
    return Lerp(min_, c.mean, x / (0.5 * w));
}

double TDigest::TDigestImpl::Mean() const {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (negative_infinities_ > 0 || positive_infinities_ > 0) {
        if (negative_infinities_ > 0 && positive_infinities_ > 0) return nan;
        const double infinite = std::numeric_limits<double>::infinity();
        return negative_infinities_ > 0 ? -infinite : infinite;
    }
    double sum = 0.0;
    for (const Centroid& c : centroids_[current_]) {
        sum = sum + c.mean * c.weight;
    }
    if (total_weight_ == 0.0) return nan;
    if (!std::isfinite(sum)) {
        // Large means overflow the sum of products; their shares of the total do not.
        sum = 0.0;
        for (const Centroid& c : centroids_[current_]) {
            sum = sum + c.mean * (c.weight / total_weight_);
        }
        return sum;
    }
    return sum / total_weight_;
}

void TDigest::TDigestImpl::Dump() const {
    const std::vector<Centroid>& td = centroids_[current_];
    for (std::size_t i = 0; i < td.size(); ++i) {
        std::cerr << i << ": mean = " << td[i].mean << ", weight = " << td[i].weight << std::endl;
    }
    std::cerr << "min = " << min_ << ", max = " << max_ << std::endl;
}

namespace {

// A cursor over one source list in the k-way merge; the heap keeps the smallest next mean at
// the root, and the sift rules below fix the order of equal means across lists.
struct Cursor {
    double mean;  // next->mean, kept here so that sifting reads no centroid memory
    const Centroid* next;
    const Centroid* end;
};

// Puts `cursor` into the hole, moving down every parent whose next mean is strictly greater.
void siftUp(std::vector<Cursor>& heap, std::size_t hole, Cursor cursor) {
    while (hole > 0) {
        const std::size_t parent = (hole - 1) / 2;
        if (!(heap[parent].mean > cursor.mean)) break;
        heap[hole] = heap[parent];
        hole = parent;
    }
    heap[hole] = cursor;
}

void pushCursor(std::vector<Cursor>& heap, Cursor cursor) {
    heap.push_back(cursor);
    siftUp(heap, heap.size() - 1, cursor);
}

void popCursor(std::vector<Cursor>& heap) {
    const Cursor last = heap.back();
    heap.pop_back();
    if (heap.empty()) return;
    const std::size_t length = heap.size();
    std::size_t hole = 0;
    while (2 * hole + 2 < length) {
        const std::size_t right = 2 * hole + 2;
        const std::size_t left = right - 1;
        const std::size_t child = heap[right].mean > heap[left].mean ? left : right;
        heap[hole] = heap[child];
        hole = child;
    }
    if (2 * hole + 2 == length) {
        heap[hole] = heap[2 * hole + 1];
        hole = 2 * hole + 1;
    }
    siftUp(heap, hole, last);
}

// Counts stop at the largest 64-bit number: merging a digest into itself doubles them, and a
// wrapped count would lose every infinity it held.
std::uint64_t countSum(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

void TDigest::TDigestImpl::Merge(const std::vector<const TDigestImpl*>& others) {
    std::vector<Cursor> queue;
    queue.reserve(others.size() + 1);
    const std::vector<Centroid>& own = centroids_[current_];
    if (!own.empty()) queue.push_back(Cursor{own[0].mean, own.data(), own.data() + own.size()});
    for (const TDigestImpl* other : others) {
        negative_infinities_ = countSum(negative_infinities_, other->negative_infinities_);
        positive_infinities_ = countSum(positive_infinities_, other->positive_infinities_);
        const std::vector<Centroid>& list = other->centroids_[other->current_];
        if (list.empty()) continue;
        pushCursor(queue, Cursor{list[0].mean, list.data(), list.data() + list.size()});
        total_weight_ = total_weight_ + other->total_weight_;
        if (other->min_ < min_) min_ = other->min_;
        if (other->max_ > max_) max_ = other->max_;
    }
    BeginMerge(total_weight_);
    while (queue.size() >= 2) {
        Cursor root = queue.front();
        MergeCentroid(*root.next);
        popCursor(queue);
        if (++root.next != root.end) {
            root.mean = root.next->mean;
            pushCursor(queue, root);
        }
    }
    if (queue.size() == 1) {
        for (const Centroid* c = queue.front().next; c != queue.front().end; ++c) {
            MergeCentroid(*c);
        }
    }
    EndMerge();
}

// ---------------------------------------------------------------------------------------------
// Digest object

TDigest::TDigest(std::uint32_t delta, std::uint32_t buffer_size)
    : buffer_limit_(std::max<std::size_t>(buffer_size, 1)),
      impl_(std::make_unique<TDigestImpl>(delta)) {
    input_.reserve(buffer_size);
    Reset();
}

TDigest::TDigest(DigestState state)
    : input_(std::move(state.buffered)),
      buffer_limit_(state.buffer_limit),
      impl_(std::make_unique<TDigestImpl>(state)) {}

TDigest::TDigest(const TDigest& other, std::unique_ptr<TDigestImpl> impl)
    : input_(other.input_), buffer_limit_(other.buffer_limit_), impl_(std::move(impl)) {
    input_.reserve(buffer_limit_);
}

TDigest TDigest::clone() const { return TDigest(*this, std::make_unique<TDigestImpl>(*impl_)); }

TDigest::~TDigest() = default;
TDigest::TDigest(TDigest&& other) noexcept = default;
TDigest& TDigest::operator=(TDigest&& other) noexcept = default;

void TDigest::MergeInput() const {
    if (!input_.empty()) impl_->MergeInput(input_);
}

double TDigest::Quantile(double q) const {
    MergeInput();
    return impl_->Quantile(q);
}

double TDigest::Mean() const {
    MergeInput();
    return impl_->Mean();
}

void TDigest::Dump() const {
    MergeInput();
    impl_->Dump();
}

void TDigest::Reset() {
    input_.clear();
    impl_->Reset();
}

bool TDigest::is_empty() const {
    return input_.empty() && impl_->total_weight() == 0.0 && impl_->negative_infinities() == 0 &&
           impl_->positive_infinities() == 0;
}

void TDigest::AddValues(const double* values, std::size_t count) {
    addTypedView(DoubleBufferView(values, static_cast<std::int64_t>(count)), 0, count);
}

void TDigest::addSideBySide(TDigest& first, const double* firstValues, std::size_t firstCount,
                            TDigest& second, const double* secondValues,
                            std::size_t secondCount) {
    OneRun one(firstValues, firstCount);
    OneRun two(secondValues, secondCount);
    addRunsSideBySide(first, one, second, two);
}

void TDigest::mergeDue(TDigest& first, bool firstDue, TDigest& second, bool secondDue) {
    if (firstDue && secondDue) {
        TDigestImpl::MergeInputs(*first.impl_, first.input_, *second.impl_, second.input_);
    } else if (firstDue) {
        first.MergeInput();
    } else if (secondDue) {
        second.MergeInput();
    }
}

void TDigest::addNonFinite(double value) {
    if (!std::isnan(value)) impl_->countInfinity(value < 0);
}

void TDigest::Merge(const TDigest& other) {
    MergeInput();
    other.MergeInput();
    impl_->Merge({other.impl_.get()});
}

void TDigest::Merge(const std::vector<const TDigest*>& others) {
    MergeInput();
    std::vector<const TDigestImpl*> cores;
    cores.reserve(others.size());
    for (const TDigest* other : others) {
        other->MergeInput();
        cores.push_back(other->impl_.get());
    }
    impl_->Merge(cores);
}

void TDigest::Merge(const std::vector<TDigest>& others) {
    MergeInput();
    std::vector<const TDigestImpl*> cores;
    cores.reserve(others.size());
    for (const TDigest& other : others) {
        other.MergeInput();
        cores.push_back(other.impl_.get());
    }
    impl_->Merge(cores);
}

namespace {

// Views whose elements are integers: every value they give is finite.
template <typename View>
constexpr bool holdsIntegers() {
    if constexpr (std::is_same_v<View, BufferView> || std::is_same_v<View, HalfBufferView>) {
        return false;
    } else {
        return std::is_integral_v<typename View::element_type>;
    }
}

bool isFinite(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    constexpr std::uint64_t exponent = 0x7ff0000000000000;
    return (bits & exponent) != exponent;
}

// True when some value of [values, values + count) is NaN or infinite, in one branch-free
// pass two values at a time: v - v is +0.0 (no bit set) for every finite v and NaN otherwise.
bool anyNonFinite(const double* values, std::size_t count) {
    std::size_t i = 0;
    bool found = false;
#ifdef __SSE2__
    __m128d seen = _mm_setzero_pd();
    for (; i + 2 <= count; i += 2) {
        const __m128d pair = _mm_loadu_pd(values + i);
        seen = _mm_or_pd(seen, _mm_sub_pd(pair, pair));
    }
    found = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_castpd_si128(seen), _mm_setzero_si128())) !=
            0xFFFF;
#endif
    for (; i < count; ++i) found |= !isFinite(values[i]);
    return found;
}

}  // namespace

// The last `count` values of the buffer, just copied in: a NaN or an infinity among them is
// taken out and handed to addNonFinite, the others keep their order.
void TDigest::keepFiniteOfLast(std::size_t count) {
    double* out = input_.data() + (input_.size() - count);
    if (!anyNonFinite(out, count)) return;
    std::size_t kept = 0;
    for (std::size_t j = 0; j < count; ++j) {
        if (isFinite(out[j])) {
            out[kept++] = out[j];
        } else {
            addNonFinite(out[j]);
        }
    }
    input_.resize(input_.size() - count + kept);
}

// A run at a time, as addTypedView: copied in, then any NaN or infinity taken out.
bool TDigest::fillBuffer(const double*& next, const double* end) {
    while (next != end) {
        const std::size_t filled = input_.size();
        if (filled == buffer_limit_) {
            // Values that do not enter the buffer do not make Add merge it either.
            while (next != end && !isFinite(*next)) addNonFinite(*next++);
            return next != end;
        }
        const std::size_t take =
            std::min(buffer_limit_ - filled, static_cast<std::size_t>(end - next));
        input_.insert(input_.end(), next, next + take);
        next += take;
        keepFiniteOfLast(take);
    }
    return false;
}

template <typename View>
void TDigest::addTypedView(const View& view, std::size_t begin, std::size_t end) {
    const auto valueAt = [&view](std::size_t i) {
        if constexpr (std::is_same_v<View, BufferView>) {
            return view.valueDouble(static_cast<std::int64_t>(i));
        } else {
            return View::convert(view.elements()[i]);
        }
    };
    // The buffer rule of Add, applied a run at a time: fill up to the buffer's limit, merge
    // when it is full and another value is to come, go on.
    for (std::size_t i = begin; i < end;) {
        if (input_.size() == buffer_limit_) {
            if constexpr (!holdsIntegers<View>()) {
                // Values that do not enter the buffer do not make Add merge it either.
                while (i < end && !isFinite(valueAt(i))) addNonFinite(valueAt(i++));
                if (i == end) break;
            }
            MergeInput();
        }
        const std::size_t filled = input_.size();
        const std::size_t take = std::min(buffer_limit_ - filled, end - i);
        input_.resize(filled + take);
        double* out = input_.data() + filled;
        for (std::size_t j = 0; j < take; ++j) out[j] = valueAt(i + j);
        i += take;
        if constexpr (!holdsIntegers<View>()) keepFiniteOfLast(take);
    }
}

void TDigest::addView(const BufferView& view) {
    visitTypedView(view, [this, &view](const auto& typed) {
        addTypedView(typed, 0, static_cast<std::size_t>(view.length_));
    });
}

void TDigest::addViewInterruptibly(const BufferView& view) {
    const auto length = static_cast<std::size_t>(view.length_);
    constexpr auto kRun = static_cast<std::size_t>(kElementsPerPoll);
    if (length <= kRun) {
        addView(view);
        return;
    }
    TDigest saved = clone();
    try {
        visitTypedView(view, [this, length](const auto& typed) {
            for (std::size_t begin = 0; begin < length; begin += kRun) {
                pollInterrupt();
                addTypedView(typed, begin, std::min(length, begin + kRun));
            }
        });
    } catch (...) {
        *this = std::move(saved);
        throw;
    }
}

void TDigest::add_arrow(std::uint64_t arrowArrayPtr, std::uint64_t arrowSchemaPtr) {
    const std::unique_ptr<BufferView> view = bufferFromArrow(arrowArrayPtr, arrowSchemaPtr);
    checkReadable(view.get());
    const auto start = std::chrono::system_clock::now();
    addViewInterruptibly(*view);
    const auto end = std::chrono::system_clock::now();
    const std::int64_t nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    const double seconds = static_cast<double>(nanoseconds) / 1000000000.0;
    std::cout << "add_arrow took " << seconds << " s" << std::endl;
    std::cout << view->length_ << " values" << std::endl;
}

// ---------------------------------------------------------------------------------------------
// Bank

NTDigest::NTDigest(std::uint32_t count, std::uint32_t delta, std::uint32_t buffer_size) {
    // A negative count from Python arrives here as 2^32 plus the count; refuse it before
    // asking for billions of digests.
    check(count <= 2147483647u, messages::kDigestCount);
    tdigests_.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) tdigests_.emplace_back(delta, buffer_size);
}

void NTDigest::checkIndex(std::uint32_t index) const {
    check<std::out_of_range>(index < tdigests_.size(), messages::kDigestIndex);
}

void NTDigest::add_arrow(std::uint32_t index, std::uint64_t arrowArrayPtr,
                         std::uint64_t arrowSchemaPtr) {
    checkIndex(index);
    const std::unique_ptr<BufferView> view = bufferFromArrow(arrowArrayPtr, arrowSchemaPtr);
    checkReadable(view.get());
    tdigests_[index].addViewInterruptibly(*view);
    releaseArrow(arrowArrayPtr, arrowSchemaPtr);
}

void NTDigest::batch_add_arrow(std::vector<std::uint64_t> arrowArrayPtrs,
                               std::vector<std::uint64_t> arrowSchemaPtrs) {
    check(arrowArrayPtrs.size() == arrowSchemaPtrs.size(), messages::kBatchListsDiffer);
    check(arrowArrayPtrs.size() == tdigests_.size(), messages::kBatchBankDiffers);

    const std::size_t count = arrowArrayPtrs.size();
    // Nothing may leave a worker thread: each position keeps its own failure, and the calling
    // thread decides after the workers are done.
    std::vector<std::exception_ptr> failures(count);
    forEachSlice(count, workerThreads(), [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t i = begin; i < end; ++i) {
            try {
                const std::unique_ptr<BufferView> view =
                    bufferFromArrow(arrowArrayPtrs[i], arrowSchemaPtrs[i]);
                checkReadable(view.get());
                tdigests_[i].addView(*view);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
    });
    // Release callbacks may need the interpreter lock, which this thread holds while the
    // workers run; they are therefore called here, after the region, in position order.
    for (std::size_t i = 0; i < count; ++i) {
        if (!failures[i]) releaseArrow(arrowArrayPtrs[i], arrowSchemaPtrs[i]);
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

double NTDigest::Quantile(std::uint32_t index, double q) const {
    checkIndex(index);
    return tdigests_[index].Quantile(q);
}

}  // namespace vadar
