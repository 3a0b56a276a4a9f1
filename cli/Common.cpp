#include "cli/Common.h"

#include "disk/Text.h"
#include "engine/Analysis.h"
#include "engine/Errors.h"
#include "engine/Report.h"
#include "jobs/Luns.h"
#include "version/Version.h"

#include <cinttypes>
#include <csignal>

namespace corvane::cli {

std::atomic<bool> g_stopRequested{false};

namespace {

std::atomic<int> g_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// The first signal wins: its number makes the exit status.
extern "C" void OnStopSignal(int sig)
{
    int none = 0;
    g_signal.compare_exchange_strong(none, sig);
    g_stopRequested.store(true);
}

} // namespace

void Out(FILE* f, const std::string& utf8)
{
    const std::string s = JFileHandle::Utf8ToNarrow(utf8);
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

nlohmann::ordered_json JsonObject()
{
    return {{"tool", "corvane-cli"}, {"version", Version()}};
}

std::string Hex(uint64_t v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%" PRIX64, v);
    return buf;
}

void InstallStopHandlers()
{
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

Stopped StoppedBy()
{
    const int sig = g_signal.load();
    return {128 + (sig != 0 ? sig : SIGINT), sig == SIGTERM ? "SIGTERM" : "SIGINT"};
}

int AnalyzeSources(const Options& opts, EvaContext& ctx, const Refuser& refuse, AnalysisSummary* summary)
{
    if (const int status = AddSources(opts, ctx))
        return status;
    return AnalyzeAdded(ctx, refuse, summary);
}

int AnalyzeAdded(EvaContext& ctx, const Refuser& refuse, AnalysisSummary* summary)
{
    const AnalysisResult a = RunAnalysis(ctx);
    if (a.status == AnalysisResult::Status::NoSources)
        return refuse(64, a.text);
    AnalysisSummary s = Summarize(ctx);
    PrintWarnings(s.warnings);
    if (summary)
        *summary = std::move(s);
    if (!a.ok())
        return refuse(a.code >= 1 && a.code <= 17 ? a.code : 70,
                      a.text + (a.reason.empty() ? "" : " (" + a.reason + ")"));
    return 0;
}

bool ParseLun(const std::string& text, uint32_t& group, uint32_t& id)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    auto number = [](const std::string& s, uint32_t& out) {
        if (s.find_first_not_of("0123456789") != std::string::npos || s.size() > 10)
            return false;
        const unsigned long long v = std::stoull(s);
        if (v > UINT32_MAX)
            return false;
        out = static_cast<uint32_t>(v);
        return true;
    };
    return number(text.substr(0, colon), group) && number(text.substr(colon + 1), id);
}

std::string NoSuchLun(const EvaContext& ctx, const std::string& text)
{
    return (text.empty() ? std::string("no LUN in this disk group") : "no LUN " + text + " in this disk group") +
           "; it holds:" + LunNames(ctx);
}

int ExitStatus(const Refusal& r)
{
    switch (r.kind) {
    case RefusalKind::None:
        return 0;
    case RefusalKind::Failed:
        return r.code;
    case RefusalKind::NotAMapfile:
        return 66;
    case RefusalKind::TargetIsEvidence:
    case RefusalKind::TargetReadOnly:
    case RefusalKind::TargetNotWritable:
    case RefusalKind::TargetTooSmall:
        return kOpenDeviceFailed;
    default:
        return 64;
    }
}

std::string RefusalText(const Refusal& r, const std::string& target)
{
    const std::string again = "; give --restart to start over and rewrite it";
    const std::string shown = target == "-" ? "standard output" : target;
    switch (r.kind) {
    case RefusalKind::Failed:
        return MessageText(std::to_string(r.code).c_str()) + (r.reason.empty() ? "" : " (" + r.reason + ")");
    case RefusalKind::TargetIsDevice:
        return "refusing " + shown + ": " + r.reason + "; give --force to write it";
    case RefusalKind::TargetIsEvidence:
    case RefusalKind::TargetReadOnly:
    case RefusalKind::TargetNotWritable:
    case RefusalKind::TargetTooSmall:
        return std::string(CodeText(kOpenDeviceFailed)) + " (refusing " + shown + ": " + r.reason + ")";
    case RefusalKind::StreamCannotContinue:
        return r.reason + again + ", or name another map";
    default:
        return r.reason + (StartingOverHelps(r.kind) ? again : "");
    }
}

} // namespace corvane::cli
