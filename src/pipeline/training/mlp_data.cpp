// Texts and labelled rows into MLP features and class indices: the shared hashing
// vectoriser, rule labelling with a nearest-centroid fallback, label maps, zero-row repair
// and the TF-IDF fit. Texts become MLP features only through the one hashing vectoriser,
// so training and prediction always see the same feature space.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/digest.hpp"
#include "core/pairs.hpp"
#include "core/pyutil.hpp"
#include "core/rules.hpp"
#include "core/texts.hpp"
#include "models/mlp/mlp.hpp"
#include "pipeline/features/features.hpp"
#include "pipeline/features/text_hashing.hpp"
#include "pipeline/training/training.hpp"
#include "pipeline/training/training_kernels.hpp"

namespace cim::training {
namespace {

using rules::compile_rules;
using rules::rule_matches;

using namespace pybind11::literals;

using i64arr = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

bool is_ndarray(py::handle v) { return py::isinstance(v, np().attr("ndarray")); }

bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }

// The vectoriser's settings as the native hasher runs them; false when they (or the
// vectoriser's class) ask for the library's own transform.
bool native_settings(py::handle hv, features::HashSettings &s, bool &lowercase) {
    py::object stock = py::module_::import("sklearn.feature_extraction.text").attr("HashingVectorizer");
    // The type must be the stock class itself, not a subclass, because a subclass may override the
    // transform and the native hasher would then give other rows than the object does.
    if (!py::type::handle_of(hv).is(stock)) return false;
    auto is_str = [](py::handle v, const char *want) { return PyUnicode_Check(v.ptr()) && pystr(v) == want; };
    auto flag = [](py::handle v, bool &out) {
        if (!PyBool_Check(v.ptr())) return false;
        out = v.ptr() == Py_True;
        return true;
    };
    py::object analyzer = hv.attr("analyzer");
    if (is_str(analyzer, "char_wb"))
        s.kind = features::NgramKind::char_wb;
    else if (is_str(analyzer, "char"))
        s.kind = features::NgramKind::chars;
    else
        return false;
    // Each of these options changes how a text is read or cleaned before hashing. The native path
    // does none of that work, so any setting but the plain one sends the texts through the
    // transform.
    if (!is_str(hv.attr("input"), "content") || !hv.attr("preprocessor").is_none() ||
        !hv.attr("tokenizer").is_none() || !hv.attr("strip_accents").is_none())
        return false;
    if (!flag(hv.attr("lowercase"), lowercase) || !flag(hv.attr("binary"), s.binary) ||
        !flag(hv.attr("alternate_sign"), s.alternate_sign) || (s.binary && s.alternate_sign))
        return false;
    py::object norm = hv.attr("norm");
    if (norm.is_none())
        s.norm = features::RowNorm::none;
    else if (is_str(norm, "l2"))
        s.norm = features::RowNorm::l2;
    else if (is_str(norm, "l1"))
        s.norm = features::RowNorm::l1;
    else
        return false;
    if (!hv.attr("dtype").is(np().attr("float64"))) return false;
    py::object width = hv.attr("n_features"), range = hv.attr("ngram_range");
    // The exact integer check turns away booleans and NumPy integers, and a range given as a list
    // is refused too. These cases still work, only through the slower transform.
    if (!PyLong_CheckExact(width.ptr()) || !PyTuple_Check(range.ptr()) || py::len(range) != 2) return false;
    py::object lo = range[py::int_(0)], hi = range[py::int_(1)];
    if (!PyLong_CheckExact(lo.ptr()) || !PyLong_CheckExact(hi.ptr())) return false;
    s.n_features = width.cast<long>();
    s.min_n = lo.cast<long>();
    s.max_n = hi.cast<long>();
    // This guarantees at least one column and a non-empty n-gram range for the hasher. A range of
    // (2, 5) passes; (3, 2), (0, 4) and anything reaching beyond 64 fall back to the transform.
    return s.n_features >= 1 && s.min_n >= 1 && s.min_n <= s.max_n && s.max_n <= 64;
}

// Dense hashed rows of texts: natively for the stock vectoriser with a character analyser
// (each text read once, hashed with the GIL released), else through its own transform.
py::object dense_hash(py::handle self, py::handle texts) {
    py::object hv = hashing_vectorizer(self);
    features::HashSettings s;
    bool lowercase = true;
    if (native_settings(hv, s, lowercase)) {
        struct Text {
            Py_UCS4 *cps;
            Py_ssize_t len;
        };
        // Each entry owns a buffer from PyUnicode_AsUCS4Copy, which has to be given back with
        // PyMem_Free. That call needs the GIL, so release runs only outside the block that drops
        // it.
        std::vector<Text> held;
        auto release = [&] {
            for (auto &t : held) PyMem_Free(t.cps);
            held.clear();
        };
        bool ok = true;
        try {
            for (py::handle t : texts) {
                // One item that is not a string abandons the native path for the whole batch: the
                // copies made so far are freed and the transform takes over. The texts are then
                // walked a second time, so they must be a sequence and not a one-shot iterator.
                if (!PyUnicode_Check(t.ptr())) {
                    ok = false;
                    break;
                }
                py::object read = readable_text(t);
                py::object text = lowercase ? read.attr("lower")() : read;
                Py_UCS4 *cps = PyUnicode_AsUCS4Copy(text.ptr());
                if (!cps) throw py::error_already_set();
                held.push_back({cps, PyUnicode_GET_LENGTH(text.ptr())});
            }
        } catch (...) {
            release();
            throw;
        }
        if (ok) {
            const py::ssize_t n = static_cast<py::ssize_t>(held.size());
            darr out({n, static_cast<py::ssize_t>(s.n_features)});
            double *po = out.mutable_data();
            {
                // The loop below works on the copied code points and the raw output pointer alone.
                // Any use of a Python object inside this scope would need the GIL back first.
                MaybeRelease nogil;
                std::fill(po, po + n * s.n_features, 0.0);
                std::vector<long> touched;
                for (py::ssize_t i = 0; i < n; ++i)
                    features::hash_text_row(held[std::size_t(i)].cps, std::size_t(held[std::size_t(i)].len), s,
                                            po + i * s.n_features, touched);
            }
            release();
            return out;
        }
        release();
    }
    // The vectoriser's own transform reads the texts as every other reader does.
    py::list read;
    for (py::handle t : texts) read.append(readable_text(t));
    return hv.attr("transform")(read).attr("toarray")();
}

// Bare texts labelled by the rules; unmatched texts take their nearest label centroid.
py::list label_texts_by_rules(py::handle self, py::handle rules, py::handle texts, py::handle X_vectors_obj) {
    const double started = rules::clock_seconds();
    auto compiled = compile_rules(rules, true);
    py::object sorted = builtin("sorted");
    const py::ssize_t n = py::len(texts);
    std::vector<py::object> text_list;
    for (py::handle item : texts) text_list.push_back(py::str(item));
    // The result is one flat block with a run of texts for each rule, so rule r on text t sits at
    // r * text count + t. With 100 texts, rule 2 on text 5 is entry 205.
    const std::vector<char> hits = rule_matches(compiled, text_list, false, started);
    py::list labels;
    struct Conflict {
        py::ssize_t pos;
        py::object text, labels;
    };
    std::vector<Conflict> conflicts;
    std::vector<std::int64_t> unmatched;
    std::vector<bool> has_label(static_cast<std::size_t>(n), false);
    py::ssize_t pos = 0;
    for (const py::object &text : text_list) {
        // Collecting labels in a set means that two rules with the same label agree and do not
        // count as a conflict. Distinct labels are sorted and the first is taken, so a text
        // matching both 'sports' and 'finance' becomes 'finance' whatever the order of the rules.
        py::set found;
        for (std::size_t r = 0; r < compiled.size(); ++r)
            if (hits[r * text_list.size() + static_cast<std::size_t>(pos)]) found.add(compiled[r].label);
        py::list ordered = sorted(found);
        if (py::len(ordered) == 0) {
            // The None holds the text's place so that list positions stay equal to text positions.
            // Every such entry is overwritten below, either with the nearest label or with
            // 'unlabeled'.
            labels.append(py::none());
            unmatched.push_back(pos);
        } else {
            labels.append(ordered[0]);
            has_label[static_cast<std::size_t>(pos)] = true;
            if (py::len(ordered) > 1) conflicts.push_back({pos, text, ordered});
        }
        ++pos;
    }
    (void)self;
    if (!conflicts.empty()) {
        print_line("[⚠️] " + std::to_string(conflicts.size()) +
                   " texts matched multiple DISTINCT labels — using first (alphabetical), but check rule overlap:");
        for (std::size_t c = 0; c < conflicts.size() && c < 5; ++c)
            print_line("    '" + pystr(conflicts[c].text) + "' -> " + pystr(conflicts[c].labels));
        if (conflicts.size() > 5) print_line("    ...and " + std::to_string(conflicts.size() - 5) + " more");
    }
    if (!unmatched.empty()) {
        std::vector<std::int64_t> matched;
        for (py::ssize_t i = 0; i < n; ++i)
            if (has_label[static_cast<std::size_t>(i)]) matched.push_back(i);
        // The centroids are built from the texts that the rules did label, so the fallback needs
        // at least one of them. A label that no text matched has no centroid and cannot be
        // assigned here.
        if (!matched.empty()) {
            py::set distinct;
            for (auto i : matched) distinct.add(labels[py::int_(i)]);
            py::list label_set = sorted(distinct);
            py::dict position;
            // A label's place in the sorted label_set is also its centroid row. The same order
            // must hold when the labels are numbered here and when the winning row is turned back
            // into a label below.
            for (std::size_t l = 0; l < py::len(label_set); ++l) position[label_set[l]] = py::int_(l);
            std::vector<std::int64_t> matched_label;
            for (auto i : matched) matched_label.push_back(position[labels[py::int_(i)]].cast<std::int64_t>());
            darr X_vectors = darr::ensure(X_vectors_obj);
            if (!X_vectors) throw py::error_already_set();
            const std::size_t d = X_vectors.ndim() == 2 ? static_cast<std::size_t>(X_vectors.shape(1)) : 0;
            const std::size_t n_labels = static_cast<std::size_t>(py::len(label_set));
            darr centroids({static_cast<py::ssize_t>(n_labels), static_cast<py::ssize_t>(d)});
            label_centroids(X_vectors.data(), d, matched.data(), matched_label.data(), matched.size(), n_labels,
                            centroids.mutable_data());
            // An integer array makes the indexing below pick whole rows, so row u of the
            // similarities belongs to text unmatched[u], not to text u.
            py::array_t<std::int64_t> rows(static_cast<py::ssize_t>(unmatched.size()));
            std::copy(unmatched.begin(), unmatched.end(), rows.mutable_data());
            py::object cosine = py::module_::import("sklearn.metrics.pairwise").attr("cosine_similarity");
            darr sims = darr::ensure(cosine(X_vectors_obj.attr("__getitem__")(rows), centroids));
            if (!sims) throw py::error_already_set();
            std::vector<std::int64_t> best(unmatched.size());
            std::vector<double> conf(unmatched.size());
            row_argmax(sims.data(), unmatched.size(), n_labels, best.data(), conf.data());
            std::size_t low = 0;
            for (std::size_t u = 0; u < unmatched.size(); ++u) {
                labels[py::int_(unmatched[u])] = label_set[py::int_(best[u])];
                // A weak similarity is only counted for the message. The text still gets its
                // nearest label, even at 0.05.
                if (conf[u] < 0.15) ++low;
            }
            print_line("[⚠️] " + std::to_string(unmatched.size()) +
                       " texts had no rule match — assigned via nearest-centroid similarity (" + std::to_string(low) +
                       " below confidence threshold, worth reviewing)");
        } else {
            // Without rules there is nothing that failed to match: the texts are unlabeled, quietly.
            if (!compiled.empty())
                print_line("[❌] No texts matched any rule — cannot bootstrap fallback labeling. Assigning 'unlabeled' "
                           "to all " +
                           std::to_string(unmatched.size()) + " unmatched texts");
            for (auto i : unmatched) labels[py::int_(i)] = py::str("unlabeled");
        }
    }
    return labels;
}

}  // namespace

