// Construction, prediction, memory population and training of the KNN-memory Transformer.
#include <vector>

#include "core/checks.hpp"
#include "models/transformer/knn_transformer.hpp"

namespace cim::knn {
using namespace pybind11::literals;

namespace {

// Python's own // operator, so whatever number type the caller passed keeps its semantics. The
// call returns a new reference, hence the steal, or null with a Python error already set.
py::object floordiv(py::handle a, py::handle b) {
    PyObject *r = PyNumber_FloorDivide(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}


// The reference points into the object Python owns and is valid only while self is alive; a self
// of another type makes the cast throw.
KNNTransformer &native(py::handle self) { return self.cast<KNNTransformer &>(); }

// The encoder's constructor behind the same parameter list as Transformer.__init__, so
// passed-through arguments bind (and fail) exactly as they would there.
py::object base_init() {
    static py::object *fn = nullptr;  // built once, never released (outlives the interpreter's teardown)
    if (!fn) {
        fn = new py::object(py::cpp_function(
            [](py::object self, py::object vocab_size, py::object d_model, py::object n_heads, py::object num_classes,
               py::object learning_rate, py::object attn_dropout, py::object ffn_dropout, py::object weight_decay,
               py::object n_features, py::object task) {
                transformer::init(self, vocab_size, d_model, n_heads, num_classes, learning_rate, attn_dropout,
                                  ffn_dropout, weight_decay, n_features, task);
            },
            py::name("Transformer.__init__"), py::arg("self"), py::arg("vocab_size"), py::arg("d_model") = 8,
            py::arg("n_heads") = 2, py::arg("num_classes") = 7, py::arg("learning_rate") = 0.01,
            py::arg("attn_dropout") = 0.0, py::arg("ffn_dropout") = 0.0, py::arg("weight_decay") = 0.0001,
            py::arg("n_features") = py::none(), py::arg("task") = "classification",
            py::call_guard<cim::NativeRoad>()));
    }
    return *fn;
}

// Writes the chosen window of the epoch into the memory: the keys and values of every
// real position (padding skipped), windows in batch order, positions in order.
void write_window(py::handle self, TrainSession &st) {
    // Nothing is pending: no step has filled the session since the last write, or the cache held
    // no keys.
    if (!st.K || st.K.is_none()) return;
    py::object K = st.K, V = st.V, mask = st.mask;
    // The session is emptied before the write, so the same window cannot go in twice when both the
    // epoch change in train_step and the end of train come here. If the write throws, the window
    // is dropped.
    st.K = py::object();
    st.V = py::object();
    st.mask = py::object();
    py::object memory = self.attr("memory");
    if (mask.is_none()) {
        method_of(memory, "write")(K, V);
        return;
    }
    darr k = as_f64(K, "K"), v = as_f64(V, "V");
    // Contiguous float32, because the mask is read below through one flat index, b * S + s.
    farr m = numpy().attr("ascontiguousarray")(as_array(mask, "mask"), "dtype"_a = "float32");
    // Keys and values must agree on batch, heads and positions; only their last axis may differ,
    // which is why E and Ev are kept apart.
    if (k.ndim() != 4 || v.ndim() != 4 || k.shape(0) != v.shape(0) || k.shape(1) != v.shape(1) ||
        k.shape(2) != v.shape(2))
        throw py::value_error("cached keys and values do not have the shape (B, H, S, E)");
    const long B = k.shape(0), H = k.shape(1), S = k.shape(2), E = k.shape(3), Ev = v.shape(3);
    if (static_cast<long>(m.size()) != B * S) {
        method_of(memory, "write")(K, V);  // a mask of another shape: no position can be told apart
        return;
    }
    const float *pm = m.data();
    std::vector<long> real;
    for (long i = 0; i < B * S; ++i)
        if (pm[i] > 0) real.push_back(i);
    // Without padding the original arrays go in as they are, which saves the copy.
    if (static_cast<long>(real.size()) == B * S) {
        method_of(memory, "write")(K, V);
        return;
    }
    if (real.empty()) return;
    const long R = static_cast<long>(real.size());
    // Windows can hold different numbers of real positions, which no (B, H, S) block could store
    // without padding, so all of them are packed into one batch of R positions per head.
    darr ks = darr(std::vector<py::ssize_t>{1, H, R, E});
    darr vs = darr(std::vector<py::ssize_t>{1, H, R, Ev});
    const double *pk = k.data(), *pv = v.data();
    double *qk = ks.mutable_data(), *qv = vs.mutable_data();
    for (long h = 0; h < H; ++h)
        for (long j = 0; j < R; ++j) {
            // Splits the flat index back into window and position. With H = 2, S = 3 and mask rows
            // 1 1 0 and 1 0 0, real is {0, 1, 3}. Its last entry gives b = 1, s = 0, so head 1
            // copies from row (1 * 2 + 1) * 3 + 0 = 9 to row 1 * 3 + 2 = 5.
            const long b = real[static_cast<size_t>(j)] / S, s = real[static_cast<size_t>(j)] % S;
            const long src = (b * H + h) * S + s;
            std::copy(pk + src * E, pk + (src + 1) * E, qk + (h * R + j) * E);
            std::copy(pv + src * Ev, pv + (src + 1) * Ev, qv + (h * R + j) * Ev);
        }
    method_of(memory, "write")(ks, vs);
}

}  // namespace

void init(py::handle self, py::args args, py::kwargs kwargs, py::object memory_capacity, py::object memory_k,
          py::object memory_metric, py::object mem_gate_init_bias, py::object memory_min_neighbors) {
    // The encoder goes first: the memory and the gate below read n_heads and head_dim from self.
    base_init()(self, *args, **kwargs);
    self.attr("memory_capacity") = memory_capacity;
    self.attr("memory") = pkg_attr("PerHeadMemory")(self.attr("n_heads"), self.attr("head_dim"),
                                                    "capacity"_a = self.attr("memory_capacity"),
                                                    "memory_k"_a = memory_k, "metric"_a = memory_metric);
    // By default half of memory_k must be filled, but at least one slot: memory_k = 8 gives 4,
    // memory_k = 1 gives max(1, 0) = 1.
    if (memory_min_neighbors.is_none())
        memory_min_neighbors = builtin("max")(1, floordiv(memory_k, py::int_(2)));
    self.attr("memory_min_neighbors") = memory_min_neighbors;
    // One gate value per head, all starting at the same bias, in float64 whatever type the bias
    // has.
    self.attr("mem_gate") =
        numpy().attr("full")(self.attr("n_heads"), mem_gate_init_bias, "dtype"_a = numpy().attr("float64"));
    self.attr("memory_k") = memory_k;
    self.attr("memory_write_enabled") = true;
}

py::object predict(py::handle self, py::object input_ids, py::object embedded) {
    ModelLock lock(transformer::model_mutex(self));
    // The earlier value is saved rather than assumed, so a caller who had switched writes off
    // finds them still off afterwards.
    py::object prev = self.attr("memory_write_enabled");
    self.attr("memory_write_enabled") = false;
    py::object result;
    try {
        // Python's super() looks the method up past KNNTransformer; calling predict on self would
        // land in this function again. The class is named explicitly, not taken from self, so that
        // this also holds for subclasses.
        result = builtin("super")(py::type::of<KNNTransformer>(), self).attr("predict")(input_ids, embedded);
    } catch (...) {
        // A failed prediction must put the flag back too, or later passes would run with writes
        // switched off.
        self.attr("memory_write_enabled") = prev;
        throw;
    }
    self.attr("memory_write_enabled") = prev;
    return result;
}

void populate_memory(py::handle self, py::object X, py::object batch_size, py::object max_vectors_per_head,
                     py::object seed) {
    ModelLock lock(transformer::model_mutex(self));
    py::object np = numpy();
    array_arg(X, "X");  // None, texts and ragged rows refused by name
    size_arg(batch_size, "batch_size");
    size_arg(max_vectors_per_head, "max_vectors_per_head");
    py::object Xa = np.attr("asarray")(X, "dtype"_a = np.attr("float64"));
    py::tuple shape = py::tuple(Xa.attr("shape"));
    if (shape.size() < 2)
        throw py::value_error("X must have the axes (rows, positions, ...), got shape " + pystr(shape));
    py::object N = shape[0], S = shape[1];
    // Each row yields S vectors per head, so the row count is the vector budget divided by S, at
    // least 1 and at most N. A budget of 1000 with S = 64 gives 15 rows, or 960 vectors.
    py::object n_use = builtin("min")(N, builtin("max")(1, floordiv(max_vectors_per_head, S)));
    // Drawn without replacement, so no row is stored twice; this needs n_use <= N, which the min
    // above ensures. The same seed picks the same rows.
    py::object sel = default_rng(seed).attr("choice")(N, n_use, "replace"_a = false);
    // The new memory keeps the metric the model was built with.
    py::object metric = native(self).metric;
    // Must be read before the next statement replaces the memory it comes from.
    if (!metric) metric = self.attr("memory").attr("metric");
    // A fresh memory replaces the old one, so everything stored earlier is gone, also when a batch
    // below fails.
    self.attr("memory") = pkg_attr("PerHeadMemory")(self.attr("n_heads"), self.attr("head_dim"),
                                                    "capacity"_a = max_vectors_per_head,
                                                    "memory_k"_a = self.attr("memory_k"), "metric"_a = metric);
    // The passes below must not retrieve from the memory while it is only partly filled.
    self.attr("memory_read_enabled") = false;
    try {
        for (py::handle s : builtin("range")(0, n_use, batch_size)) {
            py::object stop = py::reinterpret_steal<py::object>(PyNumber_Add(s.ptr(), batch_size.ptr()));
            if (!stop) throw py::error_already_set();
            // Python slicing clips at the end: 10 rows in batches of 4 give 4, 4 and 2.
            py::object batch = Xa[sel[py::slice(py::reinterpret_borrow<py::object>(s), stop, py::none())]];
            method_of(self, "forward_continuous")(batch, "training"_a = false, "attn_dropout"_a = 0.0,
                                            "ffn_dropout"_a = 0.0);
            py::object cache = transformer::cache_of(self);
            // The cache belongs to the latest pass, so it has to be written before the next batch
            // runs.
            method_of(self.attr("memory"), "write")(cache["K"], cache["V"]);
        }
    } catch (...) {
        self.attr("memory_read_enabled") = true;
        throw;
    }
    self.attr("memory_read_enabled") = true;
}

py::object train(py::handle self, py::object input_ids_list, py::object y_true_list, py::object epochs,
                 py::object mode, py::object lr, py::object embedded, py::object max_norm, py::object schedule,
                 py::object pad_token_id, py::object batch_size) {
    ModelLock lock(transformer::model_mutex(self));
    KNNTransformer &me = native(self);
    // The encoder's loop runs the epochs; the steps it calls through the object note the
    // epoch's window, and it goes into the memory when the epoch is over.
    TrainSession outer = std::move(me.session);
    me.session = TrainSession{};
    // Only this flag makes train_step collect windows; steps called outside train leave the
    // session alone.
    me.session.active = true;
    py::object result;
    try {
        result = transformer::train(self, input_ids_list, y_true_list, epochs, mode, lr, embedded, max_norm,
                                    schedule, pad_token_id, batch_size);
        // The last epoch has no following step to trigger its write, so it happens here. If
        // training throws, the pending window is discarded.
        write_window(self, me.session);
    } catch (...) {
        me.session = std::move(outer);
        throw;
    }
    me.session = std::move(outer);
    return result;
}

py::tuple train_step(py::handle self, py::object input_ids, py::object epoch, py::object y_true, py::object lr,
                     py::object CME, py::object mode, py::object embedded, py::object max_norm,
                     py::object pad_token_id, py::object y_true_smooth) {
    ModelLock lock(transformer::model_mutex(self));
    KNNTransformer &me = native(self);
    TrainSession &st = me.session;
    bool take = false;
    // An epoch that is not a Python int, None for instance, cannot be matched to a step, so the
    // step runs without collecting anything.
    if (st.active && PyLong_Check(epoch.ptr())) {
        const long e = epoch.cast<long>();
        if (e != st.epoch) {
            // A new epoch: the finished one's window goes in before this step's forward pass.
            write_window(self, st);
            st.epoch = e;
            st.step = 0;
        }
        // Epoch e writes the window of its step e: every epoch a different window, each
        // training window once.
        take = st.step == e;
        ++st.step;
    }
    py::tuple result = transformer::train_step(self, input_ids, epoch, y_true, lr, CME, mode, embedded, max_norm,
                                               pad_token_id, y_true_smooth);
    // The cache holds this step's arrays only once the step has run. The session keeps references,
    // and the write waits for the epoch to end.
    if (take) {
        py::object cache = transformer::cache_of(self);
        st.K = cache["K"];
        st.V = cache["V"];
        // A cache without a mask gives None, which write_window takes to mean that every position
        // is real.
        st.mask = transformer::cache_get(cache, "mask", py::none());
    }
    return result;
}

}  // namespace cim::knn
