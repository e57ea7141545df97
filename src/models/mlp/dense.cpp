/*
 * Runs and differentiates fully connected layers, plain and fake-quantized, and steps their
 * parameters with Adam, keeping the state in Python attributes. A forward pass shapes the input,
 * creates weights on first use and stores x, z and a; backward reads these, so it must follow a
 * forward, and leaves its result in grads. adam_step then changes the arrays in params, which have
 * to be the layer's own W and b. Work goes to the densek kernels when layouts fit and to NumPy's
 * operators otherwise. Overridable steps go through Method handles, which permit a direct call
 * while the method is stock.
 */
#include "models/mlp/dense.hpp"

#include <cmath>
#include <optional>

#include "core/checks.hpp"
#include "core/coerce.hpp"

namespace cim::dense {
using namespace mlpx;
namespace dk = cim::densek;

// One handle per overridable method, filled by the capture calls of the binders. Dense and
// QATDense share method names but not handles, since a stock forward of one is not the stock
// forward of the other.
mlpx::Method m_forward("forward"), m_backward("backward"), m_build("build"), m_prepare_input("_prepare_input"),
    m_fit_features("_fit_features"), m_init_weights("_init_weights"), m_init_optimizer("_init_optimizer"),
    m_sanitize("_sanitize_string_chars"), m_qat_forward("forward"), m_qat_backward("backward"),
    m_softmax_forward("forward"), m_softmax_backward("backward"), m_step("step");

namespace {

// Stock numeric functions (identity tells the direct road is equivalent).
PyObject *g_relu = nullptr, *g_relu_deriv = nullptr, *g_softmax = nullptr;

// A null b, as before capture_numeric has stored anything, matches nothing, so callers take the
// general road.
bool is(py::handle a, PyObject *b) { return b && a.ptr() == b; }

py::object none() { return py::none(); }

using release_if = ReleaseIf;

// (rows, cols) of an array seen as a matrix: 0-D -> 1 x 1, 1-D -> 1 x n, k-D -> first x rest.
std::pair<dk::Index, dk::Index> dims2(const py::array &a) {
    // A bias of shape (3,) counts as 1 x 3 and a gradient of shape (4, 2, 3) as 4 x 6, which lets
    // adam_step work on two-dimensional blocks whatever the number of axes.
    if (a.ndim() == 0) return {1, 1};
    if (a.ndim() == 1) return {1, a.shape(0)};
    dk::Index rest = 1;
    for (py::ssize_t i = 1; i < a.ndim(); ++i) rest *= a.shape(i);
    return {a.shape(0), rest};
}

// Tells whether a kernel may write through the raw pointer: the buffer must be float64, writable,
// C-contiguous and aligned for double. adam_step uses NumPy operators or a replacement buffer when
// this fails.
bool writable_c_f64(py::handle x) {
    if (!is_f64_ndarray(x)) return false;
    auto a = py::reinterpret_borrow<py::array>(x);
    return a.writeable() && (a.flags() & py::array::c_style) &&
           reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double) == 0;
}

// An output array of the last pass that nothing but the layer holds (`refs` references in
// all, ours included) can take the new values in place; anything else gets a new array.
MutMat output_buffer(const py::object &old, dk::Index rows, dk::Index cols, Py_ssize_t refs) {
    // The count is compared before the borrow on the next line adds a reference. For a plain z the
    // expected 2 are the instance dictionary and the caller's local. A user who kept the last
    // output, or a NumPy view based on it, raises the count, so their values are not overwritten.
    if (old && is_exact_ndarray(old) && Py_REFCNT(old.ptr()) == refs) {
        auto a = py::reinterpret_borrow<py::array>(old);
        const int flags = a.flags();
        // Besides the shape and dtype, the array must own its data: a view writes into memory that
        // belongs to another array, which the reference count of the view says nothing about.
        if (a.dtype().num() == py::detail::npy_api::NPY_DOUBLE_ && a.ndim() == 2 && a.shape(0) == rows &&
            a.shape(1) == cols && (flags & py::array::c_style) && a.writeable() &&
            (flags & py::detail::npy_api::NPY_ARRAY_OWNDATA_)) {
            MutMat m;
            m.arr = a;
            m.rows = rows;
            m.cols = cols;
            // Keeps the row stride positive when there are no columns.
            m.ld = std::max<dk::Index>(cols, 1);
            return m;
        }
    }
    return new_mat(rows, cols);
}

// z = x W + b, a = activation(z): the native road when every operand has the expected
// layout, NumPy's own operators otherwise (they raise what NumPy raises). The layer's
// previous z and a are reused when nothing else holds them.
std::pair<py::object, py::object> affine_forward(py::handle self, py::handle x, py::handle W, py::handle b,
                                                 py::handle act) {
    // A linear layer returns z itself as a, and relu is computed inside the kernel; any other
    // activation is called as a Python function on the finished z.
    const bool linear = act.is_none();
    const bool relu = is(act, g_relu);
    if (is_f64_ndarray(x) && is_f64_ndarray(W) && ndim_of(x) == 2 && ndim_of(W) == 2) {
        Mat X = as_mat(x), Wm = as_mat(W);
        // ensure yields an empty object and clears the error when b cannot be converted, so a bad
        // bias ends up on the NumPy road, which then reports it. The size test accepts both (1, n)
        // and (n,).
        auto bb = darr::ensure(b);
        if (X.cols == Wm.rows && bb && bb.size() == Wm.cols) {
            py::object old_z = getk(self, CIM_KEY("z")), old_a = getk(self, CIM_KEY("a"));
            // After a linear pass z and a are one array, referenced by two dictionary entries and
            // by the two locals here, hence 4 below instead of 2.
            const bool shared = !old_z.is_none() && old_a.ptr() == old_z.ptr();
            MutMat Z = output_buffer(old_z, X.rows, Wm.cols, shared ? 4 : 2);
            std::optional<MutMat> A;
            // When z and a were one array, Z may just have taken it. Offering it again would let
            // the activation overwrite z, so an empty object forces a new buffer.
            if (relu) A = output_buffer(shared ? py::object() : old_a, X.rows, Wm.cols, 2);
            old_z = py::object();
            old_a = py::object();
            std::unique_ptr<dk::SparseRows> local;
            // Null means that the product takes the dense kernel. Otherwise the rows belong either
            // to an enclosing StableRows or to local, which therefore has to live until the
            // product is done.
            const dk::SparseRows *xs = StableRows::form(x, X, local);
            // The sparse product skips zeros of x, but zero times infinity or NaN is NaN. With a
            // non-finite weight the dense kernel is used, so that such values still show in the
            // result.
            if (xs && !dk::all_finite(Wm.view())) xs = nullptr;
            {
                // The estimate is the number of multiplications: 100 rows, 20 features and 10
                // units give 20000. Keep Python calls out of this block, since the GIL may be
                // released while rel lives.
                auto rel = release_if(double(X.rows) * double(X.cols) * double(Wm.cols));
                if (xs)
                    dk::sparse_affine(*xs, Wm.view(), bb.data(), Z.view(), relu ? A->data() : nullptr);
                else
                    dk::affine(X.view(), Wm.view(), bb.data(), Z.view(), relu ? A->data() : nullptr);
            }
            py::object z = Z.arr;
            // act(z) runs after the block above has closed, because it calls into Python. For a
            // linear layer a is the same object as z, which is the shared case of the next pass.
            py::object a = relu ? py::object(A->arr) : linear ? z : act(z);
            return {z, a};
        }
    }
    // Reached when a dtype, dimension or size does not fit. Nothing is reused here, and shape
    // errors come from NumPy.
    py::object z = np().attr("matmul")(x, W) + py::reinterpret_borrow<py::object>(b);
    py::object a = linear ? z : act(z);
    return {z, a};
}

// Gradients of one layer from da; dx through Wuse, masked when a mask is given; joint
// clipping of dW and db. The activation's derivative is applied here: natively for relu
// (into a scratch buffer), through the stored callable otherwise.
py::tuple layer_gradients(py::handle self, py::handle x, py::handle da, py::handle z, py::handle Wuse,
                          py::handle mask, double clip, bool want_dx) {
    // The stored derivative is compared by identity: the stock relu derivative is left to the
    // kernel, and any other callable is applied right away below.
    py::object deriv = getk(self, CIM_KEY("activation_derivative"));
    const bool relu = is(deriv, g_relu_deriv);
    py::object dz = py::reinterpret_borrow<py::object>(da);
    // The product is a new array, so the gradient handed in by the caller keeps its values.
    if (!deriv.is_none() && !relu) dz = dz * deriv(z);
    // relu also needs z as a float64 matrix, because its derivative is taken from the sign of z
    // inside the kernel.
    bool native = is_f64_ndarray(x) && is_f64_ndarray(dz) && is_f64_ndarray(Wuse) && ndim_of(x) == 2 &&
                  ndim_of(dz) == 2 && ndim_of(Wuse) == 2 && (!relu || (is_f64_ndarray(z) && ndim_of(z) == 2));
    std::optional<Mat> X, DZ, Wm, Zm;
    py::array maskc;
    if (native) {
        X = as_mat(x);
        DZ = as_mat(dz);
        Wm = as_mat(Wuse);
        // With a batch of n, p inputs and u units, x is n x p, the weights p x u and dz n x u; a
        // mismatch goes to NumPy, which raises or broadcasts by its own rules.
        native = X->rows == DZ->rows && X->cols == Wm->rows && DZ->cols == Wm->cols;
        if (native && relu) {
            Zm = as_mat(z);
            native = Zm->rows == DZ->rows && Zm->cols == DZ->cols;
        }
        if (native && !mask.is_none()) {
            // The mask must cover x entry by entry, since it is applied to dx, which has the shape
            // of x.
            maskc = darr::ensure(mask);
            native = maskc && maskc.ndim() == 2 && maskc.shape(0) == X->rows && maskc.shape(1) == X->cols;
        }
    }
    py::object dW, db, dx;
    if (native) {
        MutMat DW = new_mat(X->cols, DZ->cols), DB = new_mat(1, DZ->cols);
        // Without want_dx no buffer is made; the view below then carries a null pointer with valid
        // sizes, and the returned dx is None. This saves a product where the input gradient is not
        // needed.
        MutMat DX = want_dx ? new_mat(X->rows, X->cols) : MutMat{};
        std::unique_ptr<dk::SparseRows> local;
        // Inside a StableRows scope for this same array, the compression made during forward is
        // found again instead of being repeated.
        const dk::SparseRows *xs = StableRows::form(x, *X, local);
        // The same reasoning as for the weights in affine_forward: a zero in x times a non-finite
        // gradient has to give NaN, not be skipped.
        if (xs && !dk::all_finite(DZ->view())) xs = nullptr;
        {
            auto rel = release_if(3.0 * double(X->rows) * double(X->cols) * double(DZ->cols));
            const dk::View dxv = want_dx ? DX.view() : dk::View{nullptr, X->rows, X->cols, X->cols};
            dk::dense_backward(X->view(), Wm->view(), DZ->view(), DW.view(), DB.data(), dxv,
                               mask.is_none() ? nullptr : static_cast<const double *>(maskc.data()), clip,
                               relu ? Zm->data() : nullptr, relu ? Zm->ld : 0, xs);
        }
        dW = DW.arr;
        db = DB.arr;
        dx = want_dx ? py::object(DX.arr) : py::none();
    } else {
        // The relu derivative was postponed for the kernel, so it has to be applied here before
        // any product uses dz. This road computes dx whatever want_dx says.
        if (relu) dz = dz * deriv(z);
        py::object xo = py::reinterpret_borrow<py::object>(x);
        dW = np().attr("matmul")(xo.attr("T"), dz);
        db = dz.attr("sum")(py::arg("axis") = 0, py::arg("keepdims") = true);
        dx = np().attr("matmul")(dz, py::reinterpret_borrow<py::object>(Wuse).attr("T"));
        if (!mask.is_none()) dx = dx * py::reinterpret_borrow<py::object>(mask);
        // One norm covers both gradients. If the squares sum to 9 for dW and 16 for db, total is
        // 5; with a clip of 1 both are scaled by 1 / 5.00001, about 0.2, so their proportion to
        // each other is kept.
        py::object sq = np().attr("sum")(dW * dW) + np().attr("sum")(db * db);
        const double total = std::sqrt(as_double(sq));
        if (total > clip) {
            py::float_ scale(clip / (total + 1e-5));
            dW = dW * scale;
            db = db * scale;
        }
    }
    py::dict grads;
    grads["W1"] = dW;
    grads["b1"] = db;
    // The dictionary stored on the layer and the one returned are the same object, so changing an
    // entry of one changes the other.
    setk(self, CIM_KEY("grads"), grads);
    return py::make_tuple(dx, grads);
}

// Innermost StableRows of this thread. Each links to the one it replaced through outer_, which
// forms a stack that other threads do not see.
thread_local StableRows *t_stable_rows = nullptr;

// Calls the C++ function straight away while the class still has the stock method, and the
// override on the object otherwise.
py::object call_via(const Method &m, py::handle self, py::object (*direct)(py::handle, py::handle), py::handle arg) {
    if (m.stock(self)) return direct(self, arg);
    return m.get(self)(arg);
}

std::string shape_text(py::handle arr) { return str(shape_of(arr)); }

}  // namespace

