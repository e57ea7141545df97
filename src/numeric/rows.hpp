// Row kernels over class-score matrices: plain C++ over float64 buffers (C order), no Python
// objects, callable without the GIL.
#pragma once
#include <cstddef>

namespace cim::kern {

// Index of the first maximum; a NaN counts as the maximum, as NumPy's argmax has it.
std::ptrdiff_t first_argmax(const double *row, std::ptrdiff_t n);
// Label of each row of y (n x c): the first maximum, or -1 when the row has no positive entry.
void row_labels(const double *y, std::ptrdiff_t n, std::ptrdiff_t c, std::ptrdiff_t *labels);

}  // namespace cim::kern