// Creates the vectoriser on first use and stores it on self, so later calls hash into the same
// columns. dense_hash and mlp_training_features both come through here, which is what keeps their
// features compatible.
py::object hashing_vectorizer(py::handle self) {
    py::object hv = py::getattr(self, "hashing_vectorizer", py::none());
    py::object width = py::getattr(self, "n_hash_dim", py::none());
    if (width.is_none()) width = py::int_(kDefaultHashWidth);
    if (!hv.is_none()) {
        // A width the caller set after the vectoriser was made is honoured: the stock
        // vectoriser is rebuilt at that width with its other settings kept.
        py::object stock = pkg_attr("HashingVectorizer");
        py::object have = py::getattr(hv, "n_features", py::none());
        // An object of another class is returned as it is, since its constructor may not take the
        // same settings. The same holds when the width is not an integer, when the present width
        // cannot be read or when it already matches.
        if (!py::type::handle_of(hv).is(stock) || !PyLong_Check(width.ptr()) || have.is_none() || have.equal(width))
            return hv;
        // If self has 512 columns, a model with 512 inputs and a requested width of 1024, the
        // vectoriser stays at 512, because the model could not take wider rows. With no model the
        // width reads as -1, which matches no vectoriser, and the rebuild goes ahead.
        const long model_width = mlp_input_width(py::getattr(self, "model3", py::none()));
        if (PyLong_Check(have.ptr()) && model_width == have.cast<long>()) return hv;  // a trained model reads it
        py::dict params = hv.attr("get_params")();
        params["n_features"] = width;
        hv = stock(**params);
        py::setattr(self, "hashing_vectorizer", hv);
        return hv;
    }
    // Character n-grams inside word boundaries: they survive typos, other locales and
    // unseen names, where whole words collide or go missing.
    py::object analyzer = py::getattr(self, "hash_analyzer", py::str("char_wb"));
    py::object ngrams = py::getattr(self, "hash_ngram_range", py::make_tuple(2, 5));
    // Without alternating signs, colliding n-grams add up and cannot cancel each other out. The
    // range is turned into a tuple because native_settings accepts nothing else, so a list set by
    // the caller still reaches the native hasher.
    hv = pkg_attr("HashingVectorizer")(py::arg("n_features") = width, py::arg("alternate_sign") = false,
                                       py::arg("norm") = "l2", py::arg("analyzer") = analyzer,
                                       py::arg("ngram_range") = py::tuple(ngrams));
    py::setattr(self, "hashing_vectorizer", hv);
    return hv;
}

