// The model store's Python object: the C++ state of a ModelStorage instance and the
// helpers its binding files share (path, native module, sqlite3 errors, JSON, values).
// Included only by the storage binding files.
#pragma once
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

#include "core/pyutil.hpp"
#include "core/road.hpp"
#include "storage/sqlite_db.hpp"
#include "storage/store_db.hpp"

namespace cim::storage {
namespace py = pybind11;

// What the store keeps natively: the database file, resolved once at construction so
// that every save and load of one store meets the same file.
struct ModelStorage {
    std::string path;     // text form, as printed and handed to the native module
    std::string fs_path;  // file-system encoded form, as SQLite opens it
    std::string dir;      // the directory the path was located in
    bool frozen = false;  // located in the unpack directory of a frozen executable
    // The kept connection and the queue of per-request records; made on first use, and
    // again in a forked child (the parent's connection is not carried across a fork).
    std::shared_ptr<StoreDb> db;
    long db_pid = 0;
};

ModelStorage &state(py::handle self);

// The class binder of ModelStorage: every method is a native road (core/road.hpp).
using StorageClass = RoadClass<ModelStorage>;

// The store's kept connection and record queue. Call with the GIL held.
std::shared_ptr<StoreDb> store_db(ModelStorage &st);


// Resolves db_path against the package directory (the folder named by CIM_DB_DIR when
// set, or the unpack directory of a frozen executable) and keeps a relative path inside
// it; raises ValueError/TypeError for a path or folder that cannot be used.
void resolve_location(ModelStorage &st, py::handle db_path);

// The database file for an operation that locates it: asks the object (printing the
// three location lines); a failing or replaced locator that gives nothing usable falls
// back to the store's resolved file.
std::string locate(py::handle self);
// The same for a read that consults this store's queued records instead of writing them: only
// the records other stores queued for the file are written first.
std::string locate_for_read(py::handle self);
std::string fs_encode(py::handle path);

// Native storage module: the flag and `wc`, read from the package at every call.
bool native_available();
py::object native_call(const char *name);

// sqlite3 exceptions.
py::module_ sqlite3_module();
[[noreturn]] void raise_sql(const SqlError &e);
// True for a failure of the database itself (not of a bad argument or of stored data).
bool is_db_fault(py::error_already_set &e);
bool is_ordinary(py::error_already_set &e);
std::string error_text(py::error_already_set &e);

// Runs f with the GIL released; SQLite failures come back as sqlite3 exceptions.
template <class F>
auto without_gil(F &&f) -> decltype(f()) {
    try {
        MaybeRelease release;
        return f();
    } catch (const SqlError &e) {
        raise_sql(e);
    }
}

// Runs f(Connection&) with the GIL released, after the records still queued for the file
// are written: on the store's kept connection when `path` is the store's file, else on a
// connection opened (with `mode`) for this call. f returns a value.
template <class F>
auto on_store(ModelStorage &st, const std::string &path, OpenMode mode, F &&f) -> decltype(f(std::declval<Connection &>())) {
    std::shared_ptr<StoreDb> db = store_db(st);
    return without_gil([&] {
        if (RecordWriter *w = RecordWriter::current()) w->flush_path(path, db.get());
        if (path == db->path()) return db->with(f);
        try {
            db->flush();
        } catch (const std::exception &) {
            // kept for the store's next report; the rows stay queued
        }
        Connection c(path, mode);
        auto r = f(c);
        c.close();
        return r;
    });
}

// Runs f, turning every C++ failure into the matching pending Python exception, so that
// callers handle one kind of error (py::error_already_set).
template <class F>
auto as_python(F &&f) -> decltype(f()) {
    try {
        return f();
    } catch (py::error_already_set &) {
        throw;
    } catch (py::builtin_exception &e) {
        e.set_error();
        throw py::error_already_set();
    } catch (const SqlError &e) {
        raise_sql(e);
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        throw py::error_already_set();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        throw py::error_already_set();
    }
}

// A load: runs f (through as_python). An ordinary failure prints failed_line with its
// text; a failure of the database itself then goes on to the caller, any other gives
// fallback (a stored value that does not decode is not an error of the caller's).
template <class F>
py::object load_or(py::object fallback, const char *failed_line, F &&f) {
    try {
        return as_python(std::forward<F>(f));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        print_line(failed_line + error_text(e));
        if (is_db_fault(e)) throw;
        return fallback;
    }
}

// Python value to SQL parameter, the host sqlite3 module's binding rules (index from 1).
Value to_value(py::handle obj, int index);
py::object from_value(const Value &v);
Row bind(std::initializer_list<py::handle> objs);

// json.dumps(obj, default=...) where arrays and NumPy scalars go through tolist() and
// anything else JSON cannot write through str().
py::object json_dumps(py::handle obj);
py::object json_loads(py::handle text);
std::string utf8(py::handle text);

// Python's str() of a value, for console lines.
inline std::string s(py::handle v) { return pystr(v); }
bool is_ndarray(py::handle v);

// Method implementations, one topic per binding file.
// bind_storage_schema.cpp
void ms_init(py::detail::value_and_holder &v_h, py::object pipeline, py::object memory_name, py::object db_path);
py::object ms_get_database_path(py::object self);
void ms_setup(py::object self, Table t);
py::object ms_load_agent_id(py::object self, py::object memory_name);
// bind_storage_records.cpp
py::object ms_save_model_dict(py::object self, py::object memory_name, py::object model_dict, py::object type,
                              py::object model_type);
py::object ms_prepare_for_serialization(py::object self, py::object obj);
py::object ms_load_model_dict(py::object self, py::object memory_name);
py::object ms_validate_and_repair(py::object self, py::object data, py::object memory_name);
py::object ms_load_transformer_dict(py::object self, py::object memory_name);
py::object ms_memory_exists(py::object self, py::object memory_name, py::object type);
py::object ms_fix_corrupted_memory(py::object self, py::object memory_name, py::object pipeline_only);
py::object ms_save_model_binary(py::object self, py::object model_object, py::object memory_name,
                                py::object model_type);
py::object ms_load_model_binary(py::object self, py::object memory_name, py::object model_type);
py::object ms_save_complete_pipeline(py::object self, py::object pipeline_name, py::object pipeline_dict);
// bind_storage_convert.cpp
py::object ms_convert_to_arrays(py::object self, py::object data);
py::object ms_convert_value(py::object self, py::object value);
py::object ms_parse_array_string(py::object self, py::object s);
py::object ms_convertables_utility(py::object self, py::object memory_name, py::object data, py::object data2,
                                   py::object type_func, py::object verbose);
void ms_print_memory_value(py::object self, py::object key, py::object value);
py::object ms_memory_retrieval(py::object self, py::object memory_name, py::object type_func, py::object verbose);
// bind_storage_peers.cpp
py::object ms_save_accurate_cache_dict(py::object self, py::object memory_name, py::object payload,
                                       py::object model_type);
py::object ms_load_accurate_cache(py::object self, py::object memory_name);
py::object ms_load_node_dict(py::object self, py::object memory_name);
py::object ms_save_nodes_dict(py::object self, py::object memory_name, py::object node_memory, py::object node_id,
                              py::object model_type);
py::object ms_save_peer_needs_dict(py::object self, py::object memory_name, py::object model_dict,
                                   py::object target_pred, py::object agent_id, py::object model_type);
py::object ms_load_peer_request_dict(py::object self, py::object memory_name, py::object agent_id);

}  // namespace cim::storage
