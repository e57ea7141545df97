// Rule matching shared by every caller that labels texts with (pattern, label) rules, a
// caller's or a peer's. Python's `re` judges the pattern (its syntax, its
// errors, its flags); the search itself runs on the `regex` package, which takes a time-out and
// releases the interpreter lock while it matches, so no pattern shape can hold the process.
//
// The two engines read the same syntax but define \w, \s, \d (and so \b) over slightly
// different characters (combining accents, superscripts, a few control characters, characters
// newer than the interpreter's Unicode tables). So the pattern handed to the matcher is rebuilt
// from re's own parse with every such class spelled as re defines it: a rule matches exactly
// what `re` matches.
//
// A pattern whose backtracking has a proven bound (no repeat of a choice the text does not
// settle, no back-reference: see `cost_of`) is searched by `re` itself wherever that bound is
// small for the text at hand: an ordinary rule then costs what re costs, and the interpreter
// lock is handed over between searches so other threads keep running.
#include "core/rules.hpp"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "core/pyutil.hpp"
#include "core/texts.hpp"

namespace cim::rules {
namespace {

using namespace pybind11::literals;

// A parse node the rebuilt pattern cannot express; the pattern then goes to the matcher as written.
struct Unsupported : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A code point as an escape both engines read the same way.
void put_char(std::string &out, std::uint32_t c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        out += static_cast<char>(c);
        return;
    }
    char buf[16];
    if (c < 0x10000)
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
    else
        std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(c));
    out += buf;
}

enum class Cat { word, digit, space };

constexpr std::uint32_t kLastCodePoint = 0x10FFFF;

// Whether `c` is in re's class: its Unicode definitions (str.isalnum() or '_', isdecimal,
// isspace) or, under the ASCII flag, the ASCII ones.
bool in_category(Cat cat, std::uint32_t c, bool ascii) {
    if (ascii) {
        if (c >= 128) return false;
        const int ch = static_cast<int>(c);
        switch (cat) {
            case Cat::word: return std::isalnum(ch) || ch == '_';
            case Cat::digit: return ch >= '0' && ch <= '9';
            case Cat::space: return ch == ' ' || (ch >= '\t' && ch <= '\r');
        }
    }
    const auto u = static_cast<Py_UCS4>(c);
    switch (cat) {
        case Cat::word: return Py_UNICODE_ISALNUM(u) || c == '_';
        case Cat::digit: return Py_UNICODE_ISDECIMAL(u);
        case Cat::space: return Py_UNICODE_ISSPACE(u);
    }
    return false;
}

// The body of a character class holding exactly re's code points of a class, made once per
// kind and kept for the process (used for the short ones: \s, and every class under ASCII).
const std::string &exact_body(Cat cat, bool ascii) {
    static std::string made[3][2];
    static bool ready[3][2] = {};
    const int k = static_cast<int>(cat);
    std::string &body = made[k][ascii];
    if (ready[k][ascii]) return body;
    std::uint32_t c = 0;
    while (c <= kLastCodePoint) {
        if (!in_category(cat, c, ascii)) {
            ++c;
            continue;
        }
        const std::uint32_t lo = c;
        while (c + 1 <= kLastCodePoint && in_category(cat, c + 1, ascii)) ++c;
        put_char(body, lo);
        if (c > lo) {
            body += '-';
            put_char(body, c);
        }
        ++c;
    }
    ready[k][ascii] = true;
    return body;
}

// Code points the matcher's Unicode tables make letters, digits or '_' (word) or decimal
// digits (digit) and the interpreter's do not: characters assigned after the interpreter's
// Unicode version. Found once, by the matcher itself, over every code point.
const std::vector<bool> &newer_code_points(Cat cat) {
    static std::vector<bool> *newer[2] = {nullptr, nullptr};  // live as long as the process
    const int k = cat == Cat::digit ? 1 : 0;
    if (newer[k]) return *newer[k];
    static py::object *all = nullptr;
    if (!all) {
        py::object text = py::reinterpret_steal<py::object>(PyUnicode_New(kLastCodePoint + 1, kLastCodePoint));
        if (!text) throw py::error_already_set();
        const int kind = PyUnicode_KIND(text.ptr());
        void *data = PyUnicode_DATA(text.ptr());
        for (std::uint32_t c = 0; c <= kLastCodePoint; ++c) PyUnicode_WRITE(kind, data, c, c);
        all = new py::object(std::move(text));
    }
    auto table = std::make_unique<std::vector<bool>>(kLastCodePoint + 1, false);
    py::object runs =
        py::module_::import("regex").attr("finditer")(k ? "\\p{Nd}+" : "[\\p{L}\\p{N}_]+", *all);
    for (py::handle m : runs) {
        const auto lo = m.attr("start")().cast<std::uint32_t>(), hi = m.attr("end")().cast<std::uint32_t>();
        for (std::uint32_t c = lo; c < hi; ++c)
            if (!in_category(cat, c, false)) (*table)[c] = true;
    }
    newer[k] = table.release();
    return *newer[k];
}

// The class body of those code points ("" when there are none).
const std::string &newer_body(Cat cat) {
    static std::string made[2];
    static bool ready[2] = {};
    const int k = cat == Cat::digit ? 1 : 0;
    if (ready[k]) return made[k];
    const auto &newer = newer_code_points(cat);
    std::uint32_t c = 0;
    while (c <= kLastCodePoint) {
        if (!newer[c]) {
            ++c;
            continue;
        }
        const std::uint32_t lo = c;
        while (c + 1 <= kLastCodePoint && newer[c + 1]) ++c;
        put_char(made[k], lo);
        if (c > lo) {
            made[k] += '-';
            put_char(made[k], c);
        }
        ++c;
    }
    ready[k] = true;
    return made[k];
}

// A text holding such a code point is matched with the exact classes.
bool holds_newer_code_point(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return false;
    const int kind = PyUnicode_KIND(text.ptr());
    if (kind == PyUnicode_1BYTE_KIND) return false;  // Latin-1: every code point is old
    const auto &word = newer_code_points(Cat::word), &digit = newer_code_points(Cat::digit);
    const void *data = PyUnicode_DATA(text.ptr());
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (word[c] || digit[c]) return true;
    }
    return false;
}

bool category_of(const std::string &name, Cat &cat, bool &negated) {
    static const struct {
        const char *name;
        Cat cat;
        bool negated;
    } known[] = {{"CATEGORY_WORD", Cat::word, false},   {"CATEGORY_NOT_WORD", Cat::word, true},
                 {"CATEGORY_DIGIT", Cat::digit, false}, {"CATEGORY_NOT_DIGIT", Cat::digit, true},
                 {"CATEGORY_SPACE", Cat::space, false}, {"CATEGORY_NOT_SPACE", Cat::space, true}};
    for (const auto &k : known)
        if (name == k.name) {
            cat = k.cat;
            negated = k.negated;
            return true;
        }
    return false;
}

// Scoped flag letters of re's flag bits (the verbose flag is dropped: the rebuilt pattern has
// no blanks or comments).
std::string flag_letters(long flags) {
    std::string out;
    if (flags & 256) out += 'a';
    if (flags & 2) out += 'i';
    if (flags & 8) out += 'm';
    if (flags & 16) out += 's';
    if (flags & 32) out += 'u';
    return out;
}