// Announces that x will keep its contents for the lifetime of this object, so one compression can
// serve several products. An array that does not qualify is still pushed, with arr_ empty, which
// keeps the destructor uniform; form skips such entries.
StableRows::StableRows(py::handle x) : outer_(t_stable_rows) {
    if (is_f64_ndarray(x) && ndim_of(x) == 2) {
        Mat m = as_mat(x);
        if (m.arr.ptr() == x.ptr()) {  // a view of the array itself, not a copy of it
            // The strong reference keeps the address from being given to another array, which
            // matters because form recognises x by its pointer.
            arr_ = py::reinterpret_borrow<py::object>(x);
            data_ = m.arr.data();
            rows_ = m.rows;
            cols_ = m.cols;
            ld_ = m.ld;
        }
    }
    t_stable_rows = this;
}

// Pops this scope. Scopes therefore have to end in the reverse order of their creation and on the
// same thread, as local variables do.
StableRows::~StableRows() { t_stable_rows = outer_; }

// Returns the compressed rows of X, or null when the dense kernel should run. The pointer stays
// valid as long as the matching scope, or local when none matched.
const dk::SparseRows *StableRows::form(py::handle x, const Mat &X, std::unique_ptr<dk::SparseRows> &local) {
    if (dk::dense_products_forced()) return nullptr;
    // Leaves into empty when compress_sparse decides against the sparse form, so null carries that
    // answer to the caller.
    auto compress = [&](std::unique_ptr<dk::SparseRows> &into) {
        into = std::make_unique<dk::SparseRows>();
        bool sparse;
        {
            auto rel = release_if(double(X.rows) * double(X.cols));
            sparse = dk::compress_sparse(X.view(), *into);
        }
        if (!sparse) into.reset();
    };
    // Searches from the innermost scope outwards. Identity of the object is not enough: the
    // buffer, sizes and stride are compared too, because an array object can be reshaped in place.
    for (StableRows *s = t_stable_rows; s; s = s->outer_) {
        if (!s->arr_ || s->arr_.ptr() != x.ptr()) continue;
        if (X.arr.data() != s->data_ || X.rows != s->rows_ || X.cols != s->cols_ || X.ld != s->ld_) continue;
        // decided_ is kept apart from sparse_ so that a negative answer is remembered as well;
        // without it, a dense input would be scanned again at each product.
        if (!s->decided_) {
            compress(s->sparse_);
            s->decided_ = true;
        }
        return s->sparse_.get();
    }
    // No scope vouches for this array, so the result is kept for the present call alone.
    compress(local);
    return local.get();
}

