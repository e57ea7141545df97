// Memory retrieval: loader dispatch, conversion of stored array texts back into arrays,
// and the printed summary of a retrieved memory.
#include <pybind11/numpy.h>

#include "storage/storage_object.hpp"

namespace cim::storage {
namespace {

// Ties the interpreter's recursion count to a scope, so deeply nested or self-referencing data
// ends in a RecursionError instead of exhausting the C stack. If entering fails, the constructor
// throws and the destructor does not run, which keeps enter and leave paired.
struct Recursion {
    Recursion() {
        if (Py_EnterRecursiveCall(" while converting a stored memory")) throw py::error_already_set();
    }
    ~Recursion() { Py_LeaveRecursiveCall(); }
};

// Rebuilds nested data with its array texts parsed; value and whole call each other as they
// descend. self is borrowed, so the caller must keep the store alive, and the ndarray type is
// looked up once per converter rather than once per item.
struct Converter {
    py::handle self;
    py::object ndarray = numpy().attr("ndarray");

    py::object value(py::handle v);
    py::object whole(py::handle data);
};

py::object Converter::value(py::handle v) {
    if (v.is_none()) return py::none();
    // An array is passed through as the same object, not a copy, so the result shares it with the
    // input.
    if (py::isinstance(v, ndarray)) return py::reinterpret_borrow<py::object>(v);
    Recursion guard;
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        // Tuples come back as lists, and None entries are kept so that positions do not shift.
        py::list out;
        for (auto item : v) out.append(value(item));
        return out;
    }
    if (PyDict_Check(v.ptr())) return whole(v);
    if (PyUnicode_Check(v.ptr())) return ms_parse_array_string(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(v));
    return py::reinterpret_borrow<py::object>(v);
}

// Builds new containers and leaves the input's own untouched; dictionary keys are not converted.
// With the built-in parser, {"a": None, "b": [None, "[1, 2]"]} becomes {"b": [None, array of 1 and
// 2]}.
py::object Converter::whole(py::handle data) {
    if (data.is_none()) return py::none();
    Recursion guard;
    if (PyDict_Check(data.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(data)) {
            py::object c = value(item.second);
            // A key whose value is None is dropped here, unlike a None inside a list.
            if (!c.is_none()) out[item.first] = c;
        }
        return out;
    }
    if (PyList_Check(data.ptr()) || PyTuple_Check(data.ptr())) {
        py::list out;
        for (auto item : data) out.append(value(item));
        return out;
    }
    return value(data);
}

// Looks at the two ends alone, so "[1] and [2]" also passes; the parsing attempts that follow
// decide whether the text is really an array.
bool is_bracketed(py::handle t) {
    return py::bool_(t.attr("startswith")("[")) && py::bool_(t.attr("endswith")("]"));
}

// Uses Python's own float, so "1e-3" and "nan" are accepted and a bad piece raises the ValueError
// that the callers catch.
py::object floats(py::handle pieces) {
    py::object to_float = cim::builtin("float");
    py::list out;
    for (auto p : pieces) out.append(to_float(p));
    return out;
}

// The database's own parsing of one stored text. Only array literals (bracketed) become
// float32 arrays; any other text, a number or a label among them, stays text.
py::object parse_builtin(py::handle text) {
    py::str t = py::reinterpret_borrow<py::str>(text);
    // Line breaks and tabs are removed, not replaced by blanks, so numbers on separate lines stay
    // apart only where a space goes with the break. Runs of blanks then shrink to one, and text
    // that is no array is returned in this tidied form.
    t = t.attr("replace")("\n", "").attr("replace")("\r", "").attr("replace")("\t", "");
    t = py::str(" ").attr("join")(t.attr("split")());
    if (py::len(t) == 0) return t;
    if (!is_bracketed(t)) return t;

    py::module_ np = numpy();
    py::object f32 = np.attr("float32");
    auto as_array = [&](py::handle v) { return np.attr("array")(v, py::arg("dtype") = f32); };
    // These errors mean the text is not in the notation being tried, so the next one gets its
    // turn. Others, such as a keyboard interrupt, are rethrown.
    auto not_this_form = [](py::error_already_set &e) {
        return e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_SyntaxError) ||
               e.matches(PyExc_RecursionError) || e.matches(PyExc_MemoryError);
    };

