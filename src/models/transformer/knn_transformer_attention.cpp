// The gated attention block of the KNN-memory Transformer and the gate's gradient split.
// Local attention, retrieval and memory attention are reached through the object (a
// subclass, a replaced attribute or a stand-in memory is honoured); the searches of a
// native memory run without the GIL, in parallel, and the mixing runs in the kernels.
#include <cstring>
#include <string>

#include "core/checks.hpp"
#include "models/transformer/knn_transformer.hpp"
#include "models/transformer/knn_transformer_kernels.hpp"
#include "models/memory/per_head_memory.hpp"
#include "models/memory/per_head_memory_object.hpp"

namespace cim::knn {
using namespace pybind11::literals;

namespace {

// Blends ordinary attention with attention over stored neighbours, using one gate per head, and
// later splits the gradient between the two. The forward pass projects the heads, runs local
// attention, fetches neighbours, attends over them, mixes and projects out. It leaves its
// intermediates in the model's forward cache, where the gradient split and the backward passes
// find them, so a forward pass must come first. Two process-wide pointers, set at binding time,
// decide whether a memory is searched directly or through its Python method.
bool same_shape(const py::array &a, const py::array &b) {
    if (a.ndim() != b.ndim()) return false;
    for (py::ssize_t i = 0; i < a.ndim(); ++i)
        if (a.shape(i) != b.shape(i)) return false;
    return true;
}

// The memory class and its own `retrieve`, noted when the class is bound (kept for the
// process).
PyObject *g_memory_class = nullptr;
PyObject *g_memory_retrieve = nullptr;

// A native PerHeadMemory whose `retrieve` nobody replaced (on the class or the instance):
// searched from the query buffer directly. Anything else is asked through its `retrieve`.
bool native_memory(py::handle memory) {
    // The type must match exactly, so a Python subclass of the memory goes through its own
    // retrieve. Before a class is noted this is false for everything.
    if (!g_memory_class || Py_TYPE(memory.ptr()) != reinterpret_cast<PyTypeObject *>(g_memory_class)) return false;
    PyObject *cls_dict = reinterpret_cast<PyTypeObject *>(g_memory_class)->tp_dict;
    // Compares identity with the entry noted at binding; a method patched onto the class is a
    // different object and turns the direct search off.
    if (PyDict_GetItemString(cls_dict, "retrieve") != g_memory_retrieve) return false;
    PyObject **dict = _PyObject_GetDictPtr(memory.ptr());
    // An entry in the instance dictionary counts as a replacement whatever its value.
    return !(dict && *dict && PyDict_GetItemString(*dict, "retrieve"));
}

}  // namespace

// release() keeps the reference without an owner, so the raw pointers stay valid and their
// addresses cannot be reused by another object.
void note_memory_class(py::handle cls) {
    g_memory_class = py::reinterpret_borrow<py::object>(cls).release().ptr();
    // Read from the class dictionary and not by attribute access, which may unwrap the method and
    // yield a different object. native_memory compares against the raw dictionary entry.
    g_memory_retrieve = py::reinterpret_borrow<py::object>(cls.attr("__dict__")["retrieve"]).release().ptr();
}

bool reads_enabled(py::handle self) {
    PyObject *v = PyObject_GetAttrString(self.ptr(), "memory_read_enabled");
    if (!v) {
        // Only a missing attribute means the default; an error raised by a property, for example,
        // is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return true;  // never set: reads are on
    }
    py::object flag = py::reinterpret_steal<py::object>(v);
    // Any Python truth value works, and a negative result means that evaluating it raised.
    int r = PyObject_IsTrue(flag.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::tuple multi_head_attention(py::handle self, py::object x, py::object mask, py::object alpha,
                               py::object W_q_mix, py::object W_k_mix, py::object W_v_mix) {
    // Held for the whole pass because the cache is filled entry by entry. The backward passes take
    // the same lock, so they cannot read a half-written set.
    ModelLock lock(transformer::model_mutex(self));
    py::array xa = as_array(x, "x");
    if (xa.ndim() != 3) raise_unpack_error(3, static_cast<long>(xa.ndim()));
    const long B = xa.shape(0), S = xa.shape(1);
    // Only W_q_mix is tested, so the three matrices go together: without it all three are rebuilt
    // from alpha, and with it the other two are used as given.
    if (W_q_mix.is_none()) {
        if (alpha.is_none()) throw py::type_error("unsupported operand type(s) for -: 'float' and 'NoneType'");
        py::tuple mixes = transformer::mix_projections(self, as_double(alpha));
        W_q_mix = mixes[0];
        W_k_mix = mixes[1];
        W_v_mix = mixes[2];
    }
    // The projected arrays are laid out as batch, head, position, head width, the order the raw
    // loops below rely on.
    darr Q = transformer::project_heads(x, W_q_mix);
    darr K = transformer::project_heads(x, W_k_mix);
    darr V = transformer::project_heads(x, W_v_mix);
    const long H = Q.shape(1), E = Q.shape(3);
    py::object cache = transformer::cache_of(self);
    cache["Q"] = Q;
    cache["K"] = K;
    cache["V"] = V;
    cache["x_attn_input"] = x;

    auto [local_obj, local_weights] = unpack2(method_of(self, "attention")(Q, K, V, mask));
    cache["local_out"] = local_obj;
    cache["attn_weights"] = local_weights;

    // Retrieval: one search per batch row, head and position (padding included).
    py::object K_mem, V_mem, mem_mask;
    // The flag is tested before self.memory is touched, so a model with reads switched off needs
    // no memory attribute at this point.
    if (reads_enabled(self)) {
        py::object memory = self.attr("memory");
        if (native_memory(memory)) {
            // one index per head, of the heads' width: another layout is another model's memory
            const auto mh = size_attr(memory, "n_heads"), md = size_attr(memory, "head_dim");
            // The direct search receives only a raw pointer and the sizes, so a mismatch has to be
            // refused before the call.
            if (mh != H || md != E)
                throw py::value_error("memory of " + std::to_string(mh) + " heads of width " + std::to_string(md) +
                                      " does not match the model's queries of shape " + pystr(shape_tuple(Q)) +
                                      " (" + std::to_string(H) + " heads of width " + std::to_string(E) + ")");
            std::tie(K_mem, V_mem, mem_mask) = per_head_retrieve(memory, Q.data(), B, H, S, E);
        } else {
            // A replaced memory may return any iterable of three items. The mask and the attended
            // output are checked further down, before raw pointers are used.
            py::tuple t = py::tuple(method_of(memory, "retrieve")(Q));
            if (t.size() != 3) raise_unpack_error(3, static_cast<long>(t.size()));
            K_mem = t[0];
            V_mem = t[1];
            mem_mask = t[2];
        }
    } else {
        // With reads off, zero arrays stand for no neighbours, so the later steps and the backward
        // pass find the usual cache entries. With B=2, H=2, S=5, memory_k=8 and E=4 the keys are
        // (2, 2, 5, 8, 4) and the mask is (2, 2, 5, 8).
        py::object n = self.attr("memory_k");
        py::object f32 = numpy().attr("float32");
        py::object zeros = numpy().attr("zeros");
        K_mem = zeros(py::make_tuple(B, H, S, n, E), "dtype"_a = f32);
        V_mem = zeros(py::make_tuple(B, H, S, n, E), "dtype"_a = f32);
        mem_mask = zeros(py::make_tuple(B, H, S, n), "dtype"_a = f32);
    }
    auto [mem_weights, mem_out_obj] = unpack2(method_of(self, "memory_attention")(Q, K_mem, V_mem, mem_mask));
    cache["K_mem"] = K_mem;
    cache["V_mem"] = V_mem;
    cache["mem_mask"] = mem_mask;
    cache["mem_out"] = mem_out_obj;
    cache["mem_weights"] = mem_weights;

    // Gate: the head's weight on its local output where the position found enough
    // neighbours, 1 (local output alone) where it did not.
    py::object gate = method_of(self, "_sigmoid")(self.attr("mem_gate")).attr("reshape")(1, self.attr("n_heads"), 1, 1);
    darr g = as_f64(gate, "gate");
    darr local = as_f64(local_obj, "local attention output"), mem_out = as_f64(mem_out_obj, "memory attention output");
    // The kernel walks this mask as flat float32, so it is made contiguous first.
    farr mask32 = numpy().attr("ascontiguousarray")(as_array(mem_mask, "mem_mask"), "dtype"_a = "float32");
    // gated_mix gets bare pointers and cannot detect a short array; these shape tests are what
    // keep its reads in bounds.
    if (!shape_is(local, {B, H, S, E}) || !same_shape(local, mem_out) || mask32.ndim() != 4 ||
        mask32.shape(0) != B || mask32.shape(1) != H || mask32.shape(2) != S)
        throw py::value_error("operands could not be broadcast together: local output " +
                              pystr(shape_tuple(local)) + ", memory output " + pystr(shape_tuple(mem_out)) +
                              ", neighbour mask " + pystr(shape_tuple(mask32)));
    // The gate was reshaped with the n_heads attribute, while H comes from the projected queries,
    // so the two can disagree.
    if (g.shape(1) != H)
        throw py::value_error("operands could not be broadcast together: gate of " + std::to_string(g.shape(1)) +
                              " heads against " + std::to_string(H) + " attention heads");
    // The slot count is taken from the mask and not from memory_k, since a replaced memory may
    // return a different number.
    const long N = mask32.shape(3);
    const double min_nb = as_double(self.attr("memory_min_neighbors"));
    // The trailing axis of length 1 lets the flag broadcast over the head width, and the gradient
    // split expects exactly this shape.
    farr has_memory = farr(std::vector<py::ssize_t>{B, H, S, 1});
    darr mixed = darr(std::vector<py::ssize_t>{B, H, S, E});
    {
        const double *pl = local.data(), *pm = mem_out.data(), *pg = g.data();
        const float *pk = mask32.data();
        float *ph = has_memory.mutable_data();
        double *po = mixed.mutable_data();
        // Pointers and Python attributes are fetched above this line, since Python objects must
        // not be touched while the GIL may be released. The block ends before the cache is written
        // again.
        MaybeRelease nogil;
        gated_mix(pl, pm, pk, pg, B, H, S, N, E, min_nb, ph, po);
    }
    cache["gate"] = gate;
    cache["has_memory"] = has_memory;
    cache["attn_output"] = mixed;
    // Heads are joined before W_o because its first axis is H * E, for example 2 heads of width 4
    // giving 8.
    darr concat = transformer::merge_heads(mixed);
    cache["attn_concat"] = concat;
    darr output = transformer::matmul_last(concat, self.attr("W_o"), "W_o");
    cache["attn_out"] = output;
    // Only the local weights are returned; the memory weights are available from the cache.
    return py::make_tuple(std::move(output), local_weights);
}

// Takes no lock itself; both backward passes already hold the model lock when they call it.
py::tuple gate_and_local_mem_grads(py::handle self, py::object d_combined) {
    py::object cache = transformer::cache_of(self);
    py::object gate = cache["gate"];
    py::object hm = cache["has_memory"];
    py::object local = cache["local_out"];
    py::object mem = cache["mem_out"];
    darr dc = as_f64(d_combined, "d_combined"), g = as_f64(gate, "gate"), h = as_f64(hm, "has_memory"),
         lo = as_f64(local, "local_out"), mo = as_f64(mem, "mem_out");
    // The kernel needs these exact shapes. An array that would merely broadcast, such as a gate of
    // one head against several, takes the slower branch.
    const bool canonical = dc.ndim() == 4 && same_shape(dc, lo) && same_shape(dc, mo) &&
                           shape_is(h, {dc.shape(0), dc.shape(1), dc.shape(2), 1}) &&
                           shape_is(g, {1, dc.shape(1), 1, 1});
    if (!canonical) {
        // Shapes that only broadcast: the same formulas with the array library's arithmetic.
        py::object np = numpy();
        py::object one = py::float_(1.0);
        // Share of the local output: with gate 0.9 it is 0.9 where neighbours were found (hm = 1)
        // and 1 where they were not (hm = 0).
        py::object used = py_binop(py_binop(hm, gate, '*'), py_binop(one, hm, '-'), '+');
        py::object d_local = py_binop(d_combined, used, '*');
        // The memory path gets the remainder, 0.1 or 0 in the same example, so the two shares add
        // up to one.
        py::object d_mem = py_binop(d_combined, py_binop(hm, py_binop(one, gate, '-'), '*'), '*');
        // Summing over batch, position and width leaves one value per head. Positions without
        // enough neighbours contribute nothing, as their output does not depend on the gate.
        py::object pre = np.attr("sum")(py_binop(py_binop(d_combined, py_binop(local, mem, '-'), '*'), hm, '*'),
                                        "axis"_a = py::make_tuple(0, 2, 3));
        py::object flat = np.attr("asarray")(gate).attr("reshape")(-1);
        // Multiplying by gate * (1 - gate), the sigmoid's derivative, turns this into the gradient
        // of the logit stored in mem_gate. With gate 0.9 a sum of 2.0 becomes 2.0 * 0.9 * 0.1 =
        // 0.18.
        py::object d_gate = py_binop(py_binop(pre, flat, '*'), py_binop(one, flat, '-'), '*');
        return py::make_tuple(d_local, d_mem, d_gate);
    }
    const long B = dc.shape(0), H = dc.shape(1), S = dc.shape(2), E = dc.shape(3);
    darr d_local = darr(std::vector<py::ssize_t>{B, H, S, E});
    darr d_mem = darr(std::vector<py::ssize_t>{B, H, S, E});
    // One entry per head, matching the logits that the backward passes update under the name
    // mem_gate.
    darr d_gate = darr(std::vector<py::ssize_t>{H});
    {
        const double *pd = dc.data(), *pg = g.data(), *ph = h.data(), *pl = lo.data(), *pm = mo.data();
        double *a = d_local.mutable_data(), *b = d_mem.mutable_data(), *c = d_gate.mutable_data();
        MaybeRelease nogil;
        gate_split(pd, pg, ph, pl, pm, B, H, S, E, a, b, c);
    }
    return py::make_tuple(std::move(d_local), std::move(d_mem), std::move(d_gate));
}

}  // namespace cim::knn
