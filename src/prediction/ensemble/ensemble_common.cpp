// Shared helpers of the ensemble's translation units.
#include <cmath>
#include <string>

#include "core/pyutil.hpp"
#include "pipeline/pipeline_class.hpp"
#include "prediction/ensemble/ensemble.hpp"

namespace cim::ensemble {
namespace {
// Holds a strong reference that is not released in this file, so the pointer stays valid once
// set_ensemble_class has run.
PyObject *g_class = nullptr;
}

py::object pipeline_of(py::handle self) { return self.attr("pipeline"); }

double threshold_of(py::handle pipeline) { return as_double(pipeline.attr("confidence_threshold")); }

darr f64(py::handle x) {
    // An input that is already float64 and C-ordered comes back as the same array, so writing to
    // the result would change the caller's data.
    return py::reinterpret_borrow<darr>(
        numpy().attr("asarray")(x, py::arg("dtype") = "float64", py::arg("order") = "C"));
}

darr as_rows(py::handle x) {
    darr a = f64(x);
    if (a.ndim() == 1) return py::reinterpret_borrow<darr>(a.attr("reshape")(1, -1));
    return a;
}

bool opt_available() {
    py::object pkg = package();
    // A package without the flag counts as having no optional kernels.
    return py::hasattr(pkg, "_OPT_AVAILABLE") && truthy(pkg.attr("_OPT_AVAILABLE"));
}

double mean_pred_counts(py::handle self) {
    py::object counts = pipeline_of(self).attr("model3").attr("pred_counts");
    // No counts yet (None or empty): every class counts the same, which leaves the MLP's weight as it is.
    if (counts.is_none()) return 1.0;
    const double mean = as_double(mean_or_nan(counts));
    return std::isfinite(mean) ? mean : 1.0;
}

void say(std::initializer_list<py::object> parts) {
    std::string line;
    // Parts are joined without separators, so callers put the spaces into their texts.
    for (const py::object &p : parts) line += pystr(p);
    print_line(line);
}

void set_ensemble_class(py::handle cls) { g_class = cls.inc_ref().ptr(); }

bool is_own(py::handle self, const char *name) {
    // Before the class is registered the answer is false, which sends callers down the road for
    // overridden methods.
    return g_class && pipeline::is_own_attr(self, name, g_class);
}

}  // namespace cim::ensemble
