#include "engine/LostLuns.h"

#include "disk/Text.h"
#include "engine/Address.h"
#include "engine/Errors.h"
#include "format/Interleave.h"
#include "format/LostHeader.h"
#include "format/LunHeader.h"
#include "format/RaidInfo.h"
#include "format/SecondIndex.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

namespace corvane {

using format::kLayoutRecordSize;
using format::RecordAt;
using JFileHandle::ReadOutcome;

namespace {

// Segments below this on every member hold the label, the LUN index and
// the RAID information copies: up to the end of the second copy's largest
// run.
constexpr uint32_t kTableSegments = static_cast<uint32_t>(
    (format::kRaidSecond + uint64_t{format::kMaxRaidRecords} * format::kRaidRecordSize + kSegmentSize - 1) /
    kSegmentSize);
// No position names a segment past this.
constexpr uint64_t kNamedSegments = uint64_t{format::kMaxSegmentNumber} + 1;
// Members examined at once: the reads are small and far apart, so each
// member's own latency is what counts.
constexpr unsigned kMaxScanThreads = 32;
// The second index is read in windows that start at one page and double
// up to a chunk, so a LUN of a few stripes costs a few KiB.
constexpr uint64_t kFirstWindow = 4096;

std::string Name(const MemberDisk& m)
{
    return JFileHandle::NarrowToUtf8(m.source);
}

// Where each member ends: a drive says, an image file (which the drive
// class may have opened) by its length.
std::vector<uint64_t> MemberEnds(const EvaContext& ctx)
{
    std::vector<uint64_t> ends;
    for (const auto& m : ctx.members) {
        uint64_t size = m->io ? m->io->QuerySize() : 0;
        struct stat st {};
        if (size == 0 && m->io && m->io->Handle() >= 0 && ::fstat(m->io->Handle(), &st) == 0 && S_ISREG(st.st_mode))
            size = static_cast<uint64_t>(st.st_size);
        ends.push_back(size);
    }
    return ends;
}

// Which slots the RAID information assigns, with a member or as missing.
struct SlotTable {
    std::array<std::array<bool, kColumns>, kRows> named{};
    explicit SlotTable(const EvaContext& ctx)
    {
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kColumns; ++c)
                named[static_cast<size_t>(r)][static_cast<size_t>(c)] =
                    ctx.memberMap[static_cast<size_t>(r)][static_cast<size_t>(c)] != nullptr;
        for (const SlotKey& k : ctx.missingSlots)
            if (InMatrix(k.row, k.column))
                named[k.row][k.column] = true;
    }
    bool operator()(unsigned row, unsigned column) const { return named[row][column]; }
};

// A segment as the scan tells segments apart: its member (by place in
// ctx.members) or, for a slot without one, the slot; 0 for none.
class SegmentKeys {
public:
    explicit SegmentKeys(const EvaContext& ctx) : m_ctx(ctx)
    {
        for (size_t i = 0; i < ctx.members.size(); ++i)
            m_place[ctx.members[i].get()] = i;
    }
    uint64_t OnMember(size_t member, uint32_t segment) const { return (uint64_t{member + 1} << 20) | segment; }
    uint64_t At(const LayoutRecord& r, unsigned p) const
    {
        const unsigned row = r.row(), column = PositionColumn(r, p);
        if (!InMatrix(row, column))
            return 0;
        const uint32_t segment = PositionSegment(r, p);
        if (const MemberDisk* m = m_ctx.memberMap[row][column])
            return OnMember(m_place.at(m), segment);
        return (uint64_t{1} << 48) | (uint64_t{row} << 28) | (uint64_t{column} << 20) | segment;
    }
    // The member a key names, or -1.
    static int64_t Member(uint64_t key) { return key >> 48 ? -1 : static_cast<int64_t>(key >> 20) - 1; }
    static uint32_t Segment(uint64_t key) { return static_cast<uint32_t>(key & 0xFFFFF); }

private:
    const EvaContext& m_ctx;
    std::unordered_map<const MemberDisk*, size_t> m_place;
};

// Adds the keys of positions [0, count) of r.
void AddPositions(const SegmentKeys& keys, const LayoutRecord& r, unsigned count, std::unordered_set<uint64_t>& out)
{
    for (unsigned p = 0; p < count; ++p)
        if (const uint64_t k = keys.At(r, p))
            out.insert(k);
}

// Every segment the live LUNs use: the headers their index records name,
// the pieces of their second indexes, their stripes.
std::unordered_set<uint64_t> LiveSegments(const EvaContext& ctx, const SegmentKeys& keys)
{
    std::unordered_set<uint64_t> used;
    for (const auto& block : ctx.blockList)
        for (const LayoutRecord& r : block)
            AddPositions(keys, r, format::kRecordPositions, used);
    for (const auto& lun : ctx.lunList) {
        for (const LayoutRecord& r : lun->mapRecords)
            if (format::IsIndexType(r.type()))
                AddPositions(keys, r, format::kRecordPositions, used);
        for (const LayoutRecord& r : lun->stripeRecords)
            AddPositions(keys, r, format::kStripePositions, used);
    }
    return used;
}

struct Candidate {
    size_t member = 0;
    uint32_t segment = 0;
    LayoutRecord first, second;
    uint64_t capacity = 0;
    // The map records this copy's capacity makes it use: its identity.
    std::vector<LayoutRecord> Records() const
    {
        std::vector<LayoutRecord> r{first};
        if (format::MapRecordsFor(capacity) == 2)
            r.push_back(second);
        return r;
    }
};

// What the examining threads share.
class Examination {
public:
    Examination(EvaContext& ctx, const SlotTable& slots) : m_ctx(ctx), m_slots(slots) {}

