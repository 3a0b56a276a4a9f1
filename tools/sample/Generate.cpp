// The generator: lays the plan's LUNs out over the members (headers and
// second-index pieces on several alternatives, stripes on five distinct
// columns with the parity rotating), writes the images and their mapfiles,
// and asks the model what the analysis and an export must find.
#include "format/Interleave.h"
#include "disk/Error.h"
#include "format/LunHeader.h"
#include "format/RaidInfo.h"
#include "format/SecondIndex.h"
#include "tools/sample/Encode.h"
#include "tools/sample/Image.h"
#include "tools/sample/Model.h"
#include "tools/sample/Plan.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace corvane::sample {

namespace {

using format::kRunSize;
using format::kSegmentSize;
using Positions = std::array<Pos, format::kRecordPositions>;

// Stripe records that one type-8 map record can hold: its two pieces end
// where the interleave first takes a byte of piece 2.
constexpr uint32_t kMaxStripesOnePieces =
    static_cast<uint32_t>(format::StripeOffset(2, 0) / format::kLayoutRecordSize); // 8192
// The bad stretch of a partly bad first alternative: its first page, which
// the analysis reads of headers and second-index pieces alike.
constexpr uint64_t kPartlyBadOffset = 0;
constexpr uint64_t kPartlyBadLength = 4096;

// How the first alternative of a metadata segment is spoiled.
enum class FirstCopy { Intact, Unreadable, Zero, PartlyBad };

FirstCopy HeaderFirstCopy(const LunPlan& l)
{
    return l.headerFirstAlternativeUnreadable  ? FirstCopy::Unreadable
           : l.headerFirstAlternativeZero      ? FirstCopy::Zero
           : l.headerFirstAlternativePartlyBad ? FirstCopy::PartlyBad
                                               : FirstCopy::Intact;
}

FirstCopy PieceFirstCopy(const LunPlan& l)
{
    return l.pieceFirstAlternativeUnreadable  ? FirstCopy::Unreadable
           : l.pieceFirstAlternativeZero      ? FirstCopy::Zero
           : l.pieceFirstAlternativePartlyBad ? FirstCopy::PartlyBad
                                              : FirstCopy::Intact;
}

class Generator {
public:
    Generator(const GroupPlan& groupPlan, const std::string& dir) : m_group(groupPlan), m_dir(dir) {}
    ~Generator()
    {
        for (int fd : m_dataFds)
            if (fd >= 0)
                ::close(fd);
    }
    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;

    Manifest Run();

private:
    // Opens the LUNs' data files and grows each such LUN to hold its file.
    void OpenDataFiles();
    void OpenDataFile(size_t lunIndex);
    // Bytes [offset, offset + len) of LUN lunIndex's data: its file's
    // (zeros past the end) or the pattern.
    void LunBytes(size_t lunIndex, uint64_t offset, uint8_t* out, size_t len) const;
    Manifest CreateImages();
    void WriteIdentification();
    void WriteRaidTables();
    void PlanLuns();
    void WriteLun(size_t lunIndex);
    void WriteStripes(size_t lunIndex);
    void WriteStripe(size_t lunIndex, uint32_t k, Segments& seg, std::vector<uint8_t>& run);
    void PlaceFaults(const LunPlan& l, const LunPlacement& plan);
    void WriteSecondIndex(const LunPlan& l, const LunPlacement& plan, bool twoMapRecords, Positions& map1,
                          Positions& map2);
    void WriteIndex();
    void FinishImages();
    void WriteMapfiles(Manifest& manifest) const;
    void ExpectLuns(Manifest& manifest) const;
    // Writes a metadata segment on count alternatives spread over the
    // row's columns; fills count positions from first.
    void PlaceCopies(uint8_t row, const uint8_t* segment, unsigned count, FirstCopy firstCopy, Positions& out,
                     unsigned first, std::vector<CopyPlace>* written = nullptr);
    // Where a scan for lost LUNs finds the LUNs the index no longer
    // reaches, and what an export of each must give.
    void ExpectLost(Manifest& manifest) const;
    // Per LUN: whether the index scan reaches its record (no cleared entry
    // before it in its block, nor at the start of an earlier block).
    std::vector<bool> Reached() const;
    // The place in the plan of the LUN that `reuses` names.
    size_t Named(const std::string& name) const;

