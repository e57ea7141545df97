// The ensemble-need and Transformer-sequence gates, and the vote over a block of
// probabilities.
#include "prediction/manager/manager.hpp"
#include "prediction/manager/manager_kernels.hpp"

namespace cim::manager {
namespace {

// Decides for the manager whether the ensemble is needed and whether a Transformer prediction is
// allowed, and reduces probabilities to one voted label. The ensemble gate counts signals among
// measurements passed in as arguments, while the sequence gate asks the pipeline behind self for
// its measurements. The vote validates its input here and leaves the argmax and the counting to
// kern. The three entry points share no state and can be called in any order. Comparisons with
// caller-supplied limits go through Python's ordering, and an exception raised there is passed on.
bool cmp(py::handle a, py::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Up to three signals are collected, and a measurement of None is skipped. With the default
// limits, anisotropy 0.41, CME 0.2 and a worst error of 0.35 give two signals, which meets the
// default of 2. A value equal to its limit does not count. A min_signals_required of 0 makes the
// answer true whatever is measured.
py::bool_ compute_need_ensemble_method(py::object self, py::object anisotropy, py::object CME,
                                       py::object error_counts, py::object anisotropy_threshold,
                                       py::object cme_threshold, py::object error_threshold,
                                       py::object min_signals_required) {
    (void)self;
    py::list signals;
    if (!anisotropy.is_none() && cmp(anisotropy, anisotropy_threshold, Py_GT))
        signals.append(py::str("anisotropy=" + pyformat(anisotropy, ".3f")));
    if (!CME.is_none() && cmp(CME, cme_threshold, Py_GT)) signals.append(py::str("CME=" + pyformat(CME, ".3f")));
    if (!error_counts.is_none() && py::len(error_counts) > 0) {
        // Only the worst class is tested, so several classes over the limit still add a single
        // signal.
        const std::int64_t worst = as_index(numpy().attr("argmax")(error_counts));
        py::object max_error = error_counts[py::int_(worst)];
        if (cmp(max_error, error_threshold, Py_GT))
            signals.append(py::str("error_rate(class=" + std::to_string(worst) + ", value=" +
                                   pyformat(max_error, ".2f") + ")"));
    }
    const bool need = cmp(py::int_(py::len(signals)), min_signals_required, Py_GE);
    // The reasons are printed only when the gate opens; a lone signal below the required count
    // leaves no trace.
    if (need) print_line("[=] Ensemble method triggered by: " + py::str(", ").attr("join")(signals).cast<std::string>());
    return py::bool_(need);
}

// The checks run without an early exit, so both pipeline measurements are made on the full array
// whatever its size.
py::bool_ check_for_transformer_sequences(py::object self, py::object sequence_inputs, py::object min_seq_len,
                                          py::object min_samples, py::object min_CME, py::object min_anisotropy) {
    py::object arr = asarray(sequence_inputs);
    py::tuple shape(arr.attr("shape"));
    // A zero-dimensional input counts as 0 samples. A one-dimensional input counts as that many
    // samples of sequence length 1.
    const py::ssize_t n_samples = shape.size() > 0 ? as_index(shape[0]) : 0;
    const py::ssize_t T = shape.size() >= 2 ? as_index(shape[1]) : 1;
    int score = 0;
    if (cmp(py::int_(n_samples), min_samples, Py_LT)) {
        ++score;
        print_line("[=] only " + std::to_string(n_samples) + " samples (need >= " + pystr(min_samples) +
                   ") — too little data to justify Transformer parameter count");
    }
    if (cmp(py::int_(T), min_seq_len, Py_LT)) {
        ++score;
        print_line("[=] sequence length T=" + std::to_string(T) + " (need >= " + pystr(min_seq_len) +
                   ") — attention has too few positions to model meaningful relationships");
    }
    py::object pipeline = pipeline_of(self);
    py::object anisotropy = pipeline.attr("anisotropy_measurement")(arr);
    if (cmp(anisotropy, min_anisotropy, Py_LT)) {
        ++score;
        print_line("[=] anisotropy=" + pyformat(anisotropy, ".4f") + " (need >= " + pystr(min_anisotropy) +
                   ") — data lacks directional/sequential structure; MLP alone is the appropriate model for this "
                   "geometry.");
    }
    py::object CME = pipeline.attr("CME_Encoder")(arr);
    if (cmp(CME, min_CME, Py_GT)) {
        ++score;
        print_line("[=] Result of Corvantis Modelling Error is High, Complexity in samples is High.");
    }
    // A NaN mean compares false with 0.5, so it adds nothing to the score.
    py::object mean_error = mean_or_nan(attr_of(attr_of(pipeline, "model3"), "error_counts"));
    if (cmp(mean_error, py::float_(0.5), Py_GT)) {
        ++score;
        print_line("[=] MLP Experienced lots of Errors, Considering to use Transformer Prediction.");
    }
    const bool allowed = score == 5;
    print_line(std::string("[+] Transformer Prediction allowed: ") + (allowed ? "True" : "False"));
    return py::bool_(allowed);
}

// Each sample casts its argmax as a vote, and the winner's most frequent confidence is returned,
// not an average. The rows [0.2, 0.8], [0.6, 0.4] and [0.1, 0.9] vote 1, 0, 1, so label 1 wins.
// Its confidences 0.8 and 0.9 occur once each, and the earlier one, 0.8, is returned.
py::tuple get_voted_results(py::object self, py::object probs, py::object reverse_map, py::object n_samples) {
    (void)self;
    const std::int64_t n = as_index(n_samples);
    // Must come before the vectors are sized, because a negative n would turn into a huge unsigned
    // length.
    if (n < 1) throw py::value_error("n_samples must be at least 1 to cast a vote, got " + std::to_string(n));
    darr p = array_arg(probs, "probs");
    std::vector<std::int64_t> labels(static_cast<std::size_t>(n));
    std::vector<double> confs(static_cast<std::size_t>(n));
    if (p.ndim() == 1) {
        // One vector: every sample casts the same vote, over all the classes.
        const std::ptrdiff_t L = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(py::len(reverse_map)), p.size());
        const std::ptrdiff_t best = kern::argmax(p.data(), L);
        // argmax returns -1 for an empty range, and that must not be used as an index below.
        if (best < 0) throw py::value_error("attempt to get argmax of an empty sequence");
        std::fill(labels.begin(), labels.end(), best);
        std::fill(confs.begin(), confs.end(), p.data()[best]);
    } else if (p.ndim() == 2) {
        const std::ptrdiff_t rows = p.shape(0), width = p.shape(1);
        // Fewer votes than rows is fine, and only the first n rows are read. More would run the
        // pointer arithmetic below past the buffer. With 3 rows the message names index 3, the
        // first one that does not exist.
        if (n > rows) {
            PyErr_SetString(PyExc_IndexError, ("index " + std::to_string(rows) + " is out of bounds for axis 0 with size " +
                                               std::to_string(rows))
                                                  .c_str());
            throw py::error_already_set();
        }
        // With this check done, argmax cannot return -1 in the loop, so its result is used
        // directly.
        if (width == 0) throw py::value_error("attempt to get argmax of an empty sequence");
        for (std::int64_t k = 0; k < n; ++k) {
            // The offset k * width relies on the rows lying one after another in memory: with
            // width 4, row 2 starts at element 8.
            const std::ptrdiff_t best = kern::argmax(p.data() + k * width, width);
            labels[static_cast<std::size_t>(k)] = best;
            confs[static_cast<std::size_t>(k)] = p.data()[k * width + best];
        }
    } else {
        throw py::value_error("probs must be one probability vector or rows of probabilities, got shape " +
                              pystr(p.attr("shape")));
    }
    const kern::Vote v = kern::vote(labels.data(), confs.data(), n);
    return py::make_tuple(py::int_(v.label), py::float_(v.confidence));
}

}  // namespace

void def_gates(ManagerClass &cls) {
    // By default two of the three measurements have to exceed 0.3 before the ensemble is called
    // for.
    cls.def("_compute_need_ensemble_method", &compute_need_ensemble_method, py::arg("anisotropy"), py::arg("CME"),
            py::arg("error_counts"), py::arg("anisotropy_threshold") = 0.3, py::arg("cme_threshold") = 0.3,
            py::arg("error_threshold") = 0.3, py::arg("min_signals_required") = 2,
            cim::doc("_compute_need_ensemble_method(self, anisotropy, CME, error_counts, anisotropy_threshold=0.3, "
                     "cme_threshold=0.3, error_threshold=0.3, min_signals_required=2)"),
                     py::call_guard<cim::NativeRoad>());
    cls.def("_check_for_transformer_sequences", &check_for_transformer_sequences, py::arg("sequence_inputs"),
            py::arg("min_seq_len") = 3, py::arg("min_samples") = 10, py::arg("min_CME") = 0.5,
            py::arg("min_anisotropy") = 0.5,
            cim::doc("_check_for_transformer_sequences(self, sequence_inputs, min_seq_len=3, min_samples=10, "
                     "min_CME=0.5, min_anisotropy=0.5)"), py::call_guard<cim::NativeRoad>());
    // No argument has a default, so reverse_map must be passed even for two-dimensional probs,
    // where it is not read.
    cls.def("_get_voted_results", &get_voted_results, py::arg("probs"), py::arg("reverse_map"), py::arg("n_samples"),
            cim::doc("_get_voted_results(self, probs, reverse_map, n_samples)"), py::call_guard<cim::NativeRoad>());
}

}  // namespace cim::manager
