// Typed JSON for stored pipeline state: plain JSON for None, booleans, numbers, texts and
// lists, one tagged object for each kind JSON cannot tell apart (tuples, dictionaries with
// any keys, NumPy arrays and scalars). Reading back never runs stored code: every tag,
// dtype, shape and nesting depth is checked, and object arrays hold only decoded values.
#include <vector>

#include "storage/weights/weights_common.hpp"

namespace cim::storage {
namespace {

// Levels count from 0, so depth 64 itself still passes. typed_encode and typed_decode count them
// alike, so a value that could be written is not refused for depth on reading.
constexpr int kMaxDepth = 64;
// Elements one stored array may declare: bounds the allocation before the data is read.
constexpr std::int64_t kMaxElements = std::int64_t(1) << 31;

// Bytes the arrays of one decode may still allocate (dtype width included: a text dtype
// declares its width apart from its data). Set by DecodeBudget for one record.
thread_local std::int64_t t_budget = kDefaultDecodeBytes;
// True while a DecodeBudget is alive. It stops typed_decode from refilling the budget at each
// top-level call, so the calls of one scope draw on one allowance.
thread_local bool t_budget_set = false;


[[noreturn]] void bad(const std::string &why) { throw py::value_error("stored state: " + why); }

// Compares before it subtracts, so t_budget cannot fall below zero. A negative amount is refused
// outright; decode_array passes -1 for a size it must not multiply out.
void spend(std::int64_t bytes) {
    if (bytes < 0 || bytes > t_budget)
        bad("its arrays would take more than the " + std::to_string(t_budget) + " bytes left for this record");
    t_budget -= bytes;
}

void depth_check(int depth) {
    if (depth > kMaxDepth) bad("nested more than " + std::to_string(kMaxDepth) + " levels deep");
}

bool array_kind_ok(char k) { return k == 'b' || k == 'i' || k == 'u' || k == 'f' || k == 'U'; }

// The shape is stored beside the data because nested lists lose it: a (0, 3) array becomes [] in
// tolist(). A float32 scalar 1.5 gives __a 1.5, its dtype text, an empty shape and scalar true.
py::object encode_array(py::handle v, bool scalar, int depth) {
    py::array a = py::reinterpret_borrow<py::array>(numpy().attr("asarray")(v));
    const char k = a.dtype().kind();
    py::list shape;
    for (py::ssize_t i = 0; i < a.ndim(); ++i) shape.append(a.shape(i));
    py::dict out;
    if (k == 'O') {
        py::list items;
        // ravel() flattens in row order, which the reshape in decode_array undoes. Items are
        // encoded one by one because each may itself be a tuple, a dictionary or an array.
        for (py::handle e : a.attr("ravel")().attr("tolist")()) items.append(typed_encode(e, depth + 1));
        out["__o"] = items;
    } else if (array_kind_ok(k)) {
        out["__a"] = a.attr("tolist")();
        out["dtype"] = a.dtype().attr("str");
    } else {
        throw py::type_error("an array of dtype " + pystr(a.dtype()) + " cannot be stored");
    }
    out["shape"] = shape;
    // A zero-dimensional array has the same empty shape, so only this mark tells the two apart.
    if (scalar) out["scalar"] = true;
    return out;
}

std::vector<py::ssize_t> decode_shape(py::handle v) {
    if (!PyList_Check(v.ptr())) bad("an array shape is not a list");
    std::vector<py::ssize_t> shape;
    std::int64_t total = 1;
    for (py::handle n : v) {
        // Python's bool is a subclass of int, so true would otherwise pass as a dimension of 1.
        if (!PyLong_Check(n.ptr()) || PyBool_Check(n.ptr())) bad("an array dimension is not an integer");
        const std::int64_t d = as_index(n);
        if (d < 0 || d > kMaxElements) bad("an array dimension is out of range: " + std::to_string(d));
        // Zero counts as 1 so that it cannot hide the other dimensions: [0, 2^31, 2^31] is
        // refused. Both factors are at most 2^31 here, so the product fits in 64 bits before it is
        // compared.
        total *= std::max<std::int64_t>(d, 1);
        if (total > kMaxElements) bad("an array is larger than any stored state");
        shape.push_back(static_cast<py::ssize_t>(d));
    }
    if (shape.size() > 32) bad("an array has more than 32 dimensions");
    return shape;
}

py::object decode_array(const py::dict &d, int depth) {
    std::vector<py::ssize_t> shape = decode_shape(d["shape"]);
    py::tuple shp(shape.size());
    // An empty shape leaves 1, the single element of a scalar; a zero dimension gives 0.
    // decode_shape has already bounded the product.
    std::int64_t count = 1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        shp[i] = py::int_(shape[i]);
        count *= shape[i];
    }
    py::object out;
    if (d.contains("__o")) {
        if (!PyList_Check(d["__o"].ptr())) bad("object array items are not a list");
        py::list items = d["__o"];
        if (static_cast<std::int64_t>(items.size()) != count) bad("object array items do not fill its shape");
        spend(count * static_cast<std::int64_t>(sizeof(PyObject *)));
        // Filled slot by slot in a flat array, because numpy.array would turn items that are lists
        // into further dimensions.
        py::object arr = numpy().attr("empty")(py::int_(count), py::arg("dtype") = cim::builtin("object"));
        for (std::size_t i = 0; i < items.size(); ++i) arr.attr("__setitem__")(py::int_(i), typed_decode(items[i], depth + 1));
        out = arr.attr("reshape")(shp);
    } else {
        py::object dt = d.attr("get")("dtype");
        if (!PyUnicode_Check(dt.ptr())) bad("an array dtype is not text");
        py::object dtype = numpy().attr("dtype")(dt);
        const char k = py::reinterpret_borrow<py::dtype>(dtype).kind();
        if (!array_kind_ok(k)) bad("an array dtype " + pystr(dt) + " is not a plain number or text type");
        const std::int64_t itemsize = as_index(dtype.attr("itemsize"));
        // Dividing avoids an overflowing product. With 100 bytes left and 6 elements the limit is
        // 16 bytes each: 16 takes 96 and passes, 17 is refused.
        if (itemsize < 0 || (count > 0 && itemsize > t_budget / count)) spend(-1);
        spend(count * std::max<std::int64_t>(itemsize, 1));
        // Empty data cannot show their shape, so the array is made from the declared one and the
        // stored data are not read.
        if (count == 0) {
            out = numpy().attr("zeros")(shp, py::arg("dtype") = dtype);
        } else {
            py::object data = d["__a"];
            try {
                out = numpy().attr("array")(data, py::arg("dtype") = dtype);
            } catch (py::error_already_set &e) {
                // Only conversion failures become a stored-state error; others, such as running
                // out of memory, pass through unchanged.
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError))
                    throw;
                bad("array data do not convert to " + pystr(dt) + ": " + error_text(e));
            }
            // NumPy takes the shape from the nesting, so six flat numbers declared as [2, 3]
            // arrive as (6,) and are refused, not reshaped.
            if (!py::tuple(out.attr("shape")).equal(shp)) bad("array data do not have the shape they declare");
        }
    }
    py::object scalar = d.attr("get")("scalar", false);
    if (truthy(scalar)) {
        if (!shape.empty()) bad("a stored scalar has a shape");
        // Indexing a zero-dimensional array with an empty tuple takes out its one element, as a
        // scalar of the stored dtype.
        return out.attr("__getitem__")(py::tuple());
    }
    return out;
}

}  // namespace