    try {
        // JSON comes first and handles "[1, 2.5]". Rows of unequal length fail in the array call
        // and also fall through to the next attempt.
        py::object v = json_loads(t);
        if (PyList_Check(v.ptr())) return as_array(v);
    } catch (py::error_already_set &e) {
        if (!not_this_form(e)) throw;
    }
    try {
        // Accepts Python notation that JSON refuses, such as "[1., 2.]" or tuples inside a list.
        py::object v = py::module_::import("ast").attr("literal_eval")(t);
        if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) return as_array(v);
    } catch (py::error_already_set &e) {
        if (!not_this_form(e)) throw;
    }
    py::object matched =
        py::module_::import("re").attr("fullmatch")(R"([\[\]\s\d\.\,\-\+eE]+)", t);
    if (!matched.is_none()) {
        // Handles NumPy's printed form, which has no commas. Brackets become blanks, so "[[1. 2.]
        // [3. 4.]]" yields a flat array of four numbers. A shortened text such as "[1. 2. ... 9.]"
        // matches the pattern, but float refuses "..." and the text is kept.
        py::object pieces = t.attr("replace")("[", " ").attr("replace")("]", " ").attr("split")();
        if (py::len(pieces) > 0) {
            try {
                return as_array(floats(pieces));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_ValueError)) throw;
            }
        }
    }
    // Catches comma lists with words that float knows: "[1, nan]" fails the three attempts above
    // and becomes an array here. Empty pieces are skipped.
    if (py::bool_(t.attr("__contains__")(","))) {
        py::object bare = t.attr("replace")("[", "").attr("replace")("]", "").attr("strip")();
        py::list pieces;
        for (auto p : bare.attr("split")(",")) {
            py::object piece = p.attr("strip")();
            if (py::len(piece) > 0) pieces.append(piece);
        }
        try {
            return as_array(floats(pieces));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    return t;
}

// A number list read back from JSON as the array it was written from; empty object when the
// list is not a block of numbers.
py::object numeric_array(py::handle v) {
    if (!PyList_Check(v.ptr())) return py::object();
    try {
        py::object a = numpy().attr("asarray")(v);
        const char k = py::reinterpret_borrow<py::array>(a).dtype().kind();
        // Accepts integer, unsigned and floating results; booleans, strings and object arrays are
        // refused. The type is the one NumPy infers, not float32, and an empty list passes as an
        // empty float array.
        if (k != 'i' && k != 'u' && k != 'f') return py::object();
        return a;
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return py::object();
    }
}

// The pipeline memory's pairs (stored input with its answer, feedback features with their
// label) are tuples of arrays in the live memory; JSON gives them back as lists. They are
// restored as they were written, so the memory's checks judge them as the pairs they are.
void restore_pairs(py::handle result) {
    if (!PyDict_Check(result.ptr())) return;
    py::dict d = py::reinterpret_borrow<py::dict>(result);
    // Walks a list copy of the items, so assigning to the dictionary inside the loop does not
    // disturb the iteration.
    for (auto item : py::list(d.attr("items")())) {
        py::object key = item[py::int_(0)], value = item[py::int_(1)];
        if (!PyUnicode_Check(key.ptr()) || !PyList_Check(value.ptr()) || py::len(value) != 2) continue;
        const std::string k = s(key);
        // The rfind call with position 0 tests for a prefix, so "supervised_3" qualifies and
        // "my_supervised" does not.
        if (k != "TW" && k != "MW" && k != "TP" && k != "MP" && k.rfind("supervised", 0) != 0) continue;
        py::object parts[2];
        for (int i = 0; i < 2; ++i) {
            py::object part = value[py::int_(i)];
            py::object a = numeric_array(part);
            // A half that is no block of numbers is kept as it is, and the pair still becomes a
            // tuple.
            parts[i] = a ? a : part;
        }
        d[key] = py::make_tuple(parts[0], parts[1]);
    }
}

void print_summary(py::handle self, py::handle result) {
    for (auto item : py::reinterpret_borrow<py::dict>(result))
        self.attr("_print_memory_value")(item.first, item.second);
}

}  // namespace

py::object ms_convert_to_arrays(py::object self, py::object data) { return Converter{self}.whole(data); }

py::object ms_convert_value(py::object self, py::object value) { return Converter{self}.value(value); }

// Returns non-text and empty text unchanged. Otherwise the native parser goes first when it is
// available; an ordinary exception from it is printed and the built-in parser takes over, while an
// interrupt or exit request passes through.
py::object ms_parse_array_string(py::object self, py::object s_) {
    if (!PyUnicode_Check(s_.ptr())) return s_;
    if (py::len(s_) == 0) return s_;
    if (native_available()) {
        try {
            py::object r = native_call("parse_array_string")(state(self).path, s_);
            print_line("[+] Data successfully parsed!");
            return r;
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            print_line("[!] Data cant be parsed due to: " + error_text(e));
        }
    }
    return parse_builtin(s_);
}

