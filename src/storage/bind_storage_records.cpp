// Model dictionaries (save, load, repair), attention dictionaries, the existence check,
// memory clearing, binary model rows and whole-pipeline rows.
#include <algorithm>
#include <memory>
#include <optional>

#include "storage/storage_object.hpp"

namespace cim::storage {
namespace {

// Binary rows share model_storage with the record dictionaries but form their own
// family: dictionary saves, loads, checks and clearing leave them alone, and binary
// saves retire only binary rows of their own model type.
constexpr const char *kNewestModelDict =
    "SELECT model_data FROM model_storage WHERE memory_name = ? AND is_active = 1 AND model_binary IS NULL "
    "ORDER BY id DESC LIMIT 1";
// The attention table has no model_binary column, so this query needs no filter to keep binary
// rows out.
constexpr const char *kNewestAttnDict =
    "SELECT model_data FROM model_attn_storage WHERE memory_name = ? AND is_active = 1 ORDER BY id DESC LIMIT 1";
// Clearing only sets is_active to 0. The row and its JSON stay in the table, and loads pass over
// them because they ask for is_active = 1.
constexpr const char *kClearModelDicts =
    "UPDATE model_storage SET is_active = 0 WHERE memory_name = ? AND is_active = 1 AND model_binary IS NULL";
constexpr const char *kClearAttnDicts =
    "UPDATE model_attn_storage SET is_active = 0 WHERE memory_name = ? AND is_active = 1";
// model_data is left NULL here. The filled model_binary is what places the row in the binary
// family for the other queries.
constexpr const char *kInsertBinary =
    "INSERT INTO model_storage (memory_name, model_type, model_binary, is_active) VALUES (?, ?, ?, ?)";
// The type is compared with IS because = never matches NULL, so a row saved without a type can
// still be retired by the next save without one. last_insert_rowid() spares the row just added, so
// this must run on the connection that did the insert, before any further insert there.
constexpr const char *kRetireBinary =
    "UPDATE model_storage SET is_active = 0 WHERE memory_name = ? AND model_type IS ? AND is_active = 1 "
    "AND model_binary IS NOT NULL AND id != last_insert_rowid()";
// Ids come from an AUTOINCREMENT key, so the highest id is the latest save, whatever the model
// type.
constexpr const char *kNewestBinary =
    "SELECT model_binary FROM model_storage WHERE memory_name = ? AND is_active = 1 "
    "AND model_binary IS NOT NULL ORDER BY id DESC LIMIT 1";
// IS keeps a NULL parameter usable, but the loader switches to kNewestBinary when the type is
// None, so this one receives real types.
constexpr const char *kNewestBinaryOfType =
    "SELECT model_binary FROM model_storage WHERE memory_name = ? AND is_active = 1 "
    "AND model_binary IS NOT NULL AND model_type IS ? ORDER BY id DESC LIMIT 1";
// model_binary stays NULL, so a pipeline row counts as a dictionary row: the dictionary load, the
// existence check and the clearing see it under its name.
constexpr const char *kInsertPipeline =
    "INSERT INTO model_storage (memory_name, model_type, model_data, metadata, is_active) VALUES (?, ?, ?, ?, ?)";

// Opens (or checks) the connection an operation will use: failing to open is the caller's
// error, raised before anything is encoded.
void open_check(ModelStorage &st, const std::string &path, OpenMode mode) {
    // The callback has nothing to do. Reaching it shows that the connection is there, and the 0
    // merely gives on_store a result to hand back.
    as_python([&] { return on_store(st, path, mode, [](Connection &) { return 0; }); });
}

// Runs one of the "newest" queries read-only and moves its single row out. No match gives nullopt,
// while a failing read still throws, so callers can tell a missing record from a database error.
std::optional<Row> newest(ModelStorage &st, const std::string &path, const char *sql, const Row &params) {
    auto rows = on_store(st, path, OpenMode::ReadOnly, [&](Connection &c) { return c.query(sql, params, 1); });
    if (rows.empty()) return std::nullopt;
    return std::move(rows[0]);
}

// Compares through Python because the class count comes from a Python method and need not fit a C
// long. A result of -1 means the comparison itself raised, and that error is passed on.
bool gt(py::handle a, long b) {
    int r = PyObject_RichCompareBool(a.ptr(), py::int_(b).ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// RichCompareBool treats an object as equal to itself without calling its __eq__. That makes no
// difference for the integer lengths compared here.
bool eq(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Builds a copy made of plain containers: arrays become lists, tuples become lists, and
// dictionaries keep their keys. For example {"a": (array([1, 2]), 3)} becomes {"a": [[1, 2], 3]}.
// The input containers are not changed.
py::object prepare(py::handle obj, py::handle ndarray) {
    // tolist already yields nested lists of Python scalars for a numeric array, so its result is
    // not walked again.
    if (py::isinstance(obj, ndarray)) return obj.attr("tolist")();
    // A container that holds itself, or one nested too deeply, ends in a RecursionError here
    // instead of exhausting the C stack.
    if (Py_EnterRecursiveCall(" while preparing a record for storage")) throw py::error_already_set();
    // Declared only after the enter call has succeeded, so enter and leave stay paired on every
    // return and when a nested call throws.
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    if (PyDict_Check(obj.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(obj)) out[item.first] = prepare(item.second, ndarray);
        return out;
    }
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        py::list out;
        for (auto item : obj) out.append(prepare(item, ndarray));
        return out;
    }
    // Scalars, strings and unknown types are passed on as the same object. Whether they can be
    // written as JSON is left to json_dumps.
    return py::reinterpret_borrow<py::object>(obj);
}

// A two-item entry holding a sequence (stored input with its result, or features with a
// label) is a pair, not one array: its parts may differ in shape.
bool is_pair(py::handle v) {
    // The size macro does no type check, so v must already be a list. [[1, 2], 3] and [[1, 2], [3,
    // 4]] both count as pairs, while [1, 2] does not and is checked as a plain array.
    if (PyList_GET_SIZE(v.ptr()) != 2) return false;
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject *item = PyList_GET_ITEM(v.ptr(), i);
        if (PyList_Check(item) || PyTuple_Check(item)) return true;
    }
    return false;
}

}  // namespace

// Looks up the ndarray type once and hands it down, so the recursion does not repeat the lookup
// for nested values.
py::object ms_prepare_for_serialization(py::object self, py::object obj) {
    return prepare(obj, numpy().attr("ndarray"));
}

// Cleans the dictionary, turns it into JSON text once, and offers that text to native storage
// first and the database second. An ordinary failure of either is printed, not raised, but errors
// from opening, cleaning or encoding reach the caller.
py::object ms_save_model_dict(py::object self, py::object memory_name, py::object model_dict, py::object type,
                              py::object model_type) {
    ModelStorage &st = state(self);
    const std::string path = locate(self);
    open_check(st, path, OpenMode::ReadWrite);
    // Both steps are called through Python attributes, so a replaced pipeline method or a subclass
    // override takes effect. Cleaning comes first because the preparation changes container types.
    py::object cleaned = self.attr("pipeline").attr("_sanitize_for_storage")(model_dict);
    py::object prepared = self.attr("_prepare_for_serialization")(cleaned);
    py::object text = json_dumps(prepared);

    // Stays None unless the SQLite branch below writes the row, because the native call's result
    // is not used as an id.
    py::object id = py::none();
    bool native_saved = false;
    if (native_available()) {
        try {
            native_call("save_pipelines_dict")(st.path, memory_name, model_type, text);
            print_line("[+] Pipelines dictionary saved through native storage");
            native_saved = true;
        } catch (py::error_already_set &e) {
            // Errors that is_ordinary does not accept end the save. The others leave native_saved
            // false, which sends the same text to the database.
            if (!is_ordinary(e)) throw;
            print_line("[!] Cant save Pipelines dictionary due to: " + error_text(e));
        }
    }
    if (!native_saved) {
        // Only the exact string "Transformer" selects the attention table. Any other type, None
        // included, is stored as a model dictionary.
        const bool attn = type.equal(py::str("Transformer"));
        try {
            id = as_python([&]() -> py::object {
                // The Python values are turned into plain rows before on_store is entered, so the
                // callback works on C++ data alone. The value order must follow the insert
                // statement, and the second row carries the retire statement's own parameter.
                Row row = bind({memory_name, model_type, text, py::int_(1)});
                Row name = bind({memory_name});
                const RecordKind kind = attn ? RecordKind::AttnDict : RecordKind::ModelDict;
                auto rowid = on_store(st, path, OpenMode::ReadWrite, [&](Connection &c) {
                    return insert_retiring(c, insert_sql(kind), row, retire_sql(kind), name);
                });
                return py::int_(static_cast<long long>(rowid));
            });
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            print_line("[-] Cant save model memory due to: " + error_text(e));
        }
    }
    print_line("✅ Memory '" + s(memory_name) + "' saved as dict (ID: " + s(id) + ")");
    return id;
}

// Asks native storage first and reads the database only if that call raises an ordinary error.
// Both ways send the decoded JSON through _validate_and_repair, so the caller gets the same shapes
// from either source.
py::object ms_load_model_dict(py::object self, py::object memory_name) {
    ModelStorage &st = state(self);
    if (native_available()) {
        try {
            return as_python([&]() -> py::object {
                py::object n = self.attr("pipeline").attr("_get_num_classes")();
                // None and other false values become 0, which the repair code also uses for "class
                // count not known".
                if (!py::bool_(n)) n = py::int_(0);
                py::object r = native_call("load_and_validate_model_dict")(st.path, memory_name, n);
                // None is native storage's final answer. The database is not asked as well, since
                // only an exception leads there.
                if (r.is_none()) return py::none();
                return self.attr("_validate_and_repair")(json_loads(r), memory_name);
            });
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            print_line("[!] Native storage could not load the model dict, reading the database: " + error_text(e));
        }
    }
    return load_or(py::none(), "[!] Error loading model dict: ", [&]() -> py::object {
        Row params = bind({memory_name});
        auto row = newest(st, st.fs_path, kNewestModelDict, params);
        // No stored row gives None, which differs from the empty dictionary the repair step
        // returns for content it rejects.
        if (!row) return py::none();
        return self.attr("_validate_and_repair")(json_loads(from_value((*row)[0])), memory_name);
    });
}

// Sorts decoded data by shape. None becomes {}, a list of numbers becomes {"_cached_probs":
// array}, a dictionary is copied without its unusable entries, and other data is returned as it
// came. The expected class count n steers the length checks, and n = 0 turns them off.
py::object ms_validate_and_repair(py::object self, py::object data, py::object memory_name) {
    if (data.is_none()) return py::dict();
    py::module_ np = numpy();
    py::object ndarray = np.attr("ndarray");

    py::object n = py::int_(0);
    try {
        as_python([&] {
            // An object without a pipeline attribute is treated like one whose pipeline is None:
            // the class count is then guessed from the data.
            py::object pipeline = py::getattr(self, "pipeline", py::none());
            if (!pipeline.is_none()) {
                n = pipeline.attr("_get_num_classes")();
            } else if (PyDict_Check(data.ptr())) {
                // The first one-dimensional entry decides. With {"a": [[1, 2]], "b": [0.2, 0.3,
                // 0.5]}, "a" has two dimensions and is passed over, and "b" sets n to 3. The
                // result therefore depends on the dictionary's order.
                for (auto item : py::reinterpret_borrow<py::dict>(data)) {
                    py::handle v = item.second;
                    if (!PyList_Check(v.ptr()) && !py::isinstance(v, ndarray)) continue;
                    py::object arr;
                    try {
                        arr = np.attr("asarray")(v);
                    } catch (py::error_already_set &e) {
                        if (!is_ordinary(e)) throw;
                        continue;  // a ragged entry says nothing about the class count
                    }
                    if (arr.attr("ndim").cast<long>() == 1) {
                        n = py::int_(py::len(arr));
                        break;
                    }
                }
            }
        });
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        print_line("[!] Could not determine num_classes: " + error_text(e));
        // An unknown count must not block the load, so the length checks are switched off and the
        // shape checks still run.
        n = py::int_(0);
    }

    // An empty list skips this block and is returned unchanged further down, since it is no
    // dictionary either.
    if (PyList_Check(data.ptr()) && PyList_GET_SIZE(data.ptr()) > 0) {
        const Py_ssize_t len = PyList_GET_SIZE(data.ptr());
        // The length is tested before the contents, so it applies to lists of any items. With n =
        // 3, a list of 4 is replaced by {}, while one of 3 goes on to the number test.
        if (gt(n, 0) && !eq(py::int_(len), n)) {
            print_line("[!] Shape mismatch: got " + std::to_string(len) + ", expected " + s(n) + " — repairing");
            return py::dict();
        }
        // Looks at no more than the first ten items as a cheap filter. The float64 conversion
        // below then has to cope with the whole list, which is where a later misfit shows up.
        bool numeric = true;
        for (Py_ssize_t i = 0; i < std::min<Py_ssize_t>(len, 10) && numeric; ++i) {
            PyObject *item = PyList_GET_ITEM(data.ptr(), i);
            numeric = PyLong_Check(item) || PyFloat_Check(item);
        }
        if (numeric) {
            py::object probs;
            try {
                probs = np.attr("array")(data, py::arg("dtype") = np.attr("float64"));
            } catch (py::error_already_set &e) {
                // A non-number further down: the list is not probabilities; keep it as read.
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
                return data;
            }
            print_line("[!] List appears to be probabilities, wrapping");
            py::dict out;
            // Wrapping gives callers a dictionary in this case too, with the numbers already held
            // as a float64 array.
            out["_cached_probs"] = probs;
            return out;
        }
    }
    if (!PyDict_Check(data.ptr())) return data;

    // One-dimensional entries may hold n or 2n values. With n = 3, lengths 3 and 6 are kept and
    // length 4 is removed. The multiplication returns a new reference, hence the steal, and a null
    // result carries a Python error.
    py::object two_n = py::reinterpret_steal<py::object>(PyNumber_Multiply(n.ptr(), py::int_(2).ptr()));
    if (!two_n) throw py::error_already_set();
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(data)) {
        py::handle key = item.first, v = item.second;
        // None entries are dropped without a message.
        if (v.is_none()) continue;
        // Only lists that are not pairs are measured. Arrays, tuples, scalars and pairs go
        // straight to the copy at the end of the loop.
        if (PyList_Check(v.ptr()) && !is_pair(v)) {
            py::object arr;
            try {
                arr = np.attr("asarray")(v);
            } catch (py::error_already_set &e) {
                // Entries that are not one array (ragged rows) are kept as read.
                if (!is_ordinary(e)) throw;
            }
            // arr is still a null handle when the conversion failed, so a ragged entry skips the
            // checks and is kept.
            if (arr) {
                const long ndim = arr.attr("ndim").cast<long>();
                // Up to two dimensions are accepted. [[[1]]] converts to three and is removed,
                // whatever n is.
                if (ndim > 2) {
                    print_line("[!] Corrupted value for key " + s(key) + " (ndim=" + std::to_string(ndim) +
                               "), removing");
                    continue;
                }
                // An empty list converts to one dimension of length 0, so it is removed as well
                // once n is known. Two-dimensional entries are not compared with n.
                if (ndim == 1 && gt(n, 0)) {
                    py::int_ length(py::len(arr));
                    if (!eq(length, n) && !eq(length, two_n)) {
                        print_line("[!] Suspicious shape for key " + s(key) + ": " + s(arr.attr("shape")) +
                                   ", expected " + s(n) + " — removing");
                        continue;
                    }
                }
            }
        }
        // The value as read is stored, not the array made for checking, so lists stay lists.
        out[key] = v;
    }
    return out;
}

// Returns the attention record without the repair step that model dictionaries go through. The
// native result is passed on as it is, None included, while the database text is decoded here.
py::object ms_load_transformer_dict(py::object self, py::object memory_name) {
    ModelStorage &st = state(self);
    return load_or(py::none(), "[!] Error handling attention dict: ", [&]() -> py::object {
        if (native_available()) {
            // This inner try keeps an ordinary native failure from ending the whole load: it is
            // printed and the database is read next.
            try {
                py::object r = native_call("load_attention_dict")(st.path, memory_name);
                print_line("[+] Transformer attention loaded through native storage");
                return r;
            } catch (py::error_already_set &e) {
                if (!is_ordinary(e)) throw;
                print_line("[=]: " + error_text(e) + ", loading the Transformer attention from the SQLite database");
            }
        }
        Row params = bind({memory_name});
        auto row = newest(st, st.fs_path, kNewestAttnDict, params);
        if (!row) return py::none();
        return json_loads(from_value((*row)[0]));
    });
}

// Whether a queued record of the kind is stored under the name (a queued record becomes the
// name's active row when written).
namespace {

bool same_value(const Value &a, const Value &b) {
    if (a.index() != b.index()) return false;
    if (auto x = std::get_if<std::string>(&a)) return *x == std::get<std::string>(b);
    if (auto x = std::get_if<std::int64_t>(&a)) return *x == std::get<std::int64_t>(b);
    if (auto x = std::get_if<double>(&a)) return *x == std::get<double>(b);
    if (auto x = std::get_if<Blob>(&a)) return x->bytes == std::get<Blob>(b).bytes;
    return false;  // NULL equals nothing, as in SQL
}

// Scans the whole queue, since one match at any position is enough. Kind and name must both agree,
// so a queued node does not answer for a model dictionary of the same name.
bool queued_under(const std::deque<PendingRow> &rows, RecordKind kind, const Value &name) {
    for (const PendingRow &r : rows)
        if (r.kind == kind && same_value(r.memory_name, name)) return true;
    return false;
}

}  // namespace

// Lets native storage answer if it can, and otherwise combines the unwritten queue with the
// database. The type picks the table, the printed line and the queued kind together. A type not
// named below is looked up as a model dictionary.
py::object ms_memory_exists(py::object self, py::object memory_name, py::object type) {
    ModelStorage &st = state(self);
    // A look-up on the prediction path is no save point: the store's own queue answers for
    // the records not yet written.
    const bool native = native_available();
    const std::string path = native ? locate(self) : locate_for_read(self);
    if (native_available()) {
        try {
            py::object r = native_call("verify_memory_exist")(st.path, memory_name, type);
            print_line("[=] Memory exist: " + s(r));
            return r;
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;  // the database answers instead
        }
    }
    const char *sql = "SELECT 1 FROM model_storage WHERE memory_name = ? AND is_active = 1 AND model_binary IS NULL "
                      "LIMIT 1";
    const char *line = "|| Retrieved Memory: ";
    // Must name the same sort of record as sql, or the queue and the database would answer
    // different questions.
    std::optional<RecordKind> kind = RecordKind::ModelDict;
    if (type.equal(py::str("Transformer"))) {
        sql = "SELECT 1 FROM model_attn_storage WHERE memory_name = ? AND is_active = 1 LIMIT 1";
        line = "|| Retrieved Attention: ";
        kind = RecordKind::AttnDict;
    } else if (type.equal(py::str("Peer"))) {
        sql = "SELECT 1 FROM agent_attn_storage WHERE memory_name = ? AND is_active = 1 LIMIT 1";
        line = "|| Retrieved Peer Memory: ";
        kind = RecordKind::PeerNeeds;
    } else if (type.equal(py::str("Node"))) {
        sql = "SELECT 1 FROM node_storage WHERE memory_name = ? AND is_active = 1 LIMIT 1";
        kind = RecordKind::Node;
    } else if (type.equal(py::str("Accurate-Cache"))) {
        sql = "SELECT 1 FROM accurate_cache_storage WHERE memory_name = ? AND is_active = 1 LIMIT 1";
        line = "|| Retrieved Accurate Fact Cache Memory for memory: ";
        // No queued kind is matched for this cache, so the answer comes from the table alone.
        kind.reset();
    }
    Row params;
    try {
        // Binding happens ahead of the database work so that a name of an unsupported type is
        // answered with False instead of being treated as a database fault.
        params = as_python([&] { return bind({memory_name}); });
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        print_line("[!] Unexpected error in handling memory: " + error_text(e));
        return py::bool_(false);
    }
    try {
        const bool found = as_python([&] {
            std::shared_ptr<StoreDb> db = store_db(st);
            // The queue is consulted only when the path found is the one the store's database
            // object uses. For another file, or with native storage present, the file is queried
            // directly.
            if (native || path != db->path()) return newest(st, path, sql, params).has_value();
            return without_gil([&] {
                // Both callbacks use bound C++ values only, which lets them run without the GIL.
                // The test of kind comes before *kind, since the optional is empty for the
                // accurate cache.
                return db->read_or_queued(
                    [&](const std::deque<PendingRow> &rows) { return kind && queued_under(rows, *kind, params[0]); },
                    [&](Connection &c) { return !c.query(sql, params, 1).empty(); });
            });
        });
        print_line(line + s(memory_name));
        return py::bool_(found);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        // A database that cannot be read is not an empty one: the caller hears of it.
        if (e.matches(sqlite3_module().attr("OperationalError"))) {
            print_line("[!] Database error: " + error_text(e));
        } else {
            print_line("[!] Unexpected error in handling memory: " + error_text(e));
            // Other ordinary errors become False only if is_db_fault does not claim them. Database
            // faults go on to the throw below, after their message has been printed.
            if (!is_db_fault(e)) return py::bool_(false);
        }
        throw;
    }
}

// Retires the stored dictionaries of a name and returns True once the change is committed, even if
// no row matched. Ordinary errors are printed and give False. Binary rows of the name stay active.
py::object ms_fix_corrupted_memory(py::object self, py::object memory_name, py::object pipeline_only) {
    ModelStorage &st = state(self);
    // pipeline_only retires the pipeline memory alone and keeps the attention memory of the name.
    const bool attention_too = !truthy(pipeline_only);
    try {
        as_python([&] {
            Row name = bind({memory_name});
            on_store(st, st.fs_path, OpenMode::ReadWrite, [&](Connection &c) {
                // One transaction covers both tables, so a failure on the second leaves the first
                // as it was.
                c.begin_write();
                try {
                    c.run(kClearModelDicts, name);
                    if (attention_too) c.run(kClearAttnDicts, name);
                    c.commit();
                } catch (...) {
                    // The connection may be used again by later operations, so the open
                    // transaction is ended before the error travels on.
                    c.rollback();
                    throw;
                }
                return 0;
            });
        });
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        print_line("[!] Failed to clear memory: " + error_text(e));
        return py::bool_(false);
    }
    print_line("[✅] Cleared corrupted memory for " + s(memory_name));
    return py::bool_(true);
}

// Pickles the object and stores it as the active binary row of its name and type. Saving type "a"
// retires the earlier "a" row and leaves an active "b" row alone. Ordinary errors are logged and
// give None, so the caller must check the result.
py::object ms_save_model_binary(py::object self, py::object model_object, py::object memory_name,
                                py::object model_type) {
    ModelStorage &st = state(self);
    try {
        return as_python([&]() -> py::object {
            open_check(st, st.fs_path, OpenMode::ReadWrite);
            py::object payload = py::module_::import("pickle").attr("dumps")(model_object);
            Row row = bind({memory_name, model_type, payload, py::int_(1)});
            // The order follows the placeholders of kRetireBinary: name first, then type.
            Row retire = bind({memory_name, model_type});
            auto rowid = on_store(st, st.fs_path, OpenMode::ReadWrite, [&](Connection &c) {
                return insert_retiring(c, kInsertBinary, row, kRetireBinary, retire);
            });
            py::int_ id(static_cast<long long>(rowid));
            print_line("✅ Memory '" + s(memory_name) + "' saved as binary (ID: " + s(id) + ")");
            return id;
        });
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        std::string why = error_text(e);
        logger().attr("error")("[-] Error handling: " + why);
        return py::none();
    }
}

// A type of None means the newest binary row of any type, not rows saved without a type. No match
// gives None, and unlike in the save, errors reach the caller.
py::object ms_load_model_binary(py::object self, py::object memory_name, py::object model_type) {
    ModelStorage &st = state(self);
    return as_python([&]() -> py::object {
        const bool any_type = model_type.is_none();
        // The parameter count must fit the chosen statement, one or two placeholders, because
        // SQLite rejects a value bound past the last one.
        Row params = any_type ? bind({memory_name}) : bind({memory_name, model_type});
        auto row = newest(st, st.fs_path, any_type ? kNewestBinary : kNewestBinaryOfType, params);
        if (!row) return py::none();
        return py::module_::import("pickle").attr("loads")(from_value((*row)[0]));
    });
}

// Stores the whole pipeline as JSON under the fixed type "pipeline", with its top-level keys
// listed as metadata. Errors are raised to the caller. Earlier rows of the name are not retired
// here, and readers that order by id pick the latest.
py::object ms_save_complete_pipeline(py::object self, py::object pipeline_name, py::object pipeline_dict) {
    ModelStorage &st = state(self);
    return as_python([&]() -> py::object {
        open_check(st, st.fs_path, OpenMode::ReadWrite);
        py::object data = json_dumps(pipeline_dict);
        py::dict meta;
        // A keys view cannot be written as JSON, so it is copied to a list. {"x": 1, "y": 2} gives
        // {"components": ["x", "y"]}.
        meta["components"] = py::list(pipeline_dict.attr("keys")());
        py::object metadata = json_dumps(meta);
        Row row = bind({pipeline_name, py::str("pipeline"), data, metadata, py::int_(1)});
        auto rowid = on_store(st, st.fs_path, OpenMode::ReadWrite, [&](Connection &c) {
            c.begin_write();
            try {
                c.run(kInsertPipeline, row);
                // Read inside the transaction, straight after the insert, so no other insert on
                // this connection can change it first.
                auto rid = c.last_insert_rowid();
                c.commit();
                return rid;
            } catch (...) {
                c.rollback();
                throw;
            }
        });
        print_line("✅ Integrated pipeline '" + s(pipeline_name) + "' saved");
        return py::int_(static_cast<long long>(rowid));
    });
}

}  // namespace cim::storage
