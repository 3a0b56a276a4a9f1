#include "jobs/CommandLine.h"

#include "engine/Exclude.h"
#include "jobs/Luns.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

namespace corvane {

std::string ShellQuote(const std::string& arg)
{
    const bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_@%+=:,./-", c);
    });
    if (plain)
        return arg;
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

std::string ExportCommandLine(const EvaContext& ctx, const ExportCommand& c)
{
    std::ostringstream line;
    line << "corvane-cli export";
    for (const SourceEntry& source : ctx.sources)
        line << ' ' << ShellQuote(source.path);
    for (const SourceEntry& source : ctx.sources)
        if (!source.mapfile.empty())
            line << " --source-map " << ShellQuote(source.path + "=" + source.mapfile);
    // As opened, once each: what the export really left out.
    for (const std::string& x : ExcludedSources(ctx))
        line << " --exclude " << ShellQuote(x);
    if (ctx.readPolicy.retries != JFileHandle::ReadPolicy{}.retries)
        line << " --retries " << ctx.readPolicy.retries;
    if (c.lun)
        line << " --lun " << LunName(*c.lun);
    line << " --to " << ShellQuote(c.target);
    if (c.startOffset != 0)
        line << " --offset-sectors " << c.startOffset / 512;
    line << " --map " << ShellQuote(c.map);
    line << (c.retryBad ? " --retry-bad" : "") << (c.verify ? " --verify" : "") << (c.sparse ? " --sparse" : "");
    if (!c.hash.empty())
        line << " --hash " << c.hash;
    return line.str();
}

} // namespace corvane
