/*
 * Index and probability arithmetic on row-major double arrays whose buffers belong to the caller.
 * Both argmax_rows and repair_indices go through argmax, so ties and NaN are settled alike in
 * first and repaired answers.
 */
#include "prediction/roads/roads_kernels.hpp"

#include <algorithm>
#include <numeric>

namespace cim::roads {

std::int64_t argmax(const double *row, std::size_t n) {
    // A NaN in the lead gives way to the first number: [NaN, 0.2, 0.2] gives 1, and a row of NaN
    // only gives 0.
    std::size_t best = 0;
    for (std::size_t j = 1; j < n; ++j)
        if (row[j] > row[best] || (row[best] != row[best] && row[j] == row[j])) best = j;
    return static_cast<std::int64_t>(best);
}

void argmax_rows(const double *m, std::size_t rows, std::size_t cols, std::int64_t *out) {
    for (std::size_t r = 0; r < rows; ++r) out[r] = argmax(m + r * cols, cols);
}

bool repair_indices(const double *m, std::size_t rows, std::size_t cols, std::int64_t num_classes,
                    std::int64_t *idx) {
    bool all_valid = true;
    for (std::size_t r = 0; r < rows; ++r)
        if (!(idx[r] < num_classes)) all_valid = false;
    if (all_valid) return false;
    // With 2 classes, [0.1, 0.3, 0.6] moves from index 2 to 1.
    const std::size_t width =
        num_classes > 0 ? std::min(cols, static_cast<std::size_t>(num_classes)) : cols;
    for (std::size_t r = 0; r < rows; ++r) idx[r] = width ? argmax(m + r * cols, width) : 0;
    return true;
}

bool lift_and_normalise(double *row, std::size_t n, std::int64_t cls, double rate) {
    if (cls < 0 || static_cast<std::size_t>(cls) >= n) return false;
    if (rate > row[cls]) row[cls] = rate;
    // Dividing by the new sum leaves the lifted class below rate: [0.5, 0.3, 0.2] with class 1 and
    // rate 0.9 sums to 1.6, so that class ends at 0.5625.
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) sum += row[j];
    for (std::size_t j = 0; j < n; ++j) row[j] /= sum;
    return true;
}

std::vector<std::int64_t> top_order(const double *row, std::size_t n, std::int64_t top_k) {
    std::vector<std::int64_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) { return row[a] > row[b]; });
    // For 5 entries, top_k -2 keeps 3, and -5 or lower keeps none.
    std::size_t keep = n;
    if (top_k > 0)
        keep = std::min(n, static_cast<std::size_t>(top_k));
    else if (top_k < 0)
        keep = static_cast<std::size_t>(-top_k) >= n ? 0 : n - static_cast<std::size_t>(-top_k);
    order.resize(keep);
    return order;
}

}  // namespace cim::roads
