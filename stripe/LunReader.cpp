/*
 * Reads any byte range of a LUN by splitting it into stripes and assembling each stripe's chunks
 * from the member disks. Read walks the stripes. ReadStripe first takes from the shared LunCache
 * every chunk asked for in part and gets back a bitmask of the chunks still needed. PlanRows then
 * sets up one segment state per row and position, and LoadParallel loads the wanted chunks grouped
 * by member on the ReadPool. Last, ResolveRow rebuilds from parity where needed, copies out the
 * partial chunks and caches them. Cache keys carry the reader's address, so a reader drops its
 * chunks when destroyed.
 */
#include "stripe/LunReader.h"

#include "engine/Address.h"
#include "engine/Errors.h"
#include "stripe/Segment.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <latch>
#include <list>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace corvane {

ReadPool::ReadPool(unsigned limit, std::chrono::milliseconds idle) : m_limit(limit), m_idle(idle) {}

// Setting m_closing ends each idle thread's wait; a thread in the middle of a task finishes it
// before it checks the flag. Waiting on m_left until m_live is zero keeps the detached threads
// from touching a destroyed pool.
ReadPool::~ReadPool()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_closing = true;
    m_wake.notify_all();
    m_left.wait(lock, [this] { return m_live == 0; });
}

unsigned ReadPool::Threads() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_live;
}

void ReadPool::RunAll(std::vector<std::function<void()>>& tasks)
{
    if (tasks.empty())
        return;
    // Counts only the queued tasks, since the caller runs tasks[0] itself; for 4 tasks the latch
    // starts at 3 and each queued wrapper counts down once its task has run.
    std::latch done(static_cast<std::ptrdiff_t>(tasks.size() - 1));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 1; i < tasks.size(); ++i)
            m_queue.push_back([&task = tasks[i], &done] {
                task();
                done.count_down();
            });
        // A thread for each task no idle one will take, up to the limit.
        while (m_live < m_limit && m_waiting < m_queue.size() && StartLocked()) {
        }
    }
    m_wake.notify_all();
    tasks[0]();
    // Queued tasks are run by whoever is free, the caller too: so a pool
    // without threads (one member, or none could be started) still gets
    // through, and a caller never idles while work waits.
    while (std::function<void()> task = Take())
        task();
    // The Take loop can empty the queue while worker threads are still running tasks they took;
    // this waits for those.
    done.wait();
}

bool ReadPool::StartLocked()
{
    try {
        // The caller holds m_mutex here, so the new thread blocks in Work until RunAll releases
        // it, and it sees m_live and m_waiting already counted.
        std::thread([this] { Work(); }).detach();
    } catch (const std::system_error&) {
        return false; // a task limit: the callers do the work
    }
    ++m_live;
    ++m_waiting;
    return true;
}

std::function<void()> ReadPool::Take()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queue.empty())
        return {};
    std::function<void()> task = std::move(m_queue.front());
    m_queue.pop_front();
    return task;
}

void ReadPool::Work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // m_waiting counts this thread while it waits for work.
        if (!m_wake.wait_for(lock, m_idle, [this] { return m_closing || !m_queue.empty(); }) || m_closing)
            break;
        std::function<void()> task = std::move(m_queue.front());
        m_queue.pop_front();
        --m_waiting;
        // Unlocked while the task runs, so other threads and Take can pick up work meanwhile.
        lock.unlock();
        task();
        lock.lock();
        ++m_waiting;
    }
    --m_waiting;
    --m_live;
    // Under the lock: once it is released the pool may be gone.
    m_left.notify_all();
}

struct LunCache::Entry {
    Key key;
    std::unique_ptr<uint8_t[]> data;
};

size_t LunCache::KeyHash::operator()(const Key& k) const
{
    return std::hash<uint64_t>()(k.chunk * 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(k.owner));
}

// Capacity is counted in whole chunks, rounding down. A budget below one chunk gives 0, which Put
// treats as no caching.
LunCache::LunCache(uint64_t bytes) : m_capacity(static_cast<size_t>(bytes / kChunkSize)) {}
LunCache::~LunCache() = default;

bool LunCache::Get(const Key& key, uint64_t from, uint64_t length, uint8_t* out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_index.find(key);
    if (it == m_index.end())
        return false;
    // Moving the hit to the front marks it newest; splice keeps the iterator stored in m_index
    // valid.
    m_lru.splice(m_lru.begin(), m_lru, it->second);
    std::memcpy(out, it->second->data.get() + from, length);
    return true;
}

