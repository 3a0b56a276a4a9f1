// Reads that may take no longer than a timeout: a member that stops
// answering (its server stopped, a disk deep in its error recovery) must
// not hold up a recovery that parity can finish without it.
#pragma once

#include "disk/Extents.h"

#include <chrono>
#include <cstdint>
#include <mutex>

namespace JFileHandle {

class JIO;

// What reads of one source that took longer than the timeout left behind:
// the ranges they asked for, unreadable for as long as the source is open,
// and how many of those reads are still out. While one is out the source
// is not answering, and every other read of it fails at once.
class StallRecord {
public:
    // Whether [offset, offset + length) may be read now.
    bool Clear(uint64_t offset, uint64_t length) const;
    void Stalled(uint64_t offset, uint64_t length);
    void Returned();
    ExtentSet Ranges() const;

private:
    mutable std::mutex m_mutex;
    ExtentSet m_ranges;
    unsigned m_outstanding = 0;
};

// ReadAt of io that gives up after timeout: false with errno ETIMEDOUT,
// and *stalled set when this read was the one that timed out (not one
// refused because the source already stalls). The read itself runs on a
// thread of its own into a buffer of its own, on a duplicate of io's
// descriptor, and is left to finish in the kernel: nothing of the caller
// is touched when it comes back. A source without a descriptor, or no
// thread to spare, is read on the caller's thread.
bool ReadAtWithin(JIO& io, uint64_t offset, void* buffer, uint32_t count, uint64_t* transferred,
                  std::chrono::milliseconds timeout, bool* stalled);

} // namespace JFileHandle
