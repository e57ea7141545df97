// How a str is read as text. A Python str may hold surrogate code points (a window title read
// from the desktop can), which no UTF-8 text can carry: every reader of a title reads it as a
// UTF-16 decoder with 'replace' would, a high surrogate followed by a low one as the character
// the pair encodes, any other surrogate as U+FFFD. Features, keys, stored records, rules and
// console lines then all see one and the same text, and no title fails to be read.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace cim {
namespace py = pybind11;

// The str as it is read: the same object when it holds no surrogate, else a new plain str.
// Anything that is no str is returned as it is.
py::object readable_text(py::handle text);
// The UTF-8 bytes of the str as it is read (TypeError for anything that is no str).
std::string utf8_text(py::handle text);

}  // namespace cim
