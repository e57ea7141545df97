/*
 * Trains and runs a stack of Python layer objects as one model. Sizes go in through the factories
 * or add, build fills in missing input widths, forward passes a batch through the layers and, for
 * classification, a softmax, and backward walks the same list in reverse. The layers keep their
 * own weights, gradients and optimiser; the model holds the list, the softmax object that forward
 * and backward share, and a lock taken by the calls that walk the list. One training step is
 * forward, then backward, then apply_gradients, which consumes the gradients waiting on the
 * layers.
 */
#include "models/mlp/mlp.hpp"

#include <cmath>

#include "core/checks.hpp"
#include "core/coerce.hpp"
#include "models/mlp/dense.hpp"

namespace cim::mlp {
using namespace mlpx;
namespace dk = cim::densek;

// Each entry stands for one method by its Python name. Where stock(self) holds, the code below
// calls the C++ function directly; otherwise it goes through get(self), so a replacement method
// has to accept the arguments passed at those places.
mlpx::Method m_sanitize("_sanitize_string_chars"), m_safe_2d_float("_safe_to_2d_float"), m_build("build"),
    m_validate("validate"), m_add("add"), m_perf("performance_calculation"), m_cme("CME_Encoder"),
    m_aniso("anisotropy_measurement"), m_forward("forward"), m_backward("backward"), m_apply("apply_gradients"),
    m_adapt("adapt_predict_shape"), m_regressive("regressive_training"), m_loss_mse("loss_mse_regression"),
    m_r_squared("r_squared"), m_parameter_count("parameter_count");

namespace {

// add and add_dense append through the returned handle, so it must be the model's own list object
// and not a copy.
py::list layers_of(py::handle self) { return getk(self, CIM_KEY("layers")); }

py::object sanitize(py::handle self, py::handle x) {
    if (m_sanitize.stock(self)) return coerce::sanitize_string_chars(self, x);
    return m_sanitize.get(self)(x);
}

py::object safe_2d_float(py::handle self, py::handle x) {
    if (m_safe_2d_float.stock(self)) return coerce::safe_to_2d_float(self, x);
    return m_safe_2d_float.get(self)(x);
}

// v == key with the interpreter's equality (exact str objects compare without a call).
bool text_equals(py::handle v, PyObject *key) {
    if (PyUnicode_CheckExact(v.ptr())) return PyUnicode_Compare(v.ptr(), key) == 0;
    const int r = PyObject_RichCompareBool(v.ptr(), key, Py_EQ);
    // A negative result means the comparison itself raised; the Python exception is already
    // pending and is carried on from here.
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Chains the widths, each layer taking the previous one's units as its input. With input 8, hidden
// (16, 4), output 3 and seed 5 the layers are 8 to 16 with seed 5, 16 to 4 with seed 6 and 4 to 3
// with seed 7. The seed must support adding an int, and hidden must have a length as well as being
// iterable. Layers go in through the Python add, so a subclass's own add is used.
py::object build_layers(const char *layer_class, py::handle cls, py::handle input_dim, py::handle hidden,
                        py::handle output_dim, py::handle activation, py::handle output_activation, py::handle seed,
                        py::handle init, py::handle lr) {
    py::object m = py::reinterpret_borrow<py::object>(cls)();
    py::object Layer = dense::pkg_name(layer_class);
    py::object prev = to_int(input_dim);
    py::object seed_o = py::reinterpret_borrow<py::object>(seed);
    long i = 0;
    for (py::handle width : hidden) {
        py::object units = to_int(width);
        m.attr("add")(Layer(prev, units, py::arg("seed") = seed_o + py::int_(i), py::arg("activation") = activation,
                            py::arg("init") = init, py::arg("lr") = lr));
        prev = units;
        ++i;
    }
    // The output layer's seed follows the last hidden one, so no two layers share a seed.
    m.attr("add")(Layer(prev, to_int(output_dim), py::arg("seed") = seed_o + py::int_(py::len(hidden)),
                        py::arg("activation") = output_activation, py::arg("init") = init, py::arg("lr") = lr));
    return m;
}

// Exactly two values out of a layer's backward result, as tuple unpacking takes them.
std::pair<py::object, py::object> unpack_pair(py::handle res) {
    if (PyTuple_CheckExact(res.ptr()) && PyTuple_GET_SIZE(res.ptr()) == 2)
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(res.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(res.ptr(), 1))};
    std::vector<py::object> items;
    for (py::handle it : res) {
        items.push_back(py::reinterpret_borrow<py::object>(it));
        // Giving up at the third item keeps a long or endless iterator from being drained.
        if (items.size() > 2) raise_value_error("too many values to unpack (expected 2)");
    }
    if (items.size() < 2)
        raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
    return {items[0], items[1]};
}

}  // namespace

py::object loss_fn(const char *name) { return dense::pkg_name("Loss").attr(name); }

// Share of rows whose largest entry sits in the same column in both arrays. For rows (0.1, 0.9),
// (0.8, 0.2) against (0, 1), (0, 1) the first agrees and the second does not, giving 0.5.
// Two-dimensional float64 arrays are counted in place; other input goes through NumPy, which must
// give the same answer.
py::object argmax_agreement(py::handle a, py::handle b) {
    if (is_f64_ndarray(a) && is_f64_ndarray(b) && ndim_of(a) == 2 && ndim_of(b) == 2) {
        Mat A = as_mat(a), B = as_mat(b);
        // Differing row counts and rows without columns are left to NumPy, so its own behaviour
        // and errors apply to them.
        if (A.rows == B.rows && A.cols > 0 && B.cols > 0) {
            auto argmax = [](const double *row, dk::Index n) {
                dk::Index best = 0;
                // Follows NumPy's argmax: the strict comparison keeps the first of equal values,
                // and the first NaN wins over any number and is never replaced. For (1, NaN, 5)
                // the result is column 1.
                for (dk::Index j = 1; j < n; ++j)
                    if (row[j] > row[best] || (std::isnan(row[j]) && !std::isnan(row[best]))) best = j;
                return best;
            };
            dk::Index hits = 0;
            for (dk::Index r = 0; r < A.rows; ++r)
                hits += argmax(A.data() + r * A.ld, A.cols) == argmax(B.data() + r * B.ld, B.cols);
            // With no rows there is nothing to divide by, so the result is NaN, as for the mean of
            // an empty array.
            const double acc = A.rows ? double(hits) / double(A.rows) : std::nan("");
            return np().attr("float64")(acc);
        }
    }
    py::object eq = np().attr("argmax")(a, py::arg("axis") = 1).attr("__eq__")(np().attr("argmax")(b, py::arg("axis") = 1));
    return np().attr("mean")(eq);
}

namespace {
// Null for None and for objects that are not a ModelNative. The two marking functions then do
// nothing, and built_untrained answers false, so callers may pass such objects without a check.
ModelNative *native_if_mlp(py::handle obj) {
    if (obj.is_none() || !py::isinstance<ModelNative>(obj)) return nullptr;
    return &native<ModelNative>(obj);
}
}  // namespace

void mark_untrained(py::handle mlp) {
    if (ModelNative *n = native_if_mlp(mlp)) n->untrained = true;
}

void mark_trained(py::handle mlp) {
    if (ModelNative *n = native_if_mlp(mlp)) n->untrained = false;
}

bool built_untrained(py::handle mlp) {
    ModelNative *n = native_if_mlp(mlp);
    return n && n->untrained;
}

void refuse_untrained(py::handle mlp) {
    // The exception object picks up the pending Python error when it is constructed, so the error
    // has to be set first; the comma operator guarantees that order.
    if (built_untrained(mlp))
        throw py::error_already_set((PyErr_SetString(PyExc_RuntimeError, kUntrainedText), py::error_already_set()));
}

void init(py::handle self) {
    ensure_native(self);
    self.attr("layers") = py::list();
    self.attr("lr") = 0.1;
    self.attr("error_counts") = py::none();
    self.attr("pred_counts") = py::none();
    self.attr("error_decay") = py::none();
    self.attr("use_qat") = true;
    self.attr("temp_CME_sample") = 0;
    self.attr("temp_anisotropy_sample") = 0;
    self.attr("softmax") = dense::pkg_name("SoftmaxOutput")();
}

// Joins a layer to the end of the stack and returns the model, so calls can be chained. The join
// is checked before the append: after a layer with 16 outputs, one that expects 4 inputs raises
// and the list stays as it was.
py::object add(py::handle self, py::handle layer) {
    ModelLock lock(model_mutex(self));
    py::list layers = layers_of(self);
    if (py::len(layers) > 0) {
        py::object prev = layers[py::len(layers) - 1];
        py::object in = layer.attr("input_size");
        if (in.is_none()) {
            // A layer without an input size takes the previous layer's output size. A first layer
            // has no such neighbour and stays unbuilt until build is given the input width.
            layer.attr("build")(prev.attr("output_size"));
        } else {
            py::object prev_out = prev.attr("output_size");
            if (in.not_equal(prev_out))
                raise_value_error("Cannot add Dense(" + str(in) + " -> " + str(layer.attr("output_size")) +
                                  ") after a layer that outputs " + str(prev_out) + " features. Use input_size=" +
                                  str(prev_out) + ", or MLP.add_dense(units).");
        }
    }
    layers.append(layer);
    // Set again on every add, so it also reaches a first layer that came in through add_dense,
    // which does not set it.
    py::object(layers[0]).attr("fit_input") = true;
    return py::reinterpret_borrow<py::object>(self);
}

// Appends without comparing sizes or building the layer; validate is where a mismatch with its
// neighbour is reported.
void add_dense(py::handle self, py::handle layer) {
    ModelLock lock(model_mutex(self));
    layers_of(self).append(layer);
}

py::object from_sizes(py::handle cls, py::handle input_dim, py::handle hidden, py::handle output_dim,
                      py::handle activation, py::handle output_activation, py::handle seed, py::handle init,
                      py::handle lr) {
    return build_layers("Dense", cls, input_dim, hidden, output_dim, activation, output_activation, seed, init, lr);
}

py::object from_qat_sizes(py::handle cls, py::handle input_dim, py::handle hidden, py::handle output_dim,
                          py::handle activation, py::handle output_activation, py::handle seed, py::handle init,
                          py::handle lr) {
    return build_layers("QATDense", cls, input_dim, hidden, output_dim, activation, output_activation, seed, init,
                        lr);
}

// Fills in missing input sizes from front to back, then checks all the joins. input_dim is used
// only when the first layer has no input size yet; layers that already have one are left alone.
py::object build(py::handle self, py::handle input_dim) {
    ModelLock lock(model_mutex(self));
    py::list layers = layers_of(self);
    if (py::len(layers) == 0) raise_value_error("MLP has no layers");
    py::object first = layers[0];
    if (py::object(first.attr("input_size")).is_none()) first.attr("build")(input_dim);
    for (py::size_t i = 0; i + 1 < py::len(layers); ++i) {
        py::object a = layers[i], b = layers[i + 1];
        if (py::object(b.attr("input_size")).is_none()) b.attr("build")(a.attr("output_size"));
    }
    if (m_validate.stock(self))
        validate(self);
    else
        m_validate.get(self)();
    return py::reinterpret_borrow<py::object>(self);
}

void validate(py::handle self) {
    ModelLock lock(model_mutex(self));
    py::list layers = layers_of(self);
    const py::size_t n = py::len(layers);
    // Written as i + 1 < n because n is unsigned: n - 1 would wrap around for an empty list.
    for (py::size_t i = 0; i + 1 < n; ++i) {
        py::object a = layers[i], b = layers[i + 1];
        py::object bin = b.attr("input_size"), aout = a.attr("output_size");
        if (bin.not_equal(aout))
            raise_value_error("Layer " + std::to_string(i + 1) + " expects " + str(bin) + " inputs but layer " +
                              std::to_string(i) + " outputs " + str(aout));
    }
    // An empty list raises an IndexError here, while a single layer skips the loop and has only
    // its activation looked at. A named output activation is reported but not refused.
    py::object last = py::reinterpret_borrow<py::object>(self.attr("layers")).attr("__getitem__")(-1);
    py::object name = last.attr("activation_name");
    if (truthy(name))
        print_line("[⚠️] MLP: output layer uses activation \"" + str(name) +
                   "\". Logits should be linear (softmax/MSE is applied afterwards).");
}

py::int_ parameter_count(py::handle self) {
    ModelLock lock(model_mutex(self));
    // Added up as Python integers, which cannot overflow.
    py::object total = py::int_(0);
    for (py::handle layer : layers_of(self)) total = total + layer.attr("parameter_count")();
    return total;
}

void set_qcfg(py::handle self, py::handle qcfg) {
    ModelLock lock(model_mutex(self));
    if (qcfg.is_none()) {
        print_line("[>] QuantConfig cannot be None!");
        return;
    }
    self.attr("use_qat") = true;
    for (py::handle layer : layers_of(self)) layer.attr("set_qcfg")(qcfg);
}

// Checks the mode first, brings x to two dimensions, builds the stack if needed, then chains the
// layers. Regression returns the last layer's output as it is; classification returns it after the
// softmax. build and validate take the model's lock again from within this call, so the lock has
// to be re-entrant for one thread.
py::object forward(py::handle self, py::handle x_in, py::handle y_in, py::handle CME, py::handle anisotropy,
                   py::handle condition, py::handle mode) {
    ModelLock lock(model_mutex(self));
    py::list layers = layers_of(self);
    if (py::len(layers) == 0) raise_value_error("[>] MLP has no layers");
    const bool regression = text_equals(mode, CIM_KEY("regression"));
    if (!regression && !text_equals(mode, CIM_KEY("classification")))
        raise_unknown_choice("mode", mode, {"classification", "regression"});
    // Any condition other than the text "training", None included, counts as evaluation. The
    // freeze object lives until the function returns and so spans all the layer calls.
    const bool training = text_equals(condition, CIM_KEY("training"));
    FreezeObservers freeze(!training);

    py::object x = numeric_input(sanitize(self, x_in), "x");
    if (ndim_of(x) > 2) x = safe_2d_float(self, x);
    // A single sample of 8 values becomes a batch of shape 1 x 8.
    if (ndim_of(x) == 1) x = x.attr("reshape")(1, -1);
    py::object y = py::reinterpret_borrow<py::object>(y_in);
    if (!y.is_none()) {
        y = numeric_input(y, "y");
        if (ndim_of(y) > 2) y = safe_2d_float(self, y);
    }
    // One unsized layer is enough to build the whole stack, hence the break.
    for (py::handle layer : layers) {
        if (getk(layer, CIM_KEY("input_size")).is_none()) {
            py::object cols = shape_of(x)[py::int_(1)];
            if (m_build.stock(self))
                build(self, cols);
            else
                m_build.get(self)(cols);
            break;
        }
    }
    py::object perf = py::float_(1.0);
    if (!regression) {
        if (m_perf.stock(self))
            perf = performance_calculation(self, x, CME, anisotropy);
        else
            perf = m_perf.get(self)(x, py::arg("CME") = CME, py::arg("anisotropy") = anisotropy);
    }
    py::object out = x;
    for (py::handle layer : layers) out = dense::call_forward(layer, out, perf);
    if (!regression) {
        py::object sm = getk(self, CIM_KEY("softmax"));
        out = dense::m_softmax_forward.stock(sm) ? dense::softmax_forward(sm, out) : dense::m_softmax_forward.get(sm)(out);
        // Only targets shaped like the output can be scored, so a flat array of class ids prints
        // nothing.
        if (!training && !y.is_none() && shape_of(y).equal(shape_of(out))) {
            // A row of zeros names no class (a title no rule labelled): it has nothing to be
            // scored against. The line scores the rows that name one, and is left out when none does.
            py::object targeted = np().attr("any")(np().attr("not_equal")(y, 0), py::arg("axis") = 1);
            if (truthy(np().attr("any")(targeted))) {
                py::object ys = y, scored = out;
                // Indexing with a boolean mask copies the rows, so it is done only when some row
                // is all zeros. With targets (0, 1), (0, 0), (1, 0) the mask keeps rows 0 and 2,
                // and loss and accuracy are taken over those two.
                if (!truthy(np().attr("all")(targeted))) {
                    ys = y[targeted];
                    scored = out[targeted];
                }
                py::object acc = argmax_agreement(scored, ys);
                py::object loss = loss_fn("categorical_crossentropy")(ys, scored);
                print_line("[=] MLP Forward validation score: | loss: " + fmt(loss, ".4f") + " | Acc: " +
                           fmt(acc, ".2%"));
            }
        }
    }
    return out;
}

py::tuple backward(py::handle self, py::handle grad_in, py::handle lr, py::handle momentum) {
    return backward_impl(self, grad_in, lr, momentum, true);
}

// Sends the gradient through the softmax and then the layers from last to first. Returns what the
// first layer passed back for its input, and the layers' own gradients in forward order.
py::tuple backward_impl(py::handle self, py::handle grad_in, py::handle lr, py::handle momentum, bool want_input_grad) {
    ModelLock lock(model_mutex(self));
    py::object sm = self.attr("softmax");
    py::object grad = dense::m_softmax_backward.stock(sm) ? dense::softmax_backward(sm, grad_in)
                                                          : dense::m_softmax_backward.get(sm)(grad_in);
    py::list layers = layers_of(self);
    const py::ssize_t n = py::ssize_t(py::len(layers));
    py::list all(n);
    // A list created by size starts with null slots, and the loop below fills it from the back
    // while layer code runs; None keeps it a valid list throughout.
    for (py::ssize_t i = 0; i < n; ++i) all[i] = py::none();
    for (py::ssize_t i = n - 1; i >= 0; --i) {
        // Only the first layer may skip its input gradient, since every later layer's is what the
        // layer before it needs.
        py::object res = dense::call_backward(layers[i], grad, lr, momentum, want_input_grad || i > 0);
        auto [dx, g] = unpack_pair(res);
        grad = dx;
        all[i] = g;
    }
    return py::make_tuple(grad, all);
}

// Works in three passes over the layers: check, link, step. Layers whose grads are None are passed
// over, and a step clears them, so a second call does nothing until gradients are set again.
void apply_gradients(py::handle self, py::handle lr, py::handle clip_norm) {
    ModelLock lock(model_mutex(self));
    py::list layers = layers_of(self);
    // The optimiser steps the arrays in `params`, which must be the very arrays the layer holds
    // now: a W or b rebound since the last step is linked in again. Every layer is checked
    // before any of them moves.
    for (py::handle layer : layers) {
        if (getk(layer, CIM_KEY("grads")).is_none() || !py::hasattr(layer, "W")) continue;
        py::object W = getk(layer, CIM_KEY("W"));
        if (W.is_none()) continue;
        py::object b = getk(layer, CIM_KEY("b"));
        dense::check_bias(W, b);
        dense::checked_gradients(getk(layer, CIM_KEY("grads")));
        long long in_n = 0, out_n = 0;
        // This cast checks nothing itself, so W must already be an array here.
        py::array w = py::reinterpret_borrow<py::array>(W);
        // W has one row per input and one column per output: a layer from 8 to 16 needs 8 x 16,
        // and 16 x 8 is refused. The comparison is made only when both sizes are exact integers.
        if (exact_int(getk(layer, CIM_KEY("input_size")), in_n) && exact_int(getk(layer, CIM_KEY("output_size")), out_n) &&
            (w.shape(0) != in_n || w.shape(1) != out_n))
            raise_shape_mismatch("Dense.W", w, {py::ssize_t(in_n), py::ssize_t(out_n)});
    }
    for (py::handle layer : layers) {
        if (getk(layer, CIM_KEY("grads")).is_none() || !py::hasattr(layer, "W")) continue;
        py::object W = getk(layer, CIM_KEY("W"));
        if (W.is_none()) continue;
        py::object params = getk(layer, CIM_KEY("params"));
        if (!PyDict_Check(params.ptr())) {
            params = py::dict();
            // The new dict has to be stored on the layer, because the stepping loop reads params
            // from there again.
            setk(layer, CIM_KEY("params"), params);
        }
        params[py::str("W1")] = W;
        params[py::str("b1")] = getk(layer, CIM_KEY("b"));
    }
    for (py::handle layer : layers) {
        py::object grads = layer.attr("grads");
        // W is not asked for here: a layer that has gradients but no W is stepped on the params it
        // already holds.
        if (grads.is_none()) continue;
        py::object params = dense::call_step(layer.attr("opt"), layer.attr("params"), grads, lr, clip_norm);
        layer.attr("params") = params;
        layer.attr("grads") = py::none();
    }
}

namespace {

// Accuracy of the monitoring loop: one-hot rows or class ids as targets, over the rows both have.
py::object monitor_accuracy(py::handle y_pred, py::handle y) {
    py::object yp = np_asarray(y_pred), yt = np_asarray(y);
    py::object pred = np().attr("argmax")(yp, py::arg("axis") = -1);
    py::object truth = ndim_of(yt) >= 2 ? np().attr("argmax")(yt, py::arg("axis") = -1) : yt;
    pred = np().attr("ravel")(pred);
    truth = np().attr("ravel")(truth);
    // Both sides are cut to the shorter length. Predicted classes (2, 0, 1) against ids (2, 1)
    // compare two entries, of which one agrees, giving 0.5.
    const py::ssize_t n = std::min(py::len(pred), py::len(truth));
    py::slice head = py::slice(py::none(), py::int_(n), py::none());
    // Returns NaN directly, avoiding the warning NumPy gives for the mean of an empty array.
    if (n == 0) return np().attr("float64")(std::nan(""));
    return np().attr("mean")(pred[head].attr("__eq__")(truth[head]));
}

}  // namespace

// Repeats the forward pass and reports loss and accuracy; it returns nothing and takes no gradient
// step itself. The loss is computed in every epoch even when nothing is printed.
void predict(py::handle self, py::handle X, py::handle y, py::handle epochs, py::handle verbose) {
    ModelLock lock(model_mutex(self));
    const long long n = as_count(epochs);
    const bool talk = truthy(verbose);
    py::object loss_f = loss_fn("categorical_crossentropy");
    for (long long epoch = 0; epoch < n; ++epoch) {
        py::object y_pred = m_forward.stock(self) ? forward(self, X, py::none(), py::none(), py::none(), py::none(),
                                                            py::str("classification"))
                                                  : m_forward.get(self)(X);
        py::object loss = loss_f(y, y_pred);
        // With 250 epochs this reports at 0, 100 and 200. The accuracies collect in acc2, which is
        // created on first use and keeps growing over later calls.
        if (talk && epoch % 100 == 0) {
            py::object acc = monitor_accuracy(y_pred, y);
            if (!py::hasattr(self, "acc2")) self.attr("acc2") = py::list();
            self.attr("acc2").attr("append")(acc);
            print_line("[=] Epoch " + std::to_string(epoch) + " | loss:" + fmt(loss, ".4f") + " | Acc: " + fmt(acc, ".2f"));
        }
    }
}

// Class probabilities for X. Passing None as condition selects evaluation, and without targets no
// score line is printed; a replaced forward receives X alone and uses its own defaults.
py::object prediction(py::handle self, py::handle X) {
    ModelLock lock(model_mutex(self));
    if (m_forward.stock(self))
        return forward(self, X, py::none(), py::none(), py::none(), py::none(), py::str("classification"));
    return m_forward.get(self)(X);
}

}  // namespace cim::mlp
