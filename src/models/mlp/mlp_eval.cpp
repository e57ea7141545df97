/*
 * Scores and splits data around a network: shuffled k-fold index splits, a class confusion matrix,
 * a scalar performance score, a weighted squared-error loss with its gradient, R², shape trimming
 * and a probability correction driven by per-class counters. Most functions work from their
 * arguments alone. The performance score and the correction also use counters kept on the network
 * object, so both take that object's model lock. The correction pulls the counters from a manager,
 * counts the new prediction, asks for the performance score, rescales probabilities and counters
 * with it, then hands the counters back to the manager.
 */
#include <cmath>
#include <cstdint>

#include "core/checks.hpp"
#include "core/signature.hpp"
#include "numeric/numeric_api.hpp"
#include "models/mlp/dense.hpp"
#include "models/mlp/mlp.hpp"

namespace cim::mlp {
using namespace mlpx;
namespace dk = cim::densek;

namespace {

// Float instances, NumPy float64 included since it derives from float, are tested directly in C++;
// other scores go through NumPy's own tests.
bool non_finite(py::handle score) {
    if (PyFloat_Check(score.ptr())) {
        const double d = PyFloat_AS_DOUBLE(score.ptr());
        return std::isnan(d) || std::isinf(d);
    }
    return truthy(np().attr("isnan")(score)) || truthy(np().attr("isinf")(score));
}

}  // namespace

// ---- k-fold split ----------------------------------------------------------------------

namespace {

// The generator k_fold_split hands out: nothing runs until the first item is asked for.
struct KFoldSplit {
    // Owned references to the arguments of k_fold_split. They must outlive that call because the
    // work happens later, and start() replaces X and y with their array forms.
    py::object X, y, k, seed, min_fold_size;
    // Once finished is set, by exhaustion, an error, throw or close, each later next() raises
    // StopIteration, as a Python generator does.
    bool started = false, finished = false;
    // One index array per fold, filled by start(); next_fold is the fold that serves as validation
    // set on the coming step.
    py::list folds;
    py::ssize_t effective_k = 0, next_fold = 0;

    // Runs once, on the first next(), so bad arguments surface at the first iteration rather than
    // when the generator is created.
    void start() {
        started = true;
        X = np().attr("asarray")(X);
        y = np().attr("asarray")(y);
        py::object n = py::int_(py::len(X));
        py::object builtins = cim::builtins_module();
        // Floor division goes through Python so that any integer-like n and min_fold_size work,
        // and a zero min_fold_size raises ZeroDivisionError.
        PyObject *q = PyNumber_FloorDivide(n.ptr(), min_fold_size.ptr());
        if (!q) throw py::error_already_set();
        // k is lowered until folds hold about min_fold_size samples, but this cap does not go
        // below 2. With n=25, min_fold_size=10 and k=5 the result is min(5, max(2, 2)) = 2; with
        // n=7 the quotient is 0 and the cap is still 2.
        py::object ek =
            builtins.attr("min")(k, builtins.attr("max")(2, py::reinterpret_steal<py::object>(q)));
        if (ek < k)
            print_line("[⚠️] k_fold_split: reduced k from " + str(k) + " to " + str(ek) + " for n=" + str(n) +
                       " samples, to avoid folds smaller than " + str(min_fold_size) + " samples");
        // The shuffle depends on seed and n alone, so the same integer seed gives the same folds
        // again.
        py::object rng = np().attr("random").attr("default_rng")(seed);
        py::object idx = rng.attr("permutation")(n);
        // array_split accepts a count that does not divide n and gives the first folds one extra
        // index: 10 samples in 3 folds become 4, 3 and 3.
        folds = np().attr("array_split")(idx, ek);
        effective_k = py::ssize_t(py::len(folds));
    }

