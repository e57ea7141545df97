// Cosine similarities of the pipeline: vectors printed as text are parsed, scalars refused,
// and mismatched shapes compared by sub-blocks. Two plain float64 vectors of one length
// (the gates' usual case) are compared natively.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/pyutil.hpp"
#include "pipeline/features/features.hpp"

namespace cim::features {
namespace {

// Two entry points score a pair of vectors. Each passes its inputs through prepare(), which turns
// text into float arrays, then takes the first road that fits: the package's optional kernel, the
// native loop for plain pairs, or NumPy dots on ever smaller sub-blocks. The availability of the
// kernel is looked up at the call, so nothing is kept between calls. cosine_robust_similarity lets
// errors from parsing and norms reach its caller, while cosine_similarity turns failures inside
// its guarded section into a score of 0.0.
const char *const kShapeLine =
    "[-] No similarity due to inhomogenous shapes and failed attempts to find subsets, returning low similarity "
    "score.";

py::object np_str_type() { return numpy().attr("str_"); }
bool is_np_str(py::handle x) { return py::isinstance(x, np_str_type()); }
bool is_char_array(py::handle x) {
    if (!py::isinstance<py::array>(x)) return false;
    const char k = py::reinterpret_borrow<py::array>(x).dtype().kind();
    return k == 'U' || k == 'S';
}
// bool is a subclass of int and np.float64 a subclass of float, so both count as scalars here;
// NumPy integers do not.
bool is_scalar_number(py::handle x) { return PyLong_Check(x.ptr()) || PyFloat_Check(x.ptr()); }

py::object strip_brackets(py::object s) { return s.attr("replace")("[", "").attr("replace")("]", ""); }
py::object fromstring(py::object text) {
    return numpy().attr("fromstring")(text, py::arg("sep") = " ");
}
// Flattening first gives one token stream whatever the array's shape, and stripping the brackets
// lets cells that hold whole printed vectors be split into numbers.
py::object joined(py::handle arr) {
    py::object cells = arr.attr("astype")(cim::builtin("str")).attr("flatten")().attr("tolist")();
    return strip_brackets(py::str(" ").attr("join")(cells));
}
py::object floats_of(py::list tokens) {
    return numpy().attr("fromiter")(tokens, py::arg("dtype") = cim::builtin("float"));
}

// First-stage preparation: a NumPy string scalar, then a text array, parsed to floats.
py::object prepare(py::handle x) {
    py::object v = py::reinterpret_borrow<py::object>(x);
    if (is_np_str(v)) v = fromstring(strip_brackets(py::str(v)));
    // Cells "[1.5 ...", "NaN 2]" join to "1.5 ... NaN 2" and give [1.5, 2.0]: the skipped tokens
    // leave no gap, so the result can be shorter than the text's token count.
    if (is_char_array(v)) {
        py::list kept;
        for (py::handle tok : joined(v).attr("split")()) {
            std::string t = tok.cast<std::string>();
            if (t == "..." || t == "NaN" || t == "null") continue;
            kept.append(tok);
        }
        v = floats_of(kept);
    }
    return v;
}

py::object norm(py::handle x) { return numpy().attr("linalg").attr("norm")(x); }

// The first attempt that does not raise, or an empty object when all fail.
py::object first_dot(std::initializer_list<std::function<py::object()>> attempts) {
    // Attempts run lazily and in order, so a later, smaller cut is tried only after the earlier
    // ones raised. Callers test the returned object for being empty, not for truth: a dot product
    // of 0.0 is a valid result.
    for (const auto &attempt : attempts) {
        try {
            return attempt();
        } catch (py::error_already_set &) {
        } catch (std::exception &) {
        }
    }
    return py::object();
}

py::object len_slice(py::handle stop) { return py::slice(py::none(), stop, py::none()); }
py::object axis0(py::handle x) { return py::tuple(x.attr("shape"))[0]; }

bool opt_available() {
    py::object pkg = package();
    return py::hasattr(pkg, "_OPT_AVAILABLE") && truthy(pkg.attr("_OPT_AVAILABLE"));
}

// Both inputs flattened when they have two or more axes, as float64, to the kernel.
py::object kernel_road(py::handle a, py::handle b) {
    auto flat = [](py::handle v) -> py::object {
        if (py::len(py::tuple(v.attr("shape"))) > 1) return numpy().attr("asarray")(v).attr("reshape")(-1);
        return py::reinterpret_borrow<py::object>(v);
    };
    py::object fa = flat(a), fb = flat(b);
    py::object k = kernel("optimized_cosine_similarity");
    return k(numpy().attr("asarray")(fa, py::arg("dtype") = "float64"),
             numpy().attr("asarray")(fb, py::arg("dtype") = "float64"));
}

// Two 1-D float64 arrays of one length.
bool plain_pair(py::handle a, py::handle b) {
    if (!py::isinstance<py::array>(a) || !py::isinstance<py::array>(b)) return false;
    auto x = py::reinterpret_borrow<py::array>(a), y = py::reinterpret_borrow<py::array>(b);
    // float32 and integer arrays fail this test and go the NumPy way, as do empty arrays.
    return x.ndim() == 1 && y.ndim() == 1 && x.size() == y.size() && x.size() > 0 && x.dtype().kind() == 'f' &&
           x.itemsize() == 8 && y.dtype().kind() == 'f' && y.itemsize() == 8;
}

double native_cosine(const py::array &a, const py::array &b) {
    // x and y must outlive the loop: they own the buffers behind p and q, which are read while the
    // GIL may be released.
    auto x = darr::ensure(a), y = darr::ensure(b);
    const double *p = x.data(), *q = y.data();
    const std::ptrdiff_t n = x.size();
    double dot = 0.0, na = 0.0, nb = 0.0;
    {
        MaybeRelease nogil;
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            dot += p[i] * q[i];
            na += p[i] * p[i];
            nb += q[i] * q[i];
        }
    }
    // A zero vector has no direction: it is similar to nothing.
    if (na == 0.0 || nb == 0.0) return 0.0;
    const double c = dot / (std::sqrt(na) * std::sqrt(nb));
    // (3, 4) against (4, 3) gives 24 / (5 * 5) = 0.96. Rounding can push parallel vectors just
    // past 1, hence the clamp; NaN from NaN entries is passed on rather than clamped.
    return std::isnan(c) ? c : std::clamp(c, -1.0, 1.0);
}

}  // namespace

