// The advanced road's model opinions: the MLP pass, the verified-answer shortcut, the target
// and LSTM opinions, the ensemble need, and the per-sample fusion of the titled road.
#include "prediction/advanced/advanced_run.hpp"
#include "prediction/roads/best_rows.hpp"
#include "core/lessons.hpp"
#include "pipeline/features/features.hpp"

#include <algorithm>
#include <utility>

namespace cim::advanced {

using roads::label_of;

void AdvancedRun::opinions() {
    if (X.is_none() || py::len(X) == 0) {
        titles = py::none();
        if (!X_gen.is_none()) X = X_gen;
    }
    if (!X.is_none()) X = np().attr("asarray")(X, "dtype"_a = "float64");
    // The same rows as float64: the pseudo-sequence's runs are made of them from here on.
    if (sequence_runs) sequence_rows = X;
    // The float64 rows are the call's features from here on; the rows they were made from
    // (float32 when built from the titles) are read by nothing after.
    X_gen = py::none();
    py::object model3 = attr_of(pipeline, "model3");
    mlp_probs = np().attr("atleast_2d")(
        np().attr("asarray")(model3.attr("forward")(X, "y"_a = y_val, "mode"_a = infer_y), "dtype"_a = "float64"));
    mlp_pred_indices = np().attr("argmax")(mlp_probs, "axis"_a = 1);
    if (num_classes.cast<std::int64_t>() <= 0)
        num_classes = pipeline.attr("_get_num_classes")("mlp_probs"_a = mlp_probs);
    const std::int64_t k = num_classes.cast<std::int64_t>();
    if (k > 0 && gt(np().attr("max")(mlp_pred_indices), py::int_(k - 1)))
        mlp_pred_indices = np().attr("argmax")(mlp_probs[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                                         py::slice(0, k, 1))],
                                               "axis"_a = 1);
    const bool low_similarity = shortcut_stage();
    if (!shortcut.is_none()) return;
    if (low_similarity) {
        target_probs = mlp_probs.attr("copy")();
    } else {
        target_stage();
    }
    target_pred_indices = np().attr("argmax")(target_probs, "axis"_a = 1);
    lstm_and_need();
}

bool AdvancedRun::shortcut_stage() {
    if (!sequence_ids.is_none() || sequence_runs) {
        print_line("\n[🔍] Using sequence encoding for transformer input due to low anisotropy.");
        // The sequence itself stands for input_ids (ids()), made whole when a step asks.
        ids_are_sequence = true;
        input_ids = py::none();
    }
    print_line("[🔍] Verifying Samples for possible predicted output in cache for accurate answer...");
    // One verified answer stands for one sample only: a batch is predicted sample by sample.
    if (py::len(mlp_probs) != 1) {
        print_line("[=] No verified output from cache available that matched samples, starting advanced prediction...");
        return false;
    }
    py::object cached =
        attr_of(pipeline, "accurate_cache_lookup").attr("lookup")("x_mlp"_a = X, "input_ids"_a = ids());
    if (cached.is_none()) {
        print_line("[=] No verified output from cache available that matched samples, starting advanced prediction...");
        return false;
    }
    py::object sim = cached[py::str("similarity")];
    const int ge = PyObject_RichCompareBool(sim.ptr(), py::float_(0.95).ptr(), Py_GE);
    if (ge < 0) throw py::error_already_set();
    if (ge == 1) {
        print_line("[💎] Using verified cache (combined_sim=" + pct(sim) + ", hits=" +
                   pystr(cached[py::str("hit_count")]) + ")");
        py::dict result("predicted"_a = cached[py::str("prediction")],
                        "confidence"_a = py::float_(py::object(cached[py::str("confidence")])),
                        "index"_a = py::int_(py::object(cached[py::str("index")])), "models_agree"_a = true);
        print_line("\n[💎] Verified chosen label for samples: " + pystr(cached[py::str("prediction")]) +
                   " || Confidence: " + pct(cached[py::str("confidence")]));
        shortcut = py::make_tuple(result, cached[py::str("prediction")], cached[py::str("confidence")]);
        return false;
    }
    print_line("[!] Similarity: " + pystr(sim) +
               " is low, Cannot pick label due to low certainty, Initiating advanced prediction...");
    return true;
}

