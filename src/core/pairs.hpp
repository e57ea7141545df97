// Labelled samples: a (title, label) pair is a tuple or list of two items whose first is the
// title text. Everything a pair is featurised, explained or matched by comes from its title;
// the label is not part of what a title says at prediction time.
#pragma once
#include <pybind11/pybind11.h>

namespace cim {
namespace py = pybind11;

bool is_labelled_pair(py::handle item);
// The title of a labelled pair; any other item as it is.
py::object title_of(py::handle item);

}  // namespace cim
