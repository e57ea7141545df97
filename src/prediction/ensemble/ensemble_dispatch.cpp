// The ensemble's entry point: both model passes, the LSTM rows, the node admission, one of
// the six combinations, the explainability report, the row normalisation and the check that
// only probability rows leave; and the calibration of the Transformer/MLP blend.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "prediction/ensemble/ensemble.hpp"
#include "prediction/ensemble/ensemble_kernels.hpp"

namespace cim::ensemble {
namespace {


// What the Transformer is asked with: a Transformer trained on feature rows takes the
// MLP's rows as pseudo-sequences (embedded); otherwise the caller's batch and flag.
std::pair<py::object, py::object> transformer_input(py::handle pipeline, py::handle model2, py::object input_ids,
                                                    py::handle X_mlp, py::object embedded) {
    // A model without the attribute yields None, which does not match "features", so it receives
    // the caller's batch unchanged.
    py::object kind = py::getattr(model2, "input_kind", py::none());
    // A caller that already set embedded keeps its own input; rows are converted only when the
    // flag is not set.
    if (is_text(kind, "features") && !truthy(embedded)) {
        py::object d_model = py::getattr(model2, "d_model", py::none());
        return {pipeline.attr("_features_to_sequence")(X_mlp, py::arg("d_model") = d_model), py::bool_(true)};
    }
    return {std::move(input_ids), std::move(embedded)};
}

// Number of axes of a batch; a ragged batch counts as token-id rows.
long axes_of(py::handle batch) {
    try {
        // NumPy versions that refuse ragged nested lists raise here, which leads to the answer 2
        // below.
        return py::cast<long>(numpy().attr("ndim")(batch));
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
        // instead of being read as a ragged batch.
        if (!e.matches(PyExc_Exception)) throw;
        return 2;
    }
}

// Every entry finite and none negative: what a probability row can hold.
bool valid_probabilities(const darr &a) {
    const double *p = a.data();
    const Index n = Index(a.size());
    // An empty array passes. Row sums are not tested, because the caller has already divided by
    // them.
    for (Index k = 0; k < n; ++k)
        if (!std::isfinite(p[k]) || p[k] < 0.0) return false;
    return true;
}

// On the MLP fallback the caller passes the MLP rows as the ensemble entry and None as the method,
// which is how a reader of the dictionary can recognise it.
py::dict breakdown(py::handle trans, py::handle mlp, py::handle ensemble, py::handle method) {
    py::dict d;
    d["transformer"] = trans;
    d["mlp"] = mlp;
    d["ensemble"] = ensemble;
    d["method"] = method;
    return d;
}

}  // namespace

py::tuple predict_ensemble(py::object self, py::object input_ids, py::object X_mlp, py::object y_true,
                           py::object method, py::object embedded) {
    py::module_ np = numpy();
    py::object pipeline = pipeline_of(self);
    py::object label_bins = py::none();
    py::object cache = pipeline.attr("cache");
    // The truth test comes first, so a None or empty cache is skipped without a lookup and
    // label_bins stays None.
    if (truthy(cache) && truthy(cache.attr("__contains__")("label_bins"))) {
        print_line("[=] label_bins cache found!");
        label_bins = cache["label_bins"];
    }
    py::object model2 = pipeline.attr("model2");
    auto [t_input, t_embedded] = transformer_input(pipeline, model2, input_ids, X_mlp, embedded);
    // The score must come from the same prepared input as the forward pass below, which takes it
    // as CME.
    py::object score = model2.attr("CME_Encoder")(t_input);
    py::tuple forward = unpack(model2.attr("forward")(t_input, py::arg("CME") = score, py::arg("embedded") = t_embedded), 2);
    py::object trans_probs = forward[0], attn_weights = forward[1];
    py::object mlp_probs = pipeline.attr("model3").attr("forward")(X_mlp, py::arg("y") = y_true);
    // The stock dynamic blend follows measured weights when there are any: an LSTM measured at
    // 0 adds nothing to it, so it is not asked (its pass runs the engine sample by sample).
    double wt = 0, wm = 0, wl = 0;
    // The LSTM is skipped only if all conditions hold: an overridden blend might read its rows,
    // and the other methods get no such shortcut. Measured weights of 0.7, 0.3 and 0 skip it;
    // without measured weights it is asked.
    const bool lstm_unread = is_text(method, "dynamic") && is_own(self, "_dynamic_weighted_ensemble") &&
                             member_weights_of(self, wt, wm, wl) && wl <= 0;
    // These defaults stand for "no LSTM": the dynamic blend treats None rows as absent.
    py::object lstm_probs = py::none(), hint = py::float_(0.0);
    if (!lstm_unread) {
        py::tuple lstm = unpack(self.attr("_get_lstm_probs")(input_ids, X_mlp, py::arg("label_bins") = label_bins), 2);
        lstm_probs = lstm[0];
        hint = lstm[1];
    }
    // The answer decides only about the explainability report; the combination below runs either
    // way.
    const bool agreement = truthy(self.attr("query_node").attr("_establish_node_connection")("PredictEnsemble"));

    py::object ensemble;
    if (is_text(method, "equal")) {
        ensemble = np.attr("true_divide")(np.attr("add")(trans_probs, mlp_probs), 2);
    } else if (is_text(method, "confidence")) {
        // The row maximum serves as confidence. Maxima of 0.9 and 0.6 give the models weights of
        // about 0.6 and 0.4, and the 1e-8 keeps the division defined when both maxima are 0.
        py::object tc = np.attr("max")(trans_probs, py::arg("axis") = 1, py::arg("keepdims") = true);
        py::object mc = np.attr("max")(mlp_probs, py::arg("axis") = 1, py::arg("keepdims") = true);
        py::object total = tc + mc + py::float_(1e-8);
        ensemble = (tc / total) * trans_probs + (mc / total) * mlp_probs;
    } else if (is_text(method, "dynamic")) {
        // Called through self under the underscored name, so a replacement on the instance or in a
        // subclass takes effect.
        ensemble = self.attr("_dynamic_weighted_ensemble")(trans_probs, mlp_probs, attn_weights, input_ids,
                                                           py::arg("lstm_probs") = lstm_probs,
                                                           py::arg("lstm_weight_hint") = hint);
    } else if (is_text(method, "attention")) {
        ensemble = self.attr("_attention_weighted_ensemble")(trans_probs, mlp_probs, attn_weights);
    } else if (is_text(method, "meta")) {
        ensemble = self.attr("_meta_ensemble")(trans_probs, mlp_probs, attn_weights, X_mlp,
                                               py::arg("lstm_probs") = lstm_probs, py::arg("lstm_weight_hint") = hint);
    } else if (is_text(method, "calibration")) {
        // The calibrated pair is a blend of the two models; it is no attention input.
        self.attr("calibrate_weights")(input_ids, X_mlp, y_true, py::arg("step") = 3);
        py::object tw = py::float_(as_double(self.attr("transformer_weight")));
        py::object mw = py::float_(as_double(self.attr("mlp_weight")));
        // The chosen weights are applied to the probabilities computed at the start, not to those
        // from the calibration passes. asarray lets a plain list be scaled like an array.
        ensemble = np.attr("add")(tw * np.attr("asarray")(trans_probs), mw * np.attr("asarray")(mlp_probs));
    } else {
        // An unknown name is noticed only here, after the models and the node request have run.
        say({py::str("[=] Unknown method: "), method});
        throw py::value_error("Invalid ensemble method!");
    }

    if (agreement) {
        if (truthy(pipeline.attr("show_explainability_details"))) {
            print_line("[✅] Agreement established, generating explainability features.");
            py::object err;
            // The report is a side product: its return value is dropped, and a failure is printed
            // with its traceback while the prediction goes on.
            const bool ok = guarded(
                [&] {
                    print_line("=== COMPLETE EXPLAINABILITY PREDICTION ==");
                    self.attr("credibility_summarized_prediction")(input_ids, mlp_probs, trans_probs, attn_weights,
                                                                   py::arg("type") = "pipeline");
                },
                err, /*keep_traceback=*/true);
            if (!ok) {
                say({py::str("[-] Cant get explainability features! : "), err});
                print_traceback(err);
            }
        } else {
            print_line("[-] No agreement established, skipping explainability features.");
        }
    } else {
        print_line("[-] No agreement established, skipping explainability features.");
    }

    // A zero row sum gives non-finite values, which the check below turns into the MLP
    // fallback; NumPy is not asked to warn about them.
    py::object quiet = np.attr("errstate")(py::arg("divide") = "ignore", py::arg("invalid") = "ignore");
    // The context manager is entered by hand, so __exit__ has to be called on both the normal and
    // the throwing path to restore NumPy's error settings.
    quiet.attr("__enter__")();
    py::object normalised;
    try {
        try {
            // Rows are scaled to sum to 1: [0.2, 0.6] has the sum 0.8 and becomes [0.25, 0.75].
            normalised = ensemble / ensemble.attr("sum")(py::arg("axis") = 1, py::arg("keepdims") = true);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            // Reached when the row-wise form fails, for example because a 1-D result has no axis
            // 1; the grand total is used instead.
            normalised = ensemble / np.attr("sum")(ensemble);
        }
    } catch (...) {
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
    darr check = f64(normalised);
    // One bad entry is enough to replace the whole batch: a single all-zero row gives 0/0, hence
    // NaN, and all rows then come from the MLP.
    if (!valid_probabilities(check)) {
        print_line("[-] Ensemble probs is invalid , using MLP probs as.");
        // The MLP rows are returned as the model gave them, without the normalisation above.
        return py::make_tuple(mlp_probs, breakdown(trans_probs, mlp_probs, mlp_probs, py::none()));
    }
    return py::make_tuple(normalised, breakdown(trans_probs, mlp_probs, normalised, method));
}

py::object calibrate_weights(py::object self, py::object input_ids, py::object X_mlp, py::object y_true,
                             py::object step) {
    py::object pipeline = pipeline_of(self);
    print_line("\n🔧 Calibrating ensemble weights...");
    const double threshold = threshold_of(pipeline);
    // The starting value survives only if no candidate scores above 0. A threshold of 0.3 gives
    // 0.6, and 0.7 is capped at 1.0.
    double best_weight = std::clamp(threshold + threshold, 0.0, 1.0);
    // clamp returns NaN unchanged because its comparisons are all false, so this case needs its
    // own value.
    if (std::isnan(threshold)) best_weight = 0.0;
    double best_accuracy = 0.0;

    darr y = f64(y_true);
    if (y.ndim() != 2) throw py::value_error("y_true must be two-dimensional, got " + std::to_string(y.ndim()) + " dimensions");
    const Index n = y.shape(0), c = y.shape(1);
    std::vector<Index> labels(std::size_t(n), Index(0));
    {
        const double *yp = y.data();
        Index *lp = labels.data();
        MaybeRelease nogil;
        row_labels(yp, n, c, lp);
    }
    Index labelled = 0;
    // A negative label marks a row without a label; the comparison adds 1 for the others.
    for (Index v : labels) labelled += v >= 0;
    if (labelled == 0) {
        // Without a label there is nothing to measure: the current blend stays.
        print_line("[-] No labelled rows in y_true, keeping the current weights.");
        // Returned before the scan starts, so neither weight attribute on self has been touched.
        return py::float_(as_double(self.attr("transformer_weight")));
    }

    py::object model2 = pipeline.attr("model2");
    py::object model3 = pipeline.attr("model3");
    auto [t_input, t_embedded] = transformer_input(pipeline, model2, input_ids, X_mlp, py::bool_(true));
    // A batch of token ids (two axes or fewer) is passed as token ids.
    if (!is_text(py::getattr(model2, "input_kind", py::none()), "features") && axes_of(t_input) < 3)
        t_embedded = py::bool_(false);
    // The score is computed once and reused in all passes, since the input does not change between
    // them.
    py::object cme = model2.attr("CME_Encoder")(t_input);
    // The step argument is the number of passes per weight, not a step between weights. Zero or a
    // negative number leaves total at 0 and ends in the ZeroDivisionError below.
    const std::int64_t passes = as_index(step);
    for (int k = 0; k <= 10; ++k) {
        // The candidate is computed from k instead of by repeated addition, so rounding errors do
        // not build up over the 11 values from 0.0 to 1.0.
        const double w = k < 10 ? double(k) * 0.1 : 1.0;
        // The candidate pair sits on self while its passes run; the best pair is written only
        // after the loop.
        self.attr("transformer_weight") = py::float_(w);
        self.attr("mlp_weight") = py::float_(1.0 - w);
        Index correct = 0, total = 0;
        for (std::int64_t p = 0; p < passes; ++p) {
            // Both models run afresh in each pass, so outputs that vary between calls are averaged
            // into the accuracy.
            py::tuple fw = unpack(model2.attr("forward")(t_input, py::arg("CME") = cme, py::arg("embedded") = t_embedded), 2);
            darr tp = as_rows(fw[0]);
            darr mp = as_rows(model3.attr("forward")(X_mlp));
            // Both matrices must have the same shape. Unlike in the combiners, differing class
            // counts are not aligned here.
            if (tp.ndim() != 2 || mp.ndim() != 2 || tp.shape(0) != mp.shape(0) || tp.shape(1) != mp.shape(1))
                throw py::value_error("operands could not be broadcast together with shapes " +
                                      pystr(py::tuple(tp.attr("shape"))) + " " + pystr(py::tuple(mp.attr("shape"))));
            // The labels were taken from the n rows of y_true, so the kernel may index them by
            // prediction row only if the counts agree.
            if (tp.shape(0) != n)
                throw py::value_error(std::to_string(tp.shape(0)) + " prediction rows for " + std::to_string(n) +
                                      " rows of y_true");
            const Index classes = tp.shape(1);
            Index hits = 0;
            {
                const double *a = tp.data(), *b = mp.data();
                const Index *lp = labels.data();
                MaybeRelease nogil;
                hits = blend_hits(a, b, n, classes, w, lp);
            }
            correct += hits;
            // Only labelled rows count: 8 of them over 3 passes make a total of 24, and 18 hits
            // then give 75%.
            total += labelled;
        }
        if (total == 0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
            throw py::error_already_set();
        }
        const double accuracy = double(correct) / double(total);
        print_line(" || Weight: " + pyformat(py::float_(w), ".1f") + ": Accuracy: " +
                   pyformat(py::float_(accuracy), ".2%"));
        // The strict comparison keeps the earlier, smaller Transformer weight on a tie: equal
        // accuracy at 0.4 and 0.5 leaves 0.4.
        if (accuracy > best_accuracy) {
            best_accuracy = accuracy;
            best_weight = w;
        }
    }
    // Replaces the last candidate of the scan, 1.0 and 0.0, with the best pair; the two always sum
    // to 1.
    self.attr("transformer_weight") = py::float_(best_weight);
    self.attr("mlp_weight") = py::float_(1.0 - best_weight);
    print_line("\n✅ Optimal weights: Transformer: " + pyformat(py::float_(best_weight), ".2f") + ", MLP=" +
               pyformat(py::float_(1.0 - best_weight), ".2f"));
    print_line("[-] Validation accuracy: " + pyformat(py::float_(best_accuracy), ".2%"));
    return py::float_(best_weight);
}

}  // namespace cim::ensemble
