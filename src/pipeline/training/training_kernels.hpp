// Plain kernels of the MLP data road: label indexing, label centroids, zero-row search,
// one-hot fills and checks, confusion sums. No Python objects; callers hold the buffers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace cim::training {

// out[i] = table[inverse[i]] for every sample.
void gather_indices(const std::int64_t *inverse, std::size_t n, const std::int64_t *table, std::int64_t *out);

// Mean row of every label (labels[i] in [0, n_labels)) over the rows listed in `rows`;
// out is (n_labels, d), row-major. Labels without a row stay zero.
void label_centroids(const double *X, std::size_t d, const std::int64_t *rows, const std::int64_t *labels,
                     std::size_t n_rows, std::size_t n_labels, double *out);

// Per row: position of the first largest value and that value.
void row_argmax(const double *S, std::size_t n, std::size_t m, std::int64_t *best, double *value);

// Positions of the rows whose float32 values sum to exactly zero.
std::vector<std::int64_t> zero_rows(const float *X, std::size_t n, std::size_t d);

// Smallest and largest entry (n > 0).
void min_max(const std::int64_t *idx, std::size_t n, std::int64_t &lo, std::int64_t &hi);
// out (n, n_classes) zeroed by the caller; 1.0 at each (i, idx[i]) inside the range.
void onehot_fill(const std::int64_t *idx, std::size_t n, std::size_t n_classes, double *out);

// The three one-hot checks over an (a, m, r) array whose axis 1 is summed:
// any value outside [0, 1]; any in-range value close to neither 0 nor 1 (atol 1e-6);
// any sum along axis 1 not close to 1 (atol 1e-3). Closeness is NumPy's isclose rule.
int onehot_issue_count(const double *y, std::size_t a, std::size_t m, std::size_t r);

// acc += cm (both n*n); answers the trace and the sum of cm.
void confusion_add(std::int64_t *acc, const std::int64_t *cm, std::size_t n, std::int64_t &trace, std::int64_t &sum);

}  // namespace cim::training
