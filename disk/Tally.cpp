/*
 * ReadTally accumulates ReadCounts under one mutex. Snapshot hands out a copy, so callers read
 * totals without holding the lock while readers keep adding.
 */
#include "disk/Tally.h"

#include <algorithm>

namespace JFileHandle {

void ReadTally::Add(uint64_t length, const ExtentSet& unreadable, uint64_t retries)
{
    const uint64_t bad = unreadable.Total();
    std::lock_guard<std::mutex> lock(m_mutex);
    // bad is clamped to length so bytesRead cannot wrap: a 4096-byte request with 512 unreadable
    // adds 3584.
    m_counts.bytesRead += length - std::min(bad, length);
    m_counts.bytesUnreadable += bad;
    m_counts.retries += retries;
    m_counts.unreadable.Add(unreadable);
}

void ReadTally::AddCopied(uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_counts.bytesRead += bytes;
}

ReadCounts ReadTally::Snapshot() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts;
}

void ReadTally::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_counts = ReadCounts{};
}

} // namespace JFileHandle
