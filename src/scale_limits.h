// Where a merge lets a centroid end: the k1 scale function's limits, exactly and estimated.
#pragma once

#include <cstdint>

namespace vadar {

// The limit of a centroid started at cumulative weight w of a merge totalling T is
//   T * (1 + sin(asin(2w/T - 1) + 1/norm)) / 2,   norm = delta / 2pi,
// computed by `exact` operation by operation with the C library's asin and sin: these bits
// decide every digest. `estimate` gives the same quantity from the angle-sum identity
//   sin(a + c) = sin(a) cos(c) + cos(a) sin(c),   sin(asin(u)) = u, cos(asin(u)) = sqrt(1 - u^2),
// with one square root in place of the two library calls. Both start from the same u, so the
// two differ only by rounding: a few units in the last place of 1 for sin, times T/2, far
// inside `margin(T)`. A merge decides with the estimate whenever the whole margin lies on one
// side of what it compares, and computes the exact limit otherwise: the same decisions, hence
// the same bits, at a fraction of the cost.
class ScaleLimits {
public:
    explicit ScaleLimits(std::uint32_t delta);

    double exact(double weightSoFar, double total) const;
    double estimate(double weightSoFar, double total) const;
    // Half the width of the band around an estimate that holds the exact limit; NaN where the
    // total is outside the range whose rounding the bound covers (no estimates there).
    static double margin(double total);

private:
    double norm_;
    double step_cos_;
    double step_sin_;
};

}  // namespace vadar
