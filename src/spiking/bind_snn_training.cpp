// Building, splitting, pre-training, training and prediction drivers of spiking networks.
// The drivers reach the encoder, the network and its layers through their Python methods,
// so stand-ins and subclasses take part; every random draw comes from the generator that
// seeding returns (or the one the encoder or network holds).
#include <cmath>
#include <string>

#include "core/checks.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "spiking/snn_diagnostics.hpp"
#include "spiking/snn_objects.hpp"

namespace cim::snn {
namespace {

using py::detail::value_and_holder;

py::object np() { return numpy(); }
// A Python None for either end becomes a null pointer, which PySlice_New reads as an open end, so
// slice_of(none, 5) is [:5] and slice_of(none, none) is [:]. The step is left unset throughout.
py::object slice_of(py::handle start, py::handle stop) {
    // PySlice_New hands back a new reference, so it is stolen rather than borrowed; borrowing
    // would leak one slice per call.
    py::object s = py::reinterpret_steal<py::object>(
        PySlice_New(start.is_none() ? nullptr : start.ptr(), stop.is_none() ? nullptr : stop.ptr(), nullptr));
    if (!s) throw py::error_already_set();
    return s;
}
std::string fmt(py::handle v, const char *pattern) { return pyformat(v, pattern); }
// Boxes the C++ double as a Python float so both overloads share the same format patterns; ",.1f"
// turns 1234.56 into "1,234.6".
std::string fmt(double v, const char *pattern) { return pyformat(py::float_(v), pattern); }

// ---- assembly ------------------------------------------------------------------------------

py::tuple build_snn_network(py::object n_in, py::object n_hidden, py::object n_classes, py::object rng,
                            py::object decay, py::object threshold, py::object input_noise_std, py::object reduction,
                            py::object p) {
    // The three layers and the network are all given the same rng object. Keep the construction
    // order: whatever a constructor draws shifts the numbers the later ones receive, and so the
    // result for a given seed.
    py::object layer1 = pkg_attr("LIFDenseLayer")(n_in, n_hidden, py::arg("decay") = decay,
                                                 py::arg("threshold") = threshold, py::arg("rng") = rng);
    py::object drop1 = pkg_attr("SpikeDropout")(py::arg("p") = p, py::arg("rng") = rng);
    // The hidden width n_hidden is both the output size of layer1 and the input size of the
    // readout, so the two must change together.
    py::object readout = pkg_attr("ReadoutLayer")(n_hidden, n_classes, py::arg("decay") = decay, py::arg("rng") = rng);
    py::list layers;
    layers.append(layer1);
    layers.append(drop1);
    layers.append(readout);
    py::object net = pkg_attr("SNNNetwork")(layers, py::arg("readout_reduction") = reduction,
                                            py::arg("input_noise_std") = input_noise_std, py::arg("rng") = rng);
    // layer1 is returned next to the network that contains it, so a caller can pre-train it or
    // read its threshold without searching the layer list. It is the same object, not a second
    // layer.
    return py::make_tuple(net, layer1);
}

// ---- split and minibatches -------------------------------------------------------------------

// A named refusal for an argument that must be a number (the arithmetic would only say
// "unsupported operand type(s)").
void number_arg(py::handle v, const char *name) {
    // Python's bool is a subclass of int and passes PyNumber_Check, so it is refused separately;
    // otherwise True would be used as 1.
    if (!PyNumber_Check(v.ptr()) || PyBool_Check(v.ptr()))
        throw py::type_error(std::string(name) + " must be a number, got " +
                             pystr(py::type::handle_of(v).attr("__name__")));
}

// Picks the test fraction that would give the smallest class about min_val_per_class test samples,
// then clips it to [min_frac, max_frac]. With the defaults 5, 0.1 and 0.3, a smallest class of 20
// gives 5/20 = 0.25, one of 10 gives 0.5 clipped to 0.3, and one of 200 gives 0.025 raised to 0.1.
py::object dynamic_test_size(py::object y, py::object min_val_per_class, py::object min_frac, py::object max_frac) {
    number_arg(min_val_per_class, "min_val_per_class");
    number_arg(min_frac, "min_frac");
    number_arg(max_frac, "max_frac");
    py::tuple u = np().attr("unique")(y, py::arg("return_counts") = true);
    // The minimum is over classes present in y; a class that never occurs has no count here. An
    // empty y has no minimum, and NumPy raises.
    py::object smallest = u[1].attr("min")();
    // Goes through Python's true division, so two integers still give a fraction and the operand
    // types apply their own rules. A null result means a Python error is already set, which the
    // next line passes on.
    py::object needed = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(min_val_per_class.ptr(), smallest.ptr()));
    if (!needed) throw py::error_already_set();
    return py::float_(as_double(np().attr("clip")(needed, min_frac, max_frac)));
}

// Turns a failed split into a raised Warning object that carries the text of the original error.
// It is thrown as an exception, not issued through the warnings module, so a caller has to catch
// Warning; catching ValueError does not match it.
[[noreturn]] void raise_split_warning(const py::error_already_set &e) {
    const std::string msg = "[⚠️] train_test_split failed even without stratify: " + pystr(e.value()) +
                            " — The model cant learn with very Few Y Signals inside the sample,Cannot proceed with "
                            "Training and prediction and make sure to have Y samples with proper shapes!";
    PyErr_SetString(PyExc_Warning, msg.c_str());
    throw py::error_already_set();
}

// Aligns X and y, chooses a test fraction from the class counts, then splits twice: first into
// rest and test, then the rest into train and validation. The result order is X_train, X_test,
// y_train, y_test, X_val, y_val, and the drivers below read it by position.
py::tuple prepare_split(py::object X_in, py::object y_in, py::object min_val_per_class, py::object min_frac,
                        py::object max_frac, py::object random_state) {
    py::object asarray = np().attr("asarray");
    py::array X = asarray(X_in), y = asarray(y_in);
    // A flat X is taken as one feature per sample, so later code can rely on a second axis when it
    // reads the input width from shape[1].
    if (X.ndim() == 1) X = X.attr("reshape")(-1, 1);
    // A single-column y is flattened to a plain label vector, the form in which it is counted per
    // class and passed as the stratify argument.
    if (y.ndim() > 1 && y.shape(1) == 1) y = y.attr("ravel")();
    // A zero-dimensional array has no first axis to ask for, so it counts as zero samples.
    const py::ssize_t nx = X.ndim() ? X.shape(0) : 0, ny = y.ndim() ? y.shape(0) : 0;
    if (nx != ny) {
        print_line("[⚠️] X/y sample count mismatch: X=" + std::to_string(nx) + ", y=" + std::to_string(ny) +
                   " — aligning to shorter length. This likely indicates an upstream bug where X and y became "
                   "desynchronized; investigate the caller.");
        // Both arrays keep their leading m rows, so row i of X still goes with row i of y. With
        // 100 rows of X and 97 labels, the last 3 rows of X are dropped.
        const py::ssize_t m = std::min(nx, ny);
        X = X[slice_of(py::none(), py::int_(m))];
        y = y[slice_of(py::none(), py::int_(m))];
    }
    const py::ssize_t n = X.shape(0);
    if (n < 4) {
        print_line("[⚠️] Only " + std::to_string(n) +
                   " samples — too few for a train/val split, returning all data as training set, no validation");
        // Builds a zero-row array that keeps the trailing dimensions, so an X of shape (3, 8)
        // gives (0, 8). Code that reads shape[1] of an empty part still finds the feature width.
        auto empty_like_rows = [&](const py::array &a) {
            py::list shape;
            shape.append(0);
            for (py::ssize_t d = 1; d < a.ndim(); ++d) shape.append(a.shape(d));
            return np().attr("empty")(py::tuple(shape), py::arg("dtype") = "float64");
        };
        // Same six positions as the normal return, with the test and validation parts empty, so
        // callers can unpack either result in the same way.
        return py::make_tuple(X, empty_like_rows(X), y, empty_like_rows(y), empty_like_rows(X), empty_like_rows(y));
    }
    py::object bed = dynamic_test_size(y, min_val_per_class, min_frac, max_frac);
    py::tuple u = np().attr("unique")(y, py::arg("return_counts") = true);
    darr counts = f64(u[1]);
    // Stratifying needs at least two classes with at least two samples each, since scikit-learn
    // refuses a class with a single member. Counts of 40, 30 and 1 turn it off with small = 1; a
    // single class turns it off with small = 0.
    bool stratify = counts.size() >= 2;
    std::int64_t small = 0;
    for (py::ssize_t i = 0; i < counts.size(); ++i)
        if (counts.data()[i] < 2) {
            stratify = false;
            ++small;
        }
    if (!stratify) {
        print_line("[⚠️] Cannot stratify: class(es) with length: " + std::to_string(small) +
                   " have fewer than 2 samples — falling back to non-stratified split");
    }
    // Imported at call time, so scikit-learn is needed only when a split is really made; the path
    // for fewer than four samples returns before this.
    py::object tts = py::module_::import("sklearn.model_selection").attr("train_test_split");
    py::list first, second;
    try {
        // train_test_split returns the train and test parts of X, then those of y, so first holds
        // X_rest, X_test, y_rest, y_test.
        first = tts(X, y, py::arg("test_size") = bed, py::arg("stratify") = stratify ? py::object(y) : py::object(py::none()),
                    py::arg("random_state") = random_state);
        // The validation share is taken from what the first split left, not from the whole. For
        // 100 samples with bed = 0.25 and min_frac = 0.1, the test part gets 25, validation gets
        // 0.35 of the remaining 75, rounded up to 27, and 48 are left for training.
        py::object val_size = bed + min_frac;
        // This second split is not stratified and uses the fixed seed 42, so random_state steers
        // only the first split directly.
        second = tts(first[0], first[2], py::arg("test_size") = val_size, py::arg("stratify") = py::none(),
                     py::arg("random_state") = 42);
    } catch (py::error_already_set &e) {
        // Only a ValueError from either split is rewritten; other Python exceptions travel on
        // unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        raise_split_warning(e);
    }
    // second is ordered X_train, X_val, y_train, y_val, which is why its indices 0, 2, 1, 3 are
    // interleaved with the test parts first[1] and first[3].
    return py::make_tuple(second[0], first[1], second[2], first[3], second[1], second[3]);
}

// The lazy minibatch iterator: nothing is drawn or copied until the first batch is asked for.
struct Minibatches {
    // References to the caller's arguments. X and y are replaced by their array form on the first
    // request, and batch_size and shuffle are not interpreted before then either.
    py::object X, y, batch_size, rng, shuffle;
    // Row order for this pass, a permutation of 0 to n-1 when shuffling. X and y are both indexed
    // through it, which keeps samples and targets paired.
    py::object idx;
    // start is the offset into idx of the next batch and grows by step on each call; it may end
    // beyond n.
    std::int64_t n = 0, step = 0, start = 0;
    bool started = false;
};

// The first call sets up the row order and later calls only advance start. With n = 70 and a batch
// size of 32, the slices are 0:32, 32:64 and 64:96, so the last batch holds 6 rows, and the fourth
// call ends the iteration.
py::tuple minibatch_next(Minibatches &m) {
    if (!m.started) {
        m.started = true;
        m.X = np().attr("asarray")(m.X);
        m.y = np().attr("asarray")(m.y);
        m.n = static_cast<std::int64_t>(py::len(m.X));
        m.idx = np().attr("arange")(m.n);
        // The shuffle draws from the caller's generator at the first request, not when the
        // iterator is created. Whatever else draws from that generator in between changes the
        // order of the rows.
        if (truthy(m.shuffle)) m.rng.attr("shuffle")(m.idx);
        m.step = as_index(m.batch_size);
        if (m.step == 0) throw py::value_error("range() arg 3 must not be zero");
    }
    // Follows Python's range(0, n, step): a negative step gives no batches, and an empty X ends at
    // once.
    if ((m.step > 0 && m.start >= m.n) || m.step < 0) throw py::stop_iteration();
    // The slice may reach past n; slicing shortens it, which is how the last, smaller batch comes
    // about.
    py::object sel = m.idx[slice_of(py::int_(m.start), py::int_(m.start + m.step))];
    m.start += m.step;
    // Indexing with an integer array copies the chosen rows, so changing a batch does not touch
    // the source arrays.
    return py::make_tuple(m.X[sel], m.y[sel]);
}

// ---- STDP pre-training ---------------------------------------------------------------------

py::object stdp_pretrain(py::object layer, py::object encoder, py::object X_unlabeled, py::object rng,
                         py::object n_steps, py::object batch_size, py::object a_plus, py::object a_minus,
                         py::object tau_pre, py::object tau_post) {
    // Checked before the weights are replaced, so rejected samples leave the layer as it was.
    require_finite(X_unlabeled, "X_unlabeled", kTrainsOnFinite);
    py::object W = layer.attr("W");
    // Starting weights lie in [0, 0.4), inside the 0 to 1 bounds that the learner is given below.
    py::object fresh = rng.attr("uniform")(0.0, 0.4, py::arg("size") = W.attr("shape"));
    // Assigns through the slice [:] to write into the existing weight array instead of binding a
    // new one, so other holders of that array see the new values. Weights the layer had before are
    // lost, including those of a network passed in already trained.
    W[slice_of(py::none(), py::none())] = fresh;
    py::object learner = pkg_attr("STDPLearner")(layer.attr("in_features"), layer.attr("out_features"),
                                                 py::arg("a_plus") = a_plus, py::arg("a_minus") = a_minus,
                                                 py::arg("tau_pre") = tau_pre, py::arg("tau_post") = tau_post,
                                                 py::arg("w_min") = 0.0, py::arg("w_max") = 1.0);
    py::object X = np().attr("asarray")(X_unlabeled);
    const py::ssize_t n = py::len(X);
    const std::int64_t steps = as_index(n_steps);
    py::object apply = learner.attr("apply");
    for (std::int64_t s = 0; s < steps; ++s) {
        // Row numbers are drawn with replacement from 0 to n-1, so a batch can hold the same
        // sample twice and a set smaller than batch_size still works.
        py::object idx = rng.attr("integers")(0, n, py::arg("size") = batch_size);
        py::object spikes = encoder.attr("encode")(X[idx]);
        py::object out = layer.attr("forward")(spikes);
        // The return value is dropped, so learning depends on apply changing the weight array in
        // place. It needs the input spikes and the output of the same forward pass, hence the
        // order encode, forward, apply.
        apply(layer.attr("W"), spikes, out);
    }
    // The same layer object that came in, returned for convenience; callers may ignore it, as the
    // training driver does.
    return layer;
}

// ---- initialisation ---------------------------------------------------------------------------

py::tuple initialize_snn_network(py::object X, py::object y, py::object label_map, py::object n_hidden,
                                 py::object n_in, py::object n_classes, py::object seed, py::object random_state) {
    // Works inside guarded, so a failure is printed and comes back as three None values instead of
    // an exception. Callers have to test the result before using it.
    py::tuple result;
    py::object err;
    const bool ok = guarded(
        [&] {
            py::object utility = pkg_attr("SNNUtility")();
            py::object rng = utility.attr("seed_everything")(seed);
            py::object ni = n_in, nc = n_classes;
            // If either size is missing, both are derived from the data and a size that was given
            // is replaced. Only this path needs X, y and a label_map that has a length.
            if (ni.is_none() || nc.is_none()) {
                py::tuple parts = prepare_split(X, y, py::int_(5), py::float_(0.1), py::float_(0.3), random_state);
                py::object X_train = parts[0], y_train = parts[2];
                ni = py::tuple(X_train.attr("shape"))[1];
                // Labels are taken as numbers starting at 0, so the highest one plus one is the
                // smallest output width that can hold them. A training part with highest label 2
                // and a label map of 4 entries gives max(3, 4) = 4, which leaves room for a class
                // missing from the training part.
                py::object from_labels = py::int_(y_train.attr("max")() + py::int_(1));
                py::object from_map = py::int_(py::len(label_map));
                nc = py_greater(from_labels, from_map) ? from_labels : from_map;
            }
            // These settings are the same as those the training driver uses when it builds a
            // network itself; change both places together.
            py::tuple pair = build_snn_network(ni, n_hidden, nc, rng, py::float_(0.95), py::float_(0.1),
                                               py::float_(0.0), py::str("mean"), py::float_(0.2));
            print_line("[>] Initialized SNN Network with hidden dim: " + pystr(n_hidden));
            result = py::make_tuple(pair[0], pair[1], utility);
        },
        err);
    if (!ok) {
        print_line("[>] Error initializing SNN Network and hidden layer: " + pystr(err));
        return py::make_tuple(py::none(), py::none(), py::none());
    }
    return result;
}

// ---- training driver -----------------------------------------------------------------------------

// Every hidden spiking layer has run forward (the report needs their spike histories).
bool hidden_ran(py::handle net) {
    // A network without such layers also counts as having run, since there is no history to wait
    // for.
    for (py::handle layer : net.attr("layers"))
        if (py::isinstance(layer, lif_type()) && layer.attr("_cache").is_none()) return false;
    return true;
}

// Prepares the data by task, builds or reuses the network, optionally pre-trains the hidden layer,
// then trains, adjusts and evaluates once per epoch and ends with a health report. It returns the
// encoder, the network, the report and the warnings; prediction needs both the encoder and the
// network.
py::tuple train_snn_network(py::object X, py::object y, py::object net, py::object hidden_layer, py::object utility,
                            py::object task, py::object label_map, py::object epochs, py::object batch_size,
                            py::object n_steps, py::object n_hidden, py::object lr, py::object seed,
                            py::object pretrain_steps, py::object unsupervised_stdp, py::object random_state) {
    require_finite(X, "X", kTrainsOnFinite);
    require_finite(y, "y", kTrainsOnFinite);
    py::object numpy_mod = np();
    // Any task other than the exact string "regression" takes the classification path.
    const bool reg = task.equal(py::str("regression"));
    if (utility.is_none()) utility = pkg_attr("SNNUtility")();
    // Seeding comes before the split, the network and the encoder are made, and this one generator
    // is handed to the network, the encoder, pre-training and the minibatches. Moving a draw
    // changes the later ones.
    py::object rng = utility.attr("seed_everything")(seed);
    py::object X_train, X_test, y_train, y_test, y_train_net, loss_fn, n_classes;
    py::object lo, span, y_mu, y_sd;
    if (reg) {
        py::array Xa = numpy_mod.attr("asarray")(X, py::arg("dtype") = numpy_mod.attr("float64"));
        py::array ya = numpy_mod.attr("asarray")(y, py::arg("dtype") = numpy_mod.attr("float64"));
        if (Xa.ndim() > 2) Xa = Xa.attr("reshape")(py::len(Xa), -1);
        // One-dimensional samples are one feature each.
        if (Xa.ndim() == 1) Xa = Xa.attr("reshape")(-1, 1);
        if (ya.ndim() == 1) ya = ya.attr("reshape")(-1, 1);
        if (py::len(Xa) != py::len(ya)) {
            throw py::value_error("X has " + std::to_string(py::len(Xa)) + " samples but y has " +
                                  std::to_string(py::len(ya)));
        }
        const std::int64_t n = static_cast<std::int64_t>(py::len(Xa));
        // Rows are cut in their given order, without shuffling: the first 70% train and those from
        // 85% on test. With n = 10, a = 7 and b = 8, so rows 0 to 6 train, rows 8 and 9 test, and
        // row 7 is in neither part.
        const std::int64_t a = static_cast<std::int64_t>(0.7 * static_cast<double>(n));
        const std::int64_t b = static_cast<std::int64_t>(0.85 * static_cast<double>(n));
        X_train = Xa[slice_of(py::none(), py::int_(a))];
        X_test = Xa[slice_of(py::int_(b), py::none())];
        y_train = ya[slice_of(py::none(), py::int_(a))];
        y_test = ya[slice_of(py::int_(b), py::none())];
        // Minimum, range, mean and deviation come from the training rows alone, so nothing about
        // the test rows leaks into the scaling.
        lo = X_train.attr("min")(py::arg("axis") = 0);
        py::object hi = X_train.attr("max")(py::arg("axis") = 0);
        py::object width = hi - lo;
        // A column that is constant in training has a width near 0; dividing by 1 instead maps it
        // to 0 and avoids a division by zero.
        span = numpy_mod.attr("where")(width.attr("__lt__")(1e-9), 1.0, width);
        // Clipping matters for rows outside the training range: with lo = 10 and span = 20, a
        // value of 40 would scale to 1.5 and is held at 1. The scaled input therefore stays
        // between 0 and 1 before it reaches the rate encoder.
        auto scale_x = [&](py::object A) { return numpy_mod.attr("clip")((A - lo) / span, 0.0, 1.0); };
        X_train = scale_x(X_train);
        X_test = scale_x(X_test);
        y_mu = y_train.attr("mean")(py::arg("axis") = 0);
        // The small term keeps the division below defined when a target column is constant.
        y_sd = y_train.attr("std")(py::arg("axis") = 0) + py::float_(1e-9);
        // The network learns standardised targets, while y_train and y_test stay in their original
        // units for the metrics.
        y_train_net = (y_train - y_mu) / y_sd;
        // In regression this is the number of target columns, which sets the readout width of a
        // newly built network.
        n_classes = py::int_(ya.shape(1));
        loss_fn = pkg_attr("mse_loss");
    } else {
        py::tuple parts = prepare_split(X, y, py::int_(5), py::float_(0.1), py::float_(0.3), random_state);
        X_train = parts[0];
        X_test = parts[1];
        y_train = parts[2];
        y_test = parts[3];
        // Same rule as in initialize_snn_network, so a network made there from the same split and
        // label map has a matching width. label_map must have a length here, even when a ready
        // network is passed in.
        py::object from_labels = py::int_(y_train.attr("max")() + py::int_(1));
        py::object from_map = py::int_(py::len(label_map));
        n_classes = py_greater(from_map, from_labels) ? from_map : from_labels;
        y_train_net = y_train;
        loss_fn = pkg_attr("softmax_cross_entropy");
    }
    py::object n_in = py::tuple(X_train.attr("shape"))[1];
    // Either one missing rebuilds both, so a network passed without its hidden layer is not used.
    // A hidden_layer that is passed in should be the one inside net, because pre-training and the
    // printed threshold go through it.
    if (net.is_none() || hidden_layer.is_none()) {
        py::tuple pair = build_snn_network(n_in, n_hidden, n_classes, rng, py::float_(0.95), py::float_(0.1),
                                           py::float_(0.0), py::str("mean"), py::float_(0.2));
        net = pair[0];
        hidden_layer = pair[1];
    }
    if (reg) {
        py::dict sc;
        sc["lo"] = lo;
        sc["span"] = span;
        sc["y_mu"] = y_mu;
        sc["y_sd"] = y_sd;
        // The scaling travels with the network as an attribute, and snn_predict_regression reads
        // it to scale inputs and to bring outputs back to target units. The key names must match
        // there.
        py::setattr(net, "regression_scalers", sc);
    }
    py::object encoder = pkg_attr("PoissonEncoder")(py::arg("n_steps") = n_steps, py::arg("max_rate") = 1.0,
                                                    py::arg("rng") = rng);
    py::object optimizer = pkg_attr("Adam")(py::arg("lr") = lr, py::arg("weight_decay") = 1e-05);
    py::object homeostasis =
        pkg_attr("ThresholdHomeostasis")(py::arg("target_rate") = 0.15, py::arg("adjust_rate") = 0.05);
    if (truthy(unsupervised_stdp)) {
        stdp_pretrain(hidden_layer, encoder, X_train, rng, pretrain_steps, batch_size, py::float_(0.01),
                      py::float_(0.011), py::float_(15.0), py::float_(15.0));
        // Reads the spike history that the last pre-training forward pass left in the layer, so
        // these rates describe one minibatch, not the whole training set.
        py::object h = hidden_layer.attr("_cache")[py::str("spike_hist")];
        print_line("[=] After STDP pretraining: hidden layer mean firing rate = " + fmt(h.attr("mean")(), ".3f"));
        // Averaging over the first two axes leaves one firing rate per neuron; a neuron below 1e-4
        // is counted as dead.
        py::object per = numpy_mod.attr("mean")(h, py::arg("axis") = py::make_tuple(0, 1));
        py::object dead = per.attr("__lt__")(1e-4).attr("sum")();
        print_line("[=] Dead neurons: " + pystr(dead) + " / " + std::to_string(py::len(per)));
        print_line("[=] Neuron firing rates - min: " + pystr(per.attr("min")()) + " max: " + pystr(per.attr("max")()) +
                   " std: " + pystr(per.attr("std")()));
    }
    const std::int64_t n_epochs = as_index(epochs);
    py::object mean = numpy_mod.attr("mean");
    for (std::int64_t epoch = 1; epoch <= n_epochs; ++epoch) {
        net.attr("train")();
        py::list losses;
        // A new iterator each epoch gives a new shuffle. It is looked up through the package and
        // wrapped in iter, so a Python replacement may return any iterable of (X, y) pairs.
        py::object batches = cim::builtins_module().attr("iter")(pkg_attr("iterate_minibatches")(X_train, y_train_net, batch_size, rng));
        for (py::handle batch : batches) {
            py::tuple xy = unpack(batch, 2);
            // Each batch is encoded afresh, so a sample seen again in a later epoch gets newly
            // drawn spikes.
            py::object spikes = encoder.attr("encode")(xy[0]);
            py::tuple r = unpack(net.attr("train_step")(spikes, xy[1], optimizer, py::arg("loss_fn") = loss_fn,
                                                        py::arg("max_grad_norm") = 5.0),
                                 2);
            losses.append(r[0]);
        }
        // Runs once per epoch, after the weight updates and before the evaluation, so the metrics
        // and the threshold printed below belong to the adjusted layers.
        homeostasis.attr("step")(net.attr("layers"));
        // Evaluation mode covers both predictions below; the train call at the top of the loop
        // switches back for the next epoch.
        net.attr("eval")();
        // unpack expects two results: the first is used for class accuracy, the second is the raw
        // readout output that regression needs.
        py::tuple te = unpack(net.attr("predict")(encoder.attr("encode")(X_test), py::arg("task") = task), 2);
        py::tuple tr = unpack(net.attr("predict")(encoder.attr("encode")(X_train), py::arg("task") = task), 2);
        const std::string head = "[=] Epoch " + fmt(py::int_(epoch), "2d") + " || train_loss=" + fmt(mean(losses), ".4f");
        const std::string thresh = fmt(hidden_layer.attr("threshold"), ".3f");
        if (reg) {
            // Target j is read from readout column j of the full readout output.
            const py::ssize_t k = py::tuple(y_train.attr("shape"))[1].cast<py::ssize_t>();
            auto mapped = [&](py::object out, py::object Xp) {
                // Flattens the output to one row per sample, keeps the first k columns and undoes
                // the standardisation. The cut matters for a supplied network whose readout is
                // wider than the targets. With y_sd = 4 and y_mu = 10, an output of 0.5 becomes
                // 12.
                py::object o = numpy_mod.attr("asarray")(out).attr("reshape")(py::len(Xp), -1);
                o = o[py::make_tuple(slice_of(py::none(), py::none()), slice_of(py::none(), py::int_(k)))];
                return o * y_sd + y_mu;
            };
            py::object p_te = mapped(te[1], X_test), p_tr = mapped(tr[1], X_train);
            py::object d_te = p_te - y_test, d_tr = p_tr - y_train;
            // Squared errors are averaged over all samples and target columns together, so one
            // RMSE covers every target and a target with large units dominates it.
            const double test_rmse = std::sqrt(as_double(mean(d_te * d_te)));
            const double test_mae = as_double(mean(numpy_mod.attr("abs")(d_te)));
            const double train_rmse = std::sqrt(as_double(mean(d_tr * d_tr)));
            // The baseline for R2 is the mean of the training targets, not of the test targets. A
            // squared error sum of 4 against a baseline sum of 16 gives 1 - 4/16 = 0.75, and a
            // value below 0 means worse than predicting that mean. The 1e-12 keeps the ratio
            // defined when the test targets equal the baseline.
            py::object m = y_train.attr("mean")(py::arg("axis") = 0);
            py::object dev = y_test - m;
            const double r2 = 1.0 - as_double(numpy_mod.attr("sum")(d_te * d_te)) /
                                        (as_double(numpy_mod.attr("sum")(dev * dev)) + 1e-12);
            print_line(head + "  train_rmse=" + fmt(train_rmse, ",.1f") + " || test_rmse=" + fmt(test_rmse, ",.1f") +
                       " test_mae=" + fmt(test_mae, ",.1f") + " R2=" + fmt(r2, ".3f") +
                       " || hidden_threshold=" + thresh);
        } else {
            // Accuracy goes through the utility object, so one supplied by the caller decides how
            // it is computed; it should return a fraction, since it is multiplied by 100 for
            // printing.
            const double test_acc = as_double(utility.attr("accuracy")(te[0], y_test));
            const double train_acc = as_double(utility.attr("accuracy")(tr[0], y_train));
            print_line(head + "  train_acc=" + fmt(train_acc * 100, "5.1f") + " || test_acc=" +
                       fmt(test_acc * 100, "5.1f") + "% || hidden_threshold=" + thresh);
        }
    }
    // A network whose hidden layer never ran (no epoch, no pre-training) is run once on the
    // test encoding, so the report has spike histories to read.
    if (!hidden_ran(net)) net.attr("predict")(encoder.attr("encode")(X_test), py::arg("task") = task);
    py::list report = network_report(net, py::float_(0.0001), py::float_(0.99));
    print_report(report);
    py::list warnings = check_health(report, py::float_(0.15), py::float_(0.5), py::none());
    if (warnings.size() > 0) print_line(py::str("\n").attr("join")(warnings).cast<std::string>());
    return py::make_tuple(encoder, net, report, warnings);
}

// ---- prediction driver -----------------------------------------------------------------------

py::object snn_predict_regression(py::object X, py::object net, py::object encoder, py::object n_mc) {
    // Repeats the encoding and prediction n_mc times and reports the mean and the spread of the
    // runs in target units. The scalers set by regression training are required; a missing
    // attribute and one set to None are refused alike.
    py::object sc = py::none();
    if (PyObject_HasAttrString(net.ptr(), "regression_scalers")) sc = net.attr("regression_scalers");
    if (sc.is_none()) {
        throw py::value_error(
            "[>] net has no regression_scalers: train it with train_snn_network(task=\"regression\") first");
    }
    py::object numpy_mod = np();
    py::object Xa = numpy_mod.attr("asarray")(X, py::arg("dtype") = numpy_mod.attr("float64"));
    // One row per sample, so a flat X becomes a single feature column, as in training.
    Xa = Xa.attr("reshape")(py::len(Xa), -1);
    // Uses the stored training range and the same clipping, so inputs beyond that range are
    // predicted as if they lay on its edge.
    py::object Xs = numpy_mod.attr("clip")((Xa - sc[py::str("lo")]) / sc[py::str("span")], 0.0, 1.0);
    const std::int64_t n = as_index(n_mc);
    py::list outs;
    for (std::int64_t i = 0; i < n; ++i) {
        // Encoding sits inside the loop because newly drawn spikes are what make the runs differ;
        // encoding once outside would remove that source of spread.
        py::object spikes = encoder.attr("encode")(Xs);
        py::tuple r = unpack(net.attr("predict")(spikes, py::arg("task") = "regression"), 2);
        outs.append(r[1]);
    }
    // NumPy refuses to stack an empty list, so n_mc has to be at least 1.
    py::object stacked = numpy_mod.attr("stack")(outs);
    // The mean is scaled and shifted back, the deviation only scaled, since adding a constant does
    // not change a spread. Runs of 0.2 and 0.4 with y_sd = 10 and y_mu = 100 give a prediction of
    // 103 and a std of 1.
    py::object mean = stacked.attr("mean")(py::arg("axis") = 0) * sc[py::str("y_sd")] + sc[py::str("y_mu")];
    py::object std = stacked.attr("std")(py::arg("axis") = 0) * sc[py::str("y_sd")];
    py::tuple shape = mean.attr("shape");
    // With a single target the column axis is dropped, so callers get one value per sample; with
    // several targets the shape stays samples by targets.
    if (shape.size() == 2 && shape[1].cast<py::ssize_t>() == 1) {
        py::object col = py::make_tuple(slice_of(py::none(), py::none()), 0);
        mean = mean[col];
        std = std[col];
    }
    py::dict out;
    out["prediction"] = mean;
    out["std"] = std;
    return out;
}

// Text forms of samples (a printed array, or an array of strings) as a flat float array;
// anything else as it is. `parsed` tells whether the value came from text.
py::object parse_samples(py::object v, bool &parsed) {
    parsed = false;
    py::object numpy_mod = np();
    if (PyUnicode_Check(v.ptr()) || py::isinstance(v, numpy_mod.attr("str_"))) {
        std::string text = pystr(v);
        // Without its brackets a printed array is just numbers separated by blanks and line
        // breaks, so "[[1 2] [3 4]]" becomes 1, 2, 3, 4. The row structure is lost here, and
        // as_rows restores it from the network.
        std::string clean;
        for (char c : text)
            if (c != '[' && c != ']') clean += c;
        v = numpy_mod.attr("fromstring")(clean, py::arg("sep") = " ");
        parsed = true;
    }
    // The string branch above yields a float array, so it does not enter this one; this is for
    // arrays whose elements are themselves text.
    if (py::isinstance(v, numpy_mod.attr("ndarray")) &&
        truthy(numpy_mod.attr("issubdtype")(v.attr("dtype"), numpy_mod.attr("character")))) {
        py::object items = v.attr("astype")(cim::builtins_module().attr("str")).attr("ravel")();
        // Elements are joined before splitting, because one element may hold several numbers or
        // only part of a bracketed row.
        std::string joined = py::str(" ").attr("join")(items).cast<std::string>();
        std::string clean;
        for (char c : joined)
            if (c != '[' && c != ']') clean += c;
        py::list tokens;
        // The "..." that NumPy prints for left-out values is not a number and is skipped, so the
        // result holds only the values that were printed.
        for (py::handle t : py::str(clean).attr("split")())
            if (t.cast<std::string>() != "...") tokens.append(t);
        v = numpy_mod.attr("fromiter")(cim::builtins_module().attr("map")(cim::builtins_module().attr("float"), tokens),
                                       py::arg("dtype") = cim::builtins_module().attr("float"));
        parsed = true;
    }
    return v;
}

// Parsed text becomes rows of the network's input width.
py::object as_rows(py::object v, py::handle net) {
    // Without a network, or without a first layer that states its input width, the flat array is
    // returned as it is.
    if (net.is_none() || !py::hasattr(net, "layers")) return v;
    py::object layers = net.attr("layers");
    if (py::len(layers) == 0) return v;
    py::object first = layers[py::int_(0)];
    if (!py::hasattr(first, "in_features")) return v;
    const std::int64_t width = as_index(first.attr("in_features"));
    const std::int64_t count = static_cast<std::int64_t>(py::len(v));
    if (width <= 0) return v;
    // Twelve values at width 4 become 3 rows, while 10 values are refused, since guessing where a
    // row ends would shift features between samples.
    if (count % width != 0) {
        throw py::value_error("the samples hold " + std::to_string(count) + " values, which do not fill rows of " +
                              std::to_string(width) + " features");
    }
    return v.attr("reshape")(count / width, width);
}

// Normalises the samples, then takes one of three ways: regression returns a dict of prediction
// and std, a label map leads to a list of confidence results, and without one the raw network
// output is returned. A caught failure gives the pair (None, 0.0), so callers must be ready for
// each form.
py::object snn_predict(py::object X, py::object y, py::object task, py::object label_map, py::object encoder,
                       py::object net, py::object random_state, py::object max_print_threshold) {
    if (X.is_none()) {
        throw py::attribute_error(
            "[>] Missing Samples during SNN prediction! All X and Y samples must be required for SNN prediction!");
    }
    print_line("[🔍] Processing X and y samples for Spiking Neural Network...");
    bool parsed = false;
    X = parse_samples(X, parsed);
    // Only text needs its rows rebuilt; arrays and other inputs keep the shape the caller gave
    // them.
    if (parsed) X = as_rows(X, net);
    if (!y.is_none()) {
        bool y_parsed = false;
        y = parse_samples(y, y_parsed);
    }
    const py::ssize_t n = py::len(X);
    if (n < 10) {
        print_line("[⚠️] Warning: Only " + std::to_string(n) +
                   " samples provided. Consider providing more samples for better prediction accuracy!");
    }
    py::object reverse = py::none();
    if (truthy(label_map) && PyDict_Check(label_map.ptr())) {
        py::dict rev;
        // The map goes from label to index, and its inverse is needed to name predicted classes:
        // {"cat": 0, "dog": 1} becomes {0: "cat", 1: "dog"}. If two labels share an index, the
        // later one wins. An empty map, or one that is not a dict, leaves reverse as None.
        for (auto kv : py::reinterpret_borrow<py::dict>(label_map)) rev[kv.second] = kv.first;
        reverse = rev;
    }
    // Returns before the guarded block, so regression errors reach the caller as exceptions,
    // unlike those of the classification path.
    if (task.equal(py::str("regression"))) return snn_predict_regression(X, net, encoder, py::int_(20));
    py::object result;
    py::object err;
    const bool ok = guarded(
        [&] {
            py::object spikes = encoder.attr("encode")(X);
            py::tuple r = unpack(net.attr("predict")(spikes, py::arg("task") = task), 2);
            if (!reverse.is_none()) {
                py::list results = mc_confidence(net, encoder, X, py::int_(20), py::float_(1.0), py::bool_(true),
                                                 reverse);
                print_line("[>] Displaying " + pystr(max_print_threshold) + " predictions over " +
                           std::to_string(py::len(X)) + " samples...");
                print_confidence_report(results, py::int_(3), max_print_threshold);
                // Assigned last, so a failure while printing the report is also handled as a
                // failed prediction.
                result = results;
            } else {
                print_line("[>] Label map is Missing during SNN prediction, returning SNN Logits as is without any "
                           "label mapping...");
                result = r[1];
            }
        },
        err, true);
    if (!ok) {
        print_line("[⚠️] Error occured during SNN prediction: " + pystr(err));
        print_traceback(err);
        return py::make_tuple(py::none(), 0.0);
    }
    return result;
}

// ---- binding -------------------------------------------------------------------------------

void bind_training(py::module_ &m) {
    // The signature text repeats the defaults by hand, here and in the bindings below, so a
    // changed default has to be changed in both places.
    m.def("build_snn_network", &build_snn_network, py::arg("n_in"), py::arg("n_hidden"), py::arg("n_classes"),
          py::arg("rng"), py::arg("decay") = 0.95, py::arg("threshold") = 0.1, py::arg("input_noise_std") = 0.0,
          py::arg("reduction") = "mean", py::arg("p") = 0.2,
          cim::doc("build_snn_network(n_in, n_hidden, n_classes, rng, decay=0.95, threshold=0.1, "
                   "input_noise_std=0.0, reduction='mean', p=0.2)"), py::call_guard<cim::NativeRoad>());

    // Registered before iterate_minibatches so that pybind11 knows the type when it builds that
    // function's signature. __iter__ returns the object itself, so an iterator serves one pass and
    // a new one is needed for the next.
    py::class_<Minibatches>(m, "_MinibatchIterator")
        .def("__iter__", [](py::object self) { return self; }, py::call_guard<cim::NativeRoad>())
        .def("__next__", &minibatch_next, py::call_guard<cim::NativeRoad>());
    m.def(
        "iterate_minibatches",
        [](py::object X, py::object y, py::object batch_size, py::object rng, py::object shuffle) {
            // Only stores the arguments, so a bad batch size or unusable data shows up at the
            // first batch and not in this call.
            Minibatches mb;
            mb.X = X;
            mb.y = y;
            mb.batch_size = batch_size;
            mb.rng = rng;
            mb.shuffle = shuffle;
            return mb;
        },
        py::arg("X"), py::arg("y"), py::arg("batch_size"), py::arg("rng"), py::arg("shuffle") = true,
        cim::doc("iterate_minibatches(X, y, batch_size, rng, shuffle=True)"), py::call_guard<cim::NativeRoad>());
    m.def("stdp_pretrain", &stdp_pretrain, py::arg("layer"), py::arg("encoder"), py::arg("X_unlabeled"),
          py::arg("rng"), py::arg("n_steps") = 200, py::arg("batch_size") = 32, py::arg("a_plus") = 0.01,
          py::arg("a_minus") = 0.011, py::arg("tau_pre") = 15.0, py::arg("tau_post") = 15.0,
          cim::doc("stdp_pretrain(layer, encoder, X_unlabeled, rng, n_steps=200, batch_size=32, a_plus=0.01, "
                   "a_minus=0.011, tau_pre=15.0, tau_post=15.0)"), py::call_guard<cim::NativeRoad>());
    m.def("dynamic_test_size", &dynamic_test_size, py::arg("y"), py::arg("min_val_per_class") = 5,
          py::arg("min_frac") = 0.1, py::arg("max_frac") = 0.3,
          cim::doc("dynamic_test_size(y, min_val_per_class=5, min_frac=0.1, max_frac=0.3)"),
          py::call_guard<cim::NativeRoad>());
    m.def("_prepare_train_val_split", &prepare_split, py::arg("X"), py::arg("y"), py::arg("min_val_per_class") = 5,
          py::arg("min_frac") = 0.1, py::arg("max_frac") = 0.3, py::arg("random_state") = 42,
          cim::doc("_prepare_train_val_split(X, y, min_val_per_class=5, min_frac=0.1, max_frac=0.3, "
                   "random_state=42)"), py::call_guard<cim::NativeRoad>());
    m.def("initialize_snn_network", &initialize_snn_network, py::arg("X") = py::none(), py::arg("y") = py::none(),
          py::arg("label_map") = py::none(), py::arg("n_hidden") = 64, py::arg("n_in") = py::none(),
          py::arg("n_classes") = py::none(), py::arg("seed") = 0, py::arg("random_state") = 42,
          cim::doc("initialize_snn_network(X=None, y=None, label_map=None, n_hidden=64, n_in=None, n_classes=None, "
                   "seed=0, random_state=42)"), py::call_guard<cim::NativeRoad>());
    m.def("train_snn_network", &train_snn_network, py::arg("X") = py::none(), py::arg("y") = py::none(),
          py::arg("net") = py::none(), py::arg("hidden_layer") = py::none(), py::arg("utility") = py::none(),
          py::arg("task") = "classification", py::arg("label_map") = py::none(), py::arg("epochs") = 50,
          py::arg("batch_size") = 32, py::arg("n_steps") = 20, py::arg("n_hidden") = 64, py::arg("lr") = 0.002,
          py::arg("seed") = 0, py::arg("pretrain_steps") = 200, py::arg("unsupervised_stdp") = false,
          py::arg("random_state") = 42,
          cim::doc("train_snn_network(X=None, y=None, net=None, hidden_layer=None, utility=None, "
                   "task='classification', label_map=None, epochs=50, batch_size=32, n_steps=20, n_hidden=64, "
                   "lr=0.002, seed=0, pretrain_steps=200, unsupervised_stdp=False, random_state=42)"),
                   py::call_guard<cim::NativeRoad>());
    m.def("_snn_predict_regression", &snn_predict_regression, py::arg("X"), py::arg("net"), py::arg("encoder"),
          py::arg("n_mc") = 20, cim::doc("_snn_predict_regression(X, net, encoder, n_mc=20)"),
          py::call_guard<cim::NativeRoad>());
    m.def("snn_predict", &snn_predict, py::arg("X") = py::none(), py::arg("y") = py::none(),
          py::arg("task") = "classification", py::arg("label_map") = py::none(), py::arg("encoder") = py::none(),
          py::arg("net") = py::none(), py::arg("random_state") = 42, py::arg("max_print_threshold") = 50,
          cim::doc("snn_predict(X=None, y=None, task='classification', label_map=None, encoder=None, net=None, "
                   "random_state=42, max_print_threshold=50)"), py::call_guard<cim::NativeRoad>());
}

}  // namespace

CIM_REGISTER(3201, bind_training);

}  // namespace cim::snn
