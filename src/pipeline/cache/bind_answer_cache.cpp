// AccurateAnswerCache bound as a class with dynamic attributes; its state is the instance
// dictionary, its native part the lock of one cache.
#include <pybind11/pybind11.h>

#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "pipeline/cache/answer_cache.hpp"

namespace cim::answer_cache {
namespace {
using py::detail::value_and_holder;

void bind_answer_cache(py::module_ &m) {
    // dynamic_attr gives each instance a dictionary; without it the setattr calls in init would
    // fail.
    py::class_<CacheState> cls(m, "AccurateAnswerCache", py::dynamic_attr());
    // Bound as a new-style constructor so that pybind11 passes the value_and_holder. init needs
    // the Python object itself to set attributes, which an ordinary factory constructor would not
    // give it.
    cls.def(
        "__init__",
        [](value_and_holder &v_h, py::object pipeline, py::object similarity_threshold, py::object max_size) {
            // Runs before the native state exists, so init must not take the cache's lock. If it
            // throws, no CacheState has been allocated yet.
            init(py::handle(reinterpret_cast<PyObject *>(v_h.inst)), pipeline, similarity_threshold, max_size);
            // Ownership passes to pybind11, which puts the pointer in the class's holder and
            // deletes it with the instance.
            v_h.value_ptr() = new CacheState();
        },
        py::detail::is_new_style_constructor(), py::arg("pipeline"), py::arg("similarity_threshold") = 0.85,
        py::arg("max_size") = 500, cim::doc("__init__(self, pipeline, similarity_threshold=0.85, max_size=500)"),
        py::call_guard<cim::NativeRoad>());
    // The free functions take self as a plain handle, so they receive the Python object and can
    // reach its attributes, including replaced ones.
    cls.def("add_verified", &add_verified, py::arg("x_mlp"), py::arg("input_ids"), py::arg("prediction"),
            py::arg("confidence"), py::arg("index"), py::arg("source") = "user_confirmed",
            cim::doc("add_verified(self, x_mlp, input_ids, prediction, confidence, index, source='user_confirmed')"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_make_key", &make_key, py::arg("x_mlp"), cim::doc("_make_key(self, x_mlp)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_hash_ids", &hash_ids, py::arg("input_ids"), cim::doc("_hash_ids(self, input_ids)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_flatten_indices", &flatten_indices, py::arg("input_ids"), cim::doc("_flatten_indices(self, input_ids)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_evict_lru", &evict_lru, cim::doc("_evict_lru(self)"), py::call_guard<cim::NativeRoad>());
    // Leaving input_ids out skips the exact search and scores by features alone.
    cls.def("lookup", &lookup, py::arg("x_mlp"), py::arg("input_ids") = py::none(),
            cim::doc("lookup(self, x_mlp, input_ids=None)"), py::call_guard<cim::NativeRoad>());
    cls.def("_adapt_ids_shape", &adapt_ids_shape, py::arg("ids_a"), py::arg("ids_b"),
            cim::doc("_adapt_ids_shape(self, ids_a, ids_b)"), py::call_guard<cim::NativeRoad>());
}

CIM_REGISTER(1700, bind_answer_cache);

}  // namespace
}  // namespace cim::answer_cache
