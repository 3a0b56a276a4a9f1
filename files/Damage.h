// Which bytes of a byte space (a LUN) are damaged, and how: lost (no member
// or parity gave them), not yet copied (an export that has not reached
// them), inconsistent (read, but their stripe disagrees with its parity).
#pragma once

#include "disk/Extents.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

enum class DamageKind : uint8_t { Lost, NotCopied, Inconsistent };
constexpr size_t kDamageKinds = 3;

// "lost", "not copied", "inconsistent".
const char* DamageKindName(DamageKind kind);

// Byte counts, one per kind.
struct DamageBytes {
    std::array<uint64_t, kDamageKinds> bytes{};

    uint64_t& operator[](DamageKind k) { return bytes[static_cast<size_t>(k)]; }
    uint64_t operator[](DamageKind k) const { return bytes[static_cast<size_t>(k)]; }
    uint64_t Total() const { return bytes[0] + bytes[1] + bytes[2]; }
    bool Any() const { return Total() != 0; }
    DamageBytes& operator+=(const DamageBytes& o)
    {
        for (size_t i = 0; i < kDamageKinds; ++i)
            bytes[i] += o.bytes[i];
        return *this;
    }
    friend bool operator==(const DamageBytes&, const DamageBytes&) = default;
};

// The damaged ranges of a byte space, one set per kind.
struct DamageSet {
    std::array<JFileHandle::ExtentSet, kDamageKinds> ranges;

    JFileHandle::ExtentSet& operator[](DamageKind k) { return ranges[static_cast<size_t>(k)]; }
    const JFileHandle::ExtentSet& operator[](DamageKind k) const { return ranges[static_cast<size_t>(k)]; }
    bool Empty() const { return ranges[0].Empty() && ranges[1].Empty() && ranges[2].Empty(); }
    // Every damaged byte, whatever its kind.
    JFileHandle::ExtentSet All() const;
    // Damaged bytes of each kind inside [offset, offset + length).
    DamageBytes Count(uint64_t offset, uint64_t length) const;
    // The part inside [offset, offset + length), moved down by offset.
    DamageSet Relative(uint64_t offset, uint64_t length) const;
};

// What one block of a picture of the byte space shows: the worst state of
// its bytes, in this order (read is the best).
enum class BlockState : uint8_t { Read, Rebuilt, NotCopied, Inconsistent, Lost };
constexpr size_t kBlockStates = 5;

// The picture's block size for a space of `size` bytes drawn in at most
// `maxBlocks` blocks: a multiple of 4 KiB, so ranges read as whole pages.
uint64_t PictureBlockSize(uint64_t size, uint64_t maxBlocks);

// The state of every block of `blockSize` bytes of [0, size) (the last one
// may be shorter); rebuilt: bytes rebuilt from parity. The work is the
// ranges and the blocks they touch.
std::vector<BlockState> BlockStates(uint64_t size, uint64_t blockSize, const DamageSet& damage,
                                    const JFileHandle::ExtentSet& rebuilt);

// An export's mapfile (GNU ddrescue format) over a byte space of `size`
// bytes: its '-' blocks are lost, its '?', '*' and '/' blocks not yet
// copied, and the bytes past the map's end up to `size` (stripes the LUN's
// records do not cover) lost. A map longer than the space is refused: it
// belongs to another LUN. On failure returns false with error naming the
// line or the sizes.
bool AddExportMap(const std::string& text, uint64_t size, DamageSet& out, std::string& error);

// The parity audit's map (same format): its '-' blocks are inconsistent;
// the rest says nothing about damage.
bool AddInconsistentMap(const std::string& text, uint64_t size, DamageSet& out, std::string& error);

} // namespace corvane
