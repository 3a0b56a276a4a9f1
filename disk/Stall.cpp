/*
 * Bounds reads of a source by a timeout. ReadAtWithin first asks the source's StallRecord whether
 * the range may be read. It then hands the read to a detached ReadFor thread working on a
 * duplicated descriptor and a PendingRead that both sides hold through shared_ptr. On timeout the
 * caller marks the job abandoned and records the range in the StallRecord. When the helper
 * eventually returns, it calls Returned, so the outstanding count falls back while the recorded
 * ranges stay.
 */
#include "disk/Stall.h"

#include "disk/JIO.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace JFileHandle {

bool StallRecord::Clear(uint64_t offset, uint64_t length) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // While any stalled read is still out, every request is refused; afterwards, only a request
    // that overlaps a recorded range is refused.
    return m_outstanding == 0 && m_ranges.Within(offset, length).Empty();
}

void StallRecord::Stalled(uint64_t offset, uint64_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ranges.Add(offset, length);
    ++m_outstanding;
}

void StallRecord::Returned()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Called only by the helper of an abandoned read, balancing the caller's Stalled.
    --m_outstanding;
}

ExtentSet StallRecord::Ranges() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ranges;
}

namespace {

// One read handed to a helper thread; shared by the caller and the helper,
// freed by whichever lets go last.
struct PendingRead {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    // Read by the helper under mutex at the moment it sets finished, so Returned follows only a
    // read the caller abandoned.
    bool abandoned = false; // the caller gave up: the helper reports its return
    uint64_t got = 0;
    int err = 0;
    int fd = -1;
    // The helper reads into this buffer, never the caller's, so a late return writes only memory
    // the job owns.
    std::unique_ptr<uint8_t[]> data;
};

void ReadFor(const std::shared_ptr<PendingRead>& job, const std::shared_ptr<StallRecord>& record, uint64_t offset,
             uint32_t count)
{
    uint64_t got = 0;
    int err = 0;
    while (got < count) {
        // pread names its own offset and leaves the descriptor's file position alone.
        const ssize_t n = ::pread(job->fd, job->data.get() + got, count - got, static_cast<off_t>(offset + got));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            err = errno;
        // n == 0 is end of file: the loop stops with a short count and err left 0.
        if (n <= 0)
            break;
        got += static_cast<uint64_t>(n);
    }
    ::close(job->fd);
    bool abandoned = false;
    {
        std::lock_guard<std::mutex> lock(job->mutex);
        job->got = got;
        job->err = err;
        job->finished = true;
        abandoned = job->abandoned;
    }
    job->done.notify_all();
    if (abandoned)
        record->Returned();
}

} // namespace

bool ReadAtWithin(JIO& io, uint64_t offset, void* buffer, uint32_t count, uint64_t* transferred,
                  std::chrono::milliseconds timeout, bool* stalled)
{
    if (stalled)
        *stalled = false;
    const std::shared_ptr<StallRecord> record = io.Stalls();
    if (!record->Clear(offset, count)) {
        if (transferred)
            *transferred = 0;
        errno = ETIMEDOUT;
        return false;
    }
    // offset + count must fit a signed off_t for pread. A source without a descriptor, or a range
    // near the limit, is read on this thread with no timeout.
    if (io.Handle() < 0 || offset > static_cast<uint64_t>(INT64_MAX) - count)
        return io.ReadAt(offset, buffer, count, transferred);
    auto job = std::make_shared<PendingRead>();
    // nothrow turns a failed allocation into the unbounded fallback instead of an exception.
    job->data.reset(new (std::nothrow) uint8_t[count]);
    if (!job->data)
        return io.ReadAt(offset, buffer, count, transferred);
    // A descriptor of its own lets the helper keep reading after io's handle is closed.
    job->fd = ::fcntl(io.Handle(), F_DUPFD_CLOEXEC, 0);
    if (job->fd < 0)
        return io.ReadAt(offset, buffer, count, transferred);
    try {
        std::thread(ReadFor, job, record, offset, count).detach();
    } catch (const std::system_error&) {
        // No thread to spare (a task limit): read here, without a bound.
        ::close(job->fd);
        return io.ReadAt(offset, buffer, count, transferred);
    }
    std::unique_lock<std::mutex> lock(job->mutex);
    // The predicate covers spurious wakeups and a helper that finished before the wait began.
    if (!job->done.wait_for(lock, timeout, [&job] { return job->finished; })) {
        job->abandoned = true;
        // This runs while job->mutex is still held, so the helper cannot see abandoned and call
        // Returned before the count has risen.
        record->Stalled(offset, count);
        if (transferred)
            *transferred = 0;
        if (stalled)
            *stalled = true;
        errno = ETIMEDOUT;
        return false;
    }
    // Only the bytes read are copied, so past a short read the caller's buffer is untouched, and
    // the call still returns true when err is 0.
    std::memcpy(buffer, job->data.get(), job->got);
    if (transferred)
        *transferred = job->got;
    errno = job->err;
    return job->err == 0;
}

} // namespace JFileHandle