    py::object next() {
        if (finished) throw py::stop_iteration();
        try {
            if (!started) start();
            if (next_fold >= effective_k) {
                finished = true;
                throw py::stop_iteration();
            }
            // The current fold is validation and the others, joined in their order, are training,
            // so over a full run each sample is validated exactly once.
            py::object val_idx = folds[next_fold];
            py::list rest;
            for (py::ssize_t j = 0; j < effective_k; ++j)
                if (j != next_fold) rest.append(folds[j]);
            py::object train_idx = np().attr("concatenate")(rest);
            // The position advances before the arrays are indexed; should that indexing raise, the
            // handler below ends the iteration, so no fold is retried.
            ++next_fold;
            return py::make_tuple(X[train_idx], y[train_idx], X[val_idx], y[val_idx]);
        } catch (py::stop_iteration &) {
            finished = true;
            throw;
        } catch (...) {
            // An error from start() or from indexing also closes the iterator: the caller sees it
            // once, and later calls get StopIteration.
            finished = true;
            throw;
        }
    }
};

}  // namespace

// Registers the iterator type with Python. This must run before k_fold_split is called, since
// py::cast there can only wrap a registered class.
void bind_kfold_iterator(py::module_ &m) {
    auto cls = py::class_<KFoldSplit>(m, "_KFoldSplitGenerator")
                   .def("__iter__", [](py::object self) { return self; }, doc("__iter__(self)"),
                        py::call_guard<cim::NativeRoad>())
                   .def("__next__", &KFoldSplit::next, doc("__next__(self)"), py::call_guard<cim::NativeRoad>())
                   .def(
                       "send",
                       [](KFoldSplit &g, py::handle value) {
                           // Mirrors Python's generator protocol, where the first send must carry
                           // None. After the start the sent value is accepted and ignored, and
                           // send behaves like next().
                           if (!g.started && !value.is_none())
                               throw py::type_error("can't send non-None value to a just-started generator");
                           return g.next();
                       },
                       py::arg("value"), doc("send(self, value)"), py::call_guard<cim::NativeRoad>())
                   .def(
                       "throw",
                       [](KFoldSplit &g, py::object typ, py::object val, py::object) {
                           // There is no suspended body that could catch the exception, so throw
                           // ends the iteration and raises straight back to the caller.
                           g.finished = true;
                           py::object exc = typ;
                           // Normalises the argument forms: an instance is raised as it is, a
                           // class with no value is instantiated, a value that is already an
                           // instance of the class is used directly, and any other value becomes
                           // the constructor argument.
                           if (PyType_Check(typ.ptr())) exc = val.is_none() ? typ() : (PyObject_IsInstance(val.ptr(), typ.ptr()) ? val : typ(val));
                           PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
                           throw py::error_already_set();
                       },
                       py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none(),
                       doc("throw(self, typ, val=None, tb=None)"), py::call_guard<cim::NativeRoad>())
                   .def("close", [](KFoldSplit &g) { g.finished = true; }, doc("close(self)"),
                        py::call_guard<cim::NativeRoad>());
    // Registering as a virtual subclass makes isinstance checks against collections.abc.Generator
    // succeed without inheriting from it.
    py::module_::import("collections.abc").attr("Generator").attr("register")(cls);
}

// Only stores the arguments and returns the iterator; no check, shuffle or message happens until
// the first item is requested.
py::object k_fold_split(py::handle, py::handle X, py::handle y, py::handle k, py::handle seed, py::handle min_fold_size) {
    KFoldSplit g;
    g.X = py::reinterpret_borrow<py::object>(X);
    g.y = py::reinterpret_borrow<py::object>(y);
    g.k = py::reinterpret_borrow<py::object>(k);
    g.seed = py::reinterpret_borrow<py::object>(seed);
    g.min_fold_size = py::reinterpret_borrow<py::object>(min_fold_size);
    return py::cast(std::move(g));
}

// ---- confusion matrix --------------------------------------------------------------------

py::object confusion_matrix(py::handle, py::handle y_true, py::handle y_pred, py::handle num_classes) {
    py::object yt = np().attr("asarray")(y_true), yp = np().attr("asarray")(y_pred);
    py::object cm = np().attr("zeros")(py::make_tuple(num_classes, num_classes), py::arg("dtype") = builtin("int"));
    // Inputs with more than one dimension are taken as per-class scores or one-hot rows and
    // reduced to the index of the largest column, so [0.1, 0.7, 0.2] becomes class 1.
    if (ndim_of(yt) > 1) yt = np().attr("argmax")(yt, py::arg("axis") = 1);
    if (ndim_of(yp) > 1) yp = np().attr("argmax")(yp, py::arg("axis") = 1);
    if (ndim_of(yt) == 0 || ndim_of(yp) == 0) builtin("zip")(yt, yp);  // raises as zip does
    // ensure returns the same array when dtype and layout already match, so increments made
    // through cells land in cm, the array returned at the end.
    auto cma = py::array_t<std::int64_t, py::array::c_style>::ensure(cm);
    const std::int64_t nc = py::cast<std::int64_t>(num_classes);
    auto *cells = cma.mutable_data();
    // Inputs of unequal length are compared up to the shorter one, as zip would pair them.
    const py::ssize_t n = std::min(py::len(yt), py::len(yp));

    // A label as a class id: integers as they are, floats that hold a whole number (the
    // 1.0, 2.0 of float label vectors), booleans as 0 and 1. Anything else is no class id.
    auto class_id = [](py::handle v, std::int64_t &out) -> bool {
        // Booleans are handled first because Python's bool is an int subclass.
        if (PyBool_Check(v.ptr())) {
            out = v.ptr() == Py_True;
            return true;
        }
        PyObject *idx = PyNumber_Index(v.ptr());
        if (idx) {
            int overflow = 0;
            out = PyLong_AsLongLongAndOverflow(idx, &overflow);
            Py_DECREF(idx);
            // An integer beyond 64 bits is clamped to the limit, which fails the range test below,
            // so it is reported and skipped instead of wrapping into a valid class.
            if (overflow) out = overflow > 0 ? INT64_MAX : INT64_MIN;
            return true;
        }
        // The failed index conversion left a Python error set; it must be cleared before trying
        // the float route.
        PyErr_Clear();
        PyObject *f = PyNumber_Float(v.ptr());
        if (!f) {
            PyErr_Clear();
            return false;
        }
        const double d = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
        // The 9.0e18 bound stays under 2^63, about 9.22e18, so the cast below is defined. 2.0
        // becomes 2, while 2.5, NaN and infinity are rejected.
        if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 9.0e18) return false;
        out = std::int64_t(d);
        return true;
    };
    py::list lt = yt.attr("tolist")(), lp = yp.attr("tolist")();
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object t = lt[i], p = lp[i];
        std::int64_t ti = 0, pi = 0;
        const bool ok = class_id(t, ti) && class_id(p, pi);
        if (ok && ti >= 0 && ti < nc && pi >= 0 && pi < nc) {
            // Rows are true classes and columns predicted ones: with 3 classes, true 1 and
            // predicted 2 add to cell 1*3+2 = 5.
            cells[ti * nc + pi] += 1;
        } else {
            print_line("[⚠️] confusion_matrix: label out of range (true=" + str(t) + ", pred=" + str(p) +
                       ", num_classes=" + str(num_classes) + ") — skipped");
        }
    }
    return cm;
}

