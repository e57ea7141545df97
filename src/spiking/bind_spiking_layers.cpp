// The spike function and the three layer kinds of a spiking network. Every weight, gradient,
// setting and cache lives in the instance dictionary, where optimisers, homeostasis, STDP and
// callers replace or change it; each call reads it afresh and runs the time loops natively.
#include <cmath>
#include <string>

#include "core/registry.hpp"
#include "core/signature.hpp"
#include "spiking/snn_kernels.hpp"
#include "spiking/snn_objects.hpp"

namespace cim::snn {
namespace {

using py::detail::value_and_holder;

py::handle self_of(value_and_holder &v_h) { return py::handle(reinterpret_cast<PyObject *>(v_h.inst)); }

// A result of the shape of x: a NumPy scalar for a 0-d input, as the array library gives.
py::object shaped_result(darr out) {
    // Indexing a 0-d array with an empty tuple yields its scalar.
    if (out.ndim() == 0) return out[py::tuple()];
    return out;
}

// ---- HeaviSide -----------------------------------------------------------------------------

void hs_init(value_and_holder &v_h, py::object eps) {
    py::handle self = self_of(v_h);
    v_h.value_ptr() = new HeaviSideObj();
    // Stored unconverted; the surrogates convert eps at each call, so a later assignment to it
    // counts.
    py::setattr(self, "eps", eps);
}

// Writes to a new array and leaves x as it was. A 0-d input has size 1, so the kernel still
// handles one value.
py::object hs_heaviside(py::object self, py::object x) {
    darr a = f64(x);
    darr out = empty_array(shape_of(a));
    heaviside(a.data(), out.mutable_data(), static_cast<std::size_t>(a.size()));
    return shaped_result(out);
}

// The slope k comes with the call while eps comes from the instance. native_surrogate recognises
// this method and replaces calls to it with the kernel, so a change here must be matched on that
// route too.
py::object hs_fast(py::object self, py::object x, py::object k) {
    const double eps = as_double(self.attr("eps"));
    const double kv = as_double(k);
    darr a = f64(x);
    darr out = empty_array(shape_of(a));
    fast_sigmoid(a.data(), out.mutable_data(), static_cast<std::size_t>(a.size()), kv, eps);
    return shaped_result(out);
}

// Same pattern as hs_fast, with alpha as the call's parameter.
py::object hs_atan(py::object self, py::object x, py::object alpha) {
    const double eps = as_double(self.attr("eps"));
    const double av = as_double(alpha);
    darr a = f64(x);
    darr out = empty_array(shape_of(a));
    atan_surrogate(a.data(), out.mutable_data(), static_cast<std::size_t>(a.size()), av, eps);
    return shaped_result(out);
}

// ---- construction shared by the two weighted layers ----------------------------------------------

py::object rng_or_new(py::handle rng) { return rng.is_none() ? default_rng(py::none()) : py::reinterpret_borrow<py::object>(rng); }

// W uniform on [-limit, limit) in one request; b, grad_W, grad_b and _cache as a new layer has them.
void init_weights(py::handle self, py::handle in_features, py::handle out_features, py::handle weight_scale,
                  py::handle use_bias, py::handle rng) {
    // Only None asks for a new generator here; any other object is used as it is.
    py::object gen = rng_or_new(rng);
    const double fan_in = as_double(in_features);
    // A C++ division would quietly give infinity, so Python's ZeroDivisionError is raised by hand.
    if (fan_in == 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        throw py::error_already_set();
    }
    // The range shrinks with the square root of the input width: 100 inputs and a scale of 1.0
    // give a limit of 0.1, so weights lie in [-0.1, 0.1).
    const double limit = as_double(weight_scale) * std::sqrt(1.0 / fan_in);
    // This is the only draw made from the generator, so use_bias does not change the random
    // stream.
    py::object W = gen.attr("uniform")(-limit, limit, py::make_tuple(in_features, out_features));
    py::setattr(self, "W", W);
    py::object np = numpy();
    const bool bias = truthy(use_bias);
    // Without a bias, b and grad_b are still set, to None, so reading the attributes does not
    // fail.
    py::setattr(self, "b", bias ? np.attr("zeros")(out_features) : py::none());
    py::setattr(self, "grad_W", np.attr("zeros_like")(W));
    py::setattr(self, "grad_b", bias ? np.attr("zeros_like")(self.attr("b")) : py::none());
    // None marks a layer that has had no forward pass; cache_of turns it into an error.
    py::setattr(self, "_cache", py::none());
}

// The weights of one call, checked against the input width and the layer's output width.
struct Weights {
    // Holds a reference to the array, so its buffer outlives a rebinding of self.W while the
    // kernels run.
    darr W;
    std::vector<double> bias;  // empty without a bias
    std::int64_t Fin = 0, Fout = 0;
};

// An input of width 5 against a W of shape (4, 3) ends in "size 4 is different from 5": the
// weight's side comes first, then the input's.
[[noreturn]] void raise_matmul(std::int64_t got, std::int64_t want) {
    throw py::value_error(
        "matmul: Input operand 1 has a mismatch in its core dimension 0, with gufunc signature "
        "(n?,k),(k,m?)->(n?,m?) (size " +
        std::to_string(want) + " is different from " + std::to_string(got) + ")");
}

// Callers may replace W, b or out_features at any time, and the kernels take bare pointers. The
// three are therefore checked against each other and against the input width at each forward and
// backward call.
Weights read_weights(py::handle self, std::int64_t Fin) {
    Weights w;
    w.W = f64(self.attr("W"));
    if (w.W.ndim() != 2) throw py::value_error("W must be a 2-D array, got shape " + pystr(w.W.attr("shape")));
    if (w.W.shape(0) != Fin) raise_matmul(Fin, w.W.shape(0));
    w.Fin = Fin;
    w.Fout = as_index(self.attr("out_features"));
    if (w.W.shape(1) != w.Fout) {
        throw py::value_error("W has " + std::to_string(w.W.shape(1)) + " columns but the layer has " +
                              std::to_string(w.Fout) + " out_features");
    }
    // The use_bias flag decides, not whether b is None. If it is off, the vector stays empty and
    // project is given a null pointer.
    if (truthy(self.attr("use_bias"))) {
        darr b = f64(self.attr("b"));
        // Only the number of values counts, so a b of shape (1, Fout) passes as well as (Fout,).
        if (b.size() != w.Fout && b.size() != 1) {
            throw py::value_error("b holds " + std::to_string(b.size()) + " values but the layer has " +
                                  std::to_string(w.Fout) + " out_features");
        }
        w.bias.resize(static_cast<std::size_t>(w.Fout));
        // Copies the bias and spreads a single value over the outputs: b = [0.5] with Fout = 3
        // becomes [0.5, 0.5, 0.5].
        for (std::int64_t j = 0; j < w.Fout; ++j) w.bias[j] = b.data()[b.size() == 1 ? 0 : j];
    }
    return w;
}

// Calling backward before forward ends here, with the TypeError Python gives for subscripting
// None.
py::object cache_of(py::handle self) {
    py::object cache = self.attr("_cache");
    if (cache.is_none()) throw py::type_error("'NoneType' object is not subscriptable");
    return cache;
}

// New zero gradients bound on the layer before the loop (earlier gradients are discarded).
struct Grads {
    // pb points into the buffer of gb and is null for a layer without a bias, so it is valid only
    // as long as gb is held.
    darr gW, gb;
    double *pb = nullptr;
};
// The arrays bound on the layer are the very ones the kernels fill later, so no second setattr is
// needed. Two backward calls do not add up: the layer keeps the second result. A reference taken
// to the earlier gradient array keeps its old values.
Grads reset_grads(py::handle self, const darr &W, bool bias) {
    Grads g;
    g.gW = zeros_array(shape_of(W));
    py::setattr(self, "grad_W", g.gW);
    if (bias) {
        // The gradient takes the shape of b itself, which may be a single value, not the expanded
        // copy in Weights.
        darr b = f64(self.attr("b"));
        g.gb = zeros_array(shape_of(b));
        py::setattr(self, "grad_b", g.gb);
        g.pb = g.gb.mutable_data();
    }
    return g;
}

// Column sums of G into a bias gradient of one value broadcast over the outputs.
void bias_grads(Grads &g, const double *G, std::int64_t rows, std::int64_t Fout) {
    if (!g.pb) return;
    if (g.gb.size() == Fout) return;  // already summed by dense_grads
    // One bias value feeds all outputs, so its gradient is the sum of all of G: 2 rows with 3
    // outputs add up 6 entries. With Fout = 1 the return above is taken, as summing again would
    // count the gradient twice.
    double s = 0.0;
    for (std::int64_t i = 0; i < rows * Fout; ++i) s += G[i];
    g.pb[0] += s;
}

// ---- LIFDenseLayer -------------------------------------------------------------------------

void lif_init(value_and_holder &v_h, py::object in_features, py::object out_features, py::object decay,
              py::object threshold, py::object surrogate_kwargs, py::object weight_scale, py::object use_bias,
              py::object rng) {
    py::handle self = self_of(v_h);
    v_h.value_ptr() = new LIFObj();
    py::setattr(self, "in_features", in_features);
    py::setattr(self, "out_features", out_features);
    // Converted at once, so a decay or threshold that is not a number fails at construction.
    py::setattr(self, "decay", py::float_(as_double(decay)));
    py::setattr(self, "threshold", py::float_(as_double(threshold)));
    // Each layer gets its own HeaviSide with the default eps. The class must have been published
    // by bind_heaviside before the first layer is built.
    py::object hs = heaviside_type()();
    py::setattr(self, "heaviside", hs);
    // This is a bound method of the layer's own HeaviSide, the form native_surrogate looks for.
    // Assigning another callable to surrogate_fn moves backward to the Python route.
    py::setattr(self, "surrogate_fn", hs.attr("fast_sigmoid_surrogate"));
    // A non-empty mapping is kept by reference, so later changes by the caller reach the layer.
    // None or an empty mapping gives this layer a new dictionary.
    py::setattr(self, "surrogate_kwargs", truthy(surrogate_kwargs) ? surrogate_kwargs : py::dict());
    py::setattr(self, "use_bias", use_bias);
    init_weights(self, in_features, out_features, weight_scale, use_bias, rng);
}

// Projects all steps at once, then runs the membrane recurrence over time, and leaves in _cache
// what lif_backward needs.
py::object lif_forward(py::object self, py::object input_spikes, py::object record_rate) {
    darr x = f64(input_spikes);
    const auto [T, B, Fin] = dims3(x);
    Weights w = read_weights(self, Fin);
    const double decay = as_double(self.attr("decay"));
    const double th = as_double(self.attr("threshold"));
    // One time step is n consecutive values, so the recurrence sees the batch as a flat row of
    // neurons: B = 4 and Fout = 8 give n = 32.
    const std::int64_t Fout = w.Fout, n = B * Fout;
    darr mem = empty_array({T, B, Fout}), spk = empty_array({T, B, Fout});
    {
        double *pm = mem.mutable_data(), *ps = spk.mutable_data();
        // The argument is a work estimate, one unit per weight plus one for the neuron itself: T =
        // 10, n = 32 and Fin = 16 give 5440. No Python object may be created or changed in this
        // scope; the cache is built after it closes.
        MaybeNoGil nogil(T * n * (Fin + 1));
        // mem first receives the input current of each step, and lif_recurrence then turns it in
        // place into the membrane history while writing the spikes. The two calls cannot be
        // swapped.
        project(x.data(), T * B, Fin, w.W.data(), Fout, w.bias.empty() ? nullptr : w.bias.data(), pm);
        lif_recurrence(pm, T, n, decay, th, ps);
    }
    py::dict cache;
    // The caller's object is cached, not a copy, so changing it in place before backward changes
    // the gradients. The returned spike array is likewise the one held in the cache.
    cache["input_spikes"] = input_spikes;
    cache["mem_hist"] = mem;
    cache["spike_hist"] = spk;
    py::setattr(self, "_cache", cache);
    // Averages over steps and batch for each output: 2 spikes in T = 4 steps of B = 2 samples give
    // 2 / 8 = 0.25. If T * B is 0 the division yields NaN. Without record_rate an earlier
    // last_firing_rate stays in place.
    if (truthy(record_rate)) {
        darr rate = empty_array({Fout});
        double *pr = rate.mutable_data();
        const double *ps = spk.data();
        for (std::int64_t j = 0; j < Fout; ++j) pr[j] = 0.0;
        for (std::int64_t r = 0; r < T * B; ++r)
            for (std::int64_t j = 0; j < Fout; ++j) pr[j] += ps[r * Fout + j];
        const double cells = static_cast<double>(T * B);
        for (std::int64_t j = 0; j < Fout; ++j) pr[j] = pr[j] / cells;
        py::setattr(self, "last_firing_rate", rate);
    }
    return spk;
}

// The surrogate taken natively when it is a HeaviSide's own bound surrogate and the keyword
// mapping holds only its parameter; anything else is called from Python step by step.
std::optional<Surrogate> native_surrogate(py::handle fn, py::handle kwargs) {
    // Only a bound method can qualify; plain functions and lambdas go to the Python route.
    if (!PyMethod_Check(fn.ptr())) return std::nullopt;
    PyObject *func = PyMethod_GET_FUNCTION(fn.ptr());
    py::handle owner(PyMethod_GET_SELF(fn.ptr()));
    Surrogate s;
    const char *param;
    // Compared by identity of the underlying function, so an override in a subclass does not match
    // and is called as Python code.
    if (func == fast_sigmoid_fn().ptr()) {
        s.kind = SurrogateKind::Fast;
        // This default and the one for atan below must equal the py::arg defaults in
        // bind_heaviside, or an empty surrogate_kwargs would give different gradients on the two
        // routes.
        s.param = 25.0;
        param = "k";
    } else if (func == atan_fn().ptr()) {
        s.kind = SurrogateKind::Atan;
        s.param = 2.0;
        param = "alpha";
    } else {
        return std::nullopt;
    }
    // A method object can be bound to any instance, so the owner is checked before its eps is
    // used.
    if (!py::isinstance(owner, heaviside_type())) return std::nullopt;
    // A dict subclass may have its own lookup behaviour, so only an exact dict is read directly.
    if (!PyDict_CheckExact(kwargs.ptr())) return std::nullopt;
    py::dict kw = py::reinterpret_borrow<py::dict>(kwargs);
    if (kw.size() > 1) return std::nullopt;
    if (kw.size() == 1) {
        // A wrong keyword, such as alpha for the fast sigmoid, is not rejected here: the Python
        // route makes the call and raises the usual TypeError.
        if (!kw.contains(param)) return std::nullopt;
        py::handle v = kw[param];
        if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr())) return std::nullopt;
        s.param = as_double(v);
    }
    // Read at each backward pass, so a changed eps on the HeaviSide object is honoured.
    s.eps = as_double(owner.attr("eps"));
    return s;
}

