// LSTM probabilities for the ensemble: the engine's confidence records turned into class
// rows aligned with the Transformer's classes, and the weight hint.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "numeric/numeric.hpp"
#include "prediction/ensemble/ensemble.hpp"
#include "prediction/ensemble/ensemble_kernels.hpp"

namespace cim::ensemble {
namespace {

// Builds the LSTM's class probabilities for a batch by asking the pipeline's engine about one
// sample at a time. Each answer becomes an LstmRow, holding either label shares with their columns
// or a target class with its confidence, and lstm_rows then fills the output array from all rows
// in one pass. The calls into Python objects come before that pass, which works on plain C++ data.
// An engine that is missing or uncalibrated gives None and a hint of 0.0 for the whole batch.
py::object last_of(py::handle seq) { return seq[py::int_(-1)]; }

// Column of each bin label when every label is a key of the pipeline's label_map (with an
// integer class index); empty when any is not, and the shares then keep their bin order.
std::vector<Index> mapped_columns(py::handle pipeline, const py::list &labels) {
    std::vector<Index> cols;
    py::object label_map = py::getattr(pipeline, "label_map", py::none());
    if (!PyDict_Check(label_map.ptr()) || py::len(labels) == 0) return cols;
    py::dict lm = py::reinterpret_borrow<py::dict>(label_map);
    for (py::handle label : labels) {
        if (!lm.contains(label)) return {};
        py::object idx = lm[label];
        // A Python bool also passes PyIndex_Check, so without its own test True would be read as
        // column 1.
        if (PyBool_Check(idx.ptr()) || !PyIndex_Check(idx.ptr())) return {};
        cols.push_back(Index(as_index(idx)));
    }
    return cols;
}

}  // namespace

py::tuple get_lstm_probs(py::object self, py::object input_ids, py::object X_mlp, py::object label_bins,
                         py::object confidence_level) {
    py::object pipeline = pipeline_of(self);
    py::object engine = pipeline.attr("lstm_engine");
    if (engine.is_none() || engine.attr("residual_std").is_none()) {
        print_line("[-] LSTM engine not ready, skipping LSTM probs");
        return py::make_tuple(py::none(), py::float_(0.0));
    }
    py::module_ np = numpy();
    py::object X = np.attr("asarray")(X_mlp);
    // A 1-D input is one sample: shape (5,) becomes (1, 5), so the length below counts samples,
    // not features.
    if (py::cast<int>(X.attr("ndim")) == 1) X = X.attr("reshape")(1, -1);
    const Index batch = Index(py::len(X));
    py::tuple out_shape = py::tuple(pipeline.attr("model2").attr("output").attr("shape"));
    const Index n_classes = Index(as_index(out_shape[1]));

    std::vector<LstmRow> rows;
    rows.reserve(std::size_t(batch));
    double overall_sum = 0.0;
    py::object assertion = cim::builtin("AssertionError");
    for (Index i = 0; i < batch; ++i) {
        py::object x_seq = X[py::int_(i)].attr("reshape")(1, -1);
        py::object result;
        try {
            result = engine.attr("predict")(x_seq, py::arg("label_bins") = label_bins);
        } catch (py::error_already_set &e) {
            // Only an AssertionError counts as uncalibrated; other errors reach the caller. One
            // such sample also discards the rows already collected.
            if (!e.matches(assertion)) throw;
            print_line("[-] LSTM engine not calibrated for sample " + std::to_string(i) + ", skipping");
            return py::make_tuple(py::none(), py::float_(0.0));
        }
        const double raw_score = as_double(last_of(result["prediction"]));
        overall_sum += as_double(result["overall"]);
        py::object label_conf = result["label_confidence"];
        LstmRow row;
        if (!label_conf.is_none()) {
            row.label_mode = true;
            py::list labels(label_conf.attr("keys")());
            // A dict yields keys and values in the same order, so share k belongs to label k.
            for (py::handle v : label_conf.attr("values")()) row.shares.push_back(as_double(v));
            row.columns = mapped_columns(pipeline, labels);
            if (row.columns.empty())
                for (std::size_t k = 0; k < row.shares.size(); ++k) row.columns.push_back(Index(k));
            if (n_classes == 0) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
        } else {
            row.confidence = as_double(last_of(result["mc_confidence"]));
            if (n_classes == 0) throw py::index_error("index -1 is out of bounds for axis 0 with size 0");
            // Exact halves go to the even neighbour; NaN raises as int() does.
            double target = kern::round_half_even(raw_score);
            // With 3 classes, 2.5 rounds to 2, while 3.7 rounds to 4 and is clamped to 2. The
            // zero-class check above keeps the upper bound at 0 or more, as std::clamp needs.
            if (!std::isnan(target)) target = std::clamp(target, 0.0, double(n_classes - 1));
            row.target = Index(float_to_int(target));
        }
        rows.push_back(std::move(row));
    }
    darr probs = new_array({batch, n_classes});
    double *out = probs.mutable_data();
    {
        MaybeRelease nogil;
        lstm_rows(rows, n_classes, out);
    }
    // An empty batch has no mean, so the hint becomes NaN.
    const double mean_overall = batch > 0 ? overall_sum / double(batch) : std::numeric_limits<double>::quiet_NaN();
    // A larger residual spread lowers the hint: mean 0.8 with residual_std 0.25 gives 0.64.
    const double hint = mean_overall / (1.0 + as_double(engine.attr("residual_std")));
    return py::make_tuple(probs, py::float_(hint));
}

}  // namespace cim::ensemble
