// TargetMemory and blend: the objects over the Eigen kernels of target_memory.cpp. The
// memory's state (keys, targets, mu, sd and its settings) lives in the instance dictionary,
// where the byte-form loader sets it directly.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/checks.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "models/memory/target_memory.hpp"

namespace cim {
namespace {

// The C++ object is empty: it exists so that pybind11 has an instance to own, while the methods
// read and write Python attributes on self. Each call therefore has to check those attributes
// again, since Python code can replace them at any time.
struct TargetMemoryObject {};
using Cls = py::class_<TargetMemoryObject>;

darr as_f64(py::handle v) {
    darr a = darr::ensure(v);
    if (!a) throw py::error_already_set();
    return a;
}

// Upper bound handed to size_arg for k. A k larger than the memory is accepted, because predict
// cuts it to the number of stored rows.
constexpr int64_t kNoLimit = INT64_MAX;

// The kernel temperature: a real number above 0 (the weights divide by it).
double temperature_of(py::handle v) {
    // Python's bool is a subclass of int, so it is ruled out first; otherwise True would pass as
    // temperature 1. The numbers.Real lookup comes last, so plain ints and floats skip the import.
    // It admits other real scalars such as numpy's float32.
    bool real = !PyBool_Check(v.ptr()) &&
                (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) ||
                 py::isinstance(v, py::module_::import("numbers").attr("Real")));
    if (!real) raise_arg_type("temperature", "float", v);
    double T = as_double(v);
    // Written as a negated comparison so that NaN, for which T > 0.0 is false, is refused together
    // with zero and negative values.
    if (!(T > 0.0)) throw py::value_error("temperature must be greater than 0, got " + short_repr(v));
    return T;
}

// Targets: one per row, numbers in their own element type (no conversion is stored).
py::array targets_of(py::handle v, const char *name) {
    array_arg(v, name);  // refuses None, text, dicts, ragged nesting and non-numeric arrays
    // asarray returns an existing ndarray as it is, so the array that fit stores can be the
    // caller's own, and later writes to it show up in the memory.
    py::array t = numpy().attr("asarray")(v);
    if (t.ndim() == 0) throw py::value_error(std::string(name) + " must hold one target per row, got " + short_repr(v));
    return t;
}

std::string shape_text(const py::array &a) { return pystr(py::tuple(a.attr("shape"))); }

// Checks every argument before the instance is constructed, so a bad one raises without leaving a
// half-built object. The arguments are then stored as they were passed, not converted, which is
// why predict validates k, temperature and n_classes again when it reads them.
void init(py::detail::value_and_holder &v_h, py::object task, py::object n_classes, py::object k,
          py::object temperature) {
    bool regression = py::str("regression").equal(task);
    bool classification = py::str("classification").equal(task);
    if (!regression && !classification) throw py::value_error("task must be 'regression' or 'classification'");
    // None and falsy values such as 0 get the "required" message here; other bad counts are left
    // to size_arg on the next step. For regression n_classes is stored without a check.
    if (classification && (n_classes.is_none() || !truthy(n_classes)))
        throw py::value_error("n_classes is required for classification");
    if (classification) size_arg(n_classes, "n_classes", 1);
    size_arg(k, "k", 1, kNoLimit);
    temperature_of(temperature);
    py::detail::initimpl::construct<Cls>(v_h, new TargetMemoryObject(), false);
    py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
    self.attr("task") = task;
    self.attr("n_classes") = n_classes;
    self.attr("k") = k;
    self.attr("temperature") = temperature;
    // keys being None is the mark of an unfitted memory that fitted() and dist2() test for.
    self.attr("keys") = py::none();
    self.attr("targets") = py::none();
    self.attr("mu") = py::none();
    self.attr("sd") = py::none();
}

py::object fit(py::object self, py::object feats, py::object targets) {
    darr X = array_arg(feats, "feats");
    py::array t = targets_of(targets, "targets");
    require_finite(X, "feats", kTrainsOnFinite);
    require_finite(t, "targets", kTrainsOnFinite);
    // A zero-dimensional array has to be refused before py::len, which raises its own error on
    // one. The full two-dimensional check waits until the row counts are compared, so a
    // one-dimensional input of the wrong length reports the count mismatch first.
    if (X.ndim() == 0)
        throw py::value_error("feature rows must be two-dimensional (rows x features), got shape " + shape_text(X));
    py::ssize_t n_rows = py::len(X), n_targets = py::len(t);
    if (n_rows != n_targets)
        throw py::value_error(std::to_string(n_rows) + " feature rows but " + std::to_string(n_targets) + " targets");
    if (X.ndim() != 2)
        throw py::value_error("feature rows must be two-dimensional (rows x features), got shape " + shape_text(X));
    const int64_t n = X.shape(0), D = X.shape(1);
    // The result arrays are Python objects, so they are created before the MaybeRelease scope, and
    // the kernel inside it works on raw pointers alone.
    darr mu(std::vector<py::ssize_t>{D}), sd(std::vector<py::ssize_t>{D}), keys(std::vector<py::ssize_t>{n, D});
    {
        MaybeRelease r;
        tmem::fit(X.data(), n, D, mu.mutable_data(), sd.mutable_data(), keys.mutable_data());
    }
    // The attributes change after every check and the kernel have finished, so a refit with bad
    // input leaves the earlier fit as it was.
    self.attr("mu") = mu;
    self.attr("sd") = sd;
    self.attr("keys") = keys;
    self.attr("targets") = t;
    return self;
}

// The fitted state as float arrays: keys is n x D, mu and sd hold D values. The members own
// references, so the buffers stay alive during a kernel run even if the attributes on self are
// replaced meanwhile.
struct Fitted {
    darr keys, mu, sd;
    int64_t n = 0, D = 0;
};

Fitted fitted(py::handle self) {
    py::object keys = self.attr("keys");
    if (keys.is_none()) throw std::runtime_error("call fit() first");
    Fitted f{array_arg(keys, "keys"), array_arg(attr_of(self, "mu"), "mu"), array_arg(attr_of(self, "sd"), "sd")};
    if (f.keys.ndim() != 2) throw py::value_error("keys must be two-dimensional, got shape " + shape_text(f.keys));
    f.n = f.keys.shape(0);
    f.D = f.keys.shape(1);
    // The kernel gets mu and sd as bare pointers along with D, so their lengths must match the key
    // width. Sizes are compared instead of shapes, so a 1 x D array also passes.
    if (f.mu.size() != f.D || f.sd.size() != f.D)
        throw py::value_error("operands could not be broadcast together with shapes " + shape_text(f.keys) + " " +
                              shape_text(f.mu) + " ");
    return f;
}

darr query_rows(py::handle feats, const Fitted &f, const char *name = "feats") {
    darr q = array_arg(feats, name);
    if (q.ndim() != 2)
        throw py::value_error("query rows must be two-dimensional (rows x features), got shape " + shape_text(q));
    // The kernel is told a single width, f.D, for queries and keys alike. With 100 x 8 keys, a 5 x
    // 7 query is refused here.
    if (q.shape(1) != f.D)
        throw py::value_error("operands could not be broadcast together with shapes " + shape_text(q) + " (" +
                              std::to_string(f.D) + ",) ");
    return q;
}

// Returns the kernel's m x n matrix untouched; the clamping of negative values is done by predict
// on its own copy.
darr dist2_of(const Fitted &f, const darr &q) {
    const int64_t m = q.shape(0);
    darr out(std::vector<py::ssize_t>{m, f.n});
    MaybeRelease r;
    tmem::dist2(q.data(), m, f.D, f.mu.data(), f.sd.data(), f.keys.data(), f.n, out.mutable_data());
    return out;
}

darr dist2(py::object self, py::object q) {
    // The keys are read first, as the standardisation needs them.
    py::object keys = self.attr("keys");
    if (keys.is_none()) {
        // Unfitted: the array library would fail on the missing mean.
        throw py::type_error("unsupported operand type(s) for -: 'float' and 'NoneType'");
    }
    Fitted f = fitted(self);
    return dist2_of(f, query_rows(q, f, "q"));
}

py::array predict(py::object self, py::object feats, py::object k, py::object temperature, py::object exclude_self) {
    Fitted f = fitted(self);
    // None and 0 both count as "not given" and fall back to the stored setting; the temperature
    // below follows the same rule, so 0.0 selects the stored temperature and raises no error.
    const int64_t kk = size_arg(truthy(k) ? k : attr_of(self, "k"), "k", 1, kNoLimit);
    const double T = temperature_of(truthy(temperature) ? temperature : attr_of(self, "temperature"));
    const bool excl = truthy(exclude_self);
    const bool regression = py::str("regression").equal(self.attr("task"));
    if (kk < 0) throw py::value_error("the neighbour count must be positive, got " + std::to_string(kk));
    darr q = query_rows(feats, f);
    const int64_t m = q.shape(0);
    // With k = 8 and 5 stored rows, 5 neighbours vote. An empty memory gives 0 and is refused on
    // the next line.
    const int64_t n_near = std::min(kk, f.n);
    if (n_near == 0) throw py::value_error("the memory holds no rows to vote");

    // Targets: values for regression, class indices (truncated) for classification.
    py::array t = targets_of(attr_of(self, "targets"), "targets");
    // fit compares row counts alone, while voting needs one number per row. Targets of shape (10,
    // 1) have 10 elements and are flattened below; shape (10, 2) has 20 and is refused for 10
    // rows.
    if (t.size() != f.n)
        throw py::value_error(std::to_string(f.n) + " stored rows but " + std::to_string(t.size()) + " targets");
    darr tv = as_f64(t.attr("ravel")());
    int64_t n_classes = 0;
    std::vector<int64_t> classes;
    if (!regression) {
        n_classes = size_attr(self, "n_classes", 1);
        checked_mul(m, n_classes, "the class-probability result");
        classes.resize(static_cast<size_t>(f.n));
        for (int64_t i = 0; i < f.n; ++i) {
            // Truncation goes towards zero: 1.9 becomes class 1, and -0.5 becomes -0.0, which
            // passes the range test as class 0. NaN fails both comparisons and raises.
            double c = std::trunc(tv.data()[i]);
            // A class outside 0 .. n_classes-1 (negative ones included, which would
            // silently wrap round to the last classes) names no class.
            if (!(c >= 0 && c < static_cast<double>(n_classes)))
                throw py::index_error("index " + (std::isfinite(c) ? pystr(py::reinterpret_steal<py::object>(PyLong_FromDouble(c)))
                                                                  : pystr(py::float_(c))) +
                                      " is out of bounds for axis 0 with size " + std::to_string(n_classes));
            classes[static_cast<size_t>(i)] = static_cast<int64_t>(c);
        }
    }

    // The product is discarded; the call is made for its check. Since n_near is at most f.n, it
    // also covers the m * n_near sizes below.
    checked_mul(m, f.n, "the distance matrix");
    darr d2(std::vector<py::ssize_t>{m, f.n});
    std::vector<int64_t> idx(static_cast<size_t>(m * n_near));
    std::vector<double> w(static_cast<size_t>(m * n_near));
    const int64_t C = n_classes;
    darr out = regression ? darr(std::vector<py::ssize_t>{m}) : darr(std::vector<py::ssize_t>{m, C});
    {
        MaybeRelease r;
        double *D2 = d2.mutable_data();
        tmem::dist2(q.data(), m, f.D, f.mu.data(), f.sd.data(), f.keys.data(), f.n, D2);
        // A true squared distance cannot be negative, so values below zero are set to 0 before the
        // weights are formed. NaN compares false and stays.
        for (int64_t i = 0; i < m * f.n; ++i)
            if (D2[i] < 0.0) D2[i] = 0.0;
        tmem::neighbours(D2, m, f.n, n_near, T, excl, idx.data(), w.data());
        double *o = out.mutable_data();
        if (regression) {
            for (int64_t i = 0; i < m; ++i) {
                double s = 0.0;
                // Weighted sum of the neighbours' targets: weights 0.75 and 0.25 on targets 2 and
                // 6 give 1.5 + 1.5 = 3. Nothing is divided here, so any normalising has to be in
                // the weights already.
                for (int64_t j = 0; j < n_near; ++j) s += w[i * n_near + j] * tv.data()[idx[i * n_near + j]];
                o[i] = s;
            }
        } else {
            // A new numpy buffer is uninitialised and the loop below adds into it. Neighbours of
            // classes 1, 0, 1 with weights 0.5, 0.3, 0.2 turn a two-class row into 0.3, 0.7.
            std::fill(o, o + m * C, 0.0);
            for (int64_t i = 0; i < m; ++i)
                for (int64_t j = 0; j < n_near; ++j)
                    o[i * C + classes[static_cast<size_t>(idx[i * n_near + j])]] += w[i * n_near + j];
        }
    }
    return out;
}

py::object blend(py::object model_pred, py::object mem_pred, py::object lam) {
    // Two float64 arrays of one shape and a plain number: the native road. Anything else
    // (other element types, broadcasting, an array of coefficients) keeps the array
    // library's own arithmetic and result types.
    if (!PyNumber_Check(lam.ptr()))
        throw py::type_error("lam must be a number or an array of numbers, got " +
                             pystr(py::type::handle_of(lam).attr("__name__")));
    auto &api = py::detail::npy_api::get();
    // numpy's float64 scalar is a Python float and takes the native road; a float32 scalar is not
    // and falls through to the general arithmetic.
    bool numeric_lam = (PyFloat_Check(lam.ptr()) || PyLong_Check(lam.ptr()));
    if (numeric_lam && api.PyArray_Check_(model_pred.ptr()) && api.PyArray_Check_(mem_pred.ptr())) {
        py::array a = model_pred, b = mem_pred;
        bool same = a.ndim() == b.ndim();
        for (py::ssize_t i = 0; same && i < a.ndim(); ++i) same = a.shape(i) == b.shape(i);
        auto f64 = py::dtype::of<double>();
        // The dtype test is by object identity, so a float64 array in foreign byte order goes to
        // the general road as well.
        if (same && a.dtype().is(f64) && b.dtype().is(f64)) {
            double l = lam.cast<double>();
            darr ca = as_f64(a), cb = as_f64(b);
            std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
            darr out(shape);
            {
                MaybeRelease r;
                tmem::blend(ca.data(), cb.data(), l, static_cast<int64_t>(out.size()), out.mutable_data());
            }
            return out;
        }
    }
    // The operators dispatch to the operands' own types, so broadcasting works and lam may be an
    // array. With lam = 0.25, predictions 4 and 8 give 3 + 2 = 5.
    py::object one_minus = py::float_(1.0) - lam;
    return one_minus * model_pred + lam * mem_pred;
}

void bind_target_memory(py::module_ &m) {
    // dynamic_attr gives instances the dictionary that init writes to; without it, setting task or
    // keys would fail.
    Cls cls(m, "TargetMemory", py::dynamic_attr());
    // is_new_style_constructor makes pybind11 pass the value_and_holder slot as the first
    // argument, which init needs to construct the object itself.
    cls.def("__init__", &init, py::detail::is_new_style_constructor(), py::arg("task") = "regression",
            py::arg("n_classes") = py::none(), py::arg("k") = 8, py::arg("temperature") = 0.5,
            doc("__init__(self, task='regression', n_classes=None, k=8, temperature=0.5)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("fit", &fit, py::arg("feats"), py::arg("targets"), doc("fit(self, feats, targets)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_dist2", &dist2, py::arg("q"), doc("_dist2(self, q)"), py::call_guard<cim::NativeRoad>());
    cls.def("predict", &predict, py::arg("feats"), py::arg("k") = py::none(), py::arg("temperature") = py::none(),
            py::arg("exclude_self") = false,
            doc("predict(self, feats, k=None, temperature=None, exclude_self=False)"),
            py::call_guard<cim::NativeRoad>());
}

void bind_blend(py::module_ &m) {
    m.def("blend", &blend, py::arg("model_pred"), py::arg("mem_pred"), py::arg("lam"),
          doc("blend(model_pred, mem_pred, lam)"), py::call_guard<cim::NativeRoad>());
}

CIM_REGISTER(402, bind_target_memory);
CIM_REGISTER(403, bind_blend);

}  // namespace
}  // namespace cim
