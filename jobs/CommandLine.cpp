/*
 * Turns an EvaContext's sources, with an export or domains request, into a corvane-cli command
 * line that a shell reads back unchanged. SourceArgumentsOf lists the source paths and their
 * options unquoted. CommandWithSources prefixes the command name and quotes each argument with
 * ShellQuote. ExportCommandLine and DomainsCommandLine then append their own options.
 */
#include "jobs/CommandLine.h"

#include <cstdio>

#include "engine/Exclude.h"
#include "jobs/Luns.h"
#include "jobs/ReadSettings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace corvane {

std::string ShellQuote(const std::string& arg)
{
    // Plain means non-empty and made only of letters, digits and the listed punctuation; an empty
    // argument therefore comes out as ''.
    const bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_@%+=:,./-", c);
    });
    if (plain)
        return arg;
    // A newline or another control character: $'...' (bash, zsh, ksh), so
    // the line stays one line and reads back byte for byte.
    if (std::any_of(arg.begin(), arg.end(), [](char c) { return std::iscntrl(static_cast<unsigned char>(c)); })) {
        // Inside $'...' backslash and single quote are escaped, newline and tab use \n and \t, and
        // other control characters become three-digit octal, e.g. byte 1 gives \001.
        std::string out = "$'";
        for (char c : arg) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '\\' || c == '\'')
                out += std::string("\\") + c;
            else if (c == '\n')
                out += "\\n";
            else if (c == '\t')
                out += "\\t";
            else if (std::iscntrl(u)) {
                char oct[8];
                std::snprintf(oct, sizeof oct, "\\%03o", u);
                out += oct;
            } else
                out += c;
        }
        return out + "'";
    }
    // In single quotes each ' becomes '\'' (close, escaped quote, reopen), e.g. it's gives
    // 'it'\''s'.
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

SourceArguments SourceArgumentsOf(const EvaContext& ctx)
{
    SourceArguments args;
    for (const SourceEntry& source : ctx.sources)
        args.sources.push_back(source.path);
    for (const SourceEntry& source : ctx.sources)
        if (!source.mapfile.empty())
            args.options.insert(args.options.end(), {"--source-map", source.path + "=" + source.mapfile});
    // As opened, once each: what the analysis really left out.
    for (const std::string& x : ExcludedSources(ctx))
        args.options.insert(args.options.end(), {"--exclude", x});
    const ReadSettings read = ReadSettingsOf(ctx);
    // Written only when it differs from a default-constructed ReadSettings.
    if (read.retries != ReadSettings{}.retries)
        args.options.insert(args.options.end(), {"--retries", std::to_string(read.retries)});
    // Only a positive timeout is written. %g drops trailing zeros, e.g. 30.0 gives "30" and 2.5
    // gives "2.5".
    if (read.timeoutSeconds > 0) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", read.timeoutSeconds);
        args.options.insert(args.options.end(), {"--read-timeout", seconds});
    }
    // What a lost LUN holds depends on it (--lun lost-N asks for the scan).
    if (ctx.lostSearch.takeReused)
        args.options.push_back("--take-reused");
    return args;
}

namespace {

// "corvane-cli COMMAND" and ctx's sources with their options, quoted.
std::string CommandWithSources(const EvaContext& ctx, const char* command)
{
    std::ostringstream line;
    line << "corvane-cli " << command;
    const SourceArguments args = SourceArgumentsOf(ctx);
    for (const std::string& a : args.sources)
        line << ' ' << ShellQuote(a);
    for (const std::string& a : args.options)
        line << ' ' << ShellQuote(a);
    return line.str();
}

} // namespace

std::string DomainsCommandLine(const EvaContext& ctx, const std::string& dir, const std::vector<std::string>& luns)
{
    std::string line = CommandWithSources(ctx, "domains") + " --out " + ShellQuote(dir);
    for (const std::string& l : luns)
        line += " --lun " + l;
    return line;
}

std::string ExportCommandLine(const EvaContext& ctx, const ExportCommand& c)
{
    std::ostringstream line;
    line << CommandWithSources(ctx, "export");
    if (c.lun)
        line << " --lun " << LunName(*c.lun);
    line << " --to " << ShellQuote(c.target);
    // Only a nonzero offset is written, as bytes divided by 512, e.g. 1048576 bytes gives
    // --offset-sectors 2048.
    if (c.startOffset != 0)
        line << " --offset-sectors " << c.startOffset / 512;
    line << " --map " << ShellQuote(c.map);
    // Each flag is emitted only when set, in this fixed order.
    line << (c.retryBad ? " --retry-bad" : "") << (c.verify ? " --verify" : "") << (c.sparse ? " --sparse" : "");
    if (!c.hash.empty())
        line << " --hash " << c.hash;
    return line.str();
}

} // namespace corvane
