// Row kernels over class-score matrices (see rows.hpp).
#include "numeric/rows.hpp"

#include <cmath>

namespace cim::kern {

std::ptrdiff_t first_argmax(const double *row, std::ptrdiff_t n) {
    std::ptrdiff_t best = 0;
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        if (std::isnan(row[k])) return k;
        // The strict comparison keeps the earliest of equal maxima: {1, 3, 3} gives 1.
        if (row[k] > row[best]) best = k;
    }
    return best;
}

void row_labels(const double *y, std::ptrdiff_t n, std::ptrdiff_t c, std::ptrdiff_t *labels) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double *row = y + i * c;
        bool positive = false;
        for (std::ptrdiff_t k = 0; k < c; ++k) positive = positive || row[k] > 0.0;
        // A NaN is not above zero, so {NaN, 0} gets -1, while {NaN, 2} gets 0, the index of the
        // NaN.
        labels[i] = positive ? first_argmax(row, c) : -1;
    }
}

}  // namespace cim::kern
