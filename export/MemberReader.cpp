#include "export/MemberReader.h"

#include "engine/Address.h"
#include "engine/Errors.h"

#include <cstring>
#include <exception>

namespace corvane {

RingSlot::RingSlot() : data(kSegmentSize) {}

MemberReader::MemberReader()
{
    for (unsigned s = 0; s < kRingSlots; ++s)
        slots[s].turn.store(FreeTurn(s));
}

void BindMember(MemberReader& reader, MemberDisk* member)
{
    reader.member = member;
}

ParityFold::ParityFold()
{
    for (unsigned k = 0; k < kFoldStripes; ++k) {
        m_sums[k] = PageBuffer(kSegmentSize);
        m_turns[k].store(FreeTurn(k));
    }
}

bool ParityFold::AwaitStripe(uint64_t k) const
{
    return AwaitTurn(m_turns[k % kFoldStripes], FreeTurn(k));
}

void ParityFold::Add(uint64_t k, uint64_t at, const uint8_t* bytes)
{
    const unsigned slot = static_cast<unsigned>(k % kFoldStripes);
    const unsigned piece = static_cast<unsigned>(at / kFoldPiece);
    uint8_t* sum = m_sums[slot].data() + at;
    const std::lock_guard<std::mutex> lock(m_locks[slot][piece]);
    if (m_added[slot][piece]++ == 0)
        std::memcpy(sum, bytes, kFoldPiece);
    else
        XorInto(sum, bytes, kFoldPiece);
}

void ParityFold::Checked(uint64_t k)
{
    // No reader adds to the slot until the turn below frees it, and every
    // add to it came before the filled turns the caller waited for.
    const unsigned slot = static_cast<unsigned>(k % kFoldStripes);
    m_added[slot].fill(0);
    PassTurn(m_turns[slot], FreeTurn(k), FreeTurn(k + kFoldStripes));
}

void ParityFold::Stop()
{
    for (Turn& t : m_turns)
        StopTurn(t);
}

namespace {

// The slot holds no byte of its request: every one counts as unreadable.
void ServeUnreadable(RingSlot& slot)
{
    slot.segment.Reset(ServePosition(false, 0, false, false), nullptr, 0, slot.data.data());
}

// A check alone: reads the segment a piece at a time through the reader's
// piece buffer and adds each piece to its stripe's sum. The ring slot keeps
// the segment's state, not its bytes. False when the member refused it.
bool FoldSegment(MemberReader& r, const ReadRequest& q, RingSlot& slot, std::string& error)
{
    SegmentState& s = slot.segment;
    bool read = true;
    for (uint64_t at = 0; read && at < kSegmentSize; at += kFoldPiece) {
        s.buffer = r.piece.data();
        s.first = at;
        read = LoadRange(s, at, kFoldPiece, r.policy, error);
        if (read)
            r.fold->Add(q.stripe, at, r.piece.data());
    }
    s.buffer = slot.data.data();
    s.first = 0;
    return read;
}

// Serves one request into its slot. False when the member refused the
// position: error 11 is recorded.
bool Serve(MemberReader& r, const ReadRequest& q, RingSlot& slot)
{
    SegmentState& s = slot.segment;
    s.Reset(q.how, r.member, SegmentOffset(q.segment), slot.data.data());
    if (q.how != SegmentSource::Buffer)
        return true;
    if (r.fold && !r.fold->AwaitStripe(q.stripe)) {
        ServeUnreadable(slot); // stopping: nothing of it is checked
        return true;
    }
    std::string error;
    if (r.fold ? FoldSegment(r, q, slot, error) : LoadRange(s, 0, kSegmentSize, r.policy, error))
        return true;
    s.unreadable = ExtentSet{{0, kSegmentSize}};
    if (r.failure)
        r.failure->Record(kSeekFailed, error);
    return false;
}

// Serves request i; false when the member can no longer be read.
bool ServeRequest(MemberReader& r, uint64_t i, RingSlot& slot)
{
    try {
        return Serve(r, r.requests[i], slot);
    } catch (const std::exception& e) {
        ServeUnreadable(slot);
        if (r.failure)
            r.failure->Record(kReadFailed, std::string("read failed: ") + r.member->source + ": " + e.what());
        return false;
    }
}

} // namespace

void RunMemberReader(std::stop_token stop, MemberReader& r)
{
    const std::stop_callback stopRing(stop, [&r] {
        for (RingSlot& s : r.slots)
            StopTurn(s.turn);
        if (r.fold)
            r.fold->Stop();
    });
    bool broken = false; // after a refused position: hand requests over unread
    for (uint64_t i = 0; i < r.requests.size(); ++i) {
        RingSlot& slot = SlotOf(r, i);
        // A shorter lead: request i - lead must be retired first (its slot
        // then waits for request i - lead + 20, which only this reader fills).
        if (r.lead < kRingSlots && i >= r.lead &&
            !AwaitTurn(SlotOf(r, i - r.lead).turn, FreeTurn(i - r.lead + kRingSlots)))
            break;
        if (!AwaitTurn(slot.turn, FreeTurn(i)))
            break;
        if (broken)
            ServeUnreadable(slot);
        else
            broken = !ServeRequest(r, i, slot);
        if (!PassTurn(slot.turn, FreeTurn(i), FilledTurn(i)))
            break;
        if (r.filled)
            r.filled->Ring();
    }
    // Every request served: idle until the export stops the readers, which
    // it does after the writer, as the console lines tell.
    AwaitStopRequest(stop);
    ConsoleLine(r.console, Texts().readerExit);
}

} // namespace corvane
