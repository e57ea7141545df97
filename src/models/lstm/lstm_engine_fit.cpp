// LSTMEngine: short-term-memory fitting, target coercion, residual and interval calibration,
// label bins, the Monte-Carlo sample-count search and the architecture summary. These are
// orchestration over the network's native passes; the statistics are NumPy's.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "core/state_guard.hpp"
#include "models/lstm/lstm_network.hpp"
#include "models/lstm/lstm_objects.hpp"

namespace cim::lstm {
namespace {

// Formatting goes through pyformat, so the printed numbers follow Python's format rules for the
// given spec rather than those of a C++ stream.
std::string fmt(double v, const char *format) { return pyformat(py::float_(v), format); }

// The function is called with the array alone, so "std" keeps NumPy's default divisor n: values 1
// and 3 give 1.0, not 1.414.
double np_stat(const char *fn, py::handle arr) { return as_double(np_mod().attr(fn)(arr)); }

// The results come back in the order of the ranks, and callers index them by that position. NumPy
// interpolates linearly between neighbouring values, so a rank need not land on an existing
// sample.
std::vector<double> np_percentiles(py::handle arr, py::handle ranks) {
    darr p = to_darr(np_mod().attr("percentile")(arr, ranks));
    return std::vector<double>(p.data(), p.data() + p.size());
}

// First output of the last time step of a prediction array.
double last_first(py::handle preds) {
    darr p = to_darr(preds);
    if (p.size() == 0) throw py::value_error("the network gave no prediction");
    if (p.ndim() < 2) return p.data()[0];
    // The size is not zero here, so shape(0) is not zero either and the division is defined. For
    // shape (5, 3) the size is 15 and row is 3, so the value read is at offset 12, the first
    // output of the fifth step.
    const py::ssize_t row = p.size() / p.shape(0);
    return p.data()[(p.shape(0) - 1) * row];
}

// The last prediction row (all outputs) of a prediction array.
std::vector<double> last_row(py::handle preds) {
    darr p = to_darr(preds);
    if (p.size() == 0) throw py::value_error("the network gave no prediction");
    if (p.ndim() == 0) return {p.data()[0]};
    if (p.ndim() == 1) return {p.data()[p.size() - 1]};
    const py::ssize_t row = p.size() / p.shape(0);
    const double *start = p.data() + (p.shape(0) - 1) * row;
    return std::vector<double>(start, start + row);
}

// The target values of one sample: at least one-dimensional, as float64.
darr target_of(py::handle y) {
    return to_darr(np_mod().attr("ravel")(to_darr(y, "target")));
}

// Prediction minus target (first output, first target component) for every sample.
std::vector<double> residuals(py::handle self, py::handle X_val, py::handle Y_val, long n) {
    // Runs the samples one by one through the deterministic prediction path. The sign is kept:
    // engine_calibrate turns it into lower and upper interval offsets, while
    // engine_calibrate_residual takes absolute values itself.
    py::object model = self.attr("model");
    std::vector<double> r(n);
    for (long j = 0; j < n; ++j) {
        const double pred = last_first(det_predictions(model, X_val[py::int_(j)]));
        darr t = target_of(Y_val[py::int_(j)]);
        // An empty target has no first component to read, so it is refused with its sample index
        // before data()[0] is touched.
        if (t.size() == 0) throw py::value_error("target " + std::to_string(j) + " is empty");
        r[j] = pred - t.data()[0];
    }
    return r;
}

py::tuple pair_of(double a, double b) { return py::make_tuple(py::float_(a), py::float_(b)); }

// Validation rows with a NaN or an infinity give no spread to calibrate on.
void require_finite_validation(py::handle X_val, py::handle Y_val) {
    static const char *then = "a calibration measures finite numbers only, and nothing was changed";
    require_finite(X_val, "X_val", then);
    require_finite(Y_val, "Y_val", then);
}

// A spread that overflowed (residuals beyond the float range) is kept nowhere: the engine keeps
// the calibration it had, which its save accepts.
void require_finite_spread(std::initializer_list<double> values) {
    // Callers run this before their first attribute write; that order is what makes the message's
    // "nothing was changed" true.
    for (double v : values)
        if (!std::isfinite(v))
            throw py::value_error("the calibration gave a non-finite spread (" + fmt(v, "") +
                                  "): the residuals are beyond the float range, and nothing was changed");
}

}  // namespace

// Stores the mean and standard deviation of the absolute residuals after dropping outliers by the
// interquartile rule. The model runs and the checks come before the attribute writes, so an
// exception from them leaves the earlier calibration in place.
py::object engine_calibrate_residual(py::object self, py::object X_val, py::object Y_val) {
    require_finite_validation(X_val, Y_val);
    const long n = static_cast<long>(py::len(X_val));
    // Without rows the neutral pair 0 and 1 is stored, while calibration_coverage and
    // n_calibration_samples keep whatever they held.
    if (n == 0) {
        py::setattr(self, "residual_mean", py::float_(0.0));
        py::setattr(self, "residual_std", py::float_(1.0));
        return py::none();
    }
    std::vector<double> e = residuals(self, X_val, Y_val, n);
    for (double &v : e) v = std::fabs(v);
    darr E = make_array({n}, e.data());
    std::vector<double> q = np_percentiles(E, py::make_tuple(25, 75));
    // The fences lie one and a half interquartile ranges outside the quartiles. With quartiles 1
    // and 3 the range is 2 and the fences are -2 and 6, so an absolute error of 7 is dropped. The
    // values are absolute, so a negative lower fence removes nothing.
    const double iqr = q[1] - q[0], lo = q[0] - 1.5 * iqr, hi = q[1] + 1.5 * iqr;
    std::vector<double> kept;
    for (double v : e) {
        if (v >= lo && v <= hi) kept.push_back(v);
    }
    // Coverage is taken before the fallback below, so it records the share that really lay inside
    // the fences: 18 kept of 20 gives 0.9.
    const double coverage = static_cast<double>(kept.size()) / static_cast<double>(n);
    // NaN fences fail both comparisons and leave nothing kept. Going back to the full set avoids
    // statistics over an empty array and lets the finite check below judge the actual residuals.
    if (kept.empty()) kept = e;
    darr C = make_array({static_cast<py::ssize_t>(kept.size())}, kept.data());
    const double mean = np_stat("mean", C);
    // The floor keeps identical residuals from giving a zero spread. std::max returns its first
    // argument when that is NaN, because the comparison is false, so a NaN passes this floor and
    // the next one and is caught by require_finite_spread.
    double sd = std::max(np_stat("std", C), 1e-6);
    // Fewer than 20 rows can look tight by chance, so a measured 0.03 is stored as 0.1. The floor
    // is applied before the check and the writes, so the stored and printed spread agree.
    if (n < 20) {
        sd = std::max(sd, 0.1);
        print_line("[!] Small val set (" + std::to_string(n) + " samples) — flooring σ to 0.1");
    }
    require_finite_spread({mean, sd});
    py::setattr(self, "residual_mean", py::float_(mean));
    py::setattr(self, "residual_std", py::float_(sd));
    py::setattr(self, "calibration_coverage", py::float_(coverage));
    py::setattr(self, "n_calibration_samples", py::int_(n));
    print_line("[=] Calibrated: residual μ=" + fmt(mean, ".4f") + " σ=" + fmt(sd, ".4f") +
               " coverage=" + fmt(coverage, ".1%") + " n=" + std::to_string(n));
    return py::none();
}

// Calibrates from signed residuals: besides mean and spread it stores empirical percentile pairs
// under the levels 0.9, 0.95 and 0.99. The sample count decides how far into the tails the
// percentiles reach. Unlike engine_calibrate_residual it drops no outliers and does not write the
// coverage or the sample count.
py::object engine_calibrate(py::object self, py::object X_val, py::object Y_val) {
    require_finite_validation(X_val, Y_val);
    const long n = static_cast<long>(py::len(X_val));
    if (n == 0) {
        py::setattr(self, "residual_mean", py::float_(0.0));
        py::setattr(self, "residual_std", py::float_(1.0));
        py::setattr(self, "quantiles", py::dict());
        return py::none();
    }
    std::vector<double> r = residuals(self, X_val, Y_val, n);
    darr R = make_array({n}, r.data());
    const double mean = np_stat("mean", R);
    double sd = std::max(np_stat("std", R), 1e-6);
    py::dict q;
    // With so few rows the three levels share the 10th and 90th percentiles, a span that holds
    // about 80% of the residuals whatever level it is stored under.
    if (n < 20) {
        std::vector<double> P = np_percentiles(R, py::make_tuple(10, 90));
        q[py::float_(0.9)] = pair_of(P[0], P[1]);
        q[py::float_(0.95)] = pair_of(P[0], P[1]);
        q[py::float_(0.99)] = pair_of(P[0], P[1]);
    } else if (n < 50) {
        // The ranks run 2.5, 5, 95, 97.5, so the inner pair P[1], P[2] is the 90% interval and the
        // outer pair P[0], P[3] the 95% one. The 99% level reuses the outer pair.
        std::vector<double> P = np_percentiles(R, py::make_tuple(2.5, 5, 95, 97.5));
        q[py::float_(0.9)] = pair_of(P[1], P[2]);
        q[py::float_(0.95)] = pair_of(P[0], P[3]);
        q[py::float_(0.99)] = pair_of(P[0], P[3]);
    } else {
        // Six ranks nest from outside in: positions 0 and 5 bound 99%, 1 and 4 bound 95%, 2 and 3
        // bound 90%. Changing the rank list means changing these positions with it.
        std::vector<double> P = np_percentiles(R, py::make_tuple(0.5, 2.5, 5, 95, 97.5, 99.5));
        q[py::float_(0.9)] = pair_of(P[2], P[3]);
        q[py::float_(0.95)] = pair_of(P[1], P[4]);
        q[py::float_(0.99)] = pair_of(P[0], P[5]);
    }
    {
        // Mean, spread and the bounds of each interval are checked together before the first
        // attribute is written, so a non-finite bound cannot leave new statistics beside old
        // quantiles.
        std::vector<double> bounds{mean, sd};
        for (auto item : q)
            for (py::handle b : py::reinterpret_borrow<py::tuple>(item.second)) bounds.push_back(b.cast<double>());
        for (double v : bounds) require_finite_spread({v});
    }
    py::setattr(self, "residual_mean", py::float_(mean));
    py::setattr(self, "residual_std", py::float_(sd));
    py::setattr(self, "quantiles", q);
    if (n < 20) {
        print_line("[!] n=" + std::to_string(n) + " too small for tail quantiles — using 10th/90th for all intervals");
        // The floor changes the stored and printed spread but not the quantile pairs, which were
        // computed from the residuals themselves. The attribute is written a second time because
        // the first write held the unfloored value.
        sd = std::max(sd, 0.1);
        py::setattr(self, "residual_std", py::float_(sd));
    } else if (n < 50) {
        print_line("[!] n=" + std::to_string(n) + " insufficient for 99% interval — using 95% as proxy");
    }
    py::tuple q90 = q[py::float_(0.9)];
    print_line("[=] Calibrated: μ=" + fmt(mean, ".4f") + " σ=" + fmt(sd, ".4f") + " n=" + std::to_string(n) +
               " 90%=[" + fmt(q90[0].cast<double>(), ".4f") + ", " + fmt(q90[1].cast<double>(), ".4f") + "]");
    return py::none();
}

// Turns class ids into float64 rows with a single 1.0, and passes on two-dimensional input that
// already has n_classes columns. Other shapes are flattened and read as ids; a two-dimensional
// array with some other width above one is refused.
py::array engine_to_onehot(py::object self, py::object y, py::object n_classes, py::object name) {
    py::handle np = np_mod();
    const std::string nm = pystr(name);
    to_darr(y, nm.c_str());  // numbers only: None, text and ragged rows are refused by name
    py::array a = np.attr("asarray")(y);
    const long nc = index_arg(n_classes, "n_classes");
    if (nc > kMaxSize) size_of(n_classes, "n_classes");
    if (nc < 0) throw py::value_error("n_classes must not be negative, got " + std::to_string(nc));
    if (a.ndim() == 2) {
        const long cols = static_cast<long>(a.shape(1));
        // Matching width is taken as already encoded: the rows are copied to float64 without
        // looking at their values. This test comes before the single-column case, so with
        // n_classes 1 a one-column array is copied too.
        if (cols == nc) return np.attr("array")(a, py::arg("dtype") = "float64");
        if (cols != 1) {
            throw py::value_error(nm + " has " + std::to_string(cols) + " columns but there are " + std::to_string(nc) +
                                  " classes");
        }
    }
    // The cast cuts fractions toward zero, so 1.7 is read as class 1. The range check below works
    // on the ids after this cast.
    py::array_t<long long, py::array::c_style | py::array::forcecast> ids =
        np.attr("ravel")(a).attr("astype")(np.attr("int64"));
    const long n = static_cast<long>(ids.size());
    const long long *pi = ids.data();
    // min_element on an empty range returns its end, which must not be dereferenced. Empty input
    // skips the check and yields an array of shape (0, nc).
    if (n > 0) {
        const long long mn = *std::min_element(pi, pi + n), mx = *std::max_element(pi, pi + n);
        // This bound keeps the write below inside its own row: an id equal to nc would set the
        // first column of the next row, or run past the buffer on the last one.
        if (mn < 0 || mx >= nc) {
            throw py::value_error(nm + " labels span " + std::to_string(mn) + ".." + std::to_string(mx) +
                                  " but there are only " + std::to_string(nc) + " classes");
        }
    }
    checked_mul(n, nc, "the one-hot rows");
    // Just the ones are written below, so the other entries rely on make_array handing back zeroed
    // storage.
    darr out = make_array({n, nc});
    double *po = out.mutable_data();
    // Row k starts at k * nc. With 3 classes, sample 2 with id 1 sets element 7.
    for (long k = 0; k < n; ++k) po[k * nc + pi[k]] = 1.0;
    return out;
}

namespace {
py::object fit_stm_epochs(py::object self, py::object X, py::object Y, py::object epochs, py::object hidden,
                          py::object lr, py::object seq_len, py::object print_every);
}

// Rows beyond what the network's arithmetic holds leave it, and the engine's calibration, as
// they were: a fit that fails or ends with a NaN or an infinity in them is put back. The
// engine's check covers its network, so the network's own steps do not check again. A
// network left with NaN weights by an older build starts from fresh weights.
py::object engine_fit_stm(py::object self, py::object X, py::object Y, py::object epochs, py::object hidden,
                          py::object lr, py::object seq_len, py::object print_every) {
    // The fit's snapshot, its check and a rollback hold the network's lock with the fit.
    // The network and its cell are held until the lock is let go: the fit or its rollback may
    // put others in their place, and a mutex must not go with the object that owns it.
    py::object net = py::getattr(self, "model", py::none());
    py::object cell = net.is_none() ? py::object(py::none()) : py::getattr(net, "cell", py::none());
    auto [net_mu, cell_mu] = mutexes_of(net, cell);
    ModelLock whole(net_mu, cell_mu);
    // The model is read again inside the callable, and the training guard lives in an optional so
    // that it exists when there is a model and stays in force until the callable returns, across
    // the renewal and the epochs.
    return finite_or_rolled_back(
        self, "the LSTM's training",
        [&] {
            py::object model = py::getattr(self, "model", py::none());
            std::optional<GuardedTraining> network_inside;
            if (!model.is_none()) network_inside.emplace(model);
            renew_non_finite(model);
            return fit_stm_epochs(self, X, Y, epochs, hidden, lr, seq_len, print_every);
        },
        true);
}

namespace {
// Checks the inputs, turns integer labels into usable targets, splits off the tail rows for
// validation, trains sample by sample and ends with residual calibration on the tail. It expects
// the locks and the rollback of engine_fit_stm around it, since train_step changes the weights as
// it goes and an exception may come midway.
py::object fit_stm_epochs(py::object self, py::object X, py::object Y, py::object epochs, py::object hidden,
                          py::object lr, py::object seq_len, py::object print_every) {
    print_line("[= =] Training LSTM with confidence layers (MC dropout + gate uncertainty + prediction intervals)");
    py::handle np = np_mod();
    py::object model = self.attr("model");
    py::object pipeline = self.attr("pipeline");
    py::array Xa = np.attr("asarray")(X);
    py::array Ya = np.attr("asarray")(Y);
    require_finite(Xa, "X", kTrainsOnFinite);
    require_finite(Ya, "Y", kTrainsOnFinite);
    // Bad loop settings are refused before any sample trains.
    const long n_epochs = index_arg(epochs, "epochs");
    const long every = index_arg(print_every, "print_every");
    // The epoch loop takes a remainder by this value, and integer remainder by zero is undefined
    // in C++. Raising Python's own ZeroDivisionError here turns that into an ordinary exception
    // before training begins.
    if (every == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "print_every must not be zero");
        throw py::error_already_set();
    }

