// HNSW indices and per-head memories as JSON rows of their own tables. A load checks and
// converts the whole stored dictionary before it changes a field, so an incomplete or
// inconsistent row leaves the live object as it was.
#include <vector>

#include "models/memory/hnsw_object.hpp"
#include "models/memory/per_head_memory_object.hpp"
#include "storage/weights/weights_common.hpp"

namespace cim::storage {
namespace {

// The retiring statement spares the row last_insert_rowid() names, so it must follow the insert on
// the same connection. On a connection that has inserted nothing that id is 0, and the active rows
// of the name would all be retired.
constexpr const char *kInsertHnsw =
    "INSERT INTO hnsw_weight_storage (memory_name, model_type, weights, is_active) VALUES (?, ?, ?, ?)";
constexpr const char *kRetireHnsw =
    "UPDATE hnsw_weight_storage SET is_active = 0 WHERE memory_name = ? AND is_active = 1 AND id != last_insert_rowid()";
// Has no ordering, so it relies on saves leaving one active row for each name.
constexpr const char *kActiveHnsw = "SELECT weights FROM hnsw_weight_storage WHERE memory_name = ? AND is_active = 1";
constexpr const char *kInsertHeads =
    "INSERT INTO head_memory_storage (memory_name, model_type, weights, is_active) VALUES (?, ?, ?, ?)";
constexpr const char *kRetireHeads =
    "UPDATE head_memory_storage SET is_active = 0 WHERE memory_name = ? AND is_active = 1 AND id != last_insert_rowid()";
constexpr const char *kActiveHeads = "SELECT weights FROM head_memory_storage WHERE memory_name = ? AND is_active = 1";

constexpr const char *kHnswKeys[] = {"dim",       "M",           "ef_construction", "metric",
                                     "seed",      "vectors",     "neighbors",       "max_level_of",
                                     "entry_point", "max_level", "rng_state"};
// These are the record's names, not always the object's: apply_heads writes k to memory_k, count
// to _count and head_seeds to _head_seeds.
constexpr const char *kHeadKeys[] = {"n_heads",  "head_dim",   "capacity", "k",      "metric", "evict_batch",
                                     "seed",     "head_seeds", "indices",  "values", "count"};

// Checks only that the keys are present; their values are left to the stage functions, and extra
// keys are ignored. The array length N is deduced, so a key added to a list is checked without
// further change.
template <std::size_t N>
py::dict stored_object(py::handle v, const char *const (&keys)[N], const char *what) {
    if (!PyDict_Check(v.ptr())) throw py::type_error(std::string("the stored ") + what + " is not an object");
    py::dict d = py::reinterpret_borrow<py::dict>(v);
    for (const char *k : keys)
        if (!d.contains(k)) throw py::key_error(std::string("the stored ") + what + " lacks '" + k + "'");
    return d;
}

std::int64_t count_of(py::handle v, const char *what) {
    const std::int64_t n = as_index(v);
    if (n < 0) throw py::value_error(std::string(what) + " is negative: " + std::to_string(n));
    return n;
}

py::list list_of(py::handle v, const char *what) {
    if (!PyList_Check(v.ptr())) throw py::type_error(std::string(what) + " is not a list");
    return py::reinterpret_borrow<py::list>(v);
}

// The message names both sides, for example "head_seeds holds 3 entries, n_heads gives 4".
void require_len(const py::list &l, std::int64_t n, const char *what, const char *against) {
    if (static_cast<std::int64_t>(l.size()) != n)
        throw py::value_error(std::string(what) + " holds " + std::to_string(l.size()) + " entries, " + against +
                              " gives " + std::to_string(n));
}

// One index's fields, converted and checked against one another.
struct HnswStage {
    // Held as Python objects ready to assign, so apply_hnsw has nothing left to convert. ef goes
    // to ef_construction and levels to max_level_of.
    py::object dim, M, ef, metric, seed, vectors, neighbors, levels, entry_point, max_level, rng_state;
};

// Works on the record alone and raises at the first mismatch. Saves call it just for these checks,
// while loads and stage_heads pass the result on to apply_hnsw. The number of vectors is the node
// count that the levels, neighbours and entry point are measured against.
HnswStage stage_hnsw(py::handle v) {
    py::dict d = stored_object(v, kHnswKeys, "HNSW index");
    HnswStage st;
    const std::int64_t dim = count_of(d["dim"], "dim");
    st.dim = py::int_(dim);
    st.M = py::int_(as_index(d["M"]));
    st.ef = py::int_(as_index(d["ef_construction"]));
    st.metric = d["metric"];
    st.seed = d["seed"];

    py::list vectors = list_of(d["vectors"], "vectors");
    const std::int64_t n = static_cast<std::int64_t>(vectors.size());
    // An empty index keeps a plain list: converting [] would give an array of shape (0,), which
    // the two-dimensional test below would refuse.
    if (n) {
        py::array a;
        try {
            a = numpy().attr("asarray")(vectors, py::arg("dtype") = numpy().attr("float32"));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            throw py::value_error("vectors are not rows of numbers: " + error_text(e));
        }
        // With dim 4, three vectors must form a (3, 4) array; a flat list of numbers has one
        // dimension and fails here.
        if (a.ndim() != 2 || a.shape(1) != dim)
            throw py::value_error("vectors of shape " + pystr(a.attr("shape")) + " do not match dim " +
                                  std::to_string(dim));
        st.vectors = a;
    } else {
        st.vectors = py::list();
    }

    py::list levels = list_of(d["max_level_of"], "max_level_of");
    py::list neighbors = list_of(d["neighbors"], "neighbors");
    require_len(levels, n, "max_level_of", "vectors");
    require_len(neighbors, n, "neighbors", "vectors");
    py::list lv;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t level = count_of(levels[i], "a node level");
        lv.append(py::int_(level));
        py::list node = list_of(neighbors[i], "a node's neighbour list");
        // A node is linked on each level from 0 up to its own, so level 2 needs three lists and
        // level 0 still needs one.
        if (static_cast<std::int64_t>(node.size()) != level + 1)
            throw py::value_error("node " + std::to_string(i) + " has " + std::to_string(node.size()) +
                                  " neighbour levels for level " + std::to_string(level));
        for (py::handle layer : node)
            for (py::handle id : list_of(layer, "a neighbour level")) {
                const std::int64_t j = as_index(id);
                // Neighbour ids are positions in vectors, so with n nodes they run from 0 to n -
                // 1.
                if (j < 0 || j >= n)
                    throw py::value_error("node " + std::to_string(i) + " links to " + std::to_string(j) +
                                          ", which is not a node");
            }
    }
    st.levels = lv;
    // The neighbour lists are taken over from the parsed record, not copied; the levels above are
    // a new list.
    st.neighbors = neighbors;

