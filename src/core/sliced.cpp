// Blocking calls into Python objects in slices under the road guard (sliced.hpp).
#include "core/sliced.hpp"

#include <poll.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/pyutil.hpp"
#include "core/road.hpp"

namespace cim {
namespace {

using Clock = std::chrono::steady_clock;

// Seconds left of `limit` (< 0: no limit, answered as -1) since `start`; 0 when it ran out.
double left_of(double limit, Clock::time_point start) {
    if (limit < 0) return -1.0;
    return std::max(0.0, limit - std::chrono::duration<double>(Clock::now() - start).count());
}

[[noreturn]] void raise_timeout(const char *text) {
    PyErr_SetString(PyExc_TimeoutError, text);
    throw py::error_already_set();
}

int descriptor(py::handle sock) {
    int fd = -1;
    py::object no;
    guarded([&] { fd = static_cast<int>(as_index(sock.attr("fileno")())); }, no);
    return fd;
}

// Sockets that sliced calls made non-blocking, with the time-out each had. A reader and a writer
// may be in sliced calls on one socket at once: the first scope in sets the mode, the last one out
// gives the time-out back, and a call meanwhile reads it here (own_timeout), not from the socket.
// Touched with the GIL held only.
struct Borrowed {
    int users;
    py::object sock;  // keeps the key's object alive while it is a key
    py::object base;
};
std::unordered_map<PyObject *, Borrowed> *g_borrowed = nullptr;

bool is_tls(py::handle sock) { return py::hasattr(sock, "do_handshake"); }

// Sleeps `ms` milliseconds with the GIL released (through the guard), then lets a signal
// handler of the main thread run, as time.sleep would.
void nap_ms(double ms) {
    {
        MaybeRelease nogil;
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void sleep_slice() {
    MaybeRelease nogil;
    ::poll(nullptr, 0, kSliceMs);
}

// Set once by a future's done callback; waited for with the GIL released. The callback takes the
// mutex with the GIL held: the waiter holds it only without the GIL and never asks for the GIL
// while holding it, so neither waits for the other.
struct DoneSignal {
    std::mutex m;
    std::condition_variable cv;
    bool set = false;
    void raise() {
        {
            std::lock_guard<std::mutex> hold(m);
            set = true;
        }
        cv.notify_all();
    }
    bool wait_ms(int ms) {
        std::unique_lock<std::mutex> hold(m);
        return cv.wait_for(hold, std::chrono::milliseconds(ms), [this] { return set; });
    }
};

struct TlsErrors {
    py::object want_read, want_write;
    TlsErrors() {
        py::module_ ssl = py::module_::import("ssl");
        want_read = ssl.attr("SSLWantReadError");
        want_write = ssl.attr("SSLWantWriteError");
    }
    // The poll events a non-blocking TLS call that raised `e` waits for; rethrows any other error.
    short events_for(py::error_already_set &e) const {
        if (e.matches(want_read)) return POLLIN;
        if (e.matches(want_write) || e.matches(PyExc_BlockingIOError)) return POLLOUT;
        throw;
    }
};

}  // namespace

NonBlockingScope::NonBlockingScope(py::handle sock) {
    if (!g_borrowed) g_borrowed = new std::unordered_map<PyObject *, Borrowed>();  // lives with the interpreter
    auto it = g_borrowed->find(sock.ptr());
    if (it != g_borrowed->end()) {
        ++it->second.users;
        key_ = sock.ptr();
        return;
    }
    py::object base;
    py::object err;
    if (!guarded([&] {
            base = sock.attr("gettimeout")();
            sock.attr("settimeout")(0.0);
        }, err))
        return;
    g_borrowed->emplace(sock.ptr(), Borrowed{1, py::reinterpret_borrow<py::object>(sock), std::move(base)});
    key_ = sock.ptr();
}

NonBlockingScope::~NonBlockingScope() {
    if (!key_) return;
    auto it = g_borrowed->find(key_);
    if (it == g_borrowed->end() || --it->second.users > 0) return;
    Borrowed last = std::move(it->second);
    g_borrowed->erase(it);
    py::object ignored;
    guarded([&] { last.sock.attr("settimeout")(last.base); }, ignored);
}

TlsScope::TlsScope(py::handle sock) {
    if (is_tls(sock)) scope_.emplace(sock);
}

double own_timeout(py::handle sock) {
    if (g_borrowed) {
        auto it = g_borrowed->find(sock.ptr());
        if (it != g_borrowed->end()) return it->second.base.is_none() ? -1.0 : as_double(it->second.base);
    }
    py::object get = py::getattr(sock, "gettimeout", py::none());
    if (get.is_none()) return -1.0;
    py::object t = get();
    return t.is_none() ? -1.0 : as_double(t);
}

void set_own_timeout(py::handle sock, py::handle seconds) {
    if (g_borrowed) {
        auto it = g_borrowed->find(sock.ptr());
        if (it != g_borrowed->end()) {
            // Checked as settimeout checks it, then kept for when the socket's sliced calls end.
            if (!seconds.is_none() && as_double(seconds) < 0) sock.attr("settimeout")(seconds);
            it->second.base = seconds.is_none() ? py::object(py::none()) : py::object(py::float_(as_double(seconds)));
            return;
        }
    }
    sock.attr("settimeout")(seconds);
}

bool wait_socket(py::handle sock, short events, double seconds) {
    const auto start = Clock::now();
    {
        // Ready now: answered without handing the GIL over twice.
        const int fd = descriptor(sock);
        if (fd < 0) return true;
        pollfd now{fd, events, 0};
        if (::poll(&now, 1, 0) != 0) return true;
    }
    for (;;) {
        leave_if_ending();
        const int fd = descriptor(sock);
        if (fd < 0) return true;
        int slice = kSliceMs;
        if (seconds >= 0) {
            const double left = left_of(seconds, start);
            if (left <= 0) return false;
            slice = std::min(slice, static_cast<int>(std::ceil(left * 1000.0)));
        }
        pollfd p{fd, events, 0};
        int r = 0;
        int err = 0;
        {
            MaybeRelease nogil;
            r = ::poll(&p, 1, slice);
            err = errno;
        }
        if (r > 0) return true;
        if (r < 0) {
            if (err != EINTR) return true;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    }
}

bool wait_readable(py::handle sock, double seconds) {
    py::object pending = py::getattr(sock, "pending", py::none());
    if (!pending.is_none()) {
        bool buffered = true;  // a socket that cannot say is left for the read to report on
        py::object no;
        guarded([&] { buffered = as_index(pending()) > 0; }, no);
        if (buffered) return true;
    }
    return wait_socket(sock, POLLIN, seconds);
}

py::object sliced_recv(py::handle sock, std::size_t n) { return sliced_recv(sock, n, own_timeout(sock)); }

// A TLS call made on a non-blocking socket until it goes through: when the ssl module wants
// more to read or room to write, the wait for it is made here, in slices, and never inside
// the ssl module (whose own wait the program's end would cut through).
template <class Call>
py::object without_waiting(py::handle sock, double seconds, const char *timeout_text, Call &&call) {
    const auto start = Clock::now();
    NonBlockingScope nb(sock);
    for (;;) {
        short events = POLLIN;
        try {
            return call();
        } catch (py::error_already_set &e) {
            events = TlsErrors().events_for(e);
        }
        const double left = left_of(seconds, start);
        if (seconds >= 0 && left <= 0) raise_timeout(timeout_text);
        if (!wait_socket(sock, events, left)) raise_timeout(timeout_text);
    }
}

py::object sliced_recv(py::handle sock, std::size_t n, double seconds) {
    if (seconds == 0) return sock.attr("recv")(n);
    if (!is_tls(sock)) {
        // A plain socket that polls readable has bytes (or its end) to give at once.
        if (!wait_readable(sock, seconds)) raise_timeout("timed out");
        return sock.attr("recv")(n);
    }
    // What the TLS socket already decrypted, or once its descriptor polls readable what came,
    // is read at once: no exception and no wait of the ssl module's while records flow. A
    // readable socket may hold only part of a record: the read, made without waiting, then
    // asks for more, and the wait for the rest is made here too.
    const auto start = Clock::now();
    NonBlockingScope nb(sock);
    short events = POLLIN;
    for (;;) {
        const double left = left_of(seconds, start);
        if (seconds >= 0 && left <= 0) raise_timeout("timed out");
        if (!(events == POLLIN ? wait_readable(sock, left) : wait_socket(sock, events, left))) raise_timeout("timed out");
        try {
            return sock.attr("recv")(n);
        } catch (py::error_already_set &e) {
            events = TlsErrors().events_for(e);
        }
    }
}

void sliced_connect(py::handle sock, py::handle address) {
    const double limit = own_timeout(sock);
    if (limit == 0) {  // a non-blocking socket: the call does not wait
        sock.attr("connect")(address);
        return;
    }
    const auto start = Clock::now();
    NonBlockingScope nb(sock);
    int rc = static_cast<int>(as_index(sock.attr("connect_ex")(address)));
    if (rc == EINPROGRESS || rc == EWOULDBLOCK || rc == EALREADY || rc == EINTR) {
        if (!wait_socket(sock, POLLOUT, left_of(limit, start))) raise_timeout("timed out");
        py::module_ socket = py::module_::import("socket");
        rc = static_cast<int>(as_index(sock.attr("getsockopt")(socket.attr("SOL_SOCKET"), socket.attr("SO_ERROR"))));
    }
    if (rc == 0 || rc == EISCONN) return;
    // OSError picks the subclass of the number (ConnectionRefusedError, ...), as connect() does.
    py::object err = py::reinterpret_borrow<py::object>(PyExc_OSError)(rc, std::strerror(rc));
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err.ptr())), err.ptr());
    throw py::error_already_set();
}

void sliced_handshake(py::handle sock) {
    const double limit = own_timeout(sock);
    if (limit == 0) {
        sock.attr("do_handshake")();
        return;
    }
    without_waiting(sock, limit, "The handshake operation timed out", [&] { return sock.attr("do_handshake")(); });
}

void sliced_sendall(py::handle sock, py::handle data) {
    const double limit = own_timeout(sock);
    if (limit == 0) {
        sock.attr("sendall")(data);
        return;
    }
    const auto start = Clock::now();
    py::object view = cim::builtin("memoryview")(data).attr("cast")("B");
    const std::size_t n = py::len(view);
    const bool tls = is_tls(sock);
    py::object dontwait = py::module_::import("socket").attr("MSG_DONTWAIT");
    // A TLS socket is written without waiting (a blocking send would wait inside the ssl
    // module for room in the buffer); a plain one takes MSG_DONTWAIT and keeps its mode.
    std::optional<NonBlockingScope> nb;
    if (tls) nb.emplace(sock);
    py::object send = sock.attr("send");
    // A TLS write that could not finish is tried again with the same bytes, as OpenSSL asks:
    // the pieces have a fixed size.
    constexpr std::size_t kRecord = 16384;
    std::size_t at = 0;
    short events = POLLOUT;
    while (at < n) {
        const double left = left_of(limit, start);
        if (limit >= 0 && left <= 0) raise_timeout("timed out");
        if (!wait_socket(sock, events, left)) raise_timeout("timed out");
        events = POLLOUT;
        const std::size_t piece = tls ? std::min(n - at, kRecord) : n - at;
        py::object part = view[py::slice(static_cast<py::ssize_t>(at), static_cast<py::ssize_t>(at + piece), 1)];
        try {
            py::object sent = tls ? send(part) : send(part, dontwait);
            at += static_cast<std::size_t>(as_index(sent));
        } catch (py::error_already_set &e) {
            events = TlsErrors().events_for(e);
        }
    }
}

bool sliced_acquire(py::handle lock, double seconds) {
    py::object acquire = lock.attr("acquire");
    if (truthy(acquire(false))) return true;
    if (seconds == 0) return false;
    // A Python lock offers no wait but its own, which releases the GIL inside CPython: it is
    // tried without waiting between short naps under the guard (growing to 2 ms, so a lock
    // held briefly is taken soon after its release).
    const auto start = Clock::now();
    double nap = 0.05;
    for (;;) {
        leave_if_ending();
        double ms = nap;
        if (seconds >= 0) {
            const double left = left_of(seconds, start);
            if (left <= 0) return false;
            ms = std::min(ms, left * 1000.0);
        }
        nap_ms(ms);
        if (truthy(acquire(false))) return true;
        nap = std::min(nap * 2, 2.0);
    }
}

bool sliced_flock(int fd, double seconds) {
    const auto start = Clock::now();
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (seconds >= 0 && left_of(seconds, start) <= 0) return false;
        leave_if_ending();
        sleep_slice();
    }
}

