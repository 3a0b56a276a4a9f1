// One reader per member of the member map: its own thread reads the 2 MiB
// segments the LUN's stripes need, in the order the export thread takes
// them, into a ring of 20 slots.
#pragma once

#include "engine/Context.h"
#include "export/Flag.h"
#include "export/PageBuffer.h"
#include "export/Shared.h"
#include "stripe/Segment.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <vector>

namespace corvane {

inline constexpr unsigned kRingSlots = 20;

// One slot of a reader's ring.
struct RingSlot {
    RingSlot();
    // 2i: free for request i (i = slot index mod 20); 2i + 1: holds request
    // i for the export thread. Passed on by the reader (filled), then by the
    // writer once the stripe that took it is on the target.
    Turn turn{0};
    PageBuffer data; // kSegmentSize bytes, zero when built
    // What the reader did with the request. Written before the turn says
    // "filled", then owned by the export thread and the writer.
    SegmentState segment;
};

// A check alone sums each stripe's segments as they are read, a piece at a
// time while the piece is still in the cache, instead of reading whole
// segments into the ring and summing them there (half the memory traffic).
// Stripe k of the check (counted from the first) is summed in slot
// k % kFoldStripes; the export thread checks the sum and frees the slot for
// stripe k + kFoldStripes. The ring slots then hold the segments' states,
// not their bytes.
inline constexpr unsigned kFoldStripes = 8;
inline constexpr uint64_t kFoldPiece = 256 * 1024;
inline constexpr unsigned kFoldPieces = static_cast<unsigned>(kSegmentSize / kFoldPiece);

class ParityFold {
public:
    ParityFold();
    // Reader threads. Until stripe k's slot is free for it; false when the
    // fold was stopped.
    bool AwaitStripe(uint64_t k) const;
    // Adds bytes [at, at + kFoldPiece) of one segment of stripe k.
    void Add(uint64_t k, uint64_t at, const uint8_t* bytes);
    // Export thread, once every segment of stripe k is in: their sum, zero
    // where they agree. Checked(k) then frees the slot.
    const uint8_t* Sum(uint64_t k) const { return m_sums[k % kFoldStripes].data(); }
    void Checked(uint64_t k);
    // Ends every wait.
    void Stop();

private:
    std::array<PageBuffer, kFoldStripes> m_sums;
    // Per slot and piece: segments added so far (the first one is copied);
    // readers add under that piece's lock.
    std::array<std::array<uint8_t, kFoldPieces>, kFoldStripes> m_added{};
    std::array<std::array<std::mutex, kFoldPieces>, kFoldStripes> m_locks;
    // 2k: free for stripe k (FreeTurn).
    std::array<Turn, kFoldStripes> m_turns;
};

// A segment to serve, and how (ServePosition, when the export plans the
// stripes): Buffer is read ahead into the ring; Kernel and OnDemand are only
// handed over, for the target's in-kernel copy or a read when a rebuild
// needs them.
struct ReadRequest {
    uint32_t segment = 0;
    SegmentSource how = SegmentSource::Buffer;
    uint32_t stripe = 0; // of the export, counted from its first: its fold slot
};

struct MemberReader {
    MemberReader();
    MemberReader(const MemberReader&) = delete;
    MemberReader& operator=(const MemberReader&) = delete;

    MemberDisk* member = nullptr;
    std::array<RingSlot, kRingSlots> slots;
    // Requests in the order the export thread takes them. Filled before the
    // thread starts, read-only afterwards.
    std::vector<ReadRequest> requests;
    // Requests the export thread has taken (its next is consumed); export
    // thread only.
    uint64_t consumed = 0;

    JFileHandle::ReadPolicy policy;
    // The writer may copy this member's segments to the target in the kernel.
    bool kernelCopy = false;
    // How many requests the reader may be ahead of the stripes retired
    // (at most the ring's 20).
    unsigned lead = kRingSlots;
    FirstFailure* failure = nullptr;
    FILE* console = nullptr;
    // Rung after each slot is filled: the export thread sleeps on it.
    Doorbell* filled = nullptr;
    // A check alone: segments are summed here through `piece`, not kept.
    ParityFold* fold = nullptr;
    std::vector<uint8_t> piece;
};

void BindMember(MemberReader& reader, MemberDisk* member);

// The ring slot of request i, and the turn it has when it holds it.
inline RingSlot& SlotOf(MemberReader& r, uint64_t i)
{
    return r.slots[i % kRingSlots];
}

// The reader thread's body: serves requests[i] into slot i % 20 once the
// slot is free for it. A segment read in the ring records exactly which of
// its bytes could not be read (they are zero in the buffer). A position the
// platform refuses records error 11; the reader then hands the remaining
// requests over as unreadable, so the export thread never waits in vain.
// Once every request is served it waits to be told to stop; a stop request
// stops its ring, which ends any wait.
void RunMemberReader(std::stop_token stop, MemberReader& reader);

} // namespace corvane
