// Peer-assisted prediction of CohesiveAgentDeployment: the exchange with one peer over
// its open link, the live-peer census, the choice between the local and the peers'
// answers and the acceptance rule of the multi-modal road. The awaiting coroutines live
// in _deployment.py.
#include <pybind11/pybind11.h>

#include <string>

#include "agents/deploy/deploy_bind.hpp"
#include "agents/link/link_core.hpp"
#include "core/model_lock.hpp"
#include "core/pylock.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"

namespace cim::deploy {
namespace {

py::object get_or(py::handle mapping, const char *key, py::object fallback) {
    return py::reinterpret_borrow<py::object>(mapping).attr("get")(key, fallback);
}

// A confidence as the answer gives it, 0 when absent.
py::object confidence_of(py::handle answer) { return get_or(answer, "confidence", py::int_(0)); }

std::string percent(py::handle value) { return pyformat(value, ".1%"); }

// The request a peer's link reads: a titles payload at the top level (where the peer's
// handler looks), or one text. No credential: the link signs what it sends.
py::dict peer_request(py::handle link, py::handle texts) {
    py::dict req;
    req["type"] = link.attr("MSG_TYPES")[py::str("PREDICT_REQUEST")];
    if (PyDict_Check(texts.ptr()) && py::reinterpret_borrow<py::dict>(texts).contains("test_titles")) {
        for (const char *k : {"test_titles", "label_map", "rules", "X", "y"}) req[k] = get_or(texts, k, py::none());
        req["use_transformer"] = get_or(texts, "use_transformer", py::bool_(true));
        return req;
    }
    req["text"] = PyList_Check(texts.ptr()) ? py::object(texts[py::int_(0)]) : py::object(py::str(texts));
    req["timestamp"] = py::module_::import("time").attr("time")();
    return req;
}

// A prediction reply of the link: non-empty, of the response type, with a prediction, no
// error and a numeric confidence (or none), so one malformed peer cannot sink the others.
bool is_answer(py::handle link, py::handle reply) {
    if (!PyDict_Check(reply.ptr()) || py::len(reply) == 0) return false;
    py::dict r = py::reinterpret_borrow<py::dict>(reply);
    if (!get_or(r, "type", py::none()).equal(link.attr("MSG_TYPES")[py::str("PREDICT_RESPONSE")])) return false;
    if (!get_or(r, "error", py::none()).is_none()) return false;
    py::object conf = get_or(r, "confidence", py::none());
    bool numeric = (PyLong_Check(conf.ptr()) || PyFloat_Check(conf.ptr())) && !PyBool_Check(conf.ptr());
    if (!conf.is_none() && !numeric) return false;
    return r.contains("prediction");
}

// Seconds one exchange waits for its reply, unless the deployment sets `peer_exchange_timeout`.
constexpr double kExchangeWait = 10.0;

double exchange_wait(py::handle self) {
    py::object v = py::getattr(self, "peer_exchange_timeout", py::none());
    if ((PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr())) && !PyBool_Check(v.ptr()) && as_double(v) > 0) return as_double(v);
    return kExchangeWait;
}

// One blocking exchange on the peer's open link: {prediction, confidence} or None. The request
// carries a fresh id and only the reply carrying it back answers it; a reply to an earlier,
// abandoned request is dropped and counted in `late_replies`. One exchange at a time per socket.
py::object ask_peer_now(py::object self, py::object agent_id, py::object texts) {
    py::object link = link_of(self);
    py::object rec = snapshot(link.attr("remote_agents")).attr("get")(agent_id);
    if (rec.is_none() || !truthy(rec)) return py::none();
    py::object sock = get_or(rec, "sock", py::none());
    if (sock.is_none()) return py::none();
    print_line("[==] Preparing Message...");
    py::dict request = peer_request(link, texts);
    py::object request_id = py::module_::import("uuid").attr("uuid4")().attr("hex");
    request["request_id"] = request_id;
    const std::string who = pystr(agent_id);
    py::object answer = py::none();
    py::object err;
    py::object monotonic = py::module_::import("time").attr("monotonic");
    bool ok = guarded(
        [&] {
            // The link's own lock for this socket: its requests and health pings read the same
            // socket, and each must see only the frames of its own exchange. The wait for it
            // counts against this exchange's time.
            const double wait = exchange_wait(self);
            const double deadline = as_double(monotonic()) + wait;
            PyLockHold exchange(cim::link::exchange_lock(sock), wait);
            if (!exchange.held()) {
                print_line("[-] No response from peer.");
                return;
            }
            sock.attr("settimeout")(wait);
            py::object dead;
            if (!guarded([&] { sock.attr("getpeername")(); }, dead)) {
                print_line("[=] Socket to " + who + " is dead");
                return;
            }
            print_line("[=] Socket still present!");
            link.attr("_send_message")(sock, request);
            print_line("[==] Successfully send prediction message!");
            py::object reply = py::none();
            while (true) {
                double left = deadline - as_double(monotonic());
                if (left <= 0) break;
                sock.attr("settimeout")(left);
                py::object got = link.attr("_receive_message")(sock);
                if (got.is_none()) break;
                // A reply carrying no id is taken as this one's (a peer that does not echo ids);
                // one carrying another id answers an earlier request.
                py::object echoed = PyDict_Check(got.ptr()) ? get_or(got, "request_id", py::none()) : py::object(py::none());
                if (echoed.is_none() || echoed.equal(request_id)) {
                    reply = got;
                    break;
                }
                // An answer to another request (one whose asker stopped waiting): not ours.
                py::object count = py::getattr(self, "late_replies", py::int_(0));
                self.attr("late_replies") = py::int_(as_index(count) + 1);
                print_line("[=] Dropped a late reply from " + who);
            }
            sock.attr("settimeout")(20);
            if (!is_answer(link, reply)) {
                print_line("[-] No response from peer.");
                return;
            }
            print_line("[=+=] Got response from peer: " + pystr(reply));
            py::dict a;
            a["prediction"] = reply[py::str("prediction")];
            py::object conf = confidence_of(reply);
            a["confidence"] = conf.is_none() ? py::object(py::int_(0)) : conf;
            answer = a;
        },
        err);
    if (!ok) {
        print_line("[=] Error asking peer " + who + ": " + pystr(err));
        return py::none();
    }
    return answer;
}

// A copy of a dictionary answer carrying the number of live peers found.
py::object with_peer_count(py::object /*self*/, py::object result, py::object count) {
    if (!PyDict_Check(result.ptr())) return result;
    py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(result.ptr()));
    if (!copy) throw py::error_already_set();
    copy["peer_count"] = count;
    return copy;
}