// Reads the width from the first layer and answers -1 when there is no model, no layer or no
// integer size. Callers test for >= 0 before adapting features, so -1 means leave the shape alone.
long mlp_input_width(py::handle model) {
    if (model.is_none()) return -1;
    py::object layers = py::getattr(model, "layers", py::none());
    if (layers.is_none() || py::len(layers) == 0) return -1;
    py::object width = py::getattr(layers[py::int_(0)], "input_size", py::none());
    if (width.is_none() || !PyLong_Check(width.ptr())) return -1;
    return width.cast<long>();
}

// An empty map or something other than a dict is ignored, so the names already stored survive.
// set_label_map has no such guard: handed an empty dict, it clears them.
void keep_label_map(py::handle self, py::handle label_map) {
    if (!PyDict_Check(label_map.ptr()) || py::len(label_map) == 0) return;
    set_label_map(self, label_map);
}

// The caller must pass a dict. It is copied because mlp_training_features extends a caller's map
// in place, and a shared object would change label_map without its reverse maps following.
void set_label_map(py::handle self, py::handle label_map) {
    py::object copy = py::reinterpret_steal<py::object>(PyDict_Copy(label_map.ptr()));
    if (!copy) throw py::error_already_set();
    py::setattr(self, "label_map", copy);
    // The maps from class index to name follow: a map that names nothing leaves no names.
    py::object reverse = py::none();
    if (py::len(copy) > 0) {
        py::dict names;
        // Indices should be unique: if two names share one, the name that comes later in the dict
        // wins in the reverse map.
        for (auto item : py::reinterpret_borrow<py::dict>(copy)) names[item.second] = item.first;
        reverse = names;
    }
    py::setattr(self, "reverse_map", reverse);
    // id_to_label is refreshed only where self already keeps it as a dict. It receives its own
    // copy, so editing it leaves reverse_map alone.
    if (PyDict_Check(py::getattr(self, "id_to_label", py::none()).ptr()))
        py::setattr(self, "id_to_label", reverse.is_none() ? py::object(py::dict()) : reverse.attr("copy")());
}