// Validates the gradients into a new dictionary and leaves the caller's mapping as it is. The key
// goes into the message, so a bad weight gradient is reported as grads['W1'].
py::dict checked_gradients(py::handle grads) {
    py::dict checked;
    for (py::handle key : py::reinterpret_borrow<py::object>(grads)) {
        const std::string name = "grads[" + pyrepr(key) + "]";
        checked[key] = array_arg(py::reinterpret_borrow<py::object>(grads)[key], name.c_str());
    }
    return checked;
}

// Accepts any float width, float32 included; integer and object arrays raise a TypeError, since a
// fractional in-place update cannot be stored in them.
py::array float_param(py::handle v, const char *name) {
    if (!py::isinstance<py::array>(v) || py::reinterpret_borrow<py::array>(v).dtype().kind() != 'f')
        throw py::type_error(std::string("Dense.") + name + " must be a float array, got " + short_repr(v));
    return py::reinterpret_borrow<py::array>(v);
}

// For W of shape (4, 3) the bias must be (1, 3). A flat (3,) is refused here although the size
// test in affine_forward would let it pass.
void check_bias(py::handle W, py::handle b) {
    py::array w = float_param(W, "W"), bb = float_param(b, "b");
    if (w.ndim() != 2) raise_value_error("Dense.W must have two dimensions, got shape " + shape_text(W));
    if (bb.ndim() != 2 || bb.shape(0) != 1 || bb.shape(1) != w.shape(1))
        raise_shape_mismatch("Dense.b", bb, {1, w.shape(1)});
}

// Imports the package at the first call instead of at load time and keeps the reference for the
// life of the process. Callers get a reference of their own.
py::object pkg() {
    static PyObject *mod = nullptr;
    if (!mod) mod = py::module_::import(cim::kPackage).release().ptr();
    return py::reinterpret_borrow<py::object>(mod);
}
// Looked up anew at each call, so a name replaced on the package takes effect at once.
py::object pkg_name(const char *name) { return pkg().attr(name); }

// True when the package flag is on and the named kernel exists.
bool kernel_road(const char *name) {
    PyObject *flag = PyObject_GetAttr(pkg().ptr(), CIM_KEY("_OPT_AVAILABLE"));
    if (!flag) {
        // A missing flag counts as off. The pending AttributeError has to be cleared, or it would
        // surface in a later, unrelated Python call.
        PyErr_Clear();
        return false;
    }
    const bool on = truthy(flag);
    Py_DECREF(flag);
    return on && py::hasattr(pkg(), name);
}

// Keeps strong references to the stock functions for later identity tests. The released pointers
// are not given back, so the addresses cannot be reused by other objects.
void capture_numeric(py::module_ &m) {
    if (!py::hasattr(m, "Activation")) return;
    py::object act = m.attr("Activation");
    g_relu = py::object(act.attr("relu")).release().ptr();
    g_relu_deriv = py::object(act.attr("relu_derivative")).release().ptr();
    g_softmax = py::object(act.attr("softmax")).release().ptr();
}

// ---- Dense -----------------------------------------------------------------------------

