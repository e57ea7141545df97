// Pickling of the encoder and its KNN-memory variant (pickle, joblib, copy): every
// parameter and setting in the instance dictionary travels as it is, the forward cache
// starts empty. Collaborators that cannot pickle themselves travel as their state:
// the native per-head memory (with its search graphs, exactly) and the fitted target
// memory (in its byte form).
#include "core/checks.hpp"
#include "core/signature.hpp"
#include "models/transformer/knn_transformer.hpp"
#include "models/transformer/transformer.hpp"
#include "models/transformer/transformer_internal.hpp"

namespace cim::transformer {

namespace {

// Attributes of a search graph that live on the native side.
constexpr const char *kGraphFields[] = {"M0", "mL", "vectors", "neighbors", "max_level_of", "entry_point",
                                        "max_level"};


// The object's class reduces itself (its own pickle support, or one registered with copyreg).
bool pickles_itself(py::handle obj) {
    py::object t = py::type::of(obj);
    if (py::module_::import("copyreg").attr("dispatch_table").contains(t)) return true;
    py::object base = cim::builtins_module().attr("object");
    for (const char *name : {"__reduce_ex__", "__reduce__", "__getstate__"})
        if (!t.attr(name).is(base.attr(name))) return true;
    return false;
}

bool is_native(py::handle obj, const char *cls_name) {
    return py::type::of(obj).is(pkg_attr(cls_name)) && !pickles_itself(obj);
}

py::dict graph_state(py::handle index) {
    py::dict st;
    st["dict"] = index.attr("__dict__").attr("copy")();
    st["M"] = index.attr("M");
    st["ef_construction"] = index.attr("ef_construction");
    st["metric"] = index.attr("metric");
    for (const char *f : kGraphFields) st[f] = index.attr(f);
    // one owned block instead of views into the index
    py::list rows = st["vectors"];
    st["vectors"] = py::len(rows) ? numpy().attr("array")(rows) : py::object(py::list());
    return st;
}

py::object graph_from_state(py::dict st) {
    py::dict d = st["dict"];
    py::object index = pkg_attr("HNSW")(d["dim"], "M"_a = st["M"], "ef_construction"_a = st["ef_construction"],
                                        "metric"_a = st["metric"], "seed"_a = d["seed"]);
    for (const char *f : kGraphFields) index.attr(f) = st[f];
    index.attr("__dict__").attr("update")(d);
    return index;
}

py::dict memory_state(py::handle memory) {
    py::dict d = memory.attr("__dict__").attr("copy")();  // a copy: the memory keeps its own
    py::list graphs;
    for (py::handle index : memory.attr("indices"))
        graphs.append(is_native(index, "HNSW") ? py::object(graph_state(index))
                                                : py::object(py::make_tuple("as-is", index)));
    d.attr("pop")("indices");
    py::dict st;
    st["dict"] = d;
    st["indices"] = graphs;
    return st;
}

py::object memory_from_state(py::dict st) {
    py::dict d = st["dict"];
    py::object memory = pkg_attr("PerHeadMemory")(d["n_heads"], d["head_dim"], "capacity"_a = d["capacity"],
                                                  "memory_k"_a = d["memory_k"], "metric"_a = d["metric"],
                                                  "M"_a = d["M"], "ef_construction"_a = d["ef_construction"],
                                                  "seed"_a = d["seed"]);
    py::list indices;
    for (py::handle g : st["indices"]) {
        if (py::isinstance<py::tuple>(g))
            indices.append(py::tuple(py::reinterpret_borrow<py::object>(g))[1]);
        else
            indices.append(graph_from_state(as_dict(g, "indices")));
    }
    py::object md = memory.attr("__dict__");
    md.attr("update")(d);
    md["indices"] = indices;
    return memory;
}

// A fresh object of the class, built from the smallest settings with NumPy's process-wide
// generator left where it was, whose dictionary then takes the saved state.
py::object restore(py::object cls, py::dict state, py::object memory, py::object target_memory, py::object metric) {
    const bool knn = cls.is(pkg_attr("KNNAugmentedTransformer"));
    if (!knn && !cls.is(pkg_attr("Transformer"))) throw py::type_error("not a Transformer class");
    py::object rng_state = np_random().attr("get_state")();
    py::object obj;
    try {
        obj = knn ? cls(1, "d_model"_a = 1, "n_heads"_a = 1, "num_classes"_a = 1, "memory_capacity"_a = 1,
                        "memory_k"_a = 1)
                  : cls(1, "d_model"_a = 1, "n_heads"_a = 1, "num_classes"_a = 1);
    } catch (...) {
        np_random().attr("set_state")(rng_state);
        throw;
    }
    np_random().attr("set_state")(rng_state);
    py::object d = obj.attr("__dict__");
    d.attr("clear")();
    d.attr("update")(state);
    if (!py::isinstance<py::dict>(state.attr("get")("cache"))) d["cache"] = py::dict();
    if (!memory.is_none()) d["memory"] = memory_from_state(memory);
    if (!target_memory.is_none()) call(obj, "target_memory_from_bytes", target_memory);
    if (knn) obj.cast<knn::KNNTransformer &>().metric = metric;
    return obj;
}

py::tuple reduce(py::object obj, py::object restorer) {
    ModelLock lock(model_mutex(obj));
    py::dict state = obj.attr("__dict__").attr("copy")();  // a copy: the model keeps its own
    // The forward cache belongs to the last pass, not to the model; only the blend weight
    // that the next pass reads before writing it travels, so a copy trains on as the
    // original does.
    py::dict cache;
    py::object old = state.contains("cache") ? py::object(state["cache"]) : py::object(py::none());
    if (py::isinstance<py::dict>(old) && py::dict(old).contains("alpha")) cache["alpha"] = old["alpha"];
    state["cache"] = cache;
    py::object memory = py::none(), target = py::none(), metric = py::none();
    if (state.contains("memory") && is_native(state["memory"], "PerHeadMemory")) {
        memory = memory_state(state["memory"]);
        state.attr("pop")("memory");
    }
    if (state.contains("target_memory") && !state["target_memory"].is_none() &&
        is_native(state["target_memory"], "TargetMemory")) {
        target = call(obj, "target_memory_to_bytes");
        for (const char *k : {"target_memory", "target_memory_cfg", "target_memory_fp"})
            if (state.contains(k)) state.attr("pop")(k);
    }
    if (py::isinstance<knn::KNNTransformer>(obj)) {
        metric = obj.cast<knn::KNNTransformer &>().metric;
        if (!metric) metric = py::none();
    }
    return py::make_tuple(restorer,
                          py::make_tuple(py::type::of(obj), state, memory, target, metric));
}

}  // namespace

void enable_pickling(py::module_ &m, py::handle cls) {
    if (!py::hasattr(m, "_transformer_restore"))
        m.def("_transformer_restore", &restore, py::arg("cls"), py::arg("state"), py::arg("memory"),
              py::arg("target_memory"), py::arg("metric"),
              cim::doc("_transformer_restore(cls, state, memory, target_memory, metric)"),
              py::call_guard<cim::NativeRoad>());
    py::object restorer = m.attr("_transformer_restore");
    py::module_::import("copyreg").attr("pickle")(
        cls, py::cpp_function([restorer](py::object obj) { return reduce(obj, restorer); }, py::arg("obj"),
                             py::call_guard<cim::NativeRoad>()));
}

}  // namespace cim::transformer