// Runs back through time to get G, the gradient at the input current, then turns G into gradients
// for the weights, the bias and the input. Decay, threshold and weights are read as they stand
// now, so an optimiser step between forward and backward affects the result.
py::object lif_backward(py::object self, py::object grad_output) {
    darr go = f64(grad_output);
    const auto [T, B, Fout] = dims3(go);
    py::object cache = cache_of(self);
    darr x = f64(cache["input_spikes"]);
    darr mem = f64(cache["mem_hist"]);
    const auto [Tx, Bx, Fin] = dims3(x);
    Weights w = read_weights(self, Fin);
    const auto md = dims3(mem);
    // All shapes are compared before reset_grads, so a mismatched call leaves the previous
    // gradients in place. For example, a grad_output of 9 steps after a forward pass of 10 is
    // refused.
    if (Tx != T || Bx != B || md[0] != T || md[1] != B || md[2] != Fout || w.Fout != Fout) {
        throw py::value_error("grad_output of shape " + pystr(go.attr("shape")) +
                              " does not match the cached pass (input " + pystr(x.attr("shape")) +
                              ", membrane " + pystr(mem.attr("shape")) + ")");
    }
    const double decay = as_double(self.attr("decay"));
    const double th = as_double(self.attr("threshold"));
    const bool bias = truthy(self.attr("use_bias"));
    py::object fn = self.attr("surrogate_fn");
    py::object kwargs = self.attr("surrogate_kwargs");
    Grads g = reset_grads(self, w.W, bias);
    darr grad_in = empty_array({T, B, Fin});
    const std::int64_t n = B * Fout;
    // One row of Fout values per step and sample, laid out like the membrane history, so
    // dense_grads can treat time and batch as T * B plain rows.
    std::vector<double> G(static_cast<std::size_t>(T * n));
    // Null when there is no bias or when a single value serves several outputs; bias_grads handles
    // the latter afterwards.
    double *pgb = g.pb && g.gb.size() == Fout ? g.pb : nullptr;
    std::optional<Surrogate> sg = native_surrogate(fn, kwargs);
    // The surrogate was resolved to plain numbers beforehand, so this loop needs no call into
    // Python.
    if (sg) {
        MaybeNoGil nogil(T * n * (Fin + 1));
        lif_backward_time(go.data(), mem.data(), T, n, decay, th, *sg, G.data());
        dense_grads(x.data(), G.data(), T * B, Fin, Fout, w.W.data(), grad_in.mutable_data(), g.gW.mutable_data(),
                    pgb);
    } else {
        py::dict kw;
        // Copies the mapping into a plain dictionary, which the ** call below needs. The surrogate
        // therefore gets the same keywords at each step even if it changes surrogate_kwargs.
        if (PyDict_Merge(kw.ptr(), kwargs.ptr(), 1) < 0) throw py::error_already_set();
        // Starts at zero because no gradient flows in from beyond the last step. lif_backward_step
        // hands it on from step t to step t - 1, which is why the loop runs backwards.
        std::vector<double> carry(static_cast<std::size_t>(n), 0.0);
        std::int64_t done_from = T;  // steps [done_from, T) are finished
        try {
            for (std::int64_t t = T - 1; t >= 0; --t) {
                // A new array per step, so a surrogate that keeps or overwrites its argument
                // disturbs neither the cached membrane nor another step.
                darr arg = empty_array({B, Fout});
                const double *m = mem.data() + t * n;
                double *pa = arg.mutable_data();
                for (std::int64_t j = 0; j < n; ++j) pa[j] = m[j] - th;
                py::object r = fn(arg, **kw);
                darr s = f64(r);
                // The step kernel reads n values, so the result must hold n values or a single one
                // to be spread.
                if (s.size() != n && s.size() != 1) {
                    throw py::value_error("operands could not be broadcast together with shapes (" +
                                          std::to_string(B) + "," + std::to_string(Fout) + ") " +
                                          pystr(s.attr("shape")));
                }
                std::vector<double> one;
                const double *ps = s.data();
                // A constant surrogate, for example one returning 1.0, is repeated for each
                // neuron.
                if (s.size() == 1 && n != 1) {
                    one.assign(static_cast<std::size_t>(n), s.data()[0]);
                    ps = one.data();
                }
                lif_backward_step(go.data() + t * n, ps, n, decay, th, carry.data(), G.data() + t * n);
                // Moved only after the step is complete, so a step whose surrogate raised is left
                // out of the sum.
                done_from = t;
            }
        } catch (...) {
            // The gradients keep the sum over the steps finished before the failure.
            const std::int64_t rows = (T - done_from) * B;
            // The null pointer skips the input gradient, since the caller receives the exception
            // and not a return value.
            dense_grads(x.data() + done_from * B * Fin, G.data() + done_from * n, rows, Fin, Fout, w.W.data(),
                        nullptr, g.gW.mutable_data(), pgb);
            bias_grads(g, G.data() + done_from * n, rows, Fout);
            throw;
        }
        dense_grads(x.data(), G.data(), T * B, Fin, Fout, w.W.data(), grad_in.mutable_data(), g.gW.mutable_data(),
                    pgb);
    }
    // Reached from both routes; the failure branch has made its own call before rethrowing.
    bias_grads(g, G.data(), T * B, Fout);
    return grad_in;
}

