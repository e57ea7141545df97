/*
 * Does the manager's numeric and text work on raw buffers and standard types, without touching
 * Python objects. Matrices are row-major, and output buffers belong to the caller, who must size
 * them beforehand because the routines do not check capacity. Some routines build on each other:
 * fill_windows relies on window_count, and the number readers on split_blanks and parse_float.
 * Others are combined by the callers, such as fusion_weight before fuse_rows, or argmax before
 * vote.
 */
#include "prediction/manager/manager_kernels.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace cim::manager::kern {

// Counts the start positions that leave room for a full window and its horizon. With 10 rows,
// window 3 and horizon 2 there are 10 - 3 - 2 + 1 = 6, the last starting at row 5 and predicting
// rows 8 and 9. A series that is too short gives 0, not a negative count.
std::ptrdiff_t window_count(std::ptrdiff_t rows, std::ptrdiff_t window, std::ptrdiff_t horizon) {
    const std::ptrdiff_t n = rows - window - horizon + 1;
    return n > 0 ? n : 0;
}

// X must hold n * window * cols floats and Y n * horizon, where n is what window_count returns for
// the same arguments. target_col must lie in [0, cols).
void fill_windows(const float *data, std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t window,
                  std::ptrdiff_t horizon, std::ptrdiff_t target_col, float *X, float *Y) {
    const std::ptrdiff_t n = window_count(rows, window, horizon);
    const std::ptrdiff_t wlen = window * cols;
    // Consecutive windows overlap: window k is one contiguous block of the series.
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        std::memcpy(X + k * wlen, data + k * cols, sizeof(float) * static_cast<std::size_t>(wlen));
        // The targets start right after the window: with window 3, sample 0 takes its targets from
        // row 3 onward.
        for (std::ptrdiff_t h = 0; h < horizon; ++h) Y[k * horizon + h] = data[(k + window + h) * cols + target_col];
    }
}

// Every index must lie in [0, n_classes), since it goes straight into the offset. With 4 classes,
// row 1 and index 2 set out[6].
void fill_onehot(const std::int64_t *idx, std::ptrdiff_t n, std::ptrdiff_t n_classes, double *out) {
    std::fill(out, out + n * n_classes, 0.0);
    for (std::ptrdiff_t r = 0; r < n; ++r) out[r * n_classes + idx[r]] = 1.0;
}

// Counts the distinct values and clears integral as soon as one value is not a whole number. The
// input 1.0, 2.0, 2.0, NaN gives n_unique 3 and integral false.
Census census(const double *v, std::ptrdiff_t n) {
    Census c;
    std::vector<double> s;
    s.reserve(static_cast<std::size_t>(n));
    bool has_nan = false;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double x = v[i];
        // NaNs are kept out of s because they break the ordering std::sort depends on. However
        // many there are, they count as one value.
        if (std::isnan(x)) {
            has_nan = true;
            c.integral = false;
            continue;
        }
        // An infinity is not integral but still counts among the distinct values. Negative whole
        // numbers pass, since -0.0 equals 0.0.
        if (std::isinf(x) || std::fmod(x, 1.0) != 0.0) c.integral = false;
        s.push_back(x);
    }
    std::sort(s.begin(), s.end());
    // -0.0 and 0.0 are one value, as == says.
    c.n_unique = std::unique(s.begin(), s.end()) - s.begin() + (has_nan ? 1 : 0);
    return c;
}

// Integers have no NaN or fraction to look for, so integral is left as Census sets it. Sorting
// works on a copy and the caller's data keeps its order.
template <class T>
static Census census_int(const T *v, std::ptrdiff_t n) {
    Census c;
    std::vector<T> s(v, v + n);
    std::sort(s.begin(), s.end());
    c.n_unique = std::unique(s.begin(), s.end()) - s.begin();
    return c;
}

Census census(const std::int64_t *v, std::ptrdiff_t n) { return census_int(v, n); }
Census census(const std::uint64_t *v, std::ptrdiff_t n) { return census_int(v, n); }

static bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; }

