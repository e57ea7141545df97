// Bindings of the MLP family: Dense, QATDense, SoftmaxOutput, AdamOptimizer and MLP, in the
// order the module defines them, with their methods in class order.
#include <pybind11/pybind11.h>

#include "core/coerce.hpp"
#include "core/registry.hpp"
#include "models/mlp/dense.hpp"
#include "models/mlp/mlp.hpp"

#include "numeric/numeric_api.hpp"

namespace cim {
namespace {
namespace py = pybind11;
using namespace py::literals;

struct DenseTag {};
struct QATDenseTag : DenseTag {};
struct SoftmaxTag {};
struct AdamTag {};
// A picklable stand-in for owner.<name>: unpickles to the attribute itself.
struct AttrRef {
    py::object owner, name;
};

const char *const kDenseDoc =
    "Fully connected layer with an explicit shape contract.\n\n"
    "W has the shape (input_size, output_size) and b (1, output_size); forward maps a batch of\n"
    "shape (batch, input_size) to (batch, output_size). input_size may be None: it is then\n"
    "inferred, from the previous layer by MLP.add or MLP.build, or from the first batch. Shapes\n"
    "are checked and never repaired: a mismatch raises a ValueError that names the layer.\n\n"
    "backward only computes gradients and MLP.apply_gradients updates, so every layer takes its\n"
    "own optimiser step. The gradient handed to backward is already averaged over the batch (by\n"
    "Loss.softmax_crossentropy_derivative and MLP.loss_mse_regression), so no further division\n"
    "by the batch size happens.";

const char *const kQATDenseDoc =
    "Dense with fake-quantized weights + input activations (STE backward).\n\n"
    "Being a Dense, it works unchanged with MLP.backward, MLP.apply_gradients and AdamOptimizer;\n"
    "the master weights W stay float and the optimiser updates them.";

const char *const kDenseBackwardDoc = "Gradient computation only. Returns (dx, {'W1': dW, 'b1': db}).";
const char *const kMLPBackwardDoc = "Backprop through every layer. Returns (grad_wrt_input, [per-layer grads]).";

// __init__ and __setstate__ of these classes are ordinary methods that fill the instance
// dictionary (and build the native part themselves), callable again on a live object and
// from a subclass's __init__; pybind11 would otherwise treat them as one-shot constructors.
void plain_methods(py::handle cls, std::initializer_list<const char *> names) {
    for (const char *name : names) {
        py::object entry = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict)[name];
        py::handle fn = py::detail::get_function(entry);
        auto *rec = py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(fn.ptr()));
        if (!rec) throw std::runtime_error("cannot reach the function record of a bound method");
        for (; rec; rec = rec->next) rec->is_constructor = false;
    }
}

// Methods work on whatever object they are given, as plain functions do (MLP.CME_Encoder
// called through the class with any first argument, a stub standing in for the instance).
void any_self(py::handle cls) {
    py::dict d = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict);
    for (auto item : d) {
        py::handle fn = py::detail::get_function(item.second);
        if (!fn || !PyCFunction_Check(fn.ptr())) continue;
        py::handle self = PyCFunction_GET_SELF(fn.ptr());
        if (!self) continue;
        auto *rec = py::detail::function_record_ptr_from_PyObject(self.ptr());
        for (; rec; rec = rec->next)
            if (rec->is_method && !rec->args.empty()) rec->args[0].none = true;
    }
}

template <class Cls>
void capture(Cls &cls, std::initializer_list<mlpx::Method *> methods) {
    for (auto *m : methods) m->capture(cls);
}

template <class F>
void def_classmethod(py::handle cls, const char *name, F &&f, py::arg a1, py::arg a2, py::arg a3, py::arg_v a4,
                     py::arg_v a5, py::arg_v a6, py::arg_v a7, py::arg_v a8) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), py::scope(cls), py::is_method(cls), a1, a2, a3, a4, a5, a6, a7, a8);
    py::object cm = py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr()));
    if (!cm) throw py::error_already_set();
    cls.attr(name) = cm;
}

