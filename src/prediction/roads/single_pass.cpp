// Single-pass road: one hybrid pass over the titles, whatever shape the pipeline's answer
// takes, reported per title; answers the most confident title's label and confidence.
#include "prediction/roads/roads.hpp"
#include "prediction/roads/roads_kernels.hpp"

#include "models/mlp/mlp.hpp"
#include "pipeline/features/features.hpp"

namespace cim::roads {
namespace {

// Indexes a Python object by text key and returns an owned reference. A missing key raises the
// Python KeyError as a C++ exception.
py::object item(py::handle d, const char *key) { return py::reinterpret_borrow<py::object>(d)[py::str(key)]; }

// Compares through Python's own > operator, so confidences may be Python floats, ints or numpy
// scalars. The C call answers -1 when the comparison itself raised, and that pending error is
// thrown on instead of being read as true.
bool greater_than(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_array(py::handle v) { return py::isinstance(v, numpy().attr("ndarray")); }
// Lists count as rows here but tuples do not, so a row given as a tuple is handled as a single
// value by the callers.
bool is_array_or_list(py::handle v) { return is_array(v) || PyList_Check(v.ptr()); }
bool has_shape(py::handle v) { return py::hasattr(v, "shape"); }

// State of one prediction, filled by simple_pass_prediction and then changed in place by each
// step. The order is fixed: prepare() settles X, y and datasets, predict() fills the raw answers,
// shape_result() turns them into pred_indices and final_probs, and one of the two reporting
// methods reads those.
struct SinglePass {
    py::object self, pipeline, titles, label_map, rules, X, X_raw, y, show_proba, top_k;
    py::object num_classes;
    // None here means that no titles were prepared, and predict() then derives its sequence input
    // from X.
    py::object datasets = py::none(), X_gen = py::none();
    py::dict reverse_map;
    // These start as null handles, not as None, and are set only in predict(). The path that skips
    // the pass leaves them null, so with_titles() must not touch them.
    py::object input_datasets, hybrid_rows, pred_probs, pred_result;
    py::object pred_indices = py::none(), hybrid_probs = py::none(), attn_weights = py::none();
    // lstm_probs stays None unless the pipeline's cache offers label_bins. final_probs stays None
    // when no pass was made, and with_titles() checks for that.
    py::object lstm_probs = py::none(), final_probs = py::none();

    void prepare();
    void predict();
    void shape_result();
    py::tuple with_titles();
    py::tuple without_titles(std::int64_t n_samples);
    py::tuple run();
};

void SinglePass::prepare() {
    // Callers that hold only raw rows hand them as X_raw: they serve as X too.
    if (X.is_none()) X = X_raw;
    // Rules given as an empty list still enter this block, so the titles are prepared. Rules given
    // as None skip it altogether, and datasets then stays None.
    if (!titles.is_none() && !rules.is_none()) {
        print_line("[🔍] Preparing data for " + std::to_string(py::len(titles)) + " titles with " +
                   std::to_string(py::len(rules)) + " length of rules.");
        py::list texts = title_texts(titles);
        // One missing half is enough to rebuild: a caller's X given without y is replaced by the
        // rows made from the titles, so that samples and targets describe the same texts.
        if (X.is_none() || y.is_none()) {
            print_line("[🔄] Creating automatic X samples because X Samples is not provided manually.");
            py::tuple prepared = unpack(pipeline.attr("data_preparation")(texts, label_map), 2);
            datasets = prepared[0];
            X_gen = prepared[1];
            // The hashed rows of the titles are what the models take; the rule labels are the
            // targets (without rules there are none, and the titles are not hashed again).
            X = X_gen;
            // Only the second of the four parts, the targets, is taken. With an empty rule list y
            // keeps whatever the caller passed, possibly None.
            if (py::len(rules) > 0) {
                py::tuple built =
                    unpack(pipeline.attr("mlp_training_features")(rules, datasets, "label_map"_a = map_copy(label_map)), 4);
                y = built[1];
            }
        } else {
            // With X and y both given, the titles are still prepared because predict() encodes
            // datasets for the transformer. The caller's X and y are left alone.
            py::tuple prepared = unpack(pipeline.attr("data_preparation")(texts, label_map), 2);
            datasets = prepared[0];
            X_gen = prepared[1];
        }
    }
    // This has to come after the titles step, so that a missing X_raw picks up the generated rows
    // and not the None that X held before.
    if (X_raw.is_none()) X_raw = X;
    // The encoded targets go into a separate variable and replace y only on success, so a failing
    // encoder leaves y as it was and the pass goes on with it.
    if (!X.is_none() && !y.is_none() && needs_onehot(self, pipeline, y)) {
        py::object err;
        py::object encoded;
        if (guarded([&] { encoded = encode_onehot(y, label_map, num_classes); }, err))
            y = encoded;
        else
            print_line("[⚠️] y-onehot encoding fails, returning y sample as is.");
    }
    // Built last from the same label_map, it turns class numbers back into labels when the results
    // are reported.
    reverse_map = reverse_of(label_map);
}

void SinglePass::predict() {
    // Prepared titles are encoded for the transformer. Without them, the sequence is made from the
    // numeric features in X.
    if (datasets.is_none())
        input_datasets = pipeline.attr("_features_to_sequence")(X);
    else
        input_datasets = pipeline.attr("transformer_input_encoding")(datasets);
    // The whole result is kept because without_titles() passes it on as the first opinion. Its row
    // 0 becomes pred_probs, which shape_result() falls back on when hybrid_prediction brings no
    // probabilities.
    hybrid_rows = pipeline.attr("predict_proba")(input_datasets, X_raw, "type"_a = "Hybrid", "embedded"_a = true);
    pred_probs = hybrid_rows[py::int_(0)];
    py::object err;
    // The embedded variant is tried first, and any failure caught by the guard leads to one retry
    // without embeddings. The retry is not guarded here, so its error leaves predict() and is
    // dealt with in simple_pass_prediction.
    if (!guarded(
            [&] {
                pred_result = pipeline.attr("hybrid_prediction")(rules, input_datasets, datasets, "X"_a = X, "y"_a = y,
                                                                 "use_embedded"_a = true);
            },
            err))
        pred_result = pipeline.attr("hybrid_prediction")(rules, input_datasets, datasets, "X"_a = X, "y"_a = y,
                                                         "use_embedded"_a = false);
    if (X.is_none()) X = X_gen;
    py::object cache = attr_of(pipeline, "cache");
    // The truth test comes first, so a cache that is None or empty is never asked for the key. The
    // LSTM probabilities gathered here are read only by without_titles().
    if (truthy(cache) && cache.contains(py::str("label_bins"))) {
        print_line("[=] label_bins cache found!");
        py::object label_bins = cache[py::str("label_bins")];
        py::tuple got = unpack(
            attr_of(pipeline, "ensemble").attr("_get_lstm_probs")(input_datasets, X, "label_bins"_a = label_bins), 2);
        lstm_probs = got[0];
    }
}

// Brings every accepted answer shape to two values: pred_indices as a numpy array of classes and
// final_probs as probability rows. A tuple is read by position, and anything else is treated as
// probabilities if it converts to them.
void SinglePass::shape_result() {
    py::object np = numpy();
    const bool is_tuple = PyTuple_Check(pred_result.ptr());
    print_line("\n[🔍] Prediction result structure:");
    print_line("[=] Type: " + pystr(py::type::of(pred_result)));
    print_line("[=] Length: " + std::to_string(is_tuple ? py::len(pred_result) : 1));
    if (is_tuple) {
        const std::size_t n = py::len(pred_result);
        if (n == 3) {
            print_line("✅ Extracted: indices, probs, attention");
            attn_weights = pred_result[py::int_(2)];
        } else if (n == 2) {
            print_line("✅ Extracted: indices, probs");
        } else {
            // An unexpected length is only reported. The first element still serves as indices and
            // the second, when there is one, as probabilities; an empty tuple raises at the next
            // lookup.
            print_line("⚠️ Unknown tuple format with " + std::to_string(n) + " elements");
        }
        pred_indices = pred_result[py::int_(0)];
        if (n >= 2) hybrid_probs = pred_result[py::int_(1)];
    } else {
        print_line("✅ Single value return");
        // The pipeline's hybrid answer is its probability rows: one class per row.
        pred_indices = pred_result;
        if (!pred_result.is_none()) {
            // A flat answer such as [0.1, 0.7, 0.2] becomes one row of three, and argmax gives
            // class 1. The size test matters because argmax over an empty axis raises. If the
            // conversion fails or gives more than two dimensions, the raw answer stays in
            // pred_indices.
            py::object rows;
            py::object err;
            if (guarded([&] { rows = np.attr("atleast_2d")(np.attr("asarray")(pred_result, "dtype"_a = "float64")); },
                        err) &&
                py::cast<int>(rows.attr("ndim")) == 2 && py::cast<py::ssize_t>(rows.attr("size")) > 0) {
                hybrid_probs = rows;
                pred_indices = np.attr("argmax")(rows, "axis"_a = 1);
            }
        }
    }
    // Without hybrid probabilities the first row of predict_proba stands in, so with several
    // titles only the first may find a row of its own.
    final_probs = hybrid_probs.is_none() ? pred_probs : hybrid_probs;

    // Indices as one flat array.
    if ((PyList_Check(pred_indices.ptr()) || PyTuple_Check(pred_indices.ptr())) && py::len(pred_indices) > 0) {
        // Only the first element decides whether the list is nested. Each nested element then
        // gives its first entry, so [[2], [0]] becomes [2, 0], while plain elements in a mixed
        // list are kept as they are.
        if (is_array_or_list(pred_indices[py::int_(0)])) {
            py::list flat;
            for (py::handle e : pred_indices) flat.append(is_array_or_list(e) ? py::object(e[py::int_(0)]) : py::reinterpret_borrow<py::object>(e));
            pred_indices = np.attr("array")(flat);
        } else {
            pred_indices = np.attr("asarray")(pred_indices);
        }
    } else if (is_array(pred_indices)) {
        if (py::cast<int>(pred_indices.attr("ndim")) > 1) pred_indices = pred_indices.attr("flatten")();
    } else {
        // A single value becomes an array of one. An empty list also lands here and gives shape
        // (1, 0), which run() flattens to no indices and then pads with class 0.
        pred_indices = np.attr("array")(py::make_tuple(pred_indices));
    }
    print_line("\n[📊] Processed predictions:");
    print_line("[=] pred_indices shape: " + pystr(pred_indices.attr("shape")));
    print_line("[=] pred_indices: " + pystr(pred_indices));
    if (!final_probs.is_none()) {
        print_line("[=] final_probs shape: " +
                   (has_shape(final_probs) ? pystr(final_probs.attr("shape")) : std::string("unknown")));
        // A flat vector is one sample's probabilities: shape (3,) becomes (1, 3), so later code
        // can rely on rows first and classes second.
        if (is_array(final_probs) && py::cast<int>(final_probs.attr("ndim")) == 1)
            final_probs = final_probs.attr("reshape")(1, -1);
    }
}

// Drives the steps in their required order and makes the number of predictions at least the number
// of samples before reporting. An untrained model is refused before any work starts.
py::tuple SinglePass::run() {
    mlp::refuse_untrained(py::getattr(pipeline, "model3", py::none()));
    if (all_without_words(titles)) {
        // An empty index list makes class_of() in with_titles() answer 0 for each title, and
        // final_probs is still None, so nothing from a pass is needed.
        pred_indices = py::list();  // no pass: each title is answered by the row favouring no class
        reverse_map = reverse_of(label_map);
        return with_titles();
    }
    prepare();
    predict();
    shape_result();
    py::object np = numpy();
    const bool titled = has_items(titles);
    std::int64_t n_samples = 0;
    // The titles decide the sample count when there are any. Otherwise it is the first dimension
    // of final_probs, or 0 when that has no shape, which makes without_titles() raise.
    if (titled)
        n_samples = static_cast<std::int64_t>(py::len(titles));
    else if (has_shape(final_probs) && py::len(final_probs.attr("shape")) > 0)
        // Without titles the samples are the probability rows.
        n_samples = as_index(final_probs.attr("shape")[py::int_(0)]);
    // ravel also gives a zero-dimensional array a length, without which the len call below would
    // raise.
    pred_indices = pred_indices.attr("ravel")();
    const auto have = static_cast<std::int64_t>(py::len(pred_indices));
    // Missing predictions repeat the last one: [2, 0] for four titles becomes [2, 0, 0, 0]. With
    // none at all, class 0 fills every place. Surplus predictions are not cut off.
    if (have < n_samples) {
        print_line("[⚠️] Padding predictions from " + std::to_string(have) + " to " + std::to_string(n_samples));
        py::list padded;
        for (py::handle e : pred_indices) padded.append(e);
        py::object last = have > 0 ? py::object(padded[py::int_(have - 1)]) : py::object(py::int_(0));
        while (static_cast<std::int64_t>(py::len(padded)) < n_samples) padded.append(last);
        pred_indices = np.attr("array")(padded);
    }
    if (titled) return with_titles();
    return without_titles(n_samples);
}

// Builds one result dict per title, prints them, and returns the label and confidence of the
// strongest. It needs at least one title, since the search for the best starts from results[0].
py::tuple SinglePass::with_titles() {
    py::object np = numpy();
    std::int64_t rows = 0, cols = 0;
    const bool shaped = !final_probs.is_none() && has_shape(final_probs);
    if (final_probs.is_none()) {
    } else if (shaped) {
        py::tuple shape(final_probs.attr("shape"));
        rows = shape.size() > 0 ? as_index(shape[0]) : 0;
        cols = shape.size() > 1 ? as_index(shape[1]) : 1;
    } else {
        // Nested lists have no shape, so the width is read from the first row alone: [[0.1, 0.9],
        // [0.3, 0.7]] gives 2 rows and 2 columns, while [0.4, 0.6] gives 2 rows and 1 column.
        rows = static_cast<std::int64_t>(py::len(final_probs));
        py::object e0 = rows > 0 ? py::object(final_probs[py::int_(0)]) : py::object(py::none());
        cols = (rows > 0 && py::hasattr(e0, "__len__")) ? static_cast<std::int64_t>(py::len(e0)) : 1;
    }
    const auto n_idx = static_cast<std::int64_t>(py::len(pred_indices));
    // A title beyond the end of the index list falls to class 0.
    auto class_of = [&](std::int64_t i) -> std::int64_t {
        return i < n_idx ? as_index(py::int_(pred_indices[py::int_(i)])) : 0;
    };
    // Callers must first check i < rows and c < cols. A row that is a bare number is itself the
    // confidence, whatever the class.
    auto in_range = [&](std::int64_t i, std::int64_t c) -> py::object {
        if (shaped) return final_probs[py::make_tuple(i, c)];
        py::object row = final_probs[py::int_(i)];
        if (is_array_or_list(row)) return row[py::int_(c)];
        return py::float_(as_double(row));
    };
    const std::int64_t n = static_cast<std::int64_t>(py::len(titles));
    std::int64_t best_idx = -1;
    // Starting at -1 lets any probability win the first comparison. The comparison is strict, so
    // on a tie the earlier title keeps the place.
    py::object best_conf = py::int_(-1);
    // A title with no word is answered as prediction_batch answers it, by the row that favours
    // no class, whatever the pass made of its empty row.
    std::vector<bool> wordless(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) wordless[i] = no_word(titles[py::int_(i)]);
    py::object even = py::none();
    // The even row is made once, at the first wordless title, and not at all when every title has
    // words. Its width comes from num_classes.
    for (std::int64_t i = 0; i < n && even.is_none(); ++i)
        if (wordless[i]) even = features::no_word_rows(1, as_index(num_classes))[py::int_(0)];
    // The winner has to be known before the result dicts are made, because each one records
    // is_best as it is built. Titles without words and classes outside the probability table do
    // not compete.
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t c = class_of(i);
        if (wordless[i]) continue;
        if (!final_probs.is_none() && i < rows && c < cols) {
            py::object conf = in_range(i, c);
            if (greater_than(conf, best_conf)) {
                best_idx = i;
                best_conf = conf;
            }
        }
    }
    const bool show = truthy(show_proba);
    const std::int64_t k = as_index(top_k);
    py::list results;
    std::int64_t i = 0;
    for (py::handle title : titles) {
        if (wordless[i]) {
            py::dict result;
            result["title"] = title;
            result["predicted"] = label_of(reverse_map, py::int_(0));
            result["confidence"] = py::float_(as_double(even[py::int_(0)]));
            result["index"] = py::int_(0);
            result["is_best"] = py::bool_(false);
            if (show && py::len(even) > 1) result["top_predictions"] = top_list(even, reverse_map, k, false);
            results.append(result);
            ++i;
            continue;
        }
        const std::int64_t c = class_of(i);
        py::object conf = py::float_(0.0);
        // The empty branch keeps confidence at 0.0 and shields the len call further down from a
        // None final_probs.
        if (final_probs.is_none()) {
        } else if (i < rows && c < cols) {
            conf = in_range(i, c);
        } else if (i < static_cast<std::int64_t>(py::len(final_probs))) {
            // The row exists but the class lies outside its width, so the row's highest value is
            // reported: class 5 against [0.2, 0.7, 0.1] gives 0.7. The predicted index stays 5.
            py::object row = final_probs[py::int_(i)];
            conf = is_array_or_list(row) ? py::object(np.attr("max")(row)) : py::object(py::float_(as_double(row)));
        }
        py::dict result;
        result["title"] = title;
        result["predicted"] = label_of(reverse_map, py::int_(c));
        result["confidence"] = conf;
        result["index"] = py::int_(c);
        result["is_best"] = py::bool_(i == best_idx);
        if (show && i < rows && cols > 1) {
            py::object probs_row;
            if (shaped)
                probs_row = final_probs[py::int_(i)];
            else {
                py::object row = final_probs[py::int_(i)];
                probs_row = is_array_or_list(row) ? py::object(np.attr("asarray")(row))
                                                  : py::object(np.attr("array")(py::make_tuple(row)));
            }
            // A ranking needs at least two classes, so a row with a single value gets no
            // top_predictions entry.
            if (py::len(probs_row.attr("ravel")()) > 1) {
                py::list top = top_list(probs_row, reverse_map, k, false);
                // Replaces each confidence inside the listed entries with a plain Python float, so
                // numpy scalars do not reach the caller or the printed text.
                for (py::handle e : top) e[py::str("confidence")] = py::float_(as_double(item(e, "confidence")));
                result["top_predictions"] = top;
            }
        }
        results.append(result);
        ++i;
    }

    const std::string rule(70, '=');
    print_line("\n" + rule);
    print_line("[🎯] LABEL PREDICTIONS");
    print_line(rule);
    i = 0;
    for (py::handle r : results) {
        print_line("\n[📌] Label: " + std::to_string(i + 1) + ". '" + pystr(item(r, "title")) + "'");
        print_line("   → " + pystr(item(r, "predicted")) + " (" + pystr(item(r, "confidence")) + ")" +
                   (truthy(item(r, "is_best")) ? "[🏆] BEST" : ""));
        if (show && r.contains(py::str("top_predictions"))) {
            print_line(" [  Top possibilities:");
            std::size_t j = 0;
            for (py::handle e : item(r, "top_predictions")[py::slice(py::none(), top_k, py::none())]) {
                ++j;
                py::object conf = item(e, "confidence");
                print_line("      " + std::to_string(j) + ". " + pystr(item(e, "label")) + " " + bar_of(conf) + " " +
                           pystr(conf) + " %");
            }
        }
        ++i;
    }
    py::object best = results[py::int_(0)];
    // Runs over all results, wordless ones included, so there is an answer even when best_idx is
    // still -1. On a tie the earlier result stays.
    for (py::handle r : results)
        if (greater_than(item(r, "confidence"), item(best, "confidence"))) best = py::reinterpret_borrow<py::object>(r);
    py::object label = item(best, "predicted"), conf = item(best, "confidence");
    // The type test guards the startswith call, since labels need not be text.
    const bool unknown = PyUnicode_Check(label.ptr()) && truthy(label.attr("startswith")("unknown"));
    // A confidence equal to the threshold is not low. The outcome only chooses the message; the
    // same pair is returned either way.
    const int low = PyObject_RichCompareBool(conf.ptr(), attr_of(pipeline, "confidence_threshold").ptr(), Py_LT);
    if (low < 0) throw py::error_already_set();
    if (unknown || low)
        print_line("\n[⚠️] Final prediction is " + pystr(label) +
                   " with uncertain confidence. Consider collecting more data or adjusting the model.");
    else
        print_line("\n✨ Most confident: '" + pystr(item(best, "title")) + "' → " + pystr(label) + " (" +
                   pyformat(conf, ".1%") + ")");
    return py::make_tuple(label, conf);
}

// Hands each sample to the owner's _compute_sample_prediction together with all the evidence
// gathered. It relies on final_probs having two dimensions, as the argmax per row needs them.
py::tuple SinglePass::without_titles(std::int64_t n_samples) {
    py::object np = numpy();
    print_line("[=] No titles provided for prediction, skipping accuracy validation.");
    py::object lstm_pred_indices =
        lstm_probs.is_none() ? py::object(py::none()) : py::object(np.attr("argmax")(lstm_probs, "axis"_a = 1));
    py::object best_pred_indices = np.attr("argmax")(final_probs, "axis"_a = 1);
    // The pipeline's probability rows stand as the first opinion, one row per sample.
    py::object first_opinion = np.attr("atleast_2d")(hybrid_rows);
    py::object outcome = py::none();
    // Each turn replaces outcome, so the returned pair is the one computed for the last sample.
    for (std::int64_t i = 0; i < n_samples; ++i)
        outcome = self.attr("_compute_sample_prediction")(
            i, first_opinion, final_probs, best_pred_indices, "trans_probs"_a = py::none(), "lstm_probs"_a = lstm_probs,
            "lstm_pred_indices"_a = lstm_pred_indices, "attn_weights"_a = attn_weights,
            "input_ids"_a = input_datasets, "num_classes"_a = num_classes, "reverse_map"_a = reverse_map);
    // Reached with None when n_samples is 0, for instance when final_probs has no shape. The
    // caller's guard catches the error and answers a pair of None.
    if (outcome.is_none()) throw py::value_error("no samples to predict");
    return py::make_tuple(item(outcome, "predicted"), item(outcome, "confidence"));
}

}  // namespace

// Entry point of this road. The pipeline comes from self, and the pipeline and batch_size
// arguments are ignored. The lock and the model set are held until return, so everything from
// setting the titles to the final report happens under them.
py::object simple_pass_prediction(py::object self, py::object pipeline_arg, py::object titles, py::object label_map,
                                  py::object rules, py::object X, py::object X_raw, py::object y,
                                  py::object show_proba, py::object top_k, py::object batch_size) {
    (void)pipeline_arg, (void)batch_size;
    py::object pipeline = attr_of(self, "pipeline");
    // One prediction at a time per pipeline: the models keep per-pass state.
    ModelLock lock(prediction_mutex(pipeline));
    // The whole pass answers with one set of models, while a training runs elsewhere too.
    answers::Answering answering(pipeline);
    // Written to the shared pipeline object, which is why the lock must already be held.
    pipeline.attr("titles") = titles;
    pipeline.attr("labels") = label_map;
    SinglePass road;
    road.self = self;
    road.pipeline = pipeline;
    road.titles = titles;
    road.label_map = label_map;
    road.rules = rules;
    road.X = X;
    road.X_raw = X_raw;
    road.y = y;
    road.show_proba = show_proba;
    road.top_k = top_k;
    road.num_classes = pipeline.attr("_get_num_classes")("label_map"_a = label_map);
    py::tuple answer;
    py::object err;
    // A failure inside the pass is printed and answered as (None, None), so callers must be ready
    // for that pair. Errors raised before this point, such as in _get_num_classes, are not caught
    // here.
    if (guarded([&] { answer = road.run(); }, err)) return answer;
    print_line("[=] Error during robust prediction: " + pystr(err));
    return py::make_tuple(py::none(), py::none());
}

}  // namespace cim::roads
