// Code shared by the LSTM objects (cell, network, engine): native state, argument
// conversion, parameter access, locking and the per-step cache. Included only by the
// LSTM translation units.
#pragma once
#include "core/checks.hpp"
#include "core/model_lock.hpp"
#include "core/pyutil.hpp"

#include <utility>
#include <vector>

namespace cim::lstm {

// Native part of an LSTMCell: its lock and the generator its weights came from (the
// network draws its output layer from the same stream, so a seeded network repeats).
struct CellState {
    ModelMutex mu;
    py::object rng;
};

// Native part of an LSTMNetwork: the lock over its output layer and the calls that read it.
struct NetworkState {
    ModelMutex mu;
};

// Native part of an LSTMEngine; the engine's state lives in its instance dictionary.
struct EngineState {};

// ---- argument conversion -------------------------------------------------------------

// An int argument: ints (and integer-like objects) as they are, other real numbers
// truncated toward zero (as int() does: OverflowError/ValueError for what has no int),
// anything else a TypeError in the house form; OverflowError naming it beyond int64.
long int_arg(py::handle v, const char *name);
// A size (int_arg) in [lo, kMaxSize], else ValueError naming it and its value.
long size_of(py::handle v, const char *name, long lo = 0);
// A float argument: any real number; anything else a TypeError in the house form.
double float_arg(py::handle v, const char *name);
// Strict integer (operator.index): floats refused with the host's TypeError; beyond int64
// an OverflowError naming `name`.
long index_arg(py::handle v, const char *name = "argument");

// NumPy and numpy.random, imported once (their attributes are still read at each call).
py::handle np_mod();
py::handle np_rand_mod();

// ---- arrays ----------------------------------------------------------------------------

// Float64 C-contiguous view of any array-like; the same object when it already is one.
// None, text, dicts, ragged or non-numeric nesting raise TypeError/ValueError naming `name`.
darr to_darr(py::handle obj, const char *name = "array");
// A new float64 array of the given shape, filled from data (or zeros when data is null).
darr make_array(std::vector<py::ssize_t> shape, const double *data = nullptr);

// A model parameter read for one call. `arr` holds a reference until the call ends;
// `copy` tells that it is a converted copy that must be written back after an update.
struct Param {
    darr arr;
    bool copy = false;
    double *data() { return arr.mutable_data(); }
    const double *cdata() const { return arr.data(); }
    py::ssize_t size() const { return arr.size(); }
};
Param read_param(py::handle owner, const char *name, bool for_update);
void write_back(py::handle owner, const char *name, const Param &p);

// An input sequence in the cell's shape rules: rows are steps, each row of width w.
struct Seq {
    darr arr;
    long T = 0;
    long w = 0;
};
Seq normalise_seq(py::handle x_seq, long input_size);

// ---- object checks -----------------------------------------------------------------------

py::handle cell_type();
py::handle network_type();
py::handle engine_type();
void set_cell_type(py::handle t);
void set_network_type(py::handle t);
void set_engine_type(py::handle t);

// obj is exactly of `type` and none of `methods` is replaced on the instance.
bool plain_instance(py::handle obj, py::handle type, std::initializer_list<const char *> methods);
// The cell can be driven natively: a plain LSTMCell and no accelerated kernel in use.
bool native_cell(py::handle cell);
// The network's own forward pass can run natively (plain network over a native cell).
bool native_network(py::handle net);

// Sizes of a cell read from its attributes.
struct CellDims {
    long I = 0;
    long H = 0;
};
CellDims cell_dims(py::handle cell);

// W (4H, I+H) and b (4H) of a cell, checked against its sizes.
struct CellParams {
    Param W, b;
};
CellParams read_cell_params(py::handle cell, const CellDims &d, bool for_update);

// Wy (O, H) and by (O) of a network, checked against the hidden size.
struct OutParams {
    Param Wy, by;
    long O = 0;
};
OutParams read_out_params(py::handle net, long H, bool for_update);

// Create the network's output layer on first use (drawn at its true shape).
void ensure_output_layer(py::handle net);

// Pickling and copying: a copyreg reducer rebuilds the object from its instance dictionary
// (the class namespace stays as it is). Registered once per class at import.
void enable_pickling(py::module_ &m, py::handle cls);

// ---- locking ---------------------------------------------------------------------------

// Run fn with the GIL released and the locks of the given native objects taken
// (network before cell; either may be absent). fn must not touch Python objects.
template <class F>
void run_locked(py::handle net, py::handle cell, F &&fn);

// ---- per-step cache ----------------------------------------------------------------------

struct Records {
    std::vector<double> xh, cprev, gates, tanhc;
    void resize(long T, long I, long H);
};
// The list of T ten-item step tuples of a forward pass.
py::list build_cache(long T, long I, long H, const Records &rec, const double *cs);
// Read the first T entries of a cache back into records (for the backward pass).
Records gather_cache(py::handle cache, long T, long I, long H, bool gates_only = false);

// ---- shared operations -------------------------------------------------------------------

// Deterministic network pass for one sequence: the prediction rows (T, O) as an array.
// Native when the network is, otherwise through the object's forward.
py::array det_predictions(py::handle net, py::handle x_seq);

// n Monte-Carlo-dropout passes of an engine, as an (n, T) array; masks drawn in one call.
darr mc_passes(py::handle engine, py::handle x_seq, long n);
// The engine's own stochastic pass is in use (not replaced), so passes may be batched.
bool native_mc(py::handle engine);
// n Monte-Carlo-dropout passes stacked: batched when native_mc, else through the engine's
// _mc_forward one pass at a time.
py::object mc_samples(py::handle engine, py::handle x_seq, long n);

// Engine methods of fitting, calibration, label bins, sample-count search and summary
// (their own translation unit).
py::object engine_calibrate_residual(py::object self, py::object X_val, py::object Y_val);
py::object engine_calibrate(py::object self, py::object X_val, py::object Y_val);
py::array engine_to_onehot(py::object self, py::object y, py::object n_classes, py::object name);
py::object engine_fit_stm(py::object self, py::object X, py::object Y, py::object epochs, py::object hidden,
                          py::object lr, py::object seq_len, py::object print_every);
py::object engine_optimal_samples(py::object self, py::object engine, py::object x_seq, py::object tolerance,
                                  py::object max_n);
py::dict engine_derive_bins(py::object self, py::object y_values, py::object n_bins, py::object labels,
                            py::object value_range);
py::object engine_summary(py::object self, py::object model);

// ------------------------------------------------------------------------------------------

// The mutexes of a network and of its cell (null for an object that is neither), the pair
// every native call of the network takes.
inline std::pair<ModelMutex *, ModelMutex *> mutexes_of(py::handle net, py::handle cell) {
    ModelMutex *a = nullptr, *b = nullptr;
    if (net && py::isinstance(net, network_type())) a = &net.cast<NetworkState &>().mu;
    if (cell && py::isinstance(cell, cell_type())) b = &cell.cast<CellState &>().mu;
    return {a, b};
}

template <class F>
void run_locked(py::handle net, py::handle cell, F &&fn) {
    auto [a, b] = mutexes_of(net, cell);
    MaybeRelease nogil;
    ModelLock lk(a, b);
    fn();
}

}  // namespace cim::lstm