// Works out the dataset's layout from its first element, splits features from labels, and numbers
// the labels. It returns the features, the class index of each row, the number of classes and the
// input width. An empty dataset fails at the first lookup.
py::tuple mlp_training_features(py::handle self, py::handle rules, py::handle dataset_h, py::handle label_map) {
    print_line("\n[🔄] Preparing MLP data from dataset format");
    hashing_vectorizer(self);
    bool rule_less = false;  // raw texts labelled without any rule: every one is 'unlabeled'
    py::object dataset = py::reinterpret_borrow<py::object>(dataset_h);
    py::object first = dataset[py::int_(0)];
    py::object X_mlp, raw_labels;
    int kind = 3;
    // A tuple of two is a (features, label) pair, while a list or array of two or more is a row
    // whose last value is the label. So ('red shoe', 'A') is type 1 and ['red shoe', 'A'] is type
    // 2; everything else is taken as bare text.
    if (PyTuple_Check(first.ptr()) && py::len(first) == 2)
        kind = 1;
    else if ((PyList_Check(first.ptr()) || is_ndarray(first)) && py::len(first) > 1)
        kind = 2;
    py::object X_vectors;
    if (kind == 1) {
        print_line("[=] Dataset Type 1: [(features, label), ...]");
        py::list features, labels;
        for (py::handle item : dataset) {
            py::tuple pair = unpack(item, 2);
            features.append(pair[0]);
            labels.append(pair[1]);
        }
        // Only the first item decides between text and numbers, so a dataset must not mix the two.
        if (is_text(features[0])) {
            print_line("[=] Type 1 features detected as raw text — vectorizing");
            X_mlp = dense_hash(self, features);
        } else {
            X_mlp = np().attr("array")(features);
        }
        raw_labels = np().attr("array")(labels);
    } else if (kind == 2) {
        print_line("[=] Dataset Type 2: [feature1, feature2, ..., label]");
        py::list rows, labels;
        for (py::handle row : dataset) {
            rows.append(row.attr("__getitem__")(py::slice(py::none(), py::int_(-1), py::none())));
            labels.append(row.attr("__getitem__")(-1));
        }
        if (is_text(py::object(rows[0])[py::int_(0)])) {
            print_line("[=] Type 2 features detected as raw text — vectorizing");
            // Several text columns become one text: the row ['red', 'shoe', 'A'] is hashed as 'red
            // shoe' with the label 'A'. Values that are not strings are converted before joining.
            py::list joined;
            py::str blank(" ");
            for (py::handle row : rows) {
                py::list parts;
                for (py::handle v : row) parts.append(py::str(v));
                joined.append(blank.attr("join")(parts));
            }
            X_mlp = dense_hash(self, joined);
        } else {
            X_mlp = np().attr("array")(rows);
        }
        raw_labels = np().attr("array")(labels);
    } else {
        print_line("[=] Dataset type 3: raw texts, auto-labeling via rules (robust mode)");
        // For bare texts the returned features are a copy of the texts themselves. The hashed rows
        // serve only the centroid labelling and the reported width, so the caller still has to
        // vectorise.
        X_mlp = dataset.attr("copy")();
        X_vectors = dense_hash(self, X_mlp);
        raw_labels = np().attr("array")(label_texts_by_rules(self, rules, X_mlp, X_vectors));
        rule_less = rules.is_none() || py::len(rules) == 0;
    }

    // Label map: sorted distinct labels numbered from 0, or the caller's map with unknown labels after it.
    py::tuple uniq = np().attr("unique")(raw_labels, py::arg("return_inverse") = true);
    // tolist turns NumPy scalars into plain Python values, so the keys put into the label map are
    // ordinary strings or numbers.
    py::list distinct = uniq[0].attr("tolist")();
    py::dict label_to_idx;
    if (label_map.is_none()) {
        for (std::size_t i = 0; i < py::len(distinct); ++i) label_to_idx[distinct[i]] = py::int_(i);
    } else {
        if (!PyDict_Check(label_map.ptr()))
            throw py::type_error("label_map must be a dict, got " + pystr(py::type::of(label_map).attr("__name__")));
        // The caller's map is extended in place: the names of the classes numbered here are kept
        // where the caller reads its classes. Callers that must keep their map hand in a copy.
        label_to_idx = py::reinterpret_borrow<py::dict>(label_map);
        py::list unknown;
        for (py::handle l : distinct)
            if (!label_to_idx.contains(l)) unknown.append(l);
        // 'unlabeled' of texts given no rules is expected, not a label the caller forgot.
        const bool only_unlabeled =
            rule_less && py::len(unknown) == 1 && cim::is_text(unknown[0], "unlabeled");
        if (py::len(unknown)) {
            if (!only_unlabeled)
                print_line("[⚠️] mlp_training_features: labels " + pystr(unknown) +
                           " not in label_map — assigning the unknown labels to prevent cascading failure.");
            // New classes start one past the highest index in use, so no existing index is given
            // out twice. With {'a': 0, 'b': 1} and the unknown labels 'c' and 'd', they become 2
            // and 3; an empty map starts at 0.
            py::object next = py::len(label_to_idx) ? builtin("max")(label_to_idx.attr("values")()) + py::int_(1)
                                                    : py::object(py::int_(0));
            for (py::handle l : unknown) {
                label_to_idx[l] = next;
                next = next + py::int_(1);
            }
        }
    }
    // This counts the entries of the map, so classes the caller named but that have no row in this
    // dataset are included.
    const py::ssize_t n_classes = py::len(label_to_idx);
    // Maps a label's position in distinct to its class index. For the labels b, a, b and the map
    // {'b': 0, 'a': 1}, distinct is [a, b], the inverse is 1, 0, 1 and the table is [1, 0], which
    // gives 0, 1, 0.
    std::vector<std::int64_t> table;
    for (py::handle l : distinct) table.push_back(py::int_(label_to_idx[l]).cast<std::int64_t>());
    i64arr inverse = i64arr::ensure(uniq[1].attr("reshape")(-1));
    if (!inverse) throw py::error_already_set();
    const std::size_t n = static_cast<std::size_t>(inverse.size());
    py::array_t<std::int64_t> y_indices(static_cast<py::ssize_t>(n));
    gather_indices(inverse.data(), n, table.data(), y_indices.mutable_data());

    // Classes present exactly once cannot be stratified downstream.
    std::map<std::int64_t, std::int64_t> counts;
    for (std::size_t i = 0; i < n; ++i) ++counts[y_indices.data()[i]];
    py::dict idx_to_label;
    for (auto item : label_to_idx) idx_to_label[item.second] = item.first;
    py::list scarce;
    for (auto &[idx, count] : counts)
        if (count == 1) {
            py::object label = idx_to_label.contains(py::int_(idx)) ? py::object(idx_to_label[py::int_(idx)])
                                                                     : py::object(py::int_(idx));
            scarce.append(py::make_tuple(label, count));
        }
    if (py::len(scarce))
        print_line("[⚠️] mlp_training_features: classes with <2 samples: " + pystr(scarce) +
                   " — these cannot be stratified/validated on downstream. Consider collecting more data for these "
                   "classes, or merging them into a broader bucket.");

    py::ssize_t input_dim;
    if (kind == 3)
        input_dim = shape_of(X_vectors)[1].cast<py::ssize_t>();  // bare texts: the hashing width
    else if (is_ndarray(X_mlp))
        input_dim = ndim_of(X_mlp) >= 2 ? shape_of(X_mlp)[1].cast<py::ssize_t>() : 1;
    else
        input_dim = py::len(X_mlp) ? py::len(X_mlp[py::int_(0)]) : 0;

    print_line("\n✅ MLP data ready:");
    print_line("[=] X shape: " + (is_ndarray(X_mlp) ? pystr(X_mlp.attr("shape")) : std::to_string(py::len(X_mlp))));
    print_line("[=] input_dim: " + std::to_string(input_dim));
    print_line("[=] y shape: " + pystr(y_indices.attr("shape")) + " (label-encoded, " + std::to_string(n_classes) +
               " classes)");
    print_line("[=] Classes: " + pystr(label_to_idx));
    return py::make_tuple(X_mlp, y_indices, n_classes, input_dim);
}