void dense_init(py::handle self, py::handle input_size, py::handle output_size, py::handle seed,
                py::handle activation, py::handle init, py::handle lr) {
    // Checked before the first attribute is written, so a refused size leaves the object as it
    // was.
    if (output_size.is_none() || to_int(output_size) < py::int_(1))
        raise_value_error("Dense needs a positive output_size (number of units)");
    py::object in = input_size.is_none() ? none() : to_int(input_size);
    py::object out = to_int(output_size);
    self.attr("input_size") = in;
    self.attr("output_size") = out;
    self.attr("seed") = seed;
    self.attr("init") = init;
    self.attr("lr") = lr;
    // Strict by default: unless this is switched on, dense_fit_features raises when the number of
    // features differs from input_size.
    self.attr("fit_input") = false;
    self.attr("_warned_fit") = false;
    self.attr("W") = none();
    // The bias shape depends on the units alone, so b exists at once, while W waits until the
    // input size is known and the first forward runs.
    self.attr("b") = np().attr("zeros")(py::make_tuple(1, out));
    self.attr("special_weight") = in.is_none() ? none() : pkg_name("GeometricWeightShaping")(in, out);
    for (const char *k : {"params_shape", "params", "opt", "grads", "x", "z", "a"}) self.attr(k) = none();
    self.attr("activation_name") = activation;
    // None and an empty name both give a linear layer. The name relu selects Activation.relu and
    // Activation.relu_derivative; an unknown name raises an AttributeError from the lookup.
    if (truthy(activation)) {
        py::object act_cls = pkg_name("Activation");
        py::object name = py::reinterpret_borrow<py::object>(activation);
        py::object fn = py::getattr(act_cls, name);
        self.attr("activation") = fn;
        self.attr("activation_derivative") = py::getattr(act_cls, name + py::str("_derivative"));
    } else {
        self.attr("activation") = none();
        self.attr("activation_derivative") = none();
    }
    ensure_native(self);
}

void dense_setstate(py::handle self, py::handle state) {
    // This is the live instance dictionary, so the update and the defaults below act on the layer
    // directly. setdefault leaves values from the state alone.
    py::dict d = self.attr("__dict__");
    d.attr("update")(state);
    d.attr("setdefault")("init", "auto");
    d.attr("setdefault")("lr", 0.001);
    d.attr("setdefault")("fit_input", false);
    d.attr("setdefault")("_warned_fit", false);
    for (const char *k : {"grads", "x", "z", "a"}) d.attr("setdefault")(k, none());
    // The optimiser steps the arrays in `params`, which must be the layer's own W and b.
    // Serialisers that copy each array reference separately (joblib does) break that link.
    if (d.contains("params") && py::isinstance<py::dict>(d["params"])) {
        py::dict params = d["params"];
        for (auto [key, attr] : {std::pair{"W1", "W"}, std::pair{"b1", "b"}}) {
            if (!params.contains(key) || !d.contains(attr)) continue;
            py::object arr = d[attr];
            // W and b win over the copies in params. Without the relinking, the optimiser would
            // step arrays that forward does not read, and training would have no effect.
            if (!arr.is_none() && py::object(params[key]).ptr() != arr.ptr()) params[key] = arr;
        }
    }
}

// Hands out the live dictionary, not a copy.
py::object getstate(py::handle self) { return self.attr("__dict__"); }

namespace {
PyObject *g_attr_ref = nullptr;  // the by-name reference type, set when the family is bound
}

// Keeps the type alive for the rest of the process, since dense_getstate calls it through a bare
// pointer.
void set_attr_ref_type(py::handle type) { g_attr_ref = py::reinterpret_borrow<py::object>(type).release().ptr(); }

// Returns the state for pickling with native activation functions replaced by references by name.
// When nothing needs replacing, the instance dictionary itself is returned.
py::object dense_getstate(py::handle self) {
    py::dict d = self.attr("__dict__");
    if (!g_attr_ref || !py::hasattr(pkg(), "Activation")) return d;
    py::object act_cls = pkg_name("Activation");
    py::dict out;
    bool replaced = false;
    for (const char *key : {"activation", "activation_derivative"}) {
        if (!d.contains(key)) continue;
        py::object v = d[key];
        // Native functions of Activation cannot be pickled themselves: store them by name.
        if (v.is_none() || !PyCFunction_Check(v.ptr()) || !py::hasattr(v, "__name__")) continue;
        py::object name = v.attr("__name__");
        // The reference is used only if Activation still resolves that name to this very function;
        // otherwise unpickling would bring back a different one.
        if (py::getattr(act_cls, name, py::none()).ptr() != v.ptr()) continue;
        // The copy is made once, at the first replacement, so the live layer keeps its real
        // functions.
        if (!replaced) {
            out = d.attr("copy")();
            replaced = true;
        }
        out[key] = py::handle(g_attr_ref)(act_cls, name);
    }
    return replaced ? py::object(out) : py::object(d);
}

// Sets the input size, or confirms it once weights exist: with W of shape (4, 3), 4 is accepted
// and 5 raises. Weights are not created here.
py::object dense_build(py::handle self, py::handle input_size) {
    py::object n = to_int(input_size);
    py::object W = self.attr("W");
    if (!W.is_none()) {
        py::object rows = shape_of(W)[py::int_(0)];
        if (rows.not_equal(n))
            raise_value_error("[=] Dense already has weights " + shape_text(W) + "; cannot rebuild with input_size=" +
                              str(n));
    }
    self.attr("input_size") = n;
    py::object sw = self.attr("special_weight");
    // Rebuilt when absent or made for another input size, since it was constructed from both
    // sizes.
    if (sw.is_none() || py::object(sw.attr("input_size")).not_equal(n))
        self.attr("special_weight") = pkg_name("GeometricWeightShaping")(n, self.attr("output_size"));
    return py::reinterpret_borrow<py::object>(self);
}

void dense_init_weights(py::handle self, py::handle) {
    // A new generator from the stored seed makes repeated initialisation give the same weights for
    // the same sizes.
    py::object rng = np().attr("random").attr("default_rng")(self.attr("seed"));
    py::object in = self.attr("input_size"), out = self.attr("output_size");
    // Standard deviation sqrt(2 / input_size): 8 inputs give sqrt(0.25) = 0.5, so wider inputs
    // start with smaller weights.
    py::object std_ = np().attr("sqrt")(py::float_(2.0) / in);
    py::object W = rng.attr("normal")(0.0, std_, py::arg("size") = py::make_tuple(in, out));
    self.attr("W") = np().attr("ascontiguousarray")(W, py::arg("dtype") = np().attr("float64"));
    // Has to follow the assignment of W, because the optimiser set-up reads its shape and takes
    // the array into params.
    if (m_init_optimizer.stock(self))
        dense_init_optimizer(self);
    else
        m_init_optimizer.get(self)();
}

