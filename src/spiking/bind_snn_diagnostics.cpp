// Diagnostics and calibration of spiking networks: layer statistics and the network report,
// the health check, the diagnostics tracker, softmax and Monte-Carlo confidence, temperature
// scaling, calibration metrics and the confidence report. Figures go out through Python's
// print with Python's own number formats.
#include <cmath>
#include <limits>
#include <string>

#include "core/checks.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "spiking/snn_diagnostics.hpp"
#include "spiking/snn_kernels.hpp"
#include "spiking/snn_objects.hpp"

namespace cim::snn {
namespace {

using py::detail::value_and_holder;

std::string fmt(py::handle v, const char *pattern) { return pyformat(v, pattern); }
// Boxes a C++ double as a Python float so that it takes the same formatter; check_health uses it
// for the bounds it computes.
std::string fmt(double v, const char *pattern) { return pyformat(py::float_(v), pattern); }

// value * 100 as Python computes it (percent figures keep Python's own arithmetic)
py::object pct(py::handle v) { return py::reinterpret_borrow<py::object>(v) * py::int_(100); }

}  // namespace

// ---- layer statistics and the network report --------------------------------------------------

py::dict layer_firing_stats(py::object layer, py::object dead_thresh, py::object saturated_thresh) {
    // The type is tested before _cache is read, so an object of another kind gets this message and
    // not an attribute error.
    if (!py::isinstance(layer, lif_type())) throw py::type_error("layer_firing_stats expects a LIFDenseLayer");
    py::object cache = layer.attr("_cache");
    if (cache.is_none()) {
        PyErr_SetString(PyExc_RuntimeError, "layer has no forward-pass cache yet; call forward() first");
        throw py::error_already_set();
    }
    py::object hist = cache[py::str("spike_hist")];
    // Averaging over the first two axes leaves one rate per neuron: a history of shape (20, 8, 64)
    // gives 64 rates, each the mean of 160 entries.
    py::object per = numpy().attr("mean")(hist, py::arg("axis") = py::make_tuple(0, 1));
    py::dict r;
    r["mean_rate"] = py::float_(as_double(per.attr("mean")()));
    r["min_rate"] = py::float_(as_double(per.attr("min")()));
    r["max_rate"] = py::float_(as_double(per.attr("max")()));
    r["std_rate"] = py::float_(as_double(per.attr("std")()));
    r["per_neuron_rate"] = per;
    r["n_neurons"] = py::int_(py::tuple(per.attr("shape"))[0]);
    // Both comparisons are strict, so a rate equal to a threshold counts as neither dead nor
    // saturated. One spike in 160 entries is a rate of 0.00625, well above the default dead limit
    // of 0.0001.
    r["n_dead"] = py::int_(as_index(per.attr("__lt__")(dead_thresh).attr("sum")()));
    r["n_saturated"] = py::int_(as_index(per.attr("__gt__")(saturated_thresh).attr("sum")()));
    r["threshold"] = py::float_(as_double(layer.attr("threshold")));
    return r;
}

// Needs nothing but the layer's W, so network_report can use it for readout layers as well as
// spiking ones, with or without a forward pass.
py::dict weight_stats(py::object layer) {
    py::object W = layer.attr("W");
    py::object np = numpy();
    py::dict r;
    r["mean"] = py::float_(as_double(np.attr("mean")(W)));
    r["std"] = py::float_(as_double(np.attr("std")(W)));
    // Without an order or axis this is the root of the summed squares over all entries: the
    // weights [[3, 0], [0, 4]] give a norm of 5 and a max_abs of 4.
    r["norm"] = py::float_(as_double(np.attr("linalg").attr("norm")(W)));
    r["max_abs"] = py::float_(as_double(np.attr("max")(np.attr("abs")(W))));
    return r;
}

py::dict grad_norm_stats(py::object layer) {
    py::object getattr = cim::builtin("getattr");
    // A layer without the attribute and a layer whose gradient is None are treated alike.
    py::object gW = getattr(layer, "grad_W", py::none());
    py::dict r;
    if (gW.is_none()) {
        // The key is set even without a gradient, because print_report reads it from each entry
        // without testing for it. grad_b_norm, by contrast, appears only when both gradients are
        // there.
        r["grad_W_norm"] = py::none();
        return r;
    }
    py::object norm = numpy().attr("linalg").attr("norm");
    r["grad_W_norm"] = py::float_(as_double(norm(gW)));
    py::object gb = getattr(layer, "grad_b", py::none());
    if (!gb.is_none()) r["grad_b_norm"] = py::float_(as_double(norm(gb)));
    return r;
}

// Builds one flat dictionary per spiking or readout layer, the form that print_report,
// check_health and the tracker read. Spiking entries also carry the firing figures, and the
// presence of mean_rate is how the readers tell the two kinds apart.
py::list network_report(py::object net, py::object dead_thresh, py::object saturated_thresh) {
    py::list out;
    std::int64_t i = 0;
    for (py::handle layer : net.attr("layers")) {
        py::dict entry;
        // Counted before the type is tested, so the index is the position in net.layers even when
        // a layer is skipped: a spiking layer, some other layer and a readout give entries 0 and
        // 2.
        entry["index"] = py::int_(i++);
        entry["type"] = py::type::handle_of(layer).attr("__name__");
        // A key already present would be overwritten, so the merged dictionaries must keep their
        // names distinct; the weight norm is plain "norm", the gradient ones start with "grad_".
        auto merge = [&](const py::dict &d) {
            for (auto kv : d) entry[kv.first] = kv.second;
        };
        py::object obj = py::reinterpret_borrow<py::object>(layer);
        if (py::isinstance(layer, lif_type())) {
            // Raises when the layer has no forward-pass cache, so a report needs a forward pass
            // through its spiking layers first.
            merge(layer_firing_stats(obj, dead_thresh, saturated_thresh));
            merge(weight_stats(obj));
            merge(grad_norm_stats(obj));
        } else if (py::isinstance(layer, readout_type())) {
            merge(weight_stats(obj));
            merge(grad_norm_stats(obj));
        } else {
            // The entry built so far is dropped, and layers of other kinds leave no trace but the
            // gap in the index.
            continue;
        }
        out.append(entry);
    }
    return out;
}

void print_report(py::object report) {
    for (py::handle e : report) {
        std::string line = "[" + pystr(e["index"]) + "] " + fmt(e["type"], "14s");
        if (py::reinterpret_borrow<py::object>(e).contains("mean_rate")) {
            line += " rate(mean/min/max/std)=" + fmt(e["mean_rate"], ".3f") + "/" + fmt(e["min_rate"], ".3f") + "/" +
                    fmt(e["max_rate"], ".3f") + "/" + fmt(e["std_rate"], ".3f");
            line += "  dead=" + pystr(e["n_dead"]) + "/" + pystr(e["n_neurons"]);
            line += "  saturated=" + pystr(e["n_saturated"]) + "/" + pystr(e["n_neurons"]);
            line += "  thresh=" + fmt(e["threshold"], ".3f");
            line += "  |W|=" + fmt(e["norm"], ".3f");
        } else {
            line += " |W|=" + fmt(e["norm"], ".3f");
        }
        // Printed with str and not a number format, because the value may be None and ".3f" would
        // refuse it.
        line += "  |gW|=" + pystr(e["grad_W_norm"]);
        print_line(line);
    }
}

// Turns report entries into warning texts, several per layer if several limits are broken. An
// empty list means that no test fired, and nothing is printed or changed here.
py::list check_health(py::object report, py::object target_rate, py::object rate_tolerance,
                      py::object max_weight_norm) {
    py::list warnings;
    py::object isfinite = numpy().attr("isfinite");
    for (py::handle h : report) {
        py::object e = py::reinterpret_borrow<py::object>(h);
        const std::string tag = "layer " + pystr(e["index"]) + " (" + pystr(e["type"]) + ")";
        // The key is tested before it is read, because readout entries have no dead or saturated
        // counts.
        auto positive = [&](const char *key) {
            return e.contains(key) && py_greater(e[py::str(key)], py::int_(0));
        };
        if (positive("n_dead")) {
            warnings.append(tag + ": " + pystr(e["n_dead"]) + "/" + pystr(e["n_neurons"]) +
                            " neurons are dead (never fire)");
        }
        if (positive("n_saturated")) {
            warnings.append(tag + ": " + pystr(e["n_saturated"]) + "/" + pystr(e["n_neurons"]) +
                            " neurons are saturated (fire almost every step)");
        }
        if (e.contains("mean_rate")) {
            const double t = as_double(target_rate), tol = as_double(rate_tolerance);
            // The tolerance is relative to the target: 0.15 with a tolerance of 0.5 accepts rates
            // from 0.075 to 0.225, both ends included.
            const double lo = t * (1.0 - tol), hi = t * (1.0 + tol);
            const double r = as_double(e["mean_rate"]);
            // Written as a negated range test so that a NaN rate, for which both comparisons are
            // false, is reported as well.
            if (!(lo <= r && r <= hi)) {
                warnings.append(tag + ": mean firing rate " + fmt(e["mean_rate"], ".3f") + " is outside [" +
                                fmt(lo, ".3f") + ", " + fmt(hi, ".3f") + "] around target " + pystr(target_rate));
            }
        }
        if (e.contains("grad_W_norm")) {
            py::object g = e["grad_W_norm"];
            // The truth test filters out None, which isfinite would refuse, and a norm of 0.0,
            // which is finite anyway. NaN is true in Python, so it still reaches isfinite.
            if (truthy(g) && !truthy(isfinite(g))) warnings.append(tag + ": grad_W contains NaN/Inf");
        }
        // A limit of None turns this test off; a norm equal to the limit gives no warning.
        if (!max_weight_norm.is_none() && py_greater(e["norm"], max_weight_norm)) {
            warnings.append(tag + ": weight norm " + fmt(e["norm"], ".2f") + " exceeds " + pystr(max_weight_norm));
        }
    }
    return warnings;
}

// ---- softmax and confidence ---------------------------------------------------------------------

py::object softmax_probs(py::object logits, py::object temperature) {
    // Python counts bool as a number, so it is refused by name here; otherwise True would pass as
    // a temperature of 1.
    if (!PyNumber_Check(temperature.ptr()) || PyBool_Check(temperature.ptr()))
        throw py::type_error("temperature must be a number, got " + pystr(py::type::handle_of(temperature).attr("__name__")));
    darr z = f64(logits);
    if (z.ndim() != 2) {
        // Other ranks follow the array library (and fail where it fails).
        py::object np = numpy();
        py::object s = z.attr("__truediv__")(temperature);
        // With the largest value shifted to 0, no exponential exceeds 1 and none can overflow. The
        // shift cancels out in the division by the sum below.
        s = s - s.attr("max")(py::arg("axis") = 1, py::arg("keepdims") = true);
        py::object e = np.attr("exp")(s);
        return e / e.attr("sum")(py::arg("axis") = 1, py::arg("keepdims") = true);
    }
    const double T = as_double(temperature);
    const std::int64_t B = z.shape(0), C = z.shape(1);
    // Rows without classes have no maximum, hence the array library's own error text. With no rows
    // at all the call goes on and returns an empty array.
    if (C == 0 && B > 0) throw py::value_error("zero-size array to reduction operation maximum which has no identity");
    darr out = empty_array({B, C});
    softmax_rows(z.data(), B, C, T, out.mutable_data());
    return out;
}

namespace {

// Entropy in natural-log units: two classes at 0.5 each give about 0.693. The added 1e-12 keeps
// the logarithm finite for a probability of 0, and makes the result for a certain row about -1e-12
// instead of exactly 0.
double row_entropy(const double *p, std::int64_t C) {
    double s = 0.0;
    for (std::int64_t c = 0; c < C; ++c) s += p[c] * std::log(p[c] + 1e-12);
    return -s;
}

// Ties go to the lowest index because the comparison is strict. The first NaN wins and ends the
// search, as in numpy's argmax: [0.2, NaN, 0.9] gives 1.
std::int64_t row_argmax(const double *p, std::int64_t C) {
    std::int64_t k = 0;
    for (std::int64_t c = 1; c < C; ++c) {
        if (std::isnan(p[k])) break;
        if (p[c] > p[k] || std::isnan(p[c])) k = c;
    }
    return k;
}

// class_names must offer a dictionary's get with integer keys. An index without an entry becomes
// "Unknown"; without a mapping the name is the index itself, as an int.
py::object class_name(py::handle class_names, std::int64_t k) {
    if (class_names.is_none()) return py::int_(k);
    return class_names.attr("get")(py::int_(k), "Unknown");
}

}  // namespace

py::list predict_with_confidence(py::object logits, py::object temperature, py::object class_names) {
    py::object probs_obj = softmax_probs(logits, temperature);
    darr probs = f64(probs_obj);
    // softmax_probs lets other ranks through to the array library, but the row walk below needs
    // exactly two dimensions.
    if (probs.ndim() != 2) raise_unpack_error(2, static_cast<long>(probs.ndim()));
    const std::int64_t B = probs.shape(0), C = probs.shape(1);
    // The logarithm of C is the entropy of a uniform row, the largest there is, so entropy_frac
    // runs from about 0 (certain) to about 1 (undecided). For 10 classes it is 2.303, and an
    // entropy of 1.15 gives about 0.5.
    py::object max_ent = numpy().attr("log")(py::int_(C));
    py::object float64 = numpy().attr("float64");
    py::list out;
    for (std::int64_t i = 0; i < B; ++i) {
        const double *p = probs.data() + i * C;
        const std::int64_t k = row_argmax(p, C);
        const double ent = row_entropy(p, C);
        py::dict r;
        r["pred_index"] = py::int_(k);
        r["pred_name"] = class_name(class_names, k);
        r["confidence"] = py::float_(p[k]);
        // A numpy view of row i and not a copy: the records share one array, which stays alive as
        // long as one of them does.
        r["probs"] = probs[py::int_(i)];
        r["entropy"] = py::float_(ent);
        r["entropy_frac"] = float64(py::float_(ent / as_double(max_ent)));
        out.append(r);
    }
    return out;
}

// The most passes one call runs (the prediction road uses 20).
constexpr std::int64_t kMaxMcSamples = 10000;

// Runs the same input n times through encoder and network, turns each output into probabilities,
// and reports their mean with the spread between passes. The records have the keys of
// predict_with_confidence plus confidence_std, probs_std and n_samples, so print_confidence_report
// takes both.
py::list mc_confidence(py::object net, py::object encoder, py::object x, py::object n_samples,
                       py::object temperature, py::object enable_dropout, py::object class_names) {
    // Checked before the network's mode moves: every pass is a full encode and forward, and
    // all of them are kept until the average.
    const std::int64_t n = size_arg(n_samples, "n_samples", 1, kMaxMcSamples);
    // Remembered because the passes run in the mode that enable_dropout chooses, whatever mode the
    // network was in.
    const bool was_training = truthy(net.attr("training"));
    if (truthy(enable_dropout)) {
        net.attr("train")();
    } else {
        net.attr("eval")();
    }
    std::vector<darr> passes;
    for (std::int64_t s = 0; s < n; ++s) {
        // The input is encoded anew in every pass, so an encoder that draws at random adds to the
        // spread even when dropout is off.
        py::object spikes = encoder.attr("encode")(x);
        py::object logits = net.attr("forward")(spikes);
        passes.push_back(f64(softmax_probs(logits, temperature)));
    }
    if (passes.empty()) throw py::value_error("need at least one array to stack");
    // The sums below walk each pass through a raw pointer over B * C values taken from the first
    // one, so a smaller pass would be read past its end.
    const auto shape = shape_of(passes[0]);
    for (auto &p : passes)
        if (shape_of(p) != shape) throw py::value_error("all input arrays must have the same shape");
    if (was_training) {
        net.attr("train")();
    } else {
        net.attr("eval")();
    }
    if (shape.size() != 2) raise_unpack_error(2, static_cast<long>(shape.size()));
    const std::int64_t B = shape[0], C = shape[1], m = B * C;
    // Both arrays must start at zero, as the loops below add into them.
    darr mean = zeros_array({B, C}), spread = zeros_array({B, C});
    double *pm = mean.mutable_data(), *ps = spread.mutable_data();
    for (auto &p : passes)
        for (std::int64_t i = 0; i < m; ++i) pm[i] += p.data()[i];
    for (std::int64_t i = 0; i < m; ++i) pm[i] /= static_cast<double>(n);
    // A second sweep, because the deviations need the finished mean; this is why the passes are
    // kept and not summed on the fly.
    for (auto &p : passes)
        for (std::int64_t i = 0; i < m; ++i) {
            const double d = p.data()[i] - pm[i];
            ps[i] += d * d;
        }
    // Divides by n and not n - 1. Two passes with 0.6 and 0.8 have the mean 0.7 and squared
    // deviations summing to 0.02, so the spread is sqrt(0.01) = 0.1; a single pass gives 0.
    for (std::int64_t i = 0; i < m; ++i) ps[i] = std::sqrt(ps[i] / static_cast<double>(n));
    const double log_c = std::log(static_cast<double>(C));
    py::list out;
    for (std::int64_t i = 0; i < B; ++i) {
        const double *p = pm + i * C;
        const std::int64_t k = row_argmax(p, C);
        // This is the entropy of the averaged probabilities, not the average of the passes'
        // entropies, so passes that disagree with each other raise it.
        const double ent = row_entropy(p, C);
        py::dict r;
        r["pred_index"] = py::int_(k);
        r["pred_name"] = class_name(class_names, k);
        r["confidence"] = py::float_(p[k]);
        // The spread of the winning class alone, read from the same row and column as the
        // confidence; probs_std holds the whole row.
        r["confidence_std"] = py::float_(ps[i * C + k]);
        r["probs"] = mean[py::int_(i)];
        r["probs_std"] = spread[py::int_(i)];
        r["entropy"] = py::float_(ent);
        r["entropy_frac"] = py::float_(ent / log_c);
        r["n_samples"] = n_samples;
        out.append(r);
    }
    return out;
}

// ---- temperature scaling ---------------------------------------------------------------------

namespace {

// Checked input for the temperature loss: n rows of k logits, and one label per row already
// brought into 0..k-1, so nll_of can index with it untested.
struct Calib {
    darr logits;
    std::vector<std::int64_t> labels;
    std::int64_t n = 0, k = 0;
};

// Validates once so that the loss can be evaluated many times without further checks. The index
// errors are worded like the array library's own for picking one column per row.
Calib calib_inputs(py::handle logits, py::handle labels) {
    Calib c;
    py::object shape = logits.attr("shape");  // an array is required, as its shape is read
    c.logits = f64(logits);
    if (c.logits.ndim() != 2) throw py::value_error("logits must be a 2-D array, got shape " + pystr(shape));
    c.n = c.logits.shape(0);
    c.k = c.logits.shape(1);
    py::array lab = numpy().attr("asarray")(labels);
    const char kind = lab.dtype().kind();
    // An empty label list is let through whatever its type, since numpy turns [] into a float
    // array.
    if (kind != 'i' && kind != 'u' && lab.size() > 0)
        throw py::index_error("arrays used as indices must be of integer (or boolean) type");
    // One label per row is also what makes the copy below correct, as it reads c.n values from the
    // label array.
    if (lab.ndim() != 1 || lab.shape(0) != c.n) {
        throw py::index_error("shape mismatch: indexing arrays could not be broadcast together with shapes (" +
                              std::to_string(c.n) + ",) " + pystr(lab.attr("shape")) + " ");
    }
    auto idx = py::cast<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>(lab);
    c.labels.assign(idx.data(), idx.data() + c.n);
    for (auto &l : c.labels) {
        // Labels may count from the end as Python indices do: with k = 10, -1 becomes 9 and -10
        // becomes 0, while -11 and 10 raise.
        if (l < -c.k || l >= c.k) {
            throw py::index_error("index " + std::to_string(l) + " is out of bounds for axis 1 with size " +
                                  std::to_string(c.k));
        }
        if (l < 0) l += c.k;
    }
    return c;
}

// Mean negative log probability of the true classes at temperature T. True-class probabilities of
// 0.5 and 0.25 give (0.693 + 1.386) / 2, about 1.04; no rows at all give NaN. The caller owns buf,
// so that repeated calls reuse one allocation.
double nll_of(const Calib &c, double T, std::vector<double> &buf) {
    buf.resize(static_cast<std::size_t>(c.n * c.k));
    softmax_rows(c.logits.data(), c.n, c.k, T, buf.data());
    double s = 0.0;
    for (std::int64_t r = 0; r < c.n; ++r) s += std::log(buf[r * c.k + c.labels[r]] + 1e-12);
    return -(s / static_cast<double>(c.n));
}

}  // namespace

double temperature_nll(py::object logits, py::object labels, py::object T) {
    Calib c = calib_inputs(logits, labels);
    std::vector<double> buf;
    // T is taken as given here; the lower limit of 0.001 is applied by temperature_fit alone.
    return nll_of(c, as_double(T), buf);
}

// Gradient descent on the single number T, with the slope of nll_of estimated numerically. The
// result is both stored on the object, where apply reads it, and returned.
double temperature_fit(py::object self, py::object val_logits, py::object val_labels, py::object lr,
                       py::object n_steps) {
    // Starts from 1.0 and not from the stored temperature, so a second fit does not continue the
    // first.
    double T = 1.0;
    const double step = as_double(lr);
    const std::int64_t n = as_index(n_steps);
    // With no steps the inputs are neither read nor checked, and the temperature is set to 1.0.
    if (n > 0) {
        Calib c = calib_inputs(val_logits, val_labels);
        std::vector<double> buf;
        for (std::int64_t i = 0; i < n; ++i) {
            // At T = 1.0 the loss is taken at 1.001 and 0.999, and the difference over 0.002 is
            // the central-difference slope. Each step thus costs two softmax runs over the
            // validation set.
            const double up = nll_of(c, T + 0.001, buf);
            const double down = nll_of(c, std::max(T - 0.001, 0.001), buf);
            const double grad = (up - down) / 0.002;
            // With a step of 0.01, a slope of 0.5 moves T from 1.0 to 0.995. The floor stops a
            // large step from taking T to zero or below, where the logits could not be divided
            // sensibly.
            T = std::max(T - step * grad, 0.001);
        }
    }
    py::setattr(self, "temperature", py::float_(T));
    // Read back through the attribute, so the returned figure is what the object really holds
    // after the assignment.
    return as_double(self.attr("temperature"));
}

// ---- calibration metrics ---------------------------------------------------------------------

namespace {

// edges has one value more than there are bins; conf and correct run in parallel, one value per
// row, and correct is 1.0 for a hit and 0.0 for a miss.
struct Binned {
    std::vector<double> edges, conf, correct;
};

Binned binned(py::handle probs, py::handle labels, py::handle n_bins) {
    Binned b;
    py::object np = numpy();
    // The confidence of a row is its largest probability, and the class at that place is the
    // prediction compared with the label.
    darr conf = f64(probs.attr("max")(py::arg("axis") = 1));
    py::object pred = probs.attr("argmax")(py::arg("axis") = 1);
    darr correct = f64(np.attr("asarray")(pred.attr("__eq__")(np.attr("asarray")(labels)), "float64"));
    // The bin loops index correct by positions in conf, so a shorter array would be read past its
    // end.
    if (correct.size() != conf.size()) {
        throw py::value_error("operands could not be broadcast together with shapes (" + std::to_string(conf.size()) +
                              ",) (" + std::to_string(correct.size()) + ",)");
    }
    // Ten bins need eleven edges, 0.0, 0.1 and so on to 1.0. With n_bins = 0 a single edge is left
    // and hence no bin.
    darr edges = f64(np.attr("linspace")(0, 1, py::int_(as_index(n_bins) + 1)));
    b.edges.assign(edges.data(), edges.data() + edges.size());
    b.conf.assign(conf.data(), conf.data() + conf.size());
    // A NaN confidence falls in no bin and would vanish from the score unseen.
    for (std::size_t i = 0; i < b.conf.size(); ++i)
        if (std::isnan(b.conf[i])) throw py::value_error("probs must not hold NaN (row " + std::to_string(i) + ")");
    b.correct.assign(correct.data(), correct.data() + correct.size());
    return b;
}

// Bins exclude their lower edge and include their upper one, so a value on an inner edge counts
// once: with four bins 0.5 belongs to 0.25..0.5 and not to 0.5..0.75. The first bin takes its
// lower edge too, or a confidence of exactly 0 would be lost.
bool in_bin(double c, double lo, double hi, std::size_t i) { return (i == 0 ? lo <= c : lo < c) && c <= hi; }

}  // namespace

// Weighted mean gap between how sure the predictions are and how often they are right. 0 means
// that the two agree in every filled bin.
double expected_calibration_error(py::object probs, py::object labels, py::object n_bins) {
    Binned b = binned(probs, labels, n_bins);
    const double n = static_cast<double>(py::len(numpy().attr("asarray")(labels)));
    double ece = 0.0;
    // Comparing i + 1 with the size, and not i with size - 1, keeps the unsigned arithmetic from
    // wrapping when there are no edges.
    for (std::size_t i = 0; i + 1 < b.edges.size(); ++i) {
        double cnt = 0.0, acc = 0.0, cf = 0.0;
        for (std::size_t s = 0; s < b.conf.size(); ++s) {
            if (!in_bin(b.conf[s], b.edges[i], b.edges[i + 1], i)) continue;
            cnt += 1.0;
            acc += b.correct[s];
            cf += b.conf[s];
        }
        // An empty bin has no averages, and dividing by its count would turn the whole score into
        // NaN.
        if (cnt == 0.0) continue;
        // A bin with 4 of 10 rows, 3 of them right, and a mean confidence of 0.9 adds 0.4 * |0.75
        // - 0.9| = 0.06.
        ece += (cnt / n) * std::fabs(acc / cnt - cf / cnt);
    }
    return ece;
}

// Uses the same bins as expected_calibration_error but returns the figures per bin, empty bins
// included, so the four arrays have equal length.
py::tuple reliability_diagram_data(py::object probs, py::object labels, py::object n_bins) {
    Binned b = binned(probs, labels, n_bins);
    // n_bins = -1 asks for zero edges, and the unsigned subtraction would then wrap to a huge bin
    // count.
    const std::size_t nb = b.edges.empty() ? 0 : b.edges.size() - 1;
    darr centres = empty_array({static_cast<py::ssize_t>(nb)}), accs = empty_array({static_cast<py::ssize_t>(nb)}),
         confs = empty_array({static_cast<py::ssize_t>(nb)});
    // The arrays are created without being filled; the loop below writes each of their entries.
    py::array_t<std::int64_t> counts(static_cast<py::ssize_t>(nb));
    for (std::size_t i = 0; i < nb; ++i) {
        const double lo = b.edges[i], hi = b.edges[i + 1];
        std::int64_t cnt = 0;
        double acc = 0.0, cf = 0.0;
        for (std::size_t s = 0; s < b.conf.size(); ++s) {
            if (!in_bin(b.conf[s], lo, hi, i)) continue;
            ++cnt;
            acc += b.correct[s];
            cf += b.conf[s];
        }
        centres.mutable_data()[i] = (lo + hi) / 2;
        counts.mutable_data()[i] = cnt;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // An empty bin gets NaN and not 0, so that it cannot be mistaken for a bin in which every
        // prediction was wrong. Its centre and its count of 0 are still given.
        accs.mutable_data()[i] = cnt ? acc / static_cast<double>(cnt) : nan;
        confs.mutable_data()[i] = cnt ? cf / static_cast<double>(cnt) : nan;
    }
    return py::make_tuple(centres, accs, confs, counts);
}

// ---- confidence report -------------------------------------------------------------------------

py::list print_confidence_report(py::object results, py::object top_k, py::object max_print_threshold) {
    py::list names;
    py::object np = numpy();
    std::int64_t i = 0;
    for (py::handle h : results) {
        py::object rec = py::reinterpret_borrow<py::object>(h);
        py::object probs = rec["probs"];
        // argsort sorts upwards, so sorting the negated probabilities lists the classes from most
        // to least likely.
        py::object order = np.attr("argsort")(probs.attr("__neg__")());
        // The same as order[:top_k] in Python: a top_k above the number of classes shows them all,
        // and so does None.
        order = order[py::reinterpret_steal<py::object>(PySlice_New(nullptr, top_k.ptr(), nullptr))];
        std::string top;
        bool first = true;
        for (py::handle j : order) {
            if (!first) top += ", ";
            first = false;
            py::object pj = probs[j];
            top += pystr(j) + ":" + pyformat(pct(pj), ".1f") + "%";
        }
        std::string spread;
        // Only the records of mc_confidence hold this key; those of predict_with_confidence are
        // printed without a spread.
        if (rec.contains("confidence_std")) spread = "  (±" + pyformat(pct(rec["confidence_std"]), ".1f") + "%)";
        py::object name = rec["pred_name"];
        names.append(name);
        // Limits the printing and not the result: with 50, samples 0 to 49 are printed, while
        // names gets an entry for each record.
        if (py_greater(max_print_threshold, py::int_(i))) {
            print_line("[>] Sample " + pyformat(py::int_(i), "3d") + " -> predicted=" + pystr(name) +
                       "  || Confidence=" + pyformat(pct(rec["confidence"]), ".1f") + "%" + spread +
                       "  || Entropy=" + pyformat(pct(rec["entropy_frac"]), ".0f") + "%  || Top-" +
                       pystr(top_k) + ": [" + top + "]");
        }
        ++i;
    }
    return names;
}

// ---- diagnostics tracker ---------------------------------------------------------------------

namespace {

// Carries no data: the history is kept in Python attributes, where callers can read it directly.
struct TrackerObj {};

// The three lists grow together in record, so position i in each belongs to the same call.
// per_layer maps a layer's index to its own set of lists.
void tracker_init(value_and_holder &v_h) {
    py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
    v_h.value_ptr() = new TrackerObj();
    py::setattr(self, "epochs", py::list());
    py::setattr(self, "loss", py::list());
    py::setattr(self, "test_acc", py::list());
    py::setattr(self, "per_layer", py::dict());
}

// Fills in None for a figure that an entry lacks, so the lists of one layer gain a value at every
// record and stay aligned.
py::object get_or_none(py::handle d, const char *key) {
    py::object o = py::reinterpret_borrow<py::object>(d);
    return o.contains(key) ? py::object(o[py::str(key)]) : py::object(py::none());
}

void tracker_record(py::object self, py::object net, py::object epoch, py::object loss, py::object test_acc) {
    self.attr("epochs").attr("append")(epoch);
    self.attr("loss").attr("append")(loss);
    self.attr("test_acc").attr("append")(test_acc);
    // Uses fixed limits, equal to the defaults of the bound network_report. The report needs the
    // forward-pass cache of the spiking layers.
    py::list report = network_report(net, py::float_(0.0001), py::float_(0.99));
    py::object per_layer = self.attr("per_layer");
    for (py::handle e : report) {
        py::object idx = e["index"];
        py::dict fresh;
        fresh["type"] = e["type"];
        for (const char *k : {"mean_rate", "threshold", "weight_norm", "grad_norm", "n_dead", "n_saturated"})
            fresh[k] = py::list();
        // The empty lists are stored only the first time an index is seen; later calls append to
        // the lists already there.
        if (!per_layer.contains(idx)) per_layer[idx] = fresh;
        py::object hist = per_layer[idx];
        hist["mean_rate"].attr("append")(get_or_none(e, "mean_rate"));
        hist["threshold"].attr("append")(get_or_none(e, "threshold"));
        // Read without a fallback because network_report gives each entry it returns a weight
        // norm.
        hist["weight_norm"].attr("append")(e["norm"]);
        hist["grad_norm"].attr("append")(get_or_none(e, "grad_W_norm"));
        hist["n_dead"].attr("append")(get_or_none(e, "n_dead"));
        hist["n_saturated"].attr("append")(get_or_none(e, "n_saturated"));
    }
}

// The first recorded value that is not None (the first of the run may be missing).
py::object first_present(py::handle seq) {
    // An empty sequence or one holding only None gives None. tracker_summary calls this after
    // checking that the last entry is present, so there a value is found.
    for (py::handle v : seq)
        if (!v.is_none()) return py::reinterpret_borrow<py::object>(v);
    return py::none();
}

// None entries are left out and the numbers are quoted: 0.15, None and 0.2 become ['0.150',
// '0.200'].
std::string list_text(py::handle window) {
    std::string s = "[";
    bool first = true;
    for (py::handle v : window) {
        if (v.is_none()) continue;
        if (!first) s += ", ";
        first = false;
        s += "'" + pyformat(v, ".3f") + "'";
    }
    return s + "]";
}

void tracker_summary(py::object self, py::object last_n) {
    py::list epochs = self.attr("epochs"), loss = self.attr("loss"), acc = self.attr("test_acc");
    print_line("[=] Epochs recorded: " + std::to_string(epochs.size()));
    // The trajectory line is printed only when the latest value exists; it runs from the first
    // value present to that one, which may be the same entry.
    if (loss.size() > 0 && !loss[loss.size() - 1].is_none()) {
        print_line("[=] loss: " + pyformat(first_present(loss), ".4f") + " -> " + pyformat(loss[loss.size() - 1], ".4f"));
    }
    if (acc.size() > 0 && !acc[acc.size() - 1].is_none()) {
        print_line("[=] test_acc: " + pyformat(pct(first_present(acc)), ".1f") + "% -> " +
                   pyformat(pct(acc[acc.size() - 1]), ".1f") + "%");
    }
    py::dict per_layer = dict_attr(self, "per_layer");
    for (auto kv : per_layer) {
        py::object hist = py::reinterpret_borrow<py::object>(kv.second);
        py::object type = hist["type"];
        // Readouts have no rates to show. The test is on the recorded class name, so a subclass of
        // the spiking layer under another name is recorded but not listed.
        if (!PyUnicode_Check(type.ptr()) || type.cast<std::string>() != "LIFDenseLayer") continue;
        // Negated to form the slice [-last_n:]. 5 takes the last five entries, or all if there are
        // fewer; 0 negates to 0 and takes the whole history.
        py::object start = py::reinterpret_steal<py::object>(PyNumber_Negative(last_n.ptr()));
        if (!start) throw py::error_already_set();
        py::object window = py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), nullptr, nullptr));
        py::object rates = hist["mean_rate"][window], ths = hist["threshold"][window];
        // Counts the rates present and not the width of the window, so the printed number matches
        // the values that list_text shows.
        std::int64_t count = 0;
        for (py::handle v : rates)
            if (!v.is_none()) ++count;
        print_line("[=] layer " + pystr(kv.first) + " last " + std::to_string(count) + " epochs -- rate: " +
                   list_text(rates) + "  threshold: " + list_text(ths));
    }
}