// Serves both weighted layers. The dictionaries are new but hold the layer's own arrays, so an
// in-place update changes the layer while replacing a dictionary entry does not. As backward binds
// new gradient arrays, call this again after each pass.
py::tuple weighted_parameters(py::object self) {
    py::dict params, grads;
    params["W"] = self.attr("W");
    grads["W"] = self.attr("grad_W");
    // Without a bias the key is absent from both dictionaries, so a caller looping over them meets
    // no None.
    if (truthy(self.attr("use_bias"))) {
        params["b"] = self.attr("b");
        grads["b"] = self.attr("grad_b");
    }
    return py::make_tuple(params, grads);
}

// ---- ReadoutLayer ------------------------------------------------------------------------

void readout_init(value_and_holder &v_h, py::object in_features, py::object out_features, py::object decay,
                  py::object weight_scale, py::object use_bias, py::object rng, py::object memory_min_neighbors) {
    py::handle self = self_of(v_h);
    v_h.value_ptr() = new ReadoutObj();
    py::setattr(self, "in_features", in_features);
    py::setattr(self, "out_features", out_features);
    py::setattr(self, "decay", py::float_(as_double(decay)));
    py::setattr(self, "use_bias", use_bias);
    // Uses the same initialiser as the spiking layer, so equal sizes, scale and generator state
    // give equal weights.
    init_weights(self, in_features, out_features, weight_scale, use_bias, rng);
}

