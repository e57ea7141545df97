// The full training driver and the one-call integrated training. Two roads: feature rows
// given (the Transformer learns pseudo-sequences of them, input_kind "features"), or rows
// generated from labelled texts (the Transformer learns token ids, input_kind "tokens", and
// the MLP learns the texts' hashed rows, the one feature space of the MLP road).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <array>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/answers.hpp"
#include "core/lessons.hpp"
#include "core/checks.hpp"
#include "core/console.hpp"
#include "core/coerce_shape.hpp"
#include "core/pairs.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "models/lstm/lstm_network.hpp"
#include "models/mlp/mlp.hpp"
#include "models/transformer/epoch_watch.hpp"
#include "pipeline/pipeline_class.hpp"
#include "pipeline/training/training.hpp"
#include "pipeline/training/lesson_rows.hpp"
#include "pipeline/training/member_weights.hpp"

namespace cim::training {
namespace {

// A text rendering of numbers as a float vector, leaving out the tokens in `skip`.
py::object parse_numbers(py::object v) {
    auto strip_brackets = [](std::string text) {
        std::string kept;
        for (char c : text)
            if (c != '[' && c != ']') kept += c;
        return kept;
    };
    if (PyUnicode_Check(v.ptr())) {
        std::string text = strip_brackets(pystr(v));
        for (std::size_t at; (at = text.find("...")) != std::string::npos;) text.erase(at, 3);
        v = np().attr("fromstring")(py::str(text).attr("strip")(), py::arg("sep") = " ");
    }
    if (py::isinstance(v, np().attr("ndarray")) &&
        truthy(np().attr("issubdtype")(v.attr("dtype"), np().attr("character")))) {
        py::list parts;
        for (py::handle e : v.attr("ravel")()) parts.append(py::str(e));
        std::string text = strip_brackets(pystr(py::str(" ").attr("join")(parts)));
        py::list values;
        py::object to_float = builtin("float");
        for (py::handle tok : py::str(text).attr("split")()) {
            const std::string t = pystr(tok);
            if (t != "..." && t != "nan" && t != "null") values.append(to_float(tok));
        }
        v = np().attr("fromiter")(values, py::arg("dtype") = builtin("float"));
    }
    return v;
}

bool first_is_text(py::handle seq) {
    if (seq.is_none() || !py::len(seq)) return false;
    return PyUnicode_Check(py::reinterpret_borrow<py::object>(seq)[py::int_(0)].ptr());
}

double logistic(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// The Transformer's backward pass the driver chose, for the final pass of the same training
// call (per thread: a call on another thread chooses its own).
thread_local std::string chosen_backward;

// What `fn` prints, kept instead of shown (for this thread only: the console's own keep); on an
// error it is shown at once.
py::object captured_lines(const std::function<void()> &fn) {
    KeptLines kept;
    try {
        fn();
    } catch (...) {
        print_text(kept.finish(), "", true);
        throw;
    }
    return py::str(kept.finish());
}

void replay_lines(py::handle text) {
    if (PyUnicode_Check(text.ptr()) && py::len(text) > 0) print_text(pystr(text), "", true);
}

// The Transformer weighed against the trained MLP on the held-out rows while it learns, with
// the ensemble's own rule for member weights. Training goes on while the measured blend gives
// the Transformer weight, and stops once it has given none at kPatience checks in a row: from
// there on its epochs would not change an answer of the pipeline. The first check comes after
// the first epoch and settles at once a Transformer that the blend weighs 0 while it gets at
// most half as many held-out rows right as the MLP: the fit would otherwise spend the patience
// window's epochs (most of its time on a large set) on a member every check weighs 0. The
// measuring pass runs in evaluation mode and leaves the model's state (caches, counters,
// blend) as training left it, so the epochs that do run are those an unwatched training would
// run.
class MemberWatch {
public:
    static constexpr long kEvery = 2, kPatience = 3;

    MemberWatch(py::handle pipeline, py::handle model, py::handle X_val, py::handle y_val)
        : model_(py::reinterpret_borrow<py::object>(model)) {
        py::object err;
        ready_ = guarded(
            [&] {
                py::object X = np().attr("asarray")(X_val, py::arg("dtype") = "float64");
                if (ndim_of(X) != 2) return;
                n_ = py::len(X);
                labels_ = labels_of(y_val, n_);
                py::object mlp_probs = pipeline.attr("model3").attr("forward")(X);
                c_ = shape_of(np().attr("atleast_2d")(mlp_probs))[1].cast<std::ptrdiff_t>();
                mlp_ = member_rows(mlp_probs, n_, c_);
                // The sequences the ensemble builds for these rows (its conversion line is not
                // this measurement's to show).
                captured_lines([&] {
                    seq_ = pipeline.attr("_features_to_sequence")(X, py::arg("d_model") = model.attr("d_model"));
                });
            },
            err);
        ready_ = ready_ && !mlp_.empty() && n_ > 0 && c_ > 0;
    }

    bool stop(long epoch) {
        const bool first = epoch == 0;
        if (!ready_ || (!first && (epoch + 1) % kEvery != 0)) return false;
        std::vector<double> rows;
        py::object err;
        if (!guarded([&] { rows = member_rows(held_out_probs(), n_, c_); }, err) || rows.empty()) {
            ready_ = false;  // cannot be measured: trained as unwatched
            return false;
        }
        MemberChoice choice, alone;
        {
            MaybeRelease nogil;
            choice = choose_member_weights({rows.data(), mlp_.data(), nullptr}, n_, c_, labels_);
            alone = choose_member_weights({nullptr, rows.data(), nullptr}, n_, c_, labels_);
        }
        const bool weighed = choice.weights[0] > 0;
        const bool far_behind = !weighed && first && 2 * alone.hits <= choice.hits;
        if (first) {
            // The first check only settles a member far behind; the patience count starts with
            // the regular checks, as before.
            if (!far_behind) return false;
        } else {
            quiet_ = weighed ? 0 : quiet_ + 1;
            if (quiet_ < kPatience) return false;
        }
        const double total = double(std::max<std::ptrdiff_t>(choice.labelled, 1));
        print_line("[=] Transformer training ends after epoch " + std::to_string(epoch + 1) + ": on " +
                   std::to_string(choice.labelled) + " held-out rows it reaches " +
                   pyformat(py::float_(double(alone.hits) / total), ".1%") + " where the MLP reaches " +
                   pyformat(py::float_(double(choice.hits) / total), ".1%") + ", and the measured ensemble gives it " +
                   (far_behind ? std::string("no weight") :
                                 "no weight in " + std::to_string(kPatience) + " checks in a row"));
        return true;
    }

private:
    py::object held_out_probs() {
        py::dict state = py::reinterpret_borrow<py::dict>(model_.attr("__dict__"));
        py::dict saved_state = state.attr("copy")();
        py::object cache = py::getattr(model_, "cache", py::none());
        py::object saved_cache = PyDict_Check(cache.ptr()) ? cache.attr("copy")() : py::object(py::none());
        py::object probs, err;
        const bool ok = guarded(
            [&] {
                probs = unpack(model_.attr("forward")(seq_, py::arg("embedded") = true, py::arg("training") = false,
                                                     py::arg("attn_dropout") = 0.0, py::arg("ffn_dropout") = 0.0),
                               2)[0];
            },
            err);
        state.attr("clear")();
        state.attr("update")(saved_state);
        if (!saved_cache.is_none()) {
            cache.attr("clear")();
            cache.attr("update")(saved_cache);
        }
        return ok ? probs : py::object(py::none());  // no rows: the watch ends
    }

    py::object model_, seq_;
    std::vector<std::ptrdiff_t> labels_;
    std::vector<double> mlp_;
    std::ptrdiff_t n_ = 0, c_ = 0;
    long quiet_ = 0;
    bool ready_ = false;
};

// The arrays a forward pass leaves behind (the Transformer's cache, each MLP layer's input,
// pre-activation, activation and quantisation mask, the softmax output) belong to the pass
// that made them, and the next pass writes its own. Training's last passes ran over whole
// training and held-out sets, so they are let go once training ends; weights, optimiser
// state and scalars such as the attention blend stay.
void release_training_caches(py::handle self) {
    py::object ndarray = np().attr("ndarray");
    py::object model = py::getattr(self, "model2", py::none());
    py::object cache = model.is_none() ? py::object(py::none()) : py::getattr(model, "cache", py::none());
    if (PyDict_Check(cache.ptr()))
        for (py::handle key : py::list(cache.attr("keys")()))
            if (py::isinstance(py::object(cache[key]), ndarray)) cache.attr("__delitem__")(key);
    auto drop = [&](py::handle obj, std::initializer_list<const char *> names) {
        py::object state = py::getattr(obj, "__dict__", py::none());
        if (!PyDict_Check(state.ptr())) return;
        for (const char *name : names)
            if (state.contains(name) && py::isinstance(py::object(state[name]), ndarray)) state[name] = py::none();
    };
    py::object mlp = py::getattr(self, "model3", py::none());
    py::object layers = mlp.is_none() ? py::object(py::none()) : py::getattr(mlp, "layers", py::none());
    if (PyList_Check(layers.ptr()))
        for (py::handle layer : layers) drop(layer, {"x", "z", "a", "_xmask"});
    if (!mlp.is_none()) drop(py::getattr(mlp, "softmax", py::none()), {"out"});
}

// The arrays of training's passes, freed, stay in the C allocator's heap (large blocks are
// taken from it rather than mapped once some have been freed), so a fitted process would keep
// the resident size of its largest pass. They are handed back to the system once.
void return_freed_memory() {
#if defined(__GLIBC__)
    MaybeRelease nogil;
    malloc_trim(0);
#endif
}

void utilities_training(py::handle self, py::handle X_val, py::handle y_val, py::handle X_provided_h,
                        py::handle X_raw_h, py::handle y_true_h, py::handle rules, py::handle datasets,
                        py::handle label_map_in, py::handle batch_size, py::handle min_signal_h, py::handle,
                        py::handle max_ram_used_h, py::handle train_mode) {
    check_finite(X_provided_h, "X_provided");
    require_finite(X_raw_h, "X_raw", kTrainsOnFinite);  // its text form drops "nan" tokens by design
    check_finite(y_true_h, "y_true");
    check_finite(X_val, "X_val");
    check_finite(y_val, "y_val");
    // The training's own copy of the map, numbered 0..n-1; records name classes through it.
    py::object label_map = training_label_map(label_map_in);
    const py::ssize_t known = PyDict_Check(label_map.ptr()) ? py::len(label_map) : 0;
    if (known > 0) {
        refuse_other_class_count(self, py::int_(known), label_map);
        set_label_map(self, label_map);
    }
    py::object max_ram_used = max_ram_used_h.is_none() ? py::object(self.attr("max_ram_allowed"))
                                                       : py::reinterpret_borrow<py::object>(max_ram_used_h);
    py::object X_provided = py::reinterpret_borrow<py::object>(X_provided_h);
    py::object X_raw = X_provided.is_none() ? py::reinterpret_borrow<py::object>(X_raw_h) : X_provided;
    py::object y_true = py::reinterpret_borrow<py::object>(y_true_h);
    if (y_true.is_none()) {
        if (datasets.is_none())
            throw py::value_error(
                "[!] y_true samples is None and datasets is not provided! Cannot proceed with Full Training!");
        y_true = unpack(self.attr("input_encoding")(datasets), 2)[1];
    }
    y_true = self.attr("_sanitize_string_chars")(y_true);
    X_raw = self.attr("_sanitize_string_chars")(X_raw);
    X_provided = self.attr("_sanitize_string_chars")(X_provided);
    X_raw = parse_numbers(X_raw);
    if (!datasets.is_none()) self.attr("text_encoder")(datasets);
    const bool features_road = !X_provided.is_none();
    // The gates below and this driver score the same sequences: each score is measured once.
    const ScoresOnce scores(self);
    py::object sequence_inputs =
        features_road ? self.attr("_features_to_sequence")(X_provided, py::arg("d_model") = self.attr("transformer_d_model"))
                      : self.attr("sequence_encoding")(datasets, py::arg("label_map") = label_map);
    const bool unsuitable_training = truthy(self.attr("training_necessary_condition")(sequence_inputs, X_raw));
    py::object model2 = py::getattr(self, "model2", py::none());
    py::object lr = !model2.is_none() ? py::object(model2.attr("transformer_lr")) : py::object(self.attr("transformer_lr"));
    if (unsuitable_training) {
        print_line("[=] No suitable condition for training!");
        return;
    }
    const double min_signal = as_double(min_signal_h);
    const double x_aniso = as_double(ScoresOnce::score(self, "anisotropy_measurement", sequence_inputs));
    const double s_aniso = as_double(self.attr("anisotropy_measurement")(X_raw));
    const double cmr_x = logistic(as_double(self.attr("CME_Encoder")(X_raw)));
    const double cmr_s = logistic(as_double(ScoresOnce::score(self, "CME_Encoder", sequence_inputs)));
    const double cmr_ratio = cmr_x / (cmr_s + min_signal), aniso_ratio = x_aniso / (s_aniso + min_signal);
    const bool dynamic_env = aniso_ratio < 0.5 && cmr_ratio < 0.5;
    py::object mode = py::none();
    if (truthy(self.attr("use_transformer"))) {
        print_line(dynamic_env ? "[+] Dynamic Backward for Transformer Initiated" : "[=] Fixed Backward for Transformer initiated");
        mode = py::str(dynamic_env ? "dynamic_backward" : "fixed_backward");
    }
    chosen_backward = mode.is_none() ? std::string() : pystr(mode);
    py::object X_raw_generation, y, n_classes, input_dim;
    if (!features_road) {
        if (datasets.is_none() || rules.is_none())
            throw py::value_error("[!] X_provided is None but the auto-generation branch conditions were not met — "
                                  "cannot proceed Training and prediction!");
        py::tuple got = unpack(self.attr("mlp_training_features")(rules, datasets, py::arg("label_map") = label_map), 4);
        refuse_unnamed_labels(label_map, known);
        X_raw_generation = got[0];
        y = got[1];
        n_classes = got[2];
        input_dim = got[3];
    } else {
        X_provided = np().attr("asarray")(X_provided);
        if (ndim_of(X_provided) == 1) X_provided = X_provided.attr("reshape")(-1, 1);
        X_raw_generation = X_provided;
        y = y_true;
        py::object y_arr = y.is_none() ? py::object(py::none()) : np().attr("asarray")(y);
        if (y_arr.is_none())
            n_classes = py::int_(0);
        else
            n_classes = ndim_of(y_arr) > 1 ? py::object(shape_of(y_arr)[1])
                                           : py::object(py::int_(py::len(np().attr("unique")(y_arr))));
        input_dim = ndim_of(X_provided) > 1 ? py::object(shape_of(X_provided)[1]) : py::object(py::int_(1));
        if (input_dim.equal(py::int_(1)) && py::len(X_provided) > 1)
            print_line("[⚠️] input_dim resolved to 1 from X_provided.shape=" + pystr(X_provided.attr("shape")) +
                       " — this usually means X_provided was already narrowed upstream (e.g. by a string-parsing gate "
                       "or prior truncation) BEFORE reaching this point. If your real feature count should be larger, "
                       "trace X_provided backward from here to find where it got reduced to a single column.");
    }
    py::object X_raw_features;
    if (!features_road && first_is_text(X_raw_generation)) {
        // Generated texts become MLP features through the one hashing vectoriser.
        X_raw_features = unpack(self.attr("data_preparation")(X_raw_generation), 2)[1];
        input_dim = shape_of(X_raw_features)[1];
    } else if (first_is_text(X_raw_generation)) {
        X_raw_features = self.attr("tfidf").attr("transform")(X_raw_generation).attr("toarray")();
        X_raw_features = self.attr("_refit_sparse_data")(X_raw_features, X_raw_generation);
    } else if (features_road) {
        X_raw_features = self.attr("_refit_sparse_data")(X_provided, X_raw_generation);
    } else {
        X_raw_features = np().attr("asarray")(X_raw_generation);
    }
    py::object row_sums = np().attr("asarray")(X_raw_features).attr("reshape")(py::len(X_raw_features), -1).attr("sum")(
        py::arg("axis") = 1);
    const py::ssize_t n_rows = py::len(row_sums);
    if (n_rows == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
        throw py::error_already_set();
    }
    const py::ssize_t weak = py::len(np().attr("where")(row_sums.attr("__lt__")(py::float_(min_signal)))[py::int_(0)]);
    print_line("[>] Zero ratio in samples: " +
               pyformat(py::float_(static_cast<double>(weak) / static_cast<double>(n_rows)), ".1%"));
    py::object hybrid_X = features_road ? X_provided : np().attr("asarray")(X_raw_features, py::arg("dtype") = "float64");
    if (first_is_text(X_raw_generation))
        self.attr("initialize_fitting")(X_raw_generation);
    else
        py::setattr(self, "vocab_size", py::int_(1));
    py::object infer_y = self.attr("infer_target_type")(self.attr("vocab_size"), y);
    const bool need = truthy(self.attr("_validate_onehot")(y, py::arg("mode") = infer_y));
    bool unsuitable = false;
    if (need && pystr(infer_y) == "classification") {
        py::object err;
        const bool ok = guarded(
            [&] {
                py::object size = py::int_(py::len(label_map));
                if (!size.equal(n_classes)) n_classes = size;
                py::object top = np().attr("max")(y);
                if (n_classes > top) {
                    y = np().attr("eye")(n_classes)[np().attr("asarray")(y).attr("astype")(builtin("int"))];
                } else {
                    print_line("[⚠️] Warning: Proper Y onehot encoding fails, modifying number of classes to exactly "
                               "match Y values to do one final one hot encoding...");
                    py::object inner;
                    const bool again = guarded(
                        [&] {
                            n_classes = top + py::int_(1);
                            y = np().attr("eye")(n_classes)[np().attr("asarray")(y).attr("astype")(builtin("int"))];
                        },
                        inner);
                    if (!again) {
                        print_line("[!] Error: One hot encoding failed, please check your Y values and label map for "
                                   "consistency, passing raw Y and skipping MLP Training...");
                        unsuitable = true;
                        y = np().attr("array")(y, py::arg("copy") = true);
                    }
                }
            },
            err);
        if (!ok) print_line("[⚠️] y sample cant be one hot encoded, returning y sample as is.");
    }
    if (py::getattr(self, "model2", py::none()).is_none()) {
        py::object model = pkg_attr("Transformer")(py::arg("vocab_size") = self.attr("vocab_size"),
                                                   py::arg("d_model") = self.attr("transformer_d_model"),
                                                   py::arg("n_heads") = self.attr("transformer_heads"),
                                                   py::arg("num_classes") = n_classes);
        py::setattr(model, "input_kind", py::str(features_road ? "features" : "tokens"));
        py::setattr(self, "model2", model);
    }
    py::tuple verdict = unpack(self.attr("_should_train_transformer")(sequence_inputs, X_raw, py::arg("min_seq_len") = 3,
                                                                      py::arg("min_anisotropy") = 0.35,
                                                                      py::arg("min_samples") = 10,
                                                                      py::arg("ram_headroom_mb") = max_ram_used),
                               2);
    const bool should_train = truthy(verdict[0]);
    const bool regression = pystr(infer_y) == "regression";
    const bool train_transformer = truthy(self.attr("use_transformer")) && (should_train || regression);
    py::object mlp_mode = train_mode.is_none() ? infer_y : py::reinterpret_borrow<py::object>(train_mode);
    auto create_mlp = [&] {
        if (py::getattr(self, "model3", py::none()).is_none())
            self.attr("initialize_mlp_model")(py::arg("input_dim") = input_dim, py::arg("output_dim") = n_classes);
    };
    auto train_mlp = [&](py::handle rows, py::handle targets) {
        py::object got =
            self.attr("model3").attr("train")(rows, targets, py::arg("X_val") = X_val, py::arg("y_val") = y_val,
                                              py::arg("epochs") = self.attr("mlp_training_epochs"),
                                              py::arg("lr") = self.attr("mlp_lr"), py::arg("mode") = mlp_mode);
        // The MLP's gate answers rows it cannot learn from with its line and (None, None): this
        // training asked it to learn, so it has not trained.
        if (PyTuple_Check(got.ptr()) && py::len(got) == 2 && py::tuple(got)[0].is_none() && py::tuple(got)[1].is_none())
            raise_training_refusal("the MLP did not train on these samples (its line above says why), and nothing "
                                   "was changed: give rows it can learn from (finite, of a scale its arithmetic "
                                   "holds, with some spread)");
    };
    // On the features road the MLP learns the given rows and nothing of the Transformer. Trained
    // first, it lets the Transformer be weighed on the held-out rows while it learns; its lines
    // are kept and shown at their usual place, after the Transformer's.
    const bool mlp_first = train_transformer && !regression && features_road && !unsuitable && has_rows(X_val) &&
                           !y_val.is_none();
    py::object mlp_lines = py::none();
    if (mlp_first)
        mlp_lines = captured_lines([&] {
            create_mlp();
            train_mlp(X_provided, y_true);
        });
    if (train_transformer) {
        try {
            print_line(regression ? std::string("[=] Transformer Training allowed, Reason: Sample is regression based")
                                  : "[=] Transformer Training allowed, Reason: " + pystr(verdict[1]));
            py::object model = self.attr("model2");
            if (pystr(infer_y) == "classification") {
                // Pseudo-sequences of feature rows, and token sequences the encoder already embedded
                // (three axes), go in as vectors; plain token ids are looked up by the Transformer.
                const bool embedded = features_road || ndim_of(np().attr("asarray")(sequence_inputs)) == 3;
                std::optional<MemberWatch> watch;
                if (mlp_first) watch.emplace(self, model, X_val, y_val);
                transformer::ScopedEpochWatch scope(model.ptr(),
                                                    [&](long epoch) { return watch && watch->stop(epoch); });
                model.attr("train")(sequence_inputs, y_true,
                                    py::arg("epochs") = self.attr("transformer_training_epochs"),
                                    py::arg("mode") = mode, py::arg("lr") = lr, py::arg("embedded") = embedded,
                                    py::arg("batch_size") = batch_size);
                py::setattr(model, "input_kind", py::str(features_road ? "features" : "tokens"));
            } else {
                model.attr("train_regression")(X_raw, y_true, X_val, y_val,
                                               py::arg("epochs") = self.attr("transformer_training_epochs"),
                                               py::arg("lr") = lr, py::arg("batch_size") = batch_size);
            }
        } catch (...) {
            replay_lines(mlp_lines);  // the MLP trained: its lines are shown before the error ends the call
            throw;
        }
    } else {
        print_line("[=] Transformer Training not allowed, Reason: " + pystr(verdict[1]));
    }
    // Pooled sequence features widen the MLP's rows only as far as its input width reaches:
    // columns shape adaptation would cut are never computed.
    const bool sized = !hybrid_X.is_none() && ndim_of(hybrid_X) == 2 && PyLong_Check(input_dim.ptr());
    const py::ssize_t room =
        sized ? input_dim.cast<py::ssize_t>() - shape_of(hybrid_X)[1].cast<py::ssize_t>() : py::ssize_t(0);
    if (should_train && (!sized || room > 0)) {
        py::object pooled = self.attr("transformer_pooled_features")(sequence_inputs);
        if (sized && ndim_of(pooled) == 2 && shape_of(pooled)[1].cast<py::ssize_t>() > room)
            pooled = pooled[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(0, room, 1))];
        hybrid_X = np().attr("concatenate")(py::make_tuple(hybrid_X, pooled), py::arg("axis") = -1);
    }
    if (!mlp_first) create_mlp();
    py::object X = self.attr("shape_adaptation")(hybrid_X, input_dim);
    if (unsuitable) {
        print_line("[->] MLP Training skipped due to unproper Y samples.");
    } else {
        if (ndim_of(X) > 2) X = self.attr("_safe_to_2d_float")(X);
        if (mlp_first) {
            replay_lines(mlp_lines);
        } else {
            const bool on_generated = !features_road || py::len(X) > py::len(X_provided);
            train_mlp(on_generated ? X : X_provided, on_generated ? y : y_true);
        }
    }
    if (truthy(self.attr("use_lstm"))) self.attr("lstm_setup_inference")(X, y, py::arg("input_ids") = sequence_inputs);
    release_training_caches(self);
    print_line("[>] All Model Trained!");
}

// A training that fails part way (a model whose result would not be finite, an error of one of
// them, a member that would not learn) leaves the models, the LSTM and the settings it sets as
// they were.
void transformer_utilities(py::handle self, py::handle X_val, py::handle y_val, py::handle X_provided_h,
                           py::handle X_raw_h, py::handle y_true_h, py::handle rules, py::handle datasets,
                           py::handle label_map_in, py::handle batch_size, py::handle min_signal_h, py::handle unused,
                           py::handle max_ram_used_h, py::handle train_mode) {
    const KeptTraining kept(self);
    try {
        utilities_training(self, X_val, y_val, X_provided_h, X_raw_h, y_true_h, rules, datasets, label_map_in,
                           batch_size, min_signal_h, unused, max_ram_used_h, train_mode);
    } catch (...) {
        kept.restore();
        throw;
    }
}


// The ensemble's member weights, measured on the held-out rows training left out; without
// such rows (or on failure) the ensemble keeps its own weighting.
void measure_members(py::handle self, py::handle X_val, py::handle y_val) {
    if (X_val.is_none() || y_val.is_none() || py::len(X_val) == 0) return;
    py::object err;
    if (!guarded([&] { self.attr("ensemble").attr("fit_member_weights")(py::none(), X_val, y_val); }, err))
        print_line("[-] Ensemble member weights not measured: " + pystr(err));
}

// The network built for hashed title rows when the caller sized none: one hidden layer of the
// README recipe's width, wider only for many classes. Hashed rows of a title hold a few dozen
// active columns of n_hash_dim; the width formula, which grows with input width times classes,
// would build about a million weights for them and train ten times longer for no accuracy.
py::list hashed_rows_layers(py::handle n_classes) {
    long classes = 0;
    if (PyLong_Check(n_classes.ptr())) {
        int overflow = 0;
        classes = PyLong_AsLongAndOverflow(n_classes.ptr(), &overflow);
        if (overflow || classes < 0) classes = 0;
    }
    py::list widths;
    widths.append(py::int_(std::max<long>(64, std::min<long>(4 * classes, 1024))));
    return widths;
}

// A copy of the MLP's weights, to put back when a pass over them fails: a model that
// answered is never left half trained. Only W and b are copied (a whole-state snapshot would
// copy every array the network keeps, at a fit's size). Empty for layers that keep more than
// weights and an optimiser, such as fake-quantisation ranges.
struct WeightsCopy {
    std::vector<std::array<py::object, 3>> layers;  // layer, W, b
};

WeightsCopy copy_weights(py::handle mlp) {
    WeightsCopy copy;
    py::object layers = py::getattr(mlp, "layers", py::none());
    if (!PyList_Check(layers.ptr())) return copy;
    py::object ndarray = np().attr("ndarray");
    for (py::handle layer : layers) {
        if (!py::hasattr(layer, "W")) continue;  // a layer without weights
        py::object W = layer.attr("W"), b = py::getattr(layer, "b", py::none());
        if (!py::getattr(layer, "qcfg", py::none()).is_none() || !py::isinstance(W, ndarray) ||
            !py::isinstance(b, ndarray) || !py::hasattr(layer, "_init_optimizer")) {
            copy.layers.clear();
            return copy;
        }
        copy.layers.push_back({py::reinterpret_borrow<py::object>(layer), W.attr("copy")(), b.attr("copy")()});
    }
    return copy;
}

// Puts the copied weights back, with fresh optimiser state.
void restore_weights(const WeightsCopy &copy) {
    for (const auto &[layer, W, b] : copy.layers) {
        py::setattr(layer, "W", W);
        py::setattr(layer, "b", b);
        layer.attr("_init_optimizer")();
    }
}

// Once the held-out slice has served validation and the member weights, its rows train the
// models that answer: a small set cannot spare up to 30% of its titles. The trained MLP goes
// on over every row for a share of its epochs: it already knows the training rows, so the
// share teaches it the held-out ones at a fraction of a second full training's cost. The
// Transformer goes on only when the measured blend gives it weight, since epochs of a member
// no answer uses change nothing. The member weights stay as measured: the slice cannot judge
// models that have learned it.
constexpr long kFinalShare = 4;  // the final pass runs 1/kFinalShare of a model's epochs

void learn_held_out(py::handle self, py::handle X_train, py::handle y_train, py::handle X_val, py::handle y_val,
                    py::handle batch_size) {
    if (!has_rows(X_val) || !has_rows(y_val) || !has_rows(X_train) || !has_rows(y_train)) return;
    py::object mlp = py::getattr(self, "model3", py::none());
    if (mlp.is_none()) return;
    py::object Xt = np().attr("asarray")(X_train, py::arg("dtype") = "float64");
    py::object Xv = np().attr("asarray")(X_val, py::arg("dtype") = "float64");
    py::object yt = np().attr("asarray")(y_train), yv = np().attr("asarray")(y_val);
    if (ndim_of(Xt) != 2 || ndim_of(Xv) != 2 || !shape_of(Xt)[1].equal(shape_of(Xv)[1]) || ndim_of(yt) != ndim_of(yv))
        return;
    // Only a network that reads these rows as they are (no pooled columns added) goes on with them.
    py::list layers = py::list(mlp.attr("layers"));
    if (py::len(layers) == 0) return;
    py::object W_in = py::object(layers[0]).attr("W"), W_out = py::object(layers[py::len(layers) - 1]).attr("W");
    if (W_in.is_none() || W_out.is_none() || ndim_of(W_in) != 2 || ndim_of(W_out) != 2 ||
        !shape_of(W_in)[0].equal(shape_of(Xt)[1]))
        return;
    const py::ssize_t classes = shape_of(W_out)[1].cast<py::ssize_t>();
    py::object X_all = np().attr("concatenate")(py::make_tuple(Xt, Xv));
    // Class-index targets become one-hot rows of the network's width; rows stay as they are.
    py::object y_all = np().attr("concatenate")(py::make_tuple(yt, yv));
    if (ndim_of(y_all) == 1) y_all = coerce::indices_as_onehot(y_all, long(classes));
    if (ndim_of(y_all) != 2 || shape_of(y_all)[1].cast<py::ssize_t>() != classes) return;
    const long epochs = std::max<long>(1, std::max<long>(1, as_index(self.attr("mlp_training_epochs"))) / kFinalShare);
    print_line("[>] The " + std::to_string(py::len(Xv)) + " held-out rows join training: the MLP goes on for " +
               std::to_string(epochs) + " epochs over all " + std::to_string(py::len(X_all)) + " rows");
    const WeightsCopy trained = copy_weights(mlp);
    // The optimiser starts afresh: its moments were averaged over gradients of rows the network
    // has already fitted, and would size the steps on the new rows' gradients by them.
    fresh_optimisers(mlp);
    try {
        mlp.attr("train")(X_all, y_all, py::arg("epochs") = epochs, py::arg("lr") = self.attr("mlp_lr"),
                          py::arg("verbose") = false, py::arg("mode") = "classification");
    } catch (...) {
        if (py::getattr(self, "model3", py::none()).is(mlp)) restore_weights(trained);
        throw;
    }
    keep_lesson_rows(self, X_all, y_all);
    py::object model = py::getattr(self, "model2", py::none());
    py::object weights = py::getattr(py::getattr(self, "ensemble", py::none()), "member_weights", py::none());
    if (model.is_none() || !truthy(self.attr("use_transformer")) || !PyDict_Check(weights.ptr()) ||
        !weights.contains("transformer") || !(as_double(weights["transformer"]) > 0.0))
        return;
    py::object kind = py::getattr(model, "input_kind", py::none());
    if (!PyUnicode_Check(kind.ptr()) || pystr(kind) != "features") return;
    const long t_epochs = std::max<long>(1, as_index(self.attr("transformer_training_epochs")) / kFinalShare);
    print_line("[>] The Transformer, weighted " + pystr(weights["transformer"]) + " in the ensemble, goes on for " +
               std::to_string(t_epochs) + " epochs over all rows");
    py::object seq = self.attr("_features_to_sequence")(X_all, py::arg("d_model") = model.attr("d_model"));
    py::object mode = chosen_backward.empty() ? py::object(py::none()) : py::object(py::str(chosen_backward));
    model.attr("train")(seq, y_all, py::arg("epochs") = t_epochs, py::arg("mode") = mode,
                        py::arg("lr") = model.attr("transformer_lr"), py::arg("embedded") = true,
                        py::arg("batch_size") = batch_size);
}

// A non-empty sequence whose every item is a (title, label) pair.
bool all_labelled_pairs(py::handle titles) {
    if (PyUnicode_Check(titles.ptr()) || PyBytes_Check(titles.ptr()) || PyDict_Check(titles.ptr()) ||
        !PySequence_Check(titles.ptr()) || py::len(titles) == 0)
        return false;
    for (py::handle item : titles)
        if (!is_labelled_pair(item)) return false;
    return true;
}

void integrated_training(py::handle self, py::handle X_h, py::handle y_given, py::handle titles, py::handle rules,
                         py::handle label_map_in, py::handle len_feature, py::handle batch_size,
                         py::handle mlp_layers, py::handle attn_dropout, py::handle ffn_dropout,
                         py::handle weight_decay) {
    if (X_h.is_none() && y_given.is_none() && titles.is_none())
        throw py::value_error("[>] X, y and title samples cannot be empty! ");
    if (label_map_in.is_none()) throw py::value_error("[>] Label map cannot be empty for a proper Prediction! ");
    // One training of the pipeline at a time: a second one waits for this one (and saves,
    // restores and lessons on other threads wait too).
    const aside::Turn turn(self);
    // The training's own copy of the map, numbered 0..n-1 (or refused with an example).
    py::object label_map = training_label_map(label_map_in);
    // The numbering the models answer by, before this call sets its own: a training on another
    // one starts the trained MLP anew (the Transformer is a new one in every such call).
    const py::object models_map = models_label_map(self);
    // Rows whose classes an empty map does not name are of the models' own numbering: its names stay.
    if (PyDict_Check(label_map.ptr()) && py::len(label_map) == 0 && titles.is_none() && !models_map.is_none())
        label_map = models_map.attr("copy")();
    const py::object mlp_now = py::getattr(self, "model3", py::none());
    const bool mlp_trained = !mlp_now.is_none() && !mlp::built_untrained(mlp_now);
    auto renumbers = [&] { return mlp_trained && numbers_otherwise(models_map, label_map); };
    // Label names train through the map; samples that cannot train are refused here, before
    // anything trains.
    const py::object y_h = targets_through_map(y_given, label_map);
    check_finite(X_h, "X");
    check_finite(y_h, "y");
    check_class_indices(y_h, label_map);
    if (!X_h.is_none() && !y_h.is_none()) {
        py::object X_rows = coerce_text_numbers(py::reinterpret_borrow<py::object>(X_h));
        py::object y_rows = coerce_text_numbers(y_h);
        check_rows_and_targets(X_rows, y_rows);
        check_trainable_scale(X_rows, "X");
        check_mlp_fit(self, X_rows, y_rows, renumbers() ? 0 : -1);
    }
    chosen_backward.clear();
    // Titles without rules train only as (title, label) pairs; bare titles have nothing to learn.
    const bool pairs_only = !titles.is_none() && rules.is_none() && all_labelled_pairs(titles);
    const bool from_pairs = pairs_only && (X_h.is_none() || y_h.is_none());
    // No titles at all is a count the check below names, not titles lacking labels.
    const bool no_titles = (PyList_Check(titles.ptr()) || PyTuple_Check(titles.ptr())) && py::len(titles) == 0;
    if (!titles.is_none() && rules.is_none() && !pairs_only && !no_titles && (X_h.is_none() || y_h.is_none()))
        throw py::value_error(
            "titles without rules need labels: pass titles=[(title, label), ...], or rules=[(pattern, label), ...] "
            "to label them, or X and y");
    if (from_pairs && PyDict_Check(label_map.ptr())) {
        // The pairs name the classes: an empty map numbers their labels in sorted order; a given
        // map must name every one of them.
        py::list labels;
        for (py::handle item : titles) labels.append(py::reinterpret_borrow<py::object>(item)[py::int_(1)]);
        py::list distinct = builtin("sorted")(builtin("set")(labels));
        if (py::len(label_map) == 0) {
            py::dict numbered;
            for (std::size_t i = 0; i < py::len(distinct); ++i) numbered[distinct[i]] = py::int_(i);
            label_map = numbered;
        } else {
            py::list missing;
            for (py::handle l : distinct)
                if (!label_map.contains(l)) missing.append(l);
            if (py::len(missing))
                throw py::value_error("labels " + pystr(py::repr(missing)) + " of the titles are not in label_map " +
                                      pystr(py::repr(label_map)));
        }
    }
    // Refused before anything changes: the split keeps a held-out slice only from this many on.
    check_sample_count("integrated_training", titles, X_h, y_given, kHeldOutSamples,
                       "it holds some of them out to validate the models and weigh the ensemble's members");
    if (PyDict_Check(label_map.ptr()) && py::len(label_map) > 0 && !renumbers())
        refuse_other_class_count(self, py::int_(py::len(label_map)), label_map);
    // Every other thread sees the pipeline as it is now until this call has ended (its arguments
    // were checked first: a refused call waits for no road).
    aside::Training aside(self);
    // A training that fails puts back all it moved (models, LSTM, member weights, settings).
    const KeptTraining kept(self);
    // Records name classes through this map; the pipeline keeps its own copy, so nothing the
    // pipeline does later changes the caller's dictionary.
    py::object previous_map = py::getattr(self, "label_map", py::none());
    if (PyDict_Check(label_map.ptr())) set_label_map(self, label_map);
    // The Transformer of another numbering is replaced below in any case: it goes now, so that
    // preparing the data (its vocabulary grown) draws nothing from the fit's seed.
    if (renumbers()) py::setattr(self, "model2", py::none());
    py::object err;
    // A map that cannot name this training's classes is refused before anything trains; other
    // failures are reported as the training's.
    std::string refusal;
    auto refusing = [&refusal](const std::function<void()> &check) {
        try {
            check();
        } catch (py::value_error &e) {
            refusal = e.what();
            throw;
        }
    };
    const py::ssize_t known = PyDict_Check(label_map.ptr()) ? py::len(label_map) : 0;
    bool data_refused = false;
    bool models_changed = false;
    std::string data_digest;  // of the data this call trains on, as a save records it
    const bool ok = guarded(
        [&] {
            py::object X = py::reinterpret_borrow<py::object>(X_h), y = py::reinterpret_borrow<py::object>(y_h);
            py::object dataset = py::none(), X_titles = py::none();
            const bool have_map = py::len(label_map) > 0;
            py::object num_classes = class_count(self, label_map, y);
            if (!titles.is_none() && !rules.is_none()) {
                print_line("[🔍] Preparing data for " + std::to_string(py::len(titles)) + " titles with " +
                           std::to_string(py::len(rules)) + " length of rules.");
                if (X.is_none() || y.is_none()) {
                    print_line("[🔄] Creating automatic X samples because X is not provided manually.");
                    py::tuple prepared = unpack(self.attr("data_preparation")(titles, label_map), 2);
                    dataset = prepared[0];
                    X = prepared[1];
                    py::tuple feats =
                        unpack(self.attr("mlp_training_features")(rules, dataset, py::arg("label_map") = label_map), 4);
                    refusing([&] { refuse_unnamed_labels(label_map, known); });
                    if (known == 0) set_label_map(self, label_map);
                    X_titles = record_titles(dataset);
                    y = feats[1];
                    self.attr("input_encoding")(labelled_pairs(dataset, y, label_map));
                } else {
                    dataset = unpack(self.attr("data_preparation")(titles, label_map), 2)[0];
                }
            } else if (from_pairs) {
                // Labelled titles carry their own labels: no rules are needed to name them.
                print_line("[🔍] Preparing data for " + std::to_string(py::len(titles)) + " labelled titles.");
                py::tuple prepared = unpack(self.attr("data_preparation")(titles, label_map), 2);
                dataset = prepared[0];
                X = prepared[1];
                y = unpack(self.attr("mlp_training_features")(py::none(), dataset, py::arg("label_map") = label_map),
                           4)[1];
                X_titles = record_titles(dataset);
                self.attr("input_encoding")(labelled_pairs(X_titles, y, label_map));
            }
            if (first_is_text(X_titles))
                self.attr("initialize_fitting")(X_titles);
            else
                py::setattr(self, "vocab_size", py::int_(1));
            py::object n_classes = py::none();
            if (!X.is_none() && !y.is_none()) {
                print_line("[🔍] Processing X and y samples for prediction and Training...");
                X = coerce_text_numbers(X);
                y = coerce_text_numbers(y);
                X = checked_samples(X);
                py::object y_arr = np().attr("asarray")(y);
                n_classes = ndim_of(y_arr) > 1 ? py::object(shape_of(y_arr)[1])
                                               : py::object(py::int_(py::len(np().attr("unique")(y_arr))));
            }
            refusing([&] {
                if (py::len(label_map) == 0 && !renumbers()) refuse_other_class_count(self, n_classes, label_map);
            });
            py::tuple parts;
            try {
                parts = default_split(self, X, y);
            } catch (...) {
                data_refused = true;  // data that cannot train is the caller's to know
                throw;
            }
            py::object X_train = parts[0], y_train = parts[2], X_val = parts[4], y_val = parts[5];
            // Samples too few for both parts cannot train and measure a network: refused before a
            // training that would leave the network without weights.
            if (!has_rows(X_train) || !has_rows(X_val)) {
                data_refused = true;
                throw py::value_error(std::to_string(X.is_none() ? 0 : py::len(X)) +
                                      " samples are too few to train: they leave " +
                                      (has_rows(X_train) ? "no held-out row to measure the training on"
                                                         : "no row to train on once the held-out slice is set aside") +
                                      "; give more labelled samples (several per class)");
            }
            X = np().attr("asarray")(X);
            py::object input_dim = ndim_of(X) > 1 ? py::object(shape_of(X)[1]) : py::object(py::int_(1));
            // One output per class of the map, also for classes this data lacks.
            py::object outputs = !n_classes.is_none() && py::len(label_map) > 0
                                     ? py::object(py::int_(py::len(label_map))) : n_classes;
            // Rows this call hashed from titles get a network sized for hashed rows, unless the
            // caller built or sized one.
            const bool hashed_rows = (X_h.is_none() || y_h.is_none()) && !titles.is_none() &&
                                     (from_pairs || !rules.is_none());
            // A network of the old numbering starts anew for this one (or, when it cannot be built
            // again as it was, gives way to the one built below).
            if (renumbers() && PyLong_Check(outputs.ptr()))
                start_mlp_anew(self, models_map, label_map, outputs.cast<long>(), true);
            if (hashed_rows && mlp_layers.is_none() && py::getattr(self, "model3", py::none()).is_none())
                self.attr("initialize_mlp_model")(py::arg("titles") = titles, py::arg("rules") = rules,
                                                  py::arg("label_map") = label_map, py::arg("input_dim") = input_dim,
                                                  py::arg("output_dim") = outputs,
                                                  py::arg("total_layers") = mlp_layers,
                                                  py::arg("hidden_layers") = hashed_rows_layers(outputs));
            else
                self.attr("initialize_mlp_model")(py::arg("titles") = titles, py::arg("rules") = rules,
                                                  py::arg("label_map") = label_map, py::arg("input_dim") = input_dim,
                                                  py::arg("output_dim") = outputs,
                                                  py::arg("total_layers") = mlp_layers);
            const bool words = !titles.is_none() || !rules.is_none();
            py::object infer_y = self.attr("infer_target_type")(self.attr("vocab_size"), y, py::arg("words") = words);
            // A fresh Transformer that follows the data: one output per class of the map (or per
            // distinct label), or a one-output regressor; it learns feature rows.
            py::object model;
            if (pystr(infer_y) == "classification") {
                py::object classes = have_map ? py::object(py::int_(py::len(label_map)))
                                              : py::object(py::int_(py::len(np().attr("unique")(y))));
                model = pkg_attr("Transformer")(
                    py::arg("vocab_size") = self.attr("vocab_size"), py::arg("d_model") = self.attr("transformer_d_model"),
                    py::arg("n_heads") = self.attr("transformer_heads"), py::arg("num_classes") = classes,
                    py::arg("attn_dropout") = attn_dropout, py::arg("ffn_dropout") = ffn_dropout,
                    py::arg("weight_decay") = weight_decay, py::arg("task") = infer_y);
            } else {
                model = pkg_attr("Transformer")(
                    py::arg("vocab_size") = 1, py::arg("d_model") = self.attr("transformer_d_model"),
                    py::arg("n_heads") = self.attr("transformer_heads"), py::arg("num_classes") = 1,
                    py::arg("attn_dropout") = attn_dropout, py::arg("ffn_dropout") = ffn_dropout,
                    py::arg("weight_decay") = weight_decay, py::arg("n_features") = len_feature,
                    py::arg("task") = "regression");
            }
            py::setattr(model, "input_kind", py::str("features"));
            py::setattr(self, "model2", model);
            models_changed = true;
            // An LSTM left with NaN weights would keep every save refused; it starts afresh. So does
            // one that learned the targets of another numbering.
            py::object lstm_net = py::getattr(self, "network_model", py::none());
            if (!renumbers() || !lstm::renew(lstm_net)) lstm::renew_non_finite(lstm_net);
            self.attr("lstm_setup_inference")(X, y, py::arg("input_ids") = py::none(), py::arg("training") = false);
            // A save stands in for this training only when it was trained on this very data
            // (and classes): other data trains.
            const bool rows_given = !X_h.is_none() && !y_h.is_none();
            data_digest = training_data_digest(X_titles, rows_given ? X : py::object(py::none()), y, label_map);
            py::object loaded = load_stored_weights(self, label_map, n_classes, data_digest);
            py::object input_ids = self.attr("_features_to_sequence")(X, py::arg("mode") = infer_y);
            py::object cached = self.attr("accurate_cache_lookup").attr("lookup")(py::arg("x_mlp") = X,
                                                                                 py::arg("input_ids") = input_ids);
            if (!cached.is_none() && as_double(cached["similarity"]) >= 0.95)
                print_line("[=] A verified answer matches this data (similarity " + pystr(cached["similarity"]) +
                           "); training goes on, one answer does not cover a data set.");
            // Only restored weights make training unnecessary.
            if (truthy(loaded)) {
                print_line("[>] Proper Models Weights loaded: " + pystr(loaded) + ", Training is skipped: the weights "
                           "stored under memory name " + pystr(py::repr(self.attr("memory_name"))) +
                           " answer these classes and were trained on this very data. To train afresh, build the "
                           "pipeline under a new memory name.");
                py::setattr(self, "trained", py::bool_(true));
                models_changed = false;  // the restore answered for the models it applied
                return;
            }
            const bool need = truthy(self.attr("_validate_onehot")(y_train));
            if (need && pystr(infer_y) == "classification") {
                py::object onehot_err;
                const bool encoded = guarded(
                    [&] {
                        py::object size = py::int_(py::len(label_map));
                        if (!num_classes.equal(size)) num_classes = size;
                        py::object top = np().attr("max")(y_train);
                        if (num_classes > top) {
                            if (num_classes < py::int_(py::len(y_train))) {
                                py::object eye = np().attr("eye")(num_classes);
                                y_train = eye[np().attr("asarray")(y_train).attr("astype")(builtin("int"))];
                                y_val = eye[np().attr("asarray")(y_val).attr("astype")(builtin("int"))];
                            }
                        } else {
                            print_line("[⚠️] Warning: Y onehot encoding fails, Returning y samples as is, This may cause "
                                       "Exploding Gradient in MLP Training!");
                        }
                    },
                    onehot_err);
                if (!encoded)
                    print_line("[⚠️] y-onehot encoding fails: " + pystr(onehot_err) +
                               ", this might be a regression based type of y samples, passing y values as is without "
                               "any onehot");
            }
            print_line("[>] Initiating Training...");
            // Rows kept by an earlier training are not of the models this call trains.
            py::setattr(self, answers::kLessonRowsAttr, py::none());
            self.attr("transformer_utilities")(py::arg("X_val") = X_val, py::arg("y_val") = y_val,
                                               py::arg("X_provided") = X_train, py::arg("X_raw") = X,
                                               py::arg("y_true") = y_train, py::arg("rules") = rules,
                                               py::arg("datasets") = dataset, py::arg("label_map") = label_map,
                                               py::arg("batch_size") = batch_size, py::arg("train_mode") = infer_y);
            measure_members(self, X_val, y_val);
            if (pystr(infer_y) == "classification") learn_held_out(self, X_train, y_train, X_val, y_val, batch_size);
            if (mlp::built_untrained(py::getattr(self, "model3", py::none()))) {
                data_refused = true;
                throw py::value_error("the MLP did not train on these samples (the lines above say why); it answers "
                                      "nothing until it trains");
            }
        },
        err, true);
    if (ok)
        release_training_caches(self);
    else
        kept.restore();  // the models, the LSTM and the settings as they were: answers stay in force
    return_freed_memory();
    if (ok && models_changed) {
        answers::models_trained(self);
        // The models this call trained learned its data; a save of them records that.
        answers::trained_on(self, data_digest);
    }
    if (!refusal.empty()) py::setattr(self, "label_map", previous_map);  // a refused map is not the pipeline's
    aside.publish();  // the new models (or the old, put back) answer from here on
    if (!refusal.empty()) throw py::value_error(refusal);
    if (!ok) {
        print_line("[>] Training failed: " + pystr(err));
        // Data a member refused (its scale, its gate) is the caller's to know, not a fault.
        if (!data_refused && !is_non_finite_refusal(err)) print_traceback(err);
        // A training that could not be done never returns as one that was.
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err.ptr())), err.ptr());
        throw py::error_already_set();
    }
}

