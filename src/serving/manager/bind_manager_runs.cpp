// Per-sample prediction runs of the async manager (one secured predict per sample, one
// record each, a summary of the labels) and the manager-level advanced prediction.
#include <string>

#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "serving/gateway/manager_core.hpp"
#include "serving/queue/queue_common.hpp"

namespace cim::serving {
namespace {

// Joins the exception's type name and its message, as in "ValueError: bad shape".
// prediction_method stores this text in a failed sample's record, so the record holds a plain
// string and not the exception.
std::string error_text(const py::object &err) {
    return pystr(py::type::handle_of(err).attr("__name__")) + ": " + pystr(err);
}

// ------------------------------------------------------------------ manager-level advanced prediction

py::tuple advanced_prediction_method(py::object self, py::object manager, py::object test_titles, py::object label_map,
                                     py::object rules, py::object X, py::object y, py::object method) {
    // Filled inside the guarded block and read only when that block succeeded.
    py::tuple out;
    py::object err;
    const bool ok = guarded(
        [&] {
            py::object result;
            // The type test comes first so that a None or other non-string method is not read as
            // text. The match is exact: a different spelling or case takes the titles-only branch.
            if (PyUnicode_Check(method.ptr()) && pystr(method) == "Transformer_included") {
                print_line("== PREDICTION 1: (advanced predictions with expected labels transformer included)");
                // The titles go through unchanged here, pairs included. The transformer flag comes
                // from this object's own pipeline, not from the manager passed in.
                result = manager.attr("advanced_prediction_method")(
                    test_titles, label_map, rules, py::arg("X") = X, py::arg("y") = y, py::arg("show_proba") = true,
                    py::arg("top_k") = 4, py::arg("use_transformer") = self.attr("pipeline").attr("use_transformer"),
                    py::arg("return_attention") = false);
            } else {
                print_line("== PREDICTION 2: (titles only without transformer) ==");
                // A pair gives its title; a plain title is passed whole.
                py::list titles;
                // For example, [("Title A", 1), "Title B"] becomes ["Title A", "Title B"]. An
                // empty pair raises on its first item, which ends in the failure result below.
                for (auto item : test_titles) {
                    if (PyTuple_Check(item.ptr()) || PyList_Check(item.ptr()))
                        titles.append(item[py::int_(0)]);
                    else
                        titles.append(item);
                }
                result = manager.attr("advanced_prediction_method")(titles, label_map, rules, py::arg("X") = X,
                                                                     py::arg("y") = y, py::arg("show_proba") = true);
            }
            // Python's tuple() takes any iterable, so the manager may answer with a list as well
            // as a tuple before three items are asked for.
            out = unpack(py::tuple(cim::builtin("tuple")(result)), 3);
        },
        err);
    if (ok) return py::make_tuple(out[0], out[1], out[2]);
    log_at("error", "[-] Advanced prediction failed: " + pystr(err));
    // A failure has the same three-item shape as a success, so callers can unpack both; the reason
    // is found only in the log.
    return py::make_tuple(py::none(), py::none(), 0.0);
}

// ------------------------------------------------------------------ sample preparation

py::tuple split_samples(py::object self, py::object X_samples, py::object y_samples, py::object chunk_size) {
    (void)self;
    py::module_ np = numpy();
    // There are two ways to split. An ndarray is cut along its first axis into chunks of
    // chunk_size rows; anything else is iterated, each item being one sample, and chunk_size is
    // not read.
    py::list inputs;
    py::object targets = py::none();
    if (py::isinstance(X_samples, np.attr("ndarray"))) {
        // At least 1, since a step of zero or less would keep the loops below from ever reaching
        // n.
        const std::int64_t step = std::max<std::int64_t>(1, as_index(int_arg(chunk_size, "chunk_size")));
        const std::int64_t n = static_cast<std::int64_t>(py::len(X_samples));
        // With n = 5 and step = 2 the slices are 0:2, 2:4 and 4:5. A chunk keeps its row axis even
        // when it holds one row, and is a NumPy view of the caller's array, not a copy.
        for (std::int64_t s = 0; s < n; s += step) inputs.append(X_samples[py::slice(s, std::min(n, s + step), 1)]);
        if (!y_samples.is_none()) {
            // Lets a plain list of targets be sliced in the same way as the array of samples.
            py::object ys = np.attr("asarray")(y_samples);
            const std::int64_t m = static_cast<std::int64_t>(py::len(ys));
            // Checked before cutting, because a Python slice past the end raises nothing: a short
            // y would just give short or empty target chunks.
            if (m != n)
                throw py::value_error("y_samples has " + std::to_string(m) + " rows but X_samples has " +
                                      std::to_string(n));
            py::list t;
            // These must stay the same bounds as for the inputs, so that targets[i] holds the rows
            // that belong to inputs[i].
            for (std::int64_t s = 0; s < n; s += step) t.append(ys[py::slice(s, std::min(n, s + step), 1)]);
            targets = t;
        }
    } else {
        // Copied into a list because a generator can be walked only once, while the run needs a
        // length, a slice and an index.
        for (auto x : X_samples) inputs.append(x);
        if (!y_samples.is_none()) {
            py::list t;
            for (auto v : y_samples) t.append(v);
            if (py::len(t) != py::len(inputs))
                throw py::value_error("y_samples has " + std::to_string(py::len(t)) + " items but X_samples has " +
                                      std::to_string(py::len(inputs)));
            targets = t;
        }
    }
    // Raised before any prediction is made; prediction_method reports it and returns None.
    if (py::len(inputs) == 0) throw py::value_error("X_samples is empty: nothing to predict");
    // The targets are None without y_samples, else a list exactly as long as the inputs.
    return py::make_tuple(inputs, targets);
}

// ------------------------------------------------------------------ summary

py::dict summarize_predictions(py::object self, py::list results, py::object task, py::object y) {
    // labels and good grow together, so they have equal length and order. Failed records take no
    // part in the statistics.
    py::list labels;
    py::list good;
    for (auto r : results) {
        if (truthy(r["ok"])) {
            good.append(r);
            labels.append(r["label"]);
        }
    }
    py::dict summary;
    // Both counts are set outside the guarded block, so the summary has them even if the
    // statistics fail.
    summary["succeeded"] = py::len(good);
    summary["failed"] = py::len(results) - py::len(good);
    py::object err;
    const bool ok = guarded(
        [&] {
            // A task named by the caller is kept as it is. Only "auto" is resolved, and only if at
            // least one sample succeeded; otherwise the summary reports "auto" itself.
            py::object chosen = task;
            py::handle builtins = mod_builtins();
            if (PyUnicode_Check(task.ptr()) && pystr(task) == "auto" && py::len(labels) > 0) {
                if (y.is_none()) {
                    bool any_text = false;
                    // One text label is enough to settle on classification, whatever the others
                    // are.
                    for (auto l : labels)
                        if (PyUnicode_Check(l.ptr())) {
                            any_text = true;
                            break;
                        }
                    if (any_text) {
                        chosen = py::str("classification");
                    } else {
                        // Without targets the values decide: labels 2 and 3.0 are whole and mean
                        // classification, while a single 0.5 means regression. NaN and infinity
                        // are not whole either, so they also lead to regression.
                        bool whole = true;
                        try {
                            for (auto l : labels) {
                                py::object f = builtins.attr("float")(l);
                                if (!truthy(f.attr("is_integer")())) {
                                    whole = false;
                                    break;
                                }
                            }
                            chosen = py::str(whole ? "classification" : "regression");
                        } catch (py::error_already_set &e) {
                            // A label that float() refuses, such as a list, means classification.
                            // Other exceptions go on to the outer guard.
                            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
                            chosen = py::str("classification");
                        }
                    }
                } else {
                    chosen = self.attr("infer_target_type")(self.attr("pipeline").attr("vocab_size"), y);
                }
            }
            summary["task"] = chosen;
            // Leaves the block as a success with no statistics, and keeps the division by n
            // further down away from zero.
            if (py::len(good) == 0) return;
            // Any task other than exactly "regression" is summarised by counting labels.
            if (PyUnicode_Check(chosen.ptr()) && pystr(chosen) == "regression") {
                py::list values;
                try {
                    for (auto l : labels) values.append(builtins.attr("float")(l));
                } catch (py::error_already_set &e) {
                    // The summary keeps its task and counts and gains a note in place of the
                    // statistics; a different exception goes to the outer guard.
                    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
                    summary["note"] = "labels are not scalar numbers; no statistics computed";
                    return;
                }
                py::module_ np = numpy();
                py::object arr = np.attr("asarray")(values, py::arg("dtype") = np.attr("float64"));
                // float() turns the NumPy scalars into plain Python floats. np.std divides by n by
                // default, so labels 1 and 3 give mean 2 and std 1, and a single label gives std
                // 0.
                summary["mean"] = builtins.attr("float")(np.attr("mean")(arr));
                summary["std"] = builtins.attr("float")(np.attr("std")(arr));
                summary["min"] = builtins.attr("float")(np.attr("min")(arr));
                summary["max"] = builtins.attr("float")(np.attr("max")(arr));
                return;
            }
            py::dict counts;
            for (auto l : labels) {
                // Text, int and float labels are their own keys; others, such as lists or arrays,
                // may not be hashable and are counted by their repr. Python treats 1, 1.0 and True
                // as equal keys, so these share one count.
                py::object key = (PyUnicode_Check(l.ptr()) || PyLong_Check(l.ptr()) || PyFloat_Check(l.ptr()))
                                     ? py::reinterpret_borrow<py::object>(l)
                                     : py::object(py::str(pyrepr(l)));
                counts[key] = counts.contains(key) ? py::object(py::object(counts[key]) + py::int_(1)) : py::object(py::int_(1));
            }
            py::object majority = py::none();
            std::int64_t best = -1;
            for (auto item : counts) {
                const std::int64_t c = as_index(item.second);
                // The strict comparison and the insertion order of the dict give a tie to the
                // label seen first: a, b, b, a yields a.
                if (c > best) {
                    best = c;
                    majority = py::reinterpret_borrow<py::object>(item.first);
                }
            }
            const double n = static_cast<double>(py::len(good));
            // Summed with Python's own addition, so a confidence may be any object that adds to a
            // number.
            py::object total_conf = py::int_(0);
            for (auto r : good) total_conf = total_conf + py::object(r["confidence"]);
            summary["label_counts"] = counts;
            summary["majority_label"] = majority;
            // The share of successful samples that gave the majority label: a, a, b gives 2/3.
            // Failed samples do not lower it.
            summary["agreement"] = static_cast<double>(best) / n;
            summary["mean_confidence"] = total_conf / py::float_(n);
        },
        err, true);
    // The failure is printed, not raised. Keys written before it stay in the summary, so a caller
    // may receive only part of the statistics.
    if (!ok) {
        print_line("[>] Asynchronous prediction summary failed due to: " + pystr(err));
        print_traceback(err);
    }
    return summary;
}

// ------------------------------------------------------------------ the run

py::object prediction_method(py::object self, py::object payload, py::object X_samples, py::object y_samples,
                             py::object chunk_size, py::object max_predictions, py::object task, py::object timeout,
                             py::object api_key, py::object client_ip, py::object overall_timeout,
                             py::object stop_on_error) {
    py::object report;
    py::object err;
    // The outer guard covers the run as a whole: splitting, capping, reading the time limit and
    // summarising. A failure there gives None, while a failing predict is caught further in and
    // costs only its own record.
    const bool ok = guarded(
        [&] {
            py::tuple prepared = self.attr("_split_samples")(X_samples, y_samples, chunk_size);
            py::object inputs = prepared[0], targets = prepared[1];
            if (!max_predictions.is_none()) {
                // The cap counts entries of inputs, which for an array are chunks: 10 rows with
                // chunk_size 4 and a cap of 2 run 8 rows. It follows Python's slice rules, so -1
                // drops the last entry and 0 leaves none. Targets need the same cut to stay
                // paired.
                py::object cap = mod_builtins().attr("int")(max_predictions);
                inputs = inputs[py::slice(py::none(), cap, py::none())];
                if (!targets.is_none()) targets = targets[py::slice(py::none(), cap, py::none())];
            }
            const double start = wall_now();
            py::list records;
            // Kept after the loop because the summary needs the targets of the last request that
            // was built.
            py::object last_request;
            bool built = false;
            Py_ssize_t i = 0;
            py::handle builtins = mod_builtins();
            for (auto input : inputs) {
                // Taken before any skip, so the index in a record is always the position in inputs
                // and finds the matching target.
                const Py_ssize_t index = i++;
                // Looked at only between samples; a predict already under way is not interrupted.
                // With a limit of 10 s and samples of 6 s each, the third would begin at about 12
                // s and is skipped. Every later sample is still given a record with the same keys
                // as a real one.
                if (!overall_timeout.is_none() && wall_now() - start > as_double(overall_timeout)) {
                    py::dict skipped;
                    skipped["index"] = index;
                    skipped["ok"] = false;
                    skipped["label"] = py::none();
                    skipped["confidence"] = 0.0;
                    skipped["elapsed"] = 0.0;
                    skipped["n_rows"] = py::none();
                    skipped["error"] = "skipped: overall_timeout reached";
                    records.append(skipped);
                    continue;
                }
                // A new dict for each sample, so the caller's payload keeps its own X and y. The
                // copy is shallow: the other values are shared by all requests.
                py::dict request = builtins.attr("dict")(payload);
                request["X"] = input;
                request["y"] = targets.is_none() ? py::object(py::none()) : py::object(targets[py::int_(index)]);
                last_request = request;
                // Says that a request was made, not that its prediction succeeded.
                built = true;
                // An input without a length gives -1 and leaves a Python error set, which must be
                // cleared before more Python calls are made. Its n_rows is then None.
                const Py_ssize_t len = PyObject_Length(input.ptr());
                if (len < 0) PyErr_Clear();
                const double began = wall_now();
                py::object label = py::none(), error = py::none();
                double confidence = 0.0;
                py::object sample_err;
                // The inner guard keeps one sample's exception from ending the run. The time-out
                // passed to predict applies to this sample, apart from overall_timeout.
                const bool sample_ok = guarded(
                    [&] {
                        py::object raw = self.attr("predict")(request, py::arg("timeout") = timeout,
                                                              py::arg("retries") = py::none(),
                                                              py::arg("api_key") = api_key,
                                                              py::arg("client_ip") = client_ip);
                        // A sample can fail in two ways: by an exception, or by a normal answer
                        // whose third item is an error.
                        py::tuple triple = unpack(self.attr("_normalize_prediction")(raw), 3);
                        label = triple[0];
                        confidence = as_double(triple[1]);
                        error = triple[2];
                    },
                    sample_err);
                // The exception may have come after label was assigned, for instance while the
                // confidence was converted, so all three values are set again.
                if (!sample_ok) {
                    label = py::none();
                    confidence = 0.0;
                    error = py::str(error_text(sample_err));
                }
                py::dict rec;
                rec["index"] = index;
                // Only the error decides: a None label without an error still counts as a success.
                rec["ok"] = error.is_none();
                rec["label"] = label;
                rec["confidence"] = confidence;
                rec["elapsed"] = wall_now() - began;
                rec["n_rows"] = len < 0 ? py::object(py::none()) : py::object(py::int_(len));
                rec["error"] = error;
                records.append(rec);
                // Tested after the record is stored, so the failing sample is the last entry in
                // the results.
                if (!error.is_none() && truthy(stop_on_error)) break;
            }
            py::dict out;
            // total_samples is counted after the cap. total_run counts records, skipped ones
            // included, and is the smaller of the two only when stop_on_error ended the loop.
            out["total_samples"] = py::len(inputs);
            out["total_run"] = py::len(records);
            out["elapsed"] = wall_now() - start;
            out["results"] = records;
            // Reached when the cap left no input or the time limit skipped every sample. There is
            // then no last request to take y from, and the caller gets None instead of a report.
            if (!built) throw py::value_error("no sample was run: nothing to summarise");
            // Only the targets of the last request go along, so with "auto" that one chunk, not
            // the whole of y_samples, is what the task is inferred from.
            py::dict summary = self.attr("_summarize_predictions")(records, task, last_request["y"]);
            // The summary's keys are laid beside the run's own at the top level of the report, not
            // nested under a key.
            for (auto item : summary) out[item.first] = item.second;
            report = out;
        },
        err, true);
    if (ok) return report;
    print_line("[>] Asynchronous prediction method failed due to: " + pystr(err));
    print_traceback(err);
    return py::none();
}

// ------------------------------------------------------------------ batch loops

void ensure_running(py::handle self) {
    // The refusal comes first so that a request cannot bring back a stopped manager.
    // start_for_request looks again if its start is refused, because a stop may arrive between the
    // two calls.
    gateway::refuse_when_stopped(self);
    if (!truthy(self.attr("is_running"))) gateway::start_for_request(self);
}

// A batch holds at most the sanitiser's batch bound of texts (SecurityError otherwise).
void batch_bound(py::handle self, py::handle texts) {
    self.attr("sanitizer").attr("validate_batch_size")(py::int_(py::len(texts)));
}

// Shared by predict_batch and predict_batch_from. All argument checks, and the batch bound, come
// before ensure_running, so a bad call never starts the manager. The list must be exactly a list,
// and its items exactly str or None.
py::list predict_batch_checked(py::object self, py::object texts, py::object timeout, py::object api_key,
                               py::object client_ip) {
    if (!PyList_CheckExact(texts.ptr())) raise_arg_type("texts", "list", texts);
    for (auto t : texts)
        if (!t.is_none() && !PyUnicode_CheckExact(t.ptr())) raise_arg_type("texts", "list of str", t);
    if (!timeout.is_none() && !PyFloat_Check(timeout.ptr()) && !PyLong_Check(timeout.ptr()))
        raise_arg_type("timeout", "float", timeout);
    exact_str(api_key, "api_key", true);
    if (py::len(texts) > 0) batch_bound(self, texts);
    // An int time-out becomes a float here, so the batch road receives either a float or None.
    py::object limit = timeout.is_none() ? py::object(py::none()) : py::object(py::float_(as_double(timeout)));
    ensure_running(self);
    // Returned only after ensure_running, so an empty batch goes through the same stopped check as
    // a full one.
    if (py::len(texts) == 0) return py::list();
    // The road walks its own copy: a caller's thread changing the list meanwhile changes nothing.
    PyObject *copy = PySequence_List(texts.ptr());
    // A null result means that Python has already set the exception, which is thrown on. Otherwise
    // the new reference is handed over by reinterpret_steal, without a second count.
    if (!copy) throw py::error_already_set();
    return gateway::predict_batch_road(self, py::reinterpret_steal<py::list>(copy), limit, api_key, client_ip);
}

// The Python-facing form has no client address and passes None; predict_batch_from is the one that
// carries it.
py::list predict_batch(py::object self, py::object texts, py::object timeout, py::object api_key) {
    return predict_batch_checked(self, texts, timeout, api_key, py::none());
}

// Calls predict once per text, in order, with the single-pass method. An exception from one call
// ends the batch, and the results gathered so far are not returned.
py::list single_pass_predict_batch(py::object self, py::object texts, py::object timeout, py::object api_key) {
    // One text is one title, never a sequence of one-character titles.
    if (PyUnicode_Check(texts.ptr())) {
        py::list one;
        one.append(texts);
        texts = one;
    }
    if (PyObject_Length(texts.ptr()) > 0) batch_bound(self, texts);
    // PyObject_Length leaves a Python error set for an object without a length; it must not be
    // pending when the next Python call is made.
    PyErr_Clear();
    ensure_running(self);
    py::list out;
    for (auto t : texts)
        out.append(self.attr("predict")(t, timeout, py::arg("api_key") = api_key, py::arg("method") = "singlepass"));
    return out;
}

// Adds these functions to the manager class. The underscore names must stay bound under these
// spellings, since prediction_method reaches them through self.attr, which also lets a Python
// subclass override them.
void bind_manager_runs(py::module_ &m) {
    auto cls = gateway::manager_class(m);
    cls.def("advanced_prediction_method", &advanced_prediction_method, py::arg("manager"), py::arg("test_titles"),
            py::arg("label_map"), py::arg("rules"), py::arg("X") = py::none(), py::arg("y") = py::none(),
            py::arg("method") = "Transformer_included",
            cim::doc("advanced_prediction_method(self, manager, test_titles, label_map, rules, X=None, y=None, "
                     "method='Transformer_included')"), py::call_guard<cim::NativeRoad>());
    cls.def("predict_batch", &predict_batch, py::arg("texts"), py::arg("timeout") = py::none(),
            py::arg("api_key") = py::none(), cim::doc("predict_batch(self, texts, timeout=None, api_key=None)"),
            py::call_guard<cim::NativeRoad>());
    // Unlike predict_batch, the time-out has no default here and must be given, even if it is
    // None.
    cls.def("single_pass_predict_batch", &single_pass_predict_batch, py::arg("texts"), py::arg("timeout"),
            py::arg("api_key") = py::none(), cim::doc("single_pass_predict_batch(self, texts, timeout, api_key=None)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_split_samples", &split_samples, py::arg("X_samples"), py::arg("y_samples") = py::none(),
            py::arg("chunk_size") = 1, cim::doc("_split_samples(self, X_samples, y_samples=None, chunk_size=1)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_summarize_predictions", &summarize_predictions, py::arg("results"), py::arg("task") = "auto",
            py::arg("y") = py::none(), cim::doc("_summarize_predictions(self, results, task='auto', y=None)"),
            py::call_guard<cim::NativeRoad>());
    // By default only the first three inputs are run; max_predictions=None runs them all.
    cls.def("prediction_method", &prediction_method, py::arg("payload"), py::arg("X_samples"),
            py::arg("y_samples") = py::none(), py::arg("chunk_size") = 1, py::arg("max_predictions") = 3,
            py::arg("task") = "auto", py::arg("timeout") = 100, py::arg("api_key") = py::none(),
            py::arg("client_ip") = py::none(), py::arg("overall_timeout") = 1000, py::arg("stop_on_error") = false,
            cim::doc("prediction_method(self, payload, X_samples, y_samples=None, chunk_size=1, max_predictions=3, "
                     "task='auto', timeout=100, api_key=None, client_ip=None, overall_timeout=1000, "
                     "stop_on_error=False)"), py::call_guard<cim::NativeRoad>());
}

CIM_REGISTER(2803, bind_manager_runs);

}  // namespace
}  // namespace cim::serving

namespace cim::gateway {

// Lets code outside this file's unnamed namespace use the checked batch call. The handles own
// nothing, so each is borrowed into an object that holds its own reference for the length of the
// call.
py::list predict_batch_from(py::handle self, py::handle texts, py::handle timeout, py::handle api_key,
                            py::handle client_ip) {
    return cim::serving::predict_batch_checked(
        py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(texts),
        py::reinterpret_borrow<py::object>(timeout), py::reinterpret_borrow<py::object>(api_key),
        py::reinterpret_borrow<py::object>(client_ip));
}

}  // namespace cim::gateway
