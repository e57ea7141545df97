/*
 * Conversions between Python objects and the plain kernels, shared by the prediction roads: titles
 * become texts and token ids, label maps become lookups by class index, and probability rows
 * become top lists and bars. Arguments are checked before the kernels see raw pointers, and bad
 * input is reported as a Python exception. Class names travel from reverse_of, which inverts the
 * label map, to label_of and top_list, which read the inverted map and put an "unknown_" name in
 * place of a missing index. Nothing is remembered between calls, and encode_onehot also hands a
 * class count back through its reference argument.
 */
#include "core/pylock.hpp"
#include "core/pyutil.hpp"
#include "pipeline/features/features.hpp"
#include "prediction/ensemble/ensemble.hpp"
#include "prediction/roads/best_rows.hpp"
#include "prediction/roads/roads.hpp"
#include "prediction/roads/roads_kernels.hpp"

namespace cim::roads {

std::size_t chunk_length(py::handle manager) {
    constexpr std::size_t kDefault = 64;  // a pass over 64 titles holds about 15 MB
    py::object v = py::getattr(manager, "_road_chunk_length", py::none());
    if (v.is_none()) return kDefault;
    // A Python bool is a subclass of int, so True would pass the int check alone and be read as a
    // run length of 1.
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) raise_arg_type("_road_chunk_length", "int", v);
    const std::int64_t n = as_index(v);
    // Tested while the value is still signed: after the cast to std::size_t, -1 would be an
    // enormous length.
    if (n < 1) throw py::value_error("_road_chunk_length must be at least 1, got " + std::to_string(n));
    return static_cast<std::size_t>(n);
}

py::object title_text(py::handle title) {
    // Only a real tuple is opened; a list such as ["text", "label"] comes back whole. An empty
    // tuple raises IndexError.
    if (PyTuple_Check(title.ptr())) return py::reinterpret_borrow<py::object>(title)[py::int_(0)];
    return py::reinterpret_borrow<py::object>(title);
}

py::list title_texts(py::handle titles) {
    py::list out;
    for (py::handle t : titles) out.append(title_text(t));
    return out;
}

bool no_word(py::handle title) { return features::wordless(title_text(title)); }

bool all_without_words(py::handle titles) {
    // Other iterables answer false without being walked, so a generator is not used up and a bare
    // string is not read letter by letter. An empty list must answer false here, since the loop
    // below would find no word in it and return true.
    if (titles.is_none() || (!PyList_Check(titles.ptr()) && !PyTuple_Check(titles.ptr())) || py::len(titles) == 0)
        return false;
    for (py::handle t : titles)
        if (!no_word(t)) return false;
    return true;
}

py::object label_of(py::handle reverse_map, py::handle idx) {
    py::object key = py::reinterpret_borrow<py::object>(idx);
    // NumPy integer scalars are not Python ints, so they are converted first; the lookup and the
    // "unknown_" text then use the same plain key.
    if (!PyLong_Check(key.ptr()) && py::isinstance(key, numpy().attr("integer"))) key = py::int_(key);
    if (reverse_map.contains(key)) return py::reinterpret_borrow<py::object>(reverse_map)[key];
    return py::str("unknown_" + pystr(key));
}

py::object map_copy(py::handle label_map) {
    // Anything but a dict is handed back as the same object, so writes to it still reach the
    // caller. The copy of a dict is shallow.
    if (!PyDict_Check(label_map.ptr())) return py::reinterpret_borrow<py::object>(label_map);
    py::object copy = py::reinterpret_steal<py::object>(PyDict_Copy(label_map.ptr()));
    if (!copy) throw py::error_already_set();
    return copy;
}

py::dict reverse_of(py::handle label_map) {
    py::dict out;
    for (py::handle kv : label_map.attr("items")()) {
        py::tuple pair = unpack(kv, 2);
        // Labels sharing an index overwrite each other and the last one wins: {"a": 0, "b": 0}
        // gives {0: "b"}.
        out[pair[1]] = pair[0];
    }
    return out;
}

bool has_items(py::handle titles) { return !titles.is_none() && py::len(titles) > 0; }

darr as_matrix(py::handle v, const char *what) {
    if (v.is_none()) throw py::value_error(std::string(what) + " is None");
    darr a = darr::ensure(v);
    if (!a) throw py::error_already_set();
    if (a.ndim() == 1) a = darr(a.attr("reshape")(1, -1));
    // After this check shape(0) and shape(1) both exist, which argmax_rows relies on. A scalar, of
    // rank 0, is refused as well.
    if (a.ndim() != 2)
        throw py::value_error(std::string(what) + " must be a (samples, classes) matrix, got " +
                              std::to_string(a.ndim()) + " dimensions");
    return a;
}

py::array_t<std::int64_t> argmax_rows(const darr &m) {
    const auto rows = static_cast<std::size_t>(m.shape(0)), cols = static_cast<std::size_t>(m.shape(1));
    // The kernel answers 0 for an empty row, which would pass for a real class, so rows without
    // columns raise as NumPy does. A 0 x 0 matrix passes and gives an empty array.
    if (cols == 0 && rows > 0) throw py::value_error("attempt to get argmax of an empty sequence");
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(rows));
    roads::argmax_rows(m.data(), rows, cols, out.mutable_data());
    return out;
}

