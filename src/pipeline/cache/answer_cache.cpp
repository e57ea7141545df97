/*
 * Keeps confirmed answers in two dicts on the Python object: cache maps a digest of the feature
 * vector to an entry, and exact_hash_index maps a digest of the token ids to that cache key.
 * Adding an answer updates both and evicts one entry when the size limit is passed; a lookup tries
 * the ids first, then scores entries by feature and id agreement. init fills both dicts from the
 * pipeline's storage, so it must run before answers are added or looked up. Adding, evicting and
 * looking up run under the object's lock and print a line when their work fails.
 */
#include "pipeline/cache/answer_cache.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/answers.hpp"
#include "core/digest.hpp"
#include "core/pyutil.hpp"
#include "pipeline/pipeline_class.hpp"

namespace cim::answer_cache {
namespace {

// Shared by flatten_indices and lookup, which must print the same text: lookup flattens the query
// once but still reports one such line for each entry it compares.
constexpr const char *kFlattenLine = "[=] Handling Input indices for inhomogenous shape checks.";

// The cast throws for an object that holds no CacheState. add_verified reaches evict_lru while it
// already holds this mutex, so the lock has to admit nested use by one thread.
ModelMutex *mutex_of(py::handle self) {
    try {
        return &self.cast<CacheState &>().mu;
    } catch (py::cast_error &) {
        return nullptr;  // a stand-in object: nothing native to serialise
    }
}

// Local time without an offset. The fields run from year to microsecond with fixed widths, so
// comparing two of these texts as strings compares their times; evict_lru relies on that to break
// ties.
py::object now_iso() { return py::module_::import("datetime").attr("datetime").attr("now")().attr("isoformat")(); }

bool list_or_tuple(py::handle x) { return PyList_Check(x.ptr()) || PyTuple_Check(x.ptr()); }

// Elements of nested lists and tuples, depth first; anything else stays one element.
void flatten_depth_first(py::handle x, py::list &out) {
    // For example [[1, 2], [3, [4]]] appends 1, 2, 3, 4 to out. Lists of unequal length, which
    // have no rectangular shape, pass through here without trouble.
    for (py::handle item : x) {
        if (list_or_tuple(item))
            flatten_depth_first(item, out);
        else
            out.append(item);
    }
}

// asarray may hand back the caller's own array, but flatten always copies. The result is
// one-dimensional in row order and shares no memory with x, so features stored in an entry do not
// change when the caller later writes to its array.
py::object flat_array(py::handle x, py::handle dtype = py::none()) {
    py::object a = dtype.is_none() ? numpy().attr("asarray")(x) : numpy().attr("asarray")(x, py::arg("dtype") = dtype);
    return a.attr("flatten")();
}

// Raw element bytes only: neither the shape nor the dtype is part of them. Equal numbers held in
// different dtypes therefore give different bytes unless the caller fixes the dtype first, as
// make_key does.
std::string bytes_of(py::handle arr) { return std::string(arr.attr("tobytes")().cast<py::bytes>()); }

// A text of numbers (the store's form of a restored array) back as an array.
py::object array_from_text(py::handle v, const char *dtype) {
    // A value that is not text is only wrapped as an array; dtype is applied to parsed text alone.
    if (!PyUnicode_Check(v.ptr())) return numpy().attr("asarray")(v);
    py::object clean = py::reinterpret_borrow<py::object>(v).attr("replace")("[", "").attr("replace")("]", "");
    // Entries added without ids hold a one-element object array containing None, whose text is
    // "[None]". With the brackets gone it is recognised here and rebuilt in the same form, since
    // it cannot be parsed as a number.
    if (py::str(clean).attr("strip")().equal(py::str("None"))) return numpy().attr("array")(py::make_tuple(py::none()), py::arg("dtype") = "object");
    // The numbers are read as float64 and then cast: "[3 7 12]" becomes 3.0, 7.0, 12.0 and, for
    // ids, int64 3, 7, 12. Whole numbers come through this step exactly up to 2^53.
    return numpy().attr("fromstring")(clean, py::arg("sep") = " ").attr("astype")(dtype);
}

bool is_dict(py::handle x) { return PyDict_Check(x.ptr()); }

// Builds a separate dict for the caller, without the stored vector and ids. Callers run count_hit
// first, so the hit_count reported includes the present hit: the first match of an entry reports
// 1.
py::dict match_of(py::handle entry, py::object similarity, const char *match_type) {
    py::dict m;
    m["prediction"] = entry["prediction"];
    m["confidence"] = entry["confidence"];
    m["index"] = entry["index"];
    m["similarity"] = similarity;
    m["source"] = entry["source"];
    m["hit_count"] = entry["hit_count"];
    m["match_type"] = match_type;
    return m;
}

// Changes the entry in place, so the cache sees it at once. The raised hit_count protects the
// entry from eviction; last_hit is recorded but plays no part in evict_lru's choice.
void count_hit(py::handle entry) {
    entry["hit_count"] = py::object(entry["hit_count"]) + py::int_(1);
    entry["last_hit"] = now_iso();
}

// A float64 1-D array of n values, or null.
const double *vector_of(py::handle v, py::ssize_t n) {
    if (!py::isinstance<py::array>(v)) return nullptr;
    auto a = py::reinterpret_borrow<py::array>(v);
    // Each condition guards the raw pointer read in cosine: one dimension, exactly n elements,
    // 8-byte floats and contiguous storage. Null is no error; it sends lookup to the pipeline's
    // Python method instead.
    if (a.ndim() != 1 || a.size() != n || a.dtype().kind() != 'f' || a.itemsize() != 8 ||
        !(a.flags() & py::array::c_style))
        return nullptr;
    // Points into the array's own buffer without copying, so the caller must keep v alive for as
    // long as it reads through the pointer.
    return static_cast<const double *>(a.data());
}

// An int64 1-D C-contiguous array, or null.
const std::int64_t *ids_of(py::handle v, py::ssize_t &n) {
    if (!py::isinstance<py::array>(v)) return nullptr;
    auto a = py::reinterpret_borrow<py::array>(v);
    if (a.ndim() != 1 || a.dtype().kind() != 'i' || a.itemsize() != 8 || !(a.flags() & py::array::c_style))
        return nullptr;
    // n is written only on success; after a null return the caller's count keeps its earlier
    // value.
    n = a.size();
    return static_cast<const std::int64_t *>(a.data());
}

// Dot product over the product of the lengths. For p = (3, 4) and q = (4, 3) that is 24 / (5 * 5)
// = 0.96. Both arrays must hold at least n values, which vector_of has checked.
double cosine(const double *p, const double *q, py::ssize_t n) {
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (py::ssize_t i = 0; i < n; ++i) {
        dot += p[i] * q[i];
        na += p[i] * p[i];
        nb += q[i] * q[i];
    }
    const double c = dot / (std::sqrt(na) * std::sqrt(nb));
    // Rounding can push the quotient slightly past 1, hence the clamp. NaN, which a zero vector
    // gives as 0 / 0, must be tested first: std::min(1.0, NaN) yields 1.0 and would turn it into a
    // perfect match. As NaN it fails every comparison in lookup and the entry is not chosen.
    return std::isnan(c) ? c : std::max(-1.0, std::min(1.0, c));
}

}  // namespace

// Reads memory_name and storage from the pipeline, so both must be set there before the cache is
// built. The two dicts are attached last, after the restore has succeeded.
void init(py::handle self, py::object pipeline, py::object similarity_threshold, py::object max_size) {
    py::setattr(self, "pipeline", pipeline);
    py::object memory_name = pipeline.attr("memory_name");
    py::setattr(self, "memory_name", memory_name);
    py::setattr(self, "similarity_threshold", similarity_threshold);
    py::setattr(self, "max_size", max_size);
    // Stands in for the pipeline's confidence_threshold in lookup when that one is 0.5 or lower.
    py::setattr(self, "max_threshold", py::float_(0.7));
    py::object storage = pipeline.attr("storage");
    py::object exists = storage.attr("memory_exists")(memory_name, py::arg("type") = "Accurate-Cache");
    py::setattr(self, "memory_exist", exists);
    py::dict cache;
    py::dict index;
    if (truthy(exists)) {
        py::object stored = storage.attr("load_accurate_cache")(memory_name);
        // A store that answers nothing gives an empty cache; restored entries get their
        // arrays back and are found again by their ids.
        if (is_dict(stored)) {
            for (auto kv : py::reinterpret_borrow<py::dict>(stored)) {
                py::object entry = py::reinterpret_borrow<py::object>(kv.second);
                if (is_dict(entry)) {
                    // Text is turned back into float64 and int64 arrays because vector_of and
                    // ids_of accept only those; other types would be compared through slower
                    // Python calls.
                    if (entry.contains("x_mlp")) entry["x_mlp"] = array_from_text(entry["x_mlp"], "float64");
                    if (entry.contains("input_ids")) entry["input_ids"] = array_from_text(entry["input_ids"], "int64");
                    // An entry without a text hash is left out of the index but can still be found
                    // by similarity. If two entries carry the same ids_hash, the later one in the
                    // stored order takes the index slot.
                    if (entry.contains("ids_hash") && PyUnicode_Check(py::object(entry["ids_hash"]).ptr()))
                        index[entry["ids_hash"]] = kv.first;
                }
                // Values that are not dicts are kept as they came, under their stored key.
                cache[kv.first] = entry;
            }
        }
    }
    py::setattr(self, "cache", cache);
    py::setattr(self, "exact_hash_index", index);
}

namespace {
// The three ways of flattening ids, first success wins (the printed line is the caller's).
py::object flatten_quiet(py::handle self, py::handle input_ids) {
    // Plain numpy conversion handles arrays and evenly nested lists. Where numpy raises, for
    // instance on rows of unequal length, the next attempt takes over.
    try {
        return flat_array(input_ids);
    } catch (py::error_already_set &) {
    }
    try {
        if (list_or_tuple(input_ids)) {
            // Flattening by hand first gives numpy a single level: [[1, 2], [3]] arrives as [1, 2,
            // 3].
            py::list flat;
            flatten_depth_first(input_ids, flat);
            return flat_array(flat);
        }
        return flat_array(input_ids);
    } catch (py::error_already_set &) {
    }
    // The last resort stands outside any try block, so an error raised here reaches the caller.
    return py::reinterpret_borrow<py::object>(self).attr("pipeline").attr("_safe_to_2d_float")(input_ids).attr("flatten")();
}
}  // namespace

py::object flatten_indices(py::handle self, py::handle input_ids) {
    print_line(kFlattenLine);
    return flatten_quiet(self, input_ids);
}

// Names an entry by its numbers, not by their container or shape: [[1, 2], [3]], [1, 2, 3] and an
// integer array of the same values all give one key.
py::str make_key(py::handle self, py::handle x_mlp) {
    // The exact float64 bytes: vectors that differ only in their fractions get their own keys.
    py::object arr;
    try {
        py::object src = py::reinterpret_borrow<py::object>(x_mlp);
        if (list_or_tuple(x_mlp)) {
            py::list flat;
            flatten_depth_first(x_mlp, flat);
            src = flat;
        }
        // The explicit little-endian 8-byte type makes the bytes, and so the key, independent of
        // the input dtype and of the machine's byte order. Stored keys depend on it, so another
        // type here would no longer match them.
        arr = flat_array(src, py::str("<f8"));
    } catch (py::error_already_set &) {
        arr = py::reinterpret_borrow<py::object>(self)
                  .attr("pipeline")
                  .attr("_safe_to_2d_float")(x_mlp)
                  .attr("astype")("<f8")
                  .attr("flatten")();
    }
    const std::string b = bytes_of(arr);
    return py::str(digest::md5_hex(b.data(), b.size()));
}

// Flattens through the attribute, so a replaced _flatten_indices also decides the hash. The dtype
// is left as it is: the same ids as int32 and int64 hash differently. None after a Python error
// tells add_verified to leave the index alone and lookup to go on to similarity.
py::object hash_ids(py::handle self, py::handle input_ids) {
    print_line("[=] Creating a hash ID ");
    try {
        py::object flat = py::reinterpret_borrow<py::object>(self).attr("_flatten_indices")(input_ids);
        const std::string b = bytes_of(flat);
        return py::str(digest::md5_hex(b.data(), b.size()));
    } catch (py::error_already_set &e) {
        print_line("[!] cannot create a Hash ID for samples due to: " + pystr(e.value()));
        return py::none();
    }
}

// Picks the entry with the fewest hits and, among equals, the one added earliest. With hits 0
// added at 10:05, hits 0 added at 10:01 and hits 3 added at 09:00, the second goes.
void evict_lru(py::handle self) {
    ModelLock lock(mutex_of(self));
    py::object err;
    const bool ok = guarded(
        [&] {
            py::object cache = self.attr("cache");
            if (!truthy(cache)) return;
            py::object chosen, best_hits, best_added;
            for (py::handle key : cache) {
                py::object entry = cache[key];
                py::object hits = entry["hit_count"], added = entry["added_at"];
                // The empty chosen makes the first entry the starting candidate. Both comparisons
                // are strict, so a full tie leaves the entry met first.
                if (!chosen || hits < best_hits || (hits.equal(best_hits) && added < best_added)) {
                    chosen = py::reinterpret_borrow<py::object>(key);
                    best_hits = hits;
                    best_added = added;
                }
            }
            py::object entry = cache[chosen];
            py::object ids_hash = entry.attr("get")("ids_hash");
            // Drops the index slot by hash alone, whichever key it points to; the None default
            // keeps a missing slot from raising. The index goes first because the hash is read
            // from the entry about to be removed.
            if (truthy(ids_hash)) self.attr("exact_hash_index").attr("pop")(ids_hash, py::none());
            // Deleted only after the loop has ended, since a dict must not change size while it is
            // iterated.
            cache.attr("__delitem__")(chosen);
        },
        err);
    if (!ok) print_line("[!] cannot delete certain cache due to: " + pystr(err));
}

py::object add_verified(py::handle self, py::handle x_mlp, py::handle input_ids, py::handle prediction,
                        py::handle confidence, py::handle index, py::handle source) {
    // Held to the end, storage write included, so other adds and lookups on this cache wait for
    // the save.
    ModelLock lock(mutex_of(self));
    py::object err;
    const bool ok = guarded(
        [&] {
            py::object me = py::reinterpret_borrow<py::object>(self);
            py::object pipe = me.attr("pipeline");
            // An answer computed while a training ended on another thread is of the models
            // before it: it is not kept as the new models' verified answer.
            if (!answers::still_answering(pipe)) return;
            // Key, hash, arrays and converted fields are all prepared before the cache is touched,
            // so a value that cannot be converted leaves both dicts as they were.
            py::object key = me.attr("_make_key")(x_mlp);
            py::object ids_hash = input_ids.is_none() ? py::none() : me.attr("_hash_ids")(input_ids);
            // Also runs when input_ids is None; the built-in flattening then stores a one-element
            // array holding None, while ids_hash stays None.
            py::object flat_ids = me.attr("_flatten_indices")(input_ids);
            py::object features;
            try {
                features = flat_array(x_mlp, py::str("float64"));
            } catch (py::error_already_set &) {
                features = me.attr("pipeline").attr("_safe_to_2d_float")(x_mlp).attr("astype")("float64").attr("flatten")();
            }
            py::dict entry;
            entry["x_mlp"] = features;
            entry["input_ids"] = flat_ids;
            entry["ids_hash"] = ids_hash;
            entry["prediction"] = prediction;
            entry["confidence"] = py::float_(as_double(confidence));
            entry["index"] = index.is_none() ? py::object(py::none()) : py::object(py::int_(py::reinterpret_borrow<py::object>(index)));
            entry["source"] = source;
            entry["hit_count"] = py::int_(0);
            entry["added_at"] = now_iso();
            entry["last_hit"] = py::none();
            answers::stamp(pipe, entry);  // it answers while these models do
            py::object cache = me.attr("cache");
            // The same feature vector gives the same key, so confirming it again replaces the old
            // entry, starts its hit_count at 0 and does not grow the cache.
            cache[key] = entry;
            if (!ids_hash.is_none()) me.attr("exact_hash_index")[ids_hash] = key;
            // With max_size 500 the 501st entry leads here: the new one is taken out (500 left),
            // one is evicted (499) and the new one is put back (500). Each call removes at most
            // one entry.
            if (py::ssize_t(py::len(cache)) > py::cast<py::ssize_t>(me.attr("max_size"))) {
                // The answer just learned stays: the entry to evict is chosen among the others.
                py::object held = cache.attr("pop")(key);
                me.attr("_evict_lru")();
                cache[key] = held;
                // Needed again because the evicted entry may have had the same ids_hash, in which
                // case _evict_lru has just removed the slot that pointed to the new key.
                if (!ids_hash.is_none()) me.attr("exact_hash_index")[ids_hash] = key;
            }
            print_line("[💎] Verified answer cached: " + pystr(prediction) + " (source=" + pystr(source) + ")");
            py::object stored_source = cache[key]["source"];
            const bool automatic_entry = stored_source.equal(py::str("automatic_verified"));
            const bool automatic_call = truthy(py::str(source).attr("startswith")("automatic"));
            // Entries from an automatic source stay in memory at this point. Each save writes the
            // whole dict, so they reach storage together with the next answer from another source,
            // such as user_confirmed.
            if (!automatic_entry && !automatic_call)
                me.attr("pipeline").attr("storage").attr("save_accurate_cache_dict")(me.attr("memory_name"), cache);
        },
        err);
    if (!ok) print_line("[!] Failed to add samples and answer to Answer cache due to: " + pystr(err));
    return py::none();
}

// Cuts both arrays to their common upper left part: shapes (1, 5) and (1, 3) both become (1, 3).
// If conversion or slicing raises a Python error, the two inputs come back unchanged, so the
// caller cannot count on equal shapes.
py::tuple adapt_ids_shape(py::handle self, py::handle ids_a, py::handle ids_b) {
    try {
        py::object pipe = py::reinterpret_borrow<py::object>(self).attr("pipeline");
        py::object a = pipe.attr("_safe_to_2d_float")(ids_a), b = pipe.attr("_safe_to_2d_float")(ids_b);
        py::tuple sa = a.attr("shape"), sb = b.attr("shape");
        if (!sa.equal(sb)) {
            py::object builtins_min = cim::builtin("min");
            py::object rows = py::slice(py::none(), builtins_min(sa[0], sb[0]), py::none());
            py::object cols = py::slice(py::none(), builtins_min(sa[1], sb[1]), py::none());
            a = a[py::make_tuple(rows, cols)];
            b = b[py::make_tuple(rows, cols)];
        }
        return py::make_tuple(a, b);
    } catch (py::error_already_set &e) {
        print_line("[!] cannot adapt indices shape due to: " + pystr(e.value()));
        return py::make_tuple(ids_a, ids_b);
    }
}

py::object lookup(py::handle self, py::handle x_mlp, py::handle input_ids) {
    ModelLock lock(mutex_of(self));
    py::object result = py::none(), err;
    const bool ok = guarded(
        [&] {
            py::object me = py::reinterpret_borrow<py::object>(self);
            py::object pipe = me.attr("pipeline");
            double threshold = as_double(pipe.attr("confidence_threshold"));
            // The pipeline's initial 0.45 is replaced by 0.7 here, while a setting of 0.6 is used
            // as it is.
            if (threshold <= 0.5) threshold = as_double(me.attr("max_threshold"));
            py::object cache = me.attr("cache");
            // An empty cache ends the search before either of the pipeline's measurements is run.
            if (cache.is_none() || !truthy(cache)) return;
            double cme = as_double(pipe.attr("CME_Encoder")(x_mlp));
            double aniso = as_double(pipe.attr("anisotropy_measurement")(x_mlp));
            // With the initial confidence_threshold of 0.45 this gives 0.55, which puts the scan
            // below under the environmental rule.
            if (!std::isfinite(cme)) cme = 1.0 - as_double(pipe.attr("confidence_threshold"));
            // As a factor, 0.15 keeps the environmental score at or below 0.15 for similarities up
            // to 1, well under the default similarity_threshold of 0.85.
            if (!std::isfinite(aniso)) aniso = 0.15;

            if (!input_ids.is_none()) {
                py::object ids_hash = me.attr("_hash_ids")(input_ids);
                py::object index = me.attr("exact_hash_index");
                if (!ids_hash.is_none() && index.contains(ids_hash)) {
                    // get answers None when the indexed key is gone from the cache; the dict test
                    // below then lets the search go on by similarity.
                    py::object entry = cache.attr("get")(index[ids_hash]);
                    // A hash names the ids it was made from; a replaced entry may hold other ids.
                    if (is_dict(entry) && answers::in_force(pipe, entry)) {
                        py::object flat_query = flatten_quiet(self, input_ids);
                        py::object stored = entry.attr("get")("input_ids");
                        if (!stored.is_none() &&
                            truthy(numpy().attr("array_equal")(flat_query, numpy().attr("asarray")(stored).attr("flatten")()))) {
                            // Counted before the match is built. Equal ids are enough here:
                            // neither the feature vector nor the entry's confidence is consulted,
                            // and similarity is reported as 1.0.
                            count_hit(entry);
                            result = match_of(entry, py::float_(1.0), "exact_ids");
                            return;
                        }
                    }
                }
            }

            // Geometry scores weigh the agreement; they never raise it.
            const double env_factor = std::min(aniso, 1.0), model_factor = std::min(cme, 1.0);
            py::object q = flat_array(x_mlp, py::str("float64"));
            const py::ssize_t qn = py::len(q);
            const double *qv = vector_of(q, qn);
            // The pipeline's own cosine is computed here directly; a replaced one is called.
            const bool own_cosine = pipeline::is_own_method(pipe, "cosine_robust_similarity");
            // False when the instance or a subclass supplies its own _flatten_indices; the loop
            // then calls that one for each entry so its behaviour is kept.
            const bool own_flatten = pipeline::is_own_attr(me, "_flatten_indices", py::type::of<CacheState>());
            py::object ids_a;
            const std::int64_t *ia = nullptr;
            py::ssize_t na = 0;
            if (!input_ids.is_none() && own_flatten) {
                // Flattened once for the whole scan. ids_a must stay in scope through the loop
                // because ia points into its buffer.
                ids_a = flatten_quiet(self, input_ids);
                ia = ids_of(ids_a, na);
            }
            std::string flatten_lines;
            py::object best_match = py::none();
            double best = 0.0;
            for (py::handle key : cache) {
                py::object entry = cache[key];
                if (!answers::in_force(pipe, entry)) continue;  // another models' answer
                py::object stored_x = entry["x_mlp"];
                double mlp_sim;
                // Null when the stored vector has another length or layout, or when the pipeline's
                // cosine was replaced; the Python method then decides the similarity.
                const double *sv = own_cosine && qv ? vector_of(stored_x, qn) : nullptr;
                if (sv)
                    mlp_sim = cosine(qv, sv, qn);
                else
                    mlp_sim = as_double(pipe.attr("cosine_robust_similarity")(q, stored_x));
                // Without ids on one side the sequence counts as full agreement, so a feature
                // similarity of 0.8 averages to 0.9.
                double seq_sim = 1.0;
                py::object stored_ids = entry["input_ids"];
                if (!input_ids.is_none() && !stored_ids.is_none()) {
                    py::object a;
                    if (own_flatten) {
                        flatten_lines += std::string(kFlattenLine) + "\n";
                        a = ids_a;
                    } else {
                        a = me.attr("_flatten_indices")(input_ids);
                    }
                    py::ssize_t nb = 0;
                    // Stored ids are flat int64 arrays as a rule: read them in place.
                    const std::int64_t *ib = ia ? ids_of(stored_ids, nb) : nullptr;
                    py::object b = ib ? stored_ids : numpy().attr("asarray")(stored_ids).attr("flatten")();
                    if (!ib && ia) ib = ids_of(b, nb);
                    // Equal lengths are compared position by position: [5, 9, 2, 7] against [5, 9,
                    // 3, 7] gives 3 / 4 = 0.75. The same ids shifted by one place do not count as
                    // equal.
                    if (ib && nb == na) {
                        py::ssize_t same = 0;
                        for (py::ssize_t i = 0; i < na; ++i) same += ia[i] == ib[i];
                        seq_sim = na ? double(same) / double(na) : 1.0;
                    } else {
                        if (!py::tuple(a.attr("shape")).equal(py::tuple(b.attr("shape")))) {
                            py::tuple ab = me.attr("_adapt_ids_shape")(a, b);
                            a = ab[0];
                            b = ab[1];
                        }
                        py::ssize_t min_len = std::min(py::len(a), py::len(b));
                        if (min_len > 0) {
                            py::object cut = py::slice(py::none(), py::int_(min_len), py::none());
                            // Calls __eq__ directly to get numpy's elementwise result, whose mean
                            // is the share of equal cells. When the adapted pair is
                            // two-dimensional, len counts rows and the mean covers every column of
                            // those rows.
                            seq_sim = as_double(numpy().attr("mean")(a[cut].attr("__eq__")(b[cut])));
                        }
                    }
                }
                const double avg = (mlp_sim + seq_sim) / 2.0;
                const double env = avg * env_factor, model = avg * model_factor;
                const double confidence = as_double(entry["confidence"]);
                // cme belongs to the query, not to the entry, so one rule governs the whole scan
                // and best compares scores of one kind. Below 0.5 the model score counts and
                // confidence must exceed 0.5; above it the environmental score counts and
                // confidence must exceed threshold. At exactly 0.5 neither applies.
                const bool absolute = model > best && cme < 0.5 && confidence > 0.5;
                const bool environmental = env > best && cme > 0.5 && confidence > threshold;
                // Strictly greater scores win, so the first of several equal entries is kept.
                if (absolute || environmental) {
                    best = absolute ? model : env;
                    best_match = entry;
                }
            }
            if (!flatten_lines.empty()) {
                // Drops the newline after the last collected line.
                flatten_lines.pop_back();
                print_line(flatten_lines);
            }
            // Similarities 0.96 and 0.75 average to 0.855; with an environmental factor of 1 that
            // passes the default 0.85, with 0.9 it falls to 0.7695 and nothing is returned. Only
            // the winner has its hit counted.
            if (!best_match.is_none() && best >= as_double(me.attr("similarity_threshold"))) {
                count_hit(best_match);
                result = match_of(best_match, numpy().attr("float64")(best), "feature_similarity");
            }
        },
        err);
    if (!ok) {
        print_line("[!] Cant search for Correct answer in cache due to: " + pystr(err));
        // The same None as for no match; the printed line alone tells a failed search from an
        // empty one.
        return py::none();
    }
    return result;
}

}  // namespace cim::answer_cache
