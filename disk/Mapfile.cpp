/*
 * Reads, checks and writes ddrescue mapfiles as a Mapfile: '#' lines are kept as comments,
 * followed by one status line and then block lines. LoadMapfile reads the whole file, and
 * ParseMapfile checks it line by line and fills the result only when every line passes. NotRescued
 * and NotTried turn the blocks into extent sets, and RenderMapfile writes a Mapfile back as text.
 * MapfileHeader builds a "Command line:" comment and RecordedInput reads one back.
 */
#include "disk/Mapfile.h"
#include "disk/Error.h"

#include "disk/Text.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace JFileHandle {

namespace {

bool ParseNumber(const std::string& s, uint64_t& out)
{
    // strtoull would accept a sign and negate the value, so "-1" is refused here rather than
    // becoming UINT64_MAX.
    if (s.empty() || s[0] == '-' || s[0] == '+')
        return false;
    errno = 0;
    char* end = nullptr;
    // Base 0: "0x1000" is 4096, "010" is octal 8. An out-of-range value sets ERANGE and fails.
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    // The whole field: a NUL inside it must not end the number early.
    if (errno != 0 || end != s.c_str() + s.size())
        return false;
    out = v;
    return true;
}

bool BlockStatus(char c)
{
    // The statuses a block line may carry; the status line also accepts 'F' and 'G', which are
    // never valid on a block.
    return c == '?' || c == '*' || c == '/' || c == '-' || c == '+';
}

bool CurrentStatus(char c)
{
    return BlockStatus(c) || c == 'F' || c == 'G';
}

} // namespace

ExtentSet Mapfile::NotRescued() const
{
    ExtentSet out;
    for (const MapfileBlock& b : blocks)
        if (b.status != '+')
            out.Add(b.pos, b.size);
    return out;
}

ExtentSet Mapfile::NotTried() const
{
    ExtentSet out;
    for (const MapfileBlock& b : blocks)
        if (b.status == '?')
            out.Add(b.pos, b.size);
    return out;
}

namespace {

// A line's first four whitespace-separated fields (the fourth must be
// empty).
struct Fields {
    std::string a, b, c, extra;
};

// "pos status [pass]".
bool ParseStatusLine(const Fields& f, Mapfile& map)
{
    uint64_t pos = 0, pass = 1;
    // The pass is optional and defaults to 1. If given, it must be 1 to 0xFFFF, so the cast to
    // unsigned keeps it whole; any fourth field fails the line.
    if (!ParseNumber(f.a, pos) || f.b.size() != 1 || !CurrentStatus(f.b[0]) || !f.extra.empty() ||
        (!f.c.empty() && (!ParseNumber(f.c, pass) || pass == 0 || pass > 0xFFFF)))
        return false;
    map.currentPos = pos;
    map.currentStatus = f.b[0];
    map.currentPass = static_cast<unsigned>(pass);
    return true;
}

// "pos size status", starting where the blocks so far end. Returns what is
// wrong with the line, nullptr when it is a block.
const char* ParseBlockLine(const Fields& f, Mapfile& map)
{
    uint64_t pos = 0, size = 0;
    if (!ParseNumber(f.a, pos) || !ParseNumber(f.b, size) || f.c.size() != 1 || !BlockStatus(f.c[0]) ||
        !f.extra.empty())
        return "expected \"pos size status\"";
    // Each block must begin at map.Domain() as computed over the blocks pushed so far, so a gap or
    // overlap is an error.
    if (pos != map.Domain())
        return "block does not start where the previous one ended";
    // A zero size, or one whose end would pass UINT64_MAX, is rejected, so pos + size always fits.
    if (size == 0 || size > UINT64_MAX - pos)
        return "bad block size";
    map.blocks.push_back({pos, size, f.c[0]});
    return nullptr;
}

} // namespace

