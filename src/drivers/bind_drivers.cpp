// Module functions of the demonstration drivers, and the two helpers the coroutine
// drivers (_drivers.py) take the master key and its shown form from.
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "drivers/demo_data.hpp"
#include "drivers/drivers.hpp"

namespace cim::drivers {
namespace {

// The py::arg names are matched to the C++ parameters by position alone. Nearly every parameter is
// a plain py::object, so a swapped pair would still compile and send keyword arguments to the
// wrong place.
void bind_drivers(py::module_ &m) {
    // No argument has a default, so callers must pass X and y even when they have none, as
    // permissive_test does with None. The call guard is built before the C++ body runs and
    // destroyed after it, also when an exception leaves the body.
    m.def("initiate_prediction_usage", &initiate_prediction_usage, py::arg("pipeline"), py::arg("manager"),
          py::arg("predict_wrapper"), py::arg("test_titles"), py::arg("label_map"), py::arg("rules"), py::arg("X"),
          py::arg("y"),
          cim::doc("initiate_prediction_usage(pipeline, manager, predict_wrapper, test_titles, label_map, rules, X, y)"),
          py::call_guard<cim::NativeRoad>());
    m.def("initiate_with_retries", &initiate_with_retries, py::arg("pipeline"), py::arg("manager"), py::arg("wrapper"),
          py::arg("test_titles"), py::arg("label_map"), py::arg("rules"), py::arg("X"), py::arg("y"),
          cim::doc("initiate_with_retries(pipeline, manager, wrapper, test_titles, label_map, rules, X, y)"),
          py::call_guard<cim::NativeRoad>());
    m.def("initiate_graceful_shutdown", &initiate_graceful_shutdown, py::arg("pipeline"), py::arg("wrapper"),
          cim::doc("initiate_graceful_shutdown(pipeline, wrapper)"), py::call_guard<cim::NativeRoad>());
    // permissive_test looks this function up by this exact name and passes seven positional
    // arguments, so name and order must stay in step with that call.
    m.def("AsyncWrappertest", &async_wrapper_test, py::arg("pipeline"), py::arg("prediction_manager"),
          py::arg("test_titles"), py::arg("label_map"), py::arg("rules"), py::arg("X"), py::arg("y"),
          cim::doc("AsyncWrappertest(pipeline, prediction_manager, test_titles, label_map, rules, X, y)"),
          py::call_guard<cim::NativeRoad>());
    m.def("PermissiveTest", &permissive_test, cim::doc("PermissiveTest()"), py::call_guard<cim::NativeRoad>());
    // Exported so that Python callers share the static key inside demo_master_key and do not make
    // a second one for the process.
    m.def("_demo_master_key", &demo_master_key, cim::doc("_demo_master_key()"), py::call_guard<cim::NativeRoad>());
    m.def("_demo_key_shown", &shown_key, py::arg("key"), cim::doc("_demo_key_shown(key)"),
          py::call_guard<cim::NativeRoad>());
}

}  // namespace

CIM_REGISTER(3301, bind_drivers);

}  // namespace cim::drivers
