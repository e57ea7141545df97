// Helpers shared by the model store's binding files.
#include <sqlite3.h>

#include <unistd.h>

#include <cstring>

#include "core/pyutil.hpp"
#include "core/texts.hpp"
#include "storage/storage_object.hpp"

namespace cim::storage {

ModelStorage &state(py::handle self) { return self.cast<ModelStorage &>(); }

std::shared_ptr<StoreDb> store_db(ModelStorage &st) {
    const long pid = static_cast<long>(::getpid());
    if (!st.db || st.db_pid != pid) {
        // In a forked child the parent's connection and queue are left untouched (the
        // parent writes its own rows); the child starts its own.
        if (st.db) new std::shared_ptr<StoreDb>(std::move(st.db));
        st.db = std::make_shared<StoreDb>(st.fs_path);
        st.db_pid = pid;
        RecordWriter &writer = RecordWriter::get();
        MaybeRelease nogil;  // the writer's list lock is never waited on with the GIL
        writer.track(st.db);
    }
    return st.db;
}

namespace {

constexpr const char *kDbDirVariable = "CIM_DB_DIR";

// A text bound to SQLite as it is read everywhere: a surrogate, which UTF-8 cannot hold, is
// stored as what it reads as (see core/texts.hpp) instead of failing the write.
std::string text_of(py::handle obj) { return utf8_text(obj); }

py::str decode_message(const char *msg) {
    PyObject *o = PyUnicode_DecodeUTF8(msg, static_cast<Py_ssize_t>(std::strlen(msg)), "replace");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

}  // namespace

void resolve_location(ModelStorage &st, py::handle db_path) {
    py::module_ sys = py::module_::import("sys");
    py::module_ os = py::module_::import("os");
    py::object osp = os.attr("path");
    const bool frozen = py::bool_(py::getattr(sys, "frozen", py::bool_(false)));
    py::object dir;
    if (frozen) {
        dir = sys.attr("_MEIPASS");
    } else {
        // CIM_DB_DIR, read now (never at import), puts the database of an installed package
        // in a folder of the user's choosing rather than beside the package.
        py::object chosen = os.attr("environ").attr("get")(kDbDirVariable, "");
        if (truthy(chosen)) {
            if (!truthy(osp.attr("isdir")(chosen)))
                throw py::value_error(std::string(kDbDirVariable) + " names no existing folder: " + pyrepr(chosen));
            dir = osp.attr("abspath")(chosen);
        } else {
            dir = osp.attr("dirname")(osp.attr("abspath")(package().attr("__file__")));
        }
    }
    // The host's join rule: a relative db_path lands under the directory, an absolute one
    // is taken as configured.
    py::object joined = osp.attr("join")(dir, db_path);
    if (!py::bool_(osp.attr("isabs")(db_path))) {
        py::object real = osp.attr("realpath")(joined);
        py::object real_dir = osp.attr("realpath")(dir);
        py::object common = osp.attr("commonpath")(py::make_tuple(real, real_dir));
        if (!common.equal(real_dir)) {
            throw py::value_error("db_path " + pyrepr(db_path) + " leads outside the database directory " +
                                  pystr(dir));
        }
    }
    joined = osp.attr("normpath")(os.attr("fspath")(joined));
    if (!py::isinstance<py::str>(joined)) throw py::type_error("db_path must be text, got " + pyrepr(db_path));
    st.path = text_of(joined);
    st.fs_path = fs_encode(joined);
    st.dir = text_of(py::str(dir));
    st.frozen = frozen;
}

std::string fs_encode(py::handle path) {
    py::object b = py::module_::import("os").attr("fsencode")(path);
    return std::string(b.cast<py::bytes>());
}

namespace {

std::string located_file(py::handle self) {
    try {
        py::object p = self.attr("get_database_path")();
        return fs_encode(p);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
    } catch (py::builtin_exception &) {
    }
    return state(self).fs_path;
}

}  // namespace

std::string locate(py::handle self) {
    std::string path = located_file(self);
    // Every operation that locates the file is a save point: the per-request records queued
    // for it are written first, so what it reads or writes comes after them.
    if (RecordWriter *w = RecordWriter::current()) {
        MaybeRelease nogil;
        w->flush_path(path, nullptr);
    }
    return path;
}

std::string locate_for_read(py::handle self) {
    std::string path = located_file(self);
    // Other stores' queued records for the file are written first, as at any save point;
    // this store's own queue stays queued and is consulted by the read itself.
    if (RecordWriter *w = RecordWriter::current()) {
        std::shared_ptr<StoreDb> own = store_db(state(self));
        MaybeRelease nogil;
        w->flush_path(path, own.get());
    }
    return path;
}

bool native_available() {
    py::module_ pkg = package();
    if (!py::hasattr(pkg, "_NATIVE_STORAGE_AVAILABLE")) return false;
    return py::bool_(pkg.attr("_NATIVE_STORAGE_AVAILABLE"));
}

py::object native_call(const char *name) { return package().attr("wc").attr(name); }

py::module_ sqlite3_module() { return py::module_::import("sqlite3"); }

void raise_sql(const SqlError &e) {
    const char *cls = "DatabaseError";
    switch (e.primary()) {
        case SQLITE_INTERNAL:
        case SQLITE_NOTFOUND: cls = "InternalError"; break;
        case SQLITE_NOMEM: PyErr_NoMemory(); throw py::error_already_set();
        case SQLITE_ERROR:
        case SQLITE_PERM:
        case SQLITE_ABORT:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_INTERRUPT:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_EMPTY:
        case SQLITE_SCHEMA: cls = "OperationalError"; break;
        case SQLITE_CORRUPT: cls = "DatabaseError"; break;
        case SQLITE_TOOBIG: cls = "DataError"; break;
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH: cls = "IntegrityError"; break;
        case SQLITE_MISUSE:
        case SQLITE_RANGE: cls = "InterfaceError"; break;
        default: break;
    }
    py::object type = sqlite3_module().attr(cls);
    py::object exc = type(decode_message(e.what()));
    exc.attr("sqlite_errorcode") = py::int_(e.code());
    exc.attr("sqlite_errorname") = py::str(error_name(e.code()));
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw py::error_already_set();
}

bool is_ordinary(py::error_already_set &e) { return e.matches(PyExc_Exception); }

bool is_db_fault(py::error_already_set &e) {
    py::module_ m = sqlite3_module();
    return e.matches(m.attr("DatabaseError")) && !e.matches(m.attr("ProgrammingError"));
}

std::string error_text(py::error_already_set &e) {
    try {
        return pystr(e.value());
    } catch (...) {
        return e.what();
    }
}

Value to_value(py::handle obj, int index) {
    PyObject *o = obj.ptr();
    if (o == Py_None) return std::monostate{};
    if (PyLong_Check(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow) {
            PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
            throw py::error_already_set();
        }
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        return static_cast<std::int64_t>(v);
    }
    if (PyFloat_Check(o)) return PyFloat_AsDouble(o);
    if (PyUnicode_Check(o)) return text_of(obj);
    if (PyObject_CheckBuffer(o)) {
        Py_buffer view;
        if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        Blob b{std::string(static_cast<const char *>(view.buf), static_cast<std::size_t>(view.len))};
        PyBuffer_Release(&view);
        return b;
    }
    py::object type = sqlite3_module().attr("ProgrammingError");
    std::string msg = "Error binding parameter " + std::to_string(index) + ": type '" + Py_TYPE(o)->tp_name +
                      "' is not supported";
    PyErr_SetString(type.ptr(), msg.c_str());
    throw py::error_already_set();
}

Row bind(std::initializer_list<py::handle> objs) {
    Row row;
    row.reserve(objs.size());
    int i = 1;
    for (auto h : objs) row.push_back(to_value(h, i++));
    return row;
}

py::object from_value(const Value &v) {
    if (std::holds_alternative<std::monostate>(v)) return py::none();
    if (auto p = std::get_if<std::int64_t>(&v)) return py::int_(static_cast<long long>(*p));
    if (auto d = std::get_if<double>(&v)) return py::float_(*d);
    if (auto t = std::get_if<std::string>(&v)) {
        PyObject *o = PyUnicode_DecodeUTF8(t->data(), static_cast<Py_ssize_t>(t->size()), "strict");
        if (!o) {
            PyErr_Clear();
            py::object type = sqlite3_module().attr("OperationalError");
            PyErr_SetString(type.ptr(), "Could not decode to UTF-8 a stored text value");
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(o);
    }
    return py::bytes(std::get<Blob>(v).bytes);
}

bool is_ndarray(py::handle v) { return py::isinstance(v, numpy().attr("ndarray")); }

py::object json_dumps(py::handle obj) {
    py::object ndarray = numpy().attr("ndarray");
    py::object generic = numpy().attr("generic");
    // Arrays keep every entry (their printed text would summarise large ones) and NumPy
    // scalars keep their number; other objects JSON cannot write are kept as their text.
    py::cpp_function fallback([ndarray, generic](py::handle o) -> py::object {
        if (py::isinstance(o, ndarray) || py::isinstance(o, generic)) return o.attr("tolist")();
        return py::str(o);
    }, py::call_guard<cim::NativeRoad>());
    return py::module_::import("json").attr("dumps")(obj, py::arg("default") = fallback);
}

py::object json_loads(py::handle text) { return py::module_::import("json").attr("loads")(text); }

std::string utf8(py::handle text) { return text_of(text); }

}  // namespace cim::storage
