// Member image files as the generator writes them: sparse, sized at the
// end, with ddrescue mapfiles for their faults.
#pragma once

#include "tools/sample/Common.h"

#include <cstdint>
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

// Reads [offset, offset + len) of a file; false when the file ends before
// len bytes or the read fails.
bool ReadExact(int fd, uint64_t offset, uint8_t* out, size_t len);

// A finished ddrescue mapfile over [0, size): '-' on bad, '+' elsewhere.
std::string MapfileText(const ExtentSet& bad, uint64_t size);

void WriteText(const std::string& path, const std::string& text);

} // namespace corvane::sample