bool needs_onehot(py::handle self, py::handle pipeline, py::handle y) {
    // The target type is inferred only once the pipeline has asked for encoding.
    if (!truthy(pipeline.attr("_validate_onehot")(y))) return false;
    py::object kind = self.attr("infer_target_type")(attr_of(pipeline, "vocab_size"), y);
    return PyUnicode_Check(kind.ptr()) && kind.cast<std::string>() == "classification";
}

py::object encode_onehot(py::handle y, py::handle label_map, py::object &num_classes) {
    py::int_ n_labels(py::len(label_map));
    // The caller's count changes even when y is then returned unencoded.
    if (!num_classes.equal(n_labels)) num_classes = n_labels;
    py::object np = numpy();
    py::object largest = np.attr("max")(y);
    // The count must be strictly above the largest label: 3 classes allow labels up to 2, and a 3
    // takes the warning path. A failed comparison gives -1, which must be told apart from a plain
    // false.
    const int above = PyObject_RichCompareBool(num_classes.ptr(), largest.ptr(), Py_GT);
    if (above < 0) throw py::error_already_set();
    if (!above) {
        print_line("[⚠️] Warning: Y onehot encoding fails, Returning y samples as is, This may cause Exploding "
                   "Gradient in MLP Training!");
        return py::reinterpret_borrow<py::object>(y);
    }
    py::object ids = np.attr("asarray")(y).attr("astype")(np.attr("int64"));
    // Each label picks its row of the identity matrix: with 3 classes, [2, 0] becomes [[0, 0, 1],
    // [1, 0, 0]]. Index arrays must hold integers, hence the cast above.
    return np.attr("eye")(num_classes)[ids];
}

py::list top_list(py::handle row, py::handle reverse_map, std::int64_t top_k, bool keep_unknown) {
    darr r = darr::ensure(row);
    if (!r) throw py::error_already_set();
    py::array flat = r.attr("ravel")();
    darr v = darr::ensure(flat);
    py::object rowobj = py::reinterpret_borrow<py::object>(row);
    py::list out;
    // The cut to top_k comes before unknown indices are skipped, so with top_k 3 and one of those
    // three unknown, the list holds two entries when keep_unknown is false.
    for (std::int64_t idx : top_order(v.data(), static_cast<std::size_t>(v.size()), top_k)) {
        py::int_ key(idx);
        const bool known = reverse_map.contains(key);
        if (!known && !keep_unknown) continue;
        py::dict entry;
        entry["label"] = known ? py::object(py::reinterpret_borrow<py::object>(reverse_map)[key])
                               : py::object(py::str("unknown_" + std::to_string(idx)));
        entry["confidence"] = flat[key];
        out.append(entry);
    }
    return out;
}

std::string bar_of(py::handle confidence) {
    PyObject *scaled = PyNumber_Multiply(confidence.ptr(), py::int_(20).ptr());
    if (!scaled) throw py::error_already_set();
    // int() cuts towards zero: 0.87 gives 17.4 and so 17 blocks, and 0.04 gives none. A NaN
    // confidence raises ValueError here.
    const std::int64_t width = as_index(py::int_(py::reinterpret_steal<py::object>(scaled)));
    std::string bar;
    for (std::int64_t k = 0; k < width; ++k) bar += "█";
    return bar;
}

bool reads_features(py::handle model2) {
    // A model without input_kind, or with one that is not a string, counts as reading token ids.
    py::object kind = py::getattr(model2, "input_kind", py::none());
    return PyUnicode_Check(kind.ptr()) && kind.cast<std::string>() == "features";
}

py::object title_ids(py::handle pipeline, py::handle titles) {
    // Every row gets the same id count, blank and non-text titles included, so rows stack.
    py::object max_len = py::getattr(pipeline, "max_seq_len", py::int_(16));
    py::object vocab = attr_of(pipeline, "vocab");
    py::object np = numpy();
    py::list rows;
    for (py::handle t : titles)
        rows.append(np.attr("asarray")(pipeline.attr("encode")(title_text(t), vocab, max_len),
                                       "dtype"_a = np.attr("int64")));
    // np.stack raises ValueError for an empty list, so titles must hold an item; best_rows tests
    // has_items first.
    return np.attr("stack")(rows);
}

py::object best_rows(py::handle pipeline, py::handle titles, py::handle X) {
    // prediction_batch's own ids: token ids of the titles for a Transformer of token ids, the
    // feature rows themselves otherwise (they identify a sample to the stored answers).
    py::object model2 = attr_of(pipeline, "model2");
    const bool token_ids = !model2.is_none() && !reads_features(model2) && has_items(titles);
    py::object ids = token_ids ? title_ids(pipeline, titles) : py::reinterpret_borrow<py::object>(X);
    py::object rows = pipeline.attr("_batch_prediction_core")(ids, X, "batch_size"_a = py::none(),
                                                              "show_progress"_a = false);
    py::object np = numpy();
    // A one-dimensional answer becomes a single row, so the result can be indexed by sample.
    return np.attr("atleast_2d")(np.attr("asarray")(rows, "dtype"_a = "float64"));
}

bool transformer_weighed_out(py::handle pipeline) {
    py::object ensemble = py::getattr(pipeline, "ensemble", py::none());
    if (ensemble.is_none()) return false;
    double wt = 0, wm = 0, wl = 0;
    // The weight is read only when member_weights_of succeeds; otherwise the starting 0 would look
    // like a Transformer weighed out.
    return ensemble::member_weights_of(ensemble, wt, wm, wl) && wt <= 0;
}

}  // namespace cim::roads
