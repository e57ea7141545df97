/*
 * Turns Python arguments into float64 arrays, shapes and raw buffers that native loops can work
 * on, and keeps process-wide handles to three registered types and two surrogate functions. The
 * set_ functions fill those handles and the getters hand them out, so a getter returns a null
 * handle until its setter has run.
 */
#include "spiking/snn_objects.hpp"

#include <cstring>

namespace cim::snn {
namespace {
// Borrowed for the life of the process (one extra reference each, never released).
py::handle g_heaviside, g_lif, g_readout, g_fast, g_atan;
}

darr f64(py::handle v) {
    if (darr::check_(v)) return py::reinterpret_borrow<darr>(v);
    return py::cast<darr>(v);
}

darr empty_array(const std::vector<py::ssize_t> &shape) { return darr(shape); }

darr zeros_array(const std::vector<py::ssize_t> &shape) {
    darr a(shape);
    if (a.size() > 0) std::memset(a.mutable_data(), 0, sizeof(double) * static_cast<std::size_t>(a.size()));
    return a;
}

std::vector<py::ssize_t> shape_of(const py::array &a) {
    return std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim());
}

std::array<std::int64_t, 3> dims3(const py::array &a) {
    if (a.ndim() != 3) raise_unpack_error(3, static_cast<long>(a.ndim()));
    return {a.shape(0), a.shape(1), a.shape(2)};
}

double *inplace_buffer(py::handle obj, std::int64_t n) {
    if (!darr::check_(obj)) return nullptr;
    auto a = py::reinterpret_borrow<darr>(obj);
    // Only the element count is compared, not the shape: a 2 by 3 array passes for n 6. The
    // pointer owns nothing, so the caller must keep obj alive while using it.
    if (a.size() != n || !a.writeable()) return nullptr;
    return a.mutable_data();
}

bool assertions_on() {
    py::object flags = py::module_::import("sys").attr("flags");
    return as_index(flags.attr("optimize")) == 0;
}

py::handle heaviside_type() { return g_heaviside; }
py::handle lif_type() { return g_lif; }
py::handle readout_type() { return g_readout; }
py::handle fast_sigmoid_fn() { return g_fast; }
py::handle atan_fn() { return g_atan; }

void set_heaviside_type(py::handle t, py::handle fast_fn, py::handle at_fn) {
    g_heaviside = t.inc_ref();
    g_fast = fast_fn.inc_ref();
    g_atan = at_fn.inc_ref();
}
void set_lif_type(py::handle t) {
    g_lif = t.inc_ref();
}
void set_readout_type(py::handle t) {
    g_readout = t.inc_ref();
}

bool py_greater(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    // A negative result means the comparison itself raised, for example on an array whose truth
    // value is ambiguous; the pending Python error is passed on.
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::pair<py::object, py::object> layer_parameters(py::handle layer) {
    py::object r = layer.attr("parameters")();
    // Unpacked like `params, grads = ...`: any iterable of exactly two items.
    py::list items(cim::builtin("list")(r));
    if (items.size() != 2) raise_unpack_error(2, static_cast<long>(items.size()));
    return {items[0], items[1]};
}

}  // namespace cim::snn
