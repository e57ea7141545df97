/*
 * Reads numbers written as text, fits a matrix to a wanted number of feature columns, and expands
 * class indices into one-hot rows. Text arrays take one shared path in sanitize_text and
 * safe_convert: cells are joined, brackets removed, and the remaining tokens parsed after the skip
 * list is applied. shape_adaptation does its work inside a guarded block and, on an error, cuts
 * what it has instead. indices_as_onehot checks its input step by step and hands back the same
 * object as soon as a check fails.
 */
#include "core/coerce_shape.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/pyutil.hpp"

namespace cim::coerce {
namespace {

bool character_array(py::handle x) {
    if (!py::isinstance<py::array>(x)) return false;
    const char k = py::reinterpret_borrow<py::array>(x).dtype().kind();
    return k == 'U' || k == 'S';
}

py::object strip_brackets(py::object s) { return s.attr("replace")("[", "").attr("replace")("]", ""); }

// A text array's cells as str, row-major, joined with single blanks.
py::object joined_cells(py::handle arr) {
    // flatten gives up the array's shape, so only the row-major order of the values survives.
    py::object cells = arr.attr("astype")(cim::builtin("str")).attr("flatten")().attr("tolist")();
    return py::str(" ").attr("join")(cells);
}

// Tokens of a text, minus the skip tokens, read as float64 (np.fromiter with dtype float).
py::object tokens_to_floats(py::object text, const std::vector<std::string> &skip) {
    py::list kept;
    for (py::handle tok : text.attr("split")()) {
        std::string t = tok.cast<std::string>();
        // Whole tokens are compared: with "..." in skip, "..." is dropped but "1..." is kept and
        // must parse.
        if (std::find(skip.begin(), skip.end(), t) != skip.end()) continue;
        kept.append(tok);
    }
    return numpy().attr("fromiter")(kept, py::arg("dtype") = cim::builtin("float"));
}

}  // namespace

// skip applies to text arrays only; a str loses brackets and "..." whatever the list holds.
py::object sanitize_text(py::handle x, const std::vector<std::string> &skip) {
    if (PyUnicode_Check(x.ptr())) {
        py::str s = py::reinterpret_steal<py::str>(PyObject_Str(x.ptr()));
        if (!s) throw py::error_already_set();
        py::object clean = strip_brackets(s).attr("replace")("...", "").attr("strip")();
        return numpy().attr("fromstring")(clean, py::arg("sep") = " ");
    }
    if (character_array(x)) return tokens_to_floats(strip_brackets(joined_cells(x)), skip);
    return py::reinterpret_borrow<py::object>(x);
}

py::object safe_convert(py::handle, py::handle x) {
    py::module_ np = numpy();
    py::object X = np.attr("asarray")(x);
    // Only "..." is dropped here, so a "NaN" token stays as a value. Cells "1 2" and "3" give
    // three values, hence a 3 x 1 column below.
    if (character_array(X)) X = tokens_to_floats(strip_brackets(joined_cells(X)), {"..."});
    X = np.attr("squeeze")(X);
    // atleast_2d makes the axis a row and the transpose turns it into a column. A 1 x 5 input,
    // squeezed to 5 values, therefore comes back as 5 x 1.
    if (py::cast<int>(X.attr("ndim")) == 1) X = np.attr("atleast_2d")(X).attr("T");
    return X;
}

py::object shape_adaptation(py::handle self, py::handle X_in, py::handle target_features) {
    py::module_ np = numpy();
    py::object X = py::reinterpret_borrow<py::object>(X_in);
    py::object result, err;
    const bool ok = guarded(
        [&] {
            // X is captured by reference, so the fallback below sees the reshaped matrix if a
            // later step fails.
            if (py::cast<int>(X.attr("ndim")) == 1) X = X.attr("reshape")(1, -1);
            py::tuple shape = X.attr("shape");
            py::object n_samples = shape[0], n_features = shape[1];
            if (n_features.equal(target_features)) {
                result = X;
                return;
            }
            if (py::len(X) > 2) X = self.attr("_safe_to_2d_float")(X);
            print_line("[⚠️] shape_adaptation: X has " + pystr(n_features) + " features, target is " +
                       pystr(target_features) + " — adapting columns only (rows=" + pystr(n_samples) +
                       " unchanged)");
            // Starting from zeros makes the padding implicit: only the shared columns are copied.
            // Going from 3 to 5 columns copies 0 to 2 and leaves 3 and 4 at zero; going from 3 to
            // 2 copies 0 and 1.
            py::object adapted = np.attr("zeros")(py::make_tuple(n_samples, target_features));
            const bool truncating = target_features < n_features;
            py::object min_features = truncating ? py::reinterpret_borrow<py::object>(target_features) : n_features;
            py::object cols = py::slice(py::none(), min_features, py::none());
            py::object all = py::slice(py::none(), py::none(), py::none());
            adapted[py::make_tuple(all, cols)] = X[py::make_tuple(all, cols)];
            if (n_features > target_features)
                print_line("[⚠️] shape_adaptation: TRUNCATED " + pystr(n_features - target_features) +
                           " feature columns (" + pystr(n_features) + " → " + pystr(target_features) + ")");
            else
                print_line("[=] shape_adaptation: PADDED " + pystr(target_features - n_features) +
                           " feature columns with zeros");
            result = adapted;
        },
        err);
    if (ok) return result;
    print_line("[-] Fallback to primitive shape adaptation due to " + pystr(err));
    print_line("[!] WARNING: This may pad shapes aggressively! ");
    py::tuple shape = X.attr("shape");
    // The target width plays no part here. A 5 x 3 matrix is cut to 3 x 3, while 2 x 3 keeps its
    // shape because a slice stops at the end. With fewer than two axes this lookup raises to the
    // caller.
    py::object inp = shape[1];
    if (!shape.equal(py::make_tuple(inp, inp))) {
        py::object cut = py::slice(py::none(), inp, py::none());
        X = X[py::make_tuple(cut, cut)];
    }
    return X;
}

py::object indices_as_onehot(py::object ys, long classes) {
    if (classes < 1 || ys.is_none() || PyUnicode_Check(ys.ptr()) || PyDict_Check(ys.ptr())) return ys;
    py::module_ np = numpy();
    py::object a;
    try {
        a = np.attr("asarray")(ys);
    } catch (py::error_already_set &) {
        return ys;
    }
    const char kind = py::reinterpret_borrow<py::array>(a).dtype().kind();
    if (kind != 'i' && kind != 'u' && kind != 'f') return ys;
    const long n = static_cast<long>(py::len(ys));
    // Size equal to length means one value per row, so shapes (n,) and (n, 1) pass while rows of
    // several columns are returned untouched.
    if (n == 0 || py::cast<long>(a.attr("size")) != n) return ys;
    py::object flat = a.attr("reshape")(-1);
    // NaN fails the whole-number test and infinity the upper bound. Negatives must be refused
    // because an index of -1 would silently pick the last class.
    if (!truthy(np.attr("all")(np.attr("equal")(flat, np.attr("floor")(flat)))) ||
        !truthy(np.attr("all")(np.attr("greater_equal")(flat, 0))) ||
        !truthy(np.attr("all")(np.attr("less")(flat, classes))))
        return ys;
    // Each index picks a row of the identity matrix: with 3 classes, [0, 2] gives [1, 0, 0] and
    // [0, 0, 1]. The cast is needed because NumPy does not index with floats.
    return np.attr("eye")(classes)[flat.attr("astype")("int64")];
}

}  // namespace cim::coerce
