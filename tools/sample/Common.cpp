/*
 * Shared helpers of the sample generator: failures become std::runtime_error with a "sample: "
 * prefix, errno becomes text, slot lists are searched, buffers are XORed, and each LUN gets a byte
 * pattern that depends only on the seed, the LUN index and the offset.
 */
#include "tools/sample/Common.h"

#include "disk/Error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace corvane::sample {

void Fail(const std::string& what)
{
    throw std::runtime_error("sample: " + what);
}

std::string ErrnoText()
{
    return corvane::ErrnoText(errno);
}

bool InList(const std::vector<SlotRef>& list, unsigned row, unsigned column)
{
    return std::any_of(list.begin(), list.end(), [&](const SlotRef& s) { return s.row == row && s.column == column; });
}

// Works a word at a time through memcpy, so neither pointer has to be aligned, then finishes the
// tail byte by byte; len 13 gives one word and five single bytes.
void XorInto(uint8_t* dst, const uint8_t* src, size_t len)
{
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < len; ++i)
        dst[i] = static_cast<uint8_t>(dst[i] ^ src[i]);
}

// Byte o of the LUN is byte o%8, low first, of Mix(key ^ o/8), so a slice reads the same however
// calls split it; offset 5, len 12 gives three leading bytes, one word for 8..15, then byte 16.
void LunPattern(uint64_t seed, size_t lunIndex, uint64_t offset, uint8_t* out, size_t len)
{
    const uint64_t key = Mix(seed ^ Mix(0x4C554E0000000000ULL + lunIndex));
    size_t i = 0;
    // Leading bytes up to a word boundary.
    while (i < len && (offset + i) % 8 != 0) {
        const uint64_t o = offset + i;
        out[i++] = static_cast<uint8_t>(Mix(key ^ (o / 8)) >> (8 * (o % 8)));
    }
    for (; i + 8 <= len; i += 8) {
        uint64_t w = Mix(key ^ ((offset + i) / 8));
        for (size_t b = 0; b < 8; ++b) {
            out[i + b] = static_cast<uint8_t>(w);
            w >>= 8;
        }
    }
    for (; i < len; ++i) {
        const uint64_t o = offset + i;
        out[i] = static_cast<uint8_t>(Mix(key ^ (o / 8)) >> (8 * (o % 8)));
    }
}

} // namespace corvane::sample