    // Members to examine (places in ctx.members) and, per member, the
    // segments not to examine.
    std::vector<size_t> members;
    std::vector<std::vector<bool>> skip;
    std::vector<uint64_t> limit; // segments of each member to look at

    std::atomic<uint64_t> examined{0};
    std::atomic<uint64_t> bytesRead{0};
    std::atomic<bool> full{false};

    void Run(const LostLunSearch& search, LostLunReport& report);
    std::vector<Candidate> TakeCandidates();
    std::vector<std::string> notes; // per member, in member order after Run

private:
    void Examine(size_t which);
    bool Halted() const
    {
        return full.load(std::memory_order_relaxed) || (m_stop && m_stop->load(std::memory_order_relaxed));
    }
    void Keep(const Candidate& c);

    EvaContext& m_ctx;
    const SlotTable& m_slots;
    const std::atomic<bool>* m_stop = nullptr;
    size_t m_bound = kMaxLostCandidates;
    std::mutex m_mutex;
    std::vector<Candidate> m_candidates;
    std::vector<std::string> m_notes; // one slot per member examined
    std::atomic<size_t> m_next{0};
};

void Examination::Keep(const Candidate& c)
{
    const std::lock_guard lock(m_mutex);
    if (m_candidates.size() >= m_bound) {
        full.store(true);
        return;
    }
    m_candidates.push_back(c);
    if (m_candidates.size() == m_bound)
        full.store(true);
}

void Examination::Examine(size_t which)
{
    const size_t mi = members[which];
    const MemberDisk& m = *m_ctx.members[mi];
    const std::vector<bool>& no = skip[which];
    for (uint32_t s = 0; s < limit[which]; ++s) {
        if (no[s])
            continue;
        if (Halted())
            return;
        const uint64_t at = SegmentOffset(s);
        uint8_t records[format::kScanRecordsSize];
        try {
            const ReadOutcome got = m.ReadAt(at + format::kScanRecordsOffset, records, sizeof records);
            examined.fetch_add(1, std::memory_order_relaxed);
            bytesRead.fetch_add(sizeof records, std::memory_order_relaxed);
            if (!got.Whole())
                continue;
            const LayoutRecord first = RecordAt(records);
            if (!format::IsCandidateMapRecord(first, m_slots))
                continue;
            uint8_t capacity[format::kCapacitySize];
            const ReadOutcome cap = m.ReadAt(at + format::kCapacityOffset, capacity, sizeof capacity);
            bytesRead.fetch_add(sizeof capacity, std::memory_order_relaxed);
            const uint64_t sectors = format::ReadBigEndian64(capacity);
            if (cap.Whole() && format::IsCandidateCapacity(sectors))
                Keep({mi, s, first, RecordAt(records + kLayoutRecordSize), sectors});
        } catch (const EvaError& e) {
            // The platform refuses the position: nothing further on can
            // be read either.
            m_notes[which] = Name(m) + ": the scan for lost LUNs stops at " + Hex(at) + ": " + e.reason();
            return;
        }
    }
}

// Small reads 2 MiB apart: no read-ahead while the scan runs, the usual
// again afterwards (an export reads the same descriptors next).
class NoReadAhead {
public:
    NoReadAhead(const EvaContext& ctx, const std::vector<size_t>& members)
    {
        for (size_t i : members)
            if (const int fd = ctx.members[i]->io->Handle();
                fd >= 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM) == 0)
                m_fds.push_back(fd);
    }
    ~NoReadAhead()
    {
        for (int fd : m_fds)
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL);
    }
    NoReadAhead(const NoReadAhead&) = delete;
    NoReadAhead& operator=(const NoReadAhead&) = delete;