// Ignoring case, re compares lower-cased code points: a literal c matches every x whose lower
// case is c's lower case or one of the few code points re adds to it (long s beside s, final
// sigma beside sigma, dotless i beside i, ...), and an uncased c matches only itself. The
// matcher folds case its own way (the long s and s alike everywhere, the dotless i apart from
// i), so under that flag a literal goes to it as the exact set of code points re accepts.
struct CaseTables {
    std::vector<std::vector<std::uint32_t>> upper_of;  // by index in `lowers`: the x lowered to it
    std::vector<std::uint32_t> lowers;                  // sorted lower cases of other code points
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> extra;  // re's additions
};

const CaseTables &case_tables() {
    static CaseTables *t = nullptr;  // lives as long as the process
    if (t) return *t;
    auto made = std::make_unique<CaseTables>();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (std::uint32_t c = 0; c <= kLastCodePoint; ++c) {
        const auto lo = static_cast<std::uint32_t>(Py_UNICODE_TOLOWER(static_cast<Py_UCS4>(c)));
        if (lo != c) pairs.emplace_back(lo, c);
    }
    std::sort(pairs.begin(), pairs.end());
    for (const auto &[lo, c] : pairs) {
        if (made->lowers.empty() || made->lowers.back() != lo) {
            made->lowers.push_back(lo);
            made->upper_of.emplace_back();
        }
        made->upper_of.back().push_back(c);
    }
    py::dict fixes = py::module_::import("re._casefix").attr("_EXTRA_CASES");
    for (auto item : fixes) {
        std::vector<std::uint32_t> same;
        for (py::handle k : item.second) same.push_back(k.cast<std::uint32_t>());
        made->extra.emplace_back(item.first.cast<std::uint32_t>(), std::move(same));
    }
    std::sort(made->extra.begin(), made->extra.end());
    t = made.release();
    return *t;
}

std::uint32_t lower_of(std::uint32_t c) { return static_cast<std::uint32_t>(Py_UNICODE_TOLOWER(static_cast<Py_UCS4>(c))); }

bool is_cased(std::uint32_t c) {
    return c != lower_of(c) || c != static_cast<std::uint32_t>(Py_UNICODE_TOUPPER(static_cast<Py_UCS4>(c)));
}

