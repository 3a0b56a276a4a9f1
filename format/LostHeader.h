// A LUN header whose index entry is gone (deleted, or hidden behind a
// cleared entry that ends the index's run): what a scan of the members'
// free segments reads of each segment, and what makes a segment a candidate
// header. A candidate is a LUN only once its second index begins as one
// does; that reading is the engine's.
#pragma once

#include "format/Layout.h"
#include "format/LunHeader.h"
#include "format/Units.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::format {

// The first read of a segment: both map records of a type-8 header, 64
// bytes from 0x40. Only a segment whose first map record passes is read
// again, for the capacity at 0x2008.
inline constexpr size_t kScanRecordsOffset = kMapRecordFirst;
inline constexpr size_t kScanRecordsSize = kMapRecordSecond + kLayoutRecordSize - kMapRecordFirst;

// Row 0 of the member map stays empty; rows 1..63 can hold slots.
constexpr bool IsSlotRow(unsigned row)
{
    return row >= 1 && row < static_cast<unsigned>(kRows);
}

// Whether positions [first, first + count) of r all name slots of the
// member map: slotAt(row, column) says whether the RAID information assigns
// that slot (with a member or as missing).
template <class SlotAt>
constexpr bool NamesSlots(const LayoutRecord& r, unsigned first, unsigned count, SlotAt&& slotAt)
{
    const unsigned row = r.row();
    if (!IsSlotRow(row))
        return false;
    for (unsigned p = first; p < first + count && p < kRecordPositions; ++p) {
        const unsigned column = PositionColumn(r, p);
        if (!InMatrix(row, column) || !slotAt(row, column))
            return false;
    }
    return true;
}

// A first map record that could be a lost LUN's: type 8, every one of its
// eight positions (two groups of four alternatives) naming a slot.
template <class SlotAt>
constexpr bool IsCandidateMapRecord(const LayoutRecord& r, SlotAt&& slotAt)
{
    return r.type() == kType8 && NamesSlots(r, 0, kRecordPositions, slotAt);
}

// A header copy declares some capacity; zero is no LUN.
constexpr bool IsCandidateCapacity(uint64_t sectors)
{
    return sectors != 0;
}

// A stripe record that can begin a lost LUN's second index: type 20, its
// five positions naming slots. Noise rarely passes this; it decides.
template <class SlotAt>
constexpr bool IsCandidateFirstStripe(const LayoutRecord& r, SlotAt&& slotAt)
{
    return r.type() == kType20 && NamesSlots(r, 0, kStripePositions, slotAt);
}

// The map records a header copy of this capacity uses: the first, and the
// second above 1024 GiB.
constexpr size_t MapRecordsFor(uint64_t sectors)
{
    return NeedsSecondMapRecord(SizeGiB(sectors)) ? 2 : 1;
}

// Of the capacities the copies of one header declare, the place of the
// value most copies agree on; the first found on a tie.
constexpr size_t MajorityCapacity(std::span<const uint64_t> capacities)
{
    size_t best = 0, bestCount = 0;
    for (size_t i = 0; i < capacities.size(); ++i) {
        size_t count = 0;
        for (uint64_t c : capacities)
            count += c == capacities[i] ? 1 : 0;
        if (count > bestCount) {
            best = i;
            bestCount = count;
        }
    }
    return best;
}

// A row byte that names no row of the member map.
inline constexpr uint8_t kNoRow = 0xFF;

// A stripe record whose segments a newer LUN took: the same record with no
// position on any slot, so an export reads none of them and marks its bytes
// lost.
constexpr LayoutRecord WithoutSlots(const LayoutRecord& r)
{
    LayoutRecord out = r;
    out.raw[1] = kNoRow;
    return out;
}

} // namespace corvane::format
