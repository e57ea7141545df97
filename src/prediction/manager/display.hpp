// The manager's result table for roads that hold no whole-call rows: the rows a confirmed
// answer is stored with are asked for record by record.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <utility>

namespace cim::manager {

// The feature row and the model-input row that record n (counted from 1) is stored with.
using RecordRows = std::function<std::pair<pybind11::object, pybind11::object>(std::size_t n)>;

// Record n's row (counted from 1) of a whole-call array that has one row per record (of
// n_records), else the whole array: what display_hybrid_results stores with a record.
pybind11::object record_row(pybind11::handle whole, std::size_t n, std::size_t n_records);

// The accuracy above which a result table saves the pipeline's changed weights: the default of
// display_hybrid_results, which the roads' own tables use too.
constexpr double kSaveAccuracy = 0.3;

// display_hybrid_results, with each record's rows given by `rows` instead of read from a
// payload of the whole call's arrays.
pybind11::tuple show_records(pybind11::object self, const RecordRows &rows, pybind11::object results,
                             pybind11::object top_k, pybind11::object acc_threshold);

// The manager's display_hybrid_results is its class's own (a caller's own is handed the payload).
bool own_display(pybind11::handle manager);

}  // namespace cim::manager
