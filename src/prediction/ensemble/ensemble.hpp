// WeightedEnsemblePredictor: the Python-visible ensemble of the pipeline's Transformer, MLP
// and LSTM engine. All state lives in the instance dictionary; the pipeline, the agent link
// and the collaborators are read through the objects at each use, and the predictor's own
// methods are called through `self` so replacements and subclasses are honoured.
// Included only by the ensemble's own translation units.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>

#include "core/checks.hpp"
#include "core/pyutil.hpp"
#include "core/signature.hpp"
#include "pipeline/training/member_weights.hpp"

namespace cim::ensemble {

namespace py = pybind11;

using Index = std::ptrdiff_t;

struct EnsembleState {};
using EnsembleClass = py::class_<EnsembleState>;

// --- shared helpers (ensemble_common.cpp) ---
py::object pipeline_of(py::handle self);
// pipeline.confidence_threshold as a double.
double threshold_of(py::handle pipeline);
// np.asarray(x, dtype=float64, order="C") (dimensions kept, 0-d included).
darr f64(py::handle x);
// A probability array as a matrix: 1-D becomes one row; other shapes unchanged.
darr as_rows(py::handle x);
// The package flag _OPT_AVAILABLE, read now.
bool opt_available();
// numpy.mean of the pipeline MLP's pred_counts, as a double (errors propagate).
double mean_pred_counts(py::handle self);
// One console line built from Python objects (outside text printed as it came).
void say(std::initializer_list<py::object> parts);
// The bound class, kept for the own-method test.
void set_ensemble_class(py::handle cls);
// True when self.<name> is the class's own method (no override, no instance attribute).
bool is_own(py::handle self, const char *name);

// --- methods, in the namespace order of the class ---
py::tuple get_lstm_probs(py::object self, py::object input_ids, py::object X_mlp, py::object label_bins,
                         py::object confidence_level);
py::tuple attention_memory_gate(py::object self, py::object probs, py::object x);
py::object sanitize_for_storage(py::object self, py::object obj, py::object depth, py::object max_depth);
py::object modular_attention_saving(py::object self, py::object text, py::object X, py::object X2, py::object X3,
                                    py::object X4);
py::list explainability_prediction_batch(py::object self, py::object texts, py::object mlp_probs,
                                         py::object trans_probs, py::object attn_weights,
                                         py::object show_explanation);
py::object credibility_summarized_prediction(py::object self, py::object input_ids, py::object mlp_probs,
                                             py::object trans_probs, py::object attn_weights, py::object type);
py::object explain_past_memory(py::object self, py::object probs, py::object input_ids);
py::dict predict_single(py::object self, py::object text, py::object mlp_probs, py::object trans_probs,
                        py::object attn_weights, py::object show_explanation, py::object batch_size);
py::tuple predict_ensemble(py::object self, py::object input_ids, py::object X_mlp, py::object y_true,
                           py::object method, py::object embedded);
py::object anisotropy_measurement(py::object self, py::object x);
py::object dynamic_weighted_ensemble(py::object self, py::object trans_probs, py::object mlp_probs,
                                     py::object attn_weights, py::object input_ids, py::object lstm_probs,
                                     py::object lstm_weight_hint);
py::object attention_weighted_ensemble(py::object self, py::object trans_probs, py::object mlp_probs,
                                       py::object attn_weights);
py::object meta_ensemble(py::object self, py::object trans_probs, py::object mlp_probs, py::object attn_weights,
                         py::object X_mlp, py::object lstm_probs, py::object lstm_weight_hint);
py::object calibrate_weights(py::object self, py::object input_ids, py::object X_mlp, py::object y_true,
                             py::object step);
py::object fit_member_weights(py::object self, py::object input_ids, py::object X_mlp, py::object y_true);

using training::member_weights_of;


// Measured anisotropy of an array-like, as anisotropy_measurement computes it without the
// optional kernel (prints its failure line, returns the failure value).
py::object measured_anisotropy(py::handle self, py::handle x);

}  // namespace cim::ensemble
