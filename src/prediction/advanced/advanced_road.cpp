// The manager's advanced hybrid road: input preparation, the Transformer pass, the MLP and
// target opinions, per-sample fusion, the vote and the report, with the regular road as
// the fallback of any failing stage. One native object per call holds the working values.
#include "core/registry.hpp"
#include "pipeline/pipeline_class.hpp"
#include "prediction/roads/roads.hpp"

namespace cim::advanced {
namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using roads::label_of;

py::object np() { return numpy(); }
// The default pattern is a percentage with one decimal, so 0.873 prints as 87.3%.
std::string pct(py::handle v, const char *pattern = ".1%") { return pyformat(v, pattern); }
// Python's own > comparison. A negative result means the comparison raised, for example between
// text and a number or on an array of several elements, and the Python error is passed on.
bool gt(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
// A pseudo-sequence (samples x steps x width): the form the Transformer takes as embedded vectors.
bool is_pseudo(py::handle v) { return !v.is_none() && py::len(py::tuple(numpy().attr("shape")(v))) == 3; }
// Row i of a whole-call matrix, or its last row when i is beyond it.
py::object row_at(py::handle m, std::size_t i) {
    // The clamp lets a shorter matrix serve a longer list of titles: with 3 rows, i = 7 gives row
    // 2. The matrix must have at least one row.
    const std::size_t n = py::len(m);
    return py::reinterpret_borrow<py::object>(m)[py::int_(i < n ? i : n - 1)];
}
// The first position wins among equal maxima, as NumPy defines it.
std::int64_t argmax(py::handle row) { return np().attr("argmax")(row).cast<std::int64_t>(); }

// A string or character array of numbers as a float64 vector (bracket-free, "..." skipped).
py::object text_form(py::object v) {
    // Numbers in a plain string must be separated by whitespace. Reading stops at the first token
    // that is not a number, so "[1 2 ... 9]" gives 1 and 2, and text that starts with a word gives
    // an empty vector.
    if (PyUnicode_Check(v.ptr())) {
        std::string s = v.cast<std::string>();
        std::string clean;
        for (char c : s)
            if (c != '[' && c != ']') clean += c;
        py::list vals;
        for (auto tok : py::str(clean).attr("split")()) {
            py::object f;
            py::object err;
            if (!guarded([&] { f = py::float_(py::reinterpret_borrow<py::object>(tok)); }, err)) break;
            vals.append(f);
        }
        return np().attr("asarray")(vals, "dtype"_a = "float64");
    }
    // Kinds U and S are NumPy's text and byte-string arrays. The result is a flat vector whatever
    // shape the array had.
    if (py::isinstance(v, np().attr("ndarray")) && py::str(v.attr("dtype").attr("kind")).cast<std::string>().find_first_of("US") != std::string::npos) {
        py::list parts;
        for (auto e : v.attr("ravel")()) parts.append(py::str(py::reinterpret_borrow<py::object>(e)));
        // Joining with spaces before splitting again lets one element hold several numbers.
        std::string joined = py::str(" ").attr("join")(parts).cast<std::string>();
        std::string clean;
        for (char c : joined)
            if (c != '[' && c != ']') clean += c;
        // Unlike the string branch, this one goes on after "..." and lets any other token that is
        // not a number raise.
        py::list vals;
        for (auto tok : py::str(clean).attr("split")())
            if (py::str(tok).cast<std::string>() != "...") vals.append(py::float_(py::reinterpret_borrow<py::object>(tok)));
        return np().attr("asarray")(vals, "dtype"_a = "float64");
    }
    return v;
}

// Working values of one call. The stages depend on each other's fields and must run in this order:
// entry, transformer_stage, opinions, then fuse_sample once per title, aggregate and report. When
// opinions leaves a `shortcut`, that tuple is the answer and the remaining stages are not run.
struct AdvancedRun {
    py::object self, titles, label_map, rules, X, y, show_proba, top_k, use_transformer, return_attention;
    py::object pipeline;
    // locals of the method
    py::object trans_probs = py::none(), attn_weights = py::none(), sequence_ids = py::none();
    py::object input_ids = py::none(), anisotropy = py::none(), CME = py::none(), dataset = py::none();
    py::object target_probs = py::none(), X_gen = py::none(), final_class_idx = py::none();
    // Passed to the MLP's forward call and used as the source of the LSTM's label bins.
    py::object y_val = py::none();
    // Changes only when the caller gives both X and y, because the target type is inferred from y.
    // A call with titles alone stays a classification.
    std::string infer_y = "classification";
    bool use_embedded = false, run_transformer = true, given_xy = false;
    py::object performance_score, num_classes;
    py::dict reverse_map;
    py::object mlp_probs, mlp_pred_indices, target_pred_indices, lstm_probs = py::none(), label_bins = py::none();
    // Chooses between a weighted blend of the models and picking one of them in fuse_sample.
    bool need_ensemble_method = false;
    py::list results;
    // None means that attention is not collected; a list, even an empty one, means that it is.
    py::object attention_data = py::none();
    py::object voted_chosen_label = py::none(), voted_confidence = py::float_(0.0);

    void entry();
    void transformer_stage();
    void opinions();
    bool shortcut_stage();
    void target_stage();
    void lstm_and_need();
    // Set only by a verified cache answer of sufficient similarity.
    py::object shortcut = py::none();
    // `trans_row` belongs to the caller and carries the last Transformer row from one sample to
    // the next.
    void fuse_sample(std::size_t i, py::object title, py::object &trans_row);
    void aggregate();
    py::tuple report();
};

// Checks the required models, normalises the caller's X and y, and derives a dataset, and if
// needed X and y, from titles and rules. An exception here leads the caller to the regular road.
void AdvancedRun::entry() {
    pipeline = attr_of(self, "pipeline");
    performance_score = attr_of(pipeline, "performance_result");
    // These checks come before the pipeline's titles and labels are overwritten, so a call
    // rejected here leaves both as they were.
    if (label_map.is_none()) throw py::value_error("[!] label_map must be provided for all prediction methods!");
    if (truthy(attr_of(pipeline, "use_transformer")) && attr_of(pipeline, "model2").is_none())
        throw py::attribute_error(
            "[>] Transformer Model is Missing! consider using integrated_training() function to initialize Model!");
    if (attr_of(pipeline, "model3").is_none())
        throw py::attribute_error(
            "[> MLP Model is Missing! consider using integrated_training() function to initialize Model!");
    print_line("\n[🚀] Starting Advanced Hybrid Prediction Method");
    reverse_map = roads::reverse_of(label_map);
    num_classes = pipeline.attr("_get_num_classes")("label_map"_a = label_map);
    // These two assignments change the shared pipeline and outlast this call.
    pipeline.attr("titles") = titles;
    pipeline.attr("labels") = label_map;

    given_xy = !X.is_none() && !y.is_none();
    if (given_xy) {
        print_line("[🔍] Processing X and y samples for prediction and Training...");
        X = text_form(X);
        y = text_form(y);
        const std::size_t n = py::len(X);
        if (n <= 4)
            print_line("[⚠️] Warning: Only " + std::to_string(n) +
                       " samples provided. Consider providing more samples for better prediction accuracy!");
        py::tuple shape = X.attr("shape");
        bool zero = false;
        // One zero dimension is enough, as in shape (0, 8), which is replaced below by a single
        // row of eight zeros.
        for (auto d : shape) zero = zero || d.cast<std::int64_t>() == 0;
        if (zero) {
            print_line("[⚠️] Warning: X has zero samples in the total shapes, X shapes: " + pystr(shape) +
                       ". Creating an empty array with shape (1, n_features) for processing..");
            X = np().attr("zeros")(py::make_tuple(1, shape[1]));
        }
        // Every row given is predicted, in order and unscaled: no split here.
        infer_y = self.attr("infer_target_type")(attr_of(pipeline, "vocab_size"), y).cast<std::string>();
        // Encoding is tried only when the validator asks for it and the targets are classes. If it
        // fails, y keeps its values and the call goes on.
        if (truthy(pipeline.attr("_validate_onehot")(y)) && infer_y == "classification") {
            py::object err;
            py::object enc;
            if (guarded([&] { enc = self.attr("to_onehot")(y, num_classes, "y_train"); }, err)) {
                y = enc;
                print_line("[>] One-hot encoded: y_train " + pystr(y.attr("shape")) + ", y_val " + pystr(y.attr("shape")));
            } else {
                print_line("[⚠️] y-onehot encoding fails: " + pystr(err) +
                           ", this might be a regression based type of y samples, passing y values as is without any onehot");
            }
        }
    }
    // Both titles and rules are needed to build a dataset. With one of them missing `dataset`
    // stays None, and the Transformer stage derives its sequences from X.
    if (!titles.is_none() && !rules.is_none()) {
        print_line("[🔍] Preparing data for " + std::to_string(py::len(titles)) + " titles with " +
                   std::to_string(py::len(rules)) + " length of rules.");
        py::list texts = roads::title_texts(titles);
        // X and y are replaced as a pair. If the caller gave only one of them it is dropped too,
        // so features and targets come from the same prepared titles.
        if (X.is_none() || y.is_none()) {
            print_line("[🔄] Creating automatic X samples because X is not provided manually.");
            py::tuple prepared = unpack(pipeline.attr("data_preparation")(texts, label_map), 2);
            dataset = prepared[0];
            X_gen = prepared[1];
            py::tuple built = unpack(pipeline.attr("mlp_training_features")(rules, dataset, "label_map"_a = label_map), 4);
            y = built[1];
            X = X_gen;
        } else {
            // The caller's X and y stay in place; the preparation supplies only the dataset for
            // sequence encoding.
            py::tuple prepared = unpack(pipeline.attr("data_preparation")(texts, label_map), 2);
            dataset = prepared[0];
        }
    }
    y_val = y;
}

// Produces the token ids, the Transformer's probabilities and attention, and the two measures
// `anisotropy` and `CME` that later steps need. A failed forward pass is not fatal: `trans_probs`
// and `attn_weights` stay None and fuse_sample takes its branch without a Transformer opinion.
void AdvancedRun::transformer_stage() {
    if (infer_y == "classification") {
        // A dataset without titles gives an id matrix of zero rows, which the length test below
        // turns into a skipped Transformer.
        if (!dataset.is_none() && !roads::has_items(titles))
            input_ids = np().attr("zeros")(py::make_tuple(0, py::getattr(pipeline, "max_seq_len", py::int_(16))), "dtype"_a = "int64");
        else if (!dataset.is_none())
            input_ids = roads::title_ids(pipeline, titles);
        else
            input_ids = pipeline.attr("_features_to_sequence")(X);
    } else {
        // For regression the feature matrix itself takes the place of token ids.
        input_ids = X;
    }
    run_transformer = truthy(attr_of(pipeline, "use_transformer"));
    if (py::len(input_ids) == 0) {
        print_line("[⚠️] input_encoding produced no samples — skipping transformer training/prediction for this call "
                   "and transformer results will be Replaced by MLP or LSTM.");
        run_transformer = false;  // this call only: other callers keep the Transformer
    }
    py::object model2 = attr_of(pipeline, "model2");
    if (run_transformer && !model2.is_none()) {
        print_line("\n[🔄] Running Transformer forward method (Transformer)");
        py::object kind = py::getattr(model2, "input_kind", py::none());
        const std::string k = PyUnicode_Check(kind.ptr()) ? kind.cast<std::string>() : "";
        // A model that names its input kind decides for itself. Without a name, feature rows are
        // used when the caller gave X and y or when there is no dataset to encode.
        const bool as_features = k == "features" || (k.empty() && (given_xy || dataset.is_none()));
        if (as_features) {
            // Row i of the pseudo-sequence is the caller's sample i.
            if (py::hasattr(model2, "d_model"))
                sequence_ids = pipeline.attr("_features_to_sequence")(X, "d_model"_a = model2.attr("d_model"));
            else
                sequence_ids = pipeline.attr("_features_to_sequence")(X);
        } else {
            sequence_ids = pipeline.attr("sequence_encoding")(dataset, "label_map"_a = label_map);
        }
        // Measured on the features where there are any, and on the encoded sequences only without
        // them.
        anisotropy = pipeline.attr("anisotropy_measurement")(X.is_none() ? sequence_ids : X);
        print_line("[⚡] anisotropy rate detected on input: " + pct(anisotropy) + ".");
        // Embedded exactly when the Transformer reads feature rows as pseudo-sequences.
        use_embedded = is_pseudo(sequence_ids);
        CME = model2.attr("CME_Encoder")(sequence_ids);
        py::object err;
        py::tuple got;
        const bool ok = guarded(
            [&] {
                py::object out;
                // Token or embedded sequences go through `forward` only for a classification model
                // without `n_features`. A regression call, or a model that declares `n_features`,
                // reads X through `forward_continuous`.
                if (infer_y == "classification" && py::getattr(model2, "n_features", py::none()).is_none())
                    out = model2.attr("forward")(sequence_ids, "CME"_a = CME, "embedded"_a = use_embedded,
                                                 "training"_a = false);
                else
                    out = model2.attr("forward_continuous")(X, "training"_a = false,
                                                            "attn_dropout"_a = model2.attr("attn_dropout_rate"),
                                                            "ffn_dropout"_a = model2.attr("ffn_dropout_rate"));
                // Unpacking inside the guard makes a result of the wrong form count as a failed
                // pass instead of ending the whole call.
                got = unpack(out, 2);
            },
            err);
        if (ok) {
            trans_probs = np().attr("asarray")(got[0], "dtype"_a = "float64");
            attn_weights = got[1];
        } else {
            // `run_transformer` remains true here, so target_stage still asks the pipeline for its
            // hybrid probabilities although this pass gave none.
            print_line("[>] Transformer forward prediction failed due to: " + pystr(err) +
                       ", This may have been caused by different categories of samples length., Skipping Transformer "
                       "Prediction...");
        }
    } else {
        // Without a Transformer pass the confidence threshold serves as the neutral value for any
        // measure that cannot be computed, so the later numeric comparisons always have an
        // operand.
        py::object ct = attr_of(pipeline, "confidence_threshold");
        anisotropy = X.is_none() ? ct : pipeline.attr("anisotropy_measurement")(X);
        py::object err;
        // The None test comes first, so the encoder is not called without X. With no model2 the
        // attribute lookup fails inside the guard and the threshold is used.
        if (X.is_none() || !guarded([&] { CME = model2.attr("CME_Encoder")(X); }, err)) CME = ct;
        run_transformer = false;
    }
}

// Collects the MLP's opinion, then tries the cache, then builds the target and LSTM opinions.
// Later stages rely on `mlp_probs` and `target_probs` being two-dimensional with matching argmax
// vectors.
void AdvancedRun::opinions() {
    if (X.is_none() || py::len(X) == 0) {
        // Without titles the caller stops with "no titled samples" after this stage, unless the
        // cache supplies the answer first.
        titles = py::none();
        if (!X_gen.is_none()) X = X_gen;
    }
    if (!X.is_none()) X = np().attr("asarray")(X, "dtype"_a = "float64");
    py::object model3 = attr_of(pipeline, "model3");
    // A single probability vector of k values becomes a matrix of one row, so row indexing works
    // the same for one sample and for many.
    mlp_probs = np().attr("atleast_2d")(
        np().attr("asarray")(model3.attr("forward")(X, "y"_a = y_val, "mode"_a = infer_y), "dtype"_a = "float64"));
    mlp_pred_indices = np().attr("argmax")(mlp_probs, "axis"_a = 1);
    // A class count of zero or less is replaced by one taken from the MLP's output.
    if (num_classes.cast<std::int64_t>() <= 0) num_classes = pipeline.attr("_get_num_classes")("mlp_probs"_a = mlp_probs);
    const std::int64_t k = num_classes.cast<std::int64_t>();
    // If any prediction lies beyond the known classes, all are recomputed over the first k
    // columns. With k = 3, the row 0.1, 0.2, 0.3, 0.4 moves from index 3 to index 2.
    if (k > 0 && gt(np().attr("max")(mlp_pred_indices), py::int_(k - 1)))
        mlp_pred_indices = np().attr("argmax")(mlp_probs[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                                         py::slice(0, k, 1))],
                                               "axis"_a = 1);
    const bool low_similarity = shortcut_stage();
    if (!shortcut.is_none()) return;
    if (low_similarity) {
        // A cached but too dissimilar answer skips the hybrid prediction, and the MLP's own
        // probabilities act as the target. The copy keeps the two matrices independent.
        target_probs = mlp_probs.attr("copy")();
    } else {
        target_stage();
    }
    target_pred_indices = np().attr("argmax")(target_probs, "axis"_a = 1);
    lstm_and_need();
}

// Returns true only when a cached answer exists but its similarity is below 0.95. False covers
// both a miss and a hit; a hit is told apart by `shortcut` being set.
bool AdvancedRun::shortcut_stage() {
    if (!sequence_ids.is_none()) {
        print_line("\n[🔍] Using sequence encoding for transformer input due to low anisotropy.");
        // From here on the ids are a copy of the exact sequences the Transformer read, so the
        // cache lookup, the hybrid prediction and the calibration all work on that form.
        input_ids = np().attr("array")(sequence_ids, "copy"_a = true);
    }
    print_line("[🔍] Verifying Samples for possible predicted output in cache for accurate answer...");
    // One verified answer stands for one sample only: a batch is predicted sample by sample.
    if (py::len(mlp_probs) != 1) {
        print_line("[=] No verified output from cache available that matched samples, starting advanced prediction...");
        return false;
    }
    py::object cached = attr_of(pipeline, "accurate_cache_lookup").attr("lookup")("x_mlp"_a = X, "input_ids"_a = input_ids);
    if (cached.is_none()) {
        print_line("[=] No verified output from cache available that matched samples, starting advanced prediction...");
        return false;
    }
    py::object sim = cached[py::str("similarity")];
    const int ge = PyObject_RichCompareBool(sim.ptr(), py::float_(0.95).ptr(), Py_GE);
    if (ge < 0) throw py::error_already_set();
    if (ge == 1) {
        print_line("[💎] Using verified cache (combined_sim=" + pct(sim) + ", hits=" + pystr(cached[py::str("hit_count")]) + ")");
        py::dict result("predicted"_a = cached[py::str("prediction")],
                        "confidence"_a = py::float_(py::object(cached[py::str("confidence")])),
                        "index"_a = py::int_(py::object(cached[py::str("index")])), "models_agree"_a = true);
        print_line("\n[💎] Verified chosen label for samples: " + pystr(cached[py::str("prediction")]) +
                   " || Confidence: " + pct(cached[py::str("confidence")]));
        // The first element is the single record itself, whereas report() returns a list of
        // records in that place.
        shortcut = py::make_tuple(result, cached[py::str("prediction")], cached[py::str("confidence")]);
        return false;
    }
    print_line("[!] Similarity: " + pystr(sim) +
               " is low, Cannot pick label due to low certainty, Initiating advanced prediction...");
    return true;
}

// Builds the probability matrix the fusion treats as the reference: the hybrid prediction when the
// Transformer runs on classes, otherwise a copy of the MLP's. Where the MLP offers a correction,
// it is then applied to the classification rows.
void AdvancedRun::target_stage() {
    py::object model3 = attr_of(pipeline, "model3");
    if (run_transformer && infer_y == "classification") {
        py::object got =
            pipeline.attr("predict_proba")(input_ids, X, "type"_a = "Hybrid", "embedded"_a = is_pseudo(input_ids));
        target_probs = np().attr("atleast_2d")(np().attr("asarray")(got, "dtype"_a = "float64"));
    } else {
        target_probs = mlp_probs.attr("copy")();
    }
    py::tuple ms = mlp_probs.attr("shape");
    // Cuts surplus rows and columns to the MLP's shape so both matrices share class positions.
    // Slicing does not pad, so a smaller matrix stays smaller; row_at copes with missing rows.
    target_probs = target_probs[py::make_tuple(py::slice(py::none(), ms[0], py::none()),
                                               py::slice(py::none(), ms[1], py::none()))];
    if (infer_y == "classification" && py::hasattr(model3, "continuous_predictive_correction")) {
        // The correction works one sample at a time so every row stays a distribution.
        py::list rows;
        const std::size_t n = py::len(target_probs);
        for (std::size_t i = 0; i < n; ++i) {
            py::object r = model3.attr("continuous_predictive_correction")(self, target_probs[py::int_(i)],
                                                                         mlp_pred_indices[py::int_(std::min(i, py::len(mlp_pred_indices) - 1))],
                                                                         "CME"_a = CME, "anisotropy"_a = anisotropy);
            r = np().attr("asarray")(r, "dtype"_a = "float64").attr("ravel")();
            py::object s = r.attr("sum")();
            // Restores a total of 1 after the correction: 0.2, 0.2, 0.4 becomes 0.25, 0.25, 0.5. A
            // row whose sum is not positive is left as it is, which avoids dividing by zero.
            if (gt(s, py::float_(0.0))) r = r / s;
            rows.append(r);
        }
        target_probs = np().attr("vstack")(rows);
    }
}

// Adds the LSTM's probabilities when it is enabled and decides once, for all samples of the call,
// whether fuse_sample blends the models.
void AdvancedRun::lstm_and_need() {
    if (truthy(py::getattr(pipeline, "use_lstm", py::bool_(false)))) {
        // The four labels name the four bins, so their number must change together with `n_bins`.
        label_bins = attr_of(pipeline, "scrapper_model")
                         .attr("derive_bins_from_data")(np().attr("ravel")(y_val), "n_bins"_a = 4,
                                                        "labels"_a = py::list(py::make_tuple("Low", "Moderate", "High", "Extreme")),
                                                        "value_range"_a = py::make_tuple(0.0, 1.0));
        lstm_probs = unpack(attr_of(pipeline, "ensemble").attr("_get_lstm_probs")(input_ids, X, "label_bins"_a = label_bins), 2)[0];
    }
    py::object ec = self.attr("error_counts");
    // The limit rises with the confidence threshold and the mean error count: a threshold of 0.6
    // and a mean of 0.2 give 0.5 + 0.8 / 2 = 0.9. The same limit is used for all three signals.
    py::object threshold = py::float_(0.5) + (attr_of(pipeline, "confidence_threshold") + np().attr("mean")(ec)) / py::float_(2.0);
    need_ensemble_method = truthy(self.attr("_compute_need_ensemble_method")(
        anisotropy, CME, ec, "anisotropy_threshold"_a = threshold, "cme_threshold"_a = threshold,
        "error_threshold"_a = threshold, "min_signals_required"_a = 2));
    if (truthy(return_attention)) attention_data = py::list();
}

// Lists the best classes of one row as label and confidence pairs, highest first.
py::list tops(py::handle row, py::handle reverse_map, py::handle top_k) {
    py::object r = np().attr("asarray")(row, "dtype"_a = "float64").attr("ravel")();
    py::object order = np().attr("argsort")(r, "kind"_a = "stable");
    const std::int64_t k = py::reinterpret_borrow<py::object>(top_k).cast<std::int64_t>();
    py::list idx = order.attr("tolist")();
    py::list picked;
    const std::int64_t n = py::len(idx);
    // The order is ascending, so the walk starts at its end: with n = 5 and k = 2 it takes
    // positions 4 and 3. Equal probabilities therefore list the higher class index first. A k of
    // zero or less takes every class.
    for (std::int64_t j = n - 1; j >= std::max<std::int64_t>(0, k > 0 ? n - k : 0); --j) picked.append(idx[j]);
    // Classes without a label are dropped after the cut to k, so the list can be shorter than k.
    py::list out;
    for (auto p : picked)
        if (reverse_map.contains(p)) out.append(py::dict("label"_a = reverse_map[p], "confidence"_a = py::float_(r[p])));
    return out;
}

// Appends one record for one title. It compares the MLP, target, Transformer and, if present, LSTM
// confidences and either blends the rows or picks one model. The label reported is the one of the
// class in `final_idx`.
void AdvancedRun::fuse_sample(std::size_t i, py::object title, py::object &trans_row) {
    py::object display_title = title, expected = py::none();
    // A tuple carries the title and, if it has a second element, the expected label.
    if (PyTuple_Check(title.ptr())) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(title);
        display_title = t[0];
        if (t.size() > 1) expected = t[1];
    }
    const std::int64_t k = num_classes.cast<std::int64_t>();
    // A sample beyond the MLP's predictions takes the target's class, clamped to its last row.
    std::int64_t mlp_idx = i < py::len(mlp_pred_indices) ? mlp_pred_indices[py::int_(i)].cast<std::int64_t>()
                                                          : row_at(target_pred_indices, i).cast<std::int64_t>();
    if (!(mlp_idx >= 0 && mlp_idx < k)) {
        print_line("[⚠️] Invalid mlp_class_idx=" + std::to_string(mlp_idx) + " for sample " + std::to_string(i) +
                   " (num_classes=" + std::to_string(k) + ", title=\"" + pystr(display_title) +
                   "\") — marking as low-confidence unknown, NOT defaulting to class 0");
        // The record keeps its place in `results` with None as its prediction, so it takes part in
        // the vote. `final_class_idx` is not touched for such a sample.
        results.append(py::dict("title"_a = display_title, "expected"_a = expected, "mlp_prediction"_a = "Unknown",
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
    py::object final_probs, final_conf, trans_label = py::none(), trans_conf = py::float_(0.0);
    std::int64_t final_idx = target_idx;
    bool agreement = false;
    // Both results of the forward pass are needed, because the calibration calls take the
    // attention weights as well.
    if (!trans_probs.is_none() && !attn_weights.is_none()) {
        // A sample beyond the Transformer's rows reuses the last row seen: with two rows and four
        // titles, samples 2 and 3 use row 1. The error below arises only when no row was seen at
        // all.
        if (i < py::len(trans_probs)) trans_row = trans_probs[py::int_(i)];
        if (trans_row.is_none()) throw py::index_error("no Transformer row for sample " + std::to_string(i));
        const std::int64_t trans_idx = argmax(trans_row);
        py::object t = trans_row[py::int_(trans_idx)];
        trans_conf = t;
        trans_label = label_of(reverse_map, py::int_(trans_idx));
        if (need_ensemble_method) {
            py::object cal = pipeline.attr("_calibrate_probs")(target_probs, target_pred_indices, attn_weights, input_ids);
            cal = np().attr("asarray")(cal, "dtype"_a = "float64");
            py::object eps = py::float_(1e-05);
            // Each weight is a model's confidence over the sum of target and Transformer
            // confidence. With m = 0.6, t = 0.3 and g = 0.6 they are about 0.67 and 0.33. The
            // small constant prevents a division by zero.
            py::object mw = m / (g + t + eps), tw = t / (g + t + eps);
            // The class count is the width of a calibrated matrix or the length of a calibrated
            // vector. Both rows are cut to it so that they can be added element by element.
            const std::size_t n = py::len(py::tuple(cal.attr("shape"))) > 1 ? py::len(cal[py::int_(0)]) : py::len(cal);
            py::object cut = py::module_::import("builtins").attr("slice")(py::int_(n));
            py::object T = row_at(target_probs, i)[cut];
            py::object K = row_at(cal, i)[cut];
            py::object fused = mw * T + tw * K;
            // The LSTM's confidence adds more weight to the calibrated row; its own probability
            // row is not mixed in.
            if (!l.is_none()) fused = fused + (l / (g + l + eps)) * K;
            final_probs = np().attr("asarray")(pipeline.attr("_calibrate_probs")(fused, py::int_(mlp_idx), attn_weights, input_ids), "dtype"_a = "float64").attr("ravel")();
            // The blend keeps the target's class, so the confidence is read at that position. If
            // the calibrated row is too short for it, the row's maximum is used.
            py::object err;
            if (!guarded([&] { final_conf = final_probs[py::int_(final_idx)]; }, err)) final_conf = np().attr("max")(final_probs);
        } else {
            // Without an LSTM this equals m, so the first test below cannot pass and a leading MLP
            // is picked in the last branch instead.
            py::object ll = l.is_none() ? m : l;
            // The MLP wins outright only when it beats both others and is not above 0.95; a more
            // confident value goes through the extra step at the end of the last branch.
            if (gt(m, t) && gt(m, ll) && !gt(m, py::float_(0.95))) {
                final_probs = row_at(mlp_probs, i);
                final_idx = mlp_idx;
                final_conf = m;
            } else if (gt(t, ll)) {
                final_probs = row_at(trans_probs, i);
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
                // Very high confidence is damped by multiplying two opinions: 0.97 and 0.96 give
                // about 0.93. With matching shapes these are the MLP and LSTM values; otherwise
                // the target's confidence is multiplied instead and the target's class is taken.
                if (gt(final_conf, py::float_(0.95))) {
                    if (!lstm_probs.is_none() && py::tuple(mlp_probs.attr("shape")).equal(py::tuple(np().attr("shape")(lstm_probs)))) {
                        final_probs = chosen * lstm_probs[py::int_(i)];
                        final_idx = mlp_idx;
                        final_conf = m * l;
                    } else {
                        final_probs = lstm_probs.is_none() ? row_at(trans_probs, i) : lstm_probs[py::int_(i)];
                        final_idx = target_idx;
                        final_conf = g * ll;
                    }
                } else {
                    // The choice made just above still stands; this branch only prints the three
                    // confidences.
                    print_line("[🔄] No model chosen for sample " + std::to_string(i) + " due to low confidence: MLP=" +
                               pct(m) + ", Transformer=" + pct(t) + ", LSTM=" + pct(ll));
                }
            }
        }
        agreement = mlp_idx == trans_idx;
    } else {
        // Without a Transformer opinion the fusion keeps the target's class and confidence.
        final_probs = row_at(mlp_probs, i);
        final_idx = target_idx;
        final_conf = g;
    }
    // Overwritten by each valid sample, so the display in report() receives the class of the last
    // one.
    final_class_idx = py::int_(final_idx);
    py::dict result("title"_a = display_title, "expected"_a = expected,
                    "predicted"_a = label_of(reverse_map, py::int_(final_idx)),
                    "confidence"_a = py::float_(final_conf), "predicted_idx"_a = py::int_(final_idx),
                    "mlp_prediction"_a = mlp_label, "mlp_confidence"_a = py::float_(m),
                    "models_agree"_a = agreement, "sec_predicted"_a = py::none(), "sec_confidence"_a = 0.0,
                    "sec_index"_a = py::none());
    if (!trans_label.is_none()) {
        result["transformer_prediction"] = trans_label;
        result["transformer_confidence"] = py::float_(trans_conf);
    }
    if (truthy(show_proba)) {
        // A class count of zero or less gives an open slice, which keeps the whole row.
        py::object cut = py::module_::import("builtins").attr("slice")(k > 0 ? py::object(py::int_(k)) : py::object(py::none()));
        result["top_predictions"] = tops(np().attr("asarray")(final_probs).attr("ravel")()[cut], reverse_map, top_k);
        result["mlp_top"] = tops(row_at(mlp_probs, i)[cut], reverse_map, top_k);
        if (!trans_probs.is_none()) result["transformer_top"] = tops(row_at(trans_probs, i)[cut], reverse_map, top_k);
    }
    results.append(result);
    if (!attention_data.is_none() && !attn_weights.is_none()) {
        // Attention is stored as nested Python lists, with None for a sample beyond the attention
        // weights.
        py::object att = i < py::len(attn_weights) ? np().attr("asarray")(attn_weights[py::int_(i)]).attr("tolist")() : py::none();
        attention_data.cast<py::list>().append(py::dict("title"_a = display_title, "attention"_a = att));
    }
}

// Chooses the most frequent label and then the most frequent confidence among its records, as
// exact values. The initial float conversion raises when there are no records or the first has no
// numeric confidence.
void AdvancedRun::aggregate() {
    (void)py::float_(py::object(results[0][py::str("confidence")]));
    // first appearance wins among equally frequent labels
    py::list labels, counts_l;
    std::vector<int> counts;
    for (py::handle r : results) {
        py::object lab = r.attr("get")("predicted");
        bool found = false;
        for (std::size_t j = 0; j < py::len(labels); ++j)
            if (py::object(labels[j]).equal(lab)) { ++counts[j]; found = true; break; }
        if (!found) { labels.append(lab); counts.push_back(1); }
    }
    std::size_t best = 0;
    // The strict comparison keeps the earlier label on a tie, so the order of the titles can
    // decide the vote.
    for (std::size_t j = 1; j < counts.size(); ++j) if (counts[j] > counts[best]) best = j;
    voted_chosen_label = labels[best];
    py::list confs;
    std::vector<int> cc;
    for (py::handle r : results) {
        if (!r.attr("get")("predicted").equal(voted_chosen_label)) continue;
        py::object c = r.attr("get")("confidence");
        bool found = false;
        for (std::size_t j = 0; j < py::len(confs); ++j)
            if (py::object(confs[j]).equal(c)) { ++cc[j]; found = true; break; }
        if (!found) { confs.append(c); cc.push_back(1); }
    }
    std::size_t bc = 0;
    for (std::size_t j = 1; j < cc.size(); ++j) if (cc[j] > cc[bc]) bc = j;
    voted_confidence = confs[bc];
    // None wins when most samples had an invalid class. The first sample's label and confidence
    // are then used, and that label can be None as well.
    if (!PyUnicode_Check(voted_chosen_label.ptr())) {
        voted_chosen_label = results[0][py::str("predicted")];
        voted_confidence = results[0][py::str("confidence")];
    }
    if (py::isinstance<py::int_>(voted_chosen_label) || py::isinstance(voted_chosen_label, np().attr("integer")))
        voted_chosen_label = py::str(voted_chosen_label);
}

// Displays the results and returns the records with the voted label and confidence. It relies on
// aggregate() having set both voted values.
py::tuple AdvancedRun::report() {
    print_line("[=] Getting Results...");
    py::object first = results[0];
    if (!truthy(first.attr("get")("models_agree", true)) && truthy(attr_of(pipeline, "use_transformer"))) {
        // the most frequent Transformer confidence, first seen among equals
        py::list seen;
        std::vector<int> counts;
        for (py::handle r : results) {
            py::object c = r.attr("get")("trans_confidence", 1e-08);
            bool found = false;
            for (std::size_t j = 0; j < py::len(seen); ++j)
                if (py::object(seen[j]).equal(c)) { ++counts[j]; found = true; break; }
            if (!found) { seen.append(c); counts.push_back(1); }
        }
        std::size_t b = 0;
        for (std::size_t j = 1; j < counts.size(); ++j) if (counts[j] > counts[b]) b = j;
        py::object confidence = voted_confidence + py::object(seen[b]) / py::float_(2.0) + py::float_(0.00001);
        print_line("[=] Calibrating confidence around frequent Transformer confidence distributions: " + pct(confidence));
    }
    // The display receives X and the ids as the stages left them, not as the caller passed them.
    py::dict payload("X_samples"_a = X, "input_ids"_a = input_ids);
    print_line("[=] Displaying Test Performance Results....");
    if (roads::has_items(titles))
        unpack(self.attr("display_hybrid_results")(payload, final_class_idx, results, top_k, "verbose"_a = true), 2);
    // A case-sensitive prefix test: "unknown" and "unknown_type" match, "Unknown" does not.
    const bool unknown = PyUnicode_Check(voted_chosen_label.ptr()) &&
                         voted_chosen_label.cast<std::string>().rfind("unknown", 0) == 0;
    const bool low = py::float_(voted_confidence).cast<double>() <
                     py::float_(attr_of(pipeline, "confidence_threshold")).cast<double>();
    if (unknown || low) {
        if (voted_chosen_label.is_none() || unknown) {
            voted_chosen_label = py::str("Unknown");
            // The complement is returned as well as printed, so 0.3 becomes 0.7 for an unknown
            // label.
            voted_confidence = py::float_(1.0) - voted_confidence;
            print_line("\n[⚠️] Frequent predicted label is Unknown with uncertain confidence: " + pct(voted_confidence) +
                       ". Consider more consistent data for the model to learn from.");
        } else {
            print_line("\n[🎯] Frequent Predicted label: " + pystr(voted_chosen_label) +
                       " || With Certain Confidence: " + pct(voted_confidence));
        }
    }
    return py::make_tuple(results, voted_chosen_label, voted_confidence);
}

py::object advanced_prediction_method(py::object self, py::object titles, py::object label_map, py::object rules,
                                      py::object X, py::object y, py::object show_proba, py::object top_k,
                                      py::object use_transformer, py::object return_attention, py::object batch_size) {
    (void)batch_size;
    // One prediction at a time per pipeline: the models keep per-pass state. The regular
    // road below re-enters the same lock.
    ModelLock lock(roads::prediction_mutex(attr_of(self, "pipeline")));
    // A fresh object for each call keeps working values from leaking between predictions; the
    // pipeline itself is shared.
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
    const bool ok = guarded(
        [&] {
            run.entry();
            run.transformer_stage();
            run.opinions();
            // A cache answer is complete, so fusion, vote and report are skipped.
            if (!run.shortcut.is_none()) {
                out = run.shortcut;
                return;
            }
            // Raising here is how regression calls and calls without titles leave this road: the
            // guard catches the error and the fallback below takes over. The titles are tested
            // again on the run object because opinions() may have cleared them.
            if (run.infer_y != "classification" || titles.is_none() || py::len(run.titles.is_none() ? py::list() : run.titles) == 0)
                throw py::value_error("no titled samples to predict");
            // Declared outside the loop because fuse_sample keeps the last Transformer row in it
            // for later samples.
            py::object trans_row = py::none();
            std::size_t i = 0;
            for (auto t : run.titles) run.fuse_sample(i++, py::reinterpret_borrow<py::object>(t), trans_row);
            run.aggregate();
            out = run.report();
        },
        err, /*keep_traceback=*/true);
    if (ok) return out;
    print_line("[!] Error in advanced prediction method: " + pystr(err) + ", Initiating regular prediction method...");
    py::module_::import("traceback").attr("print_exception")(err);
    py::object err2;
    py::tuple fallback;
    const bool ok2 = guarded(
        [&] {
            // A regression call is refused by the regular road too, so it ends with the empty
            // triple at the bottom.
            if (run.infer_y != "classification")
                throw py::value_error("[>] Regression tasks cannot proceed with simple prediction pipeline used for classification!");
            // The fallback receives the caller's original arguments, not the arrays the stages
            // converted or generated.
            py::object res = self.attr("regular_prediction_method")(titles, label_map, rules, X, y, show_proba, top_k);
            // The label and confidence are those of the first record, without a vote. An empty
            // result raises inside the guard and counts as a failed fallback.
            fallback = py::make_tuple(res, res[py::int_(0)][py::str("predicted")], res[py::int_(0)][py::str("confidence")]);
        },
        err2, true);
    if (ok2) return fallback;
    print_line("[= ! =] Error in all prediction method: " + pystr(err2));
    py::module_::import("traceback").attr("print_exception")(err2);
    // When both roads fail the caller gets no exception but a triple of the usual length, so None
    // in the first place is the sign of failure.
    return py::make_tuple(py::none(), py::none(), 0.0);
}

void bind_advanced(py::module_ &m) {
    // The method is attached to an existing class, which must already be in the module when this
    // runs; otherwise the attribute lookup raises.
    py::object cls = m.attr("PipelinePredictionManager");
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
