// The advanced road's frame: the guarded stages, the second opinion from the peer memory,
// the fallback to the regular road, the display, the final choice and the cache clearing.
// The whole call holds the pipeline's prediction lock; the roads it falls back on re-enter it.
#include "core/registry.hpp"
#include "pipeline/pipeline_class.hpp"
#include "pipeline/row_texts.hpp"
#include "prediction/advanced/advanced_run.hpp"
#include "prediction/manager/display.hpp"

namespace cim::advanced {

using roads::label_of;

namespace {

// The cache entries the LSTM set-up leaves for the other roads, the ensemble and the
// explanations; every other entry belongs to one call.
bool kept_in_cache(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;
    py::str k = py::reinterpret_borrow<py::str>(key);
    return k.equal(py::str("label_bins")) || k.equal(py::str("lstm_result"));
}

}  // namespace

bool AdvancedRun::body(py::tuple &out) {
    entry();
    if (no_words) {
        // No title holds a word: each is answered as prediction_batch answers it, and no
        // model or stored answer is asked.
        for (auto t : titles) no_word_sample(py::reinterpret_borrow<py::object>(t));
        py::object first = results[py::int_(0)];
        out = py::make_tuple(results, first[py::str("predicted")], first[py::str("confidence")]);
        return true;
    }
    transformer_stage();
    opinions();
    if (!shortcut.is_none()) {
        out = shortcut;
        return true;
    }
    if (infer_y == "classification" && roads::has_items(titles)) {
        py::object trans_row = py::none();
        std::size_t i = 0;
        for (auto t : titles) fuse_sample(i++, py::reinterpret_borrow<py::object>(t), trans_row);
    } else {
        continuous();
    }
    if (infer_y != "classification") {
        out = regression_report();
        return true;
    }
    aggregate();
    if (!need_ensemble_method) {
        out = report();
        return true;
    }
    if (ladder(out)) return true;
    second_opinion();
    return false;
}

void AdvancedRun::second_opinion() {
    py::object err;
    const bool ok = guarded(
        [&] {
            if (!agreement) raise_unset("agreement");
            py::object consecutive_probs =
                attr_of(pipeline, "distribution")
                    .attr("_handle_peer_agent_request")(target_probs, attention(), ids(), "type"_a = "DevicePeer",
                                                        "agreement"_a = agreement);
            py::tuple voted = unpack(self.attr("_get_voted_results")(consecutive_probs, reverse_map, py::len(X)), 2);
            py::object idx = voted[0];
            sec_confidence = voted[1];
            const auto n = static_cast<std::int64_t>(py::len(reverse_map));
            if (gt(idx, py::int_(n))) {
                py::object clamped = clamp_position(consecutive_probs, n);
                print_line("[⚠️] Clamping " + pystr(idx) + " → " + pystr(clamped));
                idx = clamped;
            }
            py::object sec_final_idx = py::int_(idx);
            sec_chosen_label = label_of(reverse_map, sec_final_idx);
            // Calibrated as the first opinion is: the mean with the performance score, at most 1.
            if (gt(sec_confidence, py::float_(0.8)) && !performance_score.is_none()) {
                sec_confidence = (sec_confidence + performance_score) / py::int_(2);
                if (gt(sec_confidence, py::float_(1.0))) sec_confidence = py::float_(1.0);
            }
            py::object first = results[py::int_(0)];
            // A title with no word keeps its own answer: a vote of the others is not its.
            if (roads::no_word(first.attr("get")("title"))) return;
            if (first.contains("sec_predicted") && first[py::str("sec_predicted")].is_none() &&
                truthy(sec_chosen_label)) {
                print_line("========== Second Prediction Initiative ==========");
                print_line("[⚡] My Second Prediction: " + pystr(sec_chosen_label));
                print_line("[⚡] Confidence: " + pct(sec_confidence));
                first[py::str("sec_predicted")] = sec_chosen_label;
                first[py::str("sec_confidence")] = sec_confidence;
                first[py::str("sec_index")] = sec_final_idx;
                if (gt(confidence, first[py::str("confidence")])) {
                    if (!final_idx) raise_unset("final_idx");
                    first[py::str("predicted")] = voted_chosen_label;
                    first[py::str("confidence")] = voted_confidence;
                    first[py::str("predicted_idx")] = final_idx;
                }
            } else {
                print_line("[!] No prediction in results cache are found!");
            }
        },
        err);
    if (ok) return;
    print_line("[!] Error initiating second prediction in Advanced prediction method: " + pystr(err) + " ");
    // The first opinion stands in as the second.
    py::object first = results[py::int_(0)];
    first[py::str("sec_predicted")] = voted_chosen_label;
    first[py::str("sec_confidence")] = voted_confidence;
    if (!final_idx) raise_unset("final_idx");
    first[py::str("sec_index")] = final_idx;
}

void AdvancedRun::fallback(py::object err) {
    print_line("[!] Error in advanced prediction method: " + pystr(err) + ", Initiating regular prediction method...");
    print_traceback(err);
    py::object err2;
    bool answered = true;
    const bool ok = guarded(
        [&] {
            if (infer_y != "classification") {
                PyErr_SetString(PyExc_Warning,
                                "[>] Regression tasks cannot proceed with simple prediction pipeline used for "
                                "classification!");
                throw py::error_already_set();
            }
            py::object use = pipeline ? py::object(py::bool_(uses_transformer()))
                                      : py::object(attr_of(attr_of(self, "pipeline"), "use_transformer"));
            results = self.attr("regular_prediction_method")("titles"_a = titles, "label_map"_a = label_map,
                                                             "rules"_a = rules, "X"_a = X, "y"_a = y,
                                                             "show_proba"_a = false, "top_k"_a = 3, "batch_size"_a = 2,
                                                             "use_transformer"_a = use);
            // An empty list is the regular road's failure, told on its own line: what failed
            // first is this road's error.
            if (PyList_Check(results.ptr()) && py::len(results) == 0) {
                answered = false;
                return;
            }
            py::object first = results[py::int_(0)];
            voted_chosen_label = first[py::str("predicted")];
            voted_confidence = first[py::str("confidence")];
        },
        err2, /*keep_traceback=*/true);
    if (ok && answered) return;
    if (ok) {
        print_line("[= ! =] Error in all prediction method: " + pystr(err));
    } else {
        print_line("[= ! =] Error in all prediction method: " + pystr(err2));
        print_traceback(err2);
    }
    results = py::none();
    voted_chosen_label = py::none();
    voted_confidence = py::float_(0.0);
    total_failure = true;
}

py::tuple AdvancedRun::show_results() {
    // The stock table stores a confirmed record with the record's own rows: its row of the
    // sequence is made then, the runs in record order, and the whole sequence is not.
    if (ids_are_sequence && sequence_ids.is_none() && sequence_runs && manager::own_display(self)) {
        const std::size_t n_results = py::len(py::list(results));
        roads::SequenceRuns &runs = *sequence_runs;
        return manager::show_records(
            self,
            [&](std::size_t n) {
                py::object ids_row = runs.size() == n_results ? runs.row(n - 1)
                                                              : manager::record_row(sequence(), n, n_results);
                return std::make_pair(manager::record_row(X, n, n_results), ids_row);
            },
            results, top_k, py::float_(manager::kSaveAccuracy));
    }
    py::dict payload("X_samples"_a = X, "input_ids"_a = ids());
    return unpack(self.attr("display_hybrid_results")(payload, final_class_idx, results, top_k, "verbose"_a = true), 2);
}

py::tuple AdvancedRun::close() {
    if (!pipeline) pipeline = attr_of(self, "pipeline");
    print_line("[=] Displaying Results....");
    // After a total failure there is nothing to show.
    if (!total_failure && roads::has_items(titles)) {
        py::tuple pair = show_results();
        correct = pair[0];
        sec_correct = pair[1];
    }
    if (!total_failure && truthy(sec_chosen_label) && gt(sec_correct, correct)) {
        print_line("[⚡] Second Prediction: " + pystr(sec_chosen_label) + " has higher accuracies, relying on: " +
                   pystr(sec_chosen_label) + " as final label.");
        voted_chosen_label = sec_chosen_label;
        voted_confidence = sec_confidence;
    } else if (!total_failure && truthy(attr_of(pipeline, "autonomous")) &&
               gt(sec_confidence, attr_of(pipeline, "confidence_threshold"))) {
        print_line("[⚡] Autonomous Prediction used second predicted label: " + pystr(sec_chosen_label));
        voted_chosen_label = sec_chosen_label;
        voted_confidence = sec_confidence;
    } else {
        print_line("[⚡] Final Prediction: " + pystr(voted_chosen_label) + " with confidence: " +
                   pct(voted_confidence, ".2%"));
    }
    print_line("[🔍] Pipelines Cache Cleaned!");
    py::object cache = attr_of(pipeline, "cache");
    py::list keys(cache.attr("keys")());
    for (py::handle key : keys)
        if (!kept_in_cache(key)) cache.attr("pop")(key, py::none());
    return py::make_tuple(results, voted_chosen_label, voted_confidence);
}

namespace {

// The ensemble's explainability report explains one text per row; the encodings a call makes
// on its way (the LSTM's samples, say) leave texts on the pipeline that are not its rows, so
// the call names its own titles' texts for its length.
py::object call_texts(py::handle titles) {
    if (!PyList_Check(titles.ptr()) && !PyTuple_Check(titles.ptr())) return py::none();
    if (!roads::has_items(titles)) return py::none();
    return roads::title_texts(titles);
}

py::object advanced_prediction_method(py::object self, py::object titles, py::object label_map, py::object rules,
                                      py::object X, py::object y, py::object show_proba, py::object top_k,
                                      py::object use_transformer, py::object return_attention, py::object batch_size) {
    (void)batch_size;
    // One prediction at a time per pipeline: the models keep per-pass state.
    ModelLock lock(prediction_mutex(attr_of(self, "pipeline")));
    // The whole pass answers with one set of models, while a training runs elsewhere too.
    answers::Answering answering(attr_of(self, "pipeline"));
    pipeline::RowTextsScope row_texts(attr_of(self, "pipeline"), call_texts(titles));
    AdvancedRun run;
    run.self = self;
    run.titles = titles;
    run.label_map = label_map;
    run.rules = rules;
    run.X = X;
    run.y = y;
    run.show_proba = show_proba;
    run.top_k = top_k;
    run.use_transformer = use_transformer;
    run.return_attention = return_attention;
    py::object err;
    py::tuple out;
    bool returned = false;
    if (guarded([&] { returned = run.body(out); }, err, /*keep_traceback=*/true)) {
        if (returned) return out;
    } else {
        run.fallback(err);
    }
    return run.close();
}

void bind_advanced(py::module_ &m) {
    py::object cls = m.attr("PipelinePredictionManager");
    capture_forward(m.attr("Transformer"));
    pipeline::def_method(cls, "advanced_prediction_method", &advanced_prediction_method,
                         py::arg("titles") = py::none(), py::arg("label_map") = py::none(),
                         py::arg("rules") = py::none(), py::arg("X") = py::none(), py::arg("y") = py::none(),
                         py::arg("show_proba") = false, py::arg("top_k") = 3, py::arg("use_transformer") = true,
                         py::arg("return_attention") = false, py::arg("batch_size") = 2,
                         cim::doc("advanced_prediction_method(self, titles=None, label_map=None, rules=None, X=None, "
                                  "y=None, show_proba=False, top_k=3, use_transformer=True, return_attention=False, "
                                  "batch_size=2)"));
}

}  // namespace

CIM_REGISTER(2401, bind_advanced);

}  // namespace cim::advanced
