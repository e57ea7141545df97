/*
 * Turns Python arguments, attributes and saved step caches into checked C++ arrays and sizes, then
 * runs the LSTM kernels on them. A prediction call first decides whether the object still has its
 * stock methods; if not, the Python method is called instead, so overrides keep working. On the
 * native path the sizes come first, then the input as a (steps, width) array, then the weights,
 * whose shapes must agree with those sizes before a raw pointer reaches a kernel. The class
 * handles have to be registered before an instance check or unpickling can use them.
 */
#include "numeric/numeric_api.hpp"
#include "models/lstm/lstm_kernels.hpp"
#include "models/lstm/lstm_objects.hpp"
#include "core/pyutil.hpp"

#include <cmath>
#include <string>

namespace cim::lstm {
namespace {

// Plain handles hold no reference, so whoever registers the classes must keep them alive for as
// long as these functions run.
py::handle g_cell_type, g_network_type, g_engine_type;

// Python bools pass too, since bool derives from int. The two cheap type checks come first, so
// numbers.Real is consulted only for other types, such as numpy scalars or fractions.
bool is_real_number(py::handle v) {
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return true;
    // The reference is released and never dropped, so no destructor touches Python while static
    // objects are torn down after the interpreter has gone.
    static py::handle real = py::object(py::module_::import("numbers").attr("Real")).release();
    return py::isinstance(v, real);
}

std::string shape_text(py::handle arr) { return pystr(arr.attr("shape")); }

// Only the number of values is compared, so an item of shape (H, 1) is accepted as readily as one
// of shape (H,). The step number goes into the message because a cache holds one such item per
// step.
darr checked_items(py::handle item, long expected, long t, const char *what) {
    darr a = to_darr(item, what);
    if (a.size() != expected) {
        throw py::value_error("step " + std::to_string(t) + " of the cache: '" + what + "' has " +
                              std::to_string(a.size()) + " values, expected " + std::to_string(expected));
    }
    return a;
}

}  // namespace

// ---- argument conversion -------------------------------------------------------------

py::handle np_mod() {
    static py::handle m = py::module_::import("numpy").release();
    return m;
}

py::handle np_rand_mod() {
    static py::handle m = py::module_::import("numpy.random").release();
    return m;
}

// Integers and objects with __index__ take the integer route, which avoids rounding large values
// through a double. Other real numbers are converted by way of a double, and anything else is a
// type error. Float subclasses are kept off the first route even if they define __index__.
long int_arg(py::handle v, const char *name) {
    if (PyLong_Check(v.ptr()) || (PyIndex_Check(v.ptr()) && !PyFloat_Check(v.ptr()))) return index_arg(v, name);
    if (is_real_number(v)) return float_to_int(as_double(v));
    raise_arg_type(name, "int", v);
}

// Both bounds are inclusive. The limit check here is what keeps later size products starting from
// bounded factors.
long size_of(py::handle v, const char *name, long lo) {
    const long n = int_arg(v, name);
    if (n < lo || n > kMaxSize)
        throw py::value_error(std::string(name) + " must be an integer in [" + std::to_string(lo) + ", " +
                              std::to_string(kMaxSize) + "], got " + short_repr(v));
    return n;
}

double float_arg(py::handle v, const char *name) {
    if (!is_real_number(v)) raise_arg_type(name, "float", v);
    double r = PyFloat_AsDouble(v.ptr());
    // -1.0 is both a legal value and the error marker of PyFloat_AsDouble, so only a pending
    // Python error tells them apart.
    if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

long index_arg(py::handle v, const char *name) {
    const IndexValue r = index_value(v, "");
    if (r.overflow) raise_int64_overflow(name, r.as_int);
    return static_cast<long>(r.value);
}

// ---- arrays ----------------------------------------------------------------------------

darr to_darr(py::handle obj, const char *name) {
    // A C-contiguous array of doubles is returned as the same object, not a copy, so writing to
    // the result would change the caller's data. read_param relies on this identity to tell
    // whether a conversion took place.
    if (py::isinstance<darr>(obj)) {
        auto a = py::reinterpret_borrow<py::array>(obj);
        if (a.flags() & py::array::c_style) return py::reinterpret_borrow<darr>(obj);
    }
    return array_arg(obj, name);
}

// With a null pointer the array is filled with zeros; otherwise data must hold at least as many
// doubles as the product of the shape. The values are copied, so the source buffer may go away
// afterwards.
darr make_array(std::vector<py::ssize_t> shape, const double *data) {
    darr a(shape);
    double *p = a.mutable_data();
    const py::ssize_t n = a.size();
    if (data) {
        std::copy(data, data + n, p);
    } else {
        std::fill(p, p + n, 0.0);
    }
    return a;
}

// For an update, the result is either the owner's own array, changed in place, or a private copy
// with the copy flag set. In the second case the owner sees the new values only once write_back is
// called.
Param read_param(py::handle owner, const char *name, bool for_update) {
    py::object v = attr_of(owner, name);
    if (v.is_none()) throw py::value_error(std::string(name) + " is not set");
    Param p;
    if (for_update) {
        bool usable = false;
        if (py::isinstance<py::array>(v)) {
            auto a = py::reinterpret_borrow<py::array>(v);
            // In-place work needs native doubles, C order and write permission together; failing
            // one of them leads to the copy below.
            usable = a.dtype().is(py::dtype::of<double>()) && (a.flags() & py::array::c_style) && a.writeable();
        }
        if (usable) {
            p.arr = py::reinterpret_borrow<darr>(v);
        } else {
            // to_darr may hand back the very same array, for instance when it is merely read-only,
            // so numpy's array() is called to force a fresh, writable one.
            p.arr = darr::ensure(np_mod().attr("array")(to_darr(v, name), py::arg("dtype") = "float64"));
            p.copy = true;
        }
    } else {
        p.arr = to_darr(v, name);
        p.copy = !p.arr.is(v);
    }
    return p;
}

void write_back(py::handle owner, const char *name, const Param &p) {
    if (p.copy) py::setattr(owner, name, p.arr);
}

// Brings input of various ranks to T rows of w values. A scalar becomes (1, 1). A vector of 5
// values is five steps of width 1 when the input size is 1, and otherwise a single step of width
// 5. The width is not compared with input_size here.
Seq normalise_seq(py::handle x_seq, long input_size) {
    darr a = to_darr(x_seq, "x_seq");
    const py::ssize_t nd = a.ndim();
    long T = 0, w = 0;
    if (nd == 0) {
        T = 1;
        w = 1;
    } else if (nd == 1) {
        const long n = static_cast<long>(a.shape(0));
        if (input_size == 1) {
            T = n;
            w = 1;
        } else {
            T = 1;
            w = n;
        }
    } else {
        T = static_cast<long>(a.shape(0));
        w = 1;
        // Trailing axes are flattened into the width: shape (4, 2, 3) gives T = 4 and w = 6.
        for (py::ssize_t k = 1; k < nd; ++k) w *= static_cast<long>(a.shape(k));
    }
    Seq s;
    s.T = T;
    s.w = w;
    if (nd == 2) {
        s.arr = a;
    } else {
        // Both sizes are spelled out because numpy cannot infer a -1 dimension when the sequence
        // is empty.
        s.arr = darr::ensure(a.attr("reshape")(py::make_tuple(T, w)));
    }
    return s;
}

// ---- object checks -----------------------------------------------------------------------

py::handle cell_type() { return g_cell_type; }
py::handle network_type() { return g_network_type; }
py::handle engine_type() { return g_engine_type; }

void set_cell_type(py::handle t) { g_cell_type = t; }
void set_network_type(py::handle t) { g_network_type = t; }
void set_engine_type(py::handle t) { g_engine_type = t; }

// True when the object is of the given type and none of the named methods is overridden, either on
// the instance or in a subclass. Only then may native code stand in for those methods.
bool plain_instance(py::handle obj, py::handle type, std::initializer_list<const char *> methods) {
    if (!py::isinstance(obj, type)) return false;
    py::object cls = py::type::of(obj);
    py::object d = py::getattr(obj, "__dict__", py::none());
    for (const char *m : methods) {
        // An attribute assigned on the instance itself hides the class method, so the instance
        // dictionary is searched even when the class is exactly the expected one.
        if (!d.is_none() && py::reinterpret_borrow<py::dict>(d).contains(m)) return false;
        // A subclass that merely inherits the method yields the identical object, so identity
        // separates inheriting from overriding.
        if (!cls.is(type) && !cls.attr(m).is(type.attr(m))) return false;
    }
    return true;
}

// Whether an accelerated cell kernel would be used now (flag and names read at each call).
bool cell_kernels_active() {
    // Looks the package up among the modules already loaded, and falls back to package() when it
    // is not there, clearing any error the lookup left.
    py::object pkg = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str(kPackage).ptr()));
    if (!pkg) {
        PyErr_Clear();
        pkg = package();
    }
    py::object flag = py::getattr(pkg, "_OPT_AVAILABLE", py::none());
    if (flag.is_none() || !py::bool_(flag)) return false;
    return py::hasattr(pkg, "optimized_lstm_cell_forward") || py::hasattr(pkg, "optimized_lstm_cell_backward");
}

