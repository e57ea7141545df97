// Kernels of the pipeline's probability roads: plain C++ over float64 rows.
#pragma once
#include <cstddef>

namespace cim::probs {

// Index of the largest value of a row (the first on ties; NaN never wins over a number).
std::ptrdiff_t argmax(const double *row, std::ptrdiff_t n);

// The agreement boost: the class's value becomes max(p, min(1.2 p, 0.95)), so it never drops,
// then the row is divided by its sum when that sum is above `floor` (else by 1).
void boost_row(double *row, std::ptrdiff_t n, std::ptrdiff_t cls, double floor);

// Calibration of one row: the target class scaled by `factor` and capped at 0.95 when the
// class is in range, then the row renormalised; a row whose sum is not above eps (or not a
// number) becomes uniform.
void calibrate_row(double *row, std::ptrdiff_t n, std::ptrdiff_t cls, double factor, double eps);

// Temperature softmax of rows (max-shifted): out[r] = exp((x - max) / t) / sum.
void softmax_rows(const double *x, double *out, std::ptrdiff_t rows, std::ptrdiff_t cols, double t);

// Population standard deviation of n values.
double pstdev(const double *x, std::ptrdiff_t n);

}  // namespace cim::probs