// ---- binding -------------------------------------------------------------------------------

void bind_diagnostics(py::module_ &m) {
    m.def("layer_firing_stats", &layer_firing_stats, py::arg("layer"), py::arg("dead_thresh") = 0.0001,
          py::arg("saturated_thresh") = 0.99,
          cim::doc("layer_firing_stats(layer, dead_thresh=0.0001, saturated_thresh=0.99)"),
          py::call_guard<cim::NativeRoad>());
    m.def("weight_stats", &weight_stats, py::arg("layer"), cim::doc("weight_stats(layer)"),
          py::call_guard<cim::NativeRoad>());
    m.def("grad_norm_stats", &grad_norm_stats, py::arg("layer"), cim::doc("grad_norm_stats(layer)"),
          py::call_guard<cim::NativeRoad>());
    m.def("network_report", &network_report, py::arg("net"), py::arg("dead_thresh") = 0.0001,
          py::arg("saturated_thresh") = 0.99,
          cim::doc("network_report(net, dead_thresh=0.0001, saturated_thresh=0.99)"),
          py::call_guard<cim::NativeRoad>());
    m.def("print_report", &print_report, py::arg("report"), cim::doc("print_report(report)"),
          py::call_guard<cim::NativeRoad>());
    m.def("check_health", &check_health, py::arg("report"), py::arg("target_rate") = 0.15,
          py::arg("rate_tolerance") = 0.5, py::arg("max_weight_norm") = py::none(),
          cim::doc("check_health(report, target_rate=0.15, rate_tolerance=0.5, max_weight_norm=None)"),
          py::call_guard<cim::NativeRoad>());
    m.def("softmax_probs", &softmax_probs, py::arg("logits"), py::arg("temperature") = 1.0,
          cim::doc("softmax_probs(logits, temperature=1.0)"), py::call_guard<cim::NativeRoad>());
    m.def("predict_with_confidence", &predict_with_confidence, py::arg("logits"), py::arg("temperature") = 1.0,
          py::arg("class_names") = py::none(),
          cim::doc("predict_with_confidence(logits, temperature=1.0, class_names=None)"),
          py::call_guard<cim::NativeRoad>());
    m.def("expected_calibration_error", &expected_calibration_error, py::arg("probs"), py::arg("labels"),
          py::arg("n_bins") = 10, cim::doc("expected_calibration_error(probs, labels, n_bins=10)"),
          py::call_guard<cim::NativeRoad>());
    m.def("reliability_diagram_data", &reliability_diagram_data, py::arg("probs"), py::arg("labels"),
          py::arg("n_bins") = 10, cim::doc("reliability_diagram_data(probs, labels, n_bins=10)"),
          py::call_guard<cim::NativeRoad>());
    m.def("mc_confidence", &mc_confidence, py::arg("net"), py::arg("encoder"), py::arg("x"),
          py::arg("n_samples") = 20, py::arg("temperature") = 1.0, py::arg("enable_dropout") = true,
          py::arg("class_names") = py::none(),
          cim::doc("mc_confidence(net, encoder, x, n_samples=20, temperature=1.0, enable_dropout=True, "
                   "class_names=None)"), py::call_guard<cim::NativeRoad>());
    m.def("print_confidence_report", &print_confidence_report, py::arg("results"), py::arg("top_k") = 3,
          py::arg("max_print_threshold") = 50,
          cim::doc("print_confidence_report(results, top_k=3, max_print_threshold=50)"),
          py::call_guard<cim::NativeRoad>());

    py::class_<TrackerObj> tr(m, "DiagnosticsTracker", py::dynamic_attr(),
                              "`record` is called once per epoch, right after a forward and backward pass and before\n"
                              "the gradients are zeroed, to build a per-epoch, per-layer history; `summary` prints a\n"
                              "compact trajectory table.");
    tr.def("__init__", &tracker_init, py::detail::is_new_style_constructor(), cim::doc("__init__(self)"),
           py::call_guard<cim::NativeRoad>());
    tr.def("record", &tracker_record, py::arg("net"), py::arg("epoch"), py::arg("loss") = py::none(),
           py::arg("test_acc") = py::none(), cim::doc("record(self, net, epoch, loss=None, test_acc=None)"),
           py::call_guard<cim::NativeRoad>());
    tr.def("summary", &tracker_summary, py::arg("last_n") = 5, cim::doc("summary(self, last_n=5)"),
           py::call_guard<cim::NativeRoad>());

    py::class_<TemperatureObj> ts(m, "TemperatureScaler", py::dynamic_attr(), kTemperatureDoc);
    ts.def("__init__", [](value_and_holder &v_h) {
        v_h.value_ptr() = new TemperatureObj();
        // A temperature of 1.0 leaves the logits unscaled, so apply works before any fit and then
        // gives the plain softmax.
        py::setattr(py::handle(reinterpret_cast<PyObject *>(v_h.inst)), "temperature", py::float_(1.0));
    }, py::detail::is_new_style_constructor(), cim::doc("__init__(self)"), py::call_guard<cim::NativeRoad>());
    ts.def("fit", &temperature_fit, py::arg("val_logits"), py::arg("val_labels"), py::arg("lr") = 0.01,
           py::arg("n_steps") = 200, cim::doc("fit(self, val_logits, val_labels, lr=0.01, n_steps=200)"),
           py::call_guard<cim::NativeRoad>());
    // Static, so the loss at a chosen temperature can be computed without a scaler object.
    ts.def_static("_nll", &temperature_nll, py::arg("logits"), py::arg("labels"), py::arg("T"),
                  cim::doc("_nll(logits, labels, T)"), py::call_guard<cim::NativeRoad>());
    // Reads the attribute at each call, so a temperature assigned by hand is used just like a
    // fitted one, and softmax_probs refuses it if it is not a number.
    ts.def("apply", [](py::object self, py::object logits) { return softmax_probs(logits, self.attr("temperature")); },
           py::arg("logits"), cim::doc("apply(self, logits)"), py::call_guard<cim::NativeRoad>());
}

}  // namespace

CIM_REGISTER(3203, bind_diagnostics);

}  // namespace cim::snn
