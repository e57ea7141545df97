// A caller's or a peer's rules (pattern, label): validated by Python's `re`, then matched
// under a time bound that every rule of one call shares.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace cim::rules {
namespace py = pybind11;

// Time that the matching of one call may take, whatever its rules: a fixed part plus a small
// allowance per (rule, text) pair, so an ordinary large call is never cut short while a slow
// pattern cannot hold the process. One search may take at most kMatchSeconds of processor
// time, and a rule that runs out of it kRuleTimeouts times is given up for the rest of the call.
inline constexpr double kCallSeconds = 2.0;
inline constexpr double kPairSeconds = 0.0005;
inline constexpr double kMatchSeconds = 0.1;
inline constexpr int kRuleTimeouts = 3;

// A rule as one call matches it: the pattern compiled by `re` (so syntax and flags are re's),
// the bound on re's work for it, and the same expression for the time-bounded matcher.
struct Rule {
    py::object pattern, label;
    py::object re_search;  // re's search of this pattern (the matcher's is made when a text needs it)
    int flags = 0;
    double size = 0.0;  // bytes of the matcher's form, its counted repeats laid out (about)
    // re's search of a text of n characters visits at most
    // (n+1) · paths · C(n+2k, k) · (L + U·(n+k)) nodes; without such a bound `bounded` is false.
    bool bounded = false;
    double paths = 1.0, k = 0.0, L = 0.0, U = 0.0;
};

// Rules as Rule records; every rule must unpack into two items and every pattern must be a
// valid expression, checked before any text is matched (a refused rule changes nothing).
std::vector<Rule> compile_rules(py::handle rules, bool ignore_case);

// Which texts each rule matches: row r of the result holds rule r's answer for every text.
// A search that runs out of time counts as no match (said once on the console per rule). With
// first_match_only, a text an earlier rule matched is not searched by later rules (their
// answers there stay 0): for callers that take the first matching rule.
// The call's time budget runs from `started` (a clock_seconds() reading taken before the rules
// were compiled; by default from now).
std::vector<char> rule_matches(const std::vector<Rule> &rules, const std::vector<py::object> &texts,
                               bool first_match_only = false, double started = -1.0);

// The clock rule_matches keeps its budget by.
double clock_seconds();

// Why `re` may not run `pattern` as a vectoriser's token pattern, unbounded in time, on titles
// of any length ("" when it may): its backtracking bound must grow with a title's length as the
// library's default pattern's does, with few ways and steps per place.
std::string token_pattern_refusal(py::handle pattern);

}  // namespace cim::rules