py::object cosine_robust_similarity(py::handle, py::handle a_in, py::handle b_in) {
    if (is_scalar_number(b_in) || is_scalar_number(a_in)) {
        print_line("[!] Value is single scalar! returning 0.0 similarity");
        return py::float_(0.0);
    }
    py::object a = prepare(a_in), b = prepare(b_in);
    const bool opt = opt_available() && !kernel("optimized_cosine_similarity").is_none();
    if (!opt && plain_pair(a, b))
        return np_float(native_cosine(py::reinterpret_borrow<py::array>(a), py::reinterpret_borrow<py::array>(b)));
    // For nested input the norm is that of the first row alone; for a flat vector it is that of
    // the whole vector. Indexing with 0 also makes an empty input raise here.
    auto norm_of = [](py::handle v) {
        py::object first = v[py::int_(0)];
        if (py::isinstance<py::array>(first) || PyList_Check(first.ptr())) return norm(first);
        return norm(v);
    };
    py::object norm_a = norm_of(a), norm_b = norm_of(b);
    if (opt) return kernel_road(a, b);
    py::module_ np = numpy();
    // For flat vectors of unequal length the shorter one sets the cut: 3 values against 5 succeed
    // at the second attempt (b's first 3), 5 against 3 at the third (a's first 3). The norms still
    // cover the whole vectors, so the missing tail lowers the score: (3, 4) against (3, 4, 12)
    // gives 25 / (5 * 13), about 0.385.
    py::object dot = first_dot({
        [&] { return np.attr("dot")(a, b); },
        [&] { return np.attr("dot")(a.attr("flatten")(), b[len_slice(a.attr("size"))]); },
        [&] { return np.attr("dot")(a[len_slice(axis0(b))], b.attr("flatten")()[len_slice(axis0(a))]); },
    });
    if (!dot) {
        print_line(kShapeLine);
        return py::float_(0.1);
    }
    py::object denom = norm_a * norm_b;
    // PyNumber_Float returns a new reference, released once its value is read. If it fails it
    // leaves an error pending, which must be cleared before the next Python call.
    if (PyObject *f = PyNumber_Float(denom.ptr())) {
        const double d = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
        if (d == 0.0) return np_float(0.0);  // a zero vector is similar to nothing
    } else {
        PyErr_Clear();
    }
    py::object cosine = dot / denom;
    return np.attr("clip")(cosine, -1.0, 1.0);
}

