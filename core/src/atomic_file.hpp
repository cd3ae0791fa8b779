#pragma once
// Replacing a file atomically on POSIX: read it with the stamp of exactly the
// version read, write the new bytes to a private companion file flushed to
// disk, and rename that over the file while holding a lock on its directory.
// Failures are errno values; callers turn them into their own errors.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>

namespace kestrovan::atomic_file {

// What identifies one version of a file: device, inode, size and
// modification time; `exists` false when there was no file.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_sec = 0;
    long mtime_nsec = 0;

    static FileStamp of(const struct stat& st) {
        return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }
    bool operator==(const FileStamp&) const = default;
};

// The file now; an errno value when its metadata cannot be read for another
// reason than its absence.
std::expected<FileStamp, int> stamp_now(const std::string& path);

struct FileContents {
    FileStamp stamp;
    std::string data;
    mode_t mode = 0;
};

// Reads the whole file and the stamp of exactly the version read; an errno
// value on failure. No file gives an empty result that does not exist.
std::expected<FileContents, int> read_file(const std::string& path);

// Writes `data` to a new file named `companion` plus a unique ".XXXXXX"
// suffix and flushes it to disk with the permission bits `mode`; returns that
// name, or the failed name and an errno value. The file is created private
// (0600) and only then given `mode`, so a configuration holding API keys is
// never readable by others, not even for a moment.
std::expected<std::string, std::pair<std::string, int>>
write_temp(const std::string& companion, std::string_view data, mode_t mode);

// An open directory with an exclusive lock on it, released on destruction.
// Every replacement of a file in the directory holds it from the first read
// to the rename, so concurrent writers take turns instead of mixing their
// writes.
class DirectoryLock {
public:
    static std::expected<DirectoryLock, int> take(const std::filesystem::path& dir);
    DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    DirectoryLock& operator=(DirectoryLock&& other) noexcept;
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    ~DirectoryLock();
    int fd() const { return fd_; }

    // Makes a rename in the directory durable. Best effort: the new file is
    // already in place and complete, so a failure does not fail the write.
    void sync() const;

private:
    explicit DirectoryLock(int fd) : fd_(fd) {}
    int fd_;
};

// Removes the files named `companion` (a name in the directory), with or
// without a ".XXXXXX" suffix, that an interrupted earlier write left behind.
// Only called with the directory locked, when nobody is writing.
void remove_stale_temps(const DirectoryLock& lock, std::string_view companion);

// The file a path stands for: symbolic links of the last component are
// followed (a link whose target does not exist yet stands for that target),
// and the directories are resolved to their real names. A file written beside
// its real name keeps a linked configuration linked.
std::expected<std::filesystem::path, int> resolve_target(const std::string& path);

} // namespace kestrovan::atomic_file