// Scopes may nest: the destructor puts back the outer scope's remaining bytes, so what the inner
// one spent is not charged to the outer.
DecodeBudget::DecodeBudget(std::int64_t bytes) : saved_(t_budget), was_set_(t_budget_set) {
    t_budget = bytes;
    t_budget_set = true;
}
DecodeBudget::~DecodeBudget() {
    t_budget = saved_;
    t_budget_set = was_set_;
}

py::object typed_encode(py::handle v, int depth) {
    depth_check(depth);
    PyObject *p = v.ptr();
    if (v.is_none() || PyBool_Check(p) || PyUnicode_CheckExact(p)) return py::reinterpret_borrow<py::object>(v);
    if (PyLong_CheckExact(p)) return py::reinterpret_borrow<py::object>(v);
    if (PyFloat_CheckExact(p)) return py::reinterpret_borrow<py::object>(v);
    if (is_ndarray(v)) return encode_array(v, false, depth);
    // Must come before the subclass tests below: NumPy's float64 is also a Python float and its
    // str_ a Python text, and there they would lose their dtype.
    if (py::isinstance(v, numpy().attr("generic"))) return encode_array(v, true, depth);
    // Subclasses of text and int are stored as the plain values they hold.
    if (PyUnicode_Check(p) || PyLong_Check(p)) {
        PyObject *plain = PyUnicode_Check(p) ? PyObject_Str(p) : PyNumber_Long(p);
        if (!plain) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(plain);
    }
    if (PyFloat_Check(p)) return py::float_(as_double(v));
    if (PyList_Check(p)) {
        py::list out;
        for (py::handle e : v) out.append(typed_encode(e, depth + 1));
        return out;
    }
    if (PyTuple_Check(p)) {
        py::list items;
        for (py::handle e : v) items.append(typed_encode(e, depth + 1));
        py::dict out;
        out["__t"] = items;
        return out;
    }
    // Dictionaries are tagged even when their keys are all text, so a key named __t cannot be
    // mistaken for a tag. {1: "a"} becomes {"__d": [[1, "a"]]}; the pairs are tuples until JSON
    // turns them into the lists typed_decode requires.
    if (PyDict_Check(p)) {
        py::list pairs;
        for (auto item : py::reinterpret_borrow<py::dict>(v))
            pairs.append(py::make_tuple(typed_encode(item.first, depth + 1), typed_encode(item.second, depth + 1)));
        py::dict out;
        out["__d"] = pairs;
        return out;
    }
    throw py::type_error("a value of type " + pystr(py::type::handle_of(v).attr("__name__")) + " cannot be stored");
}

