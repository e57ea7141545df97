// Fake quantisation and its survival report: `QuantConfig`, `fake_quant_weight`, `_scalar`,
// `ActObserver`, `describe` and `load_into_qat_layers`.
#include <cmath>

#include "core/pyutil.hpp"
#include "numeric/numeric_api.hpp"
#include "numeric/numeric_py.hpp"
#include "core/checks.hpp"
#include "core/plain_method.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"

namespace cim {
namespace {

// Simulates low-bit storage of weights and activations while staying in floating point: values are
// snapped to a grid of levels and scaled back. Weights use a symmetric grid sized by their largest
// magnitude. Activations use an asymmetric grid over a running range, which the observer keeps in
// its instance attributes `lo` and `hi` and which its `fake_quant` refreshes through `_update`
// before reading it. The layer loader draws matrices from `calibrated_init`, optionally prints the
// survival report, then overwrites each layer's weights in place.
constexpr const char *kZeroSizeMin = "zero-size array to reduction operation minimum which has no identity";
// Raised by `fake_quant_weight` for an empty array, which has no largest magnitude to set the
// scale.
constexpr const char *kZeroSizeMax = "zero-size array to reduction operation maximum which has no identity";

// Python's min(a, 0.0) and max(a, 0.0): the first argument wins unless the second is
// strictly smaller / larger (so NaN stays NaN).
double py_min0(double a) { return 0.0 < a ? 0.0 : a; }
double py_max0(double a) { return 0.0 > a ? 0.0 : a; }

// NaN-propagating min/max over a buffer, as ndarray.min()/max().
void min_max(const double *x, std::ptrdiff_t n, double &mn, double &mx) {
    // Both bounds start from the first element, so n must be at least 1; `describe` refuses empty
    // matrices before calling.
    mn = x[0];
    mx = x[0];
    for (std::ptrdiff_t i = 1; i < n; ++i) {
        const double v = x[i];
        // A NaN in x[0] has already made both bounds NaN, so nothing later can change the answer.
        if (std::isnan(mn)) break;
        if (std::isnan(v)) {
            // Both bounds become NaN together, so a report never pairs a NaN minimum with an
            // ordinary maximum.
            mn = mx = v;
            break;
        }
        if (v < mn) mn = v;
        if (v > mx) mx = v;
    }
}

// Holds no data of its own: `bits`, `momentum`, `lo` and `hi` sit in the instance dictionary,
// which is why the pickled state needs nothing else.
struct ActObserverCore {};

// 2**(bits + offset) - 1 levels as a float64: a bit count that is no number is refused with
// TypeError, one whose count is not finite or below `least` with ValueError, naming `what`.
double level_count(py::handle bits, double offset, double least, const char *what) {
    const double b = PyFloat_AsDouble(bits.ptr());
    // -1.0 is the error marker but also a legitimate value, so only a pending exception tells them
    // apart.
    if (b == -1.0 && PyErr_Occurred()) {
        // Other errors pass through unchanged, such as the OverflowError of an int too large for a
        // float.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error(std::string(what) + ": bits must be a number, got " + short_repr(bits));
    }
    // With 8 bits, an offset of 0 gives 255 levels for activations and an offset of -1 gives 127
    // for weights, where one bit goes to the sign.
    const double levels = std::pow(2.0, b + offset) - 1.0;
    // The comparison is negated so that NaN, which fails every comparison, is refused as well. One
    // bit passes for activations (1 level) but not for weights (0 levels).
    if (!(levels >= least) || std::isinf(levels))
        throw py::value_error(std::string(what) + ": bits must give between " + pystr(py::float_(least)) +
                              " and a finite number of levels, got " + short_repr(bits));
    return levels;
}

// Smallest and largest finite values; false when there are none.
bool finite_min_max(const double *x, std::ptrdiff_t n, double &mn, double &mx) {
    bool any = false;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (!std::isfinite(v)) continue;
        // `any` admits the first finite value whatever mn and mx held on entry; if none turns up,
        // both are left untouched.
        if (!any || v < mn) mn = v;
        if (!any || v > mx) mx = v;
        any = true;
    }
    return any;
}

// Moves the running range towards this batch: new = momentum * old + (1 - momentum) * batch. With
// momentum 0.9, an old `lo` of -1.0 and a batch minimum of -2.0 give -1.1.
py::object observer_update(py::object self, py::handle x) {
    // The range moves only with finite values: one NaN or infinity in a batch would
    // otherwise stay in the running range for good.
    darr a = array_arg(x, "x");
    // An empty batch is an error, unlike a batch with no finite value, which returns quietly and
    // leaves the range as it was.
    if (a.size() == 0) throw py::value_error(kZeroSizeMin);
    double mn = 0.0, mx = 0.0;
    bool any;
    {
        // Keep Python objects out of this block; it works only on the raw buffer and C++ locals.
        MaybeRelease nogil;
        any = finite_min_max(a.data(), a.size(), mn, mx);
    }
    if (!any) return py::none();
    // The first finite batch is taken whole, as there is nothing to blend with. Only `lo` is
    // tested, so `lo` and `hi` must be set and cleared together.
    if (self.attr("lo").is_none()) {
        self.attr("lo") = py::float_(mn);
        self.attr("hi") = py::float_(mx);
    } else {
        py::object m = self.attr("momentum");
        py::object one_minus = py::float_(1.0) - m;
        self.attr("lo") = m * self.attr("lo") + one_minus * py::float_(mn);
        self.attr("hi") = m * self.attr("hi") + one_minus * py::float_(mx);
    }
    return py::none();
}

// Returns the quantised values and a mask holding 1 where the input lay within [lo, hi], both ends
// included, and 0 elsewhere.
py::tuple observer_fake_quant(py::object self, py::handle x, py::handle update) {
    py::object bits = self.attr("bits");
    // Checked before the update, so a bad bit count raises without having moved the running range.
    const double levels = level_count(bits, 0.0, 1.0, "ActObserver");
    // Without a range there is nothing to quantise against, so the first call observes the batch
    // even when `update` is false.
    if (npy::truthy(update) || self.attr("lo").is_none()) method_of(self, "_update")(x);
    // No finite value seen yet: the range is [0, 0] until one comes.
    py::object lo_o = self.attr("lo"), hi_o = self.attr("hi");
    // The range is widened to include 0, which keeps the zero point within 0..levels. A tracked
    // range of [0.2, 3.0] is used as [0.0, 3.0]; the stored attributes do not change.
    const double lo = lo_o.is_none() ? 0.0 : py_min0(as_double(lo_o));
    const double hi = hi_o.is_none() ? 0.0 : py_max0(as_double(hi_o));
    // The kernel takes only float64 arrays with at least one dimension; a zero-dimensional array
    // goes the NumPy way below.
    if (npy::is_exact_f64(x) && py::reinterpret_borrow<py::array>(x).ndim() > 0) {
        darr a = npy::contiguous(x);
        kern::Shape shape = npy::shape_of(a);
        darr out = npy::new_like(shape), mask = npy::new_like(shape);
        const double *src = a.data();
        double *po = out.mutable_data(), *pm = mask.mutable_data();
        const std::ptrdiff_t n = a.size();
        {
            MaybeRelease nogil;
            kern::fake_quant_asymmetric(src, po, pm, n, lo, hi, levels);
        }
        return py::make_tuple(out, mask);
    }
    // Other element types and scalars: the same steps through NumPy.
    py::module_ np = npy::np();
    py::object v = np.attr("asarray")(x);
    // For lo = -1, hi = 3 and 255 levels, scale is 4/255, about 0.0157, and the zero point is
    // round(63.75) = 64. The 1e-12 floor keeps the scale above zero when both bounds are 0.
    const double scale = (1e-12 > hi - lo ? 1e-12 : hi - lo) / levels;
    const double zp = kern::round_half_even(-lo / scale);
    // With those numbers, 1.0 becomes round(63.75) + 64 = 128 and returns as 64 * 4/255, about
    // 1.004. Clipping to 0..levels makes values outside the range saturate at its ends.
    py::object q = np.attr("clip")(np.attr("round")(v / py::float_(scale)) + py::float_(zp), 0, levels);
    py::object out = (q - py::float_(zp)) * py::float_(scale);
    // The mask compares the original values, not the quantised ones. A failed comparison returns
    // null, which is checked before either result is used.
    py::object ge = py::reinterpret_steal<py::object>(PyObject_RichCompare(v.ptr(), py::float_(lo).ptr(), Py_GE));
    py::object le = py::reinterpret_steal<py::object>(PyObject_RichCompare(v.ptr(), py::float_(hi).ptr(), Py_LE));
    if (!ge || !le) throw py::error_already_set();
    // The mask takes the input's own element type, so integer input gets an integer mask beside
    // floating-point values.
    py::object mask = (ge & le).attr("astype")(v.attr("dtype"));
    return py::make_tuple(out, mask);
}

// Turns NumPy values into plain Python ones. An array of exactly one element gives the bare number
// whatever its shape, so (1, 1) loses its nesting; other sizes, empty included, become lists.
// Anything that is not NumPy's is returned as it came.
py::object scalar(py::handle v) {
    if (py::isinstance(v, npy::ndarray_type())) {
        py::object a = py::reinterpret_borrow<py::object>(v);
        if (a.attr("size").cast<py::ssize_t>() == 1) return a.attr("item")();
        return a.attr("tolist")();
    }
    if (py::isinstance(v, npy::np().attr("generic"))) return py::reinterpret_borrow<py::object>(v).attr("item")();
    return py::reinterpret_borrow<py::object>(v);
}

// Prints one line per matrix: shape, spread, extremes, share of positive entries, and for each bit
// count the share of weights that would not round to zero.
void describe(py::handle Ws, py::handle bits) {
    py::ssize_t i = 0;
    for (py::handle w : py::iter(Ws)) {
        py::object arr = array_arg(w, "Ws[i]");
        darr a = npy::contiguous(arr);
        const std::ptrdiff_t n = a.size();
        const double *p = a.data();
        if (n == 0) throw py::value_error(kZeroSizeMin);
        double mean = 0.0, mn, mx, amax = 0.0;
        std::ptrdiff_t positive = 0;
        min_max(p, n, mn, mx);
        for (std::ptrdiff_t j = 0; j < n; ++j) {
            mean += p[j];
            positive += p[j] > 0.0;
            const double m = std::fabs(p[j]);
            // A NaN magnitude replaces the maximum and then stays, since no later comparison with
            // it succeeds.
            if (m > amax || std::isnan(m)) amax = std::isnan(amax) ? amax : m;
        }
        mean /= static_cast<double>(n);
        double var = 0.0;
        // A second pass, because the mean must be complete first. Dividing by n, not n - 1, gives
        // the population deviation, as NumPy's `std` does by default.
        for (std::ptrdiff_t j = 0; j < n; ++j) var += (p[j] - mean) * (p[j] - mean);
        const double sd = std::sqrt(var / static_cast<double>(n));
        std::string line = "[LAYERS] layer " + std::to_string(i + 1) + ": shape=" + pystr(arr.attr("shape")) +
                           " || std=" + pyformat(py::float_(sd), ".3f") + " || min=" +
                           pyformat(py::float_(mn), "+.2f") + " || max=" + pyformat(py::float_(mx), "+.2f") +
                           " || frac>0=" + pyformat(py::float_(static_cast<double>(positive) / n), ".2f");
        // `bits` is walked afresh for each matrix, so it has to be a tuple or list rather than a
        // one-shot iterator.
        for (py::handle b : py::iter(bits)) {
            // One scale for the whole matrix, no floor: an all-zero matrix keeps nothing.
            const double qm = std::pow(2.0, as_double(b) - 1.0) - 1.0;
            const double s = amax / qm;
            std::ptrdiff_t kept = 0;
            // At 2 bits qm is 1, so s equals the largest magnitude. If that is 0.8, a weight of
            // 0.4 gives 0.5, which rounds half to even down to 0 and is lost, while 0.5 gives
            // 0.625 and is kept.
            for (std::ptrdiff_t j = 0; j < n; ++j) kept += kern::round_half_even(std::fabs(p[j]) / s) >= 1.0;
            line += " | nonzero@w" + pystr(b) + "=" + pyformat(py::float_(static_cast<double>(kept) / n), ".2f");
        }
        // Printed as soon as it is complete, so an error in a later matrix leaves the earlier
        // lines on screen.
        print_line(line);
        ++i;
    }
}

// Changes the given model in place and returns that same object.
py::object load_into_qat_layers(py::object model, py::handle X, py::handle verbose, py::handle seed, py::kwargs kw) {
    py::object layers = model.attr("layers");
    py::list sizes;
    // Layers of 4 to 8 and 8 to 3 give [4, 8, 3]. Only the first layer's input size is read, so
    // each later one must match the output size before it.
    sizes.append(npy::item(layers, 0).attr("input_size"));
    for (py::handle layer : py::iter(layers)) sizes.append(layer.attr("output_size"));
    // Extra keyword arguments go to `calibrated_init` untouched, so a misspelt one is for that
    // function to notice.
    py::object Ws = pkg_attr("calibrated_init")(sizes, X, seed, **kw);
    if (npy::truthy(verbose)) pkg_attr("describe")(Ws);
    py::module_ np = npy::np();
    py::object float64 = np.attr("float64");
    py::iterator wi = py::iter(Ws);
    for (py::handle layer : py::iter(layers)) {
        // With fewer matrices than layers, the remaining layers keep the weights they had.
        if (wi == py::iterator::sentinel()) break;
        py::object W = py::reinterpret_borrow<py::object>(*wi);
        ++wi;
        // NumPy copies only when it must: a matrix already contiguous and float64 is handed over
        // as it is, so the layer may share its memory with `Ws`.
        py::object w = np.attr("ascontiguousarray")(W, py::arg("dtype") = float64);
        layer.attr("W") = w;
        // The bias restarts at zero with one entry per column of W, as a (1, columns) row. Layers
        // without a bias do not gain one.
        if (py::hasattr(layer, "b"))
            layer.attr("b") = np.attr("zeros")(py::make_tuple(1, npy::item(w.attr("shape"), 1)));
        // Runs last, so that it finds the new W and b in place; layers without the method are
        // passed over.
        if (py::hasattr(layer, "_init_optimizer")) layer.attr("_init_optimizer")();
    }
    return model;
}

// ---------------------------------------------------------------- bindings

void bind_quant_config(py::module_ &m) {
    // A real dataclass, as the record's users (equality, text form, fields) expect.
    py::module_ builtins = cim::builtins_module();
    py::dict ns;
    // Pickle finds a class by its module and qualified name, so these two must match where the
    // class is reachable.
    ns["__module__"] = kPackage;
    ns["__qualname__"] = "QuantConfig";
    // `dataclass` makes a field only of an annotated name, in this order, which is also the order
    // of positional arguments. A default added below without an annotation would stay a plain
    // class attribute.
    py::dict ann;
    ann["enabled"] = "bool";
    ann["w_bits"] = "int";
    ann["a_bits"] = "int";
    ann["per_channel"] = "bool";
    ann["act_momentum"] = "float";
    ns["__annotations__"] = ann;
    ns["enabled"] = true;
    ns["w_bits"] = 8;
    ns["a_bits"] = 8;
    ns["per_channel"] = false;
    ns["act_momentum"] = 0.9;
    py::object cls = builtins.attr("type")("QuantConfig", py::tuple(), ns);
    m.attr("QuantConfig") = py::module_::import("dataclasses").attr("dataclass")(cls);
}

void bind_fake_quant_weight(py::module_ &m) {
    m.def("fake_quant_weight", &fake_quant_weight, py::arg("W"), py::arg("bits"), py::arg("per_channel") = false,
          doc("fake_quant_weight(W, bits, per_channel=False)"), py::call_guard<cim::NativeRoad>());
}

void bind_scalar(py::module_ &m) {
    m.def("_scalar", &scalar, py::arg("v"), doc("_scalar(v)"),
          py::call_guard<cim::NativeRoad>());
}

// Pickled state: a 1-tuple holding the instance dictionary.
py::tuple dict_state(py::handle self) { return py::make_tuple(self.attr("__dict__")); }
// Merges the saved dictionary into the existing one, so attributes missing from the state keep
// their present values.
void set_dict_state(py::handle self, py::handle state) {
    // Comes first, as in `__init__`, because unpickling restores an object without calling
    // `__init__`.
    ensure_native(self);
    py::tuple t = py::reinterpret_borrow<py::object>(state);
    if (t.size() != 1 || !py::isinstance<py::dict>(t[0]))
        throw py::value_error("state must be a 1-tuple holding a dict, got " + short_repr(state));
    self.attr("__dict__").attr("update")(t[0]);
}

void bind_act_observer(py::module_ &m) {
    // `dynamic_attr` gives instances the dictionary that holds the observer's whole state; without
    // it the assignments in `__init__` would fail.
    py::class_<ActObserverCore> cls(m, "ActObserver", py::dynamic_attr(),
                                    "Tracks an EMA of min/max and fake-quantizes asymmetrically to `bits`.");
    cls.def(py::init<>(), py::call_guard<cim::NativeRoad>());
    keep_native_constructor(cls);
    // The constructor's attributes live in the instance dictionary (plain, replaceable).
    def_plain(
        cls, "__init__",
        [](py::handle self, py::object bits, py::object momentum) {
            ensure_native(self);
            // Stored unchecked: an unusable bit count surfaces at the first `fake_quant`, not
            // here.
            self.attr("bits") = bits;
            self.attr("momentum") = momentum;
            self.attr("lo") = py::none();
            self.attr("hi") = py::none();
        },
        doc("__init__(self, bits, momentum=0.9)"), py::arg("bits"), py::arg("momentum") = 0.9,
        py::call_guard<cim::NativeRoad>());
    // Forgets the range but keeps the momentum, and the bit count too unless a new one is given.
    // The next `fake_quant` then observes its batch whatever `update` says.
    def_plain(
        cls, "reset",
        [](py::handle self, py::handle bits) {
            if (!bits.is_none()) self.attr("bits") = bits;
            self.attr("lo") = py::none();
            self.attr("hi") = py::none();
        },
        doc("reset(self, bits=None)"), py::arg("bits") = py::none(), py::call_guard<cim::NativeRoad>());
    // `fake_quant` looks this method up by name on the object, so the two names must stay in step.
    def_plain(cls, "_update", &observer_update, doc("_update(self, x)"), py::arg("x"),
              py::call_guard<cim::NativeRoad>());
    def_plain(cls, "fake_quant", &observer_fake_quant, doc("fake_quant(self, x, update)"), py::arg("x"),
              py::arg("update"), py::call_guard<cim::NativeRoad>());
    def_plain(cls, "__getstate__", &dict_state, doc("__getstate__(self)"), py::call_guard<cim::NativeRoad>());
    def_plain(cls, "__setstate__", &set_dict_state, doc("__setstate__(self, state)"), py::arg("state"),
              py::call_guard<cim::NativeRoad>());
}

void bind_describe(py::module_ &m) {
    m.def("describe", &describe, py::arg("Ws"), py::arg("bits") = py::make_tuple(8, 4, 2),
          doc("describe(Ws, bits=(8, 4, 2))"), py::call_guard<cim::NativeRoad>());
}

void bind_load_into_qat_layers(py::module_ &m) {
    m.def("load_into_qat_layers", &load_into_qat_layers, py::arg("model"), py::arg("X"), py::arg("verbose") = true,
          py::arg("seed") = 0, doc("load_into_qat_layers(model, X, verbose=True, seed=0, **kwargs)"),
          py::call_guard<cim::NativeRoad>());
}

}  // namespace

