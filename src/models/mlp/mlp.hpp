// The MLP container: construction, forward and backward passes, gradient application,
// prediction, training, evaluation and the k-fold split. Methods take the object as `self`
// and keep every Python-visible value in its instance dictionary.
#pragma once
#include <pybind11/pybind11.h>

#include "models/mlp/mlp_support.hpp"

namespace cim::mlp {
namespace py = pybind11;

// Methods reached through the object (direct road when they are the stock ones).
extern mlpx::Method m_sanitize, m_safe_2d_float, m_build, m_validate, m_add, m_perf, m_cme, m_aniso, m_forward,
    m_backward, m_apply, m_adapt, m_regressive, m_loss_mse, m_r_squared, m_parameter_count;

// container (mlp.cpp)
void init(py::handle self);
py::object add(py::handle self, py::handle layer);
void add_dense(py::handle self, py::handle layer);
py::object from_sizes(py::handle cls, py::handle input_dim, py::handle hidden, py::handle output_dim,
                      py::handle activation, py::handle output_activation, py::handle seed, py::handle init,
                      py::handle lr);
py::object from_qat_sizes(py::handle cls, py::handle input_dim, py::handle hidden, py::handle output_dim,
                          py::handle activation, py::handle output_activation, py::handle seed, py::handle init,
                          py::handle lr);
py::object build(py::handle self, py::handle input_dim);
void validate(py::handle self);
py::int_ parameter_count(py::handle self);
void set_qcfg(py::handle self, py::handle qcfg);
py::object forward(py::handle self, py::handle x, py::handle y, py::handle CME, py::handle anisotropy,
                   py::handle condition, py::handle mode);
py::tuple backward(py::handle self, py::handle grad, py::handle lr, py::handle momentum);
// The training loop discards the gradient with respect to the network input: with
// want_input_grad false the first layer does not compute it (the result then holds None).
py::tuple backward_impl(py::handle self, py::handle grad, py::handle lr, py::handle momentum, bool want_input_grad);
void apply_gradients(py::handle self, py::handle lr, py::handle clip_norm);
void predict(py::handle self, py::handle X, py::handle y, py::handle epochs, py::handle verbose);
py::object prediction(py::handle self, py::handle X);

// evaluation (mlp_eval.cpp)
py::object k_fold_split(py::handle self, py::handle X, py::handle y, py::handle k, py::handle seed,
                        py::handle min_fold_size);
py::object confusion_matrix(py::handle self, py::handle y_true, py::handle y_pred, py::handle num_classes);
py::object performance_calculation(py::handle self, py::handle x, py::handle CME, py::handle anisotropy);
py::tuple loss_mse_regression(py::handle self, py::handle epoch, py::handle preds, py::handle targets,
                              py::handle CMR);
py::object r_squared(py::handle self, py::handle preds, py::handle targets);
// The number of classes an MLP answers: its last layer's output size; 0 when it has no
// layers yet or that size is unknown (any object is read tolerantly, stand-ins included).
std::int64_t answered_classes(py::handle mlp);
py::object continuous_predictive_correction(py::handle self, py::handle manager, py::handle prob,
                                            py::handle predicted_index, py::handle CME, py::handle anisotropy);
py::object adapt_predict_shape(py::handle self, py::handle y_pred, py::handle y_true);
void bind_kfold_iterator(py::module_ &m);

// training (mlp_train.cpp)
py::tuple regressive_training(py::handle self, py::handle epoch, py::handle X, py::handle y, py::handle lr,
                              py::handle momentum, py::handle clip_value, py::handle CME);
py::tuple train(py::handle self, py::handle X, py::handle y, py::handle X_val, py::handle y_val, py::handle epochs,
                py::handle lr, py::handle momentum, py::handle verbose, py::handle mode);

// A network a pipeline built to train stays marked until a training completes on it or a
// restore puts stored weights in: its drawn weights answer nothing, so no road answers from
// it. Any other object (a caller's own network, a stand-in) is never marked.
void mark_untrained(py::handle mlp);
void mark_trained(py::handle mlp);
bool built_untrained(py::handle mlp);
// RuntimeError with kUntrainedText when `mlp` is such a network: the roads' refusal of it.
void refuse_untrained(py::handle mlp);
// The text of the roads' refusal of such a network.
inline constexpr const char *kUntrainedText =
    "the pipeline's MLP was built but never trained, so it has nothing to answer with: train it first "
    "(integrated_training with labelled titles, or train_mlp_model)";

// Shared helpers.
// Mean agreement of the row maxima (first maximum on ties) of two 2-D arrays, as np.float64.
py::object argmax_agreement(py::handle a, py::handle b);
py::object loss_fn(const char *name);  // Loss.<name> from the package namespace

}  // namespace cim::mlp
