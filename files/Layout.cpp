#include "files/Layout.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace corvane {

namespace {

uint64_t LE(const uint8_t* p, unsigned n)
{
    uint64_t v = 0;
    for (unsigned i = n; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}

bool ReadIn(const ByteRead& read, uint64_t size, uint64_t offset, void* buffer, uint64_t length)
{
    if (offset > size || length > size - offset)
        return false;
    std::string error;
    return read(offset, length, buffer, error);
}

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

} // namespace

bool ExtRegions(const ByteRead& read, uint64_t size, const JFileHandle::ExtentSet& wanted,
                std::vector<NamedRegion>& out, std::string& error)
{
    auto add = [&](NamedRegion r) {
        if (wanted.Intersects(r.offset, r.length))
            out.push_back(std::move(r));
    };
    std::array<uint8_t, 1024> sb{};
    if (!ReadIn(read, size, 1024, sb.data(), sb.size()) || LE(&sb[56], 2) != 0xEF53) {
        error = "no ext superblock at 1024";
        return false;
    }
    const uint64_t logBlock = LE(&sb[24], 4);
    const uint64_t firstData = LE(&sb[20], 4);
    const uint64_t perGroup = LE(&sb[32], 4), inodesPerGroup = LE(&sb[40], 4);
    const uint32_t compat = static_cast<uint32_t>(LE(&sb[92], 4)), incompat = static_cast<uint32_t>(LE(&sb[96], 4)),
                   roCompat = static_cast<uint32_t>(LE(&sb[100], 4));
    const bool is64 = incompat & kIncompat64Bit;
    const uint64_t inodeSize = LE(&sb[76], 4) == 0 ? 128 : LE(&sb[88], 2);
    const uint64_t descSize = is64 ? LE(&sb[254], 2) : 32;
    uint64_t blocks = LE(&sb[4], 4) | (is64 ? LE(&sb[0x150], 4) << 32 : 0);
    if (logBlock > 6 || perGroup < 256 || perGroup > (8192ull << logBlock) || inodesPerGroup == 0 || inodeSize < 128 ||
        inodeSize > 65536 || (inodeSize & (inodeSize - 1)) != 0 || descSize < 32 || descSize > 1024 ||
        (descSize & (descSize - 1)) != 0 || blocks <= firstData) {
        error = "the ext superblock's geometry makes no sense";
        return false;
    }
    const uint64_t bs = 1024ull << logBlock;
    blocks = std::min(blocks, size / bs); // a volume cut short has its groups cut too
    if (blocks <= firstData) {
        error = "the ext volume is shorter than its first group";
        return false;
    }
    const uint64_t groups = (blocks - firstData + perGroup - 1) / perGroup;
    if (groups > (256ull << 20) / descSize) {
        error = "the ext volume has more groups (" + std::to_string(groups) + ") than are read";
        return false;
    }
    const uint64_t perBlock = bs / descSize;
    const uint64_t tableBlocks = (inodesPerGroup * inodeSize + bs - 1) / bs;
    const bool metaBg = incompat & kIncompatMetaBg;
    const uint64_t firstMetaBg = metaBg ? std::min<uint64_t>(LE(&sb[260], 4), (groups + perBlock - 1) / perBlock)
                                        : (groups + perBlock - 1) / perBlock;
    const uint64_t reservedGdt = (compat & kCompatResizeInode) ? LE(&sb[206], 2) : 0;
    const uint64_t backup1 = LE(&sb[0x24C], 4), backup2 = LE(&sb[0x250], 4);

    auto hasSuper = [&](uint64_t g) {
        if (g == 0)
            return true;
        if (compat & kCompatSparseSuper2)
            return g == backup1 || g == backup2;
        if (!(roCompat & kRoCompatSparseSuper))
            return true;
        return PowerOf(g, 3) || PowerOf(g, 5) || PowerOf(g, 7);
    };
    auto groupName = [](const char* what, uint64_t g) { return std::string(what) + " of group " + std::to_string(g); };

    // The descriptors: the classic table after the superblock, then (meta_bg)
    // one block at the head of the first group of each meta group.
    std::vector<uint8_t> desc(groups * descSize);
    const uint64_t classic = std::min(groups, firstMetaBg * perBlock);
    if (!ReadIn(read, size, (firstData + 1) * bs, desc.data(), classic * descSize)) {
        error = "cannot read the ext group descriptors";
        return false;
    }
    for (uint64_t m = firstMetaBg; m * perBlock < groups; ++m) {
        const uint64_t g = m * perBlock;
        const uint64_t at = (firstData + g * perGroup + (hasSuper(g) ? 1 : 0)) * bs;
        const uint64_t n = std::min(perBlock, groups - g);
        if (!ReadIn(read, size, at, desc.data() + g * descSize, n * descSize)) {
            error = "cannot read the ext group descriptors of meta group " + std::to_string(m);
            return false;
        }
    }

    for (uint64_t g = 0; g < groups; ++g) {
        const uint64_t start = (firstData + g * perGroup) * bs;
        uint64_t head = 0; // blocks of superblock and descriptors at the group's start
        if (hasSuper(g))
            head = 1 + (firstMetaBg + reservedGdt);
        if (metaBg && g / perBlock >= firstMetaBg) {
            const uint64_t i = g % perBlock;
            if (i == 0 || i == 1 || i == perBlock - 1)
                head = std::max<uint64_t>(head, (hasSuper(g) ? 1 : 0) + 1);
        }
        if (head > 0) {
            const uint64_t from = g == 0 ? 0 : start; // group 0: the boot block too
            add({groupName("superblock and group descriptors", g), from, start + head * bs - from, 0, 0});
        }
        const uint8_t* d = desc.data() + g * descSize;
        auto field = [&](unsigned lo) {
            return LE(d + lo, 4) | (descSize >= 64 ? LE(d + lo + 0x20, 4) << 32 : 0);
        };
        const uint64_t blockBitmap = field(0), inodeBitmap = field(4), inodeTable = field(8);
        if (blockBitmap < blocks)
            add({groupName("block bitmap", g), blockBitmap * bs, bs, 0, 0});
        if (inodeBitmap < blocks)
            add({groupName("inode bitmap", g), inodeBitmap * bs, bs, 0, 0});
        if (inodeTable < blocks)
            add({groupName("inode table", g), inodeTable * bs,
                           std::min(tableBlocks, blocks - inodeTable) * bs, g * inodesPerGroup + 1,
                           static_cast<uint32_t>(inodeSize)});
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
    auto fats = [&](uint64_t at, uint64_t length, unsigned count) {
        for (unsigned i = 0; i < count && at < size; ++i, at += length)
            out.push_back({"FAT " + std::to_string(i + 1), at, std::min(length, size - at), 0, 0});
    };
    if (std::memcmp(&bs[3], "EXFAT   ", 8) == 0) {
        const unsigned shift = bs[108];
        if (shift < 9 || shift > 12) {
            error = "the exFAT boot sector's sector size makes no sense";
            return false;
        }
        const uint64_t sector = 1ull << shift;
        out.push_back({"boot region", 0, std::min(24 * sector, size), 0, 0}); // main and backup, 12 sectors each
        fats(LE(&bs[80], 4) * sector, LE(&bs[84], 4) * sector, std::min<unsigned>(bs[110], 2));
        return true;
    }
    const uint64_t sector = LE(&bs[11], 2);
    const uint64_t reserved = LE(&bs[14], 2);
    uint64_t fatSectors = LE(&bs[22], 2);
    if (fatSectors == 0)
        fatSectors = LE(&bs[36], 4);
    if (sector < 512 || sector > 4096 || (sector & (sector - 1)) != 0 || reserved == 0 || bs[16] == 0 ||
        fatSectors == 0) {
        error = "the FAT boot sector's geometry makes no sense";
        return false;
    }
    out.push_back({"boot sector and reserved sectors", 0, std::min(reserved * sector, size), 0, 0});
    fats(reserved * sector, fatSectors * sector, bs[16]);
    return true;
}

uint32_t NtfsRecordSize(const ByteRead& read, uint64_t size)
{
    std::array<uint8_t, 512> bs{};
    if (!ReadIn(read, size, 0, bs.data(), bs.size()) || std::memcmp(&bs[3], "NTFS    ", 8) != 0)
        return 0;
    const uint64_t cluster = LE(&bs[11], 2) * bs[13];
    const auto v = static_cast<int8_t>(bs[0x40]);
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
    char buf[16];
    for (const Signature& s : kSignatures)
        if (ReadIn(read, size, s.offset, buf, s.length) && std::memcmp(buf, s.magic, s.length) == 0)
            return s.name;
    return {};
}

RecordRange RecordsHit(const NamedRegion& table, uint64_t offset, uint64_t length)
{
    const uint64_t from = std::max(offset, table.offset) - table.offset;
    const uint64_t to = std::min(offset + length, table.offset + table.length) - table.offset;
    return {table.firstRecord + from / table.recordSize, table.firstRecord + (to - 1) / table.recordSize};
}

} // namespace corvane