    GroupPlan m_group; // a copy: a data file may grow its LUN
    std::string m_dir;
    std::vector<int> m_dataFds; // per LUN, -1 for the pattern
    std::vector<std::unique_ptr<Image>> m_images;
    Written m_written;
    unsigned m_copyRotor = 0; // spreads metadata copies over columns
    std::vector<LunPlacement> m_plans;
    MemberMap m_resolved{};
    std::vector<ExtentSet> m_untried; // per member: what a partial image lacks
};

void Generator::OpenDataFiles()
{
    m_dataFds.assign(m_group.luns.size(), -1);
    for (size_t i = 0; i < m_group.luns.size(); ++i)
        if (!m_group.luns[i].dataFile.empty())
            OpenDataFile(i);
}

void Generator::OpenDataFile(size_t i)
{
    LunPlan& l = m_group.luns[i];
    const std::string name = "LUN " + std::to_string(i) + ": " + l.dataFile;
    const int fd = ::open(l.dataFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        Fail(name + ": cannot open: " + ErrnoText());
    m_dataFds[i] = fd;
    // lseek, not fstat: a block device has st_size 0.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0)
        Fail(name + ": cannot find its size: " + ErrnoText());
    const uint64_t size = static_cast<uint64_t>(end);
    if (l.indexType != format::kType8 || l.mapType == 0)
        Fail(name + ": the LUN has no stripe records to hold it (index type 16 or map type 0)");
    if (l.capacitySectors != 0 && size > l.capacitySectors * format::kSectorSize)
        Fail(name + " holds " + std::to_string(size) + " bytes, more than the LUN's declared capacity of " +
             std::to_string(l.capacitySectors * format::kSectorSize) + " bytes");
    const uint64_t stripes = (size + kRunSize - 1) / kRunSize;
    if (stripes > format::kMaxStripeRecords)
        Fail(name + " holds " + std::to_string(size) + " bytes; at most 262144 stripes of 8 MiB fit a LUN here");
    l.stripes = std::max(l.stripes, static_cast<uint32_t>(stripes));
}

void Generator::LunBytes(size_t lunIndex, uint64_t offset, uint8_t* out, size_t len) const
{
    const int fd = m_dataFds[lunIndex];
    if (fd < 0) {
        LunPattern(m_group.seed, lunIndex, offset, out, len);
        return;
    }
    int err = 0;
    const size_t done =
        Transfer(len, err, [&](size_t at) { return ::pread(fd, out + at, len - at, static_cast<off_t>(offset + at)); });
    if (err != 0)
        Fail("LUN " + std::to_string(lunIndex) + ": cannot read " + m_group.luns[lunIndex].dataFile + " at " +
             std::to_string(offset + done) + ": " + corvane::ErrnoText(err));
    std::memset(out + done, 0, len - done); // the padding to a whole stripe
}

void Generator::WriteIdentification()
{
    for (size_t i = 0; i < m_group.members.size(); ++i) {
        const MemberPlan& m = m_group.members[i];
        if (m.content == Content::Blank)
            continue; // zeros only: the image is merely sized
        if (m.content == Content::Foreign) {
            const std::vector<uint8_t> start = ForeignStart(m_group.seed, i, m.diskId);
            m_images[i]->Write(0, start.data(), start.size());
            continue;
        }
        const auto label = MemberLabel(i, m.tagged, m.diskId);
        m_images[i]->Write(0, label.data(), label.size());
        if (m.tagged && m_written.holder < 0)
            m_written.holder = static_cast<int>(i);
    }
}

void Generator::WriteRaidTables()
{
    if (m_written.holder < 0)
        return; // no tagged member: a group the analysis must refuse
    const RaidCopies copies = RaidTables(m_group);
    Image& img = *m_images[static_cast<size_t>(m_written.holder)];
    img.Write(format::kRaidPrimary, copies.primary.data(), copies.primary.size());
    if (m_group.writeBackupCopy)
        img.Write(format::kRaidSecond, copies.second.data(), copies.second.size());
}

void Generator::PlaceCopies(uint8_t row, const uint8_t* segment, unsigned count, FirstCopy firstCopy, Positions& out,
                            unsigned first, std::vector<CopyPlace>* written)
{
    const std::vector<uint8_t> cols = RowColumns(m_group, row);
    const unsigned start = m_copyRotor++;
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t col = cols[(start + i) % cols.size()];
        if (i == 0 && firstCopy == FirstCopy::Unreadable) {
            // A segment far beyond the member's end: the read there delivers
            // nothing and the next alternative must be taken.
            out[first + i] = {col, kUnreadableSegment};
            continue;
        }
        const size_t member = static_cast<size_t>(m_group.rows[row - 1][col]);
        Image& img = *m_images[member];
        const uint32_t seg = img.Allocate();
        const uint64_t at = format::SegmentOffset(seg);
        // A zero copy is allocated but never written: it reads as zeros.
        if (i != 0 || firstCopy != FirstCopy::Zero) {
            img.WriteSparse(at, segment, kSegmentSize);
            if (written)
                written->push_back({{col, seg}, static_cast<int>(member)});
        }
        img.Reserve(at + kSegmentSize);
        out[first + i] = {col, seg};
        if (i == 0 && firstCopy == FirstCopy::PartlyBad)
            m_written.unreadable[member].Add(at + kPartlyBadOffset, kPartlyBadLength);
    }
}

void Generator::PlanLuns()
{
    std::map<uint32_t, uint32_t> nextId;
    m_plans.resize(m_group.luns.size());
    for (size_t i = 0; i < m_group.luns.size(); ++i) {
        m_plans[i].group = m_group.luns[i].block;
        m_plans[i].id = nextId[m_group.luns[i].block]++;
    }
}

void Generator::WriteLun(size_t lunIndex)
{
    const LunPlan& l = m_group.luns[lunIndex];
    LunPlacement& plan = m_plans[lunIndex];
    plan.capacity = l.capacitySectors != 0 ? l.capacitySectors
                                           : static_cast<uint64_t>(l.stripes) * (kRunSize / format::kSectorSize);
    plan.sizeGiB = format::SizeGiB(plan.capacity);
    const bool twoMapRecords = format::NeedsSecondMapRecord(plan.sizeGiB);
    Positions indexPos{};
    if (l.indexType == format::kType16) {
        // Read and dropped by the analysis: a capacity and an empty map
        // record, the same header behind all four groups.
        const std::vector<uint8_t> header = LunHeader(plan.capacity);
        for (const format::AlternativeGroup& g : format::kGroupsOfType16)
            PlaceCopies(l.row, header.data(), g.count, HeaderFirstCopy(l), indexPos, g.first);
        plan.indexRecord = MakeRecord(format::kType16, l.row, indexPos);
        return;
    }
    if (l.mapType == format::kType8 && !twoMapRecords && l.stripes > kMaxStripesOnePieces)
        Fail("LUN " + std::to_string(lunIndex) + ": " + std::to_string(l.stripes) +
             " stripes need two map records, i.e. a capacity above 1024 GiB");
    if (l.mapType != 0 && l.stripes > 0)
        WriteStripes(lunIndex);
    Positions map1{}, map2{};
    if (l.mapType != 0)
        WriteSecondIndex(l, plan, twoMapRecords, map1, map2);
    const DiskRecord r1 = MakeRecord(l.mapType, l.row, map1);
    const DiskRecord r2 = MakeRecord(l.mapType, l.row, map2);
    const std::vector<uint8_t> header =
        LunHeader(plan.capacity, l.mapType != 0 ? &r1 : nullptr, l.mapType != 0 && twoMapRecords ? &r2 : nullptr);
    const format::AlternativeGroup headerGroup = format::kGroupsOfType8[0];
    PlaceCopies(l.row, header.data(), headerGroup.count, HeaderFirstCopy(l), indexPos, headerGroup.first,
                &plan.headerCopies);
    // The second group of a type-8 index record is never used for the
    // header; it names the same places.
    const format::AlternativeGroup other = format::kGroupsOfType8[1];
    for (unsigned p = 0; p < other.count; ++p)
        indexPos[other.first + p] = indexPos[headerGroup.first + p];
    plan.indexRecord = MakeRecord(format::kType8, l.row, indexPos);
}

void Generator::WriteStripes(size_t lunIndex)
{
    const LunPlan& l = m_group.luns[lunIndex];
    Segments seg(format::kStripePositions);
    std::vector<uint8_t> run(kRunSize);
    m_plans[lunIndex].stripes.resize(l.stripes);
    for (uint32_t k = 0; k < l.stripes; ++k)
        WriteStripe(lunIndex, k, seg, run);
    if (!l.reuses.empty())
        for (uint32_t k : l.reusedStripes)
            m_plans[Named(l.reuses)].overwritten.insert(k);
    PlaceFaults(l, m_plans[lunIndex]);
}

// Stripe k on five distinct columns of the row, the parity rotating.
void Generator::WriteStripe(size_t lunIndex, uint32_t k, Segments& seg, std::vector<uint8_t>& run)
{
    const LunPlan& l = m_group.luns[lunIndex];
    LunPlacement& plan = m_plans[lunIndex];
    const std::vector<uint8_t> cols = RowColumns(m_group, l.row);
    LunBytes(lunIndex, static_cast<uint64_t>(k) * kRunSize, run.data(), run.size());
    StripeSegments(run.data(), seg);
    StripePlace& place = plan.stripes[k];
    const size_t start =
        l.reuses.empty()
            ? (k + lunIndex) % cols.size()
            : static_cast<size_t>(std::find(cols.begin(), cols.end(),
                                            m_plans[Named(l.reuses)].stripes[l.reusedStripes[k]].pos[0].column) -
                                  cols.begin());
    const bool staleStripe =
        l.staleStripes.empty() || std::find(l.staleStripes.begin(), l.staleStripes.end(), k) != l.staleStripes.end();
    for (size_t p = 0; p < format::kStripePositions; ++p) {
        const uint8_t col = cols[(start + p) % cols.size()];
        const int member = m_group.rows[l.row - 1][col];
        Image& img = *m_images[static_cast<size_t>(member)];
        // A reused stripe goes over the deleted LUN's segments, position
        // for position.
        const uint32_t s =
            l.reuses.empty() ? img.Allocate() : m_plans[Named(l.reuses)].stripes[l.reusedStripes[k]].pos[p].segment;
        // Stale bytes: the parity was computed from the current data. Each
        // range flips its bytes, so two that overlap restore theirs.
        std::vector<JFileHandle::Extent> stale;
        if (member == l.staleMember && staleStripe)
            stale.push_back({0, kSegmentSize});
        for (const StripeFault& f : l.faults)
            if (f.kind == FaultKind::Stale && f.stripe == k && f.position == p)
                stale.push_back({f.offset, f.length});
        for (const JFileHandle::Extent& e : stale)
            for (uint64_t i = e.offset; i < e.End(); ++i)
                seg.at(p)[i] ^= 0xA5;
        if (!stale.empty())
            plan.staleStripes.insert(k);
        img.Write(format::SegmentOffset(s), seg.at(p), kSegmentSize);
        place.pos[p] = {col, s};
        place.member[p] = member;
    }
}

void Generator::PlaceFaults(const LunPlan& l, const LunPlacement& plan)
{
    for (const StripeFault& f : l.faults) {
        if (f.kind == FaultKind::Stale)
            continue;
        const StripePlace& place = plan.stripes[f.stripe];
        const size_t member = static_cast<size_t>(place.member[f.position]);
        const uint64_t at = format::SegmentOffset(place.pos[f.position].segment) + f.offset;
        (f.kind == FaultKind::Hole ? m_written.holes : m_written.unreadable)[member].Add(at, f.length);
    }
}

// The second index: the stripe records, then zeros (type 0 ends the run),
// in four pieces placed as the map type says.
void Generator::WriteSecondIndex(const LunPlan& l, const LunPlacement& plan, bool twoMapRecords, Positions& map1,
                                 Positions& map2)
{
    std::vector<DiskRecord> records;
    for (const StripePlace& s : plan.stripes) {
        Positions pos{};
        std::copy(s.pos.begin(), s.pos.end(), pos.begin());
        records.push_back(MakeRecord(format::kType20, l.row, pos));
    }
    Segments pieces(format::kInterleaveWidth);
    SecondIndexPieces(records, pieces);
    const FirstCopy first = PieceFirstCopy(l);
    // A partly bad page where no record lies would never be read: only the
    // pieces the run of records (with the record that ends it) reaches get
    // one.
    const uint64_t reached = std::min<uint64_t>(format::kInterleaveWidth,
                                                (records.size() * format::kLayoutRecordSize) / format::kChunkSize + 1);
    const format::PieceSources sources = format::PiecesOf(l.mapType, twoMapRecords ? 2 : 1);
    for (unsigned m = 0; m < sources.count; ++m) {
        const format::PieceSource& s = sources.at[m];
        const FirstCopy copy = first == FirstCopy::PartlyBad && m >= reached ? FirstCopy::Intact : first;
        PlaceCopies(l.row, pieces.at(m), s.group.count, copy, s.record == 0 ? map1 : map2, s.group.first);
    }
    if (l.mapType == format::kType16)
        map2 = map1; // present when the LUN is large, never used
}

void Generator::WriteIndex()
{
    if (m_written.holder < 0)
        return;
    std::map<uint32_t, std::vector<uint8_t>> blocks;
    for (size_t i = 0; i < m_plans.size(); ++i) {
        const LunPlacement& plan = m_plans[i];
        // A deleted LUN's entry is cleared: zeros end the block's run.
        const DiskRecord record = m_group.luns[i].deleted ? DiskRecord{} : plan.indexRecord;
        auto& block = blocks[plan.group];
        block.insert(block.end(), record.begin(), record.end());
    }
    Image& img = *m_images[static_cast<size_t>(m_written.holder)];
    for (const auto& [b, bytes] : blocks)
        img.Write(format::IndexBlockOffset(b), bytes.data(), bytes.size());
    // The block after the last one is left zero: its byte 0 ends the index.
}

void Generator::FinishImages()
{
    m_written.sizes.resize(m_images.size());
    m_untried.resize(m_images.size());
    for (size_t i = 0; i < m_images.size(); ++i) {
        m_written.sizes[i] = m_images[i]->Finish(m_group.members[i].truncateAt);
        if (m_group.members[i].partial)
            m_untried[i] = m_group.members[i].imaged.Complement(0, m_written.sizes[i]);
        ExtentSet gone = m_written.holes[i].Within(0, m_written.sizes[i]);
        gone.Add(m_untried[i]);
        for (const auto& e : gone)
            m_images[i]->Zero(e.offset, e.length);
    }
}

Manifest Generator::CreateImages()
{
    std::error_code ec;
    std::filesystem::create_directories(m_dir, ec);
    if (ec)
        Fail("cannot create " + m_dir + ": " + ec.message());
    Manifest manifest;
    for (size_t i = 0; i < m_group.members.size(); ++i) {
        const std::string path = (std::filesystem::path(m_dir) / ("member" + std::to_string(i) + ".img")).string();
        m_images.push_back(std::make_unique<Image>(path, m_group.firstDataSegment));
        const MemberPlan& m = m_group.members[i];
        const bool member = m.content == Content::Member;
        manifest.members.push_back({path,
                                    m.content == Content::Blank ? uint8_t{0} : m.diskId,
                                    member && m.tagged,
                                    m.present,
                                    {},
                                    {},
                                    {},
                                    {},
                                    {}});
        m_written.paths.push_back(path);
        m_written.unreadable.push_back(m.unreadable);
        m_written.holes.push_back(m.holes);
    }
    return manifest;
}

void Generator::WriteMapfiles(Manifest& manifest) const
{
    for (size_t i = 0; i < m_images.size(); ++i) {
        MemberOut& mo = manifest.members[i];
        mo.unreadable = m_written.unreadable[i];
        mo.holes = m_written.holes[i];
        mo.untried = m_untried[i];
        if (!mo.holes.Empty() || m_group.members[i].partial) {
            mo.imageMap = mo.path + ".map";
            WriteText(mo.imageMap, MapfileText(mo.holes, m_written.sizes[i], mo.untried));
        }
        if (!mo.unreadable.Empty()) {
            mo.badMap = (std::filesystem::path(m_dir) / ("member" + std::to_string(i) + ".bad.map")).string();
            WriteText(mo.badMap, MapfileText(mo.unreadable, m_written.sizes[i]));
        }
    }
}

// The expected list: block by block, by place in the block; index records
// of type 16 give no LUN.
void Generator::ExpectLuns(Manifest& manifest) const
{
    const std::vector<bool> reached = Reached();
    std::vector<size_t> order;
    for (size_t i = 0; i < m_group.luns.size(); ++i)
        if (m_group.luns[i].indexType == format::kType8 && reached[i])
            order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return std::pair(m_plans[a].group, m_plans[a].id) < std::pair(m_plans[b].group, m_plans[b].id);
    });
    for (size_t i : order)
        manifest.luns.push_back(
            ExpectedLun(m_written, m_resolved, m_plans[i], m_group.luns[i].row,
                        [&](uint64_t offset, uint8_t* out, size_t len) { LunBytes(i, offset, out, len); }));
}