// ---- performance score -----------------------------------------------------------------

py::object performance_calculation(py::handle self, py::handle x, py::handle CME_in, py::handle aniso_in) {
    // continuous_predictive_correction calls this while holding the same object's lock, so the
    // mutex has to allow re-entry from one thread.
    ModelLock lock(model_mutex(self));
    py::object eps = py::float_(1e-5), q = py::float_(2.5e-6);
    // Without both counters, these small constants stand in for the two counter terms of the sum.
    py::object low = eps, quality = eps;
    py::object CME = py::reinterpret_borrow<py::object>(CME_in), aniso = py::reinterpret_borrow<py::object>(aniso_in);
    // The scores are measured from x only when both are missing. The stock methods are called
    // directly; a replaced one is called through the object so that overrides take effect.
    if (CME.is_none() && aniso.is_none()) {
        CME = m_cme.stock(self) ? mlp_cme_encoder(self, x) : m_cme.get(self)(x);
        aniso = m_aniso.stock(self) ? mlp_anisotropy_measurement(self, x) : m_aniso.get(self)(x);
    } else {
        // Given scores come as a pair of numbers (or arrays of numbers): one alone, or one of
        // another kind, is named here rather than failing inside the arithmetic.
        const char *expected = "a number or an array of numbers, given together with the other score";
        if (!PyNumber_Check(CME.ptr())) raise_arg_type("CME", expected, CME);
        if (!PyNumber_Check(aniso.ptr())) raise_arg_type("anisotropy", expected, aniso);
    }
    py::object ec = getk(self, CIM_KEY("error_counts")), pc = getk(self, CIM_KEY("pred_counts"));
    // Plain float scores without counters (the prediction road): the same arithmetic on doubles,
    // giving the type the interpreter would give (a NumPy float64 when either score is one).
    if (ec.is_none() || pc.is_none()) {
        PyObject *f64 = np().attr("float64").ptr();
        // Kind 1 is an exact Python float, 2 is exactly a NumPy float64, and 0 sends the pair to
        // the generic path. Both accepted kinds store a C double, so the direct read below is
        // valid.
        auto kind = [&](py::handle v) { return PyFloat_CheckExact(v.ptr()) ? 1 : (Py_TYPE(v.ptr()) == (PyTypeObject *)f64 ? 2 : 0); };
        const int kc = kind(CME), ka = kind(aniso);
        if (kc && ka) {
            const double c = PyFloat_AS_DOUBLE(CME.ptr()), a = PyFloat_AS_DOUBLE(aniso.ptr());
            // The terms are added in the same order as on the generic path, so rounding agrees.
            // For CME 0.8 and anisotropy 0.5 this gives 0.4 + 0.2 plus 2.5e-5 of offsets, or
            // 0.600025.
            double score = (c * a + 2.5e-6) + ((1.0 - c) + 2.5e-6) + 1e-5 + 1e-5;
            if (std::isnan(score) || std::isinf(score)) return py::float_(0.15);
            if (kc == 2 || ka == 2) return np().attr("float64")(score);
            return py::float_(score);
        }
    }
    py::object gate_uncertain = CME * aniso + q;
    py::object gate_certainty = (py::float_(1.0) - CME) + q;
    if (!ec.is_none() && !pc.is_none()) {
        // Counters sized to no class yet make the score non-finite, which falls back below.
        low = (py::float_(1.0) - mean_or_nan(ec)) + q;
        quality = mean_or_nan(pc) + q;
    }
    py::object score = gate_uncertain + gate_certainty + low + quality;
    // 0.15 is the fallback for a NaN or infinite score, the same value as on the float path, so
    // callers get a finite number.
    if (non_finite(score)) score = py::float_(0.15);
    return score;
}

