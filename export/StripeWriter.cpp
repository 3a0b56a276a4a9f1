#include "export/StripeWriter.h"

#include "engine/Errors.h"
#include "export/StripeHash.h"

#include <deque>
#include <exception>

namespace corvane {

StripeSlot::StripeSlot() : scratch(kRunSize) {}

StripeWriter::StripeWriter()
{
    for (unsigned s = 0; s < kRingSlots; ++s)
        slots[s].turn.store(FreeTurn(s));
}

void ReleaseHeld(StripeSlot& slot)
{
    for (unsigned p = 0; p < kStripePositions; ++p) {
        if (RingSlot* r = slot.held[p]) {
            // A stopped slot stays stopped.
            PassTurn(r->turn, FilledTurn(slot.heldRequest[p]), FreeTurn(slot.heldRequest[p] + kRingSlots));
            slot.held[p] = nullptr;
        }
    }
}

namespace {

// A stripe in the buffers is hashed from them while it is written; one the
// kernel copies is read back once written. The offer's number, 0 when it
// was not offered.
uint64_t Offer(StripeHasher& hasher, const StripeSlot& slot)
{
    for (unsigned p = 0; p < kInterleaveWidth; ++p)
        if (slot.segments[p]->source != SegmentSource::Buffer && slot.segments[p]->source != SegmentSource::Absent)
            return 0;
    std::array<const uint8_t*, format::kChunksPerRun> chunks{};
    for (unsigned c = 0; c < format::kChunksPerRun; ++c) {
        const format::StripeByte at = format::RunChunk(c);
        chunks[c] = slot.segments[at.position]->buffer + at.offsetInSegment;
    }
    return hasher.Offer(slot.stripe, chunks);
}

WriteResult Write(const StripeWriter& w, const StripeSlot& slot, std::string& error)
{
    if (!w.target)
        return WriteResult::Written; // a parity check alone
    try {
        StripeData data{slot.stripe, {}};
        std::copy_n(slot.segments.begin(), kInterleaveWidth, data.data.begin());
        return w.target->Write(data, error);
    } catch (const std::exception& e) {
        error = std::string("write failed: ") + e.what();
        return WriteResult::Failed;
    }
}

// Hands stripe n back to the export thread to be loaded into its buffers,
// and waits until it comes back; false when the ring was stopped meanwhile.
bool HandBack(StripeWriter& w, StripeSlot& slot, uint64_t n)
{
    if (!PassTurn(slot.turn, FilledTurn(n), ReturnedTurn(n)))
        return false;
    w.handedBack.store(n, std::memory_order_release);
    if (w.retired)
        w.retired->Ring();
    return AwaitTurn(slot.turn, FilledTurn(n));
}

enum class Fate : uint8_t { Written, Dropped, Stopped };

// Puts stripe n on the target, after as many hand-backs as it takes.
// offer: the number of the hasher's offer that still reads the slot's
// buffers once it is written (0: none).
Fate Deliver(StripeWriter& w, StripeSlot& slot, uint64_t n, uint64_t& offer)
{
    for (;;) {
        offer = 0;
        {
            const std::unique_lock<std::mutex> held = w.gate->Enter();
            if (!held)
                return Fate::Stopped;
            if (w.hasher)
                offer = Offer(*w.hasher, slot);
        }
        std::string error;
        WriteResult r = Write(w, slot, error);
        if (r == WriteResult::Written && w.target && !w.target->Writeback(slot.stripe, error))
            r = WriteResult::Failed;
        std::unique_lock<std::mutex> held = w.gate->Enter();
        if (!held)
            return Fate::Stopped; // left behind: nothing of the caller's is touched
        // Buffers about to be reloaded or given back are read no more.
        if (offer && r != WriteResult::Written) {
            w.hasher->AwaitOffer(offer);
            offer = 0;
        }
        if (r == WriteResult::HandBack) {
            held.unlock();
            if (!HandBack(w, slot, n))
                return Fate::Stopped;
            if (slot.unusable)
                return Fate::Dropped;
            continue;
        }
        if (r == WriteResult::Failed) {
            if (w.failure)
                w.failure->Record(kWriteFailed, error.empty() ? "write failed" : error);
            return Fate::Dropped;
        }
        if (w.hasher)
            w.hasher->Written(format::StripeStart(slot.stripe + 1));
        w.tally.written.fetch_add(1, std::memory_order_release);
        if (w.onWritten)
            w.onWritten(slot);
        return Fate::Written;
    }
}

// Gives stripe n's reader slots back and frees its ring slot; false when
// the ring was stopped.
bool Retire(StripeWriter& w, uint64_t n)
{
    StripeSlot& slot = w.slots[n % kRingSlots];
    ReleaseHeld(slot);
    w.tally.retired.fetch_add(1, std::memory_order_acq_rel);
    if (!PassTurn(slot.turn, FilledTurn(n), FreeTurn(n + kRingSlots)))
        return false;
    if (w.retired)
        w.retired->Ring();
    return true;
}

// Stripes written whose buffers the hasher still reads, oldest first: they
// are retired in order once it is done with them.
struct Lagging {
    uint64_t stripe;
    uint64_t offer;
};

// Retires the lagging stripes the hasher is done with, waiting for it
// while more than keep are left. False when the ring was stopped or the
// export left the writer behind.
bool CatchUp(StripeWriter& w, std::deque<Lagging>& lagging, size_t keep)
{
    while (!lagging.empty()) {
        const Lagging oldest = lagging.front();
        if (!w.hasher->OfferDone(oldest.offer)) {
            if (lagging.size() <= keep)
                return true;
            const std::unique_lock<std::mutex> held = w.gate->Enter();
            if (!held)
                return false;
            w.hasher->AwaitOffer(oldest.offer);
        }
        lagging.pop_front();
        if (!Retire(w, oldest.stripe))
            return false;
    }
    return true;
}

} // namespace

void RunStripeWriter(std::stop_token stop, StripeWriter& w)
{
    const std::stop_callback stopRing(stop, [&w] {
        for (StripeSlot& s : w.slots)
            StopTurn(s.turn);
    });
    // The hash may lag this many written stripes behind, while the next
    // stripe is already there to be written.
    constexpr size_t kHashLag = StripeHasher::kOfferQueue / 2;
    std::deque<Lagging> lagging;
    bool broken = false; // after a failed or dropped stripe: drop the rest
    for (uint64_t n = 0;; ++n) {
        StripeSlot& slot = w.slots[n % kRingSlots];
        // Nothing is held back while the writer would wait: the export may
        // be waiting for those stripes.
        if (!lagging.empty() && slot.turn.load(std::memory_order_acquire) != FilledTurn(n) && !CatchUp(w, lagging, 0))
            break;
        if (!AwaitTurn(slot.turn, FilledTurn(n)))
            break;
        const bool drop = broken || slot.unusable || (w.dropWhen && w.dropWhen->load(std::memory_order_acquire));
        uint64_t offer = 0;
        const Fate fate = drop ? Fate::Dropped : Deliver(w, slot, n, offer);
        if (fate == Fate::Stopped)
            break;
        broken = broken || fate == Fate::Dropped;
        if (offer) {
            lagging.push_back({n, offer});
            if (!CatchUp(w, lagging, kHashLag))
                break;
        } else if (!CatchUp(w, lagging, 0) || !Retire(w, n)) {
            break;
        }
    }
    // The buffers go when the export does: the hasher must be done with
    // them first (unless the export already left this thread behind).
    if (!lagging.empty())
        if (const std::unique_lock<std::mutex> held = w.gate->Enter())
            w.hasher->AwaitOffer(lagging.back().offer);
    ConsoleLine(w.console, Texts().writerExit);
}

} // namespace corvane