void LunCache::Put(const Key& key, const uint8_t* data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A key already held is left as it is, not refreshed or moved.
    if (m_capacity == 0 || m_index.count(key))
        return;
    // When full, the least recent node is unindexed and moved to the front, and its buffer is
    // reused without a new allocation.
    if (m_lru.size() >= m_capacity) {
        // The oldest chunk's buffer takes the new one.
        m_index.erase(m_lru.back().key);
        m_lru.splice(m_lru.begin(), m_lru, std::prev(m_lru.end()));
    } else {
        m_lru.push_front({key, std::make_unique<uint8_t[]>(kChunkSize)});
    }
    m_lru.front().key = key;
    std::memcpy(m_lru.front().data.get(), data, kChunkSize);
    m_index[key] = m_lru.begin();
}

void LunCache::Forget(const void* owner)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Walks every held chunk, whatever its owner.
    for (auto it = m_lru.begin(); it != m_lru.end();) {
        if (it->key.owner == owner) {
            m_index.erase(it->key);
            it = m_lru.erase(it);
        } else {
            ++it;
        }
    }
}

LunReader::LunReader(const EvaContext& ctx, const LunEntry& lun) : LunReader(ctx, lun, Options{}) {}

LunReader::LunReader(const EvaContext& ctx, const LunEntry& lun, Options options)
    : m_job(ctx, JobMode::Reading), m_size(lun.CoveredBytes()), m_group(lun.group), m_id(lun.id),
      m_policy(ctx.readPolicy), m_records(lun.stripeRecords), m_map(ctx.memberMap)
{
    // Throws, so no reader exists unless the context is held in Reading mode.
    if (!m_job.Held())
        Raise(kOpenDeviceFailed, m_job.Refusal());
    unsigned threads = options.threads;
    if (threads == 0) {
        std::set<const MemberDisk*> members;
        for (const auto& row : m_map)
            for (const MemberDisk* m : row)
                if (m)
                    members.insert(m);
        // Counts distinct non-null members, clamped to 1..16. With 6 members the pool gets a limit
        // of 5, because the caller of Read runs one task itself.
        threads = static_cast<unsigned>(std::clamp<size_t>(members.size(), 1, 16));
    }
    // The caller of Read reads one position itself.
    m_pool = options.pool ? std::move(options.pool) : std::make_shared<ReadPool>(threads > 1 ? threads - 1 : 0);
    m_cache = options.cache ? std::move(options.cache) : std::make_shared<LunCache>(options.cacheBytes);
}

LunReader::~LunReader()
{
    // Keys hold this reader's address; without Forget, a later reader built at the same address
    // could be served this LUN's chunks.
    m_cache->Forget(this);
}

LunReaderStats LunReader::Stats() const
{
    return {m_hits.load(), m_misses.load(), m_memberBytes.load()};
}

bool LunReader::LoadParallel(std::vector<RangeLoad>& loads, std::string& error)
{
    // One task per member: its ranges one after another, in offset order.
    std::vector<std::vector<RangeLoad>> byMember;
    std::vector<const MemberDisk*> owners;
    // Loads are grouped by member; all Absent segments share the nullptr group, since no member is
    // read for them.
    for (RangeLoad& l : loads) {
        if (l.segment->source != SegmentSource::Absent)
            m_memberBytes.fetch_add(l.ranges.Total(), std::memory_order_relaxed);
        const MemberDisk* m = l.segment->source == SegmentSource::Absent ? nullptr : l.segment->member;
        const auto at = std::find(owners.begin(), owners.end(), m);
        if (at == owners.end()) {
            owners.push_back(m);
            byMember.push_back({l});
        } else {
            byMember[static_cast<size_t>(at - owners.begin())].push_back(l);
        }
    }
    // A single group runs on the calling thread with no pool hand-off.
    if (byMember.size() == 1)
        return LoadInTurn(byMember[0], m_policy, error);
    std::vector<std::string> errors(byMember.size());
    std::vector<std::function<void()>> tasks;
    for (size_t i = 0; i < byMember.size(); ++i)
        tasks.push_back([this, &byMember, &errors, i] {
            // Exceptions become error text because ReadPool tasks must not throw.
            try {
                LoadInTurn(byMember[i], m_policy, errors[i]);
            } catch (const std::exception& e) {
                errors[i] = std::string("read failed: ") + e.what();
            }
        });
    m_pool->RunAll(tasks);
    // Only the first failing group's error, in member order, is reported.
    for (const std::string& e : errors)
        if (!e.empty()) {
            error = e;
            return false;
        }
    return true;
}

