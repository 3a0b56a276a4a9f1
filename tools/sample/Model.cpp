#include "tools/sample/Model.h"

#include "format/Identification.h"
#include "format/RaidInfo.h"
#include "tools/sample/Image.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <unistd.h>

namespace corvane::sample {

using format::kRunSize;
using format::kSegmentSize;

namespace {

// The model's own reading of the interleave: chunk c of a stripe's 8 MiB is
// chunk c / 4 of data position c % 4.
constexpr uint64_t kChunk = 0x20000;
constexpr size_t kDataPositions = 4;

// The stripe's data from its data segments.
void Assemble(Segments& seg, uint8_t* run)
{
    for (uint64_t c = 0; c < kRunSize / kChunk; ++c)
        std::memcpy(run + c * kChunk, seg.at(c % kDataPositions) + (c / kDataPositions) * kChunk, kChunk);
}

// Where [from, to) of data position `position` lands in the stripe's LUN
// data at base (chunk by chunk), added to out.
void AddLunRanges(ExtentSet& out, uint64_t base, size_t position, uint64_t from, uint64_t to)
{
    while (from < to) {
        const uint64_t chunk = from / kChunk;
        const uint64_t end = std::min(to, (chunk + 1) * kChunk);
        out.Add(base + (kDataPositions * chunk + position) * kChunk + from % kChunk, end - from);
        from = end;
    }
}

class Sha256 {
public:
    Sha256() : m_ctx(EVP_MD_CTX_new())
    {
        if (!m_ctx || EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) != 1)
            Fail("SHA-256 is not available");
    }
    ~Sha256() { EVP_MD_CTX_free(m_ctx); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(const uint8_t* data, size_t len)
    {
        if (EVP_DigestUpdate(m_ctx, data, len) != 1)
            Fail("SHA-256 update failed");
    }
    std::string Hex()
    {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(m_ctx, md, &n) != 1)
            Fail("SHA-256 final failed");
        static const char* digits = "0123456789abcdef";
        std::string s;
        for (unsigned i = 0; i < n; ++i) {
            s += digits[md[i] >> 4];
            s += digits[md[i] & 0x0F];
        }
        return s;
    }

private:
    EVP_MD_CTX* m_ctx;
};

// Member images reopened read-only, on demand, to read back what a
// damaged stripe's segments hold.
class ImageReader {
public:
    explicit ImageReader(const std::vector<std::string>& paths) : m_paths(paths) {}
    ~ImageReader()
    {
        for (const auto& [member, fd] : m_fds)
            ::close(fd);
    }
    ImageReader(const ImageReader&) = delete;
    ImageReader& operator=(const ImageReader&) = delete;

    int Fd(int member)
    {
        if (const auto it = m_fds.find(member); it != m_fds.end())
            return it->second;
        const std::string& path = m_paths[static_cast<size_t>(member)];
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            Fail("cannot reopen " + path + ": " + ErrnoText());
        m_fds[member] = fd;
        return fd;
    }

private:
    const std::vector<std::string>& m_paths;
    std::map<int, int> m_fds;
};

// Bytes of the segment at member offset segmentOffset that do not read
// from member (-1: none), relative to the segment.
ExtentSet UnreadableInSegment(const Written& w, int member, uint64_t segmentOffset)
{
    ExtentSet bad;
    if (member < 0) {
        bad.Add(0, kSegmentSize);
        return bad;
    }
    const size_t m = static_cast<size_t>(member);
    const uint64_t size = w.sizes[m];
    if (size < segmentOffset + kSegmentSize) {
        const uint64_t readable = size > segmentOffset ? size - segmentOffset : 0;
        bad.Add(readable, kSegmentSize - readable);
    }
    bad.Add(w.unreadable[m].Relative(segmentOffset, kSegmentSize));
    bad.Add(w.holes[m].Relative(segmentOffset, kSegmentSize));
    return bad;
}

} // namespace

bool ReadsWhole(const Written& w, int member, uint64_t offset, uint64_t length)
{
    if (member < 0)
        return false;
    const size_t m = static_cast<size_t>(member);
    return offset + length <= w.sizes[m] && !w.unreadable[m].Intersects(offset, length) &&
           !w.holes[m].Intersects(offset, length);
}

