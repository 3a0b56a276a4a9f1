/*
 * Opens the export target and writes stripes to it: an image file, a block device, or a descriptor
 * such as standard output. OpenExportTarget checks the path against every source it can stat
 * (members, source images and their imaging maps), creates a missing file without following links,
 * and checks the opened handle again when it may differ from what was checked. MakeExportTarget
 * picks a device or file target by the opened handle's type; OpenExportStream wraps a duplicated
 * descriptor in StreamIo. Each stripe lands at start plus its stripe start: from its buffers as
 * one gathered write, or, for a file, by in-kernel copies or with zero blocks punched as holes.
 * The first writeback failure is kept under m_durability and returned by every later Writeback and
 * Flush.
 */
#include "export/ExportTarget.h"
#include "disk/Error.h"

#include "disk/Drives.h"
#include "disk/SafeFile.h"
#include "disk/Text.h"
#include "engine/Address.h"
#include "engine/Errors.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace corvane {

namespace {

using JFileHandle::JIO;

// Standard output or a pipe as a target: bytes go out in order with plain
// writes, at the descriptor's own position. A write "at" any other offset
// than the next byte fails (ESPIPE): the export only ever writes in order.
class StreamIo : public JIO {
public:
    // fd is the descriptor OpenExportStream duplicated for this object; shown is only the name
    // used in messages.
    StreamIo(int fd, const std::string& shown)
    {
        m_fd = fd;
        m_openedPath = shown;
    }
    // A stream has no size to report, so 0 is returned.
    uint64_t QuerySize() override { return 0; }
    bool Read(void*, uint32_t, uint64_t* transferred) override { return Refuse(transferred); }
    bool ReadAt(uint64_t, void*, uint32_t, uint64_t* transferred) override { return Refuse(transferred); }
    // Seeking only succeeds when it moves nowhere. Asking for the position already reached is
    // harmless; any other offset fails with ESPIPE, as a pipe would.
    bool Seek(uint64_t offset) override
    {
        if (offset == m_next)
            return true;
        errno = ESPIPE;
        return false;
    }
    bool Write(const void* buffer, uint32_t count, uint64_t* transferred) override
    {
        return WriteAt(m_next, buffer, count, transferred);
    }
    bool WriteAt(uint64_t offset, const void* buffer, uint32_t count, uint64_t* transferred) override
    {
        iovec one{const_cast<void*>(buffer), count};
        return WriteVAt(offset, &one, 1, transferred);
    }
    // The loop keeps calling writev until every byte is out, because a pipe may take only part of
    // a request.
    bool WriteVAt(uint64_t offset, const iovec* iov, int count, uint64_t* transferred) override
    {
        if (transferred)
            *transferred = 0;
        if (offset != m_next) {
            errno = ESPIPE;
            return false;
        }
        // A copy of the caller's array is advanced here, so the caller's iovecs stay untouched.
        std::vector<iovec> left(iov, iov + count);
        size_t first = 0;
        uint64_t done = 0;
        while (first < left.size()) {
            const ssize_t n = ::writev(m_fd, left.data() + first, static_cast<int>(left.size() - first));
            if (n < 0 && errno == EINTR)
                continue;
            // On a non-blocking descriptor the loop waits, with no timeout, until the reader makes
            // room, and then tries again.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{m_fd, POLLOUT, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            // A writev that returns 0 is reported as ENOSPC. The bytes already out are still added
            // to m_next, so the next write's offset matches what the reader has.
            if (n <= 0) {
                if (n == 0)
                    errno = ENOSPC;
                if (transferred)
                    *transferred = done;
                m_next += done;
                return false;
            }
            done += static_cast<uint64_t>(n);
            // Consumes n bytes across the entries. Example: entries of 100 and 50 bytes and n =
            // 120. The first entry empties and first becomes 1; the second is advanced by 20 and
            // has 30 bytes left.
            for (size_t k = static_cast<size_t>(n); first < left.size() && k > 0;) {
                const size_t take = std::min(k, left[first].iov_len);
                left[first].iov_base = static_cast<uint8_t*>(left[first].iov_base) + take;
                left[first].iov_len -= take;
                k -= take;
                if (left[first].iov_len == 0)
                    ++first;
            }
            // Skips empty entries the loop above stopped in front of once k reached 0, so writev
            // is never called with only empty entries left.
            while (first < left.size() && left[first].iov_len == 0)
                ++first;
        }
        m_next += done;
        if (transferred)
            *transferred = done;
        return true;
    }
    // Nothing to make durable: what is handed to the pipe is the reader's.
    bool Sync() override { return true; }

private:
    static bool Refuse(uint64_t* transferred)
    {
        if (transferred)
            *transferred = 0;
        errno = ESPIPE;
        return false;
    }
    // Bytes handed to the descriptor so far: the only offset a write may name.
    uint64_t m_next = 0;
};

using format::kChunksPerRun;

// True when any data segment's source is Kernel. Such a stripe cannot be written from buffers
// alone: FileTarget copies it, and every other target hands it back.
bool AnyKernel(const StripeData& s)
{
    for (const SegmentState* p : s.data)
        if (p->source == SegmentSource::Kernel)
            return true;
    return false;
}

// Chunk c of the stripe, in its data position's buffer.
const uint8_t* ChunkOf(const StripeData& s, unsigned c)
{
    // RunChunk gives the data position and the offset within that segment where chunk c lies.
    const format::StripeByte at = format::RunChunk(c);
    return s.data[at.position]->buffer + at.offsetInSegment;
}

// An err of 0 becomes EIO, so a failure is never reported with a "success" text.
WriteResult WriteFailed(std::string& error, const std::string& path, uint64_t at, uint64_t length, int err)
{
    error = JFileHandle::IoError{"write", path, at, length, err ? err : EIO}.Message();
    return WriteResult::Failed;
}

// An image file: the only kind that takes in-kernel copies and holes.
class FileTarget final : public ExportTarget {
public:
    FileTarget(std::unique_ptr<JIO> io, std::string path) : ExportTarget(Kind::File, std::move(io), std::move(path)) {}

