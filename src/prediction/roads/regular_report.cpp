// Regular road, third phase: fusion results when no titles were given, the hybrid report,
// the display hand-over and the final decision; and the method itself, whose one guard
// turns any ordinary failure into an empty result list.
#include "prediction/manager/display.hpp"
#include "prediction/roads/regular_road.hpp"
#include "prediction/roads/roads_kernels.hpp"

namespace cim::roads {
namespace {

// Turns the working values left by the probability phase into the call's answer, and holds the
// entry point that runs all three phases. With no titles, finish() first builds one record per MLP
// row; with titles the records already exist and are only reported and displayed. The first record
// then drives the closing message and may be rewritten with the final decision. The phases share
// one RegularRoad and must run as setup, probabilities, finish, all under the pipeline's
// prediction lock.
py::object item(py::handle d, const char *key) { return py::reinterpret_borrow<py::object>(d)[py::str(key)]; }
py::object get(py::handle d, const char *key) { return d.attr("get")(key); }
std::string pct(py::handle v) { return pyformat(v, ".1%"); }

bool less_than(py::handle a, py::handle b) {
    // The comparison gives -1 when Python raised, so that case is rethrown before the result is
    // read as a truth value.
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool greater_than(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool equal(py::handle a, py::handle b) {
    // This call treats an object as equal to itself without asking its own equality method, so a
    // label compared with the same object always hits.
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

py::list RegularRoad::finish() {
    py::object np = numpy();
    const bool with_titles = has_items(titles);
    if (!with_titles) {
        darr mlp = as_matrix(mlp_probs, "MLP probabilities");
        const py::ssize_t n_samples = mlp.shape(0);
        // Without LSTM probabilities the indices stay None and are handed on as such, since argmax
        // over None would fail.
        py::object lstm_pred_indices = lstm_probs.is_none() ? py::object(py::none())
                                                            : py::object(np.attr("argmax")(lstm_probs, "axis"_a = 1));
        target_probs = self.attr("calibration_penalized_check")(mlp_probs, mlp_pred_indices);
        py::object target_pred_indices = np.attr("argmax")(target_probs, "axis"_a = 1);
        for (py::ssize_t i = 0; i < n_samples; ++i) {
            py::object outcome = self.attr("_compute_sample_prediction")(
                i, mlp_probs, target_probs, target_pred_indices, "trans_probs"_a = trans_probs,
                "lstm_probs"_a = lstm_probs, "lstm_pred_indices"_a = lstm_pred_indices, "attn_weights"_a = attn_weights,
                "input_ids"_a = input_ids, "num_classes"_a = num_classes, "reverse_map"_a = reverse_map);
            py::dict r;
            // The placeholders go in first so that a title or expected value in the outcome
            // replaces them, and a record lacking either still has both keys.
            r["title"] = "Unknown";
            r["expected"] = "Unknown";
            for (auto kv : py::dict(outcome)) r[kv.first] = kv.second;
            results.append(r);
        }
    }

    if (with_titles) {
        const std::string rule(70, '=');
        print_line("\n" + rule);
        print_line("🎯 HYBRID PREDICTION RESULTS (MLP + Transformer)");
        print_line(rule);
        long correct = 0, with_expected = 0;
        const bool show = truthy(show_proba);
        for (py::handle r : results) {
            print_line("\n📌 '" + pystr(item(r, "title")) + "'");
            py::object expected = item(r, "expected");
            const bool has_expected = truthy(expected);
            // The expected label is tested first, so a record without one is never compared and
            // counts neither as a hit nor as a miss.
            const bool hit = has_expected && equal(item(r, "predicted"), expected);
            if (has_expected) {
                ++with_expected;
                print_line("   Expected: " + pystr(expected) + " " + (hit ? "✓" : "✗"));
            }
            print_line("   🎯 FINAL PREDICTION: " + pystr(item(r, "predicted")) + " (" + pct(item(r, "confidence")) + ")");
            print_line("   ⚡ MLP: " + pystr(item(r, "mlp_prediction")) + " (" + pct(item(r, "mlp_confidence")) + ")");
            py::object tp = get(r, "transformer_prediction");
            if (truthy(tp)) {
                py::object tc = item(r, "transformer_confidence");
                // The arrow points up only when the Transformer is strictly more confident than
                // the MLP; equal confidences get the down arrow.
                const char *arrow = greater_than(tc, item(r, "mlp_confidence")) ? "⬆️" : "⬇️";
                print_line("   🌀 Transformer: " + pystr(tp) + " (" + pct(tc) + ") " + arrow);
            }
            if (show && r.contains(py::str("top_predictions"))) {
                print_line("\n   🔍 Top possibilities (calibrated):");
                // A Python slice takes top_k as it is: a value past the end gives the whole list,
                // and None means no limit.
                py::object top = item(r, "top_predictions")[py::slice(py::none(), top_k, py::none())];
                std::size_t j = 0;
                for (py::handle entry : top) {
                    ++j;
                    py::object conf = item(entry, "confidence");
                    print_line("      " + std::to_string(j) + ". " + pyformat(item(entry, "label"), "20s") + " " +
                               pct(conf) + " " + bar_of(conf));
                }
            }
            if (hit) ++correct;
        }
        // Accuracy over the titles that carry an expected label.
        if (with_expected > 0) {
            // With 10 titles of which 4 carry an expected label and 3 of those are right, this is
            // 3 / 4, printed as 75.0%.
            py::float_ accuracy(static_cast<double>(correct) / static_cast<double>(with_expected));
            print_line("\n📊 Accuracy: " + std::to_string(correct) + "/" + std::to_string(with_expected) + " = " +
                       pct(accuracy));
        }
    }

    py::object first = results[py::int_(0)];  // no result at all ends on the error path
    py::object threshold = attr_of(pipeline, "confidence_threshold");
    // Verbose display is asked for when the first record falls below the threshold; the other
    // records have no say in it.
    const bool verbose = less_than(py::float_(as_double(item(first, "confidence"))), threshold);
    py::dict payload;
    payload["X_samples"] = X;
    payload["input_ids"] = input_ids;
    if (streamed) {
        // A list read run by run kept the rows of its confirmed answers only.
        manager::show_records(
            self,
            [&](std::size_t n) {
                // Record numbers count from 1 while confirmed_rows is keyed by title position, so
                // record 1 looks up key 0.
                auto at = confirmed_rows.find(n - 1);
                if (at == confirmed_rows.end())
                    throw std::logic_error("no rows were kept for confirmed record " + std::to_string(n));
                return at->second;
            },
            results, top_k, py::float_(manager::kSaveAccuracy));
    } else if (with_titles) {
        self.attr("display_hybrid_results")(payload, final_class_idx, results, top_k, "verbose"_a = verbose);
    }

    py::object chosen_label = item(first, "predicted");
    py::object confidence = item(first, "confidence");
    // A numpy integer is not a Python int, hence the second test. Either kind becomes text, so
    // class 3 is reported as "3".
    if (PyLong_Check(chosen_label.ptr()) || py::isinstance(chosen_label, np.attr("integer")))
        chosen_label = py::str(py::int_(chosen_label));

    // A record without models_agree counts as agreeing. The per-title records built in the
    // probability phase carry no such key, so this branch depends on something else having put a
    // false value there.
    if (!truthy(first.attr("get")("models_agree", true))) {
        print_line("\n[⚠️] Disagreement detected between MLP and Transformer predictions. Using calibrated "
                   "probabilities for final decision.");
        py::object calibrated_probs = attr_of(pipeline, "hybrid_prediction")(
            rules, input_ids, dataset, "X"_a = X, "y"_a = y, "use_embedded"_a = use_embedded);
        if (!calibrated_probs.is_none() && py::len(calibrated_probs) > 0) {
            // The decision reads the first row: positions counted across rows name no class.
            darr rows = as_matrix(calibrated_probs, "hybrid probabilities");
            if (rows.shape(1) > 0) {
                std::int64_t final_idx = argmax(rows.data(), static_cast<std::size_t>(rows.shape(1)));
                // The hybrid row may be wider than the known classes: with 5 classes, a best
                // column of 7 becomes 4. The confidence below is read at the clamped position, so
                // it belongs to the label reported.
                final_idx = std::min(final_idx, as_index(num_classes) - 1);
                chosen_label = label_of(reverse_map, py::int_(final_idx));
                py::object row0 = py::reinterpret_borrow<py::object>(rows)[py::int_(0)];
                confidence = py::float_(as_double(row0[py::int_(final_idx)]));
            }
        }
    }

    // The type is checked before startswith is called, because a label that is not a string need
    // not have that method.
    const bool unknown = PyUnicode_Check(chosen_label.ptr()) && truthy(chosen_label.attr("startswith")("unknown"));
    // The comparison is strict, so a confidence exactly at the threshold is reported as a final
    // choice, while an unknown label is uncertain at any confidence.
    if (unknown || less_than(py::float_(as_double(confidence)), attr_of(pipeline, "confidence_threshold")))
        print_line("\n[⚠️] Final prediction is " + pystr(chosen_label) + " with uncertain confidence: " +
                   pct(confidence) + ". Consider collecting more data or adjusting the model.");
    else
        print_line("\n[🎯] Final chosen label for input: " + pystr(chosen_label) + " || Confidence: " + pct(confidence));

    // The test reads the confidence the record held before this point, not the one the hybrid pass
    // may have produced. The record is the same object that sits in results, so writing to it
    // changes the returned list.
    if (greater_than(item(first, "confidence"), attr_of(pipeline, "confidence_threshold"))) {
        first[py::str("predicted")] = chosen_label;
        first[py::str("confidence")] = confidence;
    }
    return results;
}

py::object regular_prediction_method(py::object self, py::object titles, py::object label_map, py::object rules,
                                     py::object X, py::object y, py::object show_proba, py::object top_k,
                                     py::object batch_size, py::object use_transformer) {
    (void)batch_size;
    py::list out;
    py::object err;
    // Everything that can fail runs inside the guard, and out is assigned only after finish()
    // returns, so a failure never hands back a half-built list. The caller sees an empty list and
    // the printed traceback instead.
    const bool ok = guarded(
        [&] {
            // One prediction at a time per pipeline: the models keep per-pass state.
            ModelLock lock(prediction_mutex(attr_of(self, "pipeline")));
            // The whole pass answers with one set of models, while a training runs elsewhere too.
            answers::Answering answering(attr_of(self, "pipeline"));
            // Declared after the lock and the model hold, so it is destroyed before them and its
            // references to model output are dropped while the lock is still held.
            RegularRoad road;
            road.self = self;
            road.titles = titles;
            road.label_map = label_map;
            road.rules = rules;
            road.X = X;
            road.y = y;
            road.show_proba = show_proba;
            road.top_k = top_k;
            road.use_transformer = use_transformer;
            road.setup();
            road.probabilities();
            out = road.finish();
        },
        err, /*keep_traceback=*/true);
    if (ok) return out;
    print_line("[=] Error during prediction: " + pystr(err));
    print_traceback(err);
    return py::list();
}

}  // namespace cim::roads
