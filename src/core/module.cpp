/*
 * Defines the Python module _core and fills it through run_registrations.
 */
#include "core/registry.hpp"

PYBIND11_MODULE(_core, m) {
    m.doc() = "Native core of CorvantisIntegratedModule";
    cim::run_registrations(m);
}
