// Sorting of a digest's input buffer: every number ascending, then every NaN.
#pragma once

#include <cstddef>
#include <vector>

namespace vadar {

// Sorts ascending by `<`, with every NaN after all numbers; -0.0 goes before +0.0 so the
// order is total and any sort gives the same sequence.
void sortValues(std::vector<double>& values);

// The sorts behind sortValues, each over `count` numbers (no NaN) in sortValues' order; exposed
// for tests and benchmarks. vectorSort needs AVX-512F, which vectorSortAvailable() reports;
// without it the call falls back to radixSort.
namespace sorting {
void comparisonSort(double* values, std::size_t count);
void radixSort(double* values, std::size_t count);
bool vectorSortAvailable();
void vectorSort(double* values, std::size_t count);
}  // namespace sorting

}  // namespace vadar
