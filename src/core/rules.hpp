// Caller, peer and stored rules (pattern, label): compiled once per call, then matched
// against texts.
#pragma once
#include <pybind11/pybind11.h>

#include <vector>

namespace cim::rules {
namespace py = pybind11;

// A caller's rule: its pattern runs on Python's own expression engine, so a rule matches
// exactly what `re` matches (Unicode `\b`, `\w`, `\d`, `\Z`, verbose mode, look-arounds).
struct Rule {
    py::object pattern, label;
    py::object compiled;  // None: the pattern may backtrack without limit and runs under a time bound
    int flags = 0;
};

// Rules as Rule records; every rule must unpack into two items and every pattern must be a
// valid expression, checked before any text is matched (a refused rule changes nothing).
std::vector<Rule> compile_rules(py::handle rules, bool ignore_case);

// Which texts each rule matches: row r of the result holds rule r's answer for every text.
std::vector<char> rule_matches(const std::vector<Rule> &rules, const std::vector<py::object> &texts);

}  // namespace cim::rules
