// The one way the tool makes a file next to the evidence (a rescue map, its
// parity map, a new target): a name that already exists is never opened
// for writing by accident. A new file is created with O_EXCL and
// O_NOFOLLOW, so whatever lies at the name (a source, a symbolic link to
// one, a FIFO) is left alone; a replacement is written to a temporary file
// of its own unique name and renamed only over the file the caller owns,
// or where nothing is. Nothing here blocks on a FIFO or a device.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace JFileHandle {

// A file by its device and inode: what a name led to when it was looked at.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// Creates path as a new, empty regular file, open for writing (O_CREAT |
// O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, then checked with fstat).
// The descriptor, or -1 with error naming the path and the reason (it
// exists, it is a link...).
int CreateNewFile(const std::string& path, mode_t mode, std::string& error);

// Writes text to path: to a new temporary file beside it, synced, renamed
// onto path and the folder synced, so a reader (or a crash) sees the old
// file or the whole new one. The rename happens only when path does not
// exist, or is a regular file that is `owned` (the file the caller read
// or wrote there last); anything else at path stays as it is and the call
// fails. On success owned is the new file.
bool ReplaceOwnedFile(const std::string& path, const std::string& text, std::optional<FileId>& owned,
                      std::string& error);

// Reads a whole regular file without following a symbolic link at its name
// and without blocking (a FIFO or a device is refused); id is what was read.
// False with error naming the path when it cannot be read.
bool ReadRegularFile(const std::string& path, std::string& text, std::string& error, FileId* id = nullptr);

// The folder a path lies in ("." for a bare name).
std::string FolderOf(const std::string& path);

} // namespace JFileHandle
