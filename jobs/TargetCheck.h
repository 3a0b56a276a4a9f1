// The one look at an export target before anything opens it for writing,
// shared by corvane-cli, the window's export commands and its list of
// drives: what the name is (a new file, an image file, a block device, the
// descriptor of standard output), and whether an export may write there.
// Opening the target for writing checks the evidence again (the name can
// change in between); this check is for saying no early and clearly.
#pragma once

#include "disk/Drives.h"
#include "export/ExportTarget.h"
#include "jobs/Refusal.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// The target name that means standard output: the LUN is streamed there in
// order (no offset, no sparse output, no resume from a map).
inline constexpr const char* kStandardOutput = "-";

struct TargetFacts {
    bool exists = false;  // false: a new file will be made
    bool device = false;  // a block device
    bool regular = false; // a regular file
    uint64_t size = 0;    // a device's capacity or a file's length, bytes
    unsigned long long dev = 0, ino = 0;
    struct stat st {};
    // Opened read-only for a closer look (devices and regular files only:
    // a pipe or a terminal could hold the caller).
    bool opened = false;
    std::string node;        // what the name opened (a drive name's /dev node)
    std::string description; // as the drive describes itself ("VENDOR MODEL 10G")
    std::string model;       // a device's vendor and model, empty when unknown
    bool readOnly = false;   // a device set read-only
    bool writable = true;    // this process may write it
    std::string storage;     // what else tells it from another (StorageIdentity)
    // The disk a device is (serial, WWN, size...), to check that the name
    // still leads to it when it is opened.
    std::optional<JFileHandle::DriveInfo> drive;
};

// Where the export puts the LUN and how much it needs from there.
struct TargetNeeds {
    uint64_t start = 0;
    uint64_t bytes = 0;          // 0: the size is not checked
    bool deviceAllowed = true;   // false: a block device is refused
    bool deviceRequired = false; // true: anything but an existing block device is refused
};

// Whether two paths name one file: by device and inode when both exist,
// and by their absolute, normalised spelling (a file still to be made).
bool SamePath(const std::string& a, const std::string& b);
// What of the sources path is ("the source X", "the imaging map of the
// source X"); empty when it is none of them. A file the program writes
// beside an export must never be one.
std::string SourceAt(const EvaContext& ctx, const std::string& path);

struct TargetCheck {
    TargetFacts facts;
    Refusal refusal; // None: an export may write there
};

// The target as it is now (kStandardOutput: the process's standard output),
// looked at without opening anything for writing.
TargetFacts LookAtTarget(const std::string& path);

// Why an export to path must not start, first reason first: a device where
// none is allowed, a source or a disk the system uses, a read-only device or
// one without the right to write, a device too small for the LUN from the
// start on. A name that does not exist yet is no refusal, unless a block
// device is required (BadRequest, naming the path). The reason of a
// TargetIsEvidence refusal names the target as shown; the others say "it".
TargetCheck CheckTarget(const std::string& path, const std::vector<SourceIdentity>& sources,
                        const TargetNeeds& needs = {});

// Whether name (a drive name or a device node) still leads to the disk kept
// when it was chosen: a DriveChanged refusal naming both when it leads to
// another one, or to none.
Refusal CheckSameDrive(const std::string& name, const JFileHandle::DriveInfo& kept);
// The same for the device fd holds, opened from name: what the check before
// the open could not see (the name changing in between).
Refusal CheckOpenedDrive(int fd, const std::string& name, const JFileHandle::DriveInfo& kept);

// A source that names a block device (a drive name or a node), with the
// disk it led to when it was given.
struct SourceDrive {
    size_t source = 0; // index into the context's sources
    JFileHandle::DriveInfo drive;
};
// The sources of ctx that name block devices, each with its disk now.
std::vector<SourceDrive> SourceDrives(const EvaContext& ctx);
// The first source kept that is no longer its disk: by its name (before an
// analysis opens it), or by the member an analysis opened from it
// (members[i] comes from sources[i]); with the disk it is now, if any.
struct DriveChange {
    const SourceDrive* kept = nullptr; // none: every source is its disk
    std::optional<JFileHandle::DriveInfo> now;
};
DriveChange FindChangedDrive(const EvaContext& ctx, const std::vector<SourceDrive>& kept, bool byOpenedMembers);
// That source refused, naming both disks.
Refusal CheckSourceDrives(const EvaContext& ctx, const std::vector<SourceDrive>& kept, bool byOpenedMembers);

} // namespace corvane
