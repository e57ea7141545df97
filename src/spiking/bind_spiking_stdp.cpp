// Spike-timing memory over nearest-neighbour indices and the STDP learner. The memory's
// slots are the package's HNSW objects (searched natively when they are plain HNSW, through
// their own methods otherwise); the learner reaches its memory through `memory_spike` as an
// object, so any stand-in with retrieve/write takes part.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/registry.hpp"
#include "core/signature.hpp"
#include "models/memory/hnsw_object.hpp"
#include "spiking/snn_kernels.hpp"
#include "spiking/snn_objects.hpp"

namespace cim::snn {
namespace {

using py::detail::value_and_holder;

// Both types are empty tags for the bindings. All state lives in instance attributes, where Python
// code and subclasses can read and replace it.
struct MemoryObj {};
struct STDPObj {};

py::handle self_of(value_and_holder &v_h) { return py::handle(reinterpret_cast<PyObject *>(v_h.inst)); }

// ---- PerSpikeTimingMemory -------------------------------------------------------------------

void mem_init(value_and_holder &v_h, py::object a_plus, py::object a_minus, py::object tau_pre, py::object tau_post,
              py::object w_min, py::object w_max, py::object dt, py::object K, py::object capacity, py::object k,
              py::object metric, py::object evict_fraction) {
    // No index is built here, because the batch size and output width are unknown until the first
    // retrieve or write.
    py::handle self = self_of(v_h);
    v_h.value_ptr() = new MemoryObj();
    py::setattr(self, "memory_k", k);
    py::setattr(self, "mem_capacity", capacity);
    // The product is truncated to an integer: capacity 8000 with fraction 0.1 gives 800.
    py::object batch = py::int_(py::reinterpret_steal<py::object>(PyNumber_Multiply(capacity.ptr(), evict_fraction.ptr())));
    // At least one entry must go. Capacity 5 with fraction 0.1 truncates to 0, and an eviction of
    // nothing would leave the slot full, after which mem_write would skip it for good.
    py::setattr(self, "evict_batch", py::int_(std::max<std::int64_t>(1, as_index(batch))));
    py::setattr(self, "metric", metric);
}

// A missing, None or empty index list all count as not sized, so a first call with an empty batch
// does not fix the memory at zero slots.
bool sized(py::handle self) {
    if (!py::hasattr(self, "indices")) return false;
    py::object idx = self.attr("indices");
    return !idx.is_none() && py::len(idx) > 0;
}

// Slots for B x out_features rows, each an empty index of that dimension.
void size_memory(py::handle self, std::int64_t B, std::int64_t out) {
    // The product is both the number of slots and the dim handed to each index. Rows pick slots by
    // row number, so sizing with B = 2 and out = 3 makes 6 slots, and a later batch of up to 6
    // rows finds one for each.
    const std::int64_t dim = B * out;
    py::object cls = hnsw_class();
    py::object metric = self.attr("metric");
    py::list indices, values, counts;
    for (std::int64_t i = 0; i < dim; ++i) {
        indices.append(cls(py::arg("dim") = dim, py::arg("M") = 24, py::arg("ef_construction") = 264,
                           py::arg("metric") = metric));
        // Each slot has its own list, kept parallel to its index: position i holds the pre trace
        // whose post trace is the key with id i.
        values.append(py::list());
        counts.append(py::int_(0));
    }
    // Kept so that mem_evict can build a replacement index with the same argument.
    py::setattr(self, "dim", py::int_(dim));
    py::setattr(self, "indices", indices);
    py::setattr(self, "_values", values);
    py::setattr(self, "_count", counts);
}

// For each batch row b, asks slot b for the k keys nearest to row b of W. Returns the stored pre
// traces, the stored post traces and a mask, shaped (B, k, in), (B, k, out) and (B, k, out).
py::tuple mem_retrieve(py::object self, py::object W, py::object pre_spikes, py::object post_spikes) {
    darr pre = f64(pre_spikes), post = f64(post_spikes);
    const auto [T, B, in] = dims3(pre);
    if (post.ndim() < 1) throw py::index_error("tuple index out of range");
    const std::int64_t out = post.shape(post.ndim() - 1);
    const std::int64_t k = as_index(self.attr("memory_k"));
    if (!sized(self)) size_memory(self, B, out);
    // Starting from zeros matters: rows with fewer than k neighbours, or none, are left as they
    // are, and the zero mask marks them as unused.
    darr tpre = zeros_array({B, k, in}), tpost = zeros_array({B, k, out}), mask = zeros_array({B, k, out});
    py::object indices = self.attr("indices"), values = self.attr("_values"), counts = self.attr("_count");
    const std::int64_t slots = static_cast<std::int64_t>(py::len(indices));
    darr w = f64(W);
    const std::int64_t w_rows = w.ndim() >= 1 ? w.shape(0) : 0;
    // The search breadth never falls below k: k = 8 searches with 50, k = 100 with 100.
    const std::int64_t ef = std::max<std::int64_t>(k, 50);
    std::vector<std::pair<int32_t, double>> res;
    for (std::int64_t b = 0; b < B; ++b) {
        // A row without a slot, or without a row of W to ask with, has no entries.
        if (b >= slots || b >= w_rows) continue;
        if (as_index(counts[py::int_(b)]) == 0) continue;
        py::object index = indices[py::int_(b)];
        py::object query = w[py::int_(b)];
        py::object vals = values[py::int_(b)];
        const std::int64_t n_vals = static_cast<std::int64_t>(py::len(vals));
        auto put_key = [&](std::int64_t j, const float *key, std::int64_t width) {
            // A slot may hold keys from a time when the output width was different, so the length
            // is tested before writing into a row of out values.
            if (width != out) {
                throw py::value_error("could not broadcast a stored key of length " + std::to_string(width) +
                                      " into a row of " + std::to_string(out));
            }
            double *dst = tpost.mutable_data() + (b * k + j) * out;
            for (std::int64_t f = 0; f < out; ++f) dst[f] = key[f];
        };
        auto put_value = [&](std::int64_t j, std::int64_t id) {
            double *m = mask.mutable_data() + (b * k + j) * out;
            // The mask is set before the value is looked up, so a key without a stored value still
            // counts as a neighbour, with a pre trace of zeros.
            std::fill(m, m + out, 1.0);
            if (id >= n_vals) return;
            darr v = f64(vals[py::int_(id)]);
            if (v.size() != in) {
                throw py::value_error("could not broadcast a stored value of length " + std::to_string(v.size()) +
                                      " into a row of " + std::to_string(in));
            }
            std::copy(v.data(), v.data() + in, tpre.mutable_data() + (b * k + j) * in);
        };
        // Only a plain HNSW is searched directly; anything else goes through its own search
        // method, so overridden behaviour is respected.
        if (HNSWObject *native = exact_hnsw(index)) {
            auto q = as_f32_row(query);
            {
                // The shared lock covers both the search and the copying of keys, because the
                // vectors found must not move or change before they are copied.
                SharedGuard g(native->idx.mu);
                hnsw::Index &idx = native->idx;
                // An entry point of -1 means the graph has no node to start from, so the row keeps
                // its zeros.
                if (idx.entry_point == -1) continue;
                idx.ensure_consistent();
                idx.require_metric();
                if (q.size() != idx.width()) throw py::value_error(shape_mismatch(q.size(), idx.width()));
                {
                    MaybeRelease nogil;
                    idx.search(q.data(), k, ef, res);
                }
                // There may be fewer results than k. With 3 stored keys and k = 8, rows 0 to 2 are
                // filled and 3 to 7 stay zero with a zero mask.
                for (std::size_t j = 0; j < res.size() && static_cast<std::int64_t>(j) < k; ++j)
                    put_key(static_cast<std::int64_t>(j), idx.vector(res[j].first), idx.width());
            }
            // Done after the lock's block has ended, since converting stored values can run Python
            // code that might reach the same index.
            for (std::size_t j = 0; j < res.size() && static_cast<std::int64_t>(j) < k; ++j)
                put_value(static_cast<std::int64_t>(j), res[j].first);
        } else {
            py::list found = index.attr("search")(query, py::arg("k") = k, py::arg("ef") = ef);
            py::object vectors = index.attr("vectors");
            std::int64_t j = 0;
            for (py::handle pair : found) {
                if (j >= k) break;
                // Each result is a pair whose first item is the id; the same id selects the key in
                // vectors and the pre trace in the value list.
                const std::int64_t id = as_index(unpack(pair, 2)[0]);
                auto key = as_f32_row(vectors[py::int_(id)]);
                put_key(j, key.data(), key.size());
                put_value(j, id);
                ++j;
            }
        }
    }
    return py::make_tuple(tpre, tpost, mask);
}

// One key into a slot index: natively for a plain HNSW (the level drawn through the object, as
// its own insert does), through the object's insert for anything else.
void slot_insert(py::handle index, const double *row, std::int64_t width) {
    HNSWObject *native = exact_hnsw(index);
    if (!native) {
        // The row is copied into a new array, so the index object never receives a view of the
        // caller's buffer.
        darr key = empty_array({width});
        std::copy(row, row + width, key.mutable_data());
        index.attr("insert")(key);
        return;
    }
    // Keys are narrowed to float here, so what retrieve widens back to double can differ slightly
    // from the trace that was written.
    std::vector<float> v(row, row + width);
    {
        // A first check under the shared lock refuses a key of the wrong width before a level is
        // drawn. The lock is then dropped, because drawing goes through the Python object.
        SharedGuard g(native->idx.mu);
        hnsw::Index &idx = native->idx;
        if (idx.size() > 0) {
            idx.ensure_consistent();
            if (idx.entry_point != -1) idx.require_metric();
            if (width != idx.width()) throw py::value_error(shape_mismatch(width, idx.width()));
        }
    }
    const std::int64_t level = draw_level(index);
    UniqueGuard g(native->idx.mu);
    hnsw::Index &idx = native->idx;
    // Checked again because another thread may have inserted between the two locks.
    if (idx.size() > 0 && width != idx.width()) throw py::value_error(shape_mismatch(width, idx.width()));
    // The first key fixes the index's width, whatever dim it was built with: a slot created with
    // dim 6 takes keys of length 3 once the first such key arrives.
    if (idx.size() == 0) idx.set_width(width);
    MaybeRelease nogil;
    idx.insert(v.data(), level);
}

// Makes room by dropping the oldest entries of slot b and inserting the rest into a new index. Ids
// follow insertion order, so cutting keys and values at the same offset keeps them paired: after
// dropping 1 entry, old id 1 becomes id 0 in both.
void mem_evict(py::object self, py::object b_obj) {
    const std::int64_t b = as_index(b_obj);
    const std::int64_t drop = as_index(self.attr("evict_batch"));
    py::object indices = self.attr("indices"), values = self.attr("_values"), counts = self.attr("_count");
    py::object old = indices[py::int_(b)];
    // A slice that starts past the end is empty, so a batch as large as the slot clears it.
    py::object kept_keys = old.attr("vectors")[py::slice(drop, PY_SSIZE_T_MAX, 1)];
    PyObject *kv = PySequence_GetSlice(values[py::int_(b)].ptr(), static_cast<py::ssize_t>(drop), PY_SSIZE_T_MAX);
    if (!kv) throw py::error_already_set();
    py::object kept_values = py::reinterpret_steal<py::object>(kv);
    // M and ef_construction come from the index being replaced, while dim and metric come from the
    // memory, so a metric assigned to the memory later takes effect here.
    py::object fresh = hnsw_class()(py::arg("dim") = self.attr("dim"), py::arg("M") = old.attr("M"),
                                    py::arg("ef_construction") = old.attr("ef_construction"),
                                    py::arg("metric") = self.attr("metric"));
    for (py::handle key : kept_keys) {
        darr k = f64(key);
        slot_insert(fresh, k.data(), k.size());
    }
    // The slot is switched over only after every kept key has been inserted; a failure before this
    // point leaves the old index, values and count in place.
    indices[py::int_(b)] = fresh;
    values[py::int_(b)] = kept_values;
    counts[py::int_(b)] = py::int_(py::len(kept_values));
}

// Stores one entry per batch row: the post trace is the key that lookups compare, and the pre
// trace is the value returned with it.
void mem_write(py::object self, py::object trace_pre, py::object trace_post) {
    darr pre = f64(trace_pre), post = f64(trace_post);
    if (pre.ndim() != 2) raise_unpack_error(2, static_cast<long>(pre.ndim()));
    if (post.ndim() != 2) raise_unpack_error(2, static_cast<long>(post.ndim()));
    // A memory that no lookup has sized yet is sized as the first lookup would size it.
    if (!sized(self)) size_memory(self, post.shape(0), post.shape(1));
    const std::int64_t B = pre.shape(0), in = pre.shape(1), out = post.shape(1);
    py::object indices = self.attr("indices"), values = self.attr("_values"), counts = self.attr("_count");
    py::object capacity = self.attr("mem_capacity");
    const std::int64_t slots = static_cast<std::int64_t>(py::len(indices));
    for (std::int64_t b = 0; b < B; ++b) {
        // A row without a slot stores nothing.
        if (b >= slots || b >= post.shape(0)) continue;
        // A slot already at capacity takes nothing, so a capacity of 0 stores no entries at all.
        if (!py_greater(capacity, counts[py::int_(b)])) continue;
        // The key goes in first. If the insert throws, neither the count nor the value list has
        // moved, and ids still match list positions.
        slot_insert(indices[py::int_(b)], post.data() + b * out, out);
        counts[py::int_(b)] = py::int_(as_index(counts[py::int_(b)]) + 1);
        // Each value is its own copy, so the caller may reuse the trace arrays after the write.
        darr v = empty_array({in});
        std::copy(pre.data() + b * in, pre.data() + (b + 1) * in, v.mutable_data());
        values[py::int_(b)].attr("append")(v);
        // Eviction runs as soon as a write fills the slot, so the next write has room: at capacity
        // 8000 with a batch of 800, the slot goes back to 7200. The call goes through the object,
        // so a subclass can supply its own policy.
        if (!py_greater(capacity, counts[py::int_(b)])) self.attr("_evict_and_rebuild")(b);
    }
}

// ---- STDPLearner ---------------------------------------------------------------------------

void stdp_init(value_and_holder &v_h, py::object in_features, py::object out_features, py::object a_plus,
               py::object a_minus, py::object tau_pre, py::object tau_post, py::object w_min, py::object w_max,
               py::object dt) {
    py::handle self = self_of(v_h);
    v_h.value_ptr() = new STDPObj();
    const double d = as_double(dt);
    py::setattr(self, "a_plus", a_plus);
    py::setattr(self, "a_minus", a_minus);
    // The time constants become per-step factors here and are not kept: dt = 1 with tau = 20 gives
    // exp(-0.05), about 0.951. To change the decay later, assign decay_pre or decay_post.
    py::setattr(self, "decay_pre", py::float_(std::exp(-d / as_double(tau_pre))));
    py::setattr(self, "decay_post", py::float_(std::exp(-d / as_double(tau_post))));
    py::setattr(self, "w_min", w_min);
    py::setattr(self, "w_max", w_max);
    // No memory and no writes until a caller attaches them: the plain trace rule runs.
    py::setattr(self, "memory_spike", py::none());
    py::setattr(self, "memory_write_enabled", py::bool_(false));
}

// Retrieved neighbours in the form the kernel takes: pre and post hold k rows per batch row, and
// filled has one flag for each, at position b * k + j.
struct MemRows {
    darr pre, post;
    std::vector<unsigned char> filled;
    std::int64_t k = 0;
};
MemRows mem_rows(py::handle trace_pre_mem, py::handle trace_post_mem, py::handle mem_mask, std::int64_t B,
                 std::int64_t in, std::int64_t out) {
    MemRows r;
    r.pre = f64(trace_pre_mem);
    r.post = f64(trace_post_mem);
    darr mask = f64(mem_mask);
    const auto dp = dims3(r.pre), dq = dims3(r.post), dm = dims3(mask);
    r.k = dp[1];
    // All three arrays must agree on B and k because the kernel walks raw pointers. The mask's
    // last axis is free, since it is reduced to one flag per neighbour below.
    if (dp[0] != B || dp[2] != in || dq[0] != B || dq[1] != r.k || dq[2] != out || dm[0] != B || dm[1] != r.k) {
        throw py::value_error("memory rows of shapes " + pystr(r.pre.attr("shape")) + ", " +
                              pystr(r.post.attr("shape")) + ", " + pystr(mask.attr("shape")) +
                              " do not fit traces (" + std::to_string(B) + ", " + std::to_string(in) + ") and (" +
                              std::to_string(B) + ", " + std::to_string(out) + ")");
    }
    r.filled.assign(static_cast<std::size_t>(B * r.k), 0);
    const std::int64_t mw = dm[2];
    for (std::int64_t i = 0; i < B * r.k; ++i) {
        const double *m = mask.data() + i * mw;
        // One positive entry is enough to mark the neighbour as filled. Zero, negative and NaN
        // entries do not count, and a mask with an empty last axis fills nothing.
        for (std::int64_t f = 0; f < mw; ++f)
            if (m[f] > 0.0) {
                r.filled[i] = 1;
                break;
            }
    }
    return r;
}

// Gates the traces of a single time step, with the same kernel that stdp_apply runs directly when
// this method is not replaced. The post memory comes before the pre memory in the arguments, the
// reverse of mem_rows and of retrieve's result.
py::tuple stdp_memory_init(py::object self, py::object ind, py::object pre_spikes, py::object post_spikes,
                           py::object tr_pre, py::object tr_post, py::object trace_post_mem, py::object trace_pre_mem,
                           py::object mem_mask) {
    darr pre = f64(pre_spikes), post = f64(post_spikes), tp = f64(tr_pre), tq = f64(tr_post);
    const auto [T, B, in] = dims3(pre);
    const auto dq = dims3(post);
    const std::int64_t out = dq[2];
    std::int64_t t = as_index(ind);
    // Negative steps count from the end, as in Python: with T = 5, -1 means step 4.
    if (t < 0) t += T;
    if (t < 0 || t >= T || t >= dq[0]) {
        throw py::index_error("index " + pystr(ind) + " is out of bounds for axis 0 with size " + std::to_string(T));
    }
    // Traces are checked by element count alone, so a flat array of B * in values is accepted too.
    if (tp.size() != B * in || tq.size() != B * out || dq[1] != B) {
        throw py::value_error("traces of shapes " + pystr(tp.attr("shape")) + " and " + pystr(tq.attr("shape")) +
                              " do not fit the spike trains");
    }
    MemRows r = mem_rows(trace_pre_mem, trace_post_mem, mem_mask, B, in, out);
    // Results go to new arrays; the traces passed in are not changed.
    darr a = empty_array({B, in}), c = empty_array({B, out});
    // Step t starts t * B * in values into the spike train: for t = 2, B = 4 and in = 3, at value
    // 24.
    memory_gated_trace(tp.data(), r.pre.data(), r.filled.data(), pre.data() + t * B * in, B, r.k, in,
                       as_double(self.attr("decay_pre")), a.mutable_data());
    memory_gated_trace(tq.data(), r.post.data(), r.filled.data(), post.data() + t * B * out, B, r.k, out,
                       as_double(self.attr("decay_post")), c.mutable_data());
    return py::make_tuple(a, c);
}

// memory_init is the learner's own (not replaced by a subclass or on the instance).
bool own_memory_init(py::handle self, py::handle cls) {
    // The type must match exactly. An instance of a subclass takes the Python call even if it does
    // not override the method, which costs time but cannot miss an override.
    if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject *>(cls.ptr())) {
        py::object d = py::reinterpret_borrow<py::object>(self).attr("__dict__");
        // A function assigned on the instance sits in its __dict__ and also forces the Python
        // call.
        return !d.contains("memory_init");
    }
    return false;
}

// Set by bind_stdp, which also takes the reference that keeps the class alive, and read by
// stdp_apply to recognise plain learners.
py::handle g_stdp_cls;

// Builds decaying traces from the spike trains, optionally gates them with retrieved memory, turns
// them into one weight change, and applies it to W in place with clipping. An attached memory can
// then store the last traces.
py::object stdp_apply(py::object self, py::object W, py::object pre_spikes, py::object post_spikes) {
    darr pre = f64(pre_spikes), post = f64(post_spikes);
    const auto [T, B, in] = dims3(pre);
    const auto dq = dims3(post);
    const std::int64_t out = dq[2];
    if (dq[0] != T || dq[1] != B) {
        throw py::value_error("post_spikes of shape " + pystr(post.attr("shape")) + " does not match pre_spikes " +
                              pystr(pre.attr("shape")));
    }
    darr w = f64(W);
    if (w.ndim() != 2 || w.shape(0) != in || w.shape(1) != out) {
        throw py::value_error("W of shape " + pystr(w.attr("shape")) + " does not match (" + std::to_string(in) +
                              ", " + std::to_string(out) + ")");
    }
    // Read into plain doubles up front, so the kernels can run without touching Python objects.
    const double dp = as_double(self.attr("decay_pre")), dqv = as_double(self.attr("decay_post"));
    const double ap = as_double(self.attr("a_plus")), am = as_double(self.attr("a_minus"));
    // Time and batch are flattened into T * B rows for the update, because each row contributes to
    // the sum on its own once the traces exist.
    const std::int64_t rows = T * B;
    std::vector<double> trp(static_cast<std::size_t>(rows * in)), trq(static_cast<std::size_t>(rows * out));
    // Each of the B * in units is carried forward through the T steps separately, so traces do not
    // mix between batch rows.
    running_traces(pre.data(), T, B * in, dp, trp.data());
    running_traces(post.data(), T, B * out, dqv, trq.data());
    py::object memory = self.attr("memory_spike");
    darr dW = empty_array({in, out});
    if (memory.is_none()) {
        MaybeNoGil nogil(rows * in * out);
        stdp_update(trp.data(), post.data(), pre.data(), trq.data(), rows, in, out, ap, am, dW.mutable_data());
    } else {
        // Gated traces go into separate buffers; trp and trq stay as computed, because the write
        // at the end stores the ungated ones.
        std::vector<double> op(static_cast<std::size_t>(rows * in)), oq(static_cast<std::size_t>(rows * out));
        if (T > 0) {
            // W and the memory stay as they are during the loop: one lookup serves every step.
            py::tuple got = unpack(memory.attr("retrieve")(W, pre_spikes, post_spikes), 3);
            // The direct loop skips one Python call per time step and is taken only when
            // memory_init is known to be the learner's own.
            if (own_memory_init(self, g_stdp_cls)) {
                MemRows r = mem_rows(got[0], got[1], got[2], B, in, out);
                MaybeNoGil nogil(rows * (in + out) * r.k);
                for (std::int64_t t = 0; t < T; ++t) {
                    memory_gated_trace(trp.data() + t * B * in, r.pre.data(), r.filled.data(), pre.data() + t * B * in,
                                       B, r.k, in, dp, op.data() + t * B * in);
                    memory_gated_trace(trq.data() + t * B * out, r.post.data(), r.filled.data(),
                                       post.data() + t * B * out, B, r.k, out, dqv, oq.data() + t * B * out);
                }
            } else {
                py::object init = self.attr("memory_init");
                for (std::int64_t t = 0; t < T; ++t) {
                    // The replacement method gets fresh copies each step, so it may change or keep
                    // its arguments without disturbing the running traces.
                    darr a = empty_array({B, in}), c = empty_array({B, out});
                    std::copy(trp.data() + t * B * in, trp.data() + (t + 1) * B * in, a.mutable_data());
                    std::copy(trq.data() + t * B * out, trq.data() + (t + 1) * B * out, c.mutable_data());
                    // The retrieved post traces, got[1], go before the pre traces, got[0], to
                    // match the order of memory_init's parameters.
                    py::tuple r = unpack(init(t, pre_spikes, post_spikes, a, c, got[1], got[0], got[2]), 2);
                    darr ra = f64(r[0]), rc = f64(r[1]);
                    // Sizes are checked before the flat copies below, which would otherwise read
                    // past the end of a shorter result.
                    if (ra.size() != B * in || rc.size() != B * out) {
                        throw py::value_error("memory_init returned traces of shapes " + pystr(ra.attr("shape")) +
                                              " and " + pystr(rc.attr("shape")));
                    }
                    std::copy(ra.data(), ra.data() + B * in, op.data() + t * B * in);
                    std::copy(rc.data(), rc.data() + B * out, oq.data() + t * B * out);
                }
            }
        }
        MaybeNoGil nogil(rows * in * out);
        // Pre traces are paired with post spikes and pre spikes with post traces, as on the
        // memoryless road; only the traces differ, the spikes stay raw.
        stdp_update(op.data(), post.data(), pre.data(), oq.data(), rows, in, out, ap, am, dW.mutable_data());
    }
    // dW / B is what is added and what is returned (unclipped).
    double *pd = dW.mutable_data();
    const std::size_t n = static_cast<std::size_t>(in * out);
    const double Bd = static_cast<double>(B);
    // Averaging over the batch keeps the step size independent of B: a summed change of 0.06 over
    // 3 rows adds 0.02.
    for (std::size_t i = 0; i < n; ++i) pd[i] = pd[i] / Bd;
    py::object lo = self.attr("w_min"), hi = self.attr("w_max");
    // A null pointer means W's buffer cannot be written directly, and the array library then does
    // the same work on W.
    if (double *pw = inplace_buffer(W, static_cast<std::int64_t>(n))) {
        const double l = as_double(lo), h = as_double(hi);
        for (std::size_t i = 0; i < n; ++i) {
            double v = pw[i] + pd[i];
            // the array library's clip: NaN stays NaN, the upper bound wins when they cross
            if (!std::isnan(v)) v = std::min(std::max(v, l), h);
            // The clipped weight is stored, but the returned change is not reduced to match: 0.98
            // plus 0.05 with a maximum of 1 stores 1.0 and still reports 0.05.
            pw[i] = v;
        }
    } else {
        // Both the addition and the clip's out argument target W itself, so the caller's array
        // receives the result.
        W += dW;
        numpy().attr("clip")(W, lo, hi, py::arg("out") = W);
    }
    // The write comes after the lookup and the weight update, so a call never retrieves its own
    // traces. Attaching a memory is not enough; the flag must be set as well.
    if (truthy(self.attr("memory_write_enabled")) && !memory.is_none()) {
        darr a = empty_array({B, in}), c = empty_array({B, out});
        if (T > 0) {
            // Only the final step's traces are stored, one row per batch entry; they already carry
            // the decayed history of the earlier steps.
            std::copy(trp.data() + (T - 1) * B * in, trp.data() + T * B * in, a.mutable_data());
            std::copy(trq.data() + (T - 1) * B * out, trq.data() + T * B * out, c.mutable_data());
        } else {
            // Without any time steps there is no last trace, and empty_array's contents are unset,
            // so zeros are written explicitly.
            std::fill(a.mutable_data(), a.mutable_data() + B * in, 0.0);
            std::fill(c.mutable_data(), c.mutable_data() + B * out, 0.0);
        }
        memory.attr("write")(a, c);
    }
    return dW;
}

// ---- binding -------------------------------------------------------------------------------

void bind_memory(py::module_ &m) {
    py::class_<MemoryObj> cls(m, "PerSpikeTimingMemory", py::dynamic_attr());
    cls.def("__init__", &mem_init, py::detail::is_new_style_constructor(), py::arg("a_plus") = 0.01,
            py::arg("a_minus") = 0.012, py::arg("tau_pre") = 20.0, py::arg("tau_post") = 20.0,
            py::arg("w_min") = 0.0, py::arg("w_max") = 1.0, py::arg("dt") = 1.0, py::arg("K") = 8,
            py::arg("capacity") = 8000, py::arg("k") = 8, py::arg("metric") = "euclidean",
            py::arg("evict_fraction") = 0.1,
            cim::doc("__init__(self, a_plus=0.01, a_minus=0.012, tau_pre=20.0, tau_post=20.0, w_min=0.0, w_max=1.0, "
                     "dt=1.0, K=8, capacity=8000, k=8, metric='euclidean', evict_fraction=0.1)"),
                     py::call_guard<cim::NativeRoad>());
    cls.def("write", &mem_write, py::arg("trace_pre"), py::arg("trace_post"),
            cim::doc("write(self, trace_pre, trace_post)"), py::call_guard<cim::NativeRoad>());
    // Bound under this name because mem_write looks it up on the object, which is how a subclass's
    // version gets called.
    cls.def("_evict_and_rebuild", &mem_evict, py::arg("b"), cim::doc("_evict_and_rebuild(self, b)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("retrieve", &mem_retrieve, py::arg("W"), py::arg("pre_spikes"), py::arg("post_spikes"),
            cim::doc("retrieve(self, W, pre_spikes, post_spikes)"), py::call_guard<cim::NativeRoad>());
}

void bind_stdp(py::module_ &m) {
    py::class_<STDPObj> cls(m, "STDPLearner", py::dynamic_attr());
    cls.def("__init__", &stdp_init, py::detail::is_new_style_constructor(), py::arg("in_features"),
            py::arg("out_features"), py::arg("a_plus") = 0.01, py::arg("a_minus") = 0.012, py::arg("tau_pre") = 20.0,
            py::arg("tau_post") = 20.0, py::arg("w_min") = 0.0, py::arg("w_max") = 1.0, py::arg("dt") = 1.0,
            cim::doc("__init__(self, in_features, out_features, a_plus=0.01, a_minus=0.012, tau_pre=20.0, "
                     "tau_post=20.0, w_min=0.0, w_max=1.0, dt=1.0)"), py::call_guard<cim::NativeRoad>());
    cls.def("memory_init", &stdp_memory_init, py::arg("ind"), py::arg("pre_spikes"), py::arg("post_spikes"),
            py::arg("tr_pre"), py::arg("tr_post"), py::arg("trace_post_mem"), py::arg("trace_pre_mem"),
            py::arg("mem_mask"),
            cim::doc("memory_init(self, ind, pre_spikes, post_spikes, tr_pre, tr_post, trace_post_mem, trace_pre_mem, "
                     "mem_mask)"), py::call_guard<cim::NativeRoad>());
    cls.def("apply", &stdp_apply, py::arg("W"), py::arg("pre_spikes"), py::arg("post_spikes"),
            cim::doc("apply(self, W, pre_spikes, post_spikes)"), py::call_guard<cim::NativeRoad>());
    // The local cls goes away when this function returns. The extra reference, never released,
    // keeps the stored handle valid for later calls.
    g_stdp_cls = cls.inc_ref();
}

}  // namespace

CIM_REGISTER(3131, bind_memory);
CIM_REGISTER(3132, bind_stdp);

}  // namespace cim::snn