    // The test is on the dtype, so labels stored as floats, such as 0.0 and 1.0, pass through as
    // regression targets.
    if (Ya.ndim() == 1 && Ya.size() > 0 && np.attr("issubdtype")(Ya.dtype(), np.attr("integer")).cast<bool>()) {
        py::array uv = np.attr("unique")(Ya);
        // More than 20 distinct integers are treated as a measured quantity, not as classes, and
        // stay as they are.
        if (uv.size() <= 20 && np.attr("array_equal")(uv, uv.attr("astype")(np.attr("int64"))).cast<bool>()) {
            // The count comes from the largest id, not from the number of distinct ids: labels 0,
            // 2 and 5 give 6 classes, so that each id is a valid column index.
            const long n_classes = index_arg(np.attr("max")(Ya)) + 1;
            py::object by = py::getattr(model, "by", py::none());
            // The output width is the length of the network's by array when it has one; otherwise
            // output_size is used, with 1 as the default.
            const long width = by.is_none() ? int_arg(py::getattr(model, "output_size", py::int_(1)), "output_size")
                                            : static_cast<long>(py::len(np.attr("ravel")(by)));
            const std::string head = "[⚠️] fit_stm: Y looks like raw class indices (unique values: " + pystr(uv) +
                                     ") — LSTM regression on unbounded class integers is semantically wrong. Pass a "
                                     "genuine continuous target (confidence score or normalized value) instead, ";
            if (width == n_classes) {
                print_line(head + "onehot encoding y sample...");
                Ya = engine_to_onehot(self, Ya, py::int_(n_classes), py::str("y"));
                print_line("[>] fit_stm: y one-hot encoded successful, shape: " + pystr(Ya.attr("shape")) +
                           " STD: " + pystr(np.attr("std")(Ya)));
            } else {
                // One-hot rows only fit a network with one output per class; otherwise each id
                // trains as its scalar value.
                print_line(head + "training on the ids as scalar values (the network has " + std::to_string(width) +
                           " output(s), the ids span " + std::to_string(n_classes) + " classes)");
                Ya = Ya.attr("astype")(np.attr("float64"));
            }
        }
    }