namespace {

// A stripe as the export finds it: per position, the member the map
// resolves to, the segment's offset and what of it does not read.
struct StripeRead {
    std::array<int, format::kStripePositions> member{};
    std::array<uint64_t, format::kStripePositions> at{};
    std::array<ExtentSet, format::kStripePositions> bad;
};

StripeRead Resolve(const Written& w, const MemberMap& map, const StripePlace& place, uint8_t row)
{
    StripeRead s;
    for (size_t p = 0; p < format::kStripePositions; ++p) {
        s.member[p] = map[row][place.pos[p].column];
        s.at[p] = format::SegmentOffset(place.pos[p].segment);
        s.bad[p] = UnreadableInSegment(w, s.member[p], s.at[p]);
    }
    return s;
}

// The readable bytes of each segment, from the member the map resolves
// to; the rest is zero until rebuilt.
void Load(const Written& w, ImageReader& images, const StripeRead& s, Segments& seg)
{
    for (size_t p = 0; p < format::kStripePositions; ++p) {
        uint8_t* buf = seg.at(p);
        std::memset(buf, 0, kSegmentSize);
        if (s.bad[p].Covers(0, kSegmentSize))
            continue;
        const size_t m = static_cast<size_t>(s.member[p]);
        const size_t len = static_cast<size_t>(std::min<uint64_t>(kSegmentSize, w.sizes[m] - s.at[p]));
        if (!ReadExact(images.Fd(s.member[p]), s.at[p], buf, len))
            Fail("cannot read back " + w.paths[m] + " at " + std::to_string(s.at[p]));
        for (const auto& e : s.bad[p])
            std::memset(buf + e.offset, 0, static_cast<size_t>(e.length));
    }
}

struct Damage {
    uint64_t rebuilt = 0;
    uint64_t lost = 0;
};

// Offset by offset inside the segments, in the stretches between the
// edges of the unreadable ranges: a data byte unreadable in its segment
// alone is rebuilt from the other four, one unreadable in two or more is
// lost (zero, its LUN range added to zero).
Damage Rebuild(const StripeRead& s, Segments& seg, uint64_t base, ExtentSet& zero)
{
    std::vector<uint64_t> edges{0, kSegmentSize};
    for (const auto& b : s.bad)
        for (const auto& e : b) {
            edges.push_back(e.offset);
            edges.push_back(e.End());
        }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    Damage d;
    for (size_t i = 0; i + 1 < edges.size(); ++i) {
        const uint64_t from = edges[i], len = edges[i + 1] - from;
        std::vector<size_t> down;
        for (size_t p = 0; p < format::kStripePositions; ++p)
            if (s.bad[p].Intersects(from, len))
                down.push_back(p);
        if (down.size() == 1 && down[0] < kDataPositions) {
            uint8_t* q = seg.at(down[0]) + from;
            for (size_t p = 0; p < format::kStripePositions; ++p)
                if (p != down[0])
                    XorInto(q, seg.at(p) + from, static_cast<size_t>(len));
            d.rebuilt += len;
        } else if (down.size() >= 2) {
            for (size_t p : down)
                if (p < kDataPositions) {
                    AddLunRanges(zero, base, p, from, from + len);
                    d.lost += len;
                }
        }
    }
    return d;
}

// Whether discovery reads member i's first kilobyte in full.
bool Identified(const GroupPlan& group, const Written& w, size_t i)
{
    return group.members[i].present && w.sizes[i] >= format::kIdentSize &&
           !w.unreadable[i].Intersects(0, format::kIdentSize) && !w.holes[i].Intersects(0, format::kIdentSize);
}

// diskById as discovery fills it: the last source with an id wins, but an
// untagged one never displaces a tagged member; id 255 has no cell. A
// blank source reads as untagged with disk id 0, a foreign one as untagged
// with its id.
std::array<int, 256> ByDiskId(const GroupPlan& group, const Written& w)
{
    auto tagged = [&](size_t i) { return group.members[i].content == Content::Member && group.members[i].tagged; };
    auto idOf = [&](size_t i) { return group.members[i].content == Content::Blank ? 0 : group.members[i].diskId; };
    std::array<int, 256> byId;
    byId.fill(-1);
    for (size_t i = 0; i < group.members.size(); ++i) {
        if (!Identified(group, w, i) || idOf(i) >= format::kDiskIds)
            continue;
        int& cell = byId[idOf(i)];
        if (cell < 0 || tagged(i) || !tagged(static_cast<size_t>(cell)))
            cell = static_cast<int>(i);
    }
    return byId;
}

// The disk ids row `rowNo` names as discovery takes them (-1: none): the
// primary copy's entries, its holes filled from the second copy among the
// slots both copies have.
std::array<int, format::kRaidEntries> RowIds(const GroupPlan& group, unsigned rowNo)
{
    const auto& row = group.rows[rowNo - 1];
    std::array<int, format::kRaidEntries> prim, back;
    prim.fill(-1);
    back.fill(-1);
    for (size_t c = 0; c < row.size(); ++c) {
        if (row[c] < 0 || InList(group.emptySlots, rowNo, static_cast<unsigned>(c)))
            continue;
        const int id = group.members[static_cast<size_t>(row[c])].diskId;
        back[c] = id;
        if (!InList(group.primaryHoles, rowNo, static_cast<unsigned>(c)))
            prim[c] = id;
    }
    auto slots = [](const std::array<int, format::kRaidEntries>& e) {
        return format::SlotCount([&](unsigned i) { return e[i] < 0; });
    };
    if (group.writeBackupCopy)
        for (unsigned c = 0; c < std::min(slots(prim), slots(back)); ++c)
            if (prim[c] < 0)
                prim[c] = back[c];
    return prim;
}

} // namespace

