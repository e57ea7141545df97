#include "pipeline/facade/batcher.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/answers.hpp"
#include "core/pyutil.hpp"
#include "core/road.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"

namespace cim::batcher {
namespace {
using py::detail::value_and_holder;
using Clock = std::chrono::steady_clock;

// A lone request goes at once only when no burst was seen for this long; during bursts the
// window gathers requests into batches.
constexpr auto kQuietAfterBurst = std::chrono::seconds(1);

// How long the batch thread stays parked for the next request once its queue is empty.
constexpr auto kParkTime = std::chrono::seconds(10);

thread_local bool tl_batch_thread = false;

// Batch threads of this process, for the interpreter's exit: it wakes the parked ones and
// waits for them to end before finalisation, so none wakes into a finalising interpreter.
std::atomic<bool> g_closing{false};
std::mutex g_threads_mu;  // guards g_parked and g_owner_pid; held for moments only
std::condition_variable g_threads_cv;
std::set<BatcherState *> g_parked;
std::atomic<int> g_threads{0};
long g_owner_pid = 0;

void forget_parent_threads_locked() {
    const long pid = static_cast<long>(::getpid());
    if (g_owner_pid == pid) return;
    // A forked child has none of its parent's threads.
    g_owner_pid = pid;
    g_parked.clear();
    g_threads.store(0);
}

void stop_batch_threads() {
    g_closing.store(true);
    {
        std::lock_guard<std::mutex> g(g_threads_mu);
        forget_parent_threads_locked();
        for (BatcherState *st : g_parked) st->arrived.notify_all();
    }
    MaybeRelease nogil;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    std::unique_lock<std::mutex> lk(g_threads_mu);
    while (g_threads.load() > 0 && Clock::now() < deadline) g_threads_cv.wait_for(lk, std::chrono::milliseconds(20));
}

void register_exit_stop() {
    static bool registered = false;
    if (registered) return;
    // An exit hook, no road: it waits for the batch threads itself.
    py::module_::import("atexit").attr("register")(py::cpp_function(&stop_batch_threads));
    registered = true;
}

// Counts a running batch thread for the exit's wait.
struct LiveThread {
    LiveThread() {
        {
            MaybeRelease nogil;
            std::lock_guard<std::mutex> g(g_threads_mu);
            forget_parent_threads_locked();
        }
        g_threads.fetch_add(1);
    }
    ~LiveThread() {
        g_threads.fetch_sub(1);
        g_threads_cv.notify_all();
    }
};

// The loop found the queue empty: the thread gives up the processing flag and waits parked
// for a request to claim it. True when it has work again (the flag is then set for it).
bool park(BatcherState &st) {
    MaybeRelease nogil;
    std::unique_lock<std::mutex> lk(st.state);
    st.running.clear();
    if (!st.queue.empty()) return true;  // queued since the loop looked: still this thread's work
    st.processing = false;
    if (g_closing.load()) return false;
    st.parked = true;
    st.claimed = false;
    {
        std::lock_guard<std::mutex> g(g_threads_mu);
        g_parked.insert(&st);
    }
    st.arrived.wait_for(lk, kParkTime, [&] { return st.claimed || g_closing.load(); });
    {
        std::lock_guard<std::mutex> g(g_threads_mu);
        g_parked.erase(&st);
    }
    st.parked = false;
    if (st.claimed) {
        st.claimed = false;
        return true;
    }
    return false;
}

double wall_clock() { return loaded_module("time").attr("time")().cast<double>(); }

BatcherState &state_of(py::handle self) { return self.cast<BatcherState &>(); }

// The state lock, taken at once when free, else waited for with the GIL released.
class StateLock {
public:
    explicit StateLock(BatcherState &s) : lk_(s.state, std::defer_lock) {
        if (lk_.try_lock()) return;
        MaybeRelease nogil;
        lk_.lock();
    }
    void unlock() { lk_.unlock(); }

private:
    std::unique_lock<std::mutex> lk_;
};

py::object logger_call(const char *level, const std::string &msg) { return logger().attr(level)(msg); }

void init(value_and_holder &v_h, py::object pipeline, py::object max_batch_size, py::object max_wait_ms) {
    py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
    py::setattr(self, "pipeline", pipeline);
    py::setattr(self, "max_batch_size", max_batch_size);
    py::setattr(self, "max_wait_ms", max_wait_ms);
    v_h.value_ptr() = new BatcherState();
}

void start_processing(py::handle self) {
    py::object thread = py::module_::import("threading")
                            .attr("Thread")(py::arg("target") = self.attr("_process_batches"), py::arg("daemon") = true);
    thread.attr("start")();
}

// Starts the batch thread; when it cannot start, the flag is cleared so the next request
// tries again, and the error goes to the caller.
void start_or_reset(py::handle self, BatcherState &st) {
    try {
        py::reinterpret_borrow<py::object>(self).attr("_start_processing")();
    } catch (...) {
        StateLock lock(st);
        st.processing = false;
        throw;
    }
}

py::object add_request(py::handle self, py::object text, py::object callback) {
    // The batch prediction refuses a batch holding anything but texts: a request that is
    // no text is refused here, alone, instead of failing the requests batched with it.
    if (!PyUnicode_Check(text.ptr())) raise_arg_type("text", "str", text);
    BatcherState &st = state_of(self);
    long long id;
    bool should_start;
    std::shared_ptr<Event> ev = std::make_shared<Event>();
    {
        const double now = wall_clock();
        const long pid = static_cast<long>(::getpid());
        StateLock lock(st);
        if ((st.processing || st.parked) && st.thread_pid != pid) {
            // Forked while a batch thread ran or was parked: that thread is not in this process.
            st.processing = st.parked = st.claimed = false;
            st.running.clear();
        }
        id = st.next_id++;
        st.events[id] = Tracked{ev};
        const bool alone = st.queue.empty() && st.running.empty();
        if (!alone) st.last_overlap = Clock::now();
        st.queue.push_back(Request{id, text, callback, now, alone});
        should_start = !st.processing;
        if (should_start) {
            st.processing = true;
            if (st.parked) {
                // The parked thread takes the request: no new thread.
                st.parked = false;
                st.claimed = true;
                should_start = false;
            } else {
                st.thread_pid = pid;
            }
        }
    }
    st.arrived.notify_all();
    if (should_start) start_or_reset(self, st);
    py::object me = py::reinterpret_borrow<py::object>(self);
    if (truthy(callback)) {
        // The value went to the callback: collecting it ends the request's tracking.
        me.attr("get_result")(id);
    } else {
        // The value stays in the result store until the caller collects it with get_result
        // (or the stale sweep takes it).
        MaybeRelease nogil;
        ev->wait(5.0);
    }
    me.attr("cleanup_stale")();
    return py::int_(id);
}

py::object get_result(py::handle self, long long request_id, py::object timeout) {
    BatcherState &st = state_of(self);
    std::shared_ptr<Event> ev;
    {
        StateLock lock(st);
        auto it = st.events.find(request_id);
        if (it == st.events.end()) {
            if (request_id < 0 || request_id >= st.next_id)
                throw py::key_error("no request with id " + std::to_string(request_id) +
                                    " was issued by this batcher");
            return py::none();  // collected or swept already
        }
        ev = it->second.event;
    }
    const double t = timeout.is_none() ? -1.0 : as_double(timeout);
    bool signaled;
    {
        MaybeRelease nogil;
        signaled = ev->wait(t);
    }
    py::object value = py::none();
    {
        StateLock lock(st);
        auto r = st.results.find(request_id);
        if (r != st.results.end()) {
            value = std::move(r->second);
            st.results.erase(r);
        }
        st.events.erase(request_id);
    }
    return signaled ? value : py::object(py::none());
}

void cleanup_stale(py::handle self, py::object max_age_seconds) {
    BatcherState &st = state_of(self);
    const double max_age = as_double(max_age_seconds);
    const double now = wall_clock();
    std::vector<py::object> dropped;  // released after the lock
    std::size_t count = 0;
    {
        StateLock lock(st);
        for (auto it = st.events.begin(); it != st.events.end();) {
            const Tracked &tr = it->second;
            if (tr.delivered_at >= 0.0 && now - tr.delivered_at >= max_age) {
                auto r = st.results.find(it->first);
                if (r != st.results.end()) {
                    dropped.push_back(std::move(r->second));
                    st.results.erase(r);
                }
                it = st.events.erase(it);
                ++count;
            } else {
                ++it;
            }
        }
    }
    if (count) logger_call("info", "[=] Cleaned up " + std::to_string(count) + " stale results");
}

void deliver_result(py::handle self, py::handle req, py::object result, py::object error) {
    BatcherState &st = state_of(self);
    const long long id = py::cast<long long>(req["id"]);
    py::object callback = req["callback"];
    if (truthy(callback)) {
        try {
            callback(error.is_none() ? result : error);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            logger_call("error", "[!] Callback failed for request " + std::to_string(id) + ": " + pystr(e.value()));
        }
    } else {
        StateLock lock(st);
        st.results[id] = error.is_none() ? result : py::object(py::none());
    }
    std::shared_ptr<Event> ev;
    {
        const double now = wall_clock();
        StateLock lock(st);
        if (st.running.erase(id)) ++st.served;
        auto it = st.events.find(id);
        if (it != st.events.end()) {
            it->second.delivered_at = now;
            ev = it->second.event;
        }
    }
    if (ev) ev->set();
}

py::dict request_dict(const Request &r) {
    py::dict d;
    d["id"] = py::int_(r.id);
    d["text"] = r.text;
    d["callback"] = r.callback;
    d["timestamp"] = py::float_(r.timestamp);
    return d;
}

void process_batch(py::handle self, py::list batch) {
    py::object me = py::reinterpret_borrow<py::object>(self);
    py::list texts;
    for (py::handle req : batch) texts.append(req["text"]);
    py::object pipeline = me.attr("pipeline");
    // The rows and what their callbacks make of them (a title's record, named by the label map)
    // are of the same models, while a training on another thread changes them.
    answers::Answering answering(pipeline);
    py::object out = pipeline.attr("prediction_batch")(texts);
    py::ssize_t i = 0;
    for (py::handle req : batch) {
        py::object value = i < py::ssize_t(py::len(out)) ? py::object(out[py::int_(i)]) : py::object(py::none());
        me.attr("_deliver_result")(req, value);
        ++i;
    }
}

// One batch through _process_batch. One title never fails another: when a batch of several
// requests fails, each request it has not delivered is answered alone, in batch order, so only
// a request that fails alone receives an error, its own.
void run_batch(py::object me, BatcherState &st, py::list batch) {
    py::object err;
    if (guarded([&] { me.attr("_process_batch")(batch); }, err)) return;
    logger_call("error", "[!] Batch processing failed: " + pystr(err));
    if (py::len(batch) == 1) {
        me.attr("_deliver_result")(batch[0], py::none(), err);
        return;
    }
    std::vector<long long> ids;
    for (py::handle req : batch) ids.push_back(py::cast<long long>(req["id"]));
    std::vector<bool> undelivered(ids.size());
    {
        StateLock lock(st);
        for (std::size_t i = 0; i < ids.size(); ++i) undelivered[i] = st.running.count(ids[i]) > 0;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!undelivered[i]) continue;
        py::object req = batch[i];
        py::list alone;
        alone.append(req);
        py::object own;
        if (guarded([&] { me.attr("_process_batch")(alone); }, own)) continue;
        logger_call("error", "[!] Batch processing failed: " + pystr(own));
        me.attr("_deliver_result")(req, py::none(), own);
    }
}

void process_batches(py::handle self) {
    BatcherState &st = state_of(self);
    py::object me = py::reinterpret_borrow<py::object>(self);
    register_exit_stop();
    LiveThread live;
    tl_batch_thread = true;
    auto cleanup = [&]() {
        bool restart = false;
        {
            StateLock lock(st);
            st.processing = false;
            st.running.clear();
        }
        {
            StateLock lock(st);
            if (!st.queue.empty() && !st.processing) {
                st.processing = true;
                restart = true;
            }
        }
        tl_batch_thread = false;
        if (restart) start_or_reset(self, st);
    };
    try {
        for (;;) {
            bool at_once;
            {
                StateLock lock(st);
                if (st.queue.empty()) {
                    lock.unlock();
                    if (park(st)) continue;
                    break;
                }
                // One request, nothing else in flight and no burst lately: no other is
                // arriving, so waiting the window would only delay it.
                at_once = st.queue.size() == 1 && st.running.empty() && st.queue.front().alone && st.served > 0 &&
                          Clock::now() - st.last_overlap > kQuietAfterBurst;
            }
            const double wait_ms = as_double(me.attr("max_wait_ms"));
            const long long max_batch = py::cast<long long>(me.attr("max_batch_size"));
            if (!at_once) {
                // The window gathers a burst; it ends early once a whole batch is waiting.
                MaybeRelease nogil;
                std::unique_lock<std::mutex> lk(st.state);
                st.arrived.wait_for(lk, std::chrono::duration<double, std::milli>(std::max(0.0, wait_ms)),
                                    [&] { return (long long)st.queue.size() >= max_batch; });
            }
            py::list batch;
            {
                std::vector<Request> taken;
                {
                    StateLock lock(st);
                    while (!st.queue.empty() && (long long)taken.size() < max_batch) {
                        st.running.insert(st.queue.front().id);
                        taken.push_back(std::move(st.queue.front()));
                        st.queue.pop_front();
                    }
                }
                for (const auto &r : taken) batch.append(request_dict(r));
            }
            if (py::len(batch) == 0) continue;
            run_batch(me, st, batch);
            {
                // Requests a replaced _process_batch left undelivered no longer count as in flight.
                StateLock lock(st);
                st.running.clear();
            }
        }
    } catch (...) {
        cleanup();
        throw;
    }
    // Left parked: the flag was given up under the lock, so a request that came later
    // started a thread of its own.
    tl_batch_thread = false;
}

py::list queue_snapshot(py::handle self) {
    BatcherState &st = state_of(self);
    std::vector<Request> copy;
    {
        StateLock lock(st);
        copy.assign(st.queue.begin(), st.queue.end());
    }
    py::list out;
    for (const auto &r : copy) out.append(request_dict(r));
    return out;
}

void bind_batcher(py::module_ &m) {
    py::class_<BatcherState> cls(m, "AutoBatcherAutomation", py::dynamic_attr());
    cls.def("__init__", &init, py::detail::is_new_style_constructor(), py::arg("pipeline"),
            py::arg("max_batch_size") = 32, py::arg("max_wait_ms") = 50,
            cim::doc("__init__(self, pipeline, max_batch_size=32, max_wait_ms=50)"), py::call_guard<cim::NativeRoad>());
    cls.def("add_request", &add_request, py::arg("text"), py::arg("callback") = py::none(),
            cim::doc("add_request(self, text, callback=None)"), py::call_guard<cim::NativeRoad>());
    cls.def("_start_processing", &start_processing, cim::doc("_start_processing(self)"),
            py::call_guard<cim::NativeRoad>());
    // The batch thread's body lives as long as the batcher and parks between bursts: it is no road in
    // flight (the exit would wait its whole bound for it); the batcher's own exit hook stops it.
    cls.def("_process_batches", &process_batches, cim::doc("_process_batches(self)"));
    cls.def("_process_batch", &process_batch, py::arg("batch"), cim::doc("_process_batch(self, batch)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_deliver_result", &deliver_result, py::arg("req"), py::arg("result"), py::arg("error") = py::none(),
            cim::doc("_deliver_result(self, req, result, error=None)"), py::call_guard<cim::NativeRoad>());
    cls.def("get_result", &get_result, py::arg("request_id"), py::arg("timeout") = 5,
            cim::doc("get_result(self, request_id, timeout=5)"), py::call_guard<cim::NativeRoad>());
    cls.def("cleanup_stale", &cleanup_stale, py::arg("max_age_seconds") = 300,
            cim::doc("cleanup_stale(self, max_age_seconds=300)"), py::call_guard<cim::NativeRoad>());
    // The views take the batcher's lock (with the GIL released) and build Python objects: roads.
    cls.def_property_readonly("processing", cim::road_accessor([](py::handle self) {
        BatcherState &st = state_of(self);
        StateLock lock(st);
        return st.processing;
    }));
    cls.def_property_readonly("next_id", cim::road_accessor([](py::handle self) {
        BatcherState &st = state_of(self);
        StateLock lock(st);
        return st.next_id;
    }));
    cls.def_property_readonly("request_queue", cim::road_accessor(&queue_snapshot));
    cls.def_property_readonly("results", cim::road_accessor([](py::handle self) {
        BatcherState &st = state_of(self);
        std::vector<std::pair<long long, py::object>> copy;
        {
            StateLock lock(st);
            copy.assign(st.results.begin(), st.results.end());
        }
        py::dict d;
        for (auto &kv : copy) d[py::int_(kv.first)] = kv.second;
        return d;
    }));
    cls.def_property_readonly("result_events", cim::road_accessor([](py::handle self) {
        BatcherState &st = state_of(self);
        std::vector<std::pair<long long, bool>> copy;
        {
            StateLock lock(st);
            for (auto &kv : st.events) copy.emplace_back(kv.first, kv.second.event->is_set());
        }
        py::dict d;
        for (auto &kv : copy) d[py::int_(kv.first)] = py::bool_(kv.second);
        return d;
    }));
}

CIM_REGISTER(1820, bind_batcher);

}  // namespace

void Event::set() {
    {
        std::lock_guard<std::mutex> g(mu_);
        set_ = true;
    }
    cv_.notify_all();
}

bool Event::is_set() {
    std::lock_guard<std::mutex> g(mu_);
    return set_;
}

bool Event::wait(double timeout_s) {
    std::unique_lock<std::mutex> lk(mu_);
    if (timeout_s < 0) {
        cv_.wait(lk, [&] { return set_; });
        return true;
    }
    return cv_.wait_for(lk, std::chrono::duration<double>(timeout_s), [&] { return set_; });
}

bool on_batch_thread() { return tl_batch_thread; }

}  // namespace cim::batcher