// ---- regression loss and R² --------------------------------------------------------------

py::tuple loss_mse_regression(py::handle, py::handle epoch, py::handle preds_in, py::handle targets_in,
                              py::handle CMR) {
    py::object preds = array_arg(preds_in, "preds"), targets = array_arg(targets_in, "targets");
    // One-dimensional input becomes a column, one value per sample; adapt_predict_shape instead
    // turns it into a single row.
    if (ndim_of(preds) <= 1) preds = preds.attr("reshape")(-1, 1);
    if (ndim_of(targets) <= 1) targets = targets.attr("reshape")(-1, 1);
    if (ndim_of(preds) > 2 || ndim_of(targets) > 2)
        raise_value_error("loss_mse_regression: preds " + str(shape_of(preds)) + " and targets " +
                          str(shape_of(targets)) + " must have at most two dimensions");
    // Mismatch messages are printed only for epochs below 2, while the trimming itself happens at
    // any epoch.
    const bool talk = py::reinterpret_borrow<py::object>(epoch) < py::int_(2);
    py::object pr = shape_of(preds)[py::int_(0)], tr = shape_of(targets)[py::int_(0)];
    auto cut = [](py::object arr, py::object rows, py::object cols) {
        return arr[py::make_tuple(py::slice(py::none(), rows, py::none()), py::slice(py::none(), cols, py::none()))];
    };
    if (pr.not_equal(tr)) {
        if (talk)
            print_line("[⚠️] loss_mse_regression: batch size mismatch — preds=" + str(pr) + ", targets=" + str(tr) +
                       " — aligning to shorter length");
        // Rows are aligned before columns, and both arrays keep their leading part: 32 predictions
        // against 30 targets leaves the first 30 of each.
        py::object mb = builtin("min")(pr, tr);
        preds = preds[py::slice(py::none(), mb, py::none())];
        targets = targets[py::slice(py::none(), mb, py::none())];
    }
    py::object pc = shape_of(preds)[py::int_(1)], tc = shape_of(targets)[py::int_(1)];
    if (pc.not_equal(tc)) {
        if (talk)
            print_line("[⚠️] loss_mse_regression: output dim mismatch — preds=" + str(pc) + ", targets=" + str(tc) +
                       " — this usually means the wrong target array was passed (e.g. one-hot labels instead of "
                       "regression values). Aligning to shorter width.");
        py::object md = builtin("min")(pc, tc);
        preds = cut(preds, py::none(), md);
        targets = cut(targets, py::none(), md);
    }
    // CMR scales both loss and gradient by 1 - CMR: none means full weight, and a CMR of 1 cancels
    // both.
    const double weight = CMR.is_none() ? 1.0 : as_double(py::float_(1.0) - py::reinterpret_borrow<py::object>(CMR));
    Mat P = as_mat(preds), T = as_mat(targets);
    MutMat D = new_mat(P.rows, P.cols);
    double sq = 0.0;
    const double bs = double(P.rows), w2 = weight * 2.0;
    for (dk::Index r = 0; r < P.rows; ++r)
        for (dk::Index j = 0; j < P.cols; ++j) {
            // Rows are stepped by ld rather than by the column count, since a matrix view may have
            // its rows further apart than its width.
            const double diff = P.data()[r * P.ld + j] - T.data()[r * T.ld + j];
            sq += diff * diff;
            // The gradient is divided by the number of rows, the loss below by the number of
            // cells. For predictions 1 and 3 against targets 0 and 1 at weight 1, the gradient is
            // 1 and 2 and the loss is 5/2 = 2.5.
            D.data()[r * D.ld + j] = w2 * diff / bs;
        }
    const double cells = double(P.rows) * double(P.cols);
    // With no cells the loss is NaN and the gradient is empty; the loop did not run, so nothing
    // was divided by a zero row count.
    const double loss = weight * (cells > 0 ? sq / cells : std::nan(""));
    return py::make_tuple(py::float_(loss), D.arr);
}