    const std::int64_t entry = as_index(d["entry_point"]);
    const std::int64_t top = as_index(d["max_level"]);
    // An empty index must have -1 for both the entry point and the top level. This test must
    // precede the next one, which uses entry as a position in lv.
    if (n == 0 ? entry != -1 : (entry < 0 || entry >= n))
        throw py::value_error("entry_point " + std::to_string(entry) + " is not a node of " + std::to_string(n));
    // With levels [0, 2, 1] and entry point 1, max_level has to be 2.
    if (n == 0 ? top != -1 : top != as_index(lv[static_cast<std::size_t>(entry)]))
        throw py::value_error("max_level " + std::to_string(top) + " is not the level of the entry point");
    st.entry_point = py::int_(entry);
    st.max_level = py::int_(top);

    // The generator's state as random.Random takes it; tried on a spare generator first.
    py::tuple rs = unpack(d["rng_state"], 3);
    // JSON has no tuples, so the state comes back as nested lists, while setstate needs its inner
    // sequence as a tuple.
    st.rng_state = py::make_tuple(rs[0], py::tuple(list_of(rs[1], "the generator state")), rs[2]);
    py::module_::import("random").attr("Random")().attr("setstate")(st.rng_state);
    return st;
}

void apply_hnsw(py::handle index, const HnswStage &st) {
    // Fetched before the first assignment, so an object without a generator raises while its
    // fields are still unchanged. The generator is then updated in place at the end, not replaced.
    py::object rng = index.attr("_rng");
    index.attr("dim") = st.dim;
    index.attr("M") = st.M;
    index.attr("ef_construction") = st.ef;
    index.attr("metric") = st.metric;
    index.attr("seed") = st.seed;
    index.attr("vectors") = st.vectors;
    index.attr("neighbors") = st.neighbors;
    index.attr("max_level_of") = st.levels;
    index.attr("entry_point") = st.entry_point;
    index.attr("max_level") = st.max_level;
    rng.attr("setstate")(st.rng_state);
}

// The per-head memory's fields, each head's index rebuilt as a new HNSW object.
struct HeadsStage {
    py::object n_heads, head_dim, capacity, k, metric, evict_batch, seed, head_seeds, indices, values, count;
};

// Each head goes through stage_hnsw and gets an HNSW object of its own. Filling those with
// apply_hnsw is harmless to the live memory, which does not refer to them until apply_heads
// assigns the new lists.
HeadsStage stage_heads(py::handle v) {
    py::dict d = stored_object(v, kHeadKeys, "per-head memory");
    HeadsStage st;
    const std::int64_t H = count_of(d["n_heads"], "n_heads");
    st.n_heads = py::int_(H);
    st.head_dim = py::int_(count_of(d["head_dim"], "head_dim"));
    st.capacity = py::int_(as_index(d["capacity"]));
    st.k = py::int_(as_index(d["k"]));
    st.metric = d["metric"];
    st.evict_batch = py::int_(as_index(d["evict_batch"]));
    st.seed = d["seed"];
    py::list seeds = list_of(d["head_seeds"], "head_seeds");
    py::list indices = list_of(d["indices"], "indices");
    py::list values = list_of(d["values"], "values");
    py::list count = list_of(d["count"], "count");
    require_len(seeds, H, "head_seeds", "n_heads");
    require_len(indices, H, "indices", "n_heads");
    require_len(values, H, "values", "n_heads");
    require_len(count, H, "count", "n_heads");

    py::object hnsw = pkg_attr("HNSW");
    py::list new_indices, new_values, new_count;
    for (std::int64_t h = 0; h < H; ++h) {
        const auto i = static_cast<std::size_t>(h);
        HnswStage hs = stage_hnsw(indices[i]);
        py::list rows = list_of(values[i], "a head's values");
        const std::int64_t c = count_of(count[i], "a head's count");
        const std::int64_t nodes = static_cast<std::int64_t>(py::len(hs.levels));
        // The stored count, the value rows and the index nodes must all agree, since each key in
        // the index has one value row. A head counting 5 with 5 values but 4 nodes is refused.
        if (c != static_cast<std::int64_t>(rows.size()) || c != nodes)
            throw py::value_error("head " + std::to_string(h) + " counts " + std::to_string(c) + " rows but holds " +
                                  std::to_string(rows.size()) + " values and " + std::to_string(nodes) + " keys");
        py::list head_values;
        if (!rows.empty()) {
            // Value rows are arrays, as the memory's own writes store them.
            py::array a;
            try {
                a = numpy().attr("array")(rows, py::arg("dtype") = numpy().attr("float64"));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
                throw py::value_error("head " + std::to_string(h) + " values are not rows of numbers: " +
                                      error_text(e));
            }
            // Rows of unequal length already fail in the conversion; this catches a flat list such
            // as [1, 2, 3], which converts but has one dimension.
            if (a.ndim() != 2)
                throw py::value_error("head " + std::to_string(h) + " values are not rows of numbers");
            // Iterating over the array yields views, so the rows of one head share a single
            // buffer.
            for (py::handle row : a) head_values.append(row);
        }
        // The constructor receives the staged settings; apply_hnsw then sets them again along with
        // the nodes, the links and the generator state.
        py::object index = hnsw(py::arg("dim") = hs.dim, py::arg("M") = hs.M, py::arg("ef_construction") = hs.ef,
                                py::arg("metric") = hs.metric, py::arg("seed") = hs.seed);
        apply_hnsw(index, hs);
        new_indices.append(index);
        new_values.append(head_values);
        new_count.append(py::int_(c));
    }
    st.head_seeds = seeds;
    st.indices = new_indices;
    st.values = new_values;
    st.count = new_count;
    return st;
}

void apply_heads(py::handle memory, const HeadsStage &st) {
    // Shared by both branches below, so the locked and the plain path assign the same fields.
    auto set_all = [&] {
        memory.attr("n_heads") = st.n_heads;
        memory.attr("head_dim") = st.head_dim;
        memory.attr("capacity") = st.capacity;
        memory.attr("memory_k") = st.k;
        memory.attr("metric") = st.metric;
        memory.attr("evict_batch") = st.evict_batch;
        memory.attr("seed") = st.seed;
        memory.attr("_head_seeds") = st.head_seeds;
        memory.attr("indices") = st.indices;
        memory.attr("values") = st.values;
        memory.attr("_count") = st.count;
    };
    py::object cls = per_head_memory_class();
    // The cast that reaches mu needs exactly this class. Other objects, subclasses included, take
    // the same values through plain attribute assignment.
    if (cls && Py_TYPE(memory.ptr()) == reinterpret_cast<PyTypeObject *>(cls.ptr())) {
        // Writers and retrievals of the memory see the old state or the new one whole.
        UniqueGuard guard(memory.cast<PerHeadMemoryObject &>().mu);
        set_all();
    } else {
        set_all();
    }
}

// An index given by the caller wins; None means the one the pipeline's second model holds. A
// missing attribute on that path raises.
py::object reach_index(py::handle self, py::handle index) {
    if (!index.is_none()) return py::reinterpret_borrow<py::object>(index);
    return self.attr("pipeline").attr("model2").attr("memory").attr("hnsw_arch");
}

// Without a given memory, the pipeline's knn_tf is preferred if it exists and is not None;
// otherwise the memory of model2 is used.
py::object reach_memory(py::handle self, py::handle memory) {
    if (!memory.is_none()) return py::reinterpret_borrow<py::object>(memory);
    py::object pipeline = self.attr("pipeline");
    py::object knn = py::getattr(pipeline, "knn_tf", py::none());
    return (knn.is_none() ? py::object(pipeline.attr("model2")) : knn).attr("memory");
}

// One row of a vector memory; `check` stages the record as its restore reads it, so a save
// the restore would refuse is not written. A save that does not write raises after its line.
template <class Check>
py::object save_row(py::handle self, py::handle memory_name, py::handle model_type, py::handle target,
                    const char *insert, const char *retire, const char *saved, const char *failed, Check &&check) {
    // Opened outside the try block because there is no connection to close if opening fails.
    auto conn = save_step(failed, [&] { return open_located(self, OpenMode::ReadWrite); });
    try {
        save_step(failed, [&] {
            py::object text = json_dumps(target.attr("to_dict")());
            // The check gets the text parsed back, not the original dictionary, so it sees what a
            // load will see, with tuples already turned into lists. It runs before the insert, so
            // a refusal leaves the table unchanged.
            check(json_loads(text));
            Row row = bind({memory_name, model_type, text, py::int_(1)});
            Row name = bind({memory_name});
            insert_retire(*conn, insert, row, retire, name);
            // Closing belongs to the step, so an error here counts as a failed save and the
            // success line is not printed.
            without_gil([&] { conn->close(); });
        });
    } catch (...) {
        close_quietly(conn);
        throw;
    }
    print_line(saved);
    return py::none();
}

// Returns False when no active row exists, and None once a row was found, whether the restore
// succeeded or its error was printed. Errors in binding the name, opening the database or querying
// it are raised to the caller instead.
template <class Restore>
py::object load_row(py::handle self, py::handle memory_name, const char *select, const char *found,
                    const char *loaded, const char *failed, Restore &&restore) {
    // Bound before the connection is opened, so a name that cannot be bound leaves nothing to
    // close.
    Row name = as_python([&] { return bind({memory_name}); });
    auto conn = open_located(self, OpenMode::ReadOnly);
    std::optional<Row> row;
    try {
        row = first_row(*conn, select, name);
    } catch (...) {
        close_quietly(conn);
        throw;
    }
    // The row has been fetched, so the database is not held open while the restore runs.
    close_quietly(conn);
    if (!row) {
        print_line("[=] No saved weights for " + s(memory_name));
        return py::bool_(false);
    }
    print_line(found);
    py::object err;
    const bool ok = guarded(
        [&] {
            as_python([&] {
                py::object value = from_value((*row)[0]);
                // Text is parsed here; another kind of value goes on as it is and is refused by
                // stored_object unless it is a dictionary.
                if (PyUnicode_Check(value.ptr())) value = json_loads(value);
                restore(value);
            });
        },
        err, true);
    if (ok) {
        print_line(loaded);
    } else {
        print_line(failed + pystr(err));
        print_traceback(err);
    }
    return py::none();
}

}  // namespace

