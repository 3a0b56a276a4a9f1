// The export as corvane-cli takes it, for the header of every map an
// export writes: pasted into a shell it makes the same export again, and
// with --resume continues it. Both front ends record it through this one
// builder.
#pragma once

#include "engine/Context.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

// An argument as a shell reads it back unchanged: plain words as they are,
// anything else in single quotes, and one with a control character (a
// newline) as $'...' so it stays on one line.
std::string ShellQuote(const std::string& arg);

// The sources of ctx as corvane-cli takes them, for any command that reads
// them: the paths in order, and the options that go with them
// (--source-map IMAGE=MAP, --exclude SOURCE as opened, --retries N when not
// the default, --take-reused when asked), one argument each, unquoted.
struct SourceArguments {
    std::vector<std::string> sources;
    std::vector<std::string> options;
};
SourceArguments SourceArgumentsOf(const EvaContext& ctx);

// What makes the export's output, beside the sources (which the context
// holds, with their imaging maps, exclusions and retries).
struct ExportCommand {
    const LunEntry* lun = nullptr;
    std::string target;
    uint64_t startOffset = 0; // bytes; written in 512-byte sectors
    std::string map;
    bool retryBad = false;
    bool verify = false;
    bool sparse = false;
    std::string hash;
};

// "corvane-cli export SOURCE... [--source-map IMAGE=MAP]... [--exclude
// SOURCE]... [--retries N] --lun G:I --to TARGET [--offset-sectors N] --map
// MAP [...]", every argument shell-quoted. A restart is not recorded: the
// line run again must continue what the map describes, not rewrite it.
std::string ExportCommandLine(const EvaContext& ctx, const ExportCommand& command);

// "corvane-cli domains SOURCE... [--source-map IMAGE=MAP]... [--exclude
// SOURCE]... [--retries N] --out DIR [--lun G:I]...", shell-quoted: the
// imaging plan the window makes, as the command line makes it.
std::string DomainsCommandLine(const EvaContext& ctx, const std::string& dir, const std::vector<std::string>& luns);

} // namespace corvane
