#include "digest_ops.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "kov.h"

namespace vadar {

namespace {

void checkSameDelta(std::uint32_t delta, const std::vector<const TDigest*>& digests) {
    for (const TDigest* digest : digests) {
        const std::uint32_t other = digest->impl().delta();
        if (other != delta) {
            const std::string message = "digests of different delta cannot be merged: " +
                                        std::to_string(delta) + " and " + std::to_string(other);
            check(false, "same delta", message.c_str());
        }
    }
}

// A point of the quantile function: the value it answers at a rank between 0 and the total
// weight of the centroids.
struct Knot {
    double rank;
    double value;
};

// The quantile function of the centroids as a broken line through knots that rise in rank and
// in value: flat at the smallest value up to rank 1 and at the largest from one below the
// total, through each centroid's centre, and flat over the unit of rank a single value spans.
std::vector<Knot> knotsOf(const TDigest::TDigestImpl& impl) {
    const std::vector<Centroid>& centroids = impl.centroids();
    const double total = impl.total_weight();
    std::vector<Knot> knots;
    knots.reserve(2 * centroids.size() + 4);
    knots.push_back({0.0, impl.min()});
    knots.push_back({std::min(1.0, total), impl.min()});
    double before = 0.0;
    for (const Centroid& c : centroids) {
        if (c.weight == 1.0) {
            knots.push_back({before, c.mean});
            knots.push_back({before + 1.0, c.mean});
        } else {
            knots.push_back({before + c.weight * 0.5, c.mean});
        }
        before = before + c.weight;
    }
    knots.push_back({std::max(total - 1.0, 0.0), impl.max()});
    knots.push_back({total, impl.max()});
    std::stable_sort(knots.begin(), knots.end(),
                     [](const Knot& a, const Knot& b) { return a.rank < b.rank; });
    for (std::size_t i = 1; i < knots.size(); ++i) {
        knots[i].value = std::max(knots[i].value, knots[i - 1].value);
    }
    return knots;
}

// The rank a fraction `share` of the way from knot a to knot b. A difference of values that
// overflows is taken in halves instead, which cannot; not always, since halving the smallest
// numbers loses them (half of the least subnormal is 0).
double rankBetween(const Knot& a, const Knot& b, double value) {
    if (a.rank == b.rank) return a.rank;
    double offset = value - a.value;
    double span = b.value - a.value;
    if (std::isinf(span)) {
        offset = value * 0.5 - a.value * 0.5;
        span = b.value * 0.5 - a.value * 0.5;
    }
    return a.rank + (b.rank - a.rank) * (offset / span);
}

// The middle of the ranks at which the broken line takes `value` (one rank where it rises
// through it, the span of a flat part at it, the rank of a jump over it).
double rankAmongCentroids(const std::vector<Knot>& knots, double value) {
    const auto byValue = [](const Knot& knot, double v) { return knot.value < v; };
    const auto first = std::lower_bound(knots.begin(), knots.end(), value, byValue);
    double low;
    if (first == knots.begin()) {
        low = knots.front().rank;
    } else if (first == knots.end()) {
        low = knots.back().rank;
    } else {
        low = rankBetween(*(first - 1), *first, value);
    }
    const auto past = std::upper_bound(knots.begin(), knots.end(), value,
                                       [](double v, const Knot& knot) { return v < knot.value; });
    double high;
    if (past == knots.begin()) {
        high = knots.front().rank;
    } else if (past == knots.end()) {
        high = knots.back().rank;
    } else {
        high = rankBetween(*(past - 1), *past, value);
    }
    return (low + high) * 0.5;
}

}  // namespace

TDigest mergeDigests(const std::vector<const TDigest*>& digests) {
    check(!digests.empty(), "!digests.empty()", "merging needs at least one digest");
    checkSameDelta(digests[0]->impl().delta(), digests);
    for (const TDigest* digest : digests) digest->MergeInput();
    TDigest merged = digests[0]->clone();
    merged.Merge(std::vector<const TDigest*>(digests.begin() + 1, digests.end()));
    return merged;
}

void mergeInto(TDigest& target, const std::vector<const TDigest*>& sources) {
    checkSameDelta(target.impl().delta(), sources);
    // The merge reads each source's counts after adding the earlier ones to the target's, so
    // the target among its own sources is read from a copy taken before.
    std::vector<TDigest> copies;
    std::vector<const TDigest*> read(sources);
    for (const TDigest*& source : read) {
        if (source == &target) {
            if (copies.empty()) {
                target.MergeInput();
                copies.push_back(target.clone());
            }
            source = &copies.front();
        }
    }
    target.Merge(read);
}

std::uint64_t valueCount(const TDigest& digest) {
    const TDigest::TDigestImpl& impl = digest.impl();
    // Past 2^64 values (digests merged into themselves) the count stops at its largest value.
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    constexpr double kTwoTo64 = 18446744073709551616.0;
    const double weight = impl.total_weight();
    std::uint64_t count = weight < kTwoTo64 ? static_cast<std::uint64_t>(weight) : kMost;
    for (const std::uint64_t more : {std::uint64_t{digest.input().size()},
                                     impl.negative_infinities(), impl.positive_infinities()}) {
        if (__builtin_add_overflow(count, more, &count)) return kMost;
    }
    return count;
}

std::pair<double, double> minMax(const TDigest& digest) {
    const TDigest::TDigestImpl& impl = digest.impl();
    const double infinite = std::numeric_limits<double>::infinity();
    const bool anyFinite = impl.total_weight() > 0.0 || !digest.input().empty();
    const bool anyNegative = impl.negative_infinities() > 0;
    const bool anyPositive = impl.positive_infinities() > 0;
    if (!anyFinite && !anyNegative && !anyPositive) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan};
    }
    // The ends the buffer's merge will set: it sorts the buffer, -0.0 before +0.0, and takes
    // the first value as the minimum only when below the one before (the last likewise as the
    // maximum), so which zero an end holds follows that order, not the order of arrival.
    double low = impl.min();
    double high = impl.max();
    if (!digest.input().empty()) {
        double first = digest.input().front();
        double last = first;
        for (double value : digest.input()) {
            if (value < first || (value == first && std::signbit(value))) first = value;
            if (value > last || (value == last && !std::signbit(value))) last = value;
        }
        if (first < low) low = first;
        if (last > high) high = last;
    }
    // Without finite values, the one kind of infinity there is answers both ends.
    if (anyNegative || !anyFinite) low = anyNegative ? -infinite : infinite;
    if (anyPositive || !anyFinite) high = anyPositive ? infinite : -infinite;
    return {low, high};
}