// An active accelerated kernel also disqualifies the cell, so that callers take the Python route,
// where that kernel can be used.
bool native_cell(py::handle cell) {
    return plain_instance(cell, cell_type(), {"forward", "backward"}) && !cell_kernels_active();
}

bool native_network(py::handle net) {
    return plain_instance(net, network_type(), {"forward"}) && native_cell(net.attr("cell"));
}

bool native_mc(py::handle engine) { return plain_instance(engine, engine_type(), {"_mc_forward"}); }

CellDims cell_dims(py::handle cell) {
    CellDims d;
    d.I = size_of(attr_of(cell, "input_size"), "input_size");
    d.H = size_of(attr_of(cell, "hidden_size"), "hidden_size");
    return d;
}

// W must have 4H rows and I + H columns, and b must have 4H values: I = 3 and H = 2 need a W of
// (8, 5) and a b of 8. The kernels receive bare pointers, so this check is what ties the buffers
// to the sizes. In update mode it runs before anything is written back.
CellParams read_cell_params(py::handle cell, const CellDims &d, bool for_update) {
    const long K = d.I + d.H;
    // Refuses sizes whose product would overflow before that product is relied on.
    checked_mul(4 * d.H, K, "W");
    CellParams p{read_param(cell, "W", for_update), read_param(cell, "b", for_update)};
    if (p.W.arr.ndim() != 2 || p.W.arr.shape(0) != 4 * d.H || p.W.arr.shape(1) != K) {
        throw py::value_error("W has shape " + shape_text(p.W.arr) + " but a cell of input size " +
                              std::to_string(d.I) + " and hidden size " + std::to_string(d.H) + " needs (" +
                              std::to_string(4 * d.H) + ", " + std::to_string(K) + ")");
    }
    if (p.b.size() != 4 * d.H) {
        throw py::value_error("b has " + std::to_string(p.b.size()) + " values but the cell needs " +
                              std::to_string(4 * d.H));
    }
    return p;
}

