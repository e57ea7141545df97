// LSTMCell and LSTMNetwork: weights live in the instance dictionary as NumPy arrays (the
// model store replaces them); every pass reads them at call time and runs natively with the
// GIL released under the object's lock.
#include <cmath>
#include <string>

#include "core/registry.hpp"
#include "core/signature.hpp"
#include "core/state_guard.hpp"
#include "models/lstm/lstm_kernels.hpp"
#include "models/lstm/lstm_network.hpp"
#include "models/lstm/lstm_objects.hpp"

namespace cim::lstm {
namespace {

using py::detail::value_and_holder;

// A borrowed pointer to the Python object under construction. Attributes can be set through it
// before the native state is attached.
PyObject *self_of(value_and_holder &v_h) { return reinterpret_cast<PyObject *>(v_h.inst); }

// The Python error is set first because error_already_set picks up the pending one when it is
// constructed.
[[noreturn]] void zero_division() {
    PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
    throw py::error_already_set();
}

// An optional start state of length H: empty when None.
std::vector<double> read_state(py::handle v, long H, const char *name) {
    // The empty vector stands for "no start state"; callers turn it into a null pointer.
    if (v.is_none()) return {};
    darr a = to_darr(v, name);
    // Only the number of values is compared, so a (1, H) row is accepted as well as a flat vector
    // of H.
    if (a.size() != H) {
        throw py::value_error(std::string(name) + " has " + std::to_string(a.size()) + " values, expected " +
                              std::to_string(H));
    }
    // The values are copied, so what is done with the state later cannot reach the caller's array.
    return std::vector<double>(a.data(), a.data() + H);
}

// Gives the state as a new array in its own right. cell_backward_py lets the kernel overwrite it
// and then returns it, which must not alter the array that was passed in.
darr state_array(py::handle v, long H, const char *name) {
    std::vector<double> s = read_state(v, H, name);
    return make_array({H}, s.empty() ? nullptr : s.data());
}

// A 2-D view of an array-like: 0-D is one row of one value, 1-D one row.
darr as_rows(py::handle v, const char *name) {
    darr a = to_darr(v, name);
    if (a.ndim() == 2) return a;
    long rows = 1, cols = 1;
    if (a.ndim() == 1) {
        cols = static_cast<long>(a.shape(0));
    } else if (a.ndim() > 2) {
        rows = static_cast<long>(a.shape(0));
        // Axes after the first are folded into the columns: shape (5, 2, 3) becomes 5 rows of 6,
        // while a flat vector of 4 becomes 1 row of 4.
        for (py::ssize_t k = 1; k < a.ndim(); ++k) cols *= static_cast<long>(a.shape(k));
    }
    return darr::ensure(a.attr("reshape")(py::make_tuple(rows, cols)));
}

// Brings an array to contiguous float64 for the optional kernels. NumPy hands back the same array
// when it already has that form, so a kernel may be looking at the live weights.
py::object asc(py::handle v) { return np_mod().attr("ascontiguousarray")(v, py::arg("dtype") = "float64"); }

// The result only borrows r's buffers: r must be resized beforehand, keep its size and outlive the
// returned pointers.
StepRecords records_of(Records &r) { return StepRecords{r.xh.data(), r.cprev.data(), r.gates.data(), r.tanhc.data()}; }

// ---------------------------------------------------------------------------------------
// LSTMCell

void cell_init(value_and_holder &v_h, py::object input_size, py::object hidden_size, py::object seed) {
    // Builds the weights as instance attributes and keeps the generator in the native state. One
    // generator serves both matrices, W first and then Wy, so changing the order of the draws
    // changes the weights that a given seed produces.
    py::handle self(self_of(v_h));
    const long I = size_of(input_size, "input_size");
    const long H = size_of(hidden_size, "hidden_size");
    const long s = int_arg(seed, "seed");
    // W has 4 * H rows and I + H columns; the product is checked before any attribute is set or
    // array allocated.
    checked_mul(4 * H, I + H, "W");
    py::setattr(self, "input_size", py::int_(I));
    py::setattr(self, "hidden_size", py::int_(H));
    // Its own generator: seeded cells repeat without touching NumPy's process-wide one.
    py::object rng = default_rng(py::int_(s));
    // The scale below divides by I + H, so two zero sizes raise Python's division error here.
    if (I + H == 0) zero_division();
    // The spread shrinks as the layer widens: I = 4 and H = 4 give sqrt(2 / 8) = 0.5.
    const double scale = std::sqrt(2.0 / static_cast<double>(I + H));
    darr W = to_darr(rng.attr("standard_normal")(py::make_tuple(4 * H, I + H)));
    scale_inplace(W.mutable_data(), static_cast<long>(W.size()), scale);
    darr b = make_array({4 * H});
    // The first H biases belong to the forget gate. Starting them at 1 puts its logistic near 0.73
    // for zero input, so a new cell tends to keep its memory.
    std::fill(b.mutable_data(), b.mutable_data() + H, 1.0);
    // This matrix is the cell's own. The network's passes read their output weights from the
    // network object instead.
    darr Wy = to_darr(rng.attr("standard_normal")(py::make_tuple(H, H)));
    scale_inplace(Wy.mutable_data(), static_cast<long>(Wy.size()), scale);
    py::setattr(self, "W", W);
    py::setattr(self, "b", b);
    py::setattr(self, "Wy", Wy);
    py::setattr(self, "by", make_array({H}));
    auto *st = new CellState();
    st->rng = rng;
    // From here pybind11 owns the state; it is attached last, once all attributes are in place.
    v_h.value_ptr() = st;
}

// Cuts the k-th gate block out of anything that follows the row layout of W or b. With a hidden
// size of 32, k = 1 gives v[32:64]. The last block is open-ended, v[96:]. On a NumPy array the
// slice is a view, so writing to it changes the original.
py::object cell_block(py::object self, py::object v, long k) {
    const long H = size_of(attr_of(self, "hidden_size"), "hidden_size");
    py::object stop = k == 3 ? py::object(py::none()) : py::object(py::int_((k + 1) * H));
    // PySlice_New returns a new reference, which is taken over here rather than counted a second
    // time.
    return v[py::reinterpret_steal<py::object>(PySlice_New(py::int_(k * H).ptr(), stop.ptr(), nullptr))];
}

// Normalises the input, then runs either an optional compiled kernel, if one is found, or the
// native loop. The native route returns hidden states and cell states of shape (T, H) and a
// per-step cache, which cell_backward_py needs for its gradients.
py::tuple cell_forward_py(py::object self, py::object x_seq, py::object h0, py::object c0) {
    const CellDims d = cell_dims(self);
    Seq seq = normalise_seq(x_seq, d.I);
    py::object k = kernel("optimized_lstm_cell_forward");
    if (!k.is_none()) {
        py::tuple r = unpack(k(asc(seq.arr), asc(self.attr("W")), asc(self.attr("b")), d.I, d.H), 3);
        return py::make_tuple(r[0], r[1], r[2]);
    }
    CellParams cp = read_cell_params(self, d, false);
    // Start states are converted before the locked section, since the conversion works on Python
    // objects and can raise.
    std::vector<double> h0v = read_state(h0, d.H, "h0"), c0v = read_state(c0, d.H, "c0");
    const long T = seq.T;
    Records rec;
    rec.resize(T, d.I, d.H);
    StepRecords sr = records_of(rec);
    darr hs = make_array({T, d.H}), cs = make_array({T, d.H});
    double *ph = hs.mutable_data(), *pc = cs.mutable_data();
    // The empty first handle stands for the network: a cell used on its own locks only itself.
    run_locked(py::handle(), self, [&] {
        cell_forward(seq.arr.data(), T, seq.w, cp.W.cdata(), cp.b.cdata(), d.I, d.H, h0v.empty() ? nullptr : h0v.data(),
                     c0v.empty() ? nullptr : c0v.data(), ph, pc, &sr);
    });
    // The cache consists of Python objects, so it is built after the locked section has ended.
    py::list cache = build_cache(T, d.I, d.H, rec, pc);
    return py::make_tuple(hs, cs, cache);
}

// Turns gradients on the hidden states into gradients on W, b and the inputs, using the cache of
// an earlier forward. The weights are read at call time, so an update between forward and backward
// would mix old activations with new weights.
py::tuple cell_backward_py(py::object self, py::object dhs, py::object cache, py::object dh_next, py::object dc_next,
                           py::object T_limit) {
    const CellDims d = cell_dims(self);
    const long ncache = static_cast<long>(py::len(cache));
    // T_limit restricts the pass to the first T cached steps; None takes them all. For a cache of
    // 20 steps, 21 or -1 raises and 0 is allowed.
    const long T = T_limit.is_none() ? ncache : index_arg(T_limit, "T_limit");
    if (T < 0 || T > ncache) {
        throw py::value_error("T_limit " + std::to_string(T) + " lies outside the cache of " + std::to_string(ncache) +
                              " steps");
    }
    // These two arrays are input and output at once: they start as the gradients arriving from
    // beyond the last step and are handed back as the kernel leaves them.
    darr dh = state_array(dh_next, d.H, "dh_next"), dc = state_array(dc_next, d.H, "dc_next");
    py::object k = kernel("optimized_lstm_cell_backward");
    if (!k.is_none()) {
        py::tuple r = unpack(k(asc(dhs), cache, asc(self.attr("W")), d.I, d.H, dh, dc, T), 4);
        return py::make_tuple(r[0], r[1], r[2], r[3]);
    }
    CellParams cp = read_cell_params(self, d, false);
    darr dhs_a;
    // With no steps to process dhs is neither converted nor checked, and the kernel receives a
    // null pointer with T = 0.
    if (T > 0) {
        dhs_a = to_darr(dhs, "dhs");
        // Extra rows are accepted because only the first T are read; fewer rows would let the
        // kernel run past the end of the buffer.
        if (dhs_a.ndim() != 2 || dhs_a.shape(0) < T || dhs_a.shape(1) != d.H) {
            throw py::value_error("dhs has shape " + pystr(dhs_a.attr("shape")) + " but needs at least " +
                                  std::to_string(T) + " rows of " + std::to_string(d.H) + " values");
        }
    }
    // The Python cache is copied into flat buffers here, so the locked loop works without Python
    // objects.
    Records rec = gather_cache(cache, T, d.I, d.H);
    darr dW = make_array({4 * d.H, d.I + d.H}), db = make_array({4 * d.H}), dx = make_array({T, d.I});
    double *pW = dW.mutable_data(), *pb = db.mutable_data(), *px = dx.mutable_data();
    double *pdh = dh.mutable_data(), *pdc = dc.mutable_data();
    const double *pdhs = T > 0 ? dhs_a.data() : nullptr;
    run_locked(py::handle(), self, [&] {
        cell_backward(pdhs, T, rec.xh.data(), rec.cprev.data(), rec.gates.data(), rec.tanhc.data(), cp.W.cdata(), d.I,
                      d.H, pdh, pdc, pW, pb, px);
    });
    py::dict grads;
    grads["dW"] = dW;
    grads["db"] = db;
    return py::make_tuple(grads, dx, dh, dc);
}

// ---------------------------------------------------------------------------------------
// LSTMNetwork

void net_init(value_and_holder &v_h, py::object pipeline, py::object input_size, py::object hidden_size,
              py::object output_size, py::object seed) {
    // Creates the cell through its Python type and leaves the output weights unset. All sizes are
    // validated first, so a bad argument leaves the instance without attributes.
    py::handle self(self_of(v_h));
    const long I = size_of(input_size, "input_size");
    const long H = size_of(hidden_size, "hidden_size");
    const long O = size_of(output_size, "output_size");
    const long s = int_arg(seed, "seed");
    checked_mul(O, H, "Wy");
    // The seed goes to the cell only; the shaper receives nothing but the output and hidden sizes.
    py::object cell = cell_type()(I, H, s);
    py::object shaper = pkg_attr("GeometricWeightShaping")(O, H);
    py::object by = np_mod().attr("zeros")(O);
    py::setattr(self, "cell", cell);
    py::setattr(self, "weight_shaper", shaper);
    // The output weights are made on first use: net_forward_py and the native training step call
    // ensure_output_layer before they read Wy.
    py::setattr(self, "Wy", py::none());
    py::setattr(self, "by", by);
    py::setattr(self, "pipeline", pipeline);
    py::setattr(self, "input_size", py::int_(I));
    py::setattr(self, "output_size", py::int_(O));
    py::setattr(self, "_grad_norm_history", py::list());
    v_h.value_ptr() = new NetworkState();
}

// preds = hs Wy^T + by for hidden rows that came from a cell we do not drive ourselves.
darr output_of(py::handle net, py::handle hs) {
    // The width comes from the hidden rows themselves, since a foreign cell need not describe its
    // size in the way the native one does.
    darr h = as_rows(hs, "hs");
    const long T = static_cast<long>(h.shape(0)), H = static_cast<long>(h.shape(1));
    OutParams op = read_out_params(net, H, false);
    darr preds = make_array({T, op.O});
    double *pp = preds.mutable_data();
    // Only the network's lock is taken, because no weight of the cell is read.
    run_locked(net, py::handle(), [&] { output_layer(h.data(), T, H, op.Wy.cdata(), op.by.cdata(), op.O, pp); });
    return preds;
}

// Returns predictions, hidden states, cell states and the cache, in that order on both routes.
// train_step_of relies on the positions: it passes item 1 and item 3 on to backward.
py::tuple net_forward_py(py::object self, py::object x_seq) {
    // Must precede read_out_params, as Wy is None on a new network.
    ensure_output_layer(self);
    py::object cell = self.attr("cell");
    // A cell that is subclassed or replaced runs its own forward, and only the output layer is
    // applied natively.
    if (!native_cell(cell)) {
        py::tuple r = unpack(method_of(cell, "forward")(x_seq), 3);
        return py::make_tuple(output_of(self, r[0]), r[0], r[1], r[2]);
    }
    const CellDims d = cell_dims(cell);
    Seq seq = normalise_seq(x_seq, d.I);
    CellParams cp = read_cell_params(cell, d, false);
    OutParams op = read_out_params(self, d.H, false);
    const long T = seq.T;
    Records rec;
    rec.resize(T, d.I, d.H);
    StepRecords sr = records_of(rec);
    darr hs = make_array({T, d.H}), cs = make_array({T, d.H}), preds = make_array({T, op.O});
    double *ph = hs.mutable_data(), *pc = cs.mutable_data(), *pp = preds.mutable_data();
    // Cell and output layer run under one lock, so no training step can land between the hidden
    // states and the predictions made from them.
    run_locked(self, cell, [&] {
        cell_forward(seq.arr.data(), T, seq.w, cp.W.cdata(), cp.b.cdata(), d.I, d.H, nullptr, nullptr, ph, pc, &sr);
        output_layer(ph, T, d.H, op.Wy.cdata(), op.by.cdata(), op.O, pp);
    });
    py::list cache = build_cache(T, d.I, d.H, rec, pc);
    return py::make_tuple(preds, hs, cs, cache);
}

// Scores the last time step only. The gradient array has the full (T, O) shape so that backward
// can walk it beside the hidden states, but the kernel is handed just its last row.
py::tuple net_loss_py(py::object self, py::object preds, py::object targets, py::object CMR) {
    darr p = as_rows(preds, "preds");
    const long T = static_cast<long>(p.shape(0)), O = static_cast<long>(p.shape(1));
    // Without this check the offset (T - 1) * O below would point before the start of the buffer.
    if (T == 0) throw py::value_error("preds has no time steps");
    darr t = to_darr(np_mod().attr("ravel")(to_darr(targets, "targets")), "targets");
    const double cmr = float_arg(CMR, "CMR");
    darr dp = make_array({T, O});
    // With T = 20 and O = 3 the last row starts at element 57, in the predictions and in the
    // gradient alike.
    const double loss = last_step_loss(p.data() + (T - 1) * O, O, t.data(), static_cast<long>(t.size()), cmr,
                                       dp.mutable_data() + (T - 1) * O);
    return py::make_tuple(py::float_(loss), dp);
}

// Pushes the prediction gradients through the output layer and then through the cell. The result
// is the cell's gradient dictionary, the output layer's dictionary and the input gradients; the
// first two are what update expects.
py::tuple net_backward_py(py::object self, py::object dpreds, py::object hs, py::object cache) {
    darr dp = as_rows(dpreds, "dpreds"), h = as_rows(hs, "hs");
    // The shorter of the two arrays decides the number of steps, and the same T is passed to the
    // cell, so a longer cache is cut to match.
    const long T = std::min(static_cast<long>(dp.shape(0)), static_cast<long>(h.shape(0)));
    const long H = static_cast<long>(h.shape(1));
    OutParams op = read_out_params(self, H, false);
    if (dp.shape(1) != op.O) {
        throw py::value_error("dpreds has " + std::to_string(dp.shape(1)) + " columns but the network has " +
                              std::to_string(op.O) + " outputs");
    }
    darr dWy = make_array({op.O, H}), dby = make_array({op.O}), dhs = make_array({T, H});
    double *pW = dWy.mutable_data(), *pb = dby.mutable_data(), *ph = dhs.mutable_data();
    // The network's lock is released before the cell's backward starts, which takes the cell's
    // lock by itself.
    run_locked(self, py::handle(), [&] {
        output_backward(dp.data(), T, op.O, h.data(), H, op.Wy.cdata(), pW, pb, ph);
    });
    py::object cell = self.attr("cell");
    // The native cell starts from empty incoming states. The final state gradients, items 2 and 3
    // of the result, are not used here.
    py::tuple r = native_cell(cell) ? cell_backward_py(cell, dhs, cache, py::none(), py::none(), py::int_(T))
                                    : unpack(method_of(cell, "backward")(dhs, cache, py::arg("T_limit") = T), 4);
    py::dict out;
    out["dWy"] = dWy;
    out["dby"] = dby;
    return py::make_tuple(r[0], out, r[1]);
}

// The gradient arrays of an update, each read once: float64 arrays the caller owns are
// scaled in place, anything else through a converted copy (the caller's object untouched).
struct GradSet {
    // Parallel lists: the same index in objs and arrs refers to one gradient object and the array
    // used for it.
    std::vector<py::object> objs;
    std::vector<darr> arrs;
    std::vector<bool> own;

