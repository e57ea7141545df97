// Model signals of a decision: the LSTM record condensed, the text's TF-IDF geometry, the
// words under the attention peaks, and the confidence notes.
#include <string>
#include <vector>

#include "prediction/explainer/explainer.hpp"
#include "prediction/explainer/explainer_kernels.hpp"

namespace cim::explain {
namespace {

// Python indexing with -1 picks the final entry, so a series [0.2, 0.7] is reduced to 0.7; an
// empty list raises IndexError instead of giving a default.
double last_of(py::handle record, const char *key) { return as_double(item(record, key)[py::int_(-1)]); }

// Condenses the LSTM record into the flat dict that generate_explanation reads under "lstm". Each
// series is cut down to its last entry, while "overall" is already a single number and is read
// directly. The output keys are looked up by name in the text builder, so renaming one here means
// renaming it there.
py::dict lstm_explanation(py::object self, py::object lstm_result) {
    check_exact_builtin(lstm_result, "dict", "lstm_result");
    const double mc = last_of(lstm_result, "mc_confidence");
    const double gu = last_of(lstm_result, "gate_uncertainty");
    const double overall = as_double(item(lstm_result, "overall"));
    const double low = last_of(lstm_result, "interval_low");
    const double high = last_of(lstm_result, "interval_high");
    const double sd = last_of(lstm_result, "mc_std");
    // Label shares are optional. When they are absent or empty, the label stays None and the
    // probability 0.0, and the text builder then leaves out its strongest-signal line.
    py::object lc = get_or(lstm_result, "label_confidence", py::none());
    py::object dominant_label = py::none();
    py::object dominant_prob = py::float_(0.0);
    if (truthy(lc)) {
        // The first label of the largest share wins ties, as max() over the keys does.
        py::object best_value;
        bool first = true;
        for (py::handle label : lc) {
            py::object v = lc.attr("get")(label);
            // The flag must be tested first: best_value holds no object until the first pass
            // assigns it, so the short circuit keeps it out of the comparison.
            if (first || py_gt(v, best_value)) {
                best_value = v;
                // The loop only lends the label, so a reference of our own is taken to keep it
                // valid after the iterator moves on.
                dominant_label = py::reinterpret_borrow<py::object>(label);
                first = false;
            }
        }
        dominant_prob = lc[dominant_label];
    }
    py::dict out;
    out["mc_confidence"] = py::float_(mc);
    // Stability is the complement of uncertainty: 0.35 becomes 0.65, which generate_explanation
    // counts as stable because it lies above its 0.6 limit.
    out["gate_stability"] = py::float_(1.0 - gu);
    out["gate_uncertainty"] = py::float_(gu);
    out["overall"] = py::float_(overall);
    out["interval"] = py::make_tuple(low, high);
    out["mc_std"] = py::float_(sd);
    out["dominant_label"] = dominant_label;
    out["dominant_prob"] = dominant_prob;
    out["label_confidence"] = lc;
    return out;
}

// Measures one text as a dense TF-IDF row: spread, energy, the CME value and up to three feature
// names. Both return paths fill the same four keys, because generate_explanation reads them all
// without checking whether the vectorizer was fitted.
py::dict geometric_features(py::object self, py::object text) {
    py::object tfidf = pipeline_of(self).attr("tfidf");
    // A pipeline trained on hashed rows never fits its TF-IDF: a text then has no TF-IDF
    // geometry to report, which is no failure of the explanation.
    if (tfidf.is_none() || !py::hasattr(tfidf, "vocabulary_")) {
        py::dict out;
        out["anisotropy"] = py::float_(0.0);
        out["CME"] = py::float_(0.0);
        out["dominant_features"] = py::list();
        out["feature_energy"] = py::float_(0.0);
        return out;
    }
    // The vectorizer expects a collection of documents, so the single text is wrapped in a list;
    // the result is a matrix with one row.
    py::list one;
    one.append(text);
    // The dense form matters: the zeros of words not in the text take part in the mean and the
    // standard deviation.
    py::object X = tfidf.attr("transform")(one).attr("toarray")();
    darr row = array_arg(X, "tfidf row");
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(row.size());
    const std::ptrdiff_t width = row.ndim() == 2 ? static_cast<std::ptrdiff_t>(row.shape(1)) : n;
    MeanStd ms{0.0, 0.0};
    double energy = 0.0;
    std::vector<std::ptrdiff_t> known;
    {
        // The interpreter lock may be released in this block, so it may touch only raw doubles and
        // C++ locals. The Python objects that own the buffer are created before it and outlive it;
        // Python calls resume after the closing brace.
        MaybeRelease nogil;
        const double *p = row.data();
        ms = mean_std(p, n);
        // The energy is the sum of squares, so a row [0.6, 0.8] gives 0.36 + 0.64 = 1.0.
        for (std::ptrdiff_t i = 0; i < n; ++i) energy += p[i] * p[i];
        // Takes the first three non-zero columns in vocabulary order, not by weight: [0, 0.2, 0,
        // 0.9, 0.1, 0.8] yields columns 1, 3 and 4. The width bound keeps each index a valid
        // feature column.
        for (std::ptrdiff_t j = 0; j < width && known.size() < 3; ++j)
            if (p[j] > 0.0) known.push_back(j);
    }
    // A text with no known words gives an all-zero row with mean and deviation 0; the small term
    // turns 0/0 into 0.
    const double anisotropy = ms.std / (ms.mean + 1e-8);
    const double cme = as_double(self.attr("CME_Encoder")(X));
    py::object names = tfidf.attr("get_feature_names_out")();
    py::list dominant;
    for (std::ptrdiff_t j : known) dominant.append(py::str(names[py::int_(j)]));
    py::dict out;
    out["anisotropy"] = py::float_(anisotropy);
    out["CME"] = py::float_(cme);
    out["dominant_features"] = dominant;
    out["feature_energy"] = py::float_(energy);
    return out;
}

// Accepts any iterable and returns at most three items in order; shorter or empty input simply
// gives a shorter list.
py::list first_words(py::object words) {
    py::list out;
    py::list all(words);
    for (py::size_t i = 0; i < all.size() && i < 3; ++i) out.append(all[i]);
    return out;
}

// Turns attention weights into up to three words, strongest first, by treating a weight's position
// as a word index in the lowercased, whitespace-split text. If no position maps to a word, the
// opening words are used instead.
py::list attention_focus(py::object self, py::object attn_weights, py::object text) {
    // The length is tested rather than the truth value, since a NumPy array with several elements
    // raises when used as a condition. This path keeps the original case, unlike the fallback at
    // the end, which returns lowercased words.
    if (attn_weights.is_none() || py::len(attn_weights) == 0) return first_words(text.attr("split")());
    py::list words(text.attr("lower")().attr("split")());
    py::module_ np = numpy();
    py::object a = np.attr("asarray")(attn_weights[py::int_(0)]);
    const long nd = a.attr("ndim").cast<long>();
    py::object attn = a;
    if (nd >= 2) {
        // One weight per key position: average heads and query positions away.
        py::tuple axes(nd - 1);
        // Every axis but the last is listed: shape (4, 16, 16) gives axes (0, 1) and leaves 16
        // averages.
        for (long i = 0; i < nd - 1; ++i) axes[i] = py::int_(i);
        attn = a.attr("mean")(py::arg("axis") = axes);
    }
    if (attn.attr("ndim").cast<long>() > 1) attn = attn.attr("flatten")();
    py::object order = np.attr("argsort")(attn);
    // Equivalent to [-3:][::-1], with the extreme values standing for open ends. argsort is
    // ascending, so weights [0.1, 0.5, 0.2, 0.9] sort to [0, 2, 1, 3], the tail is [2, 1, 3], and
    // reversing gives [3, 1, 2].
    py::object top = order[py::slice(-3, PY_SSIZE_T_MAX, 1)][py::slice(PY_SSIZE_T_MAX, PY_SSIZE_T_MIN, -1)];
    py::list kept;
    const auto n = static_cast<long long>(words.size());
    for (py::handle idx : top) {
        py::object v = py::reinterpret_borrow<py::object>(idx);
        // NumPy integers are not Python ints and would fail the check below, so they are unwrapped
        // first. bool is excluded separately because it is a subclass of int.
        if (py::hasattr(v, "item")) v = v.attr("item")();
        if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) continue;
        const long long i = v.cast<long long>();
        // The weights can cover more positions than the text has words. With five words, positions
        // 7, 1, 4 keep only words 1 and 4, still in order of strength.
        if (i >= 0 && i < n) kept.append(words[static_cast<py::size_t>(i)]);
    }
    if (kept.size() > 0) return kept;
    return first_words(words);
}

// Builds one note per line. The limits are strict, so a confidence of exactly 0.8 or 0.5, or
// anything between, adds no note, while 0.85 is shown as 85.0%. The agreement test adds a line
// either way, so the result is never empty.
std::string confidence_note(py::handle details) {
    std::vector<std::string> notes;
    py::object c = item(item(details, "mlp"), "confidence");
    if (py_gt(c, 0.8))
        notes.push_back("✅ MLP is very confident (" + pyformat(c, ".1%") + ") due to strong geometric patterns");
    else if (py_lt(c, 0.5))
        notes.push_back("🤔 MLP is uncertain (" + pyformat(c, ".1%") + ") due to ambiguous geometric patterns");
    py::object t = item(item(details, "transformer"), "confidence");
    if (py_gt(t, 0.8))
        notes.push_back("✅ Transformer is confident (" + pyformat(t, ".1%") + ") with focused attention");
    else if (py_lt(t, 0.5))
        notes.push_back("🤔 Transformer is uncertain with uncertainty up to: (" + pyformat(t, ".1%") +
                        "), due to scattered attention");
    if (truthy(item(details, "agreement")))
        notes.push_back("[✅] Both Models agree, reinforcing confidence");
    else
        notes.push_back("[⚠️] Both Models disagree, reducing overall confidence");
    // A decision without attention weights has no quality to speak of.
    py::object q = get_or(details, "attention_quality", py::int_(0));
    // A stored None skips the quality note, whereas a missing key reads as 0 and gives the
    // low-quality note with 0.0%.
    if (!q.is_none()) {
        if (py_gt(q, 0.7))
            notes.push_back("[✅] High attention quality: (" + pyformat(q, ".1%") + ") indicates clear consistent patterns!");
        else if (py_lt(q, 0.3))
            notes.push_back("[-] Low Attention Quality: (" + pyformat(q, ".1%") +
                            ") Indicates inconsistent and ambiguous patterns on seen data!");
    }
    std::string out;
    for (std::size_t i = 0; i < notes.size(); ++i) out += (i ? "\n" : "") + notes[i];
    return out;
}

py::str explain_confidence(py::object self, py::object details) { return py::str(confidence_note(details)); }

}  // namespace

// The argument names given in these registrations are part of the Python interface, since callers
// may pass them as keywords. The call guard lives for the whole of each call.
void def_lstm_explanation(ExplainerClass &cls) {
    cls.def("_get_lstm_explanation", &lstm_explanation, py::arg("lstm_result"),
            cim::doc("_get_lstm_explanation(self, lstm_result)"), py::call_guard<cim::NativeRoad>());
}

void def_focus_and_geometry(ExplainerClass &cls) {
    cls.def("_get_attention_focus", &attention_focus, py::arg("attn_weights"), py::arg("text"),
            cim::doc("_get_attention_focus(self, attn_weights, text)"), py::call_guard<cim::NativeRoad>());
    cls.def("_get_geometric_features", &geometric_features, py::arg("text"),
            cim::doc("_get_geometric_features(self, text)"), py::call_guard<cim::NativeRoad>());
}

void def_confidence_notes(ExplainerClass &cls) {
    cls.def("explain_confidence", &explain_confidence, py::arg("details"), cim::doc("explain_confidence(self, details)"),
            py::call_guard<cim::NativeRoad>());
}

}  // namespace cim::explain
