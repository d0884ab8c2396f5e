#include "scale_limits.h"

#include <cmath>
#include <limits>

namespace vadar {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// 2w/T - 1, the same operations for both forms: the exact form's asin magnifies any
// difference in it near the ends.
double unitPosition(double weightSoFar, double total) {
    double r = weightSoFar / total;
    r = r + r;
    return r - 1.0;
}

}  // namespace

ScaleLimits::ScaleLimits(std::uint32_t delta)
    : norm_(static_cast<double>(delta) / kTwoPi),
      step_cos_(std::cos(1.0 / norm_)),
      step_sin_(std::sin(1.0 / norm_)) {}

// Each line is one double operation, so results are reproducible.
double ScaleLimits::exact(double weightSoFar, double total) const {
    double r = unitPosition(weightSoFar, total);
    r = std::asin(r);
    r = r * norm_;
    r = r + 1.0;
    r = r / norm_;
    r = std::sin(r);
    r = 1.0 + r;
    r = r * 0.5;
    return r * total;
}

double ScaleLimits::estimate(double weightSoFar, double total) const {
    const double u = unitPosition(weightSoFar, total);
    // (1 - u)(1 + u) keeps 1 - u^2 accurate to a few units near u = +-1, where u^2 would
    // cancel; outside [-1, 1] (where asin is NaN) the root is NaN too.
    const double across = std::sqrt((1.0 - u) * (1.0 + u));
    double s = u * step_cos_;
    s = s + across * step_sin_;
    s = 1.0 + s;
    s = s * 0.5;
    return s * total;
}

// Both forms lie within about 2^-49 T of the limit at their shared u (each library call within
// an ulp, each operation within half of one; sin and the steps after it do not magnify an
// error of the angle). The margin allows 32 times that. Totals far from 1 in magnitude would
// let the product with T fall among subnormals or overflow, where relative bounds fail.
double ScaleLimits::margin(double total) {
    if (!(total >= 0x1p-500 && total <= 0x1p500)) return std::numeric_limits<double>::quiet_NaN();
    return total * 0x1p-44;
}

}  // namespace vadar
