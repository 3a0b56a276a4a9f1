#include "engine/Address.h"
#include "disk/Error.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

namespace corvane {

using JFileHandle::ExtentSet;

namespace {

bool AllZero(const uint8_t* p, size_t n);

// Every byte of span is in set.
bool CoversAll(const ExtentSet& set, const ExtentSet& span)
{
    for (const JFileHandle::Extent& e : span)
        if (!set.Covers(e.offset, e.length))
            return false;
    return true;
}

// No byte of the span in p is other than zero.
bool AllZeroIn(const uint8_t* p, const ExtentSet& span)
{
    for (const JFileHandle::Extent& e : span)
        if (!AllZero(p + e.offset, e.length))
            return false;
    return true;
}

bool AllZero(const uint8_t* p, size_t n)
{
    // Word at a time: a real header or piece has a non-zero byte early.
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w != 0)
            return false;
    }
    for (; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

std::string PositionsText(const LayoutRecord& r, unsigned first, unsigned count)
{
    return "the segment at positions " + std::to_string(first) + "-" + std::to_string(first + count - 1) + " of row " +
           std::to_string(r.row());
}

// One walk over a group of alternatives. The first copy that reads in part
// is kept in the buffer and later ones, read aside, fill its holes; a copy
// that reads whole still wins.
class AlternativeReader {
public:
    AlternativeReader(EvaContext& ctx, const LayoutRecord& r, uint8_t* buffer, bool acceptZeros, const ExtentSet& span)
        : m_ctx(ctx), m_r(r), m_buffer(buffer), m_acceptZeros(acceptZeros), m_span(span)
    {}

    // Reads the (available) position p; true once a copy was taken whole.
    bool Take(unsigned p);
    // What the walk gave; name is the segment, for the note of a merge.
    AlternativeRead Finish(const ExtentSet& needed, const std::string& name);

private:
    // Reads the span of the copy at member offset `at` into `into`.
    JFileHandle::ReadOutcome ReadSpan(const MemberDisk& m, uint64_t at, uint8_t* into) const;
    bool TakeWhole(unsigned p, const uint8_t* copy, bool zeros, const std::string& name);
    void Describe(const std::string& name, uint64_t at, const JFileHandle::ReadOutcome& got, const ExtentSet& bad,
                  bool zeros);
    void KeepBlank(unsigned p, const ExtentSet& bad);
    void Merge(const uint8_t* copy, const ExtentSet& bad);

    EvaContext& m_ctx;
    const LayoutRecord& m_r;
    uint8_t* const m_buffer;
    const bool m_acceptZeros;
    const ExtentSet& m_span;
    AlternativeRead m_out;
    bool m_taken = false;
    bool m_partial = false;
    std::unique_ptr<uint8_t[]> m_aside;
    // With acceptZeros: a copy that reads in part and holds only zeros
    // where it reads, taken when nothing better turns up.
    int m_blank = -1;
    ExtentSet m_blankMissing;
};

bool AlternativeReader::Take(unsigned p)
{
    const MemberDisk* m = m_ctx.memberMap[m_r.row()][PositionColumn(m_r, p)];
    const uint64_t at = SegmentOffset(PositionSegment(m_r, p));
    if (m_partial && !m_aside)
        m_aside = std::make_unique_for_overwrite<uint8_t[]>(kSegmentSize);
    uint8_t* into = m_partial ? m_aside.get() : m_buffer;
    const JFileHandle::ReadOutcome got = ReadSpan(*m, at, into);
    // Unreadable bytes come back as zero, so this asks about the bytes
    // that did read.
    const bool zeros = AllZeroIn(into, m_span);
    const std::string name = JFileHandle::NarrowToUtf8(m->source) + " at " + Hex(at);
    if (got.unreadable.Empty())
        return TakeWhole(p, into, zeros, name);
    const ExtentSet bad = got.unreadable.Relative(at, kSegmentSize);
    Describe(name, at, got, bad, zeros);
    if (CoversAll(bad, m_span))
        return false;
    if (zeros) {
        KeepBlank(p, bad);
    } else if (!m_partial) {
        m_partial = true;
        m_out.position = static_cast<int>(p);
        m_out.missing = bad;
    } else {
        Merge(into, bad);
    }
    return false;
}

JFileHandle::ReadOutcome AlternativeReader::ReadSpan(const MemberDisk& m, uint64_t at, uint8_t* into) const
{
    JFileHandle::ReadOutcome got;
    // Bytes not yet imaged stop the copy only once all its span is asked
    // for, so one imaging round brings the whole span.
    std::optional<UntriedBytes> untried;
    for (const JFileHandle::Extent& e : m_span) {
        try {
            const JFileHandle::ReadOutcome part = m.ReadAt(at + e.offset, into + e.offset, e.length);
            if (!part.unreadable.Empty()) {
                got.unreadable.Add(part.unreadable);
                got.lastError = part.lastError;
            }
        } catch (const UntriedBytes& u) {
            if (!untried)
                untried = u;
        }
    }
    if (untried)
        throw *untried;
    // A segment the member ends inside is not whole, whatever of it was
    // read: the copy counts as read in part.
    const uint64_t size = m.Size();
    if (size != 0 && size < at + kSegmentSize) {
        const uint64_t from = std::max(size, at);
        got.unreadable.Add(from, at + kSegmentSize - from);
        got.lastError.err = 0;
    }
    return got;
}

bool AlternativeReader::TakeWhole(unsigned p, const uint8_t* copy, bool zeros, const std::string& name)
{
    if (zeros && (!m_acceptZeros || m_partial)) {
        // Never written, or the fill of an imaging tool: a copy of nothing,
        // which would pass for a LUN of 0 bytes.
        NoteZeroCopy(m_ctx, m_r, p);
        m_out.copies += (m_out.copies.empty() ? "" : "; ") + name + ": only zeros";
        return false;
    }
    if (copy != m_buffer)
        for (const JFileHandle::Extent& e : m_span)
            std::memcpy(m_buffer + e.offset, copy + e.offset, e.length);
    m_out = {static_cast<int>(p), zeros, false, {}, {}};
    m_taken = true;
    return true;
}

// Adds what of the copy at member offset `at` did not read to the copies
// named in messages.
void AlternativeReader::Describe(const std::string& name, uint64_t at, const JFileHandle::ReadOutcome& got,
                                 const ExtentSet& bad, bool zeros)
{
    const bool none = CoversAll(bad, m_span);
    m_out.copies += (m_out.copies.empty() ? "" : "; ") + name + ": " +
                    (none ? "nothing reads" : DescribeRanges(bad, at) + " do not read") + " (" +
                    (got.lastError.err ? corvane::ErrnoText(got.lastError.err) : "the member ends") + ")" +
                    (zeros && !none ? ", only zeros elsewhere" : "");
}

void AlternativeReader::KeepBlank(unsigned p, const ExtentSet& bad)
{
    if (m_acceptZeros && m_blank < 0) {
        m_blank = static_cast<int>(p);
        m_blankMissing = bad;
    } else if (!m_acceptZeros) {
        NoteZeroCopy(m_ctx, m_r, p);
    }
}

void AlternativeReader::Merge(const uint8_t* copy, const ExtentSet& bad)
{
    // Holes of the copy so far that this one can fill.
    ExtentSet still;
    for (const JFileHandle::Extent& hole : m_out.missing) {
        for (const JFileHandle::Extent& fill : bad.Complement(hole.offset, hole.length))
            std::memcpy(m_buffer + fill.offset, copy + fill.offset, fill.length);
        still.Add(bad.Within(hole.offset, hole.length));
    }
    m_out.missing = std::move(still);
}

AlternativeRead AlternativeReader::Finish(const ExtentSet& needed, const std::string& name)
{
    if (m_taken)
        return std::move(m_out);
    if (m_partial) {
        m_out.merged = true;
        bool lacking = false;
        for (const JFileHandle::Extent& e : needed)
            lacking = lacking || m_out.missing.Intersects(e.offset, e.length);
        if (!lacking) {
            m_ctx.notes.push_back(
                name + ": no copy reads whole (" + m_out.copies + "); it is put together byte by byte" +
                (m_out.missing.Empty() ? std::string()
                                       : ", and bytes " + DescribeRanges(m_out.missing) + " of it read in no copy"));
            return std::move(m_out);
        }
        m_out.position = -1;
    } else if (m_blank >= 0) {
        std::memset(m_buffer, 0, kSegmentSize);
        m_out.position = m_blank;
        m_out.zeros = true;
        m_out.missing = std::move(m_blankMissing);
        return std::move(m_out);
    }
    // No bytes of a failed read may pass for the segment.
    std::memset(m_buffer, 0, kSegmentSize);
    return std::move(m_out);
}

} // namespace

bool IsSlotMissing(const EvaContext& ctx, unsigned row, unsigned column)
{
    return std::any_of(ctx.missingSlots.begin(), ctx.missingSlots.end(),
                       [&](const SlotKey& k) { return k.row == row && k.column == column; });
}

MemberDisk* MemberAt(const EvaContext& ctx, unsigned row, unsigned column)
{
    if (!InMatrix(row, column))
        return nullptr;
    return ctx.memberMap[row][column];
}

bool IsAvailable(const EvaContext& ctx, const LayoutRecord& r, unsigned p)
{
    const unsigned row = r.row();
    const unsigned column = PositionColumn(r, p);
    if (!InMatrix(row, column))
        return false;
    return !IsSlotMissing(ctx, row, column) && ctx.memberMap[row][column] != nullptr;
}

ExtentSet Touching(const ExtentSet& ranges, uint64_t offset, uint64_t length)
{
    ExtentSet out;
    for (const JFileHandle::Extent& e : ranges)
        if (e.offset < offset + length && offset < e.End())
            out.Add(e);
    return out;
}

ExtentSet WholeSectors(const ExtentSet& ranges)
{
    constexpr uint64_t kSector = format::kSectorSize;
    ExtentSet out;
    for (const JFileHandle::Extent& e : ranges) {
        const uint64_t from = e.offset / kSector * kSector;
        const uint64_t to =
            e.End() > UINT64_MAX - (kSector - 1) ? UINT64_MAX : (e.End() + kSector - 1) / kSector * kSector;
        out.Add(from, to - from);
    }
    return out;
}

std::string DescribeRanges(const ExtentSet& ranges, uint64_t base)
{
    std::string out;
    size_t shown = 0;
    for (const JFileHandle::Extent& e : ranges) {
        if (shown == 4) {
            out += " and " + std::to_string(ranges.Count() - shown) + " more";
            break;
        }
        out += (shown++ ? ", " : "") + Hex(base + e.offset) + " (+" + std::to_string(e.length) + ")";
    }
    return out;
}

void NoteZeroCopy(EvaContext& ctx, const LayoutRecord& r, unsigned p)
{
    const MemberDisk* m = ctx.memberMap[r.row()][PositionColumn(r, p)];
    ctx.notes.push_back(JFileHandle::NarrowToUtf8(m->source) + ": the segment at " +
                        Hex(SegmentOffset(PositionSegment(r, p))) + " (row " + std::to_string(r.row()) + ", column " +
                        std::to_string(PositionColumn(r, p)) +
                        ") holds only zeros; it is taken as unreadable and the next alternative is tried");
}

AlternativeRead ReadAlternative(EvaContext& ctx, const LayoutRecord& r, unsigned first, unsigned count, uint8_t* buffer,
                                bool acceptZeros, const ExtentSet& needed, const std::string& what,
                                const ExtentSet& span)
{
    AlternativeReader reader(ctx, r, buffer, acceptZeros, span);
    for (unsigned p = first; p < first + count && p < format::kRecordPositions; ++p)
        if (IsAvailable(ctx, r, p) && reader.Take(p))
            break;
    return reader.Finish(needed, what.empty() ? PositionsText(r, first, count) : what);
}

bool ReadFirstAlternative(EvaContext& ctx, const LayoutRecord& r, unsigned first, unsigned count, uint8_t* buffer)
{
    return static_cast<bool>(ReadAlternative(ctx, r, first, count, buffer, false));
}

} // namespace corvane
