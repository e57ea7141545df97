// The pipeline's batch roads: texts from the request batcher and blocks of encoded samples
// answered chunk by chunk, stored answers first, then the models or the ensemble. Rows are
// chosen per sample; a failed chunk is marked NaN so it is never taken for probabilities.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/aside.hpp"
#include "core/answers.hpp"
#include "core/plain_method.hpp"
#include "core/console.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/texts.hpp"
#include "core/signature.hpp"
#include "models/mlp/mlp.hpp"
#include "pipeline/features/features.hpp"
#include "pipeline/pipeline_class.hpp"
#include "pipeline/row_texts.hpp"
#include "pipeline/training/member_weights.hpp"

namespace cim::batch {
namespace {
namespace py = pybind11;
using f64 = py::array_t<double, py::array::c_style | py::array::forcecast>;

f64 as_f64(py::handle x) {
    return py::reinterpret_borrow<f64>(numpy().attr("array")(x, py::arg("dtype") = "float64", py::arg("order") = "C"));
}
f64 rows_of(py::handle x) {
    f64 a = as_f64(x);
    if (a.ndim() == 1) a = py::reinterpret_borrow<f64>(a.attr("reshape")(1, -1));
    return a;
}

// A row cut or zero-padded to n entries.
f64 aligned(py::handle row_in, py::ssize_t n) {
    f64 row = as_f64(row_in);
    if (row.ndim() == 1 && row.shape(0) == n) return row;
    f64 out(n);
    std::fill(out.mutable_data(), out.mutable_data() + n, 0.0);
    std::copy(row.data(), row.data() + std::min<py::ssize_t>(n, row.size()), out.mutable_data());
    return out;
}

// The Transformer's probability rows for the fresh samples: feature rows as pseudo-sequences
// for a Transformer trained on them, else token ids (embedded retried when the ids fail).
// None when the pipeline has no Transformer that can answer: the MLP then answers alone.
py::object transformer_rows(py::handle self, py::handle ids, py::handle X, py::handle retry_embedded, bool &embedded_used) {
    py::object model2 = py::getattr(self, "model2", py::none());
    if (model2.is_none()) return py::none();
    py::object kind = py::getattr(model2, "input_kind", py::none());
    try {
        if (PyUnicode_Check(kind.ptr()) && kind.cast<std::string>() == "features") {
            embedded_used = true;
            py::object seq = self.attr("_features_to_sequence")(X, py::arg("d_model") = model2.attr("d_model"));
            return unpack(model2.attr("forward")(seq, py::arg("embedded") = true), 2)[0];
        }
        try {
            return unpack(model2.attr("forward")(ids, py::arg("embedded") = false), 2)[0];
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            embedded_used = true;
            return unpack(model2.attr("forward")(ids, py::arg("embedded") = retry_embedded), 2)[0];
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        print_line("[-] Transformer cannot answer (" + pystr(e.value()) + "), the MLP answers alone");
        return py::none();
    }
}

// Weight of each model in the per-sample choice: what the ensemble measured on held-out rows
// when it has measured, else the same for both. `lstm` is the LSTM's measured weight, and
// `measured` says whether the ensemble has measured at all.
struct ChoiceWeights {
    double trans = 1.0, mlp = 1.0, lstm = 0.0;
    bool measured = false;
};

ChoiceWeights choice_weights(py::handle self) {
    ChoiceWeights w;
    py::object ensemble = py::getattr(self, "ensemble", py::none());
    double t = 0, m = 0, l = 0;
    if (ensemble.is_none() || !training::member_weights_of(ensemble, t, m, l)) return w;
    if (t + m > 0) {
        w.trans = t;
        w.mlp = m;
    }
    w.lstm = l;
    w.measured = true;
    return w;
}

// The stock ensemble's methods a flat row's answer goes through.
StockMethod m_predict_ensemble("predict_ensemble"), m_dynamic("_dynamic_weighted_ensemble");

// The stock ensemble, with measured weights that give the Transformer and the LSTM nothing,
// answers a row with the MLP's own row (brought to sum 1): asking it adds no information.
bool ensemble_adds_nothing(py::handle self, const ChoiceWeights &w) {
    if (!w.measured || w.trans > 0 || w.lstm > 0 || !(w.mlp > 0)) return false;
    py::object ensemble = py::getattr(self, "ensemble", py::none());
    return !ensemble.is_none() && m_predict_ensemble.stock(ensemble) && m_dynamic.stock(ensemble);
}

double row_top(const double *row, py::ssize_t c) {
    double top = -std::numeric_limits<double>::infinity();
    for (py::ssize_t k = 0; k < c; ++k)
        if (!std::isnan(row[k])) top = std::max(top, row[k]);
    return top;
}

// Per fresh row, the model whose top probability (times its measured weight) is higher; a tie
// goes to the MLP. Without Transformer rows, or with rows of another width, the MLP's rows.
f64 choose_rows(const f64 &mlp, py::handle trans_in, double w_trans, double w_mlp) {
    f64 out = py::reinterpret_borrow<f64>(mlp.attr("copy")());
    if (trans_in.is_none() || w_trans <= 0) return out;
    f64 trans = rows_of(trans_in);
    if (trans.ndim() != 2 || mlp.shape(1) != trans.shape(1) || trans.shape(0) != mlp.shape(0)) return out;
    const py::ssize_t rows = mlp.shape(0), c = mlp.shape(1);
    for (py::ssize_t r = 0; r < rows; ++r) {
        const double *a = mlp.data() + r * c, *b = trans.data() + r * c;
        if (w_trans * row_top(b, c) > w_mlp * row_top(a, c)) std::copy(b, b + c, out.mutable_data() + r * c);
    }
    return out;
}

// A probability row too flat to be an answer: its spread is below 60% of the spread of a
// certain row over the same classes (0.3 of 0.5 for two classes), or it holds a value that is
// no probability. Decided per row, never over a block.
bool flat_row(const double *row, py::ssize_t c) {
    if (c <= 1) return false;
    double s = 0.0;
    for (py::ssize_t k = 0; k < c; ++k) {
        if (!std::isfinite(row[k])) return true;
        s += row[k];
    }
    const double mean = s / double(c);
    double q = 0.0;
    for (py::ssize_t k = 0; k < c; ++k) q += (row[k] - mean) * (row[k] - mean);
    const double spread = std::sqrt(q / double(c));
    const double certain = std::sqrt(double(c - 1)) / double(c) * (s > 0 ? s : 1.0);
    return spread < 0.6 * certain;
}

// The ensemble's rows, each member given the input it was trained on: a Transformer of
// feature rows is handed the MLP's rows, which the ensemble turns into its pseudo-sequences
// (not told they are embedded already); any other Transformer reads the ids as flagged.
py::object ensemble_rows(py::handle self, py::handle ids, py::handle X, py::ssize_t k, py::ssize_t num_classes,
                         py::handle embedded) {
    py::object zeros = numpy().attr("zeros")(py::make_tuple(k, num_classes), py::arg("dtype") = "float64");
    py::object model2 = py::getattr(self, "model2", py::none());
    py::object kind = model2.is_none() ? py::object(py::none()) : py::getattr(model2, "input_kind", py::none());
    const bool features = PyUnicode_Check(kind.ptr()) && kind.cast<std::string>() == "features";
    py::object flag = features ? py::object(py::bool_(false)) : py::reinterpret_borrow<py::object>(embedded);
    return unpack(self.attr("ensemble").attr("predict_ensemble")(ids, X, zeros, py::arg("method") = "dynamic",
                                                                 py::arg("embedded") = flag), 2)[0];
}

// The model road for the fresh samples: per sample the chosen model's row, and only the rows
// that are too flat to be an answer go to the ensemble, for those samples alone.
f64 model_road(py::handle self, py::handle fresh_ids, py::handle fresh_X, py::handle y, py::handle embedded,
               py::ssize_t num_classes) {
    py::object me = py::reinterpret_borrow<py::object>(self);
    f64 mlp = rows_of(y.is_none() ? me.attr("model3").attr("forward")(fresh_X)
                                  : me.attr("model3").attr("forward")(fresh_X, py::arg("y") = y));
    bool embedded_used = false;
    const ChoiceWeights w = choice_weights(self);
    // A Transformer weighed 0 never wins a row and gets no forward pass here: where a flat row
    // goes to the ensemble, the ensemble asks it itself.
    const bool weighed_out = w.trans <= 0;
    py::object trans = weighed_out ? py::object(py::none())
                                   : transformer_rows(self, fresh_ids, fresh_X, embedded, embedded_used);
    f64 chosen = choose_rows(mlp, trans, w.trans, w.mlp);
    const py::ssize_t rows = chosen.shape(0), c = chosen.shape(1);
    py::list flat;
    for (py::ssize_t r = 0; r < rows; ++r)
        if (flat_row(chosen.data() + r * c, c)) flat.append(r);
    if (py::len(flat) == 0) return chosen;
    f64 helped;
    if (weighed_out && ensemble_adds_nothing(self, w)) {
        // The ensemble's answer for these rows, computed as it computes it: the MLP's weighted
        // row over its weight, brought to sum 1. The products and quotients are the IEEE
        // operations NumPy makes on each value; the row sums are NumPy's own (its order of adding).
        const py::ssize_t m = py::ssize_t(py::len(flat));
        f64 part({m, c});
        double *pv = part.mutable_data();
        for (py::ssize_t j = 0; j < m; ++j) {
            const double *row = chosen.data() + py::cast<py::ssize_t>(flat[j]) * c;
            for (py::ssize_t k = 0; k < c; ++k) pv[j * c + k] = (row[k] * w.mlp) / w.mlp;
        }
        f64 sums = as_f64(part.attr("sum")(py::arg("axis") = 1));
        helped = f64({m, c});
        double *hv = helped.mutable_data();
        for (py::ssize_t j = 0; j < m; ++j)
            for (py::ssize_t k = 0; k < c; ++k) hv[j * c + k] = pv[j * c + k] / sums.data()[j];
    } else {
        // No Transformer that can answer: the MLP answers alone.
        if (weighed_out ? py::getattr(self, "model2", py::none()).is_none() : trans.is_none()) return chosen;
        py::object err;
        pipeline::RowTextsScope texts(self, pipeline::row_texts_subset(self, rows, flat));
        const bool ok = guarded(
            [&] {
                py::object ids = numpy().attr("asarray")(fresh_ids)[flat];
                py::object X = numpy().attr("asarray")(fresh_X)[flat];
                helped = rows_of(ensemble_rows(self, ids, X, py::len(flat), num_classes,
                                               embedded_used ? py::handle(Py_True) : embedded));
            },
            err);
        if (!ok) {
            print_line("[-] Ensemble could not help the uncertain samples (" + pystr(err) + "), keeping model rows");
            return chosen;
        }
    }
    if (helped.ndim() != 2 || helped.shape(0) != py::ssize_t(py::len(flat)) || helped.shape(1) != c) return chosen;
    double *out = chosen.mutable_data();
    for (py::ssize_t j = 0; j < py::ssize_t(py::len(flat)); ++j) {
        const double *src = helped.data() + j * c;
        bool finite = true;
        for (py::ssize_t k = 0; k < c; ++k) finite = finite && std::isfinite(src[k]) && src[k] >= 0;
        if (finite) std::copy(src, src + c, out + py::cast<py::ssize_t>(flat[j]) * c);
    }
    return chosen;
}

py::object process_batch_chunk(py::handle self, py::handle chunk_ids, py::handle chunk_X) {
    answers::Answering answering(self);  // what it stores is of the models it began with
    py::object me = py::reinterpret_borrow<py::object>(self);
    py::list chunk_probs = me.attr("_batch_model_memory_gate")(chunk_ids, chunk_X);
    py::object k = me.attr("_get_num_classes")();
    const py::ssize_t n = py::len(chunk_probs);
    if (!truthy(k)) {
        print_line("[⚠️] num_classes unavailable in _process_batch_chunk — cannot safely process this chunk");
        return numpy().attr("zeros")(py::make_tuple(n, 1));
    }
    const py::ssize_t num_classes = py::cast<py::ssize_t>(k);
    py::list needs;
    for (py::ssize_t i = 0; i < n; ++i)
        if (chunk_probs[i].is_none()) needs.append(i);
    const bool need_ensemble = py::len(chunk_ids) > 100 && py::len(chunk_X) > 100;
    if (py::len(needs) > 0) {
        // The models answer every row of the chunk together, whichever of them the memory
        // answered: the Transformer's pass weighs a row by the rows beside it, so passing only
        // the rest would make a title's answer depend on what the memory held (and a restart
        // or a second call answer otherwise).
        py::object fresh_ids = numpy().attr("asarray")(chunk_ids);
        py::object fresh_X = numpy().attr("asarray")(chunk_X);
        py::object fresh;
        if (need_ensemble) {
            fresh = ensemble_rows(self, fresh_ids, fresh_X, n, num_classes, py::bool_(false));
        } else {
            fresh = model_road(self, fresh_ids, fresh_X, py::none(), py::bool_(true), num_classes);
            me.attr("performance_result") =
                me.attr("model3").attr("performance_calculation")(fresh_X[needs]);
        }
        f64 rows = rows_of(fresh);
        int cached = 0;
        for (py::ssize_t j = 0; j < py::ssize_t(py::len(needs)); ++j) {
            const py::ssize_t pos = py::cast<py::ssize_t>(needs[j]);
            f64 row = aligned(rows[py::int_(pos)], num_classes);
            chunk_probs[pos] = row;
            if (cached < 2) {
                py::object cut = py::slice(py::int_(pos), py::int_(pos + 1), py::none());
                {  // a road storing what it answered computes nothing a training waits for
                    const aside::NotComputing storing;
                    me.attr("modular_prediction_saving")(fresh_ids[cut], fresh_X[cut], row.attr("reshape")(1, num_classes));
                }
                ++cached;
            }
        }
    }
    py::list out;
    for (py::handle e : chunk_probs)
        out.append(e.is_none() ? py::object(numpy().attr("zeros")(num_classes)) : py::reinterpret_borrow<py::object>(e));
    return numpy().attr("array")(out);
}

py::ssize_t normalise_batch_size(py::handle self, py::handle ids, py::handle X, py::object batch_size) {
    py::object me = py::reinterpret_borrow<py::object>(self);
    if (batch_size.is_none()) batch_size = me.attr("_calculate_optimal_batch_size")(ids, X);
    py::object value;
    if (PyList_Check(batch_size.ptr()) || py::isinstance<py::array>(batch_size)) {
        if (py::len(batch_size) == 0) {
            value = py::int_(32);
        } else {
            try {
                value = py::int_(py::reinterpret_borrow<py::object>(batch_size[py::int_(0)]));
            } catch (py::error_already_set &) {
                try {
                    value = py::int_(py::reinterpret_borrow<py::object>(batch_size[py::int_(0)][py::int_(0)]));
                } catch (py::error_already_set &) {
                    value = me.attr("_coerce_batch_size")(batch_size, 32);
                }
            }
        }
    } else if (PyTuple_Check(batch_size.ptr())) {
        value = py::int_(py::len(batch_size[py::int_(0)]));
    } else {
        value = me.attr("_coerce_batch_size")(batch_size, 32);
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) value = value[py::int_(0)];
    const py::ssize_t size = py::cast<py::ssize_t>(value);
    if (size < 1) throw py::value_error("batch_size must be at least 1, got " + std::to_string(size));
    return size;
}

py::object batch_prediction_core(py::handle self, py::handle batch_input_ids, py::handle batch_X, py::object batch_size,
                                 py::handle show_progress_in) {
    py::object me = py::reinterpret_borrow<py::object>(self);
    const py::ssize_t n = py::len(batch_input_ids);
    if (n == 0) return numpy().attr("array")(py::list(), py::arg("dtype") = "float64");
    const py::ssize_t size = normalise_batch_size(self, batch_input_ids, batch_X, batch_size);
    const py::ssize_t chunks = (n - 1) / size + 1;
    print_line("[=] Total samples: " + std::to_string(n) + ", using batch size: " + std::to_string(size) +
               ", total batches: " + std::to_string(chunks));
    const bool show = truthy(show_progress_in);
    const py::ssize_t num_classes = py::cast<py::ssize_t>(me.attr("_get_num_classes")());
    if (num_classes < 1)
        throw py::error_already_set((PyErr_SetString(PyExc_RuntimeError,
                                                     "the pipeline knows no classes yet: train it first "
                                                     "(integrated_training with labelled titles)"),
                                     py::error_already_set()));
    f64 result({n, num_classes});
    std::fill(result.mutable_data(), result.mutable_data() + result.size(), 0.0);
    for (py::ssize_t c = 0; c < chunks; ++c) {
        const py::ssize_t start = c * size, end = std::min(start + size, n);
        py::object cut = py::slice(py::int_(start), py::int_(end), py::none());
        py::object chunk_ids = batch_input_ids[cut], chunk_X = batch_X[cut];
        // The models and the stored answers keep what a chunk hands them (a layer's input, a
        // remembered row) until their next use: the chunk's own rows, not views that would
        // keep the whole batch alive after the call. Ids that are the feature rows stay one.
        const bool same_rows = batch_input_ids.is(batch_X);
        if (py::isinstance<py::array>(chunk_ids)) chunk_ids = chunk_ids.attr("copy")();
        if (same_rows)
            chunk_X = chunk_ids;
        else if (py::isinstance<py::array>(chunk_X))
            chunk_X = chunk_X.attr("copy")();
        if (show)
            print_text("\r📊 Processing batch " + std::to_string(c + 1) + "/" + std::to_string(chunks) +
                           " (samples " + std::to_string(start) + "-" + std::to_string(end) + ")...",
                       "");
        try {
            pipeline::RowTextsScope texts(self, pipeline::row_texts_subset(self, n, cut));
            py::object got = me.attr("_process_batch_chunk")(chunk_ids, chunk_X);
            f64 probs = as_f64(got);
            if (probs.ndim() == 1) probs = py::reinterpret_borrow<f64>(probs.attr("reshape")(-1, 1));
            const py::ssize_t cols = probs.shape(1);
            if (cols != num_classes) {
                print_line("[=] Shape mismatch: chunk has " + std::to_string(cols) + " classes, expected " +
                           std::to_string(num_classes));
                probs = py::reinterpret_borrow<f64>(numpy().attr("ascontiguousarray")(probs));
                f64 fixed({probs.shape(0), num_classes});
                std::fill(fixed.mutable_data(), fixed.mutable_data() + fixed.size(), 0.0);
                for (py::ssize_t r = 0; r < probs.shape(0); ++r)
                    std::copy(probs.data() + r * cols, probs.data() + r * cols + std::min(cols, num_classes),
                              fixed.mutable_data() + r * num_classes);
                print_line(std::string(cols > num_classes ? "[=] Trimmed to " : "[=] Padded to ") +
                           std::to_string(num_classes) + " classes");
                probs = fixed;
            }
            const py::ssize_t rows = probs.shape(0);
            if (start + rows > n) throw py::value_error("chunk answered more rows than it holds");
            std::copy(probs.data(), probs.data() + rows * num_classes, result.mutable_data() + start * num_classes);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            print_line("\n⚠️ Chunk " + std::to_string(c + 1) + " failed: " + pystr(e.value()));
            // A failed chunk has no probabilities to give: the batch fails with the chunk's
            // error as its cause, rather than handing back rows that name a class.
            const std::string text = "batch prediction failed in chunk " + std::to_string(c + 1) + "/" +
                                     std::to_string(chunks) + " (samples " + std::to_string(start) + "-" +
                                     std::to_string(end) + "): " + pystr(e.value());
            py::object cause = e.value();
            PyErr_SetString(PyExc_RuntimeError, text.c_str());
            py::error_already_set raised;
            PyException_SetCause(raised.value().ptr(), cause.inc_ref().ptr());
            throw raised;
        }
        // Only probabilities leave: a row with a NaN, an infinity or a negative value fails.
        for (py::ssize_t i = start * num_classes; i < end * num_classes; ++i) {
            const double v = result.data()[i];
            if (!std::isfinite(v) || v < 0)
                throw py::value_error("batch prediction gave a value that is no probability (" + pystr(py::float_(v)) +
                                      ") for sample " + std::to_string(i / num_classes));
        }
    }
    if (show) print_line("\r✅ Batch complete: " + std::to_string(n) + " samples processed");
    return result;
}

// The pipeline answers only with a trained MLP (the member every road relies on); anything
// else, a network built but never trained included, is a named error saying what to train.
void require_trained_mlp(py::handle self) {
    py::object model3 = py::getattr(self, "model3", py::none());
    py::object layers = model3.is_none() ? py::object(py::none()) : py::getattr(model3, "layers", py::none());
    if (model3.is_none() || layers.is_none() || py::len(layers) == 0)
        throw py::error_already_set((PyErr_SetString(PyExc_RuntimeError,
                                                     "the pipeline has no trained MLP to answer with: train it first "
                                                     "(integrated_training with labelled titles, or train_mlp_model)"),
                                     py::error_already_set()));
    mlp::refuse_untrained(model3);
}

// One item of a batch as the title it is read as: a plain str (NumPy's own str type answers as
// the title it holds), its surrogates read as every reader of a title reads them.
py::object title_of(py::handle item) {
    if (!PyUnicode_Check(item.ptr())) raise_arg_type("text", "str", item);
    py::object plain = py::reinterpret_borrow<py::object>(item);
    if (!PyUnicode_CheckExact(item.ptr())) {
        PyObject *p = PyUnicode_FromObject(item.ptr());
        if (!p) throw py::error_already_set();
        plain = py::reinterpret_steal<py::object>(p);
    }
    return readable_text(plain);
}

// The titles of a batch, checked before any work. A text is one title, never a sequence of
// one-character titles. A sequence of texts (list, tuple, a NumPy array of str, ...) gives
// its items. Anything else (None, bytes, a mapping, a set, an iterator or generator, which may
// never end, a sequence with no length) and any item that is no text is refused with
// predict_single's type error, at the first item that is no text: nothing after it is read, and
// a NumPy array whose type holds no text (numbers, bytes, more than one dimension) is refused
// by that type, from its first item, without reading the rest.
py::list batch_titles(py::handle texts) {
    py::list titles;
    if (PyUnicode_Check(texts.ptr())) {
        titles.append(title_of(texts));
        return titles;
    }
    constexpr const char *kExpected = "str or a sequence of str";
    PyObject *t = texts.ptr();
    const bool plain = PyList_CheckExact(t) || PyTuple_CheckExact(t);  // a plain list or tuple is no mapping
    if (!plain && (texts.is_none() || PyBytes_Check(t) || PyByteArray_Check(t) || PyMemoryView_Check(t) ||
                   PyDict_Check(t) || !PySequence_Check(t) ||
                   py::isinstance(texts, loaded_module("collections.abc").attr("Mapping"))))
        raise_arg_type("texts", kExpected, texts);
    if (plain) {
        // Read in place, by index (an item's own code may change the list as it is read).
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(t); ++i)
            titles.append(title_of(PySequence_Fast_GET_ITEM(t, i)));
        return titles;
    }
    if (py::isinstance<py::array>(texts)) {
        py::array a = py::reinterpret_borrow<py::array>(texts);
        if (a.ndim() == 0) raise_arg_type("texts", kExpected, texts);
        if (a.shape(0) == 0) return titles;
        const char kind = a.dtype().kind();
        if (a.ndim() != 1 || (kind != 'U' && kind != 'O')) {
            PyObject *first = PySequence_GetItem(t, 0);
            if (!first) throw py::error_already_set();
            raise_arg_type("text", "str", py::reinterpret_steal<py::object>(first));
        }
    }
    const Py_ssize_t n = PyObject_Length(t);
    if (n < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();  // a sequence in name only (a 0-d array, __getitem__ alone): it may never end
        raise_arg_type("texts", kExpected, texts);
    }
    PyObject *it = PyObject_GetIter(t);
    if (!it) throw py::error_already_set();
    py::object iter = py::reinterpret_steal<py::object>(it);
    Py_ssize_t read = 0;
    while (PyObject *raw = PyIter_Next(it)) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        // More items than the sequence says it holds: it is no sequence of titles.
        if (++read > n) raise_arg_type("texts", kExpected, texts);
        titles.append(title_of(item));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return titles;
}

py::object prediction_batch(py::handle self, py::handle texts) {
    answers::Answering answering(self);  // what it stores is of the models it began with
    py::object me = py::reinterpret_borrow<py::object>(self);
    py::list text_list = batch_titles(texts);
    if (py::len(text_list) == 0) return py::list();
    require_trained_mlp(self);
    // Each distinct title is answered once and its row copied to every place it stands, so a
    // batch answers a title the same wherever it is.
    py::list distinct, where;
    {
        py::dict first_at;
        for (py::handle t : text_list) {
            py::object key = PyUnicode_Check(t.ptr()) ? py::reinterpret_borrow<py::object>(t) : py::object(py::repr(t));
            if (!first_at.contains(key)) {
                first_at[key] = py::int_(py::len(distinct));
                distinct.append(t);
            }
            where.append(first_at[key]);
        }
    }
    // A title without a word carries no evidence for any class: it is answered by the row that
    // favours none (each class alike), never by what the models make of an empty row, and the
    // models and their stored answers are not asked about it.
    py::list worded, worded_at;
    bool any_blank = false;
    for (py::ssize_t i = 0; i < py::ssize_t(py::len(distinct)); ++i) {
        if (features::wordless(distinct[i])) {
            any_blank = true;
        } else {
            worded.append(distinct[i]);
            worded_at.append(i);
        }
    }
    if (any_blank) {
        py::object asked = py::len(worded) > 0 ? prediction_batch(self, worded) : py::object(py::none());
        py::ssize_t classes = 0;
        if (!asked.is_none()) {
            asked = numpy().attr("atleast_2d")(numpy().attr("asarray")(asked, py::arg("dtype") = "float64"));
            classes = py::tuple(asked.attr("shape"))[1].cast<py::ssize_t>();
        } else {
            classes = as_index(me.attr("_get_num_classes")());
        }
        py::object rows = features::no_word_rows(py::len(distinct), classes);
        if (!asked.is_none())
            rows.attr("__setitem__")(numpy().attr("array")(worded_at, py::arg("dtype") = "int64"), asked);
        return rows[numpy().attr("array")(where, py::arg("dtype") = "int64")];
    }
    // The MLP sees the features it was trained on; the vectoriser training fitted stays.
    py::object X = py::tuple(me.attr("data_preparation")(distinct))[1];
    if (py::hasattr(X, "toarray")) X = X.attr("toarray")();
    X = numpy().attr("asarray")(X, py::arg("dtype") = "float64");
    py::object model2 = py::getattr(self, "model2", py::none());
    py::object kind = model2.is_none() ? py::object(py::none()) : py::getattr(model2, "input_kind", py::none());
    py::object ids;
    if (PyUnicode_Check(kind.ptr()) && kind.cast<std::string>() == "features") {
        // A Transformer of feature rows has no word vocabulary: token ids would be the same for
        // every title of the same length, and the stored-answer memory, which recalls by equal
        // ids, would hand one title's answer to another. The feature rows identify the title.
        ids = X;
    } else {
        py::object vocab = me.attr("vocab");
        py::object max_len = py::getattr(self, "max_seq_len", py::int_(16));
        py::list id_rows;
        for (py::handle t : distinct) id_rows.append(me.attr("encode")(t, vocab, max_len));
        ids = numpy().attr("array")(id_rows, py::arg("dtype") = "int64");
    }
    py::object rows;
    {
        pipeline::RowTextsScope row_texts(self, distinct);  // what an explained row is about
        rows = me.attr("_batch_prediction_core")(ids, X, py::none());
    }
    if (py::len(distinct) == py::len(text_list)) return rows;
    return numpy().attr("asarray")(rows)[numpy().attr("array")(where, py::arg("dtype") = "int64")];
}

py::object batch_hybrid_prediction(py::handle self, py::handle batch_input_ids, py::handle batch_X_raw,
                                   py::handle y_true, py::handle embedded) {
    answers::Answering answering(self);  // what it stores is of the models it began with
    py::object me = py::reinterpret_borrow<py::object>(self);
    print_line("[+] Initiating hybrid prediction batching...");
    const py::ssize_t n = py::len(batch_input_ids);
    py::object k = me.attr("_get_num_classes")();
    if (!truthy(k)) {
        print_line("[⚠️] num_classes unavailable — cannot safely batch predict");
        return numpy().attr("zeros")(py::make_tuple(n, 1));
    }
    const py::ssize_t num_classes = py::cast<py::ssize_t>(k);
    py::list batch_probs = me.attr("_batch_model_memory_gate")(batch_input_ids, batch_X_raw);
    py::list needs;
    for (py::ssize_t i = 0; i < py::ssize_t(py::len(batch_probs)); ++i)
        if (batch_probs[i].is_none()) needs.append(i);
    const bool need_ensemble = py::len(batch_input_ids) > 100 && py::len(batch_X_raw) > 100;
    if (py::len(needs) > 0) {
        // Every row goes through the models together, as in a chunk of the batch road: a row's
        // answer must not depend on which others the memory answered.
        py::object fresh_ids = numpy().attr("asarray")(batch_input_ids);
        py::object fresh_X = numpy().attr("asarray")(batch_X_raw);
        py::object fresh;
        if (need_ensemble) {
            fresh = ensemble_rows(self, fresh_ids, fresh_X, n, num_classes, embedded);
        } else {
            fresh = model_road(self, fresh_ids, fresh_X, y_true, embedded, num_classes);
        }
        f64 rows = rows_of(fresh);
        if (rows.shape(0) < n)
            throw py::value_error("the fresh prediction has " + std::to_string(rows.shape(0)) + " rows for " +
                                  std::to_string(n) + " samples");
        for (py::ssize_t j = 0; j < py::ssize_t(py::len(needs)); ++j) {
            const py::ssize_t pos = py::cast<py::ssize_t>(needs[j]);
            f64 row = aligned(rows[py::int_(pos)], num_classes);
            batch_probs[pos] = row;
            py::object count = py::getattr(self, "_cache_save_count", py::none());
            const long saved = count.is_none() ? 0 : py::cast<long>(count);
            if (saved < 2) {
                py::object cut = py::slice(py::int_(pos), py::int_(pos + 1), py::none());
                {  // a road storing what it answered computes nothing a training waits for
                    const aside::NotComputing storing;
                    me.attr("modular_prediction_saving")(fresh_ids[cut], fresh_X[cut], row.attr("reshape")(1, num_classes));
                }
                me.attr("_cache_save_count") = py::int_(saved + 1);
            }
        }
    }
    py::list valid;
    py::ssize_t p = 0;
    for (py::handle e : batch_probs) {
        if (e.is_none())
            valid.append(numpy().attr("zeros")(num_classes));
        else if (PyList_Check(e.ptr()))
            valid.append(aligned(e, num_classes));
        else if (py::isinstance<py::array>(e)) {
            f64 a = as_f64(e);
            valid.append(a.ndim() >= 1 && a.shape(0) != num_classes ? py::object(aligned(a, num_classes)) : py::object(a));
        } else {
            print_line("[⚠️] Unexpected type in batch_probs[" + std::to_string(p) + "]: " +
                       pystr(py::type::handle_of(e)) + " — using zeros");
            valid.append(numpy().attr("zeros")(num_classes));
        }
        ++p;
    }
    if (py::len(valid) == 0) {
        print_line("[⚠️] No valid probabilities collected — returning zeros");
        return numpy().attr("zeros")(py::make_tuple(n, num_classes));
    }
    try {
        return numpy().attr("stack")(valid);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        py::list shapes;
        for (py::handle v : valid) shapes.append(v.attr("shape"));
        print_line("[⚠️] Stack failed (shape mismatch): " + pystr(e.value()) + " — shapes: " + pystr(shapes));
        return valid;
    }
}

bool on_main_thread() {
    py::module_ threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

py::object hybrid_prediction(py::handle self, py::handle rules, py::object input_ids, py::handle dataset, py::object X,
                             py::object y, py::handle use_embedded) {
    answers::Answering answering(self);  // what it stores is of the models it began with
    py::object me = py::reinterpret_borrow<py::object>(self);
    if (X.is_none() || y.is_none()) {
        py::tuple gen = me.attr("feature_generation")(rules, dataset);
        X = gen[0];
        y = gen[1];
    }
    if (PyList_Check(input_ids.ptr())) {
        try {
            input_ids = numpy().attr("array")(input_ids);
            const char kind = py::reinterpret_borrow<py::array>(input_ids).dtype().kind();
            if (kind == 'O') throw py::value_error("ragged ids");
        } catch (py::error_already_set &) {
            input_ids = me.attr("_safe_to_2d_float")(input_ids);
        } catch (py::value_error &) {
            input_ids = me.attr("_safe_to_2d_float")(input_ids);
        }
    }
    py::tuple shape = input_ids.attr("shape");
    if (py::len(shape) == 2 && py::cast<py::ssize_t>(shape[0]) > 1)
        return me.attr("_batch_hybrid_prediction")(input_ids, X, y, py::arg("embedded") = use_embedded);
    py::object probs = me.attr("model_memory_gate")(input_ids, X);
    if (!probs.is_none() && truthy(me.attr("agreement"))) return probs;
    std::string method = "dynamic";
    if (truthy(me.attr("autonomous"))) {
        print_line("[+] Autonomous dynamic prediction: ");
    } else if (!on_main_thread()) {
        // A worker thread never waits on the console: it takes the dynamic method.
        print_line("[+] Autonomous dynamic prediction: ");
    } else {
        print_line("= Prediction Method needed: ");
        print_line("[1]. dynamic");
        print_line("[2]. meta");
        print_line("[3]. attention");
        print_line("[-] Autonomous prediction give the model full control of its dynamic prediction, without any "
                   "user input.");
        py::object input = cim::builtin("input");
        std::string first = pystr(input("[=] Autonomous prediction initiated? [Y/N] (press N to insert manual "
                                        "prediction method): "));
        if (first == "Y") {
            me.attr("autonomous") = py::bool_(true);
        } else {
            std::string chosen = pystr(input("|| Choose one method (ex: dynamic): "));
            if (chosen.empty())
                print_line("|| Invalid Method.. returning to dynamic prediction..");
            else
                method = chosen;
        }
    }
    probs = unpack(me.attr("ensemble").attr("predict_ensemble")(input_ids, X, y, py::arg("method") = method,
                                                                 py::arg("embedded") = use_embedded), 2)[0];
    {  // a road storing what it answered computes nothing a training waits for
        const aside::NotComputing storing;
        me.attr("modular_prediction_saving")(input_ids, X, probs);
    }
    print_line("🚀 Memory Added!");
    return probs;
}

void bind_batch_roads(py::module_ &m) {
    py::object cls = pipeline::pipeline_class(m);
    using pipeline::def_method;
    py::object ensemble_cls = py::getattr(m, "WeightedEnsemblePredictor", py::none());
    if (!ensemble_cls.is_none())
        for (StockMethod *method : {&m_predict_ensemble, &m_dynamic}) method->capture(ensemble_cls);
    def_method(cls, "prediction_batch", &prediction_batch, py::arg("texts"), cim::doc("prediction_batch(self, texts)"));
    def_method(cls, "_process_batch_chunk", &process_batch_chunk, py::arg("chunk_ids"), py::arg("chunk_X"),
               cim::doc("_process_batch_chunk(self, chunk_ids, chunk_X)"));
    def_method(cls, "_batch_prediction_core", &batch_prediction_core, py::arg("batch_input_ids"), py::arg("batch_X"),
               py::arg("batch_size") = py::none(), py::arg("show_progress") = true,
               cim::doc("_batch_prediction_core(self, batch_input_ids, batch_X, batch_size=None, show_progress=True)"));
    def_method(cls, "_batch_hybrid_prediction", &batch_hybrid_prediction, py::arg("batch_input_ids"),
               py::arg("batch_X_raw"), py::arg("y_true"), py::arg("embedded") = true,
               cim::doc("_batch_hybrid_prediction(self, batch_input_ids, batch_X_raw, y_true, embedded=True)"));
    def_method(cls, "hybrid_prediction", &hybrid_prediction, py::arg("rules"), py::arg("input_ids"),
               py::arg("dataset"), py::arg("X") = py::none(), py::arg("y") = py::none(),
               py::arg("use_embedded") = true,
               cim::doc("hybrid_prediction(self, rules, input_ids, dataset, X=None, y=None, use_embedded=True)"));
}

CIM_REGISTER(2003, bind_batch_roads);

}  // namespace
}  // namespace cim::batch
