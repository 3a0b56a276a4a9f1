#pragma once

#include "cli/Commands.h"
#include "engine/Report.h"
#include "jobs/Refusal.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace corvane::cli {

// Prints UTF-8 text in the locale's encoding and flushes it, so lines on
// stdout and stderr keep their order with the progress line.
void Out(FILE* f, const std::string& utf8);

// An object to print as JSON, with the keys every one starts with:
// "tool": "corvane-cli" and "version". Every key a command's object can
// have is always there; null stands for a value that does not apply or is
// not known (docs/json.md).
nlohmann::ordered_json JsonObject();

// A value for messages: "0x" and upper-case hex digits.
std::string Hex(uint64_t v);

// What SIGINT and SIGTERM set once InstallStopHandlers ran: long work
// checks it between stripes and stops there. The handlers stay installed,
// so a second signal while the work winds down changes nothing.
extern std::atomic<bool> g_stopRequested;
void InstallStopHandlers();
// How a stopped run ends: 128 + the signal, and the signal's name (SIGINT
// when none was seen: the work was cancelled another way).
struct Stopped {
    int status;
    std::string by;
};
Stopped StoppedBy();

using Refuser = std::function<int(int status, const std::string& why)>;

// Adds the sources to ctx, analyses them and prints the analysis's
// warnings; summary, when given, receives the analysis's summary. Returns 0,
// or the exit status: AddSources' as it is, and through refuse (which
// prints why) 64 for no sources or the failure's code (70 for one outside
// 1-17).
int AnalyzeSources(const Options& opts, EvaContext& ctx, const Refuser& refuse, AnalysisSummary* summary = nullptr);
// The second half of AnalyzeSources: the sources are in ctx already.
int AnalyzeAdded(EvaContext& ctx, const Refuser& refuse, AnalysisSummary* summary = nullptr);

// "GROUP:ID" with decimal 32-bit numbers.
bool ParseLun(const std::string& text, uint32_t& group, uint32_t& id);
// Why --lun text names no LUN of ctx: the LUNs it has.
std::string NoSuchLun(const EvaContext& ctx, const std::string& text);

// The exit status of a job's refusal: the error code of a failure, 1 for
// a target that must not be written, 66 for a map that is no mapfile, 64
// for the rest (requests that cannot be carried out).
int ExitStatus(const Refusal& r);
// The refusal as corvane-cli says it, with its own advice (--restart,
// --force); target is the --to as given.
std::string RefusalText(const Refusal& r, const std::string& target = std::string());

} // namespace corvane::cli
