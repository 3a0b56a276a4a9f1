// The writer stage: a ring of 20 stripe slots that the export thread fills
// and the writer thread writes to the target in ring order, giving the
// readers' slots back after each write (with a hash, once the hasher is done
// with them: it may lag a few stripes behind while more are there to
// write). A stripe whose in-kernel copy fails goes back to the export
// thread to be loaded, and is then written from its buffers.
#pragma once

#include "export/ExportTarget.h"
#include "export/Flag.h"
#include "export/MemberReader.h"
#include "export/PageBuffer.h"
#include "export/Shared.h"
#include "stripe/Segment.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stop_token>

namespace corvane {

class StripeHasher;

struct StripeSlot {
    StripeSlot();
    // 2n: free for stripe n of this export (n = slot index mod 20); 2n + 1:
    // holds stripe n for the writer; kReturned | (2n + 1): handed back.
    Turn turn{0};
    uint64_t stripe = 0; // the stripe record's number in the LUN
    // The state of each position: a reader slot's, or `absent` for a
    // position whose slot has no reader.
    std::array<SegmentState*, kStripePositions> segments{};
    // The reader slots the stripe holds, and the request each holds.
    std::array<RingSlot*, kStripePositions> held{};
    std::array<uint64_t, kStripePositions> heldRequest{};
    std::array<SegmentState, kStripePositions> absent;
    // Data segments of absent positions are built here (4 x 2 MiB, mapped
    // on first use).
    PageBuffer scratch;
    StripeOutcome outcome;
    // Set by the export thread when a handed-back stripe could not be
    // loaded: the writer drops it and everything after it.
    bool unusable = false;
};

// What the writer has put on the target, for reports while it runs.
struct WriterTally {
    std::atomic<uint64_t> retired{0}; // stripes the writer is done with (written or dropped)
    std::atomic<uint32_t> written{0}; // of those, written: back to back from the first stripe
};

struct StripeWriter {
    StripeWriter(); // slot s free for stripe s
    StripeWriter(const StripeWriter&) = delete;
    StripeWriter& operator=(const StripeWriter&) = delete;

    ExportTarget* target = nullptr; // none: a parity check alone, nothing is written
    std::array<StripeSlot, kRingSlots> slots;
    WriterTally tally;
    // The stripe handed back to the export thread (kNoStripe: none).
    static constexpr uint64_t kNoStripe = UINT64_MAX;
    std::atomic<uint64_t> handedBack{kNoStripe};

    // Set by the export before the thread starts.
    const std::atomic<bool>* dropWhen = nullptr;      // set: stripes not yet written are dropped
    std::function<void(const StripeSlot&)> onWritten; // after each stripe is on the target
    FirstFailure* failure = nullptr;
    FILE* console = nullptr;
    // Set: every stripe written goes to the hasher, in order.
    StripeHasher* hasher = nullptr;
    // Rung after each stripe retired or handed back: the export thread
    // sleeps on it.
    Doorbell* retired = nullptr;
    // Entered before the hasher and onWritten are used; closed when the
    // export leaves the writer behind, stuck in a write.
    LeaveGate* gate = nullptr; // required
};

// The writer thread's body: writes every stripe handed to it, in ring
// order, gives its reader slots back and frees its slot. A failed write
// records error 8 and later stripes are dropped; so are all once dropWhen
// is set. A stop request stops its ring and it leaves.
void RunStripeWriter(std::stop_token stop, StripeWriter& writer);

// Gives a stripe slot's reader slots back to their readers.
void ReleaseHeld(StripeSlot& slot);

} // namespace corvane
