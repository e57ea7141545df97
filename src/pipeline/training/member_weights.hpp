// The measured member weights of the ensemble, shared by the predictor's own measurement and by
// training, which weighs a member while it still learns to know whether more epochs can matter.
#pragma once
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <vector>

namespace cim::training {

// Class index of every row of y_true: integers as they are, one-hot/probability rows by their
// first maximum (-1 where a row has no positive entry).
std::vector<std::ptrdiff_t> labels_of(pybind11::handle y_true, std::ptrdiff_t n);

// Probability rows of one member aligned to n x c (missing columns zero), or empty when the
// member gave nothing usable.
std::vector<double> member_rows(pybind11::handle probs, std::ptrdiff_t n, std::ptrdiff_t c);

struct MemberChoice {
    std::array<double, 3> weights{0.0, 1.0, 0.0};  // transformer, mlp, lstm
    std::ptrdiff_t hits = 0, labelled = 0;         // rows the chosen blend gets right, of the labelled ones
};

// The blend the ensemble keeps for these rows (members: transformer, mlp, lstm; nullptr for a
// member without rows; the MLP's are required). Plain computation: callable without the GIL.
MemberChoice choose_member_weights(const std::array<const double *, 3> &rows, std::ptrdiff_t n, std::ptrdiff_t c,
                                   const std::vector<std::ptrdiff_t> &labels);

// Rows (n x c) whose first maximum is their label, of the labelled ones.
std::ptrdiff_t member_hits(const double *rows, std::ptrdiff_t n, std::ptrdiff_t c,
                           const std::vector<std::ptrdiff_t> &labels);

// The weights an ensemble measured (its member_weights: transformer, mlp, lstm; a missing,
// negative or non-finite one is 0); false when it has measured none.
bool member_weights_of(pybind11::handle self, double &w_trans, double &w_mlp, double &w_lstm);

}  // namespace cim::training
