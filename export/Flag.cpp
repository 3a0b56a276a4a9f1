#include "export/Flag.h"

namespace corvane {

namespace {
// About 20 to 50 microseconds of polling before the thread goes to sleep.
constexpr int kPolls = 512;

inline void Relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Asks answer(v) about each value v of `on` until it answers: a while with
// only a pause in between, then sleeping until `on` changes.
template <class T, class Answer>
bool Await(const std::atomic<T>& on, Answer answer)
{
    for (int i = 0;; ++i) {
        const T v = on.load(std::memory_order_acquire);
        if (const std::optional<bool> r = answer(v))
            return *r;
        if (i < kPolls)
            Relax();
        else
            on.wait(v, std::memory_order_acquire);
    }
}
} // namespace

void Doorbell::Ring()
{
    m_rings.fetch_add(1, std::memory_order_acq_rel);
    m_rings.notify_all();
}

bool AwaitTurn(const Turn& t, uint64_t want)
{
    return Await(t, [want](uint64_t v) -> std::optional<bool> {
        if (v == want)
            return true;
        if (v == kStopped)
            return false;
        return std::nullopt;
    });
}

bool AwaitRing(const Doorbell& bell, const std::function<std::optional<bool>()>& ready)
{
    // Ready is asked after the bell was read: a ring that comes between
    // the two ends the sleep at once.
    return Await(bell.m_rings, [&ready](uint32_t) { return ready(); });
}

bool PassTurn(Turn& t, uint64_t from, uint64_t to)
{
    uint64_t expected = from;
    const bool passed = t.compare_exchange_strong(expected, to, std::memory_order_acq_rel, std::memory_order_acquire);
    if (passed)
        t.notify_all();
    return passed;
}

void StopTurn(Turn& t)
{
    t.store(kStopped, std::memory_order_release);
    t.notify_all();
}

void AwaitCount(const std::atomic<uint64_t>& counter, uint64_t target)
{
    Await(counter, [target](uint64_t v) { return v >= target ? std::optional<bool>(true) : std::nullopt; });
}

void CountUp(std::atomic<uint64_t>& counter)
{
    counter.fetch_add(1, std::memory_order_acq_rel);
    counter.notify_all();
}

void AwaitStopRequest(const std::stop_token& stop)
{
    std::atomic<bool> stopped{false};
    // Destroyed first: it waits for a callback that is running.
    const std::stop_callback wake(stop, [&stopped] {
        stopped.store(true, std::memory_order_release);
        stopped.notify_all();
    });
    stopped.wait(false, std::memory_order_acquire);
}

} // namespace corvane
