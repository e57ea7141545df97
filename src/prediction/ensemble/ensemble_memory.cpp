// The attention memory: the sanitising rule, saving the last explained batch, the gate that
// finds a stored batch by token-id similarity, and the past-memory explanation.
#include <string>
#include <vector>

#include "core/answers.hpp"
#include "prediction/ensemble/ensemble.hpp"
#include "prediction/ensemble/ensemble_kernels.hpp"
#include "storage/deferred.hpp"

namespace cim::ensemble {
namespace {

constexpr double kMatch = 0.85;

bool is_ellipsis(py::handle v) { return v.ptr() == Py_Ellipsis; }

// A str whose stripped form is "...".
bool is_dots(py::handle v) {
    return PyUnicode_Check(v.ptr()) && py::str(v.attr("strip")()).equal(py::str("..."));
}

py::object sanitize(py::handle self, py::handle obj, std::int64_t depth, std::int64_t max_depth);

py::object sanitize_text(py::handle obj) {
    py::str s = py::reinterpret_borrow<py::str>(obj);
    if (is_dots(s)) return py::none();
    if (!py::bool_(s.attr("__contains__")("..."))) return py::reinterpret_borrow<py::object>(obj);
    py::str cleaned = s.attr("replace")("...", "").attr("strip")();
    if (!cleaned.equal(s)) {
        py::object head = s[py::slice(py::none(), py::int_(40), py::none())];
        py::object tail = cleaned[py::slice(py::none(), py::int_(40), py::none())];
        say({py::str("[⚠️] _sanitize_for_storage: stripped \"...\" from string: \""), head, py::str("...\" → \""),
             tail, py::str("\"")});
    }
    if (py::len(cleaned) == 0) return py::none();
    return cleaned;
}

py::object sanitize_array(py::handle obj) {
    py::module_ np = numpy();
    py::object dtype = obj.attr("dtype");
    if (!dtype.equal(np.attr("dtype")("O"))) return py::reinterpret_borrow<py::object>(obj);
    py::list flat = py::list(py::object(obj.attr("ravel")()));
    bool found = false;
    for (py::handle e : flat)
        if (is_ellipsis(e)) {
            found = true;
            break;
        }
    if (!found) return py::reinterpret_borrow<py::object>(obj);
    print_line("[⚠️] _sanitize_for_storage: array contains Ellipsis objects, replacing with 0.0");
    py::list replaced;
    for (py::handle e : flat) replaced.append(is_ellipsis(e) ? py::object(py::float_(0.0)) : py::reinterpret_borrow<py::object>(e));
    return np.attr("array")(replaced).attr("reshape")(obj.attr("shape"));
}

py::object sanitize_inner(py::handle self, py::handle obj, std::int64_t depth, std::int64_t max_depth) {
    if (depth > max_depth) {
        print_line("[⚠️] _sanitize_for_storage: max depth " + std::to_string(max_depth) +
                   " reached, truncating to avoid infinite recursion");
        return py::none();
    }
    if (is_ellipsis(obj)) {
        print_line("[⚠️] _sanitize_for_storage: found literal Ellipsis, replacing with None");
        return py::none();
    }
    if (PyUnicode_Check(obj.ptr())) return sanitize_text(obj);
    if (py::isinstance(obj, numpy().attr("ndarray"))) return sanitize_array(obj);
    if (PyDict_Check(obj.ptr())) {
        py::dict out;
        for (auto kv : py::reinterpret_borrow<py::dict>(obj)) {
            if (is_ellipsis(kv.first) || is_dots(kv.first)) {
                print_line("[⚠️] _sanitize_for_storage: dropping key that is Ellipsis/\"...\"");
                continue;
            }
            py::object v = sanitize(self, kv.second, depth + 1, max_depth);
            if (v.is_none() && !kv.second.is_none()) continue;
            out[kv.first] = v;
        }
        return out;
    }
    const bool is_tuple = PyTuple_Check(obj.ptr());
    if (is_tuple || PyList_Check(obj.ptr())) {
        py::list items = py::list(py::reinterpret_borrow<py::object>(obj));
        std::vector<py::object> cleaned;
        cleaned.reserve(py::len(items));
        for (py::handle e : items) cleaned.push_back(sanitize(self, e, depth + 1, max_depth));
        py::list out;
        for (std::size_t k = 0; k < cleaned.size(); ++k) {
            py::handle e = items[k];
            if (is_ellipsis(e) || is_dots(e)) continue;
            out.append(cleaned[k]);
        }
        if (is_tuple) return py::tuple(out);
        return out;
    }
    return py::reinterpret_borrow<py::object>(obj);
}

// The interpreter's recursion guard keeps deep nesting a RecursionError, not a crash.
py::object sanitize(py::handle self, py::handle obj, std::int64_t depth, std::int64_t max_depth) {
    if (Py_EnterRecursiveCall(" while sanitising for storage")) throw py::error_already_set();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    return sanitize_inner(self, obj, depth, max_depth);
}

// The rows of a token-id batch: the rows of a 2-D (or deeper) array; a 1-D array or a flat
// sequence is one row; a ragged sequence is its own elements.
std::vector<py::object> batch_rows(py::handle batch) {
    std::vector<py::object> rows;
    py::object arr;
    try {
        arr = numpy().attr("asarray")(batch);
    } catch (py::error_already_set &) {
        for (py::handle e : batch) rows.push_back(py::reinterpret_borrow<py::object>(e));
        return rows;
    }
    const long nd = py::cast<long>(arr.attr("ndim"));
    if (nd <= 1) {
        rows.push_back(arr);
        return rows;
    }
    const py::ssize_t n = py::ssize_t(py::len(arr));
    for (py::ssize_t i = 0; i < n; ++i) rows.push_back(arr[py::int_(i)]);
    return rows;
}

// A stored batch matches x when it has as many rows and every row of x is at least 0.85
// cosine-similar to the stored row at its own position. The pipeline's similarity compares
// its first argument with the first element of a record, so each stored row goes in as one.
bool rows_match(py::handle pipeline, py::handle x, py::handle stored) {
    if (stored.is_none() || x.is_none()) return false;
    std::vector<py::object> a = batch_rows(x), b = batch_rows(stored);
    if (a.empty() || a.size() != b.size()) return false;
    py::object cosine = pipeline.attr("cosine_similarity");
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(as_double(cosine(a[i], py::make_tuple(b[i]))) >= kMatch)) return false;
    return true;
}

// Attention values a stored batch record keeps per sample: a Transformer over feature rows
// attends over a hundred positions or more, and its whole maps would make every record
// megabytes of text.
constexpr Index kStoredAttentionPerSample = 256;

// The attention a stored record keeps (see attention_summary): the array itself when its
// maps fit, else a new float32 array of the summary (samples first, as many axes as it had,
// at most four), which the store writes at its own precision. Anything but a numeric array
// of two or more axes is kept as it is.
py::object stored_attention(py::handle attn) {
    py::object same = py::reinterpret_borrow<py::object>(attn);
    if (!py::isinstance<py::array>(attn)) return same;
    py::array a = py::reinterpret_borrow<py::array>(attn);
    const char kind = a.dtype().kind();
    if ((kind != 'f' && kind != 'i' && kind != 'u') || a.ndim() < 2) return same;
    const Index nd = Index(a.ndim());
    AttentionDims d;
    d.B = a.shape(0);
    d.Sk = a.shape(nd - 1);
    d.Sq = nd >= 3 ? a.shape(nd - 2) : 1;
    for (Index k = 1; k + 2 < nd; ++k) d.H *= a.shape(k);
    const AttentionSummary sum = attention_summary_dims(d, kStoredAttentionPerSample);
    if (sum.whole) return same;
    darr w = f64(attn);
    darr out = nd == 2   ? new_array({d.B, sum.Sk})
               : nd == 3 ? new_array({d.B, 1, sum.Sk})
                         : new_array({d.B, sum.H, 1, sum.Sk});
    const double *src = w.data();
    double *dst = out.mutable_data();
    {
        MaybeRelease nogil;
        attention_summary(src, d, sum, dst);
    }
    return out.attr("astype")(numpy().attr("float32"));
}

// The token ids a stored record keeps: feature rows (a Transformer of feature rows takes them
// as its ids) at float32 precision, which is all the similarity of the gate reads; token ids
// and anything else as they are.
py::object stored_ids(py::handle ids) {
    if (py::isinstance<py::array>(ids)) {
        py::array a = py::reinterpret_borrow<py::array>(ids);
        if (a.dtype().kind() == 'f' && a.dtype().itemsize() > 4) return a.attr("astype")(numpy().attr("float32"));
    }
    return py::reinterpret_borrow<py::object>(ids);
}

bool starts_with_ta(py::handle key) {
    return PyUnicode_Check(key.ptr()) && truthy(key.attr("startswith")("TA"));
}

// A stored batch's answers (one row per sample) are read as stored answers row by row: a
// record with a row that is no probabilities recalls nothing, and the models answer. A record
// that kept no answers of one model (None) has nothing of it to read.
bool rows_are_answers(py::handle pipeline, py::handle stored) {
    if (stored.is_none()) return true;
    long long classes = 0;
    if (!pipeline.is_none()) {
        py::object err, n;
        if (guarded([&] { n = pipeline.attr("_get_num_classes")(); }, err) && PyLong_Check(n.ptr()))
            classes = n.cast<long long>();
    }
    py::object rows;
    py::object err;
    if (!guarded([&] { rows = numpy().attr("asarray")(stored); }, err)) return false;
    const int nd = py::cast<int>(rows.attr("ndim"));
    if (nd == 1) return bool(answers::stored_answer(rows, classes));
    if (nd != 2 || py::len(rows) == 0) return false;
    for (py::ssize_t i = 0; i < py::ssize_t(py::len(rows)); ++i)
        if (!answers::stored_answer(rows[py::int_(i)], classes)) return false;
    return true;
}

}  // namespace

