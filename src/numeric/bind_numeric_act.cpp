// Activations, losses and shape alignment: the module functions `sigmoid`,
// `sigmoid_deriv`, `tanh_deriv`, `_align_shapes` and the static namespaces `Activation`
// and `Loss`. Float64 arrays take the native kernels; any other argument takes the same
// formula through NumPy, so scalars, integer arrays and subclasses behave as NumPy makes them.
#include <cmath>
#include <cstdint>

#include "core/pyutil.hpp"
#include "numeric/numeric_api.hpp"
#include "numeric/numeric_py.hpp"
#include "core/checks.hpp"
#include "core/plain_method.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"

namespace cim {
namespace {

using Kernel = void (*)(const double *, double *, std::ptrdiff_t);

// Arrays and numbers go on as they are; nested sequences are read as float64 arrays, and
// what is neither (None, texts, dicts, text or object arrays) is refused naming `name`.
py::object numeric_arg(py::handle x, const char *name) {
    // Python floats and integers (bool included, as a subclass of int) and NumPy scalars are
    // returned untouched, so the fallback formulas keep their type.
    if (PyFloat_Check(x.ptr()) || PyLong_Check(x.ptr()) || py::isinstance(x, npy::np().attr("generic")))
        return py::reinterpret_borrow<py::object>(x);
    if (py::isinstance<py::array>(x)) {
        const char kind = py::reinterpret_borrow<py::array>(x).dtype().kind();
        // Boolean, signed, unsigned and floating arrays keep their dtype; arrays of other kinds
        // fall through to array_arg.
        if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') return py::reinterpret_borrow<py::object>(x);
    }
    return array_arg(x, name);
}

// Native road for non-scalar float64 ndarrays; `fallback` otherwise.
template <class Fallback>
py::object elementwise(py::handle x_in, Kernel k, Fallback fallback, const char *name = "x") {
    py::object x = numeric_arg(x_in, name);
    // Zero-dimensional arrays take the fallback too, so that NumPy decides whether the result is
    // an array or a scalar.
    if (npy::is_exact_f64(x) && py::reinterpret_borrow<py::array>(x).ndim() > 0) {
        // The kernel writes to a fresh array, so the argument is not modified. Pointers and size
        // are fetched beforehand, which leaves only raw memory access inside the block where the
        // GIL may be released.
        darr a = npy::contiguous(x);
        darr out = npy::new_like(npy::shape_of(a));
        const double *src = a.data();
        double *dst = out.mutable_data();
        const std::ptrdiff_t n = a.size();
        {
            MaybeRelease nogil;
            k(src, dst, n);
        }
        return out;
    }
    return fallback(py::reinterpret_borrow<py::object>(x));
}

py::object np_exp(py::handle v) { return npy::np().attr("exp")(v); }
py::object neg(py::handle v) {
    // The C API returns a new reference, or null with a Python error set; the null must be turned
    // into an exception before the reference is taken over.
    PyObject *r = PyNumber_Negative(v.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
py::object one_minus_square(py::handle t) {
    // Equivalent to t ** 2, with None as the unused modulus. The temporary 2 lives until the end
    // of the full expression, so its pointer stays valid during the call. For t = 0.5 the function
    // returns 0.75.
    py::object sq = py::reinterpret_steal<py::object>(PyNumber_Power(t.ptr(), py::int_(2).ptr(), Py_None));
    if (!sq) throw py::error_already_set();
    return py::float_(1.0) - sq;
}

// Empty types that exist only to give Python the classes Activation and Loss; their functions are
// static and need no instance.
struct ActivationNS {};
struct LossNS {};

// (y_true, y_pred) as float64 arrays of at least two dimensions: class indices become
// one-hot rows when the predictions have several columns; otherwise both are cut to
// their common rows and columns. Results are views of the inputs where possible.
py::tuple align_shapes_native(py::handle y_true, py::handle y_pred) {
    py::object yt = npy::asarray_f64(y_true);
    py::object yp = npy::asarray_f64(y_pred);
    // The key is [:, None], which turns a vector of shape (n,) into a column (n, 1) without
    // copying.
    py::tuple column = py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::none());
    if (yt.attr("ndim").cast<int>() == 1) yt = yt[column];
    if (yp.attr("ndim").cast<int>() == 1) yp = yp[column];
    py::object yt_shape = yt.attr("shape"), yp_shape = yp.attr("shape");
    const py::ssize_t yt_cols = npy::item(yt_shape, 1).cast<py::ssize_t>();
    const py::ssize_t yp_cols = npy::item(yp_shape, 1).cast<py::ssize_t>();
    // A single true column against several predicted ones is read as class numbers. With one
    // predicted column the values stay as they are, as for binary targets.
    if (yt_cols == 1 && yp_cols > 1) {
        darr labels = npy::contiguous(yt);
        const py::ssize_t rows = npy::item(yt_shape, 0).cast<py::ssize_t>();
        // The sizes differ when y_true has further dimensions: shape (3, 1, 2) holds 6 labels for
        // 3 rows. Stopping here keeps the loop below at one label per row.
        if (labels.size() != rows)
            throw py::index_error("shape mismatch: indexing arrays could not be broadcast together with shapes (" +
                                  std::to_string(rows) + ",) (" + std::to_string(labels.size()) + ",) ");
        darr one_hot = npy::new_like({rows, yp_cols});
        double *o = one_hot.mutable_data();
        const double *l = labels.data();
        std::fill(o, o + rows * yp_cols, 0.0);
        for (py::ssize_t i = 0; i < rows; ++i) {
            // astype(int): truncation toward zero; NaN, infinities and out-of-range values
            // become the most negative integer, which the clip then sends to class 0.
            const double v = l[i];
            // The bounds lie just inside the int64 range, because converting a double outside it
            // is undefined in C++. NaN fails both comparisons and takes the other branch.
            std::int64_t c = (v > -9.2e18 && v < 9.2e18) ? static_cast<std::int64_t>(v) : INT64_MIN;
            // With three columns, 1.7 becomes class 1, 5.0 is clipped to class 2 and -4.0 to class
            // 0, so the write always lands inside its row.
            c = std::clamp<std::int64_t>(c, 0, yp_cols - 1);
            o[i * yp_cols + c] = 1.0;
        }
        yt = std::move(one_hot);
        yt_shape = yt.attr("shape");
    }
    // Shapes (5, 3) and (4, 2) are both cut to (4, 2). After the one-hot step the column counts
    // already agree, so only the rows can still differ. Dimensions beyond the second are not cut.
    if (!yt_shape.equal(yp_shape)) {
        py::object mb = py::int_(std::min(npy::item(yt_shape, 0).cast<py::ssize_t>(),
                                          npy::item(yp_shape, 0).cast<py::ssize_t>()));
        py::object mc = py::int_(std::min(npy::item(yt_shape, 1).cast<py::ssize_t>(),
                                          npy::item(yp_shape, 1).cast<py::ssize_t>()));
        py::tuple key = py::make_tuple(py::slice(py::none(), mb, py::none()), py::slice(py::none(), mc, py::none()));
        yt = yt[key];
        yp = yp[key];
    }
    return py::make_tuple(yt, yp);
}

py::object align_shapes(py::handle y_true, py::handle y_pred, py::handle context) {
    // The results are dropped: these calls only reject unsuitable arguments, under the parameter's
    // name, before any conversion.
    numeric_arg(y_true, "y_true");
    numeric_arg(y_pred, "y_pred");
    return align_shapes_native(y_true, y_pred);
}

// Looks `_align_shapes` up in the package at each call (tests and callers may replace it).
std::pair<py::object, py::object> aligned(py::handle y_true, py::handle y_pred, const char *context) {
    // Checked here as well, so that a replaced _align_shapes sees only arguments that passed the
    // same test.
    numeric_arg(y_true, "y_true");
    numeric_arg(y_pred, "y_pred");
    py::object fn = pkg_attr("_align_shapes");
    // If the package still holds the function recorded by bind_align_shapes, the C++ version is
    // called directly; a replacement is called through Python and also receives the context.
    py::object res = npy::is_original("_align_shapes", fn)
                         ? py::object(align_shapes_native(y_true, y_pred))
                         : fn(y_true, y_pred, py::arg("context") = context);
    py::list items(res);  // unpacking: exactly two values
    // A replacement may return any iterable; a wrong number of items raises an unpacking error
    // instead of indexing past the list.
    if (items.size() != 2) raise_unpack_error(2, static_cast<long>(items.size()));
    return {items[0], items[1]};
}

py::ssize_t size_of(py::handle a) { return py::reinterpret_borrow<py::object>(a).attr("size").cast<py::ssize_t>(); }

bool same_shape_f64(py::handle a, py::handle b) {
    if (!npy::is_exact_f64(a) || !npy::is_exact_f64(b)) return false;
    auto x = py::reinterpret_borrow<py::array>(a), y = py::reinterpret_borrow<py::array>(b);
    // Equal shapes let the loss loops walk both contiguous buffers with one index. The
    // two-dimension minimum protects the later use of shape[1], since a replaced _align_shapes
    // could return vectors.
    return x.ndim() >= 2 && npy::shape_of(x) == npy::shape_of(y);
}

}  // namespace

// ---------------------------------------------------------------- API entries

py::object activation_relu(py::handle x) {
    return elementwise(x, kern::relu, [](py::object v) { return npy::np().attr("maximum")(0, v); });
}

py::object activation_relu_derivative(py::handle x) {
    return elementwise(x, kern::relu_derivative, [](py::object v) {
        // Comparison through the C API returns null on error, so it is checked before use. An
        // integer array {-1, 0, 2} gives {0.0, 0.0, 1.0}: the derivative at exactly 0 is 0.
        py::object gt = py::reinterpret_steal<py::object>(PyObject_RichCompare(v.ptr(), py::int_(0).ptr(), Py_GT));
        if (!gt) throw py::error_already_set();
        return gt.attr("astype")(cim::builtin("float"));
    });
}

py::object activation_sigmoid(py::handle x) {
    // Unlike module_sigmoid this does not clip: for -1000 in the fallback, exp(1000) is infinite
    // and the quotient becomes 0.
    return elementwise(x, kern::sigmoid_plain, [](py::object v) { return py::int_(1) / (py::int_(1) + np_exp(neg(v))); });
}

py::object activation_sigmoid_derivative(py::handle x) {
    return elementwise(x, kern::sigmoid_derivative_plain, [](py::object v) {
        // Computes the sigmoid from x first, so x is the pre-activation here, whereas
        // module_sigmoid_deriv expects the sigmoid's output. At x = 0, s is 0.5 and the result
        // 0.25.
        py::object s = activation_sigmoid(v);
        return s * (py::float_(1.0) - s);
    });
}

py::object activation_softmax(py::handle x_in) {
    py::object x = numeric_arg(x_in, "x");
    // If kernel() supplies this entry, it takes over completely and receives the input as float64;
    // the code below runs only when it returns None.
    if (py::object k = kernel("optimized_softmax_2d"); !k.is_none()) return k(npy::asarray_f64(x));
    py::object v = x;
    const int ndim = v.attr("ndim").cast<int>();
    if (npy::is_exact_f64(x) && ndim >= 1) {
        darr a = npy::contiguous(x);
        kern::Shape shape = npy::shape_of(a);
        // A maximum over no elements does not exist, so empty arrays are left to the NumPy
        // formula, which returns an empty result or raises as NumPy does.
        const bool reducible = ndim > 1 ? (shape[1] > 0 && a.size() > 0) : a.size() > 0;
        if (reducible) {
            darr out = npy::new_like(shape);
            const double *src = a.data();
            double *dst = out.mutable_data();
            {
                MaybeRelease nogil;
                // With two or more dimensions the normalisation runs along axis 1, which is the
                // last axis only for matrices; a vector is normalised as a whole.
                if (ndim > 1)
                    kern::softmax_axis1(src, shape, dst);
                else
                    kern::softmax_all(src, a.size(), dst);
            }
            return out;
        }
    }
    py::module_ np = npy::np();
    py::object e;
    if (ndim > 1) {
        // Subtracting the maximum makes the largest exponential 1, which prevents overflow and
        // leaves the quotients unchanged. keepdims keeps the reduced axis, so both the subtraction
        // and the division broadcast per row.
        e = np.attr("exp")(v - np.attr("max")(v, py::arg("axis") = 1, py::arg("keepdims") = true));
        return e / np.attr("sum")(e, py::arg("axis") = 1, py::arg("keepdims") = true);
    }
    e = np.attr("exp")(v - np.attr("max")(v, py::arg("keepdims") = true));
    return e / np.attr("sum")(e, py::arg("keepdims") = true);
}

py::object module_sigmoid(py::handle x) {
    return elementwise(x, kern::sigmoid_clipped, [](py::object v) {
        // exp(500) is still finite in double precision, whose limit is near exp(709), so clipping
        // keeps the exponential from overflowing.
        py::object c = npy::np().attr("clip")(v, -500, 500);
        return py::float_(1.0) / (py::float_(1.0) + np_exp(neg(c)));
    });
}

py::object module_sigmoid_deriv(py::handle s) {
    // The argument is a sigmoid output, not its input: s = 0.5 gives 0.25. The final "s" makes
    // argument errors use this function's parameter name.
    return elementwise(s, kern::sigmoid_deriv, [](py::object v) { return v * (py::float_(1.0) - v); }, "s");
}

py::object module_tanh_deriv(py::handle t) {
    // The argument is a tanh output, so the derivative is 1 - t * t and no tanh is evaluated.
    return elementwise(t, kern::tanh_deriv, [](py::object v) { return one_minus_square(v); }, "t");
}

py::object loss_categorical_crossentropy(py::handle y_true, py::handle y_pred) {
    auto [yt, yp] = aligned(y_true, y_pred, "crossentropy");
    // Clipping the predictions keeps the logarithm finite: a prediction of 0 for the true class
    // costs -log(1e-5), about 11.51, rather than infinity.
    const double lo = 1e-5, hi = 1.0 - 1e-5;
    // This test must come before the native branch, which divides by shape[1].
    if (size_of(yt) == 0 || size_of(yp) == 0) {
        print_line("[!] Empty arrays after alignment — returning safe default loss");
        return py::float_(1.0);
    }
    // A non-finite loss is returned as it is: a diverged model must not look perfect.
    if (same_shape_f64(yt, yp)) {
        darr t = npy::contiguous(yt), p = npy::contiguous(yp);
        kern::Shape shape = npy::shape_of(t);
        const std::ptrdiff_t n = t.size();
        // Element count over columns gives the number of row sums to average: 6 values in 3
        // columns are 2 rows. If the true classes are predicted at 0.5 and 0.25, the total is
        // about -2.079 and the loss about 1.04.
        const double per_row = static_cast<double>(n / shape[1]);
        const double *pt = t.data(), *pp = p.data();
        double total = 0.0;
        {
            MaybeRelease nogil;
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                double q = pp[i];
                // A NaN fails both comparisons and stays NaN, so it reaches the loss instead of
                // being clipped away.
                q = q < lo ? lo : (q > hi ? hi : q);
                total += pt[i] * std::log(q);
            }
        }
        return py::float_(-(total / per_row));
    }
    py::module_ np = npy::np();
    py::object clipped = np.attr("clip")(yp, lo, hi);
    // The same value by NumPy: sum over axis 1, mean over the rest, sign reversed.
    py::object loss = neg(np.attr("mean")(np.attr("sum")(yt * np.attr("log")(clipped), py::arg("axis") = 1)));
    return py::float_(as_double(loss));
}

// Gradient of the cross-entropy with respect to the inputs of the softmax, where the combined
// derivative reduces to prediction minus target. No logarithm or division by a prediction is
// involved, so nothing is clipped.
py::object loss_softmax_crossentropy_derivative(py::handle y_true, py::handle y_pred) {
    auto [yt, yp] = aligned(y_true, y_pred, "crossentropy derivative");
    py::module_ np = npy::np();
    if (size_of(yt) == 0 || size_of(yp) == 0) {
        print_line("[!] Empty arrays after alignment — returning zero gradient");
        // The zero gradient takes the shape of the predictions when they hold any entries, and
        // otherwise falls back to a 1 x 1 array.
        if (size_of(yp)) return np.attr("zeros")(yp.attr("shape"));
        return np.attr("zeros")(py::make_tuple(1, 1));
    }
    py::object rows = npy::item(yt.attr("shape"), 0);
    if (same_shape_f64(yt, yp)) {
        darr t = npy::contiguous(yt), p = npy::contiguous(yp);
        darr out = npy::new_like(npy::shape_of(p));
        const double n = static_cast<double>(rows.cast<py::ssize_t>());
        const double *pt = t.data(), *pp = p.data();
        double *po = out.mutable_data();
        const std::ptrdiff_t size = t.size();
        {
            MaybeRelease nogil;
            // Dividing by the row count matches a loss averaged over rows: prediction 0.7 for
            // target 1 in a batch of 2 gives -0.15.
            for (std::ptrdiff_t i = 0; i < size; ++i) po[i] = (pp[i] - pt[i]) / n;
        }
        return out;
    }
    // Used when dtypes or shapes differ, which can happen after a replaced alignment; NumPy then
    // applies its broadcasting rules.
    return (yp - yt) / rows;
}

// ---------------------------------------------------------------- bindings

namespace {

void bind_sigmoid(py::module_ &m) {
    m.def("sigmoid", &module_sigmoid, py::arg("x"), doc("sigmoid(x)"),
          py::call_guard<cim::NativeRoad>());
}
void bind_sigmoid_deriv(py::module_ &m) {
    m.def("sigmoid_deriv", &module_sigmoid_deriv, py::arg("s"), doc("sigmoid_deriv(s)"),
          py::call_guard<cim::NativeRoad>());
}
void bind_tanh_deriv(py::module_ &m) {
    m.def("tanh_deriv", &module_tanh_deriv, py::arg("t"), doc("tanh_deriv(t)"),
          py::call_guard<cim::NativeRoad>());
}

void bind_activation(py::module_ &m) {
    // def_static makes each function callable on the class itself, while the constructor still
    // allows instances; dynamic_attr lets those instances carry extra attributes.
    py::class_<ActivationNS>(m, "Activation", py::dynamic_attr())
        .def(py::init<>(), doc("__init__(self)"), py::call_guard<cim::NativeRoad>())
        .def_static("relu", &activation_relu, py::arg("x"), doc("relu(x)"), py::call_guard<cim::NativeRoad>())
        .def_static("relu_derivative", &activation_relu_derivative, py::arg("x"), doc("relu_derivative(x)"),
                    py::call_guard<cim::NativeRoad>())
        .def_static("sigmoid", &activation_sigmoid, py::arg("x"), doc("sigmoid(x)"), py::call_guard<cim::NativeRoad>())
        .def_static("sigmoid_derivative", &activation_sigmoid_derivative, py::arg("x"), doc("sigmoid_derivative(x)"),
                    py::call_guard<cim::NativeRoad>())
        .def_static("softmax", &activation_softmax, py::arg("x"), doc("softmax(x)"), py::call_guard<cim::NativeRoad>());
}

void bind_align_shapes(py::module_ &m) {
    m.def("_align_shapes", &align_shapes, py::arg("y_true"), py::arg("y_pred"), py::arg("context") = "",
          doc("_align_shapes(y_true, y_pred, context='')"), py::call_guard<cim::NativeRoad>());
    // Must follow the def above, because it records the function object just created. aligned()
    // compares against this record to notice a replacement.
    npy::remember_original("_align_shapes", m.attr("_align_shapes"));
}

void bind_loss(py::module_ &m) {
    py::class_<LossNS>(m, "Loss", py::dynamic_attr())
        .def(py::init<>(), doc("__init__(self)"), py::call_guard<cim::NativeRoad>())
        .def_static("categorical_crossentropy", &loss_categorical_crossentropy, py::arg("y_true"), py::arg("y_pred"),
                    doc("categorical_crossentropy(y_true, y_pred)"), py::call_guard<cim::NativeRoad>())
        .def_static("softmax_crossentropy_derivative", &loss_softmax_crossentropy_derivative, py::arg("y_true"),
                    py::arg("y_pred"), doc("softmax_crossentropy_derivative(y_true, y_pred)"),
                    py::call_guard<cim::NativeRoad>());
}

}  // namespace

CIM_REGISTER(213, bind_sigmoid);
CIM_REGISTER(214, bind_sigmoid_deriv);
CIM_REGISTER(215, bind_tanh_deriv);
CIM_REGISTER(216, bind_activation);
CIM_REGISTER(217, bind_align_shapes);
CIM_REGISTER(218, bind_loss);

}  // namespace cim
