// Peer probability calibration: each probability row is boosted at the class the peer's
// target points to, by how far the local and peer attention agree, then renormalised. The
// peer's data arrive as arrays, nested lists or their text forms; the text forms are read
// here (blank-separated numbers, or arrays of text items). The call is all or nothing: any
// failing row fails the call, and the link's trust value is written only on success.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "agents/link/link_core.hpp"
#include "core/pyutil.hpp"
#include "core/signature.hpp"

namespace cim::link {
namespace {

constexpr double kEps = 1e-05;
constexpr double kBoost = 1.5;
constexpr double kCap = 0.95;

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One decimal number at the start of `s` (an optional sign, then what strtod reads in the C
// locale without hexadecimal forms); the number of characters read, 0 when none.
std::size_t read_number(std::string_view s, double &out) {
    std::size_t skip = 0;
    if (!s.empty() && s[0] == '+') {
        if (s.size() < 2 || s[1] == '+' || s[1] == '-') return 0;
        skip = 1;
    }
    const char *first = s.data() + skip;
    auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), out, std::chars_format::general);
    if (ec == std::errc::invalid_argument) return 0;
    if (ec == std::errc::result_out_of_range) {
        // Out of range reads as strtod reads it: an infinity, or zero for an underflow.
        std::string copy(first, static_cast<std::size_t>(ptr - first));
        out = std::strtod(copy.c_str(), nullptr);
    }
    return static_cast<std::size_t>(ptr - s.data());
}

// Blank-separated numbers: leading blanks skipped, each number followed by at least one blank
// before the next; reading ends at the first item that is not a number.
std::vector<double> blank_separated(std::string_view s) {
    std::vector<double> out;
    std::size_t i = 0;
    while (i < s.size() && space(s[i])) ++i;
    while (i < s.size()) {
        double v = 0.0;
        std::size_t n = read_number(s.substr(i), v);
        if (n == 0) break;
        out.push_back(v);
        i += n;
        if (i >= s.size() || !space(s[i])) break;
        while (i < s.size() && space(s[i])) ++i;
    }
    return out;
}

void erase_all(std::string &s, std::string_view what) {
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

std::string strip_marks(std::string s) {
    erase_all(s, "[");
    erase_all(s, "]");
    erase_all(s, "...");
    return s;
}

darr vector_array(const std::vector<double> &values) {
    darr out(static_cast<py::ssize_t>(values.size()));
    double *p = out.mutable_data();
    for (std::size_t i = 0; i < values.size(); ++i) p[i] = values[i];
    return out;
}

bool text_array(py::handle v) {
    if (!py::isinstance(v, module_attr("numpy", "ndarray"))) return false;
    std::string kind = py::str(v.attr("dtype").attr("kind")).cast<std::string>();
    return kind == "U" || kind == "S";
}

// Items of a text array: each must read whole as a number (the interpreter's float rules).
darr text_items(py::handle v) {
    py::list items = v.attr("astype")(py::str("str")).attr("ravel")().attr("tolist")();
    std::string joined;
    for (auto item : items) {
        if (!joined.empty()) joined += ' ';
        joined += item.cast<std::string>();
    }
    joined = strip_marks(std::move(joined));
    std::vector<double> values;
    std::size_t i = 0;
    while (i < joined.size()) {
        while (i < joined.size() && space(joined[i])) ++i;
        std::size_t start = i;
        while (i < joined.size() && !space(joined[i])) ++i;
        if (start == i) break;
        std::string_view token(joined.data() + start, i - start);
        if (token == "...") continue;
        double x = 0.0;
        std::size_t n = read_number(token, x);
        if (n != token.size()) x = as_double(py::float_(py::str(std::string(token))));  // its ValueError, or a value
        values.push_back(x);
    }
    return vector_array(values);
}

// A peer value as float64 numbers: text by the blank-separated rule, text arrays item by item,
// anything else as NumPy converts it.
darr peer_numbers(py::handle v) {
    if (PyUnicode_Check(v.ptr())) return vector_array(blank_separated(strip_marks(v.cast<std::string>())));
    if (text_array(v)) return text_items(v);
    return darr::ensure(module_attr("numpy", "asarray")(v, py::arg("dtype") = module_attr("numpy", "float64")));
}

template <class T>
Py_ssize_t argmax_first(const T *p, Py_ssize_t n) {
    if (n <= 0) return -1;
    Py_ssize_t best = 0;
    if (std::isnan(static_cast<double>(p[0]))) return 0;
    for (Py_ssize_t k = 1; k < n; ++k) {
        if (std::isnan(static_cast<double>(p[k]))) return k;  // NumPy ranks NaN above every number
        if (p[k] > p[best]) best = k;
    }
    return best;
}

double population_std(const double *p, Py_ssize_t n) {
    double mean = 0.0;
    for (Py_ssize_t k = 0; k < n; ++k) mean += p[k];
    mean /= static_cast<double>(n);
    double ss = 0.0;
    for (Py_ssize_t k = 0; k < n; ++k) ss += (p[k] - mean) * (p[k] - mean);
    return std::sqrt(ss / static_cast<double>(n));
}

// Rows of the local self attention: a numeric array is read in place, any other sequence row
// by row as NumPy converts each row.
struct SelfAttention {
    py::object source;
    bool none = true;
    bool native = false;
    darr whole;
    Py_ssize_t rows = 0, width = 0;
    bool one_dim = false;
    darr row_hold;

    explicit SelfAttention(py::handle v) : source(py::reinterpret_borrow<py::object>(v)) {
        none = v.is_none();
        if (none || !py::isinstance(v, module_attr("numpy", "ndarray")) || text_array(v)) return;
        whole = darr::ensure(v);
        if (!whole) throw py::error_already_set();
        if (whole.ndim() == 0) throw py::index_error("too many indices for array: self attention has no rows");
        native = true;
        rows = whole.shape(0);
        width = rows ? whole.size() / rows : 0;
        one_dim = whole.ndim() == 1;
    }

    // Row i as (values, count); a scalar row has count 1 and `scalar` set.
    const double *row(Py_ssize_t i, Py_ssize_t &count, bool &scalar) {
        if (native) {
            if (i >= rows)
                throw py::index_error("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                                      std::to_string(rows));
            count = one_dim ? 1 : width;
            scalar = one_dim;
            return whole.data() + i * width;
        }
        row_hold = peer_numbers(source[py::int_(i)]);
        count = row_hold.size();
        scalar = row_hold.ndim() == 0;
        return row_hold.data();
    }
};

py::object calibrate_peer_probs(py::handle self, py::handle probs, py::handle target_preds, py::handle self_attn_weights,
                                py::handle attn_weights, py::handle input_ids, py::handle quality_level) {
    (void)input_ids;
    py::module_ np = numpy();
    if (!py::hasattr(probs, "shape"))
        throw py::type_error("probs must be an array of probability rows, got " + pystr(py::type::handle_of(probs)));
    darr calibrated = darr::ensure(np.attr("array")(probs, py::arg("dtype") = np.attr("float64"), py::arg("copy") = true));
    if (!calibrated) throw py::error_already_set();
    if (calibrated.ndim() != 2)
        throw py::value_error("probs must hold probability rows (2 dimensions), got shape " +
                              pystr(calibrated.attr("shape")));
    (void)py::len(target_preds);  // the peer's targets must be a sized value
    double anisotropy = as_double(self.attr("pipeline").attr("anisotropy_measurement")(attn_weights));
    darr attn = peer_numbers(attn_weights);
    darr target64 = peer_numbers(target_preds);
    farr target = farr::ensure(target64);
    if (!target) throw py::error_already_set();
    const double quality = as_double(quality_level);

    const Py_ssize_t rows = calibrated.shape(0), cols = calibrated.shape(1);
    if (rows == 0) return calibrated;
    double *cal = calibrated.mutable_data();
    SelfAttention self_attn(self_attn_weights);

    const Py_ssize_t attn_size = attn.size();
    const Py_ssize_t attn_top = argmax_first(attn.data(), attn_size);
    const Py_ssize_t target_rows = target.ndim() > 1 ? target.shape(0) : 0;
    const Py_ssize_t target_width = target_rows ? target.size() / target_rows : 0;
    int fallback_consensus = -1;  // worked out on first use

    auto mlp_target = [&](Py_ssize_t i, Py_ssize_t &n) -> const float * {
        if (i < target_rows) {
            n = target_width;
            return target.data() + i * target_width;
        }
        n = target.size();
        return target.data();
    };
    auto mlp_target_object = [&](Py_ssize_t i) -> py::object {
        return i < target_rows ? py::object(target[py::int_(i)]) : py::object(target);
    };
    auto allclose = [&](py::handle a, py::handle b) {
        return truthy(np.attr("allclose")(a, b, py::arg("atol") = kEps));
    };

    double trust = 0.0;
    for (Py_ssize_t i = 0; i < rows; ++i) {
        Py_ssize_t mlp_n = 0;
        const float *mlp = mlp_target(i, mlp_n);
        double attn_quality, justified, boost;
        bool main_branch = false;
        if (!self_attn.none) {
            if (attn.ndim() == 0) throw py::type_error("len() of unsized object: the peer attention has no length");
            main_branch = i < attn.shape(0);
        }
        if (main_branch) {
            Py_ssize_t count = 0;
            bool scalar = false;
            const double *row = self_attn.row(i, count, scalar);
            attn_quality = count >= 1 ? population_std(row, count) : quality;
            double consensus;
            if (attn_size > 0 && mlp_n > 0) {
                double ta = static_cast<double>(attn_top);
                double tm = static_cast<double>(argmax_first(mlp, mlp_n));
                consensus = std::fabs(tm - ta) <= kEps + kEps * std::fabs(ta) ? 1.0 : 0.0;
            } else {
                // An empty peer attention or target: the positions are taken row by row.
                py::object ta = np.attr("argmax")(attn, py::arg("axis") = 1);
                py::object tm = np.attr("argmax")(mlp_target_object(i), py::arg("axis") = 1);
                consensus = allclose(tm, ta) ? 1.0 : 0.0;
            }
            justified = (1.0 - quality) + (1.0 - attn_quality) * consensus;
            boost = justified * anisotropy + kEps;
        } else {
            if (self_attn.none) {
                attn_quality = quality;  // no self attention to read: the gate's quality stands in
            } else {
                Py_ssize_t count = 0;
                bool scalar = false;
                const double *row = self_attn.row(i, count, scalar);
                if (count != 1)
                    throw py::value_error("peer calibration failed at sample " + std::to_string(i) +
                                          ": its self-attention row is not a single number");
                attn_quality = 1.0 / (1.0 + std::exp(-row[0]));
            }
            if (fallback_consensus < 0) {
                py::object tp = np.attr("argmax")(probs, py::arg("axis") = 1);
                py::object ta = np.attr("argmax")(attn, py::arg("axis") = 1);
                fallback_consensus = allclose(tp, ta) ? 1 : 0;
            }
            justified = (1.0 - quality) * fallback_consensus + kEps;
            boost = (1.0 + justified) * attn_quality + kEps;
        }
        const double score = (1.0 - attn_quality) * anisotropy + kEps;
        trust = (1.0 - score) + boost * justified;

        const Py_ssize_t c = argmax_first(mlp, mlp_n);
        if (c < 0)
            throw py::value_error("peer calibration failed at sample " + std::to_string(i) + ": the peer target is empty");
        if (c >= cols)
            throw py::value_error("peer calibration failed at sample " + std::to_string(i) + ": target class " +
                                  std::to_string(c) + " lies beyond the " + std::to_string(cols) + " classes");
        double *r = cal + i * cols;
        double v = r[c] * (kBoost * (1.0 - score));
        r[c] = kCap < v ? kCap : v;
        double sum = 0.0;
        for (Py_ssize_t k = 0; k < cols; ++k) sum += r[k];
        for (Py_ssize_t k = 0; k < cols; ++k) r[k] /= sum;
    }
    for (Py_ssize_t k = 0; k < rows * cols; ++k)
        if (!std::isfinite(cal[k]))
            throw py::value_error("peer calibration produced non-finite probabilities in row " + std::to_string(k / cols));
    if (!std::isfinite(trust)) throw py::value_error("peer calibration produced a non-finite trust value");
    self.attr("query_node").attr("peer_trust") = py::float_(std::min(1.0, std::max(0.1, trust)));
    return calibrated;
}

}  // namespace

py::object peer_text_numbers(py::handle text) { return peer_numbers(text); }

void bind_calibrate(LinkClass &cls) {
    cls.def("_calibrate_peer_probs", &calibrate_peer_probs, py::arg("probs"), py::arg("target_preds"),
            py::arg("self_attn_weights"), py::arg("attn_weights"), py::arg("input_ids"), py::arg("quality_level"),
            doc("_calibrate_peer_probs(self, probs, target_preds, self_attn_weights, attn_weights, input_ids, "
                "quality_level)"));
}

}  // namespace cim::link
