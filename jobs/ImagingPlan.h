// An imaging plan as both front ends make it: which bytes of each source to
// image with GNU ddrescue, as one domain mapfile per source (its '+' blocks
// are the member bytes to image, in 512-byte sectors) and a plan.json, in a
// folder of the user's; and the ddrescue command for each source. Rounds of
// plan, ddrescue, plan converge on what the analysis needs (the analysis on
// partial images goes as far as it can and adds what it would read next),
// then on what the chosen LUNs need.
#pragma once

#include "disk/Extents.h"
#include "engine/Analysis.h"
#include "engine/Context.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

struct PlannedSource {
    std::string source;     // as given (narrow, the locale's encoding)
    std::string domainFile; // DIR/NAME.domain
    // What ddrescue reads and writes. With an imaging map the source is the
    // image being made and its map, and what it is imaged from is the input
    // the map's header records (empty when it records none); without one
    // the source is the disk itself, imaged to NAME.img.
    std::string input, image, map;
    JFileHandle::ExtentSet domain; // member byte ranges, whole sectors
    uint64_t toImage = 0;          // of them, not yet tried per the map (all without one)
    uint64_t size = 0;             // the member's, 0 when not known
    // "ddrescue -m DIR/NAME.domain INPUT IMAGE IMAGE.map" (kUnknownInput
    // for an input not known), every argument shell-quoted.
    std::string Command() const;
};

// Stands for the disk in a command whose input is not known yet.
inline constexpr const char* kUnknownInput = "DISK";

struct PlannedLun {
    std::string name;   // "GROUP:ID"
    bool known = false; // the analysis has the LUN's stripe records
    uint64_t bytes = 0; // its own domain
};

struct ImagingPlan {
    bool complete = false;            // the analysis on the given sources completed
    std::vector<std::string> waiting; // what it waits for when not
    std::vector<PlannedSource> sources;
    std::vector<PlannedLun> luns;
    uint64_t Bytes() const;
    uint64_t BytesToImage() const;
};

// The folder's file names for the sources: each source's file name, made
// unique with "-2", "-3"... where two are the same, then ".domain".
std::vector<std::string> DomainFileNames(const std::vector<SourceEntry>& sources);

// Why the plan must not be written to dir, before anything is read: not a
// writable folder, a name in it that is a source or a source's map, or
// domain files there of another plan (its plan.json names other sources,
// or there is none). Empty when it may.
std::string RefuseOutDir(const std::string& dir, const std::vector<SourceEntry>& sources);

// The plan from an analysis run with planImaging: the metadata domain of
// every source, and the domains of `luns` (each "GROUP:ID"; the LUNs of
// the list with allLuns).
ImagingPlan MakeImagingPlan(const EvaContext& ctx, const std::string& dir, const std::vector<std::string>& luns,
                            bool allLuns);

// The planning analysis of ctx's sources (added, with their maps,
// exclusions and read policy; not analysed yet) and the plan for dir.
struct PlanRun {
    AnalysisResult analysis;
    // The analysis failed on bytes that do not read (codes 6, 9, 14): a
    // later imaging pass (ddrescue's retries) may still read them, so the
    // plan stands and another round is asked for.
    bool failedOnUnreadable = false;
    ImagingPlan plan;
    // There is a plan to write: the analysis completed, waits for bytes not
    // imaged yet, or failed on bytes that do not read.
    bool Usable() const { return analysis.status != AnalysisResult::Status::Failed || failedOnUnreadable; }
    bool NeedsAnotherRound() const { return !plan.complete || failedOnUnreadable; }
};
PlanRun RunImagingPlan(EvaContext& ctx, const std::string& dir, const std::vector<std::string>& luns, bool allLuns);

// Writes DIR/NAME.domain for every source and DIR/plan.json (the text of
// PlanJsonText); false with error naming the file that failed.
bool WriteImagingPlan(const ImagingPlan& plan, const std::string& dir, const std::string& program,
                      const std::string& commandLine, int64_t startTime, std::string& error);

// plan.json: the tool and version, when and how it was made, whether the
// analysis completed and what it waits for, per source its domain file,
// the ddrescue command and the bytes, per LUN its bytes, and the totals.
std::string PlanJsonText(const ImagingPlan& plan, const std::string& program, const std::string& commandLine,
                         int64_t startTime);

} // namespace corvane