private:
    std::vector<int> m_fds;
};

void Examination::Run(const LostLunSearch& search, LostLunReport& report)
{
    m_stop = search.stop;
    m_bound = std::min(search.maxCandidates, kMaxLostCandidates);
    const NoReadAhead noReadAhead(m_ctx, members);
    m_notes.assign(members.size(), {});
    const unsigned count = static_cast<unsigned>(std::min<size_t>(members.size(), kMaxScanThreads));
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    unsigned running = count;
    auto work = [&] {
        for (size_t i; (i = m_next.fetch_add(1)) < members.size();)
            Examine(i);
        const std::lock_guard lock(doneMutex);
        --running;
        doneSignal.notify_all();
    };
    std::vector<std::thread> threads;
    try {
        for (unsigned t = 0; t < count; ++t)
            threads.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than hoped: those that started take every member,
        // and only they will say they are done.
        const std::lock_guard lock(doneMutex);
        running -= count - static_cast<unsigned>(threads.size());
    }
    if (threads.empty()) {
        running = 1; // this thread, then
        work();
    }
    // Progress now and then until every thread has left its members.
    for (std::unique_lock lock(doneMutex); running > 0;) {
        if (!doneSignal.wait_for(lock, std::chrono::milliseconds(250), [&] { return running == 0; }) &&
            search.progress) {
            lock.unlock();
            search.progress(examined.load(), report.segmentsToExamine);
            lock.lock();
        }
    }
    for (std::thread& t : threads)
        t.join();
    if (search.progress)
        search.progress(examined.load(), report.segmentsToExamine);
    for (std::string& n : m_notes)
        if (!n.empty())
            notes.push_back(std::move(n));
    report.stopped = m_stop && m_stop->load() && !full.load();
}

std::vector<Candidate> Examination::TakeCandidates()
{
    std::vector<Candidate> out = std::move(m_candidates);
    // Scan order: member, then segment, whichever thread found it.
    std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
        return std::pair(a.member, a.segment) < std::pair(b.member, b.segment);
    });
    return out;
}

// Sets up what to examine: each member of the member map once, in member
// order, every segment below 2 TiB and its end but the tables' and those
// the live LUNs use.
void PlanExamination(const EvaContext& ctx, const std::vector<uint64_t>& ends, const std::unordered_set<uint64_t>& live,
                     Examination& ex, LostLunReport& report)
{
    std::vector<bool> inMap(ctx.members.size(), false);
    for (const auto& row : ctx.memberMap)
        for (const MemberDisk* m : row)
            for (size_t i = 0; m && i < ctx.members.size(); ++i)
                inMap[i] = inMap[i] || ctx.members[i].get() == m;
    const uint64_t tables =
        std::max<uint64_t>(kTableSegments, format::IndexBlockOffset(ctx.blockList.size()) / kSegmentSize);
    for (size_t i = 0; i < ctx.members.size(); ++i) {
        const MemberDisk& m = *ctx.members[i];
        if (!inMap[i] || !m.io)
            continue;
        const uint64_t segments = std::min(kNamedSegments, (ends[i] + kSegmentSize - 1) / kSegmentSize);
        std::vector<bool> no(segments, false);
        for (uint64_t s = 0; s < std::min(tables, segments); ++s)
            no[s] = true;
        ex.members.push_back(i);
        ex.skip.push_back(std::move(no));
        ex.limit.push_back(segments);
    }
    for (uint64_t key : live) {
        const int64_t member = SegmentKeys::Member(key);
        const auto at = std::find(ex.members.begin(), ex.members.end(), static_cast<size_t>(member));
        if (member < 0 || at == ex.members.end())
            continue;
        std::vector<bool>& no = ex.skip[static_cast<size_t>(at - ex.members.begin())];
        if (SegmentKeys::Segment(key) < no.size())
            no[SegmentKeys::Segment(key)] = true;
    }
    report.membersScanned = ex.members.size();
    for (const std::vector<bool>& no : ex.skip)
        report.segmentsToExamine += static_cast<uint64_t>(std::count(no.begin(), no.end(), false));
}

