// Lost LUNs: deleting a LUN clears its entry in the LUN index but leaves its
// header and its second index on the members until their segments are
// used again, and a cleared entry ends the index's run, hiding every LUN
// after it in the block. The scan examines every segment the live LUNs and
// the array's own tables do not use, reading 64 bytes of each (the map
// records a header keeps at 0x40), and the capacity only where they pass;
// a candidate becomes a LUN only when its second index begins with a stripe
// record on slots of the member map. Not examined: the first segments of
// every member (its label, the LUN index and the RAID information copies,
// up to the end of the second copy's largest run), and segments past 2 TiB,
// which no position can name. Nothing is written.
#pragma once

#include "engine/Context.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

// Header copies the scan keeps at most: it stops examining when it has
// this many (noise that passes the first checks, or a very large group),
// says so in a note, and goes on with what it has.
inline constexpr size_t kMaxLostCandidates = 4096;

// One copy of a lost LUN's header.
struct LostHeaderCopy {
    size_t member = 0;   // index into ctx.members
    uint64_t offset = 0; // of the segment on that member
    uint64_t capacitySectors = 0;
};

// How a lost LUN's stripes fare by the availability of their positions
// alone (before anything is read): every position there, one missing
// (rebuilt from parity), or two or more (lost). Reused stripes count as
// lost unless they are taken.
struct LostForecast {
    uint32_t complete = 0, rebuilt = 0, lost = 0;
    // Stripe positions (0-4) beyond the end of their member, on a slot the
    // group lacks a member for, or on no slot of the member map.
    uint64_t beyondEnd = 0, onMissingSlots = 0, onNoSlot = 0;
};

struct LostLunFacts {
    std::vector<LostHeaderCopy> headers; // in scan order: member, then segment
    // The stripe records as its second index holds them; the LunEntry's
    // are these with the reused ones moved off every slot (unless taken).
    std::vector<LayoutRecord> records;
    // Stripes with a segment that a live LUN or another lost LUN also uses
    // (a newer LUN took it after the deletion), in order.
    std::vector<uint32_t> reusedStripes;
    LostForecast forecast;
};

struct LostLunReport {
    size_t membersScanned = 0;
    uint64_t segmentsToExamine = 0;
    uint64_t segmentsExamined = 0;
    uint64_t bytesRead = 0;  // by the scan: small reads and second indexes
    uint64_t candidates = 0; // header copies that passed the first checks
    uint64_t liveCopies = 0; // of them, copies of live LUNs' headers
    uint64_t rejected = 0;   // groups of copies whose second index is no LUN's
    bool stoppedAtBound = false;
    bool stopped = false; // asked to stop
    double seconds = 0;
    std::vector<LostLunFacts> luns; // lost-N is luns[N - 1]
};

// Scans the members of the member map for lost LUNs after the LUN layout
// is built, with ctx.lostSearch; fills ctx.lostLuns and ctx.lostReport and
// adds notes. Unreadable bytes are no error: a segment that does not read
// is passed over, a second index that stops reading ends its run there.
void ScanLostLuns(EvaContext& ctx);

// "lost-N".
std::string LostName(uint32_t n);

} // namespace corvane