    void SetSparse(bool on) override { m_sparse = on; }
    // Sparse output needs the bytes in the buffers to find zero blocks, so it turns in-kernel
    // copying off. So does a kernel that has refused once.
    bool KernelCopying() const override { return !m_sparse && !m_kernelRefused.load(std::memory_order_relaxed); }
    WriteResult Write(const StripeData& s, std::string& error) override
    {
        // start is the target's start offset. Every stripe lands at that offset plus its place in
        // the LUN.
        const uint64_t at = start + format::StripeStart(s.stripe);
        if (AnyKernel(s))
            return CopyStripe(s, at, error);
        return m_sparse ? WriteSparse(s, at, error) : WriteBuffers(s, at, error);
    }

private:
    WriteResult CopyStripe(const StripeData& s, uint64_t at, std::string& error);
    WriteResult WriteSparse(const StripeData& s, uint64_t at, std::string& error);

    bool m_sparse = false;
    // Set when the kernel cannot copy to this file at all (another file
    // system, a kernel without copy_file_range): for the rest of the export.
    std::atomic<bool> m_kernelRefused{false};
};

WriteResult FileTarget::CopyStripe(const StripeData& s, uint64_t at, std::string& error)
{
    // When copying is off (sparse, or refused earlier), the stripe goes back untouched, to be read
    // into its buffers.
    if (!KernelCopying())
        return WriteResult::HandBack;
    // Chunks are taken in LUN order. A Kernel chunk is copied from the member's handle at its
    // segment offset; any other chunk is written from its buffer.
    for (unsigned c = 0; c < kChunksPerRun; ++c) {
        const format::StripeByte from = format::RunChunk(c);
        const SegmentState& p = *s.data[from.position];
        const uint64_t to = at + uint64_t{c} * kChunkSize;
        if (p.source != SegmentSource::Kernel) {
            uint64_t done = 0;
            if (!m_io->WriteAt(to, ChunkOf(s, c), static_cast<uint32_t>(kChunkSize), &done))
                return WriteFailed(error, m_path, to + done, kChunkSize - done, errno);
            continue;
        }
        int err = 0;
        if (JFileHandle::CopyInKernel(*p.member->io, p.offset + from.offsetInSegment, *m_io, to, kChunkSize, &err) ==
            kChunkSize)
            continue;
        // Only these errors latch the refusal for the whole export; any other short copy affects
        // this stripe alone. Chunks already written are written again when the handed-back stripe
        // comes from its buffers.
        if (err == EXDEV || err == EINVAL || err == EOPNOTSUPP || err == ENOSYS || err == EBADF)
            m_kernelRefused.store(true, std::memory_order_relaxed);
        // A member byte that does not read, or a kernel that cannot copy
        // here: the stripe goes back to be read into its buffers, with its
        // damage found and rebuilt, and is written from them.
        return WriteResult::HandBack;
    }
    return WriteResult::Written;
}

WriteResult FileTarget::WriteSparse(const StripeData& s, uint64_t at, std::string& error)
{
    // Runs of non-zero 4 KiB blocks are written, runs of zero blocks
    // punched, so a block an earlier, interrupted write left is no stale data.
    constexpr uint64_t kBlock = 4096;
    // Compares a 4 KiB block with a static all-zero block.
    auto zero = [](const uint8_t* p) {
        static const uint8_t none[kBlock] = {};
        return std::memcmp(p, none, kBlock) == 0;
    };
    const int fd = m_io->Handle();
    bool lastZero = false;
    // Runs never cross a chunk, since each chunk sits in its own buffer. Example: a chunk whose
    // blocks are zero, zero, data, data, zero gets [0, 8192) punched, [8192, 16384) written and
    // [16384, 20480) punched.
    for (unsigned c = 0; c < kChunksPerRun; ++c) {
        const uint8_t* base = ChunkOf(s, c);
        const uint64_t to = at + uint64_t{c} * kChunkSize;
        for (uint64_t b = 0; b < kChunkSize;) {
            const bool z = zero(base + b);
            uint64_t e = b + kBlock;
            while (e < kChunkSize && zero(base + e) == z)
                e += kBlock;
            uint64_t done = 0;
            // KEEP_SIZE means a punch never grows the file. A punch that succeeds leaves done at
            // 0, so a failure message covers the whole run.
            const bool ok =
                z ? ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(to + b),
                                static_cast<off_t>(e - b)) == 0 ||
                        // A file system that cannot punch gets the zeros written.
                        (errno == EOPNOTSUPP && m_io->WriteAt(to + b, base + b, static_cast<uint32_t>(e - b), &done))
                  : m_io->WriteAt(to + b, base + b, static_cast<uint32_t>(e - b), &done) && done == e - b;
            if (!ok)
                return WriteFailed(error, m_path, to + b + done, e - b - done, errno);
            lastZero = z;
            b = e;
        }
    }
    // The file reaches the end of the stripe, holes and all, so a map that
    // calls it done never points past the file.
    struct stat st {};
    // Only a stripe that ends in a punched run can leave the file short. The file is lengthened to
    // the stripe's end and never cut, because st_size is compared first.
    if (lastZero && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < at + kRunSize &&
        ::ftruncate(fd, static_cast<off_t>(at + kRunSize)) != 0) {
        error = JFileHandle::IoError{"extend", m_path, at, kRunSize, errno}.Message();
        return WriteResult::Failed;
    }
    return WriteResult::Written;
}

