// PerHeadMemory: one HNSW index and one value list per attention head.
//
// The lists (indices, values, _count, ...) are ordinary Python lists in the instance
// dictionary, read at every call. Writes draw the level of every new node through the
// head's index first, then build all heads' graphs in parallel without the GIL; a
// retrieval takes a snapshot of the heads and runs every search without the GIL, spread
// over the machine's cores.
#include "models/memory/per_head_memory.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/checks.hpp"
#include "core/pyutil.hpp"
#include "core/signature.hpp"
#include "models/memory/hnsw_object.hpp"
#include "models/memory/per_head_memory_object.hpp"

namespace cim {

namespace {

py::object g_phm_class;

constexpr int64_t kNoLimit = INT64_MAX;
// More heads than any attention layer has; beyond it a constructor would build indexes
// until memory runs out.
constexpr int64_t kMaxHeads = 65536;

int64_t as_int(py::handle v) { return int_arg(v, "shape"); }

// The neighbour count, read when a retrieval starts.
int64_t memory_k_of(py::handle memory) { return size_attr(memory, "memory_k", 0); }

bool is_real(py::handle v) {
    if (PyBool_Check(v.ptr())) return false;
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return true;
    return py::isinstance(v, py::module_::import("numbers").attr("Real"));
}

std::string dims_text(const std::vector<int64_t> &d) {
    std::string t = "(";
    for (size_t i = 0; i < d.size(); ++i) t += (i ? ", " : "") + (d[i] < 0 ? std::string("?") : std::to_string(d[i]));
    return t + ")";
}

// Queries (B, H, S, D) must carry one head per head of the memory.
void check_heads(py::handle memory, const std::vector<int64_t> &shape) {
    const int64_t n_heads = size_attr(memory, "n_heads", 1, kMaxHeads);
    if (shape[1] != n_heads) {
        std::vector<int64_t> want = shape;
        want[1] = n_heads;
        throw py::value_error("queries of shape " + dims_text(shape) + " do not match a memory of n_heads " +
                              std::to_string(n_heads) + ": shape " + dims_text(want) + " expected");
    }
}

// An array argument as it is when it already holds numbers, else through the checked
// conversion (nested lists become arrays; None, text, dicts and ragged nesting are refused).
py::array numeric_arg(py::handle v, const char *name) {
    if (py::isinstance<py::array>(v)) {
        char kind = py::reinterpret_borrow<py::array>(v).dtype().kind();
        if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') return py::reinterpret_borrow<py::array>(v);
    }
    return array_arg(v, name);
}

py::object item(py::handle seq, int64_t i) {
    PyObject *r = PySequence_GetItem(seq.ptr(), static_cast<py::ssize_t>(i));
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void set_item(py::handle seq, int64_t i, py::handle value) {
    if (PySequence_SetItem(seq.ptr(), static_cast<py::ssize_t>(i), value.ptr()) != 0) throw py::error_already_set();
}

int64_t seq_len(py::handle seq) {
    py::ssize_t n = PySequence_Length(seq.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// Unpack obj.shape into exactly n values, with the interpreter's unpacking messages.
std::vector<int64_t> unpack_shape(py::handle obj, size_t n) {
    py::tuple shape = py::tuple(obj.attr("shape"));
    if (shape.size() > n) throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    if (shape.size() < n)
        throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(shape.size()) + ")");
    std::vector<int64_t> out;
    for (py::handle d : shape) out.push_back(as_int(d));
    return out;
}

// Run fn(i) for i in [0, n) on up to `threads` threads; the first error is rethrown here.
template <class F>
void parallel_for(size_t n, int threads, F &&fn) {
    if (threads <= 1 || n <= 1) {
        for (size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    std::atomic<size_t> next{0};
    std::exception_ptr err;
    std::mutex err_mu;
    auto work = [&] {
        for (;;) {
            size_t i = next.fetch_add(1);
            if (i >= n) return;
            try {
                fn(i);
            } catch (...) {
                std::lock_guard<std::mutex> g(err_mu);
                if (!err) err = std::current_exception();
                next.store(n);
                return;
            }
        }
    };
    std::vector<std::thread> pool;
    size_t t = std::min<size_t>(static_cast<size_t>(threads), n);
    for (size_t i = 1; i < t; ++i) pool.emplace_back(work);
    work();
    for (auto &th : pool) th.join();
    if (err) std::rethrow_exception(err);
}

int machine_threads() {
    unsigned hw = std::thread::hardware_concurrency();
    return hw ? static_cast<int>(hw) : 1;
}

}  // namespace

// ============================================================== snapshot

struct ValueRow {
    const void *p = nullptr;  // nullptr: the row could not be read as numbers
    int64_t n = 0;
    bool f64 = false;
};

// The value rows of one head's list, read in place from its NumPy rows. It holds a
// reference to every row object it read, so that a later call can tell by identity
// whether the list still holds the same rows; it is dropped with the GIL held.
struct HeadRows {
    PyObject *list = nullptr;        // the list the rows came from (owned reference)
    std::vector<PyObject *> items;   // the row objects, in list order (owned references)
    std::vector<ValueRow> rows;
    std::vector<py::object> keep;    // arrays converted from rows that were not float arrays
    std::vector<std::pair<size_t, std::string>> failed;  // conversion errors, by row
    bool reusable = true;            // every row is a float array read in place

    HeadRows() = default;
    HeadRows(const HeadRows &o)
        : list(o.list), items(o.items), rows(o.rows), keep(o.keep), failed(o.failed), reusable(o.reusable) {
        Py_XINCREF(list);
        for (PyObject *it : items) Py_INCREF(it);
    }
    HeadRows &operator=(const HeadRows &) = delete;
    ~HeadRows() {
        for (PyObject *it : items) Py_DECREF(it);
        Py_XDECREF(list);
    }
};

struct HeadView {
    const hnsw::Index *idx = nullptr;  // nullptr: the head holds nothing and is skipped
    std::shared_ptr<const HeadRows> rows;
    std::vector<std::pair<int32_t, std::string>> bad;  // rows that cannot be placed, and why
    const std::string &why(int32_t id) const {
        for (const auto &b : bad)
            if (b.first == id) return b.second;
        static const std::string none = "value row cannot be read";
        return none;
    }
};

struct SnapshotState {
    int64_t k = 0, ef = 0, H = 0;
    std::vector<HeadView> heads;
    std::vector<py::object> refs;
    std::vector<std::shared_lock<std::shared_mutex>> locks;
    std::shared_lock<std::shared_mutex> mem_lock;
};

namespace {

void lock_shared_no_gil(std::shared_lock<std::shared_mutex> &lk) {
    if (!lk.try_lock()) {
        MaybeRelease r;
        lk.lock();
    }
}

// Append rows [from, n) of the sequence items: NumPy float rows are used in place,
// anything else is converted to float32 now (and makes the record single-use).
void read_rows(PyObject **items, py::ssize_t from, py::ssize_t n, HeadRows &hr) {
    auto &api = py::detail::npy_api::get();
    hr.items.reserve(static_cast<size_t>(n));
    hr.rows.reserve(static_cast<size_t>(n));
    for (py::ssize_t i = from; i < n; ++i) {
        PyObject *o = items[i];
        Py_INCREF(o);
        hr.items.push_back(o);
        ValueRow row;
        if (api.PyArray_Check_(o)) {
            auto *proxy = py::detail::array_proxy(o);
            int type_num = py::detail::array_descriptor_proxy(proxy->descr)->type_num;
            bool contiguous = (proxy->flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0;
            if (contiguous && (type_num == py::detail::npy_api::NPY_DOUBLE_ ||
                               type_num == py::detail::npy_api::NPY_FLOAT_)) {
                int64_t size = 1;
                for (int d = 0; d < proxy->nd; ++d) size *= proxy->dimensions[d];
                row.p = proxy->data;
                row.n = size;
                row.f64 = type_num == py::detail::npy_api::NPY_DOUBLE_;
            }
        }
        if (!row.p) {
            hr.reusable = false;
            try {
                auto np = numpy();
                py::object a = np.attr("ascontiguousarray")(py::handle(o), py::arg("dtype") = np.attr("float32"));
                auto f = py::array_t<float, py::array::c_style>::ensure(a);
                if (!f) throw py::error_already_set();
                hr.keep.push_back(f);
                row.p = f.data();
                row.n = f.size();
                row.f64 = false;
            } catch (py::error_already_set &e) {
                hr.failed.emplace_back(static_cast<size_t>(i), e.what());
            }
        }
        hr.rows.push_back(row);
    }
}

// Value rows of one head. A list that still holds the rows read last time (the same
// objects, perhaps followed by new ones) reuses that reading; any other change reads the
// list again.
void gather_rows(py::handle values, int64_t D, HeadView &hv, std::vector<py::object> &refs,
                 std::shared_ptr<HeadRows> &seen) {
    PyObject *fast = PySequence_Fast(values.ptr(), "values must be a sequence");
    if (!fast) throw py::error_already_set();
    py::object keep = py::reinterpret_steal<py::object>(fast);
    refs.push_back(keep);
    const py::ssize_t n = PySequence_Fast_GET_SIZE(fast);
    PyObject **items = PySequence_Fast_ITEMS(fast);
    const bool is_list = PyList_CheckExact(values.ptr());

    std::shared_ptr<HeadRows> hr;
    py::ssize_t from = 0;
    if (is_list && seen && seen->reusable && seen->list == values.ptr()) {
        const size_t m = seen->items.size();
        if (static_cast<size_t>(n) >= m &&
            (m == 0 || std::memcmp(items, seen->items.data(), m * sizeof(PyObject *)) == 0)) {
            from = static_cast<py::ssize_t>(m);
            if (from == n) {
                hr = seen;
            } else if (seen.use_count() == 1) {
                hr = seen;  // nobody else reads it: extend in place
            } else {
                hr = std::make_shared<HeadRows>(*seen);
            }
        }
    }
    if (!hr) {
        hr = std::make_shared<HeadRows>();
        from = 0;
        if (is_list) {
            Py_INCREF(values.ptr());
            hr->list = values.ptr();
        }
    }
    if (from < n) read_rows(items, from, n, *hr);
    if (is_list && hr->reusable)
        seen = hr;
    else
        seen.reset();

    // Rows that cannot be placed are reported only if a search returns them.
    const auto &rows = hr->rows;
    for (const auto &f : hr->failed) hv.bad.emplace_back(static_cast<int32_t>(f.first), f.second);
    for (size_t i = 0; i < rows.size(); ++i) {
        const ValueRow &row = rows[i];
        if (row.p && row.n != D && row.n != 1) {
            py::tuple shape = py::tuple(numpy().attr("shape")(py::handle(hr->items[i])));
            hv.bad.emplace_back(static_cast<int32_t>(i), "could not broadcast input array from shape " +
                                                             pystr(shape) + " into shape (" + std::to_string(D) +
                                                             ",)");
        }
    }
    hv.rows = std::move(hr);
}

// The snapshot of memory's first H heads, or nullptr when some head's index is not a
// native HNSW (then the caller goes through the Python road).
std::unique_ptr<SnapshotState> take_state(py::handle memory, PerHeadMemoryObject &mem, int64_t H, int64_t D) {
    auto st = std::make_unique<SnapshotState>();
    st->mem_lock = std::shared_lock<std::shared_mutex>(mem.mu, std::defer_lock);
    lock_shared_no_gil(st->mem_lock);
    st->H = H;
    st->k = memory_k_of(memory);
    st->ef = std::max<int64_t>(st->k, 50);
    py::object counts = memory.attr("_count"), indices = memory.attr("indices"), values = memory.attr("values");
    st->refs.push_back(counts);
    st->refs.push_back(indices);
    st->refs.push_back(values);
    st->heads.resize(static_cast<size_t>(std::max<int64_t>(H, 0)));
    // Read every head first: a head the memory lacks fails before anything is searched.
    for (int64_t h = 0; h < H; ++h) {
        py::object c = item(counts, h);
        if (py::int_(0).equal(c)) continue;
        py::object idx_obj = item(indices, h);
        HNSWObject *native = exact_hnsw(idx_obj);
        if (!native) return nullptr;
        st->refs.push_back(idx_obj);
        std::shared_lock<std::shared_mutex> lk(native->idx.mu, std::defer_lock);
        lock_shared_no_gil(lk);
        const hnsw::Index &idx = native->idx;
        if (idx.entry_point != -1) {
            idx.ensure_consistent();
            idx.require_metric();
            if (idx.width() != D) throw py::value_error(shape_mismatch(D, idx.width()));
        }
        st->locks.push_back(std::move(lk));
        HeadView &hv = st->heads[static_cast<size_t>(h)];
        hv.idx = &idx;
        if (mem.rows_seen.size() <= static_cast<size_t>(h)) mem.rows_seen.resize(static_cast<size_t>(h) + 1);
        std::shared_ptr<HeadRows> seen = std::move(mem.rows_seen[static_cast<size_t>(h)]);
        mem.rows_seen[static_cast<size_t>(h)].reset();
        gather_rows(item(values, h), D, hv, st->refs, seen);
        if (mem.rows_seen.size() <= static_cast<size_t>(h)) mem.rows_seen.resize(static_cast<size_t>(h) + 1);
        mem.rows_seen[static_cast<size_t>(h)] = std::move(seen);
    }
    return st;
}

template <class T>
void retrieve_kernel(const SnapshotState &st, const T *Q, int64_t B, int64_t S, int64_t D, float *K_mem,
                     float *V_mem, float *mask, int threads) {
    const int64_t H = st.H, k = st.k;
    std::vector<std::pair<int64_t, int64_t>> items;  // (head, batch row)
    for (int64_t h = 0; h < H; ++h)
        if (st.heads[static_cast<size_t>(h)].idx)
            for (int64_t b = 0; b < B; ++b) items.emplace_back(h, b);
    if (items.empty() || S <= 0 || k <= 0) return;
    if (threads <= 0) {
        int64_t searches = static_cast<int64_t>(items.size()) * S;
        threads = static_cast<int>(std::min<int64_t>(machine_threads(), std::max<int64_t>(1, searches / 16)));
    }
    const size_t Du = static_cast<size_t>(D);
    parallel_for(items.size(), threads, [&](size_t it) {
        const int64_t h = items[it].first, b = items[it].second;
        const HeadView &hv = st.heads[static_cast<size_t>(h)];
        const std::vector<ValueRow> &rows = hv.rows->rows;
        std::vector<float> qbuf(Du);
        std::vector<std::pair<int32_t, double>> res;
        res.reserve(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(k, st.ef),
                                                          static_cast<int64_t>(hv.idx->size()))));
        for (int64_t s = 0; s < S; ++s) {
            const int64_t pos = (b * H + h) * S + s;
            const T *q = Q + pos * D;
            for (size_t j = 0; j < Du; ++j) qbuf[j] = static_cast<float>(q[j]);
            hv.idx->search(qbuf.data(), k, st.ef, res);
            for (size_t j = 0; j < res.size(); ++j) {
                const int32_t id = res[j].first;
                if (static_cast<size_t>(id) >= rows.size()) throw std::out_of_range("list index out of range");
                const ValueRow &row = rows[static_cast<size_t>(id)];
                if (!row.p || (row.n != D && row.n != 1)) throw std::invalid_argument(hv.why(id));
                const size_t slot = static_cast<size_t>(pos * k) + j;
                std::memcpy(K_mem + slot * Du, hv.idx->vector(id), Du * sizeof(float));
                float *vdst = V_mem + slot * Du;
                if (row.n == D) {
                    if (row.f64) {
                        const double *src = static_cast<const double *>(row.p);
                        for (size_t d = 0; d < Du; ++d) vdst[d] = static_cast<float>(src[d]);
                    } else {
                        std::memcpy(vdst, row.p, Du * sizeof(float));
                    }
                } else {  // one element, broadcast over the row
                    float v = row.f64 ? static_cast<float>(*static_cast<const double *>(row.p))
                                      : *static_cast<const float *>(row.p);
                    std::fill(vdst, vdst + Du, v);
                }
                mask[slot] = 1.0f;
            }
        }
    });
}

}  // namespace

HeadMemorySnapshot::HeadMemorySnapshot() = default;
HeadMemorySnapshot::~HeadMemorySnapshot() = default;

std::unique_ptr<HeadMemorySnapshot> HeadMemorySnapshot::take(py::handle memory, int64_t H, int64_t D) {
    if (!g_phm_class || Py_TYPE(memory.ptr()) != reinterpret_cast<PyTypeObject *>(g_phm_class.ptr())) return nullptr;
    check_heads(memory, {-1, H, -1, D});
    auto st = take_state(memory, memory.cast<PerHeadMemoryObject &>(), H, D);
    if (!st) return nullptr;
    std::unique_ptr<HeadMemorySnapshot> snap(new HeadMemorySnapshot());
    snap->s_ = std::move(st);
    return snap;
}

void HeadMemorySnapshot::retrieve(const float *Q, int64_t B, int64_t S, int64_t D, float *K_mem, float *V_mem,
                                  float *mask, int threads) const {
    retrieve_kernel(*s_, Q, B, S, D, K_mem, V_mem, mask, threads);
}

void HeadMemorySnapshot::retrieve(const double *Q, int64_t B, int64_t S, int64_t D, float *K_mem, float *V_mem,
                                  float *mask, int threads) const {
    retrieve_kernel(*s_, Q, B, S, D, K_mem, V_mem, mask, threads);
}

int64_t HeadMemorySnapshot::memory_k() const { return s_->k; }
int64_t HeadMemorySnapshot::heads() const { return s_->H; }

// ============================================================== the Python object

namespace {

using farr_c = py::array_t<float, py::array::c_style>;

farr_c zeros_f32(const std::vector<int64_t> &shape) {
    for (int64_t d : shape)
        if (d < 0) throw py::value_error("negative dimensions are not allowed");
    std::vector<py::ssize_t> sh(shape.begin(), shape.end());
    farr_c a(sh);
    if (a.size()) std::memset(a.mutable_data(), 0, static_cast<size_t>(a.size()) * sizeof(float));
    return a;
}

// The road for heads whose index is a stand-in: every call goes through the objects.
void retrieve_python(py::handle self, py::handle Q, int64_t B, int64_t H, int64_t S, int64_t D, farr_c &K_mem,
                     farr_c &V_mem, farr_c &mask) {
    const int64_t k = memory_k_of(self);
    py::object counts = self.attr("_count"), indices = self.attr("indices"), values = self.attr("values");
    py::object Kv = K_mem, Vv = V_mem, Mv = mask;
    py::int_ ef(std::max<int64_t>(k, 50));
    for (int64_t h = 0; h < H; ++h) {
        if (py::int_(0).equal(item(counts, h))) continue;
        py::object idx = item(indices, h), vals = item(values, h);
        for (int64_t b = 0; b < B; ++b)
            for (int64_t s = 0; s < S; ++s) {
                py::object q = Q[py::make_tuple(b, h, s)];
                py::list results = py::list(method_of(idx, "search")(q, py::arg("k") = k, py::arg("ef") = ef));
                for (size_t j = 0; j < results.size(); ++j) {
                    py::object node = py::tuple(results[j])[0];
                    auto at = py::make_tuple(b, h, s, j);
                    Kv[at] = item(idx.attr("vectors"), as_int(node));
                    Vv[at] = vals[node];
                    Mv[at] = 1.0;
                }
            }
    }
}

// The retrieval of `self` for queries already unpacked to (B, H, S, D). `native_q` is a
// C-contiguous buffer of those queries (float or double), or null when only the Python
// object Q is at hand; `Q` may be null when native_q is given.
template <class T>
py::tuple retrieve_impl(py::handle self, py::handle Q, const T *native_q, int64_t B, int64_t H, int64_t S,
                        int64_t D) {
    const int64_t k = memory_k_of(self);
    check_heads(self, {B, H, S, D});
    checked_mul(checked_mul(checked_mul(checked_mul(B, H, "retrieval"), S, "retrieval"), k, "retrieval"), D,
                "retrieval");
    farr_c K_mem = zeros_f32({B, H, S, k, D}), V_mem = zeros_f32({B, H, S, k, D}), mask = zeros_f32({B, H, S, k});
    auto &mem = self.cast<PerHeadMemoryObject &>();
    auto st = take_state(self, mem, H, D);
    if (!st) {
        py::object q_obj = Q ? py::reinterpret_borrow<py::object>(Q)
                             : py::object(py::array_t<T>({B, H, S, D}, native_q));  // copies
        retrieve_python(self, q_obj, B, H, S, D, K_mem, V_mem, mask);
        return py::make_tuple(K_mem, V_mem, mask);
    }
    py::array_t<float, py::array::c_style> q32;
    const float *qf = nullptr;
    if (!native_q) {
        auto np = numpy();
        q32 = farr_c::ensure(np.attr("ascontiguousarray")(Q, py::arg("dtype") = np.attr("float32")));
        if (!q32) throw py::error_already_set();
        qf = q32.data();
    }
    {
        MaybeRelease r;
        if (native_q)
            retrieve_kernel(*st, native_q, B, S, D, K_mem.mutable_data(), V_mem.mutable_data(), mask.mutable_data(), 0);
        else
            retrieve_kernel(*st, qf, B, S, D, K_mem.mutable_data(), V_mem.mutable_data(), mask.mutable_data(), 0);
    }
    st.reset();
    return py::make_tuple(K_mem, V_mem, mask);
}

py::tuple retrieve_py(py::handle self, py::object Q_in) {
    py::object Q = numeric_arg(Q_in, "Q");
    auto shp = unpack_shape(Q, 4);
    // The models' float64 queries are read in place (each row is rounded to float32 as the
    // index would round it); anything else is converted once.
    auto &api = py::detail::npy_api::get();
    if (api.PyArray_Check_(Q.ptr())) {
        auto *proxy = py::detail::array_proxy(Q.ptr());
        if (py::detail::array_descriptor_proxy(proxy->descr)->type_num == py::detail::npy_api::NPY_DOUBLE_ &&
            (proxy->flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) && proxy->nd == 4)
            return retrieve_impl<double>(self, Q, reinterpret_cast<const double *>(proxy->data), shp[0], shp[1],
                                         shp[2], shp[3]);
    }
    return retrieve_impl<float>(self, Q, nullptr, shp[0], shp[1], shp[2], shp[3]);
}

// ---------------------------------------------------------------- construction

void init(py::detail::value_and_holder &v_h, py::object n_heads, py::object head_dim, py::object capacity,
          py::object memory_k, py::object metric, py::object M, py::object evict_fraction,
          py::object ef_construction, py::object seed) {
    const int64_t H = size_arg(n_heads, "n_heads", 1, kMaxHeads);
    size_arg(head_dim, "head_dim", 0);
    size_arg(capacity, "capacity", 0, kNoLimit);
    size_arg(memory_k, "memory_k", 0);
    if (!is_real(evict_fraction)) raise_arg_type("evict_fraction", "float", evict_fraction);
    if (!seed.is_none()) int_arg(seed, "seed");
    // evict_batch = int(capacity * evict_fraction), at least 1.
    PyObject *prod = PyNumber_Multiply(capacity.ptr(), evict_fraction.ptr());
    if (!prod) throw py::error_already_set();
    py::object product = py::reinterpret_steal<py::object>(prod);
    PyObject *trunc = PyNumber_Long(product.ptr());
    if (!trunc) throw py::error_already_set();
    py::int_ evict = py::reinterpret_steal<py::int_>(trunc);
    if (!(evict > py::int_(1))) evict = py::int_(1);
    py::list head_seeds, proper_seed;
    for (int64_t h = 0; h < H; ++h) {
        if (seed.is_none()) {
            head_seeds.append(py::none());
            continue;
        }
        PyObject *s = PyNumber_Add(seed.ptr(), py::int_(h).ptr());
        if (!s) throw py::error_already_set();
        head_seeds.append(py::reinterpret_steal<py::object>(s));
    }
    for (py::handle s : head_seeds) proper_seed.append(s);
    py::object cls = hnsw_class();
    py::list indices, values, count;
    for (int64_t h = 0; h < H; ++h) {
        py::object s = proper_seed[static_cast<size_t>(h)];
        py::object head_seed = s.is_none() ? py::object(py::none()) : py::object(py::int_(s));
        indices.append(cls(py::arg("dim") = head_dim, py::arg("M") = M, py::arg("ef_construction") = ef_construction,
                           py::arg("metric") = metric, py::arg("seed") = head_seed));
        values.append(py::list());
        count.append(py::int_(0));
    }
    py::detail::initimpl::construct<py::class_<PerHeadMemoryObject>>(v_h, new PerHeadMemoryObject(), false);
    py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
    self.attr("n_heads") = n_heads;
    self.attr("head_dim") = head_dim;
    self.attr("capacity") = capacity;
    self.attr("memory_k") = memory_k;
    self.attr("ef_construction") = ef_construction;
    self.attr("metric") = metric;
    self.attr("M") = M;
    self.attr("seed") = seed;
    self.attr("evict_batch") = evict;
    self.attr("_head_seeds") = head_seeds;
    self.attr("proper_seed") = proper_seed;
    self.attr("indices") = indices;
    self.attr("values") = values;
    self.attr("_count") = count;
}

// ---------------------------------------------------------------- write

// np.array(row, copy=True) for V[b, h, s]; a 4-axis NumPy V is sliced natively.
py::object value_copy(py::handle V, bool v_is_array4, int64_t b, int64_t h, int64_t s) {
    if (v_is_array4) {
        py::array a = py::reinterpret_borrow<py::array>(V);
        if (a.dtype().kind() != 'O' && b < a.shape(0) && h < a.shape(1) && s < a.shape(2)) {
            const char *p = static_cast<const char *>(a.data()) + b * a.strides(0) + h * a.strides(1) +
                            s * a.strides(2);
            return py::array(a.dtype(), {a.shape(3)}, {a.strides(3)}, p);  // copies
        }
    }
    py::object row = V[py::make_tuple(b, h, s)];
    return numpy().attr("array")(row, py::arg("copy") = true);
}

struct HeadWrite {
    int64_t h = 0, start_count = 0, n_new = 0;
    py::object index, values_list;
    HNSWObject *native = nullptr;
    std::vector<py::object> value_rows;
    std::vector<int64_t> levels;
};

void write_python_road(py::handle self, py::handle K, py::handle V, int64_t B, int64_t H, int64_t S) {
    // Some head's index is a stand-in: the order of the original steps, one position at a
    // time, each value fetched before its key is inserted.
    py::object counts = self.attr("_count"), indices = self.attr("indices"), values = self.attr("values");
    py::object capacity = self.attr("capacity");
    bool v4 = py::isinstance<py::array>(V) && py::reinterpret_borrow<py::array>(V).ndim() == 4;
    for (int64_t h = 0; h < H; ++h) {
        if (!(item(counts, h) < capacity)) continue;
        for (int64_t b = 0; b < B; ++b)
            for (int64_t s = 0; s < S; ++s) {
                if (!(item(counts, h) < capacity)) break;
                py::object value = value_copy(V, v4, b, h, s);
                method_of(item(indices, h), "insert")(K[py::make_tuple(b, h, s)]);
                method_of(item(values, h), "append")(value);
                set_item(counts, h, item(counts, h) + py::int_(1));
            }
    }
}

void write_py(py::handle self, py::object K_in, py::object V_in) {
    py::object K = numeric_arg(K_in, "K"), V = numeric_arg(V_in, "V");
    auto shp = unpack_shape(K, 4);
    const int64_t B = shp[0], H = shp[1], S = shp[2], D = shp[3];
    {
        // Every key needs its value: V carries the same batch, head and position axes.
        py::array v = py::reinterpret_borrow<py::array>(V);
        if (v.ndim() != 4 || v.shape(0) != B || v.shape(1) != H || v.shape(2) != S)
            raise_shape_mismatch("V (batch, heads, positions, width) against K", v,
                                 {static_cast<py::ssize_t>(B), static_cast<py::ssize_t>(H),
                                  static_cast<py::ssize_t>(S), v.ndim() == 4 ? v.shape(3) : static_cast<py::ssize_t>(D)});
    }
    auto &mem = self.cast<PerHeadMemoryObject &>();
    UniqueGuard guard(mem.mu);

    py::object counts = self.attr("_count"), indices = self.attr("indices"), values = self.attr("values");
    const int64_t capacity = size_attr(self, "capacity", 0, kNoLimit);
    const int64_t heads_here = std::min<int64_t>(H, seq_len(counts));

    // Stand-in indexes are served one call at a time, through the objects.
    for (int64_t h = 0; h < heads_here; ++h) {
        if (!exact_hnsw(item(indices, h))) {
            write_python_road(self, K, V, B, H, S);
            return;
        }
    }

    auto np = numpy();
    auto keys = py::array_t<float, py::array::c_style>::ensure(
        np.attr("ascontiguousarray")(K, py::arg("dtype") = np.attr("float32")));
    if (!keys) throw py::error_already_set();
    bool v4 = py::isinstance<py::array>(V) && py::reinterpret_borrow<py::array>(V).ndim() == 4;

    // 1. Everything that can fail is settled first: a refused write changes nothing, and
    //    no key ever enters an index without its value.
    std::vector<HeadWrite> plan;
    for (int64_t h = 0; h < heads_here; ++h) {
        HeadWrite w;
        w.h = h;
        w.start_count = size_arg(item(counts, h), "_count", 0, kNoLimit);
        if (w.start_count >= capacity) continue;
        w.n_new = std::min<int64_t>(capacity - w.start_count, checked_mul(B, S, "write"));
        if (w.n_new <= 0) continue;
        w.index = item(indices, h);
        w.native = exact_hnsw(w.index);
        w.values_list = item(values, h);
        {
            SharedGuard g(w.native->idx.mu);
            const hnsw::Index &idx = w.native->idx;
            if (idx.size() > 0) {
                idx.ensure_consistent();
                if (idx.width() != D) throw py::value_error(shape_mismatch(D, idx.width()));
            }
            if ((idx.size() > 0 && idx.entry_point != -1) || w.n_new > 1) idx.require_metric();
        }
        method_of(w.values_list, "append");  // checked before any key enters the index
        w.value_rows.reserve(static_cast<size_t>(w.n_new));
        for (int64_t p = 0; p < w.n_new; ++p) w.value_rows.push_back(value_copy(V, v4, p / S, h, p % S));
        plan.push_back(std::move(w));
    }
    // 2. Levels, drawn through each index in the order of the insertions.
    for (auto &w : plan) {
        w.levels.reserve(static_cast<size_t>(w.n_new));
        for (int64_t p = 0; p < w.n_new; ++p) w.levels.push_back(draw_level(w.index));
    }
    // 3. The graphs, one head per thread; an index shared by two heads is built in head order.
    bool shared_index = false;
    for (size_t i = 0; i < plan.size(); ++i)
        for (size_t j = i + 1; j < plan.size(); ++j)
            if (plan[i].native == plan[j].native) shared_index = true;
    {
        MaybeRelease r;
        const float *kdata = keys.data();
        auto build = [&](size_t i) {
            HeadWrite &w = plan[i];
            std::unique_lock<std::shared_mutex> lk(w.native->idx.mu);
            hnsw::Index &idx = w.native->idx;
            if (idx.size() == 0) idx.set_width(D);
            for (int64_t p = 0; p < w.n_new; ++p) {
                const int64_t b = p / S, s = p % S;
                idx.insert(kdata + ((b * H + w.h) * S + s) * D, w.levels[static_cast<size_t>(p)]);
            }
        };
        int threads = shared_index ? 1 : std::min<int>(machine_threads(), static_cast<int>(plan.size()));
        parallel_for(plan.size(), threads, build);
    }
    // 4. Values and counts.
    for (auto &w : plan) {
        py::object append = method_of(w.values_list, "append");
        for (auto &v : w.value_rows) append(v);
        set_item(counts, w.h, py::int_(w.start_count + w.n_new));
    }
    if (H > heads_here) throw py::index_error("list index out of range");
}

// ---------------------------------------------------------------- eviction

void evict_and_rebuild_py(py::handle self, py::object h_obj) {
    auto &mem = self.cast<PerHeadMemoryObject &>();
    UniqueGuard guard(mem.mu);
    const int64_t h = int_arg(h_obj, "h");
    const int64_t keep_from = size_attr(self, "evict_batch", 0, kNoLimit);
    py::object indices = self.attr("indices"), values = self.attr("values"), counts = self.attr("_count");
    py::object old = item(indices, h);
    py::object old_values = item(values, h);
    py::object surviving_vectors = old.attr("vectors")[py::slice(keep_from, PY_SSIZE_T_MAX, 1)];
    PyObject *sv = PySequence_GetSlice(old_values.ptr(), static_cast<py::ssize_t>(keep_from), PY_SSIZE_T_MAX);
    if (!sv) throw py::error_already_set();
    py::object surviving_values = py::reinterpret_steal<py::object>(sv);

    // The head keeps its own seed, so a seeded memory rebuilds the same way every time.
    py::object seed = item(self.attr("_head_seeds"), h);
    py::object head_seed = seed.is_none() ? py::object(py::none()) : py::object(py::int_(seed));
    py::object fresh = hnsw_class()(py::arg("dim") = self.attr("head_dim"), py::arg("M") = old.attr("M"),
                                    py::arg("ef_construction") = old.attr("ef_construction"),
                                    py::arg("metric") = self.attr("metric"), py::arg("seed") = head_seed);
    HNSWObject *fn = exact_hnsw(fresh);
    std::vector<float> rows;
    int64_t n = 0, width = -1;
    for (py::handle v : surviving_vectors) {
        auto r = as_f32_row(v, "vectors");
        if (width == -1) width = r.size();
        if (r.size() != width) throw py::value_error(shape_mismatch(r.size(), width));
        rows.insert(rows.end(), r.data(), r.data() + r.size());
        ++n;
    }
    if (n > 1) fn->idx.require_metric();
    std::vector<int64_t> levels;
    for (int64_t i = 0; i < n; ++i) levels.push_back(draw_level(fresh));
    {
        MaybeRelease r;
        std::unique_lock<std::shared_mutex> lk(fn->idx.mu);
        if (n) fn->idx.set_width(width);
        for (int64_t i = 0; i < n; ++i) fn->idx.insert(rows.data() + i * width, levels[static_cast<size_t>(i)]);
    }
    set_item(indices, h, fresh);
    set_item(values, h, surviving_values);
    set_item(counts, h, py::int_(seq_len(surviving_values)));
}

// ---------------------------------------------------------------- export

py::dict to_dict_py(py::handle self) {
    auto &mem = self.cast<PerHeadMemoryObject &>();
    SharedGuard guard(mem.mu);
    py::dict d;
    d["n_heads"] = self.attr("n_heads");
    d["head_dim"] = self.attr("head_dim");
    d["capacity"] = self.attr("capacity");
    d["k"] = self.attr("memory_k");
    d["metric"] = self.attr("metric");
    d["evict_batch"] = self.attr("evict_batch");
    d["seed"] = self.attr("seed");
    d["head_seeds"] = self.attr("_head_seeds");
    py::list idx_dicts;
    for (py::handle idx : self.attr("indices")) idx_dicts.append(method_of(idx, "to_dict")());
    d["indices"] = idx_dicts;
    py::list vals;
    for (py::handle head : self.attr("values")) {
        py::list rows;
        for (py::handle v : head) rows.append(v.attr("tolist")());
        vals.append(rows);
    }
    d["values"] = vals;
    d["count"] = self.attr("_count");
    return d;
}

}  // namespace

py::object per_head_memory_class() { return g_phm_class; }

std::tuple<py::object, py::object, py::object> per_head_retrieve(py::handle memory, const double *Q, int64_t B,
                                                                 int64_t H, int64_t S, int64_t D) {
    py::object res;
    if (g_phm_class && Py_TYPE(memory.ptr()) == reinterpret_cast<PyTypeObject *>(g_phm_class.ptr())) {
        res = retrieve_impl<double>(memory, py::handle(), Q, B, H, S, D);
    } else {
        py::array_t<double> q({B, H, S, D});
        if (q.size()) std::memcpy(q.mutable_data(), Q, static_cast<size_t>(q.size()) * sizeof(double));
        res = memory.attr("retrieve")(q);
    }
    py::tuple t = py::tuple(res);
    if (t.size() != 3) throw py::value_error("retrieve must give (K_mem, V_mem, mem_mask)");
    return {t[0], t[1], t[2]};
}

namespace {
// The whole state is the instance dictionary (lists, and HNSW objects that pickle
// themselves); the native part is a lock and a cache that a new object starts without.
// The dictionary is serialised while the memory's lock is held, so a write running in
// another thread lands wholly before or after it (the heads' indexes, value lists and
// counts stay aligned in the copy).
py::dict getstate(py::handle self) {
    auto &mem = self.cast<PerHeadMemoryObject &>();
    SharedGuard guard(mem.mu);
    py::module_ pickle = py::module_::import("pickle");
    py::dict state;
    state["__dict__"] = pickle.attr("dumps")(py::dict(self.attr("__dict__")), pickle.attr("HIGHEST_PROTOCOL"));
    return state;
}

void setstate(py::detail::value_and_holder &v_h, py::dict state) {
    py::object attrs = py::module_::import("pickle").attr("loads")(state["__dict__"]);
    py::detail::initimpl::construct<py::class_<PerHeadMemoryObject>>(v_h, new PerHeadMemoryObject(), false);
    py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
    self.attr("__dict__").attr("update")(attrs);
}
}  // namespace

void bind_per_head_memory(py::module_ &m) {
    py::class_<PerHeadMemoryObject> cls(m, "PerHeadMemory", py::dynamic_attr());
    cls.def("__init__", &init, py::detail::is_new_style_constructor(), py::arg("n_heads"), py::arg("head_dim"),
            py::arg("capacity") = 4000, py::arg("memory_k") = 8, py::arg("metric") = "euclidean", py::arg("M") = 16,
            py::arg("evict_fraction") = 0.1, py::arg("ef_construction") = 100, py::arg("seed") = 42,
            doc("__init__(self, n_heads, head_dim, capacity=4000, memory_k=8, metric='euclidean', M=16, "
                "evict_fraction=0.1, ef_construction=100, seed=42)"), py::call_guard<cim::NativeRoad>());
    cls.def("write", &write_py, py::arg("K"), py::arg("V"), doc("write(self, K, V)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_evict_and_rebuild", &evict_and_rebuild_py, py::arg("h"), doc("_evict_and_rebuild(self, h)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("retrieve", &retrieve_py, py::arg("Q"), doc("retrieve(self, Q)"), py::call_guard<cim::NativeRoad>());
    cls.def("to_dict", &to_dict_py, doc("to_dict(self)"), py::call_guard<cim::NativeRoad>());
    cls.def("__getstate__", &getstate, doc("__getstate__(self)"), py::call_guard<cim::NativeRoad>());
    cls.def("__setstate__", &setstate, py::detail::is_new_style_constructor(), py::arg("state"),
            doc("__setstate__(self, state)"), py::call_guard<cim::NativeRoad>());
    g_phm_class = cls;
}

}  // namespace cim