// Puts the W and b objects themselves into params, so in-place steps reach the layer. Calling it
// again makes a new optimiser, which discards the moments gathered so far.
void dense_init_optimizer(py::handle self) {
    py::object W = self.attr("W"), b = self.attr("b");
    py::dict params;
    params["W1"] = W;
    params["b1"] = b;
    self.attr("params") = params;
    py::dict shapes;
    shapes["W1"] = W.attr("shape");
    shapes["b1"] = b.attr("shape");
    self.attr("params_shape") = shapes;
    self.attr("opt") = pkg_name("AdamOptimizer")(shapes, py::arg("lr") = self.attr("lr"), py::arg("weight_decay") = 1e-4);
}

py::object dense_prepare_input(py::handle self, py::handle x_in) {
    // Strings are dealt with before array_arg turns the input into an array.
    py::object x = m_sanitize.stock(self) ? coerce::sanitize_string_chars(self, x_in) : m_sanitize.get(self)(x_in);
    x = array_arg(x, "x");
    auto a = py::reinterpret_borrow<py::array>(x);
    if (a.ndim() == 1) {
        py::object in = getk(self, CIM_KEY("input_size"));
        // A flat input is ambiguous, and input_size settles it: five values become (5, 1) for a
        // one-feature layer and otherwise, also while the size is unknown, one sample of shape (1,
        // 5).
        if (in.equal(py::int_(1))) return x.attr("reshape")(a.shape(0), 1);
        return x.attr("reshape")(1, a.shape(0));
    }
    if (a.ndim() > 2) {
        // Trailing axes are flattened into features: (10, 2, 3) becomes (10, 6).
        py::ssize_t rest = 1;
        for (py::ssize_t i = 1; i < a.ndim(); ++i) rest *= a.shape(i);
        return x.attr("reshape")(a.shape(0), rest);
    }
    return x;
}

py::object dense_fit_features(py::handle self, py::handle x) {
    py::object in = getk(self, CIM_KEY("input_size"));
    long long in_n = 0;
    // Quick exit for the usual case, comparing plain integers without building Python objects.
    if (py::isinstance<py::array>(x) && exact_int(in, in_n)) {
        auto a = py::reinterpret_borrow<py::array>(x);
        if (a.ndim() >= 2 && a.shape(1) == in_n) return py::reinterpret_borrow<py::object>(x);
    }
    py::object n = shape_of(x)[py::int_(1)];
    if (n.equal(in)) return py::reinterpret_borrow<py::object>(x);
    if (!truthy(self.attr("fit_input")))
        raise_value_error("[>] Dense layer expects " + str(in) + " input features but received " + str(n) +
                          ". Its input_size must equal the previous layer's output_size.");
    const bool wider = n > in;
    // The flag lives on the layer, so the message is printed once per layer and not for each
    // batch.
    if (!truthy(self.attr("_warned_fit"))) {
        print_line("[⚠️] Dense: input has " + str(n) + " features but the first layer expects " + str(in) + " - " +
                   (wider ? "truncating" : "zero-padding") + " This is a harmless warning -> (weights are left untouched).");
        self.attr("_warned_fit") = true;
    }
    py::object xo = py::reinterpret_borrow<py::object>(x);
    // With 6 features and an input_size of 4 the first four columns are kept, as a view of x.
    if (wider) {
        py::tuple idx = py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                       py::slice(py::none(), in, py::none()));
        return xo[idx];
    }
    // With 3 features and an input_size of 4 the columns are copied into zeros, so the fourth
    // feature is 0 in each row.
    py::object out = np().attr("zeros")(py::make_tuple(shape_of(x)[py::int_(0)], in));
    py::tuple idx = py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(py::none(), n, py::none()));
    out[idx] = xo;
    return out;
}

namespace {


// Steps shared by both layer kinds: prepared, sized, fitted input; weights ready.
py::object ready_input(py::handle self, py::handle x_in) {
    // Sizes read from attributes: positive ints in range, before any array is made from them.
    for (PyObject *key : {CIM_KEY("input_size"), CIM_KEY("output_size")}) {
        py::object v = getk(self, key);
        // None is let through, because an input_size that is still open is inferred below.
        if (!v.is_none()) size_arg(v, PyUnicode_AsUTF8(key));
    }
    py::object x = call_via(m_prepare_input, self, &dense_prepare_input, x_in);
    // The size is taken from the prepared input and has to be set before _fit_features compares
    // against it.
    if (getk(self, CIM_KEY("input_size")).is_none()) {
        py::object cols = shape_of(x)[py::int_(1)];
        if (m_build.stock(self))
            dense_build(self, cols);
        else
            m_build.get(self)(cols);
    }
    x = call_via(m_fit_features, self, &dense_fit_features, x);
    py::object W = getk(self, CIM_KEY("W"));
    if (W.is_none()) {
        if (m_init_weights.stock(self))
            dense_init_weights(self, x);
        else
            m_init_weights.get(self)(x);
        // Weights made just now skip the checks below, which exist for weights that were assigned
        // or loaded.
        return x;
    }
    py::object in = getk(self, CIM_KEY("input_size")), out = getk(self, CIM_KEY("output_size"));
    float_param(W, "W");
    long long in_n = 0, out_n = 0;
    bool matches;
    // Plain integer comparison when both sizes are exact ints; other number types are compared as
    // a Python tuple.
    if (py::isinstance<py::array>(W) && exact_int(in, in_n) && exact_int(out, out_n)) {
        auto w = py::reinterpret_borrow<py::array>(W);
        matches = w.ndim() == 2 && w.shape(0) == in_n && w.shape(1) == out_n;
    } else {
        matches = !shape_of(W).not_equal(py::make_tuple(in, out));
    }
    if (!matches)
        raise_value_error("[>] Dense weights " + shape_text(W) + " do not match (" + str(in) + ", " + str(out) + ")");
    check_bias(W, getk(self, CIM_KEY("b")));
    // Weights set from outside arrive without an optimiser, so one is made here around the present
    // W and b.
    if (getk(self, CIM_KEY("opt")).is_none()) {
        if (m_init_optimizer.stock(self))
            dense_init_optimizer(self);
        else
            m_init_optimizer.get(self)();
    }
    return x;
}

}  // namespace

