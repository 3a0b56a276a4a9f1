#include "jobs/ExportIdentity.h"

#include "jobs/Luns.h"

#include <cinttypes>
#include <cstdio>
#include <sstream>

namespace corvane {

namespace {

constexpr const char* kIdentityPrefix = "corvane lun ";
constexpr const char* kTargetAt = " target dev ";

// Names the stripe records, so a map of another LUN that happens to share
// group, id and length (another disk group) is not taken for this one.
std::string LayoutDigest(const LunEntry& lun)
{
    uint64_t h = 14695981039346656037ull;
    for (const LayoutRecord& r : lun.stripeRecords)
        for (uint8_t b : r.raw) {
            h ^= b;
            h *= 1099511628211ull;
        }
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016" PRIx64, h);
    return buf;
}

// A lost LUN by its header's map records, which do not change when the
// scan numbers the lost LUNs otherwise.
std::string LostByMapRecords(const LunEntry& lun)
{
    static const char* digits = "0123456789abcdef";
    std::string hex = "lost map ";
    for (size_t i = 0; i < lun.mapRecords.size(); ++i) {
        if (i > 0)
            hex += ',';
        for (uint8_t b : lun.mapRecords[i].raw) {
            hex += digits[b >> 4];
            hex += digits[b & 0x0F];
        }
    }
    return hex;
}

bool StartsWith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

ExportIdentity ExportIdentity::Of(const LunEntry& lun, uint64_t offset)
{
    ExportIdentity id;
    id.group = lun.group;
    id.id = lun.id;
    if (lun.lost != 0)
        id.lost = LostByMapRecords(lun);
    id.name = LunName(lun);
    id.stripes = lun.stripeRecords.size();
    id.layout = LayoutDigest(lun);
    id.offset = offset;
    return id;
}

std::string ExportIdentity::Head() const
{
    return kIdentityPrefix + (lost.empty() ? std::to_string(group) + ":" + std::to_string(id) : lost) + " stripes " +
           std::to_string(stripes) + " layout " + layout + " offset " + std::to_string(offset);
}

std::vector<std::string> ExportIdentity::Notes() const
{
    std::vector<std::string> notes{Head() + kTargetAt + std::to_string(dev) + " ino " + std::to_string(ino) +
                                   " path " + path};
    for (const std::string& x : excluded)
        notes.push_back("corvane excluded " + x + " (treated as missing: rebuilt from parity)");
    return notes;
}

const std::string* FindIdentityNote(const std::vector<std::string>& notes)
{
    for (const std::string& n : notes)
        if (StartsWith(n, kIdentityPrefix))
            return &n;
    return nullptr;
}

// "HEAD target dev D ino I path P", HEAD ending in " offset O".
std::optional<NotedExport> ParseIdentityNote(const std::string& note)
{
    const size_t at = note.find(kTargetAt);
    const size_t offsetAt = note.rfind(" offset ", at);
    if (!StartsWith(note, kIdentityPrefix) || at == std::string::npos || offsetAt == std::string::npos)
        return std::nullopt;
    NotedExport t;
    t.head = note.substr(0, at);
    std::istringstream head(note.substr(offsetAt + 8, at - offsetAt - 8));
    std::istringstream in(note.substr(at + std::string(kTargetAt).size()));
    std::string ino, path;
    if (!(head >> t.offset) || !(in >> t.dev >> ino >> t.ino >> path) || ino != "ino" || path != "path")
        return std::nullopt;
    std::getline(in, t.path);
    if (!t.path.empty() && t.path[0] == ' ')
        t.path.erase(0, 1);
    return t;
}

const LunEntry* NotedLun(const EvaContext& ctx, const NotedExport& noted)
{
    for (const auto* list : {&ctx.lunList, &ctx.lostLuns})
        for (const auto& l : *list)
            if (ExportIdentity::Of(*l, noted.offset).Head() == noted.head)
                return l.get();
    return nullptr;
}

std::string HashNote(const std::string& algorithm, const std::string& digest, uint64_t bytes)
{
    return HashNotePrefix(algorithm) + digest + " of the LUN's " + std::to_string(bytes) + " bytes on the target";
}

std::string HashNotePrefix(const std::string& algorithm)
{
    return "corvane " + algorithm + " ";
}

} // namespace corvane
