// Where a layout record's positions are on the members: availability of a
// position in the member map, and the reading of one segment from a group
// of alternatives, with what did not read said in notes. The position and
// interleave rules themselves are the format's (format/).
#pragma once

#include "disk/Text.h"
#include "engine/Context.h"
#include "format/Interleave.h"
#include "format/Layout.h"
#include "format/Units.h"

#include <cstdint>
#include <string>

namespace corvane {

// The format's rules by their engine names.
using format::InMatrix;
using format::InterleaveChunks;
using format::PositionColumn;
using format::PositionSegment;
using format::SegmentOffset;
using JFileHandle::Hex;

// True when (row, column) stands in the missing-slot list (linear search).
bool IsSlotMissing(const EvaContext& ctx, unsigned row, unsigned column);

// The member at a slot, or nullptr (also for a slot outside the matrix).
MemberDisk* MemberAt(const EvaContext& ctx, unsigned row, unsigned column);

// A position is available when its slot is not missing and the member map
// holds a member there. Positions outside the matrix are never available.
bool IsAvailable(const EvaContext& ctx, const LayoutRecord& r, unsigned p);

// Reads one 2 MiB segment from positions first .. first + count - 1 into
// buffer (kSegmentSize bytes): the first position whose read delivers the
// whole segment, not all of it zero, wins. A failed or short read, or a
// segment of zeros only (noted), moves on to the next position. When no
// position reads whole, the copies that read in part are put together byte
// by byte (noted): that counts as a read when every byte reads in one of
// them. Returns false when no position could be read, and then the buffer
// is all zero. A position the member refuses raises code 11.
bool ReadFirstAlternative(EvaContext& ctx, const LayoutRecord& r, unsigned first, unsigned count, uint8_t* buffer);

// ReadFirstAlternative that says which position it read and which bytes
// matter. With acceptZeros a segment of zeros is taken like any other (and
// flagged): for a piece of a second index, which is legitimately empty when
// the index ends before it, the caller decides once it knows whether the
// piece's records are needed. When no copy reads whole, the merge counts as
// a read when no byte of `needed` (segment offsets) is missing; the caller
// checks any other byte it goes on to use against `missing`.
struct AlternativeRead {
    int position = -1;   // the position read, or the first copy a merge took; -1: none
    bool zeros = false;  // what it read holds only zeros (acceptZeros only)
    bool merged = false; // no copy read whole: put together from the copies that read in part
    // Segment offsets that read in no copy (zero in the buffer).
    JFileHandle::ExtentSet missing;
    // The copies that read in part or not at all, for messages: source,
    // offset and what did not read of each.
    std::string copies;
    explicit operator bool() const { return position >= 0; }
};
inline const JFileHandle::ExtentSet kWholeSegment{{0, kSegmentSize}};
// `what` names the segment in notes ("the header of LUN index record 3 of
// block 0"); empty: by its row and positions. Only the segment offsets of
// `span` are read from each copy (the bytes the caller can use): a copy is
// whole, of zeros only, or read in part as far as those bytes go, and the
// buffer holds nothing valid outside them.
AlternativeRead ReadAlternative(EvaContext& ctx, const LayoutRecord& r, unsigned first, unsigned count, uint8_t* buffer,
                                bool acceptZeros, const JFileHandle::ExtentSet& needed = kWholeSegment,
                                const std::string& what = {}, const JFileHandle::ExtentSet& span = kWholeSegment);
// The note that position p of r held only zeros and was passed over.
void NoteZeroCopy(EvaContext& ctx, const LayoutRecord& r, unsigned p);

// The ranges of a set that touch [offset, offset + length), whole: the
// unreadable run a needed byte lies in, for messages.
JFileHandle::ExtentSet Touching(const JFileHandle::ExtentSet& ranges, uint64_t offset, uint64_t length);

// The set grown to whole 512-byte sectors: what reads and imaging plans
// are made of.
JFileHandle::ExtentSet WholeSectors(const JFileHandle::ExtentSet& ranges);

// Byte ranges for messages, moved up by base: "0x5001000 (+4096), 0x5003000
// (+512)", at most four of them and how many more.
std::string DescribeRanges(const JFileHandle::ExtentSet& ranges, uint64_t base = 0);

} // namespace corvane