py::object dense_forward(py::handle self, py::handle x_in, py::handle) {
    py::object x = ready_input(self, x_in);
    auto [z, a] = affine_forward(self, x, getk(self, CIM_KEY("W")), getk(self, CIM_KEY("b")),
                                 getk(self, CIM_KEY("activation")));
    // Stored after the computation, because affine_forward looks up the previous z and a to reuse
    // their buffers.
    setk(self, CIM_KEY("x"), x);
    setk(self, CIM_KEY("z"), z);
    setk(self, CIM_KEY("a"), a);
    return a;
}

py::tuple dense_backward(py::handle self, py::handle da_in, py::handle lr, py::handle perf, py::handle clip_value,
                         py::handle momentum) {
    return dense_backward_impl(self, da_in, clip_value, true);
}

// Shared by the Python method and by call_backward, which can turn want_dx off. It reads the
// present W, so the optimiser must not step between forward and backward.
py::tuple dense_backward_impl(py::handle self, py::handle da_in, py::handle clip_value, bool want_dx) {
    py::object x = self.attr("x");
    if (x.is_none()) raise_runtime_error("[=] Dense.backward called before forward");
    py::object da = np_asarray_f64(da_in);
    // A flat gradient is taken as a single sample, matching how a flat input is read.
    if (ndim_of(da) == 1) da = da.attr("reshape")(1, py::len(da));
    py::object z = self.attr("z");
    // An exact match is demanded, as a gradient of shape (1, 3) would otherwise broadcast silently
    // over a whole batch on the NumPy road.
    if (shape_of(da).not_equal(shape_of(z)))
        raise_value_error("[=] Dense.backward: incoming gradient " + shape_text(da) +
                          " does not match this layer's output " + shape_text(z));
    return layer_gradients(self, x, da, z, getk(self, CIM_KEY("W")), none(), as_double(clip_value), want_dx);
}

py::int_ dense_parameter_count(py::handle self) {
    py::object W = self.attr("W");
    // Zero until W exists, although b is already there. Afterwards W of shape (4, 3) gives 12 + 3
    // = 15.
    if (W.is_none()) return py::int_(0);
    return py::int_(W.attr("size") + self.attr("b").attr("size"));
}

// ---- QATDense --------------------------------------------------------------------------

namespace {
PyObject *g_qat_type = nullptr;
}

void qat_init(py::handle self, py::args args, py::handle qcfg, py::kwargs kwargs) {
    if (!g_qat_type) g_qat_type = pkg_name("QATDense").release().ptr();
    // super is given QATDense itself and not the type of self: for a subclass, the latter would
    // find this same __init__ again and recurse without end.
    py::object parent = builtin("super")(py::handle(g_qat_type), self);
    parent.attr("__init__")(*args, **kwargs);
    // Without a config, quantization is disabled and the layer computes like a Dense.
    py::object cfg = truthy(qcfg) ? py::reinterpret_borrow<py::object>(qcfg)
                                  : pkg_name("QuantConfig")(py::arg("enabled") = false);
    self.attr("qcfg") = cfg;
    self.attr("in_obs") = pkg_name("ActObserver")(cfg.attr("a_bits"), cfg.attr("act_momentum"));
    self.attr("update_obs") = true;
    self.attr("_Wq") = none();
    self.attr("_xmask") = none();
    ensure_native(self);
}

void qat_set_qcfg(py::handle self, py::handle qcfg) {
    self.attr("qcfg") = qcfg;
    py::object obs = self.attr("in_obs");
    // The observer object is kept and reset for the new bit width instead of being replaced, so
    // other holders of it see the change.
    obs.attr("reset")(py::arg("bits") = qcfg.attr("a_bits"));
    obs.attr("momentum") = qcfg.attr("act_momentum");
}

py::object qat_forward(py::handle self, py::handle x_in, py::handle) {
    py::object x = ready_input(self, x_in);
    py::object W = self.attr("W");
    py::object cfg = self.attr("qcfg");
    py::object Wq;
    if (truthy(cfg.attr("enabled"))) {
        py::object obs = self.attr("in_obs");
        const bool frozen = observers_frozen();
        // The range is updated when the layer allows it and the observers are not frozen; frozen
        // wins over update_obs.
        const bool update = truthy(self.attr("update_obs")) && !frozen;
        py::object lo0, hi0;
        if (frozen) {
            lo0 = obs.attr("lo");
            hi0 = obs.attr("hi");
        }
        py::tuple res = obs.attr("fake_quant")(x, py::arg("update") = update);
        if (frozen) {
            // A predicting pass quantises with the range it finds, and leaves it as it was.
            if (obs.attr("lo").ptr() != lo0.ptr()) obs.attr("lo") = lo0;
            if (obs.attr("hi").ptr() != hi0.ptr()) obs.attr("hi") = hi0;
        }
        if (py::len(res) != 2) raise_value_error("fake_quant must return (values, mask)");
        // From here on x is the quantized input. It is stored as the layer's x, so backward forms
        // dW from the values that were really multiplied.
        x = res[0];
        self.attr("_xmask") = res[1];
        // Derived again at each pass, because the optimiser moves the float weights W in between.
        Wq = pkg_name("fake_quant_weight")(W, cfg.attr("w_bits"), cfg.attr("per_channel"));
    } else {
        // Clears the mask of an earlier quantized pass, which would otherwise still be applied to
        // dx.
        self.attr("_xmask") = none();
        Wq = W;
    }
    self.attr("_Wq") = Wq;
    self.attr("x") = x;
    auto [z, a] = affine_forward(self, x, Wq, self.attr("b"), self.attr("activation"));
    self.attr("z") = z;
    self.attr("a") = a;
    return a;
}

py::tuple qat_backward(py::handle self, py::handle da_in, py::handle lr, py::handle perf, py::handle clip_value,
                       py::handle momentum) {
    return qat_backward_impl(self, da_in, clip_value, true);
}

py::tuple qat_backward_impl(py::handle self, py::handle da_in, py::handle clip_value, bool want_dx) {
    py::object x = self.attr("x");
    if (x.is_none()) raise_runtime_error("[=] Dense.backward called before forward");
    py::object da = np_asarray_f64(da_in);
    // The straight-through step: dx goes through the quantized weights and is masked with _xmask,
    // while the gradient W1 is later applied to the float weights W as if no rounding had taken
    // place.
    return layer_gradients(self, x, da, getk(self, CIM_KEY("z")), getk(self, CIM_KEY("_Wq")), getk(self, CIM_KEY("_xmask")),
                           as_double(clip_value), want_dx);
}

