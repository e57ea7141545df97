/*
 * Trains an MLP on the full set of rows per epoch, for classification or regression. train reads
 * and checks the inputs, measures the data once, then repeats forward, loss, backward and the
 * apply step; for regression, regressive_training covers the first three and leaves the apply step
 * to train. Most stages first ask stock(self): a stock method is called natively, an overridden
 * one through the object. Both entry points hold the model's lock and work inside
 * finite_or_rolled_back, so changes to the layers belong inside that callback.
 */
#include <cmath>
#include <utility>

#include "core/coerce.hpp"
#include "core/state_guard.hpp"
#include "numeric/numeric_api.hpp"
#include "models/mlp/dense.hpp"
#include "models/mlp/mlp.hpp"

namespace cim::mlp {
using namespace mlpx;

namespace {

// Python floats are tested directly, anything else through NumPy. The answer is read as one truth
// value, so v is meant to be a scalar.
bool nan_or_inf(py::handle v, bool want_nan) {
    if (PyFloat_Check(v.ptr())) {
        const double d = PyFloat_AS_DOUBLE(v.ptr());
        return want_nan ? std::isnan(d) : std::isinf(d);
    }
    return truthy(np().attr(want_nan ? "isnan" : "isinf")(v));
}

// A gradient of another shape than the output goes into the top-left corner of zeros of the
// output's shape, so rows and columns without targets get no gradient.
py::object fit_gradient(py::object grad, py::handle out) {
    if (shape_of(grad).equal(shape_of(out))) return grad;
    py::object full = np().attr("zeros_like")(out, py::arg("dtype") = np().attr("float64"));
    py::tuple gs = shape_of(grad);
    // With a (3, 2) gradient and a (5, 4) output the block is full[:3, :2], and the other rows and
    // columns stay zero. A gradient with more rows than the output does not fit: slices stop at
    // the array's edge, so the assignment raises.
    py::tuple blk = py::make_tuple(py::slice(py::none(), gs[0], py::none()),
                                   gs.size() > 1 ? py::slice(py::none(), gs[1], py::none()) : py::slice(py::none(), py::none(), py::none()));
    full[blk] = grad;
    return full;
}

py::object run_layers_backward(py::handle self, py::object grad, py::handle lr, py::handle momentum, py::list &all) {
    py::list layers = self.attr("layers");
    const py::ssize_t n = py::ssize_t(py::len(layers));
    all = py::list(n);
    // A list made with a length starts with empty slots, which Python code must not see; None
    // fills them before any layer runs.
    for (py::ssize_t i = 0; i < n; ++i) all[i] = py::none();
    // Goes from the last layer to the first, each result's first item becoming the gradient for
    // the layer before it. The last argument is false for layer 0 alone, as no earlier layer needs
    // its input gradient. The second items land at their layer's own index, so the list is in
    // layer order although it is filled backwards.
    for (py::ssize_t i = n - 1; i >= 0; --i) {
        py::object res = dense::call_backward(layers[i], grad, lr, momentum, i > 0);
        // Collecting by iteration accepts any iterable of two items from an overridden layer, and
        // a wrong length raises the message Python's own unpacking would give.
        py::list items;
        for (py::handle v : res) items.append(v);
        if (py::len(items) != 2)
            raise_value_error(py::len(items) > 2 ? "too many values to unpack (expected 2)"
                                                 : "not enough values to unpack (expected 2, got " +
                                                       std::to_string(py::len(items)) + ")");
        grad = items[0];
        all[i] = items[1];
    }
    return grad;
}

py::object via(const Method &m, py::handle self) { return m.get(self); }

}  // namespace

py::tuple regressive_training(py::handle self, py::handle epoch, py::handle X, py::handle y, py::handle lr,
                              py::handle momentum, py::handle, py::handle CME) {
    // train calls this while it already holds the same model's lock, so the lock must admit its
    // owning thread again.
    ModelLock lock(model_mutex(self));
    require_finite(X, "X", kTrainsOnFinite);
    require_finite(y, "y", kTrainsOnFinite);
    // A step on rows beyond what the arithmetic holds puts the layers back, as a training does.
    return py::tuple(finite_or_rolled_back(self, "the MLP's training", [&]() -> py::object {
        // A CME of 0.3 gives 0.7, and None gives 0.0. The subtraction is done on Python objects,
        // so CME may be a NumPy scalar as well as a float.
        py::object CMR = CME.is_none() ? py::object(py::float_(0.0)) : py::float_(1.0) - py::reinterpret_borrow<py::object>(CME);
        py::object preds;
        if (m_forward.stock(self))
            preds = forward(self, X, py::none(), py::none(), py::none(), py::str("training"), py::str("regression"));
        else
            preds = via(m_forward, self)(X, py::arg("mode") = "regression", py::arg("condition") = "training");
        py::object res = m_loss_mse.stock(self) ? py::object(loss_mse_regression(self, epoch, preds, y, CMR))
                                                : via(m_loss_mse, self)(epoch, preds, y, py::arg("CMR") = CMR);
        py::tuple pair = py::tuple(res);
        // An overridden loss may return anything iterable, so the length is checked before the
        // items are read.
        if (pair.size() != 2) raise_value_error("loss_mse_regression must return (loss, gradient)");
        py::object loss = pair[0];
        // The backward pass starts from a gradient of the shape of preds, even if the loss worked
        // on fewer rows or columns.
        py::object da = fit_gradient(pair[1], preds);
        py::list all;
        run_layers_backward(self, da, lr, momentum, all);
        return py::make_tuple(loss, preds, all);
    }, true));
}

py::tuple train(py::handle self, py::handle X_in, py::handle y_in, py::handle X_val, py::handle y_val,
                py::handle epochs_in, py::handle lr, py::handle momentum, py::handle verbose, py::handle mode) {
    ModelLock lock(model_mutex(self));
    const bool classification = py::reinterpret_borrow<py::object>(mode).equal(py::str("classification"));
    const bool regression = py::reinterpret_borrow<py::object>(mode).equal(py::str("regression"));
    if (!classification && !regression)
        raise_value_error("[>] Unknown Training mode, cant continue Training. (mode=" + short_repr(mode) +
                          "; expected 'classification' or 'regression')");
    // Converted before any input is read, so a count such as 2.5 is refused early. Zero or a
    // negative count is accepted and simply runs no epoch.
    const long long epochs = as_count(epochs_in);
    const bool talk = truthy(verbose);

    // These starting values are what a training without epochs returns.
    py::object loss = py::float_(0.0), accuracy = py::float_(0.0);
    auto sanitize = [&](py::handle v) {
        return m_sanitize.stock(self) ? coerce::sanitize_string_chars(self, v) : via(m_sanitize, self)(v);
    };
    auto to2d = [&](py::handle v) {
        return m_safe_2d_float.stock(self) ? coerce::safe_to_2d_float(self, v) : via(m_safe_2d_float, self)(v);
    };
    // Nested sequences are read as arrays, rows of different lengths through the coercion;
    // None, texts without numbers and other non-numeric values are refused before training.
    auto read = [&](py::handle raw, const char *name) {
        py::object v = sanitize(raw);
        if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
            try {
                // Only a ValueError, which NumPy raises for rows of different lengths, leads on to
                // the coercion; other errors pass through. The coerced value then goes through
                // numeric_input again, so it meets the same checks.
                return numeric_input(v, name);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_ValueError)) throw;
            }
            v = to2d(v);
        }
        return numeric_input(v, name);
    };
    py::object X = read(X_in, "X"), y = read(y_in, "y");
    // These checks run before the first attribute is written below, so a refused value stops the
    // call ahead of any change made there.
    for (auto [v, name] : {std::pair<py::handle, const char *>{X, "X"}, {y, "y"}, {X_val, "X_val"}, {y_val, "y_val"},
                           {lr, "lr"}, {momentum, "momentum"}})
        require_finite(v, name, kTrainsOnFinite);
    // Finite rows can still be beyond what the arithmetic holds (1e308 overflows a square):
    // such a training puts the network back as it was and says so.
    return py::tuple(finite_or_rolled_back(self, "the MLP's training", [&]() -> py::object {
        // The classification loop reads the rate back from self at each step, so a change made by
        // an overridden method takes effect; the regression loop passes the argument itself.
        self.attr("lr") = lr;
        {
            const int nd = py::cast<int>(X.attr("ndim"));
            if (nd > 2 || nd == 1) X = to2d(X);
        }
        {
            const int nd = py::cast<int>(y.attr("ndim"));
            // Flat targets that the coercion turns into one row become one column, e.g. (1, 3) to
            // (3, 1), giving a row per sample. Targets that arrive as 2-D keep their shape, so a
            // (1, 3) array still means one sample with three outputs.
            if (nd > 2 || nd == 1) {
                y = to2d(y);
                if (py::cast<int>(y.attr("ndim")) == 2 && py::cast<py::ssize_t>(shape_of(y)[0]) == 1)
                    y = y.attr("T").attr("copy")();
            }
        }
        py::object CME = m_cme.stock(self) ? mlp_cme_encoder(self, X) : via(m_cme, self)(X);
        const double cme_f = py::cast<double>(py::float_(CME));
        // The logistic function maps a CME of 0 to 0.5 and one of 2 to about 0.88. Infinite values
        // give 0 or 1, so NaN is the one case that the finite test below keeps out of the record.
        py::object CMR = py::float_(1.0 / (1.0 + std::exp(-cme_f)));
        py::object aniso = m_aniso.stock(self) ? mlp_anisotropy_measurement(self, X) : via(m_aniso, self)(X);
        // The record slots keep finite scores only: a score the data cannot give (NaN, infinity)
        // leaves the previous one, and the gate below refuses such data.
        {
            if (std::isfinite(py::cast<double>(py::float_(CMR)))) self.attr("temp_CMR_sample") = CMR;
            if (!nan_or_inf(aniso, true) && !nan_or_inf(aniso, false)) self.attr("temp_anisotropy_sample") = aniso;
        }

        py::str training("training");
        // The condition is "training" for held-out rows too, which is why the validation pass
        // below needs the observer guard. An overridden forward is not given a mode and so uses
        // its own default.
        auto forward_via = [&](py::handle x, py::handle yy) {
            if (m_forward.stock(self)) return forward(self, x, yy, CME, aniso, training, py::str("classification"));
            return via(m_forward, self)(x, py::arg("y") = yy, py::arg("CME") = CME, py::arg("anisotropy") = aniso,
                                        py::arg("condition") = training);
        };
        auto adapt = [&](py::handle a, py::handle b) -> std::pair<py::object, py::object> {
            py::object r = m_adapt.stock(self) ? adapt_predict_shape(self, a, b) : via(m_adapt, self)(a, b);
            py::tuple t(r);
            return {t[0], t[1]};
        };

        // Every epoch below reads the same rows.
        const dense::StableRows stable_rows(X);
        if (classification) {
            // NaN needs its own test because NaN < 0.1 is false and would pass. A CME of 0.05 is
            // refused and 0.1 is accepted. Refusal returns (None, None) before any step and
            // without marking the model trained; regression has no such gate.
            if (nan_or_inf(aniso, true) || nan_or_inf(aniso, false) || nan_or_inf(CME, true) || nan_or_inf(CME, false) ||
                CME < py::float_(0.1)) {
                print_line("[!] MLP Training not allowed due to unsuitable data characteristics. Anisotropy: " +
                           fmt(aniso, ".4f") + ", CME: " + fmt(CME, ".4f"));
                return py::object(py::make_tuple(py::none(), py::none()));
            }
            print_line("[+] MLP Training started with samples that has a total length of " + str(shape_of(X)[0]) + "...");
            py::object val_out = py::none(), val_y = py::none();
            py::object ce = loss_fn("categorical_crossentropy"), ce_grad = loss_fn("softmax_crossentropy_derivative");
            const bool with_val = !X_val.is_none() && !y_val.is_none();
            // The held-out rows, the loss and the accuracy are read only by the epoch lines and
            // by what the training returns (its last epoch's loss and accuracy): no other epoch
            // computes them. The held-out rows still go through the first epoch, so rows the
            // network cannot read are refused before any step, as they always were.
            for (long long e = 0; e < epochs; ++e) {
                // With 250 epochs and verbose on, epochs 0, 100 and 200 are shown, and 249 is
                // scored as well for the return value.
                const bool shown = talk && e % 100 == 0, scored = shown || e == epochs - 1;
                // Backward is handed no input rows, so what it needs from the forward pass must be
                // held by the model. The held-out pass therefore comes before the training pass,
                // not between it and backward. The guard ends with this block, so it does not
                // freeze the training pass.
                if (with_val && (e == 0 || shown)) {
                    // Validation predicts: quantisation-aware layers keep their observed ranges.
                    FreezeObservers freeze(true);
                    auto [vo, vy] = adapt(forward_via(X_val, y_val), y_val);
                    val_out = vo;
                    val_y = vy;
                }
                py::object out = forward_via(X, y);
                py::object out_al, y_al;
                // Only the row counts are compared. When they agree, copies go to the loss
                // functions, so nothing done to their arguments can reach y, which later epochs
                // reuse.
                if (shape_of(out)[0].not_equal(shape_of(y)[0])) {
                    std::tie(out_al, y_al) = adapt(out, y);
                } else {
                    out_al = out.attr("copy")();
                    y_al = y.attr("copy")();
                }
                if (scored) loss = ce(y_al, out_al);
                // The adapted arrays may have fewer rows than out, so the gradient is brought back
                // to the shape the network produced.
                py::object grad = fit_gradient(ce_grad(y_al, out_al), out);
                if (m_backward.stock(self))
                    backward_impl(self, grad, self.attr("lr"), momentum, false);
                else
                    via(m_backward, self)(grad, self.attr("lr"), py::arg("momentum") = momentum);
                if (m_apply.stock(self))
                    apply_gradients(self, py::none(), py::float_(5.0));
                else
                    via(m_apply, self)();
                // out_al was computed before the step, so loss, accuracy and validation accuracy
                // on an epoch line all describe the weights as they were before this epoch's
                // update.
                if (scored) accuracy = argmax_agreement(out_al, y_al);
                if (shown) {
                    std::string line = "[=] Epoch " + std::to_string(e) + " | Loss: " + fmt(loss, ".4f") + " | Acc: " +
                                       fmt(accuracy, ".2f");
                    if (!val_out.is_none() && !val_y.is_none())
                        line += " | Validation Acc: " + fmt(argmax_agreement(val_out, val_y), ".2f");
                    print_line(line);
                }
            }
        } else {
            print_line("[+] MLP Regression based Training started with samples that has a total length of " +
                       str(shape_of(X)[0]) + "...");
            for (long long e = 0; e < epochs; ++e) {
                py::object res;
                if (m_regressive.stock(self))
                    res = regressive_training(self, py::int_(e), X, y, lr, momentum, py::float_(1.0), CME);
                else
                    res = via(m_regressive, self)(py::int_(e), X, y, py::arg("lr") = lr, py::arg("momentum") = momentum,
                                                   py::arg("clip_value") = 1.0, py::arg("CME") = CME);
                // The items are the loss, the predictions and the per-layer list; only the first
                // two are read here.
                py::tuple t(res);
                loss = t[0];
                py::object preds = t[1];
                // regressive_training ends after the backward pass, so the apply step must follow
                // here, once per epoch.
                if (m_apply.stock(self))
                    apply_gradients(self, py::none(), py::float_(5.0));
                else
                    via(m_apply, self)();
                // preds date from before the step, so the score belongs to the same weights as the
                // loss. Unlike classification, it is computed in every epoch.
                accuracy = m_r_squared.stock(self) ? r_squared(self, preds, y) : via(m_r_squared, self)(preds, y);
                if (talk && e % 100 == 0)
                    print_line("[=] Epoch " + std::to_string(e) + " | Loss: " + fmt(loss, ".4f") + " | R²: " +
                               fmt(accuracy, ".4f"));
            }
        }
        py::list layers = self.attr("layers");
        // The length test must come first, as layers[0] does not exist in an empty network. A
        // first layer whose W is None has no weights to count, so the closing line is skipped.
        if (py::len(layers) > 0 && !py::object(py::object(layers[0]).attr("W")).is_none()) {
            py::object count = m_parameter_count.stock(self) ? py::object(parameter_count(self)) : via(m_parameter_count, self)();
            print_line("[>] Done Training MLP with: " + str(count) + " parameters!");
        }
        // Without an epoch no step was taken, so the model is not marked as trained.
        if (epochs > 0) mark_trained(self);
        return py::make_tuple(loss, accuracy);
    }));
}

}  // namespace cim::mlp
