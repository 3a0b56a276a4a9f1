// The identification block: the first kilobyte of a member, of which two
// fields are read, the member tag and the disk id.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::format {

inline constexpr uint64_t kIdentSize = 1024;
inline constexpr size_t kTagOffset = 16;
inline constexpr size_t kDiskIdOffset = 115;

using MemberTag = std::array<uint8_t, 8>;
// What bytes 16..23 hold on a member that carries the tag.
inline constexpr MemberTag kMemberTag = {0, 0, 0, 1, 0, 0, 0, 5};

struct Identity {
    MemberTag tag{};
    uint8_t diskId = 0;
    friend constexpr bool operator==(const Identity&, const Identity&) = default;
};

constexpr Identity ReadIdentity(std::span<const uint8_t, kIdentSize> block)
{
    Identity id;
    std::copy_n(block.begin() + kTagOffset, id.tag.size(), id.tag.begin());
    id.diskId = block[kDiskIdOffset];
    return id;
}

constexpr bool IsMemberTag(const MemberTag& tag)
{
    return tag == kMemberTag;
}

// Puts tag and disk id into a block; the other bytes stay as they are.
constexpr void WriteIdentity(std::span<uint8_t, kIdentSize> block, const Identity& id)
{
    std::copy(id.tag.begin(), id.tag.end(), block.begin() + kTagOffset);
    block[kDiskIdOffset] = id.diskId;
}

} // namespace corvane::format
