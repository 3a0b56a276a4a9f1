/*
 * Implements the writer for one member image and a few file helpers. The writer opens its file
 * truncated and tracks in m_end the furthest byte written or reserved. It hands out segment
 * numbers one by one, and on Finish sizes the file to at least m_end, so unwritten pages stay as
 * holes. Zero punches holes where it can, and otherwise writes zeros through Write. MapfileText
 * turns bad and untried extents into ddrescue blocks, and WriteText stores text with its errors
 * reported.
 */
#include "tools/sample/Image.h"
#include "disk/Error.h"

#include "disk/Mapfile.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

namespace corvane::sample {

Image::Image(std::string path, uint32_t firstSegment) : m_path(std::move(path)), m_next(firstSegment)
{
    // O_TRUNC empties a file left by an earlier run, so none of its old bytes survive.
    m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_fd < 0)
        Fail("cannot create " + m_path + ": " + ErrnoText());
}

Image::~Image()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void Image::Write(uint64_t offset, const uint8_t* data, size_t len)
{
    int err = 0;
    const size_t done = Transfer(
        len, err, [&](size_t at) { return ::pwrite(m_fd, data + at, len - at, static_cast<off_t>(offset + at)); });
    // A short transfer with err 0 means pwrite returned 0 and made no progress.
    if (done < len && err != 0)
        Fail("write failed: " + m_path + " at " + std::to_string(offset + done) + " (+" + std::to_string(len - done) +
             "): " + corvane::ErrnoText(err));
    if (done < len)
        Fail("write wrote nothing: " + m_path);
    // Finish reads m_end to set the file length.
    m_end = std::max(m_end, offset + len);
}

void Image::WriteSparse(uint64_t offset, const uint8_t* data, size_t len)
{
    constexpr size_t kPage = 4096;
    // For example, len 10000 gives pages of 4096, 4096 and 1808 bytes, and an all-zero page is
    // never written.
    for (size_t at = 0; at < len; at += kPage) {
        const size_t n = std::min(kPage, len - at);
        if (std::any_of(data + at, data + at + n, [](uint8_t b) { return b != 0; }))
            Write(offset + at, data + at, n);
    }
    // The skipped zero pages still count toward the length, so Finish leaves them as holes inside
    // the file.
    m_end = std::max(m_end, offset + len);
}

void Image::Reserve(uint64_t end)
{
    m_end = std::max(m_end, end);
}

uint32_t Image::Allocate()
{
    // The check comes before the increment, so kMaxSegment itself can still be handed out.
    if (m_next > kMaxSegment)
        Fail(m_path + " has no segment numbers left");
    return m_next++;
}

uint64_t Image::Finish(uint64_t truncateAt)
{
    uint64_t size = std::max<uint64_t>(m_end, format::SegmentOffset(kFirstAllocSegment));
    // A nonzero cut wins even when it is below m_end; zero means no cut.
    if (truncateAt != 0)
        size = truncateAt;
    if (::ftruncate(m_fd, static_cast<off_t>(size)) != 0)
        Fail("cannot size " + m_path + ": " + ErrnoText());
    return size;
}

void Image::Zero(uint64_t offset, uint64_t len)
{
    if (len == 0)
        return;
    // KEEP_SIZE leaves the length unchanged; if punching fails, zeros are written instead.
    if (::fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(len)) == 0)
        return;
    // For example, len 3 MiB + 5 gives three 1 MiB writes, then one of 5 bytes.
    const std::vector<uint8_t> zeros(static_cast<size_t>(std::min<uint64_t>(len, 1 << 20)));
    for (uint64_t at = 0; at < len; at += zeros.size())
        Write(offset + at, zeros.data(), static_cast<size_t>(std::min<uint64_t>(zeros.size(), len - at)));
}

bool ReadExact(int fd, uint64_t offset, uint8_t* out, size_t len)
{
    int err = 0;
    return Transfer(len, err, [&](size_t done) {
               return ::pread(fd, out + done, len - done, static_cast<off_t>(offset + done));
           }) == len;
}

std::string MapfileText(const ExtentSet& bad, uint64_t size, const ExtentSet& untried)
{
    JFileHandle::Mapfile map;
    map.comments = {"Mapfile. Created by corvane-mksample"};
    map.currentStatus = untried.Empty() ? '+' : '?';
    std::vector<uint64_t> edges{0, size};
    for (const ExtentSet* set : {&bad, &untried})
        for (const auto& e : set->Within(0, size))
            edges.insert(edges.end(), {e.offset, e.End()});
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    // The status is constant between adjacent edges, so each stretch is judged by its first byte,
    // untried before bad, and runs with equal status are merged.
    for (size_t i = 0; i + 1 < edges.size(); ++i) {
        const uint64_t at = edges[i];
        const char status = untried.Intersects(at, 1) ? '?' : bad.Intersects(at, 1) ? '-' : '+';
        if (!map.blocks.empty() && map.blocks.back().status == status)
            map.blocks.back().size += edges[i + 1] - at;
        else
            map.blocks.push_back({at, edges[i + 1] - at, status});
    }
    return JFileHandle::RenderMapfile(map);
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    // The check follows close so that errors from the final flush are caught too.
    if (!f)
        Fail("cannot write " + path);
}

} // namespace corvane::sample
