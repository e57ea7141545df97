// Blocking calls into Python objects in slices under the road guard (sliced.hpp).
#include "core/sliced.hpp"

#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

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

// The socket's own time-out: < 0 for none (a blocking socket), else seconds.
double timeout_of(py::handle sock) {
    py::object t = sock.attr("gettimeout")();
    return t.is_none() ? -1.0 : as_double(t);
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

// The socket's time-out is given back when the sliced call ends, however it ends.
struct KeepTimeout {
    py::handle sock;
    py::object base;
    ~KeepTimeout() {
        py::object ignored;
        guarded([&] { sock.attr("settimeout")(base); }, ignored);
    }
};

bool is_tls(py::handle sock) { return py::hasattr(sock, "do_handshake"); }

// How many bytes one TLS write may carry so that its record fits the room left in the
// socket's send buffer: a record that does not fit would make the ssl module wait inside its
// own call for the rest. 0 while there is too little room (wait a slice and look again).
std::size_t tls_piece(int fd, std::size_t wanted) {
    constexpr std::size_t kRecord = 16384;
    constexpr std::size_t kSmallest = 512;
    int queued = 0;
    int sndbuf = 0;
    socklen_t len = sizeof(sndbuf);
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0)
        return std::min<std::size_t>(wanted, 4096);
    // The kernel counts its own bookkeeping against the buffer too: leave it three quarters.
    const long room = (static_cast<long>(sndbuf) - static_cast<long>(queued)) / 4;
    if (room < static_cast<long>(kSmallest)) return room > 0 && static_cast<std::size_t>(room) >= wanted ? wanted : 0;
    return std::min({wanted, kRecord, static_cast<std::size_t>(room)});
}

void sleep_slice() {
    MaybeRelease nogil;
    ::poll(nullptr, 0, kSliceMs);
}

}  // namespace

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

py::object sliced_recv(py::handle sock, std::size_t n) {
    const double limit = timeout_of(sock);
    if (limit != 0 && !wait_readable(sock, limit)) raise_timeout("timed out");
    return sock.attr("recv")(n);
}

void sliced_connect(py::handle sock, py::handle address) {
    const double limit = timeout_of(sock);
    if (limit == 0) {  // a non-blocking socket: the call does not wait
        sock.attr("connect")(address);
        return;
    }
    const auto start = Clock::now();
    KeepTimeout keep{sock, sock.attr("gettimeout")()};
    sock.attr("settimeout")(0.0);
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
    const double limit = timeout_of(sock);
    if (limit == 0) {
        sock.attr("do_handshake")();
        return;
    }
    const auto start = Clock::now();
    py::module_ ssl = py::module_::import("ssl");
    py::object want_read = ssl.attr("SSLWantReadError");
    py::object want_write = ssl.attr("SSLWantWriteError");
    KeepTimeout keep{sock, sock.attr("gettimeout")()};
    sock.attr("settimeout")(0.0);
    for (;;) {
        short events = POLLIN;
        try {
            sock.attr("do_handshake")();
            return;
        } catch (py::error_already_set &e) {
            if (e.matches(want_write))
                events = POLLOUT;
            else if (!e.matches(want_read))
                throw;
        }
        const double left = left_of(limit, start);
        if (limit >= 0 && left <= 0) raise_timeout("The handshake operation timed out");
        if (!wait_socket(sock, events, left)) raise_timeout("The handshake operation timed out");
    }
}

void sliced_sendall(py::handle sock, py::handle data) {
    const double limit = timeout_of(sock);
    if (limit == 0) {
        sock.attr("sendall")(data);
        return;
    }
    const auto start = Clock::now();
    py::object view = py::module_::import("builtins").attr("memoryview")(data).attr("cast")("B");
    const std::size_t n = py::len(view);
    const bool tls = is_tls(sock);
    py::module_ ssl = py::module_::import("ssl");
    py::object want_read = ssl.attr("SSLWantReadError");
    py::object want_write = ssl.attr("SSLWantWriteError");
    py::object dontwait = py::module_::import("socket").attr("MSG_DONTWAIT");
    py::object send = sock.attr("send");
    std::size_t at = 0;
    short events = POLLOUT;
    while (at < n) {
        const double left = left_of(limit, start);
        if (limit >= 0 && left <= 0) raise_timeout("timed out");
        if (!wait_socket(sock, events, left)) raise_timeout("timed out");
        events = POLLOUT;
        std::size_t piece = n - at;
        if (tls) {
            const int fd = descriptor(sock);
            piece = fd < 0 ? std::min<std::size_t>(piece, 4096) : tls_piece(fd, piece);
            if (piece == 0) {
                leave_if_ending();
                sleep_slice();
                continue;
            }
        }
        py::object part = view[py::slice(static_cast<py::ssize_t>(at), static_cast<py::ssize_t>(at + piece), 1)];
        try {
            // A plain socket is written without waiting whatever its mode; a TLS one was given
            // no more than its buffer takes.
            py::object sent = tls ? send(part) : send(part, dontwait);
            at += static_cast<std::size_t>(as_index(sent));
        } catch (py::error_already_set &e) {
            if (e.matches(want_read))
                events = POLLIN;
            else if (!e.matches(want_write) && !e.matches(PyExc_BlockingIOError))
                throw;
        }
    }
}

bool sliced_acquire(py::handle lock, double seconds) {
    py::object acquire = lock.attr("acquire");
    if (truthy(acquire(false))) return true;
    if (seconds == 0) return false;
    const auto start = Clock::now();
    for (;;) {
        leave_if_ending();
        double slice = kSliceMs / 1000.0;
        if (seconds >= 0) {
            const double left = left_of(seconds, start);
            if (left <= 0) return false;
            slice = std::min(slice, left);
        }
        if (truthy(acquire(true, slice))) return true;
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

py::object sliced_result(py::handle future, double seconds) {
    const auto start = Clock::now();
    for (;;) {
        leave_if_ending();
        double slice = kSliceMs / 1000.0;
        if (seconds >= 0) slice = std::min(slice, left_of(seconds, start));
        try {
            return future.attr("result")(slice);
        } catch (py::error_already_set &e) {
            // A slice that ran out is a TimeoutError of a future still running; the future's
            // own TimeoutError comes from a finished one.
            if (!e.matches(PyExc_TimeoutError) || truthy(future.attr("done")())) throw;
            if (seconds >= 0 && left_of(seconds, start) <= 0) throw;
        }
    }
}

}  // namespace cim
