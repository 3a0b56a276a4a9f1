// What reading one source gave over a run: the bytes delivered, the bytes
// that could not be read and where, and how often a failed block was read
// again. The read primitive adds to it; readers on several threads may
// share a source, so it locks.
#pragma once

#include "disk/Extents.h"

#include <cstdint>
#include <mutex>

namespace JFileHandle {

struct ReadCounts {
    uint64_t bytesRead = 0;       // delivered as data
    uint64_t bytesUnreadable = 0; // asked for but not delivered (counted each time asked)
    uint64_t retries = 0;         // reads made again after a failure (block retries, sector by sector)
    ExtentSet unreadable;         // source offsets that did not read, merged
};

class ReadTally {
public:
    // A request of `length` bytes that left `unreadable` undelivered after
    // `retries` extra reads.
    void Add(uint64_t length, const ExtentSet& unreadable, uint64_t retries);
    // Bytes moved without passing a buffer (an in-kernel copy).
    void AddCopied(uint64_t bytes);
    ReadCounts Snapshot() const;
    void Reset();

private:
    mutable std::mutex m_mutex;
    ReadCounts m_counts;
};

} // namespace JFileHandle