MemberMap ModelMemberMap(const GroupPlan& group, const Written& w)
{
    MemberMap map;
    for (auto& row : map)
        row.fill(-1);
    // The holder must be a source and its first kilobyte readable, or there
    // is no map at all.
    if (w.holder < 0 || !Identified(group, w, static_cast<size_t>(w.holder)))
        return map;
    const std::array<int, 256> byId = ByDiskId(group, w);
    for (unsigned rowNo = 1; rowNo <= group.rows.size(); ++rowNo) {
        const std::array<int, format::kRaidEntries> ids = RowIds(group, rowNo);
        for (unsigned c = 0; c < static_cast<unsigned>(format::kColumns); ++c)
            if (ids[c] >= 0 && ids[c] < format::kDiskIds)
                map[rowNo][c] = byId[static_cast<size_t>(ids[c])];
    }
    return map;
}

// What the plan says of the LUN, before its bytes are followed.
static LunOut LunFacts(const LunPlacement& lun)
{
    LunOut out;
    out.group = lun.group;
    out.id = lun.id;
    out.sizeGiB = lun.sizeGiB;
    out.capacitySectors = lun.capacity;
    out.stripes = static_cast<uint32_t>(lun.stripes.size());
    out.bytes = static_cast<uint64_t>(out.stripes) * kRunSize;
    return out;
}

LunOut ExpectedLun(const Written& w, const MemberMap& map, const LunPlacement& lun, uint8_t row,
                   const LunBytesFn& bytes)
{
    LunOut out = LunFacts(lun);
    Sha256 intact, exported;
    std::vector<uint8_t> run(kRunSize);
    Segments seg(format::kStripePositions);
    ImageReader images(w.paths);
    ExtentSet zero; // LUN bytes lost
    for (uint32_t k = 0; k < out.stripes; ++k) {
        const uint64_t base = static_cast<uint64_t>(k) * kRunSize;
        bytes(base, run.data(), run.size());
        intact.Update(run.data(), run.size());
        if (lun.overwritten.count(k)) {
            // Another LUN's data now: lost, all of it.
            std::fill(run.begin(), run.end(), uint8_t{0});
            exported.Update(run.data(), run.size());
            zero.Add(base, kRunSize);
            out.lostBytes += kRunSize;
            ++out.damagedStripes;
            continue;
        }
        const StripePlace& place = lun.stripes[k];
        const StripeRead s = Resolve(w, map, place, row);
        bool dataIntact = !lun.staleStripes.count(k);
        for (size_t p = 0; p < kDataPositions; ++p)
            dataIntact = dataIntact && s.bad[p].Empty() && s.member[p] == place.member[p];
        // The usual stripe: its data reads whole from where it was written.
        if (!dataIntact) {
            Load(w, images, s, seg);
            const Damage d = Rebuild(s, seg, base, zero);
            out.rebuiltBytes += d.rebuilt;
            out.lostBytes += d.lost;
            out.damagedStripes += d.lost > 0 ? 1 : 0;
            out.rebuiltStripes += d.lost == 0 && d.rebuilt > 0 ? 1 : 0;
            Assemble(seg, run.data());
        }
        exported.Update(run.data(), run.size());
    }
    for (const auto& e : zero)
        out.zeroRanges.emplace_back(e.offset, e.length);
    out.inconsistentStripes.assign(lun.staleStripes.begin(), lun.staleStripes.end());
    out.sha256 = intact.Hex();
    out.exportSha256 = exported.Hex();
    return out;
}

