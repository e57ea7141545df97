// Memory keeping of the pipeline: storage sanitising, the memory verdicts and their
// container validators. Verdict texts are part of the interface: callers print them and
// search them for words.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>

#include "core/checks.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "pipeline/pipeline_class.hpp"

namespace cim::memory {
namespace {
namespace py = pybind11;

const char *const kClearEntry = "Clear this memory entry";

// A verdict is the tuple (corrupted, reason, fix); a null fix becomes None, which the passing
// verdicts use.
py::tuple verdict(bool corrupted, const std::string &reason, const char *fix) {
    return py::make_tuple(py::bool_(corrupted), py::str(reason), fix ? py::object(py::str(fix)) : py::object(py::none()));
}
// Hands on the fix of a nested verdict as the object it already is, so a None stays None.
py::tuple verdict(bool corrupted, const std::string &reason, py::object fix) {
    return py::make_tuple(py::bool_(corrupted), py::str(reason), fix);
}

bool is_text(py::handle x) { return PyUnicode_Check(x.ptr()); }  // str and np.str_
bool is_array(py::handle x) { return py::isinstance<py::array>(x); }
// Python's bool is a subclass of int and np.float64 of float, so both count as plain numbers here;
// np.float32 and np.int64 do not and are left to is_np_number.
bool is_plain_number(py::handle x) { return PyLong_Check(x.ptr()) || PyFloat_Check(x.ptr()); }
bool is_np_number(py::handle x) {
    py::module_ np = numpy();
    return py::isinstance(x, np.attr("integer")) || py::isinstance(x, np.attr("floating"));
}
bool is_seq(py::handle x) { return PyList_Check(x.ptr()) || PyTuple_Check(x.ptr()); }
std::string type_name(py::handle x) { return pystr(py::type::handle_of(x).attr("__name__")); }
std::string shape_of(py::handle arr) { return pystr(arr.attr("shape")); }
// ndim and dim borrow the handle as an array without testing it, so call them after is_array; dim
// also needs i below the number of axes, which is why the callers compare ndim first.
py::ssize_t ndim(py::handle arr) { return py::reinterpret_borrow<py::array>(arr).ndim(); }
py::ssize_t dim(py::handle arr, int i) { return py::reinterpret_borrow<py::array>(arr).shape(i); }
// Whether an array holds numbers (booleans, integers, reals). Texts and objects hold none that
// a gate reads, and NumPy's isfinite refuses them, so they are judged before it is asked.
bool numeric(py::handle arr) {
    const char k = py::reinterpret_borrow<py::array>(arr).dtype().kind();
    return k == 'b' || k == 'i' || k == 'u' || k == 'f';
}
std::string dtype_of(py::handle arr) { return pystr(arr.attr("dtype")); }
// NumPy's all(isfinite(arr)) for a numeric array. A plain array is scanned here (integers and
// booleans are finite; floats up to float64 keep every NaN and infinity when read as float64):
// the gates judge the answers written after every title, and NumPy's two calls cost more than
// the scan. Subclasses (a masked array skips its masked values) and wider floats ask NumPy.
bool all_finite(py::handle arr) {
    if (Py_TYPE(arr.ptr()) == reinterpret_cast<PyTypeObject *>(py::detail::npy_api::get().PyArray_Type_)) {
        const py::dtype type = py::reinterpret_borrow<py::array>(arr).dtype();
        const char k = type.kind();
        if (k == 'b' || k == 'i' || k == 'u') return true;
        if (k == 'f' && type.itemsize() <= 8) return !holds_non_finite(arr);
    }
    return truthy(numpy().attr("all")(numpy().attr("isfinite")(arr)));
}

py::object ellipsis() { return py::reinterpret_borrow<py::object>(Py_Ellipsis); }
// Surrounding blanks are ignored, so " ... " counts as a placeholder, while "a..." does not.
bool is_dot_placeholder(py::handle x) {
    return is_text(x) && py::reinterpret_borrow<py::object>(x).attr("strip")().equal(py::str("..."));
}

// Numbers written as text (brackets dropped, "..." pieces dropped for text arrays) as floats.
py::object text_to_array(py::handle memory) {
    // All brackets go, so the result is flat whatever nesting the text showed: "[[1 2] [3 4]]" is
    // read as the four values 1, 2, 3, 4.
    py::object clean = py::str(memory).attr("replace")("[", "").attr("replace")("]", "");
    return numpy().attr("fromstring")(clean, py::arg("sep") = " ");
}

// The numbers a text array writes, or an empty object when a cell is no number.
py::object char_array_to_floats(py::handle memory) {
    py::object cells = memory.attr("astype")(cim::builtin("str")).attr("flatten")().attr("tolist")();
    py::object joined = py::str(" ").attr("join")(cells).attr("replace")("[", "").attr("replace")("]", "");
    py::list vals;
    for (py::handle tok : joined.attr("split")()) {
        if (py::reinterpret_borrow<py::object>(tok).equal(py::str("..."))) continue;
        PyObject *v = PyFloat_FromString(tok.ptr());
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
            PyErr_Clear();
            // The null object means "not numbers" and tests false in validate_properties. An array
            // holding just "..." cells gives a real array of length 0 instead, which tests true,
            // since the test looks at the pointer and not at the contents.
            return py::object();
        }
        vals.append(py::reinterpret_steal<py::object>(v));
    }
    return numpy().attr("array")(vals, py::arg("dtype") = "float64");
}

bool char_array(py::handle x) {
    if (!is_array(x)) return false;
    const char k = py::reinterpret_borrow<py::array>(x).dtype().kind();
    return k == 'U' || k == 'S';
}

// None and 0 both give 0, which validate_dict_memory takes as no class count to compare shapes
// with.
long long class_count(py::handle self) {
    py::object k = self.attr("_get_num_classes")();
    return truthy(k) ? py::cast<long long>(k) : 0;
}

}  // namespace

