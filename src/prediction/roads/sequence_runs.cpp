// A long call's pseudo-sequences made run by run, and the whole call's scores of them, for the
// roads that hold one run's work at a time.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "numeric/numeric.hpp"
#include "pipeline/features/feature_kernels.hpp"
#include "pipeline/features/features.hpp"
#include "pipeline/pipeline_class.hpp"
#include "prediction/ensemble/ensemble.hpp"
#include "prediction/roads/roads.hpp"

namespace cim::roads {
namespace {

// A fresh default_rng(0): the flat vectors' noise of the whole call, drawn run after run.
py::object call_noise() { return default_rng(py::int_(0)); }

}  // namespace

bool stock_scores(py::handle pipeline, py::handle model2) {
    static PyObject *transformer = nullptr;
    if (!transformer)
        transformer = py::object(py::module_::import("CorvantisIntegratedModule._core").attr("Transformer")).release().ptr();
    py::handle cls(transformer);
    for (const char *name : {"_features_to_sequence", "anisotropy_measurement", "_safe_convert"})
        if (!pipeline::is_own_method(pipeline, name)) return false;
    for (const char *name : {"CME_Encoder", "_sanitize_string_chars"})
        if (!pipeline::is_own_attr(model2, name, cls)) return false;
    if (ensemble::opt_available()) return false;
    py::object d = py::getattr(model2, "d_model", py::none());
    return PyLong_Check(d.ptr()) && as_index(d) >= 2;
}

py::object rows_of(py::handle v, std::size_t start, std::size_t end) {
    return py::reinterpret_borrow<py::object>(v)[py::slice(py::int_(start), py::int_(end), py::none())];
}

SequenceRuns::SequenceRuns(py::object pipeline, py::object d_model, std::size_t n, std::size_t step, Features features)
    : pipeline_(std::move(pipeline)), d_model_(std::move(d_model)), noise_(call_noise()), n_(n),
      step_(std::max<std::size_t>(1, step)), features_(std::move(features)) {}

py::object SequenceRuns::next(std::size_t start, py::handle X_run, py::ssize_t report_rows) {
    if (start != next_) throw std::logic_error("a run of the pseudo-sequence was asked out of order");
    darr seq = py::reinterpret_borrow<darr>(features::sequence_run(pipeline_, X_run, d_model_, noise_, report_rows));
    if (seq.ndim() != 3 || seq.shape(0) != static_cast<py::ssize_t>(py::len(X_run)))
        throw py::value_error("the pseudo-sequences of a run do not match its titles");
    next_ = start + static_cast<std::size_t>(seq.shape(0));
    return seq;
}

py::object SequenceRuns::rows(std::size_t start, std::size_t end, py::ssize_t report_rows) {
    if (start < next_) {
        noise_ = call_noise();
        next_ = 0;
    }
    // The noise of the rows before the run is drawn as the whole call draws it: row by row.
    while (next_ < start) next(next_, features_(next_, std::min(start, next_ + step_)), -1);
    py::object seq = next(start, features_(start, end), report_rows);
    if (py::len(seq) != end - start) throw py::value_error("the pseudo-sequences of a run do not match its titles");
    return seq;
}

py::object SequenceRuns::row(std::size_t i) {
    if (i >= n_) throw py::index_error("no pseudo-sequence row " + std::to_string(i) + " in a call of " + std::to_string(n_));
    if (kept_.is_none() || i < kept_start_ || i >= kept_end_) {
        kept_ = py::none();
        kept_start_ = i / step_ * step_;
        kept_end_ = std::min(n_, kept_start_ + step_);
        kept_ = rows(kept_start_, kept_end_);
    }
    return numpy().attr("array")(rows_of(kept_, i - kept_start_, i - kept_start_ + 1));
}

py::object SequenceRuns::whole() {
    return features::sequence_run(pipeline_, features_(0, n_), d_model_, call_noise(), -1);
}

SequenceRuns::Scores SequenceRuns::scores(bool with_anisotropy, py::ssize_t report_rows) {
    features::AnisotropyRuns aniso;
    double norm_sum = 0.0, energy_sum = 0.0, vectors = 0.0;
    std::vector<double> before;  // the last row of the run before the held one
    darr held;                   // a run whose next row is not yet known
    bool holding = false;
    auto add_held = [&](const double *after) {
        const kern::Shape shape(held.shape(), held.shape() + held.ndim());
        const kern::Shape row_shape(shape.begin() + 1, shape.end());
        const std::ptrdiff_t rows = shape[0], row_size = kern::shape_size(row_shape);
        aniso.add(before.empty() ? nullptr : before.data(), held.data(), rows, after, row_shape);
        before.assign(held.data() + (rows - 1) * row_size, held.data() + rows * row_size);
    };
    for (std::size_t start = 0; start < n_; start += step_) {
        const std::size_t end = std::min(n_, start + step_);
        darr seq = py::reinterpret_borrow<darr>(rows(start, end, start == 0 ? report_rows : -1));
        const kern::Shape shape(seq.shape(), seq.shape() + seq.ndim());
        const double run_vectors = double(seq.shape(0) * seq.shape(1));
        norm_sum += kern::mean_lastaxis_norm(seq.data(), shape) * run_vectors;
        energy_sum += kern::gradient_energy_lastaxis(seq.data(), shape) * run_vectors;
        vectors += run_vectors;
        if (!with_anisotropy) continue;
        if (holding) add_held(seq.data());
        held = seq;
        holding = true;
    }
    if (holding) add_held(nullptr);
    // The Transformer's CME of the whole call's sequences: the mean vector length and the mean
    // length of the vectors' gradients.
    const double eps = 1e-5;
    const double x_mag = norm_sum / vectors, grad_energy = energy_sum / vectors;
    Scores out;
    out.CME = numpy().attr("float64")(std::log1p(x_mag + eps) * std::log1p(grad_energy + eps) + eps);
    if (with_anisotropy) out.measured = aniso.value(out.anisotropy) && std::isfinite(out.anisotropy);
    return out;
}

}  // namespace cim::roads
