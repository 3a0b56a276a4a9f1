/*
 * Reads a source range without giving up on bad spots. ReadCarefully zeroes what the imaging map
 * marks unreadable, then a CarefulReader reads the rest in requests of up to 1 GiB. A failed block
 * is retried, then read sector by sector with direct I/O, and whatever still fails is zeroed. The
 * ReadOutcome records unreadable extents, the last error, a refused position and the lowest end of
 * source seen, and the totals go to the source's tally. CopyInKernel is the path for regular files
 * when CanCopyInKernel allows it.
 */
#include "disk/Io.h"
#include "disk/Error.h"

#include "disk/Stall.h"
#include "disk/Text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace JFileHandle {

std::string IoError::Message() const
{
    // An err of 0 marks a short read at the end of the source rather than a system failure.
    const std::string reason = err == 0 ? std::string("end of the source") : std::string(corvane::ErrnoText(err));
    return op + " failed: " + source + " at " + Hex(offset) + " (+" + std::to_string(length) + "): " + reason;
}

bool PositionRefused(int err)
{
    // Both mean the position itself cannot be read, so no retry or scraping is tried and the read
    // stops there.
    return err == EOVERFLOW || err == ESPIPE;
}

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

class CarefulReader {
public:
    // The buffer's first byte is at offset, so source position pos lives at buffer + (pos -
    // offset). The block, the unit of scraping, is at least 512 bytes.
    CarefulReader(JIO& io, uint64_t offset, uint8_t* buffer, const ReadPolicy& policy, ReadOutcome& out)
        : m_io(io), m_offset(offset), m_buffer(buffer), m_policy(policy), m_out(out),
          m_block(std::max<uint32_t>(policy.block, 512))
    {}

    // Reads [from, to), none of it known unreadable. False once the
    // position was refused.
    bool ReadPart(uint64_t from, uint64_t to)
    {
        uint64_t pos = from;
        while (pos < to) {
            // Each request is capped at 1 GiB so it fits the uint32_t count.
            const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(to - pos, 1u << 30));
            uint64_t got = 0;
            int err = 0;
            const bool ok = Try(pos, ask, got, err);
            pos += got;
            if (ok && got == ask)
                continue;
            if (ok) { // the source ends here
                // A short successful read zeroes the rest of the part and records it with error 0.
                m_out.endOfSource = std::min(m_out.endOfSource, pos);
                Lost(pos, to - pos, 0);
                return true;
            }
            if (PositionRefused(err)) {
                Refused(pos, to - pos, err);
                return false;
            }
            // A source that does not answer is not scraped: every retry
            // would wait as long again.
            if (err == ETIMEDOUT) {
                Lost(pos, to - pos, err);
                return true;
            }
            // Only the block holding the failure is scraped; normal reads resume at the next
            // boundary. Example: with block 65536, a failure at 70000 scrapes [70000, 131072), or
            // up to to if that is nearer.
            const uint64_t blockEnd = std::min(to, (pos / m_block + 1) * m_block);
            if (!Scrape(pos, blockEnd))
                return false;
            pos = blockEnd;
        }
        return true;
    }

private:
    bool Try(uint64_t pos, uint32_t count, uint64_t& got, int& err)
    {
        ++m_out.tries;
        // errno is cleared so that a failure which sets none is reported as EIO rather than as a
        // stale value.
        errno = 0;
        bool stalled = false;
        const bool ok = m_policy.timeout.count() > 0 ? ReadAtWithin(m_io, pos, m_buffer + (pos - m_offset), count, &got,
                                                                    m_policy.timeout, &stalled)
                                                     : m_io.ReadAt(pos, m_buffer + (pos - m_offset), count, &got);
        err = errno;
        if (stalled && m_policy.warn) {
            char limit[32];
            std::snprintf(limit, sizeof limit, "%g", static_cast<double>(m_policy.timeout.count()) / 1000);
            m_policy.warn(IoError{"read", m_io.OpenedPath(), pos, count, ETIMEDOUT}.Message() + " (no answer within " +
                          limit + " s, --read-timeout): unreadable for the rest of the run");
        }
        // got is clamped to count, so the caller's position never runs past what was asked.
        got = std::min<uint64_t>(got, count);
        if (!ok && err == 0)
            err = EIO;
        return ok;
    }

    // [pos, blockEnd) failed once: try it again, then sector by sector.
    bool Scrape(uint64_t pos, uint64_t blockEnd)
    {
        int err = EIO;
        // Each retry asks for the whole remainder of the block and resumes after any bytes a
        // partial attempt did read.
        for (unsigned t = 0; t < m_policy.retries && pos < blockEnd; ++t) {
            uint64_t got = 0;
            ++m_out.retries;
            const bool ok = Try(pos, static_cast<uint32_t>(blockEnd - pos), got, err);
            pos += got;
            if (ok && pos == blockEnd)
                return true;
            if (ok) {
                m_out.endOfSource = std::min(m_out.endOfSource, pos);
                Lost(pos, blockEnd - pos, 0);
                return true;
            }
            if (PositionRefused(err)) {
                Refused(pos, blockEnd - pos, err);
                return false;
            }
            if (err == ETIMEDOUT)
                break;
        }
        if (err == ETIMEDOUT) {
            Lost(pos, blockEnd - pos, err);
            return true;
        }
        if (pos >= blockEnd)
            return true;
        // Sector reading needs the policy to allow it and a direct sector size smaller than the
        // block; otherwise the remainder is lost as a whole.
        const uint32_t sector = m_policy.sectors ? m_io.DirectSectorSize() : 0;
        if (sector == 0 || sector >= m_block) {
            Lost(pos, blockEnd - pos, err);
            return true;
        }
        if (!m_aligned)
            m_aligned.reset(std::aligned_alloc(4096, 4096));
        // Starts at the sector holding pos, so the direct reads stay aligned, but only the part
        // inside [pos, blockEnd), here [a, b), is copied or lost. Each sector gets retries + 1
        // attempts.
        for (uint64_t s = pos - pos % sector; s < blockEnd; s += sector) {
            const uint64_t a = std::max(s, pos), b = std::min<uint64_t>(s + sector, blockEnd);
            bool done = false;
            for (unsigned t = 0; t <= m_policy.retries && !done && m_aligned; ++t) {
                ++m_out.tries;
                ++m_out.retries;
                uint64_t got = 0;
                errno = 0;
                done = m_io.ReadDirectAt(s, m_aligned.get(), sector, &got) && got == sector;
                err = errno ? errno : EIO;
            }
            if (done)
                std::memcpy(m_buffer + (a - m_offset), static_cast<uint8_t*>(m_aligned.get()) + (a - s), b - a);
            else
                Lost(a, b - a, err);
        }
        return true;
    }

    void Lost(uint64_t pos, uint64_t len, int err)
    {
        if (len == 0)
            return;
        // Lost bytes are zeroed so the buffer never keeps data from a failed read, and the extent
        // joins the unreadable set.
        std::memset(m_buffer + (pos - m_offset), 0, len);
        m_out.unreadable.Add(pos, len);
        m_out.lastError = {"read", m_io.OpenedPath(), pos, len, err};
    }

    void Refused(uint64_t pos, uint64_t len, int err)
    {
        // A refusal leaves the buffer untouched; ReadCarefully counts everything from the refused
        // position on as lost.
        m_out.refused = err;
        m_out.lastError = {"read", m_io.OpenedPath(), pos, len, err};
    }

    JIO& m_io;
    const uint64_t m_offset;
    uint8_t* const m_buffer;
    const ReadPolicy& m_policy;
    ReadOutcome& m_out;
    const uint32_t m_block;
    std::unique_ptr<void, FreeDeleter> m_aligned;
};

} // namespace

