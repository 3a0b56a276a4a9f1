/*
 * Renders a FilesReport in two ways. FilesText writes a heading per partition, one tab-separated
 * line per damaged file and then per structure, and a totals line. FilesJson builds the same data
 * as a nlohmann JSON tree. The helpers turn an object's per-kind byte counts into a kind label or
 * count fields. Names from the volume are escaped in the text and have invalid UTF-8 replaced in
 * the JSON.
 */
#include "files/Report.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace corvane {

namespace {

// Fixes the order in which kinds are joined, so a mixed label always reads lost, not-copied,
// inconsistent in that sequence.
constexpr DamageKind kKinds[] = {DamageKind::Lost, DamageKind::NotCopied, DamageKind::Inconsistent};

// Names are whatever bytes the volume holds: a control character must not
// break the one-line-per-file promise.
std::string Printable(const std::string& s)
{
    // Bytes below 0x20 and DEL become \xNN escapes, so a tab becomes \x09; bytes 0x80 and above
    // pass through unchanged.
    std::string out;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", u);
            out += b;
        } else {
            out += c;
        }
    }
    return out;
}

std::string Kind(const DamagedObject& o)
{
    static const char* const kShort[] = {"lost", "not-copied", "inconsistent"};
    std::string s;
    for (DamageKind k : kKinds)
        if (o.bytes[k]) {
            if (!s.empty())
                s += '+';
            // kShort is indexed by each kind's numeric value.
            s += kShort[static_cast<size_t>(k)];
        }
    // An object with no damaged bytes of any kind is listed only because its record is hit, hence
    // the label record.
    return s.empty() ? "record" : s;
}

std::string Line(const DamagedObject& o)
{
    // The byte column is the sum over all kinds.
    std::string s = "  " + Kind(o) + "\t" + std::to_string(o.bytes.Total()) + "\t" + Printable(o.path);
    if (!o.detail.empty())
        s += " (" + o.detail + ")";
    if (o.recordDamaged)
        s += " [record damaged]";
    if (o.deleted)
        s += " [deleted]";
    return s + "\n";
}

std::string Bytes(const DamageBytes& b)
{
    return std::to_string(b[DamageKind::Lost]) + " lost, " + std::to_string(b[DamageKind::NotCopied]) +
           " not copied, " + std::to_string(b[DamageKind::Inconsistent]) + " inconsistent";
}

nlohmann::json Counts(const DamageBytes& b)
{
    return {{"lost", b[DamageKind::Lost]},
            {"notCopied", b[DamageKind::NotCopied]},
            {"inconsistent", b[DamageKind::Inconsistent]}};
}

nlohmann::json Object(const DamagedObject& o)
{
    nlohmann::json j = {{"path", o.path},
                        {"inode", o.inode},
                        {"size", o.size},
                        {"bytesLost", o.bytes[DamageKind::Lost]},
                        {"bytesNotCopied", o.bytes[DamageKind::NotCopied]},
                        {"bytesInconsistent", o.bytes[DamageKind::Inconsistent]},
                        {"firstDamaged", nullptr},
                        {"recordDamaged", o.recordDamaged},
                        {"deleted", o.deleted}};
    // firstDamaged stays null (kNoOffset) when only the object's block maps or other streams are
    // hit.
    if (o.firstDamaged != kNoOffset)
        j["firstDamaged"] = o.firstDamaged;
    if (!o.detail.empty())
        j["detail"] = o.detail;
    return j;
}

} // namespace

std::string FilesText(const FilesReport& report)
{
    std::string s;
    for (const std::string& n : report.notes)
        s += "note: " + n + "\n";
    for (const PartitionDamage& p : report.partitions) {
        s += "partition at " + std::to_string(p.start) + " (" + std::to_string(p.length) + " bytes), " + p.type + ", " +
             (p.fileSystem.empty() ? "no file system" : p.fileSystem) + "\n";
        if (!p.reason.empty())
            s += "  note: " + Printable(p.reason) + "\n";
        for (const DamagedObject& o : p.files)
            s += Line(o);
        if (!p.metadata.empty())
            s += "  structures:\n";
        for (const DamagedObject& o : p.metadata)
            s += Line(o);
        // The in-files figure sums files only; the damaged bytes of structures are left out of it.
        DamageBytes inFiles;
        for (const DamagedObject& o : p.files)
            inFiles += o.bytes;
        s += "  total: " + std::to_string(p.files.size()) + " files damaged; damaged " + Bytes(p.damaged) +
             "; in files " + std::to_string(inFiles.Total()) + ", slack " + std::to_string(p.slack.Total()) +
             ", unallocated " + std::to_string(p.unallocated.Total()) + "\n";
    }
    for (const std::string& e : report.readErrors)
        s += "read error: " + Printable(e) + "\n";
    if (report.stopped)
        s += "stopped before the walk was complete\n";
    return s;
}

std::string FilesJson(const FilesReport& report)
{
    nlohmann::json parts = nlohmann::json::array();
    for (const PartitionDamage& p : report.partitions) {
        // Takes a reference to the object just appended and fills it in place.
        nlohmann::json& j = parts.emplace_back(nlohmann::json::object());
        j["start"] = p.start;
        j["length"] = p.length;
        j["type"] = p.type;
        j["fileSystem"] = p.fileSystem;
        j["reason"] = p.reason;
        j["objects"] = p.objects;
        j["damaged"] = Counts(p.damaged);
        j["files"] = nlohmann::json::array();
        for (const DamagedObject& o : p.files)
            j["files"].push_back(Object(o));
        j["metadata"] = nlohmann::json::array();
        for (const DamagedObject& o : p.metadata)
            j["metadata"].push_back(Object(o));
        j["slack"] = Counts(p.slack);
        // Unallocated bytes are given as a single total, unlike damaged and slack, which are split
        // by kind.
        j["unallocatedBytes"] = p.unallocated.Total();
    }
    nlohmann::json j = nlohmann::json::object();
    j["size"] = report.size;
    j["table"] = report.table;
    j["damaged"] = Counts(report.damaged);
    j["damagedFiles"] = report.DamagedFiles();
    j["partitions"] = std::move(parts);
    j["notes"] = report.notes;
    j["readErrors"] = report.readErrors;
    j["stopped"] = report.stopped;
    // Names are the volume's bytes: invalid UTF-8 becomes U+FFFD, not an exception.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

} // namespace corvane
