/*
 * Loops over row-major buffers that turn class indices into table values, centroids and one-hot
 * rows, and that check or total such arrays. The functions are independent of one another, keep no
 * state between calls and write through the pointers they are given; zero_rows alone returns a new
 * vector. Index handling differs: onehot_fill skips an index outside the range, while
 * gather_indices and label_centroids index straight into their buffers, so callers must pass valid
 * ones.
 */
#include "pipeline/training/training_kernels.hpp"

#include <cmath>

namespace cim::training {

void gather_indices(const std::int64_t *inverse, std::size_t n, const std::int64_t *table, std::int64_t *out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = table[inverse[i]];
}

void label_centroids(const double *X, std::size_t d, const std::int64_t *rows, const std::int64_t *labels,
                     std::size_t n_rows, std::size_t n_labels, double *out) {
    std::vector<std::size_t> count(n_labels, 0);
    for (std::size_t k = 0; k < n_labels * d; ++k) out[k] = 0.0;
    for (std::size_t i = 0; i < n_rows; ++i) {
        const double *src = X + static_cast<std::size_t>(rows[i]) * d;
        double *dst = out + static_cast<std::size_t>(labels[i]) * d;
        for (std::size_t j = 0; j < d; ++j) dst[j] += src[j];
        ++count[static_cast<std::size_t>(labels[i])];
    }
    for (std::size_t l = 0; l < n_labels; ++l) {
        // Without the skip, an empty label would multiply its zeros by 1.0 / 0, infinity, and end
        // as NaN.
        if (!count[l]) continue;
        const double inv = 1.0 / static_cast<double>(count[l]);
        for (std::size_t j = 0; j < d; ++j) out[l * d + j] *= inv;
    }
}

void row_argmax(const double *S, std::size_t n, std::size_t m, std::int64_t *best, double *value) {
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t b = 0;
        // The strict > keeps the first of equal values: 0.2, 0.7, 0.7 gives position 1.
        for (std::size_t j = 1; j < m; ++j)
            if (S[i * m + j] > S[i * m + b]) b = j;
        best[i] = static_cast<std::int64_t>(b);
        value[i] = m ? S[i * m + b] : 0.0;
    }
}

std::vector<std::int64_t> zero_rows(const float *X, std::size_t n, std::size_t d) {
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < n; ++i) {
        float s = 0.0f;  // the array library's float32 row sum
        for (std::size_t j = 0; j < d; ++j) s += X[i * d + j];
        // The sum is tested, not the entries, so a row 1, -1 is listed as well.
        if (s == 0.0f) out.push_back(static_cast<std::int64_t>(i));
    }
    return out;
}

void min_max(const std::int64_t *idx, std::size_t n, std::int64_t &lo, std::int64_t &hi) {
    lo = hi = idx[0];
    for (std::size_t i = 1; i < n; ++i) {
        if (idx[i] < lo) lo = idx[i];
        if (idx[i] > hi) hi = idx[i];
    }
}

void onehot_fill(const std::int64_t *idx, std::size_t n, std::size_t n_classes, double *out) {
    for (std::size_t i = 0; i < n; ++i)
        if (idx[i] >= 0 && static_cast<std::size_t>(idx[i]) < n_classes) out[i * n_classes + idx[i]] = 1.0;
}

namespace {
bool close_to(double v, double target, double atol) {
    return std::fabs(v - target) <= atol + 1e-5 * std::fabs(target);  // NaN is close to nothing
}
}  // namespace

// Counts the kinds of fault, 0 to 3, not the faulty values: the row 0.5, 0.5 answers 1
// (non-binary), the row 2, 0 answers 2 (range and sum).
int onehot_issue_count(const double *y, std::size_t a, std::size_t m, std::size_t r) {
    bool out_of_range = false, non_binary = false, bad_sum = false;
    const std::size_t total = a * m * r;
    for (std::size_t k = 0; k < total; ++k) {
        const double v = y[k];
        const bool oor = v < 0.0 || v > 1.0;
        out_of_range |= oor;
        // NaN passes the range test, as both comparisons are false, and is caught here instead.
        if (!oor && !close_to(v, 0.0, 1e-6) && !close_to(v, 1.0, 1e-6)) non_binary = true;
    }
    for (std::size_t i = 0; i < a && !bad_sum; ++i)
        for (std::size_t k = 0; k < r; ++k) {
            double s = 0.0;
            // Entry (i, j, k) lies at (i * m + j) * r + k; with r = 1 this is a plain matrix
            // summed by row.
            for (std::size_t j = 0; j < m; ++j) s += y[(i * m + j) * r + k];
            if (!close_to(s, 1.0, 1e-3)) {
                bad_sum = true;
                break;
            }
        }
    return int(out_of_range) + int(non_binary) + int(bad_sum);
}

// acc keeps growing from call to call, while trace and sum restart at 0 and describe this cm
// alone.
void confusion_add(std::int64_t *acc, const std::int64_t *cm, std::size_t n, std::int64_t &trace, std::int64_t &sum) {
    trace = sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            const std::int64_t v = cm[i * n + j];
            acc[i * n + j] += v;
            sum += v;
            if (i == j) trace += v;
        }
}

}  // namespace cim::training