// Chains the preparation steps through self's own attributes, so a replacement on the Python side
// takes effect. The input width is read from the final matrix, because vectorising and shape
// adaptation can both change the one reported by the first step.
py::tuple feature_generation(py::handle self, py::handle rules, py::handle dataset) {
    py::tuple got = unpack(self.attr("mlp_training_features")(rules, dataset), 4);
    py::object X_raw = got[0], y = got[1], n_classes = got[2];
    // The vocabulary never shrinks below the rows of a Transformer's token embedding: ids the
    // Transformer was built for stay valid.
    py::object model2 = py::getattr(self, "model2", py::none());
    py::object embedding = model2.is_none() ? py::object(py::none()) : py::getattr(model2, "token_embedding", py::none());
    const long embedded_rows = embedding.is_none() || !py::hasattr(embedding, "shape") || ndim_of(embedding) < 1
                                   ? 0
                                   : shape_of(embedding)[0].cast<long>();
    self.attr("initialize_fitting")(X_raw);
    // This must follow initialize_fitting, which overwrites vocab_size with the size of the new
    // vocabulary. With 5000 embedding rows and 3200 fitted terms, vocab_size ends at 5000.
    if (embedded_rows > 0 && py::cast<long>(self.attr("vocab_size")) < embedded_rows)
        py::setattr(self, "vocab_size", py::int_(embedded_rows));
    py::object X = unpack(self.attr("data_preparation")(X_raw), 2)[1];
    const long width = mlp_input_width(py::getattr(self, "model3", py::none()));
    if (width >= 0) X = self.attr("shape_adaptation")(X, width);
    py::object input_dim = shape_of(X)[1];
    return py::make_tuple(X, y, input_dim, n_classes);
}

