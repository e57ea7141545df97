// The agent link's native part. Its state lives in the instance dictionary (callers read and
// replace it); the native struct holds only the locks that keep the shared registries whole
// while several threads use them. Each translation unit binds one group of methods.
#pragma once
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/model_lock.hpp"
#include "core/pylock.hpp"
#include "core/road.hpp"

namespace cim::link {
namespace py = pybind11;

// Closes a socket, saying nothing of a failure (it is being dropped).
void close_quietly(py::handle sock);

struct LinkCore {
    ModelMutex trust_mu;  // trusted_agents and highly_trusted_peer
    ModelMutex rate_mu;   // the rate windows
    ModelMutex log_mu;    // security_log
    ModelMutex lock_mu;   // creation of the per-socket send and receive locks
    // Nonces of accepted frames, oldest first, with their time stamps; frames stamped no
    // later than the newest dropped record are refused, so dropping never reopens a replay.
    ModelMutex replay_mu;
    std::unordered_map<std::string, double> nonces;
    std::deque<std::pair<std::string, double>> nonce_order;
    double replay_floor = -1e300;
    ModelMutex registry_mu;  // remote_agents, connections and socket_owners changes
    ModelMutex comm_mu;      // the interaction log
    std::atomic<int> active_clients{0};  // accepted connections being served
    // Start and stop of the network side, one at a time.
    ModelMutex run_mu;
    // Threads of the network side and the sockets they serve: the stop wakes each session by
    // shutting its socket down and joins every thread, so none outlives the stop.
    ModelMutex session_mu;
    py::object accept_thread;   // None or the accept loop's thread
    py::object sessions;        // dict: session thread -> the socket it serves (raw, then TLS)
    std::unordered_set<std::string> incoming_ids;  // "address|agent id" of live incoming sessions
    // Authenticated sessions: live ones per remote address, and those begun within the last
    // minute per address (`max_connections_per_minute`). Counted once the peer authenticated.
    std::unordered_map<std::string, int> per_address;
    std::unordered_map<std::string, std::deque<double>> admissions;
    int authenticated = 0;
    // Connections still in their handshake or hello, oldest first: an id, the remote address
    // and the socket that wakes it. Bounded apart from the sessions; a newer connection
    // displaces the oldest, so connections that never authenticate keep no peer out.
    struct Unauthenticated {
        std::uint64_t id;
        std::string host;
        py::object sock;
    };
    std::deque<Unauthenticated> unauthenticated;
    std::uint64_t next_connection = 0;
};

// What a connection that has not authenticated may make this thread's reads hold: frames of at
// most this many bytes, all read by `deadline` (a monotonic time). Set by the server for the
// handshake and hello of each connection it serves.
inline constexpr std::size_t kUnauthenticatedFrameBytes = 64 * 1024;
struct UnauthenticatedReads {
    bool active = false;
    double deadline = 0;
};
UnauthenticatedReads &unauthenticated_reads();
// Seconds a frame may take from its first byte to its last, and a new connection for its
// handshake and hello: the link's connection time-out (30 when it is no positive number).
double frame_budget(py::handle self);

// Every method of the link is a native road (core/road.hpp): its exchanges wait on sockets
// and call back into Python, so a program's exit waits for them or parks them.
using LinkClass = RoadClass<LinkCore>;

LinkCore &core(py::handle self);

// Append one SecurityEvent (bounded log).
void log_security_event(py::handle self, py::handle event_type, py::handle details);
void log_security_event(py::handle self, const char *event_type, py::dict details);

// The link's security level as a SecurityLevel member, or None: a member as held, a text
// matched by member name or value without regard to case, anything else None.
py::object resolved_level(py::handle self);

// The link's own files in the working folder (link_files.cpp). One link at a time looks at and
// writes them: links made at once on several threads or in several programs would each find
// the folder empty, and all but the first writer would then be left without a usable set.
// Threads take a lock of this program; programs lock the folder itself (flock on its
// descriptor, so the folder gains no file of its own), waiting at most 30 s for a writer that
// hangs. held(): both were taken, so no other link writes the folder's files now and what is
// half-written there was left by a link that ended.
class FolderTurn {
public:
    FolderTurn();
    ~FolderTurn();
    bool held() const { return fd_ >= 0; }
    FolderTurn(const FolderTurn &) = delete;
    FolderTurn &operator=(const FolderTurn &) = delete;

private:
    void close_fd();
    PyLockHold thread_;
    int fd_;
};
// The name a file is written under before it is moved into place.
std::string writing_name(const std::string &name);
// Whether `name` exists (a dangling symlink too).
bool file_exists(const std::string &name);
// Creates `path` (never through a symlink, never over a file) with `mode`, writes all of
// `bytes` and syncs them; OSError otherwise, with nothing left behind.
void write_whole(const std::string &path, const std::string &bytes, int mode);
// Moves `from` to `to` unless `to` exists (false then: nothing is replaced); OSError otherwise.
bool place_file(const std::string &from, const std::string &to);
// Syncs the working folder's names (after files were moved into place).
void sync_folder();
// Moves `name` to "NAME.incomplete-STAMP" (a free one, UTC time) and answers that name.
std::string set_aside(const std::string &name);
// Sets aside each of `names` (set_aside), then removes the files earlier starts set aside of
// the files `group` names (their own or their writing names), so that the folder keeps only
// the newest leftovers of that group; answers the moves as "NAME → SET-ASIDE NAME, ...".
std::string set_aside_newest(const std::vector<std::string> &names, const std::vector<std::string> &group);
// Waits, in slices, at most the folder's wait for every one of `names` to exist (another
// program moving its files into place); false when they are not all there by then.
bool await_files(const std::vector<std::string> &names);
// Tests only: the process kills (or stops) itself when this is the point they named.
void test_kill_point(const std::string &point);

// Binders of the method groups, called in this order by the class binder.
void bind_tls(LinkClass &cls);
void bind_signing(LinkClass &cls);
void bind_trust(LinkClass &cls);

// Module-level helpers shared by the groups.
py::object module_attr(const char *module, const char *name);
// Constant-time comparison of two byte strings (false when the lengths differ).
bool same_bytes(const std::string &a, const std::string &b);
// The link's key as bytes: what signs messages and seals frames.
std::string frame_key(py::handle self);
// A frame body: json.dumps text with the top-level members sorted and nested ones in order.
std::string frame_body(py::handle message);
// POSIX seconds of a time stamp (a number, or ISO 8601 text read as the signature reads it).
double posix_seconds(py::handle stamp);
void bind_frames(LinkClass &cls);
void bind_server(LinkClass &cls);
void bind_handlers(LinkClass &cls);
void bind_client(LinkClass &cls);
void bind_health(LinkClass &cls);
void bind_queue_handlers(LinkClass &cls);
void bind_calibrate(LinkClass &cls);
void bind_assist(LinkClass &cls);
// The numbers of a peer value's text form (blank-separated, brackets and ellipses dropped), as
// the peer calibration reads them.
py::object peer_text_numbers(py::handle text);
// The key of the connection the calling thread serves (None outside a connection thread,
// where the latest peer, temporary_agent_id, names the sender).
py::object connection_identity(py::handle self);
// The value kept for `sock` in the link's weak table `table_name` (made on first use, and
// `make()` for a socket not seen before); it lives as long as the socket.
py::object per_socket(py::handle self, const char *table_name, py::handle sock, py::object (*make)());
// Registers a server object whose `stop_server()` runs at interpreter exit (while threads may
// still take the GIL), so no thread of it is left inside native code at finalisation.
void stop_at_exit(py::handle server);
// The server's stop ended every thread of it: nothing is left to stop at exit.
void stopped_cleanly(py::handle server);
// A daemon thread running `target(*args)` with a small stack (connection threads hold
// little), started; returned.
py::object start_small_thread(py::object target, py::tuple args);
// TCP keep-alive on a peer socket, so a session whose peer vanished without a word ends.
void keep_alive(py::handle sock);
// Shuts a socket down for reading and writing through the plain socket method (a TLS socket
// keeps its TLS state, so its reader wakes and fails cleanly); errors are ignored.
void wake_socket(py::handle sock);

// The lock that keeps one exchange (a request and the reads for its answer) at a time on a
// peer socket, whoever asks: the link's own requests, its health ping and the deployment's
// peer calls. Made on first use; lives as long as the socket.
py::object exchange_lock(py::handle sock);


// 64 lowercase hexadecimal characters: SHA-256 of `n` bytes from the OS random source.
std::string random_hex_digest(int n);

}  // namespace cim::link