py::object r_squared(py::handle, py::handle preds_in, py::handle targets_in) {
    darr p = array_arg(preds_in, "preds"), t = array_arg(targets_in, "targets");
    // Both arrays are read as flat sequences and compared over the shorter size, so the mean below
    // covers just the targets that take part.
    const py::ssize_t n = std::min(p.size(), t.size());
    const double *pp = p.data(), *tp = t.data();
    double mean = 0.0;
    for (py::ssize_t i = 0; i < n; ++i) mean += tp[i];
    mean = n ? mean / double(n) : std::nan("");
    double ss_res = 0.0, ss_tot = 0.0;
    for (py::ssize_t i = 0; i < n; ++i) {
        ss_res += (tp[i] - pp[i]) * (tp[i] - pp[i]);
        ss_tot += (tp[i] - mean) * (tp[i] - mean);
    }
    // Constant targets, or no samples at all, leave ss_tot at about zero; the result is then NaN
    // instead of a division by zero. The threshold is absolute, so it depends on the scale of the
    // targets.
    if (ss_tot < 1e-8) {
        print_line("[⚠️] r_squared: target variance near zero — R² undefined");
        return py::float_(std::nan(""));
    }
    // Targets 1, 2, 3 with predictions 1, 2, 2 give ss_res 1 and ss_tot 2, so R² is 0.5.
    return py::float_(1.0 - ss_res / ss_tot);
}