py::object sanitize_for_storage(py::object self, py::object obj, py::object depth, py::object max_depth) {
    return sanitize(self, obj, as_index(depth), as_index(max_depth));
}

py::object modular_attention_saving(py::object self, py::object text, py::object X, py::object X2, py::object X3,
                                    py::object X4) {
    // A training that ended on another thread while the batch was answered: its attention is
    // not of the models now.
    py::object pipeline = py::getattr(self, "pipeline", py::none());
    if (!pipeline.is_none() && !answers::still_answering(pipeline)) return py::none();
    py::object memory_name = self.attr("memory_name");
    py::object sanitizer = self.attr("_sanitize_for_storage");
    py::object clean_X = sanitizer(X), clean_X2 = sanitizer(X2), clean_X3 = sanitizer(X3), clean_X4 = sanitizer(X4);
    py::object memory = self.attr("memory");
    memory[py::str("TA")] = py::make_tuple(clean_X, text, clean_X2, clean_X3, clean_X4);
    // One record per explained batch: the stock store queues it off the caller's path, writes
    // it out on its writer thread and keeps only the newest request_history_limit rows, as it
    // does the request records. The record keeps each sample's attention in its compact form;
    // this process's memory keeps the batch as it came.
    py::object store = self.attr("storage");
    py::str type("Transformer"), model_type("attention");
    py::object record = memory;
    if (PyDict_Check(memory.ptr())) {
        py::object ids = stored_ids(text), attn = stored_attention(clean_X4);
        if (!ids.is(text) || !attn.is(clean_X4)) {
            py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(memory.ptr()));
            if (!copy) throw py::error_already_set();
            copy[py::str("TA")] = py::make_tuple(clean_X, ids, clean_X2, clean_X3, attn);
            record = copy;
        }
    }
    if (!storage::defer_memory_record(store, memory_name, record, type, model_type))
        store.attr("save_model_dict")(memory_name, memory, py::arg("type") = type, py::arg("model_type") = model_type);
    print_line("🚀 Memory Probability Added!");
    return py::none();
}

