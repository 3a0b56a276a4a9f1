/*
 * Looks at an export target without opening it for writing, and decides whether an export may
 * start there. LookAtTarget stats the name, or the descriptor of standard output. For devices and
 * regular files it then opens read-only to gather the node, description and storage identity, and
 * for devices the size, model, read-only flag, disk identity and write right. CheckTarget turns
 * those facts into the first refusal that applies. Other helpers compare paths with the sources,
 * and check that drive names or opened descriptors still lead to the disk kept earlier.
 */
#include "jobs/TargetCheck.h"

#include "disk/Drives.h"
#include "disk/JIO.h"

#include <filesystem>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace corvane {

namespace {

void TakeStat(TargetFacts& f, const struct stat& st)
{
    f.exists = true;
    f.st = st;
    f.device = S_ISBLK(st.st_mode);
    f.regular = S_ISREG(st.st_mode);
    // Devices report 0 here; LookInside fills in their capacity.
    f.size = f.regular ? static_cast<uint64_t>(st.st_size) : 0;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
}

// Size, node and description from a read-only open, and whether a device
// could be written.
void LookInside(TargetFacts& f, const std::string& path)
{
    auto io = JFileHandle::OpenDiskOrFile(path.c_str(), false, JFileHandle::Access::ReadOnly);
    // An open that fails leaves opened false and only the stat facts, with no refusal.
    if (!io)
        return;
    f.opened = true;
    f.node = io->OpenedPath();
    if (io->Describe() > 0)
        f.description = io->Description();
    f.storage = JFileHandle::StorageIdentity(io->Handle());
    if (!f.device)
        return;
    f.size = io->QuerySize();
    std::string vendor, model;
    JFileHandle::DeviceVendorModel(major(f.st.st_rdev), minor(f.st.st_rdev), vendor, model);
    // Vendor and model are joined with a blank; either one stands alone when the other is empty.
    f.model = vendor.empty() ? model : model.empty() ? vendor : vendor + " " + model;
    int readOnly = 0;
    // A failed ioctl counts as not read-only.
    f.readOnly = ::ioctl(io->Handle(), BLKROGET, &readOnly) == 0 && readOnly != 0;
    f.drive = JFileHandle::IdentifyDevice(major(f.st.st_rdev), minor(f.st.st_rdev));
    // Checks the node that was opened, with the effective ids.
    f.writable = ::faccessat(AT_FDCWD, f.node.c_str(), W_OK, AT_EACCESS) == 0;
}

bool TooSmall(const TargetFacts& f, const TargetNeeds& needs)
{
    // Compares without adding, so start + bytes cannot wrap. For example, size 10 GiB, start 1 GiB
    // and bytes 9.5 GiB leave 9 GiB, which is too small.
    return f.device && needs.bytes != 0 && (f.size < needs.start || f.size - needs.start < needs.bytes);
}

Refusal DriveChangedRefusal(const std::string& name, const JFileHandle::DriveInfo& kept,
                            const std::optional<JFileHandle::DriveInfo>& now)
{
    // No disk now, or another one, refuses.
    if (now && JFileHandle::SameDrive(kept, *now))
        return {};
    return Refuse(RefusalKind::DriveChanged, name + " no longer leads to the disk chosen: it was " +
                                                 JFileHandle::DriveIdentityText(kept) + ", it is now " +
                                                 (now ? JFileHandle::DriveIdentityText(*now) : std::string("no disk")));
}

// The disk an open descriptor holds; none for anything but a block device.
std::optional<JFileHandle::DriveInfo> OpenedDrive(int fd)
{
    struct stat st {};
    // A descriptor that is not a block device gives no disk, which counts as changed.
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
        return std::nullopt;
    return JFileHandle::IdentifyDevice(major(st.st_rdev), minor(st.st_rdev));
}

} // namespace

bool SamePath(const std::string& a, const std::string& b)
{
    struct stat sa {};
    struct stat sb {};
    // Both names must stat. Otherwise the canonical spellings decide, which covers a file not yet
    // made; an error in either gives false.
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino)
        return true;
    std::error_code e1, e2;
    const auto ca = std::filesystem::weakly_canonical(a, e1), cb = std::filesystem::weakly_canonical(b, e2);
    return !e1 && !e2 && ca == cb;
}

std::string SourceAt(const EvaContext& ctx, const std::string& path)
{
    // Sources are tried in order, each path before its map, and the first hit is returned.
    for (const SourceEntry& e : ctx.sources) {
        if (SamePath(path, e.path))
            return "the source " + e.path;
        if (!e.mapfile.empty() && SamePath(path, e.mapfile))
            return "the imaging map of the source " + e.path;
    }
    return {};
}

