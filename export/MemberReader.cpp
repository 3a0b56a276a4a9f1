#include "export/MemberReader.h"

#include "engine/Address.h"
#include "engine/Errors.h"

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

namespace {

// The slot holds no byte of its request: every one counts as unreadable.
void ServeUnreadable(RingSlot& slot)
{
    slot.segment.Reset(ServePosition(false, 0, false, false), nullptr, 0, slot.data.data());
}

// Serves one request into its slot. False when the member refused the
// position: error 11 is recorded.
bool Serve(MemberReader& r, const ReadRequest& q, RingSlot& slot)
{
    SegmentState& s = slot.segment;
    s.Reset(q.how, r.member, SegmentOffset(q.segment), slot.data.data());
    if (q.how != SegmentSource::Buffer)
        return true;
    std::string error;
    if (!LoadRange(s, 0, kSegmentSize, r.policy, error)) {
        s.unreadable = ExtentSet{{0, kSegmentSize}};
        if (r.failure)
            r.failure->Record(kSeekFailed, error);
        return false;
    }
    return true;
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