py::tuple attention_memory_gate(py::object self, py::object probs, py::object x) {
    py::object memory = self.attr("memory");
    py::object pipeline = pipeline_of(self);
    std::vector<py::object> matches;
    for (py::handle key : py::list(memory.attr("keys")())) {
        py::tuple entry = unpack(memory[key], 5);
        if (starts_with_ta(key) && rows_match(pipeline, x, entry[1]) && rows_are_answers(pipeline, entry[2]) &&
            rows_are_answers(pipeline, entry[3]))
            matches.push_back(py::reinterpret_borrow<py::object>(key));
    }
    if (!matches.empty()) {
        print_line("[+] Found matching attention memory!");
        py::tuple entry;
        for (const py::object &key : matches) entry = unpack(memory[key], 5);
        return py::make_tuple(entry[0], entry[2], entry[3], entry[4]);
    }
    print_line("🔄 No Matching Attention Weights!");
    py::object current = self.attr("self_attn_weights");
    if (current.is_none()) return py::make_tuple(py::none(), py::none(), py::none(), py::none());
    print_line("|| Using current attention weights because of no matches found.");
    return py::make_tuple(py::none(), py::none(), py::none(), current);
}

py::object explain_past_memory(py::object self, py::object probs, py::object input_ids) {
    py::tuple found = unpack(self.attr("attention_memory_gate")(probs, input_ids), 4);
    py::object mlp_probs = found[1], trans_probs = found[2], attn_weights = found[3];
    self.attr("self_attn_weights") = attn_weights;
    if (!trans_probs.is_none()) {
        print_line("[+] Attention memory retrieved! ");
        self.attr("credibility_summarized_prediction")(input_ids, mlp_probs, trans_probs, attn_weights,
                                                       py::arg("type") = "pipeline");
        return self.attr("_dynamic_weighted_ensemble")(trans_probs, mlp_probs, attn_weights, input_ids);
    }
    print_line("[-] Ambiguity present, Requesting peer assistance... ");
    py::object result = probs, err;
    const bool ok = guarded(
        [&] {
            result = self.attr("inference").attr("_handle_peer_agent_request")(
                probs, self.attr("self_attn_weights"), input_ids, py::arg("type") = "DevicePeer",
                py::arg("agreement") = false);
        },
        err);
    if (ok) return result;
    // Reported on the console only: the predictor is no agent, and a failure report naming it
    // would make every remote agent count a failure against an id none of them knows.
    say({py::str("|| Error initiating peer request: "), err, py::str(", returning regular probs.")});
    return probs;
}

}  // namespace cim::ensemble