size_t Generator::Named(const std::string& name) const
{
    for (size_t i = 0; i < m_group.luns.size(); ++i)
        if (m_group.luns[i].name == name)
            return i;
    Fail("no LUN is named \"" + name + "\""); // ValidatePlan said so first
}

std::vector<bool> Generator::Reached() const
{
    // Block by block from 0: a block whose record 0 is cleared ends the
    // index; inside a block the run ends at the first cleared record.
    std::map<uint32_t, std::vector<size_t>> blocks;
    for (size_t i = 0; i < m_plans.size(); ++i)
        blocks[m_plans[i].group].push_back(i); // ids in plan order
    std::vector<bool> reached(m_plans.size(), false);
    for (const auto& [b, luns] : blocks) {
        for (size_t i : luns) {
            if (m_group.luns[i].deleted)
                break;
            reached[i] = true;
        }
        if (m_group.luns[luns.front()].deleted)
            break;
    }
    return reached;
}

void Generator::ExpectLost(Manifest& manifest) const
{
    const std::vector<bool> reached = Reached();
    // The first copy a scan meets: in source order, then by offset.
    std::vector<std::pair<std::pair<int, uint32_t>, LostOut>> found;
    for (size_t i = 0; i < m_group.luns.size(); ++i) {
        const LunPlan& l = m_group.luns[i];
        if (reached[i] || l.indexType != format::kType8 || l.mapType != format::kType8 || l.stripes == 0)
            continue;
        std::vector<CopyPlace> copies;
        for (const CopyPlace& c : m_plans[i].headerCopies) {
            const uint64_t at = format::SegmentOffset(c.pos.segment);
            if (m_resolved[l.row][c.pos.column] == c.member &&
                ReadsWhole(m_written, c.member, at + format::kMapRecordFirst, 2 * format::kLayoutRecordSize) &&
                ReadsWhole(m_written, c.member, at + format::kCapacityOffset, format::kCapacitySize))
                copies.push_back(c);
        }
        if (copies.empty())
            continue;
        std::sort(copies.begin(), copies.end(), [](const CopyPlace& a, const CopyPlace& b) {
            return std::pair(a.member, a.pos.segment) < std::pair(b.member, b.pos.segment);
        });
        LostOut out;
        out.plan = i;
        out.deleted = l.deleted;
        // A lost LUN written over another lost LUN's stripes: which of the
        // two is newer cannot be told from the members, so both lose them.
        LunPlacement place = m_plans[i];
        if (!l.reuses.empty() && !reached[Named(l.reuses)])
            for (uint32_t j = 0; j < l.reusedStripes.size(); ++j)
                place.overwritten.insert(j);
        out.lun = ExpectedLun(m_written, m_resolved, place, l.row,
                              [&](uint64_t offset, uint8_t* bytes, size_t len) { LunBytes(i, offset, bytes, len); });
        out.overwrittenStripes.assign(place.overwritten.begin(), place.overwritten.end());
        for (const CopyPlace& c : copies)
            out.headers.emplace_back(m_written.paths[static_cast<size_t>(c.member)],
                                     format::SegmentOffset(c.pos.segment));
        found.emplace_back(std::pair(copies.front().member, copies.front().pos.segment), std::move(out));
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [first, out] : found) {
        out.name = "lost-" + std::to_string(manifest.lostLuns.size() + 1);
        manifest.lostLuns.push_back(std::move(out));
    }
}