bool AllZero(const uint8_t* p, size_t n)
{
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Reads windows of a lost LUN's second-index pieces from the alternatives
// its map records name: the first copy that reads the window whole and
// holds something wins (a copy of zeros was never written, or the index
// ends there, which zeros from every copy say).
class IndexWindows {
public:
    IndexWindows(EvaContext& ctx, const std::vector<LayoutRecord>& maps, uint64_t& bytesRead)
        : m_ctx(ctx), m_maps(maps), m_sources(format::PiecesOf(maps.front().type(), maps.size())),
          m_bytesRead(bytesRead)
    {
        m_preferred.fill(-1);
    }
    unsigned Pieces() const { return m_sources.count; }
    // Bytes [at, at + length) of piece m into out; false when no copy
    // reads them whole.
    bool Read(unsigned m, uint64_t at, uint8_t* out, size_t length);

private:
    bool TryCopy(const LayoutRecord& r, unsigned p, uint64_t at, uint8_t* out, size_t length);

    EvaContext& m_ctx;
    const std::vector<LayoutRecord>& m_maps;
    const format::PieceSources m_sources;
    uint64_t& m_bytesRead;
    std::array<int, format::kInterleaveWidth> m_preferred;
};

bool IndexWindows::TryCopy(const LayoutRecord& r, unsigned p, uint64_t at, uint8_t* out, size_t length)
{
    if (!IsAvailable(m_ctx, r, p))
        return false;
    const MemberDisk& m = *m_ctx.memberMap[r.row()][PositionColumn(r, p)];
    m_bytesRead += length;
    try {
        return m.ReadAt(SegmentOffset(PositionSegment(r, p)) + at, out, length).Whole();
    } catch (const EvaError&) {
        return false; // a position the platform refuses reads nothing
    }
}

bool IndexWindows::Read(unsigned m, uint64_t at, uint8_t* out, size_t length)
{
    const format::PieceSource& s = m_sources.at[m];
    const LayoutRecord& r = m_maps[s.record];
    std::vector<unsigned> order;
    if (m_preferred[m] >= 0)
        order.push_back(static_cast<unsigned>(m_preferred[m]));
    for (unsigned p = s.group.first; p < s.group.first + s.group.count; ++p)
        if (static_cast<int>(p) != m_preferred[m])
            order.push_back(p);
    bool zeros = false;
    for (unsigned p : order) {
        if (!TryCopy(r, p, at, out, length))
            continue;
        if (!AllZero(out, length)) {
            m_preferred[m] = static_cast<int>(p);
            return true;
        }
        zeros = true;
    }
    if (zeros)
        std::memset(out, 0, length);
    return zeros;
}

// The leading run of type-20 records of the index the pieces interleave
// into, read window by window. False when it does not begin with a stripe
// record on slots of the member map: no LUN. cut says where a run that
// did begin stopped because nothing more could be read.
bool CollectRecords(IndexWindows& index, const SlotTable& slots, std::vector<LayoutRecord>& out, std::string& cut)
{
    std::vector<uint8_t> window(kChunkSize);
    for (unsigned q = 0; q < format::kChunksPerRun; ++q) {
        const format::StripeByte chunk = format::RunChunk(q);
        if (chunk.position >= index.Pieces())
            return !out.empty(); // a piece not read is zero: type 0 ends the run
        for (uint64_t x = 0, w = kFirstWindow; x < kChunkSize; x += w, w *= 2) {
            w = std::min(w, kChunkSize - x);
            if (!index.Read(chunk.position, chunk.offsetInSegment + x, window.data(), static_cast<size_t>(w))) {
                cut = "no copy of its second index reads past stripe record " + std::to_string(out.size());
                return !out.empty();
            }
            for (uint64_t i = 0; i < w; i += kLayoutRecordSize) {
                const LayoutRecord r = RecordAt(window.data() + i);
                if (r.type() != format::kType20)
                    return !out.empty();
                if (out.empty() && !format::IsCandidateFirstStripe(r, slots))
                    return false;
                out.push_back(r);
            }
        }
    }
    return true;
}

// Copies of one header: equal map records.
struct CopyGroup {
    std::vector<LayoutRecord> records;
    std::vector<const Candidate*> copies;
};

std::vector<CopyGroup> GroupCopies(const std::vector<Candidate>& candidates, const EvaContext& ctx,
                                   LostLunReport& report)
{
    std::vector<std::vector<LayoutRecord>> live;
    for (const auto& lun : ctx.lunList)
        live.push_back(lun->mapRecords);
    std::vector<CopyGroup> groups;
    std::map<std::vector<std::array<uint8_t, format::kLayoutKeptBytes>>, size_t> byRecords;
    for (const Candidate& c : candidates) {
        const std::vector<LayoutRecord> records = c.Records();
        if (std::find(live.begin(), live.end(), records) != live.end()) {
            ++report.liveCopies;
            continue;
        }
        std::vector<std::array<uint8_t, format::kLayoutKeptBytes>> key;
        for (const LayoutRecord& r : records)
            key.push_back(r.raw);
        const auto [it, fresh] = byRecords.emplace(key, groups.size());
        if (fresh)
            groups.push_back({records, {}});
        groups[it->second].copies.push_back(&c);
    }
    return groups;
}

// The capacity most copies declare, with a note when they disagree.
uint64_t AgreedCapacity(EvaContext& ctx, const CopyGroup& g, const std::string& name)
{
    std::vector<uint64_t> capacities;
    for (const Candidate* c : g.copies)
        capacities.push_back(c->capacity);
    const uint64_t taken = capacities[format::MajorityCapacity(capacities)];
    std::string others;
    for (const Candidate* c : g.copies)
        if (c->capacity != taken)
            others += (others.empty() ? "" : ", ") + std::to_string(c->capacity) + " sectors at " +
                      Name(*ctx.members[c->member]) + " " + Hex(SegmentOffset(c->segment));
    if (!others.empty())
        ctx.notes.push_back(name + ": its header copies disagree on the capacity; " + std::to_string(taken) +
                            " sectors, which most copies declare, is taken (the others: " + others + ")");
    return taken;
}

// Availability of stripe positions by what they meet, and the stripes'
// fate by how many are unavailable.
LostForecast Forecast(const EvaContext& ctx, const SlotTable& slots, const std::vector<uint64_t>& ends,
                      const SegmentKeys& keys, const LostLunFacts& f, bool takeReused)
{
    LostForecast out;
    for (size_t k = 0; k < f.records.size(); ++k) {
        const LayoutRecord& r = f.records[k];
        unsigned down = 0;
        for (unsigned p = 0; p < format::kStripePositions; ++p) {
            const unsigned row = r.row(), column = PositionColumn(r, p);
            const MemberDisk* m = InMatrix(row, column) ? ctx.memberMap[row][column] : nullptr;
            if (!InMatrix(row, column) || !slots(row, column))
                ++out.onNoSlot;
            else if (!m || IsSlotMissing(ctx, row, column))
                ++out.onMissingSlots;
            else if (SegmentOffset(PositionSegment(r, p)) + kSegmentSize >
                     ends[static_cast<size_t>(SegmentKeys::Member(keys.At(r, p)))])
                ++out.beyondEnd;
            else
                continue;
            ++down;
        }
        const bool reused = std::binary_search(f.reusedStripes.begin(), f.reusedStripes.end(), k);
        if (reused && !takeReused)
            ++out.lost;
        else
            ++(down == 0 ? out.complete : down == 1 ? out.rebuilt : out.lost);
    }
    return out;
}

// Stripes of each lost LUN with a segment that a live LUN, or another lost
// LUN (its header, pieces or stripes), also uses.
void FindReused(const SegmentKeys& keys, const std::unordered_set<uint64_t>& live, std::vector<LostLunFacts>& luns,
                const std::vector<std::vector<LayoutRecord>>& maps)
{
    constexpr uint32_t kShared = UINT32_MAX;
    std::unordered_map<uint64_t, uint32_t> owner; // key -> lost LUN (from 1), kShared for several
    auto own = [&](uint64_t key, uint32_t n) {
        if (key == 0)
            return;
        const auto [it, fresh] = owner.emplace(key, n);
        if (!fresh && it->second != n)
            it->second = kShared;
    };
    for (size_t i = 0; i < luns.size(); ++i) {
        const uint32_t n = static_cast<uint32_t>(i + 1);
        for (const LostHeaderCopy& h : luns[i].headers)
            own(keys.OnMember(h.member, static_cast<uint32_t>(h.offset / kSegmentSize)), n);
        for (const LayoutRecord& r : maps[i])
            for (unsigned p = 0; p < format::kRecordPositions; ++p)
                own(keys.At(r, p), n);
        for (const LayoutRecord& r : luns[i].records)
            for (unsigned p = 0; p < format::kStripePositions; ++p)
                own(keys.At(r, p), n);
    }
    for (size_t i = 0; i < luns.size(); ++i) {
        const uint32_t n = static_cast<uint32_t>(i + 1);
        for (size_t k = 0; k < luns[i].records.size(); ++k) {
            bool reused = false;
            for (unsigned p = 0; p < format::kStripePositions && !reused; ++p) {
                const uint64_t key = keys.At(luns[i].records[k], p);
                const auto it = key ? owner.find(key) : owner.end();
                reused = key != 0 && (live.count(key) || (it != owner.end() && it->second != n));
            }
            if (reused)
                luns[i].reusedStripes.push_back(static_cast<uint32_t>(k));
        }
    }
}

} // namespace

