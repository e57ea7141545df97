// Connections and archives of the weight operations.
#include "storage/weights/weights_common.hpp"

namespace cim::storage {

// Opens SQLite connections for the weight operations, runs their queries and inserts with the GIL
// released, packs named arrays into in-memory archives and checks stored arrays before a restore
// takes them. The array checks share one magnitude test, which float_weights and require_counts
// reach after their own dtype checks. Two per-thread records carry the result of the last
// Transformer or MLP load to the combined load.
std::unique_ptr<Connection> open_located(py::handle self, OpenMode mode) {
    const std::string located = locate(self);
    const std::string &own = state(self).fs_path;
    // without_gil sits inside as_python, so an error has left the GIL-free section before
    // as_python handles it.
    return as_python([&] {
        return without_gil([&] {
            try {
                return std::make_unique<Connection>(located, mode);
            } catch (const SqlError &) {
                // When both paths are the same, a second attempt would only repeat the failure, so
                // the error goes on; errors other than SqlError never lead to the fallback.
                if (located == own) throw;
            }
            return std::make_unique<Connection>(own, mode);
        });
    });
}

std::unique_ptr<Connection> open_store_file(py::handle self, OpenMode mode) {
    const std::string &own = state(self).fs_path;
    return as_python([&] { return without_gil([&] { return std::make_unique<Connection>(own, mode); }); });
}

std::optional<Row> first_row(Connection &c, const char *sql, const Row &params) {
    auto rows = as_python([&] { return without_gil([&] { return c.query(sql, params, 1); }); });
    if (rows.empty()) return std::nullopt;
    return std::move(rows[0]);
}

std::int64_t insert_retire(Connection &c, const char *insert, const Row &row, const char *retire,
                           const Row &retire_params) {
    return as_python(
        [&] { return without_gil([&] { return insert_retiring(c, insert, row, retire, retire_params); }); });
}

void close_quietly(std::unique_ptr<Connection> &c) noexcept {
    if (!c) return;
    {
        // The release lasts only for this block, so the reset below runs after it has ended.
        MaybeRelease release;
        try {
            c->close();
        } catch (...) {
            // The destructor below releases what close could not.
        }
    }
    c.reset();
}

py::bytes archive_bytes(const py::dict &arrays) {
    py::object buf = py::module_::import("io").attr("BytesIO")();
    numpy().attr("savez_compressed")(buf, **arrays);
    return buf.attr("getvalue")();
}

py::dict read_archive(py::handle data) {
    py::object raw = cim::builtin("bytes")(data);
    py::object buf = py::module_::import("io").attr("BytesIO")(raw);
    py::object npz = numpy().attr("load")(buf, py::arg("allow_pickle") = false);
    // numpy.load gives a plain ndarray, which has no "files", when the bytes hold a single .npy
    // array.
    if (!py::hasattr(npz, "files")) throw py::value_error("stored weights are a single array, not an archive");
    py::dict out;
    try {
        // An npz archive reads its members lazily, so each must be fetched before the close.
        for (py::handle name : npz.attr("files")) out[name] = npz.attr("__getitem__")(name);
    } catch (...) {
        npz.attr("close")();
        throw;
    }
    npz.attr("close")();
    return out;
}

namespace {
void require_within(const py::array &a, const std::string &what, double bound, const char *why) {
    // This comes first because a NaN peak would compare false with the bound and pass.
    require_finite(a, what);
    const char k = a.dtype().kind();
    if (k != 'f' && k != 'i' && k != 'u') return;
    // numpy's max raises on an empty array.
    if (a.size() == 0) return;
    const double peak = as_double(numpy().attr("max")(numpy().attr("abs")(a)));
    // A value equal to the bound passes.
    if (peak > bound)
        throw py::value_error(what + " holds a value beyond +/-" + pystr(py::float_(bound)) + " (" +
                              pystr(py::float_(peak)) + "), " + why);
}
}  // namespace

void require_weights(const py::array &a, const std::string &what) {
    require_within(a, what, kWeightBound, "which no training gives");
}

py::array float_weights(const py::array &a, const std::string &what) {
    if (a.dtype().kind() != 'f')
        throw py::value_error(what + " is not a float array (dtype " + pystr(a.dtype()) + ")");
    py::array out = a;
    // A float32 array is converted, while a native float64 one is returned as the same object.
    // Checking after the conversion also catches a wider float that overflows to infinity.
    if (!a.dtype().is(py::dtype::of<double>()))
        out = numpy().attr("asarray")(a, py::arg("dtype") = numpy().attr("float64"));
    require_weights(out, what);
    return out;
}

void require_counts(const py::array &a, const std::string &what) {
    const char k = a.dtype().kind();
    if (k != 'f' && k != 'i' && k != 'u') throw py::value_error(what + " is not numeric (dtype " + pystr(a.dtype()) + ")");
    require_within(a, what, kCountBound, "which no count of answers reaches");
    // The magnitude test ignores sign: -3 has a peak of 3 and passes it, then is refused here.
    if (a.size() > 0 && as_double(numpy().attr("min")(a)) < 0.0)
        throw py::value_error(what + " holds a negative count (" + pystr(numpy().attr("min")(a)) +
                              "), which no answer gives");
}

void require_text_name(py::handle memory_name) {
    if (!PyUnicode_Check(memory_name.ptr())) raise_arg_type("memory_name", "str", memory_name);
}

// The record keeps its value until the same thread overwrites it.
LoadOutcome &transformer_outcome() {
    thread_local LoadOutcome o;
    return o;
}

LoadOutcome &mlp_outcome() {
    thread_local LoadOutcome o;
    return o;
}

}  // namespace cim::storage
