#include "core/lessons.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string_view>

#include "core/answers.hpp"
#include "core/checks.hpp"
#include "core/pylock.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/row_key.hpp"
#include "core/signature.hpp"

namespace cim::answers {
namespace {

using dense = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Keys of the rows met lately, by the text each key digests: a row that several gates and roads
// of one call look up (or a title asked again) is digested once; meeting it again costs a scan
// of the row. Per thread, so no lock; bounded.
// Row keys the table was asked for, in all threads (a test's count: a row the fingerprints rule
// out is never keyed).
std::atomic<std::uint64_t> g_keys_asked{0};

class RowKeys {
public:
    template <class T>
    std::string key(const T *values, std::size_t cols) {
        g_keys_asked.fetch_add(1, std::memory_order_relaxed);
        std::string text;
        if (!digest::nonzero_row_text(values, cols, text)) return {};
        const std::size_t h = std::hash<std::string_view>{}(text);
        for (const Entry &e : seen_)
            if (e.hash == h && e.text == text) return e.key;
        Entry &e = seen_[next_];
        next_ = (next_ + 1) % seen_.size();
        e.hash = h;
        e.key = digest::nonzero_key_of_text(text);
        e.text = std::move(text);
        return e.key;
    }

private:
    struct Entry {
        std::size_t hash = 0;
        std::string text, key;
    };
    std::array<Entry, 256> seen_{};
    std::size_t next_ = 0;
};
thread_local RowKeys t_row_keys;

// A float32 or float64 array in C order, read where it lies: the key of its rows costs no
// converted copy (each question's row is float32). Other arrays and objects are converted.
struct RowsInPlace {
    const void *data = nullptr;
    bool single = false;  // float32
    std::size_t n = 0, cols = 0;
    std::string key(std::size_t r) const {
        return single ? t_row_keys.key(static_cast<const float *>(data) + r * cols, cols)
                      : t_row_keys.key(static_cast<const double *>(data) + r * cols, cols);
    }
    bool print(std::size_t r, std::uint64_t &out) const {
        return single ? digest::nonzero_row_print(static_cast<const float *>(data) + r * cols, cols, out)
                      : digest::nonzero_row_print(static_cast<const double *>(data) + r * cols, cols, out);
    }
};

bool rows_in_place(py::handle obj, RowsInPlace &out) {
    if (!py::isinstance<py::array>(obj)) return false;
    auto a = py::reinterpret_borrow<py::array>(obj);
    const py::dtype dt = a.dtype();
    const auto itemsize = dt.itemsize();
    const char order = dt.byteorder();
    if (dt.kind() != 'f' || (itemsize != 4 && itemsize != 8) || !(order == '=' || order == '|' ||
                                                                    (order == '<') == (PY_LITTLE_ENDIAN != 0)))
        return false;
    constexpr int kPlain = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    if ((a.flags() & kPlain) != kPlain || a.ndim() < 1 || a.ndim() > 2 || a.size() == 0) return false;
    out.data = a.data();
    out.single = itemsize == 4;
    out.n = a.ndim() == 2 ? std::size_t(a.shape(0)) : 1;
    out.cols = a.ndim() == 2 ? std::size_t(a.shape(1)) : std::size_t(a.size());
    return true;
}

// Rows of a matrix of numbers (dense or sparse) or one 1-D row, read in place where they lie
// (float32 or float64 in C order), else through a float64 copy held in `copy`. False when X is
// no such matrix.
bool rows_of(py::handle X, RowsInPlace &rows, dense &copy) {
    if (rows_in_place(X, rows)) return true;
    try {
        py::object a = py::reinterpret_borrow<py::object>(X);
        if (!py::isinstance<py::array>(X) && py::hasattr(X, "toarray")) a = X.attr("toarray")();
        copy = dense::ensure(a);  // empty when X is no array of numbers
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    if (!copy || copy.ndim() < 1 || copy.ndim() > 2 || copy.size() == 0) return false;
    rows.data = copy.data();
    rows.single = false;
    rows.n = copy.ndim() == 2 ? std::size_t(copy.shape(0)) : 1;
    rows.cols = copy.ndim() == 2 ? std::size_t(copy.shape(1)) : std::size_t(copy.size());
    return true;
}

// The pipeline's table, or an empty object when it keeps none.
py::object table_of(py::handle pipeline) {
    py::object t = py::getattr(pipeline, kLessonsAttr, py::none());
    return PyDict_Check(t.ptr()) ? t : py::object();
}

// Beside the table, its rows' fingerprints (digest::nonzero_row_print), as the list
// [table, version, {row key: print}, {print: lessons}]. It answers for that very table only
// while the table's version (CPython moves it on every change of the dict) is the one it was
// sealed at: a table changed past it (edited by hand, replaced, a copy) or brought back by a
// restore without whole prints leaves it unasked, and every row's key is looked up as ever.
enum FilterSlot : Py_ssize_t { kFilterTable, kFilterVersion, kFilterByKey, kFilterCounts, kFilterSlots };

std::uint64_t version_of(PyObject *dict) { return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag; }

PyObject *slot(const py::object &filter, FilterSlot at) { return PyList_GET_ITEM(filter.ptr(), at); }

// The pipeline's filter, or an empty object when it has none of that form.
py::object filter_of(py::handle pipeline) {
    py::object f = py::getattr(pipeline, kLessonPrintsAttr, py::none());
    if (!PyList_CheckExact(f.ptr()) || PyList_GET_SIZE(f.ptr()) != kFilterSlots) return py::object();
    if (!PyDict_CheckExact(slot(f, kFilterByKey)) || !PyDict_CheckExact(slot(f, kFilterCounts))) return py::object();
    return f;
}

// A filter for `table` that holds no print yet; it answers once sealed.
py::object new_filter(py::handle table) {
    py::list f;
    f.append(table);
    f.append(py::none());
    f.append(py::dict());
    f.append(py::dict());
    return f;
}

bool describes(const py::object &filter, PyObject *table) { return filter && slot(filter, kFilterTable) == table; }

// Whether the filter holds every lesson of the table (and so answers for it).
bool answers_for(const py::object &filter, PyObject *table) {
    if (!describes(filter, table)) return false;
    PyObject *v = slot(filter, kFilterVersion);
    if (!PyLong_CheckExact(v)) return false;
    const unsigned long long sealed = PyLong_AsUnsignedLongLong(v);
    if (sealed == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return sealed == version_of(table);
}

void seal(const py::object &filter, PyObject *table) {
    PyList_SetItem(filter.ptr(), kFilterVersion, PyLong_FromUnsignedLongLong(version_of(table)));  // steals
}

// Whether some lesson's row has this print (false: surely none has, so no key is looked up).
bool may_hold(PyObject *counts, std::uint64_t print) {
    py::object k = py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(print));
    if (!k) throw py::error_already_set();
    PyObject *v = PyDict_GetItemWithError(counts, k.ptr());  // borrowed
    if (!v && PyErr_Occurred()) {
        PyErr_Clear();
        return true;
    }
    return v != nullptr;
}

void forget_print(const py::object &filter, py::handle key) {
    py::dict by_key = py::reinterpret_borrow<py::dict>(slot(filter, kFilterByKey));
    py::dict counts = py::reinterpret_borrow<py::dict>(slot(filter, kFilterCounts));
    if (!by_key.contains(key)) return;
    py::object print = by_key.attr("pop")(key);
    const long n = counts.contains(print) ? py::cast<long>(counts[print]) : 0;
    if (n > 1)
        counts[print] = py::int_(n - 1);
    else if (n == 1)
        counts.attr("pop")(print);
}

void note_print(const py::object &filter, py::handle key, std::uint64_t print_value) {
    forget_print(filter, key);
    py::dict by_key = py::reinterpret_borrow<py::dict>(slot(filter, kFilterByKey));
    py::dict counts = py::reinterpret_borrow<py::dict>(slot(filter, kFilterCounts));
    py::int_ print(print_value);
    by_key[key] = print;
    counts[print] = py::int_((counts.contains(print) ? py::cast<long>(counts[print]) : 0) + 1);
}

// The counts of the prints, from the prints by key.
void count_prints(const py::object &filter) {
    py::dict by_key = py::reinterpret_borrow<py::dict>(slot(filter, kFilterByKey));
    py::dict counts = py::reinterpret_borrow<py::dict>(slot(filter, kFilterCounts));
    counts.clear();
    for (auto kv : by_key)
        counts[kv.second] = py::int_((counts.contains(kv.second) ? py::cast<long>(counts[kv.second]) : 0) + 1);
}

// Where a row's lesson is sought: the table, and the prints' counts while they answer for it.
struct Lookup {
    py::object table, filter;
    PyObject *counts = nullptr;
    explicit Lookup(py::handle pipeline) : table(table_of(pipeline)) {
        if (!table || PyDict_GET_SIZE(table.ptr()) == 0) return;
        filter = filter_of(pipeline);
        if (answers_for(filter, table.ptr())) counts = slot(filter, kFilterCounts);
    }
    bool empty() const { return !table || PyDict_GET_SIZE(table.ptr()) == 0; }
    // The label of row r, borrowed, or null; a row whose print no lesson has is never keyed.
    PyObject *label(const RowsInPlace &rows, std::size_t r) const {
        if (counts) {
            std::uint64_t print;
            if (!rows.print(r, print) || !may_hold(counts, print)) return nullptr;
        }
        const std::string key = rows.key(r);
        return key.empty() ? nullptr : PyDict_GetItemString(table.ptr(), key.c_str());
    }
};

// A label's class index in the map, -1 when the map does not hold it or holds no index.
std::int64_t index_in(py::handle label_map, py::handle label) {
    if (!PyDict_Check(label_map.ptr())) return -1;
    PyObject *v = PyDict_GetItemWithError(label_map.ptr(), label.ptr());  // borrowed
    if (!v) {
        PyErr_Clear();  // an unhashable label is in no map
        return -1;
    }
    try {
        return as_index(v);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return -1;
    }
}

std::int64_t classes_of(py::handle label_map, std::int64_t classes) {
    if (classes > 0 || !PyDict_Check(label_map.ptr())) return classes;
    std::int64_t n = static_cast<std::int64_t>(PyDict_GET_SIZE(label_map.ptr()));
    for (auto kv : py::reinterpret_borrow<py::dict>(label_map)) n = std::max(n, index_in(label_map, kv.first) + 1);
    return n;
}

// Labels as a save keeps them: text or whole numbers (a map's keys of either kind, NumPy's
// integers included).
bool is_label(py::handle v) { return PyUnicode_Check(v.ptr()) || is_integer(v); }

std::string label_list(const std::vector<py::object> &labels) {
    std::string out;
    std::size_t shown = 0;
    for (const py::object &l : labels) {
        if (shown == 8) return out + ", ...";
        out += (shown++ ? ", " : "") + short_repr(l);
    }
    return out;
}

std::string retired_line(std::size_t count, const std::vector<py::object> &labels) {
    return "[=] " + std::to_string(count) + (count == 1 ? " lesson" : " lessons") +
           " retired: the models no longer answer " + (labels.size() == 1 ? "the label " : "the labels ") +
           label_list(labels) +
           " they taught, so those titles answer as the models do";
}

void note_label(std::vector<py::object> &labels, py::handle label) {
    for (const py::object &l : labels)
        if (l.equal(label)) return;
    labels.push_back(py::reinterpret_borrow<py::object>(label));
}

// The rows of a kept record ({"X": rows, "labels": names}) whose label the map no longer holds
// go, and the record with them when none is left: no lesson trains beside them again, and a
// save keeps only rows of labels its map holds.
void retire_lost_rows(py::handle pipeline, const char *attr, py::handle label_map) {
    py::object kept = py::getattr(pipeline, attr, py::none());
    if (!PyDict_Check(kept.ptr())) return;
    py::dict d = py::reinterpret_borrow<py::dict>(kept);
    py::object names = d.attr("get")("labels");
    py::object X = d.attr("get")("X");
    if (!PyList_Check(names.ptr()) || !py::isinstance<py::array>(X) || py::len(X) != py::len(names)) return;
    py::list at, left;
    std::size_t r = 0;
    for (py::handle name : names) {
        if (index_in(label_map, name) >= 0) {
            at.append(py::int_(r));
            left.append(name);
        }
        ++r;
    }
    if (py::len(left) == py::len(names)) return;
    if (py::len(left) == 0) {
        py::setattr(pipeline, attr, py::none());
        return;
    }
    py::dict out;
    out["X"] = X[numpy().attr("asarray")(at, py::arg("dtype") = "intp")];
    out["labels"] = left;
    py::setattr(pipeline, attr, out);
}

}  // namespace

bool has_lessons(py::handle pipeline) {
    py::object t = table_of(pipeline);
    return t && PyDict_GET_SIZE(t.ptr()) > 0;
}

namespace {
// One feature row (1-D, or a matrix of one row), or false.
bool one_row(py::handle row, RowsInPlace &rows, dense &copy) {
    if (row.is_none()) return false;
    if (rows_in_place(row, rows)) return rows.n == 1;
    try {
        copy = dense::ensure(row);  // empty when row is no array of numbers
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    if (!copy || copy.size() == 0 || copy.ndim() > 2 || (copy.ndim() == 2 && copy.shape(0) != 1)) return false;
    rows.data = copy.data();
    rows.single = false;
    rows.n = 1;
    rows.cols = std::size_t(copy.size());
    return true;
}
}  // namespace

std::string lesson_key(py::handle row) {
    RowsInPlace rows;
    dense copy;
    return one_row(row, rows, copy) ? rows.key(0) : std::string();
}

void keep_lesson(py::handle pipeline, py::handle row, py::handle label) {
    RowsInPlace rows;
    dense copy;
    const std::string row_key = one_row(row, rows, copy) ? rows.key(0) : std::string();
    std::uint64_t print = 0;
    if (row_key.empty() || !rows.print(0, print))
        throw py::value_error("a lesson's title needs one row of finite feature values");
    MemoryLockHold hold(pipeline);
    py::object t = table_of(pipeline);
    if (!t) {
        t = py::dict();
        py::setattr(pipeline, kLessonsAttr, t);
    }
    py::dict d = py::reinterpret_borrow<py::dict>(t);
    // The prints answer for the table after this lesson if they did before it; an empty table
    // starts a whole filter of its own.
    py::object filter = filter_of(pipeline);
    bool whole = answers_for(filter, t.ptr());
    if (py::len(d) == 0 || !describes(filter, t.ptr())) {
        whole = py::len(d) == 0;
        filter = new_filter(t);
        py::setattr(pipeline, kLessonPrintsAttr, filter);
    }
    py::str key(row_key);
    // The print goes in ahead of the lesson, so no reader finds a lesson its print rules out.
    note_print(filter, key, print);
    // The newest lesson goes last; at the bound the oldest one gives way.
    if (d.contains(key)) d.attr("pop")(key);
    if (static_cast<std::size_t>(py::len(d)) >= kMaxLessons) {
        py::object oldest_key = py::reinterpret_borrow<py::object>((*d.begin()).first);
        print_line("[=] The pipeline keeps at most " + std::to_string(kMaxLessons) + " lessons: the oldest one (" +
                   short_repr(d[oldest_key]) + ") is retired");
        d.attr("pop")(oldest_key);
        forget_print(filter, oldest_key);
    }
    d[key] = label;
    if (whole) seal(filter, t.ptr());
}

std::vector<std::int64_t> taught_indices(py::handle pipeline, py::handle X, py::handle label_map,
                                         std::int64_t classes) {
    const Lookup lookup(pipeline);
    if (lookup.empty() || X.is_none()) return {};
    RowsInPlace rows;
    dense copy;
    if (!rows_of(X, rows, copy)) return {};
    py::object names = PyDict_Check(label_map.ptr()) ? py::reinterpret_borrow<py::object>(label_map)
                                                     : py::getattr(pipeline, "label_map", py::none());
    classes = classes_of(names, classes);
    std::vector<std::int64_t> out(rows.n, -1);
    for (std::size_t r = 0; r < rows.n; ++r)
        if (PyObject *label = lookup.label(rows, r)) {
            const std::int64_t idx = index_in(names, label);
            out[r] = idx >= 0 && idx < classes ? idx : -1;
        }
    return out;
}

py::object one_hot(std::int64_t index, std::int64_t classes) {
    py::array_t<double> row(classes);
    std::fill(row.mutable_data(), row.mutable_data() + classes, 0.0);
    row.mutable_data()[index] = 1.0;
    return row;
}

py::object taught_row(py::handle pipeline, py::handle x, const std::function<std::int64_t()> &classes) {
    const Lookup lookup(pipeline);
    if (lookup.empty() || x.is_none()) return py::object();
    RowsInPlace rows;
    dense copy;
    PyObject *label = one_row(x, rows, copy) ? lookup.label(rows, 0) : nullptr;  // borrowed
    if (!label) return py::object();
    // Only a taught title asks for the class count.
    py::object label_map = py::getattr(pipeline, "label_map", py::none());
    const std::int64_t idx = index_in(label_map, label), n = classes_of(label_map, classes());
    if (idx < 0 || idx >= n) return py::object();
    return one_hot(idx, n).attr("reshape")(1, -1);
}

void retire_lost_lessons(py::handle pipeline) {
    py::object label_map = py::getattr(pipeline, "label_map", py::none());
    if (!PyDict_Check(label_map.ptr()) || PyDict_GET_SIZE(label_map.ptr()) == 0) return;
    for (const char *attr : {kLessonRowsAttr, kLessonCorrectionsAttr}) retire_lost_rows(pipeline, attr, label_map);
    if (!has_lessons(pipeline)) return;
    std::vector<py::object> labels;
    std::size_t count = 0;
    {
        MemoryLockHold hold(pipeline);
        py::object t = table_of(pipeline);
        if (!t) return;
        py::dict d = py::reinterpret_borrow<py::dict>(t);
        py::object filter = filter_of(pipeline);
        const bool whole = answers_for(filter, t.ptr());
        py::list keys(d.attr("keys")());
        for (py::handle key : keys) {
            py::object label = d[key];
            if (index_in(label_map, label) >= 0) continue;
            note_label(labels, label);
            ++count;
            d.attr("pop")(key);
            if (describes(filter, t.ptr())) forget_print(filter, key);
        }
        if (whole) seal(filter, t.ptr());
    }
    if (count) print_line(retired_line(count, labels));
}

namespace {
// The prints of a save: kRowPrintScheme and 16 lowercase hex digits per lesson, in the
// table's order.
constexpr std::size_t kPrintDigits = 16;

std::string print_hex(std::uint64_t v) {
    char buf[kPrintDigits + 1];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return std::string(buf, kPrintDigits);
}

// A save's prints for `count` lessons, or false when the record is none of that form (absent,
// another scheme, another count, a digit that is none).
bool prints_of(py::handle record, std::size_t count, std::vector<std::uint64_t> &out) {
    if (!PyDict_Check(record.ptr())) return false;
    py::dict d = py::reinterpret_borrow<py::dict>(record);
    py::object scheme = d.attr("get")("scheme"), text = d.attr("get")("prints");
    std::string_view s, hex;
    if (!utf8_view(scheme, s) || s != digest::kRowPrintScheme || !utf8_view(text, hex) ||
        hex.size() != count * kPrintDigits)
        return false;
    out.assign(count, 0);
    for (std::size_t i = 0; i < hex.size(); ++i) {
        const char c = hex[i];
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) return false;
        out[i / kPrintDigits] = out[i / kPrintDigits] << 4 | std::uint64_t(v);
    }
    return true;
}
}  // namespace

py::object lessons_for_save(py::handle pipeline, py::object &prints) {
    MemoryLockHold hold(pipeline);
    prints = py::none();
    py::object t = table_of(pipeline);
    if (!t) return py::dict();
    py::dict copy(t);
    // The prints go with the table only while they answer for it; a restore without them asks
    // every row its key.
    py::object filter = filter_of(pipeline);
    if (!answers_for(filter, t.ptr())) return copy;
    py::dict by_key = py::reinterpret_borrow<py::dict>(slot(filter, kFilterByKey));
    std::string hex;
    hex.reserve(copy.size() * kPrintDigits);
    for (auto kv : copy) {
        PyObject *v = PyDict_GetItemWithError(by_key.ptr(), kv.first.ptr());  // borrowed
        if (!v) {
            PyErr_Clear();
            return copy;
        }
        hex += print_hex(PyLong_AsUnsignedLongLong(v));
    }
    py::dict record;
    record["scheme"] = digest::kRowPrintScheme;
    record["prints"] = py::str(hex);
    prints = record;
    return copy;
}

SavedLessons lessons_from_save(py::handle stored, py::handle prints, py::handle memory, py::handle label_map,
                               std::int64_t classes) {
    SavedLessons saved;
    py::dict &out = saved.table;
    py::dict by_key;  // row key -> print
    std::vector<py::object> lost;
    std::size_t count = 0;
    const bool judged = PyDict_Check(label_map.ptr()) && PyDict_GET_SIZE(label_map.ptr()) > 0;
    // An earlier release's lessons: one-hot rows in the memory, read through the saved map.
    if (PyDict_Check(memory.ptr())) {
        py::dict m = py::reinterpret_borrow<py::dict>(memory);
        py::dict names;  // class index -> label
        if (judged)
            for (auto kv : py::reinterpret_borrow<py::dict>(label_map)) names[py::int_(index_in(label_map, kv.first))] = kv.first;
        py::list keys(m.attr("keys")());
        for (py::handle key : keys) {
            if (!is_lesson_key(key)) continue;
            py::object value = m.attr("pop")(key);
            if (!judged || !(PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) || py::len(value) != 2) continue;
            // Such a lesson kept its title's feature row beside its answer: its key (and its
            // print) is made anew.
            RowsInPlace rows;
            dense copy;
            std::uint64_t print = 0;
            py::object row_value = value[py::int_(0)];
            const std::string row_key = one_row(row_value, rows, copy) ? rows.key(0) : std::string();
            if (row_key.empty() || !rows.print(0, print)) continue;
            py::object row = stored_answer(value[py::int_(1)], classes);
            if (!row) continue;
            py::int_ idx(numpy().attr("asarray")(row).attr("argmax")());
            if (!names.contains(idx)) {
                note_label(lost, py::str("class " + pystr(idx)));
                ++count;
                continue;
            }
            if (static_cast<std::size_t>(py::len(out)) < kMaxLessons) {
                py::str k(row_key);
                out[k] = names[idx];
                by_key[k] = py::int_(print);
            }
        }
    }
    saved.whole = true;
    if (!stored.is_none()) {
        const std::string what = "the stored lessons";
        if (!PyDict_Check(stored.ptr()))
            throw py::value_error(what + " are not an object of row keys and labels, got " + short_repr(stored));
        py::dict s = py::reinterpret_borrow<py::dict>(stored);
        if (static_cast<std::size_t>(py::len(s)) > kMaxLessons)
            throw py::value_error(what + " are " + std::to_string(py::len(s)) + ", more than the " +
                                  std::to_string(kMaxLessons) + " a pipeline keeps");
        // Prints of another form, or of a save that kept none, leave the filter unasked: each
        // row's key is looked up. They cannot be checked against the keys (digests of rows no
        // save keeps), so one edited by hand could only keep its lesson from answering.
        std::vector<std::uint64_t> given;
        saved.whole = py::len(s) == 0 || prints_of(prints, std::size_t(py::len(s)), given);
        std::size_t at = 0;
        for (auto kv : s) {
            const std::size_t i = at++;
            std::string_view key;
            if (!utf8_view(kv.first, key) || !digest::is_feature_row_key(key))
                throw py::value_error(what + " hold " + short_repr(kv.first) + ", which is no title's row key");
            if (!is_label(kv.second))
                throw py::value_error(what + " give the title " + short_repr(kv.first) + " the label " +
                                      short_repr(kv.second) + ", which is no label's name");
            if (judged && index_in(label_map, kv.second) < 0) {
                note_label(lost, kv.second);
                ++count;
                continue;
            }
            out[kv.first] = kv.second;
            // A print made here from the row itself stands over the saved one.
            if (saved.whole && !by_key.contains(kv.first)) by_key[kv.first] = py::int_(given[i]);
        }
    }
    saved.prints = new_filter(out);
    PyList_SetItem(saved.prints.ptr(), kFilterByKey, by_key.release().ptr());  // steals
    count_prints(saved.prints);
    if (count) saved.retired = retired_line(count, lost);
    return saved;
}

void adopt_lessons(py::handle pipeline, const SavedLessons &saved) {
    MemoryLockHold hold(pipeline);
    py::setattr(pipeline, kLessonsAttr, saved.table);
    py::setattr(pipeline, kLessonPrintsAttr, saved.prints);
    if (saved.whole) seal(saved.prints, saved.table.ptr());
}

namespace {
void bind_lessons(py::module_ &m) {
    m.def("_lesson_keys_asked", [] { return g_keys_asked.load(std::memory_order_relaxed); },
          cim::doc("_lesson_keys_asked()", "How many row keys the lesson tables were asked for in this process."),
          py::call_guard<cim::NativeRoad>());
}
}  // namespace

CIM_REGISTER(9901, bind_lessons);

}  // namespace cim::answers
