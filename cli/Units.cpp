/*
 * Parses the sizes and offsets given on the command line and formats byte counts for output.
 * ParseSize splits the text in two: LeadingNumber reads the decimal or 0x number, and Multiplier
 * turns the suffix after it into a byte factor. ParseSize then checks the result against the unit
 * and the maximum, using Multiply so that no step can wrap around. Each failure goes through
 * Refuse, which builds the message and returns false so callers can write `return Refuse(...)`.
 * HumanSize does the reverse, shrinking a byte count to one binary unit with at most one decimal.
 */
#include "cli/Units.h"

#include <cctype>
#include <initializer_list>

namespace corvane::cli {

namespace {

// Built by appending: GCC 12 warns falsely (-Wrestrict) on chains of
// std::string temporaries.
bool Refuse(std::string& error, std::initializer_list<std::string> parts)
{
    // The message replaces whatever error already held.
    error.clear();
    for (const std::string& p : parts)
        error.append(p);
    return false;
}

bool Multiply(uint64_t& v, uint64_t by)
{
    // The check comes before the multiplication, and v is left as it was on failure; multiplying
    // by 0 always succeeds.
    if (by != 0 && v > UINT64_MAX / by)
        return false;
    v *= by;
    return true;
}

const char* const kSizeKinds = "a number with an optional multiplier (s, k, Ki, M, Mi, G, Gi, T, Ti, ...)";

// The leading number of text, decimal or 0x hexadecimal; at: where it
// ends. False (error says why) when there is none or it overflows.
bool LeadingNumber(const std::string& text, uint64_t& n, size_t& at, std::string& error)
{
    size_t i = 0;
    int base = 10;
    // A bare "0x" has size 2, so it is read as decimal 0 followed by the suffix "x", which
    // Multiplier refuses.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    const size_t digits = i;
    n = 0;
    // The loop stops at the first non-hex character; in decimal it also stops at a-f, so the
    // suffix of "1e" is "e", and that is refused.
    for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i) {
        const char c = text[i];
        if (base == 10 && !std::isdigit(static_cast<unsigned char>(c)))
            break;
        const uint64_t d = std::isdigit(static_cast<unsigned char>(c))
                               ? static_cast<uint64_t>(c - '0')
                               : static_cast<uint64_t>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        // The number is multiplied by the base first and the digit added after, and each step is
        // checked; a 21-digit decimal number fails here.
        if (!Multiply(n, static_cast<uint64_t>(base)) || n > UINT64_MAX - d)
            return Refuse(error, {text, " is too large"});
        n += d;
    }
    // No digit was read, as in "k" or "0xg".
    if (i == digits)
        return Refuse(error, {"\"", text, "\" is not ", kSizeKinds});
    at = i;
    return true;
}

// The multiplier a suffix names ("s", "k", "Ki", ... with an optional
// "B"); bytes: the number counts bytes, not the unit. False when the
// suffix is none of them.
bool Multiplier(std::string suffix, uint64_t& factor, bool& bytes)
{
    factor = 1;
    bytes = false;
    // A trailing B marks a byte count even with no prefix, so "512B" counts bytes.
    if (!suffix.empty() && suffix.back() == 'B') {
        suffix.pop_back();
        bytes = true;
    }
    if (suffix.empty())
        return true;
    static const std::string prefixes = "kMGTPE";
    const char p = suffix[0] == 'K' ? 'k' : suffix[0];
    const size_t power = prefixes.find(p);
    // Any suffix at all makes the number a byte count.
    bytes = true;
    if (suffix == "s") {
        factor = 512;
        return true;
    }
    // Only a single prefix letter or a prefix followed by "i" is accepted; "KiB" reaches this
    // point as "Ki".
    if (power == std::string::npos || (suffix.size() != 1 && suffix.substr(1) != "i"))
        return false;
    // The factor is step raised to power+1: "G" gives 1000^3 and "Gi" gives 1024^3. The largest,
    // "Ei", is 2^60, which fits.
    const uint64_t step = suffix.size() == 1 ? 1000 : 1024;
    for (size_t k = 0; k <= power; ++k)
        factor *= step;
    return true;
}

} // namespace

bool ParseSize(const std::string& text, SizeUnit unit, uint64_t max, uint64_t& value, std::string& error)
{
    uint64_t n = 0, factor = 1;
    size_t at = 0;
    bool bytes = false;
    if (!LeadingNumber(text, n, at, error))
        return false;
    if (!Multiplier(text.substr(at), factor, bytes))
        return Refuse(error, {"\"", text, "\" is not ", kSizeKinds});
    // A plain number counts units: with kMiB, "300" becomes 300.
    if (!bytes) {
        if (n > max)
            return Refuse(error, {text, " is too large (at most ", std::to_string(max), " ", unit.name, ")"});
        value = n;
        return true;
    }
    if (!Multiply(n, factor))
        return Refuse(error, {text, " is too large"});
    // With kSectors, "1k" is 1000 bytes, which is not a multiple of 512, so it is refused; "1Ki"
    // is 1024 bytes and gives 2.
    if (n % unit.bytes != 0)
        return Refuse(error, {text, " is ", std::to_string(n), " bytes, not a whole number of ", unit.name});
    if (n / unit.bytes > max)
        return Refuse(error, {text, " is too large (at most ", std::to_string(max), " ", unit.name, ")"});
    value = n / unit.bytes;
    return true;
}

std::string HumanSize(uint64_t bytes)
{
    static const char units[] = "BKMGTPE";
    int exp = 0;
    // The largest unit whose count is at least 1 is chosen, up to E.
    while (exp < 6 && bytes >> (10 * (exp + 1)) != 0)
        ++exp;
    const unsigned shift = 10u * static_cast<unsigned>(exp);
    uint64_t whole = bytes >> shift;
    const uint64_t rest = exp == 0 ? 0 : bytes & ((uint64_t{1} << shift) - 1);
    // Tenths, rounded half up; rest < 2^60, so rest * 10 fits.
    uint64_t tenths = exp == 0 ? 0 : (rest * 10 + (uint64_t{1} << (shift - 1))) >> shift;
    // Rounding can carry: 2047 bytes gives whole 1, rest 1023 and tenths (10230+512)>>10 = 10, so
    // the result is "2K".
    if (tenths == 10) {
        ++whole;
        tenths = 0;
    }
    // A carry can reach the next unit: 1048575 bytes gives 1023 plus a carry, which makes 1024K,
    // so the result is printed as "1M".
    if (whole == 1024 && exp < 6) {
        whole = 1;
        ++exp;
    }
    std::string s = std::to_string(whole);
    if (tenths != 0)
        s.append(1, '.').append(std::to_string(tenths));
    s += units[exp];
    return s;
}

} // namespace corvane::cli