// LUN bytes [from, to) of stripe k, going to dst.
struct LunReader::Span {
    uint64_t base, from, to;
    uint8_t* dst;

    // LUN offset of chunk c of the stripe.
    uint64_t At(unsigned c) const { return base + uint64_t{c} * kChunkSize; }
    // The part [a, b) of chunk c that was asked for; true when it is all of it.
    bool Part(unsigned c, uint64_t& a, uint64_t& b) const
    {
        // Example: base 0, asked [100 KiB, 300 KiB) with 128 KiB chunks. Chunk 0 gives [100, 128)
        // and false; chunk 1 gives [128, 256) and true, a whole chunk.
        a = std::max(from, At(c));
        b = std::min(to, At(c) + kChunkSize);
        return a == At(c) && b == At(c) + kChunkSize;
    }
    uint8_t* Into(uint64_t lunOffset) const { return dst + (lunOffset - from); }
};

// Each row of chunks a read needs (chunk `row` of every position, see
// format::RunChunkOf) is resolved on its own, in a window of one chunk per
// position: a chunk asked for whole is read straight into the caller's
// buffer, the others (and the parity) into scratch.
struct LunReader::Rows {
    unsigned first = 0, count = 0;
    std::unique_ptr<uint8_t[]> scratch;
    std::vector<std::array<SegmentState, kStripePositions>> states;

    // Segment offset of row i.
    uint64_t Offset(unsigned i) const { return (first + i) * kChunkSize; }
    // Chunk of the stripe at row i, position p.
    unsigned Chunk(unsigned i, unsigned p) const { return format::RunChunkOf(p, first + i); }
};