void bind_driver(py::module_ &m) {
    py::object cls = pipeline::pipeline_class(m);
    pipeline::def_method(
        cls, "transformer_utilities", &transformer_utilities, py::arg("X_val") = py::none(), py::arg("y_val") = py::none(),
        py::arg("X_provided") = py::none(), py::arg("X_raw") = py::none(), py::arg("y_true") = py::none(),
        py::arg("rules") = py::none(), py::arg("datasets") = py::none(), py::arg("label_map") = py::none(),
        py::arg("batch_size") = 32, py::arg("min_signal") = 0.001, py::arg("max_samples_for_focused_fit") = 500,
        py::arg("max_ram_used") = 80, py::arg("train_mode") = py::none(),
        cim::doc("transformer_utilities(self, X_val=None, y_val=None, X_provided=None, X_raw=None, y_true=None, "
                 "rules=None, datasets=None, label_map=None, batch_size=32, min_signal=0.001, "
                 "max_samples_for_focused_fit=500, max_ram_used=80, train_mode=None)"));
    pipeline::def_method(
        cls, "integrated_training", &integrated_training, py::arg("X") = py::none(), py::arg("y") = py::none(),
        py::arg("titles") = py::none(), py::arg("rules") = py::none(), py::arg("label_map") = py::none(),
        py::arg("len_feature") = 1, py::arg("batch_size") = 32, py::arg("mlp_layers") = py::none(),
        py::arg("attn_dropout") = 0.0, py::arg("ffn_dropout") = 0.0, py::arg("weight_decay") = 0.0001,
        cim::doc("integrated_training(self, X=None, y=None, titles=None, rules=None, label_map=None, len_feature=1, "
                 "batch_size=32, mlp_layers=None, attn_dropout=0.0, ffn_dropout=0.0, weight_decay=0.0001)"));
}

CIM_REGISTER(2204, bind_driver);

}  // namespace
}  // namespace cim::training
