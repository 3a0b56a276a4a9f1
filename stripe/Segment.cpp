#include "stripe/Segment.h"

#include "engine/Address.h"

#include <cstring>

namespace corvane {

void XorInto(uint8_t* a, const uint8_t* b, uint64_t n)
{
    uint64_t i = 0;
    // 64 bytes a round in 8-byte words: the compiler vectorises this.
    for (; i + 64 <= n; i += 64) {
        uint64_t x[8], y[8];
        std::memcpy(x, a + i, 64);
        std::memcpy(y, b + i, 64);
        for (int w = 0; w < 8; ++w)
            x[w] ^= y[w];
        std::memcpy(a + i, x, 64);
    }
    for (; i < n; ++i)
        a[i] ^= b[i];
}

namespace {

// OR of the exclusive-or of N buffers over [from, from + n), n a multiple of
// 64: zero when they agree (for one buffer: when its bytes are all zero).
// One pass that reads each byte once, 64 bytes a round in 8-byte words,
// which the compiler vectorises.
template <size_t N>
uint64_t XorOf(const uint8_t* const (&s)[N], uint64_t from, uint64_t n)
{
    uint64_t any[8] = {};
    for (uint64_t i = from; i < from + n; i += 64) {
        uint64_t x[8], y[8];
        std::memcpy(x, s[0] + i, 64);
        for (size_t p = 1; p < N; ++p) {
            std::memcpy(y, s[p] + i, 64);
            for (int w = 0; w < 8; ++w)
                x[w] ^= y[w];
        }
        for (int w = 0; w < 8; ++w)
            any[w] |= x[w];
    }
    uint64_t all = 0;
    for (uint64_t w : any)
        all |= w;
    return all;
}

// The parity check per block, where mismatch(b) is nonzero when the five
// segments disagree somewhere in block b.
template <class Mismatch>
void CheckBlocks(uint64_t stripe, const std::array<SegmentState*, kStripePositions>& seg, ParityOutcome& out,
                 Mismatch&& mismatch)
{
    constexpr uint32_t kBlocks = static_cast<uint32_t>(kSegmentSize / kParityBlock);
    out = ParityOutcome{};
    ExtentSet bad;
    for (const SegmentState* s : seg) {
        if (s->source != SegmentSource::Buffer) {
            out.unverifiable = kBlocks;
            return;
        }
        bad.Add(s->unreadable);
    }
    for (uint64_t b = 0; b < kSegmentSize; b += kParityBlock) {
        if (!bad.Empty() && bad.Intersects(b, kParityBlock)) {
            ++out.unverifiable;
            continue;
        }
        if (mismatch(b) == 0) {
            ++out.consistent;
            continue;
        }
        ++out.inconsistent;
        for (unsigned p = 0; p < kInterleaveWidth; ++p)
            AddLunRanges(stripe, p, b, kParityBlock, out.inconsistentRanges);
    }
}

} // namespace

void CheckParity(uint64_t stripe, const std::array<SegmentState*, kStripePositions>& seg, ParityOutcome& out)
{
    const uint8_t* const at[kStripePositions] = {seg[0]->buffer, seg[1]->buffer, seg[2]->buffer, seg[3]->buffer,
                                                 seg[4]->buffer};
    CheckBlocks(stripe, seg, out, [&at](uint64_t b) { return XorOf(at, b, kParityBlock); });
}

void CheckParitySum(uint64_t stripe, const std::array<SegmentState*, kStripePositions>& seg, const uint8_t* sum,
                    ParityOutcome& out)
{
    const uint8_t* const one[1] = {sum};
    CheckBlocks(stripe, seg, out, [&one](uint64_t b) { return XorOf(one, b, kParityBlock); });
}

bool LoadRange(SegmentState& s, uint64_t from, uint64_t length, const JFileHandle::ReadPolicy& policy,
               std::string& error)
{
    for (const JFileHandle::Extent& e : s.loaded.Complement(from, length)) {
        if (s.source == SegmentSource::Absent || !s.member || !s.member->io) {
            std::memset(s.At(e.offset), 0, e.length);
            s.unreadable.Add(e);
            s.loaded.Add(e);
            continue;
        }
        const JFileHandle::ReadOutcome r =
            JFileHandle::ReadCarefully(*s.member->io, s.offset + e.offset, s.At(e.offset), e.length, policy);
        if (r.refused) {
            // What a failed seek was: "seek failed: SOURCE at 0xOFFSET ...".
            JFileHandle::IoError where = r.lastError;
            where.op = "seek";
            where.source = s.member->source; // the name the user gave
            error = where.Message();
            return false;
        }
        s.unreadable.Add(r.unreadable.Relative(s.offset, kSegmentSize));
        s.loaded.Add(e);
    }
    return true;
}

bool LoadInTurn(std::vector<RangeLoad>& loads, const JFileHandle::ReadPolicy& policy, std::string& error)
{
    for (RangeLoad& l : loads)
        for (const JFileHandle::Extent& e : l.ranges)
            if (!LoadRange(*l.segment, e.offset, e.length, policy, error))
                return false;
    return true;
}

void AddLunRanges(uint64_t stripe, unsigned p, uint64_t from, uint64_t length, ExtentSet& out)
{
    format::ForEachLunRange(stripe, p, from, length, [&out](uint64_t at, uint64_t n) { out.Add(at, n); });
}

namespace {

using Positions = std::array<SegmentState*, kStripePositions>;

// The bytes of a set that s has not brought in yet.
ExtentSet NotLoaded(const SegmentState& s, const ExtentSet& set)
{
    ExtentSet r;
    for (const JFileHandle::Extent& e : set)
        r.Add(s.loaded.Complement(e.offset, e.length));
    return r;
}

// The bytes of a set that s could not read.
ExtentSet UnreadableIn(const SegmentState& s, const ExtentSet& set)
{
    ExtentSet r;
    for (const JFileHandle::Extent& e : set)
        r.Add(s.unreadable.Within(e.offset, e.length));
    return r;
}

// The unreadable bytes of every position below upTo but p (the data
// positions alone when upTo is kInterleaveWidth).
ExtentSet OthersUnreadable(const Positions& seg, unsigned p, unsigned upTo = kStripePositions)
{
    ExtentSet others;
    for (unsigned q = 0; q < upTo; ++q)
        if (q != p)
            others.Add(seg[q]->unreadable);
    return others;
}

// Brings in what the loads name, through batch or one after another.
bool Bring(std::vector<RangeLoad>& loads, const JFileHandle::ReadPolicy& policy, const LoadBatchFn& batch,
           std::string& error)
{
    std::erase_if(loads, [](const RangeLoad& l) { return l.ranges.Empty(); });
    if (loads.empty())
        return true;
    return batch ? batch(loads, error) : LoadInTurn(loads, policy, error);
}

// Where a rebuild needs the parity: where exactly one data position is
// unreadable.
ExtentSet ParityNeeds(const Positions& seg, const std::array<ExtentSet, kInterleaveWidth>& bad)
{
    ExtentSet need;
    for (unsigned p = 0; p < kInterleaveWidth; ++p) {
        const ExtentSet others = OthersUnreadable(seg, p, kInterleaveWidth);
        for (const JFileHandle::Extent& e : bad[p])
            need.Add(others.Complement(e.offset, e.length));
    }
    return need;
}

// Rebuilds or zeroes the bad bytes of data position p: rebuilt where every
// other position read, zero (and lost) where another one did not either.
void Repair(uint64_t stripe, const Positions& seg, unsigned p, const ExtentSet& bad, StripeOutcome& out)
{
    SegmentState& s = *seg[p];
    const ExtentSet others = OthersUnreadable(seg, p);
    bool loss = false;
    for (const JFileHandle::Extent& e : bad) {
        const ExtentSet lost = others.Within(e.offset, e.length);
        for (const JFileHandle::Extent& l : lost) {
            std::memset(s.At(l.offset), 0, l.length);
            out.lost += l.length;
            AddLunRanges(stripe, p, l.offset, l.length, out.lostRanges);
            loss = true;
        }
        for (const JFileHandle::Extent& r : lost.Complement(e.offset, e.length)) {
            std::memset(s.At(r.offset), 0, r.length);
            for (unsigned q = 0; q < kStripePositions; ++q)
                if (q != p)
                    XorInto(s.At(r.offset), seg[q]->At(r.offset), r.length);
            out.rebuilt += r.length;
        }
    }
    out.segmentsWithLoss += loss ? 1 : 0;
}

} // namespace

bool ResolveRanges(uint64_t stripe, const std::array<SegmentState*, kStripePositions>& seg, const StripeNeeds& wanted,
                   const JFileHandle::ReadPolicy& policy, StripeOutcome& out, std::string& error,
                   const LoadBatchFn& batch)
{
    out = StripeOutcome{};
    std::vector<RangeLoad> loads;
    uint64_t total = 0;
    for (unsigned p = 0; p < kInterleaveWidth; ++p) {
        loads.push_back({seg[p], NotLoaded(*seg[p], wanted[p])});
        total += wanted[p].Total();
    }
    if (!Bring(loads, policy, batch, error))
        return false;

    // A wanted byte that did not read needs the same bytes of every other
    // data position, read or not, to be rebuilt.
    std::array<ExtentSet, kInterleaveWidth> bad;
    ExtentSet rebuild;
    for (unsigned p = 0; p < kInterleaveWidth; ++p) {
        bad[p] = UnreadableIn(*seg[p], wanted[p]);
        rebuild.Add(bad[p]);
    }
    out.read = total;
    if (rebuild.Empty())
        return true;
    loads.clear();
    for (unsigned p = 0; p < kInterleaveWidth; ++p)
        loads.push_back({seg[p], NotLoaded(*seg[p], rebuild)});
    if (!Bring(loads, policy, batch, error))
        return false;

    SegmentState& parity = *seg[kParityPosition];
    if (parity.source == SegmentSource::Absent) {
        parity.unreadable = ExtentSet{{0, kSegmentSize}};
    } else {
        loads.assign(1, {&parity, NotLoaded(parity, ParityNeeds(seg, bad))});
        if (!Bring(loads, policy, batch, error))
            return false;
    }
    for (unsigned p = 0; p < kInterleaveWidth; ++p)
        Repair(stripe, seg, p, bad[p], out);
    out.read = total - out.rebuilt - out.lost;
    return true;
}

bool ResolveStripe(uint64_t stripe, const std::array<SegmentState*, kStripePositions>& seg, bool keepKernel,
                   const JFileHandle::ReadPolicy& policy, StripeOutcome& out, std::string& error)
{
    out = StripeOutcome{};
    bool whole = true, kernel = false;
    for (unsigned p = 0; p < kInterleaveWidth; ++p) {
        whole = whole && seg[p]->source != SegmentSource::Absent && seg[p]->unreadable.Empty();
        kernel = kernel || seg[p]->source == SegmentSource::Kernel || seg[p]->source == SegmentSource::OnDemand;
    }
    if (whole && (keepKernel || !kernel)) {
        out.read = kRunSize;
        return true;
    }
    // The stripe is written from the data buffers: every data position is
    // read in full (good bytes once), an absent one counts as unreadable.
    for (unsigned p = 0; p < kInterleaveWidth; ++p) {
        if (seg[p]->source == SegmentSource::Absent) {
            seg[p]->unreadable = ExtentSet{{0, kSegmentSize}};
            seg[p]->loaded = ExtentSet{{0, kSegmentSize}};
            continue;
        }
        if (!LoadRange(*seg[p], 0, kSegmentSize, policy, error))
            return false;
        seg[p]->source = SegmentSource::Buffer;
    }
    const ExtentSet all{{0, kSegmentSize}};
    return ResolveRanges(stripe, seg, {all, all, all, all}, policy, out, error);
}

} // namespace corvane