py::object typed_decode(py::handle v, int depth) {
    depth_check(depth);
    // Without a DecodeBudget each top-level call starts with the default allowance; nested calls
    // have depth above 0 and keep spending the same one.
    if (depth == 0 && !t_budget_set) t_budget = kDefaultDecodeBytes;
    PyObject *p = v.ptr();
    if (v.is_none() || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyUnicode_CheckExact(p))
        return py::reinterpret_borrow<py::object>(v);
    if (PyList_Check(p)) {
        py::list out;
        for (py::handle e : v) out.append(typed_decode(e, depth + 1));
        return out;
    }
    if (!PyDict_Check(p)) bad("a value of type " + pystr(py::type::handle_of(v).attr("__name__")) + " is not JSON");
    py::dict d = py::reinterpret_borrow<py::dict>(v);
    if (d.contains("__t")) {
        if (d.size() != 1 || !PyList_Check(d["__t"].ptr())) bad("a malformed tuple");
        py::list items;
        for (py::handle e : d["__t"]) items.append(typed_decode(e, depth + 1));
        return py::tuple(items);
    }
    if (d.contains("__d")) {
        if (d.size() != 1 || !PyList_Check(d["__d"].ptr())) bad("a malformed dictionary");
        py::dict out;
        for (py::handle pair : d["__d"]) {
            if (!PyList_Check(pair.ptr()) || py::len(pair) != 2) bad("a dictionary entry is not a key and a value");
            py::list kv = py::reinterpret_borrow<py::list>(pair);
            py::object key = typed_decode(kv[0], depth + 1);
            // Lists, dictionaries and arrays can be decoded but not hashed. Testing first, and
            // clearing Python's own error, lets the failure be reported as bad stored state.
            if (PyObject_Hash(key.ptr()) == -1) {
                PyErr_Clear();
                bad("a dictionary key cannot be a key: " + short_repr(key));
            }
            out[key] = typed_decode(kv[1], depth + 1);
        }
        return out;
    }
    // An object with both __a and __o is read as an object array, since decode_array looks for __o
    // first.
    if ((d.contains("__a") || d.contains("__o")) && d.contains("shape")) return decode_array(d, depth);
    bad("an object without a known tag");
}

}  // namespace cim::storage
