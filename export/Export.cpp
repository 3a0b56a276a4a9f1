#include "export/Export.h"

#include "engine/Address.h"
#include "engine/Errors.h"
#include "export/MemberReader.h"
#include "export/StripeWriter.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <unistd.h>

namespace corvane {

namespace {

int32_t Clamp32(uint64_t v)
{
    return v > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(v);
}

// What the written stripes gave, added up as the writer goes.
class Tally {
public:
    void Add(uint64_t stripe, const StripeOutcome& o, const std::array<SegmentState*, kStripePositions>& seg,
             bool parity)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (parity)
            AddParityOf(o.parity, seg);
        if (o.lost > 0)
            ++m_sum.damaged;
        else if (o.rebuilt > 0)
            ++m_sum.rebuilt;
        else
            ++m_sum.complete;
        if (o.rebuilt > 0)
            m_rebuilt.Add(format::StripeStart(stripe), kRunSize);
        m_sum.zeroFilledSegments += o.segmentsWithLoss;
        m_sum.bytesRead += o.read;
        m_sum.bytesRebuilt += o.rebuilt;
        m_sum.bytesLost += o.lost;
        m_lost.Add(o.lostRanges);
    }
    // Sources in the context's member order.
    ExportReport Snapshot(const EvaContext& ctx) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ExportReport r = m_sum;
        for (const JFileHandle::Extent& e : m_lost)
            r.zeroRanges.push_back({e.offset, e.length});
        for (const JFileHandle::Extent& e : m_rebuilt)
            r.rebuiltStripes.push_back({e.offset, e.length});
        for (const JFileHandle::Extent& e : m_inconsistent)
            r.parity.inconsistentRanges.push_back({e.offset, e.length});
        for (const auto& m : ctx.members) {
            const auto it = m_sources.find(m.get());
            if (it != m_sources.end())
                r.parity.sources.push_back({m->source, it->second.first, it->second.second});
            if (std::find(m_shared.begin(), m_shared.end(), m.get()) != m_shared.end())
                r.parity.shared.push_back(m->source);
        }
        return r;
    }

private:
    void AddParityOf(const ParityOutcome& o, const std::array<SegmentState*, kStripePositions>& seg)
    {
        ParityReport& p = m_sum.parity;
        p.consistentBlocks += o.consistent;
        p.inconsistentBlocks += o.inconsistent;
        p.unverifiableBlocks += o.unverifiable;
        const bool bad = o.inconsistent > 0;
        ++(bad ? p.inconsistent : o.unverifiable > 0 ? p.unverifiable : p.consistent);
        m_inconsistent.Add(o.inconsistentRanges);
        std::vector<const MemberDisk*> in;
        for (const SegmentState* s : seg)
            if (s->source != SegmentSource::Absent && s->member &&
                std::find(in.begin(), in.end(), s->member) == in.end())
                in.push_back(s->member);
        for (const MemberDisk* m : in) {
            auto& c = m_sources[m];
            ++c.first;
            c.second += bad ? 1 : 0;
        }
        if (!bad)
            return;
        if (p.inconsistent == 1)
            m_shared = in;
        else
            std::erase_if(m_shared,
                          [&](const MemberDisk* m) { return std::find(in.begin(), in.end(), m) == in.end(); });
    }

    mutable std::mutex m_mutex;
    ExportReport m_sum;
    ExtentSet m_lost;
    ExtentSet m_rebuilt;
    ExtentSet m_inconsistent;
    std::map<const MemberDisk*, std::pair<uint32_t, uint32_t>> m_sources;
    std::vector<const MemberDisk*> m_shared;
};

// Shared by the export thread and every thread it starts, so a thread the
// export leaves behind (stuck in the kernel) keeps what it uses, the
// context's reading job included, until it returns.
class Pipeline {
public:
    Pipeline(JobGuard job, EvaContext& ctx, ExportTarget* target, const std::vector<LayoutRecord>& records,
             uint32_t first, const ExportControl& control)
        : m_job(std::move(job)), m_ctx(ctx), m_target(target), m_records(records), m_first(first), m_control(control)
    {}

