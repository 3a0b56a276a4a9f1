// What an analysis found, as plain values for the front ends: the members
// and how they were taken, the member map, the missing slots, the LUN list
// with the coverage of each LUN, and the notes. Built from the context after
// an analysis (also a failed one: it shows what was gathered so far).
#pragma once

#include "engine/Context.h"
#include "engine/LostLuns.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

struct MemberSummary {
    std::string source; // the path, UTF-8
    uint8_t diskId = 0;
    bool tagged = false;              // carries the member tag
    bool identified = false;          // its first kilobyte was read in full
    bool replacedByDuplicate = false; // another source with the same disk id holds its slots
    size_t slots = 0;                 // cells of the member map it holds
    bool excluded = false;            // left out on request (--exclude): its cells count as missing
};

// A filled cell of the member map.
struct MapCell {
    uint8_t row = 0;
    uint8_t column = 0;
    size_t member = 0; // index into AnalysisSummary::members
    uint8_t diskId = 0;
};

struct LunSummary {
    std::string name; // a lost LUN's "lost-N"; empty for a LUN of the index
    uint32_t group = 0;
    uint32_t id = 0;
    uint64_t sizeGiB = 0;
    uint64_t capacitySectors = 0;
    size_t stripes = 0;
    uint64_t coveredBytes = 0;  // stripes x 8 MiB
    uint64_t declaredBytes = 0; // capacity x 512
    bool shortCoverage = false; // the stripes cover less than the capacity
    size_t reusedStripes = 0;   // a lost LUN's stripes a newer LUN took
    bool reusedTaken = false;   // ... exported as they read now (--take-reused)
};

// A lost LUN: where its header copies lie and what the scan checked.
struct LostLunSummary {
    LunSummary lun;
    std::vector<std::pair<std::string, uint64_t>> headers; // source (UTF-8), segment offset
    std::vector<uint32_t> reusedStripes;
    LostForecast forecast;
};

struct AnalysisSummary {
    std::vector<MemberSummary> members; // in source order
    std::vector<MapCell> memberMap;     // row by row, column by column
    std::vector<MapCell> excluded;      // cells emptied on request, with the member they held
    std::vector<SlotKey> missingSlots;  // in the order found
    // Per missing slot: the disk id its RAID information entry names (no
    // source carries it), or -1 for an entry empty in both copies.
    std::vector<int> missingDiskIds;
    std::vector<LunSummary> luns; // in LUN list order
    // With the scan for lost LUNs (scanned): lost-1 first, and the scan's
    // figures (its luns left empty).
    bool scanned = false;
    std::vector<LostLunSummary> lostLuns;
    LostLunReport lostScan;
    std::vector<std::string> notes;      // UTF-8 lines
    std::vector<SourceWarning> warnings; // what every front end shows unasked
};

AnalysisSummary Summarize(const EvaContext& ctx);

// What reading one source met since its account was last reset: bytes
// read, bytes that did not read and where (member offsets, merged), reads
// made again after a failure.
struct SourceAccount {
    std::string source; // as given
    JFileHandle::ReadCounts counts;
};
// Every opened source, in source order.
std::vector<SourceAccount> AccountSources(const EvaContext& ctx);
// Starts the sources' accounts afresh (an export or a check begins).
void ResetSourceAccounts(const EvaContext& ctx);

// The LUN list's size column: "<GiB>G".
std::string SizeText(uint64_t sizeGiB);

// One LUN as a line of the command line's list, without a newline:
// group, id and size, tab-separated (a lost LUN: its name, an empty id),
// then sizeColumn when given (the CLI's size in bytes or for people); a LUN
// whose stripes cover less than its capacity gets a field "short coverage:
// <covered> of <declared> bytes", a lost LUN with reused stripes one that
// says how many.
std::string LunLine(const LunSummary& lun, const std::string& sizeColumn = {});

} // namespace corvane