    // Returns the array for obj, converting it on first sight. The search is by object identity,
    // so one array stored under two keys is held once and enters the norm once. The reference
    // points into a vector and goes stale at the next add, which is why callers copy the array
    // handle.
    darr &add(py::handle obj, const std::string &key) {
        for (size_t k = 0; k < objs.size(); ++k) {
            if (objs[k].is(obj)) return arrs[k];
        }
        const std::string name = "gradient '" + key + "'";
        bool usable = false;
        if (py::isinstance<py::array>(obj)) {
            auto a = py::reinterpret_borrow<py::array>(obj);
            // In-place work needs this exact dtype, C order and write access; if one is missing
            // the gradient is copied.
            usable = a.dtype().is(py::dtype::of<double>()) && (a.flags() & py::array::c_style) && a.writeable();
        }
        objs.push_back(py::reinterpret_borrow<py::object>(obj));
        // NumPy's array() copies by default, so clipping a converted gradient never reaches the
        // caller's data.
        arrs.push_back(usable ? py::reinterpret_borrow<darr>(obj)
                              : darr::ensure(np_mod().attr("array")(to_darr(obj, name.c_str()),
                                                                    py::arg("dtype") = "float64")));
        own.push_back(usable);
        return arrs.back();
    }
};

void check_grad(const darr &g, const Param &p, const char *key) {
    // Only the number of values is compared, not the shape. The descent loops run over the
    // gradient's length, so a longer gradient would write past the end of its parameter.
    if (g.size() != p.size()) {
        throw py::value_error("gradient '" + std::string(key) + "' has " + std::to_string(g.size()) +
                              " values but its parameter has " + std::to_string(p.size()));
    }
}

// Clips all gradients by their common norm and then takes one descent step on W, b, Wy and by.
// Additional entries in either dictionary count towards the norm but move no parameter. Gradients
// that are writable float64 arrays come back scaled if clipping took place.
void net_update_py(py::object self, py::object cell_grads, py::object out_grads, py::object lr, py::object max_norm) {
    // The merge works on a new dictionary, so cell_grads itself is not extended. When both have
    // the same key, the entry of out_grads wins.
    py::object all = cim::builtin("dict")(cell_grads);
    all.attr("update")(out_grads);
    const double lr_v = float_arg(lr, "lr");
    const double max_v = float_arg(max_norm, "max_norm");
    // Every key and shape is checked before anything moves, so a bad gradient set changes nothing.
    py::object gW = cell_grads[py::str("dW")], gb = cell_grads[py::str("db")];
    py::object gWy = out_grads[py::str("dWy")], gby = out_grads[py::str("dby")];
    py::object cell = self.attr("cell");
    const CellDims d = cell_dims(cell);
    CellParams cp = read_cell_params(cell, d, true);
    OutParams op = read_out_params(self, d.H, true);
    GradSet gs;
    for (auto item : py::reinterpret_borrow<py::dict>(all)) gs.add(item.second, pystr(item.first));
    // Taken before the four lookups below, so the norm covers just the merged entries. The lookups
    // normally find the arrays that are already held and so see the clipped values.
    const size_t n_all = gs.arrs.size();
    darr dW = gs.add(gW, "dW"), db = gs.add(gb, "db"), dWy = gs.add(gWy, "dWy"), dby = gs.add(gby, "dby");
    check_grad(dW, cp.W, "dW");
    check_grad(db, cp.b, "db");
    check_grad(dWy, op.Wy, "dWy");
    check_grad(dby, op.by, "dby");
    std::vector<std::pair<double *, long>> norm_set;
    for (size_t k = 0; k < n_all; ++k) norm_set.emplace_back(gs.arrs[k].mutable_data(), static_cast<long>(gs.arrs[k].size()));
    run_locked(self, cell, [&] {
        double sq = 0.0;
        for (auto &[p, n] : norm_set) sq += sum_squares(p, n);
        // A norm of 10 with a limit of 5 gives a factor of about 0.5, while a norm of 2 gives 1
        // and leaves the gradients alone. The small constant keeps the division defined when all
        // gradients are zero.
        const double clip = std::min(1.0, max_v / (std::sqrt(sq) + 1e-6));
        if (clip < 1.0) {
            for (auto &[p, n] : norm_set) scale_inplace(p, n, clip);
        }
        descend(cp.W.data(), dW.data(), static_cast<long>(dW.size()), lr_v);
        descend(cp.b.data(), db.data(), static_cast<long>(db.size()), lr_v);
        descend(op.Wy.data(), dWy.data(), static_cast<long>(dWy.size()), lr_v);
        descend(op.by.data(), dby.data(), static_cast<long>(dby.size()), lr_v);
    });
    // Storing into the instance dictionaries needs Python, so it follows the locked section.
    write_back(cell, "W", cp.W);
    write_back(cell, "b", cp.b);
    write_back(self, "Wy", op.Wy);
    write_back(self, "by", op.by);
}

// The norm over the same merged dictionary that net_update_py clips, computed without changing any
// array. Gradients of 3 and 4 give 5.
double global_norm(py::handle cell_grads, py::handle out_grads) {
    py::object all = cim::builtin("dict")(cell_grads);
    all.attr("update")(out_grads);
    double sq = 0.0;
    for (auto item : py::reinterpret_borrow<py::dict>(all)) {
        darr g = to_darr(item.second, "gradient");
        sq += sum_squares(g.data(), static_cast<long>(g.size()));
    }
    return std::sqrt(sq);
}

// Appends the norm first, so the current step is part of the window, and then judges the mean of
// the last ten entries. The messages are advice only and do not affect training.
void log_health(py::handle self, double norm) {
    // An instance without the list, for example one whose attribute was deleted, gets a new one.
    if (!py::hasattr(self, "_grad_norm_history")) py::setattr(self, "_grad_norm_history", py::list());
    py::object hist = self.attr("_grad_norm_history");
    hist.attr("append")(py::float_(norm));
    const long n = static_cast<long>(py::len(hist));
    if (n < 10) return;
    double sum = 0.0;
    // With 12 entries the window covers indexes 2 to 11.
    for (long k = n - 10; k < n; ++k) sum += as_double(hist[py::int_(k)]);
    const double m = sum / 10.0;
    // The test is on the mean, not on each step: nine zeros and a single norm of 1100 average 110
    // and already trigger the second message.
    if (m < 1e-6) {
        print_line("[⚠️] LSTM gradient norm near-zero for 10 steps — possible vanishing gradient, training may have stalled!");
    } else if (m > 100.0) {
        print_line("[⚠️] LSTM gradient norm consistently large — clipping is doing heavy lifting, consider lowering learning rate!");
    }
}

// Runs one training step by one of two routes: a single native call, or the object's own forward,
// loss_mse, backward and update in turn. Both return the loss and the predictions made before the
// weights moved. net_train_step_py wraps it with the lock and the rollback.
py::tuple train_step_of(py::object self, py::object x_seq, py::object targets, py::object lr, py::object CMR,
                        py::object log_grad_health) {
    // Input and targets must be numbers before anything is drawn, scored or moved.
    darr tg = to_darr(targets, "targets");  // contiguous, so already flat
    require_finite(tg, "targets", kTrainsOnFinite);
    require_finite(to_darr(x_seq, "x_seq"), "x_seq", kTrainsOnFinite);
    double cmr;
    // Without a given CMR the ratio is the logistic of the pipeline's score for this input, so a
    // score of 0 gives 0.5.
    if (CMR.is_none()) {
        const double cme = float_arg(method_of(self.attr("pipeline"), "CME_Encoder")(x_seq), "CME");
        cmr = 1.0 / (1.0 + std::exp(-cme));
    } else {
        cmr = float_arg(CMR, "CMR");
    }
    const double lr_v = float_arg(lr, "lr");
    const bool log = py::bool_(log_grad_health);
    py::object cell = self.attr("cell");
    // The native call replaces four methods at once, so it is allowed only when none of them has
    // been overridden and the cell is native too.
    if (plain_instance(self, network_type(), {"forward", "loss_mse", "backward", "update"}) && native_cell(cell)) {
        const CellDims d = cell_dims(cell);
        Seq seq = normalise_seq(x_seq, d.I);
        if (seq.T == 0) throw py::value_error("x_seq has no time steps");
        // The output weights must exist before they are read for writing.
        ensure_output_layer(self);
        CellParams cp = read_cell_params(cell, d, true);
        OutParams op = read_out_params(self, d.H, true);
        darr preds = make_array({seq.T, op.O});
        double *pp = preds.mutable_data();
        double loss = 0.0, norm = 0.0;
        run_locked(self, cell, [&] {
            // The limit 5.0 equals the default max_norm of update, which the composed route below
            // uses, so both routes clip at the same norm.
            loss = train_step(seq.arr.data(), seq.T, seq.w, cp.W.data(), cp.b.data(), d.I, d.H, op.Wy.data(),
                              op.by.data(), op.O, tg.data(), static_cast<long>(tg.size()), cmr, lr_v, 5.0, pp, &norm);
        });
        write_back(cell, "W", cp.W);
        write_back(cell, "b", cp.b);
        write_back(self, "Wy", op.Wy);
        write_back(self, "by", op.by);
        if (log) log_health(self, norm);
        return py::make_tuple(py::float_(loss), preds);
    }
    // Composed through the object, so a subclass or a replaced method is honoured.
    py::tuple f = unpack(method_of(self, "forward")(x_seq), 4);
    py::tuple l = unpack(method_of(self, "loss_mse")(f[0], targets, cmr), 2);
    py::tuple b = unpack(method_of(self, "backward")(l[1], f[1], f[3]), 3);
    // Must come before update, which may scale these same arrays in place; afterwards the logged
    // norm would be the clipped one.
    if (log) log_health(self, global_norm(b[0], b[1]));
    method_of(self, "update")(b[0], b[1], lr_v);
    return py::make_tuple(l[0], f[0]);
}

// Anything that is not a NumPy array counts as finite. In particular Wy = None, the state before
// the first pass, is not taken for a damaged weight.
bool all_finite(py::handle v) {
    if (!py::isinstance(v, np_mod().attr("ndarray"))) return true;
    return truthy(np_mod().attr("isfinite")(v).attr("all")());
}

// Rows beyond what the cell's arithmetic holds (1e154 overflows its products) put the network
// back and say so, rather than leaving NaN weights that no save accepts.
py::tuple net_train_step_py(py::object self, py::object x_seq, py::object targets, py::object lr, py::object CMR,
                            py::object log_grad_health) {
    // The step's snapshot, its check and a rollback hold the network's lock with the step, so
    // no other thread's step writes the weights between them.
    // The cell is held until the lock is let go: a rollback may put the earlier cell back.
    py::object cell = py::getattr(self, "cell", py::none());
    auto [net_mu, cell_mu] = mutexes_of(self, cell);
    // Both locks are held until the function returns, so they cover the snapshot, the step and a
    // possible rollback.
    ModelLock whole(net_mu, cell_mu);
    return py::tuple(finite_or_rolled_back(
        self, "the LSTM's training",
        [&]() -> py::object { return train_step_of(self, x_seq, targets, lr, CMR, log_grad_health); }, true));
}

const char *kCellDoc =
    "One LSTM cell unrolled over a sequence. The four gates share one weight matrix W of shape\n"
    "(4 * hidden, input + hidden) acting on [x, h] and one bias b of length 4 * hidden, sliced\n"
    "in the order forget, input, candidate (gate), output.";

void bind_cell(py::module_ &m) {
    // The weights are instance attributes, so the class needs dynamic_attr; CellState holds only
    // what is not visible from Python.
    py::class_<CellState> cls(m, "LSTMCell", py::dynamic_attr(), kCellDoc);
    cls.def("__init__", &cell_init, py::detail::is_new_style_constructor(), py::arg("input_size"),
            py::arg("hidden_size"), py::arg("seed") = 42, doc("__init__(self, input_size, hidden_size, seed=42)"),
            py::call_guard<cim::NativeRoad>());
    // The four accessors differ only in the block index, which follows the order forget, input,
    // candidate, output.
    cls.def("_f", [](py::object self, py::object v) { return cell_block(self, v, 0); }, py::arg("v"), doc("_f(self, v)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_i", [](py::object self, py::object v) { return cell_block(self, v, 1); }, py::arg("v"), doc("_i(self, v)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_g", [](py::object self, py::object v) { return cell_block(self, v, 2); }, py::arg("v"), doc("_g(self, v)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_o", [](py::object self, py::object v) { return cell_block(self, v, 3); }, py::arg("v"), doc("_o(self, v)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("forward", &cell_forward_py, py::arg("x_seq"), py::arg("h0") = py::none(), py::arg("c0") = py::none(),
            doc("forward(self, x_seq, h0=None, c0=None)"), py::call_guard<cim::NativeRoad>());
    cls.def("backward", &cell_backward_py, py::arg("dhs"), py::arg("cache"), py::arg("dh_next") = py::none(),
            py::arg("dc_next") = py::none(), py::arg("T_limit") = py::none(),
            doc("backward(self, dhs, cache, dh_next=None, dc_next=None, T_limit=None)"),
            py::call_guard<cim::NativeRoad>());
    // net_init creates its cell through this recorded type, so the cell class must be bound before
    // a network is constructed.
    set_cell_type(cls);
    enable_pickling(m, cls);
}

void bind_network(py::module_ &m) {
    py::class_<NetworkState> cls(m, "LSTMNetwork", py::dynamic_attr());
    cls.def("__init__", &net_init, py::detail::is_new_style_constructor(), py::arg("pipeline"), py::arg("input_size"),
            py::arg("hidden_size"), py::arg("output_size"), py::arg("seed") = 0,
            doc("__init__(self, pipeline, input_size, hidden_size, output_size, seed=0)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("forward", &net_forward_py, py::arg("x_seq"), doc("forward(self, x_seq)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("loss_mse", &net_loss_py, py::arg("preds"), py::arg("targets"), py::arg("CMR"),
            doc("loss_mse(self, preds, targets, CMR)"), py::call_guard<cim::NativeRoad>());
    cls.def("backward", &net_backward_py, py::arg("dpreds"), py::arg("hs"), py::arg("cache"),
            doc("backward(self, dpreds, hs, cache)"), py::call_guard<cim::NativeRoad>());
    cls.def("update", &net_update_py, py::arg("cell_grads"), py::arg("out_grads"), py::arg("lr") = 0.001,
            py::arg("max_norm") = 5.0, doc("update(self, cell_grads, out_grads, lr=0.001, max_norm=5.0)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("train_step", &net_train_step_py, py::arg("x_seq"), py::arg("targets"), py::arg("lr") = 0.001,
            py::arg("CMR") = py::none(), py::arg("log_grad_health") = true,
            doc("train_step(self, x_seq, targets, lr=0.001, CMR=None, log_grad_health=True)"),
            py::call_guard<cim::NativeRoad>());
    // Recorded for network_type(), which train_step_of, renew and renew_non_finite use to
    // recognise a network.
    set_network_type(cls);
    enable_pickling(m, cls);
}

}  // namespace

// Gives an existing network new weights in place: a freshly built one donates its attributes, so
// code that holds a reference to net keeps a valid object. Returns false, with nothing changed,
// for None, for another type or for a network without a cell.
bool renew(py::handle net) {
    if (net.is_none() || !py::isinstance(net, network_type())) return false;
    py::object cell = py::getattr(net, "cell", py::none());
    if (cell.is_none()) return false;
    // The hidden size is read from the cell because the network does not store it. No seed is
    // passed, so the constructor's default of 0 applies and repeated renewals start from the same
    // cell weights.
    py::object fresh = pkg_attr("LSTMNetwork")(net.attr("pipeline"), net.attr("input_size"), cell.attr("hidden_size"),
                                               net.attr("output_size"));
    // The new Wy is None, so the output layer is made again on the next pass. The pipeline and the
    // sizes stay as they were.
    for (const char *name : {"cell", "weight_shaper", "Wy", "by", "_grad_norm_history"})
        py::setattr(net, name, fresh.attr(name));
    return true;
}

// Returns true only if the network was actually replaced. One NaN or infinity in W, b, Wy or by is
// enough, and the renewal then discards all four together with the gradient history.
bool renew_non_finite(py::handle net) {
    if (net.is_none() || !py::isinstance(net, network_type())) return false;
    py::object cell = py::getattr(net, "cell", py::none());
    if (cell.is_none()) return false;
    // A missing attribute is read as None, which all_finite accepts, so an incomplete network is
    // not renewed for that reason alone.
    if (all_finite(py::getattr(cell, "W", py::none())) && all_finite(py::getattr(cell, "b", py::none())) &&
        all_finite(py::getattr(net, "Wy", py::none())) && all_finite(py::getattr(net, "by", py::none())))
        return false;
    renew(net);
    print_line("[!] The LSTM network's weights held NaN or infinity (an earlier training left them so, and no save "
               "takes them): it starts again from fresh weights, as initialize_lstm_model builds them");
    return true;
}

CIM_REGISTER(700, bind_cell);
CIM_REGISTER(701, bind_network);

}  // namespace cim::lstm