// Rebuilds nested dicts, lists and tuples without Ellipsis objects and "..." texts and leaves the
// input unchanged; values of other types are returned as they are. Containers recurse through the
// Python method, so an override in a subclass applies at each level.
py::object sanitize_for_storage(py::handle self, py::handle obj, long depth, long max_depth) {
    // With the default limit of 10 the top object has depth 0, and whatever sits at depth 11
    // becomes None. This also ends the recursion for a container that holds itself.
    if (depth > max_depth) {
        print_line("[⚠️] _sanitize_for_storage: max depth " + std::to_string(max_depth) +
                   " reached, truncating to avoid infinite recursion");
        return py::none();
    }
    if (obj.is(ellipsis())) {
        print_line("[⚠️] _sanitize_for_storage: found literal Ellipsis, replacing with None");
        return py::none();
    }
    if (is_text(obj)) {
        py::object s = py::reinterpret_borrow<py::object>(obj);
        if (is_dot_placeholder(obj)) return py::none();
        if (!s.attr("__contains__")("...").cast<bool>()) return s;
        // "wait..." becomes "wait". Six dots are no placeholder by the test above, but nothing is
        // left of them here and the text becomes None.
        py::object cleaned = s.attr("replace")("...", "").attr("strip")();
        auto head = [](py::handle t) { return pystr(py::reinterpret_borrow<py::object>(t)[py::slice(py::none(), py::int_(40), py::none())]); };
        print_line("[⚠️] _sanitize_for_storage: stripped \"...\" from string: \"" + head(s) + "...\" → \"" +
                   head(cleaned) + "\"");
        return truthy(cleaned) ? cleaned : py::object(py::none());
    }
    if (is_array(obj)) {
        py::array a = py::reinterpret_borrow<py::array>(obj);
        // Only object arrays are searched; any other array is returned itself, not a copy.
        if (a.dtype().kind() != 'O') return a;
        py::list flat = a.attr("ravel")().attr("tolist")();
        bool found = false;
        for (py::handle item : flat)
            if (item.is(ellipsis())) {
                found = true;
                break;
            }
        if (!found) return a;
        print_line("[⚠️] _sanitize_for_storage: array contains Ellipsis objects, replacing with 0.0");
        py::list cleaned;
        // The filler is 0.0 and not None, so that numbers stay numbers: NumPy picks the dtype anew
        // from the list, and an object array of 1.0 and Ellipsis comes back as float64. The
        // reshape restores the layout that ravel flattened.
        for (py::handle item : flat) cleaned.append(item.is(ellipsis()) ? py::object(py::float_(0.0)) : py::reinterpret_borrow<py::object>(item));
        return numpy().attr("array")(cleaned).attr("reshape")(a.attr("shape"));
    }
    py::object me = py::reinterpret_borrow<py::object>(self);
    if (PyDict_Check(obj.ptr())) {
        py::dict result;
        for (py::handle key : obj) {
            py::object value = obj[key];
            if (key.is(ellipsis()) || is_dot_placeholder(key)) {
                print_line("[⚠️] _sanitize_for_storage: dropping key that is Ellipsis/\"...\"");
                continue;
            }
            py::object cleaned = me.attr("_sanitize_for_storage")(value, depth + 1, max_depth);
            // Tells a value that became None from one that was None: {"a": None, "b": "..."} keeps
            // a and loses b.
            if (cleaned.is_none() && !value.is_none()) continue;
            result[key] = cleaned;
        }
        return result;
    }
    if (is_seq(obj)) {
        py::list cleaned_items, kept;
        // Two passes: first the items are cleaned, then the placeholders are left out by looking
        // at the original item. An item that became None for another reason, such as the depth
        // limit, therefore keeps its place, while (1, "...", "a...") becomes (1, "a").
        for (py::handle item : obj) cleaned_items.append(me.attr("_sanitize_for_storage")(item, depth + 1, max_depth));
        py::ssize_t i = 0;
        for (py::handle item : obj) {
            if (!(item.is(ellipsis()) || is_dot_placeholder(item))) kept.append(cleaned_items[i]);
            ++i;
        }
        if (PyTuple_Check(obj.ptr())) return py::tuple(kept);
        return kept;
    }
    return py::reinterpret_borrow<py::object>(obj);
}

