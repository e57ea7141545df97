// k-nearest-neighbour memory of targets: the kernels over raw float64 buffers (row-major).
// No Python here; the TargetMemory object and `blend` call these with the GIL released.
#pragma once

#include <cstdint>

namespace cim::tmem {

// Column means and population standard deviations (+1e-8) of feats (n x D), and the
// standardised rows (feats - mu) / sd into keys (n x D).
void fit(const double *feats, int64_t n, int64_t D, double *mu, double *sd, double *keys);

// Squared distances (m x n) between the standardised queries (q - mu) / sd (q is m x D)
// and keys (n x D), by the expansion |q|^2 + |key|^2 - 2 q.key (entries may round below 0).
void dist2(const double *q, int64_t m, int64_t D, const double *mu, const double *sd, const double *keys, int64_t n,
           double *out);

// For every query row of d2 (m x n, entries already clamped at 0): the k nearest columns
// (partial selection, in no particular order) into idx (m x k) and their normalised kernel
// weights exp(-(d - min d) / (T * (median d + 1e-8))) into w (m x k). With exclude_self the
// diagonal counts as infinitely far. Throws std::invalid_argument when a query row has no
// finite neighbour to weigh (exclude_self on a single stored row).
void neighbours(double *d2, int64_t m, int64_t n, int64_t k, double T, bool exclude_self, int64_t *idx, double *w);

// out = (1 - lam) * a + lam * b, element-wise.
void blend(const double *a, const double *b, double lam, int64_t size, double *out);

}  // namespace cim::tmem
