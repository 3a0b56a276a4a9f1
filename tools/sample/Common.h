// What the parts of the sample generator share: how it fails, its hash,
// and where it may put segments on a member.
#pragma once

#include "disk/Extents.h"
#include "format/Units.h"
#include "tools/Sample.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::sample {

using JFileHandle::ExtentSet;

// Throws std::runtime_error("sample: " + what).
[[noreturn]] void Fail(const std::string& what);
// strerror(errno).
std::string ErrnoText();

// Headers, pieces and stripes start at 64 MiB or above, clear of the tables.
inline constexpr uint32_t kFirstAllocSegment = 32;
// Segment numbers are 20 bits; the largest one is kept for "unreadable".
inline constexpr uint32_t kUnreadableSegment = format::kMaxSegmentNumber;
inline constexpr uint32_t kMaxSegment = kUnreadableSegment - 1;

// The generator's hash, for LUN patterns and foreign noise (splitmix64).
constexpr uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Whether (row, column) is one of the slots listed.
bool InList(const std::vector<SlotRef>& list, unsigned row, unsigned column);

// dst ^= src over len bytes.
void XorInto(uint8_t* dst, const uint8_t* src, size_t len);

} // namespace corvane::sample