void checkQuantiles(const double* q, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        check(!std::isnan(q[i]), "!isnan(q)", "a quantile must not be NaN");
    }
}

void quantiles(const TDigest& digest, const double* q, std::size_t count, double* out) {
    checkQuantiles(q, count);
    for (std::size_t i = 0; i < count; ++i) out[i] = digest.Quantile(q[i]);
}

void ranks(const TDigest& digest, const double* x, std::size_t count, double* out) {
    digest.MergeInput();
    const TDigest::TDigestImpl& impl = digest.impl();
    const double below = static_cast<double>(impl.negative_infinities());
    const double finite = impl.total_weight();
    const double all = below + finite + static_cast<double>(impl.positive_infinities());
    const std::vector<Knot> knots = impl.centroids().empty() ? std::vector<Knot>{}
                                                              : knotsOf(impl);
    for (std::size_t i = 0; i < count; ++i) {
        const double value = x[i];
        double rank;
        if (std::isnan(value) || all == 0.0) {
            rank = std::numeric_limits<double>::quiet_NaN();
        } else if (std::isinf(value)) {
            rank = value < 0 ? below * 0.5 : (below + finite + all) * 0.5;
        } else {
            rank = below + (knots.empty() ? 0.0 : rankAmongCentroids(knots, value));
        }
        out[i] = rank / all;
    }
}

}  // namespace vadar
