// What an analysis and an export of the generated group must find: the
// member map discovery resolves from the tables as written, and the bytes a
// correct export yields for each LUN given the members' faults. The model
// keeps its own reading of the interleave, so the generator checks the
// engine's rather than sharing it.
#pragma once

#include "format/Units.h"
#include "tools/sample/Common.h"
#include "tools/sample/Encode.h"

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace corvane::sample {

// Where the generator put a stripe: the five positions and the member
// (index into the plan's members) each was written to.
struct StripePlace {
    std::array<Pos, format::kStripePositions> pos;
    std::array<int, format::kStripePositions> member;
};

// A metadata copy as written: where, and on which member.
struct CopyPlace {
    Pos pos;
    int member = -1;
};

// A LUN as the generator laid it out.
struct LunPlacement {
    uint32_t group = 0;
    uint32_t id = 0;
    uint64_t capacity = 0; // sectors
    uint64_t sizeGiB = 0;
    DiskRecord indexRecord{};
    std::vector<StripePlace> stripes;
    std::set<uint32_t> staleStripes; // stripes with stale bytes in a segment
    // Header copies written with the header (not left zero or unreadable).
    std::vector<CopyPlace> headerCopies;
    // Stripes a later LUN was written over: an export takes them as lost.
    std::set<uint32_t> overwritten;
};

// The member images as finished.
struct Written {
    std::vector<std::string> paths;
    std::vector<uint64_t> sizes;
    // Per member: its own faults plus those placed on it through the LUNs.
    std::vector<ExtentSet> unreadable;
    std::vector<ExtentSet> holes; // with the bytes a partial image lacks
    int holder = -1;              // member with the tables and the index
};

// Member (index into the plan's members) the analysis finds at each slot,
// -1 for none, as discovery resolves the tables the generator wrote.
using MemberMap = std::array<std::array<int, format::kColumns>, format::kRows>;
MemberMap ModelMemberMap(const GroupPlan& group, const Written& written);

// Bytes [offset, offset + len) of a LUN's data.
using LunBytesFn = std::function<void(uint64_t offset, uint8_t* out, size_t len)>;

// The expected LUN list entry of a LUN on `row`: its intact data's hash
// and what a correct export yields (read, rebuilt from parity, or zero).
LunOut ExpectedLun(const Written& written, const MemberMap& map, const LunPlacement& lun, uint8_t row,
                   const LunBytesFn& bytes);

// Whether bytes [offset, offset + length) of member read as written.
bool ReadsWhole(const Written& written, int member, uint64_t offset, uint64_t length);

// manifest.json.
std::string ManifestJson(uint64_t seed, const Manifest& m);

} // namespace corvane::sample