    void Prepare();
    void Start(const std::shared_ptr<Pipeline>& self);
    void Run(ExportProgressFn progress, void* user);
    void Shutdown() noexcept;
    // After Shutdown: the finished line, the final sync, the report and the
    // last checkpoint; throws the first failure.
    ExportReport Finish(time_t startTime, const std::exception_ptr& thrown);
    bool Failed() const { return m_failure.Failed(); }

private:
    MemberReader* ReaderAt(const LayoutRecord& r, unsigned p) const
    {
        const unsigned row = r.row();
        const unsigned column = PositionColumn(r, p);
        return InMatrix(row, column) ? m_matrix[row][column] : nullptr;
    }
    void PrepareWriter();
    void QueueRequests();
    // Progress, console line and checkpoint before stripe n.
    void Announce(uint32_t n, std::chrono::steady_clock::time_point& lastCheckpoint);
    // Assembles stripe n into the next writer slot and hands it over.
    bool Assemble(uint32_t n);
    bool TakeSegments(StripeSlot& slot, const LayoutRecord& rec);
    // Waits until t holds want (false: stopped), loading a stripe the
    // writer hands back meanwhile.
    bool Await(const Turn& t, uint64_t want);
    void ServeHandedBack() noexcept;
    // Stripes written so far, and what they gave.
    ExportReport Report(bool cancelled) const;
    // Makes what the report calls written durable, then hands it on.
    void Checkpoint();
    // Syncs the target; false (and never again true) once a sync failed.
    bool Sync();
    bool Stopping() const { return m_control.stop && m_control.stop->load(std::memory_order_relaxed); }
    // While stopping: whether the second a stop leaves the threads is up.
    bool GiveUp();
    // Waits until the threads [from, to) of m_exited have left, or a stop
    // gave up on them.
    void AwaitExit(size_t from, size_t to);
    // Joins the threads that left; leaves the others behind.
    void LeaveStuck() noexcept;

    JobGuard m_job; // first: given back last, when the last thread has left
    EvaContext& m_ctx;
    ExportTarget* const m_target; // none: a parity check alone
    const std::vector<LayoutRecord>& m_records;
    const uint32_t m_first;
    const ExportControl& m_control;
    FirstFailure m_failure;
    Doorbell m_bell;                                      // the export thread sleeps on it
    std::vector<std::unique_ptr<MemberReader>> m_readers; // matrix order
    std::unique_ptr<ParityFold> m_fold;                   // a check alone: the stripes' sums
    std::array<std::array<MemberReader*, kColumns>, kRows> m_matrix{};
    StripeWriter m_writer;
    uint64_t m_handed = 0;
    Tally m_tally;
    ExportProgressFn m_progress = nullptr;
    void* m_user = nullptr;
    mutable LeaveGate m_gate;
    uint32_t m_synced = 0;       // stripes the last successful sync covered
    bool m_syncBroken = false;   // a sync failed: nothing later counts as durable
    bool m_abandoned = false;    // threads were left behind
    bool m_failedBefore = false; // a failure recorded before they were
    std::optional<std::chrono::steady_clock::time_point> m_stopSeen;
    // One flag per thread started (readers in matrix order, then the
    // writer), set as its last act.
    std::unique_ptr<std::atomic<bool>[]> m_exited;
    // Last: stopped and joined (or left behind) before the rings they use go.
    std::vector<std::jthread> m_readerThreads;
    std::jthread m_writerThread;
    std::jthread m_watch; // rings the bell while a stop is pending
};

void Pipeline::PrepareWriter()
{
    StripeWriter& w = m_writer;
    w.target = m_target;
    w.dropWhen = m_control.stop;
    w.failure = &m_failure;
    w.console = m_control.console;
    w.hasher = m_control.hasher;
    w.retired = &m_bell;
    w.gate = &m_gate;
    // Called inside the gate.
    w.onWritten = [this](const StripeSlot& slot) {
        m_tally.Add(slot.stripe, slot.outcome, slot.segments, m_control.verifyParity);
        if (m_control.onWritten)
            m_control.onWritten(m_writer.tally.written.load(std::memory_order_acquire));
    };
}

void Pipeline::Prepare()
{
    PrepareWriter();
    if (m_control.verifyParity && !m_control.writeTarget)
        m_fold = std::make_unique<ParityFold>();
    for (unsigned row = 0; row < static_cast<unsigned>(kRows); ++row) {
        for (unsigned column = 0; column < static_cast<unsigned>(kColumns); ++column) {
            MemberDisk* m = m_ctx.memberMap[row][column];
            if (!m)
                continue;
            auto r = std::make_unique<MemberReader>();
            BindMember(*r, m);
            r->failure = &m_failure;
            r->console = m_control.console;
            r->policy = m_ctx.readPolicy;
            r->filled = &m_bell;
            // A check alone sums each segment as it reads it; readers that
            // stay a few segments ahead of the check keep the sums in the
            // cache for it.
            if (m_fold) {
                r->lead = 4;
                r->fold = m_fold.get();
                r->piece.resize(kFoldPiece);
            }
            r->kernelCopy = m_target && m->io && m_target->CopiesFrom(*m->io);
            m_matrix[row][column] = r.get();
            m_readers.push_back(std::move(r));
        }
    }
    QueueRequests();
}