// ---- shape adaptation --------------------------------------------------------------------

py::object adapt_predict_shape(py::handle, py::handle y_pred, py::handle y_true) {
    // Trims both arrays to their common leading block: shapes (5, 3) and (3, 4) both become (3,
    // 3). A failure is caught and reported rather than raised.
    py::object result, err;
    const bool ok = guarded(
        [&] {
            py::object yp = np().attr("asarray")(y_pred), yt = np().attr("asarray")(y_true);
            if (ndim_of(yp) == 1) yp = yp.attr("reshape")(1, -1);
            if (ndim_of(yt) == 1) yt = yt.attr("reshape")(1, -1);
            py::tuple sp = shape_of(yp), st = shape_of(yt);
            py::object rows = builtin("min")(sp[0], st[0]), cols = builtin("min")(sp[1], st[1]);
            py::tuple blk = py::make_tuple(py::slice(py::none(), rows, py::none()), py::slice(py::none(), cols, py::none()));
            yp = yp[blk];
            yt = yt[blk];
            // An empty block is only announced; the empty arrays are still returned, so callers
            // must cope with size zero.
            if (py::cast<py::ssize_t>(yp.attr("size")) == 0 || py::cast<py::ssize_t>(yt.attr("size")) == 0)
                print_line("[!] Cannot compute accuracy — empty after alignment");
            result = py::make_tuple(yp, yt);
        },
        err, /*keep_traceback=*/true);
    if (ok) return result;
    print_line("[!] Cant adapt shape of Y sample arrays due to: " + exc_text(err));
    // After a failure, such as a zero-dimensional input that has no row count, the caller gets its
    // original objects back unaligned.
    return py::make_tuple(y_pred, y_true);
}

// ---- continuous predictive correction ----------------------------------------------------

std::int64_t answered_classes(py::handle mlp) {
    if (mlp.is_none()) return 0;
    std::int64_t n = 0;
    py::object ignored;
    // Errors raised while reading attributes are swallowed and leave n at 0, so an unusual object
    // counts as having no known class count.
    guarded(
        [&] {
            py::object layers = py::getattr(mlp, "layers", py::none());
            if (!PyList_Check(layers.ptr()) || PyList_GET_SIZE(layers.ptr()) == 0) return;
            py::object out = py::getattr(py::reinterpret_borrow<py::list>(layers)[py::len(layers) - 1], "output_size",
                                         py::none());
            // Booleans are excluded because they pass the integer check, and a negative size is
            // raised to 0.
            if (PyLong_Check(out.ptr()) && !PyBool_Check(out.ptr())) n = std::max<std::int64_t>(0, out.cast<std::int64_t>());
        },
        ignored);
    return n;
}


