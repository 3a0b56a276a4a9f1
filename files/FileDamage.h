// Which files sit on damaged bytes: every partition of a byte space (a
// LUN) and every file system on it that libtsk opens, walked once through
// its directories, each object's block runs intersected with the damaged
// ranges. Damage in the file system's own structures is listed apart,
// because it can hide or break many files at once; damaged bytes no object
// claims are counted as unallocated. A partition whose file system cannot
// be opened is reported with its damaged bytes and the reason.
#pragma once

#include "files/Damage.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvane {

// Fills buffer with [offset, offset + length) of the byte space (always
// inside it). Returns false with error set when the bytes cannot be had;
// bytes that were lost but read as zeros are not a failure.
using ByteRead = std::function<bool(uint64_t offset, uint64_t length, void* buffer, std::string& error)>;

constexpr uint64_t kNoOffset = UINT64_MAX;

// One file, directory or file-system structure with damaged bytes.
struct DamagedObject {
    std::string path;   // "/docs/a.txt"; for a structure its name ("inode table of group 3", "/$MFT")
    std::string detail; // which records of a table the damage hits ("inodes 17-32"), or empty
    uint64_t inode = 0; // inode or MFT number; 0 for a structure that has none
    uint64_t size = 0;  // bytes of data (a structure: its length)
    DamageBytes bytes;  // damaged bytes of its data and block maps (not its slack)
    // Offset inside the file's data of its first damaged byte; kNoOffset
    // when only its block maps or other streams are hit.
    uint64_t firstDamaged = kNoOffset;
    // Where its damaged bytes lie, in the byte space (slack left out): what
    // a picture of the space names when a range is pointed at.
    JFileHandle::ExtentSet where;
    bool recordDamaged = false; // its inode or MFT record sits on damaged bytes
    bool deleted = false;       // a deleted entry libtsk still sees (not counted as claiming bytes)
};

struct PartitionDamage {
    uint64_t start = 0;     // bytes from the start of the byte space
    uint64_t length = 0;    // as the table declares it (may run past the end)
    std::string type;       // "Linux (0x83)", a GPT type, "none" (no table), "outside partitions"
    std::string fileSystem; // libtsk's name ("ext4", "fat32", "ntfs"...); empty when none was opened
    // Why no file system was walked, or why the walk is incomplete; empty
    // when it is whole.
    std::string reason;
    std::vector<DamagedObject> files;    // sorted by path
    std::vector<DamagedObject> metadata; // sorted by name
    DamageBytes damaged;                 // every damaged byte inside the partition
    DamageBytes slack;                   // in allocated blocks past the end of a file's data
    DamageBytes unallocated;             // claimed by no object (all of `damaged` when nothing was walked)
    uint64_t objects = 0;                // files and directories walked
};

struct FilesReport {
    uint64_t size = 0;
    std::string table; // "dos", "gpt", ...; empty: none found
    std::vector<PartitionDamage> partitions;
    DamageBytes damaged; // every damaged byte of the space
    // About the space as a whole (a partition table read from its backup).
    std::vector<std::string> notes;
    // Reads that failed (the first few), each naming offset and length.
    std::vector<std::string> readErrors;
    bool stopped = false; // the progress callback asked to stop

    uint64_t DamagedFiles() const;
};

struct FilesOptions {
    bool deleted = false; // also list deleted entries libtsk still sees
    // Called every few thousand objects with the number walked so far;
    // returning false stops the walk (the report says so).
    std::function<bool(uint64_t objects)> progress;
    // The walk stops after this many directory entries in one file system
    // (hostile directories cannot make it endless).
    uint64_t maxEntries = 50'000'000;
};

// Walks the byte space of `size` bytes. Never throws for what the space
// holds; a partition past its end, a corrupt table, a file system libtsk
// refuses land in the partitions' reasons.
FilesReport FindDamagedFiles(uint64_t size, const ByteRead& read, const DamageSet& damage,
                             const FilesOptions& options = {});

} // namespace corvane