static std::string lower(std::string_view s) {
    std::string out(s);
    // std::tolower is undefined for negative values, which a plain char can hold, hence the cast.
    for (char &ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

// The whole token has to be a number, or the result is empty: "-2.5e3" gives -2500 and "1_000"
// gives 1000, while "1__0" and "1.5x" are refused.
std::optional<double> parse_float(std::string_view token) {
    while (!token.empty() && is_blank(token.front())) token.remove_prefix(1);
    while (!token.empty() && is_blank(token.back())) token.remove_suffix(1);
    if (token.empty()) return std::nullopt;
    bool negative = false;
    // The sign is taken off by hand because std::from_chars does not accept a leading plus, and so
    // that "-inf" can share the test below.
    if (token.front() == '+' || token.front() == '-') {
        negative = token.front() == '-';
        token.remove_prefix(1);
    }
    if (token.empty()) return std::nullopt;
    const std::string low = lower(token);
    if (low == "inf" || low == "infinity") {
        const double inf = std::numeric_limits<double>::infinity();
        return negative ? -inf : inf;
    }
    if (low == "nan") return std::numeric_limits<double>::quiet_NaN();
    // Underscores are allowed only between two digits.
    std::string digits;
    digits.reserve(token.size());
    for (std::size_t i = 0; i < token.size(); ++i) {
        const char ch = token[i];
        if (ch == '_') {
            if (i == 0 || i + 1 == token.size() || !std::isdigit(static_cast<unsigned char>(token[i - 1])) ||
                !std::isdigit(static_cast<unsigned char>(token[i + 1])))
                return std::nullopt;
            continue;
        }
        // Letters other than e and E stop here, so from_chars never gets to apply its own
        // spellings of infinity and NaN.
        if (!(std::isdigit(static_cast<unsigned char>(ch)) || ch == '.' || ch == 'e' || ch == 'E' || ch == '+' ||
              ch == '-'))
            return std::nullopt;
        digits.push_back(ch);
    }
    double value = 0.0;
    const char *first = digits.data();
    const char *last = first + digits.size();
    auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    // Catches leftovers such as the ".2" in "1.5.2". It can precede the range check because
    // from_chars moves ptr past the number even when the value does not fit.
    if (ptr != last) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity and underflow as zero, as float() does.
        value = std::strtod(digits.c_str(), nullptr);
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// The pieces are views into text, so they are valid only as long as its storage lives. Runs of
// blanks produce no empty pieces.
std::vector<std::string_view> split_blanks(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_blank(text[i])) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// Stops silently at the first bad token: "1 2 x 3" gives 1 and 2, and the caller cannot tell that
// anything was dropped.
std::vector<double> read_numbers_until_bad(std::string_view text) {
    std::vector<double> out;
    for (std::string_view tok : split_blanks(text)) {
        auto v = parse_float(tok);
        if (!v) break;
        out.push_back(*v);
    }
    return out;
}

// "1 ... 5" gives 1 and 5 with bad left empty. "1 x 5" gives only 1 and sets bad to "x", so
// callers should look at bad before using the numbers.
std::vector<double> read_numbers_skip_ellipsis(std::string_view text, std::optional<std::string> &bad) {
    std::vector<double> out;
    bad.reset();
    for (std::string_view tok : split_blanks(text)) {
        if (tok == "...") continue;
        auto v = parse_float(tok);
        if (!v) {
            bad = std::string(tok);
            break;
        }
        out.push_back(*v);
    }
    return out;
}

// Brackets vanish without leaving a blank, so "[1][2]" becomes "12"; neighbouring numbers need a
// blank of their own between them.
std::string strip_brackets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text)
        if (ch != '[' && ch != ']') out.push_back(ch);
    return out;
}

// eps keeps the division defined when anchor and other are both zero. The result is not capped and
// can exceed 1.
double fusion_weight(double conf, double anchor, double other, double eps) { return conf / (anchor + other + eps); }

// With weights 0.5, 0.4 and 0.1, a ref of 0.6 and a cal of 0.2 give 0.3 + 0.08 + 0.02 = 0.4. The
// result is not normalised.
void fuse_rows(const double *ref, const double *cal, std::ptrdiff_t n, double w_ref, double w_cal, bool extra,
               double w_extra, double *out) {
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        out[j] = w_ref * ref[j] + w_cal * cal[j];
        if (extra) out[j] += w_extra * cal[j];
    }
}

void multiply_rows(const double *a, const double *b, std::ptrdiff_t n, double *out) {
    for (std::ptrdiff_t j = 0; j < n; ++j) out[j] = a[j] * b[j];
}

// The MLP wins only if it is strictly highest and at most 0.95. In the order MLP, Transformer,
// LSTM, 0.9, 0.5, 0.6 gives Mlp; 0.97, 0.8, 0.6 gives Transformer; 0.97, 0.5, 0.6 gives Last. A
// tie between the last two also falls to Last.
Rung ladder(double mlp_conf, double trans_conf, double lstm_conf) {
    if (mlp_conf > trans_conf && mlp_conf > lstm_conf && mlp_conf <= 0.95) return Rung::Mlp;
    if (trans_conf > lstm_conf) return Rung::Transformer;
    return Rung::Last;
}