    const double cme = as_double(method_of(pipeline, "CME_Encoder")(Xa));
    // The logistic function maps the encoder's value into the range 0 to 1. A value of 0 gives
    // 0.5; a value of 2 gives about 0.881, which leaves a loss weight of about 0.119. A larger
    // result therefore means smaller training steps.
    const double cmr = 1.0 / (1.0 + std::exp(-cme));
    const double threshold = as_double(pipeline.attr("confidence_threshold"));
    // The confidence threshold doubles as the training share. A value outside the open interval
    // from 0 to 1, or NaN, which fails both comparisons, falls back to 0.8.
    const double split = (threshold > 0.0 && threshold < 1.0) ? threshold : 0.8;

    const long n = static_cast<long>(py::len(Xa));
    long n_train = n;
    if (n < 2) {
        print_line("[⚠️] fit_stm: only " + std::to_string(n) +
                   " sample(s) — cannot create a validation split, training is skipped");
    } else {
        n_train = static_cast<long>(std::nearbyint(split * static_cast<double>(n)));
        // Rounding may hand every row to training: 0.8 of 2 rows is 1.6 and rounds to 2. The clamp
        // brings it back to 1, so both parts hold at least one row. Its bounds are valid because n
        // is at least 2 in this branch.
        n_train = std::clamp(n_train, 1L, n - 1);
    }
    // These build the slices [:n_train] and [n_train:]. Validation is thus the last rows in their
    // given order, not a random pick. PySlice_New returns a new reference, which reinterpret_steal
    // takes over without raising the count again.
    py::object head_part = py::reinterpret_steal<py::object>(PySlice_New(nullptr, py::int_(n_train).ptr(), nullptr));
    py::object tail_part = py::reinterpret_steal<py::object>(PySlice_New(py::int_(n_train).ptr(), nullptr, nullptr));
    py::object Xtr = Xa[head_part], Ytr = Ya[head_part], Xval = Xa[tail_part], Yval = Ya[tail_part];
    const long n_val = n - n_train;
    if (n_val == 0) {
        print_line("[⚠️] fit_stm: no validation samples remain after split — skipping validation loss reporting this run");
    }
    // The shuffled indices cover the training part alone, so shuffling cannot move a validation
    // row into training.
    py::object idx = np.attr("arange")(n_train);
    double val_loss = 0.0;

