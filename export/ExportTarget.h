// The export target: the image file, disk device or stream a LUN is copied
// to, opened only after the checks that keep an export from writing over
// its own sources or over a disk the system is using (CheckTargetPlace).
#pragma once

#include "disk/Io.h"
#include "disk/Topology.h"
#include "engine/Context.h"
#include "stripe/Segment.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane {

using JFileHandle::SourceIdentity;
using JFileHandle::SystemPaths;

// One stripe as the writer hands it to the target: its number and its four
// data positions (each in its buffer, or Kernel: to copy from its member).
struct StripeData {
    uint64_t stripe = 0;
    std::array<const SegmentState*, kInterleaveWidth> data{};
};

enum class WriteResult : uint8_t {
    Written,
    Failed,   // error says what, where and why
    HandBack, // an in-kernel copy failed: the stripe's positions must be loaded into their buffers first
};

class ExportTarget {
public:
    enum class Kind : uint8_t {
        File,   // an image file: written by offset, may take in-kernel copies and holes
        Device, // a block device: written by offset from the buffers
        Stream, // standard output or a pipe: written once, in order, from LUN byte 0
    };

    virtual ~ExportTarget();
    ExportTarget(const ExportTarget&) = delete;
    ExportTarget& operator=(const ExportTarget&) = delete;

    Kind kind() const { return m_kind; }
    const std::string& Path() const { return m_path; } // as the user named it, for messages
    JFileHandle::JIO& Io() const { return *m_io; }
    // Where stripe 0 goes on the target; set by ExportLun.
    uint64_t start = 0;

    // An image file: all-zero 4 KiB blocks are punched as holes instead of
    // written (and nothing is copied in the kernel: the bytes must be seen).
    virtual void SetSparse(bool) {}
    // Whether the target still takes in-kernel copies (copy_file_range),
    // which cost about half of writing the same bytes from a buffer: only
    // an image file that is not sparse, until the kernel once refused.
    virtual bool KernelCopying() const { return false; }
    // Whether data segments of a member read through io may reach the
    // target by an in-kernel copy.
    bool CopiesFrom(const JFileHandle::JIO& io) const;
    // Writes the stripe at start + stripe x 8 MiB. Never reads a member
    // itself: a Kernel position the kernel cannot copy hands the stripe
    // back.
    virtual WriteResult Write(const StripeData& s, std::string& error);
    // Makes what was written durable (fdatasync), image files included.
    // Fails for good once a writeback failed (the kernel reports a failed
    // writeback once, to whichever call asks first).
    virtual bool Flush(std::string& error);
    // After stripe n is written: starts its writeback and waits for that of
    // stripe n - kWritebackLag, so the dirty pages stay few and a sync finds
    // little left to do. The writer calls it in stripe order.
    bool Writeback(uint64_t stripe, std::string& error);
    static constexpr uint64_t kWritebackLag = 4;

protected:
    ExportTarget(Kind kind, std::unique_ptr<JFileHandle::JIO> io, std::string path);
    // The stripe from its buffers, 16 chunks in one gathering write.
    WriteResult WriteBuffers(const StripeData& s, uint64_t at, std::string& error);

    std::unique_ptr<JFileHandle::JIO> m_io;
    std::string m_path;

private:
    Kind m_kind;
    // Held around each writeback wait and each sync, so a failed writeback
    // one of them consumed is known to the other before it reports success.
    std::mutex m_durability;
    std::string m_writebackFailed; // set: how the first failed writeback failed
};

// The target for an opened handle: a block device, else an image file.
std::unique_ptr<ExportTarget> MakeExportTarget(std::unique_ptr<JFileHandle::JIO> io, std::string path);

// The sources of the context: every member's open handle (or its path when
// the handle has no descriptor), every source path that exists and every
// source's imaging map (--source-map).
std::vector<SourceIdentity> SourceIdentities(const EvaContext& ctx);

// Opens path (a file path, or a drive name / device node) as the target of
// an export: read-write, created when missing, never truncated. Refuses
// with error 1 and a reason naming the path, before anything is written,
// what CheckTargetPlace refuses (a target that is or shares storage with a
// source, a disk device that is mounted, used as swap, held by another
// device or smaller than startOffset + bytesNeeded). A target that cannot
// be opened is error 1 as well.
std::unique_ptr<ExportTarget> OpenExportTarget(const EvaContext& ctx, const std::string& path, uint64_t startOffset,
                                               uint64_t bytesNeeded);
std::unique_ptr<ExportTarget> OpenExportTarget(const EvaContext& ctx, const std::u16string& path, uint64_t startOffset,
                                               uint64_t bytesNeeded);
// Descriptor fd (standard output) as a stream target named `shown` in
// messages. Refused with error 1 like a path: a descriptor that is not open
// for writing, or that is one of the sources (standard output redirected
// onto a member).
std::unique_ptr<ExportTarget> OpenExportStream(const EvaContext& ctx, int fd, const std::string& shown);

} // namespace corvane