// Snaps weights to the grid -qmax..qmax times a scale, returning a new array of the same shape;
// `W` itself is not written to. `per_channel` chooses a scale for each column over one for the
// whole array.
py::object fake_quant_weight(py::handle W, py::handle bits, py::handle per_channel) {
    // Below 2 bits the symmetric grid holds only 0 and the scale divides by zero; beyond
    // float64's range every value would become NaN.
    const double qmax = level_count(bits, -1.0, 1.0, "fake_quant_weight");
    const bool per_col = npy::truthy(per_channel);
    py::object arr = array_arg(W, "W");
    const int ndim = arr.attr("ndim").cast<int>();
    if (per_col && ndim == 0)
        npy::np().attr("max")(npy::np().attr("abs")(arr), py::arg("axis") = 0, py::arg("keepdims") = true);
    darr a = npy::contiguous(arr);
    kern::Shape shape = npy::shape_of(a);
    // Refused before the kernels run, which also guarantees a non-zero row count for the division
    // below.
    if (a.size() == 0) throw py::value_error(kZeroSizeMax);
    darr out = npy::new_like(shape);
    const double *src = a.data();
    double *dst = out.mutable_data();
    {
        MaybeRelease nogil;
        if (per_col && ndim >= 1) {
            // The first axis is the rows and the rest is flattened into columns: shape (4, 3, 2)
            // goes in as 4 rows of 6.
            const std::ptrdiff_t rows = shape[0];
            kern::fake_quant_symmetric_cols(src, dst, rows, a.size() / rows, qmax);
        } else {
            kern::fake_quant_symmetric(src, dst, a.size(), qmax);
        }
    }
    // A zero-dimensional input has a single result, handed back as a scalar instead of an array.
    if (ndim == 0) return npy::f64(dst[0]);
    return out;
}

CIM_REGISTER(201, bind_quant_config);
CIM_REGISTER(202, bind_fake_quant_weight);
CIM_REGISTER(203, bind_scalar);
CIM_REGISTER(204, bind_act_observer);
CIM_REGISTER(210, bind_describe);
CIM_REGISTER(211, bind_load_into_qat_layers);

}  // namespace cim
