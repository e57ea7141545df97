// Operations of the KNN-memory Transformer that need no model type: argument helpers,
// attention over retrieved neighbours and the logistic function.
#pragma once
#include <initializer_list>

#include "core/pyutil.hpp"

namespace cim::knn {

// ---- helpers shared by the files of this class ----
py::tuple shape_tuple(const py::array &a);
// An argument as a numeric array (float32 kept) or as float64; anything unreadable raises
// TypeError/ValueError naming it.
py::array as_array(py::handle obj, const char *name);
darr as_f64(py::handle obj, const char *name);
bool is_float32(const py::array &a);
// The array has exactly these dimensions.
bool shape_is(const py::array &a, std::initializer_list<long> want);
// getattr(self, "memory_read_enabled", True), as a truth value.
bool reads_enabled(py::handle self);

// ---- static operations and the gate ----
py::tuple memory_attention(py::object Q, py::object K_mem, py::object V_mem, py::object mem_mask);
py::object memory_attention_backward(py::object d_mem_out, py::object Q, py::object k_mem, py::object V_mem,
                                     py::object mem_weights);
py::object sigmoid_of(py::object x);

}  // namespace cim::knn
