// Per-request records through the store's queue, the explicit save point `flush`, the
// retention setting and the write of everything queued at interpreter exit.
#include "core/checks.hpp"
#include "core/plain_method.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "storage/deferred.hpp"
#include "storage/storage_object.hpp"

namespace cim::storage {
namespace {

// Newest per-request rows kept per memory name and kind, unless a store or its class says.
constexpr long long kDefaultRequestHistory = 1000;

StockMethod m_save_model_dict("save_model_dict"), m_save_peer_needs("save_peer_needs_dict"),
    m_save_nodes("save_nodes_dict"), m_locator("get_database_path");

bool stock_store(py::handle store, const StockMethod &save) {
    if (!py::isinstance<ModelStorage>(store)) return false;
    return save.stock(store) && m_locator.stock(store) && !native_available();
}

// More rows than this per memory name and kind is no bound at all.
constexpr long long kMaxRequestHistory = 1LL << 31;

std::int64_t checked_history_limit(py::handle v) {
    long long n = 0;
    if (!exact_int(v, n) || n < 1 || n > kMaxRequestHistory) {
        PyErr_Clear();
        throw py::value_error("request_history_limit must be a positive int up to " +
                              std::to_string(kMaxRequestHistory) + ", got " + short_repr(v));
    }
    return static_cast<std::int64_t>(n);
}

std::int64_t history_limit(py::handle store) {
    return checked_history_limit(py::getattr(store, "request_history_limit", py::int_(kDefaultRequestHistory)));
}

// The setting is checked when it is set on a store: a value that would drop every record
// is refused there, not found out at the next prediction.
py::object get_history_limit(py::object self) {
    py::object d = py::getattr(self, "__dict__", py::none());
    if (PyDict_Check(d.ptr()) && py::reinterpret_borrow<py::dict>(d).contains("_request_history_limit"))
        return d[py::str("_request_history_limit")];
    return py::int_(kDefaultRequestHistory);
}

void set_history_limit(py::object self, py::object v) {
    checked_history_limit(v);
    py::object d = py::getattr(self, "__dict__");
    d[py::str("_request_history_limit")] = v;
}

void flush_at_exit() {
    if (RecordWriter *w = RecordWriter::current()) {
        MaybeRelease nogil;
        w->shutdown();
    }
}

// The interpreter's exit writes what is queued, before finalisation: the writer thread
// itself never touches Python.
void register_exit_flush() {
    static bool registered = false;
    if (registered) return;  // a forked child inherits the registration
    py::module_::import("atexit").attr("register")(py::cpp_function(&flush_at_exit));
    registered = true;
}

// Queues the record; a binding failure is the store's failure line, as a direct save prints.
void queue(py::handle store, RecordKind kind, const std::vector<py::object> &values, py::handle memory_name,
           py::handle model_type, const char *failed_line) {
    ModelStorage &st = state(store);
    const std::int64_t keep = history_limit(store);
    std::shared_ptr<StoreDb> db = store_db(st);
    const std::string earlier = without_gil([&] { return db->take_error(); });
    if (!earlier.empty()) print_line(failed_line + earlier);
    PendingRow row{kind, {}, {}, {}, keep, 0};
    try {
        int index = 1;
        for (auto &v : values) row.values.push_back(to_value(v, index++));
        row.memory_name = to_value(memory_name, 1);
        row.model_type = to_value(model_type, 2);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        print_line(failed_line + error_text(e));
        return;
    }
    register_exit_flush();
    RecordWriter &writer = RecordWriter::get();
    {
        MaybeRelease nogil;
        db->enqueue(std::move(row));
        if (db->pending() > 0) writer.notify(db);
    }
}

py::object ms_flush(py::object self) {
    ModelStorage &st = state(self);
    std::shared_ptr<StoreDb> db = store_db(st);
    const std::size_t written = without_gil([&] {
        if (RecordWriter *w = RecordWriter::current()) w->flush_path(db->path(), db.get());
        return db->flush();
    });
    return py::int_(written);
}

void bind_deferred(py::module_ &m) {
    py::object cls = m.attr("ModelStorage");
    for (StockMethod *method : {&m_save_model_dict, &m_save_peer_needs, &m_save_nodes, &m_locator})
        method->capture(cls);
    py::object property = py::module_::import("builtins").attr("property");
    cls.attr("request_history_limit") = property(py::cpp_function(&get_history_limit, py::arg("self")),
                                                 py::cpp_function(&set_history_limit, py::arg("self"), py::arg("value")));
    py::reinterpret_borrow<py::class_<ModelStorage>>(cls).def(
        "flush", &ms_flush,
        doc("flush(self)"));
}

}  // namespace

bool defer_model_dict(py::handle store, py::handle memory_name, py::handle model_dict, py::handle type,
                      py::handle model_type) {
    if (!stock_store(store, m_save_model_dict)) return false;
    py::object cleaned = store.attr("pipeline").attr("_sanitize_for_storage")(model_dict);
    py::object prepared = store.attr("_prepare_for_serialization")(cleaned);
    py::object text = json_dumps(prepared);
    const bool attn = type.equal(py::str("Transformer"));
    queue(store, attn ? RecordKind::AttnDict : RecordKind::ModelDict,
          {py::reinterpret_borrow<py::object>(memory_name), py::reinterpret_borrow<py::object>(model_type), text,
           py::int_(1)},
          memory_name, model_type, "[-] Cant save model memory due to: ");
    return true;
}

bool defer_peer_needs(py::handle store, py::handle memory_name, py::handle model_dict, py::handle target_pred,
                      py::handle agent_id, py::handle model_type) {
    if (!stock_store(store, m_save_peer_needs)) return false;
    py::object a = json_dumps(model_dict), t = json_dumps(target_pred), i = json_dumps(agent_id);
    queue(store, RecordKind::PeerNeeds,
          {py::reinterpret_borrow<py::object>(memory_name), py::reinterpret_borrow<py::object>(model_type), a, t, i,
           py::int_(1)},
          memory_name, model_type, "[-] Cant save model memory due to: ");
    return true;
}

bool defer_node(py::handle store, py::handle memory_name, py::handle node_memory, py::handle node_id,
                py::handle model_type) {
    if (!stock_store(store, m_save_nodes)) return false;
    py::object text = json_dumps(node_memory);
    queue(store, RecordKind::Node,
          {py::reinterpret_borrow<py::object>(memory_name), py::reinterpret_borrow<py::object>(model_type), text,
           py::reinterpret_borrow<py::object>(node_id), py::int_(1)},
          memory_name, model_type, "[-] Cant save Node memory due to: ");
    return true;
}

CIM_REGISTER(935, bind_deferred);

}  // namespace cim::storage
