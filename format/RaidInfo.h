// The RAID information table: two copies of a run of 2048-byte records on
// the member that holds them. A record is signed in its first two bytes and
// lists, in 16 entries of 24 bytes, the disk ids of the slots of one row of
// the member map.
#pragma once

#include "format/Units.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::format {

inline constexpr uint64_t kRaidPrimary = 0x1841800; // sector 49676
inline constexpr uint64_t kRaidSecond = 0x1C41000;  // sector 57864
inline constexpr size_t kRaidRecordSize = 2048;

inline constexpr std::array<uint8_t, 2> kRaidSignature = {0x60, 0x01};
inline constexpr size_t kRaidEntryOffset = 40;
inline constexpr size_t kRaidEntrySize = 24;
inline constexpr size_t kRaidEntries = 16;
inline constexpr size_t kRaidEntriesSize = kRaidEntrySize * kRaidEntries; // bytes 40..423
inline constexpr size_t kEntryDiskIdOffset = 3;
// Records are numbered from 1 and become rows 1..63; later ones have no row.
inline constexpr unsigned kMaxRaidRecords = kRows - 1;

using RaidRecordBytes = std::span<const uint8_t, kRaidRecordSize>;
using RaidEntryBytes = std::span<const uint8_t, kRaidEntrySize>;

// Where record `number` (from 1) of the copy that starts at copyStart lies.
constexpr uint64_t RaidRecordOffset(uint64_t copyStart, unsigned number)
{
    return copyStart + (number - 1) * static_cast<uint64_t>(kRaidRecordSize);
}

// The same place in the second copy as primaryOffset in the primary one.
constexpr uint64_t SecondCopyTwin(uint64_t primaryOffset)
{
    return kRaidSecond + (primaryOffset - kRaidPrimary);
}

// A copy's run goes on while its records begin with the signature.
constexpr bool IsSignedRecord(std::span<const uint8_t> record)
{
    return record.size() >= kRaidSignature.size() && record[0] == kRaidSignature[0] && record[1] == kRaidSignature[1];
}

constexpr RaidEntryBytes RaidEntry(RaidRecordBytes record, size_t i)
{
    return record.subspan(kRaidEntryOffset + kRaidEntrySize * i).first<kRaidEntrySize>();
}

// An entry of 24 zero bytes names no member.
constexpr bool IsEmptyEntry(std::span<const uint8_t> entry)
{
    return std::all_of(entry.begin(), entry.end(), [](uint8_t b) { return b == 0; });
}

constexpr uint8_t EntryDiskId(std::span<const uint8_t> entry)
{
    return entry[kEntryDiskIdOffset];
}

// Slots of a record: one per entry up to the last entry that is not empty,
// 0 when all are. empty(i) tells whether entry i is empty.
template <class EmptyAt>
constexpr unsigned SlotCount(EmptyAt&& empty)
{
    unsigned count = kRaidEntries;
    while (count > 0 && empty(count - 1))
        --count;
    return count;
}

} // namespace corvane::format
