// The fixed structures of a file system that are no file in libtsk's view
// (ext's superblocks, group descriptors, bitmaps and inode tables; FAT's
// reserved sectors and tables), read from its superblock or boot sector,
// and the names of volumes libtsk does not read. Every field is checked
// against the volume's size before it is trusted.
#pragma once

#include "files/FileDamage.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

struct NamedRegion {
    std::string name;
    uint64_t offset = 0; // bytes from the start of the file system
    uint64_t length = 0;
    // A table of fixed-size records (an inode table): the first record's
    // number and the record size, so damage can name the records it hits.
    uint64_t firstRecord = 0;
    uint32_t recordSize = 0;
};

// The regions of an ext2/3/4 file system of `size` bytes that intersect
// `wanted` (a large volume has millions). Returns false with error when its
// superblock or group descriptors make no sense.
bool ExtRegions(const ByteRead& read, uint64_t size, const JFileHandle::ExtentSet& wanted,
                std::vector<NamedRegion>& out, std::string& error);

// A FAT12/16/32 volume's reserved sectors and tables, or an exFAT volume's
// boot region and tables.
bool FatRegions(const ByteRead& read, uint64_t size, std::vector<NamedRegion>& out, std::string& error);

// The MFT record size an NTFS boot sector states; 0 when it makes no sense.
uint32_t NtfsRecordSize(const ByteRead& read, uint64_t size);

// "XFS", "Btrfs", "LVM2 physical volume"... for a volume whose signature is
// known though libtsk does not read it; empty otherwise.
std::string KnownSignature(const ByteRead& read, uint64_t size);

// Record numbers hit by [offset, offset + length) of a record table, as
// "records 5-9" style ranges: first and last record touched.
struct RecordRange {
    uint64_t first = 0, last = 0;
};
RecordRange RecordsHit(const NamedRegion& table, uint64_t offset, uint64_t length);

} // namespace corvane
