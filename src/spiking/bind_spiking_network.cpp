// The network container, its training step and the two losses. The network reaches its
// layers, the optimiser and the loss through Python calls, so any object with the layer
// protocol (and any optimiser or loss of the same shape) takes part; reductions, losses and
// the weight penalty run natively.
#include <cmath>
#include <string>

#include "core/checks.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "spiking/snn_kernels.hpp"
#include "spiking/snn_objects.hpp"

namespace cim::snn {
namespace {

using py::detail::value_and_holder;

py::handle self_of(value_and_holder &v_h) { return py::handle(reinterpret_cast<PyObject *>(v_h.inst)); }

// ---- losses ----------------------------------------------------------------------------------

py::tuple softmax_cross_entropy(py::object logits, py::object labels) {
    darr z = f64(logits);
    if (z.ndim() != 2) throw py::value_error("logits must be a 2-D array (batch, classes), got shape " + pystr(z.attr("shape")));
    const std::int64_t B = z.shape(0), C = z.shape(1);
    if (C == 0) throw py::value_error("zero-size array to reduction operation maximum which has no identity");
    py::array lab = numpy().attr("asarray")(labels);
    darr grad = empty_array({B, C});
    double loss;
    if (lab.ndim() == 1) {
        const char kind = lab.dtype().kind();
        if (kind != 'i' && kind != 'u') throw py::index_error("arrays used as indices must be of integer (or boolean) type");
        if (lab.shape(0) != B) {
            throw py::index_error("shape mismatch: indexing arrays could not be broadcast together with shapes (" +
                                  std::to_string(B) + ",) (" + std::to_string(lab.shape(0)) + ",) ");
        }
        auto idx_arr = py::cast<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>(lab);
        std::vector<std::int64_t> idx(idx_arr.data(), idx_arr.data() + B);
        for (auto &i : idx) {
            if (i < -C || i >= C) {
                throw py::index_error("index " + std::to_string(i) + " is out of bounds for axis 1 with size " +
                                      std::to_string(C));
            }
            if (i < 0) i += C;
        }
        loss = softmax_xent(z.data(), B, C, idx.data(), nullptr, grad.mutable_data());
    } else {
        darr y = f64(lab);
        if (y.ndim() != 2 || y.shape(0) != B || y.shape(1) != C) {
            throw py::value_error("operands could not be broadcast together with shapes " + pystr(y.attr("shape")) +
                                  " " + pystr(z.attr("shape")));
        }
        loss = softmax_xent(z.data(), B, C, nullptr, y.data(), grad.mutable_data());
    }
    return py::make_tuple(py::float_(loss), grad);
}

py::tuple mse_loss(py::object pred, py::object target) {
    // Named refusals for values that are not numbers at all (the subtraction would only say
    // "unsupported operand type(s)").
    array_arg(pred, "pred");
    array_arg(target, "target");
    darr diff = f64(numpy().attr("subtract")(pred, target));
    darr grad = empty_array(shape_of(diff));
    const double loss = mse(diff.data(), static_cast<std::size_t>(diff.size()), grad.mutable_data());
    return py::make_tuple(py::float_(loss), grad);
}

// ---- SNNUtility ----------------------------------------------------------------------------

py::object util_seed(py::object self, py::object seed) {
    np_random().attr("seed")(seed);
    return default_rng(seed);
}

py::object util_one_hot(py::object self, py::object labels, py::object n_classes) {
    py::object np = numpy();
    py::array lab = np.attr("asarray")(labels);
    py::object n = py::tuple(lab.attr("shape"))[0];
    py::object out = np.attr("zeros")(py::make_tuple(n, n_classes));
    out[py::make_tuple(np.attr("arange")(n), lab)] = py::float_(1.0);
    return out;
}

py::object util_accuracy(py::object self, py::object preds, py::object labels) {
    py::object np = numpy();
    py::object eq = np.attr("asarray")(preds).attr("__eq__")(np.attr("asarray")(labels));
    // An array answers a comparison it cannot make with NotImplemented, which has no mean.
    if (eq.is(py::reinterpret_borrow<py::object>(Py_NotImplemented)))
        throw py::type_error("accuracy: preds (" + pystr(py::type::handle_of(preds).attr("__name__")) + ") and labels (" +
                             pystr(py::type::handle_of(labels).attr("__name__")) + ") cannot be compared element by element");
    return py::float_(as_double(np.attr("mean")(eq)));
}

py::object util_clip(py::object self, py::object layers, py::object max_norm, py::object eps) {
    const double mx = as_double(max_norm);
    // A negative limit would flip every gradient: refused before anything is read or scaled.
    if (mx < 0.0) throw py::value_error("max_norm must be non-negative, got " + pystr(max_norm));
    const double e = as_double(eps);
    std::vector<py::object> refs;
    double total_sq = 0.0;
    for (py::handle layer : layers) {
        py::object grads = layer_parameters(layer).second;
        for (py::handle g : grads.attr("values")()) {
            if (g.is_none()) continue;
            refs.push_back(py::reinterpret_borrow<py::object>(g));
            darr a = f64(g);
            total_sq += sum_sq(a.data(), static_cast<std::size_t>(a.size()));
        }
    }
    const double total = std::sqrt(total_sq);
    if (total > mx) {
        const double s = mx / (total + e);
        for (auto &g : refs) {
            darr probe = f64(g);
            if (double *p = inplace_buffer(g, probe.size())) {
                scale(p, static_cast<std::size_t>(probe.size()), s);
            } else {
                g *= py::float_(s);
            }
        }
    }
    return py::float_(total);
}

// ---- SNNNetwork ----------------------------------------------------------------------------

void net_init(value_and_holder &v_h, py::object layers, py::object readout_reduction, py::object input_noise_std,
              py::object rng) {
    py::handle self = self_of(v_h);
    if (PyDict_Check(layers.ptr()) || PyUnicode_Check(layers.ptr()) || !PySequence_Check(layers.ptr()))
        throw py::type_error("layers must be a list of layers ending with a ReadoutLayer, got " +
                             pystr(py::type::handle_of(layers).attr("__name__")));
    if (assertions_on()) {
        py::object last = layers[py::int_(-1)];
        if (!py::isinstance(last, readout_type())) {
            PyErr_SetString(PyExc_AssertionError, "last layer must be a ReadoutLayer");
            throw py::error_already_set();
        }
    }
    v_h.value_ptr() = new NetworkObj();
    py::setattr(self, "layers", layers);
    py::setattr(self, "readout_reduction", readout_reduction);
    py::setattr(self, "input_noise_std", input_noise_std);
    py::setattr(self, "rng", truthy(rng) ? rng : default_rng(py::none()));
    py::setattr(self, "training", py::bool_(true));
    py::setattr(self, "utility", pkg_attr("SNNUtility")());
}

void set_mode(py::object self, bool on) {
    py::setattr(self, "training", py::bool_(on));
    for (py::handle layer : self.attr("layers")) {
        if (py::hasattr(layer, "training")) py::setattr(layer, "training", py::bool_(on));
    }
}

enum class Mode { Mean, Last, Max };
Mode mode_of(py::handle self) {
    py::object r = self.attr("readout_reduction");
    if (r.equal(py::str("mean"))) return Mode::Mean;
    if (r.equal(py::str("last"))) return Mode::Last;
    if (r.equal(py::str("max"))) return Mode::Max;
    throw py::value_error("[=] unknown readout_reduction " + pystr(r));
}

py::object net_reduce(py::object self, py::object mem_hist) {
    const Mode mode = mode_of(self);
    darr h = f64(mem_hist);
    if (h.ndim() != 3) {
        // Traces of other ranks reduce over their first axis as the array library does it.
        if (mode == Mode::Mean) return h.attr("mean")(py::arg("axis") = 0);
        if (mode == Mode::Last) return h[py::int_(-1)];
        return h.attr("max")(py::arg("axis") = 0);
    }
    const std::int64_t T = h.shape(0), B = h.shape(1), C = h.shape(2), n = B * C;
    darr out = empty_array({B, C});
    if (mode == Mode::Mean) {
        reduce_mean(h.data(), T, n, out.mutable_data());
    } else if (T == 0) {
        if (mode == Mode::Last) throw py::index_error("index -1 is out of bounds for axis 0 with size 0");
        throw py::value_error("zero-size array to reduction operation maximum which has no identity");
    } else if (mode == Mode::Last) {
        std::copy(h.data() + (T - 1) * n, h.data() + T * n, out.mutable_data());
    } else {
        reduce_max(h.data(), T, n, out.mutable_data());
    }
    return out;
}

py::object net_expand(py::object self, py::object grad_logits, py::object mem_hist) {
    const Mode mode = mode_of(self);
    darr h = f64(mem_hist);
    const auto [T, B, C] = dims3(h);
    darr g = f64(grad_logits);
    if (g.ndim() != 2 || g.shape(0) != B || g.shape(1) != C) {
        throw py::value_error("grad_logits of shape " + pystr(g.attr("shape")) + " does not match the trace " +
                              pystr(h.attr("shape")));
    }
    darr out = empty_array({T, B, C});
    const std::int64_t n = B * C;
    if (mode == Mode::Mean) {
        expand_mean(g.data(), T, n, out.mutable_data());
    } else if (mode == Mode::Last) {
        expand_last(g.data(), T, n, out.mutable_data());
    } else {
        expand_max(g.data(), h.data(), T, n, out.mutable_data());
    }
    return out;
}

py::object net_forward(py::object self, py::object input_spikes) {
    py::object x = input_spikes;
    py::object std_obj = self.attr("input_noise_std");
    if (truthy(self.attr("training")) && py_greater(std_obj, py::float_(0.0))) {
        darr in = f64(input_spikes);
        darr noise = f64(self.attr("rng").attr("normal")(0.0, std_obj, in.attr("shape")));
        darr out = empty_array(shape_of(in));
        const double *a = in.data(), *b = noise.data();
        double *o = out.mutable_data();
        for (py::ssize_t i = 0; i < in.size(); ++i) o[i] = a[i] + b[i];
        x = out;
    }
    py::object layers = self.attr("layers");
    const py::ssize_t n = py::len(layers);
    for (py::ssize_t i = 0; i + 1 < n; ++i) x = layers[py::int_(i)].attr("forward")(x);
    py::object mem = layers[py::int_(-1)].attr("forward")(x);
    py::setattr(self, "_last_mem_hist", mem);
    return self.attr("_reduce_readout")(mem);
}

py::object net_backward(py::object self, py::object grad_logits) {
    py::object grad = self.attr("_expand_grad")(grad_logits, self.attr("_last_mem_hist"));
    py::list layers(cim::builtin("list")(self.attr("layers")));
    for (py::ssize_t i = static_cast<py::ssize_t>(layers.size()) - 1; i >= 0; --i)
        grad = layers[i].attr("backward")(grad);
    return grad;
}

// Sum of squares of every "W" the layers report (the L2 penalty before its factor).
double weight_square_sum(py::handle layers) {
    double reg = 0.0;
    for (py::handle layer : layers) {
        py::object params = layer_parameters(layer).first;
        if (!params.contains("W")) continue;
        darr W = f64(params[py::str("W")]);
        reg += sum_sq(W.data(), static_cast<std::size_t>(W.size()));
    }
    return reg;
}

void add_weight_penalty(py::handle layers, double l2) {
    for (py::handle layer : layers) {
        auto [params, grads] = layer_parameters(layer);
        if (!params.contains("W")) continue;
        py::object W = params[py::str("W")];
        py::object gW = grads[py::str("W")];
        darr w = f64(W);
        if (double *p = inplace_buffer(gW, w.size()); p && shape_of(py::reinterpret_borrow<py::array>(gW)) == shape_of(w)) {
            axpy(p, w.data(), static_cast<std::size_t>(w.size()), l2);
        } else {
            gW += py::float_(l2) * W;
        }
    }
}

py::tuple net_train_step(py::object self, py::object input_spikes, py::object labels, py::object optimizer,
                         py::object loss_fn, py::object max_grad_norm, py::object l2_lambda) {
    self.attr("train")();
    py::object layers = self.attr("layers");
    optimizer.attr("zero_grad")(layers);
    py::object logits = self.attr("forward")(input_spikes);
    py::tuple r = unpack(loss_fn(logits, labels), 2);
    py::object loss = r[0], grad_logits = r[1];
    // A non-finite gradient would make every weight NaN through backward and the step.
    if (darr g = darr::ensure(grad_logits)) {
        const double *d = g.data();
        for (py::ssize_t i = 0, n = g.size(); i < n; ++i)
            if (!std::isfinite(d[i]))
                throw py::value_error("train_step: the loss gradient is not finite (" + pystr(py::float_(d[i])) +
                                      "); no weight was changed");
    } else {
        PyErr_Clear();  // not numeric: the network's backward decides
    }
    if (py_greater(l2_lambda, py::float_(0.0))) {
        const double reg = weight_square_sum(layers);
        loss = loss + py::float_((0.5 * as_double(l2_lambda)) * reg);
    }
    self.attr("backward")(grad_logits);
    if (py_greater(l2_lambda, py::float_(0.0))) add_weight_penalty(layers, as_double(l2_lambda));
    if (!max_grad_norm.is_none()) self.attr("utility").attr("clip_grad_norm")(layers, max_grad_norm);
    optimizer.attr("step")(layers);
    return py::make_tuple(loss, logits);
}

py::tuple net_predict(py::object self, py::object input_spikes, py::object task) {
    self.attr("eval")();
    py::object logits = self.attr("forward")(input_spikes);
    if (task.equal(py::str("regression"))) {
        return py::make_tuple(logits[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)], logits);
    }
    return py::make_tuple(numpy().attr("argmax")(logits, py::arg("axis") = 1), logits);
}

py::list net_firing_rates(py::object self) {
    py::list rates;
    py::object layers = self.attr("layers");
    const py::ssize_t n = py::len(layers);
    py::object mean = numpy().attr("mean");
    for (py::ssize_t i = 0; i + 1 < n; ++i) {
        py::object layer = layers[py::int_(i)];
        if (!py::hasattr(layer, "_cache")) continue;
        py::object cache = layer.attr("_cache");
        if (cache.is_none()) continue;
        rates.append(mean(cache[py::str("spike_hist")]));
    }
    return rates;
}

// ---- binding -------------------------------------------------------------------------------

void bind_losses(py::module_ &m) {
    m.def("softmax_cross_entropy", &softmax_cross_entropy, py::arg("logits"), py::arg("labels"),
          cim::doc("softmax_cross_entropy(logits, labels)"), py::call_guard<cim::NativeRoad>());
    m.def("mse_loss", &mse_loss, py::arg("pred"), py::arg("target"), cim::doc("mse_loss(pred, target)"),
          py::call_guard<cim::NativeRoad>());
}

void bind_utility(py::module_ &m) {
    py::class_<UtilityObj> cls(m, "SNNUtility", py::dynamic_attr());
    cls.def(py::init<>(), cim::doc("__init__(self)"), py::call_guard<cim::NativeRoad>());
    cls.def("seed_everything", &util_seed, py::arg("seed"), cim::doc("seed_everything(self, seed)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("one_hot", &util_one_hot, py::arg("labels"), py::arg("n_classes"),
            cim::doc("one_hot(self, labels, n_classes)"), py::call_guard<cim::NativeRoad>());
    cls.def("accuracy", &util_accuracy, py::arg("preds"), py::arg("labels"), cim::doc("accuracy(self, preds, labels)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("clip_grad_norm", &util_clip, py::arg("layers"), py::arg("max_norm"), py::arg("eps") = 1e-06,
            cim::doc("clip_grad_norm(self, layers, max_norm, eps=1e-06)"), py::call_guard<cim::NativeRoad>());
}

void bind_network(py::module_ &m) {
    py::class_<NetworkObj> cls(m, "SNNNetwork", py::dynamic_attr());
    cls.def("__init__", &net_init, py::detail::is_new_style_constructor(), py::arg("layers"),
            py::arg("readout_reduction") = "mean", py::arg("input_noise_std") = 0.0, py::arg("rng") = py::none(),
            cim::doc("__init__(self, layers, readout_reduction='mean', input_noise_std=0.0, rng=None)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("train", [](py::object self) { set_mode(self, true); }, cim::doc("train(self)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("eval", [](py::object self) { set_mode(self, false); }, cim::doc("eval(self)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_reduce_readout", &net_reduce, py::arg("mem_hist"), cim::doc("_reduce_readout(self, mem_hist)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_expand_grad", &net_expand, py::arg("grad_logits"), py::arg("mem_hist"),
            cim::doc("_expand_grad(self, grad_logits, mem_hist)"), py::call_guard<cim::NativeRoad>());
    cls.def("forward", &net_forward, py::arg("input_spikes"), cim::doc("forward(self, input_spikes)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("backward", &net_backward, py::arg("grad_logits"), cim::doc("backward(self, grad_logits)"),
            py::call_guard<cim::NativeRoad>());
    // The loss default is the function object bound when the class is made.
    py::object sce = m.attr("softmax_cross_entropy");
    cls.def("train_step", &net_train_step, py::arg("input_spikes"), py::arg("labels"), py::arg("optimizer"),
            py::arg("loss_fn") = sce, py::arg("max_grad_norm") = py::none(), py::arg("l2_lambda") = 0.0,
            cim::doc("train_step(self, input_spikes, labels, optimizer, loss_fn=..., "
                     "max_grad_norm=None, l2_lambda=0.0)"), py::call_guard<cim::NativeRoad>());
    cls.def("predict", &net_predict, py::arg("input_spikes"), py::arg("task") = "classification",
            cim::doc("predict(self, input_spikes, task='classification')"), py::call_guard<cim::NativeRoad>());
    cls.def("firing_rates", &net_firing_rates, cim::doc("firing_rates(self)"), py::call_guard<cim::NativeRoad>());
}

}  // namespace

CIM_REGISTER(3111, bind_losses);
CIM_REGISTER(3112, bind_utility);
CIM_REGISTER(3113, bind_network);

}  // namespace cim::snn
