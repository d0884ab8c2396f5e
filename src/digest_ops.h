// Operations over whole digests beside their own methods: merging several, reading their
// counts and extremes, many quantiles at once and the inverse, the rank of values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tdigest.h"

namespace vadar {

// A new digest holding what `digests` hold, merged in one k-way pass in this order: bit for bit
// the digest that digests[0].Merge({digests[1], ...}) leaves, with digests[0]'s delta and
// buffer limit. The sources' buffers are merged first, as a quantile call would. Throws
// std::invalid_argument (nothing changed) for an empty list or digests of different delta.
TDigest mergeDigests(const std::vector<const TDigest*>& digests);

// Merges `sources` into `target` (target.Merge(sources)). Throws std::invalid_argument, with
// nothing changed, when some source's delta differs from the target's.
void mergeInto(TDigest& target, const std::vector<const TDigest*>& sources);

// The values a digest stands for: its centroids' weight, its buffer and its infinities (NaN is
// never counted). Does not merge the buffer.
std::uint64_t valueCount(const TDigest& digest);

// The smallest and the largest value, as quantile(0) and quantile(1) answer them (NaN for an
// empty digest, an infinity when there is one); does not merge the buffer.
std::pair<double, double> minMax(const TDigest& digest);

// Refuses a NaN among `count` quantiles (std::invalid_argument, "a quantile must not be NaN"):
// the digest's own Quantile fails on one with its generic report.
void checkQuantiles(const double* q, std::size_t count);

// out[i] = digest.Quantile(q[i]): the same bits as one call each; merges the buffer. Checks
// the quantiles first.
void quantiles(const TDigest& digest, const double* q, std::size_t count, double* out);

// out[i] is the rank of x[i] in [0, 1]: the inverse of the quantile function, whose steps it
// reads as the middle of the ranks they span, so that ranks(quantile(q)) is close to q and
// ranks rise with x. An infinity takes the middle of the infinities' ranks; NaN, or an empty
// digest, gives NaN. Merges the buffer.
void ranks(const TDigest& digest, const double* x, std::size_t count, double* out);

}  // namespace vadar