OutParams read_out_params(py::handle net, long H, bool for_update) {
    // Tested ahead of read_param, whose generic "is not set" message would not tell the user to
    // run forward first.
    if (attr_of(net, "Wy").is_none()) throw py::value_error("Wy has not been created yet (run forward first)");
    OutParams p{read_param(net, "Wy", for_update), read_param(net, "by", for_update), 0};
    if (p.Wy.arr.ndim() != 2 || p.Wy.arr.shape(1) != H) {
        throw py::value_error("Wy has shape " + shape_text(p.Wy.arr) + " but the hidden size is " + std::to_string(H));
    }
    // The number of outputs is taken from the rows of Wy, and by then has to match it.
    p.O = static_cast<long>(p.Wy.arr.shape(0));
    if (p.by.size() != p.O) {
        throw py::value_error("by has " + std::to_string(p.by.size()) + " values but Wy has " + std::to_string(p.O) +
                              " rows");
    }
    return p;
}

// Creates Wy on first use and does nothing if it already exists. The output count comes from the
// size of by, so by must be set beforehand.
void ensure_output_layer(py::handle net) {
    if (!attr_of(net, "Wy").is_none()) return;
    py::object cell = attr_of(net, "cell");
    const long O = static_cast<long>(to_darr(attr_of(net, "by"), "by").size());
    const long H = size_of(attr_of(cell, "hidden_size"), "hidden_size");
    // A plain cell whose weights do not fit its sizes is refused before anything is drawn.
    if (py::isinstance(cell, cell_type())) read_cell_params(cell, cell_dims(cell), false);
    checked_mul(O, H, "Wy");
    // The spread shrinks as the layer grows: O = 1 and H = 7 give sqrt(2 / 8) = 0.5. The guard
    // avoids dividing by zero when both sizes are 0.
    const double std_dev = (O + H) > 0 ? std::sqrt(2.0 / static_cast<double>(O + H)) : 0.0;
    py::object rng;
    if (py::isinstance(cell, cell_type())) rng = cell.cast<CellState &>().rng;
    // Without a generator on the cell, the numpy.random module itself serves, since it offers the
    // same normal() call and follows the global seed.
    if (!rng || rng.is_none()) rng = py::reinterpret_borrow<py::object>(np_rand_mod());
    py::object Wy = rng.attr("normal")(0.0, std_dev, py::make_tuple(O, H));
    // Another thread may have created it while the draw ran; the first one stays.
    if (net.attr("Wy").is_none()) py::setattr(net, "Wy", Wy);
}

