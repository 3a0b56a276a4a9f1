/*
 * Locates the fixed on-disk structures of ext and FAT or exFAT volumes, the NTFS record size and a
 * few foreign volume signatures, from bytes fetched through a ByteRead callback. Every read goes
 * through ReadIn, which refuses ranges past the volume end before the callback runs. For ext,
 * ExtRegions reads and checks the superblock into an ExtGeometry, then reads the group descriptors
 * (the classic table, then the meta_bg blocks) and walks every group. It keeps only the regions
 * that meet the wanted extents. RecordsHit later turns a damaged range inside an inode table
 * region into first and last record numbers.
 */
#include "files/Layout.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace corvane {

namespace {

// Builds a little-endian unsigned value of the n bytes at p, from the last byte down; n can be at
// most 8. Example: bytes 0x34 0x12 with n = 2 give 0x1234.
uint64_t LE(const uint8_t* p, unsigned n)
{
    uint64_t v = 0;
    for (unsigned i = n; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}

// Bounds each request to the volume, so a field read from disk cannot send a read past size; the
// subtraction form cannot overflow the way offset + length could. The callback's error text is
// dropped, so callers only learn that the read failed.
bool ReadIn(const ByteRead& read, uint64_t size, uint64_t offset, void* buffer, uint64_t length)
{
    if (offset > size || length > size - offset)
        return false;
    std::string error;
    return read(offset, length, buffer, error);
}

// True when g is a power of base, with 1 counting as base^0. Example: g = 25 and base 5 go 25, 5,
// 1, which is true; g = 10 stops at 2, which is false. Values below base pass only when they are
// 1.
bool PowerOf(uint64_t g, uint64_t base)
{
    if (g < base)
        return g == 1;
    while (g % base == 0)
        g /= base;
    return g == 1;
}

// ext4's superblock fields and feature bits the layout depends on.
constexpr uint32_t kCompatResizeInode = 0x10, kCompatSparseSuper2 = 0x200;
constexpr uint32_t kIncompatMetaBg = 0x10, kIncompat64Bit = 0x80;
constexpr uint32_t kRoCompatSparseSuper = 0x1;

// What the superblock says of the groups and their tables.
struct ExtGeometry {
    // bs is the block size in bytes, firstData the block where group 0 starts and perGroup the
    // blocks per group. perBlock is descriptors per block, tableBlocks the inode table length in
    // blocks and firstMetaBg the number of descriptor blocks in the classic table.
    uint64_t bs = 0, firstData = 0, perGroup = 0, inodesPerGroup = 0, inodeSize = 0, descSize = 0;
    uint64_t blocks = 0, groups = 0, perBlock = 0, tableBlocks = 0, firstMetaBg = 0, reservedGdt = 0;
    uint64_t backup1 = 0, backup2 = 0;
    uint32_t compat = 0, roCompat = 0;
    bool metaBg = false;

    // Whether group g starts with a superblock copy.
    bool HasSuper(uint64_t g) const
    {
        if (g == 0)
            return true;
        // sparse_super2 is tested before sparse_super, so it wins when both are set; group 0 has
        // already been accepted above.
        if (compat & kCompatSparseSuper2)
            return g == backup1 || g == backup2;
        if (!(roCompat & kRoCompatSparseSuper))
            return true;
        // Group 1 passes as 3^0. Example: groups 1, 3, 5, 7, 9, 25, 27 and 49 have copies, while
        // groups 2, 4 and 6 do not.
        return PowerOf(g, 3) || PowerOf(g, 5) || PowerOf(g, 7);
    }
};

bool ReadExtGeometry(const ByteRead& read, uint64_t size, ExtGeometry& geo, std::string& error)
{
    // The superblock is read at byte 1024 whatever the block size, so it can be read before the
    // block size is known.
    std::array<uint8_t, 1024> sb{};
    if (!ReadIn(read, size, 1024, sb.data(), sb.size()) || LE(&sb[56], 2) != 0xEF53) {
        error = "no ext superblock at 1024";
        return false;
    }
    const uint64_t logBlock = LE(&sb[24], 4);
    geo.firstData = LE(&sb[20], 4);
    geo.perGroup = LE(&sb[32], 4);
    geo.inodesPerGroup = LE(&sb[40], 4);
    geo.compat = static_cast<uint32_t>(LE(&sb[92], 4));
    const auto incompat = static_cast<uint32_t>(LE(&sb[96], 4));
    geo.roCompat = static_cast<uint32_t>(LE(&sb[100], 4));
    const bool is64 = incompat & kIncompat64Bit;
    geo.inodeSize = LE(&sb[76], 4) == 0 ? 128 : LE(&sb[88], 2);
    // Descriptors are 32 bytes unless the 64-bit feature is set; then the superblock states their
    // size, checked below to be a power of two from 32 to 1024.
    geo.descSize = is64 ? LE(&sb[254], 2) : 32;
    geo.blocks = LE(&sb[4], 4) | (is64 ? LE(&sb[0x150], 4) << 32 : 0);
    const uint64_t inodeSize = geo.inodeSize, descSize = geo.descSize;
    // Rejects the geometry before any shift or division uses it. logBlock of at most 6 keeps the
    // block size at or under 64 KiB, and perGroup cannot exceed the bits of one block (8 x block
    // size). blocks must pass firstData so that at least one group exists.
    if (logBlock > 6 || geo.perGroup < 256 || geo.perGroup > (8192ull << logBlock) || geo.inodesPerGroup == 0 ||
        inodeSize < 128 || inodeSize > 65536 || (inodeSize & (inodeSize - 1)) != 0 || descSize < 32 ||
        descSize > 1024 || (descSize & (descSize - 1)) != 0 || geo.blocks <= geo.firstData) {
        error = "the ext superblock's geometry makes no sense";
        return false;
    }
    geo.bs = 1024ull << logBlock;
    // Example: a volume with 4 KiB blocks that claims 1,000,000 blocks but has only 2 GiB is cut
    // to 524,288 blocks.
    geo.blocks = std::min(geo.blocks, size / geo.bs); // a volume cut short has its groups cut too
    if (geo.blocks <= geo.firstData) {
        error = "the ext volume is shorter than its first group";
        return false;
    }
    // Ceiling division, so a last partial group counts. Example: 1 KiB blocks, firstData 1, 20,000
    // blocks and 8,192 per group give (19,999 + 8,191) / 8,192 = 3 groups.
    geo.groups = (geo.blocks - geo.firstData + geo.perGroup - 1) / geo.perGroup;
    // Caps the descriptor buffer at 256 MiB; with 32-byte descriptors that allows 8,388,608
    // groups.
    if (geo.groups > (256ull << 20) / descSize) {
        error = "the ext volume has more groups (" + std::to_string(geo.groups) + ") than are read";
        return false;
    }
    geo.perBlock = geo.bs / descSize;
    // Rounds up to whole blocks. Example: 8,192 inodes of 256 bytes in 4 KiB blocks make 512
    // blocks.
    geo.tableBlocks = (geo.inodesPerGroup * inodeSize + geo.bs - 1) / geo.bs;
    geo.metaBg = incompat & kIncompatMetaBg;
    const uint64_t descBlocks = (geo.groups + geo.perBlock - 1) / geo.perBlock;
    // Without meta_bg, every descriptor block is in the classic table. With meta_bg, the stated
    // count is clamped so it cannot claim more blocks than exist.
    geo.firstMetaBg = geo.metaBg ? std::min<uint64_t>(LE(&sb[260], 4), descBlocks) : descBlocks;
    // The reserved descriptor blocks after the table count only when the resize-inode feature is
    // set.
    geo.reservedGdt = (geo.compat & kCompatResizeInode) ? LE(&sb[206], 2) : 0;
    geo.backup1 = LE(&sb[0x24C], 4);
    geo.backup2 = LE(&sb[0x250], 4);
    return true;
}

// The descriptors: the classic table after the superblock, then (meta_bg)
// one block at the head of the first group of each meta group.
bool ReadExtDescriptors(const ByteRead& read, uint64_t size, const ExtGeometry& geo, std::vector<uint8_t>& desc,
                        std::string& error)
{
    // Holds one descSize slot per group, in group order; the classic read and the meta group reads
    // below fill it.
    desc.assign(geo.groups * geo.descSize, 0);
    // Example: 1 KiB blocks give perBlock 32; with 100 groups and firstMetaBg 2, the classic table
    // holds 64 groups and meta groups 2 and 3 hold the rest.
    const uint64_t classic = std::min(geo.groups, geo.firstMetaBg * geo.perBlock);
    // The classic table starts in the block after the one that holds the superblock.
    if (!ReadIn(read, size, (geo.firstData + 1) * geo.bs, desc.data(), classic * geo.descSize)) {
        error = "cannot read the ext group descriptors";
        return false;
    }
    // Meta group m covers perBlock groups from g = m x perBlock. Its descriptor block sits at the
    // head of group g, after that group's superblock copy if it has one, and the last meta group
    // may cover fewer groups.
    for (uint64_t m = geo.firstMetaBg; m * geo.perBlock < geo.groups; ++m) {
        const uint64_t g = m * geo.perBlock;
        const uint64_t at = (geo.firstData + g * geo.perGroup + (geo.HasSuper(g) ? 1 : 0)) * geo.bs;
        const uint64_t n = std::min(geo.perBlock, geo.groups - g);
        if (!ReadIn(read, size, at, desc.data() + g * geo.descSize, n * geo.descSize)) {
            error = "cannot read the ext group descriptors of meta group " + std::to_string(m);
            return false;
        }
    }
    return true;
}

} // namespace

bool ExtRegions(const ByteRead& read, uint64_t size, const JFileHandle::ExtentSet& wanted,
                std::vector<NamedRegion>& out, std::string& error)
{
    // Keeps only regions that touch the wanted extents, so a volume with millions of groups yields
    // just the regions the damage meets.
    auto add = [&](NamedRegion r) {
        if (wanted.Intersects(r.offset, r.length))
            out.push_back(std::move(r));
    };
    ExtGeometry geo;
    std::vector<uint8_t> desc;
    if (!ReadExtGeometry(read, size, geo, error) || !ReadExtDescriptors(read, size, geo, desc, error))
        return false;
    auto groupName = [](const char* what, uint64_t g) { return std::string(what) + " of group " + std::to_string(g); };
    const uint64_t bs = geo.bs, blocks = geo.blocks, descSize = geo.descSize, perBlock = geo.perBlock;
    for (uint64_t g = 0; g < geo.groups; ++g) {
        const uint64_t start = (geo.firstData + g * geo.perGroup) * bs;
        uint64_t head = 0; // blocks of superblock and descriptors at the group's start
        if (geo.HasSuper(g))
            head = 1 + (geo.firstMetaBg + geo.reservedGdt);
        // With meta_bg, the first, second and last group of each meta group at or past firstMetaBg
        // carry one descriptor block, after a superblock copy if there is one. max keeps a larger
        // head that was already counted.
        if (geo.metaBg && g / perBlock >= geo.firstMetaBg) {
            const uint64_t i = g % perBlock;
            if (i == 0 || i == 1 || i == perBlock - 1)
                head = std::max<uint64_t>(head, (geo.HasSuper(g) ? 1 : 0) + 1);
        }
        if (head > 0) {
            // With 1 KiB blocks (firstData 1), this makes group 0's region start at byte 0, so
            // block 0 is included.
            const uint64_t from = g == 0 ? 0 : start; // group 0: the boot block too
            add({groupName("superblock and group descriptors", g), from, start + head * bs - from, 0, 0});
        }
        const uint8_t* d = desc.data() + g * descSize;
        // Each location is 32 bits; with descriptors of 64 bytes or more, its high 32 bits sit
        // 0x20 bytes further on.
        auto field = [&](unsigned lo) { return LE(d + lo, 4) | (descSize >= 64 ? LE(d + lo + 0x20, 4) << 32 : 0); };
        const uint64_t blockBitmap = field(0), inodeBitmap = field(4), inodeTable = field(8);
        // Block numbers at or past the (possibly cut) block count are skipped, so no region lies
        // outside the volume.
        if (blockBitmap < blocks)
            add({groupName("block bitmap", g), blockBitmap * bs, bs, 0, 0});
        if (inodeBitmap < blocks)
            add({groupName("inode bitmap", g), inodeBitmap * bs, bs, 0, 0});
        if (inodeTable < blocks)
            add({groupName("inode table", g), inodeTable * bs, std::min(geo.tableBlocks, blocks - inodeTable) * bs,
                 g * geo.inodesPerGroup + 1, static_cast<uint32_t>(geo.inodeSize)});
    }
    return true;
}

bool FatRegions(const ByteRead& read, uint64_t size, std::vector<NamedRegion>& out, std::string& error)
{
    std::array<uint8_t, 512> bs{};
    if (!ReadIn(read, size, 0, bs.data(), bs.size())) {
        error = "cannot read the boot sector";
        return false;
    }
    // Lists up to count tables back to back; it stops at the volume end and clips the last table
    // to it.
    auto fats = [&](uint64_t at, uint64_t length, unsigned count) {
        for (unsigned i = 0; i < count && at < size; ++i, at += length)
            out.push_back({"FAT " + std::to_string(i + 1), at, std::min(length, size - at), 0, 0});
    };
    // exFAT is recognised by its name field; its sector size is stored as a shift, accepted from 9
    // to 12 (512 to 4,096 bytes).
    if (std::memcmp(&bs[3], "EXFAT   ", 8) == 0) {
        const unsigned shift = bs[108];
        if (shift < 9 || shift > 12) {
            error = "the exFAT boot sector's sector size makes no sense";
            return false;
        }
        const uint64_t sector = 1ull << shift;
        out.push_back({"boot region", 0, std::min(24 * sector, size), 0, 0}); // main and backup, 12 sectors each
        // The FAT offset and length are given in sectors; at most two tables are listed, whatever
        // count the boot sector states.
        fats(LE(&bs[80], 4) * sector, LE(&bs[84], 4) * sector, std::min<unsigned>(bs[110], 2));
        return true;
    }
    const uint64_t sector = LE(&bs[11], 2);
    const uint64_t reserved = LE(&bs[14], 2);
    uint64_t fatSectors = LE(&bs[22], 2);
    // The 16-bit table size is zero on volumes that state it in the 32-bit field, so that field is
    // used instead.
    if (fatSectors == 0)
        fatSectors = LE(&bs[36], 4);
    if (sector < 512 || sector > 4096 || (sector & (sector - 1)) != 0 || reserved == 0 || bs[16] == 0 ||
        fatSectors == 0) {
        error = "the FAT boot sector's geometry makes no sense";
        return false;
    }
    out.push_back({"boot sector and reserved sectors", 0, std::min(reserved * sector, size), 0, 0});
    // Example: 32 reserved 512-byte sectors and two tables of 1,000 sectors put the tables at
    // bytes 16,384 and 528,384.
    fats(reserved * sector, fatSectors * sector, bs[16]);
    return true;
}

uint32_t NtfsRecordSize(const ByteRead& read, uint64_t size)
{
    std::array<uint8_t, 512> bs{};
    if (!ReadIn(read, size, 0, bs.data(), bs.size()) || std::memcmp(&bs[3], "NTFS    ", 8) != 0)
        return 0;
    // The cluster size is bytes per sector times sectors per cluster.
    const uint64_t cluster = LE(&bs[11], 2) * bs[13];
    const auto v = static_cast<int8_t>(bs[0x40]);
    // A negative byte means 2^-v bytes (-10 gives 1,024), and a positive one counts clusters.
    // Shifts past 31 give 0, and any result outside 256..65536 also returns 0.
    const uint64_t record = v < 0 ? (v >= -31 ? 1ull << -v : 0) : static_cast<uint64_t>(v) * cluster;
    return record >= 256 && record <= 65536 ? static_cast<uint32_t>(record) : 0;
}

std::string KnownSignature(const ByteRead& read, uint64_t size)
{
    struct Signature {
        uint64_t offset;
        const char* magic;
        size_t length;
        const char* name;
    };
    static constexpr Signature kSignatures[] = {
        {0, "XFSB", 4, "XFS"},
        {0x10040, "_BHRfS_M", 8, "Btrfs"},
        {512, "LABELONE", 8, "LVM2 physical volume"},
        {0, "LUKS\xba\xbe", 6, "LUKS encrypted volume"},
        {3, "-FVE-FS-", 8, "BitLocker encrypted volume"},
        {4086, "SWAPSPACE2", 10, "Linux swap"},
        {4096, "\xfc\x4e\x2b\xa9", 4, "Linux RAID member"},
        {3, "\0\0\0ReFS", 7, "ReFS"},
        {0x400038, "\x0d\xd0\x01\xc0", 4, "VMFS"},
    };
    // The longest signature is 10 bytes, so buf holds any of them. The first match in table order
    // wins, and an unreadable offset just fails that entry.
    char buf[16];
    for (const Signature& s : kSignatures)
        if (ReadIn(read, size, s.offset, buf, s.length) && std::memcmp(buf, s.magic, s.length) == 0)
            return s.name;
    return {};
}

RecordRange RecordsHit(const NamedRegion& table, uint64_t offset, uint64_t length)
{
    // Clips the range to the table and turns both ends into record numbers; the range must overlap
    // the table and recordSize must be nonzero. Example: table at 4,096, first record 1, 256-byte
    // records and damage [4,352, 4,952) give from 256 and to 856, so records 2 to 4.
    const uint64_t from = std::max(offset, table.offset) - table.offset;
    const uint64_t to = std::min(offset + length, table.offset + table.length) - table.offset;
    return {table.firstRecord + from / table.recordSize, table.firstRecord + (to - 1) / table.recordSize};
}

} // namespace corvane
