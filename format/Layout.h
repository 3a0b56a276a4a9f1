// Layout records: the 32-byte records of the LUN index, of the LUN headers'
// map records and of the second indexes. A record names a row of the member
// map and eight positions, each a column and a 20-bit segment number.
#pragma once

#include "format/Units.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::format {

inline constexpr size_t kLayoutRecordSize = 32;
inline constexpr size_t kLayoutKeptBytes = 30; // bytes 30..31 mean nothing
inline constexpr unsigned kRecordPositions = 8;

// Record types: 8 and 16 in the LUN index and the map records, 20 for the
// stripe records of a second index. Where records are read as a run, the
// first record of another type ends it.
inline constexpr uint8_t kType8 = 8;
inline constexpr uint8_t kType16 = 16;
inline constexpr uint8_t kType20 = 20;

constexpr bool IsIndexType(uint8_t type)
{
    return type == kType8 || type == kType16;
}

// Bytes 0..29 of a 32-byte on-disk layout record.
struct LayoutRecord {
    std::array<uint8_t, kLayoutKeptBytes> raw{};
    constexpr uint8_t type() const { return raw[0]; }
    constexpr uint8_t row() const { return raw[1]; }
    friend constexpr bool operator==(const LayoutRecord&, const LayoutRecord&) = default;
};

// The kept bytes of the record at bytes.
constexpr LayoutRecord RecordAt(const uint8_t* bytes)
{
    LayoutRecord r;
    std::copy_n(bytes, kLayoutKeptBytes, r.raw.begin());
    return r;
}

// Position p (0..7): its column is the low nibble of byte 5 + p; its
// segment number the high nibble of that byte, then bytes 14 + 2p and
// 15 + 2p.
inline constexpr size_t kSlotByte = 5;
inline constexpr size_t kSegmentBytes = 14;

constexpr uint8_t PositionColumn(const LayoutRecord& r, unsigned p)
{
    return static_cast<uint8_t>(r.raw[kSlotByte + p] & 0x0F);
}

constexpr uint32_t PositionSegment(const LayoutRecord& r, unsigned p)
{
    return (static_cast<uint32_t>(r.raw[kSlotByte + p] >> 4) << 16) |
           (static_cast<uint32_t>(r.raw[kSegmentBytes + 2 * p]) << 8) | r.raw[kSegmentBytes + 2 * p + 1];
}

// The inverse, for writers of records: sets position p of a 32-byte record
// (the segment number's bits above 20 are dropped).
constexpr void SetPosition(std::span<uint8_t, kLayoutRecordSize> record, unsigned p, uint8_t column, uint32_t segment)
{
    record[kSlotByte + p] = static_cast<uint8_t>(((segment >> 16) & 0x0F) << 4 | (column & 0x0F));
    record[kSegmentBytes + 2 * p] = static_cast<uint8_t>(segment >> 8);
    record[kSegmentBytes + 2 * p + 1] = static_cast<uint8_t>(segment);
}

// A group of alternative positions: count places of one 2 MiB segment,
// from position first on.
struct AlternativeGroup {
    unsigned first = 0;
    unsigned count = 0;
};

// The groups of a record of type 8 (two of four) or 16 (four of two).
// Type 8 index records locate their header with their first group only.
inline constexpr std::array<AlternativeGroup, 2> kGroupsOfType8 = {{{0, 4}, {4, 4}}};
inline constexpr std::array<AlternativeGroup, 4> kGroupsOfType16 = {{{0, 2}, {2, 2}, {4, 2}, {6, 2}}};

// The LUN index: 2 MiB blocks of 65536 records from 6 MiB on, up to the
// first block whose first record is of neither index type.
inline constexpr uint64_t kIndexStart = 0x600000;
inline constexpr size_t kRecordsPerBlock = kSegmentSize / kLayoutRecordSize;

constexpr uint64_t IndexBlockOffset(uint64_t block)
{
    return kIndexStart + block * kSegmentSize;
}

} // namespace corvane::format