bool ParseMapfile(const std::string& text, Mapfile& out, std::string& error)
{
    // Parsed into a local so that out is left untouched when any line fails.
    Mapfile map;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    bool statusLine = false;
    auto fail = [&](const std::string& what) {
        error = "line " + std::to_string(number) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos)
            continue;
        if (line[first] == '#') {
            // Strips the '#' and at most one space after it, so a line rendered with the "# "
            // prefix reads back unchanged.
            const size_t from = first + 1 < line.size() && line[first + 1] == ' ' ? first + 2 : first + 1;
            map.comments.push_back(line.substr(from));
            continue;
        }
        Fields f;
        // Only four tokens are read, and missing ones stay empty; a line with too many fails
        // because a token lands in extra.
        std::istringstream(line) >> f.a >> f.b >> f.c >> f.extra;
        if (!statusLine) {
            if (!ParseStatusLine(f, map))
                return fail("not a mapfile status line (\"current_pos current_status [current_pass]\")");
            statusLine = true;
        } else if (const char* wrong = ParseBlockLine(f, map)) {
            return fail(wrong);
        }
    }
    if (!statusLine) {
        ++number;
        return fail("no mapfile status line");
    }
    out = std::move(map);
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& text, std::string& error)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot read " + path + ": " + corvane::ErrnoText(errno);
        return false;
    }
    text.clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    const bool bad = std::ferror(f) != 0;
    // errno is saved before fclose can change it.
    const int err = errno;
    std::fclose(f);
    if (bad) {
        error = "cannot read " + path + ": " + corvane::ErrnoText(err);
        return false;
    }
    return true;
}

bool LoadMapfile(const std::string& path, Mapfile& out, std::string& error)
{
    std::string text;
    if (!ReadWholeFile(path, text, error))
        return false;
    if (!ParseMapfile(text, out, error)) {
        error = path + " " + error;
        return false;
    }
    return true;
}

} // namespace JFileHandle

namespace JFileHandle {

std::string RenderMapfile(const Mapfile& map)
{
    std::string out;
    for (const std::string& c : map.comments)
        out += "# " + c + "\n";
    char line[128];
    out += "# current_pos  current_status  current_pass\n";
    // Hex in upper case, at least eight digits: position 4096 is written 0x00001000.
    std::snprintf(line, sizeof line, "0x%08" PRIX64 "     %c               %u\n", map.currentPos, map.currentStatus,
                  map.currentPass);
    out += line;
    out += "#      pos        size  status\n";
    for (const MapfileBlock& b : map.blocks) {
        std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", b.pos, b.size, b.status);
        out += line;
    }
    return out;
}

namespace {

std::string LocalTime(int64_t t)
{
    return TimeText(t, "%Y-%m-%d %H:%M:%S", false);
}

} // namespace

std::vector<std::string> MapfileHeader(const std::string& createdBy, const std::string& commandLine, int64_t startTime)
{
    return {"Mapfile. Created by " + createdBy, "Command line: " + commandLine, "Start time:   " + LocalTime(startTime),
            "Current time: " + LocalTime(std::time(nullptr))};
}

std::string RecordedInput(const Mapfile& map)
{
    static const std::string kTag = "Command line: ";
    for (const std::string& c : map.comments) {
        // Only the first "Command line: " comment is examined; the loop returns from inside with
        // whatever it yields.
        if (c.compare(0, kTag.size(), kTag) != 0)
            continue;
        // ddrescue writes its arguments as given, blank-separated; its last
        // words are INFILE OUTFILE and (when given) MAPFILE.
        std::istringstream words(c.substr(kTag.size()));
        std::vector<std::string> w;
        for (std::string one; words >> one;)
            w.push_back(one);
        if (w.size() < 4 || w[0].find("ddrescue") == std::string::npos)
            return {};
        std::vector<std::string> positional;
        for (size_t i = 1; i < w.size(); ++i)
            if (w[i][0] != '-')
                positional.push_back(w[i]);
        // The third positional word from the end is INFILE: "ddrescue -n in.img out.img out.map"
        // gives in.img. With fewer than three positional words, the result is empty.
        return positional.size() >= 3 ? positional[positional.size() - 3] : std::string();
    }
    return {};
}

} // namespace JFileHandle
