// Per-request records through the store's queue, the explicit save point `flush`, the
// retention setting and the write of everything queued at interpreter exit.
#include <pybind11/numpy.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/answers.hpp"
#include "core/checks.hpp"
#include "core/plain_method.hpp"
#include "core/row_key.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "storage/deferred.hpp"
#include "storage/storage_object.hpp"

namespace cim::storage {
namespace {

// Newest per-request rows kept per memory name and kind, unless a store or its class says.
constexpr long long kDefaultRequestHistory = 1000;

StockMethod m_save_model_dict("save_model_dict"), m_save_peer_needs("save_peer_needs_dict"),
    m_save_nodes("save_nodes_dict"), m_locator("get_database_path"), m_prepare("_prepare_for_serialization");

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

// The value set on this store object, or an empty object.
py::object own_history_limit(py::handle store) {
    py::object d = py::getattr(store, "__dict__", py::none());
    if (PyDict_Check(d.ptr()) && py::reinterpret_borrow<py::dict>(d).contains("_request_history_limit"))
        return d[py::str("_request_history_limit")];
    return py::object();
}

// The setting is checked when it is set on a store: a value that would drop every record
// is refused there, not found out at the next prediction. A store without a setting of its
// own (the ensemble's, say) follows its pipeline's store, so one setting there bounds every
// per-request record of the pipeline.
py::object get_history_limit(py::object self) {
    if (py::object own = own_history_limit(self)) return own;
    py::object pipeline = py::getattr(self, "pipeline", py::none());
    py::object main = pipeline.is_none() ? py::object(py::none()) : py::getattr(pipeline, "storage", py::none());
    if (!main.is(self) && py::isinstance<ModelStorage>(main))
        if (py::object set = own_history_limit(main)) return set;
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

// A numeric array copied for a record: its shape and its values in C order, as JSON numbers
// the way the host's json module writes them (integers, or floats with their shortest text),
// or, when `single` is set, a float32 array's floats at their own precision.
struct Numbers {
    std::vector<py::ssize_t> shape;
    std::vector<double> reals;
    std::vector<std::int64_t> ints;
    bool integer = false;
    bool single = false;
};

bool numbers_of(py::handle v, Numbers &out, bool own_precision = false) {
    if (!py::isinstance<py::array>(v)) return false;
    py::array a = py::reinterpret_borrow<py::array>(v);
    const char kind = a.dtype().kind();
    if (kind == 'i' || (kind == 'u' && a.dtype().itemsize() < 8)) {
        out.integer = true;
    } else if (kind != 'f') {
        return false;
    }
    out.single = own_precision && kind == 'f' && a.dtype().itemsize() == 4;
    out.shape.assign(a.shape(), a.shape() + a.ndim());
    if (out.integer) {
        auto c = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(a);
        if (!c) return false;
        out.ints.assign(c.data(), c.data() + c.size());
    } else {
        auto c = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
        if (!c) return false;
        out.reals.assign(c.data(), c.data() + c.size());
    }
    return true;
}

struct PairNumbers {
    Numbers in, out;
};

// One place of a sequence entry: a numeric array copied as numbers, or a value already
// written as JSON.
struct Piece {
    Numbers numbers;
    std::string json;  // used when not empty
};

struct RecordPart {
    std::string key;     // a compact pair under this key, or
    PairNumbers pair;
    std::string entry;   // an entry already written as JSON ("key": value), or its key alone
    std::string row_key; // when set, the pair's input is written as this key of its row
    std::vector<Piece> places;  // when set, the entry's value: `entry` holds its key as JSON
};

void put_real(std::string &s, double v, bool single = false) {
    if (std::isnan(v)) {
        s += "NaN";
        return;
    }
    if (std::isinf(v)) {
        s += v > 0 ? "Infinity" : "-Infinity";
        return;
    }
    char buf[40];
    const auto r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v))
                          : std::to_chars(buf, buf + sizeof buf, v);
    const std::string text(buf, r.ptr);
    s += text;
    if (text.find_first_of(".e") == std::string::npos) s += ".0";  // stays a float when read back
}

void put_numbers(std::string &s, const Numbers &n, std::size_t dim, std::size_t &pos, const char *sep = ", ") {
    if (dim == n.shape.size()) {
        if (n.integer) {
            if (pos < n.ints.size()) s += std::to_string(n.ints[pos]);
        } else if (pos < n.reals.size()) {
            put_real(s, n.reals[pos], n.single);
        }
        ++pos;
        return;
    }
    s += '[';
    for (py::ssize_t i = 0; i < n.shape[dim]; ++i) {
        if (i) s += sep;
        put_numbers(s, n, dim + 1, pos, sep);
    }
    s += ']';
}

// The record's JSON text, made when it is written.
std::string render_record(const std::vector<RecordPart> &parts) {
    std::string s = "{";
    bool first = true;
    for (const RecordPart &p : parts) {
        if (!first) s += ", ";
        first = false;
        if (p.key.empty()) {
            s += p.entry;
            if (p.places.empty()) continue;
            s += ": [";
            for (std::size_t i = 0; i < p.places.size(); ++i) {
                if (i) s += ", ";
                const Piece &piece = p.places[i];
                std::size_t pos = 0;
                if (piece.json.empty())
                    put_numbers(s, piece.numbers, 0, pos, ",");  // rows of hundreds of numbers
                else
                    s += piece.json;
            }
            s += ']';
            continue;
        }
        s += '"' + p.key + "\": [";
        std::size_t pos = 0;
        if (p.row_key.empty())
            put_numbers(s, p.pair.in, 0, pos);
        else
            s += '"' + p.row_key + '"';
        s += ", ";
        pos = 0;
        put_numbers(s, p.pair.out, 0, pos);
        s += ']';
    }
    s += '}';
    return s;
}

// The answer object of the memory's pair under `key` when the pair is two numeric arrays
// (copied into `into`); an empty object otherwise.
py::object compact_pair(py::dict d, const char *key, PairNumbers &into) {
    py::str k(key);
    if (!d.contains(k)) return py::object();
    py::object v = d[k];
    if (!PyTuple_Check(v.ptr()) || py::len(v) != 2) return py::object();
    py::object in = v[py::int_(0)], out = v[py::int_(1)];
    if (!numbers_of(in, into.in) || !numbers_of(out, into.out)) return py::object();
    return out;
}

// The key of a pair's stored feature rows (a 2-D float row block), empty when it has none.
std::string row_key_of(const Numbers &in) {
    if (in.integer || in.shape.size() != 2) return {};
    return digest::feature_row_key(in.reals.data(), std::size_t(in.shape[0]), std::size_t(in.shape[1]));
}

// The sequence entry of a one-entry cleaned dictionary as a record part: its numeric arrays
// copied (with own_precision, a float32 array is written at its own precision: what the
// attention record's owner chose to keep), its other places written as the store writes
// them. False when the entry is no sequence or holds no numeric array.
bool sequence_part(py::handle store, py::handle key, py::handle cleaned, RecordPart &part, bool own_precision) {
    py::dict d = py::reinterpret_borrow<py::dict>(cleaned);
    if (!PyUnicode_Check(key.ptr()) || !d.contains(key)) return false;
    py::object value = d[key];
    if (!PyTuple_Check(value.ptr()) && !PyList_Check(value.ptr())) return false;
    py::list items(value);
    std::vector<Piece> places(items.size());
    bool numeric = false;
    for (std::size_t i = 0; i < places.size(); ++i) {
        py::handle v = items[i];
        if (numbers_of(v, places[i].numbers, own_precision)) {
            numeric = true;
            continue;
        }
        places[i].json = utf8(json_dumps(store.attr("_prepare_for_serialization")(v)));
    }
    if (!numeric) return false;
    part.entry = utf8(json_dumps(key));
    part.places = std::move(places);
    return true;
}

// Queues the record; a binding failure is the store's failure line, as a direct save prints.
void queue(py::handle store, RecordKind kind, const std::vector<py::object> &values, py::handle memory_name,
           py::handle model_type, const char *failed_line, std::function<std::string()> render = {},
           std::size_t rendered_at = 0) {
    ModelStorage &st = state(store);
    const std::int64_t keep = history_limit(store);
    std::shared_ptr<StoreDb> db = store_db(st);
    PendingRow row{kind, {}, {}, {}, keep, 0, {}, 0};
    try {
        int index = 1;
        for (auto &v : values) row.values.push_back(to_value(v, index++));
        row.memory_name = to_value(memory_name, 1);
        row.model_type = to_value(model_type, 2);
        row.render = std::move(render);
        row.rendered_at = rendered_at;
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        const std::string earlier = without_gil([&] { return db->take_error(); });
        if (!earlier.empty()) print_line(failed_line + earlier);
        print_line(failed_line + error_text(e));
        return;
    }
    register_exit_flush();
    RecordWriter &writer = RecordWriter::get();
    // One release of the interpreter lock per record: the failure of an earlier background
    // write is read with the queueing, and printed before this call returns.
    std::string earlier;
    {
        MaybeRelease nogil;
        earlier = db->take_error();
        if (db->enqueue(std::move(row))) writer.notify(db);
    }
    if (!earlier.empty()) print_line(failed_line + earlier);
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
    for (StockMethod *method : {&m_save_model_dict, &m_save_peer_needs, &m_save_nodes, &m_locator, &m_prepare})
        method->capture(cls);
    py::object property = cim::builtin("property");
    cls.attr("request_history_limit") =
        property(py::cpp_function(&get_history_limit, py::arg("self"), py::call_guard<NativeRoad>()),
                 py::cpp_function(&set_history_limit, py::arg("self"), py::arg("value"), py::call_guard<NativeRoad>()));
    note_road(cls, "request_history_limit");
    py::reinterpret_borrow<StorageClass>(cls).def(
        "flush", &ms_flush,
        doc("flush(self)"));
}

}  // namespace


