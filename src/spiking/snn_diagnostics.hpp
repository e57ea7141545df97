// Diagnostics, confidence and calibration functions of spiking networks, shared by the
// diagnostics binding and the training and prediction drivers. Included only by src/spiking.
#pragma once
#include "core/pyutil.hpp"

namespace cim::snn {

// Carries no C++ data of its own; temperature_fit takes the Python object as self instead of a
// TemperatureObj reference.
struct TemperatureObj {};
// Dividing by a positive T keeps the order of the logits, hence the unchanged arg-max: logits 2
// and 0 at T = 2 become 1 and 0, which lowers the top probability from about 0.88 to 0.73. Being
// inline, the constant can sit in a header included by several units.
inline constexpr const char *kTemperatureDoc =
    "Fits one scalar temperature T > 0 that divides the logits before the softmax. This post-hoc\n"
    "calibration never changes the arg-max: T > 1 softens over-confident probabilities, T < 1\n"
    "sharpens under-confident ones. Fit it on a held-out validation set, never on the training set.";

// Parameters are plain py::object throughout, so these signatures check no types, and callers must
// hold the GIL.
py::dict layer_firing_stats(py::object layer, py::object dead_thresh, py::object saturated_thresh);
py::dict weight_stats(py::object layer);
py::dict grad_norm_stats(py::object layer);
py::list network_report(py::object net, py::object dead_thresh, py::object saturated_thresh);
void print_report(py::object report);
py::list check_health(py::object report, py::object target_rate, py::object rate_tolerance,
                      py::object max_weight_norm);
py::object softmax_probs(py::object logits, py::object temperature);
py::list predict_with_confidence(py::object logits, py::object temperature, py::object class_names);
py::list mc_confidence(py::object net, py::object encoder, py::object x, py::object n_samples,
                       py::object temperature, py::object enable_dropout, py::object class_names);
// T comes in as an argument, so a candidate temperature can be scored without a fitted object.
double temperature_nll(py::object logits, py::object labels, py::object T);
double temperature_fit(py::object self, py::object val_logits, py::object val_labels, py::object lr,
                       py::object n_steps);
double expected_calibration_error(py::object probs, py::object labels, py::object n_bins);
py::tuple reliability_diagram_data(py::object probs, py::object labels, py::object n_bins);
py::list print_confidence_report(py::object results, py::object top_k, py::object max_print_threshold);

}  // namespace cim::snn
