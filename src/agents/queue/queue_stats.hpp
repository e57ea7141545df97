// The Python face of a queue's counter table: a live mapping (`queue._stats`) whose every
// read and write goes through the table's lock, so other threads always see whole updates.
#pragma once
#include <pybind11/pybind11.h>

#include <memory>

#include "agents/queue/queue_native.hpp"

namespace cim::mq {

struct StatsView {
    std::shared_ptr<StatsTable> table;
};

// The view object for a table (its class is bound by the queue group's first binder).
py::object stats_view(const std::shared_ptr<StatsTable> &table);

}  // namespace cim::mq
