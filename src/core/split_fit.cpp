/*
 * Compares the class count with both split sizes: 10 samples at 0.25 give 3 and 7, enough for 3
 * classes.
 */
#include "core/split_fit.hpp"

#include <cmath>

namespace cim {

bool stratified_split_fits(std::int64_t n, std::int64_t classes, double test_size) {
    if (!(test_size > 0.0 && test_size < 1.0) || n <= 0) return false;
    const auto held = static_cast<std::int64_t>(std::ceil(test_size * static_cast<double>(n)));
    return held >= classes && n - held >= classes;
}

}  // namespace cim