py::list auto_generate_labels_from_texts(py::handle self, py::handle rules, py::handle texts) {
    py::list result;
    const double started = rules::clock_seconds();
    // Titles are lowered, so a rule is matched without regard to case: a rule written with
    // capitals (as titles are spelled) would otherwise never match anything.
    auto compiled = compile_rules(rules, true);  // a refused rule leaves `rules` as it was
    std::vector<py::object> lowered;
    for (py::handle text : texts) lowered.push_back(text.attr("lower")());
    const std::vector<char> hits = rule_matches(compiled, lowered, true, started);  // the first matching rule labels
    py::setattr(self, "rules", rules);
    for (std::size_t t = 0; t < lowered.size(); ++t) {
        // Texts that match no rule become 'other'. The scan stops at the first hit, so here the
        // order of the rules decides, unlike label_texts_by_rules, which takes the alphabetically
        // first label.
        py::object label = py::str("other");
        for (std::size_t r = 0; r < compiled.size(); ++r)
            if (hits[r * lowered.size() + t]) {
                label = compiled[r].label;
                break;
            }
        result.append(label);
    }
    print_line("\n[📊] Auto-generated label distribution:");
    py::object counts = py::module_::import("collections").attr("Counter")(result);
    // An empty input gives a total of 0, but the counter is then empty as well and the division
    // below is never reached.
    const double total = static_cast<double>(py::len(texts));
    for (py::handle label : builtin("sorted")(counts)) {
        py::object count = counts[label];
        py::float_ share(count.cast<double>() / total * 100.0);
        print_line("   " + pystr(label) + ": " + pystr(count) + " (" + pyformat(share, ".1f") + "%)");
    }
    return result;
}

