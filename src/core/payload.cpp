/*
 * Gathers the prediction inputs into one dict, whose insertion order Python keeps.
 */
#include "core/payload.hpp"

namespace cim {

py::dict prediction_payload(py::handle test_titles, py::handle label_map, py::handle rules, py::handle X,
                            py::handle y, bool use_transformer) {
    py::dict payload;
    payload["test_titles"] = test_titles;
    payload["label_map"] = label_map;
    payload["rules"] = rules;
    payload["X"] = X;
    payload["y"] = y;
    // Without the flag the key is absent rather than False.
    if (use_transformer) payload["use_transformer"] = true;
    return payload;
}

}  // namespace cim