    // A logistic result stays within 0 and 1, so what blocks training in practice is a NaN from
    // the encoder or fewer than two rows. With a NaN and enough rows, calibration further down
    // still runs on the current weights.
    const bool blocked = cmr < 0.0 || cmr > 1.0 || std::isnan(cmr) || std::isinf(cmr) || n < 2;
    if (blocked) {
        print_line("[⚠️] fit_stm: training not allowed — CMR=" + fmt(cmr, ".4f") + ", n_samples=" + std::to_string(n) +
                   " — skipping training loop, proceeding to calibration if possible");
    } else {
        py::object shuffle = np_rand_mod().attr("shuffle");
        py::object train_step = method_of(model, "train_step");
        // Validation loss carries the same (1 - CMR) weight as the training loss, so the two
        // figures of one report line are comparable.
        const double weight = 1.0 - cmr;
        for (long epoch = 1; epoch <= n_epochs; ++epoch) {
            // The shuffle works in place on the order left by the previous epoch. The typed view
            // must be made after it, because converting from another integer type makes a copy
            // that would not see a later shuffle.
            shuffle(idx);
            double epoch_loss = 0.0;
            py::array_t<long long, py::array::c_style | py::array::forcecast> order(idx);
            for (py::ssize_t k = 0; k < order.size(); ++k) {
                py::object j = py::int_(order.data()[k]);
                // Weights change after each sample, so a later sample of the same epoch meets the
                // updated network. The loss returned belongs to the weights that sample started
                // with.
                py::tuple r = unpack(train_step(Xtr[j], Ytr[j], py::arg("lr") = lr, py::arg("CMR") = cmr), 2);
                epoch_loss += as_double(r[0]);
            }
            // The divisor is slightly above the sample count: a summed loss of 8 over 4 samples
            // prints as 1.9995, not 2.
            epoch_loss /= static_cast<double>(n_train) + 0.001;
            const bool last = epoch == n_epochs;
            // With print_every 10 and 25 epochs, reports come at 1, 10, 20 and 25. The last epoch
            // is included so that the final loss printed after the loop belongs to the finished
            // weights.
            if (epoch % every == 0 || epoch == 1 || last) {
                val_loss = 0.0;
                for (long j = 0; j < n_val; ++j) {
                    std::vector<double> lp = last_row(det_predictions(model, Xval[py::int_(j)]));
                    darr lt = target_of(Yval[py::int_(j)]);
                    // Outputs and targets are compared over their common length and the surplus is
                    // ignored. With no common component the sample counts as NaN, which then shows
                    // in the reported loss, the same rule last_step_loss follows in training.
                    const long m = std::min(static_cast<long>(lp.size()), static_cast<long>(lt.size()));
                    double sq = 0.0;
                    for (long k = 0; k < m; ++k) {
                        const double d = lp[k] - lt.data()[k];
                        sq += d * d;
                    }
                    val_loss += weight * (m > 0 ? sq / static_cast<double>(m) : std::nan(""));
                }
                // The blocked case has ruled out n below 2 and the clamp kept one row back, so
                // n_val is at least 1 here.
                val_loss /= static_cast<double>(n_val);
                print_line("[=] Epoch " + pyformat(py::int_(epoch), ">4") + "/" + std::to_string(n_epochs) +
                           "  [=] train_loss=" + fmt(epoch_loss, ".6f") + "  val_loss=" + fmt(val_loss, ".6f"));
            }
        }
        print_line("[=] Training complete!");
        print_line("[=] Final val loss: " + fmt(val_loss, ".6f"));
    }