py::list record_titles(py::handle records) {
    py::list out;
    for (py::handle r : records) out.append(is_labelled_pair(r) ? title_of(r) : py::object(py::str(r)));
    return out;
}

// Returns the sample list and its feature matrix with matching rows: entry i of raw belongs to row
// i. The last two arguments are accepted but not used.
py::tuple data_preparation(py::handle self, py::handle titles, py::handle, py::handle) {
    // A labelled pair keeps its place in the sample list, but only its title is featurised:
    // the label is not part of what a title says at prediction time.
    py::list raw, texts;
    for (py::handle t : titles) {
        if (is_labelled_pair(t)) {
            raw.append(py::tuple(py::reinterpret_borrow<py::object>(t)));
            texts.append(readable_text(py::reinterpret_borrow<py::object>(t)[py::int_(0)]));
        } else {
            py::object text = readable_text(py::str(t));
            raw.append(text);
            texts.append(text);
        }
    }
    py::object X_raw = dense_hash(self, texts);
    // The texts go along because zero rows are repaired by position, each from the text with the
    // same index.
    X_raw = self.attr("_refit_sparse_data")(X_raw, texts);
    return py::make_tuple(raw, X_raw);
}

py::object refit_sparse_data(py::handle, py::handle X_features, py::handle texts_h, py::handle threshold) {
    // An array that is already float32 is not copied by asarray, so the fills below are written
    // into the caller's own data. Other types are converted into a new array first.
    py::object X = np().attr("asarray")(X_features, py::arg("dtype") = np().attr("float32"));
    if (ndim_of(X) == 1) X = X.attr("reshape")(1, -1);
    const py::ssize_t n = shape_of(X)[0].cast<py::ssize_t>();
    // Returning here also protects the steps below: NumPy cannot infer the -1 dimension for zero
    // rows, and the ratio would divide by zero.
    if (n == 0) return X;  // nothing to repair
    using f32 = py::array_t<float, py::array::c_style | py::array::forcecast>;
    f32 flat = f32::ensure(X.attr("reshape")(n, -1));
    if (!flat) throw py::error_already_set();
    py::object texts = py::reinterpret_borrow<py::object>(texts_h);
    // Only a row whose text has words the hashing lost is refilled: a text without a word has
    // nothing to be found, and keeps its zero row rather than values made up for it.
    std::vector<std::int64_t> zeros;
    for (auto i : zero_rows(flat.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(flat.shape(1))))
        if (!features::wordless(texts[py::int_(i)])) zeros.push_back(i);
    if (zeros.empty()) return X;
    const double ratio = static_cast<double>(zeros.size()) / static_cast<double>(n);
    // Each such row is filled from its own text, so a text's features never depend on its
    // batch; the threshold only decides whether the repair is reported.
    const bool report = ratio > as_double(threshold);
    if (report)
        print_line("[!] " + std::to_string(zeros.size()) + " zero rows (" + pyformat(py::float_(ratio), ".0%") +
                   "), refitting on current batch");
    py::object row_shape = shape_of(X)[py::slice(1, std::nullopt, std::nullopt)];
    for (auto i : zeros) {
        py::object text = texts[py::int_(i)];
        if (!PyUnicode_Check(text.ptr())) text = py::str(text);
        const std::string utf8 = utf8_text(text);
        // The MD5 digest of the text, read as a base-16 number, seeds the generator. The same text
        // therefore gets the same fill in another batch or another process, which Python's own
        // string hash would not ensure. The lower bound of 0.01 keeps the filled row from being
        // zero again.
        py::object checksum = builtin("int")(py::str(digest::md5_hex(utf8.data(), utf8.size())), 16);
        py::object fill = default_rng(checksum).attr("uniform")(0.01, 0.1, row_shape);
        X.attr("__setitem__")(py::int_(i), fill);
        if (report) print_line("[!] Row " + std::to_string(i) + " still zero after refit, checksum fallback applied");
    }
    return X;
}

