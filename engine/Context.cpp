#include "engine/Context.h"

#include "disk/Error.h"
#include "disk/Mapfile.h"
#include "disk/Drives.h"
#include "disk/Text.h"
#include "engine/Errors.h"
#include "engine/LostLuns.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace corvane {

namespace {

// What a file of this mode is, for a source that is neither an image file
// nor a drive; empty for those two.
std::string ForeignKind(mode_t mode)
{
    if (S_ISREG(mode) || S_ISBLK(mode))
        return {};
    if (S_ISFIFO(mode))
        return "a FIFO (named pipe)";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode))
        return "a character device";
    return "neither a file nor a device";
}
} // namespace

bool MemberDisk::OpenSource(const std::string& path)
{
    source = path;
    problem.clear();
    // The disk layer opens without waiting (a FIFO with no writer would
    // block for ever), so the kind of the very descriptor is checked here,
    // before its first byte is read.
    io = JFileHandle::OpenDiskOrFile(path.c_str(), false, JFileHandle::Access::ReadOnly);
    struct stat st {};
    if (!io) {
        const int err = errno;
        problem = corvane::ErrnoText(err);
        // A socket cannot be opened at all: say what the path is.
        if (::stat(JFileHandle::ResolveDrivePath(path).c_str(), &st) == 0 && !ForeignKind(st.st_mode).empty())
            problem += " (it is " + ForeignKind(st.st_mode) + ")";
        return false;
    }
    if (::fstat(io->Handle(), &st) == 0 && !ForeignKind(st.st_mode).empty()) {
        problem = "it is " + ForeignKind(st.st_mode) + ", not a drive or an image file";
        io.reset();
        return false;
    }
    return true;
}

bool MemberDisk::UseImagingMap(const std::string& mapfile, std::string& error, std::string& note)
{
    JFileHandle::Mapfile map;
    if (!JFileHandle::LoadMapfile(mapfile, map, error))
        return false;
    JFileHandle::ExtentSet unreadable = map.NotRescued();
    const uint64_t domain = map.Domain();
    unreadable.Add(domain, UINT64_MAX - domain);
    const uint64_t size = Size();
    // An imaging that is not finished leaves the file ending at its last
    // rescued byte: shorter than the disk the map describes, and rightly so.
    const JFileHandle::ExtentSet rescued = unreadable.Complement(0, domain);
    const uint64_t rescuedEnd = rescued.Empty() ? 0 : rescued.List().back().End();
    if (size > domain || size < rescuedEnd)
        note = JFileHandle::NarrowToUtf8(source) + ": the image is " + std::to_string(size) +
               " bytes long, its mapfile " + JFileHandle::NarrowToUtf8(mapfile) + " speaks of " +
               std::to_string(domain) + "; bytes outside the map count as unreadable";
    mappedSize = domain;
    if (io)
        io->SetKnownUnreadable(std::move(unreadable), map.NotTried());
    return true;
}

void MemberDisk::UseNothingImaged()
{
    mappedSize = UINT64_MAX;
    if (!io)
        io = std::make_unique<JFileHandle::JFile>();
    const JFileHandle::ExtentSet all{{0, UINT64_MAX}};
    io->SetKnownUnreadable(all, all);
}

uint64_t MemberDisk::Size() const
{
    if (mappedSize != 0)
        return mappedSize;
    if (!io)
        return 0;
    // The disk-or-file factory opens an image file as a drive, whose size
    // query knows only block devices.
    struct stat st {};
    if (io->Size() == 0 && io->Handle() >= 0 && ::fstat(io->Handle(), &st) == 0 && S_ISREG(st.st_mode))
        return static_cast<uint64_t>(st.st_size);
    return io->Size();
}

namespace {

// ReadCarefully at offset on the member, named as the user gave it. From a
// position the platform refuses, the buffer is zero and unreadable.
JFileHandle::ReadOutcome Careful(const MemberDisk& m, uint64_t offset, void* buffer, uint64_t count)
{
    m.reads.Add(offset, count);
    JFileHandle::ReadOutcome r;
    if (!m.io) {
        std::memset(buffer, 0, count);
        r.unreadable.Add(offset, count);
        r.lastError = {"read", JFileHandle::NarrowToUtf8(m.source), offset, count, EBADF};
        return r;
    }
    r = JFileHandle::ReadCarefully(*m.io, offset, buffer, count, m.policy);
    r.lastError.source = JFileHandle::NarrowToUtf8(m.source);
    if (r.refused) {
        const uint64_t from = std::clamp(r.lastError.offset, offset, offset + count);
        std::memset(static_cast<uint8_t*>(buffer) + (from - offset), 0, offset + count - from);
        r.unreadable.Add(from, offset + count - from);
    }
    return r;
}

} // namespace

