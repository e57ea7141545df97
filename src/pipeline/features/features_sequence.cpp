// Transformer inputs: the token-embedding table kept as tall as the vocabulary, embedded
// sequences, id batches, pseudo-sequences made of flat feature rows and their pooling.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/checks.hpp"
#include "core/coerce_shape.hpp"
#include "core/pyutil.hpp"
#include "pipeline/features/feature_kernels.hpp"
#include "pipeline/features/features.hpp"

namespace cim::features {
namespace {

py::object text_of(py::handle item) {
    if (PyTuple_Check(item.ptr())) return py::reinterpret_borrow<py::object>(item)[py::int_(0)];
    return py::reinterpret_borrow<py::object>(item);
}

py::object model2_of(py::handle self) { return py::getattr(self, "model2", py::none()); }

std::string shape_text(py::handle arr) { return pystr(arr.attr("shape")); }

bool is_char_array(py::handle x) {
    if (!py::isinstance<py::array>(x)) return false;
    const char k = py::reinterpret_borrow<py::array>(x).dtype().kind();
    return k == 'U' || k == 'S';
}

// asarray copies only when the dtype or the layout differs, so the result can share memory with
// the model's own table and must be treated as read-only.
darr f64(py::handle x) {
    return py::reinterpret_borrow<darr>(numpy().attr("asarray")(x, py::arg("dtype") = "float64", py::arg("order") = "C"));
}

}  // namespace

// Appends rows and keeps the present ones at their indices, so ids already handed out keep their
// vectors. With 1000 rows and 1200 words, 200 rows are drawn and stacked below; without a model
// nothing happens.
void sync_vocab_to_embedding(py::handle self) {
    py::object model2 = model2_of(self);
    if (model2.is_none()) return;
    py::object table = model2.attr("token_embedding");
    const py::ssize_t e = py::cast<py::ssize_t>(py::tuple(table.attr("shape"))[0]);
    const py::ssize_t v = py::len(self.attr("vocab"));
    if (v <= e) return;
    py::object rows = np_random().attr("randn")(v - e, model2.attr("d_model")) * py::float_(0.02);
    model2.attr("token_embedding") = numpy().attr("vstack")(py::make_tuple(table, rows));
    print_line("[=] token embedding grown: " + std::to_string(e) + " → " + std::to_string(v));
}

// Builds an (n, L, d) array in which each position holds its token's row plus the row of that
// position. Encoding needs Python and runs first, filling a flat id list; the sums then run over
// raw memory.
py::object sequence_encoding(py::handle self, py::handle datasets, py::handle, py::handle max_len_in) {
    if (py::len(datasets) < 1) {
        PyErr_SetString(PyExc_Warning,
                        "[!] Dataset is empty! Make sure you provide a dataset or create it automatically.");
        throw py::error_already_set();
    }
    // The position table has 100 rows: a longer sequence has no position to add.
    const py::ssize_t L = size_arg(max_len_in, "max_len", 1, 100);
    py::object model2 = model2_of(self);
    if (model2.is_none()) throw py::attribute_error("[>] Transformer is None! consider Initializing Transformer model first");
    // Must come before token_embedding is read below: growing rebinds the attribute, and an array
    // taken earlier would lack the new words' rows.
    self.attr("_sync_vocab_to_embedding")();
    darr emb = f64(model2.attr("token_embedding"));
    darr pos = f64(model2.attr("pos_embedding"));
    if (emb.ndim() != 2 || pos.ndim() != 2 || emb.shape(1) != pos.shape(1))
        throw py::value_error("token_embedding " + shape_text(emb) + " and pos_embedding " + shape_text(pos) +
                              " must be 2-D tables of one width");
    // The limit of 100 above is a constant, while this height is read from the model: with 64 rows
    // and max_len 80, the sum loop would read past the table's end without this test.
    if (pos.shape(0) < L)
        throw py::value_error("max_len " + std::to_string(L) + " exceeds the " + std::to_string(pos.shape(0)) +
                              " rows of pos_embedding");
    const py::ssize_t table = emb.shape(0), d = emb.shape(1);
    const long unk = py::cast<long>(py::getattr(self, "_UNK_IDX", py::int_(1)));
    // Keeps the fallback index inside a table smaller than _UNK_IDX: with one row and the default
    // 1, min(1, 0) picks row 0.
    const long unk_row = std::min<long>(unk, long(table) - 1);
    py::object vocab = self.attr("vocab");
    const py::ssize_t n = py::len(datasets);
    std::vector<long> ids;
    ids.reserve(std::size_t(n * L));
    for (py::handle item : datasets) {
        py::object text = text_of(item);
        py::list row = self.attr("encode")(text, vocab, py::int_(L));
        // The ids of item i are looked up later at i * L, so a row of another length would shift
        // every following text onto the wrong ids.
        if (py::ssize_t(py::len(row)) != L)
            throw py::value_error("encode returned " + std::to_string(py::len(row)) + " ids, expected " + std::to_string(L));
        std::size_t start = ids.size();
        long bad = 0;
        for (py::handle id : row) {
            long v = py::cast<long>(id);
            // The sum loop indexes the table without checks, so ids are tested here: with 500
            // rows, 499 is the last valid id and 500 counts as bad.
            if (v < 0 || v >= long(table)) ++bad;
            ids.push_back(v);
        }
        if (bad) {
            py::object head = py::str(text)[py::slice(py::none(), py::int_(50), py::none())];
            print_line("[⚠️] sequence_encoding: " + std::to_string(bad) + " token id(s) out of range [0, " +
                       std::to_string(table) + ") for text=\"" + pystr(head) +
                       "\" — clamping to valid range. This usually means vocab grew after Transformer was "
                       "constructed; consider rebuilding Transformer or resizing token_embedding.");
            // An unknown id is an unknown word: it takes the [UNK] row, not another word's row.
            for (std::size_t k = start; k < ids.size(); ++k)
                if (ids[k] < 0 || ids[k] >= long(table)) ids[k] = unk_row;
        }
    }
    darr out({n, L, d});
    {
        const double *E = emb.data(), *P = pos.data();
        double *O = out.mutable_data();
        // The loop below uses raw pointers and the id vector but no Python object, which is what
        // allows it to run without the GIL.
        MaybeRelease nogil;
        for (py::ssize_t i = 0; i < n; ++i)
            for (py::ssize_t p = 0; p < L; ++p) {
                const double *e = E + ids[std::size_t(i * L + p)] * d, *q = P + p * d;
                double *o = O + (i * L + p) * d;
                for (py::ssize_t k = 0; k < d; ++k) o[k] = e[k] + q[k];
            }
    }
    return out;
}

py::object transformer_input_encoding(py::handle self, py::handle titles) {
    py::object vocab = py::getattr(self, "vocab", py::none());
    if (vocab.is_none() || !truthy(vocab)) {
        print_line("[-] Cant get sufficient data!");
        return py::list();
    }
    print_line("🔄 Using Transformer for probability calibration");
    py::list rows;
    // encode gets no length here, so the row width is whatever it defaults to; the result is a
    // two-dimensional id array only when the rows are equally long.
    for (py::handle title : titles) rows.append(numpy().attr("array")(self.attr("encode")(text_of(title), vocab)));
    return numpy().attr("array")(rows);
}

// Reads numbers written as text, one value per token: "[1.5, nan, ... 2]" becomes 1.5, 0.0, 2.0. A
// token that is no finite number gives 0.0 instead of being dropped, so later values keep their
// positions; a text without tokens gives an array of length zero.
py::object safe_parse_string(py::handle s) {
    py::object text = py::str(s);
    text = text.attr("replace")("[", "").attr("replace")("]", "").attr("replace")("...", "").attr("replace")(",", " ").attr("strip")();
    std::vector<double> vals;
    py::object builtins_float = cim::builtin("float");
    for (py::handle tok : text.attr("split")()) {
        std::string low = py::str(tok).attr("lower")().cast<std::string>();
        if (low == "nan" || low == "null" || low == "none" || low == "inf" || low == "-inf" || low == "infinity") {
            vals.push_back(0.0);
            continue;
        }
        PyObject *f = PyFloat_FromString(tok.ptr());
        if (!f) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
            PyErr_Clear();
            vals.push_back(0.0);
            continue;
        }
        const double v = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
        // Catches what the word list above lets through, such as "+inf" or "1e999", which parse to
        // an infinity.
        vals.push_back(std::isfinite(v) ? v : 0.0);
    }
    darr out({py::ssize_t(vals.size())});
    std::copy(vals.begin(), vals.end(), out.mutable_data());
    return out;
}

