#pragma once
// Files that other programs own or can replace (the settings file edited by
// hand, agents' configurations, logs and databases, the helper's state file):
// they are opened only when they are regular files, and never in a way that
// blocks, so a FIFO or a device planted at such a path cannot stall a reader.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// One version of a file: a replaced file has another device/inode, an edit in
// place another size or modification/change time, kept to the nanosecond.
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = -1;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;

    static FileStamp of(const struct stat& info);
    bool operator==(const FileStamp&) const = default;
};

enum class OutsideFileError {
    none,
    missing,     // nothing at the path (or a path component is not a directory)
    notRegular,  // a FIFO, socket, device or directory
    unreadable,  // exists but cannot be opened or read (permissions, I/O error)
    tooLarge,    // larger than the caller's limit
};

const char* describe(OutsideFileError error);

// Opens path for reading when it names a regular file (symbolic links are
// followed); otherwise returns -1 and, when given, sets *error. The open never
// blocks on a FIFO; the returned descriptor is blocking and close-on-exec.
// *info receives the file's status when given.
int openRegularFile(const std::string& path, struct stat* info = nullptr, OutsideFileError* error = nullptr);

struct OutsideFileRead {
    OutsideFileError error = OutsideFileError::none;
    std::string bytes;
    FileStamp stamp;  // of the file that was read (set whenever it could be opened)
    bool ok() const { return error == OutsideFileError::none; }
};

// The whole file, at most maxBytes of it (a larger file is tooLarge).
OutsideFileRead readOutsideFile(const std::string& path, std::size_t maxBytes);

// For libraries that open by name themselves (SQLite): what is at path now.
OutsideFileError checkRegularFile(const std::string& path);

// Files the kernel makes (/proc, /sys): not regular files and of no known
// size, so only the first maxBytes are read, until the end of the file.
// Absent when the file cannot be opened or read. The open never blocks, nor
// follows a symbolic link at the path's last component when told not to.
enum class FinalLink { follow, refuse };
std::optional<std::string> readKernelFile(const std::string& path, std::size_t maxBytes,
                                          FinalLink finalLink = FinalLink::follow);

} // namespace quorvel
