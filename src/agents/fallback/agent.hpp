// The fallback peer agent's native core: the state kept outside the instance dictionary
// and the helpers its binding files share. Included only by the files of this folder.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/model_lock.hpp"

namespace cim::fallback {
namespace py = pybind11;

// How far a message's timestamp may lie from the receiver's clock, in seconds.
inline constexpr double kFreshWindow = 60.0;
// Signatures remembered at most; beyond it the oldest go and raise the stale floor.
inline constexpr std::size_t kSeenMax = 16384;
// Authenticated conversations served at once; further peers are closed at once.
inline constexpr int kMaxConversations = 16;
// Connections held at once before they authenticate; a newer one displaces the oldest, so
// connections that never authenticate cannot keep an honest peer out.
inline constexpr int kMaxUnauthenticated = 16;
// Bytes a frame may have before its sender has authenticated (an "auth" is far smaller).
inline constexpr std::int64_t kUnauthenticatedFrameBytes = 64 * 1024;
// Seconds a new connection has for its TLS handshake and its first message together.
inline constexpr double kHandshakeDeadline = 10.0;
// Seconds an authenticated peer may stay silent (and a frame may take) before its slot is freed.
inline constexpr double kReadDeadline = 60.0;

// State the instance dictionary does not show (it holds exactly the documented
// attributes). Every member is read and written with the GIL held and with no Python
// call between a read and the write that depends on it, so the GIL serialises them.
struct AgentCore {
    std::multimap<double, std::string> seen_by_time;  // recent signatures by timestamp
    std::unordered_set<std::string> seen;
    double stale_floor = -1.0;  // messages stamped at or before this are refused
    py::object server_thread = py::none();
    std::uint64_t generation = 0;  // bumped by every stop: an older server loop ends
    std::uint64_t thread_generation = 0;
    int conversations = 0;  // authenticated conversations
    // Connections not yet authenticated, oldest first: an id and the socket that wakes it.
    std::list<std::pair<std::uint64_t, py::object>> unauthenticated;
    std::uint64_t next_connection = 0;
    ModelMutex run_mu;  // start and stop of the server, one at a time
    std::unordered_map<std::string, py::object> peer_locks;  // one exchange at a time per peer
    // Conversation threads and the socket each serves (raw, then TLS): a stop wakes and joins them.
    py::object sessions = py::none();
};

AgentCore &core_of(py::handle self);
py::class_<AgentCore> agent_class(py::module_ &m);

// An agent with an empty secret signs and accepts nothing.
bool keyless(py::handle self);

// Wire operations, called natively by the server and the client.
py::object send_message(py::handle self, py::handle sock, py::handle message);
py::object receive_message(py::handle self, py::handle sock);

// Whether the calling thread serves a connection that has not authenticated yet.
bool unauthenticated_thread();

// One more of a `stats` counter.
void bump(py::handle self, const char *counter);

// time.time(), read at the call (tests replace it).
double wall_time();

// Python's str of an address pair or an exception, for console lines.
std::string text_of(py::handle v);

}  // namespace cim::fallback