Manifest Generator::Run()
{
    OpenDataFiles();
    ValidatePlan(m_group);
    Manifest manifest = CreateImages();
    WriteIdentification();
    WriteRaidTables();
    PlanLuns();
    for (size_t i = 0; i < m_group.luns.size(); ++i)
        WriteLun(i);
    WriteIndex();
    FinishImages();
    WriteMapfiles(manifest);
    // What an export finds of a partial image: the bytes not imaged do not
    // read, as holes do not.
    for (size_t i = 0; i < m_untried.size(); ++i)
        m_written.holes[i].Add(m_untried[i]);
    m_resolved = ModelMemberMap(m_group, m_written);
    ExpectLuns(manifest);
    ExpectLost(manifest);
    manifest.json = ManifestJson(m_group.seed, manifest);
    WriteText((std::filesystem::path(m_dir) / "manifest.json").string(), manifest.json);
    return manifest;
}

} // namespace

std::vector<std::string> Manifest::Sources() const
{
    std::vector<std::string> out;
    for (const auto& m : members)
        if (m.present)
            out.push_back(m.path);
    return out;
}

Manifest Generate(const GroupPlan& groupPlan, const std::string& dir)
{
    Generator g(groupPlan, dir);
    return g.Run();
}

} // namespace corvane::sample