void Pipeline::QueueRequests()
{
    // Every request is queued before any thread starts, in the order the
    // export thread will take the segments.
    for (size_t k = m_first; k < m_records.size(); ++k) {
        bool degraded = false;
        for (unsigned p = 0; p < kInterleaveWidth; ++p)
            degraded = degraded || !ReaderAt(m_records[k], p);
        for (unsigned p = 0; p < kStripePositions; ++p)
            if (MemberReader* r = ReaderAt(m_records[k], p))
                r->requests.push_back({PositionSegment(m_records[k], p),
                                       ServePosition(true, p, degraded || m_control.verifyParity, r->kernelCopy),
                                       static_cast<uint32_t>(k - m_first)});
    }
}

void Pipeline::Start(const std::shared_ptr<Pipeline>& self)
{
    m_exited = std::make_unique<std::atomic<bool>[]>(m_readers.size() + 1);
    unsigned index = 0;
    try {
        if (m_control.stop)
            m_watch = std::jthread([this](std::stop_token stop) {
                // A stop may come from a signal handler, which cannot ring;
                // and a runtime may hold a signal back until the thread it
                // hit wakes up (ThreadSanitizer does), so the export thread
                // is woken now and then whatever the flag says.
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock<std::mutex> lock(m);
                while (!cv.wait_for(lock, stop, std::chrono::milliseconds(50), [] { return false; }) &&
                       !stop.stop_requested())
                    m_bell.Ring();
            });
        for (const auto& r : m_readers) {
            if (m_control.beforeThreadStart)
                m_control.beforeThreadStart(index);
            m_readerThreads.emplace_back([self, r = r.get(), index](std::stop_token stop) {
                RunMemberReader(stop, *r);
                self->m_exited[index].store(true);
                self->m_bell.Ring();
            });
            ++index;
        }
        if (m_control.beforeThreadStart)
            m_control.beforeThreadStart(index);
        m_writerThread = std::jthread([self, index](std::stop_token stop) {
            RunStripeWriter(stop, self->m_writer);
            self->m_exited[index].store(true);
            self->m_bell.Ring();
        });
    } catch (const std::system_error& e) {
        m_failure.Record(kCreateThreadFailed,
                         std::string("cannot start export thread ") + std::to_string(index) + ": " + e.what());
    }
}

void Pipeline::Announce(uint32_t n, std::chrono::steady_clock::time_point& lastCheckpoint)
{
    const uint32_t count = static_cast<uint32_t>(m_records.size());
    if (m_progress)
        m_progress(Clamp32(count), Clamp32(n), m_user);
    if (FILE* const console = m_control.console) {
        std::fprintf(console, "%d-%d\r", Clamp32(n), Clamp32(count));
        if (::isatty(fileno(console)))
            std::fflush(console);
    }
    if (m_control.checkpoint) {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastCheckpoint >= m_control.checkpointInterval) {
            Checkpoint();
            lastCheckpoint = now;
        }
    }
}

void Pipeline::Run(ExportProgressFn progress, void* user)
{
    m_progress = progress;
    m_user = user;
    auto lastCheckpoint = std::chrono::steady_clock::now();
    for (uint32_t n = m_first; n < m_records.size(); ++n) {
        if ((m_control.stop && m_control.stop->load()) || m_failure.Failed())
            return;
        Announce(n, lastCheckpoint);
        if (!Assemble(n))
            return;
    }
}

