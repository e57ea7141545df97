// Blocking calls into Python objects, made in slices under the road guard: a socket's connect,
// recv, sendall and TLS handshake, a lock's acquire, a future's result and a sleep. CPython releases the GIL inside such a wait
// on its own, outside the road's guard; a program that ends meanwhile would end the thread
// inside the package's frames when the wait returns. Here each wait lasts at most one slice
// (the GIL released through MaybeRelease, which parks a thread the interpreter is tearing
// down), and the program's end is looked at between slices (leave_if_ending), so a road in
// such a wait leaves within a slice of the exit's start. Defined in sliced.cpp.
#pragma once
#include <pybind11/pybind11.h>

#include <optional>

namespace cim {
namespace py = pybind11;

// How long one slice of a wait lasts.
inline constexpr int kSliceMs = 50;

// The socket's own time-out in seconds (< 0: none, or no gettimeout), as it was before a sliced
// call made it non-blocking for its time (another thread's call may be under way).
double own_timeout(py::handle sock);
// sock.settimeout(seconds); while sliced calls run on the socket, the time-out they give back
// when they end (the socket stays non-blocking for them meanwhile).
void set_own_timeout(py::handle sock, py::handle seconds);

// Waits, the GIL released and in slices, until the socket is ready for `events` (poll's POLLIN,
// POLLOUT) or reports a failure; false when `seconds` (< 0: no limit) passed first. A socket
// without a usable descriptor (closed meanwhile) counts as ready: the call that follows
// reports on it. The descriptor is read again at each slice, so a socket closed by a stop is
// never waited on under a number the system may have handed to another.
bool wait_socket(py::handle sock, short events, double seconds);

// wait_socket for bytes to read; a TLS socket holding bytes it already decrypted is ready at
// once (its descriptor may have nothing more to say).
bool wait_readable(py::handle sock, double seconds);

// The socket is non-blocking while the scope lasts, for the sliced calls made on it meanwhile
// (its own time-out kept aside: own_timeout and set_own_timeout read and change that one, and it
// is given back when the last scope on the socket ends). Each sliced call on a TLS socket makes
// one for its own length; a caller that makes many calls on one socket (a frame's reads, a
// session's frames) holds one around them all, so that no call switches the mode back and forth
// (each switch is a system call and a hand-over of the GIL). Scopes nest and may be held by
// several threads on one socket. A socket whose mode cannot be read or set (closed meanwhile)
// leaves the scope idle: the calls inside report on it.
class NonBlockingScope {
public:
    explicit NonBlockingScope(py::handle sock);
    ~NonBlockingScope();
    NonBlockingScope(const NonBlockingScope &) = delete;
    NonBlockingScope &operator=(const NonBlockingScope &) = delete;

private:
    PyObject *key_ = nullptr;  // null: the scope holds nothing
};

// A NonBlockingScope for a TLS socket; a plain socket keeps its mode (its sliced calls wait in
// the kernel and read or write what is ready without switching it).
class TlsScope {
public:
    explicit TlsScope(py::handle sock);
    TlsScope(const TlsScope &) = delete;
    TlsScope &operator=(const TlsScope &) = delete;

private:
    std::optional<NonBlockingScope> scope_;
};

// sock.recv(n), bounded by the socket's own time-out or by `seconds` (< 0: no limit; 0: one
// call that does not wait); socket.timeout when it runs out. The wait is made first, in the
// kernel (poll, the GIL released, in slices), and a TLS socket that holds bytes it already
// decrypted needs none; then what is there is read, a TLS socket without waiting (within a
// NonBlockingScope: a readable socket may hold part of a record, and the rest is waited for
// here too).
py::object sliced_recv(py::handle sock, std::size_t n);
py::object sliced_recv(py::handle sock, std::size_t n, double seconds);

// sock.connect(address) with the socket's own time-out bounding the whole connect.
void sliced_connect(py::handle sock, py::handle address);

// sock.do_handshake() of a TLS socket wrapped with do_handshake_on_connect=False; the socket's
// own time-out bounds the whole handshake, as it does in the ssl module.
void sliced_handshake(py::handle sock);

// sock.sendall(data) of bytes-like data, plain or TLS; the socket's own time-out bounds the
// whole call (socket.timeout when it runs out), as it does in the socket module. A plain
// socket keeps its mode; a TLS one is written without waiting (within a NonBlockingScope), and
// a sliced read on it meanwhile (another thread's) shares that mode and the time-out it had.
void sliced_sendall(py::handle sock, py::handle data);

// lock.acquire() of a Python lock (threading.Lock/RLock, or any object whose acquire takes
// (blocking, timeout)): waits at most `seconds` (< 0: no limit); true when the lock was taken.
bool sliced_acquire(py::handle lock, double seconds = -1.0);

// An exclusive flock on descriptor `fd`, waited for in slices; false when `seconds` (< 0: no
// limit) passed first or the system cannot lock it.
bool sliced_flock(int fd, double seconds);

// future.result(timeout=seconds) of a concurrent.futures.Future (< 0: no limit): its result
// or its own error; TimeoutError when it is still running after `seconds`.
py::object sliced_result(py::handle future, double seconds = -1.0);

// time.sleep(seconds), in slices under the guard; a time.sleep that a test or a host put in the
// time module's place is called as it is.
void sliced_sleep(double seconds);

}  // namespace cim