// ---- pickling ----------------------------------------------------------------------------

namespace {

// A fresh, fully built object of the class (smallest sizes), whose dictionary then takes
// the saved state.
py::object restore(py::object cls, py::dict state) {
    py::object obj;
    // Classes are compared by identity, so a subclass ends in the type error below.
    if (cls.is(cell_type())) {
        obj = cls(1, 1, 0);
    } else if (cls.is(network_type())) {
        obj = cls(py::none(), 1, 1, 1, 0);
    } else if (cls.is(engine_type())) {
        obj = cls(py::none(), py::none());
    } else {
        throw py::type_error("not an LSTM class");
    }
    py::object d = obj.attr("__dict__");
    // Clearing first removes attributes set by the constructor that the saved state lacks, leaving
    // exactly the saved entries.
    d.attr("clear")();
    d.attr("update")(state);
    return obj;
}

}  // namespace

void enable_pickling(py::module_ &m, py::handle cls) {
    // The restorer is defined once per module and shared by the classes registered there. It is a
    // named module function because pickle stores functions by name.
    if (!py::hasattr(m, "_lstm_restore")) m.def("_lstm_restore", &restore, py::call_guard<cim::NativeRoad>());
    py::object restorer = m.attr("_lstm_restore");
    py::cpp_function reducer([restorer](py::object obj) {
        // This is the live dictionary, not a copy. restore copies its entries into the new
        // object's own dictionary, so a shallow copy shares the values but not the dictionary.
        py::dict state(obj.attr("__dict__"));
        return py::make_tuple(restorer, py::make_tuple(py::type::of(obj), state));
    }, py::call_guard<cim::NativeRoad>());
    py::module_::import("copyreg").attr("pickle")(cls, reducer);
}

// ---- per-step cache ----------------------------------------------------------------------

void Records::resize(long T, long I, long H) {
    // Each buffer is flat with one row per step, so step t starts at t times the row width. assign
    // also zeroes old contents when a Records is reused.
    xh.assign(T * (I + H), 0.0);
    cprev.assign(T * H, 0.0);
    gates.assign(T * 4 * H, 0.0);
    tanhc.assign(T * H, 0.0);
}