bool Pipeline::Assemble(uint32_t n)
{
    StripeSlot& slot = m_writer.slots[m_handed % kRingSlots];
    if (!Await(slot.turn, FreeTurn(m_handed)))
        return false;
    slot.stripe = n;
    slot.unusable = false;
    if (!TakeSegments(slot, m_records[n]))
        return false;
    std::string error;
    if (!ResolveStripe(n, slot.segments, m_target && m_target->KernelCopying(), m_ctx.readPolicy, slot.outcome,
                       error)) {
        m_failure.Record(kSeekFailed, error);
        ReleaseHeld(slot);
        return false;
    }
    if (m_fold) {
        CheckParitySum(n, slot.segments, m_fold->Sum(n - m_first), slot.outcome.parity);
        m_fold->Checked(n - m_first);
    } else if (m_control.verifyParity) {
        CheckParity(n, slot.segments, slot.outcome.parity);
    }
    // From here the slot and the reader slots it holds are the writer's.
    PassTurn(slot.turn, FreeTurn(m_handed), FilledTurn(m_handed));
    ++m_handed;
    return true;
}

bool Pipeline::TakeSegments(StripeSlot& slot, const LayoutRecord& rec)
{
    for (unsigned p = 0; p < kStripePositions; ++p) {
        MemberReader* r = ReaderAt(rec, p);
        if (!r) {
            slot.absent[p].Reset(ServePosition(false, p, false, false), nullptr, 0,
                                 slot.scratch.data() + p * kSegmentSize);
            slot.segments[p] = &slot.absent[p];
            slot.held[p] = nullptr;
            continue;
        }
        // Two positions naming one cell take consecutive requests.
        const uint64_t i = r->consumed++;
        RingSlot& ring = SlotOf(*r, i);
        if (!Await(ring.turn, FilledTurn(i)))
            return false;
        slot.segments[p] = &ring.segment;
        slot.held[p] = &ring;
        slot.heldRequest[p] = i;
    }
    return true;
}

bool Pipeline::Await(const Turn& t, uint64_t want)
{
    return AwaitRing(m_bell, [&]() -> std::optional<bool> {
        // A member that never answers must not keep a stop waiting.
        if (Stopping())
            return false;
        ServeHandedBack();
        const uint64_t v = t.load(std::memory_order_acquire);
        if (v == want)
            return true;
        if (v == kStopped)
            return false;
        return std::nullopt;
    });
}

void Pipeline::ServeHandedBack() noexcept
{
    const uint64_t n = m_writer.handedBack.load(std::memory_order_acquire);
    if (n == StripeWriter::kNoStripe)
        return;
    m_writer.handedBack.store(StripeWriter::kNoStripe, std::memory_order_relaxed);
    // The kernel could not copy it: its positions are read into their
    // buffers here, with their damage found and rebuilt.
    StripeSlot& slot = m_writer.slots[n % kRingSlots];
    std::string error;
    try {
        slot.unusable = !ResolveStripe(slot.stripe, slot.segments, false, m_ctx.readPolicy, slot.outcome, error);
    } catch (const std::exception& e) {
        slot.unusable = true;
        error = std::string("read failed: ") + e.what();
    }
    if (slot.unusable)
        m_failure.Record(kSeekFailed, error);
    PassTurn(slot.turn, ReturnedTurn(n), FilledTurn(n));
}

bool Pipeline::GiveUp()
{
    if (!Stopping())
        return false;
    const auto now = std::chrono::steady_clock::now();
    if (!m_stopSeen)
        m_stopSeen = now;
    return now - *m_stopSeen >= std::chrono::milliseconds(800);
}

void Pipeline::AwaitExit(size_t from, size_t to)
{
    AwaitRing(m_bell, [&]() -> std::optional<bool> {
        ServeHandedBack();
        for (size_t i = from; i < to; ++i)
            if (!m_exited[i].load())
                return GiveUp() ? std::optional<bool>(false) : std::nullopt;
        return true;
    });
}

void Pipeline::Shutdown() noexcept
{
    const size_t writer = m_readers.size();
    if (m_writerThread.joinable()) {
        // The writer first deals with every stripe handed to it (written,
        // or dropped on a stop or after a failed write).
        AwaitRing(m_bell, [this]() -> std::optional<bool> {
            ServeHandedBack();
            if (m_writer.tally.retired.load(std::memory_order_acquire) >= m_handed)
                return true;
            return GiveUp() ? std::optional<bool>(false) : std::nullopt;
        });
        m_writerThread.request_stop();
        AwaitExit(writer, writer + 1);
    }
    for (std::jthread& t : m_readerThreads)
        t.request_stop();
    AwaitExit(0, m_readerThreads.size());
    LeaveStuck();
    m_watch = {};
}

