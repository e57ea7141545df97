// The advanced road after the opinions: the continuous sample prediction (untitled
// classification and regression), the vote over the samples and the two reports.
#include "prediction/advanced/advanced_run.hpp"

#include "core/checks.hpp"

#include <vector>

namespace cim::advanced {

using roads::label_of;

namespace {

// Looks a key up through the Python `get` of the record, so a missing key gives `dflt` instead of
// raising. A key that is present with the value None still gives None, whatever the default is.
py::object get(py::handle record, const char *key, py::object dflt = py::none()) {
    return py::reinterpret_borrow<py::object>(record).attr("get")(key, dflt);
}

// Distinct values of `values` in first-seen order with their counts.
struct Tally {
    // `seen` and `counts` run in parallel: counts[j] belongs to seen[j], so both must grow
    // together.
    py::list seen;
    std::vector<std::int64_t> counts;
    // Equality is Python's ==, so True and 1 share one entry and floats must match exactly to be
    // counted together.
    void add(py::handle v) {
        for (std::size_t j = 0; j < counts.size(); ++j)
            if (py::object(seen[j]).equal(v)) {
                ++counts[j];
                return;
            }
        seen.append(v);
        counts.push_back(1);
    }
    // The most frequent value; the first seen among equals.
    py::object top() const {
        // The strict comparison keeps the earlier entry on a tie: counts of 2, 3, 3 give the
        // second value. At least one value must have been added, because indexing the empty list
        // raises.
        std::size_t best = 0;
        for (std::size_t j = 1; j < counts.size(); ++j)
            if (counts[j] > counts[best]) best = j;
        return seen[best];
    }
};

}  // namespace

// Fills `results` with one record per sample. The classification branch fuses probability rows and
// returns early; everything after it is the regression path, which runs repeated dropout passes
// over the whole of X_test first and then builds the records row by row.
void AdvancedRun::continuous() {
    print_line("[=] Initiating Continuous sample prediction.");
    if (infer_y == "classification") {
        const bool transformer_takes = truthy(self.attr("_check_for_transformer_sequences")(
            ids(), "min_seq_len"_a = 3, "min_samples"_a = 10, "min_CME"_a = 0.5, "min_anisotropy"_a = 0.5));
        // Copies: the fusion may change the matrix it is given. The Transformer's side is the
        // target row, where it counts as much as its measured weight, never its raw row.
        py::object second = trans_probs.is_none() ? trans_probs : target_probs;
        // The target matrix is fused only when the sequence check passes and the Transformer
        // produced output; in the other cases the MLP matrix is. The loop length below follows the
        // chosen matrix, not the input samples.
        py::object chosen = np().attr("array")(transformer_takes && !second.is_none() ? second : mlp_probs, "copy"_a = true);
        const std::size_t n_samples = py::len(chosen);
        // Without LSTM probabilities the indices stay None too, so the two LSTM arguments of the
        // fusion call are either both present or both None.
        py::object lstm_pred_indices =
            lstm_probs.is_none() ? py::object(py::none()) : py::object(np().attr("argmax")(lstm_probs, "axis"_a = 1));
        for (std::size_t i = 0; i < n_samples; ++i) {
            py::object outcome = self.attr("_compute_sample_prediction")(
                i, chosen, target_probs, target_pred_indices, "trans_probs"_a = second, "lstm_probs"_a = lstm_probs,
                "lstm_pred_indices"_a = lstm_pred_indices, "attn_weights"_a = attention(), "input_ids"_a = ids(),
                "num_classes"_a = num_classes, "reverse_map"_a = reverse_map);
            // The defaults go in first and the outcome's keys are written over them, so "Unknown"
            // survives only for a title or expected label the outcome does not contain.
            py::dict result("title"_a = "Unknown", "expected"_a = "Unknown");
            for (auto kv : as_dict(outcome, "_compute_sample_prediction")) result[kv.first] = kv.second;
            results.attr("append")(result);
        }
        // The call-wide final values are taken from the first sample alone, not from a vote over
        // the samples.
        py::object first = py::len(results) > 0 ? py::object(results[py::int_(0)]) : py::object(py::none());
        if (!first.is_none() && PyDict_Check(first.ptr())) {
            py::object err;
            if (!guarded(
                    [&] {
                        final_probs = first[py::str("final_probs")];
                        final_class_idx = first[py::str("predicted_idx")];
                        agreement = first[py::str("models_agree")];
                    },
                    err)) {
                // Indexing above raises on the first missing key and would leave the remaining
                // fields unset. Reading all three again through `get` keeps those that exist and
                // sets None for those that do not.
                final_probs = get(first, "final_probs");
                final_class_idx = get(first, "predicted_idx");
                agreement = get(first, "models_agree");
            }
        } else {
            // With no usable first record, the whole MLP matrix and the whole vector of target
            // indices take the place of one sample's row and index, and agreement counts as false.
            final_probs = mlp_probs;
            final_class_idx = target_pred_indices;
            agreement = py::bool_(false);
        }
        return;
    }
    py::object mlp_mc = self.attr("run_mc_dropout")("mlp", X_test, y_test, "input_ids"_a = py::none(),
                                                    "label_bin"_a = py::none(), "CME"_a = py::none(), "n_samples"_a = 50);
    // Stays None when there is no Transformer model or it is not in use; the per-sample regression
    // call then receives None as its Transformer predictions.
    py::object trans_mc = py::none();
    if (!attr_of(pipeline, "model2").is_none() && uses_transformer())
        trans_mc = self.attr("run_mc_dropout")("trans", X_test, y_test, "input_ids"_a = ids(),
                                               "label_bin"_a = py::none(), "CME"_a = CME, "use_embedded"_a = true,
                                               "n_samples"_a = 50);
    // Both lists start afresh here, so the regression report sees records of this pass only.
    results = py::list();
    lstm_results = py::list();
    py::object config = self.attr("config");
    const std::size_t n = py::len(X_test);
    for (std::size_t i = 0; i < n; ++i) {
        py::object result = self.attr("_compute_sample_prediction_regression")(i, mlp_mc, "config"_a = config,
                                                                                 "trans_preds"_a = trans_mc);
        py::object engine = py::getattr(pipeline, "lstm_engine", py::none());
        // The flag and the engine are both required. Otherwise `lstm_results` stays empty and
        // regression_report leaves the LSTM out of its answer.
        if (truthy(attr_of(pipeline, "use_lstm")) && !engine.is_none())
            lstm_results.append(pipeline.attr("predict_unnormalized")(engine, X_test[py::int_(i)], config,
                                                                      "confidence_level"_a = 0.9));
        results.attr("append")(result);
    }
}

// Votes twice: first for the most frequent label, then for the most frequent confidence among the
// records carrying that label. The discarded float conversion makes an empty result list, or a
// first record without a numeric confidence, raise before any voting starts.
void AdvancedRun::aggregate() {
    (void)py::float_(py::object(results[py::int_(0)][py::str("confidence")]));
    Tally labels;
    // A record without a "predicted" value is counted under None, so None can win the vote; the
    // non-text branch further down handles that outcome.
    for (py::handle r : results) labels.add(get(r, "predicted"));
    voted_chosen_label = labels.top();
    Tally confs, agrees;
    confidence = py::none();
    // Confidences are compared exactly. For 0.91, 0.84, 0.84 the vote gives 0.84, while three
    // different values give the first one. `confidence` itself ends as the value of the last
    // matching record.
    for (py::handle r : results) {
        if (!get(r, "predicted").equal(voted_chosen_label)) continue;
        confidence = get(r, "confidence");
        confs.add(confidence);
        agrees.add(get(r, "models_agree"));
    }
    voted_confidence = confs.top();
    std::int64_t agreeing = 0, disagreeing = 0;
    for (std::size_t j = 0; j < agrees.counts.size(); ++j) {
        py::object v = agrees.seen[j];
        // A record without an agreement flag counts for neither side.
        if (v.is_none()) continue;
        if (v.equal(py::int_(1))) agreeing += agrees.counts[j];
        if (v.equal(py::int_(0))) disagreeing += agrees.counts[j];
    }
    agreement_counts = agreeing;
    // A tie counts as no agreement: three agreeing and three disagreeing samples give false.
    models_agreement = agreeing > disagreeing;

    if (!PyUnicode_Check(voted_chosen_label.ptr())) {
        // Most samples carry no text label: MLP-only entries are added, one per class position.
        const std::int64_t k = num_classes.cast<std::int64_t>();
        // Two limits apply to an index: k is the number of classes, n the number of labels in the
        // reverse map, and the two can differ.
        const auto n = static_cast<std::int64_t>(py::len(reverse_map));
        for (std::int64_t i = 0; i < k; ++i) {
            std::int64_t idx = mlp_pred_indices[py::int_(i)].cast<std::int64_t>();
            const bool valid = idx >= 0 && idx < k;
            if (idx > n || !valid) {
                const std::int64_t clamped = clamp_position(mlp_probs, n).cast<std::int64_t>();
                print_line("[⚠️] Clamping index " + std::to_string(idx) + " → " + std::to_string(clamped));
                idx = clamped;
            }
            py::object conf;
            if (valid)
                conf = py::float_(py::object(mlp_probs[py::int_(i)][py::int_(idx)]));
            else
                conf = py::float_(py::object(
                    np().attr("asarray")(mlp_probs)[py::slice(py::none(), py::int_(n - 1), py::none())][py::int_(idx)]));
            results.attr("append")(py::dict("predicted"_a = label_of(reverse_map, py::int_(idx)), "confidence"_a = conf,
                                            "mlp_class"_a = idx, "index"_a = idx, "models_agree"_a = false,
                                            "final_probs"_a = mlp_probs, "is_valid"_a = true));
        }
        // The added entries went to the end, so position 0 is still the first original sample, and
        // its label and confidence replace the vote. That label may itself be something other than
        // text. The agreement counts were taken earlier and do not include the added entries.
        voted_chosen_label = get(results[py::int_(0)], "predicted");
        voted_confidence = get(results[py::int_(0)], "confidence");
    }
    // Integer labels, NumPy ones included, become decimal text, so 3 turns into "3" and the later
    // text checks accept it.
    if (PyLong_Check(voted_chosen_label.ptr()) || py::isinstance(voted_chosen_label, np().attr("integer")))
        voted_chosen_label = py::str(py::int_(voted_chosen_label));
    // A confidence held as a list or array is reduced to its mean, because the report compares it
    // with a threshold and formats it as a single percentage.
    if (PyList_Check(voted_confidence.ptr()) || py::isinstance(voted_confidence, np().attr("ndarray")))
        voted_confidence = np().attr("mean")(voted_confidence);
}

// Turns the vote into the returned triple of records, label and confidence. It expects aggregate()
// to have run and `results` to hold at least one record.
py::tuple AdvancedRun::report() {
    print_line("[=] Getting Results...");
    py::object first = results[py::int_(0)];
    // Only the first sample decides whether the calibration message appears, and a record without
    // the flag counts as agreeing.
    if (!truthy(get(first, "models_agree", py::bool_(true))) && uses_transformer()) {
        Tally trans;
        // A record without a Transformer confidence is tallied as 1e-08. If that value wins the
        // tally, a vote of 0.8 gives about 0.4; with a frequent value of 0.6 it gives 0.7.
        for (py::handle r : results) trans.add(get(r, "trans_confidence", py::float_(1e-08)));
        // Halfway between the vote and the frequent Transformer confidence: still a probability.
        py::object calibrated = np().attr("clip")((voted_confidence + trans.top()) / py::float_(2.0), 0.0, 1.0);
        // The calibrated value goes into this message only. The threshold test and the returned
        // triple use `voted_confidence`.
        print_line("[=] Calibrating confidence around frequent Transformer confidence distributions: " + pct(calibrated));
    }
    print_line("[=] Displaying Test Performance Results....");
    if (roads::has_items(titles)) {
        py::tuple pair = show_results();
        correct = pair[0];
        sec_correct = pair[1];
    }
    const bool unknown = starts_with(voted_chosen_label, "unknown");
    // For an unknown label the confidence is not converted or compared at all, since that label
    // already leads into the branch below.
    const bool low = unknown ? false
                             : py::float_(voted_confidence).cast<double>() <
                                   py::float_(attr_of(pipeline, "confidence_threshold")).cast<double>();
    if (unknown || low) {
        if (voted_chosen_label.is_none() || unknown) {
            voted_chosen_label = py::str("Unknown");
            // The confidence is turned into its complement, so 0.3 for an unknown label is printed
            // and returned as 0.7.
            voted_confidence = py::float_(1.0) - voted_confidence;
            print_line("\n[⚠️] Frequent predicted label is Unknown with uncertain confidence: " + pct(voted_confidence) +
                       ". Consider more consistent data for the model to learn from.");
        } else {
            if (!PyUnicode_Check(voted_chosen_label.ptr()))
                throw py::type_error("the voted label " + short_repr(voted_chosen_label) + " is not text");
            print_line("\n[🎯] Frequent Predicted label: " + pystr(voted_chosen_label) +
                       " || With Certain Confidence: " + pct(voted_confidence));
        }
    }
    return py::make_tuple(results, voted_chosen_label, voted_confidence);
}

// Summarises a regression call. The MLP and Transformer values come from the first sample, the
// LSTM values from all samples. Each exit returns a triple of summary, prediction and confidence,
// with (None, None, 0.0) for an empty result list.
py::tuple AdvancedRun::regression_report() {
    if (py::len(results) == 0) {
        print_line("[>] Prediction results are None, cannot proceed with processing Final prediction");
        return py::make_tuple(py::none(), py::none(), 0.0);
    }
    py::object first = results[py::int_(0)];
    // A model part that is None took no part in the call.
    py::object mlp_part = get(first, "mlp"), trans_part = get(first, "trans");
    const bool hasM = !mlp_part.is_none(), hasT = !trans_part.is_none();
    // These defaults stand for a model that took no part: no prediction and zero confidence. A
    // part that is present but lacks a key gives the text "Unknown" instead.
    py::object mlp_pred = py::none(), mlp_conf = py::float_(0.0), trans_pred = py::none(), trans_conf = py::float_(0.0);
    if (hasM) {
        mlp_pred = get(mlp_part, "prediction", py::str("Unknown"));
        mlp_conf = get(mlp_part, "confidence", py::str("Unknown"));
    }
    if (hasT) {
        trans_pred = get(trans_part, "prediction", py::str("Unknown"));
        trans_conf = get(trans_part, "confidence", py::str("Unknown"));
    }
    py::object lstm_pred = py::none(), lstm_conf = py::float_(0.0), overall_conf = py::float_(0.0),
               uncertainty = py::float_(0.0);
    // One single LSTM result is not summarised; `lstm_pred` then stays None and the final return
    // uses the Transformer or MLP answer.
    if (py::len(lstm_results) > 1) {
        py::list last, mc, overall, gate;
        for (py::handle r : lstm_results) {
            // Each forecast is flattened and its last element kept, so [[1.2], [1.4]] contributes
            // 1.4. The array built from these has one value per sample.
            last.append(np().attr("ravel")(r[py::str("prediction_original")])[py::int_(-1)]);
            mc.append(r[py::str("mc_confidence")]);
            overall.append(r[py::str("overall")]);
            gate.append(r[py::str("gate_uncertainty")]);
        }
        lstm_pred = np().attr("array")(last);
        lstm_conf = np().attr("mean")(mc);
        overall_conf = np().attr("mean")(overall);
        uncertainty = np().attr("mean")(gate);
    }
    if (!mlp_pred.is_none() && gt(mlp_conf, py::float_(0.0)))
        print_line("[🎯] MLP Prediction: " + pystr(mlp_pred) + " || with confidence: " + pystr(mlp_conf));
    if (truthy(attr_of(pipeline, "use_lstm")) && !lstm_pred.is_none()) {
        print_line("[⚡] LSTM Predictions: " + pystr(lstm_pred[py::slice(py::none(), top_k, py::none())]) +
                   " || with distributed confidence: " + pystr(lstm_conf));
        print_line("[⚡] LSTM Uncertainty: " + pystr(uncertainty));
        print_line("[⚡] LSTM Overall Confidence: " + pystr(overall_conf));
    }
    if (hasT) print_line("[⚡] Transformer Prediction: " + pystr(trans_pred) + " || with confidence: " + pystr(trans_conf));
    // Without a Transformer part the MLP's answer is the summary's.
    py::object pred = hasT ? trans_pred : mlp_pred, conf = hasT ? trans_conf : mlp_conf;
    py::dict prediction("predicted"_a = pred, "prediction"_a = pred, "mlp_prediction"_a = mlp_pred,
                        "confidence"_a = conf);
    py::list pred_results;
    pred_results.append(prediction);
    // The summary record holds the Transformer or MLP answer in both returns. When there are LSTM
    // values, the second and third elements become the array of LSTM predictions and their mean
    // overall confidence.
    if (lstm_pred.is_none()) return py::make_tuple(pred_results, pred, conf);
    return py::make_tuple(pred_results, lstm_pred, overall_conf);
}

}  // namespace cim::advanced
