#include "core/registry.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace cim {
namespace {
struct Entry {
    int order;
    std::string name;
    BindFn fn;
};
// Function-local static: safe against the unspecified order of static initialisers.
std::vector<Entry> &entries() {
    static std::vector<Entry> e;
    return e;
}
}  // namespace

Registrar::Registrar(int order, const char *name, BindFn fn) { entries().push_back({order, name, fn}); }

void run_registrations(pybind11::module_ &m) {
    auto e = entries();
    std::stable_sort(e.begin(), e.end(), [](const Entry &a, const Entry &b) {
        return a.order != b.order ? a.order < b.order : a.name < b.name;
    });
    // Docstrings are the system's own text (with a CPython text signature, core/signature.hpp),
    // never pybind11's generated C++ signatures.
    pybind11::options options;
    options.disable_function_signatures();
    for (const auto &x : e) x.fn(m);
}

}  // namespace cim