// The result is the whole membrane trace, with no threshold applied.
py::object readout_forward(py::object self, py::object input_spikes) {
    darr x = f64(input_spikes);
    const auto [T, B, Fin] = dims3(x);
    Weights w = read_weights(self, Fin);
    const double decay = as_double(self.attr("decay"));
    const std::int64_t Fout = w.Fout;
    darr mem = empty_array({T, B, Fout});
    {
        double *pm = mem.mutable_data();
        MaybeNoGil nogil(T * B * Fout * (Fin + 1));
        project(x.data(), T * B, Fin, w.W.data(), Fout, w.bias.empty() ? nullptr : w.bias.data(), pm);
        // Turns the projected currents into the trace in place. By the formula in kReadoutDoc,
        // with decay 0.9 and a current of 1 per step, a value of 1 is followed by 1.9 and then
        // 2.71.
        leaky_integrate(pm, T, B * Fout, decay);
    }
    py::dict cache;
    // The input alone is enough for backward: the layer is linear, so its gradient does not depend
    // on the trace.
    cache["input_spikes"] = input_spikes;
    py::setattr(self, "_cache", cache);
    return mem;
}

// Takes the loss gradient for the whole trace. A loss that uses only the last step passes zeros
// for the earlier ones, and the decay carries its gradient back in time.
py::object readout_backward(py::object self, py::object grad_mem_hist) {
    darr gh = f64(grad_mem_hist);
    const auto [T, B, Fout] = dims3(gh);
    py::object cache = cache_of(self);
    darr x = f64(cache["input_spikes"]);
    const auto [Tx, Bx, Fin] = dims3(x);
    Weights w = read_weights(self, Fin);
    // Checked before reset_grads, so a refused call keeps the earlier gradients.
    if (Tx != T || Bx != B || w.Fout != Fout) {
        throw py::value_error("grad_mem_hist of shape " + pystr(gh.attr("shape")) +
                              " does not match the cached input " + pystr(x.attr("shape")));
    }
    const double decay = as_double(self.attr("decay"));
    const bool bias = truthy(self.attr("use_bias"));
    Grads g = reset_grads(self, w.W, bias);
    darr grad_in = empty_array({T, B, Fin});
    const std::int64_t n = B * Fout;
    std::vector<double> G(static_cast<std::size_t>(T * n));
    double *pgb = g.pb && g.gb.size() == Fout ? g.pb : nullptr;
    {
        MaybeNoGil nogil(T * n * (Fin + 1));
        // Fills G, which dense_grads reads next, so the order is fixed. No surrogate takes part,
        // as there is no spike function to differentiate.
        readout_backward_time(gh.data(), T, n, decay, G.data());
        dense_grads(x.data(), G.data(), T * B, Fin, Fout, w.W.data(), grad_in.mutable_data(), g.gW.mutable_data(),
                    pgb);
    }
    bias_grads(g, G.data(), T * B, Fout);
    return grad_in;
}

