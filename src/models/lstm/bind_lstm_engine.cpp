// LSTMEngine: construction and the Monte-Carlo confidence record (deterministic pass, batched
// dropout passes, gate uncertainty, intervals, label shares, overall score). Fitting,
// calibration, label bins, the sample-count search and the summary are in lstm_engine_fit.cpp.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/registry.hpp"
#include "core/signature.hpp"
#include "models/lstm/lstm_kernels.hpp"
#include "models/lstm/lstm_objects.hpp"

namespace cim::lstm {
namespace {

using py::detail::value_and_holder;

void engine_init(value_and_holder &v_h, py::object pipeline, py::object model_network, py::object dropout,
                 py::object n_samples) {
    py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
    const double p = float_arg(dropout, "dropout");
    const long n = int_arg(n_samples, "n_samples");
    py::setattr(self, "pipeline", pipeline);
    py::setattr(self, "model", model_network);
    py::setattr(self, "dropout", py::float_(p));
    py::setattr(self, "n_samples", py::int_(n));
    // None marks an engine that is not calibrated yet, and predict raises on it. The quantiles
    // attribute is deliberately not created here: interval_rule tells "never calibrated" from
    // "calibrated with no levels" by whether it exists.
    py::setattr(self, "residual_std", py::none());
    py::setattr(self, "residual_mean", py::none());
    // pybind11 leaves the value slot for a new-style constructor to fill. Allocating last means
    // that a throw in the lines above has no state to release.
    v_h.value_ptr() = new EngineState();
}

// The geometry ratio of a sequence: the logistic of the pipeline's CME score, replaced by
// threshold + 1e-05 when it is not a usable positive number.
double guarded_cmr(py::handle pipeline, py::handle x_seq, double threshold) {
    const double cme = as_double(method_of(pipeline, "CME_Encoder")(x_seq));
    // A score of 0 gives 0.5 and a score of 2 gives about 0.881.
    double cmr = 1.0 / (1.0 + std::exp(-cme));
    // NaN scores stay NaN through the logistic, and scores below about -23 fall under 1e-10. With
    // a score of -30 and a threshold of 0.6 the result is 0.60001.
    if (std::isnan(cmr) || std::isinf(cmr) || cmr <= 1e-10) cmr = threshold + 1e-05;
    return cmr;
}

// Gate uncertainty of one deterministic cell pass.
darr gate_impl(py::handle self, py::handle x_seq, double cmr) {
    py::object cell = self.attr("model").attr("cell");
    Records rec;
    long T = 0, H = 0;
    // A native cell is run directly, with only its gate records kept. Any other cell goes through
    // its own Python forward, and the gates are gathered from the cache it returns.
    if (native_cell(cell)) {
        const CellDims d = cell_dims(cell);
        Seq seq = normalise_seq(x_seq, d.I);
        CellParams cp = read_cell_params(cell, d, false);
        T = seq.T;
        H = d.H;
        rec.resize(T, d.I, H);
        // The pointers refer to rec's own storage, so they are taken after resize and rec must
        // keep its size while sr is in use.
        StepRecords sr{rec.xh.data(), rec.cprev.data(), rec.gates.data(), rec.tanhc.data()};
        // The kernel writes hidden and cell states, but this function uses only the gates, so both
        // buffers are scratch.
        std::vector<double> hs(T * H), cs(T * H);
        run_locked(py::handle(), cell, [&] {
            cell_forward(seq.arr.data(), T, seq.w, cp.W.cdata(), cp.b.cdata(), d.I, H, nullptr, nullptr, hs.data(),
                         cs.data(), &sr);
        });
    } else {
        py::tuple r = unpack(method_of(cell, "forward")(x_seq), 3);
        py::object cache = r[2];
        T = static_cast<long>(py::len(cache));
        if (T > 0) {
            py::tuple first{py::object(cache[py::int_(0)])};
            // A foreign cell need not tell its hidden size in a known way, so H is the length of
            // the fourth entry of the first cached step. A step with fewer than four entries gives
            // H = 0.
            H = first.size() > 3 ? static_cast<long>(py::len(np_mod().attr("ravel")(first[3]))) : 0;
            rec = gather_cache(cache, T, 0, H, true);
        }
    }
    // An empty sequence yields a one-element array, not an empty one.
    if (T == 0) return make_array({1});
    darr out = make_array({T});
    gate_uncertainty(rec.gates.data(), T, H, cmr, out.mutable_data());
    return out;
}

// The interval rule for one confidence level, resolved once: the biases of the level (or of
// the closest calibrated one, with the notice to print), or the residual spread when no
// level is calibrated.
struct IntervalRule {
    // Signed offsets added to the mean, not bounds: the residual rule with a spread of 0.2 stores
    // -0.2 and 0.2.
    double lo = 0.0, hi = 0.0;
    std::string notice;

