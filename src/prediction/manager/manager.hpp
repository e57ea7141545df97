// PipelinePredictionManager: the prediction service over one pipeline. The class holds no
// native state: every attribute lives in the instance dictionary, the pipeline and its
// collaborators are read through `self.pipeline` at each use, and sibling methods are
// called through the object so subclasses and instance attributes are honoured.
// Included only by the manager's own translation units.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "core/checks.hpp"
#include "core/pyutil.hpp"
#include "core/signature.hpp"

namespace cim::manager {

namespace py = pybind11;
using namespace pybind11::literals;

// Native state: only what Python callers never read, the digest of the weights saved last.
struct ManagerState {
    std::string saved_weights_digest;
};
using ManagerClass = py::class_<ManagerState>;

// --- shared helpers (manager_common.cpp) ---
// self.pipeline, read now.
py::object pipeline_of(py::handle self);
// Python's `a == b` as a truth value.
bool py_eq(py::handle a, py::handle b);
bool py_eq(py::handle a, const char *text);
// numpy.asarray(v).
py::object asarray(py::handle v);
// Raise the interpreter's base Warning class as an error, with `msg`.
[[noreturn]] void raise_warning(const std::string &msg);
// Print "<prefix><str(err)>" and the error's traceback to the standard error stream.
void report_with_traceback(const std::string &prefix, py::handle err);

// --- method binders, in the namespace order of the class ---
void def_construction(ManagerClass &cls);    // __init__
void def_sequences(ManagerClass &cls);       // create_sequences, prepare_dataset
void def_labels(ManagerClass &cls);          // load_labels_from_csv
void def_knn(ManagerClass &cls);             // initialize_knn_transformer, knn_forward_inference
void def_entropy(ManagerClass &cls);         // calculate_entropy
void def_mc_dropout(ManagerClass &cls);      // run_mc_dropout
void def_regression(ManagerClass &cls);      // _compute_sample_prediction_regression
void def_fusion(ManagerClass &cls);          // _compute_sample_prediction
void def_split(ManagerClass &cls);           // dynamic_test_size, _prepare_train_val_split
void def_gates(ManagerClass &cls);           // _compute_need_ensemble_method, _check_for_transformer_sequences,
                                             // _get_voted_results
void def_target(ManagerClass &cls);          // infer_target_type, to_onehot
void def_counters(ManagerClass &cls);        // _repair_class_counters, calibration_penalized_check
void def_display(ManagerClass &cls);         // display_hybrid_results

}  // namespace cim::manager
