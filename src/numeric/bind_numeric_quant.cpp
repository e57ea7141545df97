// Fake quantisation and its survival report: `QuantConfig`, `fake_quant_weight`, `_scalar`,
// `ActObserver`, `describe` and `load_into_qat_layers`.
#include <cmath>

#include "numeric/numeric_api.hpp"
#include "numeric/numeric_py.hpp"
#include "core/registry.hpp"

namespace cim {
namespace {

constexpr const char *kZeroSizeMin = "zero-size array to reduction operation minimum which has no identity";
constexpr const char *kZeroSizeMax = "zero-size array to reduction operation maximum which has no identity";

// Python's min(a, 0.0) and max(a, 0.0): the first argument wins unless the second is
// strictly smaller / larger (so NaN stays NaN).
double py_min0(double a) { return 0.0 < a ? 0.0 : a; }
double py_max0(double a) { return 0.0 > a ? 0.0 : a; }

// NaN-propagating min/max over a buffer, as ndarray.min()/max().
void min_max(const double *x, std::ptrdiff_t n, double &mn, double &mx) {
    mn = x[0];
    mx = x[0];
    for (std::ptrdiff_t i = 1; i < n; ++i) {
        const double v = x[i];
        if (std::isnan(mn)) break;
        if (std::isnan(v)) {
            mn = mx = v;
            break;
        }
        if (v < mn) mn = v;
        if (v > mx) mx = v;
    }
}

struct ActObserverCore {};

py::object observer_update(py::object self, py::handle x) {
    double mn, mx;
    if (npy::is_exact_f64(x) && py::reinterpret_borrow<py::array>(x).size() > 0) {
        darr a = npy::contiguous(x);
        min_max(a.data(), a.size(), mn, mx);
    } else {
        // Any other array type: its own reductions (an empty one raises here, before any
        // attribute changes).
        py::object v = py::reinterpret_borrow<py::object>(x);
        mn = as_double(v.attr("min")());
        mx = as_double(v.attr("max")());
    }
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

py::tuple observer_fake_quant(py::object self, py::handle x, py::handle update) {
    if (npy::truthy(update) || self.attr("lo").is_none()) self.attr("_update")(x);
    const double lo = py_min0(as_double(self.attr("lo")));
    const double hi = py_max0(as_double(self.attr("hi")));
    const double levels = std::pow(2.0, as_double(self.attr("bits"))) - 1.0;
    if (!(levels > 0.0))
        throw py::value_error("ActObserver: bits must be at least 1, got " + pystr(self.attr("bits")));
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
    const double scale = (1e-12 > hi - lo ? 1e-12 : hi - lo) / levels;
    const double zp = kern::round_half_even(-lo / scale);
    py::object q = np.attr("clip")(np.attr("round")(v / py::float_(scale)) + py::float_(zp), 0, levels);
    py::object out = (q - py::float_(zp)) * py::float_(scale);
    py::object ge = py::reinterpret_steal<py::object>(PyObject_RichCompare(v.ptr(), py::float_(lo).ptr(), Py_GE));
    py::object le = py::reinterpret_steal<py::object>(PyObject_RichCompare(v.ptr(), py::float_(hi).ptr(), Py_LE));
    if (!ge || !le) throw py::error_already_set();
    py::object mask = (ge & le).attr("astype")(v.attr("dtype"));
    return py::make_tuple(out, mask);
}

py::object scalar(py::handle v) {
    if (py::isinstance(v, npy::ndarray_type())) {
        py::object a = py::reinterpret_borrow<py::object>(v);
        if (a.attr("size").cast<py::ssize_t>() == 1) return a.attr("item")();
        return a.attr("tolist")();
    }
    if (py::isinstance(v, npy::np().attr("generic"))) return py::reinterpret_borrow<py::object>(v).attr("item")();
    return py::reinterpret_borrow<py::object>(v);
}

void describe(py::handle Ws, py::handle bits) {
    py::ssize_t i = 0;
    for (py::handle w : py::iter(Ws)) {
        py::object arr = npy::asarray(w);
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
            if (m > amax || std::isnan(m)) amax = std::isnan(amax) ? amax : m;
        }
        mean /= static_cast<double>(n);
        double var = 0.0;
        for (std::ptrdiff_t j = 0; j < n; ++j) var += (p[j] - mean) * (p[j] - mean);
        const double sd = std::sqrt(var / static_cast<double>(n));
        std::string line = "[LAYERS] layer " + std::to_string(i + 1) + ": shape=" + pystr(arr.attr("shape")) +
                           " || std=" + pyformat(py::float_(sd), ".3f") + " || min=" +
                           pyformat(py::float_(mn), "+.2f") + " || max=" + pyformat(py::float_(mx), "+.2f") +
                           " || frac>0=" + pyformat(py::float_(static_cast<double>(positive) / n), ".2f");
        for (py::handle b : py::iter(bits)) {
            // One scale for the whole matrix, no floor: an all-zero matrix keeps nothing.
            const double qm = std::pow(2.0, as_double(b) - 1.0) - 1.0;
            const double s = amax / qm;
            std::ptrdiff_t kept = 0;
            for (std::ptrdiff_t j = 0; j < n; ++j) kept += kern::round_half_even(std::fabs(p[j]) / s) >= 1.0;
            line += " | nonzero@w" + pystr(b) + "=" + pyformat(py::float_(static_cast<double>(kept) / n), ".2f");
        }
        print_line(line);
        ++i;
    }
}

py::object load_into_qat_layers(py::object model, py::handle X, py::handle verbose, py::handle seed, py::kwargs kw) {
    py::object layers = model.attr("layers");
    py::list sizes;
    sizes.append(npy::item(layers, 0).attr("input_size"));
    for (py::handle layer : py::iter(layers)) sizes.append(layer.attr("output_size"));
    py::object Ws = pkg_attr("calibrated_init")(sizes, X, seed, **kw);
    if (npy::truthy(verbose)) pkg_attr("describe")(Ws);
    py::module_ np = npy::np();
    py::object float64 = np.attr("float64");
    py::iterator wi = py::iter(Ws);
    for (py::handle layer : py::iter(layers)) {
        if (wi == py::iterator::sentinel()) break;
        py::object W = py::reinterpret_borrow<py::object>(*wi);
        ++wi;
        py::object w = np.attr("ascontiguousarray")(W, py::arg("dtype") = float64);
        layer.attr("W") = w;
        if (py::hasattr(layer, "b"))
            layer.attr("b") = np.attr("zeros")(py::make_tuple(1, npy::item(w.attr("shape"), 1)));
        if (py::hasattr(layer, "_init_optimizer")) layer.attr("_init_optimizer")();
    }
    return model;
}

// ---------------------------------------------------------------- bindings

void bind_quant_config(py::module_ &m) {
    // A real dataclass, as the record's users (equality, text form, fields) expect.
    py::module_ builtins = py::module_::import("builtins");
    py::dict ns;
    ns["__module__"] = kPackage;
    ns["__qualname__"] = "QuantConfig";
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
    m.def("fake_quant_weight", &fake_quant_weight, py::arg("W"), py::arg("bits"), py::arg("per_channel") = false);
}

void bind_scalar(py::module_ &m) { m.def("_scalar", &scalar, py::arg("v")); }

void bind_act_observer(py::module_ &m) {
    py::class_<ActObserverCore>(m, "ActObserver", py::dynamic_attr(),
                                "Tracks an EMA of min/max and fake-quantizes asymmetrically to `bits`.")
        .def(py::init([](py::handle bits, py::handle momentum) { return ActObserverCore{}; }), py::arg("bits"),
             py::arg("momentum") = 0.9)
        .def("reset",
             [](py::object self, py::handle bits) {
                 if (!bits.is_none()) self.attr("bits") = bits;
                 self.attr("lo") = py::none();
                 self.attr("hi") = py::none();
             },
             py::arg("bits") = py::none())
        .def("_update", &observer_update, py::arg("x"))
        .def("fake_quant", &observer_fake_quant, py::arg("x"), py::arg("update"))
        .def(py::pickle([](py::object self) { return py::make_tuple(self.attr("__dict__")); },
                        [](py::tuple t) { return std::make_pair(ActObserverCore{}, t[0].cast<py::dict>()); }));
    // The constructor's attributes live in the instance dictionary (plain, replaceable).
    py::object cls = m.attr("ActObserver");
    py::object init = cls.attr("__init__");
    py::cpp_function wrapped(
        [init](py::object self, py::object bits, py::object momentum) {
            init(self, bits, momentum);
            self.attr("bits") = bits;
            self.attr("momentum") = momentum;
            self.attr("lo") = py::none();
            self.attr("hi") = py::none();
        },
        py::name("__init__"), py::is_method(cls), py::arg("bits"), py::arg("momentum") = 0.9);
    cls.attr("__init__") = wrapped;
}

void bind_describe(py::module_ &m) {
    m.def("describe", &describe, py::arg("Ws"), py::arg("bits") = py::make_tuple(8, 4, 2));
}

void bind_load_into_qat_layers(py::module_ &m) {
    m.def("load_into_qat_layers", &load_into_qat_layers, py::arg("model"), py::arg("X"), py::arg("verbose") = true,
          py::arg("seed") = 0);
}

}  // namespace

py::object fake_quant_weight(py::handle W, py::handle bits, py::handle per_channel) {
    const double qmax = std::pow(2.0, as_double(bits) - 1.0) - 1.0;
    // Below 2 bits the symmetric grid holds only 0 and the scale divides by zero.
    if (!(qmax >= 1.0)) throw py::value_error("fake_quant_weight: bits must be at least 2, got " + pystr(bits));
    const bool per_col = npy::truthy(per_channel);
    py::object arr = npy::asarray(W);
    const int ndim = arr.attr("ndim").cast<int>();
    if (per_col && ndim == 0)
        npy::np().attr("max")(npy::np().attr("abs")(arr), py::arg("axis") = 0, py::arg("keepdims") = true);
    darr a = npy::contiguous(arr);
    kern::Shape shape = npy::shape_of(a);
    if (a.size() == 0) throw py::value_error(kZeroSizeMax);
    darr out = npy::new_like(shape);
    const double *src = a.data();
    double *dst = out.mutable_data();
    {
        MaybeRelease nogil;
        if (per_col && ndim >= 1) {
            const std::ptrdiff_t rows = shape[0];
            kern::fake_quant_symmetric_cols(src, dst, rows, a.size() / rows, qmax);
        } else {
            kern::fake_quant_symmetric(src, dst, a.size(), qmax);
        }
    }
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