// Only the fitted state is wanted, so the matrix from fit_transform is dropped. The feature names
// exist only after the fit, which fixes the order of these two steps.
void initialize_fitting(py::handle self, py::handle text) {
    py::object tfidf = self.attr("tfidf");
    tfidf.attr("fit_transform")(text);
    py::setattr(self, "vocab_size", py::int_(py::len(tfidf.attr("get_feature_names_out")())));
}

// Takes one text, a sequence of texts or ready features. Texts pass through the same preparation
// as in training and are fitted to the model's width; features go to the model unchanged. The
// check for an untrained model runs first, before any text is hashed.
py::object mlp_predict(py::handle self, py::handle X_h) {
    py::object X = py::reinterpret_borrow<py::object>(X_h);
    py::object model = self.attr("model3");
    mlp::refuse_untrained(model);
    const bool single = is_text(X);
    if (single || is_text(X[py::int_(0)])) {
        // A lone string is wrapped in a tuple, since iterating over it directly would treat each
        // character as a separate text.
        py::object texts = single ? py::object(py::make_tuple(X)) : X;
        X = unpack(self.attr("data_preparation")(texts), 2)[1];
        const long width = mlp_input_width(model);
        if (width >= 0) X = self.attr("shape_adaptation")(X, width);
    }
    return model.attr("prediction")(X);
}

}  // namespace cim::training
