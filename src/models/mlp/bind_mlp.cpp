// Bindings of the MLP family: Dense, QATDense, SoftmaxOutput, AdamOptimizer and MLP, in the
// order the module defines them, with their methods in class order.
#include <pybind11/pybind11.h>

#include "core/coerce.hpp"
#include "core/plain_method.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "models/mlp/dense.hpp"
#include "models/mlp/mlp.hpp"

#include "numeric/numeric_api.hpp"

namespace cim {
namespace {
namespace py = pybind11;
using namespace py::literals;

// Empty payload types: pybind11 needs a C++ type for a bound class, while the state of these
// classes lives in the instance dictionary that py::dynamic_attr provides. QATDenseTag derives
// from DenseTag because py::class_<QATDenseTag, DenseTag> has to be able to convert a pointer of
// one to the other.
struct DenseTag {};
struct QATDenseTag : DenseTag {};
struct SoftmaxTag {};
struct AdamTag {};
// A picklable stand-in for owner.<name>: unpickles to the attribute itself.
struct AttrRef {
    // Both are strong references, so the owner stays alive as long as the reference does;
    // __reduce__ hands them to getattr unchanged.
    py::object owner, name;
};

// The last paragraph is a contract with callers: the NumPy road of layer_gradients sums over the
// batch without dividing, so a loss that hands over an unaveraged gradient makes dW and db grow
// with the batch size.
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

// The tuple is the one layer_gradients builds. Its keys W1 and b1 are also the keys of the layer's
// params dictionary, which is how AdamOptimizer.step pairs a gradient with its parameter.
const char *const kDenseBackwardDoc = "Gradient computation only. Returns (dx, {'W1': dW, 'b1': db}).";
const char *const kMLPBackwardDoc = "Backprop through every layer. Returns (grad_wrt_input, [per-layer grads]).";

template <class Cls>
void capture(Cls &cls, std::initializer_list<mlpx::Method *> methods) {
    // Runs after the def_plain calls of a binder, so the handles are given a class that already
    // carries its methods. dense.cpp then asks a handle stock(self) to choose between the direct
    // C++ call and a call through the Python object, which is what lets a subclass override a
    // step.
    for (auto *m : methods) m->capture(cls);
}

// __init__ and __setstate__ of these classes are ordinary methods that fill the instance
// dictionary (and make the native part through the kept default constructor), callable again
// on a live object and from a subclass's __init__; every method takes any object as self,
// as functions in a class body do (MLP.CME_Encoder called through the class with a stand-in).
template <class Cls>
void native_constructor(Cls &cls) {
    // The order of the two lines matters: the pybind11 default constructor has to exist before it
    // can be kept, and it has to be kept before the binder defines its own __init__ under the same
    // name. For that reason the binders call this right after creating the class.
    cls.def(py::init<>(), py::call_guard<cim::NativeRoad>());
    keep_native_constructor(cls);
}

// Binds Dense together with what its pickling and its native road depend on. Activation has to be
// on the module by now, because capture_numeric looks it up there.
void bind_dense(py::module_ &m) {
    // When the module has no Activation yet, this returns without storing anything; the identity
    // tests for relu and softmax then fail and the layers call the Python-visible functions
    // instead of the native kernels.
    dense::capture_numeric(m);
    auto ref = py::class_<AttrRef>(m, "_AttrRef")
                   .def(py::init([](py::object owner, py::object name) { return AttrRef{owner, name}; }),
                        "owner"_a, "name"_a, doc("__init__(self, owner, name)"), py::call_guard<cim::NativeRoad>())
                   .def(
                       "__reduce__",
                       [](const AttrRef &r) {
                           // Pickle calls the first item with the second as arguments. A reference
                           // to relu becomes getattr(Activation, "relu"), so the loaded state
                           // holds the function itself and no _AttrRef object appears in it.
                           return py::make_tuple(cim::builtin("getattr"),
                                                 py::make_tuple(r.owner, r.name));
                       },
                       doc("__reduce__(self)"), py::call_guard<cim::NativeRoad>());
    // Until the type is handed over, dense_getstate returns the plain instance dictionary, in
    // which the native activation functions cannot be pickled.
    dense::set_attr_ref_type(ref);

    // dynamic_attr is required, not a convenience: dense_init writes W, b, the sizes and the
    // cached pass as ordinary attributes.
    auto cls = py::class_<DenseTag>(m, "Dense", py::dynamic_attr(), kDenseDoc);
    native_constructor(cls);
    // The signature text is written by hand beside the py::arg defaults, so a changed default has
    // to be changed in both places. output_size defaults to None for the sake of keyword use, yet
    // dense_init raises a ValueError for None and for values below 1.
    def_plain(cls, "__init__", &dense::dense_init,
              doc("__init__(self, input_size=None, output_size=None, seed=0, activation=None, init='auto', lr=0.001)"),
              "input_size"_a = py::none(), "output_size"_a = py::none(), "seed"_a = 0, "activation"_a = py::none(),
              "init"_a = "auto", "lr"_a = 0.001, py::call_guard<cim::NativeRoad>());
    // Merges the saved dictionary into the instance, fills in later attributes that the state
    // lacks, and ties the arrays in params back to W and b.
    def_plain(cls, "__setstate__", &dense::dense_setstate, doc("__setstate__(self, state)"), "state"_a,
              py::call_guard<cim::NativeRoad>());
    def_plain(cls, "__getstate__", &dense::dense_getstate, doc("__getstate__(self)"),
              py::call_guard<cim::NativeRoad>());
    def_plain(cls, "build", &dense::dense_build, doc("build(self, input_size)"), "input_size"_a,
              py::call_guard<cim::NativeRoad>());
    // The stock function takes the weight shape from input_size and output_size and ignores x; the
    // argument gives an override the chance to look at the first batch.
    def_plain(cls, "_init_weights", &dense::dense_init_weights, doc("_init_weights(self, x)"), "x"_a,
              py::call_guard<cim::NativeRoad>());
    def_plain(cls, "_init_optimizer", &dense::dense_init_optimizer, doc("_init_optimizer(self)"),
              py::call_guard<cim::NativeRoad>());
    // The same coerce function is bound on MLP below, so a change to it reaches both classes.
    def_plain(cls, "_sanitize_string_chars", &coerce::sanitize_string_chars, doc("_sanitize_string_chars(self, x)"),
              "x"_a, py::call_guard<cim::NativeRoad>());
    def_plain(cls, "_prepare_input", &dense::dense_prepare_input, doc("_prepare_input(self, x)"), "x"_a,
              py::call_guard<cim::NativeRoad>());
    def_plain(cls, "_fit_features", &dense::dense_fit_features, doc("_fit_features(self, x)"), "x"_a,
              py::call_guard<cim::NativeRoad>());
    // perf_score has no influence on the stock result. It stays in the signature because
    // call_forward passes it on to a layer whose forward is overridden.
    def_plain(cls, "forward", &dense::dense_forward, doc("forward(self, x, perf_score=1.0)"), "x"_a,
              "perf_score"_a = 1.0, py::call_guard<cim::NativeRoad>());
    // clip_value is the limit on the joint norm of dW and db. The stock function computes
    // gradients without a step, so lr, perf_score and momentum matter to overriding classes, which
    // receive lr and momentum from call_backward.
    def_plain(cls, "backward", &dense::dense_backward,
              doc("backward(self, da, lr=None, perf_score=1.0, clip_value=1.0, momentum=0.9)", kDenseBackwardDoc),
              "da"_a, "lr"_a = py::none(), "perf_score"_a = 1.0, "clip_value"_a = 1.0, "momentum"_a = 0.9,
              py::call_guard<cim::NativeRoad>());
    def_plain(cls, "parameter_count", &dense::dense_parameter_count, doc("parameter_count(self)"),
              py::call_guard<cim::NativeRoad>());
    // These are the steps that dense.cpp reaches through a handle. ready_input, for instance,
    // calls build, _fit_features and _init_weights this way, so a new overridable step needs a
    // handle in this list as well as its def_plain.
    capture(cls, {&dense::m_forward, &dense::m_backward, &dense::m_build, &dense::m_prepare_input,
                  &dense::m_fit_features, &dense::m_init_weights, &dense::m_init_optimizer, &dense::m_sanitize});
}

// Has to run after bind_dense, since pybind11 refuses a class whose base type is not registered
// yet. Methods that are not redefined here, such as build, parameter_count and __getstate__, are
// found on Dense by normal attribute lookup.
void bind_qat_dense(py::module_ &m) {
    auto cls = py::class_<QATDenseTag, DenseTag>(m, "QATDense", py::dynamic_attr(), kQATDenseDoc);
    native_constructor(cls);
    // Positional and other keyword arguments go through to Dense.__init__. qcfg is keyword-only,
    // so it cannot be taken by mistake for one of the positional arguments of Dense.
    def_plain(cls, "__init__", &dense::qat_init, doc("__init__(self, *args, qcfg=None, **kwargs)"), py::kw_only(),
              "qcfg"_a = py::none(), py::call_guard<cim::NativeRoad>());
    def_plain(cls, "set_qcfg", &dense::qat_set_qcfg, doc("set_qcfg(self, qcfg)"), "qcfg"_a,
              py::call_guard<cim::NativeRoad>());
    def_plain(cls, "forward", &dense::qat_forward, doc("forward(self, x, perf_score=1.0)"), "x"_a, "perf_score"_a = 1.0,
              py::call_guard<cim::NativeRoad>());
    def_plain(cls, "backward", &dense::qat_backward,
              doc("backward(self, da, lr=None, perf_score=1.0, clip_value=1.0, momentum=0.9)"), "da"_a,
              "lr"_a = py::none(), "perf_score"_a = 1.0, "clip_value"_a = 1.0, "momentum"_a = 0.9,
              py::call_guard<cim::NativeRoad>());
    // QATDense has handles of its own for the same two method names. call_forward and
    // call_backward test the Dense handle first and this one second, and so tell the two stock
    // implementations apart.
    capture(cls, {&dense::m_qat_forward, &dense::m_qat_backward});
}

void bind_softmax_output(py::module_ &m) {
    auto cls = py::class_<SoftmaxTag>(m, "SoftmaxOutput", py::dynamic_attr());
    native_constructor(cls);
    // There are no settings to store, so only the native part has to be made; the out attribute
    // appears with the first forward.
    def_plain(cls, "__init__", [](py::handle self) { ensure_native(self); }, doc("__init__(self)"),
              py::call_guard<cim::NativeRoad>());
    def_plain(cls, "__getstate__", &dense::getstate, doc("__getstate__(self)"), py::call_guard<cim::NativeRoad>());
    def_plain(cls, "forward", &dense::softmax_forward, doc("forward(self, x)"), "x"_a,
              py::call_guard<cim::NativeRoad>());
    def_plain(cls, "backward", &dense::softmax_backward, doc("backward(self, dL_dZ)"), "dL_dZ"_a,
              py::call_guard<cim::NativeRoad>());
    capture(cls, {&dense::m_softmax_forward, &dense::m_softmax_backward});
}

void bind_adam(py::module_ &m) {
    auto cls = py::class_<AdamTag>(m, "AdamOptimizer", py::dynamic_attr());
    native_constructor(cls);
    // params_shapes maps a parameter key to its shape, for example W1 to (4, 3) and b1 to (1, 3).
    // The keys have to match those of the params and grads given to step, because the moments are
    // looked up by them.
    def_plain(cls, "__init__", &dense::adam_init,
              doc("__init__(self, params_shapes, lr=0.001, beta1=0.9, beta2=0.999, eps=1e-08, weight_decay=0.0, "
                  "amsgrad=False)"),
              "params_shapes"_a, "lr"_a = 0.001, "beta1"_a = 0.9, "beta2"_a = 0.999, "eps"_a = 1e-08,
              "weight_decay"_a = 0.0, "amsgrad"_a = false, py::call_guard<cim::NativeRoad>());
    def_plain(cls, "__getstate__", &dense::getstate, doc("__getstate__(self)"), py::call_guard<cim::NativeRoad>());
    // lr=None falls back to the lr attribute, and clip_norm=None switches clipping off.
    def_plain(cls, "step", &dense::adam_step, doc("step(self, params, grads, lr=None, clip_norm=None)"), "params"_a,
              "grads"_a, "lr"_a = py::none(), "clip_norm"_a = py::none(), py::call_guard<cim::NativeRoad>());
    capture(cls, {&dense::m_step});
}

void bind_mlp(py::module_ &m) {
    // Unlike the tag types above, this class carries a C++ payload of its own, mlpx::ModelNative,
    // next to the instance dictionary.
    auto cls = py::class_<mlpx::ModelNative>(m, "MLP", py::dynamic_attr());
    native_constructor(cls);
    def_plain(cls, "__init__", &mlp::init, doc("__init__(self)"), py::call_guard<cim::NativeRoad>());
    def_plain(cls, "__getstate__", &dense::getstate, doc("__getstate__(self)"), py::call_guard<cim::NativeRoad>());
    def_plain(cls, "add", &mlp::add, doc("add(self, layer)"), "layer"_a, py::call_guard<cim::NativeRoad>());
    def_plain(cls, "add_dense", &mlp::add_dense, doc("add_dense(self, layer)"), "layer"_a,
              py::call_guard<cim::NativeRoad>());
    // Shared tail of two signature texts, so both factories must keep the same parameters and
    // defaults. The string joined from it is a temporary that dies at the end of the statement, so
    // its text has to be consumed within the binding call.
    const char *sizes_params =
        "(cls, input_dim, hidden, output_dim, activation='relu', output_activation=None, seed=0, init='auto', "
        "lr=0.001)";
    def_plain_classmethod(cls, "from_qat_sizes", &mlp::from_qat_sizes,
                          doc(("from_qat_sizes" + std::string(sizes_params)).c_str()), "input_dim"_a, "hidden"_a,
                          "output_dim"_a, "activation"_a = "relu", "output_activation"_a = py::none(), "seed"_a = 0,
                          "init"_a = "auto", "lr"_a = 0.001, py::call_guard<cim::NativeRoad>());
    def_plain_classmethod(cls, "from_sizes", &mlp::from_sizes, doc(("from_sizes" + std::string(sizes_params)).c_str()),
                          "input_dim"_a, "hidden"_a, "output_dim"_a, "activation"_a = "relu",
                          "output_activation"_a = py::none(), "seed"_a = 0, "init"_a = "auto", "lr"_a = 0.001,
                          py::call_guard<cim::NativeRoad>());
    def_plain(cls, "build", &mlp::build, doc("build(self, input_dim)"), "input_dim"_a,
              py::call_guard<cim::NativeRoad>());
    def_plain(cls, "k_fold_split", &mlp::k_fold_split, doc("k_fold_split(self, X, y, k=5, seed=42, min_fold_size=2)"),
              "X"_a, "y"_a, "k"_a = 5, "seed"_a = 42, "min_fold_size"_a = 2, py::call_guard<cim::NativeRoad>());
    def_plain(cls, "confusion_matrix", &mlp::confusion_matrix, doc("confusion_matrix(self, y_true, y_pred, num_classes)"),
              "y_true"_a, "y_pred"_a, "num_classes"_a, py::call_guard<cim::NativeRoad>());
    def_plain(cls, "performance_calculation", &mlp::performance_calculation,
              doc("performance_calculation(self, x, CME=None, anisotropy=None)"), "x"_a, "CME"_a = py::none(),
              "anisotropy"_a = py::none(), py::call_guard<cim::NativeRoad>());
    def_plain(cls, "validate", &mlp::validate, doc("validate(self)"), py::call_guard<cim::NativeRoad>());
    def_plain(cls, "parameter_count", &mlp::parameter_count, doc("parameter_count(self)"),
              py::call_guard<cim::NativeRoad>());
    def_plain(cls, "set_qcfg", &mlp::set_qcfg, doc("set_qcfg(self, qcfg)"), "qcfg"_a,
              py::call_guard<cim::NativeRoad>());
    // One entry point serves both modes: y, CME, anisotropy and condition are optional, and mode
    // selects classification unless the caller says otherwise.
    def_plain(cls, "forward", &mlp::forward,
              doc("forward(self, x, y=None, CME=None, anisotropy=None, condition=None, mode='classification')"), "x"_a,
              "y"_a = py::none(), "CME"_a = py::none(), "anisotropy"_a = py::none(), "condition"_a = py::none(),
              "mode"_a = "classification", py::call_guard<cim::NativeRoad>());
    def_plain(cls, "_sanitize_string_chars", &coerce::sanitize_string_chars, doc("_sanitize_string_chars(self, x)"),
              "x"_a, py::call_guard<cim::NativeRoad>());
    def_plain(cls, "loss_mse_regression", &mlp::loss_mse_regression,
              doc("loss_mse_regression(self, epoch, preds, targets, CMR=None)"), "epoch"_a, "preds"_a, "targets"_a,
              "CMR"_a = py::none(), py::call_guard<cim::NativeRoad>());
    def_plain(cls, "r_squared", &mlp::r_squared, doc("r_squared(self, preds, targets)"), "preds"_a, "targets"_a,
              py::call_guard<cim::NativeRoad>());
    def_plain(cls, "continuous_predictive_correction", &mlp::continuous_predictive_correction,
              doc("continuous_predictive_correction(self, manager, prob, predicted_index, CME=None, anisotropy=None)"),
              "manager"_a, "prob"_a, "predicted_index"_a, "CME"_a = py::none(), "anisotropy"_a = py::none(),
              py::call_guard<cim::NativeRoad>());
    def_plain(cls, "backward", &mlp::backward, doc("backward(self, grad, lr=None, momentum=0.9)", kMLPBackwardDoc),
              "grad"_a, "lr"_a = py::none(), "momentum"_a = 0.9, py::call_guard<cim::NativeRoad>());
    // Clips by default at 5.0, whereas AdamOptimizer.step called on its own does not clip.
    // call_step passes the limit on by keyword.
    def_plain(cls, "apply_gradients", &mlp::apply_gradients, doc("apply_gradients(self, lr=None, clip_norm=5.0)"),
              "lr"_a = py::none(), "clip_norm"_a = 5.0, py::call_guard<cim::NativeRoad>());
    // The default lr here is 0.001 while train below uses 0.01, so moving a call from one to the
    // other without an explicit lr changes the step size tenfold.
    def_plain(cls, "regressive_training", &mlp::regressive_training,
              doc("regressive_training(self, epoch, X, y, lr=0.001, momentum=0.9, clip_value=1.0, CME=None)"),
              "epoch"_a, "X"_a, "y"_a, "lr"_a = 0.001, "momentum"_a = 0.9, "clip_value"_a = 1.0, "CME"_a = py::none(),
              py::call_guard<cim::NativeRoad>());
    def_plain(cls, "predict", &mlp::predict, doc("predict(self, X, y, epochs=1000, verbose=True)"), "X"_a, "y"_a,
              "epochs"_a = 1000, "verbose"_a = true, py::call_guard<cim::NativeRoad>());
    def_plain(cls, "prediction", &mlp::prediction, doc("prediction(self, X)"), "X"_a,
              py::call_guard<cim::NativeRoad>());
    def_plain(cls, "CME_Encoder", &mlp_cme_encoder, doc("CME_Encoder(self, x)"), "x"_a,
              py::call_guard<cim::NativeRoad>());
    def_plain(cls, "anisotropy_measurement", &mlp_anisotropy_measurement, doc("anisotropy_measurement(self, x)"),
              "x"_a, py::call_guard<cim::NativeRoad>());
    def_plain(cls, "adapt_predict_shape", &mlp::adapt_predict_shape, doc("adapt_predict_shape(self, y_pred, y_true)"),
              "y_pred"_a, "y_true"_a, py::call_guard<cim::NativeRoad>());
    // The coercion helpers take self although they are free functions in coerce, which makes them
    // callable as methods and replaceable in a subclass.
    def_plain(cls, "_pad_ragged_to_array", &coerce::pad_ragged_to_array, doc("_pad_ragged_to_array(self, x)"), "x"_a,
              py::call_guard<cim::NativeRoad>());
    def_plain(cls, "_coerce_to_2d_float", &coerce::coerce_to_2d_float,
              doc("_coerce_to_2d_float(self, x)", coerce::kCoerceDoc), "x"_a, py::call_guard<cim::NativeRoad>());
    def_plain(cls, "_safe_to_2d_float", &coerce::safe_to_2d_float,
              doc("_safe_to_2d_float(self, x)", coerce::kSafeTo2dFloatDoc), "x"_a, py::call_guard<cim::NativeRoad>());
    def_plain(cls, "_normalize_to_2d", &coerce::normalize_to_2d, doc("_normalize_to_2d(self, X)"), "X"_a,
              py::call_guard<cim::NativeRoad>());
    def_plain(cls, "_convert_to_2d_float", &coerce::convert_to_2d_float,
              doc("_convert_to_2d_float(self, x)", coerce::kConvertDoc), "x"_a, py::call_guard<cim::NativeRoad>());
    def_plain(cls, "_safe_to_2d", &coerce::safe_to_2d, doc("_safe_to_2d(self, x)"), "x"_a,
              py::call_guard<cim::NativeRoad>());
    def_plain(cls, "train", &mlp::train,
              doc("train(self, X, y, X_val=None, y_val=None, epochs=1000, lr=0.01, momentum=0.9, verbose=True, "
                  "mode='classification')"),
              "X"_a, "y"_a, "X_val"_a = py::none(), "y_val"_a = py::none(), "epochs"_a = 1000, "lr"_a = 0.01,
              "momentum"_a = 0.9, "verbose"_a = true, "mode"_a = "classification", py::call_guard<cim::NativeRoad>());
    // Placed after the last def_plain, so methods such as train, which is bound just above, are
    // already on the class when the handles receive it.
    capture(cls, {&mlp::m_sanitize, &mlp::m_safe_2d_float, &mlp::m_build, &mlp::m_validate, &mlp::m_add, &mlp::m_perf,
                  &mlp::m_cme, &mlp::m_aniso, &mlp::m_forward, &mlp::m_backward, &mlp::m_apply, &mlp::m_adapt,
                  &mlp::m_regressive, &mlp::m_loss_mse, &mlp::m_r_squared, &mlp::m_parameter_count});

    mlp::bind_kfold_iterator(m);
    // Benchmark switch: large products on a few threads (default) or on the calling thread.
    m.def("_mlp_use_threads", [](bool on) { densek::enable_threads(on); }, "on"_a, doc("_mlp_use_threads(on)"),
          py::call_guard<cim::NativeRoad>());
    // Test switch: the products on their portable build in this process, whatever the cap.
    m.def("_mlp_portable_gemm", [](bool on) { densek::force_portable_gemm(on); }, "on"_a,
          doc("_mlp_portable_gemm(on)"), py::call_guard<cim::NativeRoad>());
    // Test switch: every layer product on the dense road, whatever the input's share of zeros.
    m.def("_mlp_dense_products", [](bool on) { densek::force_dense_products(on); }, "on"_a,
          doc("_mlp_dense_products(on)"), py::call_guard<cim::NativeRoad>());
    // Reads the running count without changing it, so a test compares the value before and after a
    // pass. With dense products forced, StableRows::form returns null and the layers in dense.cpp
    // take the dense kernels.
    m.def("_mlp_sparse_products", [] { return densek::sparse_product_count(); }, doc("_mlp_sparse_products()"),
          py::call_guard<cim::NativeRoad>());
}

// Dense comes first because bind_qat_dense names it as base class, and Activation has to be on the
// module before this entry runs.
CIM_REGISTER(300, bind_dense);
CIM_REGISTER(301, bind_qat_dense);
CIM_REGISTER(302, bind_softmax_output);
CIM_REGISTER(303, bind_adam);
CIM_REGISTER(304, bind_mlp);

}  // namespace
}  // namespace cim