// Confidence is one minus the spread relative to the mean: 0.8 and 0.6 have mean 0.7 and deviation
// 0.1, giving about 0.857. The deviation divides by n, so a single value has none.
McStats mc_stats(const double *v, std::ptrdiff_t n, double eps) {
    McStats s;
    if (n <= 0) {
        s.mean = s.std = s.confidence = std::numeric_limits<double>::quiet_NaN();
        return s;
    }
    double sum = 0.0;
    for (std::ptrdiff_t k = 0; k < n; ++k) sum += v[k];
    s.mean = sum / static_cast<double>(n);
    double sq = 0.0;
    for (std::ptrdiff_t k = 0; k < n; ++k) sq += (v[k] - s.mean) * (v[k] - s.mean);
    s.std = std::sqrt(sq / static_cast<double>(n));
    const double c = 1.0 - s.std / (std::fabs(s.mean) + eps);
    // A spread larger than the mean would go below zero, so the result is clamped; NaN is passed
    // through unchanged.
    s.confidence = std::isnan(c) ? c : std::clamp(c, 0.0, 1.0);
    return s;
}

void entropy_rows(const double *p, std::ptrdiff_t rows, std::ptrdiff_t width, double *out) {
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        double h = 0.0;
        // The small constant keeps the logarithm finite at zero probability, where the term
        // becomes 0 instead of NaN. The log is natural, so [0.5, 0.5] gives about 0.693.
        for (std::ptrdiff_t j = 0; j < width; ++j) h += p[r * width + j] * std::log(p[r * width + j] + 1e-10);
        out[r] = -h;
    }
}

// Adds to what counts already holds, so the caller must zero it for a fresh tally. Indices outside
// [0, n) are skipped.
void count_predictions(const std::int64_t *idx, std::ptrdiff_t n_idx, double *counts, std::ptrdiff_t n) {
    for (std::ptrdiff_t k = 0; k < n_idx; ++k)
        if (idx[k] >= 0 && idx[k] < n) counts[idx[k]] += 1.0;
}

void reputations(const double *pred, const double *err, std::ptrdiff_t n, double *rep) {
    for (std::ptrdiff_t c = 0; c < n; ++c) {
        rep[c] = 1.0;
        if (pred[c] > 0.0) rep[c] = 1.0 / (1.0 + err[c] / (pred[c] + 1e-08));
    }
}

// Works in place, and classes beyond n_rep keep their value before rescaling. The row [0.6, 0.4]
// with reputations 0.5 and 1.0 becomes [0.3, 0.4], then about [0.429, 0.571].
void penalise_rows(double *p, std::ptrdiff_t rows, std::ptrdiff_t width, const double *rep, std::ptrdiff_t n_rep) {
    const std::ptrdiff_t m = std::min(width, n_rep);
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        double *row = p + r * width;
        for (std::ptrdiff_t c = 0; c < m; ++c) row[c] *= rep[c];
        double total = 0.0;
        for (std::ptrdiff_t c = 0; c < width; ++c) total += row[c];
        // A row that is practically zero stays as it is, because dividing by its total would blow
        // up noise or give NaN.
        if (total > 1e-08)
            for (std::ptrdiff_t c = 0; c < width; ++c) row[c] /= total;
    }
}

// order keeps labels as first seen, with counts alongside at the same positions. An empty input
// yields label 0 and confidence 0.0.
Vote vote(const std::int64_t *labels, const double *confidences, std::ptrdiff_t n) {
    Vote out;
    std::vector<std::int64_t> order;
    std::vector<std::ptrdiff_t> counts;
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        auto it = std::find(order.begin(), order.end(), labels[k]);
        if (it == order.end()) {
            order.push_back(labels[k]);
            counts.push_back(1);
        } else {
            ++counts[static_cast<std::size_t>(it - order.begin())];
        }
    }
    std::size_t best = 0;
    // The strict comparison lets the label seen first win a tie.
    for (std::size_t j = 1; j < order.size(); ++j)
        if (counts[j] > counts[best]) best = j;
    out.label = order.empty() ? 0 : order[best];
    std::vector<double> seen;
    std::vector<std::ptrdiff_t> freq;
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        if (labels[k] != out.label) continue;
        const double c = confidences[k];
        // Confidences are matched by exact equality, so nearly equal values count apart. A NaN
        // never equals itself and opens a new entry each time.
        std::size_t j = 0;
        while (j < seen.size() && !(seen[j] == c)) ++j;
        if (j == seen.size()) {
            seen.push_back(c);
            freq.push_back(1);
        } else {
            ++freq[j];
        }
    }
    std::size_t top = 0;
    for (std::size_t j = 1; j < seen.size(); ++j)
        if (freq[j] > freq[top]) top = j;
    out.confidence = seen.empty() ? 0.0 : seen[top];
    return out;
}

// Returns -1 for an empty range, which callers must test before indexing. The first of equal
// maxima wins, and the first NaN beats every number, as in NumPy: [0.2, NaN, 0.9] gives 1.
std::ptrdiff_t argmax(const double *v, std::ptrdiff_t n) {
    if (n <= 0) return -1;
    std::ptrdiff_t best = 0;
    for (std::ptrdiff_t k = 1; k < n; ++k)
        if (v[k] > v[best] || (std::isnan(v[k]) && !std::isnan(v[best]))) best = k;
    return best;
}

}  // namespace cim::manager::kern