// Brings the memory into a form the verdicts can judge, or returns None to have it refused:
// is_memory_corrupted reports a None from here as corrupted.
py::object validate_properties(py::handle self, py::handle memory) {
    // Python's own numbers stop here, so the scalar branch of is_memory_corrupted sees NumPy
    // scalars such as np.float32.
    if (is_plain_number(memory)) {
        print_line("[!] Memory is single scalar! returning 0.0 similarity");
        return py::none();
    }
    py::object m = py::reinterpret_borrow<py::object>(memory);
    if (is_text(m)) m = text_to_array(m);
    if (char_array(m)) {
        // Texts of numbers are read as the numbers; other texts stay as they are, and the
        // verdicts call them what they are.
        if (py::object floats = char_array_to_floats(m)) m = floats;
    }
    // With model3 present, a list must have one item per class: 3 items for 4 classes give None.
    // Without it, the length is left to _validate_list_memory.
    if (PyList_Check(m.ptr()) && !py::getattr(self, "model3", py::none()).is_none()) {
        if (py::len(m) != std::size_t(class_count(self))) {
            print_line("[!] Memory length is not tied with current number of classes! skipping Memory.");
            return py::none();
        }
    }
    return m;
}

py::tuple validate_tuple_memory(py::handle self, py::handle memory, py::handle num_classes) {
    check_exact_builtin(memory, "tuple", "memory");
    const py::ssize_t n = py::len(memory);
    if (n < 2) return verdict(true, "Single-element tuple — likely wrapping error", "Unwrap or clear entry");
    // Looks at the first four elements at most; the rest of a longer tuple is not read. The first
    // element refused decides the verdict.
    for (py::ssize_t i = 0; i < std::min<py::ssize_t>(n, 4); ++i) {
        py::object x = py::reinterpret_borrow<py::tuple>(memory)[i];
        const std::string pos = std::to_string(i);
        if (x.is_none()) return verdict(true, "Tuple contains None at position " + pos, kClearEntry);
        if (is_text(x)) {
            const std::string s = pystr(x);
            const py::ssize_t chars = py::len(x);
            if (chars == 0) return verdict(true, "Tuple contains empty string at position " + pos, kClearEntry);
            long bad = 0;
            for (py::handle ch : x) {
                const long cp = py::cast<long>(cim::builtin("ord")(ch));
                // Control characters below 32 are refused, except tab (9), line feed (10) and
                // carriage return (13); one is enough for a corrupted verdict.
                if (cp < 32 && cp != 10 && cp != 9 && cp != 13) ++bad;
            }
            if (bad)
                return verdict(true, "Tuple string at position " + pos + " contains " + std::to_string(bad) +
                                         " non-printable characters", kClearEntry);
            if (chars > 2000)
                return verdict(true, "Tuple string at position " + pos + " is suspiciously long (" +
                                         std::to_string(chars) + " chars)", kClearEntry);
            continue;
        }
        if (is_array(x)) {
            if (py::reinterpret_borrow<py::array>(x).size() == 0)
                return verdict(true, "Tuple contains empty array at position " + pos, kClearEntry);
            if (!numeric(x))
                return verdict(true, "Tuple array at position " + pos + " is not numeric (dtype " + dtype_of(x) + ")",
                               kClearEntry);
            if (!all_finite(x)) return verdict(true, "Tuple array at position " + pos + " contains NaN or Inf values", kClearEntry);
            continue;
        }
        if (is_plain_number(x) || is_np_number(x)) {
            const double v = as_double(x);
            if (!std::isfinite(v)) return verdict(true, "Tuple contains non-finite scalar at position " + pos, kClearEntry);
            continue;
        }
        // Nested sequences need only be non-empty; what they hold is not looked at.
        if (is_seq(x)) {
            if (py::len(x) == 0) return verdict(true, "Tuple contains empty sequence at position " + pos, kClearEntry);
            continue;
        }
        // Compared by name, so datetime need not be imported. Python's bool was already taken as a
        // number above; NumPy's boolean type calls itself "bool" or "bool_" depending on the
        // release, and either name passes.
        const std::string t = type_name(x);
        if (t != "bool" && t != "bool_" && t != "datetime")
            return verdict(true, "Tuple contains unexpected type " + t + " at position " + pos,
                           "Need to Clear this memory entry");
    }
    return verdict(false, "Valid tuple memory entry (len=" + std::to_string(n) + ")", nullptr);
}

