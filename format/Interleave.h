// The 128 KiB interleave. Four 2 MiB segments make one 8 MiB run: chunk k
// of segment m is chunk 4k + m of the run. A stripe's data positions 0..3
// are laid over its 8 MiB of LUN data so, and so are the four pieces of a
// second index over the assembled index. Stripe k holds LUN bytes
// k x 8 MiB to k x 8 MiB + 8 MiB - 1.
#pragma once

#include "format/Units.h"

#include <algorithm>
#include <cstdint>

namespace corvane::format {

// Where byte r (0 .. 8 MiB - 1) of a run lies: its position (0..3) and the
// offset inside that position's segment.
struct StripeByte {
    unsigned position = 0;
    uint64_t offsetInSegment = 0;
    friend constexpr bool operator==(const StripeByte&, const StripeByte&) = default;
};

constexpr StripeByte LocateStripeByte(uint64_t r)
{
    return {static_cast<unsigned>((r / kChunkSize) % kInterleaveWidth),
            (r / (kInterleaveWidth * kChunkSize)) * kChunkSize + r % kChunkSize};
}

// The inverse: the run byte that byte x of position p (0..3) carries.
constexpr uint64_t StripeOffset(unsigned p, uint64_t x)
{
    return ((x / kChunkSize) * kInterleaveWidth + p) * kChunkSize + x % kChunkSize;
}

// Chunk c (0..63) of a run: the position that holds it and where its
// 128 KiB begin in that position's segment.
constexpr StripeByte RunChunk(unsigned c)
{
    return LocateStripeByte(static_cast<uint64_t>(c) * kChunkSize);
}

// The inverse: the chunk of the run that chunk `row` (0..15) of position p
// is.
constexpr unsigned RunChunkOf(unsigned p, unsigned row)
{
    return row * kInterleaveWidth + p;
}

// The stripe that holds LUN byte x, and the first LUN byte of stripe k.
constexpr uint64_t StripeOf(uint64_t x)
{
    return x / kRunSize;
}
constexpr uint64_t StripeStart(uint64_t k)
{
    return k * kRunSize;
}

// Where LUN byte x lies: stripe, data position and segment offset.
struct LunByte {
    uint64_t stripe = 0;
    StripeByte at;
};
constexpr LunByte LocateLunByte(uint64_t x)
{
    return {StripeOf(x), LocateStripeByte(x % kRunSize)};
}

// The LUN byte ranges that bytes [from, from + length) of data position p
// of stripe k carry, one per chunk touched, in order: add(offset, length).
template <class Add>
constexpr void ForEachLunRange(uint64_t k, unsigned p, uint64_t from, uint64_t length, Add&& add)
{
    const uint64_t end = from + length;
    for (uint64_t x = from; x < end;) {
        const uint64_t chunkEnd = std::min(end, (x / kChunkSize + 1) * kChunkSize);
        add(StripeStart(k) + StripeOffset(p, x), chunkEnd - x);
        x = chunkEnd;
    }
}

// Four 2 MiB pieces into one 8 MiB run, and back.
constexpr void InterleaveChunks(const uint8_t* const pieces[kInterleaveWidth], uint8_t* run)
{
    for (unsigned c = 0; c < kChunksPerRun; ++c) {
        const StripeByte at = RunChunk(c);
        std::copy_n(pieces[at.position] + at.offsetInSegment, kChunkSize, run + c * kChunkSize);
    }
}

constexpr void Deinterleave(const uint8_t* run, uint8_t* const pieces[kInterleaveWidth])
{
    for (unsigned c = 0; c < kChunksPerRun; ++c) {
        const StripeByte at = RunChunk(c);
        std::copy_n(run + c * kChunkSize, kChunkSize, pieces[at.position] + at.offsetInSegment);
    }
}

} // namespace corvane::format
