// Training of the encoder: the classification step and epoch loop, the regression step
// and its loop. Every forward, backward and helper call goes through the object, so a
// subclass's overrides are reached.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/checks.hpp"
#include "core/coerce_shape.hpp"
#include "core/state_guard.hpp"
#include "models/transformer/epoch_watch.hpp"
#include "models/transformer/transformer.hpp"
#include "models/transformer/transformer_internal.hpp"

namespace cim::transformer {

namespace {
// Head of a chain of live watches, innermost first, linked through outer_. Being thread_local, a
// watch is seen only by training that runs on the thread that built it.
thread_local ScopedEpochWatch *current_watch = nullptr;
}  // namespace

// outer_ takes the old head in the initialiser list, before the body puts this watch in front; the
// other order would link the watch to itself and make the walk in stops endless.
ScopedEpochWatch::ScopedEpochWatch(const void *model, std::function<bool(long)> stop)
    : model_(model), stop_(std::move(stop)), outer_(current_watch) {
    current_watch = this;
}

// Puts the previous head back, which is right only if watches end in the reverse order of their
// creation and on the same thread, as nested locals do.
ScopedEpochWatch::~ScopedEpochWatch() { current_watch = outer_; }

// Walks from the innermost watch outwards, and the first one for this model decides alone. If its
// stop_ is empty the answer is false, and outer watches on the same model are not asked.
bool ScopedEpochWatch::stops(const void *model, long epoch) {
    for (ScopedEpochWatch *w = current_watch; w; w = w->outer_)
        if (w->model_ == model) return w->stop_ && w->stop_(epoch);
    return false;
}

namespace {
// Stands for a value that does not exist: the mean of nothing, the loss of an empty batch, a CME
// of None. In the last case it makes CMR NaN, which the training gate refuses.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Examples: (5,) becomes (1, 5), and (2, 3, 4) becomes (6, 4).
py::object as_rows(py::object a) {
    // no axis -> (1, 1); one axis -> (1, -1); more than two -> (-1, last); two unchanged
    const long nd = a.attr("ndim").cast<long>();
    if (nd == 0) return a.attr("reshape")(1, 1);
    if (nd == 1) return a.attr("reshape")(1, -1);
    if (nd > 2) return a.attr("reshape")(-1, a.attr("shape")[py::int_(-1)]);
    return a;
}

// The class count of the output layer (its column count).
long output_classes(py::handle self) {
    // Read from the object at each call, so the count follows whatever output layer the model
    // holds at that moment.
    darr out = to_f64(self.attr("output"), "output");
    if (out.ndim() != 2) throw py::value_error("output must be two-dimensional, got " + std::to_string(out.ndim()) + " axes");
    return static_cast<long>(out.shape(1));
}

// Targets must have one column per class.
void check_width(py::handle y, long C, const char *name) {
    // The borrow does no type check, so callers must pass something that is already an array.
    py::array a = py::reinterpret_borrow<py::array>(y);
    if (a.ndim() != 2 || a.shape(1) != C) {
        // The expected shape repeats the caller's own row count, so the error points at the width
        // alone; an array without axes counts as one row.
        const long rows = a.ndim() >= 1 ? static_cast<long>(a.shape(0)) : 1;
        raise_shape_mismatch(name, a, {rows, C});
    }
}

// Plain lists have no ndim and give false, so the callers' reshapes leave them alone.
bool has_ndim(py::handle o, long nd) { return py::hasattr(o, "ndim") && o.attr("ndim").cast<long>() == nd; }

double mean_of(const std::vector<double> &v) {
    if (v.empty()) return kNaN;
    double s = 0.0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}

// np.asarray(obj) succeeds (a regular, non-ragged structure)?
bool regular(py::handle obj) {
    try {
        numpy().attr("asarray")(obj);
        return true;
    } catch (py::error_already_set &e) {
        // NumPy reports ragged nesting as a ValueError. Any other Python error is a real failure
        // and goes on to the caller.
        if (e.matches(PyExc_ValueError)) return false;
        throw;
    }
}

// Rows of every embedded entry stacked: entries of two or more axes become (-1, last).
py::object stacked_rows(py::handle entries) {
    // Entries may differ in length but not in width: (3, 4) and (2, 4) give (5, 4), while vstack
    // raises if the last axes differ.
    py::list parts;
    for (py::handle e : entries) {
        if (py::hasattr(e, "ndim") && e.attr("ndim").cast<long>() >= 2)
            parts.append(e.attr("reshape")(-1, e.attr("shape")[py::int_(-1)]));
        else
            parts.append(e);
    }
    return numpy().attr("vstack")(parts);
}

// Embedded sequences cut into blocks of `bs`: a (n, T, d) array is sliced, a list of (T, d)
// entries of one shape stacked; None when the entries differ in shape or are not 2-D.
py::object embedded_blocks(py::handle xs, std::int64_t bs) {
    py::object np = numpy();
    py::object arr;
    if (py::isinstance<py::array>(xs)) {
        arr = py::reinterpret_borrow<py::object>(xs);
    } else {
        // -1 means that no entry has been seen yet. The first entry sets the shape which the later
        // ones must match.
        py::ssize_t t = -1, d = -1;
        for (py::handle e : xs) {
            if (!py::isinstance<py::array>(e)) return py::none();
            py::array a = py::reinterpret_borrow<py::array>(e);
            if (a.ndim() != 2 || (t >= 0 && (a.shape(0) != t || a.shape(1) != d))) return py::none();
            t = a.shape(0);
            d = a.shape(1);
        }
        // An empty list ends here, since np.stack raises when it has nothing to stack.
        if (t < 0) return py::none();
        arr = np.attr("stack")(xs);
    }
    py::array a = py::reinterpret_borrow<py::array>(arr);
    if (a.ndim() != 3) return py::none();
    py::list blocks;
    const py::ssize_t n = a.shape(0);
    // With n = 5 and bs = 2 the blocks cover [0, 2), [2, 4) and [4, 5), the last one short. bs
    // must be positive, or i would never reach n. ascontiguousarray copies only when a slice is
    // not already dense in row order.
    for (py::ssize_t i = 0; i < n; i += bs)
        blocks.append(np.attr("ascontiguousarray")(arr[py::slice(i, std::min<py::ssize_t>(i + bs, n), 1)]));
    return blocks;
}

// The sequences and their labels of a training loop: sized collections of equal length,
// every label numeric with one column per class.
void check_training_lists(py::handle self, py::handle xs, py::handle ys) {
    // Text and bytes pass PySequence_Check, and their length would count characters, so they are
    // turned away by name.
    auto sized = [](py::handle v, const char *name) {
        if (v.is_none() || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyDict_Check(v.ptr()) ||
            !PySequence_Check(v.ptr()))
            throw py::type_error(std::string(name) + " must be a list or array, got " + short_repr(v));
        return static_cast<long>(py::len(v));
    };
    const long nx = sized(xs, "input_ids_list"), ny = sized(ys, "y_true_list");
    if (nx != ny)
        throw py::value_error("y_true_list has " + std::to_string(ny) + " entries for " + std::to_string(nx) +
                              " entries of input_ids_list; every sequence needs its labels");
    const long C = output_classes(self);
    for (py::handle y : ys) {
        darr a = array_arg(y, "y_true_list entry");
        // A label without axes counts as one column and fits only a one-class output; otherwise
        // the last axis must equal C. With C = 3, shapes (3,) and (2, 3) pass and (3, 1) fails.
        if (a.ndim() == 0 ? C != 1 : a.shape(a.ndim() - 1) != C) {
            std::vector<py::ssize_t> want = {a.ndim() >= 2 ? a.shape(0) : 1, C};
            raise_shape_mismatch("y_true_list entry", a, want);
        }
    }
}

// Class indices given for labels (one whole number per sequence, in range) become one-hot
// rows of the class count; every other form is left for the checks to judge.
py::object one_hot_indices(py::handle self, py::object ys) {
    const long C = output_classes(self);
    // With fewer than two classes there is no choice of index to encode, so the labels come back
    // unchanged.
    return C < 2 ? ys : coerce::indices_as_onehot(std::move(ys), C);
}

}  // namespace

// ---------------------------------------------------------------- classification step

namespace {
py::tuple one_step(py::handle self, py::object input_ids, py::object y_true, py::object lr, py::object CME,
                   py::object mode, py::object embedded, py::object max_norm, py::object pad_token_id,
                   py::object y_true_smooth) {
    py::object np = numpy();
    // Targets are read and measured against the output layer before the pass runs: None, a
    // text or a width other than the class count would otherwise train on NaN or on the
    // wrong classes.
    py::object y = array_arg(y_true, "y_true");
    require_finite(input_ids, "input_ids", kTrainsOnFinite);
    require_finite(y, "y_true", kTrainsOnFinite);
    require_finite(y_true_smooth, "y_true_smooth", kTrainsOnFinite);
    // One label vector becomes a single row: (3,) turns into (1, 3), the two-axis form that
    // check_width demands.
    if (y.attr("ndim").cast<long>() < 2) y = y.attr("reshape")(1, -1);
    const long n_classes = output_classes(self);
    check_width(y, n_classes, "y_true");
    // A lone id sequence gets its batch axis here. Embedded input is left as it came, because its
    // axes already mean something else.
    if (!truthy(embedded) && has_ndim(input_ids, 1)) input_ids = input_ids.attr("reshape")(1, -1);

    // Runs before any parameter changes, so the loss and accuracy below describe the model as it
    // was before this step. The backward call receives only the gradient at the logits and its
    // settings, not the activations.
    auto [probs_obj, attn_weights] = unpack2(call(
        self, "forward", input_ids, "CME"_a = CME, "embedded"_a = embedded, "pad_token_id"_a = pad_token_id,
        "training"_a = true, "attn_dropout"_a = self.attr("attn_dropout_rate"),
        "ffn_dropout"_a = self.attr("ffn_dropout_rate")));
    (void)attn_weights;

    py::object ys;
    if (!y_true_smooth.is_none()) {
        array_arg(y_true_smooth, "y_true_smooth");  // readable as numbers (its scalar form is kept below)
        ys = np.attr("asarray")(y_true_smooth, "dtype"_a = np.attr("float64"));
        // A scalar cannot hold one target per class, so the targets are smoothed afresh from y.
        // Arrays with more than two axes lose their leading axis one at a time, and np.squeeze
        // raises if that axis is longer than 1: (1, 1, 4) becomes (1, 4), but (2, 1, 4) fails.
        if (ys.attr("ndim").cast<long>() == 0) {
            print_line("[!] y_true_smooth was scalar (" + pyformat(ys, ".4f") + ") — recomputing");
            ys = call(self, "smoothing_labels_utility", y, "smoothing"_a = 0.1);
        }
        while (ys.attr("ndim").cast<long>() > 2) ys = np.attr("squeeze")(ys, "axis"_a = 0);
        if (ys.attr("ndim").cast<long>() == 1) ys = ys.attr("reshape")(1, -1);
    } else {
        ys = call(self, "smoothing_labels_utility", y, "smoothing"_a = 0.1);
    }

    darr probs = to_f64(probs_obj, "probs");
    darr S = to_f64(ys, "y_true_smooth"), Y = to_f64(y, "y_true");
    if (probs.ndim() != 2 || S.ndim() != 2 || Y.ndim() != 2)
        throw py::value_error("probabilities and targets must be two-dimensional");
    const long B = probs.shape(0), C = probs.shape(1);
    // Checked again against the probabilities: the smoothed rows may come from the caller or from
    // an override, and the loops below index raw memory by C.
    check_width(S, C, "y_true_smooth");
    check_width(Y, C, "y_true");
    const long rs = S.shape(0), cs = S.shape(1), ry = Y.shape(0);
    // one target row for every row of the batch (a single row serves them all)
    if (rs != B && rs != 1) raise_shape_mismatch("y_true_smooth", S, {B, C});
    if (ry != B && ry != 1) raise_shape_mismatch("y_true", Y, {B, C});
    // Flat row-major indexing without bounds checks; the shape checks above are what keep r and c
    // in range.
    auto col = [](const darr &a, long r, long c, long ncols) { return a.data()[r * ncols + c]; };
    const double *pp = probs.data();
    darr d_logits = new_f64({B, C});
    double *pd = d_logits.mutable_data();
    double loss_sum = 0.0;
    long hits = 0;
    for (long b = 0; b < B; ++b) {
        const long sb = rs == 1 ? 0 : b, yb = ry == 1 ? 0 : b;
        double row = 0.0;
        long pred = 0, truth = 0;
        // Both searches start at column 0 and move only on a strictly larger value, so a tie goes
        // to the lowest index. Probabilities (0.4, 0.4, 0.2) predict class 0; against targets (0,
        // 1, 0) that is a miss.
        double pbest = pp[b * C], ybest = col(Y, yb, 0, Y.shape(1));
        for (long c = 0; c < C; ++c) {
            const double t = col(S, sb, c, cs);
            // The 1e-8 keeps the logarithm finite when a probability is 0: the term is then about
            // -18.4 times t instead of minus infinity.
            row += t * std::log(pp[b * C + c] + 1e-8);
            // For cross-entropy after a softmax, the gradient at the logits is simply p - t, here
            // divided by the number of target rows. With p = 0.7, t = 0.9 and two rows, the entry
            // is -0.1.
            pd[b * C + c] = (pp[b * C + c] - t) / static_cast<double>(rs);
            if (pp[b * C + c] > pbest) {
                pbest = pp[b * C + c];
                pred = c;
            }
            const double yv = col(Y, yb, c, Y.shape(1));
            if (yv > ybest) {
                ybest = yv;
                truth = c;
            }
        }
        loss_sum += row;
        // Accuracy compares with the caller's own targets in Y, while the loss above uses the
        // smoothed ones in S.
        hits += pred == truth ? 1 : 0;
    }
    const double loss = B > 0 ? -loss_sum / static_cast<double>(B) : kNaN;
    const double acc = B > 0 ? static_cast<double>(hits) / static_cast<double>(B) : kNaN;

    // Only the exact text "fixed_backward" selects the fixed pass. Every other mode, such as the
    // "dynamic" that the regression loop sends, runs dynamic_backward.
    if (mode.equal(py::str("fixed_backward")))
        call(self, "fixed_attention_backward", d_logits, lr, "max_norm"_a = max_norm);
    else
        call(self, "dynamic_backward", d_logits, lr, "max_norm"_a = max_norm);
    return py::make_tuple(np.attr("float64")(loss), py::float_(acc));
}
}  // namespace

// A single step on rows beyond what the arithmetic holds (1e308 overflows the attention's
// products) puts the model back and says so, as a whole training does.
py::tuple train_step(py::handle self, py::object input_ids, py::object epoch, py::object y_true, py::object lr,
                     py::object CME, py::object mode, py::object embedded, py::object max_norm,
                     py::object pad_token_id, py::object y_true_smooth) {
    // train already holds this lock when its loop calls train_step through the object, so the same
    // thread must be able to take the lock a second time.
    ModelLock lock(model_mutex(self));
    (void)epoch;
    return py::tuple(finite_or_rolled_back(
        self, "the Transformer's training",
        [&]() -> py::object {
            return one_step(self, input_ids, y_true, lr, CME, mode, embedded, max_norm, pad_token_id, y_true_smooth);
        },
        true));
}

// ---------------------------------------------------------------- classification loop

namespace {
py::object train_epochs(py::handle self, py::object input_ids_list, py::object y_true_list, py::object epochs_in,
                        py::object mode, py::object lr, py::object embedded, py::object max_norm, py::object schedule,
                        py::object pad_token_id, py::object batch_size) {
    py::object np = numpy();
    py::list losses, accs;
    const bool emb = truthy(embedded);
    py::object d_model = self.attr("d_model");
    input_ids_list = call(self, "_sanitize_string_chars", input_ids_list);
    y_true_list = call(self, "_sanitize_string_chars", y_true_list);
    require_finite(input_ids_list, "input_ids_list", kTrainsOnFinite);
    require_finite(y_true_list, "y_true_list", kTrainsOnFinite);
    // Must come before check_training_lists, which expects the last axis of each label to be the
    // class count and would reject bare class indices.
    y_true_list = one_hot_indices(self, y_true_list);
    // Everything the loop will read is checked before the first parameter moves (the
    // first run reshapes W_o before any step).
    size_attr(self, "n_heads");
    // Called only for the check it makes; the returned size is dropped.
    size_attr(self, "d_model");
    const long epochs = static_cast<long>(size_arg(epochs_in, "epochs", 0));
    if (!batch_size.is_none()) size_arg(batch_size, "batch_size");
    check_training_lists(self, input_ids_list, y_true_list);

    // Shaping runs once per model. encoded is set only after W_o has been assigned, so an error in
    // between leaves the flag unset and later trainings keep the W_o they find.
    if (!truthy(self.attr("encoded"))) {
        py::object shaping = pkg_attr("GeometricWeightShaping")(d_model, d_model);
        self.attr("shaping") = shaping;
        // The shaping needs one regular array: embedded sequences are stacked row by row, ragged
        // id lists are padded, and anything else goes in as it is.
        py::object shaping_input;
        if (emb)
            shaping_input = stacked_rows(input_ids_list);
        else if (!regular(input_ids_list))
            shaping_input = padded_rows(self, input_ids_list, pad_token_id);  // ragged id sequences
        else
            shaping_input = input_ids_list;
        self.attr("W_o") = method_of(shaping, "weight_shaping")(shaping_input);
        self.attr("encoded") = true;
    }

    // Five sequences with a batch size of 2 give batches of 2, 2 and 1. Each batch is padded by
    // its own call, so widths may differ between batches.
    if (!batch_size.is_none() && !emb) {
        py::object rng = cim::builtin("range");
        py::list xb, yb;
        for (py::handle i : rng(0, py::len(input_ids_list), batch_size)) {
            py::object sl = py::slice(i, py_binop(i, batch_size, '+'), py::none());
            xb.append(call(self, "batch_padding_utility", input_ids_list[sl], pad_token_id));
        }
        // Cut at the same positions as the inputs, so batch i of the labels belongs to batch i of
        // the ids. np.stack needs labels of one shape within a batch.
        for (py::handle i : rng(0, py::len(y_true_list), batch_size)) {
            py::object sl = py::slice(i, py_binop(i, batch_size, '+'), py::none());
            yb.append(np.attr("stack")(y_true_list[sl]));
        }
        input_ids_list = xb;
        y_true_list = yb;
    } else if (!batch_size.is_none() && emb) {
        // Embedded sequences of one shape (pseudo-sequences of feature rows) train in
        // mini-batches too: one (b, T, d) block per step. Ragged ones stay one per step.
        if (py::object blocks = embedded_blocks(input_ids_list, size_arg(batch_size, "batch_size")); !blocks.is_none()) {
            // Labels are grouped only once the inputs have been; if embedded_blocks gives None,
            // both lists stay one entry per sequence and still pair up.
            py::object rng = cim::builtin("range");
            py::list yb;
            for (py::handle i : rng(0, py::len(y_true_list), batch_size)) {
                py::object sl = py::slice(i, py_binop(i, batch_size, '+'), py::none());
                yb.append(np.attr("stack")(y_true_list[sl]));
            }
            input_ids_list = blocks;
            y_true_list = yb;
        }
    }

    // Looks at the lists after batching: batches of shapes (2, 7) and (1, 5) no longer form a
    // regular array and have to be padded together first.
    py::object cme_input = input_ids_list;
    if (!regular(input_ids_list))
        cme_input = emb ? stacked_rows(input_ids_list) : padded_rows(self, input_ids_list, pad_token_id);
    py::object CME = call(self, "CME_Encoder", cme_input);
    const double cme = CME.is_none() ? kNaN : as_double(CME);
    // The logistic function maps CME to the range 0 to 1: a CME of 0 gives 0.5, and the 0.1 limit
    // below corresponds to a CME of about -2.2.
    const double CMR = 1.0 / (1.0 + std::exp(-cme));

    std::vector<py::object> lr_schedule;
    // One rate per epoch, counted from 0, all worked out before the first step.
    for (long e = 0; e < epochs; ++e)
        lr_schedule.push_back(call(self, "learning_rate_warm_up", e, epochs_in, lr, schedule));

    // A refused training returns a pair of None instead of two lists, so callers must tell the two
    // apart.
    if (CMR < 0.1 || std::isnan(CMR) || std::isinf(CMR)) {
        print_line("[!] Transformer Training not allowed due to low CMR or invalid value, CMR: " +
                   pystr(py::float_(CMR)) + ". Skipping training.");
        return py::make_tuple(py::none(), py::none());
    }
    print_line("[==] Starting comprehensive training for " + pystr(epochs_in) + " epochs with mode: " + pystr(mode) +
               ", learning rate: " + pystr(lr) + ", schedule: " + pystr(schedule));

    // Targets do not change between epochs, so they are smoothed once here. Passing them on also
    // spares train_step from smoothing them again at every step. as_rows is applied before and
    // after, so a (C,) label ends as (1, C).
    py::list smoothed;
    for (py::handle y : y_true_list) {
        py::object y_arr = as_rows(np.attr("asarray")(y, "dtype"_a = np.attr("float64")));
        py::object s = call(self, "smoothing_labels_utility", y_arr, "smoothing"_a = 0.1);
        smoothed.append(as_rows(np.attr("asarray")(s, "dtype"_a = np.attr("float64"))));
    }

    py::object zip = cim::builtin("zip");
    for (long epoch = 0; epoch < epochs; ++epoch) {
        std::vector<double> ep_losses, ep_accs;
        py::object current_lr = lr_schedule[static_cast<size_t>(epoch)];
        // Grows by 0.01 per epoch and stays at 1 from epoch 100: epoch 50 gives 0.5.
        self.attr("alpha") = std::min(static_cast<double>(epoch) / 100.0, 1.0);
        // zip is built anew each epoch, so all three collections must allow repeated iteration. It
        // would also silently stop at the shortest; the equal-length check and the matching cuts
        // above prevent that.
        for (py::handle triple : zip(input_ids_list, y_true_list, smoothed)) {
            py::tuple t = py::reinterpret_borrow<py::tuple>(triple);
            py::object ids = t[0], y = t[1];
            if (has_ndim(ids, 1)) ids = ids.attr("reshape")(1, -1);
            if (has_ndim(y, 1)) y = y.attr("reshape")(1, -1);
            auto [loss, acc] = unpack2(call(
                self, "train_step", ids, epoch, y, current_lr, "CME"_a = CME, "mode"_a = mode, "embedded"_a = embedded,
                "max_norm"_a = max_norm, "pad_token_id"_a = pad_token_id, "y_true_smooth"_a = t[2]));
            ep_losses.push_back(as_double(loss));
            ep_accs.push_back(as_double(acc));
        }
        // A plain mean over steps, not over sequences: with batches of 2, 2 and 1, the single
        // sequence weighs as much as a full batch.
        const double avg_loss = mean_of(ep_losses), avg_acc = mean_of(ep_accs);
        losses.append(avg_loss);
        accs.append(avg_acc);
        if (epoch % 10 == 0)
            print_line("[=] Epoch " + std::to_string(epoch) + " | loss: " + pyformat(py::float_(avg_loss), ".4f") +
                       " | Acc: " + pyformat(py::float_(avg_acc), ".2%"));
        // Asked after the epoch's figures are stored, so a stopped training still returns them.
        // The last epoch skips the question because the loop ends anyway. The watch must have been
        // built with this same object pointer.
        if (epoch + 1 < epochs && ScopedEpochWatch::stops(self.ptr(), epoch)) break;
    }
    return py::make_tuple(losses, accs);
}
}  // namespace

// Rows of finite but huge values (1e308) overflow the attention's products: such a training
// puts every parameter back as it was and says so, rather than leaving NaN weights that no
// save accepts.
py::object train(py::handle self, py::object input_ids_list, py::object y_true_list, py::object epochs_in,
                 py::object mode, py::object lr, py::object embedded, py::object max_norm, py::object schedule,
                 py::object pad_token_id, py::object batch_size) {
    // Held around the whole guarded run, so the epochs and any putting back of parameters happen
    // under one lock.
    ModelLock lock(model_mutex(self));
    return finite_or_rolled_back(self, "the Transformer's training", [&] {
        return train_epochs(self, input_ids_list, y_true_list, epochs_in, mode, lr, embedded, max_norm, schedule,
                            pad_token_id, batch_size);
    });
}

// ---------------------------------------------------------------- regression

namespace {
py::object regression_step(py::handle self, py::object X, py::object y_true, py::object lr, py::object max_norm,
                           py::object mode) {
    py::object np = numpy();
    py::object y = array_arg(y_true, "y_true");
    require_finite(X, "X", kTrainsOnFinite);
    require_finite(y, "y_true", kTrainsOnFinite);
    // Without the column form, predictions of shape (n, 1) minus targets of shape (n,) would
    // broadcast to (n, n) and compare every row with every target.
    if (y.attr("ndim").cast<long>() == 1) y = y.attr("reshape")(-1, 1);
    auto [preds, weights] = unpack2(call(self, "forward_continuous", X, "training"_a = true,
                                                 "attn_dropout"_a = self.attr("attn_dropout_rate"),
                                                 "ffn_dropout"_a = self.attr("ffn_dropout_rate")));
    (void)weights;
    {
        // one target row per predicted row, one column or one per output
        darr p = to_f64(preds, "predictions");
        py::array ya = py::reinterpret_borrow<py::array>(y);
        // The row counts must be equal, since a single target row would otherwise broadcast over
        // all predictions unnoticed. One target column may serve several outputs.
        if (p.ndim() == 2 && (ya.ndim() != 2 || ya.shape(0) != p.shape(0) || (ya.shape(1) != p.shape(1) && ya.shape(1) != 1)))
            raise_shape_mismatch("y_true", ya, {p.shape(0), p.shape(1)});
    }
    py::object diff = py_binop(preds, y, '-');
    py::object loss = np.attr("mean")(py_binop(diff, diff, '*'));
    const long n = y.attr("shape")[py::int_(0)].cast<long>();
    // Predictions 3 and 5 against targets of 1 give differences 2 and 4, a loss of (4 + 16) / 2 =
    // 10 and gradients 2 * 2 / 2 = 2 and 2 * 4 / 2 = 4.
    py::object d_logits = py_binop(py_binop(py::float_(2.0), diff, '*'), py::int_(n), '/');
    if (mode.equal(py::str("fixed_backward")))
        call(self, "fixed_attention_backward", d_logits, lr, "max_norm"_a = max_norm);
    else
        call(self, "dynamic_backward", d_logits, lr, "max_norm"_a = max_norm);
    return loss;
}
}  // namespace

py::object train_step_regression(py::handle self, py::object X, py::object y_true, py::object lr,
                                 py::object max_norm, py::object mode) {
    // Taken again by the same thread when train_regression reaches this step through the object.
    ModelLock lock(model_mutex(self));
    return finite_or_rolled_back(
        self, "the Transformer's training", [&] { return regression_step(self, X, y_true, lr, max_norm, mode); },
        true);
}

namespace {
void regression_epochs(py::handle self, py::object X_train, py::object y_train, py::object X_val, py::object y_val,
                       py::object epochs_in, py::object lr, py::object batch_size) {
    py::object np = numpy();
    py::object rng = cim::builtin("range");
    const long epochs = static_cast<long>(size_arg(epochs_in, "epochs", 0));
    size_arg(batch_size, "batch_size");
    X_train = array_arg(X_train, "X_train");
    y_train = array_arg(y_train, "y_train");
    X_val = array_arg(X_val, "X_val");
    y_val = array_arg(y_val, "y_val");
    for (auto [v, name] : {std::pair<py::handle, const char *>{X_train, "X_train"}, {y_train, "y_train"},
                           {X_val, "X_val"}, {y_val, "y_val"}})
        require_finite(v, name, kTrainsOnFinite);
    // The shuffle below draws its indices from the rows of X alone, so surplus targets would be
    // ignored without an error. Arrays without axes have no rows and are refused.
    auto same_rows = [](py::handle X, py::handle y, const char *xn, const char *yn) {
        py::array xa = py::reinterpret_borrow<py::array>(X), ya = py::reinterpret_borrow<py::array>(y);
        const long nx = xa.ndim() ? static_cast<long>(xa.shape(0)) : 0, ny = ya.ndim() ? static_cast<long>(ya.shape(0)) : 0;
        if (xa.ndim() == 0 || ya.ndim() == 0 || nx != ny)
            throw py::value_error(std::string(yn) + " has " + std::to_string(ny) + " rows for " + std::to_string(nx) +
                                  " rows of " + xn + "; every window needs its target");
    };
    same_rows(X_train, y_train, "X_train", "y_train");
    same_rows(X_val, y_val, "X_val", "y_val");
    const py::object n = X_train.attr("shape")[py::int_(0)];
    for (long epoch = 0; epoch < epochs; ++epoch) {
        // A new order each epoch from NumPy's global generator, so seeding that generator governs
        // the shuffle. One idx serves both arrays, which keeps windows and targets paired, and
        // indexing with it copies, so X_train and y_train keep their own order.
        py::object idx = np_random().attr("permutation")(n);
        py::object X_shuf = X_train[idx], y_shuf = y_train[idx];
        std::vector<double> ep_losses;
        for (py::handle start : rng(0, n, batch_size)) {
            py::object sl = py::slice(start, py_binop(start, batch_size, '+'), py::none());
            py::object loss = call(self, "train_step_regression", X_shuf[sl], y_shuf[sl], "lr"_a = lr, "mode"_a = "dynamic");
            ep_losses.push_back(as_double(loss));
        }
        // Validation in evaluation mode; the blend state the training steps left is kept.
        py::object cache = cache_of(self);
        // Whether alpha existed is remembered apart from its value, so that a missing entry can be
        // made missing again instead of turning into None.
        const bool had_cache_alpha = cache.attr("__contains__")("alpha").cast<bool>();
        py::object cache_alpha = had_cache_alpha ? py::object(cache["alpha"]) : py::object(py::none());
        const bool had_attr_alpha = py::hasattr(self, "alpha");
        py::object attr_alpha = had_attr_alpha ? py::object(self.attr("alpha")) : py::object(py::none());
        // The whole validation set goes through in one pass, with both dropout rates at 0.
        auto [val_preds, w] = unpack2(call(self, "forward_continuous", X_val, "training"_a = false,
                                                   "attn_dropout"_a = 0.0, "ffn_dropout"_a = 0.0));
        (void)w;
        // Fetched again because the pass may have put a different dictionary in place of the one
        // read before it.
        py::object cache_now = cache_of(self);
        if (had_cache_alpha)
            cache_now["alpha"] = cache_alpha;
        else if (cache_now.attr("__contains__")("alpha").cast<bool>())
            cache_now.attr("__delitem__")("alpha");
        // The attribute is restored by the same rule as the cache entry: set back if it was there,
        // removed if the pass created it.
        if (had_attr_alpha)
            self.attr("alpha") = attr_alpha;
        else if (py::hasattr(self, "alpha"))
            py::delattr(self, "alpha");

        py::object yv = np.attr("asarray")(y_val, "dtype"_a = np.attr("float64"));
        // The same column form as in regression_step, so that the difference is taken row by row.
        if (yv.attr("ndim").cast<long>() == 1) yv = yv.attr("reshape")(-1, 1);
        py::object diff = py_binop(val_preds, yv, '-');
        // Used only for the progress line at epochs 0, 10, 20 and so on; it neither stops the loop
        // nor picks a model.
        const double val_loss = as_double(np.attr("mean")(py_binop(diff, diff, '*')));
        if (epoch % 10 == 0)
            print_line("[=] Epoch " + std::to_string(epoch) + " | Train Loss: " +
                       pyformat(py::float_(mean_of(ep_losses)), ".4f") + " | Val Loss: " +
                       pyformat(py::float_(val_loss), ".4f"));
    }
}
}  // namespace

void train_regression(py::handle self, py::object X_train, py::object y_train, py::object X_val, py::object y_val,
                      py::object epochs_in, py::object lr, py::object batch_size) {
    ModelLock lock(model_mutex(self));
    finite_or_rolled_back(self, "the Transformer's training", [&] {
        regression_epochs(self, X_train, y_train, X_val, y_val, epochs_in, lr, batch_size);
        // regression_epochs yields no value, so None is handed back as the result of the guarded
        // call.
        return py::object(py::none());
    });
}

}  // namespace cim::transformer
