/*
 * Writes files with raw POSIX calls, either replacing one whole or adding to its end. Both roads
 * push their bytes through one retrying write loop and hand back the errno of the call that
 * failed. Replacement takes no lock, since each call works on its own randomly named temporary;
 * appends share one mutex, which covers the size check, the rotation and the write.
 */
#include "serving/gateway/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "serving/gateway/secrets.hpp"

namespace cim::gateway {
namespace {

std::mutex &append_mutex() {
    static std::mutex m;
    return m;
}

bool write_all(int fd, const std::string &data) {
    const char *p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write may take only part of the data, so the loop goes on from the first unwritten
        // byte.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string folder_of(const std::string &path) {
    auto pos = path.find_last_of('/');
    return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

}  // namespace

FileError replace_file(const std::string &path, const std::string &content) {
    // For "/a/b.json" this gives "/a/.b.json." plus 12 random characters and ".tmp"; sharing the
    // folder keeps the rename within one file system.
    const std::string tmp = folder_of(path) + "." + path.substr(path.find_last_of('/') + 1) + "." +
                            random_token().substr(0, 12) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return {errno, tmp};
    // Syncing before the rename keeps the final name from pointing at content that has not reached
    // the disk.
    if (!write_all(fd, content) || ::fsync(fd) != 0) {
        // Saved first because close and unlink may overwrite errno.
        int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return {e, path};
    }
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return {e, path};
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return {e, path};
    }
    return {};
}

FileError append_line(const std::string &path, const std::string &line, std::uint64_t rotate_above) {
    std::lock_guard<std::mutex> hold(append_mutex());
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > rotate_above) {
        const std::string old = path + ".1";
        if (::rename(path.c_str(), old.c_str()) != 0) return {errno, path};
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return {errno, path};
    const bool ok = write_all(fd, line);
    int e = errno;
    if (::close(fd) != 0 && ok) return {errno, path};
    if (!ok) return {e, path};
    return {};
}

}  // namespace cim::gateway