// Device and stream targets keep the base Write: buffers only, and a stripe with Kernel segments
// is handed back.
class DeviceTarget final : public ExportTarget {
public:
    DeviceTarget(std::unique_ptr<JIO> io, std::string path) : ExportTarget(Kind::Device, std::move(io), std::move(path))
    {}
};

class StreamTarget final : public ExportTarget {
public:
    StreamTarget(std::unique_ptr<JIO> io, std::string path) : ExportTarget(Kind::Stream, std::move(io), std::move(path))
    {}
};

// Throws kOpenDeviceFailed with the verdict's reason; a verdict that does not refuse returns
// quietly.
void Refuse(const std::string& shown, const JFileHandle::TargetVerdict& check)
{
    if (check.Refused())
        Raise(kOpenDeviceFailed, "refusing " + shown + ": " + check.reason);
}

} // namespace

ExportTarget::ExportTarget(Kind kind, std::unique_ptr<JIO> io, std::string path)
    : m_io(std::move(io)), m_path(std::move(path)), m_kind(kind)
{}

ExportTarget::~ExportTarget() = default;

// Both checks are needed: this target must be willing to copy, and the kernel must be able to copy
// between the two handles.
bool ExportTarget::CopiesFrom(const JIO& io) const
{
    return KernelCopying() && JFileHandle::CanCopyInKernel(io, *m_io);
}

WriteResult ExportTarget::Write(const StripeData& s, std::string& error)
{
    if (AnyKernel(s))
        return WriteResult::HandBack;
    return WriteBuffers(s, start + format::StripeStart(s.stripe), error);
}

