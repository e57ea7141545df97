// What the demonstration drivers share: their built-in titles and keyword rules, the
// master key of the secured demonstrations, and the console banner.
#pragma once
#include "core/pyutil.hpp"

namespace cim::drivers {

// The 20 (title, expected label) tuples and the 42 (pattern, label) keyword rules, as new
// lists of tuples on every call.
py::list demo_test_titles();
py::list demo_rules();

// The demonstrations' master key: the DEMO_MASTER_KEY environment variable when it is set
// and not empty, read at each call; otherwise a random key made once per process.
py::str demo_master_key();
// How a key is shown on the console: the first 8 hex digits of its SHA-256 and "...".
py::str shown_key(py::handle key);

// "\n" and a rule of 60 "=", the title line, and the rule again.
void print_banner(const char *title);

}  // namespace cim::drivers