// ---- SoftmaxOutput ---------------------------------------------------------------------

py::object softmax_forward(py::handle self, py::handle x_in) {
    py::object x = py::isinstance<py::array>(x_in) ? py::reinterpret_borrow<py::object>(x_in) : array_arg(x_in, "x");
    // Read at each call, so a softmax replaced on Activation is honoured.
    py::object fn = getk(getk(pkg(), CIM_KEY("Activation")), CIM_KEY("softmax"));
    py::object out;
    // The native kernel serves the stock function on a float64 matrix. If the package offers its
    // own optimized_softmax_2d, the call goes through fn instead.
    if (is(fn, g_softmax) && is_f64_ndarray(x) && ndim_of(x) == 2 && !kernel_road("optimized_softmax_2d")) {
        Mat X = as_mat(x);
        MutMat O = new_mat(X.rows, X.cols);
        {
            auto rel = release_if(8.0 * double(X.rows) * double(X.cols));
            dk::softmax_rows(X.view(), O.view());
        }
        out = O.arr;
    } else {
        out = fn(x);
    }
    setk(self, CIM_KEY("out"), out);
    return out;
}

// The identity: the gradient is expected with respect to the logits already, so the softmax
// derivative must not be applied a second time.
py::object softmax_backward(py::handle, py::handle grad) { return py::reinterpret_borrow<py::object>(grad); }

// ---- AdamOptimizer ---------------------------------------------------------------------

void adam_init(py::handle self, py::handle params_shapes, py::handle lr, py::handle beta1, py::handle beta2,
               py::handle eps, py::handle weight_decay, py::handle amsgrad) {
    self.attr("lr") = lr;
    self.attr("beta1") = beta1;
    self.attr("beta2") = beta2;
    self.attr("eps") = eps;
    self.attr("weight_decay") = weight_decay;
    self.attr("amsgrad") = amsgrad;
    // Counts the steps; adam_step raises it before use, so the bias correction starts at 1.
    self.attr("t") = 0;
    if (!PyDict_Check(params_shapes.ptr()))
        throw py::type_error("params_shapes must be a dict of parameter shapes, got " + short_repr(params_shapes));
    // Makes new arrays at each call, so m, v and v_max do not share buffers.
    auto zeros_like_shapes = [&] {
        py::dict d;
        for (auto item : py::reinterpret_borrow<py::dict>(params_shapes))
            d[item.first] = np().attr("zeros")(item.second);
        return d;
    };
    self.attr("m") = zeros_like_shapes();
    self.attr("v") = zeros_like_shapes();
    // Exists only with amsgrad. adam_step reads it as soon as the flag is on, so setting the flag
    // later requires adding v_max too.
    if (truthy(amsgrad)) self.attr("v_max") = zeros_like_shapes();
    ensure_native(self);
}

namespace {

// Re-create a moment buffer whose shape no longer matches the gradient.
py::object repaired(py::dict store, py::handle key, py::handle gshape, const char *name, bool warn) {
    if (store.contains(key)) {
        py::object cur = store[key];
        py::object cur_shape = np().attr("shape")(cur);
        // A matching buffer is returned as stored. One of another shape is replaced by zeros,
        // which loses its history, and a missing key gets zeros without a message.
        if (!cur_shape.not_equal(gshape)) return cur;
        if (warn)
            print_line(std::string("[⚠️] Adam: \"") + name + "\" buffer for \"" + str(key) + "\" stale shape " +
                       str(cur_shape) + " != expected " + str(gshape) + " — reinitializing to zeros");
    }
    py::object fresh = np().attr("zeros")(gshape);
    store[key] = fresh;
    return fresh;
}

}  // namespace

