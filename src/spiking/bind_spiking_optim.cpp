// Optimisers and threshold homeostasis over any sequence of layers with the layer protocol.
// Parameters are changed in place in the arrays the layers report, so every holder sees the
// update; float64 arrays take the native road, other array types the array library's own.
#include <cmath>
#include <limits>
#include <string>

#include "core/checks.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "spiking/snn_kernels.hpp"
#include "spiking/snn_objects.hpp"

namespace cim::snn {
namespace {

using py::detail::value_and_holder;

// The handle borrows the instance and takes no reference. It is usable before value_ptr is filled,
// so the init functions can set attributes through it.
py::handle self_of(value_and_holder &v_h) { return py::handle(reinterpret_cast<PyObject *>(v_h.inst)); }

// ---- optimiser state tied to live layers ----------------------------------------------------
// State is keyed by (id(layer), name). An id is reused once its object is gone, so each optimiser
// remembers the owner of every id it keyed (weakly when the layer allows it, else strongly, which
// keeps the id from being reused) and drops the entries of owners that died before each step.

py::dict owners_of(py::handle self) {
    // Created on demand when the instance lacks it, so sweep_dead and note_owner can both count on
    // a dict.
    if (!py::hasattr(self, "_owners")) py::setattr(self, "_owners", py::dict());
    return dict_attr(self, "_owners");
}

// Must run before note_owner in the same step. Otherwise a new layer at a reused address would
// find its id already listed under a dead owner and inherit that owner's velocity or moments.
void sweep_dead(py::handle self, std::initializer_list<const char *> states) {
    py::dict owners = owners_of(self);
    py::list dead;
    for (auto item : owners) {
        PyObject *ref = item.second.ptr();
        // Only a weak reference can go dead; its target reads as None once the layer is gone. A
        // strongly held owner keeps its layer alive and is not collected here.
        if (PyWeakref_CheckRef(ref) && PyWeakref_GetObject(ref) == Py_None) dead.append(item.first);
    }
    if (dead.empty()) return;
    py::set dead_ids(dead);
    for (const char *name : states) {
        py::object st = self.attr(name);
        // A state attribute that someone replaced with another kind of object is left as it is.
        if (!PyDict_Check(st.ptr())) continue;
        // The keys are copied first because a dict must not change size while it is being
        // iterated.
        py::list keys(cim::builtin("list")(st));
        for (py::handle k : keys) {
            // Only pairs whose first item is a dead id are removed, so keys of another form
            // survive the sweep.
            if (PyTuple_Check(k.ptr()) && PyTuple_GET_SIZE(k.ptr()) == 2 &&
                dead_ids.contains(PyTuple_GET_ITEM(k.ptr(), 0)))
                PyObject_DelItem(st.ptr(), k.ptr());
        }
    }
    // With the owner entry gone, note_owner registers afresh whichever layer turns up at that
    // address next.
    for (py::handle k : dead) PyDict_DelItem(owners.ptr(), k.ptr());
}

// Returns the layer's address as a Python int, the first half of each state key, and records the
// owner the first time the id is seen. A later call with the same live layer changes nothing.
py::object note_owner(py::handle self, py::handle layer) {
    py::object id = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(layer.ptr()));
    py::dict owners = owners_of(self);
    if (!owners.contains(id)) {
        PyObject *ref = PyWeakref_NewRef(layer.ptr(), nullptr);
        if (ref) {
            owners[id] = py::reinterpret_steal<py::object>(ref);
        } else {
            // Types without weak reference support raise here. The error has to be cleared, or it
            // would surface at some unrelated later call. The strong reference that follows keeps
            // the layer alive as long as the optimiser's owner table does.
            PyErr_Clear();
            owners[id] = layer;
        }
    }
    return id;
}

// A hyper-parameter that is a number must be finite and in [lo, hi] (hi excluded when
// hi_open), checked before any weight moves: one bad value would turn every weight into NaN.
// Values that are not numbers are left to the array library's road.
void check_param(py::handle v, const char *name, double lo, double hi, bool hi_open = false) {
    // An array of several elements fails this conversion, so it passes unchecked and later
    // arithmetic decides what to do with it.
    PyObject *f = PyNumber_Float(v.ptr());
    if (!f) {
        PyErr_Clear();
        return;
    }
    const double x = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    // NaN and both infinities fail the first test, even where a bound is infinite. With bounds 0
    // and 1 and hi_open, 0.0 passes and 1.0 is refused.
    if (std::isfinite(x) && x >= lo && (hi_open ? x < hi : x <= hi)) return;
    // The wording follows the bounds: lr is asked to be finite, eps finite and at least its lower
    // bound, and a beta to lie in a range closed on the left and open on the right.
    const std::string range = std::isinf(lo)   ? std::string("a finite number")
                              : std::isinf(hi) ? "a finite number >= " + pystr(py::float_(lo))
                                               : "in [" + pystr(py::float_(lo)) + ", " + pystr(py::float_(hi)) + (hi_open ? ")" : "]");
    throw py::value_error(std::string(name) + " must be " + range + ", got " + short_repr(v));
}
constexpr double kInf = std::numeric_limits<double>::infinity();

// A parameter and its gradient on the native road: p a writeable float64 C-contiguous array
// and g of the same shape.
struct NativePair {
    // Points into the parameter's own array and holds no reference, so the caller must keep that
    // array alive while it uses the pair. The gradient member does own its array.
    double *p = nullptr;
    darr g;
    std::size_t n = 0;
    std::vector<py::ssize_t> shape;
};
bool native_pair(py::handle p, py::handle g, NativePair &out) {
    // This tests without converting. A converted copy would receive the update and leave the
    // layer's own weights unchanged.
    if (!darr::check_(p)) return false;
    auto pa = py::reinterpret_borrow<darr>(p);
    if (!pa.writeable()) return false;
    // The gradient is only read, so a converted copy will do here.
    darr ga = f64(g);
    // Shapes must be equal, not merely broadcastable; a gradient that would need broadcasting goes
    // to the array library's road.
    if (shape_of(ga) != shape_of(pa)) return false;
    out.p = pa.mutable_data();
    out.g = ga;
    out.n = static_cast<std::size_t>(pa.size());
    out.shape = shape_of(pa);
    return true;
}

// Earlier state of the right shape (null for none); false when the state is of another shape.
bool state_of(py::dict st, py::handle key, const std::vector<py::ssize_t> &shape, darr &out, const double *&ptr) {
    ptr = nullptr;
    if (!st.contains(key)) return true;
    // The caller's out array keeps the buffer alive, and ptr is valid only as long as it does.
    out = f64(st[key]);
    if (shape_of(out) != shape) return false;
    ptr = out.data();
    return true;
}

// ---- SGD -----------------------------------------------------------------------------------

void sgd_init(value_and_holder &v_h, py::object lr, py::object momentum, py::object weight_decay) {
    // Settings are kept as instance attributes and read again during every step, so assigning a
    // new lr between steps takes effect.
    py::handle self = self_of(v_h);
    v_h.value_ptr() = new SGDObj();
    py::setattr(self, "lr", lr);
    py::setattr(self, "momentum", momentum);
    py::setattr(self, "weight_decay", weight_decay);
    py::setattr(self, "_velocity", py::dict());
    py::setattr(self, "_owners", py::dict());
}

// Calls step(key, parameter, gradient) for every parameter of every layer that has a gradient,
// the key being (owner id, parameter name), the optimiser's state key.
template <class Step>
void for_each_gradient(py::object self, py::object layers, Step step) {
    for (py::handle layer : layers) {
        auto [params, grads] = layer_parameters(layer);
        // Registered even when none of the layer's gradients is set, since the id is needed before
        // the first key is built.
        py::object id = note_owner(self, layer);
        for (auto item : py::reinterpret_borrow<py::object>(params).attr("items")()) {
            py::tuple kv = unpack(item, 2);
            py::object name = kv[0], p = kv[1];
            // The gradients must have an entry under each parameter's name; None in that entry
            // means there is nothing to apply.
            py::object g = grads[name];
            // A skipped parameter keeps its value, and its velocity or moments do not decay for
            // that step.
            if (g.is_none()) continue;
            step(py::make_tuple(id, name), p, g);
        }
    }
}

void sgd_step(py::object self, py::object layers) {
    // The constructor stores these values unchecked and they can be reassigned at any time, so
    // they are tested on each step before the first weight moves.
    check_param(self.attr("lr"), "lr", -kInf, kInf);
    check_param(self.attr("momentum"), "momentum", -kInf, kInf);
    check_param(self.attr("weight_decay"), "weight_decay", -kInf, kInf);
    sweep_dead(self, {"_velocity"});
    py::object np = numpy();
    for_each_gradient(self, layers, [&](py::tuple key, py::object p, py::object g) {
        py::object lr = self.attr("lr"), mom = self.attr("momentum"), wd = self.attr("weight_decay");
        const bool use_wd = truthy(wd), use_mom = truthy(mom);
        NativePair np_;
        if (native_pair(p, g, np_)) {
            const double lrv = as_double(lr), wdv = use_wd ? as_double(wd) : 0.0;
            // Without momentum the stored velocity is neither read nor cleared, so turning
            // momentum back on later resumes from the old velocity.
            if (!use_mom) {
                sgd_plain(np_.p, np_.g.data(), np_.n, lrv, wdv);
                return;
            }
            py::dict vel = dict_attr(self, "_velocity");
            darr old;
            const double *pv;
            // On a key's first step pv stays null, which tells the kernel there is no earlier
            // velocity. A velocity of another shape falls through to the general road, where the
            // array library broadcasts or raises.
            if (state_of(vel, key, np_.shape, old, pv)) {
                // The new velocity gets its own array, so the old one is only read and stays
                // intact for anyone else holding it.
                darr v = empty_array(np_.shape);
                sgd_momentum(np_.p, np_.g.data(), pv, v.mutable_data(), np_.n, lrv, as_double(mom), wdv);
                vel[key] = v;
                return;
            }
        }
        // The array library's road for other array types and shapes.
        if (use_wd) g = g + wd * p;
        if (use_mom) {
            py::dict vel = dict_attr(self, "_velocity");
            py::object v = vel.contains(key) ? py::object(vel[key]) : np.attr("zeros_like")(p);
            // The velocity already contains the learning rate and the sign. With momentum 0.9, lr
            // 0.1 and a gradient of 1 twice, it is -0.1 and then -0.19, moving the parameter by
            // -0.29 in total.
            v = mom * v - lr * g;
            vel[key] = v;
            // The in-place operator matters: for an array it writes into the layer's own storage,
            // while p = p + v would only rebind this local name.
            p += v;
        } else {
            p -= lr * g;
        }
    });
}

// Clears the gradient values but keeps the arrays, so layers and other holders go on sharing them.
// Optimiser state is not touched, which lets both optimisers bind this one function.
void zero_grad(py::object self, py::object layers) {
    for (py::handle layer : layers) {
        py::object grads = layer_parameters(layer).second;
        for (py::handle g : grads.attr("values")()) {
            if (g.is_none()) continue;
            // The probe may be a converted copy, so it supplies only the element count; the zeros
            // are written through g itself.
            darr probe = f64(g);
            if (double *d = inplace_buffer(g, probe.size())) {
                std::fill(d, d + probe.size(), 0.0);
            } else {
                g.attr("fill")(0.0);
            }
        }
    }
}

// ---- Adam ----------------------------------------------------------------------------------

void adam_init(value_and_holder &v_h, py::object lr, py::object betas, py::object eps, py::object weight_decay) {
    py::handle self = self_of(v_h);
    // Any iterable of two values is accepted, not just a tuple.
    py::list b(cim::builtin("list")(betas));
    if (b.size() != 2) raise_unpack_error(2, static_cast<long>(b.size()));
    // A beta of 1 makes the bias correction divide by zero.
    check_param(b[0], "betas[0]", 0.0, 1.0, true);
    check_param(b[1], "betas[1]", 0.0, 1.0, true);
    check_param(lr, "lr", -kInf, kInf);
    check_param(eps, "eps", 0.0, kInf);
    check_param(weight_decay, "weight_decay", -kInf, kInf);
    v_h.value_ptr() = new AdamObj();
    py::setattr(self, "lr", lr);
    // The pair is split into two attributes. Steps read beta1 and beta2, so these are the ones to
    // change afterwards.
    py::setattr(self, "beta1", b[0]);
    py::setattr(self, "beta2", b[1]);
    py::setattr(self, "eps", eps);
    py::setattr(self, "weight_decay", weight_decay);
    py::setattr(self, "_m", py::dict());
    py::setattr(self, "_v", py::dict());
    // Step counts are kept per parameter, beside the two moments, and not once for the whole
    // optimiser.
    py::setattr(self, "_t", py::dict());
    py::setattr(self, "_owners", py::dict());
}

void adam_step(py::object self, py::object layers) {
    // The constructor's checks are repeated because the attributes may have been reassigned since.
    check_param(self.attr("beta1"), "beta1", 0.0, 1.0, true);
    check_param(self.attr("beta2"), "beta2", 0.0, 1.0, true);
    check_param(self.attr("lr"), "lr", -kInf, kInf);
    check_param(self.attr("eps"), "eps", 0.0, kInf);
    check_param(self.attr("weight_decay"), "weight_decay", -kInf, kInf);
    sweep_dead(self, {"_m", "_v", "_t"});
    py::object np = numpy();
    for_each_gradient(self, layers, [&](py::tuple key, py::object p, py::object g) {
        py::object wd = self.attr("weight_decay");
        const bool use_wd = truthy(wd);
        py::dict ms = dict_attr(self, "_m"), vs = dict_attr(self, "_v"), ts = dict_attr(self, "_t");
        // A parameter that gets its first gradient late still starts its own bias correction at 1.
        // The raised count is stored only together with new moments.
        py::object t = (ts.contains(key) ? py::object(ts[key]) : py::object(py::int_(0))) + py::int_(1);
        NativePair np_;
        if (native_pair(p, g, np_)) {
            darr mo, vo;
            const double *pm, *pv;
            // Both moments must fit before anything is written, so falling through to the general
            // road starts from unchanged state.
            if (state_of(ms, key, np_.shape, mo, pm) && state_of(vs, key, np_.shape, vo, pv)) {
                darr m = empty_array(np_.shape), v = empty_array(np_.shape);
                adam(np_.p, np_.g.data(), pm, pv, m.mutable_data(), v.mutable_data(), np_.n,
                     as_double(self.attr("lr")), as_double(self.attr("beta1")), as_double(self.attr("beta2")),
                     as_double(self.attr("eps")), use_wd ? as_double(wd) : 0.0, as_index(t));
                // Stored after the kernel returns, so a hyper-parameter that fails to convert
                // leaves the moments, the count and the weights as they were.
                ms[key] = m;
                vs[key] = v;
                ts[key] = t;
                return;
            }
        }
        // The array library's road for other array types and shapes.
        if (use_wd) g = g + wd * p;
        py::object b1 = self.attr("beta1"), b2 = self.attr("beta2");
        py::object one = py::float_(1.0);
        py::object m = ms.contains(key) ? py::object(ms[key]) : np.attr("zeros_like")(p);
        py::object v = vs.contains(key) ? py::object(vs[key]) : np.attr("zeros_like")(p);
        m = b1 * m + (one - b1) * g;
        v = b2 * v + (one - b2) * (g * g);
        ms[key] = m;
        vs[key] = v;
        ts[key] = t;
        // Dividing by one minus the power undoes the start from zero. With beta1 0.9, beta2 0.999
        // and a first gradient of 2, m is 0.2 and v is 0.004; the corrected values are 2 and 4, so
        // the step is close to lr whatever the gradient's scale.
        py::object m_hat = m / (one - b1.attr("__pow__")(t));
        py::object v_hat = v / (one - b2.attr("__pow__")(t));
        // eps is added after the square root, which keeps the divisor above zero for a gradient
        // that has been zero throughout, provided eps itself is positive.
        p -= py::object(self.attr("lr")) * m_hat / (np.attr("sqrt")(v_hat) + self.attr("eps"));
    });
}

// ---- ThresholdHomeostasis ------------------------------------------------------------------

void homeo_init(value_and_holder &v_h, py::object target_rate, py::object adjust_rate, py::object min_threshold,
                py::object max_threshold) {
    py::handle self = self_of(v_h);
    v_h.value_ptr() = new HomeostasisObj();
    py::setattr(self, "target_rate", target_rate);
    py::setattr(self, "adjust_rate", adjust_rate);
    py::setattr(self, "min_threshold", min_threshold);
    py::setattr(self, "max_threshold", max_threshold);
}

// The array library's maximum/minimum: a NaN on either side wins.
double nan_max(double a, double b) { return std::isnan(a) || std::isnan(b) ? std::numeric_limits<double>::quiet_NaN() : std::max(a, b); }
double nan_min(double a, double b) { return std::isnan(a) || std::isnan(b) ? std::numeric_limits<double>::quiet_NaN() : std::min(a, b); }

void homeo_step(py::object self, py::object layers) {
    for (py::handle layer : layers) {
        // Other layer kinds are passed over, so the network's whole layer list can be handed in.
        if (!py::isinstance(layer, lif_type())) continue;
        py::object cache = layer.attr("_cache");
        // No cache means no recorded spikes to measure, so the threshold stays.
        if (cache.is_none()) continue;
        darr hist = f64(cache[py::str("spike_hist")]);
        // An empty history has no rate; its threshold stays (a NaN would silence the layer).
        if (hist.size() == 0) continue;
        // The mean runs over every element of the history, whatever its axes: 30 spikes of 1.0
        // among 200 entries give 0.15.
        const double rate = snn::sum(hist.data(), static_cast<std::size_t>(hist.size())) / static_cast<double>(hist.size());
        const double f = homeostasis_factor(rate, as_double(self.attr("target_rate")), as_double(self.attr("adjust_rate")));
        double th = as_double(layer.attr("threshold")) * f;
        // The lower bound is applied first and the upper bound second, so the upper one wins if
        // they cross. With bounds 0.1 and 10, a threshold of 0.08 becomes 0.1; with bounds 5 and 2
        // the result is 2.
        th = nan_min(nan_max(th, as_double(self.attr("min_threshold"))), as_double(self.attr("max_threshold")));
        py::setattr(layer, "threshold", py::float_(th));
    }
}

// ---- binding -------------------------------------------------------------------------------

constexpr const char *kHomeoDoc =
    "Homeostatic threshold controller for LIFDenseLayer instances.\n\n"
    "After each epoch (or every N steps) call `step(layers)` with the network's layer list; each\n"
    "layer's scalar `threshold` is nudged multiplicatively so that its recorded mean firing rate\n"
    "stays near `target_rate` (rate too high: raise the threshold; too low: lower it). A cheap\n"
    "guard against dead or saturated layers.";

void bind_homeostasis(py::module_ &m) {
    // dynamic_attr gives instances a __dict__; without it the setattr calls in homeo_init would
    // fail.
    py::class_<HomeostasisObj> cls(m, "ThresholdHomeostasis", py::dynamic_attr(), kHomeoDoc);
    // The new-style constructor mark makes pybind11 pass the value_and_holder slot, which
    // homeo_init must fill through value_ptr itself.
    cls.def("__init__", &homeo_init, py::detail::is_new_style_constructor(), py::arg("target_rate") = 0.1,
            py::arg("adjust_rate") = 0.05, py::arg("min_threshold") = 0.1, py::arg("max_threshold") = 10.0,
            cim::doc("__init__(self, target_rate=0.1, adjust_rate=0.05, min_threshold=0.1, max_threshold=10.0)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("step", &homeo_step, py::arg("layers"), cim::doc("step(self, layers)"), py::call_guard<cim::NativeRoad>());
}

void bind_sgd(py::module_ &m) {
    py::class_<SGDObj> cls(m, "SGD", py::dynamic_attr());
    cls.def("__init__", &sgd_init, py::detail::is_new_style_constructor(), py::arg("lr") = 0.01,
            py::arg("momentum") = 0.0, py::arg("weight_decay") = 0.0,
            cim::doc("__init__(self, lr=0.01, momentum=0.0, weight_decay=0.0)"), py::call_guard<cim::NativeRoad>());
    cls.def("step", &sgd_step, py::arg("layers"), cim::doc("step(self, layers)"), py::call_guard<cim::NativeRoad>());
    cls.def("zero_grad", &zero_grad, py::arg("layers"), cim::doc("zero_grad(self, layers)"),
            py::call_guard<cim::NativeRoad>());
}

void bind_adam(py::module_ &m) {
    py::class_<AdamObj> cls(m, "Adam", py::dynamic_attr(), "The standard Adam optimiser, computed directly on arrays.");
    cls.def("__init__", &adam_init, py::detail::is_new_style_constructor(), py::arg("lr") = 0.001,
            py::arg("betas") = py::make_tuple(0.9, 0.999), py::arg("eps") = 1e-08, py::arg("weight_decay") = 0.0,
            cim::doc("__init__(self, lr=0.001, betas=(0.9, 0.999), eps=1e-08, weight_decay=0.0)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("step", &adam_step, py::arg("layers"), cim::doc("step(self, layers)"), py::call_guard<cim::NativeRoad>());
    cls.def("zero_grad", &zero_grad, py::arg("layers"), cim::doc("zero_grad(self, layers)"),
            py::call_guard<cim::NativeRoad>());
}

}  // namespace

CIM_REGISTER(3130, bind_homeostasis);
CIM_REGISTER(3122, bind_sgd);
CIM_REGISTER(3123, bind_adam);

}  // namespace cim::snn
