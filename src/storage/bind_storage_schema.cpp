// Model store construction, database location, table set-up and agent-id history.
#include "storage/storage_object.hpp"

namespace cim::storage {
namespace {

// The default line serves the agent table and also the weight, graph-index and head-memory tables,
// which have no text of their own.
const char *success_line(Table t) {
    switch (t) {
        case Table::Model: return "|| Update Saved to database! ";
        case Table::ModelAttn: return "|| Update Attention Saved to database! ";
        case Table::Node: return "|| Update Node Saved to database! ";
        case Table::AccurateCache: return "|| Update cached to database! ";
        default: return "|| Update Agent Saved to database! ";
    }
}

// sys.stdin can be None in a process without a console, and isatty raises on a closed stream. Both
// count as "nobody to ask".
bool stdin_interactive() {
    try {
        py::object in = py::module_::import("sys").attr("stdin");
        if (in.is_none()) return false;
        return py::bool_(in.attr("isatty")());
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
}

// A path typed at the prompt: relative answers are taken under the working directory
// and must stay inside it.
std::string resolve_answer(py::handle answer) {
    py::module_ os = py::module_::import("os");
    py::object osp = os.attr("path");
    if (py::bool_(osp.attr("isabs")(answer))) return fs_encode(answer);
    py::object cwd = os.attr("getcwd")();
    py::object joined = osp.attr("join")(cwd, answer);
    // realpath removes ".." parts and follows links before the comparison. With /srv/app as
    // working directory, "data/../../x.db" resolves to /srv/x.db, whose common path with it is
    // /srv, so the answer is refused.
    py::object real = osp.attr("realpath")(joined);
    // The working directory is resolved too. Otherwise one reached through a link would never
    // match the resolved answer.
    py::object real_cwd = osp.attr("realpath")(cwd);
    // commonpath compares whole path components, so /srv/app2 does not pass as part of /srv/app,
    // as it would in a prefix test on the text.
    if (!osp.attr("commonpath")(py::make_tuple(real, real_cwd)).equal(real_cwd))
        throw py::value_error("database path " + pyrepr(answer) + " leads outside the working directory");
    return fs_encode(joined);
}

// Without a console to ask, the set-up stops with the failure it met, naming the file.
[[noreturn]] void raise_setup_error(py::error_already_set &e, Table t, const std::string &path,
                                    const std::string &why) {
    // The path holds file-system bytes that need not be valid UTF-8, and fsdecode can still turn
    // them into text for the message.
    py::object shown = py::module_::import("os").attr("fsdecode")(py::bytes(path));
    std::string msg = std::string("Cannot create table ") + table_name(t) + " in the database at " + pystr(shown) +
                      ": " + why;
    py::object type = e.type();
    py::object exc;
    try {
        // Keeps the original exception type so that existing except clauses still match. Some
        // types cannot be built from one message, UnicodeDecodeError for example, and those are
        // replaced by sqlite3.OperationalError.
        exc = type(msg);
    } catch (py::error_already_set &) {
        type = sqlite3_module().attr("OperationalError");
        exc = type(msg);
    }
    // The sqlite3 module sets these attributes on the raised object, so a newly built exception
    // lacks them until they are copied.
    for (const char *attr : {"sqlite_errorcode", "sqlite_errorname"})
        if (py::hasattr(e.value(), attr)) exc.attr(attr) = e.value().attr(attr);
    // SetCause takes over a reference, hence the inc_ref. The error must be set in Python before
    // error_already_set is constructed, because its constructor fetches the current one.
    PyException_SetCause(exc.ptr(), e.value().inc_ref().ptr());
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw py::error_already_set();
}

// Gives the id history one form: None becomes [], a tuple becomes a list, and a single id such as
// "a1" becomes ["a1"]. A list is returned as the same object, not a copy.
py::object as_id_list(py::object ids) {
    if (ids.is_none()) return py::list();
    if (PyList_Check(ids.ptr())) return ids;
    if (PyTuple_Check(ids.ptr())) return py::list(ids);
    py::list one;
    one.append(ids);
    return one;
}

}  // namespace

// Sets up the store in a fixed order. The location is resolved before the set-up methods, which
// ask for the path, and the tables are created before memory_exists queries one of them.
void ms_init(py::detail::value_and_holder &v_h, py::object pipeline, py::object memory_name, py::object db_path) {
    v_h.value_ptr() = new ModelStorage();
    // The holder is in place before any method runs on the half-built object.
    v_h.type->init_instance(v_h.inst, nullptr);
    py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
    self.attr("pipeline") = pipeline;
    self.attr("db_path") = db_path;
    as_python([&] { resolve_location(state(self), db_path); });
    // Called by Python name, so a subclass can replace single set-up steps. An exception from one
    // of them ends the construction.
    for (const char *setup : {"setup_storage_table", "setup_explainable_table", "setup_agent_table",
                              "setup_node_table", "setup_weight_table", "setup_accurate_cache_table",
                              "setup_hnsw_table", "setup_head_memory_table"})
        self.attr(setup)();
    self.attr("memory_name") = memory_name;
    // "Peer" checks agent_attn_storage, the table load_agent_id reads its ids from.
    py::object found = self.attr("memory_exists")(memory_name, py::arg("type") = "Peer");
    if (py::bool_(found)) {
        print_line("|| Found Matched ID from memory: " + s(memory_name) + "!");
        self.attr("id_history") = as_id_list(self.attr("load_agent_id")(memory_name));
    } else {
        self.attr("id_history") = py::list();
    }
}

py::object ms_get_database_path(py::object self) {
    const ModelStorage &st = state(self);
    print_line(std::string(st.frozen ? "Running as EXE, temp path: " : "Running as script, path: ") + st.dir);
    print_line("Looking for database at: " + st.path);
    const bool exists = py::bool_(py::module_::import("os").attr("path").attr("exists")(st.path));
    print_line(std::string("Database exists: ") + (exists ? "True" : "False"));
    return py::str(st.path);
}

// Creates one table with its indexes. On an ordinary failure it raises an error naming the file if
// no console is attached, and otherwise asks for another path. An empty answer skips the table,
// and a failure with the typed path is raised.
void ms_setup(py::object self, Table t) {
    const std::string path = locate(self);
    try {
        // as_python is the outer wrapper, so a C++ error has left the part that runs without the
        // GIL before it is handled there.
        as_python([&] { without_gil([&] { create_table(path, t); }); });
        print_line(success_line(t));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        const std::string why = error_text(e);
        print_line("|| Cant Update Database: " + why);
        if (!stdin_interactive()) raise_setup_error(e, t, path, why);
        py::object answer = cim::builtin("input")("|| Insert Database filepath: ");
        if (py::len(answer) > 0) {
            const std::string other = as_python([&] { return resolve_answer(answer); });
            as_python([&] { without_gil([&] { create_table(other, t); }); });
        } else {
            print_line("|| Skipping Database Modification...");
        }
    }
}

// Returns the newest active agent id, decoded from its JSON text, or None if the name has no
// active row. Native storage is tried first, and an ordinary failure there leads to the query
// below.
py::object ms_load_agent_id(py::object self, py::object memory_name) {
    const ModelStorage &st = state(self);
    return load_or(py::none(), "[-] Error loading ID from database: ", [&]() -> py::object {
        const std::string path = locate(self);
        if (native_available()) {
            try {
                py::object r = native_call("load_agent_id")(st.path, memory_name);
                print_line("[+] Got Agent ID Data from Database!");
                return r;
            } catch (py::error_already_set &e) {
                if (!is_ordinary(e)) throw;
                print_line("[!] Cant load agent ID data from DB: " + error_text(e));
            }
        }
        Row params = bind({memory_name});
        auto rows = on_store(state(self), path, OpenMode::ReadOnly, [&](Connection &c) {
            return c.query("SELECT agent_id FROM agent_attn_storage WHERE memory_name = ? AND is_active = 1 "
                           "ORDER BY id DESC LIMIT 1",
                           params, 1);
        });
        // Only for the printed line, which shows the result as a one-item tuple or None. The
        // return value is decoded separately.
        py::object fetched = rows.empty() ? py::object(py::none()) : py::object(py::make_tuple(from_value(rows[0][0])));
        print_line("[+] Retrieved Agent ID of " + s(memory_name) + ": result: " + s(fetched));
        if (rows.empty()) return py::none();
        return json_loads(from_value(rows[0][0]));
    });
}

}  // namespace cim::storage