py::object AdvancedRun::best_rows() { return roads::best_rows(pipeline, titles, X); }

void AdvancedRun::target_stage() {
    py::object model3 = attr_of(pipeline, "model3");
    if (uses_transformer() && infer_y == "classification") {
        // The target is the pipeline's own best answer, the rows prediction_batch gives: per
        // sample the member its measured quality favours, never a member measured as weak.
        target_probs = best_rows();
    } else {
        target_probs = mlp_probs.attr("copy")();
    }
    py::tuple ms = mlp_probs.attr("shape");
    target_probs = target_probs[py::make_tuple(py::slice(py::none(), ms[0], py::none()),
                                               py::slice(py::none(), ms[1], py::none()))];
    if (infer_y == "classification" && py::hasattr(model3, "continuous_predictive_correction")) {
        // The correction penalises class by class along its first axis: handed the classes x
        // samples view it penalises every sample's class c at once and counts the call's
        // indices once; each sample's row is then brought back to a distribution.
        py::object by_class = np().attr("array")(target_probs.attr("T"), "dtype"_a = "float64", "copy"_a = true);
        py::object got = model3.attr("continuous_predictive_correction")(self, by_class, mlp_pred_indices,
                                                                         "CME"_a = CME, "anisotropy"_a = anisotropy);
        py::object rows =
            np().attr("array")(np().attr("asarray")(got, "dtype"_a = "float64").attr("T"), "copy"_a = true);
        py::object sums = rows.attr("sum")("axis"_a = 1, "keepdims"_a = true);
        target_probs = rows / np().attr("where")(sums.attr("__gt__")(0.0), sums, 1.0);  // an all-zero row stays
    }
}

void AdvancedRun::lstm_and_need() {
    if (truthy(py::getattr(pipeline, "use_lstm", py::bool_(false)))) {
        label_bins = attr_of(pipeline, "scrapper_model")
                         .attr("derive_bins_from_data")(np().attr("ravel")(y_val), "n_bins"_a = 4,
                                                        "labels"_a = py::list(py::make_tuple("Low", "Moderate", "High", "Extreme")),
                                                        "value_range"_a = py::make_tuple(0.0, 1.0));
        py::object got = attr_of(pipeline, "ensemble").attr("_get_lstm_probs")(ids(), X, "label_bins"_a = label_bins);
        lstm_probs = unpack(got, 2)[0];
    }
    py::object ec = self.attr("error_counts");
    // With no per-class error record yet (a manager built without labels) the threshold is
    // undefined and no signal passes it.
    py::object threshold =
        py::float_(0.5) + (attr_of(pipeline, "confidence_threshold") + mean_or_nan(ec)) / py::float_(2.0);
    need_ensemble_method = truthy(self.attr("_compute_need_ensemble_method")(
        anisotropy, CME, ec, "anisotropy_threshold"_a = threshold, "cme_threshold"_a = threshold,
        "error_threshold"_a = threshold, "min_signals_required"_a = 2));
    // The ensemble's steps read the whole call's attention: it is made now, next to the pass,
    // before any of them runs.
    if (need_ensemble_method) attention();
    if (truthy(return_attention)) attention_data = py::list();
}

