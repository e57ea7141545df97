// The advanced road's entry: guards, label maps, the text forms of X and y, the features
// built from titles and rules, and the Transformer's input, geometry signals and pass.
#include "prediction/advanced/advanced_run.hpp"

#include <algorithm>
#include <cmath>

#include "core/plain_method.hpp"
#include "models/mlp/mlp.hpp"

namespace cim::advanced {

py::object np() {
    // Looked up once: the stages ask numpy for something at every sample.
    static PyObject *module = nullptr;
    if (!module) module = numpy().release().ptr();
    return py::reinterpret_borrow<py::object>(module);
}
std::string pct(py::handle v, const char *pattern) { return pyformat(v, pattern); }

namespace {
bool compare(py::handle a, py::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
}  // namespace

bool gt(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
bool lt(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
bool is_pseudo(py::handle v) { return !v.is_none() && py::len(py::tuple(numpy().attr("shape")(v))) == 3; }
py::object row_at(py::handle m, std::size_t i) {
    const std::size_t n = py::len(m);
    return py::reinterpret_borrow<py::object>(m)[py::int_(i < n ? i : n - 1)];
}
std::int64_t argmax(py::handle row) {
    // A float row is scanned here (first position on ties, NaN never wins over a number
    // before it, as numpy's argmax); anything else goes to numpy.
    if (py::isinstance<py::array_t<double>>(row)) {
        py::array_t<double> a = py::reinterpret_borrow<py::array_t<double>>(row);
        if (a.ndim() == 1 && a.size() > 0) {
            const auto n = a.shape(0);
            const auto stride = a.strides(0) / static_cast<py::ssize_t>(sizeof(double));
            const double *p = a.data();
            std::int64_t best = 0;
            double top = p[0];
            if (std::isnan(top)) return 0;
            for (py::ssize_t j = 1; j < n; ++j) {
                const double v = p[j * stride];
                if (std::isnan(v)) return j;
                if (v > top) {
                    top = v;
                    best = j;
                }
            }
            return best;
        }
    }
    return np().attr("argmax")(row).cast<std::int64_t>();
}
bool starts_with(py::handle v, const char *prefix) {
    return PyUnicode_Check(v.ptr()) && truthy(py::reinterpret_borrow<py::object>(v).attr("startswith")(prefix));
}
py::object clamp_position(py::handle p, std::int64_t n) {
    py::object head = np().attr("asarray")(p)[py::slice(py::none(), py::int_(n - 1), py::none())];
    return np().attr("argmax")(head.attr("ravel")());
}
void raise_unset(const char *name) {
    PyErr_SetString(PyExc_UnboundLocalError,
                    (std::string("cannot access local variable '") + name + "' where it is not associated with a value")
                        .c_str());
    throw py::error_already_set();
}

bool AdvancedRun::uses_transformer() const { return !no_rows && truthy(attr_of(pipeline, "use_transformer")); }

namespace {

// A string or character array of numbers as a float64 vector (bracket-free, "..." skipped).
py::object text_form(py::object v) {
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
    const bool text_array = py::isinstance(v, np().attr("ndarray")) &&
                            py::str(v.attr("dtype").attr("kind")).cast<std::string>().find_first_of("US") != std::string::npos;
    if (text_array) {
        py::list parts;
        for (auto e : v.attr("ravel")()) parts.append(py::str(py::reinterpret_borrow<py::object>(e)));
        std::string joined = py::str(" ").attr("join")(parts).cast<std::string>();
        std::string clean;
        for (char c : joined)
            if (c != '[' && c != ']') clean += c;
        py::list vals;
        for (auto tok : py::str(clean).attr("split")())
            if (py::str(tok).cast<std::string>() != "...")
                vals.append(py::float_(py::reinterpret_borrow<py::object>(tok)));
        return np().attr("asarray")(vals, "dtype"_a = "float64");
    }
    return v;
}

// What a pass over the call's rows gives: the rows' probabilities and attention (each None
// when not kept), and whether the pass gave attention at all.
struct Passed {
    py::object probs = py::none(), attention = py::none();
    bool gave_attention = false;
};

// The Transformer's pass over the call's rows, run by run: a pass keeps every array of its
// work (attention, projections, activations) until the next, so only one run's work is held
// at a time, and the call keeps what it asks for of the runs, joined in order. The call's own
// CME steers every run, as it steers one pass over all rows.
// With `runs` the rows are the call's pseudo-sequence made run by run, and `rows` is not read.
Passed forward_in_runs(py::handle model2, py::handle rows, roads::SequenceRuns *runs, py::handle CME, bool embedded,
                       std::size_t step, bool keep_probs, bool keep_attention) {
    auto pass = [&](py::handle part) {
        return unpack(model2.attr("forward")(part, "CME"_a = CME, "embedded"_a = embedded, "training"_a = false), 2);
    };
    Passed out;
    const bool sliceable = runs || PyList_Check(rows.ptr()) || py::isinstance(rows, np().attr("ndarray"));
    const std::size_t n = runs ? runs->size() : sliceable ? py::len(rows) : 0;
    // A 2-D embedded input is one sample: it is not cut.
    const bool one_sample = !runs && embedded && py::len(py::tuple(np().attr("shape")(rows))) == 2;
    if (n <= step || one_sample) {
        py::tuple got = pass(runs ? runs->rows(0, n) : py::reinterpret_borrow<py::object>(rows));
        out.gave_attention = !got[1].is_none();
        if (keep_probs) out.probs = got[0];
        if (keep_attention) out.attention = got[1];
        return out;
    }
    py::list probs, weights;
    for (std::size_t start = 0; start < n; start += step) {
        const std::size_t end = std::min(n, start + step);
        py::object part;
        if (runs) {
            part = runs->rows(start, end);
        } else {
            part = roads::rows_of(rows, start, end);
            // The model keeps its input until the next pass: a run of its own, not a view that
            // would keep every row alive after the call.
            if (!PyList_Check(part.ptr())) part = part.attr("copy")();
        }
        py::tuple got = pass(part);
        if (keep_probs) probs.append(got[0]);
        // Attention not kept leaves an empty copy of each run's, whose joining fails exactly
        // where the runs' attention could not be joined.
        weights.append(keep_attention ? py::object(got[1])
                                      : py::object(got[1][py::slice(0, 0, 1)].attr("copy")()));
    }
    if (keep_probs) out.probs = np().attr("concatenate")(probs);
    py::object joined = np().attr("concatenate")(weights);
    out.gave_attention = true;
    if (keep_attention) out.attention = joined;
    return out;
}

StockMethod stock_forward("forward");

}  // namespace

void capture_forward(py::handle transformer_cls) { stock_forward.capture(transformer_cls); }

py::object AdvancedRun::attention() {
    if (!has_attention || !attn_weights.is_none()) return attn_weights;
    // The inference pass (no dropout, the call's CME) gives the same attention again; the
    // pipeline's model is read as the pass read it.
    roads::SequenceRuns *runs = sequence_ids.is_none() ? sequence_runs.get() : nullptr;
    attn_weights = forward_in_runs(attr_of(pipeline, "model2"), sequence_ids, runs, CME, use_embedded, attn_step,
                                   /*keep_probs=*/false, /*keep_attention=*/true)
                       .attention;
    return attn_weights;
}

py::object AdvancedRun::sequence() {
    if (sequence_ids.is_none() && sequence_runs) sequence_ids = sequence_runs->whole();
    return sequence_ids;
}

py::object AdvancedRun::ids() { return ids_are_sequence ? sequence() : input_ids; }

namespace {

// Feature rows whose pseudo-sequence may be made run by run: a float matrix of finite values
// with a row per sample (a run's rows then convert as the whole call's rows do, and the
// conversion reports nothing of its own for any run).
bool rows_by_run(py::handle X, std::size_t step) {
    if (!py::isinstance<py::array>(X)) return false;
    py::array a = py::reinterpret_borrow<py::array>(X);
    if (a.ndim() != 2 || a.shape(0) < 1 || a.dtype().kind() != 'f') return false;
    const auto n = static_cast<std::size_t>(a.shape(0));
    for (std::size_t start = 0; start < n; start += step)
        if (!truthy(np().attr("isfinite")(roads::rows_of(X, start, std::min(n, start + step))).attr("all")()))
            return false;
    return true;
}

}  // namespace

// The MLP's performance score is unbounded; confidences are averaged with it, so it enters
// them clipped to [0, 1]. None when there is no finite score (the confidence then stays).
py::object bounded_performance(py::handle score) {
    if (score.is_none()) return py::none();
    double v;
    try {
        v = as_double(score);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    if (!std::isfinite(v)) return py::none();
    return py::float_(std::min(1.0, std::max(0.0, v)));
}

void AdvancedRun::entry() {
    pipeline = attr_of(self, "pipeline");
    performance_score = bounded_performance(attr_of(pipeline, "performance_result"));
    if (label_map.is_none()) throw py::value_error("[!] label_map must be provided for all prediction methods!");
    if (truthy(attr_of(pipeline, "use_transformer")) && attr_of(pipeline, "model2").is_none())
        throw py::attribute_error(
            "[>] Transformer Model is Missing! consider using integrated_training() function to initialize Model!");
    if (attr_of(pipeline, "model3").is_none())
        throw py::attribute_error(
            "[> MLP Model is Missing! consider using integrated_training() function to initialize Model!");
    if (mlp::built_untrained(attr_of(pipeline, "model3"))) throw py::attribute_error(mlp::kUntrainedText);
    print_line("\n[🚀] Starting Advanced Hybrid Prediction Method");
    reverse_map = roads::reverse_of(label_map);
    num_classes = pipeline.attr("_get_num_classes")("label_map"_a = label_map);
    pipeline.attr("titles") = titles;
    pipeline.attr("labels") = label_map;

    given_xy = !X.is_none() && !y.is_none();
    if (!given_xy && roads::all_without_words(titles)) {
        no_words = true;  // nothing for the features or the rules to read
        return;
    }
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
        for (auto d : shape) zero = zero || d.cast<std::int64_t>() == 0;
        if (zero) {
            print_line("[⚠️] Warning: X has zero samples in the total shapes, X shapes: " + pystr(shape) +
                       ". Creating an empty array with shape (1, n_features) for processing..");
            X = np().attr("zeros")(py::make_tuple(1, shape[1]));
        }
        // Every row given is predicted, in order and unscaled: no split here.
        infer_y = self.attr("infer_target_type")(attr_of(pipeline, "vocab_size"), y).cast<std::string>();
        if (truthy(pipeline.attr("_validate_onehot")(y)) && infer_y == "classification") {
            py::object err;
            py::object enc;
            if (guarded([&] { enc = self.attr("to_onehot")(y, num_classes, "y_train"); }, err)) {
                y = enc;
                print_line("[>] One-hot encoded: y_train " + pystr(y.attr("shape")) + ", y_val " +
                           pystr(y.attr("shape")));
            } else {
                print_line("[⚠️] y-onehot encoding fails: " + pystr(err) +
                           ", this might be a regression based type of y samples, passing y values as is without any onehot");
            }
        }
        if (infer_y != "classification") {
            // A continuous target is judged on its held-out part: the regression road
            // predicts the test rows of the split.
            py::tuple split = unpack(self.attr("_prepare_train_val_split")(X, y, "min_val_per_class"_a = 5,
                                                                           "min_frac"_a = 0.1, "max_frac"_a = 0.3),
                                     6);
            X_test = split[1];
            y_test = split[3];
        }
    }
    if (!titles.is_none() && !rules.is_none()) {
        print_line("[🔍] Preparing data for " + std::to_string(py::len(titles)) + " titles with " +
                   std::to_string(py::len(rules)) + " length of rules.");
        py::list texts = roads::title_texts(titles);
        if (X.is_none() || y.is_none()) {
            print_line("[🔄] Creating automatic X samples because X is not provided manually.");
            py::tuple prepared = unpack(pipeline.attr("data_preparation")(texts, label_map), 2);
            dataset = prepared[0];
            X_gen = prepared[1];
            py::tuple built =
                unpack(pipeline.attr("mlp_training_features")(rules, dataset, "label_map"_a = roads::map_copy(label_map)), 4);
            y = built[1];
            X = X_gen;
        } else {
            py::tuple prepared = unpack(pipeline.attr("data_preparation")(texts, label_map), 2);
            dataset = prepared[0];
        }
    }
    y_val = y;
}

void AdvancedRun::transformer_stage() {
    if (infer_y == "classification") {
        if (!dataset.is_none() && !roads::has_items(titles))
            input_ids = np().attr("zeros")(py::make_tuple(0, py::getattr(pipeline, "max_seq_len", py::int_(16))),
                                           "dtype"_a = "int64");
        else if (!dataset.is_none())
            input_ids = roads::title_ids(pipeline, titles);
        else
            input_ids = pipeline.attr("_features_to_sequence")(X);
    } else {
        input_ids = X;
    }
    if (py::len(input_ids) == 0) {
        print_line("[⚠️] input_encoding produced no samples — skipping transformer training/prediction for this call "
                   "and transformer results will be Replaced by MLP or LSTM.");
        no_rows = true;  // this call only: other callers keep the Transformer
    }
    py::object model2 = attr_of(pipeline, "model2");
    if (uses_transformer() && !model2.is_none()) {
        print_line("\n[🔄] Running Transformer forward method (Transformer)");
        py::object kind = py::getattr(model2, "input_kind", py::none());
        const std::string k = PyUnicode_Check(kind.ptr()) ? kind.cast<std::string>() : "";
        const bool as_features = k == "features" || (k.empty() && (given_xy || dataset.is_none()));
        // A run length that is no count is refused by the pass, as it always was.
        std::size_t step = 0;
        py::object step_err;
        const bool step_ok = guarded([&] { step = roads::chunk_length(self); }, step_err);
        // The stock reading of a classification's rows is made run by run; a step known to
        // hand the sequence to a method before the pass (the LSTM's) has it held whole.
        const bool in_runs = step_ok && as_features && infer_y == "classification" && roads::stock_scores(pipeline, model2) &&
                             !truthy(py::getattr(pipeline, "use_lstm", py::bool_(false))) && rows_by_run(X, step);
        roads::SequenceRuns::Scores scores;
        if (in_runs) {
            sequence_rows = X;
            sequence_runs = std::make_shared<roads::SequenceRuns>(
                pipeline, model2.attr("d_model"), py::len(X), step,
                [this](std::size_t start, std::size_t end) { return roads::rows_of(sequence_rows, start, end); });
            scores = sequence_runs->scores(/*with_anisotropy=*/false, static_cast<py::ssize_t>(py::len(X)));
        } else if (as_features) {
            // Row i of the pseudo-sequence is the caller's sample i.
            if (py::hasattr(model2, "d_model"))
                sequence_ids = pipeline.attr("_features_to_sequence")(X, "d_model"_a = model2.attr("d_model"));
            else
                sequence_ids = pipeline.attr("_features_to_sequence")(X);
        } else {
            sequence_ids = pipeline.attr("sequence_encoding")(dataset, "label_map"_a = label_map);
        }
        anisotropy = pipeline.attr("anisotropy_measurement")(X.is_none() ? sequence_ids : X);
        print_line("[⚡] anisotropy rate detected on input: " + pct(anisotropy) + ".");
        // Embedded exactly when the Transformer reads feature rows as pseudo-sequences.
        use_embedded = in_runs || is_pseudo(sequence_ids);
        CME = in_runs ? scores.CME : py::object(model2.attr("CME_Encoder")(sequence_ids));
        py::object err;
        Passed got;
        const bool keep_attention = truthy(return_attention) || !stock_forward.stock(model2);
        const bool ok = guarded(
            [&] {
                if (infer_y == "classification" && py::getattr(model2, "n_features", py::none()).is_none()) {
                    attn_step = roads::chunk_length(self);
                    got = forward_in_runs(model2, sequence_ids, sequence_runs.get(), CME, use_embedded, attn_step, true,
                                          keep_attention);
                } else {
                    py::tuple out = unpack(
                        model2.attr("forward_continuous")(X, "training"_a = false,
                                                          "attn_dropout"_a = model2.attr("attn_dropout_rate"),
                                                          "ffn_dropout"_a = model2.attr("ffn_dropout_rate")),
                        2);
                    got.probs = out[0];
                    got.attention = out[1];
                    got.gave_attention = !out[1].is_none();
                }
            },
            err);
        if (ok) {
            trans_probs = np().attr("asarray")(got.probs, "dtype"_a = "float64");
            attn_weights = got.attention;
            has_attention = got.gave_attention;
        } else {
            print_line("[>] Transformer forward prediction failed due to: " + pystr(err) +
                       ", This may have been caused by different categories of samples length., Skipping Transformer "
                       "Prediction...");
        }
    } else {
        py::object ct = attr_of(pipeline, "confidence_threshold");
        anisotropy = X.is_none() ? ct : pipeline.attr("anisotropy_measurement")(X);
        py::object err;
        if (X.is_none() || !guarded([&] { CME = model2.attr("CME_Encoder")(X); }, err)) CME = ct;
    }
}

}  // namespace cim::advanced
