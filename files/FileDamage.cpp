/*
 * Works out which files, file-system structures and free areas of a byte space hold damaged bytes.
 * Walk opens the whole space as a libtsk external image through TskImage. It detects a partition
 * table and, for each allocated partition, opens a file system on a windowed TskImage and runs an
 * FsWalk over it. FsWalk uses window-relative offsets: it attributes damage to structures,
 * reserved inodes and directory entries, and leaves the rest as slack or unallocated. Walk then
 * shifts each object's ranges back to absolute offsets, and finally attributes damage outside
 * every partition to partition-table entries. A single FilesReport is shared throughout: image
 * reads append errors to it, and a progress stop sets its flag, which ends the partition loop.
 */
#include "files/FileDamage.h"

#include "files/Layout.h"

#include <tsk/libtsk.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_set>
#include <utility>

namespace corvane {

namespace {

using JFileHandle::Extent;
using JFileHandle::ExtentSet;

// Caps how many read-error messages TskImage keeps in the report; failures beyond this are still
// returned to libtsk, but not recorded.
constexpr size_t kMaxReadErrors = 20;
// The progress callback is consulted once per this many objects visited.
constexpr uint64_t kProgressEvery = 4096;
// RangesText lists at most this many ranges, then ", ...".
constexpr size_t kDetailRanges = 8;             // record ranges named in a structure's detail
constexpr uint64_t kHead = uint64_t{64} * 1024; // where boot sectors and superblocks (and their first copies) lie

// Iteration order for the per-kind loops below.
constexpr DamageKind kKinds[] = {DamageKind::Lost, DamageKind::NotCopied, DamageKind::Inconsistent};

// The message libtsk left for its last failure, and a clean slate.
std::string TakeTskError()
{
    // The message is taken before the reset, because tsk_error_reset clears it.
    const char* e = tsk_error_get();
    std::string s = e ? e : "";
    tsk_error_reset();
    // Trailing newlines and spaces are trimmed so the text can be joined into one-line notes.
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// A window [base, base + size) of the byte space as a libtsk image: a file
// system opened on a partition's window reads nothing outside it.
class TskImage {
public:
    // `read` and `report` are held by reference, so both must outlive the image.
    TskImage(const ByteRead& read, uint64_t base, uint64_t size, FilesReport& report)
        : m_read(read), m_base(base), m_size(size), m_report(report), m_ext(new External{})
    {
        // Set before opening so the callbacks can find this object from the TSK_IMG_INFO pointer
        // libtsk passes them.
        m_ext->self = this;
        // Opened with 512-byte sectors over exactly `size` bytes; on failure the libtsk message is
        // kept for error().
        m_img = tsk_img_open_external(m_ext.get(), static_cast<TSK_OFF_T>(size), 512, &Read, &Close, &Stat);
        if (!m_img)
            m_error = TakeTskError();
    }
    ~TskImage()
    {
        // libtsk's close calls Close, which frees nothing; m_ext is released afterwards by its
        // unique_ptr.
        if (m_img)
            tsk_img_close(m_img);
    }
    // Copying is deleted because m_ext->self points at this object.
    TskImage(const TskImage&) = delete;
    TskImage& operator=(const TskImage&) = delete;

    TSK_IMG_INFO* get() const { return m_img; }
    const std::string& error() const { return m_error; }

    // The same window for the parsers of Layout.h.
    ByteRead Reader() const
    {
        return [this](uint64_t offset, uint64_t length, void* buffer, std::string& error) {
            // Written as `length <= m_size - offset` so that offset + length cannot overflow;
            // reads are then shifted by m_base into the window.
            return offset <= m_size && length <= m_size - offset && m_read(m_base + offset, length, buffer, error);
        };
    }

private:
    // libtsk sees only the first member; the rest is ours.
    struct External {
        TSK_IMG_INFO info;
        TskImage* self;
    };

    static ssize_t Read(TSK_IMG_INFO* img, TSK_OFF_T off, char* buf, size_t len)
    {
        // Recovers this object: External starts with the TSK_IMG_INFO libtsk was given.
        TskImage& self = *reinterpret_cast<External*>(img)->self;
        if (off < 0)
            return -1;
        const auto at = static_cast<uint64_t>(off);
        // A read at or past the window's end returns 0 bytes, and a read that straddles the end is
        // shortened to n.
        if (at >= self.m_size)
            return 0;
        const uint64_t n = std::min<uint64_t>(len, self.m_size - at);
        std::string error;
        if (!self.m_read(self.m_base + at, n, buf, error)) {
            // Keeps the ByteRead's own message, or builds one naming the absolute offset and
            // length when it gave none.
            if (self.m_report.readErrors.size() < kMaxReadErrors)
                self.m_report.readErrors.push_back(error.empty()
                                                       ? "read failed at " + std::to_string(self.m_base + at) + " (+" +
                                                             std::to_string(n) + ")"
                                                       : error);
            // The libtsk error is set so that the caller sees a read error carrying the same text.
            tsk_error_reset();
            tsk_error_set_errno(TSK_ERR_IMG_READ);
            tsk_error_set_errstr("%s", error.c_str());
            return -1;
        }
        return static_cast<ssize_t>(n);
    }
    static void Close(TSK_IMG_INFO*) {} // the memory is ours
    static void Stat(TSK_IMG_INFO*, FILE*) {}

    const ByteRead& m_read;
    uint64_t m_base, m_size;
    FilesReport& m_report;
    std::unique_ptr<External> m_ext;
    TSK_IMG_INFO* m_img = nullptr;
    std::string m_error;
};

struct FsCloser {
    void operator()(TSK_FS_INFO* fs) const { tsk_fs_close(fs); }
};
struct FileCloser {
    void operator()(TSK_FS_FILE* f) const { tsk_fs_file_close(f); }
};
struct DirCloser {
    void operator()(TSK_FS_DIR* d) const { tsk_fs_dir_close(d); }
};
struct VsCloser {
    void operator()(TSK_VS_INFO* vs) const { tsk_vs_close(vs); }
};
using FsPtr = std::unique_ptr<TSK_FS_INFO, FsCloser>;
using FilePtr = std::unique_ptr<TSK_FS_FILE, FileCloser>;
using DirPtr = std::unique_ptr<TSK_FS_DIR, DirCloser>;
using VsPtr = std::unique_ptr<TSK_VS_INFO, VsCloser>;

// The file systems tried, in this order; the first that opens wins (libtsk's
// own detection gives up when two match, as on a volume formatted twice).
// YAFFS2 (flash images) is left out: its probe reads the whole volume.
FsPtr OpenFileSystem(TskImage& img, std::string& reason)
{
    // Tried one type at a time; with automatic detection, libtsk gives up when two types match.
    static constexpr TSK_FS_TYPE_ENUM kTypes[] = {TSK_FS_TYPE_NTFS_DETECT,    TSK_FS_TYPE_FAT_DETECT,
                                                  TSK_FS_TYPE_EXT_DETECT,     TSK_FS_TYPE_HFS_DETECT,
                                                  TSK_FS_TYPE_ISO9660_DETECT, TSK_FS_TYPE_FFS_DETECT};
    std::string broken;
    for (TSK_FS_TYPE_ENUM type : kTypes) {
        tsk_error_reset();
        // The first type that opens is returned; later types are not tried.
        if (TSK_FS_INFO* fs = tsk_fs_open_img(img.get(), 0, type))
            return FsPtr(fs);
        // A wrong magic means "not this type"; anything else is a volume of
        // this type that libtsk found broken, the better reason to give.
        const uint32_t err = tsk_error_get_errno();
        const std::string text = TakeTskError();
        // Keeps only the first failure that is not a wrong-magic error and has a message, because
        // it names a volume of that type that failed to open.
        if (broken.empty() && err != 0 && err != TSK_ERR_FS_MAGIC && !text.empty())
            broken = text;
    }
    // The reason is chosen in order of preference: a signature recognised by KnownSignature, then
    // the first broken-volume message, then the list of supported types.
    const std::string known = KnownSignature(img.Reader(), static_cast<uint64_t>(img.get()->size));
    if (!known.empty())
        reason = known + ": not a file system libtsk reads";
    else if (!broken.empty())
        reason = "the file system cannot be opened: " + broken;
    else
        reason = "no file system libtsk reads (NTFS, FAT, exFAT, ext2/3/4, HFS+, ISO 9660, UFS)";
    return nullptr;
}

void AddNote(std::string& reason, const std::string& what)
{
    // Notes are joined with "; " into a single line.
    if (!reason.empty())
        reason += "; ";
    reason += what;
}

uint64_t MulOr(uint64_t a, uint64_t b, uint64_t otherwise)
{
    // Returns `otherwise` when a * b would overflow; for example, 2^33 sectors times 2^32 bytes
    // gives `otherwise`. A b of 0 gives 0.
    return b != 0 && a > UINT64_MAX / b ? otherwise : a * b;
}

std::string RangesText(const char* what, const ExtentSet& set)
{
    std::string s = what;
    size_t n = 0;
    for (const Extent& e : set) {
        // The ninth range is not printed: ", ..." is appended and the loop ends.
        if (n++ == kDetailRanges) {
            s += ", ...";
            break;
        }
        s += n == 1 ? " " : ", ";
        s += std::to_string(e.offset);
        // Single items print as one number, longer ranges as inclusive first-last. For example,
        // {3, length 1} and {10, length 4} give "inodes 3, 10-13".
        if (e.length > 1) {
            s += '-';
            s += std::to_string(e.End() - 1);
        }
    }
    return s;
}

// File objects go to the partition's file list; Structure and Directory objects are merged by path
// into its metadata.
enum class Role { File, Structure, Directory };

// One walk over one file system: its fixed structures, its MFT or reserved
// inodes, then its directories from the root, each object once.
class FsWalk {
public:
    // objectsBefore: walked in earlier partitions, for progress.
    FsWalk(TSK_FS_INFO* fs, TskImage& img, const DamageSet& damage, uint64_t length, const FilesOptions& options,
           uint64_t objectsBefore, PartitionDamage& out, FilesReport& report)
        : m_fs(fs), m_img(img), m_damage(damage), m_all(damage.All()), m_length(length), m_options(options),
          m_objectsBefore(objectsBefore), m_out(out), m_report(report)
    {
        // Counts only the blocks that lie inside the window. A block size of 0 gives 0, so every
        // run is then counted as outside.
        m_blocks = m_fs->block_size ? std::min<uint64_t>(m_fs->last_block + 1, length / m_fs->block_size) : 0;
    }

    void Run()
    {
        // Structures runs before any Visit so that inode numbers in damaged inode tables are
        // already in m_badRecords when objects are checked with recordDamaged.
        if (TSK_FS_TYPE_ISEXT(m_fs->ftype) || TSK_FS_TYPE_ISFAT(m_fs->ftype))
            Structures();
        if (TSK_FS_TYPE_ISNTFS(m_fs->ftype))
            OpenReserved(0, "/$MFT", NtfsRecordSize(m_img.Reader(), m_length));
        if (TSK_FS_TYPE_ISEXT(m_fs->ftype)) {
            // Reserved ext inodes are visited here as structures; m_seen keeps the directory walk
            // from visiting them again.
            OpenReserved(1, "bad blocks list", 0);
            OpenReserved(5, "boot loader inode", 0);
            OpenReserved(m_fs->journ_inum, "journal", 0);
        }
        Directories();
        // Finish relies on m_claimed being complete, so it runs only after every visit.
        Finish();
    }

private:
    void Structures()
    {
        std::vector<NamedRegion> regions;
        std::string error;
        const bool ok = TSK_FS_TYPE_ISEXT(m_fs->ftype) ? ExtRegions(m_img.Reader(), m_length, m_all, regions, error)
                                                       : FatRegions(m_img.Reader(), m_length, regions, error);
        if (!ok)
            Note("its fixed structures are not named: " + error);
        for (const NamedRegion& r : regions) {
            // Clips each region to the window; a region that starts past the window gets length 0
            // and is skipped.
            const uint64_t length = std::min(r.length, r.offset < m_length ? m_length - r.offset : 0);
            if (!m_all.Intersects(r.offset, length))
                continue;
            DamagedObject o;
            o.path = r.name;
            // The size is the declared length, even when the region was clipped.
            o.size = r.length;
            o.bytes = m_damage.Count(r.offset, length);
            ExtentSet records;
            for (const Extent& e : m_all.Within(r.offset, length)) {
                // Structure bytes are claimed so that Finish does not count them as unallocated.
                m_claimed.Add(e);
                o.where.Add(e);
                if (r.recordSize) {
                    const RecordRange hit = RecordsHit(r, e.offset, e.length);
                    // The hit record range is inclusive, hence the +1.
                    records.Add(hit.first, hit.last - hit.first + 1);
                }
            }
            if (!records.Empty()) {
                o.detail = RangesText("inodes", records);
                m_badRecords.Add(records);
            }
            AddStructure(std::move(o));
        }
    }

    void OpenReserved(TSK_INUM_T inum, const std::string& name, uint32_t recordSize)
    {
        // Numbers outside the file system's inode range, and inodes already visited, are ignored.
        if (inum < m_fs->first_inum || inum > m_fs->last_inum || m_seen.count(inum))
            return;
        FilePtr f(tsk_fs_file_open_meta(m_fs, nullptr, inum));
        if (!f || !f->meta) {
            TakeTskError();
            return;
        }
        // Marked as seen only after a successful open, so a failed reserved inode can still be
        // reached through a directory.
        m_seen.insert(inum);
        Visit(f.get(), name, Role::Structure, false, recordSize);
    }

    void Directories()
    {
        FilePtr root(tsk_fs_file_open_meta(m_fs, nullptr, m_fs->root_inum));
        if (!root || !root->meta) {
            Note("its root directory cannot be read: " + TakeTskError());
            return;
        }
        m_seen.insert(m_fs->root_inum);
        Visit(root.get(), "/", Role::Directory, false, 0);
        // An explicit stack gives a depth-first walk without recursion; the root's path is "", so
        // its children become "/name".
        std::vector<std::pair<TSK_INUM_T, std::string>> stack{{m_fs->root_inum, ""}};
        uint64_t entries = 0;
        // m_stop ends both loops, whether it was set by the entry cap or by the progress callback.
        while (!stack.empty() && !m_stop) {
            auto [inum, path] = std::move(stack.back());
            stack.pop_back();
            DirPtr dir(tsk_fs_dir_open_meta(m_fs, inum));
            if (!dir) {
                // Unreadable directories are counted; only the first one's path and message are
                // kept for the summary note.
                ++m_badDirs;
                if (m_firstBadDir.empty())
                    m_firstBadDir = (path.empty() ? "/" : path) + ": " + TakeTskError();
                tsk_error_reset();
                continue;
            }
            const size_t n = tsk_fs_dir_getsize(dir.get());
            for (size_t i = 0; i < n && !m_stop; ++i) {
                // The cap counts every entry read across all directories, including "." and
                // entries that are skipped later.
                if (++entries > m_options.maxEntries) {
                    Note("the walk stopped after " + std::to_string(m_options.maxEntries) + " directory entries");
                    m_stop = true;
                    break;
                }
                const TSK_FS_NAME* name = tsk_fs_dir_get_name(dir.get(), i);
                if (!name || !name->name || std::string_view(name->name) == "." || std::string_view(name->name) == "..")
                    continue;
                // Names in unallocated directory slots are skipped unless deleted files were asked
                // for.
                const bool nameDeleted = name->flags & TSK_FS_NAME_FLAG_UNALLOC;
                if (nameDeleted && !m_options.deleted)
                    continue;
                FilePtr f(tsk_fs_dir_get(dir.get(), i));
                if (!f || !f->meta) {
                    tsk_error_reset();
                    continue;
                }
                const TSK_FS_META& meta = *f->meta;
                // A deleted name whose inode is in use again names someone
                // else's data.
                if (nameDeleted && (meta.flags & TSK_FS_META_FLAG_ALLOC))
                    continue;
                // A file is deleted if either its name or its metadata is unallocated.
                const bool deleted = nameDeleted || (meta.flags & TSK_FS_META_FLAG_UNALLOC);
                if ((deleted && !m_options.deleted) || meta.type == TSK_FS_META_TYPE_VIRT_DIR)
                    continue; // $OrphanFiles: finding them reads every inode
                const std::string child = path + "/" + name->name;
                const Role role = Classify(meta, child);
                if (meta.type == TSK_FS_META_TYPE_VIRT && TSK_FS_TYPE_ISFAT(m_fs->ftype) &&
                    (child == "/$MBR" || child.rfind("/$FAT", 0) == 0))
                    continue; // named from the boot sector
                // Only live objects are deduplicated; deleted entries can repeat, and they are
                // never descended into.
                if (!deleted && !m_seen.insert(meta.addr).second)
                    continue; // a hard link, or a directory met again through a loop
                Visit(f.get(), child, role, deleted, 0);
                // A live directory is pushed only when its first data block has not already been
                // read as a directory.
                if (role == Role::Directory && !deleted && NewDirectory(f.get()))
                    stack.emplace_back(meta.addr, child);
                // m_out.objects counts this partition's visited objects; m_objectsBefore adds the
                // earlier partitions so the callback sees a running total. A false return stops
                // the walk and marks the report as stopped.
                if (++m_out.objects % kProgressEvery == 0 && m_options.progress &&
                    !m_options.progress(m_objectsBefore + m_out.objects)) {
                    m_report.stopped = true;
                    m_stop = true;
                    Note("stopped");
                }
            }
        }
        if (m_badDirs > 0)
            Note(std::to_string(m_badDirs) + " directories cannot be read (" + m_firstBadDir + ")");
    }

    Role Classify(const TSK_FS_META& meta, const std::string& path) const
    {
        // Directories are checked first, so a directory with a low NTFS or HFS number is still
        // descended into.
        if (TSK_FS_IS_DIR_META(meta.type))
            return Role::Directory;
        if (meta.type == TSK_FS_META_TYPE_VIRT)
            return Role::Structure;
        // On NTFS, records below 16 and everything under /$Extend count as structures.
        if (TSK_FS_TYPE_ISNTFS(m_fs->ftype) && (meta.addr < 16 || path.rfind("/$Extend/", 0) == 0))
            return Role::Structure;
        if (TSK_FS_TYPE_ISHFS(m_fs->ftype) && meta.addr < 16)
            return Role::Structure;
        if (m_fs->ftype == TSK_FS_TYPE_EXFAT && (path == "/$ALLOC_BITMAP" || path == "/$UPCASE_TABLE"))
            return Role::Structure;
        return Role::File;
    }

    // A directory's entries are read once even when several inodes claim
    // the same blocks (a FAT directory entry copied elsewhere): hostile
    // volumes cannot make the walk exponential.
    bool NewDirectory(TSK_FS_FILE* f)
    {
        const TSK_FS_ATTR* a = tsk_fs_file_attr_get(f);
        // Resident directories, or those without a run, cannot be keyed by block, so they are
        // always read.
        if (!a || !(a->flags & TSK_FS_ATTR_NONRES) || !a->nrd.run) {
            tsk_error_reset();
            return true;
        }
        // The key is the address of the directory's first run, so two inodes pointing at the same
        // blocks read it once.
        return m_dirBlocks.insert(a->nrd.run->addr).second;
    }

    void Visit(TSK_FS_FILE* f, const std::string& path, Role role, bool deleted, uint32_t recordSize)
    {
        const TSK_FS_META& meta = *f->meta;
        DamagedObject o;
        o.path = role == Role::Directory ? "directory " + path : path;
        o.inode = meta.addr;
        // A negative size is reported as 0.
        o.size = meta.size > 0 ? static_cast<uint64_t>(meta.size) : 0;
        o.deleted = deleted;
        // The object's own record is damaged when its number falls in a range gathered earlier
        // from inode tables or $MFT.
        o.recordDamaged = m_badRecords.Intersects(meta.addr, 1);
        ExtentSet records;
        const int count = tsk_fs_file_attr_getsize(f);
        // A negative count leaves the attribute loop empty; the error is only cleared.
        if (count < 0)
            tsk_error_reset();
        // Only the default attribute type is treated as the data stream whose slack is split off.
        const TSK_FS_ATTR_TYPE_ENUM def = m_fs->get_default_attr_type(f);
        const uint64_t bs = m_fs->block_size;
        for (int i = 0; i < count; ++i) {
            const TSK_FS_ATTR* a = tsk_fs_file_attr_get_idx(f, i);
            if (!a || !(a->flags & TSK_FS_ATTR_NONRES))
                continue;
            // The stream's own bytes; the rest of its last block is slack.
            // Other attributes (block maps, indexes) count whole.
            const bool data = a->type == def;
            const uint64_t size = static_cast<uint64_t>(std::max<TSK_OFF_T>(a->size, 0));
            const uint64_t end = data ? size : UINT64_MAX;
            // Runs are held to the blocks the attribute can fill: a hostile
            // run list cannot claim more, and libtsk gives an ext4 extent
            // index run its length in bytes.
            const uint64_t fill = std::max(size, static_cast<uint64_t>(std::max<TSK_OFF_T>(a->nrd.allocsize, 0)));
            // The limit is measured in blocks, rounded up; for example, an allocsize of 10000 with
            // 4096-byte blocks allows 3 blocks.
            const uint64_t limit = fill / bs + (fill % bs ? 1 : 0);
            for (const TSK_FS_ATTR_RUN* run = a->nrd.run; run; run = run->next) {
                // Filler and sparse runs have no disk blocks, and runs that start at or past the
                // limit are ignored.
                if ((run->flags & (TSK_FS_ATTR_RUN_FLAG_FILLER | TSK_FS_ATTR_RUN_FLAG_SPARSE)) || run->len == 0 ||
                    run->offset >= limit)
                    continue;
                // A run that starts outside the window is counted and skipped; a run that
                // straddles the window's end is counted once and clipped.
                if (run->addr >= m_blocks) {
                    ++m_outside;
                    continue;
                }
                if (run->len > m_blocks - run->addr)
                    ++m_outside; // counted where it lies inside
                // Clipped to the run, the window and the limit, whichever is smallest.
                const uint64_t blocks = std::min<uint64_t>({run->len, m_blocks - run->addr, limit - run->offset});
                const uint64_t at = run->addr * bs;
                const uint64_t len = blocks * bs;
                if (!m_all.Intersects(at, len))
                    continue;
                // An overflowing file offset becomes UINT64_MAX / 2, which lies past a data
                // stream's end (so its bytes count as slack) but before the UINT64_MAX end used
                // for other attributes.
                const uint64_t fileOffset = MulOr(run->offset, bs, UINT64_MAX / 2);
                for (DamageKind k : kKinds) {
                    for (const Extent& e : m_damage[k].Within(at, len)) {
                        const uint64_t fo = fileOffset + (e.offset - at);
                        // Worked example: at 40960, an extent at 45056 of 8192 bytes, file offset
                        // 0 and a size of 6000 give fo 4096 and inData 1904; the other 6288 bytes
                        // are slack.
                        const uint64_t inData = fo < end ? std::min(e.length, end - fo) : 0;
                        o.bytes[k] += inData;
                        o.where.Add(e.offset, inData);
                        if (data && inData > 0) {
                            // firstDamaged only moves for the data stream.
                            o.firstDamaged = std::min(o.firstDamaged, fo);
                            if (recordSize)
                                records.Add(fo / recordSize, (fo + inData - 1) / recordSize - fo / recordSize + 1);
                        }
                        // Deleted objects neither add slack nor claim bytes, so their damage still
                        // counts as unallocated in Finish.
                        if (!deleted) {
                            m_out.slack[k] += e.length - inData;
                            // The whole extent is claimed, slack included, so slack is not counted
                            // again as unallocated.
                            m_claimed.Add(e);
                        }
                    }
                }
            }
        }
        if (!records.Empty()) {
            o.detail = RangesText("records", records);
            m_badRecords.Add(records);
        }
        // Objects with no damaged bytes and an intact record are dropped.
        if (!o.bytes.Any() && !o.recordDamaged)
            return;
        if (role == Role::File)
            m_out.files.push_back(std::move(o));
        else
            AddStructure(std::move(o));
    }

    void AddStructure(DamagedObject o)
    {
        // try_emplace stores a copy the first time a path is seen; later objects with the same
        // path add their counts, their earliest damaged offset and their ranges into it.
        auto [it, fresh] = m_structures.try_emplace(o.path, o);
        if (!fresh) {
            it->second.bytes += o.bytes;
            it->second.firstDamaged = std::min(it->second.firstDamaged, o.firstDamaged);
            it->second.recordDamaged |= o.recordDamaged;
            it->second.where.Add(o.where);
        }
    }

    void Note(const std::string& what) { AddNote(m_out.reason, what); }

    void Finish()
    {
        if (m_outside > 0)
            Note(std::to_string(m_outside) + " block runs point outside the file system");
        // The map's key order gives the metadata list in path order; files are sorted separately.
        for (auto& [name, o] : m_structures)
            m_out.metadata.push_back(std::move(o));
        std::sort(m_out.files.begin(), m_out.files.end(),
                  [](const DamagedObject& a, const DamagedObject& b) { return a.path < b.path; });
        for (DamageKind k : kKinds) {
            // Unallocated damage is each kind's damage minus every claimed byte.
            ExtentSet rest = m_damage[k];
            for (const Extent& e : m_claimed)
                rest.Remove(e.offset, e.length);
            m_out.unallocated[k] = rest.Total();
        }
    }

    TSK_FS_INFO* m_fs;
    TskImage& m_img;
    const DamageSet& m_damage;
    const ExtentSet m_all;
    const uint64_t m_length;
    const FilesOptions& m_options;
    const uint64_t m_objectsBefore;
    PartitionDamage& m_out;
    FilesReport& m_report;
    // Never more than last_block + 1.
    uint64_t m_blocks = 0;  // blocks of the file system inside its window
    ExtentSet m_claimed;    // damaged bytes some allocated object owns
    ExtentSet m_badRecords; // inode or MFT numbers whose records are damaged
    // Inode numbers of live objects already visited.
    std::unordered_set<TSK_INUM_T> m_seen;
    // First-block addresses of directories already read.
    std::unordered_set<TSK_DADDR_T> m_dirBlocks;
    std::map<std::string, DamagedObject> m_structures;
    // m_outside counts runs that lie outside the window, and m_badDirs counts directories that
    // could not be opened.
    uint64_t m_outside = 0, m_badDirs = 0;
    std::string m_firstBadDir;
    bool m_stop = false;
};

class Walk {
public:
    Walk(uint64_t size, const ByteRead& read, const DamageSet& damage, const FilesOptions& options)
        : m_size(size), m_read(read), m_damage(damage), m_options(options)
    {
        m_report.size = size;
        // Whole-space totals per kind, before any partition is looked at.
        m_report.damaged = damage.Count(0, size);
    }

    FilesReport Run()
    {
        // The whole-space image shares m_report, so its read errors are recorded too.
        TskImage img(m_read, 0, m_size, m_report);
        if (!img.get()) {
            // When libtsk cannot open the space, the report holds a single pseudo-partition
            // carrying the reason.
            Partition(0, m_size, "none", "libtsk cannot open the space: " + img.error());
            return std::move(m_report);
        }
        VsPtr vs(tsk_vs_open(img.get(), 0, TSK_VS_TYPE_DETECT));
        if (!vs) { // no partition table: a file system on the whole space, or none
            tsk_error_reset();
            Partition(0, m_size, "none", {});
            return std::move(m_report);
        }
        // libtsk's detection prefers a protective MBR to a GPT read from its
        // backup copy: with the primary header lost, ask for the GPT itself.
        if (vs->vstype == TSK_VS_TYPE_DOS && Protective(vs.get())) {
            // A GPT is tried only when a DOS table has an entry whose description contains
            // "(0xee)"; if that fails, the DOS table is kept.
            if (VsPtr gpt{tsk_vs_open(img.get(), 0, TSK_VS_TYPE_GPT)}) {
                if (gpt->is_backup)
                    m_report.notes.push_back("the primary GPT is damaged; the partitions are those of its backup");
                vs = std::move(gpt);
            }
            // Clears any error from the GPT attempt so that later libtsk calls start clean.
            tsk_error_reset();
        }
        m_report.table = tsk_vs_type_toname(vs->vstype);
        // The table's sector size, which converts entry starts and lengths into bytes.
        const uint64_t bs = vs->block_size;
        ExtentSet inside;
        std::vector<const TSK_VS_PART_INFO*> tables;
        // The loop ends early once a partition's walk has stopped the report.
        for (TSK_PNUM_T i = 0; i < vs->part_count && !m_report.stopped; ++i) {
            const TSK_VS_PART_INFO* part = tsk_vs_part_get(vs.get(), i);
            if (!part)
                continue;
            // An overflowing start or length becomes UINT64_MAX, so such a partition is reported
            // as starting past the end.
            const uint64_t start = MulOr(part->start, bs, UINT64_MAX), length = MulOr(part->len, bs, UINT64_MAX);
            // Allocated entries are walked, and table entries are kept for Outside; any other
            // entries' damage ends up in Outside through `inside`.
            if (part->flags & TSK_VS_PART_FLAG_ALLOC) {
                // A GPT entry's description is its name, often empty.
                const std::string desc = part->desc ? part->desc : "";
                Partition(start, length,
                          desc.empty() ? m_report.table + " partition " + std::to_string(part->slot_num + 1) : desc,
                          {});
                // `inside` takes the declared extent; Outside clips its own sets to the space.
                inside.Add(start, length);
            } else if (part->flags & TSK_VS_PART_FLAG_META) {
                tables.push_back(part);
            }
        }
        Outside(inside, tables, bs);
        return std::move(m_report);
    }

private:
    static bool Protective(const TSK_VS_INFO* vs)
    {
        for (TSK_PNUM_T i = 0; i < vs->part_count; ++i)
            if (const TSK_VS_PART_INFO* p = tsk_vs_part_get(vs, i); p && p->desc && std::strstr(p->desc, "(0xee)"))
                return true;
        return false;
    }

    void Partition(uint64_t start, uint64_t declared, const std::string& type, const std::string& note)
    {
        PartitionDamage p;
        p.start = start;
        p.length = declared;
        p.type = type;
        p.reason = note;
        auto add = [&p](const std::string& what) { AddNote(p.reason, what); };
        // A partition that starts past the space is recorded with its reason and no damage.
        if (start >= m_size) {
            add("starts past the end (" + std::to_string(m_size) + " bytes)");
            m_report.partitions.push_back(std::move(p));
            return;
        }
        // A partition that runs past the space is clipped and a note records how far it overran.
        const uint64_t length = std::min(declared, m_size - start);
        if (length < declared)
            add("runs " + std::to_string(declared - length) + " bytes past the end");
        p.damaged = m_damage.Count(start, length);
        // Everything starts as unallocated; a walk's Finish replaces this with the unclaimed part.
        p.unallocated = p.damaged;
        TskImage img(m_read, start, length, m_report);
        std::string reason;
        // OpenFileSystem is tried only when the window image opened.
        FsPtr fs = img.get() ? OpenFileSystem(img, reason) : nullptr;
        if (!fs) {
            // A boot sector or superblock that was lost reads as zeros: say
            // so, or the volume looks merely unknown.
            if (m_damage.Count(start, std::min<uint64_t>(length, kHead)).Any())
                add("its first " + std::to_string(kHead / 1024) + " KiB (boot sector, superblock) are damaged");
            // Gives libtsk's open error when the window image failed, otherwise the file-system
            // reason.
            add(img.get() ? reason : img.error());
            m_report.partitions.push_back(std::move(p));
            return;
        }
        p.fileSystem = tsk_fs_type_toname(fs->ftype);
        // Moves the damage into window-relative offsets, the coordinates FsWalk and libtsk use.
        const DamageSet damage = m_damage.Relative(start, length);
        // With no damage in the window, no walk runs and p.objects stays 0.
        if (!damage.Empty()) {
            FsWalk(fs.get(), img, damage, length, m_options, m_objects, p, m_report).Run();
            for (auto* list : {&p.files, &p.metadata})
                for (DamagedObject& o : *list)
                    o.where = o.where.Shifted(start);
        }
        // The running object count becomes the next partition's objectsBefore.
        m_objects += p.objects;
        m_report.partitions.push_back(std::move(p));
    }

    // Damage outside every partition: in a partition table (named) or in
    // space no partition holds.
    void Outside(const ExtentSet& inside, const std::vector<const TSK_VS_PART_INFO*>& tables, uint64_t bs)
    {
        DamageSet rest = m_damage;
        for (DamageKind k : kKinds) {
            // Damage beyond the space is dropped, along with every byte of any allocated
            // partition.
            rest[k] = rest[k].Within(0, m_size);
            for (const Extent& e : inside)
                rest[k].Remove(e.offset, e.length);
        }
        if (rest.Empty())
            return;
        PartitionDamage p;
        // This pseudo-partition starts at 0 and spans the whole space.
        p.length = m_size;
        p.type = "outside partitions";
        for (DamageKind k : kKinds)
            p.damaged[k] = rest[k].Total();
        p.unallocated = p.damaged;
        for (const TSK_VS_PART_INFO* t : tables) {
            const uint64_t start = MulOr(t->start, bs, UINT64_MAX), length = MulOr(t->len, bs, UINT64_MAX);
            // The extended partition's entry spans its logical partitions;
            // only the tables themselves are structures.
            if (inside.Intersects(start, length))
                continue;
            DamagedObject o;
            o.path = t->desc ? t->desc : "partition table";
            o.size = length;
            o.bytes = rest.Count(start, length);
            if (!o.bytes.Any())
                continue;
            for (DamageKind k : kKinds)
                o.where.Add(rest[k].Within(start, length));
            for (DamageKind k : kKinds)
                p.unallocated[k] -= std::min(p.unallocated[k], o.bytes[k]);
            p.metadata.push_back(std::move(o));
        }
        m_report.partitions.push_back(std::move(p));
    }

    uint64_t m_size;
    const ByteRead& m_read;
    const DamageSet& m_damage;
    const FilesOptions& m_options;
    FilesReport m_report;
    uint64_t m_objects = 0;
};

} // namespace

// Counts only live files; deleted ones are listed but not counted.
uint64_t FilesReport::DamagedFiles() const
{
    uint64_t n = 0;
    for (const PartitionDamage& p : partitions)
        for (const DamagedObject& f : p.files)
            n += f.deleted ? 0 : 1;
    return n;
}

// `read`, `damage` and `options` are held by reference only while this call runs.
FilesReport FindDamagedFiles(uint64_t size, const ByteRead& read, const DamageSet& damage, const FilesOptions& options)
{
    return Walk(size, read, damage, options).Run();
}

} // namespace corvane
