// The files the link writes in the working folder (its certificate set and its key file)
// appear whole or not at all: each is written under its "writing" name and moved into place
// once written, so a program killed meanwhile (SIGKILL, the OOM killer, a crash) leaves only
// files a later link can recognise as leftovers and set aside.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <pybind11/gil_safe_call_once.h>

#include "agents/link/link_core.hpp"
#include "core/pyutil.hpp"
#include "core/sliced.hpp"

namespace cim::link {
namespace {

[[noreturn]] void raise_os_error(const std::string &path) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
}

py::object folder_thread_lock() {
    static py::gil_safe_call_once_and_store<py::object> lock;
    return lock.call_once_and_store_result([] { return py::module_::import("threading").attr("Lock")(); }).get_stored();
}

constexpr double kFolderWait = 30.0;

// Moves `from` to `to` unless `to` exists; false then.
bool move_unless_taken(const std::string &from, const std::string &to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) raise_os_error(to);
    // A file system without the flag: a second name, then the first one dropped.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        raise_os_error(to);
    }
    if (::unlink(from.c_str()) != 0) raise_os_error(from);
    return true;
}

}  // namespace

FolderTurn::FolderTurn() : thread_(folder_thread_lock()), fd_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    try {
        if (fd_ >= 0 && !sliced_flock(fd_, kFolderWait)) close_fd();  // the files' own checks decide then
    } catch (...) {  // the program is ending: no destructor runs for a constructor that throws
        if (fd_ >= 0) close_fd();
        throw;
    }
}

FolderTurn::~FolderTurn() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    close_fd();
}

void FolderTurn::close_fd() {
    ::close(fd_);
    fd_ = -1;
}

std::string writing_name(const std::string &name) { return name + ".writing"; }

bool file_exists(const std::string &name) {
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0;
}

void write_whole(const std::string &path, const std::string &bytes, int mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) raise_os_error(path);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // On disk before its move, so that no crash of the machine either leaves a named file empty.
    bool ok = done == bytes.size() && ::fsync(fd) == 0;
    int err = ok ? 0 : (errno ? errno : EIO);
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());  // made by this call, never anyone else's
        errno = err;
        raise_os_error(path);
    }
}

bool place_file(const std::string &from, const std::string &to) { return move_unless_taken(from, to); }

void sync_folder() {
    int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::string set_aside(const std::string &name) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm utc {};
    ::gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = name + ".incomplete-" + stamp;
    for (int n = 1;; ++n) {
        std::string to = n == 1 ? base : base + "-" + std::to_string(n);
        if (move_unless_taken(name, to)) return to;
    }
}

namespace {

bool digits(const std::string &s, std::size_t from, std::size_t n) {
    if (from + n > s.size()) return false;
    return std::all_of(s.begin() + from, s.begin() + from + n, [](unsigned char c) { return std::isdigit(c); });
}

// Whether `entry` is a name set_aside gives to a file of `group`: NAME or NAME.writing, then
// ".incomplete-", the stamp (YYYYMMDDTHHMMSSZ) and possibly "-N". Nothing else is the link's.
bool set_aside_name(const std::string &entry, const std::vector<std::string> &group) {
    for (const std::string &name : group) {
        for (const std::string &stem : {name, writing_name(name)}) {
            const std::string head = stem + ".incomplete-";
            if (entry.compare(0, head.size(), head) != 0) continue;
            const std::size_t at = head.size();
            if (!digits(entry, at, 8) || entry.size() < at + 16 || entry[at + 8] != 'T' || !digits(entry, at + 9, 6) ||
                entry[at + 15] != 'Z')
                continue;
            const std::size_t rest = at + 16;
            if (entry.size() == rest) return true;
            if (entry[rest] == '-' && entry.size() > rest + 1 && digits(entry, rest + 1, entry.size() - rest - 1))
                return true;
        }
    }
    return false;
}

}  // namespace

std::string set_aside_newest(const std::vector<std::string> &names, const std::vector<std::string> &group) {
    std::string moved;
    std::vector<std::string> kept;
    for (const std::string &name : names) {
        kept.push_back(set_aside(name));
        moved += (moved.empty() ? "" : ", ") + name + " → " + kept.back();
    }
    // What earlier starts set aside goes: the files just set aside show what the last
    // interrupted start left, and a start that fails again and again (a crash loop under a
    // supervisor) must not fill the folder. Only the link's own regular files are removed.
    DIR *dir = ::opendir(".");
    if (!dir) return moved;
    std::vector<std::string> older;
    while (const dirent *e = ::readdir(dir)) {
        const std::string entry = e->d_name;
        if (!set_aside_name(entry, group) || std::find(kept.begin(), kept.end(), entry) != kept.end()) continue;
        struct stat st {};
        if (::lstat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) older.push_back(entry);
    }
    ::closedir(dir);
    std::size_t removed = 0;
    for (const std::string &entry : older) removed += ::unlink(entry.c_str()) == 0;
    if (removed > 0)
        print_line("[=] Removed " + std::to_string(removed) + " file" + (removed == 1 ? "" : "s") +
                   " that earlier interrupted starts set aside; the newest are kept.");
    return moved;
}

bool await_files(const std::vector<std::string> &names) {
    const auto whole = [&] { return std::all_of(names.begin(), names.end(), [](auto &n) { return file_exists(n); }); };
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kFolderWait);
    while (!whole()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        sliced_sleep(kSliceMs / 1000.0);
    }
    return true;
}

void test_kill_point(const std::string &point) {
    // Tests of a writer killed or stopped part-way name the point here; nothing else sets them.
    const char *at = std::getenv("CIM_TEST_LINK_FILES_KILL");
    if (at && point == at) ::kill(::getpid(), SIGKILL);
    const char *stop = std::getenv("CIM_TEST_LINK_FILES_STOP");
    if (stop && point == stop) ::kill(::getpid(), SIGSTOP);
}

}  // namespace cim::link
