// The pipeline's word vocabulary, fixed-length token ids, labelled-batch encoding and the
// one place that decides the class count.
#include <pybind11/numpy.h>

#include <string>
#include <vector>

#include "core/pyutil.hpp"
#include "core/texts.hpp"
#include "pipeline/features/features.hpp"

namespace cim::features {
namespace {

// The learned vocabulary turns titles into integer ids, and labelled batches into ids plus one-hot
// targets. text_encoder grows self.vocab in place; encode only reads the vocabulary it is given,
// so texts should be learned first or their words come out as the unknown id. input_encoding
// checks and filters a batch, asks the pipeline for its class count and for each title's ids, and
// replaces texts, intents and reverse_map on self. get_num_classes settles the target width from
// the models first, then from the other sources. wordless is the shared test for titles that hold
// nothing to learn or encode.
py::object attr_or(py::handle obj, const char *name, py::object fallback) {
    return py::getattr(obj, name, std::move(fallback));
}

bool is_text(py::handle x) { return PyUnicode_Check(x.ptr()); }
// The words of a text as it is read (see core/texts.hpp), so the vocabulary and the ids of a
// title agree with its features.
py::object words_of(py::handle text) { return readable_text(text).attr("lower")().attr("split")(); }

long pad_idx(py::handle self) { return py::cast<long>(attr_or(self, "_PAD_IDX", py::int_(0))); }
long unk_idx(py::handle self) { return py::cast<long>(attr_or(self, "_UNK_IDX", py::int_(1))); }

// Only a tuple is unwrapped to its first item. A list comes back whole, fails is_text() and is
// skipped by text_encoder.
py::object text_of(py::handle item) {
    if (PyTuple_Check(item.ptr())) return py::reinterpret_borrow<py::object>(item)[py::int_(0)];
    return py::reinterpret_borrow<py::object>(item);
}

// With rows = 0 the array is empty but keeps its second axis, so callers can still read the class
// count from its shape.
py::object zeros_f64(py::ssize_t rows, py::ssize_t cols) {
    return numpy().attr("zeros")(py::make_tuple(rows, cols), py::arg("dtype") = "float64");
}

}  // namespace

// An empty string never enters the loop and counts as wordless. Anything that is not a str, None
// included, gives false, so callers test the type separately.
bool wordless(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    // A str stores its characters in 1, 2 or 4 bytes each; kind tells PyUnicode_READ which width
    // to use, so the text is scanned without a copy.
    const int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

py::object no_word_rows(py::ssize_t rows, py::ssize_t classes) {
    // The check must precede the division below. In the throw, the Python error is set first
    // because error_already_set picks up the pending error when it is constructed.
    if (classes <= 0)
        throw py::error_already_set((PyErr_SetString(PyExc_RuntimeError,
                                                     "the pipeline's class count is unknown: no row can answer "
                                                     "a title"),
                                     py::error_already_set()));
    // Two rows over 4 classes give a 2 x 4 array filled with 0.25.
    return numpy().attr("full")(py::make_tuple(rows, classes), 1.0 / double(classes));
}

void text_encoder(py::handle self, py::handle texts) {
    py::object vocab = self.attr("vocab");
    // Special tokens are seeded only into an empty vocabulary, so one that was already filled
    // keeps its ids.
    if (py::len(vocab) == 0) {
        py::dict specials = self.attr("_SPECIAL_TOKENS");
        for (auto kv : specials) vocab[kv.first] = kv.second;
    }
    py::object builtins = cim::builtins_module();
    // Counting on from the largest id, not from the size, avoids reusing an id when there are
    // gaps: ids 0, 1 and 7 continue at 8, where the size would give 3. max() fails on an empty
    // sequence, hence the separate case when there were no special tokens either.
    py::object next_id = py::len(vocab) ? builtins.attr("max")(vocab.attr("values")()) + py::int_(1)
                                        : py::int_(py::len(self.attr("_SPECIAL_TOKENS")));
    for (py::handle item : texts) {
        py::object text = text_of(item);
        if (!is_text(text) || wordless(text)) continue;
        for (py::handle w : words_of(text)) {
            if (vocab.contains(w)) continue;
            vocab[w] = next_id;
            next_id = next_id + py::int_(1);
        }
    }
}

// The list is padded or cut to max_len ids. With red = 2, car = 5, unknown 1, padding 0 and
// max_len 4, the words red, blue, car give [2, 1, 5, 0]; of a longer title only the leading words
// are kept.
py::list encode(py::handle self, py::handle sentence, py::handle vocab, py::handle max_len_in) {
    py::object max_len = py::reinterpret_borrow<py::object>(max_len_in);
    if (max_len.is_none()) max_len = attr_or(self, "max_seq_len", py::int_(16));
    const py::ssize_t L = py::cast<py::ssize_t>(max_len);
    const long pad = pad_idx(self);
    py::list ids;
    if (!is_text(sentence) || wordless(sentence)) {
        for (py::ssize_t i = 0; i < L; ++i) ids.append(pad);
        return ids;
    }
    const long unk = unk_idx(self);
    py::list words = words_of(sentence);
    const bool plain_dict = PyDict_Check(vocab.ptr());
    for (py::handle w : words) {
        if (py::ssize_t(py::len(ids)) >= L) break;
        if (plain_dict) {
            // The lookup returns a borrowed reference, and null both for a missing word and for a
            // failed lookup, so the pending error tells them apart. A missing word is not added,
            // not even to a defaultdict.
            PyObject *v = PyDict_GetItemWithError(vocab.ptr(), w.ptr());
            if (!v && PyErr_Occurred()) throw py::error_already_set();
            ids.append(v ? py::reinterpret_borrow<py::object>(v) : py::object(py::int_(unk)));
        } else {
            ids.append(vocab.attr("get")(w, unk));
        }
    }
    if (py::ssize_t(py::len(words)) > L) {
        py::object head = py::reinterpret_borrow<py::object>(sentence)[py::slice(py::none(), py::int_(40), py::none())];
        print_line("[!] Truncated \"" + pystr(head) + "...\" (" + std::to_string(py::len(words)) + " tokens → " +
                   pystr(max_len) + ")");
    }
    while (py::ssize_t(py::len(ids)) < L) ids.append(pad);
    return ids;
}

// Sources are asked in order of trust: model2, model3, then label_map or mlp_probs, then the
// manager's label map. Once a model has given a count, a differing argument is only reported and
// does not change the result.
py::object get_num_classes(py::handle self, py::handle label_map, py::handle mlp_probs) {
    check_exact_builtin(label_map, "dict", "label_map", /*allow_none=*/true);
    py::object m = py::none();
    py::object model2 = py::getattr(self, "model2", py::none());
    if (!model2.is_none()) m = py::tuple(model2.attr("output").attr("shape"))[1];
    // The test is on the value, not on model2 being absent: a model2 whose second output axis is
    // None also falls through to model3.
    if (m.is_none()) {
        py::object model3 = py::getattr(self, "model3", py::none());
        if (!model3.is_none()) {
            py::object layers = model3.attr("layers");
            if (!layers.is_none() && py::len(layers) >= 1)
                m = py::tuple(layers[py::int_(-1)].attr("b").attr("shape"))[1];
        }
    }
    // A given label_map hides mlp_probs. An empty one still counts as given: with no model the
    // result is 0 and the manager is not asked.
    if (!label_map.is_none()) {
        py::int_ n(py::len(label_map));
        if (m.is_none())
            m = n;
        else if (!n.equal(m))
            print_line("[⚠️] num_classes mismatch: model = " + pystr(m) + " label_map=" + pystr(n) +
                       " — using model output as source of truth");
    } else if (!mlp_probs.is_none()) {
        // A one-axis array is read as a list of rows, so the first row's length is the count;
        // plain numbers there have no length and raise.
        py::object n = py::cast<int>(mlp_probs.attr("ndim")) > 1 ? py::tuple(mlp_probs.attr("shape"))[1]
                                                                 : py::object(py::int_(py::len(mlp_probs[py::int_(0)])));
        if (m.is_none())
            m = n;
        else if (!n.equal(m))
            print_line("[⚠️] num_classes mismatch: model MLP = " + pystr(m) + " mlp_probs=" + pystr(n) +
                       " — using model output as source of truth");
    }
    if (m.is_none()) {
        py::object manager = py::getattr(self, "manager", py::none());
        // The vocabulary size says nothing about classes: 0 is the unknown count callers test for.
        m = truthy(manager) ? py::object(py::int_(py::len(manager.attr("label_map")))) : py::object(py::int_(0));
    }
    // Callers cast the count to a C++ integer, a conversion that refuses Python floats.
    if (PyFloat_Check(m.ptr())) return py::int_(m);
    return m;
}

py::tuple input_encoding(py::handle self, py::handle datasets) {
    // Nothing to encode changes nothing: the learned texts, intents and label map stay.
    auto empty_result = [&]() {
        // An unknown count of 0 becomes one column, so y_true stays two-dimensional with a usable
        // width.
        py::object n = self.attr("_get_num_classes")();
        py::ssize_t cols = truthy(n) ? py::cast<py::ssize_t>(n) : 1;
        return py::make_tuple(py::list(), zeros_f64(0, cols));
    };
    if (datasets.is_none() || py::len(datasets) == 0) {
        print_line("[⚠️] input_encoding: datasets is empty — returning empty input_ids_list and empty y_true. Caller "
                   "must handle this case explicitly rather than passing it downstream to the Transformer.");
        return empty_result();
    }
    // Iterating a str would yield single characters and blame item 0; this names the real mistake.
    if (PyUnicode_Check(datasets.ptr()))
        throw py::type_error("input_encoding expects a list of (title, label) pairs, got one str");
    // Every item is checked before any state moves: a plain title is no (title, label) pair.
    py::list texts, intents;
    py::ssize_t position = 0;
    for (py::handle pair : datasets) {
        if (!(PyTuple_Check(pair.ptr()) || PyList_Check(pair.ptr())) || py::len(pair) != 2)
            throw py::type_error("input_encoding expects (title, label) pairs; item " + std::to_string(position) +
                                 " is " + short_repr(pair));
        texts.append(pair[py::int_(0)]);
        intents.append(pair[py::int_(1)]);
        ++position;
    }
    py::object builtins = cim::builtins_module();
    // Ids follow sorted order, not order of appearance: intents b, a, b give a = 0 and b = 1. The
    // intents must therefore be hashable and comparable with each other. They are taken before
    // titles are filtered, so an intent whose titles are all dropped still counts towards the
    // batch's classes.
    py::list distinct = builtins.attr("sorted")(py::set(intents));
    py::dict intent_to_id;
    for (py::ssize_t i = 0; i < py::ssize_t(py::len(distinct)); ++i) intent_to_id[distinct[i]] = py::int_(i);
    const py::ssize_t b = py::len(intent_to_id);

    py::list kept_texts, kept_intents;
    for (py::ssize_t i = 0; i < py::ssize_t(py::len(texts)); ++i) {
        py::object t = texts[i];
        // The test uses str(t) but the original object is kept. A number as title therefore stays
        // in the batch, and encode() gives it padding ids only.
        if (t.is_none() || wordless(py::str(t))) continue;
        kept_texts.append(t);
        kept_intents.append(intents[i]);
    }
    if (py::len(kept_texts) < py::len(texts))
        print_line("[⚠️] input_encoding: dropped " + std::to_string(py::len(texts) - py::len(kept_texts)) +
                   " entries with empty/None text");
    if (py::len(kept_texts) == 0) {
        print_line("[⚠️] input_encoding: no valid (non-empty) text entries remain after filtering — returning empty "
                   "result");
        return empty_result();
    }

    py::object m_obj = self.attr("_get_num_classes")();
    const py::ssize_t m = py::cast<py::ssize_t>(m_obj);
    py::ssize_t num_classes = m;
    if (m == 0) {
        num_classes = b;  // no model knows the count yet: the batch decides it
    } else if (b > m) {
        print_line("[⚠️] input_encoding: batch has " + std::to_string(b) + " classes but model only supports " +
                   std::to_string(m) + " — expanding num_classes to " + std::to_string(b));
        num_classes = b;
    } else if (b < m) {
        print_line("[=] input_encoding: batch has " + std::to_string(b) + "/" + std::to_string(m) +
                   " classes — using full model class count");
    }
    // The learned label map numbers the classes whatever the batch holds, so a batch never
    // renumbers them. Intents the map lacks each get an index of their own past its largest
    // one, so distinct classes never share a target column.
    py::object label_map = py::getattr(self, "label_map", py::none());
    if (PyDict_Check(label_map.ptr()) && truthy(label_map)) {
        // With a label map {a: 0, c: 5} and a batch of a and b, a stays 0 and b gets 6. The new
        // index lives only in this batch's result: self.label_map is not extended.
        py::object next = builtins.attr("max")(label_map.attr("values")()) + py::int_(1);
        py::dict rebuilt;
        for (auto kv : intent_to_id) {
            if (label_map.contains(kv.first)) {
                rebuilt[kv.first] = label_map[kv.first];
            } else {
                rebuilt[kv.first] = next;
                print_line("[⚠️] Unknown intent \"" + pystr(kv.first) + "\" not in label_map — assigned index " +
                           pystr(next));
                next = next + py::int_(1);
            }
        }
        intent_to_id = rebuilt;
    }
    std::vector<long> labels;
    long max_label = 0;
    for (py::handle intent : kept_intents) {
        labels.push_back(py::cast<long>(intent_to_id[intent]));
        max_label = labels.size() == 1 ? labels.back() : std::max(max_label, labels.back());
    }
    // Indices from the label map can exceed the number of classes counted so far. In the case of b
    // = 6 with a 6-class model, the width grows to 7 so that column 6 exists.
    if (max_label >= num_classes) {
        print_line("[⚠️] Max label index " + std::to_string(max_label) + " >= num_classes " +
                   std::to_string(num_classes) + " — expanding num_classes to " + std::to_string(max_label + 1));
        num_classes = max_label + 1;
    }
    // The reverse map covers this batch's intents, including those whose titles were dropped, and
    // replaces the previous one. Attributes of self are first assigned after it is built, so an
    // error in the checks above leaves the earlier texts and intents in place.
    py::dict reverse_map;
    for (auto kv : intent_to_id) reverse_map[kv.second] = kv.first;
    self.attr("texts") = kept_texts;
    self.attr("intents") = kept_intents;
    self.attr("reverse_map") = reverse_map;

    py::array_t<double> y_true({py::ssize_t(labels.size()), num_classes});
    double *y = y_true.mutable_data();
    // A new array_t holds uninitialised memory, so it must be zeroed before single cells are set.
    std::fill(y, y + y_true.size(), 0.0);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const long l = labels[i];
        // Too large an index was covered by the widening above, so this guards against negative
        // ones from the label map, which would write outside the row. Sample 2 with label 1 and 4
        // classes sets cell 2 * 4 + 1 = 9.
        if (l >= 0 && l < num_classes)
            y[i * std::size_t(num_classes) + std::size_t(l)] = 1.0;
        else
            print_line("[⚠️] Label " + std::to_string(l) + " out of range for num_classes=" +
                       std::to_string(num_classes) + " at sample " + std::to_string(i) + " (intent=\"" +
                       pystr(kept_intents[i]) + "\") — row left as zeros");
    }
    py::list input_ids_list;
    py::object vocab = self.attr("vocab");
    // Item i of the list belongs to row i of y_true, as both follow the kept titles. The
    // vocabulary is not grown here, so words not learned before get the unknown id, and the length
    // is left to encode()'s default.
    for (py::handle t : kept_texts) input_ids_list.append(numpy().attr("array")(self.attr("encode")(t, vocab)));
    return py::make_tuple(input_ids_list, y_true);
}

}  // namespace cim::features
