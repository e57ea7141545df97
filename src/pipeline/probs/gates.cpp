// The pipeline's memory gates: stored predictions and probabilities recalled for an input
// seen before. A stored answer is served only for the title it was stored with: the feature
// side answers when the question's feature row is the stored row (or has the stored row's
// key); the token side answers on equal token ids only where they name the title: with the
// feature row stored beside them matching too, or, stored alone, ids of known words.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/answers.hpp"
#include "core/lessons.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/row_key.hpp"
#include "core/signature.hpp"
#include "pipeline/pipeline_class.hpp"

namespace cim::probs {
namespace {
namespace py = pybind11;

struct GateKind {
    const char *token_prefix, *feature_prefix;
    bool probability;  // the probability gate, else the prediction gate
};
const GateKind kProbability{"TP", "MP", true};
const GateKind kPrediction{"TW", "MW", false};

// Feature rows are hashed character n-grams: titles of different classes reach a cosine of
// 0.8 and more, while one changed n-gram of a long title still leaves it below 1 - 1e-6.
// Only the same row (up to rounding) is the same title.
constexpr double kSameRow = 1.0 - 1e-9;

bool is_array(py::handle x) { return py::isinstance<py::array>(x); }
bool starts_with(py::handle key, const char *prefix) {
    if (!PyUnicode_Check(key.ptr())) return false;
    if (PyUnicode_CheckExact(key.ptr())) {  // str.startswith itself, without the method call
        const Py_ssize_t hit = PyUnicode_Tailmatch(key.ptr(), py::str(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (hit < 0) throw py::error_already_set();
        return hit == 1;
    }
    return py::reinterpret_borrow<py::object>(key).attr("startswith")(prefix).cast<bool>();
}
std::string shape_text(py::handle a) { return pystr(a.attr("shape")); }

// A numeric array with a 1-D input read as one row; empty object when not numeric.
py::object as_rows(py::handle v) {
    try {
        py::object a = numpy().attr("asarray")(v);
        const char k = py::reinterpret_borrow<py::array>(a).dtype().kind();
        if (k != 'i' && k != 'u' && k != 'f' && k != 'b') return py::object();
        if (py::cast<int>(a.attr("ndim")) == 1) a = a.attr("reshape")(1, -1);
        return a;
    } catch (py::error_already_set &) {
        return py::object();
    }
}

// The stored input and output of an entry held as a pair (tuple, list or 2-element array).
bool split_pair(py::handle value, py::object &stored_in, py::object &stored_out) {
    if (!(PyTuple_Check(value.ptr()) || PyList_Check(value.ptr()) || is_array(value))) return false;
    if (py::len(value) != 2) return false;
    stored_in = value[py::int_(0)];
    stored_out = value[py::int_(1)];
    return true;
}

std::string row_key_of(py::handle x2);

// The keys of one call's question rows, each hashed once however many stored keys it meets
// (the rows outlive the call, so their identity names them).
class QuestionKeys {
public:
    const std::string &of(py::handle rows) {
        for (const auto &known : keys_)
            if (known.first == rows.ptr()) return known.second;
        return keys_.emplace_back(rows.ptr(), row_key_of(rows)).second;
    }

private:
    std::vector<std::pair<PyObject *, std::string>> keys_;
};

// A stored text in place of an input is the key of the feature rows it was (a restored
// record keeps rows that way): it matches the rows with that key.
bool key_matches(QuestionKeys &keys, py::handle x, py::handle stored) {
    std::string_view key;  // a stored text that no UTF-8 can carry is no key
    if (!utf8_view(stored, key) || !digest::is_feature_row_key(key)) return false;
    const std::string &mine = keys.of(x);
    return !mine.empty() && mine == key;
}

// NumPy's array_equal of two arrays. Two float64 arrays (the feature rows that stand in for
// ids, asked after every title) are compared here, value by value; any other pair by NumPy.
bool same_values(py::handle a_in, py::handle b_in) {
    py::array a = py::reinterpret_borrow<py::array>(a_in), b = py::reinterpret_borrow<py::array>(b_in);
    auto f64 = [](const py::array &x) { return x.dtype().kind() == 'f' && x.dtype().itemsize() == 8; };
    if (!f64(a) || !f64(b)) return truthy(numpy().attr("array_equal")(a, b));
    if (a.ndim() != b.ndim() || !std::equal(a.shape(), a.shape() + a.ndim(), b.shape())) return false;
    using f64_rows = py::array_t<double, py::array::c_style | py::array::forcecast>;
    f64_rows x = f64_rows::ensure(a), y = f64_rows::ensure(b);
    if (!x || !y) throw py::error_already_set();
    return std::equal(x.data(), x.data() + x.size(), y.data());  // NaN equals nothing, as there
}

bool ids_match(QuestionKeys &keys, py::handle x, py::handle stored) {
    if (PyUnicode_Check(stored.ptr())) return key_matches(keys, x, stored);
    py::object a = as_rows(x), b = as_rows(stored);
    if (!a || !b) return false;
    return same_values(a, b);
}

// Whether token ids stored without their feature row name one title: ids of an empty
// vocabulary, or with an unknown word, are shared by titles that differ in that word.
bool ids_name_a_title(py::handle self, py::handle ids) {
    if (PyUnicode_Check(ids.ptr())) return true;  // the key of the title's own feature rows
    py::object a = as_rows(ids);
    if (!a) return false;
    auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
    if (!values || values.size() == 0) return false;
    const double *v = values.data();
    // Feature rows standing in for ids (a Transformer of feature rows) are the title's own.
    for (py::ssize_t i = 0; i < values.size(); ++i)
        if (v[i] != std::floor(v[i])) return true;
    double unk = 1, pad = 0;
    py::object u = py::getattr(self, "_UNK_IDX", py::int_(1)), p = py::getattr(self, "_PAD_IDX", py::int_(0));
    if (PyLong_Check(u.ptr())) unk = u.cast<double>();
    if (PyLong_Check(p.ptr())) pad = p.cast<double>();
    bool word = false;
    for (py::ssize_t i = 0; i < values.size(); ++i) {
        if (v[i] == unk) return false;
        word = word || v[i] != pad;
    }
    return word;
}

// The key of the question's feature rows, empty when they have none.
std::string row_key_of(py::handle x2) {
    py::object a = as_rows(x2);
    if (!a) return {};
    auto rows = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
    if (!rows || rows.ndim() != 2) return {};
    return digest::feature_row_key(rows.data(), std::size_t(rows.shape(0)), std::size_t(rows.shape(1)));
}

bool features_match(py::handle self, QuestionKeys &keys, py::handle x2, py::handle stored) {
    if (PyUnicode_Check(stored.ptr())) return key_matches(keys, x2, stored);
    py::object a = as_rows(x2), b = as_rows(stored);
    if (!a || !b || !py::tuple(a.attr("shape")).equal(py::tuple(b.attr("shape")))) return false;
    py::object fa = numpy().attr("asarray")(a, py::arg("dtype") = "float64").attr("ravel")();
    py::object fb = numpy().attr("asarray")(b, py::arg("dtype") = "float64").attr("ravel")();
    const double sim = as_double(self.attr("cosine_robust_similarity")(fa, fb));
    return sim >= kSameRow;  // NaN never matches
}

// The one reader of stored answers (core/answers): a row of probabilities, one per class.
// Anything else (a label's text an earlier store kept, a row of another class count, numbers
// that are no probabilities) is no stored answer: the road asks the models, and no title fails
// over it.
py::object readable_answer(py::handle out, long long classes) { return answers::stored_answer(out, classes); }

long long class_count(py::handle self) {
    py::object n = py::reinterpret_borrow<py::object>(self).attr("_get_num_classes")();
    return PyLong_Check(n.ptr()) ? n.cast<long long>() : 0;
}

py::object array_gate(py::handle self, py::handle memory, bool corrupted, py::handle reason, long i, const GateKind &g) {
    py::object me = py::reinterpret_borrow<py::object>(self);
    const bool talk = i < 3;
    const int nd = py::cast<int>(memory.attr("ndim"));
    py::object k = me.attr("_get_num_classes")();
    const bool usable = nd > 0 && truthy(k) &&
                        py::object(py::tuple(memory.attr("shape"))[py::int_(-1)]).equal(me.attr("_get_num_classes")());
    if (!usable && nd > 0) {
        if (!truthy(me.attr("_get_num_classes")())) {
            if (talk) print_line("[!] Cant get number of classes from transformer and MLP model!");
        } else if (g.probability || talk) {
            print_line("[!] Memory shape mismatch! shape: " + shape_text(memory) + ", No matching memory! ");
        }
        return py::none();
    }
    if (talk) {
        if (corrupted) {
            print_line("[!] Memory corruption detected, Trying possible conversion to extract memory...");
            print_line(std::string(g.probability ? "[MEMORY FAULT REASON]: " : "[REASON]: ") + pystr(reason));
        } else {
            print_line(g.probability ? "[+] Memory is a direct probability, converting..."
                                     : "[+] Memory is a direct array, converting...");
        }
    }
    const bool always = g.probability;  // the probability gate reports shape outcomes at every position
    py::object num_classes = me.attr("_get_num_classes")();
    const long long classes = class_count(self);
    if (nd == 1) {
        if (talk) print_line("[+] Memory is flat array shape " + shape_text(memory) + ", converting to 2D...");
        py::object converted = memory.attr("reshape")(1, -1);
        py::object last = py::tuple(converted.attr("shape"))[1];
        if (last.equal(num_classes)) {
            if (!readable_answer(converted, classes)) return py::none();
            if (always || talk) print_line("[+] Memory converted to shape " + shape_text(converted) + ", returning it.");
            return converted;
        }
        if (always || talk)
            print_line("[!] Shape mismatch! Got " + pystr(last) + " classes, expected " + pystr(num_classes));
        return py::none();
    }
    if (nd == 2) {
        if (py::object(py::tuple(memory.attr("shape"))[1]).equal(num_classes)) {
            // Every row is read as a stored answer: one that is no probabilities and the
            // memory answers nothing.
            const py::ssize_t rows = py::len(memory);
            if (rows == 0) return py::none();
            for (py::ssize_t r = 0; r < rows; ++r)
                if (!readable_answer(memory[py::int_(r)], classes)) return py::none();
            if (always || talk) print_line("[+] Memory already in correct shape " + shape_text(memory) + ", returning it.");
            return py::reinterpret_borrow<py::object>(memory);
        }
        if (always || talk)
            print_line("[!] Memory shape mismatch! shape: " + shape_text(memory) + ", expected classes: " +
                       pystr(num_classes));
        return py::none();
    }
    if (talk)
        print_line("[!] Memory has unexpected dimensions: " + std::to_string(nd) + "D, shape: " + shape_text(memory) +
                   ", No matching memory!");
    return py::none();
}

// The memory verdicts are the pipeline's own (nothing rebound): for a dict they print
// nothing and depend only on the dict and the class count.
bool stock_verdicts(py::handle self) {
    for (const char *name : {"is_memory_corrupted", "_validate_properties", "_validate_tuple_memory",
                             "_validate_list_memory", "_validate_dict_memory"})
        if (!pipeline::is_own_method(self, name)) return false;
    return true;
}

// Dict states whose sweep removed nothing, with the class count they were judged for. A dict's
// version tag is new after every change of the dict (CPython numbers them process-wide), so a
// state seen clean is not judged again until the memory changes. Used with the GIL held.
class CleanSweeps {
public:
    bool has(std::uint64_t version, long long k) const {
        for (const auto &e : seen_)
            if (e.first == version && e.second == k && version != 0) return true;
        return false;
    }
    void add(std::uint64_t version, long long k) {
        seen_[next_] = {version, k};
        next_ = (next_ + 1) % seen_.size();
    }

private:
    std::array<std::pair<std::uint64_t, long long>, 8> seen_{};
    std::size_t next_ = 0;
};
CleanSweeps g_clean;

// Entries the sweep found clean, by the tuple object itself (held, so its identity is not
// reused) and the class count: an answer written after every title changes the dict, and the
// entries beside it (the console's last lesson and its feature row) are then not judged again
// with every question. A tuple's items are not replaced; an array in it changed in place is
// still read through the stored-answer reader, which takes only rows of probabilities. Never
// freed: nothing Python is released after the interpreter ends. Used with the GIL held.
class CleanEntries {
public:
    bool has(py::handle value, long long k) const {
        for (const auto &e : seen_)
            if (e.first && e.first.ptr() == value.ptr() && e.second == k) return true;
        return false;
    }
    void add(py::handle value, long long k) {
        seen_[next_] = {py::reinterpret_borrow<py::object>(value), k};
        next_ = (next_ + 1) % seen_.size();
    }

private:
    std::array<std::pair<py::object, long long>, 8> seen_{};
    std::size_t next_ = 0;
};
CleanEntries &g_clean_entries = *new CleanEntries;

// The dict's value under key, or an empty object when it holds none.
py::object entry_of(py::handle dict, py::handle key) {
    PyObject *v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<py::object>(v) : py::object();
}

std::uint64_t version_of(py::handle dict) { return reinterpret_cast<PyDictObject *>(dict.ptr())->ma_version_tag; }

py::object gate(py::handle self, py::handle x, py::handle x2, long i, const GateKind &g) {
    py::object me = py::reinterpret_borrow<py::object>(self);
    const bool talk = i < 3;
    // A title the person taught answers its label: one look-up of its row's key, whatever the
    // number of lessons (none when the row's fingerprint rules it out), and before any stored
    // answer of the models.
    if (py::object row = answers::taught_row(self, x2, [&] { return std::int64_t(class_count(self)); })) {
        if (talk && !g.probability) print_line("[+] Found matching memory from mlp past memory!");
        return row;
    }
    py::object memory = me.attr("memory");
    // An array of texts or objects holds no rows of probabilities: the models answer.
    if (is_array(memory)) {
        const char kind = py::reinterpret_borrow<py::array>(memory).dtype().kind();
        if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') return py::none();
    }
    const bool stock = stock_verdicts(self);
    // The whole memory's verdict is read by the array road only; for a dict it prints nothing
    // and is dropped, so the stock validators skip it.
    py::tuple verdict;
    if (!(stock && PyDict_Check(memory.ptr()))) verdict = unpack(me.attr("is_memory_corrupted")(memory), 3);
    if (is_array(memory)) return array_gate(self, memory, truthy(verdict[0]), verdict[1], i, g);
    if (PyList_Check(memory.ptr())) {
        if (talk) print_line("[==] Memory is a list, checking contents...");
        if (py::len(memory) > 0 && is_array(memory[py::int_(0)])) {
            if (py::object row = readable_answer(memory[py::int_(0)], class_count(self))) {
                if (talk) print_line("[+] Got probability features inside list!");
                return row;
            }
            return py::none();
        }
        py::object found = me.attr("_gate_from_list")(memory, x, x2);
        if (found.is_none() && !g.probability && talk) print_line("[!] No matching item from memory!");
        return found;
    }
    if (!PyDict_Check(memory.ptr())) {
        if (talk) print_line("[!] No matching memory types!");
        return py::none();
    }
    // What the gate reads: the memory as one writer left it. A writer replaces a title's two
    // entries (ids and feature row) under the memory's lock, so entries read one by one while
    // another thread answers could pair one title's row with another title's answer.
    py::dict entries;
    {
        // The sweep writes the shared memory: it holds the memory's lock.
        pipeline::MemoryLockHold lock(self);
        long long k = -1;
        if (stock) {
            py::object n = me.attr("_get_num_classes")();
            k = truthy(n) ? py::cast<long long>(n) : 0;
        }
        if (!stock || !g_clean.has(version_of(memory), k)) {
            bool clean = true;
            py::list items = py::reinterpret_borrow<py::dict>(memory).attr("items")();
            for (py::handle item : py::list(items)) {
                py::object key = item[py::int_(0)], value = item[py::int_(1)];
                const bool memo = stock && PyTuple_CheckExact(value.ptr());
                if (memo && g_clean_entries.has(value, k)) continue;
                py::tuple v = unpack(me.attr("is_memory_corrupted")(value), 3);
                if (!truthy(v[0])) {
                    if (memo) g_clean_entries.add(value, k);
                    continue;
                }
                clean = false;
                if (!g.probability && starts_with(key, "supervised")) continue;
                print_line("[!] Removing corrupted entry " + pystr(key) + ": " + pystr(v[1]));
                memory.attr("pop")(key, py::none());
            }
            if (stock && clean) g_clean.add(version_of(memory), k);
        }
        PyObject *copy = PyDict_Copy(memory.ptr());
        if (!copy) throw py::error_already_set();
        entries = py::reinterpret_steal<py::dict>(copy);
    }
    std::vector<py::object> trans, mlp;
    const std::string feature_prefix = g.feature_prefix;
    // Feature keys already compared in this call, with their verdicts.
    std::vector<std::pair<std::string, bool>> rows_seen;
    QuestionKeys keys;
    auto row_matches = [&](const std::string &name, py::handle stored_in) {
        for (const auto &seen : rows_seen)
            if (seen.first == name) return seen.second;
        const bool same = features_match(self, keys, x2, stored_in);
        rows_seen.emplace_back(name, same);
        return same;
    };
    const long long classes = class_count(self);
    for (py::handle key : py::list(entries)) {
        const bool token_side = starts_with(key, g.token_prefix), feature_side = starts_with(key, g.feature_prefix);
        if (!token_side && !feature_side) continue;
        if (answers::is_lesson_key(key)) continue;  // an earlier release's lesson: a restore moves it to the table
        py::object stored_in, stored_out;
        py::object value = entry_of(entries, key);
        if (!value || !split_pair(value, stored_in, stored_out)) continue;
        if (feature_side) {
            if (!row_matches(pystr(key), stored_in)) continue;
            if (py::object row = readable_answer(stored_out, classes)) mlp.push_back(row);
            continue;
        }
        if (!ids_match(keys, x, stored_in)) continue;
        // The feature row written beside these ids (same key suffix) says whose ids they are.
        const std::string sibling = feature_prefix + pystr(key).substr(std::string(g.token_prefix).size());
        py::str sibling_key(sibling);
        py::object row_in, row_out;
        py::object row_value = entry_of(entries, sibling_key);
        const bool has_row = row_value && split_pair(row_value, row_in, row_out);
        if (!(has_row ? row_matches(sibling, row_in) : ids_name_a_title(self, stored_in))) continue;
        if (py::object row = readable_answer(stored_out, classes)) trans.push_back(row);
    }
    if (g.probability) {
        if (trans.empty() && mlp.empty()) {
            if (talk) print_line("🔄 No Matching Probability!");
            return py::none();
        }
        if (talk) {
            print_line("[+] Memory length found:");
            print_line("[=] MLP Memory length: " + std::to_string(mlp.size()));
            print_line("[=] Transformer Memory length: " + std::to_string(trans.size()));
        }
        py::object out_trans = trans.empty() ? py::object(py::none()) : trans.back();
        py::object out_mlp = mlp.empty() ? py::object(py::none()) : mlp.back();
        py::object chosen = !out_trans.is_none() ? out_trans : out_mlp;
        if (chosen.is_none()) {
            if (talk) print_line("[!] No matched memory from given samples.");
            return py::none();
        }
        return chosen;
    }
    if (!trans.empty() && !mlp.empty()) return mlp.back();
    if (!mlp.empty()) {
        if (talk) print_line("[+] Found matching memory from mlp past memory!");
        return mlp.back();
    }
    if (!trans.empty()) {
        if (talk) print_line("[+] Found matching memory from transformer past memory!");
        return trans.back();
    }
    if (talk) print_line("🔄 No Matching Memory!");
    return py::none();
}

py::object model_probability_gate(py::handle self, py::handle x, py::handle x2, long i) {
    return gate(self, x, x2, i, kProbability);
}

py::object model_memory_gate(py::handle self, py::handle x, py::handle x2, long i) {
    return gate(self, x, x2, i, kPrediction);
}

py::list batch_model_memory_gate(py::handle self, py::handle batch_input_ids, py::handle batch_X_raw) {
    py::object me = py::reinterpret_borrow<py::object>(self);
    py::list out;
    const py::ssize_t n = py::len(batch_input_ids);
    for (py::ssize_t k = 0; k < n; ++k) {
        py::object cut = py::slice(py::int_(k), py::int_(k + 1), py::none());
        py::object found = me.attr("model_memory_gate")(batch_input_ids[cut], batch_X_raw[cut], py::arg("i") = k);
        if (found.is_none()) {
            out.append(py::none());
            continue;
        }
        py::object a = numpy().attr("asarray")(found);
        const int nd = py::cast<int>(a.attr("ndim"));
        if (nd > 1) a = a[py::int_(0)];
        if (nd == 0) a = a.attr("reshape")(1);
        out.append(a.attr("copy")());
    }
    return out;
}

py::object to_numpy_array(py::handle, py::handle value) {
    py::module_ np = numpy();
    if (value.is_none()) {
        print_line("[!] Value is None!");
        return py::none();
    }
    if (is_array(value)) return py::reinterpret_borrow<py::array>(value).size() > 0 ? value.attr("copy")() : py::object(py::none());
    try {
        if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))
            return np.attr("array")(value, py::arg("dtype") = "float32");
        if (PyUnicode_Check(value.ptr())) {
            py::object s = py::reinterpret_borrow<py::object>(value);
            if (s.attr("startswith")("[").cast<bool>())
                return np.attr("array")(py::module_::import("json").attr("loads")(s), py::arg("dtype") = "float32");
            py::list parts = s.attr("strip")("[]").attr("split")();
            if (py::len(parts) == 0) return py::none();
            py::list vals;
            for (py::handle p : parts) vals.append(py::float_(py::reinterpret_borrow<py::object>(p)));
            return np.attr("array")(vals, py::arg("dtype") = "float32");
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))
        return np.attr("array")(py::make_tuple(value), py::arg("dtype") = "float32");
    print_line("[!] Cannot convert to array: " + pystr(py::type::handle_of(value)));
    return py::none();
}

// A list entry's stored answer as the list memory reads it, when it is one (else empty).
py::object listed_answer(py::handle self, py::handle stored_out) {
    py::object row = py::reinterpret_borrow<py::object>(self).attr("_to_numpy_array")(stored_out);
    return readable_answer(row, class_count(self)) ? row : py::object();
}

// A list entry answers only the title it was stored with: its stored input is the question's
// row (up to rounding), or the key of it, and that row names one title (feature values, or
// token ids of known words).
py::object gate_from_list(py::handle self, py::handle memory, py::handle x, py::handle x2) {
    check_exact_builtin(memory, "list", "memory");
    py::object me = py::reinterpret_borrow<py::object>(self);
    print_line("[=] Extracting from list memory.. handling possible corruption...");
    QuestionKeys keys;
    int names_a_title = -1;  // asked once, at the first entry that needs it
    auto question_names_a_title = [&] {
        if (names_a_title < 0) names_a_title = ids_name_a_title(self, x) ? 1 : 0;
        return names_a_title == 1;
    };
    for (py::handle entry : memory) {
        if (!(PyList_Check(entry.ptr()) || PyTuple_Check(entry.ptr())) || py::len(entry) <= 1) continue;
        py::object stored_x = entry[py::int_(0)], stored_out = entry[py::int_(1)];
        if (PyLong_Check(stored_x.ptr()) || PyFloat_Check(stored_x.ptr())) {
            print_line("[!] Skipping corrupted entry — stored_x is scalar: " + pystr(stored_x));
            continue;
        }
        if (stored_x.is_none() || stored_out.is_none()) continue;
        std::string_view stored_text;
        if (utf8_view(stored_x, stored_text) && digest::is_feature_row_key(stored_text)) {
            // A restored row's key: it names the rows it was computed from.
            if (!key_matches(keys, x, stored_x)) continue;
            if (py::object row = listed_answer(self, stored_out)) return row;
            continue;
        }
        py::object converted;
        try {
            converted = me.attr("_to_numpy_array")(stored_x);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            print_line("[!] Could not convert stored_x to array: " + pystr(e.value()));
            continue;
        }
        if (converted.is_none() || py::cast<int>(converted.attr("ndim")) == 0) continue;
        try {
            print_line("[=] Checking similarity from stored X data...");
            // Both sides as flat float64 rows: a stored row read back in float32 is still its row.
            py::object q = numpy().attr("asarray")(x, py::arg("dtype") = "float64").attr("ravel")();
            py::object st = numpy().attr("asarray")(converted, py::arg("dtype") = "float64").attr("ravel")();
            py::object sim = me.attr("cosine_robust_similarity")(q, st);
            if (sim >= py::float_(kSameRow) && question_names_a_title())
                if (py::object row = listed_answer(self, stored_out)) return row;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            print_line("[!] Similarity check failed: " + pystr(e.value()));
        }
    }
    print_line("[=] Cant get item from memory, possible dangerous data corruption!");
    return py::none();
}

void bind_gates(py::module_ &m) {
    py::object cls = pipeline::pipeline_class(m);
    using pipeline::def_method;
    def_method(cls, "model_memory_gate", &model_memory_gate, py::arg("x"), py::arg("x2"), py::arg("i") = 1,
               cim::doc("model_memory_gate(self, x, x2, i=1)"));
    def_method(cls, "model_probability_gate", &model_probability_gate, py::arg("x"), py::arg("x2"), py::arg("i") = 1,
               cim::doc("model_probability_gate(self, x, x2, i=1)"));
    def_method(cls, "_batch_model_memory_gate", &batch_model_memory_gate, py::arg("batch_input_ids"),
               py::arg("batch_X_raw"), cim::doc("_batch_model_memory_gate(self, batch_input_ids, batch_X_raw)"));
    def_method(cls, "_gate_from_list", &gate_from_list, py::arg("memory"), py::arg("x"), py::arg("x2"),
               cim::doc("_gate_from_list(self, memory, x, x2)"));
    def_method(cls, "_to_numpy_array", &to_numpy_array, py::arg("value"), cim::doc("_to_numpy_array(self, value)"));
}

CIM_REGISTER(2001, bind_gates);

}  // namespace
}  // namespace cim::probs
