// The texts of the rows a prediction is working on, for the ensemble's explainability report,
// which explains one text per row it is handed. A road that knows its rows' texts names them
// on the pipeline as `_row_texts` for the length of a call; a road that narrows its rows to a
// subset (a chunk, the samples no stored answer covers, the flat rows the ensemble helps with)
// narrows the texts with them, so every report gets the texts of its own rows.
#pragma once
#include <pybind11/pybind11.h>

namespace cim::pipeline {
namespace py = pybind11;

// Sets `_row_texts` to `texts` (a list) for a scope and puts back what was there; a no-op for
// None or an empty list.
class RowTextsScope {
public:
    RowTextsScope(py::handle pipeline, py::object texts);
    ~RowTextsScope();
    RowTextsScope(const RowTextsScope &) = delete;
    RowTextsScope &operator=(const RowTextsScope &) = delete;

private:
    py::object pipeline_, saved_;
    bool had_ = false;
};

// The texts of rows `rows` (a list of positions, or a slice) of the n rows the pipeline's call is
// working on: taken from `_row_texts`, or else its `texts`, when either holds n texts; None when
// neither does.
py::object row_texts_subset(py::handle pipeline, py::ssize_t n, py::handle rows);

}  // namespace cim::pipeline
