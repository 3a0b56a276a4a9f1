// Numbers on the command line and sizes in its output.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::cli {

// A size or offset as GNU ddrescue takes it: decimal or 0x hexadecimal,
// then an optional multiplier (s = 512-byte sectors, k = 10^3, Ki = 2^10,
// M, Mi, G, Gi, T, Ti, P, Pi, E, Ei) and an optional B. A plain number
// counts units of `unit` (512 for an option in sectors); one with a
// multiplier or B counts bytes and must come to a whole number of units.
// Returns false with why in error for anything else, and for more than max
// units.
struct SizeUnit {
    uint64_t bytes;   // 512
    const char* name; // "512-byte sectors"
};
inline constexpr SizeUnit kBytes{1, "bytes"};
inline constexpr SizeUnit kSectors{512, "512-byte sectors"};
inline constexpr SizeUnit kMiB{uint64_t{1} << 20, "MiB"};
bool ParseSize(const std::string& text, SizeUnit unit, uint64_t max, uint64_t& value, std::string& error);

// A size for people, in binary units with one decimal where it is not .0:
// "512B", "304M", "1.1T".
std::string HumanSize(uint64_t bytes);

} // namespace corvane::cli