void Pipeline::LeaveStuck() noexcept
{
    std::vector<std::jthread*> all;
    for (std::jthread& t : m_readerThreads)
        all.push_back(&t);
    all.push_back(&m_writerThread);
    bool stuck = false;
    for (size_t i = 0; i < all.size(); ++i)
        stuck = stuck || (all[i]->joinable() && !m_exited[i].load());
    if (stuck) {
        m_failedBefore = m_failure.Failed();
        // Claimed so that a thread returning later records nothing the
        // report could read half written.
        m_failure.Record(0, {});
        m_gate.Close();
        m_abandoned = true;
    }
    for (size_t i = 0; i < all.size(); ++i) {
        if (!all[i]->joinable())
            continue;
        if (m_exited[i].load())
            all[i]->join();
        else
            all[i]->detach();
    }
}

ExportReport Pipeline::Report(bool cancelled) const
{
    // The writer counts a stripe written and adds its outcome inside the
    // gate: read both inside it too, or a checkpoint could count a stripe
    // done whose zero-filled ranges it does not hold yet. (Once the gate is
    // closed the writer adds nothing more.)
    const std::unique_lock<std::mutex> held = m_gate.Enter();
    ExportReport rep = m_tally.Snapshot(m_ctx);
    rep.stripes = static_cast<uint32_t>(m_records.size());
    rep.firstStripe = m_first;
    rep.written = m_writer.tally.written.load(std::memory_order_acquire);
    rep.unsynced = m_target ? rep.written - std::min(m_synced, rep.written) : 0;
    rep.cancelled = cancelled;
    rep.abandoned = m_abandoned;
    rep.parity.checked = m_control.verifyParity;
    return rep;
}

bool Pipeline::Sync()
{
    if (!m_target)
        return true;
    if (m_syncBroken)
        return false;
    // Counted before the sync, so every stripe it covers was written
    // before the sync began.
    const uint32_t written = m_writer.tally.written.load(std::memory_order_acquire);
    std::string error;
    if (m_target->Flush(error)) {
        m_synced = written;
        return true;
    }
    // A later sync may succeed although these writes are lost (the kernel
    // reports a failed writeback once): nothing after the last good sync
    // is taken as durable again.
    m_syncBroken = true;
    m_failure.Record(kWriteFailed, error + "; nothing written since the last successful sync counts as done (" +
                                       std::to_string(m_first + m_synced) + " stripes are)");
    return false;
}

void Pipeline::Checkpoint()
{
    Sync();
    m_control.checkpoint(Report(false));
}

ExportReport Pipeline::Finish(time_t startTime, const std::exception_ptr& thrown)
{
    const time_t endTime = std::time(nullptr);
    ConsoleLine(m_control.console, Texts().finished + std::to_string(static_cast<long long>(endTime)) +
                                       std::to_string(static_cast<long long>(startTime)));
    // Durable before anyone is told it is done. Threads left behind may
    // still write: the last good sync stands.
    if (!m_abandoned)
        Sync();

    const uint32_t count = static_cast<uint32_t>(m_records.size());
    const uint32_t written = m_writer.tally.written.load();
    const bool failedHere = m_abandoned ? m_failedBefore : m_failure.Failed();
    const bool cancelled =
        !failedHere && !thrown && m_control.stop && m_control.stop->load() && m_first + written < count;
    const ExportReport report = Report(cancelled);
    if (m_control.report)
        *m_control.report = report;
    const bool failed = failedHere || thrown;
    if (m_control.checkpoint) {
        try {
            m_control.checkpoint(report);
        } catch (...) {
            if (!failed)
                throw;
        }
    }
    if (failedHere)
        throw EvaError(m_failure.Code(), m_failure.Reason());
    if (thrown)
        std::rethrow_exception(thrown);
    return report;
}

} // namespace

void MergeRanges(std::vector<ByteRange>& ranges, const std::vector<ByteRange>& more)
{
    ExtentSet merged;
    for (const std::vector<ByteRange>* list : {&std::as_const(ranges), &more})
        for (const ByteRange& r : *list)
            merged.Add(r.offset, r.length);
    ranges.clear();
    for (const JFileHandle::Extent& e : merged)
        ranges.push_back({e.offset, e.length});
}

