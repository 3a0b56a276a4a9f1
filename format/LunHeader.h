// The LUN header: a 2 MiB segment with the LUN's capacity and the map
// records that locate the pieces of its second index.
#pragma once

#include "format/Layout.h"
#include "format/Units.h"

#include <cstddef>
#include <cstdint>

namespace corvane::format {

inline constexpr size_t kCapacityOffset = 0x2008; // sectors, big-endian
inline constexpr size_t kCapacitySize = 8;
// Map records: one at 0x40 in a header read for a type-8 index record, a
// second one at 0x60 only for a LUN above kOneMapRecordGiB; the header of a
// type-16 index record has its one at 0x20.
inline constexpr size_t kMapRecordOfType16 = 0x20;
inline constexpr size_t kMapRecordFirst = 0x40;
inline constexpr size_t kMapRecordSecond = 0x60;
inline constexpr uint64_t kOneMapRecordGiB = 1024;

constexpr uint64_t ReadBigEndian64(const uint8_t* p)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

constexpr void WriteBigEndian64(uint8_t* p, uint64_t v)
{
    for (size_t i = 8; i-- > 0; v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}

constexpr uint64_t HeaderCapacity(const uint8_t* header)
{
    return ReadBigEndian64(header + kCapacityOffset);
}

// A LUN of exactly 1024 GiB still has one map record.
constexpr bool NeedsSecondMapRecord(uint64_t sizeGiB)
{
    return sizeGiB > kOneMapRecordGiB;
}

} // namespace corvane::format