Refusal CheckSameDrive(const std::string& name, const JFileHandle::DriveInfo& kept)
{
    return DriveChangedRefusal(name, kept, JFileHandle::IdentifyDrive(name));
}

Refusal CheckOpenedDrive(int fd, const std::string& name, const JFileHandle::DriveInfo& kept)
{
    return DriveChangedRefusal(name, kept, OpenedDrive(fd));
}

std::vector<SourceDrive> SourceDrives(const EvaContext& ctx)
{
    std::vector<SourceDrive> drives;
    // Sources IdentifyDrive does not know are left out; the index i keeps each one tied to its
    // member.
    for (size_t i = 0; i < ctx.sources.size(); ++i)
        if (std::optional<JFileHandle::DriveInfo> d = JFileHandle::IdentifyDrive(ctx.sources[i].path))
            drives.push_back({i, std::move(*d)});
    return drives;
}

DriveChange FindChangedDrive(const EvaContext& ctx, const std::vector<SourceDrive>& kept, bool byOpenedMembers)
{
    for (const SourceDrive& k : kept) {
        // A kept index the context no longer has is skipped.
        if (k.source >= ctx.sources.size())
            continue;
        DriveChange c{&k, std::nullopt};
        if (!byOpenedMembers) {
            c.now = JFileHandle::IdentifyDrive(ctx.sources[k.source].path);
        } else {
            // A member not opened is skipped, not taken as changed.
            if (k.source >= ctx.members.size() || !ctx.members[k.source]->io)
                continue;
            c.now = OpenedDrive(ctx.members[k.source]->io->Handle());
        }
        // A source leading to no disk counts as changed.
        if (!c.now || !JFileHandle::SameDrive(k.drive, *c.now))
            return c;
    }
    return {};
}

Refusal CheckSourceDrives(const EvaContext& ctx, const std::vector<SourceDrive>& kept, bool byOpenedMembers)
{
    const DriveChange c = FindChangedDrive(ctx, kept, byOpenedMembers);
    return c.kept ? DriveChangedRefusal(ctx.sources[c.kept->source].path, c.kept->drive, c.now) : Refusal{};
}

TargetFacts LookAtTarget(const std::string& path)
{
    TargetFacts f;
    struct stat st {};
    // Standard output is only fstat-ed, never opened, so a pipe or terminal cannot hold the
    // caller.
    if (path == kStandardOutput) {
        if (::fstat(STDOUT_FILENO, &st) == 0)
            TakeStat(f, st);
        return f;
    }
    // If stat fails, exists stays false and the name is taken as a new file.
    if (::stat(JFileHandle::ResolveDrivePath(path).c_str(), &st) != 0)
        return f;
    TakeStat(f, st);
    if (f.device || f.regular)
        LookInside(f, path);
    return f;
}

TargetCheck CheckTarget(const std::string& path, const std::vector<SourceIdentity>& sources, const TargetNeeds& needs)
{
    TargetCheck c{LookAtTarget(path), {}};
    const TargetFacts& f = c.facts;
    // The device option names a disk: a mistyped name must not become a
    // file (under /dev, in memory) that takes the whole LUN.
    if (needs.deviceRequired && !f.device) {
        c.refusal = Refuse(RefusalKind::BadRequest, path + (f.exists ? " is not a block device, and --force is for one"
                                                                     : " does not exist, and --force is for an "
                                                                       "existing block device"));
        return c;
    }
    // A name that does not exist yet is no refusal.
    if (!f.exists)
        return c;
    const std::string shown = path == kStandardOutput ? "standard output" : path;
    // The chain stops at the first refusal, in the order the header lists them.
    if (f.device && !needs.deviceAllowed)
        c.refusal = Refuse(RefusalKind::TargetIsDevice, "it is a block device");
    else if (JFileHandle::TargetVerdict v = JFileHandle::CheckTargetPlace({shown, f.st}, sources); v.Refused())
        c.refusal = Refuse(RefusalKind::TargetIsEvidence, std::move(v.reason));
    else if (f.readOnly)
        c.refusal = Refuse(RefusalKind::TargetReadOnly, "it is a read-only device");
    else if (f.device && !f.writable)
        c.refusal = Refuse(RefusalKind::TargetNotWritable, "there is no right to write it");
    else if (TooSmall(f, needs))
        c.refusal =
            Refuse(RefusalKind::TargetTooSmall, "the device holds " + JFileHandle::ByteCount(f.size) +
                                                    "; the export needs " + JFileHandle::ByteCount(needs.start) +
                                                    " + " + JFileHandle::ByteCount(needs.bytes) + " (offset + LUN)");
    return c;
}

} // namespace corvane