// Tries the readings in turn, and the first that fits decides: class probabilities, memory
// entries, then arrays. A list that fits none of them is corrupted, and its length only selects
// the reason text.
py::tuple validate_list_memory(py::handle self, py::handle memory, py::handle num_classes) {
    check_exact_builtin(memory, "list", "memory");
    const long long K = py::cast<long long>(num_classes);
    py::list list = py::reinterpret_borrow<py::list>(memory);
    const py::ssize_t n = py::len(list);
    if (n == 0) return verdict(true, "Empty list", "Initialize new memory dict");
    const py::ssize_t s = std::min<py::ssize_t>(n, 5);
    bool prob = n == K;
    for (py::ssize_t i = 0; prob && i < s; ++i) {
        py::object x = list[i];
        if (!(is_plain_number(x) || is_np_number(x))) {
            prob = false;
            break;
        }
        const double v = as_double(x);
        // Written as a negated range test so that NaN, which fails both comparisons, is refused as
        // well. The sum is not tested, and only the first five values are read.
        if (!(v >= 0.0 && v <= 1.0)) prob = false;
    }
    if (prob) return verdict(false, "Valid probability list", nullptr);
    bool entries = true;
    for (py::ssize_t i = 0; i < s; ++i) {
        py::object x = list[i];
        if (!(is_seq(x) && py::len(x) >= 2)) {
            entries = false;
            break;
        }
    }
    py::object me = py::reinterpret_borrow<py::object>(self);
    if (entries) {
        for (py::ssize_t i = 0; i < s; ++i) {
            py::object x = list[i];
            // _validate_tuple_memory takes tuples, so an entry kept as a list is converted first.
            py::tuple t = me.attr("_validate_tuple_memory")(PyList_Check(x.ptr()) ? py::tuple(x) : x, num_classes);
            if (truthy(t[0])) return verdict(true, "List contains corrupted entry: " + pystr(t[1]), t[2]);
        }
        return verdict(false, "Valid memory entries list", nullptr);
    }
    bool any_array = false;
    for (py::ssize_t i = 0; i < s; ++i) any_array |= is_array(list[i]);
    // The first five items decide whether this is a list of arrays, but then the whole list is
    // checked, with items that are no arrays skipped.
    if (any_array) {
        for (py::handle x : list) {
            if (!is_array(x)) continue;
            const py::ssize_t nd = ndim(x);
            // Either axis may carry the classes: for K = 4, (4,), (4, 7) and (9, 4) fit and (3,)
            // does not. Testing nd first keeps dim inside the array's axes.
            const bool ok = (nd >= 1 && dim(x, 0) == K) || (nd > 1 && dim(x, 1) == K);
            if (!ok) return verdict(true, "List contains arrays with mismatched shapes", "Clear and retrain");
        }
        return verdict(false, "Valid list of probability arrays", nullptr);
    }
    if (n != K)
        return verdict(true, "Hybrid feature list (length " + std::to_string(n) + ", expected " + std::to_string(K) +
                                 ") stored as memory", "Clear memory and retrain");
    return verdict(true, "Suspicious list contents — type: " + type_name(list[0]), "Inspect memory contents");
}