// ---- SpikeDropout ------------------------------------------------------------------------

void dropout_init(value_and_holder &v_h, py::object p, py::object rng) {
    py::handle self = self_of(v_h);
    // Mirrors a Python assert: the range is tested only while assertions are on.
    if (assertions_on()) {
        // Uses Python's own comparison on p. A p of 0.0 passes, 1.0 fails because 1.0 > 1.0 is
        // false, and NaN fails the second test as well.
        const bool ok = !py_greater(py::float_(0.0), p) && py_greater(py::float_(1.0), p);
        if (!ok) {
            PyErr_SetString(PyExc_AssertionError, ("p must satisfy 0.0 <= p < 1.0, got " + short_repr(p)).c_str());
            throw py::error_already_set();
        }
    }
    v_h.value_ptr() = new DropoutObj();
    py::setattr(self, "p", p);
    py::setattr(self, "rng", truthy(rng) ? rng : default_rng(py::none()));
    py::setattr(self, "_mask", py::none());
    // New layers start in training mode; set the attribute to False to make forward pass its input
    // through.
    py::setattr(self, "training", py::bool_(true));
}

py::object dropout_forward(py::object self, py::object input_spikes) {
    py::object p_obj = self.attr("p");
    // Returns the very object passed in and draws nothing, so the generator does not advance.
    // Clearing the mask makes the next backward pass its gradient through too, instead of using a
    // mask from an earlier pass.
    if (!truthy(self.attr("training")) || p_obj.equal(py::float_(0.0))) {
        py::setattr(self, "_mask", py::none());
        return input_spikes;
    }
    const double p = as_double(p_obj);
    darr x = f64(input_spikes);
    const auto [T, B, F] = dims3(x);
    // The leading 1 asks for one uniform per sample and neuron, not per step: B = 4 and F = 8 need
    // 32 draws for any T.
    darr u = f64(self.attr("rng").attr("random")(py::make_tuple(1, B, F)));
    darr mask = empty_array({1, B, F});
    // With p = 0.2 a surviving neuron gets 1 / 0.8 = 1.25 and a dropped one 0, which keeps the
    // expected input unchanged.
    dropout_mask(u.data(), static_cast<std::size_t>(B * F), p, mask.mutable_data());
    py::setattr(self, "_mask", mask);
    darr out = empty_array({T, B, F});
    mask_time(x.data(), mask.data(), T, B * F, out.mutable_data());
    return out;
}

