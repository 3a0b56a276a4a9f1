// Why a job will not start, or why it stopped with a failure. The jobs say
// what is wrong in plain words; each front end decides what that means for
// it: corvane-cli an exit status and its advice (--restart), the window a
// text of its own.
#pragma once

#include <string>

namespace corvane {

class EvaError;

enum class RefusalKind {
    None,
    // The engine failed: code holds its error code (1 to 17), reason what
    // it said about it (may be empty).
    Failed,
    // Settings that do not go together (standard output with an offset, an
    // unknown hash, --sparse onto a block device, ...).
    BadRequest,
    // The excluded sources leave a stripe with two or more positions
    // missing, so parity cannot rebuild it.
    ExclusionLoss,
    // The map cannot be kept where it was asked: a missing folder, not a
    // regular file, or a name of the target, a source or a source's map.
    MapUnusable,
    // A file at the map's path that is no mapfile; it is left alone.
    NotAMapfile,
    // The map belongs to another export (another LUN, offset or domain).
    OtherExport,
    // The target is not what the map says is on it: gone, replaced or cut.
    TargetChanged,
    // A map to continue, but the target is a stream, which cannot continue.
    StreamCannotContinue,
    // The target is, or shares storage with, a source, or the system uses
    // it (mounted, swap, held by another device).
    TargetIsEvidence,
    TargetReadOnly,    // a read-only device
    TargetNotWritable, // no right to write it
    TargetTooSmall,    // a device shorter than the start offset + the LUN
    // A block device where the caller did not allow one (corvane-cli
    // without --force).
    TargetIsDevice,
    // A drive name (or node) that leads to another disk than the one it
    // led to when it was chosen (block devices came or went meanwhile).
    DriveChanged,
};

struct Refusal {
    RefusalKind kind = RefusalKind::None;
    // For people: what is wrong and where (paths in the locale's encoding).
    std::string reason;
    int code = 0; // Failed only

    explicit operator bool() const { return kind != RefusalKind::None; }
};

Refusal Refuse(RefusalKind kind, std::string reason);
Refusal FailureOf(const EvaError& e);

// Whether starting over, with the map rewritten, gets past the refusal.
bool StartingOverHelps(RefusalKind kind);

} // namespace corvane