// Produces one ten-item tuple per step, in the positions gather_cache reads back. Each array is a
// copy, so the cache outlives rec and cs. cs must hold T * H values.
py::list build_cache(long T, long I, long H, const Records &rec, const double *cs) {
    py::list cache(T);
    const long K = I + H;
    for (long t = 0; t < T; ++t) {
        const double *xh = rec.xh.data() + t * K;
        const double *g = rec.gates.data() + t * 4 * H;
        py::tuple step(10);
        step[0] = make_array({I}, xh);
        step[1] = make_array({H}, xh + I);
        step[2] = make_array({H}, rec.cprev.data() + t * H);
        // A gate row holds four blocks of H values in the order f, i, g, o. With H = 2, step 1
        // starts at offset 8, so its f is at 8 and its o at 14.
        step[3] = make_array({H}, g);
        step[4] = make_array({H}, g + H);
        step[5] = make_array({H}, g + 2 * H);
        step[6] = make_array({H}, g + 3 * H);
        step[7] = make_array({H}, cs + t * H);
        step[8] = make_array({H}, rec.tanhc.data() + t * H);
        step[9] = make_array({K}, xh);
        cache[t] = std::move(step);
    }
    return cache;
}

// Rebuilds the flat buffers from a cache. Items 0, 1 and 7 are not read: the first two are already
// contained in xh, and Records has no place for the third. Entries beyond T are ignored.
Records gather_cache(py::handle cache, long T, long I, long H, bool gates_only) {
    Records rec;
    rec.resize(T, I, H);
    const long K = I + H;
    for (long t = 0; t < T; ++t) {
        py::object entry = cache[py::int_(t)];
        py::tuple items(entry);
        const auto n = items.size();
        if (n != 10) raise_unpack_error(10, static_cast<long>(n));
        double *g = rec.gates.data() + t * 4 * H;
        darr f = checked_items(items[3], H, t, "f"), i = checked_items(items[4], H, t, "i");
        std::copy(f.data(), f.data() + H, g);
        std::copy(i.data(), i.data() + H, g + H);
        // In this mode only f and i are filled; the other buffers stay zero and the remaining
        // items are not even checked for size.
        if (gates_only) continue;
        darr gg = checked_items(items[5], H, t, "g"), o = checked_items(items[6], H, t, "o");
        std::copy(gg.data(), gg.data() + H, g + 2 * H);
        std::copy(o.data(), o.data() + H, g + 3 * H);
        darr cp = checked_items(items[2], H, t, "c_prev"), tc = checked_items(items[8], H, t, "tanh_c");
        darr xh = checked_items(items[9], K, t, "xh");
        std::copy(cp.data(), cp.data() + H, rec.cprev.data() + t * H);
        std::copy(tc.data(), tc.data() + H, rec.tanhc.data() + t * H);
        std::copy(xh.data(), xh.data() + K, rec.xh.data() + t * K);
    }
    return rec;
}

// ---- shared operations -------------------------------------------------------------------

py::array det_predictions(py::handle net, py::handle x_seq) {
    // With an overridden method or an active accelerated kernel, the network's own forward runs
    // and the first of its four results is the prediction.
    if (!native_network(net)) {
        py::tuple res = unpack(method_of(net, "forward")(x_seq), 4);
        return np_mod().attr("asarray")(res[0]);
    }
    py::object cell = net.attr("cell");
    const CellDims d = cell_dims(cell);
    Seq seq = normalise_seq(x_seq, d.I);
    // Has to precede read_out_params, which throws while Wy is None. Coming after the input
    // conversion, it draws no weights for an input that could not be converted.
    ensure_output_layer(net);
    CellParams cp = read_cell_params(cell, d, false);
    OutParams op = read_out_params(net, d.H, false);
    darr preds = make_array({seq.T, op.O});
    std::vector<double> hs(seq.T * d.H), cs(seq.T * d.H);
    double *pp = preds.mutable_data();
    // Python objects are converted and buffers allocated beforehand, so the lambda works on raw
    // memory only. The local arrays keep that memory alive until it returns.
    run_locked(net, cell, [&] {
        cell_forward(seq.arr.data(), seq.T, seq.w, cp.W.cdata(), cp.b.cdata(), d.I, d.H, nullptr, nullptr, hs.data(),
                     cs.data(), nullptr);
        output_layer(hs.data(), seq.T, d.H, op.Wy.cdata(), op.by.cdata(), op.O, pp);
    });
    return preds;
}

