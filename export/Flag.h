// How the threads of one export hand ring slots to each other.
//
// Threads: the export thread (the caller of ExportLun) assembles stripes;
// one reader thread per member of the member map fills that member's ring
// of 20 segment slots; one writer thread writes the stripe ring's 20 slots
// to the target. Each thread is a std::jthread owned by the export run.
//
// Turns. Every ring slot carries one sequence number, its turn: 2i means
// the slot is free for request i of its ring (i mod 20 is the slot), 2i + 1
// that it holds request i for the next stage. Whoever finishes with a slot
// passes the turn on with a compare-and-exchange (release); whoever waits
// for it loads it (acquire), so what the slot holds is complete before the
// turn says so and is read only after. The passes of one export:
//   reader slot:  reader 2i -> 2i + 1 (segment i served: read into the
//                 buffer, or only described for an in-kernel copy or an
//                 on-demand read); writer 2i + 1 -> 2(i + 20) once the
//                 stripe that took it is on the target (or dropped).
//   stripe slot:  export thread 2n -> 2n + 1 (stripe n assembled);
//                 writer 2n + 1 -> 2(n + 20) once it is written (or
//                 dropped).
//   hand-back:    writer 2n + 1 -> kReturned | (2n + 1) when the target's
//                 in-kernel copy of stripe n failed; the export thread
//                 loads the stripe's positions into their buffers and
//                 passes kReturned | (2n + 1) -> 2n + 1; the writer then
//                 writes stripe n from the buffers. The writer never reads
//                 a member itself.
// The export thread takes the slots of each reader in the order it queued
// the requests, so the k-th slot it takes holds the k-th request.
//
// Waiting. A waiting thread polls briefly (a hand-over usually follows
// within microseconds), then sleeps: with one reader thread per member and
// two cores, threads that only spin would take the processor from the
// threads doing the I/O. Readers and the writer sleep on the turn they
// wait for. The export thread sleeps on its doorbell instead, which every
// pass meant for it rings (a filled reader slot, a freed stripe slot, a
// retired or handed-back stripe): so a handed-back stripe reaches it
// whatever it waits for.
//
// Stopping. Asking a reader's or the writer's jthread to stop stores
// kStopped into every turn of its ring (a stop callback), which wakes
// every sleeper; a wait that finds kStopped gives up. The export thread
// first waits until the writer has retired every stripe handed to it,
// then stops the writer, then each reader in matrix order, joining each.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

namespace corvane {

using Turn = std::atomic<uint64_t>;
inline constexpr uint64_t kStopped = UINT64_MAX;
inline constexpr uint64_t kReturned = uint64_t{1} << 63;

inline constexpr uint64_t FreeTurn(uint64_t i)
{
    return 2 * i;
}
inline constexpr uint64_t FilledTurn(uint64_t i)
{
    return 2 * i + 1;
}
inline constexpr uint64_t ReturnedTurn(uint64_t i)
{
    return kReturned | FilledTurn(i);
}

// What one thread sleeps on while it waits for any of several turns.
class Doorbell {
public:
    // After the hand-over it announces is visible.
    void Ring();

private:
    friend bool AwaitRing(const Doorbell& bell, const std::function<std::optional<bool>()>& ready);
    std::atomic<uint32_t> m_rings{0};
};

// Waits until t holds want (true) or kStopped (false).
bool AwaitTurn(const Turn& t, uint64_t want);

// Waits until ready() gives an answer, sleeping on bell; ready() is asked
// again each time the bell rings.
bool AwaitRing(const Doorbell& bell, const std::function<std::optional<bool>()>& ready);

// Moves t from `from` to `to` and wakes its waiters; false (and nothing
// changed) when t no longer holds `from`: the slot was stopped.
bool PassTurn(Turn& t, uint64_t from, uint64_t to);

// Stores kStopped and wakes every waiter.
void StopTurn(Turn& t);

// Waits until a counter that only grows reaches at least target.
void AwaitCount(const std::atomic<uint64_t>& counter, uint64_t target);
// Adds one and wakes the waiters.
void CountUp(std::atomic<uint64_t>& counter);

// Until stop is requested.
void AwaitStopRequest(const std::stop_token& stop);

} // namespace corvane