    print_line("===== CALIBRATION METHOD =====");
    if (n_val > 0) {
        // Calibration comes after the loop so that the spread describes the weights the fit leaves
        // behind, measured on rows it did not train on.
        method_of(self, "calibrate_residual")(Xval, Yval);
    } else {
        print_line("[⚠️] Skipping calibration — no validation samples available");
    }
    return py::none();
}
}  // namespace

// Tries 10, 20, 30 and so on below max_n and returns the first count whose mean spread differs
// from the previous one by less than the tolerance. Convergence needs two measurements, so the
// smallest count it can find is 20. The limit itself is not tried: with max_n 30 only 10 and 20
// run. Without convergence max_n is returned as the caller gave it.
py::object engine_optimal_samples(py::object self, py::object engine, py::object x_seq, py::object tolerance,
                                  py::object max_n) {
    const double tol = float_arg(tolerance, "tolerance");
    const long limit = index_arg(max_n, "max_n");
    py::handle np = np_mod();
    bool has_prev = false;
    double prev = 0.0;
    for (long n = 10; n < limit; n += 10) {
        py::object samples = mc_samples(engine, x_seq, n);
        // The deviation is taken across the first axis of the samples and then averaged over the
        // remaining positions, giving one number to compare between counts.
        const double cur = as_double(np.attr("std")(samples, py::arg("axis") = 0).attr("mean")());
        if (has_prev) {
            const double delta = std::fabs(cur - prev);
            print_line("  n=" + pyformat(py::int_(n), ">4") + "  std=" + fmt(cur, ".5f") + "  delta=" + fmt(delta, ".5f"));
            // A NaN difference fails this comparison, so the search goes on instead of reporting
            // convergence.
            if (delta < tol) {
                print_line("  → Converged at n=" + std::to_string(n));
                return py::int_(n);
            }
        }
        prev = cur;
        has_prev = true;
    }
    return max_n;
}