namespace {

py::list tops(py::handle row, py::handle reverse_map, py::handle top_k) {
    py::object r = np().attr("asarray")(row, "dtype"_a = "float64").attr("ravel")();
    py::object order = np().attr("argsort")(r, "kind"_a = "stable");
    const std::int64_t k = py::reinterpret_borrow<py::object>(top_k).cast<std::int64_t>();
    py::list idx = order.attr("tolist")();
    py::list picked;
    const std::int64_t n = py::len(idx);
    for (std::int64_t j = n - 1; j >= std::max<std::int64_t>(0, k > 0 ? n - k : 0); --j) picked.append(idx[j]);
    py::list out;
    for (auto p : picked)
        if (reverse_map.contains(p))
            out.append(py::dict("label"_a = reverse_map[p], "confidence"_a = py::float_(r[p])));
    return out;
}

// A sample is a title or a (title, expected label) tuple.
std::pair<py::object, py::object> title_and_expected(py::handle title) {
    if (!PyTuple_Check(title.ptr())) return {py::reinterpret_borrow<py::object>(title), py::none()};
    py::tuple t = py::reinterpret_borrow<py::tuple>(title);
    return {t[0], t.size() > 1 ? py::object(t[1]) : py::object(py::none())};
}

}  // namespace

void AdvancedRun::no_word_sample(py::object title) {
    auto [display_title, expected] = title_and_expected(title);
    const std::int64_t k = num_classes.cast<std::int64_t>();
    py::object row = features::no_word_rows(1, k)[py::int_(0)];
    py::object conf = py::float_(as_double(row[py::int_(0)]));
    py::object label = label_of(reverse_map, py::int_(0));
    // The call's fusion summary stays the models' (of its titles with words); no model gave an
    // opinion on this title, so its record reports no agreement either way.
    py::dict result("title"_a = display_title, "expected"_a = expected, "predicted"_a = label, "confidence"_a = conf,
                    "predicted_idx"_a = py::int_(0), "mlp_prediction"_a = label, "mlp_confidence"_a = conf,
                    "models_agree"_a = py::none(), "sec_predicted"_a = py::none(), "sec_confidence"_a = 0.0,
                    "sec_index"_a = py::none());
    if (!trans_probs.is_none()) {
        result["transformer_prediction"] = label;
        result["transformer_confidence"] = conf;
    }
    if (truthy(show_proba)) {
        result["top_predictions"] = tops(row, reverse_map, top_k);
        result["mlp_top"] = tops(row, reverse_map, top_k);
        if (!trans_probs.is_none()) result["transformer_top"] = tops(row, reverse_map, top_k);
    }
    results.attr("append")(result);
}