py::object dropout_backward(py::object self, py::object grad_output) {
    py::object m = self.attr("_mask");
    // No mask means forward has not run or passed its input through, so the gradient goes back as
    // the same object.
    if (m.is_none()) return grad_output;
    darr mask = f64(m);
    if (darr::check_(grad_output) || py::isinstance<py::array>(grad_output)) {
        darr g = f64(grad_output);
        // The native loop needs a 3-D gradient whose last two dimensions match the mask. The
        // number of steps is taken from the gradient itself, as one mask row serves them all.
        if (g.ndim() == 3 && mask.ndim() == 3 && mask.shape(0) == 1 && g.shape(1) == mask.shape(1) &&
            g.shape(2) == mask.shape(2)) {
            darr out = empty_array(shape_of(g));
            mask_time(g.data(), mask.data(), g.shape(0), g.shape(1) * g.shape(2), out.mutable_data());
            return out;
        }
    }
    // Other shapes broadcast (or fail) as the array library has it.
    return numpy().attr("multiply")(grad_output, m);
}

// Two empty dictionaries, the same pair of parameters and gradients the weighted layers return, so
// callers can treat the layers alike.
py::tuple dropout_parameters(py::object self) { return py::make_tuple(py::dict(), py::dict()); }

// ---- binding -------------------------------------------------------------------------------

