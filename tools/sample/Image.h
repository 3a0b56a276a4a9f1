// Member image files as the generator writes them: sparse, sized at the
// end, with ddrescue mapfiles for their faults.
#pragma once

#include "tools/sample/Common.h"

#include <cerrno>
#include <cstdint>
#include <sys/types.h>
#include <string>

namespace corvane::sample {

class Image {
public:
    // Creates (or empties) path; segments are allocated from firstSegment.
    Image(std::string path, uint32_t firstSegment);
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    void Write(uint64_t offset, const uint8_t* data, size_t len);
    // Writes only the 4 KiB pages of data that hold a non-zero byte, so
    // mostly empty metadata segments stay sparse.
    void WriteSparse(uint64_t offset, const uint8_t* data, size_t len);
    // The image reaches at least to end, whatever is written.
    void Reserve(uint64_t end);
    // The next free segment number.
    uint32_t Allocate();
    // Sets the final length: at least everything allocated and the tables
    // area (so the read after the last table record succeeds), or the cut.
    uint64_t Finish(uint64_t truncateAt);
    // Zeros [offset, offset + len) the way an imaging run leaves what it
    // could not read; punched out where the file system can.
    void Zero(uint64_t offset, uint64_t len);

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    int m_fd = -1;
    uint64_t m_end = 0;
    uint32_t m_next;
};

// Moves len bytes with call(done), a pread or pwrite of the bytes from
// done on, going on after short transfers and interruptions. Returns the
// bytes moved: fewer than len when the file ends (err 0) or a call fails
// (err its errno).
template <class Call>
size_t Transfer(size_t len, int& err, Call&& call)
{
    size_t done = 0;
    err = 0;
    while (done < len) {
        const ssize_t n = call(done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

// Reads [offset, offset + len) of a file; false when the file ends before
// len bytes or the read fails.
bool ReadExact(int fd, uint64_t offset, uint8_t* out, size_t len);

// A ddrescue mapfile over [0, size): '-' on bad, '?' on untried (not yet
// tried: an imaging that is not finished), '+' elsewhere.
std::string MapfileText(const ExtentSet& bad, uint64_t size, const ExtentSet& untried = {});

void WriteText(const std::string& path, const std::string& text);

} // namespace corvane::sample