void MemberDisk::Identify()
{
    std::array<uint8_t, kIdentSize> block{};
    const JFileHandle::ReadOutcome r = Careful(*this, 0, block.data(), block.size());
    identityUntried = stopAtUntried && !r.untried.Empty();
    identified = r.Whole();
    if (!identified) {
        // Only the member's end inside the block is a short read; any other
        // unreadable byte is a failed one.
        const uint64_t got = r.unreadable.List().front().offset;
        problem = identityUntried        ? std::string("its first kilobyte is not imaged yet")
                  : got == r.endOfSource ? "the source holds only " + std::to_string(got) + " bytes"
                                         : r.lastError.Message();
        // Nothing trustworthy was read: no tag, so the member can never
        // supply tables, and no disk id is claimed.
        tag.fill(0);
        diskId = 0;
        return;
    }
    const format::Identity id = format::ReadIdentity(block);
    tag = id.tag;
    diskId = id.diskId;
}

bool MemberDisk::HasMemberTag() const
{
    return identified && format::IsMemberTag(tag);
}

JFileHandle::ReadOutcome MemberDisk::ReadAt(uint64_t offset, void* buffer, uint64_t count) const
{
    JFileHandle::ReadOutcome r = Careful(*this, offset, buffer, count);
    if (r.refused) {
        r.lastError.op = "seek";
        Raise(kSeekFailed, r.lastError.Message());
    }
    if (stopAtUntried && !r.untried.Empty())
        throw UntriedBytes(this, offset, count);
    return r;
}

EvaContext::EvaContext() = default;

EvaContext::~EvaContext()
{
    // Release in the order the engine documents: tables, members, LUNs,
    // blocks.
    raidInfo.clear();
    raidInfoBackup.clear();
    members.clear();
    lunList.clear();
    blockList.clear();
}

bool JobGate::TryEnter(JobMode mode)
{
    int32_t now = m_state.load(std::memory_order_acquire);
    for (;;) {
        if (mode == JobMode::Analysis ? now != 0 : now < 0)
            return false;
        const int32_t next = mode == JobMode::Analysis ? -1 : now + 1;
        if (m_state.compare_exchange_weak(now, next, std::memory_order_acq_rel, std::memory_order_acquire))
            return true;
    }
}

void JobGate::Leave(JobMode mode)
{
    if (mode == JobMode::Analysis)
        m_state.store(0, std::memory_order_release);
    else
        m_state.fetch_sub(1, std::memory_order_acq_rel);
}

unsigned JobGate::Readers() const
{
    const int32_t now = m_state.load(std::memory_order_acquire);
    return now > 0 ? static_cast<unsigned>(now) : 0;
}

JobGuard::JobGuard(const EvaContext& ctx, JobMode mode)
    : m_gate(ctx.jobs.TryEnter(mode) ? &ctx.jobs : nullptr), m_mode(mode)
{}

JobGuard::~JobGuard()
{
    if (m_gate)
        m_gate->Leave(m_mode);
}

JobGuard::JobGuard(JobGuard&& other) noexcept : m_gate(std::exchange(other.m_gate, nullptr)), m_mode(other.m_mode) {}

const char* JobGuard::Refusal() const
{
    if (m_gate)
        return "";
    // An analysis closes the members that an export's or a mount's reads use.
    return m_mode == JobMode::Analysis ? "an export or another analysis is running on these sources"
                                       : "an analysis is running on these sources";
}

void EvaContext::ResetAnalysis()
{
    for (auto& row : memberMap)
        row.fill(nullptr);
    diskById.fill(nullptr);
    raidInfo.clear();
    raidInfoBackup.clear();
    missingSlots.clear();
    excluded.clear();
    blockList.clear();
    lunList.clear();
    lostLuns.clear();
    lostReport.reset();
    members.clear();
    notes.clear();
    warnings.clear();
    waiting.clear();
}

std::string ToOemPath(const std::u16string& path)
{
    // Up to the first NUL, as a NUL-terminated wide string would be read.
    const std::u16string s = path.substr(0, path.find(u'\0'));
    std::string out;
    switch (JFileHandle::Utf16ToNarrow(s, out)) {
    case JFileHandle::ConvertResult::Untranslatable:
        Raise(kInvalidUtf8, "the path is not valid UTF-16");
    case JFileHandle::ConvertResult::Failed:
        Raise(kConversionError,
              "the path has characters the locale's encoding (" + JFileHandle::NarrowCodeset() + ") cannot hold");
    case JFileHandle::ConvertResult::Ok:
        break;
    }
    if (out.find('\0') != std::string::npos)
        Raise(kLengthMismatch);
    return out;
}

} // namespace corvane
