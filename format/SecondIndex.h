// The second index of a LUN: its stripe records, assembled from four 2 MiB
// pieces by the interleave. The LUN header's map records locate the pieces;
// how depends on the type of the first map record.
#pragma once

#include "format/Layout.h"
#include "format/Units.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvane::format {

// At most 262144 stripe records: the whole 8 MiB of an assembled index.
inline constexpr size_t kMaxStripeRecords = kRunSize / kLayoutRecordSize;

// Where piece m of the index is read from: a group of alternatives of map
// record `record`.
struct PieceSource {
    size_t record = 0;
    AlternativeGroup group;
};

struct PieceSources {
    std::array<PieceSource, kInterleaveWidth> at{};
    unsigned count = 0; // pieces beyond it are not read and stay zero
};

// Type 8: every map record (at most two) gives two pieces, from positions
// 0-3 and 4-7. Type 16: the first map record alone gives all four, one per
// group of two. Any other type: no piece, no stripe records.
constexpr PieceSources PiecesOf(uint8_t firstMapType, size_t mapRecords)
{
    PieceSources out;
    if (firstMapType == kType8) {
        for (size_t r = 0; r < mapRecords && r < 2; ++r)
            for (const AlternativeGroup& g : kGroupsOfType8)
                out.at[out.count++] = {r, g};
    } else if (firstMapType == kType16 && mapRecords > 0) {
        for (const AlternativeGroup& g : kGroupsOfType16)
            out.at[out.count++] = {0, g};
    }
    return out;
}

} // namespace corvane::format