void sliced_sleep(double seconds) {
    // time.sleep itself is a function of the time module; anything else there was put in its
    // place (a test's, a host's) and is called as it is.
    py::module_ time = py::module_::import("time");
    py::object sleep = time.attr("sleep");
    if (!PyCFunction_Check(sleep.ptr()) || PyCFunction_GET_SELF(sleep.ptr()) != time.ptr()) {
        sleep(seconds);
        return;
    }
    const auto start = Clock::now();
    for (;;) {
        leave_if_ending();
        const double left = left_of(std::max(seconds, 0.0), start);
        if (left <= 0) return;
        nap_ms(std::min<double>(kSliceMs, left * 1000.0));
    }
}

py::object sliced_result(py::handle future, double seconds) {
    if (!truthy(future.attr("done")())) {
        // The future says when it is done through a callback; the wait for that is ours, so a
        // future that finishes at any moment of a slice is answered.
        auto done = std::make_shared<DoneSignal>();
        future.attr("add_done_callback")(
            py::cpp_function([done](py::handle) { done->raise(); }, py::call_guard<NativeRoad>()));
        const auto start = Clock::now();
        for (;;) {
            leave_if_ending();
            int slice = kSliceMs;
            if (seconds >= 0) {
                const double left = left_of(seconds, start);
                if (left <= 0) break;
                slice = std::min(slice, static_cast<int>(std::ceil(left * 1000.0)));
            }
            bool set = false;
            {
                MaybeRelease nogil;
                set = done->wait_ms(slice);
            }
            if (set) break;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
        if (!truthy(future.attr("done")())) {
            PyErr_SetNone(PyExc_TimeoutError);
            throw py::error_already_set();
        }
    }
    return future.attr("result")(0.0);
}

}  // namespace cim