// Runs n dropout passes in one batch and returns an array of shape (n, T). Only the first output's
// bias is handed to the kernel.
darr mc_passes(py::handle engine, py::handle x_seq, long n) {
    py::object model = engine.attr("model");
    py::object cell = model.attr("cell");
    const double p = float_arg(engine.attr("dropout"), "dropout");
    // A C++ division would quietly give infinity here, so the error Python raises for the same
    // division is set by hand.
    if (p == 1.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        throw py::error_already_set();
    }
    // The scale that makes up for dropped units: a dropout of 0.2 gives 1 / 0.8 = 1.25.
    const double inv_keep = 1.0 / (1.0 - p);
    const CellDims d = cell_dims(cell);
    Seq seq = normalise_seq(x_seq, d.I);
    // Matches the error np.stack raises for an empty list, which is what the Python route in
    // mc_samples meets when n is zero or negative.
    if (n <= 0) throw py::value_error("need at least one array to stack");
    checked_mul(checked_mul(n, seq.T, "the dropout draws"), d.H, "the dropout draws");
    // Here a missing Wy comes from the model's weight shaper, not from the random draw in
    // ensure_output_layer.
    if (model.attr("Wy").is_none()) {
        py::object shaped = gws_weight_shaping(model.attr("weight_shaper"), x_seq, py::none());
        darr w = to_darr(shaped);
        const long O = static_cast<long>(py::len(np_mod().attr("ravel")(model.attr("by"))));
        // Checked before the assignment, so a matrix of the wrong shape never ends up on the
        // model.
        if (w.ndim() != 2 || w.shape(0) != O || w.shape(1) != d.H) {
            throw py::value_error("weight shaping gave an output matrix of shape " + shape_text(w) + ", expected (" +
                                  std::to_string(O) + ", " + std::to_string(d.H) + ")");
        }
        py::setattr(model, "Wy", shaped);
    }
    CellParams cp = read_cell_params(cell, d, false);
    OutParams op = read_out_params(model, d.H, false);
    // The kernel call reads element 0 of by, which exists only if there is at least one output.
    if (op.O == 0) throw py::value_error("the network has no outputs");
    // One uniform number per pass, step and hidden unit, drawn up front from numpy's global
    // generator, so np.random.seed governs the result. For n = 100, T = 20 and H = 8 that is 16000
    // doubles.
    darr draws = to_darr(np_rand_mod().attr("rand")(n, seq.T, d.H));
    darr out = make_array({n, seq.T});
    double *po = out.mutable_data();
    run_locked(model, cell, [&] {
        mc_forward_batch(seq.arr.data(), seq.T, seq.w, cp.W.cdata(), cp.b.cdata(), d.I, d.H, op.Wy.cdata(),
                         op.by.cdata()[0], draws.data(), n, p, inv_keep, po);
    });
    return out;
}

// An engine with its own _mc_forward is called n times in sequence and the results are stacked
// along a new first axis, so the pass index leads on both routes.
py::object mc_samples(py::handle engine, py::handle x_seq, long n) {
    if (native_mc(engine)) return mc_passes(engine, x_seq, n);
    py::list passes;
    py::object fn = method_of(engine, "_mc_forward");
    for (long k = 0; k < n; ++k) passes.append(fn(x_seq));
    return np_mod().attr("stack")(passes);
}

}  // namespace cim::lstm