namespace {

// A LUN of the expected list, its fields in the manifest's order.
nlohmann::ordered_json LunJson(const LunOut& l)
{
    nlohmann::ordered_json zero = nlohmann::ordered_json::array();
    for (const auto& [offset, length] : l.zeroRanges)
        zero.push_back({offset, length});
    return {{"group", l.group},
            {"id", l.id},
            {"sizeGiB", l.sizeGiB},
            {"capacitySectors", l.capacitySectors},
            {"stripes", l.stripes},
            {"bytes", l.bytes},
            {"sha256", l.sha256},
            {"exportSha256", l.exportSha256},
            {"zeroRanges", zero},
            {"lostBytes", l.lostBytes},
            {"rebuiltBytes", l.rebuiltBytes},
            {"rebuiltStripes", l.rebuiltStripes},
            {"damagedStripes", l.damagedStripes},
            {"inconsistentStripes", l.inconsistentStripes}};
}

} // namespace

std::string ManifestJson(uint64_t seed, const Manifest& m)
{
    nlohmann::ordered_json j;
    j["seed"] = seed;
    j["members"] = nlohmann::ordered_json::array();
    auto ranges = [](const ExtentSet& set) {
        nlohmann::ordered_json a = nlohmann::ordered_json::array();
        for (const auto& e : set)
            a.push_back({e.offset, e.length});
        return a;
    };
    auto pathOrNull = [](const std::string& path) {
        return path.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(path);
    };
    for (const auto& mem : m.members)
        j["members"].push_back({{"path", mem.path},
                                {"diskId", mem.diskId},
                                {"tagged", mem.tagged},
                                {"present", mem.present},
                                {"unreadable", ranges(mem.unreadable)},
                                {"holes", ranges(mem.holes)},
                                {"untried", ranges(mem.untried)},
                                {"imageMap", pathOrNull(mem.imageMap)},
                                {"badMap", pathOrNull(mem.badMap)}});
    j["sources"] = m.Sources();
    j["luns"] = nlohmann::ordered_json::array();
    for (const auto& l : m.luns)
        j["luns"].push_back(LunJson(l));
    j["lostLuns"] = nlohmann::ordered_json::array();
    for (const LostOut& l : m.lostLuns) {
        nlohmann::ordered_json one{{"name", l.name}, {"plan", l.plan}, {"deleted", l.deleted}};
        one.update(LunJson(l.lun));
        one["overwrittenStripes"] = l.overwrittenStripes;
        one["headers"] = nlohmann::ordered_json::array();
        for (const auto& [source, offset] : l.headers)
            one["headers"].push_back({{"source", source}, {"offset", offset}});
        j["lostLuns"].push_back(std::move(one));
    }
    return j.dump(2) + "\n";
}

std::string Sha256OfFile(const std::string& path, uint64_t offset, uint64_t length)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        Fail("cannot open " + path + ": " + ErrnoText());
    Sha256 sha;
    std::vector<uint8_t> buf(4 << 20);
    uint64_t done = 0;
    bool ok = true;
    while (done < length) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - done));
        if (!ReadExact(fd, offset + done, buf.data(), n)) {
            ok = false;
            break;
        }
        sha.Update(buf.data(), n);
        done += n;
    }
    ::close(fd);
    if (!ok)
        Fail("cannot read " + path + " at " + std::to_string(offset + done) + " (+" + std::to_string(length - done) +
             "): file too short or read error");
    return sha.Hex();
}

} // namespace corvane::sample