// Gives a pair when type_func is "TwoPass" or data2 is present, and a single value otherwise.
// data2 is converted in the two-pass case alone: given with another type_func, it leaves None as
// the second half.
py::object ms_convertables_utility(py::object self, py::object memory_name, py::object data, py::object data2,
                                   py::object type_func, py::object verbose) {
    Converter conv{self};
    const bool two_pass = type_func.equal(py::str("TwoPass"));
    py::object result = py::none(), secondary = py::none();
    if (two_pass && !data2.is_none()) {
        print_line("|| Two pass utility converting.");
        result = conv.whole(data);
        secondary = conv.whole(data2);
    } else {
        result = conv.whole(data);
    }
    const bool talk = py::bool_(verbose);
    if (talk && !result.is_none()) {
        print_line("[=] Retrieved memory: " + s(memory_name));
        if (PyDict_Check(result.ptr())) {
            print_summary(self, result);
        } else {
            print_line("[!] Result is not a dict: " + s(py::type::handle_of(result)));
            print_line("[!] Result length: " +
                       (py::hasattr(result, "__len__") ? std::to_string(py::len(result)) : std::string("N/A")));
        }
    }
    if (talk && !data2.is_none() && !secondary.is_none()) {
        print_line("[=] Retrieved secondary memory: " + s(memory_name) + "_secondary");
        if (PyDict_Check(secondary.ptr()))
            print_summary(self, secondary);
        else
            print_line("[!] Secondary result is not a dict: " + s(py::type::handle_of(secondary)));
    }
    if (two_pass || !data2.is_none()) return py::make_tuple(result, secondary);
    return result;
}

void ms_print_memory_value(py::object self, py::object key, py::object value) {
    py::object ndarray = numpy().attr("ndarray");
    const std::string k = s(key);
    if (PyList_Check(value.ptr())) {
        const Py_ssize_t n = PyList_GET_SIZE(value.ptr());
        print_line("  " + k + ": list of " + std::to_string(n) + " items");
        // Long lists are cut to five lines: a list of 8 prints items 0 to 4 and then "... and 3
        // more items". Shapes and types are shown, not contents.
        for (Py_ssize_t i = 0; i < std::min<Py_ssize_t>(n, 5); ++i) {
            py::handle item = PyList_GET_ITEM(value.ptr(), i);
            if (py::isinstance(item, ndarray))
                print_line("    [" + std::to_string(i) + "]: array shape " + s(item.attr("shape")));
            else
                print_line("    [" + std::to_string(i) + "]: " + s(py::type::handle_of(item)));
        }
        if (n > 5) print_line("    ... and " + std::to_string(n - 5) + " more items");
    } else if (py::isinstance(value, ndarray)) {
        print_line("  " + k + ": array shape " + s(value.attr("shape")) + ", dtype=" + s(value.attr("dtype")));
    } else if (PyDict_Check(value.ptr())) {
        print_line("  " + k + ": dict with " + std::to_string(py::len(value)) + " keys");
    } else {
        print_line("  " + k + ": " + s(py::type::handle_of(value)));
    }
}

// Picks a loader by type_func and calls it through self, so Python overrides take part. A load
// that finds nothing gives an empty dictionary, except on the "Peer" route, which returns its
// converted pair before that check.
py::object ms_memory_retrieval(py::object self, py::object memory_name, py::object type_func, py::object verbose) {
    py::object loaded;
    bool model_dict = false;
    if (type_func.equal(py::str("Transformer"))) {
        loaded = self.attr("load_transformer_dict")(memory_name);
    } else if (type_func.equal(py::str("Peer"))) {
        py::object pair = self.attr("load_peer_request_dict")(memory_name, self.attr("id_history"));
        // Any iterable is accepted from the loader, but it must hold exactly two values, since
        // both are passed on separately.
        py::tuple parts = py::tuple(pair);
        if (parts.size() != 2) throw py::value_error("a peer request load must give two values");
        py::object r = self.attr("_convertables_utility")(memory_name, parts[0], parts[1], "TwoPass", verbose);
        return py::tuple(r);
    } else if (type_func.equal(py::str("Node"))) {
        loaded = self.attr("_load_node_dict")(memory_name);
    } else {
        loaded = self.attr("load_model_dict")(memory_name);
        model_dict = true;
    }
    if (loaded.is_none()) {
        print_line("[-] No memory found: " + s(memory_name));
        return py::dict();
    }
    py::object result = self.attr("_convertables_utility")(memory_name, loaded, py::none(), type_func, verbose);
    // Must follow the conversion, which turns tuples into lists and would undo the pairs. With
    // type_func "TwoPass" the result is a tuple, and restore_pairs leaves it alone because it is
    // not a dictionary.
    if (model_dict) restore_pairs(result);
    return result;
}

}  // namespace cim::storage
