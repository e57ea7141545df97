// Target-memory rows: a Transformer's fitted target memory kept as opaque bytes in the
// weight table under its own model type, one active row per memory name.
#include "storage/weights/weights_common.hpp"

namespace cim::storage {
namespace {

constexpr const char *kInsertTarget =
    "INSERT INTO weight_storage (memory_name, model_type, weights, is_active) VALUES (?,?,?,1)";
constexpr const char *kRetireTarget =
    "UPDATE weight_storage SET is_active = 0 WHERE memory_name = ? AND model_type = 'target_memory' "
    "AND is_active = 1 AND id != last_insert_rowid()";
constexpr const char *kNewestTarget =
    "SELECT weights FROM weight_storage WHERE memory_name = ? AND model_type = 'target_memory' AND is_active = 1 "
    "ORDER BY id DESC LIMIT 1";

}  // namespace

py::object ms_save_target_memory_row(py::object self, py::object memory_name, py::object blob) {
    // Only a byte string is stored: text or numbers would come back as something else.
    if (!PyBytes_Check(blob.ptr()) && !PyByteArray_Check(blob.ptr()) && !PyMemoryView_Check(blob.ptr()))
        throw py::type_error("blob must be a bytes-like object, got " +
                             py::str(py::type::handle_of(blob).attr("__name__")).cast<std::string>());
    Row row = as_python([&] { return bind({memory_name, py::str("target_memory"), blob}); });
    Row name = as_python([&] { return bind({memory_name}); });
    // A save that does not write raises after its line.
    constexpr const char *failed = "[-] Cant save Weights due to: ";
    auto conn = save_step(failed, [&] { return open_store_file(self, OpenMode::ReadWrite); });
    try {
        save_step(failed, [&] {
            insert_retire(*conn, kInsertTarget, row, kRetireTarget, name);
            without_gil([&] { conn->close(); });
        });
    } catch (...) {
        close_quietly(conn);
        throw;
    }
    return py::none();
}

py::object ms_load_target_memory_row(py::object self, py::object memory_name) {
    Row name = as_python([&] { return bind({memory_name}); });
    auto conn = open_store_file(self, OpenMode::ReadOnly);
    std::optional<Row> row;
    try {
        row = first_row(*conn, kNewestTarget, name);
    } catch (...) {
        close_quietly(conn);
        throw;
    }
    close_quietly(conn);
    if (!row) return py::none();
    const Value &v = (*row)[0];
    if (auto b = std::get_if<Blob>(&v)) return py::bytes(b->bytes);
    if (auto t = std::get_if<std::string>(&v)) return py::bytes(*t);
    if (std::holds_alternative<std::monostate>(v)) return py::none();
    throw py::type_error("the stored target memory is not a byte string");
}

}  // namespace cim::storage
