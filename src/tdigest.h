// Streaming quantile sketch (t-digest, k1 scale function), the digest object that buffers its
// input, and a bank of independent digests filled in parallel.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "scale_limits.h"

namespace vadar {

class BufferView;

struct Centroid {
    double mean;
    double weight;
};

// Everything a digest holds, as plain values: what the byte form of a digest carries and what
// a digest is restored from. `delta` is the effective one (at least 10) and `buffer_limit` the
// number of values the buffer takes (at least 1). Without centroids, total_weight is 0, min the
// largest double and max its negative, as in a new digest.
struct DigestState {
    std::uint32_t delta = 10;
    std::size_t buffer_limit = 1;
    double total_weight = 0.0;
    double min = 0.0;
    double max = 0.0;
    std::uint64_t negative_infinities = 0;
    std::uint64_t positive_infinities = 0;
    std::vector<Centroid> centroids;  // means non-decreasing
    std::vector<double> buffered;     // finite, in arrival order, at most buffer_limit
};

// (b - a) * t + a, in exactly this order.
double Lerp(double a, double b, double t);

// One run of values for TDigest::addRunsSideBySide, then none.
class OneRun {
public:
    OneRun(const double* values, std::size_t count) : begin_(values), end_(values + count) {}
    bool next(const double*& begin, const double*& end) {
        if (given_) return false;
        given_ = true;
        begin = begin_;
        end = end_;
        return true;
    }

private:
    const double* begin_;
    const double* end_;
    bool given_ = false;
};

class TDigest {
public:
    class TDigestImpl;

    TDigest(std::uint32_t delta, std::uint32_t buffer_size);
    // A digest in the state `state` describes, which must hold the invariants listed there (the
    // byte decoder checks them); it then answers every later call bit for bit as the digest the
    // state was read from. Throws nothing but std::bad_alloc.
    explicit TDigest(DigestState state);
    ~TDigest();
    TDigest(TDigest&& other) noexcept;
    TDigest& operator=(TDigest&& other) noexcept;
    TDigest(const TDigest&) = delete;
    TDigest& operator=(const TDigest&) = delete;
    // An independent digest in the same state, buffer included: what a call that must leave
    // the digest as it was on failure works on, or keeps to put back.
    TDigest clone() const;

    // NaN is ignored and an infinity counted beside the centroids (neither enters the
    // centroid arithmetic); every other value goes to the buffer, merged first when full.
    void Add(double value) {
        if (!std::isfinite(value)) {
            addNonFinite(value);
            return;
        }
        if (input_.size() == buffer_limit_) {
            MergeInput();
        }
        input_.push_back(value);
    }
    // Adds every element of an Arrow array and writes the timing and count lines.
    void add_arrow(std::uint64_t arrowArrayPtr, std::uint64_t arrowSchemaPtr);
    // Adds values[0, count) with Add's rules: the same digest as a loop of Add.
    void AddValues(const double* values, std::size_t count);

    // Adds firstValues[0, firstCount) to `first` and secondValues[0, secondCount) to `second`
    // with Add's rules, value by value: the same two digests as two loops of Add. A buffer's
    // merge is one long chain of dependent operations; where both digests' merges are due at
    // once they run side by side, so that each fills the other's waits.
    static void addSideBySide(TDigest& first, const double* firstValues, std::size_t firstCount,
                              TDigest& second, const double* secondValues,
                              std::size_t secondCount);
    // The same over values in runs: runs.next(begin, end) gives the next run [begin, end) and
    // false where none is left; each digest gets its runs' values in order.
    template <typename FirstRuns, typename SecondRuns>
    static void addRunsSideBySide(TDigest& first, FirstRuns& firstRuns, TDigest& second,
                                  SecondRuns& secondRuns);

    // The read-only operations merge the buffer first; the values the digest stands for stay.
    void MergeInput() const;
    double Quantile(double q) const;
    double Mean() const;
    void Dump() const;
    void Reset();
    bool is_empty() const;