py::tuple validate_dict_memory(py::handle self, py::handle memory, py::handle num_classes) {
    check_exact_builtin(memory, "dict", "memory");
    const long long K = py::cast<long long>(num_classes);
    py::dict d = py::reinterpret_borrow<py::dict>(memory);
    if (py::len(d) == 0) return verdict(false, "Empty dict (no memory yet)", nullptr);
    py::object me = py::reinterpret_borrow<py::object>(self);
    // Goes through the entries until one is refused. Values that are neither arrays nor tuples
    // pass on their key alone.
    for (auto kv : d) {
        py::handle key = kv.first, value = kv.second;
        if (is_plain_number(key))
            return verdict(true, "Dict has numeric key: " + pystr(key), "Likely deserialization error, clear memory");
        const py::ssize_t klen = py::len(py::str(key));
        if (klen > 100)
            return verdict(true, "Dict has very long key (" + std::to_string(klen) + " chars)",
                           "Possible corruption, clear memory");
        const std::string k = pystr(key);
        if (is_array(value)) {
            const py::ssize_t nd = ndim(value);
            // With K = 4, (4, 7) and (7, 4) pass and (7,) fails. The shape is judged before the
            // size, so an array of shape (0,) is reported as a mismatch, and the empty verdict
            // below is reached by shapes such as (4, 0), or when K is 0.
            if (K > 0 && nd >= 1 && dim(value, 0) != K && (nd < 2 || dim(value, 1) != K))
                return verdict(true, "Array shape " + shape_of(value) + " doesn't match " + std::to_string(K) +
                                         " classes in key '" + k + "'", "Hybrid feature stored incorrectly, clear entry");
            if (py::reinterpret_borrow<py::array>(value).size() == 0)
                return verdict(true, "Empty array in key '" + k + "'", "Corrupted array, clear entry");
            if (!numeric(value))
                return verdict(true, "Array in key '" + k + "' is not numeric (dtype " + dtype_of(value) + ")",
                               "Corrupted values, clear entry");
            if (!all_finite(value))
                return verdict(true, "NaN/Inf values in array at key '" + k + "'", "Corrupted values, clear entry");
        } else if (PyTuple_Check(value.ptr())) {
            py::tuple t = me.attr("_validate_tuple_memory")(value, num_classes);
            if (truthy(t[0])) return verdict(true, "Corrupted tuple value at key '" + k + "': " + pystr(t[1]), t[2]);
        }
    }
    return verdict(false, "Valid dict structure", nullptr);
}

