// The array's on-disk structures as bytes, written through the format's
// own rules (format/): labels, RAID information copies, layout records,
// LUN headers, second-index pieces and the segments of a stripe.
#pragma once

#include "format/Identification.h"
#include "format/Layout.h"
#include "format/Units.h"
#include "tools/sample/Common.h"

#include <array>
#include <cstdint>
#include <vector>

namespace corvane::sample {

// A position of a layout record: a column of its row and a segment.
struct Pos {
    uint8_t column = 0;
    uint32_t segment = 0;
};

using DiskRecord = std::array<uint8_t, format::kLayoutRecordSize>;

DiskRecord MakeRecord(uint8_t type, uint8_t row, const std::array<Pos, format::kRecordPositions>& pos);

// Several 2 MiB buffers side by side.
struct Segments {
    std::vector<uint8_t> bytes;
    explicit Segments(size_t count) : bytes(count * format::kSegmentSize) {}
    uint8_t* at(size_t i) { return bytes.data() + i * format::kSegmentSize; }
};

// The first kilobyte of member `index`: something in the uninterpreted
// bytes, as a real label has, the tag when tagged, and the disk id.
std::array<uint8_t, format::kIdentSize> MemberLabel(size_t index, bool tagged, uint8_t diskId);

// The first MiB of another system's disk: noise from the seed, with the
// disk id planted and never the member tag.
std::vector<uint8_t> ForeignStart(uint64_t seed, size_t index, uint8_t diskId);

// Both copies of the RAID information table of the group: one record per
// row, an entry per member of the row; the plan's holes stay empty in the
// primary copy, its empty slots in both.
struct RaidCopies {
    std::vector<uint8_t> primary;
    std::vector<uint8_t> second;
};
RaidCopies RaidTables(const GroupPlan& group);

// A LUN header with a capacity and, when given, its map records.
std::vector<uint8_t> LunHeader(uint64_t capacitySectors, const DiskRecord* first = nullptr,
                               const DiskRecord* second = nullptr);

// The four pieces of a second index whose run of stripe records is
// `records` (zeros after them end the run).
void SecondIndexPieces(const std::vector<DiskRecord>& records, Segments& pieces);

// A stripe's five segments from its 8 MiB of LUN data: the data positions
// as the interleave lays them, then their parity.
void StripeSegments(const uint8_t* data, Segments& seg);

} // namespace corvane::sample