// Maps labels to (low, high) ranges by one of three routes: two narrow ranges when there are at
// most two distinct values, a base bin plus levels when one value holds more than half the data,
// and percentile bins otherwise.
py::dict engine_derive_bins(py::object self, py::object y_values, py::object n_bins, py::object labels,
                            py::object value_range) {
    py::handle np = np_mod();
    py::object y = np.attr("ravel")(to_darr(y_values, "y_values"));
    darr U = to_darr(np.attr("unique")(y));
    if (U.size() == 0) throw py::index_error("y_values is empty: no bins can be derived");
    const long nb = index_arg(n_bins, "n_bins");
    py::dict out;
    // A label list from the caller replaces the defaults entirely. It is indexed per bin, so a
    // list shorter than the bins needed raises from Python's indexing.
    auto label = [&](py::handle fallback_list, long k) -> py::object {
        py::object src = labels.is_none() ? py::reinterpret_borrow<py::object>(fallback_list) : labels;
        return src[py::int_(k)];
    };
    if (U.size() <= 2) {
        py::list defaults;
        defaults.append("Negative");
        defaults.append("Positive");
        // The distinct values are sorted, so the first is the lower one. With a single distinct
        // value u0 and u1 coincide and both labels get the same range.
        const double u0 = U.data()[0], u1 = U.data()[U.size() - 1];
        out[label(defaults, 0)] = pair_of(u0 - 1e-6, u0 + 1e-6);
        out[label(defaults, 1)] = pair_of(u1 - 1e-6, u1 + 1e-6);
        return out;
    }
    const double D = as_double(np.attr("percentile")(y, 50));
    // A value that fills more than half the data must also be its median, so counting matches with
    // the median is enough to detect it. For 0, 0, 0, 1, 2 the median is 0 and the share 0.6.
    const double F = as_double(np.attr("mean")(np.attr("equal")(y, D)));
    const double ymin = as_double(np.attr("percentile")(y, 0));
    // A given range supplies the top edge directly. Otherwise the edge is raised by a tenth of the
    // span, and by at least 0.001: data from 0 to 10 ends at 11.
    auto top_edge = [&](double bmax) {
        if (!value_range.is_none()) return as_double(value_range[py::int_(1)]);
        return bmax + std::max((bmax - ymin) * 0.1, 1e-3);
    };
    struct Bin {
        py::object key;
        double lo, hi;
    };
    std::vector<Bin> bins;
    if (F > 0.5) {
        // The dominant value is removed so the percentiles divide the rest. For 0, 0, 0, 0, 1, 2,
        // 3 and three bins the edges are 1, 2, 3, giving Base up to 1, Level_1 from 1 to 2 and
        // Level_2 from 2 to 3.3. Three or more distinct values were established above, so
        // something remains.
        py::object nd = y[np.attr("not_equal")(y, D)];
        std::vector<double> b = np_percentiles(nd, np.attr("linspace")(0, 100, nb));
        if (b.empty()) throw py::index_error("n_bins must be at least 1 when one value dominates");
        py::list defaults;
        defaults.append("Base");
        for (long k = 1; k < nb; ++k) defaults.append("Level_" + std::to_string(k));
        // A label list the caller gives names the base bin too; the base bin and the top edge
        // reach the dominant value wherever it lies.
        double base_lo = py::bool_(value_range) ? as_double(value_range[py::int_(0)]) : -1e-6;
        base_lo = std::min(base_lo, D);
        bins.push_back({label(defaults, 0), base_lo, b[0]});
        // The nb edges make nb - 1 level bins after the base bin. With nb equal to 1 the loop does
        // not run and the base bin stands alone.
        for (long i = 0; i + 1 < nb; ++i) {
            const double hi = (i == nb - 2) ? top_edge(std::max(b[nb - 1], D)) : b[i + 1];
            bins.push_back({label(defaults, i + 1), b[i], hi});
        }
        // A dominant value above the others, or above a given range, would otherwise lie past the
        // last edge.
        bins.back().hi = std::max(bins.back().hi, D);
    } else {
        // Here nb bins need nb + 1 edges, and neighbours share one. Evenly spread data from 0 to
        // 100 with four bins gives edges 0, 25, 50, 75 and 100, with the last raised to 110.
        // Repeated values can make two edges equal and a bin of zero width.
        std::vector<double> b = np_percentiles(y, np.attr("linspace")(0, 100, nb + 1));
        py::list defaults;
        for (long k = 1; k <= nb; ++k) defaults.append("Level_" + std::to_string(k));
        for (long i = 0; i < nb; ++i) {
            const double hi = (i == nb - 1) ? top_edge(b[nb]) : b[i + 1];
            bins.push_back({label(defaults, i), b[i], hi});
        }
    }
    // Entries go in from the lowest bin up. If the caller's labels repeat, the later bin replaces
    // the earlier range under that key.
    for (auto &bin : bins) out[bin.key] = pair_of(bin.lo, bin.hi);
    return out;
}

