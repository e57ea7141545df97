// The result queue's native core `_ResultQueueCore`: its state (in the instance
// dictionary, so the coroutine subclass and embedding programs read it as attributes),
// the argument checks, every state change that runs under the queue's lock (request
// registration, completion, failure, the clean-up pass, forgetting), the delivery
// records, the counters and the webhook address policy. The coroutines that wait, send
// and write live in the thin subclass AsyncResultQueue.
#include <string>

#include "core/checks.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "serving/net/ip_address.hpp"
#include "serving/queue/queue_common.hpp"

namespace cim::serving {
namespace {

// Holds no data of its own: all the queue's state is set as Python attributes on the instance, and
// this empty object only gives pybind11 a native value to own.
struct ResultQueueCore {};

// These match the numeric DEBUG and INFO levels of Python's logging module.
constexpr int kDebug = 10;
constexpr int kInfo = 20;
// In seconds, because the clean-up pass subtracts it from a wall-clock reading and compares the
// result with completed_at.
constexpr double kRetentionSeconds = 3600.0;
// Stands in for a max_size of zero or below, which asyncio.Queue reads as unbounded; the stream
// and the finished table still need a finite limit.
constexpr std::int64_t kDefaultBound = 1000;
constexpr std::int64_t kFinishedPerBound = 10;

std::string two_decimals(double v) { return pyformat(py::float_(v), ".2f"); }

// Bound of the stream queue; the request table keeps ten times as many finished requests.
std::int64_t stream_bound(py::handle self) {
    // Read from the attribute on each call, so a changed _max_size counts from the next one. A
    // size of 50 gives 50, while 0 or -1 gives 1000.
    std::int64_t n = as_index(self.attr("_max_size"));
    return n > 0 ? n : kDefaultBound;
}

// Runs as a new-style pybind11 constructor: it receives the uninitialised slot instead of a
// finished object, fills in the native value, then sets every attribute the other functions read.
// Both integer arguments are checked first, so a bad one raises before anything is allocated.
void init_queue(py::detail::value_and_holder &v_h, py::object max_size, py::object cleanup_interval,
                bool allow_loopback_webhooks) {
    py::object size = int_arg(max_size, "max_size");
    py::object interval = int_arg(cleanup_interval, "cleanup_interval");
    // The value pointer has to be set before init_instance, which builds the holder around it;
    // from then on the holder owns the object and frees it with the instance.
    v_h.value_ptr() = new ResultQueueCore();
    v_h.type->init_instance(v_h.inst, nullptr);
    py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
    py::module_ asyncio = py::module_::import("asyncio");
    self.attr("_requests") = py::dict();
    // Only this queue carries the caller's limit; a size of zero or below makes it unbounded.
    self.attr("_pending_queue") = asyncio.attr("Queue")(py::arg("maxsize") = size);
    // Left unbounded so that put_nowait, called on completion, failure and expiry, cannot raise
    // QueueFull halfway through a state change.
    self.attr("_completion_queue") = asyncio.attr("Queue")();
    // Maps request id to the future its waiter awaits, under the same ids as _requests.
    self.attr("_result_futures") = py::dict();
    // The functions here that change request state do not take this lock themselves; the calling
    // coroutine must already hold it.
    self.attr("_lock") = asyncio.attr("Lock")();
    self.attr("_cleanup_interval") = interval;
    self.attr("_running") = false;
    self.attr("_cleanup_task") = py::none();
    self.attr("_processor_task") = py::none();
    self.attr("_webhook_url") = py::none();
    self.attr("_websocket_clients") = py::list();
    self.attr("_storage_enabled") = false;
    self.attr("_storage_path") = py::none();
    // None means nobody has asked for a stream, and report then skips building entries.
    self.attr("_streaming_queue") = py::none();
    // Every counter that bump raises must start here, since it reads the old value first and a
    // missing key raises KeyError.
    py::dict metrics;
    metrics["total_completed"] = 0;
    metrics["total_failed"] = 0;
    metrics["total_callbacks"] = 0;
    metrics["total_webhooks"] = 0;
    metrics["avg_processing_time"] = 0.0;
    self.attr("_metrics") = metrics;
    // Beyond the table above: the bounds, the webhook policy and the finishing order of
    // requests (oldest first), which the table bound forgets from.
    self.attr("_max_size") = size;
    self.attr("_allow_loopback_webhooks") = allow_loopback_webhooks;
    // Used as an ordered set: the keys are request ids, the values are all None, and the front is
    // the request that finished first.
    self.attr("_finished") = py::module_::import("collections").attr("OrderedDict")();
    self.attr("_background_tasks") = py::set();
}

// What a waiter receives for a request that failed: a RuntimeError whose text is the
// failure's (a worker's error text, "Request timeout", or the exit's refusal of new work), so
// a caller can tell it from a fault of its own call.
py::object failure_error(py::handle error) { return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(error); }

// A future's failure is marked as seen at once: the waiter, when there is one, still
// receives it, and a future nobody awaits leaves no "never retrieved" report behind.
void fail_future(py::handle future, py::object exc) {
    // set_exception raises InvalidStateError on a future that is already done or cancelled, so
    // callers test done() before coming here.
    future.attr("set_exception")(exc);
    future.attr("exception")();
}

// Takes the future out of the table and, if it already ended, marks its exception as seen. Both
// tests are needed: exception() raises InvalidStateError on a pending future and CancelledError on
// a cancelled one. A pending future is removed without being resolved.
void drop_future(py::handle self, py::handle request_id) {
    py::object future = self.attr("_result_futures").attr("pop")(request_id, py::none());
    if (future.is_none()) return;
    if (truthy(future.attr("done")()) && !truthy(future.attr("cancelled")())) future.attr("exception")();
}

// Forget one request: its table entry, its future and its place in the finishing order.
void forget(py::handle self, py::handle request_id) {
    // Each pop has a default, so forgetting an unknown id, or one already partly removed, does
    // nothing and raises nothing. note_finished relies on this, having taken the id out of
    // _finished beforehand.
    self.attr("_requests").attr("pop")(request_id, py::none());
    self.attr("_finished").attr("pop")(request_id, py::none());
    drop_future(self, request_id);
}

// Record that a request finished, and forget the oldest finished ones beyond the bound.
void note_finished(py::handle self, py::handle request_id) {
    py::object finished = self.attr("_finished");
    // Assigning to a key that is already present keeps its old position, so move_to_end is what
    // makes a repeated id count as the newest.
    finished[request_id] = py::none();
    finished.attr("move_to_end")(request_id);
    // With max_size 1000 the table keeps 10 * 1000 = 10000 finished requests; with max_size 0 the
    // default bound gives the same number. Unfinished requests are not counted here.
    const std::int64_t keep = kFinishedPerBound * stream_bound(self);
    // Usually drops at most one entry per call, but a loop also catches up after _max_size was
    // lowered.
    while (static_cast<std::int64_t>(py::len(finished)) > keep) {
        // last=False takes from the front, the oldest finish. popitem returns a (key, value) pair,
        // hence oldest[0] for the id.
        py::tuple oldest = finished.attr("popitem")(py::arg("last") = false);
        forget(self, oldest[0]);
    }
}

// Gives None for an id that was never registered or has been forgotten; callers must test for that
// before reading fields.
py::object lookup(py::handle self, py::handle request_id) {
    return self.attr("_requests").attr("get")(request_id);
}

// Creates the record under a fresh UUID text and files it together with the caller's future. It
// does not put the record on _pending_queue; the caller gets the record back and has to do that
// itself.
py::object register_request(py::object self, py::object texts, py::object api_key, py::object client_ip,
                            py::object callback, py::object webhook_url, py::object future) {
    py::object request_id = py::str(uuid4_text());
    // Positional in field order: keyword calls cost several times more on this hot path.
    py::object request = mod_records().attr("AsyncRequest")(request_id, texts, api_key, client_ip, callback, webhook_url);
    // Record and future share one id, which is how fail_locked, resolve_future and the clean-up
    // pass get from a request to its waiter.
    self.attr("_requests")[request_id] = request;
    self.attr("_result_futures")[request_id] = future;
    return request;
}

void log_submitted(py::handle request) {
    // Tested before the message is built, so the texts are not turned into a string when debug
    // logging is off.
    if (!log_enabled(kDebug)) return;
    log_at("debug", "[=] Submitted request " + pystr(request.attr("request_id")) + ": " +
                        pystr(request.attr("texts")));
}

// Looks only at the three text arguments and touches no queue state; texts, callback and future
// are not examined here.
void check_submit(py::handle api_key, py::handle client_ip, py::handle webhook_url) {
    exact_str(api_key, "api_key", true);
    exact_str(client_ip, "client_ip", true);
    exact_str(webhook_url, "webhook_url", true);
}

// Keeps the first outcome: a second completion or failure is logged and dropped, so a record is
// not queued or counted twice. The callers ask before they change any field.
bool already_finished(py::handle request, py::handle request_id, const Statuses &st) {
    if (!st.finished(request.attr("status"))) return false;
    log_at("warning", "[=] Request " + pystr(request_id) + " already finished");
    return true;
}

// Under the queue's lock: the request produced a result.
void complete_locked(py::object self, py::object request_id, py::object result) {
    exact_str(request_id, "request_id");
    exact_dict(result, "result");
    py::object request = lookup(self, request_id);
    // An id can be missing because the retention or the table bound has already forgotten it, so a
    // late result is only logged and not raised as an error.
    if (request.is_none()) {
        log_at("warning", "[=] Request " + pystr(request_id) + " not found");
        return;
    }
    const Statuses &st = statuses();
    if (already_finished(request, request_id, st)) return;
    // One clock reading serves both completed_at and the duration, so the two agree.
    const double now = wall_now();
    request.attr("status") = st.completed;
    request.attr("result") = result;
    request.attr("completed_at") = now;
    const double took = now - as_double(request.attr("created_at"));
    py::object metrics = self.attr("_metrics");
    const double avg = as_double(metrics["avg_processing_time"]);
    // A moving average that gives the newest request a tenth of the weight. It starts from 0.0, so
    // two requests of 2.0 s each give 0.2 and then 0.1 * 2.0 + 0.9 * 0.2 = 0.38; early values lie
    // well below the real times.
    metrics["avg_processing_time"] = 0.1 * took + (1.0 - 0.1) * avg;
    // The waiter's future is not resolved here. The record travels through the completion queue,
    // and resolve_future hands over the result when that record is processed.
    self.attr("_completion_queue").attr("put_nowait")(request);
    note_finished(self, request_id);
    if (log_enabled(kDebug))
        log_at("debug", "[=] Request " + pystr(request_id) + " completed in " + two_decimals(took) + "s");
}

// Under the queue's lock: the request ended with an error text.
void fail_locked(py::object self, py::object request_id, py::object error) {
    exact_str(request_id, "request_id");
    exact_str(error, "error");
    py::object request = lookup(self, request_id);
    // An unknown id skips only the bookkeeping; a future still filed under it is failed below, so
    // its waiter does not hang.
    if (!request.is_none()) {
        const Statuses &st = statuses();
        if (already_finished(request, request_id, st)) return;
        request.attr("status") = st.failed;
        request.attr("error") = error;
        request.attr("completed_at") = wall_now();
        // Failed records go through the same queue as completed ones, so take_result counts them
        // and report can stream them.
        self.attr("_completion_queue").attr("put_nowait")(request);
        note_finished(self, request_id);
    }
    // Unlike completion, a failure wakes the waiter at once. The future stays in the table,
    // already done, so resolve_future later leaves it alone and forget removes it.
    py::object future = self.attr("_result_futures").attr("get")(request_id);
    if (!future.is_none() && !truthy(future.attr("done")()))
        fail_future(future, failure_error(error));
}

// A looked-up or awaited result: a dictionary or None.
py::object checked_result(py::object value) {
    // PyDict_Check also accepts subclasses of dict; anything else raises TypeError naming the
    // actual type.
    if (!value.is_none() && !PyDict_Check(value.ptr()))
        throw py::type_error("stored result must be a dict or None, got " +
                             pystr(py::type::handle_of(value).attr("__name__")));
    return value;
}

// wait_for_result's arguments: the request id and the time-out in whole seconds.
py::object wait_args(py::object request_id, py::object timeout) {
    // Only validates and converts; whether the id exists is decided later, by the future table or
    // stored_result.
    exact_str(request_id, "request_id");
    return int_arg(timeout, "timeout");
}

// wait_for_result without a future: a completed request's stored result, else ValueError.
py::object stored_result(py::object self, py::object request_id) {
    // Only a completed request yields a value. One that is pending, failed or timed out raises the
    // same ValueError as an id the table does not hold.
    py::object request = lookup(self, request_id);
    if (!request.is_none() && same(request.attr("status"), statuses().completed))
        return checked_result(request.attr("result"));
    throw py::value_error("[=] Unknown request_id: " + pystr(request_id));
}

py::object get_status(py::object self, py::object request_id) {
    exact_str(request_id, "request_id");
    py::object request = lookup(self, request_id);
    // The explicit py::object turns the attribute accessor into a value, so both arms of the
    // conditional have a common type.
    return request.is_none() ? py::none() : py::object(request.attr("status"));
}

py::object get_result(py::object self, py::object request_id) {
    exact_str(request_id, "request_id");
    py::object request = lookup(self, request_id);
    // None covers an unknown id as well as a pending, failed or timed-out request; get_status
    // tells them apart.
    if (request.is_none() || !same(request.attr("status"), statuses().completed)) return py::none();
    return checked_result(request.attr("result"));
}

py::dict get_metrics(py::object self) {
    py::dict out;
    // Copied into a new dictionary, so a caller that edits the answer leaves the live counters
    // alone.
    for (auto item : dict_attr(self, "_metrics")) out[item.first] = item.second;
    // The two queue sizes count records not yet taken out, which is not the same as the per-status
    // counts below.
    out["pending_count"] = self.attr("_pending_queue").attr("qsize")();
    out["completion_count"] = self.attr("_completion_queue").attr("qsize")();
    py::dict requests = dict_attr(self, "_requests");
    // Counts everything still in the table, including finished requests kept for later look-up.
    out["total_requests"] = py::len(requests);
    const Statuses &st = statuses();
    long counts[5] = {0, 0, 0, 0, 0};
    const py::object *members[5] = {&st.pending, &st.processing, &st.completed, &st.failed, &st.timeout};
    // Walks the whole table on each call, so the cost grows with the finished requests being kept.
    // A status matching none of the five is included only in total_requests.
    for (auto item : requests) {
        py::object status = item.second.attr("status");
        for (int i = 0; i < 5; ++i)
            if (same(status, *members[i])) ++counts[i];
    }
    const char *keys[5] = {"pending", "processing", "completed", "failed", "timeout"};
    // All five keys are written even when their count is zero, so readers need not test for them.
    for (int i = 0; i < 5; ++i) out[keys[i]] = counts[i];
    return out;
}

// One clean-up pass, under the queue's lock: waiting requests past their age limit time
// out; finished requests older than the retention are forgotten. A request a worker is
// running is left to the worker's own time-out.
void cleanup_pass(py::object self) {
    const double now = wall_now();
    const Statuses &st = statuses();
    py::dict requests = dict_attr(self, "_requests");
    // Ids are gathered first and handled afterwards, because note_finished can forget entries and
    // a dictionary must not change size while it is iterated.
    py::list expired;
    for (auto item : requests) {
        py::handle request = item.second;
        if (truthy(request.attr("is_expired")) && same(request.attr("status"), st.pending)) expired.append(item.first);
    }
    // Expiry raises TimeoutError where a failed request raises RuntimeError, so a waiter can tell
    // the two apart by type.
    py::object exc_type = mod_builtins().attr("TimeoutError");
    for (auto request_id : expired) {
        py::object request = requests[request_id];
        request.attr("status") = st.timeout;
        request.attr("completed_at") = now;
        request.attr("error") = "Request expired";
        self.attr("_completion_queue").attr("put_nowait")(request);
        // Can push older finished requests out of the table, but not the ids still waiting in
        // expired: those were pending and are not in _finished yet.
        note_finished(self, request_id);
        // Popped here and not left for resolve_future, which will find no future when it processes
        // this record and go on to the remaining steps.
        py::object future = self.attr("_result_futures").attr("pop")(request_id, py::none());
        if (future.is_none()) continue;
        // A pending future gets the TimeoutError. One that already ended only has its exception
        // marked as seen, and a cancelled one is skipped because exception() would raise
        // CancelledError.
        if (!truthy(future.attr("done")()))
            fail_future(future, exc_type("Request " + pystr(request_id) + " expired"));
        else if (!truthy(future.attr("cancelled")()))
            future.attr("exception")();
    }
    // With now at 10000 the cutoff is 6400: a request completed at 6399 is forgotten, one
    // completed at exactly 6400 stays.
    const double cutoff = now - kRetentionSeconds;
    py::list old;
    for (auto item : requests) {
        py::object done_at = item.second.attr("completed_at");
        // An unfinished request has no completion time and is passed over. Requests expired a
        // moment ago carry completed_at = now, so they survive this pass and their status can
        // still be read.
        if (truthy(done_at) && as_double(done_at) < cutoff) old.append(item.first);
    }
    for (auto request_id : old) forget(self, request_id);
    // Reports only the requests that timed out in this pass; those dropped by age are not
    // mentioned.
    if (py::len(expired) > 0)
        log_at("info", "[=] Cleaned up " + std::to_string(py::len(expired)) + " expired requests");
}

// Reads the old value and stores old + 1, so the key must already exist in the metrics dictionary.
void bump(py::handle metrics, const char *key) {
    py::object current = metrics[key];
    metrics[key] = current + py::int_(1);
}

// The result processor's counting step; answers the callback to run, or None.
py::object take_result(py::object self, py::object request) {
    py::object metrics = self.attr("_metrics");
    // Judged by the error field, not the status, so an expired request, whose error is "Request
    // expired", counts as failed.
    const char *counter = request.attr("error").is_none() ? "total_completed" : "total_failed";
    bump(metrics, counter);
    py::object callback = request.attr("callback");
    if (!truthy(callback)) return py::none();
    // Counted when the callback is handed out, before it runs, so a callback that later raises is
    // included.
    bump(metrics, "total_callbacks");
    return callback;
}

// The waiter's future, then the webhook address this record goes to (None for none).
py::object resolve_future(py::object self, py::object request) {
    py::object request_id = request.attr("request_id");
    py::object error = request.attr("error");
    py::object futures = self.attr("_result_futures");
    py::object future = futures.attr("get")(request_id);
    // A future that is already done was settled by fail_locked or cancelled by its waiter; setting
    // it again would raise InvalidStateError.
    if (!future.is_none() && !truthy(future.attr("done")())) {
        if (PyUnicode_Check(error.ptr()) && PyUnicode_GET_LENGTH(error.ptr()) > 0)
            fail_future(future, failure_error(error));
        else
            future.attr("set_result")(request.attr("result"));
        // The waiter holds its own reference to the future, so the table entry can go. Later
        // look-ups fall back on the stored result.
        futures.attr("pop")(request_id, py::none());
    }
    // Webhooks are for successes only: a record with an error answers None whatever addresses are
    // configured.
    if (!error.is_none()) return py::none();
    // The request's own address wins over the queue-wide one. An empty text counts as not given,
    // so it falls back to _webhook_url, and if that is empty or None too, no webhook is sent.
    py::object own = request.attr("webhook_url");
    py::object url = (PyUnicode_Check(own.ptr()) && PyUnicode_GET_LENGTH(own.ptr()) > 0)
                         ? own
                         : py::object(self.attr("_webhook_url"));
    return truthy(url) ? url : py::none();
}

// Needs a finished record: completed_at is filled in by completion, failure and expiry.
double processing_time(py::handle request) {
    return as_double(request.attr("completed_at")) - as_double(request.attr("created_at"));
}

py::dict webhook_payload(py::object request) {
    py::dict d;
    d["request_id"] = request.attr("request_id");
    // Can be a constant because resolve_future gives no webhook address for a record with an
    // error.
    d["status"] = "success";
    d["result"] = request.attr("result");
    d["timestamp"] = request.attr("completed_at");
    return d;
}

// Carries the error field beside the result, so unlike the webhook payload it can describe a
// failed request too.
py::dict websocket_message(py::object request) {
    py::dict d;
    d["type"] = "prediction_complete";
    d["request_id"] = request.attr("request_id");
    d["result"] = request.attr("result");
    d["error"] = request.attr("error");
    d["processing_time"] = processing_time(request);
    return d;
}

// Kept apart from resolve_future so that choosing an address does not count as sending; the
// counter moves only when the sender calls this.
void webhook_sent(py::object self) {
    py::object metrics = self.attr("_metrics");
    bump(metrics, "total_webhooks");
}

// The stream entry (the oldest is dropped when the stream is full) and the record's line.
void report(py::object self, py::object request) {
    py::object stream = self.attr("_streaming_queue");
    if (!stream.is_none()) {
        py::dict entry;
        entry["request_id"] = request.attr("request_id");
        entry["result"] = request.attr("result");
        entry["error"] = request.attr("error");
        entry["completed_at"] = request.attr("completed_at");
        // Removing one entry is enough, since exactly one is added next. With a bound of 1000 the
        // 1001st unread entry pushes out the first, and put_nowait does not raise QueueFull.
        if (truthy(stream.attr("full")())) stream.attr("get_nowait")();
        stream.attr("put_nowait")(entry);
    }
    if (log_enabled(kInfo))
        log_at("info", "[=] Request " + pystr(request.attr("request_id")) + " processed - [=] Success: " +
                           (request.attr("error").is_none() ? "True" : "False") +
                           ", [=] Time: " + two_decimals(processing_time(request)) + "s");
}

// The limit is finite even when max_size asks for an unbounded pending queue, so a stream nobody
// reads cannot grow without end.
py::object new_stream(py::object self) {
    return mod_asyncio().attr("Queue")(py::arg("maxsize") = stream_bound(self));
}

py::object get_result_stream(py::object self) {
    // Created on first use, so results reported earlier are not in it. Later callers get the same
    // queue, and each entry therefore reaches only one of them.
    if (self.attr("_streaming_queue").is_none()) self.attr("_streaming_queue") = new_stream(self);
    return self.attr("_streaming_queue");
}

void check_start(py::handle webhook_url, py::handle storage_path) {
    exact_str(webhook_url, "webhook_url", true);
    exact_str(storage_path, "storage_path", true);
}

void configure(py::object self, py::object webhook_url, py::object storage_path, py::object enable_streaming) {
    self.attr("_webhook_url") = webhook_url;
    // Only a non-empty text switches storage on; None or an empty path leaves it off.
    self.attr("_storage_enabled") = PyUnicode_Check(storage_path.ptr()) && PyUnicode_GET_LENGTH(storage_path.ptr()) > 0;
    self.attr("_storage_path") = storage_path;
    // Makes a fresh queue even if one exists, and a reader still holding the old one gets nothing
    // further. A false value leaves the present stream in place.
    if (truthy(enable_streaming)) self.attr("_streaming_queue") = new_stream(self);
}

// The result file: its path, a temporary path beside it, and its text.
py::tuple result_file(py::object request_id, py::object result, py::object request) {
    py::module_ os = py::module_::import("os");
    const std::string name = pystr(request_id);
    // Ids are generated UUIDs; anything else must still name a file directly in the folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
        throw py::value_error("request id is not a plain file name: " + short_repr(request_id));
    // The request's texts are stored under the key "text", which is what readers of the file must
    // look for.
    py::dict rec;
    rec["request_id"] = request_id;
    rec["text"] = request.attr("texts");
    rec["result"] = result;
    rec["created_at"] = request.attr("created_at");
    rec["completed_at"] = request.attr("completed_at");
    rec["processing_time"] = processing_time(request);
    // Serialised before the caller has anything to write, so a result JSON cannot represent raises
    // here and leaves no half-written file.
    py::object text = py::module_::import("json").attr("dumps")(rec, py::arg("indent") = 2);
    // Returns two items, the bare file name and the JSON text; an id of "ab12" gives "ab12.json".
    // Joining it to the storage folder is left to the caller.
    return py::make_tuple(name + ".json", text);
}

void check_store(py::handle request_id, py::handle result) {
    exact_str(request_id, "request_id");
    exact_dict(result, "result");
}

// Marked noreturn because callers go on to use a value right after the check that leads here, as
// check_address does with *addr.
[[noreturn]] void refuse_webhook(py::handle url, const std::string &reason) {
    throw py::value_error("Webhook address refused: " + pystr(url) + " (" + reason + ")");
}

// The address policy on an address text (a literal host, or what a name resolved to).
void check_address(py::object self, py::handle url, const std::string &address) {
    auto addr = net::parse_address(address);
    // A text that does not parse is refused instead of being let through unjudged.
    if (!addr) refuse_webhook(url, "unrecognised address " + address);
    if (const char *why = net::outbound_refusal(*addr, truthy(self.attr("_allow_loopback_webhooks"))))
        refuse_webhook(url, std::string(why) + " address " + net::canonical(*addr));
}

// Scheme and host of a webhook address, read as the HTTP client reads them. A literal
// address is judged here and answers None; a name answers (host, port) for resolving.
py::object webhook_host(py::object self, py::object url) {
    exact_str(url, "url");
    py::object parsed;
    py::object err;
    // The Python exception from yarl is caught and its text reused, so a malformed URL ends in the
    // same ValueError as every other refusal.
    if (!guarded([&] { parsed = py::module_::import("yarl").attr("URL")(url); }, err))
        refuse_webhook(url, "not a valid URL: " + pystr(err));
    const std::string scheme = pystr(parsed.attr("scheme"));
    if (scheme != "http" && scheme != "https") refuse_webhook(url, "only http and https addresses are allowed");
    // yarl gives an IPv6 host without its square brackets, which is the form parse_address can
    // read.
    py::object host = parsed.attr("host");
    if (host.is_none() || pystr(host).empty()) refuse_webhook(url, "no host");
    const std::string h = pystr(host);
    // Parsing only decides whether the host is a literal address; check_address then applies the
    // policy and raises if it is refused.
    if (net::parse_address(h)) {
        check_address(self, url, h);
        return py::none();
    }
    // A name has not been judged yet: each address it resolves to must still go through
    // _check_webhook_address before a connection is made. yarl fills in the scheme's default port,
    // so an https URL without one gives 443.
    return py::make_tuple(host, parsed.attr("port"));
}

void bind_result_queue(py::module_ &m) {
    // dynamic_attr gives instances the dictionary in which init_queue stores all the state;
    // without it, setting those attributes would fail.
    py::class_<ResultQueueCore> cls(m, "_ResultQueueCore", py::dynamic_attr());
    cls.def("__init__", &init_queue, py::detail::is_new_style_constructor(), py::arg("max_size") = 1000,
            py::arg("cleanup_interval") = 60, py::kw_only(), py::arg("allow_loopback_webhooks") = false,
            cim::doc("__init__(self, max_size=1000, cleanup_interval=60, *, allow_loopback_webhooks=False)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_register", &register_request, py::arg("texts"), py::arg("api_key"), py::arg("client_ip"),
            py::arg("callback"), py::arg("webhook_url"), py::arg("future"),
            cim::doc("_register(self, texts, api_key, client_ip, callback, webhook_url, future)"),
            py::call_guard<cim::NativeRoad>());
    // The static bindings are the helpers that need only their arguments and no queue instance.
    cls.def_static("_log_submitted", &log_submitted, py::arg("request"), cim::doc("_log_submitted(request)"),
                   py::call_guard<cim::NativeRoad>());
    cls.def_static("_check_submit", &check_submit, py::arg("api_key"), py::arg("client_ip"),
                   py::arg("webhook_url"), cim::doc("_check_submit(api_key, client_ip, webhook_url)"),
                   py::call_guard<cim::NativeRoad>());
    cls.def("_complete_locked", &complete_locked, py::arg("request_id"), py::arg("result"),
            cim::doc("_complete_locked(self, request_id, result)"), py::call_guard<cim::NativeRoad>());
    cls.def("_fail_locked", &fail_locked, py::arg("request_id"), py::arg("error"),
            cim::doc("_fail_locked(self, request_id, error)"), py::call_guard<cim::NativeRoad>());
    cls.def_static("_wait_args", &wait_args, py::arg("request_id"), py::arg("timeout"),
                   cim::doc("_wait_args(request_id, timeout)"), py::call_guard<cim::NativeRoad>());
    cls.def_static("_checked_result", &checked_result, py::arg("value"), cim::doc("_checked_result(value)"),
                   py::call_guard<cim::NativeRoad>());
    cls.def("_stored_result", &stored_result, py::arg("request_id"), cim::doc("_stored_result(self, request_id)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_cleanup_pass", &cleanup_pass, cim::doc("_cleanup_pass(self)"), py::call_guard<cim::NativeRoad>());
    cls.def("_forget", [](py::object self, py::object request_id) { forget(self, request_id); },
            py::arg("request_id"), cim::doc("_forget(self, request_id)"), py::call_guard<cim::NativeRoad>());
    cls.def("_take_result", &take_result, py::arg("request"), cim::doc("_take_result(self, request)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_resolve_future", &resolve_future, py::arg("request"), cim::doc("_resolve_future(self, request)"),
            py::call_guard<cim::NativeRoad>());
    cls.def_static("_webhook_payload", &webhook_payload, py::arg("request"), cim::doc("_webhook_payload(request)"),
                   py::call_guard<cim::NativeRoad>());
    cls.def_static("_websocket_message", &websocket_message, py::arg("request"),
                   cim::doc("_websocket_message(request)"), py::call_guard<cim::NativeRoad>());
    cls.def("_webhook_sent", &webhook_sent, cim::doc("_webhook_sent(self)"), py::call_guard<cim::NativeRoad>());
    cls.def("_report", &report, py::arg("request"), cim::doc("_report(self, request)"),
            py::call_guard<cim::NativeRoad>());
    cls.def_static("_check_start", &check_start, py::arg("webhook_url"), py::arg("storage_path"),
                   cim::doc("_check_start(webhook_url, storage_path)"), py::call_guard<cim::NativeRoad>());
    cls.def("_configure", &configure, py::arg("webhook_url"), py::arg("storage_path"), py::arg("enable_streaming"),
            cim::doc("_configure(self, webhook_url, storage_path, enable_streaming)"),
            py::call_guard<cim::NativeRoad>());
    cls.def_static("_result_file", &result_file, py::arg("request_id"), py::arg("result"), py::arg("request"),
                   cim::doc("_result_file(request_id, result, request)"), py::call_guard<cim::NativeRoad>());
    cls.def_static("_check_store", &check_store, py::arg("request_id"), py::arg("result"),
                   cim::doc("_check_store(request_id, result)"), py::call_guard<cim::NativeRoad>());
    cls.def("_webhook_host", &webhook_host, py::arg("url"), cim::doc("_webhook_host(self, url)"),
            py::call_guard<cim::NativeRoad>());
    // The second half of the webhook check: webhook_host returns names unjudged, and this applies
    // the same policy to an address text found for them.
    cls.def("_check_webhook_address",
            [](py::object self, py::object url, const std::string &address) { check_address(self, url, address); },
            py::arg("url"), py::arg("address"), cim::doc("_check_webhook_address(self, url, address)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_result_stream", &get_result_stream, cim::doc("_result_stream(self)"), py::call_guard<cim::NativeRoad>());
    // Accepts a request and changes nothing; the counters move in take_result and webhook_sent,
    // and the average in complete_locked.
    cls.def("_update_metrics", [](py::object, py::object) {}, py::arg("request"),
            cim::doc("_update_metrics(self, request)"), py::call_guard<cim::NativeRoad>());
    cls.def("get_status", &get_status, py::arg("request_id"), cim::doc("get_status(self, request_id)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("get_result", &get_result, py::arg("request_id"), cim::doc("get_result(self, request_id)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("get_metrics", &get_metrics, cim::doc("get_metrics(self)"), py::call_guard<cim::NativeRoad>());
}

CIM_REGISTER(2701, bind_result_queue);

}  // namespace
}  // namespace cim::serving
