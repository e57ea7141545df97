// The samples a training entry takes, checked against one another and against the network
// that will learn them before anything trains: a mismatch found inside a training would end
// it half done, with NumPy's words instead of the caller's.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "core/checks.hpp"
#include "core/pyutil.hpp"
#include "models/mlp/mlp.hpp"
#include "pipeline/training/training.hpp"

namespace cim::training {
namespace {

// The array form of v, or None when it has none (ragged rows are the coercion's to refuse).
py::object array_or_none(py::handle v) {
    if (v.is_none()) return py::none();
    py::object a, err;
    if (!guarded([&] { a = np().attr("asarray")(v); }, err)) return py::none();
    return a;
}

// The samples a training call was given: X's rows when X and y are both given, else the
// titles (a list or tuple of them); -1 when neither can be counted here.
py::ssize_t given_samples(py::handle titles, py::handle X, py::handle y) {
    if (!X.is_none() && !y.is_none()) {
        py::object Xa = array_or_none(X);
        if (Xa.is_none() || ndim_of(Xa) == 0) return -1;
        return shape_of(Xa)[0].cast<py::ssize_t>();
    }
    if (PyList_Check(titles.ptr()) || PyTuple_Check(titles.ptr())) return py::len(titles);
    return -1;
}

}  // namespace

void check_sample_count(const char *entry, py::handle titles, py::handle X, py::handle y, py::ssize_t needed,
                        const char *why) {
    const py::ssize_t n = given_samples(titles, X, y);
    if (n < 0 || n >= needed) return;
    const bool rows = !X.is_none() && !y.is_none();
    const std::string what = rows ? (needed == 1 ? " sample (a row of X with its target)"
                                                 : " samples (rows of X with their targets)")
                                  : (needed == 1 ? " labelled title" : " labelled titles");
    throw py::value_error(std::string(entry) + " needs at least " + std::to_string(needed) + what + " to train, got " +
                          std::to_string(n) + ": " + why);
}

void check_finite(py::handle v, const char *name) {
    if (v.is_none()) return;
    py::object read = py::reinterpret_borrow<py::object>(v), err;
    guarded([&] { read = coerce_text_numbers(read); }, err);  // unreadable text: the coercion's to refuse
    require_finite(read, name, kTrainsOnFinite);
}

void check_trainable_scale(py::handle X, const char *name) {
    py::object Xa = array_or_none(X), err;
    if (Xa.is_none()) return;
    darr a;
    // Rows that are not numbers are the coercion's to refuse.
    if (!guarded([&] { a = darr(np().attr("asarray")(Xa, py::arg("dtype") = "float64")); }, err)) return;
    const double *p = a.data();
    double peak = 0.0;
    for (py::ssize_t i = 0; i < a.size(); ++i) peak = std::max(peak, std::fabs(p[i]));
    if (!(peak > 0.0) || !std::isfinite(peak)) return;  // NaN and infinities are check_finite's
    // The sum of squares scaled by the peak, so that only a sum beyond float64 overflows.
    double scaled = 0.0;
    for (py::ssize_t i = 0; i < a.size(); ++i) scaled += (p[i] / peak) * (p[i] / peak);
    if (std::isfinite(peak * (peak * scaled))) return;
    throw py::value_error(std::string(name) + " holds values too large to train on (largest magnitude " +
                          pystr(py::float_(peak)) +
                          "): the sum of their squares, which every model's training takes (spreads, norms, "
                          "products), is beyond what float64 holds, and nothing was changed: rescale the features");
}

void check_rows_and_targets(py::handle X, py::handle y) {
    py::object Xa = array_or_none(X), ya = array_or_none(y);
    if (Xa.is_none() || ya.is_none() || ndim_of(Xa) == 0 || ndim_of(ya) == 0) return;
    const py::ssize_t rows = shape_of(Xa)[0].cast<py::ssize_t>(), targets = shape_of(ya)[0].cast<py::ssize_t>();
    if (rows != targets)
        throw py::value_error("X holds " + std::to_string(rows) + " samples and y " + std::to_string(targets) +
                              " targets: give one target per sample");
}

void check_mlp_fit(py::handle self, py::handle X, py::handle y, long classes) {
    py::object model = py::getattr(self, "model3", py::none());
    if (model.is_none()) return;
    py::object Xa = array_or_none(X);
    const long reads = mlp_input_width(model);
    if (!Xa.is_none() && reads > 0 && (ndim_of(Xa) == 1 || ndim_of(Xa) == 2)) {
        const long width = ndim_of(Xa) == 2 ? shape_of(Xa)[1].cast<long>() : 1;
        if (width != reads)
            throw py::value_error("X has " + std::to_string(width) + " columns and this pipeline's MLP reads " +
                                  std::to_string(reads) + ": give rows of " + std::to_string(reads) +
                                  " columns (the width the MLP was built for), or build the MLP for " +
                                  std::to_string(width) + " inputs on a new pipeline");
    }
    py::object ya = array_or_none(y);
    const long answers = classes >= 0 ? classes : long(mlp::answered_classes(model));
    if (!ya.is_none() && answers > 0 && ndim_of(ya) == 2) {
        const long cols = shape_of(ya)[1].cast<long>();
        if (cols > 1 && cols != answers)
            throw py::value_error("y has " + std::to_string(cols) + " columns and this pipeline's MLP answers " +
                                  std::to_string(answers) + " classes: give one column per class the MLP answers");
    }
}

}  // namespace cim::training