// The local answer of peer-assisted prediction (printed), or the empty one when skipped.
py::object local_peer_answer(py::object self, py::object texts, py::object api_key, py::object method,
                             py::object disable_sync) {
    if (truthy(disable_sync)) {
        py::dict r;
        r["prediction"] = py::none();
        r["confidence"] = 0.0;
        return r;
    }
    py::object local = self.attr("predict_sync")(texts, api_key, py::arg("method") = method);
    print_line("[==] Local prediction Result: " + pystr(local[py::str("prediction")]) + " (" +
               percent(confidence_of(local)) + ")");
    return local;
}

// Agent ids of the registry whose link answers the peer-address query, printed as found.
py::list live_peer_ids(py::object self) {
    py::object agents = link_of(self).attr("remote_agents");
    py::list snapshot = py::list(agents.attr("items")());
    const std::string own = pystr(cim::builtin("id")(self));
    py::list live;
    for (py::handle item : snapshot) {
        py::tuple pair = unpack(item, 2);
        std::string id = pystr(pair[0]);
        if ((PyUnicode_Check(pair[0].ptr()) && id == "local") || id == own) {
            print_line("[=^=] peer in sight: " + pystr(agents));
            continue;
        }
        py::object sock = PyDict_Check(pair[1].ptr()) ? get_or(pair[1], "sock", py::none()) : py::none();
        if (sock.is_none() || !truthy(sock)) {
            print_line("[=] No socket is available");
        } else if (socket_alive(sock)) {
            live.append(pair[0]);
            print_line("[=+=] Socket is alive!");
        } else {
            print_line("[=] Socket is not available");
        }
    }
    print_line("[=+=] Connected peers: " + std::to_string(py::len(live)));
    return live;
}

// Whether the peers are to be asked: some are live and the local answer is below the
// pipeline's threshold. Otherwise the local answer stands (printed).
bool peers_wanted(py::object self, py::object local, py::object live_count) {
    py::object threshold = py::getattr(self.attr("pipeline"), "confidence_threshold", py::float_(0.6));
    py::object conf = confidence_of(local);
    if (as_index(live_count) == 0 || conf >= threshold) {
        print_line("[==] Using local result (confidence: " + percent(conf) + ")");
        return false;
    }
    return true;
}