// Normalises the memory first, then picks the validator by type. The validators are called as
// Python methods and get the resolved class count as k, even when the caller left num_classes at
// None.
py::tuple is_memory_corrupted(py::handle self, py::handle memory, py::handle num_classes) {
    const long long K = num_classes.is_none() ? class_count(self) : py::cast<long long>(num_classes);
    py::object me = py::reinterpret_borrow<py::object>(self);
    py::object m = me.attr("_validate_properties")(memory);
    py::int_ k(K);
    if (m.is_none()) return verdict(true, "Memory is None", "Initialize new memory dict");
    if (is_array(m)) {
        const py::ssize_t nd = ndim(m);
        // Texts that could not be read as numbers arrive here still as text arrays and are refused
        // before as_double below is asked for a value.
        if (!numeric(m))
            return verdict(true, "Array is not numeric (dtype " + dtype_of(m) + ")", "Clear and reinitialize");
        if (nd == 0) {
            // A zero-dimensional array is judged as the scalar it holds.
            m = m.attr("item")();
            const double v = as_double(m);
            // NaN fails both comparisons and so ends in the out-of-range verdict.
            if (v >= 0.0 && v <= 1.0) return verdict(false, "Valid scalar probability", nullptr);
            return verdict(true, "Scalar value " + pystr(m) + " out of [0,1] range", "Clear and reinitialize");
        }
        if (nd == 1 && dim(m, 0) == K) return verdict(false, "Valid probability array", nullptr);
        if (nd == 2 && dim(m, 1) == K) return verdict(false, "Valid probability matrix", nullptr);
        // The shapes matched above come first: for K = 4, (0, 4) has already passed as a matrix
        // and (0,) is reported as empty. dim(m, 0) exists, since nd is at least 1 here.
        if (dim(m, 0) == 0) return verdict(true, "Empty array", "Clear and reinitialize");
        return verdict(true, "Unexpected array shape: " + shape_of(m) + " for " + std::to_string(K) + " classes",
                       "Clear memory and retrain model");
    }
    if (PyTuple_Check(m.ptr())) return me.attr("_validate_tuple_memory")(m, k);
    if (PyList_Check(m.ptr())) return me.attr("_validate_list_memory")(m, k);
    if (PyDict_Check(m.ptr())) return me.attr("_validate_dict_memory")(m, k);
    if (is_plain_number(m) || is_np_number(m)) {
        const double v = as_double(m);
        if (v >= 0.0 && v <= 1.0) return verdict(false, "Valid scalar probability", nullptr);
        return verdict(true, "Scalar value " + pystr(m) + " out of [0,1] range", "Clear and reinitialize");
    }
    return verdict(true, "Unexpected memory type: " + type_name(m), "Clear and reinitialize memory");
}

namespace {

// The functions above call each other by these attribute names, so renaming one here breaks the
// calls made through self, such as those in is_memory_corrupted. The defaults of _depth and
// _max_depth are set here, as the C++ signature has none.
void bind_memory_checks(py::module_ &m) {
    py::object cls = pipeline::pipeline_class(m);
    using pipeline::def_method;
    def_method(cls, "_sanitize_for_storage", &sanitize_for_storage, py::arg("obj"), py::arg("_depth") = 0,
               py::arg("_max_depth") = 10, cim::doc("_sanitize_for_storage(self, obj, _depth=0, _max_depth=10)"));
    def_method(cls, "is_memory_corrupted", &is_memory_corrupted, py::arg("memory"), py::arg("num_classes") = py::none(),
               cim::doc("is_memory_corrupted(self, memory, num_classes=None)"));
    def_method(cls, "_validate_properties", &validate_properties, py::arg("memory"),
               cim::doc("_validate_properties(self, memory)"));
    def_method(cls, "_validate_tuple_memory", &validate_tuple_memory, py::arg("memory"), py::arg("num_classes"),
               cim::doc("_validate_tuple_memory(self, memory, num_classes)"));
    def_method(cls, "_validate_list_memory", &validate_list_memory, py::arg("memory"), py::arg("num_classes"),
               cim::doc("_validate_list_memory(self, memory, num_classes)"));
    def_method(cls, "_validate_dict_memory", &validate_dict_memory, py::arg("memory"), py::arg("num_classes"),
               cim::doc("_validate_dict_memory(self, memory, num_classes)"));
}

CIM_REGISTER(1840, bind_memory_checks);

}  // namespace
}  // namespace cim::memory
