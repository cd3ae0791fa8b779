/*
 * Supplies the steps of an atomic file replacement and hands failures back as errno values. A
 * caller resolves the path to its real file, locks that file's directory, clears leftovers and
 * reads the current contents, then writes the new bytes to a companion file. The rename is the
 * caller's own step, with DirectoryLock::sync after it. The lock lives as long as the open
 * directory descriptor, so the DirectoryLock must be kept until the rename is done.
 */
#include "atomic_file.hpp"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <dirent.h>
#include <expected>
#include <fcntl.h>
#include <filesystem>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace kestrovan::atomic_file {

namespace fs = std::filesystem;

namespace {

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // write may take only part of the data; the loop sends the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

std::expected<FileStamp, int> stamp_now(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return FileStamp::of(st);
    // ENOTDIR means a parent in the path is not a directory, so no file can be there either.
    if (errno == ENOENT || errno == ENOTDIR)
        return FileStamp{};
    return std::unexpected(errno);
}

std::expected<FileContents, int> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return FileContents{};
        return std::unexpected(errno);
    }
    FileContents out;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close can overwrite errno, so the cause is saved first.
        const int err = errno;
        ::close(fd);
        return std::unexpected(err);
    }
    out.stamp = FileStamp::of(st);
    out.mode = st.st_mode & 07777;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(err);
        }
        if (n == 0)
            break;
        out.data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::expected<std::string, std::pair<std::string, int>>
write_temp(const std::string& companion, std::string_view data, mode_t mode) {
    std::string tmp = companion + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(std::pair{companion, errno});
    int err = 0;
    // The chain stops at the first failure, so errno belongs to that step. fsync comes last to
    // flush the mode along with the data.
    if (!write_all(fd, data) || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return std::unexpected(std::pair{tmp, err});
    }
    return tmp;
}

std::expected<DirectoryLock, int> DirectoryLock::take(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno);
    // Blocks until the current holder lets go; an interrupting signal only restarts the wait.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(err);
        }
    }
    return DirectoryLock(fd);
}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DirectoryLock::~DirectoryLock() {
    if (fd_ >= 0)
        ::close(fd_); // releases the lock
}

void DirectoryLock::sync() const {
    ::fsync(fd_);
}

void remove_stale_temps(const DirectoryLock& lock, std::string_view companion) {
    // closedir closes the descriptor it was given, so the scan gets a duplicate and the lock's own
    // stays open. Both share one open directory, which keeps the flock alive, and one read
    // position, hence the rewind.
    const int fd = ::dup(lock.fd());
    if (fd < 0)
        return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    ::rewinddir(dir);
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        // 7 is the dot plus the six characters mkostemp fills in: for "a.tmp", "a.tmp.x1Y2z3"
        // matches and "a.tmp.bak" does not.
        const bool stale =
            name == companion || (name.size() == companion.size() + 7 &&
                                  name.starts_with(companion) && name[companion.size()] == '.');
        if (stale)
            ::unlinkat(lock.fd(), e->d_name, 0);
    }
    ::closedir(dir);
}

std::expected<fs::path, int> resolve_target(const std::string& path) {
    fs::path current = path;
    for (int hops = 0;; ++hops) {
        // A cycle of links would never end, so the walk gives up after 40.
        if (hops == 40)
            return std::unexpected(ELOOP);
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
        if (n < 0)
            return std::unexpected(errno);
        link.resize(static_cast<std::size_t>(n));
        // A relative target counts from the link's own folder: /a/conf pointing to ../b/conf
        // becomes /a/../b/conf, which weakly_canonical then tidies.
        const fs::path next = link;
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(current, ec), ec);
    if (ec)
        return std::unexpected(ec.value());
    return resolved;
}

} // namespace kestrovan::atomic_file
