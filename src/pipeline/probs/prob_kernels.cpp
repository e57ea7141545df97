/*
 * Does the row arithmetic for probabilities on raw float64 pointers. The boost and calibration
 * change the caller's row in place, while the softmax writes to a buffer that may also be its
 * input. Nothing here allocates or checks lengths, so callers pass sizes that match their memory.
 */
#include "pipeline/probs/prob_kernels.hpp"

#include <algorithm>
#include <cmath>

namespace cim::probs {

std::ptrdiff_t argmax(const double *row, std::ptrdiff_t n) {
    std::ptrdiff_t best = 0;
    for (std::ptrdiff_t i = 1; i < n; ++i)
        if (row[i] > row[best] || (std::isnan(row[best]) && !std::isnan(row[i]))) best = i;
    return best;
}

void boost_row(double *row, std::ptrdiff_t n, std::ptrdiff_t cls, double floor) {
    // The outer max protects a value already over 0.95: 0.97 stays 0.97, while 0.5 becomes 0.6.
    if (cls >= 0 && cls < n) row[cls] = std::max(row[cls], std::min(row[cls] * 1.2, 0.95));
    double s = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) s += row[i];
    const double d = s > floor ? s : 1.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) row[i] /= d;
}

void calibrate_row(double *row, std::ptrdiff_t n, std::ptrdiff_t cls, double factor, double eps) {
    if (cls >= 0 && cls < n) row[cls] = std::min(row[cls] * factor, 0.95);
    double s = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) s += row[i];
    if (s > eps) {
        for (std::ptrdiff_t i = 0; i < n; ++i) row[i] /= s;
    } else {
        for (std::ptrdiff_t i = 0; i < n; ++i) row[i] = 1.0 / double(n);
    }
}

void softmax_rows(const double *x, double *out, std::ptrdiff_t rows, std::ptrdiff_t cols, double t) {
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        const double *a = x + r * cols;
        double *o = out + r * cols;
        double m = -INFINITY;
        // With finite input and positive t the top exponent becomes 0, so exp cannot overflow and
        // the sum is at least 1.
        for (std::ptrdiff_t c = 0; c < cols; ++c) m = std::max(m, a[c] / t);
        double s = 0.0;
        for (std::ptrdiff_t c = 0; c < cols; ++c) s += (o[c] = std::exp(a[c] / t - m));
        for (std::ptrdiff_t c = 0; c < cols; ++c) o[c] /= s;
    }
}

double pstdev(const double *x, std::ptrdiff_t n) {
    double s = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) s += x[i];
    // n = 0 gives NaN, so the caller tests the size first.
    const double m = s / double(n);
    double q = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) q += (x[i] - m) * (x[i] - m);
    return std::sqrt(q / double(n));
}

}  // namespace cim::probs
