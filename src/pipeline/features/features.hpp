// The pipeline's feature layer: coercion entries, geometric scores, cosine similarities,
// vocabulary and token encoders, Transformer sequences. Each takes the pipeline as `self`
// (any object), reads its attributes at the call and reaches sibling methods through it.
#pragma once
#include <pybind11/pybind11.h>

namespace cim::features {
namespace py = pybind11;

// Scores.
py::object cme_encoder(py::handle self, py::handle x);
py::object anisotropy_measurement(py::handle self, py::handle x);

// Cosine similarities.
py::object cosine_robust_similarity(py::handle self, py::handle a, py::handle b);
py::object cosine_similarity(py::handle self, py::handle a, py::handle b);

// Vocabulary, token ids, class count.
void text_encoder(py::handle self, py::handle texts);
py::list encode(py::handle self, py::handle sentence, py::handle vocab, py::handle max_len);
py::tuple input_encoding(py::handle self, py::handle datasets);
py::object get_num_classes(py::handle self, py::handle label_map, py::handle mlp_probs);

// Transformer sequences and feature rows.
void sync_vocab_to_embedding(py::handle self);
py::object sequence_encoding(py::handle self, py::handle datasets, py::handle label_map, py::handle max_len);
py::object transformer_input_encoding(py::handle self, py::handle titles);
py::object features_to_sequence(py::handle self, py::handle X_provided, py::handle d_model, py::handle min_seq_len,
                                py::handle mode);
// One run of a longer call's feature rows as _features_to_sequence(X, d_model) gives the whole
// call's rows: `noise`, the call's default_rng(0), is carried from run to run. The conversion
// line names `report_rows` rows (the call's), or is not printed when it is negative.
py::object sequence_run(py::handle self, py::handle X_run, py::handle d_model, py::handle noise, py::ssize_t report_rows);
py::object safe_parse_string(py::handle s);
py::object transformer_pooled_features(py::handle self, py::handle sequence_inputs);

// A str with nothing but white space: no word for the vectorisers or the vocabulary to find,
// so nothing a model could take as evidence.
bool wordless(py::handle text);
// What a title with no word is answered with, on every road: `rows` rows that give each of
// `classes` classes the same probability, so its confidence (1 / classes) is the lowest an
// answer can have and the class of index 0 is named. RuntimeError when classes is unknown (<= 0).
py::object no_word_rows(py::ssize_t rows, py::ssize_t classes);

// Shared by the feature files.
double confidence_threshold(py::handle self);
py::object np_float(double v);

}  // namespace cim::features
