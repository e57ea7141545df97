// ExplainabilityModule: the Python-visible explainer of the ensemble's decisions. The class
// keeps all its state in the instance dictionary (lists and dicts the rest of the system
// reads), reaches the pipeline through `self.pipeline` at each use, and calls its own
// methods through the object so subclasses and instance attributes are honoured.
// Included only by the explainer's own translation units.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "core/checks.hpp"
#include "core/pyutil.hpp"
#include "core/signature.hpp"

namespace cim::explain {

namespace py = pybind11;

// The bound type holds nothing native: every attribute lives in __dict__.
struct ExplainerState {};
using ExplainerClass = py::class_<ExplainerState>;

// --- shared helpers (explainer_common.cpp) ---
// str(v) for the console: lone surrogates shown as \udcxx escapes, control characters as
// escapes (show_controls), so outside text prints safely.
std::string shown(py::handle v);
// A Python str built from literal pieces and str() of values, so outside text in returned
// and recorded texts stays exactly as it came.
class Text {
public:
    Text &operator<<(const std::string &literal);
    Text &operator<<(const char *literal);
    Text &operator<<(py::handle value);
    py::str str() const;

private:
    py::list parts_;
};
// "\n".join(lines).
py::str join_lines(const py::list &lines);
// self.pipeline, read now.
py::object pipeline_of(py::handle self);
// pipeline.confidence_threshold, read now.
py::object threshold_of(py::handle self);
// NumPy float64 scalar.
py::object f64(double v);
// Python's `a < b`, `a > b` and `a == b` as truth values.
bool py_lt(py::handle a, py::handle b);
bool py_gt(py::handle a, py::handle b);
bool py_eq(py::handle a, py::handle b);
bool py_lt(py::handle a, double b);
bool py_gt(py::handle a, double b);
// mapping[key] and mapping.get(key, default).
py::object item(py::handle mapping, const char *key);
py::object get_or(py::handle mapping, const char *key, py::handle fallback);
// datetime.now(), through the package's `datetime` so a host's clock is honoured.
py::object now();
// True for a numpy.ndarray (subclasses included).
bool is_ndarray(py::handle v);

// The name of class `cls`: the pipeline's reverse_map entry, or "class_<cls>" when it has
// none; a pipeline trained on feature rows and class indices has no reverse map (None) and
// names its classes through its label map.
py::object class_name(py::handle pipeline, py::handle cls);

// Number of classes the pipeline knows: the size of its label_map (label -> class index),
// or the largest index + 1 when that is larger.
py::ssize_t class_count(py::handle pipeline);

// Why a lesson cannot teach `label`, or "" when it can. A lesson teaches one of the labels
// the pipeline's models already answer (the keys of its label_map): a new label would need
// every model to grow an output, which one corrected row cannot give them.
std::string lesson_refusal(py::handle pipeline, py::handle label);

// How a lesson's training went: the network learned the corrected rows (they answer their
// labels), trained to its bound without that, refused them (nothing changed), or was not
// trained for want of rows of the known classes. `line` says which at the console.
struct Lesson {
    enum Outcome { Learned, Bounded, Refused, NoRows } outcome = NoRows;
    long epochs = 0;  // epochs trained (0: the rows already answered their labels)
    std::string why, line;
    bool trained() const { return (outcome == Learned || outcome == Bounded) && epochs > 0; }
};
// Trains `net` (one of the pipeline's MLPs, the MLP's input width) on the rows X of classes
// `idx` beside the rows of the classes the models know (the rows its training kept), at the
// network's own rate, a few epochs at a time until every row answers its class or the bound
// is reached (rows that already answer theirs train nothing). A refusal of the network's data gate, or weights that would not be finite,
// leave the network as it was.
Lesson learn_beside_known(py::handle pipeline, py::handle net, py::handle X, const std::vector<py::ssize_t> &idx);

// --- method binders, in the namespace order of the class ---
void def_construction(ExplainerClass &cls);          // __init__
void def_data_preparation(ExplainerClass &cls);      // data_preparation
void def_feedback_dialogue(ExplainerClass &cls);     // draw_bar .. analyze_with_feedback
void def_learning(ExplainerClass &cls);              // _learn_from_feedback
void def_sparse_refit(ExplainerClass &cls);          // _refit_sparse_data
void def_lstm_explanation(ExplainerClass &cls);      // _get_lstm_explanation
void def_consolidation(ExplainerClass &cls);         // consolidate_supervised_memories
void def_uncertain(ExplainerClass &cls);             // get_uncertain_predictions
void def_decision(ExplainerClass &cls);              // _get_prediction_details, _get_final_output
void def_focus_and_geometry(ExplainerClass &cls);    // _get_attention_focus, _get_geometric_features
void def_scores(ExplainerClass &cls);                // CME_Encoder, _compute_anisotropy, then:
void def_attention_quality(ExplainerClass &cls);     // _compute_attention_quality
void def_explanation_text(ExplainerClass &cls);      // _generate_explanation, _display_explanation
void def_history(ExplainerClass &cls);               // explain_decision, compare_decisions
void def_confidence_notes(ExplainerClass &cls);      // explain_confidence
void def_history_report(ExplainerClass &cls);        // get_decision_history

}  // namespace cim::explain