namespace {

// _features_to_sequence's body. `noise` is the generator the flat vectors' noise is drawn from:
// None for the call's own default_rng(0), drawn only when a vector is flat; a generator carried
// from run to run of a longer call, drawn for every run, so each run's rows get the values the
// whole call's rows would. `report_rows` is the row count the closing line names (< 0: none is
// printed, 0: this call's own).
py::object sequence_of(py::handle self, py::handle X_provided, py::handle d_model_in, py::handle min_seq_len_in,
                       py::handle mode, py::handle noise, py::ssize_t report_rows) {
    py::module_ np = numpy();
    py::object src = py::reinterpret_borrow<py::object>(X_provided);
    if (PyUnicode_Check(src.ptr())) src = safe_parse_string(src);
    // Text cells are joined and parsed as one string, so the array's shape is lost: a (2, 3) text
    // array with one number per cell ends up as one sample of six features.
    if (is_char_array(src)) {
        py::object cells = src.attr("astype")(cim::builtin("str")).attr("flatten")().attr("tolist")();
        src = safe_parse_string(py::str(" ").attr("join")(cells));
    }
    py::object X = np.attr("array")(src, py::arg("dtype") = "float64");  // a copy: cleaned in place below
    if (py::cast<int>(X.attr("ndim")) == 1) X = X.attr("reshape")(1, -1);
    {
        darr a = py::reinterpret_borrow<darr>(X);
        const py::ssize_t bad = count_non_finite(a.data(), a.size());
        if (bad) {
            print_line("[!] _features_to_sequence: sanitizing " + std::to_string(bad) + " non-finite input values");
            zero_non_finite(a.mutable_data(), a.size());
        }
    }
    py::tuple shape = X.attr("shape");
    const py::ssize_t n_samples = py::cast<py::ssize_t>(shape[py::int_(0)]);
    const int ndim = int(py::len(shape));
    // Axis 1 is the feature count of flat rows but the position count of three-dimensional input.
    // Rows without columns count as having one.
    const py::ssize_t n_features = std::max<py::ssize_t>(1, py::cast<py::ssize_t>(shape[py::int_(1)]));
    const py::ssize_t min_seq_len = py::cast<py::ssize_t>(min_seq_len_in);

    py::object width = py::reinterpret_borrow<py::object>(d_model_in);
    if (width.is_none()) {
        py::object model2 = model2_of(self);
        if (!model2.is_none()) {
            width = model2.attr("d_model");
        } else {
            // Looks for the widest vector that divides the features evenly into min_seq_len to 16
            // positions; later matches overwrite earlier ones, so the largest divisor stays. 768
            // features with a minimum of 2 give 384. For 17 nothing fits, since the quotients are
            // 17 and 1, and the fallback is 17 / 8 = 2.
            py::ssize_t best = 0;
            for (py::ssize_t t = 1; t <= n_features; ++t)
                if (n_features % t == 0 && n_features / t >= min_seq_len && n_features / t <= 16) best = t;
            width = py::int_(best ? best : std::max<py::ssize_t>(1, n_features / 8));
        }
    }
    const py::ssize_t d_model = std::max<py::ssize_t>(1, py::cast<py::ssize_t>(py::int_(width)));
    // Rounds the division up, then applies the minimum: 10 features at width 4 give T = 3, 12
    // padded values and a pad of 2; 3 features at width 8 give 1, raised to 2, and a pad of 13. So
    // the pad is never negative.
    const py::ssize_t T = std::max<py::ssize_t>((n_features + d_model - 1) / d_model, min_seq_len);
    const py::ssize_t padded_width = checked_mul(T, d_model, "padded feature width");
    const py::ssize_t pad_amount = padded_width - n_features;

    if (pad_amount > 0 && ndim <= 2) {
        darr a = py::reinterpret_borrow<darr>(X);
        const py::ssize_t cols = py::cast<py::ssize_t>(shape[py::int_(1)]);
        darr padded({n_samples, padded_width});
        wrap_pad(a.data(), n_samples, cols, padded_width, padded.mutable_data());
        X = padded;
    } else {
        X = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                             py::slice(py::none(), py::int_(padded_width), py::none()))];
    }
    const bool regression = PyUnicode_Check(mode.ptr()) && mode.cast<std::string>() == "regression";
    py::object seq;
    if (py::cast<int>(X.attr("ndim")) >= 3) {
        // Sequences given as such keep their layout; in regression every position stays.
        py::object positions = regression ? py::slice(py::none(), py::none(), py::none())
                                          : py::slice(py::none(), py::int_(T), py::none());
        seq = X[py::make_tuple(py::slice(py::none(), py::int_(n_samples), py::none()), positions,
                               py::slice(py::none(), py::int_(d_model), py::none()))];
    } else {
        seq = X.attr("reshape")(n_samples, T, d_model);
    }
    // X is this call's own copy, so its values may be changed in place.
    seq = np.attr("ascontiguousarray")(seq, py::arg("dtype") = "float64");
    darr s = py::reinterpret_borrow<darr>(seq);
    // Each vector along the last axis is one position: shape (5, 3, 4) has 60 / 4 = 15 of them. A
    // zero width gives no vectors, leaves `flat` empty and avoids the division by zero.
    const py::ssize_t width_last = s.ndim() ? s.shape(s.ndim() - 1) : 1;
    const py::ssize_t vectors = width_last ? s.size() / width_last : 0;
    bool nonfinite_std = false;
    std::vector<char> flat;
    if (width_last > 0) flat = flat_vectors(s.data(), vectors, width_last, nonfinite_std);
    const bool carried = !noise.is_none();
    if (carried || std::find(flat.begin(), flat.end(), 1) != flat.end()) {
        // Noise is drawn for the whole shape and not only for the flat vectors, so a vector's
        // values depend on its place and not on how many flat ones come before it. Runs of 100 and
        // 50 rows use up a carried generator just as one run of 150 does.
        py::object drawn = (carried ? py::reinterpret_borrow<py::object>(noise) : default_rng(py::int_(0)))
                               .attr("normal")(0.0, 1e-06, s.attr("shape"));
        darr nz = py::reinterpret_borrow<darr>(np.attr("ascontiguousarray")(drawn, py::arg("dtype") = "float64"));
        double *p = s.mutable_data();
        const double *q = nz.data();
        for (py::ssize_t v = 0; v < vectors; ++v)
            if (flat[std::size_t(v)])
                for (py::ssize_t k = 0; k < width_last; ++k) p[v * width_last + k] += q[v * width_last + k];
    }
    // Counted again since the noise was added after the first cleaning. nonfinite_std alone also
    // prints the line, with a count of 0, and the zeroing then changes nothing.
    const py::ssize_t bad = count_non_finite(s.data(), s.size());
    if (bad || nonfinite_std) {
        print_line("[!] _features_to_sequence: FINAL sanitize caught " + std::to_string(bad) +
                   " non-finite values (this should be rare — investigate if it triggers often)");
        zero_non_finite(s.mutable_data(), s.size());
    }
    if (report_rows >= 0) {
        // Shows the whole call's row count in place of this run's: with report_rows 1000, a run of
        // shape (128, 12) is printed as (1000, 12).
        auto named = [&](py::handle arr) {
            if (report_rows == 0) return shape_text(arr);
            py::list dims(arr.attr("shape"));
            dims[0] = py::int_(report_rows);
            return pystr(py::tuple(dims));
        };
        print_line("[=] Converted X_provided " + named(X) + " → sequence_inputs " + named(s) +
                   " (d_model=" + std::to_string(d_model) + ", T=" + std::to_string(T) + ", padded " +
                   std::to_string(pad_amount) + " values)");
    }
    return s;
}

}  // namespace

