// HNSW: the graph index as a Python object. The graph and the float32 rows live in the
// native index; the attributes read and replace them as Python lists, arrays and sets.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/checks.hpp"
#include "core/registry.hpp"
#include "core/road.hpp"
#include "core/signature.hpp"
#include "models/memory/hnsw_object.hpp"

namespace cim {
namespace {

using Cls = py::class_<HNSWObject>;
// Filled by the last statement of bind_hnsw. While it is still empty, exact_hnsw answers nullptr
// for whatever object it is given.
py::object g_hnsw_class;

// The comparison is Python equality with the exact lower-case names, so "Euclidean" or a
// non-string value gives Unknown. No error is raised here: a metric can be stored under any name,
// and require_metric is called by the operations that are about to compute distances.
hnsw::Metric parse_metric(py::handle m) {
    if (py::str("euclidean").equal(m)) return hnsw::Metric::Euclidean;
    if (py::str("cosine").equal(m)) return hnsw::Metric::Cosine;
    return hnsw::Metric::Unknown;
}

// Parsing and making the text can run Python code, so both are done before the lock is taken. The
// three fields are then replaced under one exclusive lock and must stay in step: the Python object
// is what the attribute and the export return, the parsed value drives the distances, and the text
// is kept beside it.
void set_metric(HNSWObject &o, py::object m) {
    hnsw::Metric parsed = parse_metric(m);
    std::string text = pystr(m);
    UniqueGuard g(o.idx.mu);
    o.metric = std::move(m);
    o.idx.metric = parsed;
    o.idx.metric_text = std::move(text);
}

HNSWObject &native(py::handle self) { return self.cast<HNSWObject &>(); }

// Raise IndexError for an id that names no node.
void check_node(const hnsw::Index &idx, int64_t id) {
    if (id < 0 || static_cast<size_t>(id) >= idx.size()) throw py::index_error("list index out of range");
}
// The node is checked first because its id then indexes links. The layer is bounded by what that
// node itself has: a node with links on 3 layers accepts 0, 1 and 2, whatever the top layer of the
// index is.
void check_layer(const hnsw::Index &idx, int64_t id, int64_t layer) {
    check_node(idx, id);
    if (layer < 0 || static_cast<size_t>(layer) >= idx.links[static_cast<size_t>(id)].size())
        throw py::index_error("list index out of range");
}

py::float_ f64(double v) { return py::float_(v); }

// A NumPy array of numbers as it is (its element type decides the distance road), anything
// else read through the checked float64 conversion.
py::array numeric_array(py::handle v, const char *name) {
    // Boolean, signed, unsigned and floating arrays keep their element type, so two float32
    // arguments can still be recognised as such in distance_py. Arrays of another kind, such as
    // complex or object, take the checked conversion together with lists and scalars.
    if (py::isinstance<py::array>(v)) {
        char kind = py::reinterpret_borrow<py::array>(v).dtype().kind();
        if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') return py::reinterpret_borrow<py::array>(v);
    }
    return array_arg(v, name);
}

// ---------------------------------------------------------------- methods

void init(py::detail::value_and_holder &v_h, py::object dim, py::object M, py::object ef_construction,
          py::object metric, py::object seed) {
    // The native object is filled and each argument checked before it is handed to the Python
    // instance. If a check throws, the unique_ptr frees it and the instance stays unconstructed.
    auto obj = std::make_unique<HNSWObject>();
    // M below 2 makes the level factor 1 / ln(M) infinite or negative.
    int64_t m = size_arg(M, "M", 2);
    obj->idx.M = m;
    // Layer 0 may keep twice as many links as the layers above it. With the default M of 16 this
    // gives M0 = 32 and, two lines below, mL = 1 / ln(16), about 0.361.
    obj->idx.M0 = checked_mul(2, m, "M0");
    obj->idx.ef_construction = size_arg(ef_construction, "ef_construction");
    obj->idx.mL = 1.0 / std::log(static_cast<double>(m));
    obj->idx.metric = parse_metric(metric);
    obj->idx.metric_text = pystr(metric);
    obj->metric = metric;
    py::int_ dim_i(size_arg(dim, "dim", 0));
    // A seed of None lets Python's random module seed the generator itself, so only an explicit
    // seed gives repeatable levels.
    py::object rng = py::module_::import("random").attr("Random")(seed);
    // From here the instance owns the native object. The attributes below must be set after this
    // call, since they go through the finished Python instance into its dictionary rather than
    // into the native index.
    py::detail::initimpl::construct<Cls>(v_h, obj.release(), false);
    py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
    self.attr("dim") = dim_i;
    self.attr("seed") = seed;
    self.attr("_rng") = rng;
}

// Two float32 arrays are measured with the index's own float32 kernels; other input is computed in
// double precision. The metric is copied under a shared lock that ends before the arguments are
// converted, because the conversion can run Python code.
py::float_ distance_py(HNSWObject &o, py::object a, py::object b) {
    hnsw::Metric metric;
    {
        SharedGuard g(o.idx.mu);
        metric = o.idx.metric;
        if (metric == hnsw::Metric::Unknown) o.idx.require_metric();
    }
    auto np = numpy();
    py::array xa = numeric_array(a, "a"), xb = numeric_array(b, "b");
    // The test is for the identical dtype object, so a float32 array in foreign byte order, or a
    // float32 paired with a float64, falls through to the double computation.
    bool f32 = xa.dtype().is(py::dtype::of<float>()) && xb.dtype().is(py::dtype::of<float>());
    if (f32) {
        auto ra = as_f32_row(xa), rb = as_f32_row(xb);
        if (ra.size() != rb.size()) throw py::value_error(shape_mismatch(ra.size(), rb.size()));
        size_t n = static_cast<size_t>(ra.size());
        if (metric == hnsw::Metric::Euclidean) return f64(std::sqrt(hnsw::l2_squared(ra.data(), rb.data(), n)));
        // The small term keeps the division defined when a vector is all zeros: the dot product is
        // then 0 and the cosine distance comes out as 1.
        double denom = static_cast<double>(hnsw::Index::vector_norm(ra.data(), n)) *
                           static_cast<double>(hnsw::Index::vector_norm(rb.data(), n)) +
                       1e-12;
        return f64(1.0 - static_cast<double>(hnsw::dot(ra.data(), rb.data(), n)) / denom);
    }
    // Both sides are flattened, so an array of shape (2, 3) can be compared with one of 6 values;
    // only the number of elements has to agree.
    darr da = darr::ensure(np.attr("ravel")(xa)), db = darr::ensure(np.attr("ravel")(xb));
    if (!da || !db) throw py::error_already_set();
    if (da.size() != db.size()) throw py::value_error(shape_mismatch(da.size(), db.size()));
    const double *pa = da.data(), *pb = db.data();
    // One pass gathers the sums for both metrics. For a = (3, 4) and b = (0, 0), s = 25, na = 25,
    // nb = 0 and d = 0, which gives a Euclidean distance of 5 and a cosine distance of 1 - 0 /
    // 1e-12 = 1.
    double s = 0, na = 0, nb = 0, d = 0;
    for (py::ssize_t i = 0; i < da.size(); ++i) {
        double t = pa[i] - pb[i];
        s += t * t;
        na += pa[i] * pa[i];
        nb += pb[i] * pb[i];
        d += pa[i] * pb[i];
    }
    if (metric == hnsw::Metric::Euclidean) return f64(std::sqrt(s));
    return f64(1.0 - d / (std::sqrt(na) * std::sqrt(nb) + 1e-12));
}

// The generator is looked up on the instance at each call, so one that a caller has put in its
// place is used. The draw happens before the lock is taken, and only mL is read under it.
py::int_ random_level_py(py::handle self) {
    py::object u_obj = method_of(attr_of(self, "_rng"), "random")();
    double u = as_double(u_obj);
    // The logarithm needs a positive draw. Written as a negated comparison, the test refuses NaN
    // as well as zero and negative numbers.
    if (!(u > 0.0)) throw py::value_error("math domain error");
    double mL;
    {
        HNSWObject &o = native(self);
        SharedGuard g(o.idx.mu);
        mL = o.idx.mL;
    }
    // Small draws give high levels. With mL = 0.361, u = 0.5 gives 0.25 and u = 0.01 gives 1.66
    // before the conversion to an integer, so most nodes stay on layer 0.
    return py::int_(float_to_int(-std::log(u) * mL));
}

// The order is (distance, id), the form select_heuristic_py takes as candidates, so a layer search
// can be fed straight into the selection. The public search returns (id, distance) instead.
py::list pairs_to_list(const std::vector<hnsw::Pair> &res) {
    py::list out(res.size());
    for (size_t i = 0; i < res.size(); ++i) out[i] = py::make_tuple(f64(res[i].d), py::int_(res[i].id));
    return out;
}

// All arguments are converted before the lock is taken, since iterating over entry_points can run
// Python code. The graph is then checked and searched under one shared lock, so a writer cannot
// change it between the two.
py::list search_layer_py(HNSWObject &o, py::object query, py::object entry_points, py::object ef, py::object layer) {
    auto q = as_f32_row(query, "query");
    std::vector<int32_t> eps;
    for (py::handle e : entry_points) eps.push_back(node_id_arg(e, "entry_points"));
    int64_t ef_v = int_arg(ef, "ef"), layer_v = int_arg(layer, "layer");
    SharedGuard g(o.idx.mu);
    hnsw::Index &idx = o.idx;
    idx.ensure_consistent();
    for (int32_t ep : eps) check_layer(idx, ep, layer_v);
    // Without entry points no distance is needed, so neither an unknown metric nor a query of
    // another length is an error in that case.
    if (!eps.empty()) {
        idx.require_metric();
        if (q.size() != idx.width()) throw py::value_error(shape_mismatch(q.size(), idx.width()));
    }
    std::vector<hnsw::Pair> res;
    {
        // The GIL can be released in this block while the shared lock stays held. Nothing inside
        // may touch a Python object; the list is built only after the block has ended.
        MaybeRelease r;
        float qn = hnsw::Index::vector_norm(q.data(), static_cast<size_t>(q.size()));
        res = idx.search_layer(q.data(), qn, eps, ef_v, layer_v);
    }
    return pairs_to_list(res);
}

// The query is accepted for the signature but not read: the distance of each candidate to it is
// taken from the pair itself.
py::list select_heuristic_py(HNSWObject &o, py::object /*query*/, py::object candidates, py::object m) {
    std::vector<hnsw::Pair> cands;
    for (py::handle c : candidates) {
        py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(c));
        if (t.size() != 2) throw py::value_error("a candidate is a pair (distance, node id)");
        // Complex numbers pass PyNumber_Check, so they are excluded separately; both cases then
        // get the same message about the expected pair.
        if (!PyNumber_Check(t[0].ptr()) || PyComplex_Check(t[0].ptr()))
            raise_arg_type("candidates", "(float, int) pairs", t[0]);
        cands.push_back({as_double(t[0]), node_id_arg(t[1], "candidates")});
    }
    int64_t m_v = int_arg(m, "m");
    SharedGuard g(o.idx.mu);
    for (const auto &c : cands) check_node(o.idx, c.id);
    // Choosing among several candidates compares them with each other, which needs a known metric.
    // With at most one candidate, or an m of 1 or less, the call goes through under an unknown
    // metric too.
    if (cands.size() > 1 && m_v > 1) o.idx.require_metric();
    std::vector<int32_t> sel = o.idx.select_heuristic(cands, m_v);
    py::list out(sel.size());
    for (size_t i = 0; i < sel.size(); ++i) out[i] = py::int_(sel[i]);
    return out;
}

// Layer 0 is held to M0 links and the layers above to M. With M = 16 and M0 = 32, a node with 32
// links on layer 0 is left alone and one with 33 is cut.
void prune_py(HNSWObject &o, py::object node, py::object layer) {
    int64_t n = int_arg(node, "node"), L = int_arg(layer, "layer");
    UniqueGuard g(o.idx.mu);
    check_layer(o.idx, n, L);
    int64_t m = L == 0 ? o.idx.M0 : o.idx.M;
    // A node within its limit returns here, before the consistency and metric checks, so such a
    // call succeeds even when the metric is unknown.
    if (static_cast<int64_t>(o.idx.links[static_cast<size_t>(n)][static_cast<size_t>(L)].size()) <= m) return;
    o.idx.ensure_consistent();
    o.idx.require_metric();
    MaybeRelease r;
    o.idx.prune(static_cast<int32_t>(n), L);
}

// Insertion runs in three stages: a check under the shared lock, the level draw with no lock held,
// and the change under the exclusive lock. The checks at the start come before the draw so that a
// refused row does not use up a random number.
py::int_ insert_py(py::object self, py::object vector) {
    HNSWObject &o = native(self);
    auto v = as_f32_row(vector, "vector");
    {
        // A row that cannot join the graph is refused before the level draw, so a failed
        // insertion leaves no node behind.
        SharedGuard g(o.idx.mu);
        if (o.idx.size() > 0) {
            o.idx.ensure_consistent();
            // With no entry point there is no node to measure against, so the metric is demanded
            // only when one is set.
            if (o.idx.entry_point != -1) o.idx.require_metric();
            if (v.size() != o.idx.width()) throw py::value_error(shape_mismatch(v.size(), o.idx.width()));
        }
    }
    // No lock may be held here: draw_level takes the index lock itself and calls a Python method,
    // which may be an override that uses the index.
    int64_t level = draw_level(self);
    UniqueGuard g(o.idx.mu);
    hnsw::Index &idx = o.idx;
    // The width is compared again because another thread may have inserted the first row, or
    // replaced the rows, while no lock was held. Without this, a row of the wrong length could
    // reach the native insert, which gets only a pointer and a level.
    if (idx.size() > 0 && v.size() != idx.width()) throw py::value_error(shape_mismatch(v.size(), idx.width()));
    if (idx.size() == 0) idx.set_width(static_cast<int64_t>(v.size()));  // the first row fixes the row length
    int32_t id;
    {
        MaybeRelease r;
        id = idx.insert(v.data(), level);
    }
    return py::int_(id);
}

// The shared lock covers the whole call, so the emptiness test, the checks and the search see the
// same graph. An index without an entry point answers with an empty list before query, k or ef are
// looked at.
py::list search_py(HNSWObject &o, py::object query, py::object k, py::object ef) {
    SharedGuard g(o.idx.mu);
    hnsw::Index &idx = o.idx;
    if (idx.entry_point == -1) return py::list();
    auto q = as_f32_row(query, "query");
    int64_t k_v = int_arg(k, "k");
    // None is passed on as 0, so an explicit ef of 0 means the same as leaving it out.
    int64_t ef_v = ef.is_none() ? 0 : int_arg(ef, "ef");
    idx.ensure_consistent();
    idx.require_metric();
    if (q.size() != idx.width()) throw py::value_error(shape_mismatch(q.size(), idx.width()));
    std::vector<std::pair<int32_t, double>> res;
    {
        MaybeRelease r;
        res = idx.search(q.data(), k_v, ef_v);
    }
    py::list out(res.size());
    for (size_t i = 0; i < res.size(); ++i) out[i] = py::make_tuple(py::int_(res[i].first), f64(res[i].second));
    return out;
}

// The state of Python's random.Random is a tuple of version, a tuple of integers and the pending
// Gaussian value. Both tuples become lists, the form JSON gives back, so an exported record
// compares equal after a round trip. A state without exactly three items raises the unpacking
// error.
py::list rng_state_to_json(py::object /*self*/, py::object state) {
    PyObject *seq = PySequence_List(state.ptr());
    if (!seq) throw py::error_already_set();
    py::list items = py::reinterpret_steal<py::list>(seq);
    if (items.size() != 3) raise_unpack_error(3, static_cast<long>(items.size()));
    py::list out;
    out.append(items[0]);
    out.append(py::list(items[1]));
    out.append(items[2]);
    return out;
}

// The caller must hold the index lock. Each float32 is widened to a Python float without loss, so
// converting the lists back to float32 restores the same rows; a stored 0.1 therefore shows as
// 0.10000000149011612. A negative width is treated as 0.
py::list vectors_as_lists(const hnsw::Index &idx) {
    size_t n = idx.size(), w = static_cast<size_t>(std::max<int64_t>(idx.width(), 0));
    py::list out(n);
    for (size_t i = 0; i < n; ++i) {
        const float *row = idx.vector(static_cast<int64_t>(i));
        py::list r(w);
        for (size_t j = 0; j < w; ++j) r[j] = f64(static_cast<double>(row[j]));
        out[i] = std::move(r);
    }
    return out;
}

// The result is nested as node, then layer, then ids. The neighbors attribute asks for sets; the
// export asks for lists because JSON has no set type. The caller must hold the index lock, and the
// containers are copies, so changing them does not change the graph.
py::list links_as_lists(const hnsw::Index &idx, bool as_sets) {
    py::list out(idx.links.size());
    for (size_t i = 0; i < idx.links.size(); ++i) {
        py::list layers(idx.links[i].size());
        for (size_t L = 0; L < idx.links[i].size(); ++L) {
            const hnsw::Links &l = idx.links[i][L];
            if (as_sets) {
                py::set s;
                for (int32_t id : l) s.add(py::int_(id));
                layers[L] = std::move(s);
            } else {
                py::list s(l.size());
                for (size_t j = 0; j < l.size(); ++j) s[j] = py::int_(l[j]);
                layers[L] = std::move(s);
            }
        }
        out[i] = std::move(layers);
    }
    return out;
}

py::list int_list(const std::vector<int64_t> &v) {
    py::list out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = py::int_(v[i]);
    return out;
}

// The generator's state is fetched first, with no lock held, because getstate and the conversion
// are looked up as Python methods and may be overridden. The graph fields are then copied under
// one shared lock, so rows, links, levels and entry point belong to the same graph.
py::dict to_dict_py(py::object self) {
    HNSWObject &o = native(self);
    py::object state = method_of(attr_of(self, "_rng"), "getstate")();
    py::object rng_state = method_of(self, "_rng_state_to_json")(state);
    py::dict d;
    d["dim"] = self.attr("dim");
    SharedGuard g(o.idx.mu);
    const hnsw::Index &idx = o.idx;
    d["M"] = py::int_(idx.M);
    d["ef_construction"] = py::int_(idx.ef_construction);
    d["metric"] = o.metric;
    d["seed"] = self.attr("seed");
    d["vectors"] = vectors_as_lists(idx);
    d["neighbors"] = links_as_lists(idx, false);
    d["max_level_of"] = int_list(idx.levels);
    d["entry_point"] = py::int_(idx.entry_point);
    d["max_level"] = py::int_(idx.max_level);
    d["rng_state"] = rng_state;
    return d;
}

// ---------------------------------------------------------------- attributes

py::list get_vectors(HNSWObject &o) {
    SharedGuard g(o.idx.mu);
    const hnsw::Index &idx = o.idx;
    size_t n = idx.size();
    py::ssize_t w = std::max<int64_t>(idx.width(), 0);
    py::list out(n);
    if (n == 0) return out;
    // One owner for all rows: the views stay valid when the index later grows.
    auto *keep = new std::shared_ptr<float[]>(idx.block());
    // The capsule owns this extra reference to the block and deletes it once the last row view is
    // gone. The rows are views of the index's memory, not copies.
    py::capsule base(keep, [](void *p) { delete static_cast<std::shared_ptr<float[]> *>(p); });
    for (size_t i = 0; i < n; ++i) {
        py::array_t<float> row({w}, {static_cast<py::ssize_t>(sizeof(float))},
                               idx.vector(static_cast<int64_t>(i)), base);
        // The views are made read-only because they alias the index's rows: a write through one
        // would change distances behind links already chosen from them. To replace rows, a caller
        // assigns the whole attribute; appending to the returned list has no effect on the index.
        py::detail::array_proxy(row.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
        out[i] = std::move(row);
    }
    return out;
}

// The rows are gathered into one flat buffer before the lock is taken, so a bad row leaves the
// index as it was. Two rows of length 3 give 6 floats with n = 2 and w = 3; an empty value leaves
// w at -1, meaning that no width is known.
void set_vectors(HNSWObject &o, py::object value) {
    std::vector<float> flat;
    size_t n = 0;
    int64_t w = -1;
    for (py::handle item : value) {
        auto r = as_f32_row(item, "vectors");
        if (w == -1) w = r.size();
        if (r.size() != w) throw py::value_error("vectors must all have the same length (" + std::to_string(w) +
                                                 " and " + std::to_string(r.size()) + " given)");
        flat.insert(flat.end(), r.data(), r.data() + r.size());
        ++n;
    }
    UniqueGuard g(o.idx.mu);
    o.idx.set_vectors(flat.data(), n, w);
}

// The ids are checked here only as node ids, not against the number of nodes, so vectors,
// neighbors and levels can be assigned one after another in whichever order. Marking the graph
// dirty leaves the joint check to its next use.
void set_neighbors(HNSWObject &o, py::object value) {
    std::vector<std::vector<hnsw::Links>> links;
    for (py::handle node : value) {
        std::vector<hnsw::Links> layers;
        for (py::handle layer : node) {
            hnsw::Links l;
            for (py::handle id : layer) l.push_back(node_id_arg(id, "neighbors"));
            // Each layer becomes a sorted list without duplicates, whatever container it came in:
            // [5, 2, 5] is stored as [2, 5]. Repeated ids would otherwise count against the link
            // limit in prune_py.
            std::sort(l.begin(), l.end());
            l.erase(std::unique(l.begin(), l.end()), l.end());
            layers.push_back(std::move(l));
        }
        links.push_back(std::move(layers));
    }
    UniqueGuard g(o.idx.mu);
    o.idx.links = std::move(links);
    o.idx.mark_dirty();
}

// Levels are converted before the lock and only have to fit an int64 here. How they fit the links
// is left to the check that the dirty mark asks for.
void set_levels(HNSWObject &o, py::object value) {
    std::vector<int64_t> levels;
    for (py::handle v : value) levels.push_back(int_arg(v, "max_level_of"));
    UniqueGuard g(o.idx.mu);
    o.idx.levels = std::move(levels);
    o.idx.mark_dirty();
}

// A budget or beam width: a positive size.
int64_t read_budget(py::handle v, const char *name) { return size_arg(v, name, 1); }
// entry_point: a node id or -1 for an empty index.
int64_t read_entry(py::handle v, const char *name) {
    // The empty marker has to be recognised before node_id_arg is reached, since that function
    // refuses negative ids with an IndexError.
    if (!PyBool_Check(v.ptr()) && PyLong_Check(v.ptr()) && py::int_(-1).equal(v)) return -1;
    return node_id_arg(v, name);
}
// max_level: a layer or -1 for an empty index.
int64_t read_top(py::handle v, const char *name) { return size_arg(v, name, -1, kMaxLevel); }

// Binds one integer field as a property; the field, its reader and the dirty flag are fixed at
// compile time. The setter reads the value before locking, so a refused one changes nothing. It
// writes that field alone: assigning M recomputes neither M0 nor mL. The name is captured as a
// pointer and must outlive the class, which the string literals passed here do.
template <int64_t hnsw::Index::*Field, bool Dirty, int64_t (*Read)(py::handle, const char *)>
void def_int_attr(Cls &cls, const char *name) {
    cls.def_property(
        name,
        road_accessor([](HNSWObject &o) {
            SharedGuard g(o.idx.mu);
            return py::int_(o.idx.*Field);
        }),
        road_accessor([name](HNSWObject &o, py::object v) {
            int64_t x = Read(v, name);
            UniqueGuard g(o.idx.mu);
            o.idx.*Field = x;
            if (Dirty) o.idx.mark_dirty();
        }));
}

// ---------------------------------------------------------------- pickling

// The exported record plus what it leaves out (M0, mL) and the instance dictionary (the
// level generator with its state, dim, seed and any attribute a caller added).
py::dict getstate(py::object self) {
    // The pickled generator is the object inside the instance dictionary. The rng_state entry that
    // comes along with the export is not read by setstate.
    py::dict state = to_dict_py(self);
    HNSWObject &o = native(self);
    {
        SharedGuard g(o.idx.mu);
        state["M0"] = py::int_(o.idx.M0);
        state["mL"] = py::float_(o.idx.mL);
    }
    state["__dict__"] = py::dict(self.attr("__dict__"));
    return state;
}

// Restores the native fields first and attaches the object to the instance only when all of them
// were accepted, so a damaged state leaves no half-filled index. The attribute setters are reused
// on an object no other thread can see yet.
void setstate(py::detail::value_and_holder &v_h, py::dict state) {
    auto obj = std::make_unique<HNSWObject>();
    hnsw::Index &idx = obj->idx;
    // M may be 1 here although the constructor demands 2: the M attribute accepts 1, and mL is
    // restored from the saved value below instead of being derived from ln(M).
    idx.M = size_arg(state["M"], "M", 1);
    idx.M0 = size_arg(state["M0"], "M0", 1);
    idx.ef_construction = size_arg(state["ef_construction"], "ef_construction");
    idx.mL = as_double(state["mL"]);
    obj->metric = state["metric"];
    idx.metric = parse_metric(obj->metric);
    idx.metric_text = pystr(obj->metric);
    set_vectors(*obj, state["vectors"]);
    set_neighbors(*obj, state["neighbors"]);
    set_levels(*obj, state["max_level_of"]);
    idx.entry_point = read_entry(state["entry_point"], "entry_point");
    idx.max_level = read_top(state["max_level"], "max_level");
    idx.mark_dirty();  // checked before the first use, like any replaced graph
    py::dict attrs = state["__dict__"];
    py::detail::initimpl::construct<Cls>(v_h, obj.release(), false);
    py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
    // The dictionary can be filled only after construction, because it is reached through the
    // instance. It brings back dim, seed and the generator, which the native object does not hold.
    self.attr("__dict__").attr("update")(attrs);
}

void bind_hnsw(py::module_ &m) {
    // Dynamic attributes are required: dim, seed and _rng live in the instance dictionary, and
    // draw_level looks there for a replaced _random_level.
    Cls cls(m, "HNSW", py::dynamic_attr());
    // The constructor tag makes pybind11 pass the instance's value slot as the first argument,
    // which init and setstate need in order to attach an object they have built themselves.
    cls.def("__init__", &init, py::detail::is_new_style_constructor(), py::arg("dim"), py::arg("M") = 16,
            py::arg("ef_construction") = 100, py::arg("metric") = "euclidean", py::arg("seed") = py::none(),
            doc("__init__(self, dim, M=16, ef_construction=100, metric='euclidean', seed=None)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_distance", &distance_py, py::arg("a"), py::arg("b"), doc("_distance(self, a, b)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_random_level", &random_level_py, doc("_random_level(self)"), py::call_guard<cim::NativeRoad>());
    cls.def("_search_layer", &search_layer_py, py::arg("query"), py::arg("entry_points"), py::arg("ef"),
            py::arg("layer"), doc("_search_layer(self, query, entry_points, ef, layer)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_select_neighbors_heuristic", &select_heuristic_py, py::arg("query"), py::arg("candidates"),
            py::arg("m"), doc("_select_neighbors_heuristic(self, query, candidates, m)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("insert", &insert_py, py::arg("vector"), doc("insert(self, vector)"), py::call_guard<cim::NativeRoad>());
    cls.def("_prune", &prune_py, py::arg("node"), py::arg("layer"), doc("_prune(self, node, layer)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("search", &search_py, py::arg("query"), py::arg("k") = 5, py::arg("ef") = py::none(),
            doc("search(self, query, k=5, ef=None)"), py::call_guard<cim::NativeRoad>());
    cls.def("_rng_state_to_json", &rng_state_to_json, py::arg("state"), doc("_rng_state_to_json(self, state)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("to_dict", &to_dict_py, doc("to_dict(self)"), py::call_guard<cim::NativeRoad>());
    cls.def("__getstate__", &getstate, doc("__getstate__(self)"), py::call_guard<cim::NativeRoad>());
    cls.def("__setstate__", &setstate, py::detail::is_new_style_constructor(), py::arg("state"),
            doc("__setstate__(self, state)"), py::call_guard<cim::NativeRoad>());

    // These three settings steer later insertions and pruning and do not describe the stored
    // graph, so changing them does not mark it dirty. The entry_point and max_level properties
    // below do, because they must agree with the nodes.
    def_int_attr<&hnsw::Index::M, false, read_budget>(cls, "M");
    def_int_attr<&hnsw::Index::M0, false, read_budget>(cls, "M0");
    def_int_attr<&hnsw::Index::ef_construction, false, read_budget>(cls, "ef_construction");
    cls.def_property(
        "metric", road_accessor([](HNSWObject &o) { return o.metric; }), road_accessor(&set_metric));
    cls.def_property(
        "mL",
        road_accessor([](HNSWObject &o) {
            SharedGuard g(o.idx.mu);
            return numpy().attr("float64")(o.idx.mL);
        }),
        road_accessor([](HNSWObject &o, py::object v) {
            // Booleans and complex numbers both pass as numbers in Python, so they are refused by
            // name. The sign and size of mL are not tested here; draw_level judges them before it
            // draws.
            if (PyBool_Check(v.ptr()) || !PyNumber_Check(v.ptr()) || PyComplex_Check(v.ptr()))
                raise_arg_type("mL", "float", v);
            double x = as_double(v);
            UniqueGuard g(o.idx.mu);
            o.idx.mL = x;
        }));
    cls.def_property("vectors", road_accessor(&get_vectors), road_accessor(&set_vectors));
    cls.def_property(
        "neighbors",
        road_accessor([](HNSWObject &o) {
            SharedGuard g(o.idx.mu);
            return links_as_lists(o.idx, true);
        }),
        road_accessor(&set_neighbors));
    cls.def_property(
        "max_level_of",
        road_accessor([](HNSWObject &o) {
            SharedGuard g(o.idx.mu);
            return int_list(o.idx.levels);
        }),
        road_accessor(&set_levels));
    def_int_attr<&hnsw::Index::entry_point, true, read_entry>(cls, "entry_point");
    def_int_attr<&hnsw::Index::max_level, true, read_top>(cls, "max_level");
    g_hnsw_class = cls;
}

}  // namespace

// ---------------------------------------------------------------- shared helpers

py::object hnsw_class() { return g_hnsw_class; }

// The type must be HNSW itself: a subclass gives nullptr, since it may define its own
// _random_level. The pointer is borrowed from the Python object and is valid only as long as that
// object lives.
HNSWObject *exact_hnsw(py::handle obj) {
    if (!g_hnsw_class || Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject *>(g_hnsw_class.ptr())) return nullptr;
    return &obj.cast<HNSWObject &>();
}

int64_t draw_level(py::handle obj) {
    // The index's own draw is -ln(u) * mL with u >= 2**-53, so the largest level mL can give
    // is known before drawing: a setting that could fail is refused without consuming a draw
    // (a refused insertion leaves the generator where it was).
    HNSWObject *o = exact_hnsw(obj);
    py::object inst_dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(obj.ptr(), nullptr));
    if (!inst_dict) PyErr_Clear();
    // The advance check below holds only for the built-in formula, so it is skipped for a subclass
    // and for an instance with its own _random_level. For those, only the level they return is
    // judged.
    if (o && !(inst_dict && PyDict_Check(inst_dict.ptr()) && PyDict_GetItemString(inst_dict.ptr(), "_random_level"))) {
        double mL;
        {
            SharedGuard g(o->idx.mu);
            mL = o->idx.mL;
        }
        // The largest value of -ln(u) is 53 * ln(2), about 36.74. With M = 16 and mL = 0.361 the
        // highest possible level comes from 13.25; a negative mL of -1 would give about -36 and is
        // refused.
        const double max_neg_log = 53.0 * std::log(2.0);
        const int64_t worst = float_to_int(max_neg_log * mL);
        if (worst < 0) throw py::value_error("mL of " + pystr(py::float_(mL)) + " draws negative levels");
        if (worst > kMaxLevel)
            throw py::value_error("mL of " + pystr(py::float_(mL)) + " can draw levels beyond the " +
                                  std::to_string(kMaxLevel) + " layers an index can use");
    }
    // The level is drawn through the Python method, so an override takes part, and its answer
    // passes the same limits whatever its source.
    int64_t level = int_arg(method_of(obj, "_random_level")(), "level");
    if (level < 0) throw py::value_error("a level is never negative (got " + std::to_string(level) + ")");
    if (level > kMaxLevel)
        throw py::value_error("a level of " + std::to_string(level) + " is beyond the " + std::to_string(kMaxLevel) +
                              " layers an index can use (is mL too large?)");
    return level;
}

// Turns any accepted input into one contiguous float32 row. An array that already has this form is
// not copied, so the result can share memory with the caller's array and should only be read.
py::array_t<float, py::array::c_style> as_f32_row(py::handle obj, const char *name) {
    auto np = numpy();
    py::object src = py::reinterpret_borrow<py::object>(obj);
    bool numeric = false;
    if (py::isinstance<py::array>(obj)) {
        char kind = py::reinterpret_borrow<py::array>(obj).dtype().kind();
        numeric = kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
    }
    if (!numeric) src = array_arg(obj, name);  // refuses None, text, dicts, ragged nesting
    py::object a = np.attr("asarray")(src, py::arg("dtype") = np.attr("float32"));
    // Other shapes are flattened: a scalar becomes a row of one value, and a (2, 3) array a row of
    // 6.
    if (py::cast<py::array>(a).ndim() != 1) a = a.attr("ravel")();
    // The callers hand the data pointer to loops that step one float at a time, so a strided view,
    // such as every second element of an array, has to be copied into contiguous memory here.
    auto r = py::array_t<float, py::array::c_style>::ensure(a);
    if (!r) throw py::error_already_set();
    return r;
}

// index_value reports a number beyond int64 through a flag and keeps the Python integer, so the
// error can show the value as it was given.
int64_t int_arg(py::handle v, const char *name) {
    const IndexValue r = index_value(v, name);
    if (r.overflow) raise_int64_overflow(name, r.as_int);
    return r.value;
}

int32_t node_id_arg(py::handle v, const char *name) {
    const IndexValue r = index_value(v, std::string(name) + ": a node id");
    // Node ids are stored as int32, which sets the upper bound of 2147483647. The overflow flag is
    // tested first, because the value means nothing when it is set. Whether a node with this id
    // exists is a separate question, answered by check_node.
    if (r.overflow || r.value < 0 || r.value > INT32_MAX)
        throw py::index_error(std::string(name) + ": node id " + short_repr(r.as_int) + " is out of range");
    return static_cast<int32_t>(r.value);
}

// Follows the wording of NumPy's broadcasting error, trailing space included: 3 and 4 give "(3,)
// (4,) ". Where a row is checked against the index, its own length comes first and the index width
// second.
std::string shape_mismatch(int64_t a, int64_t b) {
    return "operands could not be broadcast together with shapes (" + std::to_string(a) + ",) (" +
           std::to_string(b) + ",) ";
}

namespace {
CIM_REGISTER(400, bind_hnsw);
}

}  // namespace cim
