#include "core/prediction_lock.hpp"

#include <memory>
#include <unordered_map>

#include "core/pylock.hpp"
#include "core/pyutil.hpp"

namespace cim {
namespace py = pybind11;
namespace {

struct MutexEntry {
    std::unique_ptr<ModelMutex> mutex;
    py::object watcher;  // weak reference whose callback drops the entry with its pipeline
};

// Touched only with the GIL held.
std::unordered_map<PyObject *, MutexEntry> &mutex_table() {
    static auto *table = new std::unordered_map<PyObject *, MutexEntry>();
    return *table;
}

}  // namespace

ModelMutex *prediction_mutex(py::handle pipeline) {
    auto &table = mutex_table();
    auto found = table.find(pipeline.ptr());
    if (found != table.end()) return found->second.mutex.get();
    PyLockHold hold(pkg_attr("_integrated_pipeline_lock"));
    found = table.find(pipeline.ptr());  // another thread may have made it while we waited
    if (found != table.end()) return found->second.mutex.get();
    MutexEntry entry{std::make_unique<ModelMutex>(), py::none()};
    PyObject *key = pipeline.ptr();
    py::cpp_function drop([key](py::handle) { mutex_table().erase(key); }, py::call_guard<cim::NativeRoad>());
    PyObject *ref = PyWeakref_NewRef(pipeline.ptr(), drop.ptr());
    if (ref)
        entry.watcher = py::reinterpret_steal<py::object>(ref);
    else
        PyErr_Clear();  // not weakly referable: the entry stays for the process's life
    ModelMutex *mu = entry.mutex.get();
    table.emplace(key, std::move(entry));
    return mu;
}

}  // namespace cim