ReadOutcome ReadCarefully(JIO& io, uint64_t offset, void* buffer, uint64_t length, const ReadPolicy& policy)
{
    ReadOutcome out;
    auto* base = static_cast<uint8_t*>(buffer);
    // The range's end must fit in a signed 64-bit offset; otherwise nothing is read and the
    // outcome is refused with EOVERFLOW.
    if (length > static_cast<uint64_t>(INT64_MAX) || offset > static_cast<uint64_t>(INT64_MAX) - length) {
        out.refused = EOVERFLOW;
        out.lastError = {"read", io.OpenedPath(), offset, length, EOVERFLOW};
        return out;
    }
    // What the imaging map says was never rescued is not data: not read.
    const ExtentSet known = io.KnownUnreadable().Within(offset, length);
    for (const Extent& e : known) {
        std::memset(base + (e.offset - offset), 0, e.length);
        out.unreadable.Add(e);
        out.lastError = {"read", io.OpenedPath(), e.offset, e.length, ENODATA};
    }
    // Untried extents are reported only when the map marks some of the range unreadable.
    if (!known.Empty())
        out.untried = io.KnownUntried().Within(offset, length);
    CarefulReader reader(io, offset, base, policy, out);
    // Only the gaps between known unreadable extents are read, and the first refusal ends the
    // whole read.
    for (const Extent& part : known.Complement(offset, length))
        if (!reader.ReadPart(part.offset, part.End()))
            break;
    ExtentSet lost = out.unreadable;
    if (out.refused)
        lost.Add(out.lastError.offset, offset + length - std::min(out.lastError.offset, offset + length));
    io.Tally().Add(length, lost, out.retries);
    return out;
}

bool CanCopyInKernel(const JIO& from, const JIO& to)
{
    struct stat a {};
    struct stat b {};
    // Offered only for two open regular files on one filesystem, and only when the source has no
    // unreadable map, whose extents ReadCarefully would zero.
    return from.Handle() >= 0 && to.Handle() >= 0 && from.KnownUnreadable().Empty() &&
           ::fstat(from.Handle(), &a) == 0 && ::fstat(to.Handle(), &b) == 0 && S_ISREG(a.st_mode) &&
           S_ISREG(b.st_mode) && a.st_dev == b.st_dev;
}

uint64_t CopyInKernel(JIO& from, uint64_t fromOffset, JIO& to, uint64_t toOffset, uint64_t length, int* err)
{
    if (err)
        *err = 0;
    loff_t in = static_cast<loff_t>(fromOffset), out = static_cast<loff_t>(toOffset);
    uint64_t done = 0;
    while (done < length) {
        // copy_file_range advances in and out itself, so later calls continue where the last one
        // stopped.
        const ssize_t n = ::copy_file_range(from.Handle(), &in, to.Handle(), &out, length - done, 0);
        if (n > 0) {
            done += static_cast<uint64_t>(n);
            from.Tally().AddCopied(static_cast<uint64_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 means the source ended and is reported as err 0. Any other failure leaves
        // errno in err, and the bytes copied so far are returned.
        if (err)
            *err = n == 0 ? 0 : errno;
        break;
    }
    return done;
}

} // namespace JFileHandle