// The target is looked up while the arguments are built, before save_row starts, so a missing
// index raises without the failure line. The staged result is dropped: only its checks matter.
py::object ms_save_hnsw_memory(py::object self, py::object memory_name, py::object model_type, py::object index) {
    return save_row(self, memory_name, model_type, reach_index(self, index), kInsertHnsw, kRetireHnsw,
                    "[||] All HNSW Setup dictionary saved!", "[-] Cant save Weights due to: ",
                    [](py::handle value) { stage_hnsw(value); });
}

// The check rebuilds each head's index just as a load does, so a save also does that work and then
// discards it.
py::object ms_save_memory_head(py::object self, py::object memory_name, py::object model_type, py::object memory) {
    return save_row(self, memory_name, model_type, reach_memory(self, memory), kInsertHeads, kRetireHeads,
                    "[||] All kNN-Memory heads dictionary saved!", "[-] Cant save Memory heads due to: ",
                    [](py::handle value) { stage_heads(value); });
}

// The target is looked up inside the restore, unlike in the save, so a missing index is printed as
// a failed load, and only after a row was found.
py::object ms_load_hnsw_setup(py::object self, py::object memory_name, py::object index) {
    return load_row(self, memory_name, kActiveHnsw, "[+] HNSW Setup memory is found!", "[+] All HNSW Setups are loaded!",
                    "[!] Cant load any HNSW Setups due to: ", [&](py::handle value) {
                        py::object target = reach_index(self, index);
                        HnswStage st = stage_hnsw(value);
                        apply_hnsw(target, st);
                    });
}

py::object ms_load_head_memory_setup(py::object self, py::object memory_name, py::object memory) {
    return load_row(self, memory_name, kActiveHeads, "[+] Memory head setup is found!",
                    "[+] All Per-Head Memory Setups are loaded!", "[!] Cant load any Weights due to: ",
                    [&](py::handle value) {
                        py::object target = reach_memory(self, memory);
                        // Staging ends before apply_heads is called, so the memory's lock is held
                        // for the assignments alone and not while the indices are rebuilt.
                        HeadsStage st = stage_heads(value);
                        apply_heads(target, st);
                    });
}

}  // namespace cim::storage