py::object cosine_similarity(py::handle, py::handle a_in, py::handle b_in) {
    py::object a = prepare(a_in), b = prepare(b_in);
    if (is_scalar_number(b) || is_scalar_number(a)) {
        print_line("[!] Value is single scalar! returning 0.0 similarity");
        return py::float_(0.0);
    }
    // Only b's first item is compared, so b is expected as a list or matrix of rows. This runs
    // outside the guarded section: an empty b raises to the caller.
    b = b[py::int_(0)];
    if (opt_available() && !kernel("optimized_cosine_similarity").is_none()) return kernel_road(a, b);
    py::module_ np = numpy();
    py::object result, err;
    const bool ok = guarded(
        [&] {
            // prepare() leaves a list as it is, so its first item can still be text at this point
            // and has to be parsed here.
            if (is_np_str(b))
                b = fromstring(strip_brackets(py::str(b)));
            else if (is_char_array(b))
                b = fromstring(joined(b).attr("strip")());
            else
                b = np.attr("asarray")(b, py::arg("dtype") = cim::builtin("float"));
            if (is_np_str(a)) {
                a = fromstring(strip_brackets(py::str(a)));
            } else if (is_char_array(a)) {
                py::object text = joined(a).attr("strip")();
                try {
                    a = fromstring(text);
                } catch (py::error_already_set &) {
                    py::list kept;
                    for (py::handle tok : text.attr("strip")(",").attr("split")())
                        if (tok.cast<std::string>() != "...") kept.append(tok);
                    a = floats_of(kept);
                }
            } else {
                a = np.attr("asarray")(a, py::arg("dtype") = cim::builtin("float"));
            }
            if (plain_pair(a, b)) {
                result = np_float(native_cosine(py::reinterpret_borrow<py::array>(a), py::reinterpret_borrow<py::array>(b)));
                return;
            }
            // Both norms run over all entries of a and b, also when only part of them enters the
            // dot product. With a = [[3, 4], [3, 4]] and b = (3, 4) the dots are 25 and 25, the
            // norms about 7.07 and 5, and the score about 0.707.
            py::object norm_a = norm(a), norm_b = norm(b);
            const int nda = py::cast<int>(a.attr("ndim")), ndb = py::cast<int>(b.attr("ndim"));
            py::object dot;
            if (nda >= 2 && ndb >= 2 && !py::tuple(a.attr("shape"))[1].equal(py::tuple(b.attr("shape"))[0])) {
                // The start of a's first row meets the start of b's first column, both cut to the
                // smaller of a's columns and b's rows. A 2 x 3 a and a 4 x 5 b give 3 values on
                // each side.
                py::object subset_a = a[py::make_tuple(0, len_slice(axis0(b)))];
                py::object subset_b = b[py::make_tuple(len_slice(axis0(subset_a)), 0)];
                dot = first_dot({
                    [&] { return np.attr("dot")(subset_a, subset_b); },
                    [&] {
                        py::object m = cim::builtin("min")(
                            py::tuple(subset_a.attr("shape"))[1], py::tuple(subset_b.attr("shape"))[0]);
                        return np.attr("dot")(subset_a[py::make_tuple(0, len_slice(m))], subset_b[len_slice(m)]);
                    },
                    [&] { return np.attr("dot")(a.attr("flatten")(), b[len_slice(a.attr("size"))]); },
                    [&] { return np.attr("dot")(a[len_slice(axis0(b))], b.attr("flatten")()[len_slice(axis0(a))]); },
                });
                if (!dot) {
                    print_line(kShapeLine);
                    result = py::float_(0.1);
                    return;
                }
            } else {
                py::object subset_a = a;
                // Only b is shortened on this road: a flat a of 3 values meets the first 3 of a b
                // of 5, while 5 against 3 fails both attempts and ends at 0.0.
                py::object subset_b = b[len_slice(axis0(a))];
                dot = first_dot({
                    [&] { return np.attr("dot")(subset_a, subset_b); },
                    [&] {
                        py::tuple sa = a.attr("shape");
                        py::object subset_b_2 = subset_b[py::make_tuple(len_slice(sa[1]), len_slice(sa[0]))];
                        return np.attr("dot")(subset_a, subset_b_2);
                    },
                });
                if (!dot) {
                    print_line(kShapeLine);
                    result = py::float_(0.0);
                    return;
                }
            }
            py::object cosine = np.attr("clip")(dot / (norm_a * norm_b), -1.0, 1.0);
            // A matrix operand can yield one cosine per row; callers get their mean as a single
            // number.
            if (PyList_Check(cosine.ptr()) || py::isinstance<py::array>(cosine)) cosine = np.attr("mean")(cosine);
            result = cosine;
        },
        err);
    if (ok) return result;
    // Shapes that leave no pair of rows to compare (an index past the end) have no score:
    // 0.0 without a warning. Anything else is reported.
    if (!PyErr_GivenExceptionMatches(err.ptr(), PyExc_IndexError))
        print_line("[!] Cant calculate cosine similarity: " + pystr(err));
    return py::float_(0.0);
}

}  // namespace cim::features