bool defer_memory_record(py::handle store, py::handle memory_name, py::handle memory, py::handle type,
                         py::handle model_type) {
    if (!stock_store(store, m_save_model_dict) || !m_prepare.stock(store) || !PyDict_Check(memory.ptr())) return false;
    py::object pipeline = store.attr("pipeline");
    py::dict d = py::reinterpret_borrow<py::dict>(memory);
    // The pairs kept as numbers: the title's token ids with the answer under "TW"/"TP", and
    // in place of a feature row (under "MW"/"MP", or as the ids of a Transformer of feature
    // rows) the row's key, a few dozen bytes where the row holds thousands: what a restarted
    // pipeline's gates compare.
    const bool attn = type.equal(py::str("Transformer"));
    auto parts = std::make_shared<std::vector<RecordPart>>();
    py::list items(d.attr("items")());  // a copy: the sanitiser runs Python code
    // The pairs under "TW" and "MW" hold the same feature row when the Transformer takes
    // feature rows: its key (a digest of the whole row) is made once.
    Numbers keyed;
    std::string keyed_key;
    auto key_of = [&](Numbers &in) {  // a row given a key is moved out of `in`
        if (!keyed_key.empty() && in.shape == keyed.shape && in.integer == keyed.integer && in.reals == keyed.reals)
            return keyed_key;
        std::string k = row_key_of(in);
        if (!k.empty()) {
            keyed = std::move(in);
            keyed_key = k;
        }
        return k;
    };
    for (py::handle item : items) {
        py::object key = item[py::int_(0)], value = item[py::int_(1)];
        if (PyUnicode_Check(key.ptr())) {
            const std::string k = utf8(key);
            if (k == "TW" || k == "TP" || k == "MW" || k == "MP") {
                RecordPart part{k, {}, {}, {}, {}};
                if (compact_pair(d, k.c_str(), part.pair)) {
                    // Feature rows (on either side: a Transformer of feature rows takes them
                    // as its ids) are kept as their key; token ids as numbers.
                    part.row_key = key_of(part.pair.in);
                    if (!part.row_key.empty()) part.pair.in = Numbers{};
                    if (k[0] == 'T' || !part.row_key.empty()) {
                        parts->push_back(std::move(part));
                        continue;
                    }
                }
            }
        }
        // The console's last lesson is the person's answer, not the models': it travels with
        // the whole save, never with every answered title.
        if (PyUnicode_Check(key.ptr()) && utf8(key) == "supervised_memory") continue;
        // Any other entry: the store's own serialisation of it, one entry at a time.
        py::dict one;
        one[key] = value;
        py::object cleaned = pipeline.attr("_sanitize_for_storage")(one);
        if (!PyDict_Check(cleaned.ptr()) || py::len(cleaned) == 0) continue;
        // A sequence holding numeric arrays (a batch record: texts, token ids, probability
        // rows, attention) keeps its arrays as numbers, written out by the writer thread.
        if (RecordPart part; sequence_part(store, key, cleaned, part, attn)) {
            parts->push_back(std::move(part));
            continue;
        }
        const std::string text = utf8(json_dumps(store.attr("_prepare_for_serialization")(cleaned)));
        if (text.size() < 2) continue;
        parts->push_back(RecordPart{{}, {}, text.substr(1, text.size() - 2), {}, {}});
    }
    // The pipeline memory's record names the models its pairs are of; a restarted pipeline
    // takes them as answers only under that identity.
    py::object models = attn ? py::object(py::none()) : answers::identity(pipeline);
    if (!models.is_none())
        parts->push_back(RecordPart{{}, {}, std::string("\"") + answers::kRecordKey + "\": \"" + utf8(models) + "\"", {}, {}});
    queue(store, attn ? RecordKind::AttnDict : RecordKind::ModelDict,
          {py::reinterpret_borrow<py::object>(memory_name), py::reinterpret_borrow<py::object>(model_type), py::none(),
           py::int_(1)},
          memory_name, model_type, "[-] Cant save model memory due to: ", [parts] { return render_record(*parts); }, 2);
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
