// Rule matching shared by every caller that labels texts with (pattern, label) rules.
#include "core/rules.hpp"

#include <cmath>
#include <string>

#include "core/pyutil.hpp"

namespace cim::rules {
namespace {

using namespace pybind11::literals;

// Whether a parsed pattern may backtrack without limit: a repeat inside a repeat, or an
// alternation inside a repeat, whose ways to split a text outgrow ~10^4 (an unbounded outer
// repeat always does), or a group reference. `outer` is the product of the largest counts of
// the enclosing repeats (infinite for an unbounded one). Single repeats, however many, and
// small nested counts such as (\d{1,3}\.){3} are bounded and keep the plain engine.
bool may_backtrack_without_limit(py::handle items, double outer, unsigned long long unbounded) {
    static const double limit = std::log(1e4);
    auto explodes = [&](double ways) { return outer > 1.0 && ways > 1.0 && outer * std::log(ways) > limit; };
    for (py::handle node_h : items) {
        py::tuple node = py::reinterpret_borrow<py::tuple>(node_h);
        const std::string op = pystr(node[0]);
        py::object av = node[1];
        if (op == "GROUPREF") return true;
        if (op == "MAX_REPEAT" || op == "MIN_REPEAT" || op == "POSSESSIVE_REPEAT") {
            py::tuple r = py::reinterpret_borrow<py::tuple>(av);
            const double hi = r[1].cast<unsigned long long>() >= unbounded ? HUGE_VAL : r[1].cast<double>();
            if (hi > 1.0 && explodes(hi)) return true;
            if (may_backtrack_without_limit(r[2], hi > 1.0 ? outer * hi : outer, unbounded)) return true;
        } else if (op == "BRANCH") {
            py::list branches = py::reinterpret_borrow<py::tuple>(av)[1];
            if (explodes(static_cast<double>(py::len(branches)))) return true;
            for (py::handle b : branches)
                if (may_backtrack_without_limit(b, outer, unbounded)) return true;
        } else if (op == "GROUPREF_EXISTS") {
            py::tuple g = py::reinterpret_borrow<py::tuple>(av);
            if (explodes(2.0)) return true;
            for (std::size_t k = 1; k < g.size(); ++k)
                if (!g[k].is_none() && may_backtrack_without_limit(g[k], outer, unbounded)) return true;
        } else if (op == "SUBPATTERN") {
            if (may_backtrack_without_limit(py::reinterpret_borrow<py::tuple>(av)[3], outer, unbounded)) return true;
        } else if (op == "ASSERT" || op == "ASSERT_NOT") {
            if (may_backtrack_without_limit(py::reinterpret_borrow<py::tuple>(av)[1], outer, unbounded)) return true;
        } else if (op == "ATOMIC_GROUP") {
            if (may_backtrack_without_limit(av, outer, unbounded)) return true;
        }
    }
    return false;
}

// A run of the child interpreter: Python's `re` on texts, one line per text ("1" for a match).
constexpr const char *kGuardedSearch =
    "import json, re, sys\n"
    "job = json.loads(sys.stdin.buffer.read().decode('ascii'))\n"
    "search = re.compile(job['pattern'], job['flags']).search\n"
    "for text in job['texts']:\n"
    "    print('1' if search(text) is not None else '0', flush=True)\n";
// Time one child run may take before the text it is on counts as unmatched.
constexpr double kGuardedSeconds = 1.0;
// Texts that may time out before the rule is given up for the rest of the call.
constexpr int kGuardedTimeouts = 3;

// A pattern that may backtrack without limit runs in a child interpreter, so a hostile one is
// stopped from outside when its time is up: each text it finishes on is matched as `re`
// matches it; a text it is still on counts as unmatched, and after kGuardedTimeouts of those
// the rule matches nothing more in this call. Said on the console either way.
void guarded_matches(const Rule &rule, const std::vector<py::object> &texts, char *out) {
    py::object executable = py::module_::import("sys").attr("executable");
    if (!truthy(executable))
        throw py::value_error("rule pattern " + short_repr(rule.pattern) +
                              " may backtrack without limit and needs the interpreter to run it under a time bound, "
                              "which this host does not name (sys.executable is empty)");
    py::module_ subprocess = py::module_::import("subprocess");
    py::object dumps = py::module_::import("json").attr("dumps");
    py::object timeout_expired = subprocess.attr("TimeoutExpired");
    std::size_t start = 0;
    int timeouts = 0;
    while (start < texts.size()) {
        py::list part;
        for (std::size_t t = start; t < texts.size(); ++t) part.append(texts[t]);
        py::dict job("pattern"_a = rule.pattern, "flags"_a = rule.flags, "texts"_a = part);
        py::object payload = dumps(job, "ensure_ascii"_a = true).attr("encode")("ascii");
        py::list argv;
        for (py::object a : {executable, py::object(py::str("-I")), py::object(py::str("-S")),
                             py::object(py::str("-c")), py::object(py::str(kGuardedSearch))})
            argv.append(a);
        py::object stdout_bytes = py::none();
        bool timed_out = false;
        try {
            py::object done = subprocess.attr("run")(argv, "input"_a = payload, "capture_output"_a = true,
                                                      "timeout"_a = kGuardedSeconds + 0.001 * double(part.size()));
            if (done.attr("returncode").cast<int>() != 0)
                throw py::value_error("rule pattern " + short_repr(rule.pattern) + " failed in its time-bounded run: " +
                                      pystr(done.attr("stderr").attr("decode")("utf-8", "replace")));
            stdout_bytes = done.attr("stdout");
        } catch (py::error_already_set &e) {
            if (!e.matches(timeout_expired)) throw;
            timed_out = true;
            stdout_bytes = e.value().attr("stdout");
        }
        std::size_t got = 0;
        if (!stdout_bytes.is_none()) {
            const std::string lines = stdout_bytes.cast<std::string>();
            for (std::size_t k = 0; k + 1 < lines.size() && start + got < texts.size(); k += 2)
                out[start + got++] = lines[k] == '1';
        }
        if (!timed_out) {
            if (start + got != texts.size())
                throw py::value_error("rule pattern " + short_repr(rule.pattern) + " gave no answer for every text");
            return;
        }
        const std::size_t stuck = start + got;
        if (stuck < texts.size()) out[stuck] = 0;
        print_line("[⚠️] rule pattern " + short_repr(rule.pattern) + " ran past its time bound on " +
                   short_repr(texts[stuck < texts.size() ? stuck : texts.size() - 1]) +
                   ": that text counts as unmatched by it");
        start = stuck + 1;
        if (++timeouts >= kGuardedTimeouts && start < texts.size()) {
            print_line("[⚠️] rule pattern " + short_repr(rule.pattern) + " ran past its time bound " +
                       std::to_string(timeouts) + " times: it matches none of the other " +
                       std::to_string(texts.size() - start) + " texts of this call");
            return;  // `out` is zero there already
        }
    }
}

}  // namespace

std::vector<Rule> compile_rules(py::handle rules, bool ignore_case) {
    py::module_ re = py::module_::import("re");
    const int flags = ignore_case ? re.attr("IGNORECASE").cast<int>() : 0;
    const auto unbounded = re.attr("_constants").attr("MAXREPEAT").cast<unsigned long long>();
    std::vector<Rule> out;
    for (py::handle rule : rules) {
        py::tuple pair = unpack(rule, 2);
        Rule r;
        r.pattern = pair[0];
        r.label = pair[1];
        r.flags = flags;
        if (!PyUnicode_Check(r.pattern.ptr()))
            throw py::type_error("rule pattern must be a str, got " +
                                 pystr(py::type::handle_of(r.pattern).attr("__name__")) + " " + short_repr(r.pattern));
        try {
            r.compiled = re.attr("compile")(r.pattern, flags);
            if (may_backtrack_without_limit(re.attr("_parser").attr("parse")(r.pattern, flags), 1.0, unbounded))
                r.compiled = py::none();
        } catch (py::error_already_set &e) {
            if (!e.matches(re.attr("error")) && !e.matches(PyExc_RecursionError)) throw;
            throw py::value_error("rule pattern " + short_repr(r.pattern) + " is refused: " + pystr(e.value()));
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<char> rule_matches(const std::vector<Rule> &rules, const std::vector<py::object> &texts) {
    std::vector<char> out(rules.size() * texts.size(), 0);
    for (std::size_t r = 0; r < rules.size(); ++r) {
        char *row = out.data() + r * texts.size();
        if (rules[r].compiled.is_none()) {
            if (!texts.empty()) guarded_matches(rules[r], texts, row);
            continue;
        }
        py::object search = rules[r].compiled.attr("search");
        for (std::size_t t = 0; t < texts.size(); ++t) row[t] = !search(texts[t]).is_none();
    }
    return out;
}

}  // namespace cim::rules