uint64_t LunReader::FromCache(const Span& s)
{
    // Only chunks asked for in part may be in the cache.
    uint64_t need = 0;
    // Starts at the chunk that holds `from` and ends at the first chunk that starts at or past
    // `to`.
    for (unsigned c = static_cast<unsigned>((s.from - s.base) / kChunkSize); s.At(c) < s.to; ++c) {
        uint64_t a, b;
        // Whole chunks are never looked up, because only partly asked chunks are ever Put. Get
        // copies just the asked part [a, b).
        if (!s.Part(c, a, b) && m_cache->Get({this, s.At(c) / kChunkSize}, a % kChunkSize, b - a, s.Into(a))) {
            m_hits.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        // Bit c stands for chunk c, so this relies on a stripe having at most 64 chunks.
        need |= uint64_t{1} << c;
    }
    m_misses.fetch_add(static_cast<uint64_t>(std::popcount(need)), std::memory_order_relaxed);
    return need;
}

std::vector<RangeLoad> LunReader::PlanRows(uint64_t k, const Span& s, uint64_t need, Rows& rows) const
{
    // The lowest and highest set bits bound the chunks to assemble. Example: need 0b0110 gives
    // chunks 1 to 2, mapped to segment rows through RunChunk.
    const unsigned firstChunk = static_cast<unsigned>(std::countr_zero(need));
    const unsigned lastChunk = 63u - static_cast<unsigned>(std::countl_zero(need));
    rows.first = static_cast<unsigned>(format::RunChunk(firstChunk).offsetInSegment / kChunkSize);
    rows.count = static_cast<unsigned>(format::RunChunk(lastChunk).offsetInSegment / kChunkSize) + 1 - rows.first;
    // One scratch chunk per row and position, at slot i * kStripePositions + p.
    rows.scratch.reset(new uint8_t[size_t{rows.count} * kStripePositions * kChunkSize]);
    rows.states.resize(rows.count);
    const LayoutRecord& rec = m_records[k];
    std::vector<RangeLoad> loads;
    for (unsigned p = 0; p < kStripePositions; ++p) {
        const unsigned row = rec.row(), column = PositionColumn(rec, p);
        MemberDisk* member = InMatrix(row, column) ? m_map[row][column] : nullptr;
        const SegmentSource how = ServePosition(member != nullptr, p, false, false);
        for (unsigned i = 0; i < rows.count; ++i) {
            const unsigned c = rows.Chunk(i, p);
            // Only data positions below kInterleaveWidth are loaded up front. Parity is left for
            // ResolveRanges to fetch when a rebuild needs it.
            const bool wanted = p < kInterleaveWidth && (need >> c & 1);
            uint64_t a, b;
            // A chunk wanted whole goes straight to its place in the caller's buffer; anything
            // else goes to scratch and is copied out later.
            uint8_t* buffer = wanted && s.Part(c, a, b) ? s.Into(s.At(c))
                                                        : rows.scratch.get() + (i * kStripePositions + p) * kChunkSize;
            rows.states[i][p].Reset(how, member, SegmentOffset(PositionSegment(rec, p)), buffer, rows.Offset(i));
            if (wanted)
                loads.push_back({&rows.states[i][p], ExtentSet{{rows.Offset(i), kChunkSize}}});
        }
    }
    return loads;
}

bool LunReader::ResolveRow(uint64_t k, const Span& s, uint64_t need, Rows& rows, unsigned i, LunReadResult& res,
                           std::string& error)
{
    const uint64_t x = rows.Offset(i);
    std::array<SegmentState*, kStripePositions> seg{};
    StripeNeeds wanted;
    for (unsigned p = 0; p < kStripePositions; ++p) {
        seg[p] = &rows.states[i][p];
        if (p < kInterleaveWidth && (need >> rows.Chunk(i, p) & 1))
            wanted[p].Add(x, kChunkSize);
    }
    StripeOutcome out;
    const LoadBatchFn batch = [this](std::vector<RangeLoad>& l, std::string& e) { return LoadParallel(l, e); };
    // Passing LoadParallel as the batch function sends any extra reads a rebuild needs through the
    // pool as well.
    if (!ResolveRanges(k, seg, wanted, m_policy, out, error, batch))
        return false;
    res.rebuilt += out.rebuilt;
    for (unsigned p = 0; p < kInterleaveWidth; ++p) {
        const unsigned c = rows.Chunk(i, p);
        if (!(need >> c & 1))
            continue;
        uint64_t a, b;
        const bool direct = s.Part(c, a, b);
        // Lost bytes are found for the whole chunk, then clipped to the part asked for.
        const ExtentSet lost = out.lostRanges.Within(s.At(c), kChunkSize);
        res.lost.Add(lost.Within(a, b - a));
        if (direct)
            continue;
        const uint8_t* data = seg[p]->At(x);
        std::memcpy(s.Into(a), data + (a - s.At(c)), b - a);
        // Only chunks with no lost bytes are cached, so a later read retries the lost ones.
        if (lost.Empty())
            m_cache->Put({this, s.At(c) / kChunkSize}, data);
    }
    return true;
}

bool LunReader::ReadStripe(uint64_t k, uint64_t from, uint64_t to, uint8_t* dst, LunReadResult& res)
{
    const Span s{format::StripeStart(k), from, to, dst};
    const uint64_t need = FromCache(s);
    if (!need)
        return true;
    Rows rows;
    std::vector<RangeLoad> loads = PlanRows(k, s, need, rows);
    // Every wanted chunk at once; the rows' rebuilds then read what they need.
    std::string error;
    bool ok = LoadParallel(loads, error);
    // Rows resolve in order and stop at the first failure, with res.ok then false.
    for (unsigned i = 0; ok && i < rows.count; ++i)
        ok = ResolveRow(k, s, need, rows, i, res, error);
    if (!ok) {
        res.ok = false;
        res.error = error;
    }
    return ok;
}

LunReadResult LunReader::Read(uint64_t offset, void* buffer, uint64_t length)
{
    LunReadResult res;
    // Comparing length with m_size - offset avoids the wrap that offset + length could make near
    // 2^64.
    if (offset > m_size || length > m_size - offset) {
        res.ok = false;
        res.error = "LUN " + std::to_string(m_group) + "-" + std::to_string(m_id) + ": bytes " + Hex(offset) + " (+" +
                    std::to_string(length) + ") lie past its end at " + Hex(m_size);
        return res;
    }
    uint8_t* const dst = static_cast<uint8_t*>(buffer);
    const uint64_t end = offset + length;
    // Each stripe is clipped to [offset, end), and the loop stops at the first stripe that fails.
    for (uint64_t k = format::StripeOf(offset); format::StripeStart(k) < end; ++k) {
        const uint64_t from = std::max(offset, format::StripeStart(k)), to = std::min(end, format::StripeStart(k + 1));
        if (!ReadStripe(k, from, to, dst + (from - offset), res))
            break;
    }
    return res;
}

} // namespace corvane
