// Units of the array's layout and the size of its member map. Every size
// the engine, the export and the sample generator use comes from here.
#pragma once

#include <cstdint>

namespace corvane::format {

inline constexpr uint64_t kSectorSize = 512;       // capacities count these
inline constexpr uint64_t kSegmentSize = 0x200000; // 2 MiB, unit of segment numbers
inline constexpr uint64_t kChunkSize = 0x20000;    // 128 KiB, unit of the interleave
// Segments interleaved into one run: the data positions of a stripe, the
// pieces of a second index.
inline constexpr unsigned kInterleaveWidth = 4;
inline constexpr uint64_t kRunSize = kInterleaveWidth * kSegmentSize; // 8 MiB: one stripe of LUN data
inline constexpr unsigned kChunksPerSegment = static_cast<unsigned>(kSegmentSize / kChunkSize); // 16
inline constexpr unsigned kChunksPerRun = static_cast<unsigned>(kRunSize / kChunkSize);         // 64
// A stripe: four data positions, then the parity (their exclusive-or).
inline constexpr unsigned kParityPosition = kInterleaveWidth;
inline constexpr unsigned kStripePositions = kInterleaveWidth + 1;
// Segment numbers are 20 bits.
inline constexpr uint32_t kMaxSegmentNumber = 0xFFFFF;

// The member map: rows 0..63 (row r holds RAID information record r,
// counted from 1, so row 0 stays empty), columns 0..14; disk ids 0..254.
inline constexpr int kRows = 64;
inline constexpr int kColumns = 15;
inline constexpr int kDiskIds = 255;

// Byte offset of a segment on its member, in 64 bits: at most
// 0xFFFFF x 2 MiB, just under 2 TiB.
constexpr uint64_t SegmentOffset(uint32_t segment)
{
    return static_cast<uint64_t>(segment) * kSegmentSize;
}

// A (row, column) inside the member map. A row of 64 or more or a column
// nibble of 15 names no slot.
constexpr bool InMatrix(unsigned row, unsigned column)
{
    return row < static_cast<unsigned>(kRows) && column < static_cast<unsigned>(kColumns);
}

// A capacity in sectors as whole GiB, rounded down: sectors x 512 / 2^30
// without the product overflowing.
constexpr uint64_t SizeGiB(uint64_t sectors)
{
    return sectors >> 21;
}

// A capacity in sectors as bytes, saturating at 2^64 - 1.
constexpr uint64_t CapacityBytes(uint64_t sectors)
{
    return sectors > UINT64_MAX / kSectorSize ? UINT64_MAX : sectors * kSectorSize;
}

} // namespace corvane::format
