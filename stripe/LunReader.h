// Any byte range of a LUN, read on demand from the members through the
// stripe rules (ResolveRanges): what a mount, a content probe or a viewer
// reads without copying the LUN first.
#pragma once

#include "disk/Extents.h"
#include "engine/Context.h"
#include "stripe/Segment.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane {

struct LunReadResult {
    // False: the range lies past the LUN, or a member refused a position
    // (error says which source and where); the buffer is then not valid.
    bool ok = true;
    std::string error;
    // LUN offsets of the request that no member or parity could give (two
    // or more positions unreadable there): zero in the buffer.
    JFileHandle::ExtentSet lost;
    uint64_t rebuilt = 0; // bytes rebuilt from parity in the chunks assembled for it
};

struct LunReaderStats {
    uint64_t cacheHits = 0;   // 128 KiB chunks served from the cache
    uint64_t cacheMisses = 0; // chunks assembled from the members
    uint64_t memberBytes = 0; // bytes read from members, parity included
};

// Whole 128 KiB chunks as readers assembled them, least recently used out
// first, bounded in bytes; one cache may serve several readers (a mount of
// many LUNs). Chunks with lost bytes are not kept: a later read tries again.
class LunCache {
public:
    explicit LunCache(uint64_t bytes);
    ~LunCache();
    LunCache(const LunCache&) = delete;
    LunCache& operator=(const LunCache&) = delete;

    struct Key {
        const void* owner; // the reader
        uint64_t chunk;    // LUN offset / 128 KiB
        friend bool operator==(const Key&, const Key&) = default;
    };
    // Copies bytes [from, from + length) of the chunk out, when held.
    bool Get(const Key& key, uint64_t from, uint64_t length, uint8_t* out);
    void Put(const Key& key, const uint8_t* data);
    // Drops an owner's chunks.
    void Forget(const void* owner);

private:
    struct Entry;
    struct KeyHash {
        size_t operator()(const Key& k) const;
    };
    std::mutex m_mutex;
    const size_t m_capacity; // chunks
    std::list<Entry> m_lru;  // newest first
    std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> m_index;
};

// Threads that read members for the callers of LunReader::Read, so one
// request's positions are read at the same time. One pool may serve many
// readers (a mount of many LUNs): at most `limit` threads in all, started
// when work waits and no thread is free (so a process that forks after
// making its readers, a daemon, still has them), each leaving after `idle`
// without work. A thread that cannot be started (a task limit) is no
// failure: the callers run the work themselves.
class ReadPool {
public:
    explicit ReadPool(unsigned limit, std::chrono::milliseconds idle = std::chrono::seconds(2));
    ~ReadPool(); // waits until every thread has left
    ReadPool(const ReadPool&) = delete;
    ReadPool& operator=(const ReadPool&) = delete;

    // Runs every task, the first on the caller's thread, and returns once
    // all have run. Tasks must not throw nor wait for other tasks.
    void RunAll(std::vector<std::function<void()>>& tasks);
    // Threads running now.
    unsigned Threads() const;

private:
    bool StartLocked();
    std::function<void()> Take();
    void Work();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake, m_left;
    std::deque<std::function<void()>> m_queue;
    const unsigned m_limit;
    const std::chrono::milliseconds m_idle;
    unsigned m_live = 0, m_waiting = 0;
    bool m_closing = false;
};

class LunReader {
public:
    struct Options {
        // Assembled chunks kept for repeated reads; 0: no cache. A chunk a
        // read asked for in part is kept (the rest of it tends to come
        // next); chunks read whole go straight into the caller's buffer,
        // for the caller to keep (a mount: the kernel's page cache).
        uint64_t cacheBytes = 256ull << 20;
        // A cache shared with other readers (cacheBytes is then not used).
        std::shared_ptr<LunCache> cache;
        // Threads that read members in parallel; 0: one per member of the
        // member map (at most 16).
        unsigned threads = 0;
        // A pool shared with other readers (threads is then not used).
        std::shared_ptr<ReadPool> pool;
    };

    // Takes the LUN's stripe records and the member map as they are now,
    // and holds the context in Reading mode while it lives, so no analysis
    // closes the members under it: raises code 1 while an analysis runs.
    LunReader(const EvaContext& ctx, const LunEntry& lun, Options options);
    LunReader(const EvaContext& ctx, const LunEntry& lun);
    ~LunReader();
    LunReader(const LunReader&) = delete;
    LunReader& operator=(const LunReader&) = delete;

    // What an export of the LUN writes: its stripe records x 8 MiB.
    uint64_t Size() const { return m_size; }
    uint32_t Group() const { return m_group; }
    uint32_t Id() const { return m_id; }

    // Reads [offset, offset + length) of the LUN into buffer. Thread-safe:
    // any number of callers may read at once.
    LunReadResult Read(uint64_t offset, void* buffer, uint64_t length);

    LunReaderStats Stats() const;

private:
    struct Span;
    struct Rows;
    // Reads LUN bytes [from, to) of stripe k into dst. False with
    // res.error when a member refused.
    bool ReadStripe(uint64_t k, uint64_t from, uint64_t to, uint8_t* dst, LunReadResult& res);
    // Copies the chunks the cache holds; returns a bit per chunk of the
    // stripe still to assemble.
    uint64_t FromCache(const Span& s);
    // The segment states of the rows of chunks to assemble, and the loads
    // of the chunks asked for.
    std::vector<RangeLoad> PlanRows(uint64_t k, const Span& s, uint64_t need, Rows& rows) const;
    // Rebuilds row i where it needs it and delivers its chunks.
    bool ResolveRow(uint64_t k, const Span& s, uint64_t need, Rows& rows, unsigned i, LunReadResult& res,
                    std::string& error);
    // Brings in a set of loads, the positions of different members at once.
    bool LoadParallel(std::vector<RangeLoad>& loads, std::string& error);

    JobGuard m_job; // first: given back after the pool has stopped
    uint64_t m_size = 0;
    uint32_t m_group = 0, m_id = 0;
    JFileHandle::ReadPolicy m_policy;
    std::vector<LayoutRecord> m_records;
    std::array<std::array<MemberDisk*, kColumns>, kRows> m_map{};
    std::shared_ptr<ReadPool> m_pool;
    std::shared_ptr<LunCache> m_cache;
    std::atomic<uint64_t> m_hits{0}, m_misses{0}, m_memberBytes{0};
};

} // namespace corvane
