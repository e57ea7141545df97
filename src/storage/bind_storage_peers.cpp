// Whole-dictionary records: peer-needs records, node registries and the verified-answer
// cache. Each save appends the memory's one active row in one write transaction.
#include <functional>
#include <memory>
#include <vector>
#include <optional>

#include "storage/storage_object.hpp"

namespace cim::storage {
namespace {

// The three placeholders take the values in the order the save's encoder lists them: memory name,
// JSON text, then 1 for the active flag.
constexpr const char *kInsertCache =
    "INSERT INTO accurate_cache_storage (memory_name, cache, is_active) VALUES (?, ?, ?)";
// Must run after the insert and on the same connection, because last_insert_rowid() is how the new
// row escapes being retired. Every other active row of that memory name goes to 0.
constexpr const char *kRetireCache =
    "UPDATE accurate_cache_storage SET is_active = 0 WHERE memory_name = ? AND is_active = 1 "
    "AND id != last_insert_rowid()";
// Highest id first with one row taken, so the answer is the latest save even if several rows of
// the name are active.
constexpr const char *kNewestCache =
    "SELECT cache FROM accurate_cache_storage WHERE memory_name = ? AND is_active = 1 ORDER BY id DESC LIMIT 1";
constexpr const char *kNewestNode =
    "SELECT node_data FROM node_storage WHERE memory_name = ? AND is_active = 1 ORDER BY id DESC LIMIT 1";
// Has no LIMIT: the loader walks the active rows from newest to oldest until one was not written
// by the caller's own agents.
constexpr const char *kActivePeers =
    "SELECT model_attn_data, model_target_pred, agent_id FROM agent_attn_storage "
    "WHERE memory_name = ? AND is_active = 1 ORDER BY id DESC";

// Save of one record: the connection is opened and the record encoded first (their
// failures reach the caller); a failing insert/retire/commit is rolled back, the
// connection closed and the failure line printed.
void append_record(py::handle self, const std::function<std::vector<py::object>()> &encode, const char *insert, const char *retire,
                   py::handle memory_name, const char *saved_line, const char *failed_line) {
    ModelStorage &st = state(self);
    const std::string path = locate(self);
    // The callback does nothing and its 0 is dropped; the call is here to open the database
    // outside the try, so that a bad path raises instead of ending as a printed line.
    as_python([&] { return on_store(st, path, OpenMode::ReadWrite, [](Connection &) { return 0; }); });
    std::vector<py::object> values = as_python([&] { return encode(); });
    try {
        as_python([&] {
            Row row;
            int index = 1;
            // Conversion to database values sits inside the try, unlike the encoding above: a
            // value that cannot be bound ends as the failure line, with nothing inserted.
            for (auto &v : values) row.push_back(to_value(v, index++));
            Row name = bind({memory_name});
            return on_store(st, path, OpenMode::ReadWrite,
                            [&](Connection &c) { return insert_retiring(c, insert, row, retire, name); });
        });
        print_line(saved_line);
    } catch (py::error_already_set &e) {
        // What passes this test is only printed, and the save method still returns None, so its
        // caller sees no difference from a successful save.
        if (!is_ordinary(e)) throw;
        print_line(failed_line + error_text(e));
    }
}

// Load of one record's single column; a database that cannot be read raises after the
// failure line, a stored value that does not decode gives None.
py::object load_record(py::handle self, const char *sql, py::handle memory_name, const char *failed_line) {
    return load_or(py::none(), failed_line, [&]() -> py::object {
        const std::string path = locate(self);
        Row params = bind({memory_name});
        auto rows = on_store(state(self), path, OpenMode::ReadOnly,
                             [&](Connection &c) { return c.query(sql, params, 1); });
        // A name without an active row is an ordinary outcome: None is returned with nothing to
        // decode.
        if (rows.empty()) return py::none();
        return json_loads(from_value(rows[0][0]));
    });
}

// The agent ids a stored record carries: its JSON list, or its one decoded id, or the
// raw text when it is not JSON.
py::list stored_ids(py::handle raw) {
    py::list ids;
    if (raw.is_none()) return ids;
    try {
        py::object decoded = json_loads(raw);
        // Stored text [1, 2] gives two ids and 7 gives the single id 7; text such as agent-a is
        // not JSON, so it lands in the handler and is kept as it is.
        if (PyList_Check(decoded.ptr())) return py::reinterpret_borrow<py::list>(decoded);
        ids.append(decoded);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        ids.append(raw);
    }
    return ids;
}

// Ids match across types by their text, so a stored 7 matches a caller's "7".
bool same_id(py::handle a, py::handle b) {
    if (a.equal(b)) return true;
    // None matches only None; without this line it would match the string "None" through the text
    // comparison below.
    if (a.is_none() || b.is_none()) return false;
    return pystr(a) == pystr(b);
}

// A record is skipped when it was written by (carries) one of the caller's agent ids.
bool excluded(py::handle raw, py::handle given) {
    // Decoded once for the record, then compared with each caller id. With [1, 2] stored and [2]
    // given, the raw text and 1 differ, 2 matches, and the record is skipped. An empty caller list
    // excludes nothing.
    py::list ids = stored_ids(raw);
    for (auto g : given) {
        // The undecoded text counts as an id too, so a caller's id equal to the whole stored
        // string also matches.
        if (!raw.is_none() && same_id(raw, g)) return true;
        for (auto id : ids)
            if (same_id(id, g)) return true;
    }
    return false;
}

}  // namespace

// Cache rows belong to the memory name alone: a save under another model type retires the same
// earlier row.
py::object ms_save_accurate_cache_dict(py::object self, py::object memory_name, py::object payload,
                                       py::object model_type) {
    append_record(
        self, [&] { return std::vector<py::object>{memory_name, json_dumps(payload), py::int_(1)}; }, kInsertCache,
        kRetireCache,
        memory_name, "|| Accurate cache saved!", "[-] Cant save accurate cache memory due to: ");
    return py::none();
}

py::object ms_load_accurate_cache(py::object self, py::object memory_name) {
    return load_record(self, kNewestCache, memory_name, "[!] Error handling cache dict: ");
}

// The look-up is by memory name only, so the newest active node record is returned whichever node
// id it was saved with.
py::object ms_load_node_dict(py::object self, py::object memory_name) {
    return load_record(self, kNewestNode, memory_name, "[!] Error handling node dict: ");
}

py::object ms_save_nodes_dict(py::object self, py::object memory_name, py::object node_memory, py::object node_id,
                              py::object model_type) {
    append_record(
        self,
        [&] {
            // Same order of values as defer_node queues for this record kind; a change to one has
            // to be made in the other.
            return std::vector<py::object>{memory_name, model_type, json_dumps(node_memory), node_id, py::int_(1)};
        },
        insert_sql(RecordKind::Node), retire_sql(RecordKind::Node), memory_name, "[||] Node data dictionary saved!", "[-] Cant save Node memory due to: ");
    return py::none();
}

py::object ms_save_peer_needs_dict(py::object self, py::object memory_name, py::object model_dict,
                                   py::object target_pred, py::object agent_id, py::object model_type) {
    append_record(
        self,
        [&] {
            // The agent ids are stored as JSON, which is the form stored_ids decodes when a peer
            // request is loaded.
            py::object a = json_dumps(model_dict), t = json_dumps(target_pred), i = json_dumps(agent_id);
            return std::vector<py::object>{memory_name, model_type, a, t, i, py::int_(1)};
        },
        insert_sql(RecordKind::PeerNeeds), retire_sql(RecordKind::PeerNeeds), memory_name, "|| Peer data Needs dictionary saved!",
        "[-] Cant save model memory due to: ");
    return py::none();
}

py::object ms_load_peer_request_dict(py::object self, py::object memory_name, py::object agent_id) {
    print_line("|| Peer request with Agent");
    return load_or(py::make_tuple(py::none(), py::none()), "|| Cant load peer request memory due to: ",
                   [&]() -> py::object {
                       const std::string path = locate(self);
                       // A plain string would also iterate, character by character, and "ab" would
                       // be compared as the ids "a" and "b"; hence only a list is accepted.
                       if (!PyList_Check(agent_id.ptr()))
                           throw py::type_error("agent_id must be a list of agent ids, got " +
                                                pystr(py::type::handle_of(agent_id).attr("__name__")));
                       Row params = bind({memory_name});
                       auto rows = on_store(state(self), path, OpenMode::ReadOnly,
                                            [&](Connection &c) { return c.query(kActivePeers, params); });
                       for (const Row &row : rows) {
                           if (excluded(from_value(row[2]), agent_id)) continue;
                           print_line("|| Retrieved Peer Request memory: " + s(memory_name) +
                                      " for agent_id: " + s(agent_id) + ": with total result: 2");
                           return py::make_tuple(json_loads(from_value(row[0])), json_loads(from_value(row[1])));
                       }
                       // Reached when there are no active rows or all of them carry one of the
                       // caller's ids; the pair keeps the result unpackable into two.
                       return py::make_tuple(py::none(), py::none());
                   });
}

}  // namespace cim::storage
