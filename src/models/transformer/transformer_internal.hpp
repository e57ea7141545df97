// Private helpers of the encoder's own files (not for the subclass).
#pragma once
#include <utility>

#include "core/checks.hpp"
#include "models/transformer/transformer.hpp"

namespace cim::transformer {
using namespace pybind11::literals;

namespace detail {
// a + b as float64: native for equal shapes, the array library's broadcasting otherwise.
py::object add_arrays(py::handle a, py::handle b);
[[noreturn]] void matmul_mismatch(long k1, long k2);
// A sequence longer than the position table.
[[noreturn]] void position_limit(long S, long P);
}  // namespace detail

// Token ids index a table of V rows as the array library indexes (negative from the end);
// the first id outside raises its IndexError.
void check_token_ids(const long long *ids, long n, long V);

// Method call through the object (a subclass or a replaced attribute is reached).
template <typename... Args>
py::object call(py::handle self, const char *name, Args &&...args) {
    return method_of(self, name)(std::forward<Args>(args)...);
}

// Methods bound as they are (defined in transformer_utils.cpp).
void clear_forward_cache(py::handle self, py::object keep_essential, py::object max_age);
py::object layer_norm(py::handle self, py::object x, py::object scale, py::object shift);
py::tuple layer_norm_with_cache(py::handle self, py::object x, py::object scale, py::object shift, py::object eps);
py::object layer_norm_backward(py::handle self, py::object d_out, py::object x, py::object scale, py::object shift,
                               py::object mean, py::object var);
py::object apply_update(py::handle self, py::object param, py::object grad, py::object lr);
py::object get_attn_scale(py::handle self, py::object d_k);
py::object softmax(py::handle self, py::object x);
py::object handle_indices(py::handle self, py::object input_ids, py::object dtype);
py::object smoothing_labels_utility(py::handle self, py::object y_true, py::object smoothing);
py::object learning_rate_warm_up(py::handle self, py::object epoch, py::object epochs, py::object lr_base,
                                 py::object schedule, py::object warmup_frac);
py::object padding_mask_utility(py::handle self, py::object input_ids, py::object pad_token_id);
py::tuple clip_gradients(py::handle self, py::object grads, py::object max_norm);
py::object batch_padding_utility(py::handle self, py::object sequences, py::object pad_token_id);

}  // namespace cim::transformer