// The stripe's kChunksPerRun chunks go out as one vectored write. A short write counts as a
// failure, and its message names the unwritten range.
WriteResult ExportTarget::WriteBuffers(const StripeData& s, uint64_t at, std::string& error)
{
    iovec iov[kChunksPerRun];
    for (unsigned c = 0; c < kChunksPerRun; ++c) {
        iov[c].iov_base = const_cast<uint8_t*>(ChunkOf(s, c));
        iov[c].iov_len = kChunkSize;
    }
    uint64_t done = 0;
    errno = 0;
    if (!m_io->WriteVAt(at, iov, static_cast<int>(kChunksPerRun), &done) || done != kRunSize)
        return WriteFailed(error, m_path, at + done, kRunSize - done, errno);
    return WriteResult::Written;
}

// Sync runs under the lock Writeback uses, and errno is captured at once. A writeback failure
// recorded earlier wins even over a successful sync, so the target is never called durable after
// one.
bool ExportTarget::Flush(std::string& error)
{
    const std::lock_guard<std::mutex> held(m_durability);
    const bool synced = m_io->Sync();
    const int err = errno;
    if (!m_writebackFailed.empty()) {
        error = m_writebackFailed;
        return false;
    }
    if (synced)
        return true;
    error = JFileHandle::IoError{"sync", m_path, 0, 0, err}.Message();
    return false;
}

// This stripe's range is passed to the I/O layer's Writeback with false. Then, under the lock, the
// range kWritebackLag stripes earlier is passed with true. Example: with a lag of 4, stripe 10
// also passes stripe 6; stripes below the lag pass only their own.
bool ExportTarget::Writeback(uint64_t stripe, std::string& error)
{
    if (m_kind == Kind::Stream)
        return true;
    uint64_t at = start + format::StripeStart(stripe);
    errno = 0;
    bool ok = m_io->Writeback(at, kRunSize, false);
    const std::lock_guard<std::mutex> held(m_durability);
    if (ok && stripe >= kWritebackLag) {
        at = start + format::StripeStart(stripe - kWritebackLag);
        errno = 0;
        ok = m_io->Writeback(at, kRunSize, true);
    }
    // Only the first failure is kept, naming the range last tried. Every later call returns it,
    // even when that call's own writeback worked.
    if (!ok && m_writebackFailed.empty())
        m_writebackFailed = JFileHandle::IoError{"writeback", m_path, at, kRunSize, errno ? errno : EIO}.Message();
    if (m_writebackFailed.empty())
        return true;
    error = m_writebackFailed;
    return false;
}

std::unique_ptr<ExportTarget> MakeExportTarget(std::unique_ptr<JIO> io, std::string path)
{
    struct stat st {};
    // Only an open handle that fstat calls a block device becomes a DeviceTarget; everything else,
    // including a handle without a descriptor, becomes a FileTarget.
    if (io->Handle() >= 0 && ::fstat(io->Handle(), &st) == 0 && S_ISBLK(st.st_mode))
        return std::make_unique<DeviceTarget>(std::move(io), std::move(path));
    return std::make_unique<FileTarget>(std::move(io), std::move(path));
}

// The list the target is checked against: members, source images and their imaging maps. Null
// members and paths that cannot be stat'ed are left out.
std::vector<SourceIdentity> SourceIdentities(const EvaContext& ctx)
{
    std::vector<SourceIdentity> out;
    for (const auto& m : ctx.members) {
        if (!m)
            continue;
        SourceIdentity s;
        s.path = m->source;
        // A member's open handle is preferred to its path, so the very file being read is named
        // even if the path now leads elsewhere.
        const bool ok = (m->io && m->io->Handle() >= 0 && ::fstat(m->io->Handle(), &s.st) == 0) ||
                        (!m->source.empty() && ::stat(JFileHandle::ResolveDrivePath(m->source).c_str(), &s.st) == 0);
        if (ok)
            out.push_back(s);
    }
    for (const SourceEntry& e : ctx.sources) {
        SourceIdentity s;
        s.path = e.path;
        if (::stat(JFileHandle::ResolveDrivePath(e.path).c_str(), &s.st) == 0)
            out.push_back(s);
        // Its imaging map: the only record of where the image has holes.
        SourceIdentity m;
        m.path = e.mapfile;
        // The what text describes the map entry for messages; member and image entries keep the
        // default.
        m.what = "the imaging map of the source " + e.path + ",";
        if (!e.mapfile.empty() && ::stat(e.mapfile.c_str(), &m.st) == 0)
            out.push_back(m);
    }
    return out;
}