void bind_dense(py::module_ &m) {
    py::options options;
    options.disable_function_signatures();
    dense::capture_numeric(m);
    auto ref = py::class_<AttrRef>(m, "_AttrRef")
                   .def(py::init([](py::object owner, py::object name) { return AttrRef{owner, name}; }))
                   .def("__reduce__", [](const AttrRef &r) {
                       return py::make_tuple(py::module_::import("builtins").attr("getattr"),
                                             py::make_tuple(r.owner, r.name));
                   });
    dense::set_attr_ref_type(ref);

    auto cls = py::class_<DenseTag>(m, "Dense", py::dynamic_attr(), kDenseDoc);
    cls.def("__init__", &dense::dense_init, "input_size"_a = py::none(), "output_size"_a = py::none(), "seed"_a = 0,
            "activation"_a = py::none(), "init"_a = "auto", "lr"_a = 0.001)
        .def("__setstate__", &dense::dense_setstate, "state"_a)
        .def("__getstate__", &dense::dense_getstate)
        .def("build", &dense::dense_build, "input_size"_a)
        .def("_init_weights", &dense::dense_init_weights, "x"_a)
        .def("_init_optimizer", &dense::dense_init_optimizer)
        .def("_sanitize_string_chars", &coerce::sanitize_string_chars, "x"_a)
        .def("_prepare_input", &dense::dense_prepare_input, "x"_a)
        .def("_fit_features", &dense::dense_fit_features, "x"_a)
        .def("forward", &dense::dense_forward, "x"_a, "perf_score"_a = 1.0)
        .def("backward", &dense::dense_backward, kDenseBackwardDoc, "da"_a, "lr"_a = py::none(), "perf_score"_a = 1.0,
             "clip_value"_a = 1.0, "momentum"_a = 0.9)
        .def("parameter_count", &dense::dense_parameter_count);
    plain_methods(cls, {"__init__", "__setstate__"});
    any_self(cls);
    mlpx::register_native(cls, &mlpx::make_native<DenseTag>);
    capture(cls, {&dense::m_forward, &dense::m_backward, &dense::m_build, &dense::m_prepare_input,
                  &dense::m_fit_features, &dense::m_init_weights, &dense::m_init_optimizer, &dense::m_sanitize});
}

void bind_qat_dense(py::module_ &m) {
    py::options options;
    options.disable_function_signatures();
    auto cls = py::class_<QATDenseTag, DenseTag>(m, "QATDense", py::dynamic_attr(), kQATDenseDoc);
    cls.def("__init__", &dense::qat_init, py::kw_only(), "qcfg"_a = py::none())
        .def("set_qcfg", &dense::qat_set_qcfg, "qcfg"_a)
        .def("forward", &dense::qat_forward, "x"_a, "perf_score"_a = 1.0)
        .def("backward", &dense::qat_backward, "da"_a, "lr"_a = py::none(), "perf_score"_a = 1.0,
             "clip_value"_a = 1.0, "momentum"_a = 0.9);
    plain_methods(cls, {"__init__"});
    any_self(cls);
    mlpx::register_native(cls, &mlpx::make_native<QATDenseTag>);
    capture(cls, {&dense::m_qat_forward, &dense::m_qat_backward});
}

void bind_softmax_output(py::module_ &m) {
    py::options options;
    options.disable_function_signatures();
    auto cls = py::class_<SoftmaxTag>(m, "SoftmaxOutput", py::dynamic_attr());
    cls.def("__init__", [](py::handle self) { mlpx::ensure_native(self); })
        .def("__getstate__", &dense::getstate)
        .def("forward", &dense::softmax_forward, "x"_a)
        .def("backward", &dense::softmax_backward, "dL_dZ"_a);
    plain_methods(cls, {"__init__"});
    any_self(cls);
    mlpx::register_native(cls, &mlpx::make_native<SoftmaxTag>);
    capture(cls, {&dense::m_softmax_forward, &dense::m_softmax_backward});
}

void bind_adam(py::module_ &m) {
    py::options options;
    options.disable_function_signatures();
    auto cls = py::class_<AdamTag>(m, "AdamOptimizer", py::dynamic_attr());
    cls.def("__init__", &dense::adam_init, "params_shapes"_a, "lr"_a = 0.001, "beta1"_a = 0.9, "beta2"_a = 0.999,
            "eps"_a = 1e-08, "weight_decay"_a = 0.0, "amsgrad"_a = false)
        .def("__getstate__", &dense::getstate)
        .def("step", &dense::adam_step, "params"_a, "grads"_a, "lr"_a = py::none(), "clip_norm"_a = py::none());
    plain_methods(cls, {"__init__"});
    any_self(cls);
    mlpx::register_native(cls, &mlpx::make_native<AdamTag>);
    capture(cls, {&dense::m_step});
}