void bind_heaviside(py::module_ &m) {
    py::class_<HeaviSideObj> cls(m, "HeaviSide", py::dynamic_attr());
    cls.def("__init__", &hs_init, py::detail::is_new_style_constructor(), py::arg("eps") = 1e-05,
            cim::doc("__init__(self, eps=1e-05)"), py::call_guard<cim::NativeRoad>());
    cls.def("heaviside", &hs_heaviside, py::arg("x"), cim::doc("heaviside(self, x)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("fast_sigmoid_surrogate", &hs_fast, py::arg("x"), py::arg("k") = 25.0,
            cim::doc("fast_sigmoid_surrogate(self, x, k=25.0)"), py::call_guard<cim::NativeRoad>());
    cls.def("atan_surrogate", &hs_atan, py::arg("x"), py::arg("alpha") = 2.0,
            cim::doc("atan_surrogate(self, x, alpha=2.0)"), py::call_guard<cim::NativeRoad>());
    // The class dictionary holds instance-method wrappers, while a bound method carries the
    // function inside the wrapper. That inner function is stored, because native_surrogate
    // compares against it by identity.
    py::dict d = cls.attr("__dict__");
    auto func_of = [](py::handle im) { return py::handle(PyInstanceMethod_GET_FUNCTION(im.ptr())); };
    set_heaviside_type(cls, func_of(d["fast_sigmoid_surrogate"]), func_of(d["atan_surrogate"]));
}

constexpr const char *kLIFDoc =
    "Fully connected layer of leaky integrate-and-fire spiking neurons.\n\n"
    "decay: membrane leak factor in (0, 1), equal to exp(-dt / tau_mem).\n"
    "threshold: firing threshold; a neuron fires when its potential reaches it.\n"
    "surrogate_fn / surrogate_kwargs: surrogate derivative of the spike function, taken at\n"
    "the membrane potential minus the threshold, with its keyword options.\n"
    "weight_scale: multiplier on the default fan-in-scaled initialisation range.\n"
    "use_bias: whether the layer adds a bias.";

constexpr const char *kReadoutDoc =
    "Non-spiking leaky-integrator output layer, the final layer of a classifier.\n\n"
    "It accumulates synaptic current into a membrane trace\n"
    "    v[t] = decay * v[t-1] + s_in[t] @ W + b\n"
    "without ever spiking and returns the whole trace (time, batch, out_features). The\n"
    "network or the loss decides how the trace becomes logits (mean, last or max over time)\n"
    "and so how gradients flow back through `backward`.";

constexpr const char *kDropoutDoc =
    "Locked (variational) dropout for spike trains: one Bernoulli mask per neuron, drawn once\n"
    "per forward pass and applied at every time step, survivors scaled by 1/(1-p). No learnable\n"
    "parameters; `backward` re-applies the same mask.";

void bind_lif(py::module_ &m) {
    py::class_<LIFObj> cls(m, "LIFDenseLayer", py::dynamic_attr(), kLIFDoc);
    // Positions and defaults must follow the parameter order of lif_init, and the signature text
    // below repeats them by hand.
    cls.def("__init__", &lif_init, py::detail::is_new_style_constructor(), py::arg("in_features"),
            py::arg("out_features"), py::arg("decay") = 0.9, py::arg("threshold") = 1.0,
            py::arg("surrogate_kwargs") = py::none(), py::arg("weight_scale") = 1.0, py::arg("use_bias") = true,
            py::arg("rng") = py::none(),
            cim::doc("__init__(self, in_features, out_features, decay=0.9, threshold=1.0, surrogate_kwargs=None, "
                     "weight_scale=1.0, use_bias=True, rng=None)"), py::call_guard<cim::NativeRoad>());
    cls.def("forward", &lif_forward, py::arg("input_spikes"), py::arg("record_rate") = false,
            cim::doc("forward(self, input_spikes, record_rate=False)"), py::call_guard<cim::NativeRoad>());
    cls.def("backward", &lif_backward, py::arg("grad_output"), cim::doc("backward(self, grad_output)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("parameters", &weighted_parameters, cim::doc("parameters(self)"), py::call_guard<cim::NativeRoad>());
    // Publishes the class object through the shared setter once its methods are defined.
    set_lif_type(cls);
}

void bind_readout(py::module_ &m) {
    py::class_<ReadoutObj> cls(m, "ReadoutLayer", py::dynamic_attr(), kReadoutDoc);
    cls.def("__init__", &readout_init, py::detail::is_new_style_constructor(), py::arg("in_features"),
            py::arg("out_features"), py::arg("decay") = 0.9, py::arg("weight_scale") = 1.0,
            py::arg("use_bias") = true, py::arg("rng") = py::none(), py::arg("memory_min_neighbors") = 3.0,
            cim::doc("__init__(self, in_features, out_features, decay=0.9, weight_scale=1.0, use_bias=True, "
                     "rng=None, memory_min_neighbors=3.0)"), py::call_guard<cim::NativeRoad>());
    cls.def("forward", &readout_forward, py::arg("input_spikes"), cim::doc("forward(self, input_spikes)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("backward", &readout_backward, py::arg("grad_mem_hist"), cim::doc("backward(self, grad_mem_hist)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("parameters", &weighted_parameters, cim::doc("parameters(self)"), py::call_guard<cim::NativeRoad>());
    set_readout_type(cls);
}

// The mask, the training flag and p are ordinary instance attributes, so Python code can read or
// set them between passes.
void bind_dropout(py::module_ &m) {
    py::class_<DropoutObj> cls(m, "SpikeDropout", py::dynamic_attr(), kDropoutDoc);
    cls.def("__init__", &dropout_init, py::detail::is_new_style_constructor(), py::arg("p") = 0.2,
            py::arg("rng") = py::none(), cim::doc("__init__(self, p=0.2, rng=None)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("forward", &dropout_forward, py::arg("input_spikes"), cim::doc("forward(self, input_spikes)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("backward", &dropout_backward, py::arg("grad_output"), cim::doc("backward(self, grad_output)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("parameters", &dropout_parameters, cim::doc("parameters(self)"), py::call_guard<cim::NativeRoad>());
}

}  // namespace

// lif_init builds a HeaviSide, so this binding must have run before the first LIFDenseLayer is
// constructed; bind_lif itself does not use the class.
CIM_REGISTER(3101, bind_heaviside);
CIM_REGISTER(3102, bind_lif);
CIM_REGISTER(3103, bind_readout);
CIM_REGISTER(3121, bind_dropout);

}  // namespace cim::snn