py::object continuous_predictive_correction(py::handle self, py::handle manager, py::handle prob_in,
                                            py::handle predicted_index, py::handle CME, py::handle anisotropy) {
    ModelLock lock(model_mutex(self));
    // The counters follow the classes this network answers; the manager's label map gives
    // the count only while the network has none (a manager without labels has an empty map,
    // and counters of no class could never be stored and restored with the network).
    py::ssize_t n_classes = answered_classes(self);
    if (n_classes <= 0) n_classes = py::len(manager.attr("label_map"));
    // The counters are repaired to this class count before the network takes them over, since the
    // code below indexes them by class.
    manager.attr("_repair_class_counters")(n_classes);
    self.attr("error_counts") = manager.attr("error_counts");
    self.attr("pred_counts") = manager.attr("pred_counts");
    self.attr("error_decay") = manager.attr("decay");
    // The network has already taken over the manager's counters here, but no prediction is counted
    // and no probability is touched.
    if (prob_in.is_none()) {
        print_line("[!] Probabilities is None! returning the probabilities...");
        return py::none();
    }
    py::object prob = py::reinterpret_borrow<py::object>(prob_in);
    py::object err;
    const bool ok = guarded(
        [&] {
            py::object idx = np().attr("atleast_1d")(np().attr("asarray")(predicted_index))
                                 .attr("astype")(builtin("int"))
                                 .attr("ravel")();
            // Indices outside 0 to n_classes - 1 are dropped, which also stops negative ones from
            // wrapping round to the last classes.
            idx = idx[idx.attr("__ge__")(0).attr("__and__")(idx.attr("__lt__")(n_classes))];
            py::object pc = self.attr("pred_counts");
            // add.at counts repeated indices separately: indices 2 and 2 raise class 2 by 2, where
            // a plain indexed += would add 1.
            np().attr("add").attr("at")(pc, idx, 1.0);
            // The score is taken after the prediction is counted, so the stock calculation already
            // sees the updated pred_counts.
            py::object score = m_perf.stock(self)
                                   ? performance_calculation(self, prob, CME, anisotropy)
                                   : m_perf.get(self)(prob, py::arg("CME") = CME, py::arg("anisotropy") = anisotropy);
            const double s = as_double(score);
            py::object ec = self.attr("error_counts");
            for (py::ssize_t c = 0; c < n_classes; ++c) {
                pc = self.attr("pred_counts");
                if (c >= py::ssize_t(py::len(pc))) continue;
                py::object count = pc[py::int_(c)];
                const bool number = PyLong_Check(count.ptr()) || PyFloat_Check(count.ptr()) ||
                                    py::isinstance(count, np().attr("integer")) ||
                                    py::isinstance(count, np().attr("floating"));
                // Classes with no positive count are skipped, so their probability is not scaled
                // down before the final normalisation.
                if (!number || !(count > py::int_(0))) continue;
                const double pcv = as_double(count);
                // With 1 error, a count of 4 and a score of 0.6, the error rate is 0.25 and
                // small_rep 0.8; growth is about 0.646, the factor about 0.31, and the count falls
                // to about 1.24.
                const double error_rate = as_double(ec[py::int_(c)]) / (pcv + 1e-8);
                const double small_rep = 1.0 / (1.0 + error_rate);
                const double weighted_rep = small_rep * s;
                const double growth = 1.0 / (1.0 + std::exp(-s));
                // Counters compound by a factor kept in [0, 1], so they can never turn negative.
                double factor = weighted_rep * growth;
                factor = factor < 0.0 ? 0.0 : (factor > 1.0 ? 1.0 : factor);
                // This writes into the caller's own prob object, not into a copy. Classes with
                // more errors per prediction lose more probability.
                if (c < py::ssize_t(py::len(prob))) prob[py::int_(c)] = py::object(prob[py::int_(c)]) * py::float_(small_rep);
                if (c < py::ssize_t(py::len(pc))) pc[py::int_(c)] = py::float_(pcv * factor);
            }
            py::object total = prob.attr("sum")();
            // Brings the sum back to 1 after the scaling: 0.4 and 0.5 become about 0.444 and
            // 0.556. A total near zero is left as it is, to avoid dividing by it.
            if (total > py::float_(1e-8)) {
                PyObject *r = PyNumber_InPlaceTrueDivide(prob.ptr(), total.ptr());
                if (!r) throw py::error_already_set();
                prob = py::reinterpret_steal<py::object>(r);
            }
        },
        err, /*keep_traceback=*/true);
    if (!ok) {
        print_line("[!] Cant check and calibrate probs based on penalty due to: " + exc_text(err));
        print_traceback(err);
    }
    // The counters go back to the manager even after a failed correction, so network and manager
    // end with the same ones.
    manager.attr("pred_counts") = self.attr("pred_counts");
    manager.attr("error_counts") = self.attr("error_counts");
    return prob;
}

}  // namespace cim::mlp
