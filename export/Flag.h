// The turns by which the threads of one export hand ring slots to each
// other: the protocol (who passes which turn when, how they wait and stop)
// is described in docs/ARCHITECTURE.md, "The threads of an export".
// A slot's turn: 2i free for request i, 2i + 1 holding it for the next
// stage; kReturned marks a stripe handed back, kStopped a stopped ring.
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