    // Adds the offsets to m and returns the pair in ascending order whatever the signs of the
    // biases. With m = 2, lo = 0.5 and hi = -0.3 the sums are 2.5 and 1.7, returned as (1.7, 2.5).
    // The notice, if there is one, is printed at each call.
    std::pair<double, double> at(double m) const {
        if (!notice.empty()) print_line(notice);
        const double a = m + lo, b = m + hi;
        return a > b ? std::make_pair(b, a) : std::make_pair(a, b);
    }
};

// Resolves a level in three steps: an exact key in quantiles, then the nearest key, then the
// residual spread when the dictionary is empty. Both predict and _interval go through it, so they
// agree on the bounds for the same mean and level.
IntervalRule interval_rule(py::handle self, double level) {
    if (!py::hasattr(self, "quantiles"))
        throw py::attribute_error("the engine has no quantiles yet: call calibrate(X_val, Y_val) before predict "
                                  "(calibrate_residual sets residual_std only)");
    py::object q = self.attr("quantiles");
    py::object key = py::float_(level);
    IntervalRule rule;
    // The lookup is by float equality, so a level that differs from its key in the last bit goes
    // to the nearest-key search.
    if (!q.attr("__contains__")(key).cast<bool>()) {
        py::list keys(q.attr("keys")());
        // With no calibrated level the interval is symmetric, the mean plus and minus
        // residual_std, which must therefore have been set.
        if (keys.empty()) {
            py::object rs_obj = self.attr("residual_std");
            if (rs_obj.is_none()) throw py::type_error("residual_std is None: calibrate the engine before predicting");
            const double rs = as_double(rs_obj);
            rule.lo = -rs;
            rule.hi = rs;
            return rule;
        }
        std::vector<std::pair<double, py::object>> ks;
        // The original key object is kept beside its numeric value, because the final lookup must
        // use the key as the dictionary holds it.
        for (auto k : keys) ks.emplace_back(as_double(k), py::reinterpret_borrow<py::object>(k));
        // Ascending order together with the strict comparison below sends ties to the lower level:
        // for keys 0.5 and 1.0, a request for 0.75 is 0.25 from both and takes 0.5.
        std::stable_sort(ks.begin(), ks.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        size_t best = 0;
        for (size_t k = 1; k < ks.size(); ++k) {
            if (std::fabs(ks[k].first - level) < std::fabs(ks[best].first - level)) best = k;
        }
        key = ks[best].second;
        rule.notice = "[!] Confidence level not found, using closest: " + pystr(key);
    }
    py::tuple pair = unpack(q[key], 2);
    // Each bias may be a scalar or an array; ravel makes both indexable and the first element is
    // used.
    auto first = [](py::handle v) { return as_double(np_mod().attr("ravel")(v)[py::int_(0)]); };
    rule.lo = first(pair[0]);
    rule.hi = first(pair[1]);
    return rule;
}

// Share of draws inside each label's bin [low, high); the bin reaching highest is closed on
// the right, so the top value of a bounded range is counted.
py::dict label_shares(const double *s, long n, py::handle label_bins) {
    py::dict out;
    py::list items(label_bins.attr("items")());
    // Without draws each share is 0.0, which avoids dividing by n = 0. The bounds are not read on
    // this path.
    if (n == 0) {
        for (auto it : items) out[py::tuple(py::reinterpret_borrow<py::object>(it))[0]] = py::float_(0.0);
        return out;
    }
    std::vector<py::object> labels;
    std::vector<double> lo, hi;
    for (auto it : items) {
        py::tuple kv(py::reinterpret_borrow<py::object>(it));
        py::tuple bounds{py::object(kv[1])};
        if (bounds.size() != 2) throw py::value_error("a label bin must be a (low, high) pair");
        labels.push_back(kv[0]);
        lo.push_back(as_double(bounds[0]));
        hi.push_back(as_double(bounds[1]));
    }
    // Index of the bin with the greatest upper bound. The strict comparison keeps the first of
    // several equal ones, so just one bin is closed on the right.
    size_t top = 0;
    for (size_t k = 1; k < hi.size(); ++k) {
        if (hi[k] > hi[top]) top = k;
    }
    for (size_t k = 0; k < labels.size(); ++k) {
        long hits = 0;
        for (long j = 0; j < n; ++j) {
            const double v = s[j];
            // For bins [0, 1) and [1, 2] the draws 0.5, 1, 2 and 3 give 0.25 and 0.5: the 1
            // belongs to the second bin, the 2 is counted because that bin is the top one, and the
            // 3 lies in neither. Shares need not sum to 1, and a NaN draw fails each comparison.
            if (v >= lo[k] && (v < hi[k] || (k == top && v == hi[k]))) ++hits;
        }
        out[labels[k]] = py::float_(static_cast<double>(hits) / static_cast<double>(n));
    }
    return out;
}

// Asks mc_passes for a single dropout pass and returns its one row as a 1-D array, one value per
// time step.
py::array mc_forward_py(py::object self, py::object x_seq) {
    darr s = mc_passes(self, x_seq, 1);
    return make_array({static_cast<py::ssize_t>(s.shape(1))}, s.data());
}

// Python entry to the routine that predict also uses. A subclass that overrides this method is
// noticed by predict, which then calls the override instead of gate_impl.
py::array gate_uncertainty_py(py::object self, py::object x_seq, py::object CMR) {
    return gate_impl(self, x_seq, float_arg(CMR, "CMR"));
}

// Only the first element of mc_mean is used, so a scalar or a one-element array serves equally;
// the size check has to come before that read.
py::tuple interval_py(py::object self, py::object mc_mean, py::object confidence_level) {
    darr mean = to_darr(mc_mean, "mc_mean");
    if (mean.size() == 0) throw py::value_error("mc_mean is empty");
    const double m = mean.data()[0];
    auto [lo, hi] = interval_rule(self, float_arg(confidence_level, "confidence_level")).at(m);
    return py::make_tuple(lo, hi);
}

// Draws of any shape are flattened first. The result holds raw shares, whereas predict rescales
// the same shares so that they sum to about 1.
py::dict label_conf_py(py::object self, py::object mc_samples_last, py::object label_bins) {
    darr s = to_darr(np_mod().attr("ravel")(to_darr(mc_samples_last, "mc_samples_last")), "mc_samples_last");
    return label_shares(s.data(), static_cast<long>(s.size()), label_bins);
}

// Collects the point prediction, the dropout samples (n rows by T steps) and the gate uncertainty
// by one of two routes, then derives all statistics in shared code. The engine must be calibrated:
// a missing quantiles attribute or a residual_std of None raises, though only after the passes
// have run.
py::dict predict_py(py::object self, py::object x_seq, py::object label_bins, py::object confidence_level) {
    check_exact_builtin(label_bins, "dict", "label_bins", true);
    const double level = float_arg(confidence_level, "confidence_level");
    py::object model = self.attr("model");
    py::object pipeline = self.attr("pipeline");
    darr point, samples, gate;
    double cmr = 0.0, threshold = 0.0;
    // The native route bypasses the Python methods, so it is taken only when the model, the
    // dropout passes and _gate_uncertainty are the built-in ones.
    const bool fused = native_network(model) && native_mc(self) &&
                       plain_instance(self, engine_type(), {"_gate_uncertainty"});
    if (fused) {
        // Everything native: one lock over the deterministic pass, the dropout passes and the
        // gate pass, so a concurrent training step lands wholly before or after.
        py::object cell = model.attr("cell");
        const CellDims d = cell_dims(cell);
        Seq seq = normalise_seq(x_seq, d.I);
        // A new network has Wy = None until its first use, so the output layer must exist before
        // read_out_params reads it.
        ensure_output_layer(model);
        threshold = as_double(pipeline.attr("confidence_threshold"));
        // This calls into Python, so it has to happen before the locked section that works on raw
        // buffers.
        cmr = guarded_cmr(pipeline, x_seq, threshold);
        const long n = int_arg(attr_of(self, "n_samples"), "n_samples");
        const double p = float_arg(attr_of(self, "dropout"), "dropout");
        // The scale 1 / (1 - p) below has no value at p = 1; the error raised is the one Python's
        // own float division gives.
        if (p == 1.0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
            throw py::error_already_set();
        }
        if (n <= 0) throw py::value_error("need at least one array to stack");
        if (n > kMaxSize) size_of(attr_of(self, "n_samples"), "n_samples", 1);
        if (seq.T == 0) throw py::value_error("x_seq has no time steps");
        // The whole block of draws is allocated at once, so its size is checked for overflow
        // first: 50 samples of 20 steps and 32 hidden units take 32000 numbers.
        checked_mul(checked_mul(n, seq.T, "the dropout draws"), d.H, "the dropout draws");
        CellParams cp = read_cell_params(cell, d, false);
        OutParams op = read_out_params(model, d.H, false);
        if (op.O == 0) throw py::value_error("the network has no outputs");
        const long T = seq.T, H = d.H, O = op.O;
        // All random numbers are drawn up front through NumPy, because the locked section below
        // makes no Python calls.
        darr draws = to_darr(np_rand_mod().attr("rand")(n, T, H));
        point = make_array({T});
        samples = make_array({n, T});
        gate = make_array({T});
        Records rec;
        rec.resize(T, d.I, H);
        StepRecords sr{rec.xh.data(), rec.cprev.data(), rec.gates.data(), rec.tanhc.data()};
        std::vector<double> hs(T * H), cs(T * H), preds(T * O);
        double *pt = point.mutable_data(), *ps = samples.mutable_data(), *pg = gate.mutable_data();
        // Inverted dropout: kept units are scaled up so that their expected value is unchanged.
        // With p = 0.1 the factor is about 1.111.
        const double inv_keep = 1.0 / (1.0 - p);
        run_locked(model, cell, [&] {
            cell_forward(seq.arr.data(), T, seq.w, cp.W.cdata(), cp.b.cdata(), d.I, H, nullptr, nullptr, hs.data(),
                         cs.data(), &sr);
            output_layer(hs.data(), T, H, op.Wy.cdata(), op.by.cdata(), O, preds.data());
            // Predictions are stored row by row with O outputs per step, and only output 0 is
            // reported: with O = 3, step 2 is read from preds[6]. The dropout passes likewise
            // receive only the bias of output 0.
            for (long t = 0; t < T; ++t) pt[t] = preds[t * O];
            mc_forward_batch(seq.arr.data(), T, seq.w, cp.W.cdata(), cp.b.cdata(), d.I, H, op.Wy.cdata(),
                             op.by.cdata()[0], draws.data(), n, p, inv_keep, ps);
            gate_uncertainty(rec.gates.data(), T, H, cmr, pg);
        });
    } else {
        // The composed route goes through the objects' methods, so a replaced model or method is
        // honoured.
        py::array preds = det_predictions(model, x_seq);
        point = to_darr(preds[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)]);
        threshold = as_double(pipeline.attr("confidence_threshold"));
        cmr = guarded_cmr(pipeline, x_seq, threshold);
        const long n = int_arg(self.attr("n_samples"), "n_samples");
        samples = to_darr(mc_samples(self, x_seq, n));
        if (plain_instance(self, engine_type(), {"_gate_uncertainty"})) {
            gate = gate_impl(self, x_seq, cmr);
        } else {
            gate = to_darr(np_mod().attr("ravel")(method_of(self, "_gate_uncertainty")(x_seq, cmr)));
        }
        // The statistics below index the samples as k * T + t, which holds only for a
        // two-dimensional array.
        if (samples.ndim() != 2) throw py::value_error("Monte-Carlo passes must each give one value per step");
    }

    const long n = static_cast<long>(samples.shape(0)), T = static_cast<long>(samples.shape(1));
    if (T == 0) throw py::value_error("x_seq has no time steps");
    if (gate.size() == 0) throw py::value_error("gate uncertainty gave no steps");
    py::object rs_obj = self.attr("residual_std");
    if (rs_obj.is_none()) throw py::type_error("residual_std is None: calibrate the engine before predicting");
    const double rs = as_double(rs_obj);
    // Writing the test as !(rs >= 0.0) rejects NaN as well as negative values.
    if (!(rs >= 0.0) || std::isinf(rs)) {
        throw py::value_error("residual_std must be a finite non-negative number, got " + pystr(rs_obj));
    }

    darr mean = make_array({T}), sd = make_array({T}), conf = make_array({T});
    darr low = make_array({T}), high = make_array({T});
    const double *ps = samples.data();
    double *pm = mean.mutable_data(), *psd = sd.mutable_data(), *pc = conf.mutable_data();
    for (long t = 0; t < T; ++t) {
        double s = 0.0;
        // Samples are laid out one pass per row, so the draws for step t are T elements apart.
        for (long k = 0; k < n; ++k) s += ps[k * T + t];
        const double mu = s / static_cast<double>(n);
        double v = 0.0;
        for (long k = 0; k < n; ++k) {
            const double e = ps[k * T + t] - mu;
            v += e * e;
        }
        pm[t] = mu;
        // The squared deviations are divided by n, not n - 1, so a single pass gives a deviation
        // of 0 rather than a division by zero. Draws of 1 and 3 give a mean of 2 and a deviation
        // of 1.
        psd[t] = std::sqrt(v / static_cast<double>(n));
        // Confidence falls as the dropout spread grows relative to the validation spread: equal
        // values give about 0.368, no spread gives 1. The small constant keeps the quotient finite
        // when residual_std is 0.
        pc[t] = std::exp(-psd[t] / (rs + 1e-08));
    }
    double *pl = low.mutable_data(), *ph = high.mutable_data();
    // Resolved once outside the loop, so the quantiles are searched a single time however long the
    // sequence is.
    const IntervalRule rule = interval_rule(self, level);
    for (long t = 0; t < T; ++t) std::tie(pl[t], ph[t]) = rule.at(pm[t]);

    py::object label_conf = py::none();
    if (!label_bins.is_none()) {
        std::vector<double> last(n);
        // Labels are judged on the final time step alone, the last column of each pass.
        for (long k = 0; k < n; ++k) last[k] = ps[k * T + (T - 1)];
        py::dict raw = label_shares(last.data(), n, label_bins);
        // Starting above zero keeps the division defined when no draw falls in a bin; the shares
        // then stay 0. Raw shares of 0.25 and 0.5 become about 0.333 and 0.667.
        double total = 1e-08;
        for (auto it : raw) total += it.second.cast<double>();
        py::dict norm;
        for (auto it : raw) norm[it.first] = py::float_(it.second.cast<double>() / total);
        label_conf = norm;
    }
    const double stability = 1.0 - gate.data()[gate.size() - 1];
    // Both terms describe the last step. With cmr = 0.3, a confidence of 0.8, a threshold of 0.4
    // and a last gate value of 0.25, the score is 0.7 * 0.8 + 0.4 * 0.75 = 0.86. The two weights
    // need not sum to 1: a threshold of 0.6 would give 1.01, which the clamp cuts to 1.
    const double overall = std::clamp((1.0 - cmr) * pc[T - 1] + threshold * stability, 0.0, 1.0);

    py::dict rec;
    rec["prediction"] = point;
    rec["mc_mean"] = mean;
    rec["mc_std"] = sd;
    rec["mc_confidence"] = conf;
    rec["gate_uncertainty"] = gate;
    rec["interval_low"] = low;
    rec["interval_high"] = high;
    rec["label_confidence"] = label_conf;
    rec["overall"] = np_mod().attr("float64")(overall);
    return rec;
}

const char *kEngineDoc =
    "Confidence engine over a trained LSTMNetwork. It adds three confidence layers:\n"
    "Monte-Carlo dropout on the hidden state between time steps (W and b untouched); gate\n"
    "uncertainty read from the forget and input gate activations of a deterministic pass (a low\n"
    "forget gate with a busy input gate means the cell is overwriting its memory, a structurally\n"
    "uncertain moment); and a prediction interval built from validation residuals, free of any\n"
    "distributional assumption or extra parameter. Typical use: build it with dropout 0.1 and\n"
    "50 samples, calibrate on validation data, then predict a sequence, label bins optional.";

void bind_engine(py::module_ &m) {
    // dynamic_attr gives instances a dictionary, which the constructor needs for its settings and
    // calibration for its results.
    py::class_<EngineState> cls(m, "LSTMEngine", py::dynamic_attr(), kEngineDoc);
    // The type is recorded so that engine_type() can answer; predict needs it to recognise a plain
    // instance.
    set_engine_type(cls);
    cls.def("__init__", &engine_init, py::detail::is_new_style_constructor(), py::arg("pipeline"),
            py::arg("model_network"), py::arg("dropout") = 0.1, py::arg("n_samples") = 50,
            doc("__init__(self, pipeline, model_network, dropout=0.1, n_samples=50)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("calibrate_residual", &engine_calibrate_residual, py::arg("X_val"), py::arg("Y_val"),
            doc("calibrate_residual(self, X_val, Y_val)"), py::call_guard<cim::NativeRoad>());
    cls.def("_mc_forward", &mc_forward_py, py::arg("x_seq"), doc("_mc_forward(self, x_seq)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_gate_uncertainty", &gate_uncertainty_py, py::arg("x_seq"), py::arg("CMR"),
            doc("_gate_uncertainty(self, x_seq, CMR)"), py::call_guard<cim::NativeRoad>());
    cls.def("calibrate", &engine_calibrate, py::arg("X_val"), py::arg("Y_val"), doc("calibrate(self, X_val, Y_val)"),
            py::call_guard<cim::NativeRoad>());
    // Overriding _interval or _label_confidence_empirical in a subclass does not change predict,
    // which calls interval_rule and label_shares directly.
    cls.def("_interval", &interval_py, py::arg("mc_mean"), py::arg("confidence_level"),
            doc("_interval(self, mc_mean, confidence_level)"), py::call_guard<cim::NativeRoad>());
    cls.def("_label_confidence_empirical", &label_conf_py, py::arg("mc_samples_last"), py::arg("label_bins"),
            doc("_label_confidence_empirical(self, mc_samples_last, label_bins)"), py::call_guard<cim::NativeRoad>());
    cls.def("to_onehot", &engine_to_onehot, py::arg("y"), py::arg("n_classes"), py::arg("name") = "y",
            doc("to_onehot(self, y, n_classes, name='y')"), py::call_guard<cim::NativeRoad>());
    cls.def("fit_stm", &engine_fit_stm, py::arg("X"), py::arg("Y"), py::arg("epochs") = 50, py::arg("hidden") = 32,
            py::arg("lr") = 0.005, py::arg("seq_len") = 20, py::arg("print_every") = 5,
            doc("fit_stm(self, X, Y, epochs=50, hidden=32, lr=0.005, seq_len=20, print_every=5)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("lstm_optimal_samples", &engine_optimal_samples, py::arg("engine"), py::arg("x_seq"),
            py::arg("tolerance") = 0.005, py::arg("max_n") = 500,
            doc("lstm_optimal_samples(self, engine, x_seq, tolerance=0.005, max_n=500)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("derive_bins_from_data", &engine_derive_bins, py::arg("y_values"), py::arg("n_bins") = 4,
            py::arg("labels") = py::none(), py::arg("value_range") = py::none(),
            doc("derive_bins_from_data(self, y_values, n_bins=4, labels=None, value_range=None)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("predict", &predict_py, py::arg("x_seq"), py::arg("label_bins") = py::none(),
            py::arg("confidence_level") = 0.9, doc("predict(self, x_seq, label_bins=None, confidence_level=0.9)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("architectural_summary", &engine_summary, py::arg("model"), doc("architectural_summary(self, model)"),
            py::call_guard<cim::NativeRoad>());
    enable_pickling(m, cls);
}

}  // namespace

CIM_REGISTER(702, bind_engine);

}  // namespace cim::lstm