    void Merge(const TDigest& other);
    void Merge(const std::vector<TDigest>& others);
    // The same merge over digests held elsewhere: one k-way pass over this digest's centroids
    // and theirs, in this order; their buffers are merged first, as a quantile call would.
    void Merge(const std::vector<const TDigest*>& others);

    const TDigestImpl& impl() const { return *impl_; }
    const std::vector<double>& input() const { return input_; }
    std::size_t buffer_limit() const { return buffer_limit_; }

private:
    friend class NTDigest;
    TDigest(const TDigest& other, std::unique_ptr<TDigestImpl> impl);
    // Adds every element of an imported array as Add does.
    void addView(const BufferView& view);
    // The same from the calling thread, polling for an interrupt on long arrays; an
    // interrupted call leaves the digest as it was.
    void addViewInterruptibly(const BufferView& view);
    template <typename View>
    void addTypedView(const View& view, std::size_t begin, std::size_t end);
    void addNonFinite(double value);
    // Adds values from [next, end) with Add's rules until the buffer is full and a value that
    // would enter it is waiting (true: Add's merge is due) or none is left (false).
    bool fillBuffer(const double*& next, const double* end);
    // The merges of addSideBySide's digests that are due, side by side where both are.
    static void mergeDue(TDigest& first, bool firstDue, TDigest& second, bool secondDue);
    void keepFiniteOfLast(std::size_t count);

    mutable std::vector<double> input_;
    std::size_t buffer_limit_ = 1;  // values the buffer takes before a merge
    std::unique_ptr<TDigestImpl> impl_;
};

class TDigest::TDigestImpl {
public:
    explicit TDigestImpl(std::uint32_t delta);
    // The centroids, extremes and counts of `state` (its buffer stays with the TDigest).
    explicit TDigestImpl(DigestState& state);

    void Reset();
    void MergeInput(std::vector<double>& input);
    // Both merges of MergeInput, their steps alternating.
    static void MergeInputs(TDigestImpl& first, std::vector<double>& firstInput,
                            TDigestImpl& second, std::vector<double>& secondInput);
    void BeginMerge(double totalWeight);
    void MergeCentroid(const Centroid& centroid) {
        const double weightSoFar = weight_so_far_;
        if (withinLimit(weightSoFar + centroid.weight)) {
            absorbIntoLast(centroid);
        } else {
            appendWithNewLimit(centroid, weightSoFar);
        }
        weight_so_far_ = weightSoFar + centroid.weight;
    }
    void EndMerge();
    double Quantile(double q) const;
    double Mean() const;
    void Dump() const;
    void Merge(const std::vector<const TDigestImpl*>& others);

    // Infinities are counted, not merged: quantiles whose rank falls among them answer them.
    void countInfinity(bool negative) { ++(negative ? negative_infinities_ : positive_infinities_); }
    std::uint64_t negative_infinities() const { return negative_infinities_; }
    std::uint64_t positive_infinities() const { return positive_infinities_; }

    std::uint32_t delta() const { return delta_; }
    double total_weight() const { return total_weight_; }
    double min() const { return min_; }
    double max() const { return max_; }
    const std::vector<Centroid>& centroids() const { return centroids_[current_]; }
    const std::vector<Centroid>& scratch() const { return centroids_[1 - current_]; }

private:
    // MergeInput's steps before and after the merge itself.
    void beginInputMerge(std::vector<double>& input);
    void endInputMerge(std::vector<double>& input);
    // The current centroid's limit lies in [limit_low_, limit_high_]: one number where it is
    // exact, the band around an estimate otherwise (see ScaleLimits).
    bool withinLimit(double reach) {
        if (reach <= limit_low_) return true;
        if (reach > limit_high_) return false;
        return withinExactLimit(reach);
    }
    bool withinExactLimit(double reach);
    double limitFloor();
    void setExactLimit(double limit);
    void resolveLimit();
    // The limit of a centroid started at `weightSoFar`, given the current one.
    void startLimit(double weightSoFar);
    double quantileOfFinite(double rank) const;
    void absorbIntoLast(const Centroid& centroid) { absorb(merge_target_->back(), centroid); }
    // Unit-weight values merged run by run, and each new centroid's mean worked out apart from
    // the others; false (nothing done) where weights are not whole numbers below 2^53 or the
    // merge has too few or too many items to pay for it.
    bool mergeInputByRuns(const std::vector<double>& input);

public:
    static void absorb(Centroid& last, const Centroid& centroid) {
        last.weight = last.weight + centroid.weight;
        double mean = centroid.mean - last.mean;
        mean = mean * centroid.weight;
        mean = mean / last.weight;
        // Means at opposite ends of the double range overflow the difference or its product
        // with the weight; the new mean itself always lies between the two.
        last.mean = std::isfinite(mean) ? mean + last.mean
                                        : shiftedMean(last.mean, centroid.mean,
                                                      centroid.weight / last.weight);
    }

public:
    static double shiftedMean(double from, double to, double share);

private:
    void appendWithNewLimit(const Centroid& centroid, double weightSoFar);