py::object features_to_sequence(py::handle self, py::handle X_provided, py::handle d_model_in,
                                py::handle min_seq_len_in, py::handle mode) {
    return sequence_of(self, X_provided, d_model_in, min_seq_len_in, mode, py::none(), 0);
}

// Handles one run of rows out of a longer call. The minimum of 2 positions is fixed, and the
// caller must pass the same generator through the runs in row order for the noise to match.
// Passing None as mode cuts three-dimensional input to T positions.
py::object sequence_run(py::handle self, py::handle X_run, py::handle d_model, py::handle noise, py::ssize_t report_rows) {
    return sequence_of(self, X_run, d_model, py::int_(2), py::none(), noise, report_rows);
}

// Pools over the positions, turning (N, T, D) into (N, 3 * D): 64 values per position give 192 per
// sample. Input with a single axis fails at the lookup of axis 1.
py::object transformer_pooled_features(py::handle, py::handle sequence_inputs) {
    py::module_ np = numpy();
    py::object a = np.attr("asarray")(sequence_inputs);
    py::tuple shape = a.attr("shape");
    if (py::cast<py::ssize_t>(shape[py::int_(1)]) == 1) {
        print_line("[=] transformer_pooled_features: single-timestep input, std_pool will be all zeros (no variance "
                   "across T=1)");
        print_line("[=] Reshaping sequence inputs to 2 dimension...");
    }
    // One row per sample: (N, F) is N samples of F one-value positions.
    if (py::len(shape) == 2) a = a.attr("reshape")(shape[0], shape[1], 1);
    // Real-valued input with three axes is converted to float64 and pooled in compiled code;
    // integer arrays and those with more axes go through NumPy below.
    if (py::len(py::tuple(a.attr("shape"))) == 3 && a.attr("dtype").attr("kind").cast<std::string>() == "f") {
        darr x = f64(a);
        const py::ssize_t n = x.shape(0), t = x.shape(1), d = x.shape(2);
        darr out({n, 3 * d});
        {
            MaybeRelease nogil;
            pool_positions(x.data(), n, t, d, out.mutable_data());
        }
        return out;
    }
    py::object pools = py::make_tuple(np.attr("mean")(a, py::arg("axis") = 1), np.attr("max")(a, py::arg("axis") = 1),
                                      np.attr("std")(a, py::arg("axis") = 1));
    return np.attr("concatenate")(pools, py::arg("axis") = -1);
}

}  // namespace cim::features
