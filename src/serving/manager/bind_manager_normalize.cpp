// The async manager's reading of raw prediction results (one normalised triple per
// sample) and its vote between classification and regression over target values. The
// array semantics (mean, remainder, distinct values) are NumPy's own, called through its
// Python API.
#include <string>

#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "serving/gateway/manager_core.hpp"
#include "serving/queue/queue_common.hpp"

namespace cim::serving {
namespace {

// The third slot tells the two outcomes apart: a reason here, None on success. A failure carries a
// None label and confidence 0.0.
py::tuple failed(const std::string &why) { return py::make_tuple(py::none(), 0.0, why); }

py::tuple normalize_prediction(py::object self, py::object raw) {
    (void)self;
    if (raw.is_none()) return failed("predict() returned None (error was swallowed)");
    py::object label, confidence;
    // Only a tuple of exactly three items matches, and its first item is ignored; a tuple of any
    // other length ends as an unrecognised type.
    if (PyTuple_Check(raw.ptr()) && PyTuple_GET_SIZE(raw.ptr()) == 3) {
        label = raw[py::int_(1)];
        confidence = raw[py::int_(2)];
    } else if (PyDict_Check(raw.ptr())) {
        py::object error = raw.attr("get")("error");
        // A truthy error refuses the result even beside success=True. The success test is by
        // identity with False, so a missing key or a 0 passes.
        if (truthy(error) || raw.attr("get")("success").ptr() == Py_False)
            return failed(pystr(raw.attr("get")("error", "handler reported failure")));
        // The key's presence decides, not its value: a None under "prediction" is not replaced by
        // "predicted" and fails below.
        label = raw.contains("prediction") ? py::object(raw["prediction"]) : py::object(raw.attr("get")("predicted"));
        confidence = raw.attr("get")("confidence");
    } else {
        return failed("unrecognised result type: " + pystr(py::type::handle_of(raw).attr("__name__")));
    }
    if (label.is_none()) return failed("no label produced");
    double conf = 0.0;
    if (!confidence.is_none()) {
        try {
            // The mean reduces an array to one number, so [0.6, 0.8] gives about 0.7, and a plain
            // scalar stays itself.
            conf = as_double(mod_builtins().attr("float")(numpy().attr("mean")(confidence)));
        } catch (py::error_already_set &e) {
            // An unusable confidence costs only the confidence: the label is still returned, with
            // 0.0. Other exceptions propagate.
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
            conf = 0.0;
        }
    }
    return py::make_tuple(pkg_attr("_scalar")(label), conf, py::none());
}

// Starts at 0; a hint subtracts one, fractional values and many distinct values add one each.
// Regression needs a score of 1, so one such vote suffices without a hint, but both are needed
// against one.
py::str infer_target_type(py::object self, py::object vocab_size, py::object y, py::object max_classes_ratio,
                          py::object max_unique_absolute, py::object words) {
    py::module_ np = numpy();
    py::object flat = np.attr("asarray")(y).attr("ravel")();
    int score = 0;
    bool hint = false;
    if (!vocab_size.is_none() && vocab_size < py::int_(2)) {
        hint = true;
    } else if (truthy(words)) {
        hint = true;
    } else {
        py::object intents = self.attr("pipeline").attr("intents");
        hint = !intents.is_none() && py::len(intents) >= 2;
    }
    if (hint) --score;
    // Whole floats such as 3.0 count as integers; 2.5 or a NaN adds the vote.
    if (!truthy(np.attr("all")(np.attr("equal")(np.attr("mod")(flat, 1), 0)))) ++score;
    const double unique = static_cast<double>(py::len(np.attr("unique")(flat)));
    const Py_ssize_t total = static_cast<Py_ssize_t>(py::len(flat));
    // Floating-point 0/0 would yield NaN without raising, so empty input is stopped here.
    if (total == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
        throw py::error_already_set();
    }
    // Both limits are strict and share one vote. With the defaults, 3 distinct values in 40
    // (0.075) vote, 3 in 100 (0.03) do not.
    if (unique > as_double(max_unique_absolute) || unique / static_cast<double>(total) > as_double(max_classes_ratio))
        ++score;
    return py::str(score < 1 ? "classification" : "regression");
}

void bind_manager_normalize(py::module_ &m) {
    auto cls = gateway::manager_class(m);
    cls.def("_normalize_prediction", &normalize_prediction, py::arg("raw"), cim::doc("_normalize_prediction(self, raw)"),
            py::call_guard<cim::NativeRoad>());
    // The defaults are repeated in the doc text, so change both together.
    cls.def("infer_target_type", &infer_target_type, py::arg("vocab_size"), py::arg("y"),
            py::arg("max_classes_ratio") = 0.05, py::arg("max_unique_absolute") = 50, py::arg("words") = false,
            cim::doc("infer_target_type(self, vocab_size, y, max_classes_ratio=0.05, max_unique_absolute=50, "
                     "words=False)"), py::call_guard<cim::NativeRoad>());
}

CIM_REGISTER(2802, bind_manager_normalize);

}  // namespace
}  // namespace cim::serving