// Counts parameters from the arrays themselves, so the figures match the weights in use. With
// input 3, hidden 8 and one output, the cell holds 32 by 11 weights plus 32 biases, 384 in all;
// the output layer adds 8 + 1, for a total of 393.
py::object engine_summary(py::object self, py::object model) {
    py::handle np = np_mod();
    py::object cell = model.attr("cell");
    py::object in_size = cell.attr("input_size"), hid_size = cell.attr("hidden_size");
    py::object Wy = model.attr("Wy");
    py::object out_size = Wy.attr("shape")[py::int_(0)];
    const long lstm_params = index_arg(np.attr("size")(cell.attr("W"))) + index_arg(np.attr("size")(cell.attr("b")));
    const long linear_params = index_arg(np.attr("size")(Wy)) + index_arg(np.attr("size")(model.attr("by")));
    const long total = lstm_params + linear_params;
    const std::string rule = "─────────────────────────────────────────";
    print_line("\n┌" + rule + "┐");
    print_line("  │          LSTM Architecture Summary      │");
    print_line("  ├" + rule + "┤");
    print_line(" │  Input  size   : " + pyformat(in_size, "<24") + "                │");
    print_line(" │  Hidden size   : " + pyformat(hid_size, "<24") + "                │");
    print_line(" │  Output size   : " + pyformat(out_size, "<24") + "                │");
    print_line(" │  LSTM   params : " + pyformat(py::int_(lstm_params), "<24,") + "        │");
    print_line(" │  Linear params : " + pyformat(py::int_(linear_params), "<24,") + "       │");
    print_line(" │  Total  params : " + pyformat(py::int_(total), "<24,") + "           │");
    print_line("  └" + rule + "┘");
    return py::none();
}

}  // namespace cim::lstm
