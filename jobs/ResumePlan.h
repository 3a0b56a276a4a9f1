// Where an export starts, decided from the map it keeps and the target as
// it is now, before anything is opened for writing. Pure: the caller reads
// the map and looks at the target; the plan says what to do with them.
#pragma once

#include "export/RescueMap.h"
#include "jobs/ExportIdentity.h"
#include "jobs/Refusal.h"
#include "jobs/TargetCheck.h"
#include "disk/SafeFile.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// [first, end) stripe numbers.
struct StripeRun {
    uint32_t first = 0;
    uint32_t end = 0;
    friend bool operator==(const StripeRun&, const StripeRun&) = default;
};

// A file at the map's path, as read.
struct MapOnDisk {
    bool exists = false;
    std::string text;
    std::string error;                     // it exists but could not be read
    std::optional<JFileHandle::FileId> id; // the file read
};

struct ResumeInput {
    std::string mapPath; // empty: the export keeps no map
    MapOnDisk map;
    // This export: the LUN, and the excluded sources as opened (the
    // target's fields are not compared here).
    ExportIdentity identity;
    uint32_t stripes = 0; // stripe records of the LUN
    uint64_t domain = 0;  // the LUN's declared bytes, or the covered ones when more
    std::string target;   // as named, for messages
    TargetFacts facts;    // the target now
    bool stream = false;  // the target is written once, in order
    bool restart = false;
    bool retryBad = false;
    bool resume = false; // asked to continue: a missing map is worth a note
    // Whether two source names are one source (default: the same text).
    std::function<bool(const std::string&, const std::string&)> sameSource;
    // The SampleSum of the 4 KiB at LUN byte `at` on the target as it is
    // now; nothing when it cannot be read. Unset: samples are not checked.
    std::function<std::optional<uint64_t>(uint64_t at)> readSample;
};

struct ResumePlan {
    Refusal refusal;
    // What the export starts from: the map continued, or a new one ('?'
    // over the stripes, '-' over what no stripe record covers).
    RescueMap map;
    uint32_t firstStripe = 0;
    std::vector<StripeRun> retry; // --retry-bad: stripes with '-' bytes before firstStripe
    uint32_t retriedStripes = 0;
    std::vector<std::string> notes; // for people: where it continues and why
};

ResumePlan PlanResume(const ResumeInput& in);

// The file at path as the plan takes it (nothing there: not exists).
MapOnDisk ReadMapFile(const std::string& path);
// A mapfile read and parsed; false with error (naming the line) when it
// cannot be read or is not one.
bool ReadRescueMap(const std::string& path, RescueMap& map, std::string& error);

} // namespace corvane