py::object adam_step(py::handle self, py::handle params_h, py::handle grads_h, py::handle lr_arg,
                     py::handle clip_norm) {
    py::object t = py::object(self.attr("t")) + py::int_(1);
    self.attr("t") = t;
    py::object lr_obj = lr_arg.is_none() ? py::object(self.attr("lr")) : py::reinterpret_borrow<py::object>(lr_arg);
    const double lr = as_double(lr_obj);
    const double beta1 = as_double(self.attr("beta1")), beta2 = as_double(self.attr("beta2"));
    const double eps = as_double(self.attr("eps"));
    py::object wd_obj = self.attr("weight_decay");
    const bool decay = wd_obj > py::int_(0);
    const double wd = decay ? as_double(wd_obj) : 0.0;
    const bool ams = truthy(self.attr("amsgrad"));
    const double tt = as_double(t);
    // Bias corrections for moments that start at zero. With the default betas the first step has
    // bc1 = 0.1 and bc2 = 0.001, the second bc1 = 0.19; a t of 0 would make both zero and the
    // divisions below invalid.
    const double bc1 = 1.0 - std::pow(beta1, tt), bc2 = 1.0 - std::pow(beta2, tt);
    py::object params = py::reinterpret_borrow<py::object>(params_h);
    // These are the optimiser's own dictionaries, so storing a moment in them updates the
    // instance.
    py::dict mstore = self.attr("m"), vstore = self.attr("v");
    py::dict vmstore = ams ? py::dict(self.attr("v_max")) : py::dict();

    // Every gradient and parameter is checked before any moment or parameter moves.
    py::dict checked = checked_gradients(grads_h);
    for (py::handle key : py::reinterpret_borrow<py::object>(grads_h)) {
        py::object p = params[key];
        if (!py::isinstance<py::array>(p) || py::reinterpret_borrow<py::array>(p).dtype().kind() != 'f')
            throw py::type_error("params[" + pyrepr(key) + "] must be a float array, got " + short_repr(p));
    }
    for (py::handle key : py::reinterpret_borrow<py::object>(grads_h)) {
        py::object g = checked[key];
        py::object gshape = g.attr("shape");
        repaired(mstore, key, gshape, "m", true);
        repaired(vstore, key, gshape, "v", true);
        if (ams) repaired(vmstore, key, gshape, "v_max", false);

        auto gc = darr::ensure(g);
        if (!gc) throw py::error_already_set();
        const auto [gr, gcols] = dims2(gc);
        double scale = 1.0;
        if (!clip_norm.is_none()) {
            // The norm is taken per parameter, not over the whole set. A norm of 10 with a limit
            // of 5 gives scale 0.5; a norm at or below the limit keeps 1.
            const double norm = std::sqrt(dk::sum_squares(gc.data(), gc.size()));
            if (py::float_(norm) > clip_norm) scale = as_double(clip_norm) / norm;
        }
        const dk::AdamArgs args{beta1, beta2, scale};

        auto m_old = darr::ensure(mstore[key]), v_old = darr::ensure(vstore[key]);
        std::vector<py::ssize_t> shape(gc.shape(), gc.shape() + gc.ndim());
        // New moments go into fresh arrays, leaving the old ones intact until both are stored
        // after the kernel has run.
        py::array_t<double> m_new(shape), v_new(shape);
        std::optional<py::array_t<double>> vmax;
        if (ams) {
            // v_max changes in place only when it is our own float64 buffer; else replaced.
            py::object cur = vmstore[key];
            if (writable_c_f64(cur))
                vmax = py::reinterpret_borrow<py::array_t<double>>(cur);
            else {
                // np.array makes a float64 copy, and that copy replaces the stored buffer, so the
                // maximum written by the kernel is there at the next step.
                vmax = py::array_t<double>(np().attr("array")(cur, py::arg("dtype") = np().attr("float64")));
                vmstore[key] = *vmax;
            }
        }

        // The parameter is read at the decay when there is one, else after the moments.
        py::object param;
        if (decay) param = params[key];
        const bool native_param = decay && writable_c_f64(param);
        {
            auto rel = release_if(double(gc.size()) * 8.0);
            dk::adam_moments(args, gc.data(), gc.size(), m_old.data(), v_old.data(), m_new.mutable_data(),
                             v_new.mutable_data(), vmax ? vmax->mutable_data() : nullptr);
            if (native_param) {
                auto pa = py::reinterpret_borrow<py::array>(param);
                // The decay acts on the parameter directly and does not enter the moments. With lr
                // 0.001 and weight_decay 1e-4, an entry loses 1e-7 of its value per step.
                dk::decay_in_place(static_cast<double *>(pa.mutable_data()), pa.size(), lr * wd);
            }
        }
        if (decay && !native_param) {
            py::object factor = py::float_(lr * wd);
            py::object upd = factor * param;
            PyObject *r = PyNumber_InPlaceSubtract(param.ptr(), upd.ptr());
            if (!r) throw py::error_already_set();
            param = py::reinterpret_steal<py::object>(r);
            // Written back because the in-place operator is free to return a different object.
            params[key] = param;
        }
        mstore[key] = m_new;
        vstore[key] = v_new;
        if (!decay) param = params[key];

        // Adam term over the block that the moments and the parameter share.
        py::array_t<double> src = vmax ? *vmax : v_new;
        if (writable_c_f64(param)) {
            auto pa = py::reinterpret_borrow<py::array>(param);
            const auto [pr, pc] = dims2(pa);
            auto rel = release_if(double(gc.size()) * 8.0);
            // Both sizes are passed because the gradient and the parameter may differ in shape;
            // the update covers the block they have in common.
            dk::adam_block_update(m_new.data(), src.data(), gr, gcols, static_cast<double *>(pa.mutable_data()), pr, pc,
                                  lr, bc1, bc2, eps);
        } else {
            // Parameters of another dtype or layout: the same update with NumPy's operators.
            py::object m_hat = m_new.attr("__truediv__")(bc1);
            py::object v_hat = src.attr("__truediv__")(bc2);
            // On a first step with a gradient of 0.5, m_hat is 0.5 and v_hat 0.25, so the update
            // is about lr * 0.5 / 0.5 = lr. eps keeps the division defined where v_hat is zero.
            py::object update = py::float_(lr) * m_hat / (np().attr("sqrt")(v_hat) + py::float_(eps));
            py::tuple pshape = np().attr("shape")(param);
            py::tuple mshape = m_hat.attr("shape");
            // The common block again: a 4 x 3 update on a 5 x 3 parameter changes the first four
            // rows and leaves the fifth. With fewer than two axes the whole arrays are subtracted
            // under NumPy's broadcasting.
            if (pshape.size() >= 2 && mshape.size() >= 2) {
                py::object rows = builtin("min")(mshape[0], pshape[0]), cols = builtin("min")(mshape[1], pshape[1]);
                py::tuple blk = py::make_tuple(py::slice(py::none(), rows, py::none()), py::slice(py::none(), cols, py::none()));
                py::object view = param[blk];
                PyObject *r = PyNumber_InPlaceSubtract(view.ptr(), py::object(update[blk]).ptr());
                if (!r) throw py::error_already_set();
                param[blk] = py::reinterpret_steal<py::object>(r);
            } else {
                PyObject *r = PyNumber_InPlaceSubtract(param.ptr(), update.ptr());
                if (!r) throw py::error_already_set();
                params[key] = py::reinterpret_steal<py::object>(r);
            }
        }
    }
    return params;
}

// ---- through-the-object calls ------------------------------------------------------------

py::object call_forward(py::handle layer, py::handle x, py::handle perf_score) {
    // A layer with a stock method is served in C++ without a Python call; anything else, such as a
    // subclass override, is called through its handle with the same arguments.
    if (m_forward.stock(layer)) return dense_forward(layer, x, perf_score);
    if (m_qat_forward.stock(layer)) return qat_forward(layer, x, perf_score);
    return m_forward.get(layer)(x, perf_score);
}

py::object call_backward(py::handle layer, py::handle grad, py::handle lr, py::handle momentum, bool want_dx) {
    // The direct road fixes the clip at 1.0, the default of clip_value in both Python signatures,
    // so the two roads agree. want_dx is a hint that an override does not receive, so it may
    // compute dx regardless.
    if (m_backward.stock(layer)) return dense_backward_impl(layer, grad, py::float_(1.0), want_dx);
    if (m_qat_backward.stock(layer)) return qat_backward_impl(layer, grad, py::float_(1.0), want_dx);
    return m_backward.get(layer)(grad, lr, py::arg("momentum") = momentum);
}

py::object call_step(py::handle opt, py::handle params, py::handle grads, py::handle lr, py::handle clip_norm) {
    if (m_step.stock(opt)) return adam_step(opt, params, grads, lr, clip_norm);
    // Passed by keyword, so a replacement optimiser has to name these parameters lr and clip_norm.
    return m_step.get(opt)(params, grads, py::arg("lr") = lr, py::arg("clip_norm") = clip_norm);
}

}  // namespace cim::dense