std::unique_ptr<ExportTarget> OpenExportTarget(const EvaContext& ctx, const std::string& path, uint64_t startOffset,
                                               uint64_t bytesNeeded)
{
    if (path.empty())
        Raise(kOpenDeviceFailed, "no target was named");
    const std::vector<SourceIdentity> sources = SourceIdentities(ctx);
    JFileHandle::TargetPlace facts(path, {});
    facts.start = startOffset;
    facts.bytes = bytesNeeded;
    // An existing target is checked before anything is created or opened.
    const bool existed = ::stat(JFileHandle::ResolveDrivePath(path).c_str(), &facts.st) == 0;
    if (existed)
        Refuse(path, JFileHandle::CheckTargetPlace(facts, sources));
    // Kept to notice whether the opened file is the one checked; zeroed when nothing existed.
    const struct stat before = facts.st;
    // A new target is made where nothing is (never through a link or over
    // a file that appeared meanwhile), then opened like an existing one.
    if (!existed) {
        std::string error;
        const int made = JFileHandle::CreateNewFile(JFileHandle::ResolveDrivePath(path), 0666, error);
        // EEXIST means something appeared meanwhile. It is not created over; it is opened and,
        // counted as replaced, checked in full.
        if (made < 0 && errno != EEXIST)
            Raise(kOpenDeviceFailed, error);
        if (made >= 0)
            ::close(made);
    }

    errno = 0;
    std::unique_ptr<JIO> io = JFileHandle::OpenDiskOrFile(path.c_str(), false, JFileHandle::Access::ReadWrite);
    if (!io)
        Raise(kOpenDeviceFailed, "cannot open " + path + ": " + corvane::ErrnoText(errno != 0 ? errno : ENOENT));
    if (::fstat(io->Handle(), &facts.st) != 0)
        Raise(kOpenDeviceFailed, "cannot open " + path + ": " + corvane::ErrnoText(errno));
    // Anything else is refused here, such as a directory or a FIFO; streams come only through
    // OpenExportStream.
    if (!S_ISREG(facts.st.st_mode) && !S_ISBLK(facts.st.st_mode))
        Raise(kOpenDeviceFailed, "refusing " + path + ": it is neither an image file nor a block device");
    // Created, or replaced since it was checked: what was opened is checked
    // again; a device also for its room, now that its size is known.
    const bool replaced = !existed || facts.st.st_dev != before.st_dev || facts.st.st_ino != before.st_ino;
    // A device's size is known only once it is open; it lets the place check compare it with
    // startOffset plus bytesNeeded.
    if (S_ISBLK(facts.st.st_mode))
        facts.deviceSize = io->Size();
    // An unchanged existing file keeps its first verdict. An unchanged device is checked again for
    // room only, with no sources.
    if (replaced || facts.deviceSize)
        Refuse(path, JFileHandle::CheckTargetPlace(facts, replaced ? sources : std::vector<SourceIdentity>{}));
    return MakeExportTarget(std::move(io), path);
}

// The descriptor must be open for writing and pass the same source check as a path.
std::unique_ptr<ExportTarget> OpenExportStream(const EvaContext& ctx, int fd, const std::string& shown)
{
    JFileHandle::TargetPlace facts(shown, {});
    const int mode = ::fcntl(fd, F_GETFL);
    if (mode < 0 || ::fstat(fd, &facts.st) != 0)
        Raise(kOpenDeviceFailed, "cannot write to " + shown + ": " + corvane::ErrnoText(errno));
    if ((mode & O_ACCMODE) == O_RDONLY)
        Raise(kOpenDeviceFailed, "cannot write to " + shown + ": it is open for reading only");
    Refuse(shown, JFileHandle::CheckTargetPlace(facts, SourceIdentities(ctx)));
    // The duplicate is the lowest free descriptor from 3 up, with close-on-exec, so the target
    // owns its own copy and never takes 0, 1 or 2.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0)
        Raise(kOpenDeviceFailed, "cannot write to " + shown + ": " + corvane::ErrnoText(errno));
    return std::make_unique<StreamTarget>(std::make_unique<StreamIo>(own, shown), shown);
}

// The UTF-16 path is converted to the locale's encoding first; a path it cannot hold is refused
// before anything is checked.
std::unique_ptr<ExportTarget> OpenExportTarget(const EvaContext& ctx, const std::u16string& path, uint64_t startOffset,
                                               uint64_t bytesNeeded)
{
    std::string narrow;
    if (JFileHandle::Utf16ToNarrow(path, narrow) != JFileHandle::ConvertResult::Ok)
        Raise(kOpenDeviceFailed, "the target path has characters the locale's encoding cannot hold");
    return OpenExportTarget(ctx, narrow, startOffset, bytesNeeded);
}

} // namespace corvane