// The most confident peer answer (the first asked among equals) when it beats the local
// answer strictly; the local answer otherwise. Either carries the live-peer count.
py::object best_peer_answer(py::object self, py::object local, py::list answers, py::object live_count) {
    if (py::len(answers) == 0) return with_peer_count(self, local, live_count);
    py::object best = answers[0];
    for (py::handle a : answers)
        if (confidence_of(a) > confidence_of(best)) best = py::reinterpret_borrow<py::object>(a);
    py::object local_conf = confidence_of(local);
    py::object best_conf = confidence_of(best);
    print_line("[==] Local: " + percent(local_conf) + ", Best peer: " + percent(best_conf));
    if (best_conf > local_conf) {
        print_line("[/==] Using peer result: " + pystr(get_or(best, "prediction", py::none())));
        return with_peer_count(self, best, live_count);
    }
    return with_peer_count(self, local, live_count);
}

// Regression data of a multi-modal request, prepared through the prediction manager
// (which keeps the normalisation record); an empty or absent payload does nothing.
void prepare_regression(py::object self, py::object payload) {
    if (!PyDict_Check(payload.ptr()) || py::len(payload) == 0) return;
    self.attr("manager").attr("prepare_dataset")(
        get_or(payload, "context", py::none()), get_or(payload, "feature_columns", py::none()),
        py::arg("target_col_name") = get_or(payload, "target_col_name", py::none()),
        py::arg("window_size") = get_or(payload, "window_size", py::none()),
        py::arg("horizon") = get_or(payload, "horizon", py::none()));
}

void go_autonomous(py::object self) {
    py::object pipeline = self.attr("pipeline");
    if (truthy(pipeline.attr("autonomous"))) return;
    print_line("[==] Initiating Autonomous ensemble prediction...");
    pipeline.attr("ensemble").attr("explainer").attr("supervised_learning") = false;
    pipeline.attr("autonomous") = true;
}

// A main answer stands when it is a non-empty dictionary backed by at least one live peer:
// the fallback is for peers that are gone, not for answers of low confidence (the peer
// road has already weighed the local answer against the peers').
bool main_answer_accepted(py::object self, py::object answer) {
    (void)self;
    if (!PyDict_Check(answer.ptr()) || py::len(answer) == 0) return false;
    py::object peers = get_or(answer, "peer_count", py::int_(0));
    if (peers.is_none()) return false;
    return peers > py::int_(0);
}

void bind_deploy_assist(py::module_ &m) {
    py::object cls = m.attr("_DeploymentCore");
    add_method(cls, "_ask_peer_now", &ask_peer_now, py::arg("agent_id"), py::arg("texts"),
               cim::doc("_ask_peer_now(self, agent_id, texts)"));
    add_method(cls, "_with_peer_count", &with_peer_count, py::arg("result"), py::arg("count"),
               cim::doc("_with_peer_count(self, result, count)"));
    add_method(cls, "_local_peer_answer", &local_peer_answer, py::arg("texts"), py::arg("api_key"), py::arg("method"),
               py::arg("disable_sync"), cim::doc("_local_peer_answer(self, texts, api_key, method, disable_sync)"));
    add_method(cls, "_live_peer_ids", &live_peer_ids, cim::doc("_live_peer_ids(self)"));
    add_method(cls, "_peers_wanted", &peers_wanted, py::arg("local"), py::arg("live_count"),
               cim::doc("_peers_wanted(self, local, live_count)"));
    add_method(cls, "_best_peer_answer", &best_peer_answer, py::arg("local"), py::arg("answers"),
               py::arg("live_count"), cim::doc("_best_peer_answer(self, local, answers, live_count)"));
    add_method(cls, "_prepare_regression", &prepare_regression, py::arg("payload"),
               cim::doc("_prepare_regression(self, payload)"));
    add_method(cls, "_go_autonomous", &go_autonomous, cim::doc("_go_autonomous(self)"));
    add_method(cls, "_main_answer_accepted", &main_answer_accepted, py::arg("answer"),
               cim::doc("_main_answer_accepted(self, answer)"));
}

}  // namespace

CIM_REGISTER(3005, bind_deploy_assist);

}  // namespace cim::deploy