void AddParity(ParityReport& a, const ParityReport& b)
{
    if (b.inconsistent > 0) {
        if (a.inconsistent == 0)
            a.shared = b.shared;
        else
            std::erase_if(a.shared, [&](const std::string& s) {
                return std::find(b.shared.begin(), b.shared.end(), s) == b.shared.end();
            });
    }
    a.checked = a.checked || b.checked;
    a.consistent += b.consistent;
    a.inconsistent += b.inconsistent;
    a.unverifiable += b.unverifiable;
    a.consistentBlocks += b.consistentBlocks;
    a.inconsistentBlocks += b.inconsistentBlocks;
    a.unverifiableBlocks += b.unverifiableBlocks;
    MergeRanges(a.inconsistentRanges, b.inconsistentRanges);
    for (const ParityReport::Source& s : b.sources) {
        auto it = std::find_if(a.sources.begin(), a.sources.end(),
                               [&](const ParityReport::Source& x) { return x.source == s.source; });
        if (it == a.sources.end()) {
            a.sources.push_back(s);
        } else {
            it->stripes += s.stripes;
            it->inconsistent += s.inconsistent;
        }
    }
}

void ApplyReport(RescueMap& map, const ExportReport& report)
{
    const uint64_t from = format::StripeStart(report.firstStripe);
    const uint64_t to = std::min(report.SyncedEnd(), map.Size());
    if (from >= to)
        return;
    std::vector<MapSpan> spans;
    uint64_t pos = from;
    for (const ByteRange& z : report.zeroRanges) {
        const uint64_t a = std::max(z.offset, pos);
        const uint64_t b = std::min(z.offset + z.length, to);
        if (a >= b)
            continue;
        if (a > pos)
            spans.push_back({pos, a - pos, '+'});
        spans.push_back({a, b - a, '-'});
        pos = b;
    }
    if (pos < to)
        spans.push_back({pos, to - pos, '+'});
    map.Splice(from, to, spans);
}

namespace {

// Why the target cannot take the export from startOffset on, and the code
// to raise; 0 when it can (and it is positioned for the first stripe).
std::pair<int, std::string> PlaceTarget(ExportTarget* target, bool write, uint64_t startOffset, uint32_t count,
                                        uint32_t first)
{
    if (!target && write)
        return {kOpenDeviceFailed, "no export target is open"};
    const std::string shown = target ? target->Path() : std::string();
    // The last byte written must be addressable: start + count x 8 MiB.
    if (startOffset > static_cast<uint64_t>(INT64_MAX) ||
        format::StripeStart(count) > static_cast<uint64_t>(INT64_MAX) - startOffset)
        return {kSeekFailed, "seek failed: " + shown + ": offset " + std::to_string(startOffset) +
                                 " + LUN size is beyond what a target can address"};
    const uint64_t firstAt = startOffset + format::StripeStart(first);
    if (target && !target->Io().Seek(firstAt))
        return {kSeekFailed, "seek failed: " + shown + " to offset " + Hex(firstAt)};
    if (target)
        target->start = startOffset;
    return {0, {}};
}

} // namespace

ExportReport ExportLun(EvaContext& ctx, const std::vector<LayoutRecord>& records, uint64_t startOffset,
                       ExportProgressFn progress, void* user, const ExportControl& control)
{
    JobGuard job(ctx, JobMode::Reading);
    if (!job.Held())
        Raise(kOpenDeviceFailed, job.Refusal());
    if (records.size() > static_cast<size_t>(INT32_MAX))
        Raise(kBufferOverflow, "the LUN has more stripe records than an export can count");
    const uint32_t count = static_cast<uint32_t>(records.size());
    const uint32_t first = std::min(control.firstStripe, count);
    auto fail = [&](int code, std::string reason) {
        if (control.report) {
            *control.report = ExportReport{};
            control.report->stripes = count;
            control.report->firstStripe = first;
        }
        Raise(code, std::move(reason));
    };
    ExportTarget* const target = control.writeTarget ? control.target : nullptr;
    if (auto [code, reason] = PlaceTarget(target, control.writeTarget, startOffset, count, first); code != 0)
        fail(code, std::move(reason));

    std::shared_ptr<Pipeline> pipe;
    try {
        pipe = std::make_shared<Pipeline>(std::move(job), ctx, target, records, first, control);
        pipe->Prepare();
    } catch (...) {
        fail(kCreateThreadFailed, "cannot prepare the export's readers (out of memory?)");
    }
    time_t startTime = std::time(nullptr);
    std::exception_ptr thrown;
    try {
        pipe->Start(pipe);
        if (!pipe->Failed()) {
            startTime = std::time(nullptr);
            pipe->Run(progress, user);
        }
    } catch (...) {
        thrown = std::current_exception();
    }
    pipe->Shutdown();
    return pipe->Finish(startTime, thrown);
}

} // namespace corvane
