#include "core/lessons.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>

#include "core/answers.hpp"
#include "core/checks.hpp"
#include "core/pylock.hpp"
#include "core/pyutil.hpp"
#include "core/row_key.hpp"

namespace cim::answers {
namespace {

using dense = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Keys of the rows met lately, by the text each key digests: a row that several gates and roads
// of one call look up (or a title asked again) is digested once; meeting it again costs a scan
// of the row. Per thread, so no lock; bounded.
class RowKeys {
public:
    template <class T>
    std::string key(const T *values, std::size_t cols) {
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

// The pipeline's table, or an empty object when it keeps none.
py::object table_of(py::handle pipeline) {
    py::object t = py::getattr(pipeline, kLessonsAttr, py::none());
    return PyDict_Check(t.ptr()) ? t : py::object();
}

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

std::string lesson_key(py::handle row) {
    if (row.is_none()) return {};
    if (RowsInPlace in_place; rows_in_place(row, in_place)) return in_place.n == 1 ? in_place.key(0) : std::string();
    dense rows;
    try {
        rows = dense::ensure(row);  // empty when row is no array of numbers
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return {};
    }
    if (!rows || rows.size() == 0 || rows.ndim() > 2 || (rows.ndim() == 2 && rows.shape(0) != 1)) return {};
    return t_row_keys.key(rows.data(), std::size_t(rows.size()));
}

void keep_lesson(py::handle pipeline, py::handle row, py::handle label) {
    const std::string row_key = lesson_key(row);
    if (row_key.empty()) throw py::value_error("a lesson's title needs one row of finite feature values");
    MemoryLockHold hold(pipeline);
    py::object t = table_of(pipeline);
    if (!t) {
        t = py::dict();
        py::setattr(pipeline, kLessonsAttr, t);
    }
    py::dict d = py::reinterpret_borrow<py::dict>(t);
    py::str key(row_key);
    // The newest lesson goes last; at the bound the oldest one gives way.
    if (d.contains(key)) d.attr("pop")(key);
    if (static_cast<std::size_t>(py::len(d)) >= kMaxLessons) {
        py::object oldest_key = py::reinterpret_borrow<py::object>((*d.begin()).first);
        print_line("[=] The pipeline keeps at most " + std::to_string(kMaxLessons) + " lessons: the oldest one (" +
                   short_repr(d[oldest_key]) + ") is retired");
        d.attr("pop")(oldest_key);
    }
    d[key] = label;
}

std::vector<std::int64_t> taught_indices(py::handle pipeline, py::handle X, py::handle label_map,
                                         std::int64_t classes) {
    py::object table = table_of(pipeline);
    if (!table || PyDict_GET_SIZE(table.ptr()) == 0 || X.is_none()) return {};
    py::object names = PyDict_Check(label_map.ptr()) ? py::reinterpret_borrow<py::object>(label_map)
                                                     : py::getattr(pipeline, "label_map", py::none());
    classes = classes_of(names, classes);
    auto taught = [&](const std::string &key) -> std::int64_t {
        if (key.empty()) return -1;
        PyObject *label = PyDict_GetItemString(table.ptr(), key.c_str());  // borrowed
        if (!label) return -1;
        const std::int64_t idx = index_in(names, label);
        return idx >= 0 && idx < classes ? idx : -1;
    };
    if (RowsInPlace in_place; rows_in_place(X, in_place)) {
        std::vector<std::int64_t> out(in_place.n, -1);
        for (std::size_t r = 0; r < in_place.n; ++r) out[r] = taught(in_place.key(r));
        return out;
    }
    dense rows;
    try {
        py::object a = py::reinterpret_borrow<py::object>(X);
        if (!py::isinstance<py::array>(X) && py::hasattr(X, "toarray")) a = X.attr("toarray")();
        rows = dense::ensure(a);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return {};
    }
    if (!rows || rows.ndim() < 1 || rows.ndim() > 2 || rows.size() == 0) return {};
    const std::size_t n = rows.ndim() == 2 ? std::size_t(rows.shape(0)) : 1;
    const std::size_t cols = rows.ndim() == 2 ? std::size_t(rows.shape(1)) : std::size_t(rows.size());
    std::vector<std::int64_t> out(n, -1);
    for (std::size_t r = 0; r < n; ++r) out[r] = taught(t_row_keys.key(rows.data() + r * cols, cols));
    return out;
}

py::object one_hot(std::int64_t index, std::int64_t classes) {
    py::array_t<double> row(classes);
    std::fill(row.mutable_data(), row.mutable_data() + classes, 0.0);
    row.mutable_data()[index] = 1.0;
    return row;
}

py::object taught_row(py::handle pipeline, py::handle x, const std::function<std::int64_t()> &classes) {
    py::object table = table_of(pipeline);
    if (!table || PyDict_GET_SIZE(table.ptr()) == 0 || x.is_none()) return py::object();
    const std::string key = lesson_key(x);
    PyObject *label = key.empty() ? nullptr : PyDict_GetItemString(table.ptr(), key.c_str());  // borrowed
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
        py::list keys(d.attr("keys")());
        for (py::handle key : keys) {
            py::object label = d[key];
            if (index_in(label_map, label) >= 0) continue;
            note_label(labels, label);
            ++count;
            d.attr("pop")(key);
        }
    }
    if (count) print_line(retired_line(count, labels));
}

py::object lessons_for_save(py::handle pipeline) {
    MemoryLockHold hold(pipeline);
    py::object t = table_of(pipeline);
    return t ? py::object(py::dict(t)) : py::object(py::dict());
}

py::dict lessons_from_save(py::handle stored, py::handle memory, py::handle label_map, std::int64_t classes,
                           std::string &retired) {
    py::dict out;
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
            // Such a lesson kept its title's feature row beside its answer: its key is made anew.
            const std::string row_key = lesson_key(value[py::int_(0)]);
            if (row_key.empty()) continue;
            py::object row = stored_answer(value[py::int_(1)], classes);
            if (!row) continue;
            py::int_ idx(numpy().attr("asarray")(row).attr("argmax")());
            if (!names.contains(idx)) {
                note_label(lost, py::str("class " + pystr(idx)));
                ++count;
                continue;
            }
            if (static_cast<std::size_t>(py::len(out)) < kMaxLessons) out[py::str(row_key)] = names[idx];
        }
    }
    if (!stored.is_none()) {
        const std::string what = "the stored lessons";
        if (!PyDict_Check(stored.ptr()))
            throw py::value_error(what + " are not an object of row keys and labels, got " + short_repr(stored));
        py::dict s = py::reinterpret_borrow<py::dict>(stored);
        if (static_cast<std::size_t>(py::len(s)) > kMaxLessons)
            throw py::value_error(what + " are " + std::to_string(py::len(s)) + ", more than the " +
                                  std::to_string(kMaxLessons) + " a pipeline keeps");
        for (auto kv : s) {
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
        }
    }
    if (count) retired = retired_line(count, lost);
    return out;
}

}  // namespace cim::answers
