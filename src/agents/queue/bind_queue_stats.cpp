// `_QueueStats`: the live counter mapping of both message queues. Values are read and
// written under the table's lock; a nested map is handed out as a copy.
#include <cmath>
#include <string>

#include "agents/queue/queue_stats.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"

namespace cim::mq {
namespace {

using Kind = StatsTable::Kind;

// Raises KeyError for a key that is not a str as well as for an unknown name. Readers pass
// must_be_present so that a map nobody has written yet counts as missing; set_value passes false,
// because writing is what makes it appear.
int key_index(StatsTable &t, py::handle key, bool must_be_present) {
    if (!PyUnicode_Check(key.ptr())) throw py::key_error(pyrepr(key));
    int idx = t.index(key.cast<std::string>());
    if (idx < 0) throw py::key_error(pyrepr(key));
    if (must_be_present) {
        ModelLock hold(&t.mu);
        if (!t.at(idx).present) throw py::key_error(pyrepr(key));
    }
    return idx;
}

// Copies the entry under the lock and builds the Python object from the copy afterwards, so the
// hold stays short and no Python object is made under it.
py::object value_of(StatsTable &t, int idx) {
    StatsTable::Entry e;
    {
        ModelLock hold(&t.mu);
        e = t.at(idx);
    }
    switch (e.kind) {
    case Kind::Int: return py::int_(e.i);
    case Kind::Float: return py::float_(e.f);
    case Kind::IntMap: break;
    }
    // Only a map gets here. The dict is new each time, so changing it leaves the table alone;
    // assign a whole dict to change the counts.
    py::dict m;
    for (const auto &[k, v] : e.m) m[py::int_(k)] = py::int_(v);
    return m;
}

// Each branch checks and converts the value before taking the lock, so a value that fails raises
// with the old one still in place.
void set_value(StatsTable &t, py::handle key, py::handle value) {
    int idx = key_index(t, key, false);
    Kind kind = t.at(idx).kind;
    if (kind == Kind::Int) {
        // bool is a subclass of int in Python, so PyLong_Check alone would let True through as 1.
        if (PyBool_Check(value.ptr()) || !PyLong_Check(value.ptr()))
            raise_arg_type(t.at(idx).key.c_str(), "int", value);
        long long v = value.cast<long long>();
        ModelLock hold(&t.mu);
        t.at(idx).i = v;
    } else if (kind == Kind::Float) {
        double v = as_double(value);
        ModelLock hold(&t.mu);
        t.at(idx).f = v;
    } else {
        if (!PyDict_Check(value.ptr())) raise_arg_type(t.at(idx).key.c_str(), "dict", value);
        // Built aside, so a bad item halfway leaves the stored map untouched. Assigning replaces
        // rather than merges: writing {0: 2} over {0: 1, 1: 5} drops the count for 1.
        std::map<long long, long long> m;
        for (auto item : py::reinterpret_borrow<py::dict>(value))
            m[as_index(item.first)] = as_index(item.second);
        ModelLock hold(&t.mu);
        t.at(idx).m = std::move(m);
        // Set in the same hold as the map, so a reader under the lock cannot find the key before
        // its contents. An empty dict makes the key appear too.
        t.at(idx).present = true;
    }
}

// The result is a separate list in table order, so a loop over the view is not disturbed when a
// map entry appears meanwhile.
py::list present_keys(StatsTable &t) {
    py::list keys;
    std::vector<std::string> names;
    {
        ModelLock hold(&t.mu);
        for (const auto &e : t.entries())
            if (e.present) names.push_back(e.key);
    }
    for (const auto &n : names) keys.append(py::str(n));
    return keys;
}

void bind(py::module_ &m) {
    py::class_<StatsView>(m, "_QueueStats",
                          "Live counters of a message queue; reads and writes hold the queue's stats lock.")
        .def("__getitem__", [](StatsView &v, py::handle key) { return value_of(*v.table, key_index(*v.table, key, true)); },
             doc("__getitem__(self, key)"), py::call_guard<cim::NativeRoad>())
        .def("__setitem__", [](StatsView &v, py::handle key, py::handle value) { set_value(*v.table, key, value); },
             doc("__setitem__(self, key, value)"), py::call_guard<cim::NativeRoad>())
        .def("__contains__",
             [](StatsView &v, py::handle key) {
                 if (!PyUnicode_Check(key.ptr())) return false;
                 int idx = v.table->index(key.cast<std::string>());
                 if (idx < 0) return false;
                 // A known name is not enough: a map entry answers False until its first write.
                 ModelLock hold(&v.table->mu);
                 return v.table->at(idx).present;
             },
             doc("__contains__(self, key)"), py::call_guard<cim::NativeRoad>())
        .def("__len__", [](StatsView &v) { return py::len(present_keys(*v.table)); }, doc("__len__(self)"),
             py::call_guard<cim::NativeRoad>())
        .def("__iter__", [](StatsView &v) { return py::iter(present_keys(*v.table)); }, doc("__iter__(self)"),
             py::call_guard<cim::NativeRoad>())
        .def("keys", [](StatsView &v) { return present_keys(*v.table); }, doc("keys(self)"),
             py::call_guard<cim::NativeRoad>())
        .def("values", [](StatsView &v) { return v.table->snapshot().attr("values")(); }, doc("values(self)"),
             py::call_guard<cim::NativeRoad>())
        .def("items", [](StatsView &v) { return v.table->snapshot().attr("items")(); }, doc("items(self)"),
             py::call_guard<cim::NativeRoad>())
        .def("get",
             [](StatsView &v, py::handle key, py::object dflt) -> py::object {
                 if (!PyUnicode_Check(key.ptr())) return dflt;
                 int idx = v.table->index(key.cast<std::string>());
                 if (idx < 0) return dflt;
                 {
                     ModelLock hold(&v.table->mu);
                     if (!v.table->at(idx).present) return dflt;
                 }
                 return value_of(*v.table, idx);
             },
             py::arg("key"), py::arg("default") = py::none(), doc("get(self, key, default=None)"),
             py::call_guard<cim::NativeRoad>())
        .def("copy", [](StatsView &v) { return v.table->snapshot(); }, doc("copy(self)", "A dict of the counters taken at one moment."),
             py::call_guard<cim::NativeRoad>())
        .def("__eq__", [](StatsView &v, py::object other) { return v.table->snapshot().equal(other); }, doc("__eq__(self, other)"),
             py::call_guard<cim::NativeRoad>())
        .def("__repr__", [](StatsView &v) { return pyrepr(v.table->snapshot()); }, doc("__repr__(self)"),
             py::call_guard<cim::NativeRoad>());
    // Registering makes isinstance(view, Mapping) true but adds no methods, so the mapping methods
    // have to be bound by hand above.
    py::module_::import("collections.abc").attr("Mapping").attr("register")(m.attr("_QueueStats"));
}

CIM_REGISTER(1300, bind);

}  // namespace

// The cast needs bind to have registered the class first. The view shares ownership of the table,
// so it stays usable after its queue is gone.
py::object stats_view(const std::shared_ptr<StatsTable> &table) { return py::cast(StatsView{table}); }

}  // namespace cim::mq
