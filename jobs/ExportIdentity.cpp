/*
 * Writes, and reads back, the notes a rescue map carries to tie it to one export.
 * ExportIdentity::Of names a LUN by group and id (or its map records when lost), its stripe count,
 * a digest of its stripe records and its offset. Notes adds the target's device, inode and escaped
 * path, its storage and its exclusions. On resume, FindIdentityNote and ParseIdentityNote recover
 * the note, and NotedLun finds the LUN whose recomputed Head equals it. The sample functions
 * choose up to four target blocks, checksum them with FNV-1a, and store and parse them as a note.
 */
#include "jobs/ExportIdentity.h"

#include "jobs/Luns.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <sstream>

namespace corvane {

namespace {

constexpr const char* kIdentityPrefix = "corvane lun ";
constexpr const char* kTargetAt = " target dev ";
constexpr const char* kStorage = "corvane target is ";
constexpr const char* kExcluded = "corvane excluded ";
constexpr const char* kExcludedWhy = " (treated as missing: rebuilt from parity)";
constexpr const char* kSamples = "corvane samples";

// Names the stripe records, so a map of another LUN that happens to share
// group, id and length (another disk group) is not taken for this one.
std::string LayoutDigest(const LunEntry& lun)
{
    // 64-bit FNV-1a over every stripe record's raw bytes in order, so any changed byte or record
    // order changes the digest.
    uint64_t h = 14695981039346656037ull;
    for (const LayoutRecord& r : lun.stripeRecords)
        for (uint8_t b : r.raw) {
            h ^= b;
            h *= 1099511628211ull;
        }
    char buf[24];
    // Always 16 lowercase hex digits, zero-padded.
    std::snprintf(buf, sizeof buf, "%016" PRIx64, h);
    return buf;
}

// A lost LUN by its header's map records, which do not change when the
// scan numbers the lost LUNs otherwise.
std::string LostByMapRecords(const LunEntry& lun)
{
    // Each map record byte becomes two lowercase hex digits, with records separated by commas,
    // e.g. bytes 0x0A 0xFF give "0aff".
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
    // When s is shorter than prefix, compare sees the shorter substring as unequal, so this
    // returns false.
    return s.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

ExportIdentity ExportIdentity::Of(const LunEntry& lun, uint64_t offset)
{
    ExportIdentity id;
    id.group = lun.group;
    id.id = lun.id;
    // Only a LUN with a nonzero lost number gets the map-record name; Head then uses it instead of
    // group:id.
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
    // The identity note always comes first, with dev and ino in decimal.
    std::vector<std::string> notes{Head() + kTargetAt + std::to_string(dev) + " ino " + std::to_string(ino) +
                                   " epath " + EscapeNoteText(path)};
    if (!storage.empty())
        notes.push_back(kStorage + EscapeNoteText(storage));
    for (const std::string& x : excluded)
        notes.push_back(kExcluded + EscapeNoteText(x) + kExcludedWhy);
    return notes;
}

const std::string* FindIdentityNote(const std::vector<std::string>& notes)
{
    for (const std::string& n : notes)
        if (StartsWith(n, kIdentityPrefix))
            return &n;
    return nullptr;
}

std::vector<std::string> NotedExclusions(const std::vector<std::string>& notes)
{
    const std::string why = kExcludedWhy;
    std::vector<std::string> out;
    // A note counts only with both the prefix and the exact suffix. The size check keeps the two
    // from overlapping, so the middle length cannot underflow. The middle is returned as written,
    // not unescaped.
    for (const std::string& n : notes)
        if (StartsWith(n, kExcluded) && n.size() >= std::string(kExcluded).size() + why.size() &&
            n.compare(n.size() - why.size(), why.size(), why) == 0)
            out.push_back(
                n.substr(std::string(kExcluded).size(), n.size() - why.size() - std::string(kExcluded).size()));
    return out;
}

std::string NotedStorage(const std::vector<std::string>& notes)
{
    for (const std::string& n : notes)
        if (StartsWith(n, kStorage))
            return UnescapeNoteText(n.substr(std::string(kStorage).size()));
    return {};
}

uint64_t SampleSum(const unsigned char* block, size_t size)
{
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < size; ++i) {
        h ^= block[i];
        h *= 1099511628211ull;
    }
    return h;
}

std::string SamplesNote(const std::vector<TargetSample>& samples)
{
    std::string note = kSamples;
    char item[48];
    for (const TargetSample& s : samples) {
        // Each sample is appended as " AT:SUM", AT in decimal and SUM as 16 hex digits.
        std::snprintf(item, sizeof item, " %" PRIu64 ":%016" PRIx64, s.at, s.sum);
        note += item;
    }
    return note;
}

std::vector<TargetSample> NotedSamples(const std::vector<std::string>& notes)
{
    std::vector<TargetSample> out;
    for (const std::string& n : notes) {
        // The trailing space is required, so a note with no samples yields none. Items that do not
        // parse as two numbers are skipped.
        if (!StartsWith(n, std::string(kSamples) + " "))
            continue;
        std::istringstream in(n.substr(std::string(kSamples).size()));
        std::string item;
        while (in >> item) {
            TargetSample s;
            if (std::sscanf(item.c_str(), "%" SCNu64 ":%" SCNx64, &s.at, &s.sum) == 2)
                out.push_back(s);
        }
    }
    return out;
}

std::vector<uint64_t> SamplePlaces(const RescueMap& map, uint64_t end)
{
    std::vector<uint64_t> places;
    // Sums the '+' bytes below end, clipping a span that crosses end.
    uint64_t rescued = 0;
    for (const MapSpan& sp : map.Spans())
        if (sp.status == '+' && sp.pos < end)
            rescued += std::min(sp.pos + sp.size, end) - sp.pos;
    // Less than one 4096-byte block rescued: no samples.
    if (rescued < kSampleBytes)
        return places;
    // The k-th of four places is the byte 1/8, 3/8, 5/8, 7/8 into the '+'
    // bytes, moved back to a block that ends inside its span.
    for (uint64_t k = 0; k < 4; ++k) {
        // For example, with 8 MiB rescued, skip is 1, 3, 5 and 7 MiB into the '+' bytes. The loop
        // subtracts whole span lengths until it reaches the span that holds the skip.
        uint64_t skip = rescued * (2 * k + 1) / 8;
        for (const MapSpan& sp : map.Spans()) {
            if (sp.status != '+' || sp.pos >= end)
                continue;
            const uint64_t len = std::min(sp.pos + sp.size, end) - sp.pos;
            if (skip >= len) {
                skip -= len;
                continue;
            }
            // A span shorter than one block gives no place for this k, so fewer than four places
            // can result.
            if (len >= kSampleBytes) {
                // The position is rounded down to a 4096 multiple from the span's start and capped
                // at len - 4096, so the block ends inside the span. For example, span length 10000
                // with skip 9000 gives min(9000, 5904) = 5904, rounded to 4096.
                const uint64_t at = sp.pos + std::min(skip, len - kSampleBytes) / kSampleBytes * kSampleBytes;
                // Only a repeat of the previous place is dropped.
                if (places.empty() || places.back() != at)
                    places.push_back(at);
            }
            break;
        }
    }
    return places;
}

// "HEAD target dev D ino I path P" (P as written; earlier versions) or
// "... epath P" (P escaped), HEAD ending in " offset O".
std::optional<NotedExport> ParseIdentityNote(const std::string& note)
{
    const size_t at = note.find(kTargetAt);
    // The last " offset " before the target marker is taken, so the offset is the one ending the
    // head; the 8 skipped below is that marker's length.
    const size_t offsetAt = note.rfind(" offset ", at);
    if (!StartsWith(note, kIdentityPrefix) || at == std::string::npos || offsetAt == std::string::npos)
        return std::nullopt;
    NotedExport t;
    t.head = note.substr(0, at);
    std::istringstream head(note.substr(offsetAt + 8, at - offsetAt - 8));
    std::istringstream in(note.substr(at + std::string(kTargetAt).size()));
    std::string ino, path;
    // Requires the device number, the literal "ino", the inode number and the keyword path or
    // epath, in that order.
    if (!(head >> t.offset) || !(in >> t.dev >> ino >> t.ino >> path) || ino != "ino" ||
        (path != "path" && path != "epath"))
        return std::nullopt;
    // The rest of the line is the path, so spaces inside it survive; only one leading separator
    // space is dropped. Only epath is unescaped.
    std::getline(in, t.path);
    if (!t.path.empty() && t.path[0] == ' ')
        t.path.erase(0, 1);
    if (path == "epath")
        t.path = UnescapeNoteText(t.path);
    return t;
}

const LunEntry* NotedLun(const EvaContext& ctx, const NotedExport& noted)
{
    // Index LUNs are searched before lost ones, and the first LUN whose Head matches is returned;
    // every candidate's layout digest is recomputed.
    for (const auto* list : {&ctx.lunList, &ctx.lostLuns})
        for (const auto& l : *list)
            if (ExportIdentity::Of(*l, noted.offset).Head() == noted.head)
                return l.get();
    return nullptr;
}

std::string HashNote(const std::string& algorithm, const std::string& digest, uint64_t bytes)
{
    // Begins with HashNotePrefix, so a search by that prefix finds every hash note of the
    // algorithm.
    return HashNotePrefix(algorithm) + digest + " of the LUN's " + std::to_string(bytes) + " bytes on the target";
}

std::string HashNotePrefix(const std::string& algorithm)
{
    return "corvane " + algorithm + " ";
}

} // namespace corvane