    std::uint32_t delta_;
    ScaleLimits limits_;
    double merge_total_weight_ = 0.0;
    double merge_margin_ = 0.0;
    double weight_so_far_ = 0.0;
    double limit_low_ = -1.0;
    double limit_high_ = -1.0;
    double limit_from_ = 0.0;  // the weight an estimated limit was started at
    bool limit_estimated_ = false;
    std::vector<Centroid>* merge_target_ = nullptr;
    double total_weight_ = 0.0;
    double min_;
    double max_;
    std::vector<Centroid> centroids_[2];
    int current_ = 0;
    std::uint64_t negative_infinities_ = 0;
    std::uint64_t positive_infinities_ = 0;
};

class NTDigest {
public:
    NTDigest(std::uint32_t count, std::uint32_t delta, std::uint32_t buffer_size);
    // A bank of the given digests, position i holding digests[i].
    explicit NTDigest(std::vector<TDigest> digests) : tdigests_(std::move(digests)) {}
    NTDigest(NTDigest&&) noexcept = default;
    NTDigest& operator=(NTDigest&&) noexcept = default;
    NTDigest(const NTDigest&) = delete;
    NTDigest& operator=(const NTDigest&) = delete;

    // Adds every element of one array to digest `index`, then releases the records.
    void add_arrow(std::uint32_t index, std::uint64_t arrowArrayPtr, std::uint64_t arrowSchemaPtr);
    // Array i into digest i, on worker threads (workerThreads()); the records read end
    // released.
    void batch_add_arrow(std::vector<std::uint64_t> arrowArrayPtrs,
                         std::vector<std::uint64_t> arrowSchemaPtrs);
    double Quantile(std::uint32_t index, double q) const;

    std::size_t size() const { return tdigests_.size(); }
    const TDigest& digest(std::size_t index) const { return tdigests_[index]; }
    // Digest `index`, to change in place; throws std::out_of_range past the end.
    TDigest& at(std::uint32_t index) {
        checkIndex(index);
        return tdigests_[index];
    }

private:
    void checkIndex(std::uint32_t index) const;

    std::vector<TDigest> tdigests_;
};

template <typename FirstRuns, typename SecondRuns>
void TDigest::addRunsSideBySide(TDigest& first, FirstRuns& firstRuns, TDigest& second,
                                SecondRuns& secondRuns) {
    // Fills a digest's buffer from its runs; true when its merge is due.
    const auto fill = [](TDigest& digest, auto& runs, const double*& next, const double*& end) {
        while (!digest.fillBuffer(next, end)) {
            if (!runs.next(next, end)) return false;
        }
        return true;
    };
    const double* firstNext = nullptr;
    const double* firstEnd = nullptr;
    const double* secondNext = nullptr;
    const double* secondEnd = nullptr;
    bool firstDue = fill(first, firstRuns, firstNext, firstEnd);
    bool secondDue = fill(second, secondRuns, secondNext, secondEnd);
    while (firstDue || secondDue) {
        mergeDue(first, firstDue, second, secondDue);
        firstDue = fill(first, firstRuns, firstNext, firstEnd);
        secondDue = fill(second, secondRuns, secondNext, secondEnd);
    }
}

}  // namespace vadar
