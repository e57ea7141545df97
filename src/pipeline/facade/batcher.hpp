// AutoBatcherAutomation: single-text requests from any number of threads gathered into
// batches that one daemon thread runs through the pipeline's prediction_batch. The thread
// stays parked for a while after the queue empties, so a caller asking one text after
// another is served by the same thread instead of a new one per request.
// The queue, the result store and the per-request events are native; Python objects in them
// are only touched with the GIL held, and the state lock is never waited on with the GIL.
#pragma once
#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace cim::batcher {
namespace py = pybind11;

// A one-shot signal: set once, waited on with a time-out, with the GIL released.
class Event {
public:
    void set();
    bool is_set();
    // Seconds; negative waits without limit. True when the event was set.
    bool wait(double timeout_s);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
};

struct Request {
    long long id;
    py::object text, callback;
    double timestamp;
    bool alone = false;  // nothing else was queued or being predicted when it arrived
};

struct Tracked {
    std::shared_ptr<Event> event;
    double delivered_at = -1.0;  // wall clock of delivery; sweeps consider delivered entries only
};

struct BatcherState {
    std::mutex state;
    std::condition_variable arrived;  // a request was queued (wakes a gathering batch early)
    std::deque<Request> queue;
    std::set<long long> running;  // ids taken into the current batch and not yet delivered
    long long served = 0;         // requests delivered so far
    std::chrono::steady_clock::time_point last_overlap{};  // a request arrived while others were in flight
    bool processing = false;
    bool parked = false;   // the batch thread waits idle for the next request
    bool claimed = false;  // a request handed the parked thread new work
    long thread_pid = 0;   // process that runs the batch thread (a forked child has none)
    std::map<long long, py::object> results;
    std::map<long long, Tracked> events;
    long long next_id = 0;
};

// True on the thread that is running a batch (callbacks run there).
bool on_batch_thread();

}  // namespace cim::batcher