void AdvancedRun::fuse_sample(std::size_t i, py::object title, py::object &trans_row) {
    if (roads::no_word(title)) return no_word_sample(title);
    auto [display_title, expected] = title_and_expected(title);
    const std::int64_t k = num_classes.cast<std::int64_t>();
    std::int64_t mlp_idx = i < py::len(mlp_pred_indices) ? mlp_pred_indices[py::int_(i)].cast<std::int64_t>()
                                                          : row_at(target_pred_indices, i).cast<std::int64_t>();
    if (!(mlp_idx >= 0 && mlp_idx < k)) {
        print_line("[⚠️] Invalid mlp_class_idx=" + std::to_string(mlp_idx) + " for sample " + std::to_string(i) +
                   " (num_classes=" + std::to_string(k) + ", title=\"" + pystr(display_title) +
                   "\") — marking as low-confidence unknown, NOT defaulting to class 0");
        results.attr("append")(py::dict("title"_a = display_title, "expected"_a = expected, "mlp_prediction"_a = "Unknown",
                                "mlp_confidence"_a = 0.0, "predicted"_a = py::none(), "confidence"_a = 0.0,
                                "mlp_class"_a = py::none(), "is_valid"_a = false,
                                "error"_a = "class_index_out_of_range(idx=" + std::to_string(mlp_idx) +
                                            ", num_classes=" + std::to_string(k) + ")"));
        return;
    }
    py::object m = row_at(i < py::len(mlp_probs) ? mlp_probs : target_probs, i)[py::int_(mlp_idx)];
    py::object mlp_label = label_of(reverse_map, py::int_(mlp_idx));
    py::object l = py::none();
    std::int64_t lstm_idx = 0;
    if (!lstm_probs.is_none()) {
        lstm_idx = argmax(lstm_probs[py::int_(i)]);
        l = lstm_probs[py::int_(i)][py::int_(lstm_idx)];
    }
    const std::int64_t target_idx = row_at(target_pred_indices, i).cast<std::int64_t>();
    py::object g = row_at(target_probs, i)[py::int_(target_idx)];
    py::object final_conf, trans_label = py::none(), trans_conf = py::float_(0.0);
    std::int64_t final_idx = target_idx;
    bool agree = false;
    if (!trans_probs.is_none() && has_attention) {
        if (i < py::len(trans_probs)) trans_row = trans_probs[py::int_(i)];
        if (trans_row.is_none()) throw py::index_error("no Transformer row for sample " + std::to_string(i));
        const std::int64_t own_idx = argmax(trans_row);
        trans_conf = trans_row[py::int_(own_idx)];
        trans_label = label_of(reverse_map, py::int_(own_idx));
        // The Transformer's own row is reported; the opinion weighed against the MLP's is the
        // target row, where the Transformer counts only as much as its measured weight.
        const std::int64_t trans_idx = target_idx;
        py::object t = g;
        if (need_ensemble_method) {
            py::object cal =
                pipeline.attr("_calibrate_probs")(target_probs, target_pred_indices, attention(), ids());
            cal = np().attr("asarray")(cal, "dtype"_a = "float64");
            py::object eps = py::float_(1e-05);
            py::object mw = m / (g + t + eps), tw = t / (g + t + eps);
            const std::size_t n = py::len(py::tuple(cal.attr("shape"))) > 1 ? py::len(cal[py::int_(0)]) : py::len(cal);
            py::object cut = py::slice(py::none(), py::int_(n), py::none());
            py::object T = row_at(target_probs, i)[cut];
            py::object K = row_at(cal, i)[cut];
            py::object fused = mw * T + tw * K;
            if (!l.is_none()) fused = fused + (l / (g + l + eps)) * K;
            final_probs = np().attr("asarray")(
                pipeline.attr("_calibrate_probs")(fused, py::int_(mlp_idx), attention(), ids()), "dtype"_a = "float64");
            py::object err;
            if (!guarded([&] { final_conf = final_probs[py::int_(final_idx)]; }, err)) {
                if (!PyErr_GivenExceptionMatches(err.ptr(), PyExc_IndexError)) {
                    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err.ptr())), err.ptr());
                    throw py::error_already_set();
                }
                final_conf = np().attr("max")(final_probs);
            }
            if (py::isinstance(final_conf, np().attr("ndarray"))) final_conf = np().attr("max")(final_conf);
        } else {
            py::object ll = l.is_none() ? m : l;
            if (gt(m, t) && gt(m, ll) && !gt(m, py::float_(0.95))) {
                final_probs = row_at(mlp_probs, i);
                final_idx = mlp_idx;
                final_conf = m;
            } else if (gt(t, ll)) {
                final_probs = row_at(target_probs, i);
                final_idx = trans_idx;
                final_conf = t;
            } else {
                py::object chosen = row_at(mlp_probs, i);
                if (!lstm_probs.is_none()) {
                    final_probs = lstm_probs[py::int_(i)];
                    final_idx = lstm_idx;
                    final_conf = l;
                } else {
                    final_probs = chosen;
                    final_idx = mlp_idx;
                    final_conf = m;
                }
                if (gt(final_conf, py::float_(0.95))) {
                    const bool same_shape = !lstm_probs.is_none() &&
                                            py::tuple(mlp_probs.attr("shape")).equal(py::tuple(np().attr("shape")(lstm_probs)));
                    if (same_shape) {
                        final_probs = chosen * lstm_probs[py::int_(i)];
                        final_idx = mlp_idx;
                        final_conf = m * l;
                    } else {
                        final_probs = lstm_probs.is_none() ? row_at(target_probs, i) : lstm_probs[py::int_(i)];
                        final_idx = target_idx;
                        final_conf = g * ll;
                    }
                } else if (gt(attr_of(pipeline, "confidence_threshold"), final_conf)) {
                    // Only a confidence under the pipeline's threshold is low; above it the
                    // chosen opinion stands without a warning.
                    print_line("[🔄] No model chosen for sample " + std::to_string(i) + " due to low confidence: MLP=" +
                               pct(m) + ", Transformer=" + pct(trans_conf) + ", LSTM=" + pct(ll));
                }
            }
        }
        // The two models agree when their own top classes are the same: the target row
        // weighs the Transformer by its measured share and may be the MLP's own row.
        agree = mlp_idx == own_idx;
    } else {
        // Without a Transformer opinion the fusion keeps the target's class and confidence.
        final_probs = row_at(mlp_probs, i);
        final_idx = target_idx;
        final_conf = g;
    }
    if (!taught_read) {
        taught = answers::taught_indices(pipeline, X, label_map, k);
        taught_read = true;
    }
    if (i < taught.size() && taught[i] >= 0) {  // a title the person taught answers its label
        final_idx = taught[i];
        final_probs = answers::one_hot(final_idx, std::max<std::int64_t>(k, final_idx + 1));
        final_conf = py::float_(1.0);
    }
    final_class_idx = py::int_(final_idx);
    final_confidence = final_conf;
    agreement = py::bool_(agree);
    py::dict result("title"_a = display_title, "expected"_a = expected,
                    "predicted"_a = label_of(reverse_map, py::int_(final_idx)),
                    "confidence"_a = py::float_(final_conf), "predicted_idx"_a = py::int_(final_idx),
                    "mlp_prediction"_a = mlp_label, "mlp_confidence"_a = py::float_(m),
                    "models_agree"_a = agree, "sec_predicted"_a = py::none(), "sec_confidence"_a = 0.0,
                    "sec_index"_a = py::none());
    if (!trans_label.is_none()) {
        result["transformer_prediction"] = trans_label;
        result["transformer_confidence"] = py::float_(trans_conf);
    }
    // A single number stands for no distribution: the calibrated MLP rows take its place.
    const bool single_number = py::isinstance<py::array>(final_probs)
                                   ? py::reinterpret_borrow<py::array>(final_probs).ndim() == 0
                                   : np().attr("ndim")(final_probs).cast<std::int64_t>() == 0;
    if (single_number && truthy(use_transformer))
        final_probs = pipeline.attr("_calibrate_probs")(mlp_probs, py::int_(mlp_idx), attention(), ids());
    py::object cut = py::slice(py::none(), k > 0 ? py::object(py::int_(k)) : py::object(py::none()), py::none());
    if (k > 0) final_probs = np().attr("asarray")(final_probs)[cut];
    if (truthy(show_proba)) {
        result["top_predictions"] = tops(np().attr("asarray")(final_probs).attr("ravel")(), reverse_map, top_k);
        result["mlp_top"] = tops(row_at(mlp_probs, i)[cut], reverse_map, top_k);
        if (!trans_probs.is_none()) result["transformer_top"] = tops(row_at(trans_probs, i)[cut], reverse_map, top_k);
    }
    results.attr("append")(result);
    if (!attention_data.is_none() && has_attention) {
        py::object weights = attention();
        py::object att = i < py::len(weights)
                             ? py::object(np().attr("asarray")(weights[py::int_(i)]).attr("tolist")())
                             : py::object(py::none());
        attention_data.cast<py::list>().append(py::dict("title"_a = display_title, "attention"_a = att));
    }
}

}  // namespace cim::advanced
