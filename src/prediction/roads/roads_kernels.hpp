// Plain kernels of the manager's prediction roads: row arg-max, the class-index repair, the
// quick Transformer-row calibration and the order of a top list. No Python objects here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace cim::roads {

// Position of the largest entry of row[0..n) (first on ties); 0 for an empty row. NaN never wins.
std::int64_t argmax(const double *row, std::size_t n);

// Arg-max of each row of a rows x cols matrix.
void argmax_rows(const double *m, std::size_t rows, std::size_t cols, std::int64_t *out);

// When any index is at or above num_classes, every row is re-indexed from its first
// num_classes entries (the whole row when num_classes <= 0). Returns whether it repaired.
bool repair_indices(const double *m, std::size_t rows, std::size_t cols, std::int64_t num_classes,
                    std::int64_t *idx);

// The Transformer row lifted at the MLP's class to at least `rate` and renormalised, in place.
// False (row untouched) when cls lies outside the row.
bool lift_and_normalise(double *row, std::size_t n, std::int64_t cls, double rate);

// Indices of a row, largest value first (ties: lower index first), cut as the slice
// ascending[-top_k:] reversed would cut them: top_k > 0 keeps at most top_k, 0 keeps all,
// a negative top_k drops that many of the smallest.
std::vector<std::int64_t> top_order(const double *row, std::size_t n, std::int64_t top_k);

}  // namespace cim::roads
