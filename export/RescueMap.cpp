/*
 * Keeps a map of LUN bytes [0, size) as ordered spans, each tagged with one status character, in
 * the manner of a ddrescue mapfile. A new map is one '?' span. Mark overwrites a range with one
 * status, and Splice swaps a range for given spans. Both rebuild the span list and merge
 * neighbours that touch and share a status. Render and Parse turn the map into mapfile text and
 * back through JFileHandle. Note lines that start with "corvane " survive the round trip, and
 * EscapeNoteText/UnescapeNoteText keep each note on one line.
 */
#include "export/RescueMap.h"
#include "disk/Error.h"

#include "disk/Mapfile.h"
#include "disk/SafeFile.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

namespace corvane {

RescueMap::RescueMap(uint64_t size) : m_size(size)
{
    // A zero-size map has no spans, so Mark and Total see nothing.
    if (size > 0)
        m_spans.push_back({0, size, '?'});
}

void RescueMap::Mark(uint64_t pos, uint64_t size, char status)
{
    if (pos >= m_size || size == 0)
        return;
    // Comparing against m_size - pos clamps the end to the map without pos + size overflowing.
    const uint64_t end = size > m_size - pos ? m_size : pos + size;
    std::vector<MapSpan> out;
    out.reserve(m_spans.size() + 2);
    auto add = [&out](uint64_t p, uint64_t s, char st) {
        if (s == 0)
            return;
        // Joining a touching span of the same status keeps the list minimal: with {0,100,'?'},
        // Mark(10,20,'+') gives {0,10,'?'}, {10,20,'+'}, {30,70,'?'}.
        if (!out.empty() && out.back().status == st && out.back().pos + out.back().size == p)
            out.back().size += s;
        else
            out.push_back({p, s, st});
    };
    bool placed = false;
    for (const MapSpan& sp : m_spans) {
        const uint64_t spEnd = sp.pos + sp.size;
        if (spEnd <= pos || sp.pos >= end) {
            // A span wholly after the range: the marked range goes in front of it, once.
            if (!placed && sp.pos >= end) {
                add(pos, end - pos, status);
                placed = true;
            }
            add(sp.pos, sp.size, sp.status);
            continue;
        }
        // The parts of an overlapped span before pos and after end keep their old status.
        if (sp.pos < pos)
            add(sp.pos, pos - sp.pos, sp.status);
        if (!placed) {
            add(pos, end - pos, status);
            placed = true;
        }
        if (spEnd > end)
            add(end, spEnd - end, sp.status);
    }
    // No span started at or after end, so the range goes last.
    if (!placed)
        add(pos, end - pos, status);
    m_spans = std::move(out);
}

void RescueMap::Splice(uint64_t from, uint64_t to, const std::vector<MapSpan>& spans)
{
    // Only the range clamped to the map is replaced; an empty range changes nothing.
    to = std::min(to, m_size);
    if (from >= to)
        return;
    std::vector<MapSpan> out;
    out.reserve(m_spans.size() + spans.size() + 2);
    auto add = [&out](uint64_t p, uint64_t s, char st) {
        if (s == 0)
            return;
        if (!out.empty() && out.back().status == st && out.back().pos + out.back().size == p)
            out.back().size += s;
        else
            out.push_back({p, s, st});
    };
    // Three passes: the old spans cut off at from, then the given spans as they come, then the old
    // spans cut to start at to.
    for (const MapSpan& sp : m_spans)
        if (sp.pos < from)
            add(sp.pos, std::min(sp.pos + sp.size, from) - sp.pos, sp.status);
    for (const MapSpan& sp : spans)
        add(sp.pos, sp.size, sp.status);
    for (const MapSpan& sp : m_spans) {
        const uint64_t end = sp.pos + sp.size;
        if (end > to) {
            const uint64_t at = std::max(sp.pos, to);
            add(at, end - at, sp.status);
        }
    }
    m_spans = std::move(out);
}

uint64_t RescueMap::Total(char status) const
{
    uint64_t n = 0;
    for (const MapSpan& sp : m_spans)
        if (sp.status == status)
            n += sp.size;
    return n;
}

// Both '+' and '-' count as done here; the first span of any other status gives its start, and a
// fully done map gives m_size.
uint64_t RescueMap::FirstNotDone() const
{
    for (const MapSpan& sp : m_spans)
        if (sp.status != '+' && sp.status != '-')
            return sp.pos;
    return m_size;
}

std::string RescueMap::Render(const std::string& commandLine, const std::string& program, int64_t startTime) const
{
    const uint64_t next = FirstNotDone();
    const bool finished = next == m_size;
    JFileHandle::Mapfile file;
    // A startTime of 0 stamps the header with the current time.
    file.comments = JFileHandle::MapfileHeader(program, commandLine, startTime != 0 ? startTime : std::time(nullptr));
    file.comments.insert(file.comments.end(), notes.begin(), notes.end());
    if (finished)
        file.comments.push_back("Finished");
    // A finished map records position 0 with '+'; otherwise the first span not done, with '?'.
    file.currentPos = finished ? 0 : next;
    file.currentStatus = finished ? '+' : '?';
    for (const MapSpan& sp : m_spans)
        file.blocks.push_back({sp.pos, sp.size, sp.status});
    return JFileHandle::RenderMapfile(file);
}

bool RescueMap::Parse(const std::string& text, RescueMap& out, std::string& error)
{
    JFileHandle::Mapfile file;
    if (!JFileHandle::ParseMapfile(text, file, error))
        return false;
    RescueMap map;
    for (const std::string& c : file.comments)
        // Our own notes ("# corvane ..."); every other comment is ddrescue's or the user's.
        if (c.compare(0, 8, "corvane ") == 0)
            map.notes.push_back(c);
    // Consecutive blocks of the same status are merged, so a parsed map is as compact as one Mark
    // builds.
    for (const JFileHandle::MapfileBlock& b : file.blocks) {
        if (!map.m_spans.empty() && map.m_spans.back().status == b.status)
            map.m_spans.back().size += b.size;
        else
            map.m_spans.push_back({b.pos, b.size, b.status});
    }
    // The size comes from the blocks' domain, not from the map the result replaces.
    map.m_size = file.Domain();
    out = std::move(map);
    return true;
}

bool LoadFile(const std::string& path, std::string& text, std::string& error)
{
    return JFileHandle::ReadRegularFile(path, text, error);
}

std::string EscapeNoteText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (u < 0x20 || u == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else
            out += c;
    }
    return out;
}

std::string UnescapeNoteText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the end is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char e = text[++i];
        if (e == 'n')
            out += '\n';
        else if (e == 'r')
            out += '\r';
        else if (e == 't')
            out += '\t';
        else if (e == 'x' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += e;
    }
    return out;
}

} // namespace corvane
