// The case log: one JSON object per line and run, appended to a file the
// user keeps with the case, as forensic practice wants it: the tool and its
// version, the command, when the run began and ended (UTC), each source's
// identity (a drive's model, serial and WWN; a file's device, inode, size
// and modification time), what the analysis found and forecast, every
// unreadable range the run met, its result and exit status, and hashes.
#pragma once

#include "engine/Context.h"
#include "engine/Report.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

// "2026-12-13T08:28:59Z" for seconds since 1970.
std::string IsoTime(int64_t t);

// What a source is, for the log: kind "block" (with the drive's model,
// serial and WWN from sysfs, null where it tells none), "file" (device
// "MAJOR:MINOR", inode, modification time) or "missing"; its size.
nlohmann::ordered_json SourceIdentityJson(const std::string& path, uint64_t size = 0);

// The analysis as analyze --json tells it, without what the LUNs hold:
// luns (with their forecast, null for a LUN without stripe records known),
// members, memberMap, excluded, missingSlots, notes, warnings.
nlohmann::ordered_json AnalysisJson(const AnalysisSummary& summary, const EvaContext* forecastFrom);

// Why the log must not be written at path: a source or a source's mapfile,
// or something other than a regular file. Empty when it may.
std::string RefuseLogPath(const std::string& path, const std::vector<SourceEntry>& sources);

class CaseLog {
public:
    // The run begins now.
    CaseLog(std::string program, std::string commandLine);

    // The sources of ctx with their identities, and what reading them met
    // (their read tallies) so far; taken again later adds the ranges met
    // since.
    void TakeSources(const EvaContext& ctx);
    // The analysis of ctx (also one that failed or waits: what it found).
    void TakeAnalysis(const EvaContext& ctx);
    // The command's own result (what its --json says), and hashes by
    // algorithm.
    nlohmann::ordered_json result;
    nlohmann::ordered_json hashes = nlohmann::ordered_json::object();

    // The line as it is appended (the run ends now).
    std::string Line(int status) const;
    // Appends Line(status) to path (created when missing); false with error.
    bool Append(const std::string& path, int status, std::string& error) const;

private:
    std::string m_program;
    std::string m_command;
    int64_t m_started = 0;
    nlohmann::ordered_json m_sources = nlohmann::ordered_json::array();
    // Per source (path as given): every unreadable range met so far.
    std::vector<std::pair<std::string, JFileHandle::ExtentSet>> m_unreadable;
    nlohmann::ordered_json m_analysis;
};

} // namespace corvane