// Every code point re's ignore-case comparison takes for `c` (ASCII: only ASCII letters fold).
std::vector<std::uint32_t> case_mates(std::uint32_t c, bool ascii) {
    std::vector<std::uint32_t> out;
    if (ascii) {
        out.push_back(c);
        if (c < 128 && std::isalpha(static_cast<int>(c))) out.push_back(c ^ 0x20u);
        return out;
    }
    if (!is_cased(c)) return {c};
    const CaseTables &t = case_tables();
    const std::uint32_t lo = lower_of(c);
    std::vector<std::uint32_t> targets{lo};
    auto e = std::lower_bound(t.extra.begin(), t.extra.end(), std::make_pair(lo, std::vector<std::uint32_t>{}));
    if (e != t.extra.end() && e->first == lo) targets.insert(targets.end(), e->second.begin(), e->second.end());
    for (std::uint32_t target : targets) {
        if (lower_of(target) == target) out.push_back(target);
        auto at = std::lower_bound(t.lowers.begin(), t.lowers.end(), target);
        if (at != t.lowers.end() && *at == target) {
            const auto &ups = t.upper_of[static_cast<std::size_t>(at - t.lowers.begin())];
            out.insert(out.end(), ups.begin(), ups.end());
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

struct Scope {
    bool ascii = false, icase = false, exact = false;
    // The text is searched lowered, code point by code point (for back-references ignoring
    // case, which re compares by lower case and the matcher by its own folding).
    bool lowered = false;
    bool *icase_ref = nullptr;  // set when a back-reference ignoring case is emitted
};

// A node that the lowered form cannot express (it tells cases apart).
struct NotLowerable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// On a lowered text every code point x stands for all whose lower case is x; re's ignore-case
// tests read only that lower case (and \w, \d, \s read the same on a code point and its lower
// case), so they carry over. A test that tells cases apart does not.
void require_lowerable(const Scope &s) {
    if (s.lowered && (!s.icase || s.ascii)) throw NotLowerable("case-sensitive");
}

// Whether the matcher's own folding of `c` takes exactly re's code points for it (then the
// literal goes as written: the matcher searches plain literals much faster than sets).
bool matcher_folds_alike(std::uint32_t c, bool ascii, const std::vector<std::uint32_t> &mates) {
    static auto *known = new std::unordered_map<std::uint64_t, bool>();  // lives as long as the process
    const std::uint64_t key = (static_cast<std::uint64_t>(c) << 1) | (ascii ? 1u : 0u);
    if (auto at = known->find(key); at != known->end()) return at->second;
    py::module_ rx = py::module_::import("regex");
    long flags = rx.attr("IGNORECASE").cast<long>() | rx.attr("VERSION0").cast<long>();
    if (ascii) flags |= rx.attr("ASCII").cast<long>();
    std::vector<std::uint32_t> cases{c};
    for (py::handle k : rx.attr("_regex").attr("get_all_cases")(flags, c)) cases.push_back(k.cast<std::uint32_t>());
    std::sort(cases.begin(), cases.end());
    cases.erase(std::unique(cases.begin(), cases.end()), cases.end());
    const bool alike = cases == mates;
    known->emplace(key, alike);
    return alike;
}

// Ignoring case, re takes a code point x for a range [a, b] when x's lower case is the lower
// case of one in the range or one re adds to such a lower case: the range itself and the code
// points outside it appended here (ASCII: the other case of its ASCII letters).
void range_mates(std::uint32_t a, std::uint32_t b, bool ascii, std::string &out) {
    auto in = [&](std::uint32_t x) { return a <= x && x <= b; };
    if (ascii) {
        for (std::uint32_t x = 'A'; x <= 'z'; ++x)
            if (std::isalpha(static_cast<int>(x)) && !in(x) && in(x ^ 0x20u)) put_char(out, x);
        return;
    }
    const CaseTables &t = case_tables();
    auto group_of = [&](std::uint32_t l) -> const std::vector<std::uint32_t> * {
        auto e = std::lower_bound(t.extra.begin(), t.extra.end(), std::make_pair(l, std::vector<std::uint32_t>{}));
        return e != t.extra.end() && e->first == l ? &e->second : nullptr;
    };
    // whether l is the lower case of a code point in the range
    auto lowered_from_range = [&](std::uint32_t l) {
        if (in(l) && lower_of(l) == l) return true;
        auto at = std::lower_bound(t.lowers.begin(), t.lowers.end(), l);
        if (at == t.lowers.end() || *at != l) return false;
        for (std::uint32_t y : t.upper_of[static_cast<std::size_t>(at - t.lowers.begin())])
            if (in(y)) return true;
        return false;
    };
    auto taken = [&](std::uint32_t l) {
        if (lowered_from_range(l)) return true;
        if (const auto *g = group_of(l))
            for (std::uint32_t m : *g)
                if (lowered_from_range(m)) return true;
        return false;
    };
    std::vector<std::uint32_t> extra;
    auto consider = [&](std::uint32_t x) {
        if (!in(x) && taken(lower_of(x))) extra.push_back(x);
    };
    for (std::size_t i = 0; i < t.lowers.size(); ++i) {
        consider(t.lowers[i]);
        for (std::uint32_t y : t.upper_of[i]) consider(y);
    }
    for (const auto &[l, g] : t.extra) {
        consider(l);
        for (std::uint32_t m : g) consider(m);
    }
    std::sort(extra.begin(), extra.end());
    extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
    for (std::uint32_t x : extra) put_char(out, x);
}

// A literal (or, negated, anything but it) as the matcher reads it within scope `s`.
std::string literal_set(std::uint32_t c, bool negated, const Scope &s) {
    require_lowerable(s);
    if (s.lowered) {  // the lower cases re compares with
        std::vector<std::uint32_t> targets{c};
        if (is_cased(c)) {
            targets = {lower_of(c)};
            const CaseTables &t = case_tables();
            auto e = std::lower_bound(t.extra.begin(), t.extra.end(), std::make_pair(targets[0], std::vector<std::uint32_t>{}));
            if (e != t.extra.end() && e->first == targets[0]) targets.insert(targets.end(), e->second.begin(), e->second.end());
        }
        std::string body;
        for (std::uint32_t m : targets) put_char(body, m);
        return "(?-i:[" + std::string(negated ? "^" : "") + body + "])";
    }
    if (!s.icase) {
        std::string one;
        put_char(one, c);
        return negated ? "[^" + one + "]" : one;
    }
    const std::vector<std::uint32_t> mates = case_mates(c, s.ascii);
    if (matcher_folds_alike(c, s.ascii, mates)) {
        std::string one;
        put_char(one, c);
        return negated ? "[^" + one + "]" : one;
    }
    std::string body;
    for (std::uint32_t m : mates) put_char(body, m);
    return "(?-i:[" + std::string(negated ? "^" : "") + body + "])";
}

// Class membership is never widened by case: re applies the ignore-case flag to literals and
// ranges only, not to \w, \d, \s.
std::string case_exact(const Scope &s, const std::string &set) { return s.icase ? "(?-i:" + set + ")" : set; }

// One of re's classes (or its complement) as an expression of the matcher. Under the ASCII flag,
// and for \s, the code points are spelled out (a short list). For \w and \d the matcher's
// Unicode properties hold re's code points and, beyond them, only newer ones: exact on a text
// without newer code points (compact form), and with those taken out where the text has some.
std::string category_set(Cat cat, bool negated, const Scope &s) {
    std::string set;
    const char *props = cat == Cat::word ? "\\p{L}\\p{N}_" : "\\p{Nd}";
    const std::string neg = negated ? "^" : "";
    if (s.ascii || cat == Cat::space)
        set = "[" + neg + exact_body(cat, s.ascii) + "]";
    else if (!s.exact || newer_body(cat).empty())
        set = "[" + neg + props + "]";
    else if (!negated)
        set = "(?:(?![" + newer_body(cat) + "])[" + props + "])";
    else
        set = "(?:[" + newer_body(cat) + "]|[^" + props + "])";
    return case_exact(s, set);
}

std::string word_class(const Scope &s) { return category_set(Cat::word, false, s); }

void emit(py::handle items, Scope s, std::string &out);

void emit_class(py::handle set_items, const Scope &s, std::string &out) {
    require_lowerable(s);
    bool negate = false;
    std::string plain, mates;
    std::vector<std::string> alts;
    for (py::handle item_h : set_items) {
        py::tuple item = py::reinterpret_borrow<py::tuple>(item_h);
        const std::string op = pystr(item[0]);
        if (op == "NEGATE") {
            negate = true;
        } else if (op == "LITERAL") {
            const auto c = item[1].cast<std::uint32_t>();
            const std::vector<std::uint32_t> same = s.icase ? case_mates(c, s.ascii) : std::vector<std::uint32_t>{};
            if (s.icase && !matcher_folds_alike(c, s.ascii, same))
                for (std::uint32_t m : same) put_char(mates, m);
            else
                put_char(plain, c);
        } else if (op == "RANGE") {
            py::tuple r = item[1];
            const auto a = r[0].cast<std::uint32_t>(), b = r[1].cast<std::uint32_t>();
            std::string &into = s.icase ? mates : plain;
            put_char(into, a);
            into += '-';
            put_char(into, b);
            if (s.icase) range_mates(a, b, s.ascii, mates);
        } else if (op == "CATEGORY") {
            Cat cat;
            bool negated;
            if (!category_of(pystr(item[1]), cat, negated)) throw Unsupported(pystr(item[1]));
            alts.push_back(category_set(cat, negated, s));
        } else {
            throw Unsupported(op);
        }
    }
    if (!mates.empty()) alts.insert(alts.begin(), "(?-i:[" + mates + "])");
    if (!plain.empty()) {
        if (alts.empty()) {
            out += "[" + std::string(negate ? "^" : "") + plain + "]";
            return;
        }
        alts.insert(alts.begin(), "[" + plain + "]");
    }
    if (alts.empty()) {
        out += negate ? "(?s:.)" : "(?!)";
        return;
    }
    std::string any;
    for (auto &a : alts) any += (any.empty() ? "" : "|") + a;
    if (negate)
        out += "(?:(?!" + any + ")(?s:.))";
    else
        out += "(?:" + any + ")";
}

bool zero_width(py::handle items) {
    py::tuple w = items.attr("getwidth")();
    return w[1].cast<double>() == 0.0;
}

void emit_repeat(const std::string &op, py::tuple av, const Scope &s, std::string &out) {
    static const auto unbounded = py::module_::import("re").attr("_constants").attr("MAXREPEAT").cast<unsigned long long>();
    auto lo = av[0].cast<unsigned long long>(), hi = av[1].cast<unsigned long long>();
    out += "(?:";
    emit(av[2], s, out);
    out += ")";
    // A body that matches only the empty text ends where it starts: any number of runs of it
    // answers as one run does (none, where none is allowed). The matcher would lay out every
    // counted run, which for a large count exhausts memory.
    if (hi > 0 && zero_width(av[2])) {
        hi = 1;
        if (lo > 1) lo = 1;
    }
    if (lo == 1 && hi == 1) return;
    if (lo == 0 && hi >= unbounded)
        out += '*';
    else if (lo == 1 && hi >= unbounded)
        out += '+';
    else if (lo == 0 && hi == 1)
        out += '?';
    else
        out += "{" + std::to_string(lo) + "," + (hi < unbounded ? std::to_string(hi) : std::string()) + "}";
    if (op == "MIN_REPEAT") out += '?';
    if (op == "POSSESSIVE_REPEAT") out += '+';
}

void emit(py::handle items, Scope s, std::string &out) {
    for (py::handle node_h : items) {
        py::tuple node = py::reinterpret_borrow<py::tuple>(node_h);
        const std::string op = pystr(node[0]);
        py::object av = node[1];
        if (op == "LITERAL" || op == "NOT_LITERAL") {
            out += literal_set(av.cast<std::uint32_t>(), op == "NOT_LITERAL", s);
        } else if (op == "ANY") {
            out += '.';
        } else if (op == "IN") {
            emit_class(av, s, out);
        } else if (op == "AT") {
            const std::string at = pystr(av);
            const std::string w = word_class(s);
            if (at == "AT_BEGINNING")
                out += '^';
            else if (at == "AT_END")
                out += '$';
            else if (at == "AT_BEGINNING_STRING")
                out += "\\A";
            else if (at == "AT_END_STRING")
                out += "\\Z";
            else if (at == "AT_BOUNDARY")
                out += "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
            else if (at == "AT_NON_BOUNDARY")  // never inside an empty text, as in re
                out += "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + ")(?:(?<=(?s:.))|(?=(?s:.))))";
            else
                throw Unsupported(at);
        } else if (op == "BRANCH") {
            py::list branches = py::reinterpret_borrow<py::tuple>(av)[1];
            out += "(?:";
            bool first = true;
            for (py::handle b : branches) {
                if (!first) out += '|';
                first = false;
                emit(b, s, out);
            }
            out += ")";
        } else if (op == "SUBPATTERN") {
            py::tuple g = py::reinterpret_borrow<py::tuple>(av);
            const long add = g[1].cast<long>() & ~64L, del = g[2].cast<long>() & ~64L;
            Scope inner = s;
            if (add & 256) inner.ascii = true;
            if ((del & 256) || (add & 32)) inner.ascii = false;
            if (add & 2) inner.icase = true;
            if (del & 2) inner.icase = false;
            const bool scoped = add != 0 || del != 0;
            if (scoped) out += "(?" + flag_letters(add) + (del ? "-" + flag_letters(del) : "") + ":";
            out += g[0].is_none() ? "(?:" : "(";
            emit(g[3], inner, out);
            out += ")";
            if (scoped) out += ")";
        } else if (op == "MAX_REPEAT" || op == "MIN_REPEAT" || op == "POSSESSIVE_REPEAT") {
            emit_repeat(op, py::reinterpret_borrow<py::tuple>(av), s, out);
        } else if (op == "ATOMIC_GROUP") {
            out += "(?>";
            emit(av, s, out);
            out += ")";
        } else if (op == "GROUPREF") {
            require_lowerable(s);
            if (s.icase && !s.ascii && s.icase_ref) *s.icase_ref = true;
            // on a lowered text, equal lower cases are equal code points
            out += std::string(s.lowered ? "(?-i:" : "(?:") + "\\g<" + std::to_string(av.cast<long>()) + ">)";
        } else if (op == "GROUPREF_EXISTS") {
            py::tuple g = py::reinterpret_borrow<py::tuple>(av);
            out += "(?(" + std::to_string(g[0].cast<long>()) + ")";
            emit(g[1], s, out);
            if (!g[2].is_none()) {
                out += '|';
                emit(g[2], s, out);
            }
            out += ")";
        } else if (op == "ASSERT" || op == "ASSERT_NOT") {
            py::tuple a = py::reinterpret_borrow<py::tuple>(av);
            const bool behind = a[0].cast<long>() < 0;
            out += std::string("(?") + (behind ? "<" : "") + (op == "ASSERT" ? "=" : "!");
            emit(a[1], s, out);
            out += ")";
        } else {
            throw Unsupported(op);
        }
    }
}

// re's flag bits as the matcher's, by name (the two packages number some of them differently).
long matcher_flags(py::module_ &re, py::module_ &rx, long flags) {
    long out = rx.attr("VERSION0").cast<long>();
    for (const char *name : {"IGNORECASE", "MULTILINE", "DOTALL", "ASCII", "UNICODE"})
        if (flags & re.attr(name).cast<long>()) out |= rx.attr(name).cast<long>();
    return out;
}

// A rebuilt pattern longer than this keeps the compact classes even for texts with newer code
// points: the exact classes cost the matcher's compiler time in proportion to their length.
constexpr std::size_t kExactPatternBytes = 256 * 1024;

// The matcher's compiled form of a pattern re accepted (with exact or compact classes), kept
// per (pattern, flags) since the same rules come back call after call.
// (search, lowered): `lowered` when the search is to be given the text lowered code point by
// code point.
py::tuple matcher_search(py::module_ &re, py::handle pattern, int flags, bool exact, py::object parsed = {}) {
    static py::dict *cache = new py::dict();  // lives as long as the process; never torn down
    py::tuple key = py::make_tuple(pattern, flags, exact);
    if (cache->contains(key)) return (*cache)[key];
    py::module_ rx = py::module_::import("regex");
    if (!parsed) parsed = re.attr("_parser").attr("parse")(pattern, flags);
    const long parsed_flags = parsed.attr("state").attr("flags").cast<long>();
    py::object compiled;
    bool lowered = false;
    try {
        std::string rebuilt;
        Scope top;
        top.ascii = (parsed_flags & re.attr("ASCII").cast<long>()) != 0;
        top.icase = (parsed_flags & re.attr("IGNORECASE").cast<long>()) != 0;
        top.exact = exact;
        bool icase_ref = false;
        top.icase_ref = &icase_ref;
        emit(parsed, top, rebuilt);
        top.icase_ref = nullptr;
        if (exact) {
            // A pattern without \w, \d or \b reads the same either way: one compiled form serves.
            std::string compact;
            top.exact = false;
            emit(parsed, top, compact);
            if (compact == rebuilt || rebuilt.size() > kExactPatternBytes)
                return matcher_search(re, pattern, flags, false);
            top.exact = true;
        }
        if (icase_ref) {
            // Back-references ignoring case compare lower cases in re: searched on the lowered
            // text where every other test of the pattern reads lower cases too.
            try {
                std::string on_lowered;
                top.lowered = true;
                emit(parsed, top, on_lowered);
                rebuilt = std::move(on_lowered);
                lowered = true;
            } catch (NotLowerable &) {
            }
        }
        compiled = rx.attr("compile")(py::str(rebuilt), matcher_flags(re, rx, parsed_flags));
    } catch (Unsupported &) {
        lowered = false;
    } catch (py::error_already_set &e) {
        if (!e.matches(rx.attr("error"))) throw;
        lowered = false;
    }
    if (!compiled) {
        try {
            compiled = rx.attr("compile")(pattern, matcher_flags(re, rx, flags));
        } catch (py::error_already_set &e) {
            if (!e.matches(rx.attr("error"))) throw;
            throw py::value_error("rule pattern " + short_repr(pattern) +
                                  " is refused: the time-bounded matcher cannot run it (" + pystr(e.value()) + ")");
        }
    }
    if (py::len(*cache) >= 2048) cache->clear();
    py::tuple made = py::make_tuple(compiled.attr("search"), py::bool_(lowered));
    (*cache)[key] = made;
    return made;
}

// `text` lowered code point by code point, as re lowers when it ignores case (its length kept).
py::object lowered_text(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return py::reinterpret_borrow<py::object>(text);
    const int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    std::vector<Py_UCS4> low(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) low[static_cast<std::size_t>(i)] = Py_UNICODE_TOLOWER(PyUnicode_READ(kind, data, i));
    PyObject *made = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, low.data(), n);
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

// Characters a test may take, over-estimated: ASCII ones one by one, others listed or, beyond
// the list, `wide` (any other may be taken). Two such sets are apart when no character can be
// in both.
struct Chars {
    std::bitset<128> ascii;
    std::vector<std::uint32_t> other;  // sorted, no repeats
    bool wide = false;

    void add(std::uint32_t c) {
        if (c < 128) {
            ascii.set(c);
            return;
        }
        auto at = std::lower_bound(other.begin(), other.end(), c);
        if (at == other.end() || *at != c) other.insert(at, c);
    }
    Chars &operator|=(const Chars &b) {
        ascii |= b.ascii;
        for (std::uint32_t c : b.other) add(c);
        wide = wide || b.wide;
        return *this;
    }
};

Chars any_char() {
    Chars all;
    all.ascii.set();
    all.wide = true;
    return all;
}

bool apart(const Chars &a, const Chars &b) {
    if ((a.ascii & b.ascii).any()) return false;
    if ((a.wide && (b.wide || !b.other.empty())) || (b.wide && !a.other.empty())) return false;
    std::vector<std::uint32_t> both;
    std::set_intersection(a.other.begin(), a.other.end(), b.other.begin(), b.other.end(), std::back_inserter(both));
    return both.empty();
}

// The ASCII members of one of re's classes: under `unicode` its Unicode definition (which holds
// the ASCII one: \s takes four more control characters), else its ASCII definition.
std::bitset<128> category_ascii(Cat cat, bool unicode) {
    std::bitset<128> out;
    for (std::uint32_t c = 0; c < 128; ++c)
        if (in_category(cat, c, !unicode)) out.set(c);
    return out;
}

// A literal as re compares it: ignoring case, every code point re takes for it.
void add_literal(Chars &into, std::uint32_t c, bool icase) {
    if (!icase) {
        into.add(c);
        return;
    }
    for (std::uint32_t m : case_mates(c, false)) into.add(m);
}

// What one test of one character may take. A negated class may take whatever its items surely
// do not: `sure` gathers the ASCII characters its items take whatever the flags (the ASCII
// definition of a class, the code point itself of a literal or range).
Chars one_char_class(const std::string &op, py::handle av, bool icase) {
    if (op == "ANY") return any_char();
    if (op == "LITERAL" || op == "NOT_LITERAL") {
        const auto c = av.cast<std::uint32_t>();
        Chars out;
        if (op == "LITERAL") {
            add_literal(out, c, icase);
            return out;
        }
        out = any_char();
        if (c < 128) out.ascii.reset(c);
        return out;
    }
    Chars out;
    std::bitset<128> sure;
    bool negate = false;
    for (py::handle item_h : av) {
        py::tuple item = py::reinterpret_borrow<py::tuple>(item_h);
        const std::string kind = pystr(item[0]);
        if (kind == "NEGATE") {
            negate = true;
        } else if (kind == "LITERAL") {
            const auto c = item[1].cast<std::uint32_t>();
            add_literal(out, c, icase);
            if (c < 128) sure.set(c);
        } else if (kind == "RANGE") {
            py::tuple r = item[1];
            const auto a = r[0].cast<std::uint32_t>(), b = r[1].cast<std::uint32_t>();
            for (std::uint32_t x = a; x <= std::min<std::uint32_t>(b, 127); ++x) {
                add_literal(out, x, icase);
                sure.set(x);
            }
            if (b >= 128) {
                out.wide = true;
                if (icase)  // a code point beyond ASCII may lower to an ASCII letter (the Kelvin sign)
                    for (std::uint32_t x = 'A'; x <= 'z'; ++x)
                        if (std::isalpha(static_cast<int>(x))) out.ascii.set(x);
            }
        } else if (kind == "CATEGORY") {
            Cat cat;
            bool negated;
            if (!category_of(pystr(item[1]), cat, negated)) return any_char();
            const std::bitset<128> most = category_ascii(cat, true), least = category_ascii(cat, false);
            out.ascii |= negated ? ~least : most;
            sure |= negated ? ~most : least;
            out.wide = true;
        } else {
            return any_char();
        }
    }
    if (!negate) return out;
    Chars rest;
    rest.ascii = ~sure;
    rest.wide = true;
    return rest;
}

// An upper bound on the work of re's backtracking search of one start position, as a function of
// the text's length n. A choice (alternation, optional item, counted repeat) multiplies the ways
// through the pattern (`paths`); each of the k repeats without an upper count, over something
// with a single way through it, chooses how often it runs. Their counts add up to at most n + k
// (a run that matches nothing ends a repeat), so a start position has at most
// paths·C(n+2k, k) ways, each visiting at most L + U·(n+k) nodes. A repeat of a choice, a
// back-reference or a node this walk does not know has no such bound: cost_of answers false and
// the pattern always goes to the time-bounded matcher.
//
// Where things open and close apart, choices do not multiply. A repeat whose every pass opens
// with a character that the pass holds nowhere after it (or closes with one it holds nowhere
// before it) is cut into passes by the text alone: where it ends is its one choice, as a repeat
// of a single way's. And a part whose ways open with characters the text before it cannot hold
// (`\w+` then `(?:-\w+)*`) starts at the first such character or takes its few ways where it
// stands, so the text before it and it choose where they end only once between them; so does
// a part that never holds the character the text before it closes with.
struct Cost {
    double paths = 1.0, L = 0.0, U = 0.0;
    double k = 0.0;
    // A choice of ways, each with a single path, that open apart: at any position at most one
    // of them can match, so repeating it adds no ways.
    bool one_way = false;
    // Ways through one given stretch of text (its start and end fixed), at most, while k ≤ 1.
    double span_ways = 1.0;
    Chars chars;        // every character it can take
    bool empty = true;  // it takes no character on any way
    // `opens`: every way opens by taking one character of `head` in one test (anchors and
    // look-arounds of one way before it at most), then takes only `after_head`.
    bool opens = false;
    Chars head, after_head;
    // `closes`: every way ends by taking one character of `tail` in one test (anchors and
    // look-arounds of one way after it at most), having taken only `before_tail`;
    // `ends_closed`: every way that takes a character does (a way may take none).
    bool closes = false, ends_closed = false;
    Chars tail, before_tail;
    // `gated`: from a place whose character is not in `gate` (or the text's end) it has at most
    // `gate_ways` ways, none with a count to choose.
    bool gated = false;
    Chars gate;
    double gate_ways = 1.0;
};

constexpr double kWaysLimit = 1e12;  // beyond this a bound says nothing useful

bool cost_of(py::handle items, Cost &out, bool icase);

// A repeat's cost in plain tests (a literal's), as measured on re: a run through a body wider
// than one character about 12 (an empty group 6-8, a look-ahead 11), entering such a repeat
// (within another's run) about 60.
constexpr double kRepeatRun = 12.0, kRepeatEntry = 64.0;

// Whether a repeat's body is one test of one character (a literal, a class, any character).
bool one_character_test(py::handle items) {
    if (py::len(items) != 1) return false;
    const std::string op = pystr(py::tuple(py::reinterpret_borrow<py::object>(items)[py::int_(0)])[0]);
    return op == "LITERAL" || op == "NOT_LITERAL" || op == "ANY" || op == "IN";
}

// Whether successive passes of a body are told apart by the text alone: each opens with a
// character it holds nowhere after (or closes with one it holds nowhere before), and takes any
// one stretch in at most one way. Pass k's close then precedes pass k+1's open only where the
// text says so.
bool passes_apart(const Cost &in) {
    return in.k <= 1.0 && in.span_ways <= 1.0 && !in.empty &&
           ((in.opens && apart(in.head, in.after_head)) || (in.closes && apart(in.tail, in.before_tail)));
}

bool node_cost(const std::string &op, py::handle av, Cost &c, bool icase) {
    static const auto unbounded = py::module_::import("re").attr("_constants").attr("MAXREPEAT").cast<unsigned long long>();
    if (op == "LITERAL" || op == "NOT_LITERAL" || op == "ANY" || op == "IN") {
        // a class is tested item by item
        c.L = op == "IN" ? std::max<double>(1.0, static_cast<double>(py::len(av))) : 1.0;
        c.chars = c.head = c.tail = c.gate = one_char_class(op, av, icase);
        c.empty = false;
        c.opens = c.closes = c.ends_closed = c.gated = true;
        return true;
    }
    if (op == "AT") {
        c.L = 1.0;
        return true;
    }
    // Every node below is visited itself besides what it holds (a group's marks, a look-around's
    // entry, a choice, a repeat's count), so an empty one still costs a visit and a counted repeat
    // of it costs its count.
    bool known = false;
    if (op == "SUBPATTERN") {
        py::tuple g = py::reinterpret_borrow<py::tuple>(av);
        const long add = g[1].cast<long>(), del = g[2].cast<long>();
        known = cost_of(g[3], c, ((add & 2) || icase) && !(del & 2));
    } else if (op == "ATOMIC_GROUP") {
        known = cost_of(av, c, icase);
    } else if (op == "ASSERT" || op == "ASSERT_NOT") {
        // A look-around scans the text again on its own: its repeats' counts are not part of the
        // path's shared length, so one without an upper count takes the bound away. It takes no
        // character of the path's.
        known = cost_of(py::reinterpret_borrow<py::tuple>(av)[1], c, icase) && c.k == 0.0;
        const double paths = c.paths, L = c.L, U = c.U;
        c = Cost{};
        c.paths = c.span_ways = paths;
        c.L = L;
        c.U = U;
    }
    if (known) {
        c.L += 1.0;
        return c.L <= kWaysLimit;
    }
    if (op == "BRANCH") {
        c = Cost{};
        c.paths = 0.0;
        c.U = 1.0;
        c.span_ways = 0.0;
        c.gate_ways = 0.0;
        c.one_way = c.opens = c.closes = c.ends_closed = c.gated = true;
        double widest = 0.0;  // the most ways of one choice through a stretch
        bool opens_apart = true;
        for (py::handle b : py::reinterpret_borrow<py::list>(py::reinterpret_borrow<py::tuple>(av)[1])) {
            Cost one;
            if (!cost_of(b, one, icase)) return false;
            c.paths += one.paths;
            c.k = std::max(c.k, one.k);
            c.L += one.L + 1.0;
            c.U += one.U;
            c.span_ways += one.span_ways;
            widest = std::max(widest, one.span_ways);
            // Choices that open with characters no other one opens with: at most one gets past
            // its first test at any place.
            if (!one.opens || (c.opens && !apart(c.head, one.head))) opens_apart = false;
            c.opens = c.opens && one.opens;
            c.head |= one.head;
            c.after_head |= one.after_head;
            c.closes = c.closes && one.closes;
            c.ends_closed = c.ends_closed && one.ends_closed;
            c.tail |= one.tail;
            c.before_tail |= one.before_tail;
            c.gated = c.gated && one.gated;
            c.gate |= one.gate;
            c.gate_ways += one.gate_ways;
            c.chars |= one.chars;
            c.empty = c.empty && one.empty;
            if (one.paths != 1.0 || one.k != 0.0 || one.U != 0.0) c.one_way = false;
        }
        c.one_way = c.one_way && opens_apart;
        if (opens_apart) c.span_ways = widest;
        if (c.k > 1.0) c.span_ways = HUGE_VAL;
        return c.paths <= kWaysLimit && c.L <= kWaysLimit;
    }
    if (op == "MAX_REPEAT" || op == "MIN_REPEAT" || op == "POSSESSIVE_REPEAT") {
        py::tuple r = py::reinterpret_borrow<py::tuple>(av);
        const auto lo = r[0].cast<unsigned long long>(), hi = r[1].cast<unsigned long long>();
        Cost in;
        if (!cost_of(r[2], in, icase)) return false;
        const bool single = in.paths == 1.0 && in.k == 0.0 && in.U == 0.0;
        // re repeats one character's test in a tight loop, anything else with a context of its
        // own that costs several plain tests to enter and to take each run through.
        const bool one_char = one_character_test(r[2]);
        const double each = in.L + (one_char ? 1.0 : kRepeatRun);  // one run of the body and the repeat's step
        const double entry = one_char ? 1.0 : kRepeatEntry;
        const bool by_text = passes_apart(in);
        if (hi >= unbounded || (by_text && !single && in.k > 0.0)) {
            // a repeated choice is exponential in the text's length, unless one way at most
            // matches, or the text alone cuts it into passes
            const bool plain = single || in.one_way;
            if (!plain && !by_text) return false;
            // passes cut by the text: each place where it can end, and the ways of a pass tried
            // there within the stretch up to the next cut
            c.paths = plain ? 1.0 : 1.0 + 3.0 * in.paths;
            c.k = 1.0;
            c.L = static_cast<double>(lo) * each + entry;
            c.U = plain ? each : each + in.U;
            c.span_ways = plain && in.empty ? HUGE_VAL : 1.0;
        } else {
            const double count = static_cast<double>(hi - lo + 1), times = static_cast<double>(hi);
            c.paths = single ? count : count * std::pow(in.paths, times);
            c.k = times * in.k;
            c.L = times * each + entry;
            c.U = times * in.U;
            c.span_ways = c.k == 0.0 ? c.paths : c.k == 1.0 ? (lo == 0 ? 1.0 : 0.0) + in.span_ways : HUGE_VAL;
        }
        if (hi > 0) {
            c.chars = in.chars;
            c.empty = in.empty;
        }
        if (lo > 0 && in.opens) {
            c.opens = true;
            c.head = in.head;
            c.after_head = hi > 1 ? in.chars : in.after_head;
        }
        if (in.closes) {
            c.closes = lo > 0;
            c.ends_closed = true;
            c.tail = in.tail;
            c.before_tail = hi > 1 ? in.chars : in.before_tail;
        }
        if (in.opens) {  // elsewhere than its opening characters it fails or runs no pass
            c.gated = true;
            c.gate = in.head;
        }
        return c.paths <= kWaysLimit && c.L <= kWaysLimit;
    }
    return false;  // back-references, conditionals, anything newer
}

bool cost_of(py::handle items, Cost &out, bool icase) {
    out = Cost{};
    bool leading = true;  // nothing but anchors and look-arounds of one way so far
    bool gate_fails = false;  // the ways outside the gate fail at the first character
    for (py::handle node_h : items) {
        py::tuple node = py::reinterpret_borrow<py::tuple>(node_h);
        Cost c;
        if (!node_cost(pystr(node[0]), node[1], c, icase)) return false;
        const bool plain_mark = c.empty && c.k == 0.0 && c.paths == 1.0;
        // What the text before `c` can take, its first character aside where that is its head.
        const Chars &before = out.opens ? out.after_head : out.chars;
        const bool joinable = out.k == 1.0 && c.k == 1.0 && out.span_ways <= kWaysLimit;
        if (joinable && c.gated && apart(c.gate, before)) {
            // The text before holds none of c's gate, so c gets past its gate only at the first
            // such character; everywhere the text before ends earlier, c has its gate's ways.
            out.paths = out.paths * c.gate_ways + out.span_ways * c.paths;
            out.span_ways *= c.gate_ways + c.span_ways;
        } else if (joinable && out.ends_closed && apart(out.tail, c.chars)) {
            // c never takes the character the text before closes with: the text before ends
            // where it starts or just after such a character, and each end leaves c only the
            // stretch up to the next one.
            out.paths += 3.0 * out.span_ways * c.paths;
            out.span_ways *= c.span_ways;
        } else {
            out.paths *= c.paths;
            out.k += c.k;
            out.span_ways = out.k <= 1.0 ? out.span_ways * c.span_ways : HUGE_VAL;
        }
        out.L += c.L;
        out.U += c.U;
        if (out.paths > kWaysLimit || out.L > kWaysLimit) return false;
        out.one_way = c.one_way && py::len(items) == 1;
        const bool first_taker = leading && !plain_mark;
        if (first_taker) {  // c takes the first character
            leading = false;
            out.opens = c.opens;
            out.head = c.head;
            out.after_head = c.after_head;
            out.gated = c.gated;
            out.gate = c.gate;
            out.gate_ways = c.gate_ways;
            gate_fails = c.opens;
        } else if (!leading) {
            out.after_head |= c.chars;
            if (!gate_fails && c.k != 0.0) out.gated = false;
            if (!gate_fails) out.gate_ways *= c.paths;
        }
        if (!plain_mark) {  // c takes the last character so far
            out.closes = c.closes;
            // a way that takes nothing here ends where the sequence starts only if c is its first taker
            out.ends_closed = c.closes || (first_taker && c.ends_closed);
            out.tail = c.tail;
            out.before_tail = c.before_tail;
            out.before_tail |= out.chars;
        }
        out.chars |= c.chars;
        out.empty = out.empty && c.empty;
    }
    return true;
}

// re searches a text when the bound on its whole search (every start position) is at most this
// many node visits: about 4 ms at worst (an alternation that fails late), so the interpreter
// lock is never held long.
constexpr double kReSteps = 2e6;

// The bound for a text of n1 - 1 characters (the number of start positions is n1).
double search_steps(const Rule &r, double n1) {
    const double n = n1 - 1.0;
    const double splits = r.k == 0.0 ? 1.0
                                     : std::exp(std::lgamma(n + 2.0 * r.k + 1.0) - std::lgamma(r.k + 1.0) -
                                                std::lgamma(n + r.k + 1.0));
    return n1 * r.paths * splits * (r.L + r.U * (n + r.k));
}

// About how many bytes the matcher's form of a parse holds once its counted repeats are laid out
// (as the matcher lays them out), mirroring `emit`: its compile takes time and memory in
// proportion. A literal may go as a set of its case forms, a class item as a Unicode property,
// a word boundary as four look-arounds of the word class.
double matcher_size(py::handle items) {
    static const auto unbounded = py::module_::import("re").attr("_constants").attr("MAXREPEAT").cast<unsigned long long>();
    double size = 0.0;
    for (py::handle node_h : items) {
        py::tuple node = py::reinterpret_borrow<py::tuple>(node_h);
        const std::string op = pystr(node[0]);
        py::object av = node[1];
        if (op == "LITERAL" || op == "NOT_LITERAL") {
            size += 12.0;
        } else if (op == "IN") {
            size += 8.0 + 16.0 * static_cast<double>(py::len(av));
        } else if (op == "AT") {
            const std::string at = pystr(av);
            size += at == "AT_BOUNDARY" || at == "AT_NON_BOUNDARY" ? 120.0 : 2.0;
        } else if (op == "SUBPATTERN") {
            size += 12.0 + matcher_size(py::reinterpret_borrow<py::tuple>(av)[3]);
        } else if (op == "ATOMIC_GROUP") {
            size += 4.0 + matcher_size(av);
        } else if (op == "ASSERT" || op == "ASSERT_NOT") {
            size += 4.0 + matcher_size(py::reinterpret_borrow<py::tuple>(av)[1]);
        } else if (op == "BRANCH") {
            size += 4.0;
            for (py::handle b : py::reinterpret_borrow<py::list>(py::reinterpret_borrow<py::tuple>(av)[1]))
                size += 4.0 + matcher_size(b);
        } else if (op == "GROUPREF_EXISTS") {
            py::tuple g = py::reinterpret_borrow<py::tuple>(av);
            size += 8.0 + matcher_size(g[1]) + (g[2].is_none() ? 0.0 : matcher_size(g[2]));
        } else if (op == "MAX_REPEAT" || op == "MIN_REPEAT" || op == "POSSESSIVE_REPEAT") {
            py::tuple r = py::reinterpret_borrow<py::tuple>(av);
            const auto lo = r[0].cast<unsigned long long>(), hi = r[1].cast<unsigned long long>();
            const double runs = zero_width(r[2]) ? 1.0 : static_cast<double>(hi >= unbounded ? lo + 1 : hi);
            size += 8.0 + std::max(1.0, runs) * matcher_size(r[2]);
        } else {
            size += 8.0;
        }
    }
    return size;
}

// The bound of a pattern re accepted, into `r` (`bounded` false where it has none), and the
// size of the matcher's form. Kept per (pattern, flags) as the matcher's compiled forms are;
// `parsed` receives re's parse when one was made.
void search_bound(py::module_ &re, py::handle pattern, int flags, Rule &r, py::object &parsed) {
    static py::dict *cache = new py::dict();  // lives as long as the process; never torn down
    py::tuple key = py::make_tuple(pattern, flags);
    py::object known = cache->contains(key) ? py::object((*cache)[key]) : py::object();
    if (!known) {
        Cost c;
        parsed = re.attr("_parser").attr("parse")(pattern, flags);
        const double size = matcher_size(parsed);
        const bool icase = (parsed.attr("state").attr("flags").cast<long>() & re.attr("IGNORECASE").cast<long>()) != 0;
        known = cost_of(parsed, c, icase) ? py::object(py::make_tuple(size, c.paths, c.k, std::max(c.L, 1.0), c.U))
                                   : py::object(py::make_tuple(size));
        if (py::len(*cache) >= 4096) cache->clear();
        (*cache)[key] = known;
    }
    py::tuple t = known;
    r.size = t[0].cast<double>();
    r.bounded = py::len(t) > 1;
    if (!r.bounded) return;
    r.paths = t[1].cast<double>();
    r.k = t[2].cast<double>();
    r.L = t[3].cast<double>();
    r.U = t[4].cast<double>();
}

// The matcher compiles a form of at most this many bytes in about half a second; a larger one
// would hold the process (and its memory) for as long as its compile takes, which no time-out
// of a search stops.
constexpr double kMatcherSteps = 50000.0;
// Seconds the matcher's compile takes per byte of that size, at most (measured, with room), so
// a call can tell whether a compile still fits in its budget before starting it.
constexpr double kCompileSecondsPerStep = 12e-6;

// Seconds between hand-overs of the interpreter lock while re searches (the interpreter's own
// switch interval).
constexpr double kYieldSeconds = 0.005;

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

double clock_seconds() { return now_seconds(); }

std::vector<Rule> compile_rules(py::handle rules, bool ignore_case) {
    py::module_ re = py::module_::import("re");
    const int flags = ignore_case ? re.attr("IGNORECASE").cast<int>() : 0;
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
            r.re_search = re.attr("compile")(r.pattern, flags).attr("search");
        } catch (py::error_already_set &e) {
            if (!e.matches(re.attr("error")) && !e.matches(PyExc_RecursionError)) throw;
            throw py::value_error("rule pattern " + short_repr(r.pattern) + " is refused: " + pystr(e.value()));
        }
        py::object parsed;
        search_bound(re, r.pattern, flags, r, parsed);
        // The matcher's form is compiled when a text first needs it, under the call's budget; one
        // that no budget could compile, for a pattern re cannot search on any text, is refused.
        if (r.size > kMatcherSteps && (!r.bounded || search_steps(r, 1.0) > kReSteps))
            throw py::value_error("rule pattern " + short_repr(r.pattern) + " is refused: the time-bounded matcher's form of it, its repeats laid out, holds about " +
                                  pyformat(py::float_(r.size), ".3g") + " bytes, more than the " +
                                  pyformat(py::float_(kMatcherSteps), ".0f") +
                                  " it compiles within bounded time and memory, and re's own search of it has no small "
                                  "bound (use smaller repeat counts or a shorter pattern)");
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<char> rule_matches(const std::vector<Rule> &rules, const std::vector<py::object> &given,
                               bool first_match_only, double started) {
    // Rules match a title as every other reader reads it.
    std::vector<py::object> texts;
    texts.reserve(given.size());
    for (const py::object &t : given) texts.push_back(readable_text(t));
    std::vector<char> out(rules.size() * texts.size(), 0);
    if (rules.empty() || texts.empty()) return out;
    py::object timeout_error = py::reinterpret_borrow<py::object>(PyExc_TimeoutError);
    const double pairs = static_cast<double>(rules.size()) * static_cast<double>(texts.size());
    const double budget = kCallSeconds + kPairSeconds * pairs;
    // The budget runs from the caller's start: compiling the rules is part of the call's work.
    const double deadline = (started >= 0.0 ? started : now_seconds()) + budget;
    py::object concurrent = py::bool_(true);
    py::module_ re = py::module_::import("re");
    std::vector<char> newer(texts.size());
    std::vector<py::object> lowered(texts.size());  // made for a form that searches lowered texts
    std::vector<double> lengths(texts.size());
    for (std::size_t t = 0; t < texts.size(); ++t) {
        newer[t] = holds_newer_code_point(texts[t]);
        // a text that is not a str goes to the matcher, which names what is wrong with it
        lengths[t] = PyUnicode_Check(texts[t].ptr()) ? static_cast<double>(PyUnicode_GET_LENGTH(texts[t].ptr())) + 1.0
                                                     : HUGE_VAL;
    }
    double last_yield = now_seconds();
    std::vector<char> settled(texts.size(), 0);  // texts an earlier rule matched (first_match_only)
    std::size_t untried = 0;
    for (std::size_t r = 0; r < rules.size() && !untried; ++r) {
        char *row = out.data() + r * texts.size();
        int timeouts = 0;
        std::size_t t = 0, too_large = 0;
        py::object search, exact_search;  // (search, lowered), made at the first text that needs them
        // Compiles a form of the matcher only when it fits in what is left of the budget.
        auto compiled = [&](bool exact) -> py::object {
            if (deadline - now_seconds() < rules[r].size * kCompileSecondsPerStep * (exact ? 2.0 : 1.0))
                return py::object();
            return matcher_search(re, rules[r].pattern, rules[r].flags, exact);
        };
        for (; t < texts.size() && timeouts < kRuleTimeouts; ++t) {
            double left = deadline - now_seconds();
            if (left <= 0.0) {
                untried = rules.size() - r;
                break;
            }
            if (settled[t]) continue;
            if (rules[r].bounded && search_steps(rules[r], lengths[t]) <= kReSteps) {
                PyObject *found = PyObject_CallOneArg(rules[r].re_search.ptr(), texts[t].ptr());
                if (!found) throw py::error_already_set();
                row[t] = found != Py_None;
                Py_DECREF(found);
                settled[t] = first_match_only && row[t];
                if (now_seconds() - last_yield >= kYieldSeconds) {
                    MaybeRelease let_others_run;
                    last_yield = now_seconds();
                }
                continue;
            }
            if (rules[r].size > kMatcherSteps) {
                ++too_large;  // re may search only the shorter texts of this rule
                continue;
            }
            if (!search && !(search = compiled(false))) {
                untried = rules.size() - r;
                break;
            }
            if (newer[t] && !exact_search && !(exact_search = compiled(true))) {
                untried = rules.size() - r;
                break;
            }
            left = deadline - now_seconds();
            if (left <= 0.0) {
                untried = rules.size() - r;
                break;
            }
            try {
                py::tuple form = newer[t] ? exact_search : search;
                if (truthy(form[1]) && !lowered[t]) lowered[t] = lowered_text(texts[t]);
                row[t] = !form[0](truthy(form[1]) ? lowered[t] : texts[t], "timeout"_a = std::min(left, kMatchSeconds),
                                  "concurrent"_a = concurrent)
                              .is_none();
                settled[t] = first_match_only && row[t];
            } catch (py::error_already_set &e) {
                if (!e.matches(timeout_error)) throw;
                ++timeouts;  // that text counts as unmatched by this rule
            }
        }
        if (timeouts) {
            std::string line = "[⚠️] rule pattern " + short_repr(rules[r].pattern) + " ran past its time bound on " +
                               std::to_string(timeouts) + " of " + std::to_string(texts.size()) +
                               " texts: they count as unmatched by it";
            if (timeouts >= kRuleTimeouts && t < texts.size())
                line += "; given up for the other " + std::to_string(texts.size() - t) + " texts of this call";
            print_line(line);
        }
        if (too_large)
            print_line("[⚠️] rule pattern " + short_repr(rules[r].pattern) + " is too large for the time-bounded "
                       "matcher: " + std::to_string(too_large) + " of " + std::to_string(texts.size()) +
                       " texts, too long for re's bound on it, count as unmatched by it (use smaller repeat counts)");
    }
    if (untried)
        print_line("[⚠️] rule matching ran past the call's time bound of " + pyformat(py::float_(budget), ".1f") +
                   " s: " + std::to_string(untried) + " of " + std::to_string(rules.size()) +
                   " rules were not tried on every text and count as unmatched there");
    return out;
}

// A token pattern runs on `re` alone, with no time limit, on every title the vectoriser reads.
// It is taken when its bound grows with a title's length as that of the library's own pattern
// does (at most one repeat without an upper count on any way through it) with few ways and
// steps per start position: such a pattern costs per title what the written one costs, within
// a fixed factor.
constexpr double kTokenWays = 256.0;
constexpr double kTokenSteps = 4096.0;

std::string token_pattern_refusal(py::handle pattern) {
    py::module_ re = py::module_::import("re");
    try {
        re.attr("compile")(pattern);
    } catch (py::error_already_set &e) {
        if (!e.matches(re.attr("error")) && !e.matches(PyExc_RecursionError)) throw;
        return "does not compile (" + pystr(e.value()) + ")";
    }
    Rule r;
    py::object parsed;
    search_bound(re, pattern, 0, r, parsed);
    if (!r.bounded)
        return "can backtrack without bound on a title (a repeat of a choice or of a repeat, or a back-reference)";
    if (r.k > 1.0)
        return "can backtrack over a title through " + pyformat(py::float_(r.k), ".0f") +
               " repeats without an upper count on one way through it, more than the one the default has";
    if (r.paths > kTokenWays || r.L > kTokenSteps || r.U > kTokenSteps)
        return "can backtrack through " + pyformat(py::float_(r.paths), ".3g") + " ways of up to " +
               pyformat(py::float_(r.L + r.U), ".3g") + " steps at each place of a title, more than " +
               pyformat(py::float_(kTokenWays), ".0f") + " ways of " + pyformat(py::float_(kTokenSteps), ".0f") +
               " steps";
    return {};
}

}  // namespace cim::rules