std::string LostName(uint32_t n)
{
    return "lost-" + std::to_string(n);
}

void ScanLostLuns(EvaContext& ctx)
{
    const auto began = std::chrono::steady_clock::now();
    ctx.lostLuns.clear();
    ctx.lostReport = std::make_unique<LostLunReport>();
    LostLunReport& report = *ctx.lostReport;
    const SlotTable slots(ctx);
    const SegmentKeys keys(ctx);
    const std::unordered_set<uint64_t> live = LiveSegments(ctx, keys);
    const std::vector<uint64_t> ends = MemberEnds(ctx);

    Examination ex(ctx, slots);
    PlanExamination(ctx, ends, live, ex, report);
    ex.Run(ctx.lostSearch, report);
    report.segmentsExamined = ex.examined.load();
    report.bytesRead = ex.bytesRead.load();
    ctx.notes.insert(ctx.notes.end(), ex.notes.begin(), ex.notes.end());
    const std::vector<Candidate> candidates = ex.TakeCandidates();
    report.candidates = candidates.size();
    const std::string examined =
        std::to_string(report.segmentsExamined) + " of " + std::to_string(report.segmentsToExamine) + " segments";
    if (ex.full.load()) {
        report.stoppedAtBound = true;
        ctx.notes.push_back("the scan for lost LUNs stopped at " + std::to_string(report.candidates) +
                            " candidate headers, the most it keeps, after examining " + examined +
                            "; the lost LUNs among them are listed");
    } else if (report.stopped) {
        ctx.notes.push_back("the scan for lost LUNs was stopped after examining " + examined +
                            "; the lost LUNs found so far are listed");
    }

    std::vector<std::vector<LayoutRecord>> maps;
    std::vector<uint64_t> capacities;
    for (const CopyGroup& g : GroupCopies(candidates, ctx, report)) {
        const std::string name = LostName(static_cast<uint32_t>(report.luns.size() + 1));
        LostLunFacts f;
        IndexWindows index(ctx, g.records, report.bytesRead);
        std::string cut;
        if (!CollectRecords(index, slots, f.records, cut)) {
            ++report.rejected;
            continue;
        }
        if (!cut.empty())
            ctx.notes.push_back(name + ": " + cut + "; its stripe records end there");
        capacities.push_back(AgreedCapacity(ctx, g, name));
        for (const Candidate* c : g.copies)
            f.headers.push_back({c->member, SegmentOffset(c->segment), c->capacity});
        report.luns.push_back(std::move(f));
        maps.push_back(g.records);
    }

    FindReused(keys, live, report.luns, maps);
    for (size_t i = 0; i < report.luns.size(); ++i) {
        LostLunFacts& f = report.luns[i];
        f.forecast = Forecast(ctx, slots, ends, keys, f, ctx.lostSearch.takeReused);
        auto lun = std::make_unique<LunEntry>();
        lun->lost = static_cast<uint32_t>(i + 1);
        lun->capacitySectors = capacities[i];
        lun->sizeGiB = format::SizeGiB(capacities[i]);
        lun->mapRecords = maps[i];
        lun->stripeRecords = f.records;
        if (!ctx.lostSearch.takeReused)
            for (uint32_t k : f.reusedStripes)
                lun->stripeRecords[k] = format::WithoutSlots(f.records[k]);
        ctx.lostLuns.push_back(std::move(lun));
    }
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

} // namespace corvane