void bind_mlp(py::module_ &m) {
    py::options options;
    options.disable_function_signatures();
    auto cls = py::class_<mlpx::ModelNative>(m, "MLP", py::dynamic_attr());
    cls.def("__init__", &mlp::init)
        .def("__getstate__", &dense::getstate)
        .def("add", &mlp::add, "layer"_a)
        .def("add_dense", &mlp::add_dense, "layer"_a);
    def_classmethod(cls, "from_qat_sizes", &mlp::from_qat_sizes, "input_dim"_a, "hidden"_a, "output_dim"_a,
                    "activation"_a = "relu", "output_activation"_a = py::none(), "seed"_a = 0, "init"_a = "auto",
                    "lr"_a = 0.001);
    def_classmethod(cls, "from_sizes", &mlp::from_sizes, "input_dim"_a, "hidden"_a, "output_dim"_a,
                    "activation"_a = "relu", "output_activation"_a = py::none(), "seed"_a = 0, "init"_a = "auto",
                    "lr"_a = 0.001);
    cls.def("build", &mlp::build, "input_dim"_a)
        .def("k_fold_split", &mlp::k_fold_split, "X"_a, "y"_a, "k"_a = 5, "seed"_a = 42, "min_fold_size"_a = 2)
        .def("confusion_matrix", &mlp::confusion_matrix, "y_true"_a, "y_pred"_a, "num_classes"_a)
        .def("performance_calculation", &mlp::performance_calculation, "x"_a, "CME"_a = py::none(),
             "anisotropy"_a = py::none())
        .def("validate", &mlp::validate)
        .def("parameter_count", &mlp::parameter_count)
        .def("set_qcfg", &mlp::set_qcfg, "qcfg"_a)
        .def("forward", &mlp::forward, "x"_a, "y"_a = py::none(), "CME"_a = py::none(), "anisotropy"_a = py::none(),
             "condition"_a = py::none(), "mode"_a = "classification")
        .def("_sanitize_string_chars", &coerce::sanitize_string_chars, "x"_a)
        .def("loss_mse_regression", &mlp::loss_mse_regression, "epoch"_a, "preds"_a, "targets"_a,
             "CMR"_a = py::none())
        .def("r_squared", &mlp::r_squared, "preds"_a, "targets"_a)
        .def("continuous_predictive_correction", &mlp::continuous_predictive_correction, "manager"_a, "prob"_a,
             "predicted_index"_a, "CME"_a = py::none(), "anisotropy"_a = py::none())
        .def("backward", &mlp::backward, kMLPBackwardDoc, "grad"_a, "lr"_a = py::none(), "momentum"_a = 0.9)
        .def("apply_gradients", &mlp::apply_gradients, "lr"_a = py::none(), "clip_norm"_a = 5.0)
        .def("regressive_training", &mlp::regressive_training, "epoch"_a, "X"_a, "y"_a, "lr"_a = 0.001,
             "momentum"_a = 0.9, "clip_value"_a = 1.0, "CME"_a = py::none())
        .def("predict", &mlp::predict, "X"_a, "y"_a, "epochs"_a = 1000, "verbose"_a = true)
        .def("prediction", &mlp::prediction, "X"_a)
        .def("CME_Encoder", &mlp_cme_encoder, "x"_a)
        .def("anisotropy_measurement", &mlp_anisotropy_measurement, "x"_a)
        .def("adapt_predict_shape", &mlp::adapt_predict_shape, "y_pred"_a, "y_true"_a)
        .def("_pad_ragged_to_array", &coerce::pad_ragged_to_array, "x"_a)
        .def("_coerce_to_2d_float", &coerce::coerce_to_2d_float, coerce::kCoerceDoc, "x"_a)
        .def("_safe_to_2d_float", &coerce::safe_to_2d_float, coerce::kSafeTo2dFloatDoc, "x"_a)
        .def("_normalize_to_2d", &coerce::normalize_to_2d, "X"_a)
        .def("_convert_to_2d_float", &coerce::convert_to_2d_float, coerce::kConvertDoc, "x"_a)
        .def("_safe_to_2d", &coerce::safe_to_2d, "x"_a)
        .def("train", &mlp::train, "X"_a, "y"_a, "X_val"_a = py::none(), "y_val"_a = py::none(), "epochs"_a = 1000,
             "lr"_a = 0.01, "momentum"_a = 0.9, "verbose"_a = true, "mode"_a = "classification");
    plain_methods(cls, {"__init__"});
    any_self(cls);
    mlpx::register_native(cls, &mlpx::make_native<mlpx::ModelNative>);
    capture(cls, {&mlp::m_sanitize, &mlp::m_safe_2d_float, &mlp::m_build, &mlp::m_validate, &mlp::m_add, &mlp::m_perf,
                  &mlp::m_cme, &mlp::m_aniso, &mlp::m_forward, &mlp::m_backward, &mlp::m_apply, &mlp::m_adapt,
                  &mlp::m_regressive, &mlp::m_loss_mse, &mlp::m_r_squared, &mlp::m_parameter_count});

    mlp::bind_kfold_iterator(m);
    // Benchmark switch: large products on a few threads (default) or on the calling thread.
    m.def("_mlp_use_threads", [](bool on) { densek::enable_threads(on); }, "on"_a);
    m.def("_mlp_baseline_gemm", [](bool on) { densek::force_baseline_gemm(on); }, "on"_a);
    m.def("_mlp_gemm_isa", [] { return std::string(densek::gemm_isa()); });
}

CIM_REGISTER(300, bind_dense);
CIM_REGISTER(301, bind_qat_dense);
CIM_REGISTER(302, bind_softmax_output);
CIM_REGISTER(303, bind_adam);
CIM_REGISTER(304, bind_mlp);

}  // namespace
}  // namespace cim
