// The one rule of the train/test splits of the training and prediction roads for when a
// stratified split can be made.
#pragma once
#include <cstdint>

namespace cim {

// Whether a stratified split of n samples in `classes` classes, holding out the fraction
// `test_size` (ceil(test_size * n) samples, as the splitter counts), can put every class on
// both sides, which the splitter requires; when it cannot, the roads split without
// stratifying rather than fail.
bool stratified_split_fits(std::int64_t n, std::int64_t classes, double test_size);

}  // namespace cim
