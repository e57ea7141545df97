// Dense, QATDense, SoftmaxOutput and AdamOptimizer: the object layer. State lives in the
// instance dictionary (W, b, gradients, caches); the arithmetic runs in dense_kernels.
#pragma once
#include <pybind11/pybind11.h>

#include <memory>

#include "models/mlp/mlp_support.hpp"

namespace cim::dense {
namespace py = pybind11;

// Methods that native callers reach through the object (direct road when stock).
extern mlpx::Method m_forward, m_backward, m_build, m_prepare_input, m_fit_features, m_init_weights,
    m_init_optimizer, m_sanitize, m_qat_forward, m_qat_backward, m_softmax_forward, m_softmax_backward, m_step;

// Stock functions of the numeric building blocks, captured when the family is bound.
void capture_numeric(py::module_ &m);

// Dense
void dense_init(py::handle self, py::handle input_size, py::handle output_size, py::handle seed,
                py::handle activation, py::handle init, py::handle lr);
void dense_setstate(py::handle self, py::handle state);
py::object getstate(py::handle self);
// Dense state for pickling: Activation's native functions travel as by-name references.
py::object dense_getstate(py::handle self);
void set_attr_ref_type(py::handle type);
py::object dense_build(py::handle self, py::handle input_size);
void dense_init_weights(py::handle self, py::handle x);
void dense_init_optimizer(py::handle self);
py::object dense_prepare_input(py::handle self, py::handle x);
py::object dense_fit_features(py::handle self, py::handle x);
py::object dense_forward(py::handle self, py::handle x, py::handle perf_score);
py::tuple dense_backward(py::handle self, py::handle da, py::handle lr, py::handle perf_score, py::handle clip_value,
                         py::handle momentum);
py::int_ dense_parameter_count(py::handle self);
// backward with the input gradient left out when want_dx is false (the result then holds None)
py::tuple dense_backward_impl(py::handle self, py::handle da, py::handle clip_value, bool want_dx);

// QATDense
void qat_init(py::handle self, py::args args, py::handle qcfg, py::kwargs kwargs);
void qat_set_qcfg(py::handle self, py::handle qcfg);
py::object qat_forward(py::handle self, py::handle x, py::handle perf_score);
py::tuple qat_backward_impl(py::handle self, py::handle da, py::handle clip_value, bool want_dx);
py::tuple qat_backward(py::handle self, py::handle da, py::handle lr, py::handle perf_score, py::handle clip_value,
                       py::handle momentum);

// SoftmaxOutput
py::object softmax_forward(py::handle self, py::handle x);
py::object softmax_backward(py::handle self, py::handle grad);

// AdamOptimizer
void adam_init(py::handle self, py::handle params_shapes, py::handle lr, py::handle beta1, py::handle beta2,
               py::handle eps, py::handle weight_decay, py::handle amsgrad);
py::object adam_step(py::handle self, py::handle params, py::handle grads, py::handle lr, py::handle clip_norm);

// For as long as it lives, one training call's rows: every epoch hands the same array to the
// first layer, so its compressed form (or the finding that it is too dense for one) is made
// once and reused by the products that read that array on this thread. The scope holds a
// reference to the array, and a product uses the form only while the array's address, shape
// and strides are the ones it was made from; the training leaves the values as they are.
class StableRows {
public:
    explicit StableRows(py::handle x);
    ~StableRows();
    StableRows(const StableRows &) = delete;
    StableRows &operator=(const StableRows &) = delete;

    // The compressed form of x (a matrix view of `arr`) when it pays, made now or earlier
    // in this scope; null when x keeps the dense road. `local` holds a form made for this
    // product alone.
    static const densek::SparseRows *form(py::handle x, const mlpx::Mat &X, std::unique_ptr<densek::SparseRows> &local);

private:
    py::object arr_;
    const void *data_ = nullptr;
    densek::Index rows_ = 0, cols_ = 0, ld_ = 0;
    bool decided_ = false;
    std::unique_ptr<densek::SparseRows> sparse_;
    StableRows *outer_;
};

// Through-the-object calls with the direct road for stock methods.
py::object call_forward(py::handle layer, py::handle x, py::handle perf_score);
// want_dx false: the caller discards the gradient with respect to the layer's input, so a
// stock layer skips computing it (a layer with its own backward is still called as it is).
py::object call_backward(py::handle layer, py::handle grad, py::handle lr, py::handle momentum, bool want_dx = true);
py::object call_step(py::handle opt, py::handle params, py::handle grads, py::handle lr, py::handle clip_norm);

// Parameter checks of the layer kinds: a float array (TypeError naming Dense.<name>), and b
// one row as wide as a two-dimensional W (ValueError naming both shapes).
py::array float_param(py::handle v, const char *name);
// The gradients of an optimiser step read as float64 arrays (TypeError/ValueError naming
// grads[key] otherwise), keyed as given.
py::dict checked_gradients(py::handle grads);
void check_bias(py::handle W, py::handle b);

// The package module (cached) and a name of its namespace read now.
py::object pkg();
py::object pkg_name(const char *name);
// True when the optional kernel of that name would be used now (_OPT_AVAILABLE and bound).
bool kernel_road(const char *name);

}  // namespace cim::dense
