// The demonstration drivers bound as module functions (bind_drivers.cpp).
#pragma once
#include "core/pyutil.hpp"

namespace cim::drivers {

// Takes no arguments because it gathers its input from the console. It returns once the deployment
// question is declined.
void permissive_test();

// Arguments come by value here and in the drivers below, so each call holds its own references to
// the Python objects until it returns.
void async_wrapper_test(py::object pipeline, py::object prediction_manager, py::object test_titles,
                        py::object label_map, py::object rules, py::object X, py::object y);
void initiate_prediction_usage(py::object pipeline, py::object manager, py::object predict_wrapper,
                               py::object test_titles, py::object label_map, py::object rules, py::object X,
                               py::object y);
void initiate_with_retries(py::object pipeline, py::object manager, py::object wrapper, py::object test_titles,
                           py::object label_map, py::object rules, py::object X, py::object y);
void initiate_graceful_shutdown(py::object pipeline, py::object wrapper);

}  // namespace cim::drivers
