// What a training of the pipeline asks of the LSTM network it holds.
#pragma once
#include <pybind11/pybind11.h>

namespace cim::lstm {

// A network whose weights hold a NaN or an infinity (left so by a training of an older build:
// every save refuses them, and no training moves them back) gets fresh weights of the same
// sizes, drawn as initialize_lstm_model draws them, and says so. True when it did.
bool renew_non_finite(pybind11::handle net);
// The network's weights drawn afresh, as initialize_lstm_model draws them (in place: the engines
// that hold it keep it). False when `net` is no LSTM network of the package.
bool renew(pybind11::handle net);

}  // namespace cim::lstm
