/*
 * Converts text between UTF-16, UTF-8 and the locale's narrow codeset through iconv, and formats
 * numbers and times for messages. Each converter asks NarrowCodeset for the codeset at call time.
 * Iconv converts one whole buffer with a descriptor it opens and closes itself. The UTF-8
 * converters hand back their input on failure, while Utf16ToNarrow reports which kind of failure
 * occurred.
 */
#include "disk/Text.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <iconv.h>
#include <langinfo.h>
#include <vector>

namespace JFileHandle {

std::string NarrowCodeset()
{
    const char* cs = nl_langinfo(CODESET); // NOLINT(concurrency-mt-unsafe): the locale is set once, at start
    std::string s = cs ? cs : "";
    // An absent or ASCII codeset name is treated as UTF-8, so characters beyond ASCII still
    // convert.
    if (s.empty() || s == "ANSI_X3.4-1968" || s == "ASCII" || s == "US-ASCII")
        return "UTF-8";
    return s;
}

namespace {

// Runs one iconv conversion; false when iconv cannot open or convert.
bool Iconv(const char* to, const char* from, const char* in, size_t inLen, std::string& out)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    // Output room is four bytes per input byte plus 16; a conversion that needs more fails like
    // any other iconv error.
    std::vector<char> buf(inLen * 4 + 16);
    char* inp = const_cast<char*>(in);
    size_t inLeft = inLen;
    char* outp = buf.data();
    size_t outLeft = buf.size();
    size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
    bool ok = r != static_cast<size_t>(-1);
    if (ok) {
        // Flush any shift state.
        ok = iconv(cd, nullptr, nullptr, &outp, &outLeft) != static_cast<size_t>(-1);
    }
    iconv_close(cd);
    if (!ok)
        return false;
    out.assign(buf.data(), static_cast<size_t>(outp - buf.data()));
    return true;
}

bool ValidUtf16(const std::u16string& s)
{
    for (size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        // A high surrogate must be followed by a low one: D83D DE00 passes, while D800 followed by
        // 'A', or a lone DC00, fails.
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF)
                return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

} // namespace

ConvertResult Utf16ToNarrow(const std::u16string& in, std::string& out)
{
    if (!ValidUtf16(in))
        return ConvertResult::Untranslatable;
    const std::string to = NarrowCodeset();
    // char16_t data is passed as bytes labelled UTF-16LE, which matches its layout in memory on a
    // little-endian host.
    if (!Iconv(to.c_str(), "UTF-16LE", reinterpret_cast<const char*>(in.data()), in.size() * sizeof(char16_t), out))
        return ConvertResult::Failed;
    return ConvertResult::Ok;
}

std::string Utf8ToNarrow(const std::string& utf8)
{
    const std::string to = NarrowCodeset();
    // When the codeset is already UTF-8, no converter is opened.
    if (to == "UTF-8" || to == "utf8")
        return utf8;
    std::string out;
    if (!Iconv(to.c_str(), "UTF-8", utf8.data(), utf8.size(), out))
        return utf8;
    return out;
}

std::string NarrowToUtf8(const std::string& narrow)
{
    const std::string from = NarrowCodeset();
    if (from == "UTF-8" || from == "utf8")
        return narrow;
    std::string out;
    if (!Iconv("UTF-8", from.c_str(), narrow.data(), narrow.size(), out))
        return narrow;
    return out;
}

std::string Hex(uint64_t v)
{
    char buf[24];
    // Hex(4096) gives "0x1000".
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

std::string TimeText(int64_t t, const char* format, bool utc)
{
    const time_t when = static_cast<time_t>(t);
    struct tm tmv {};
    // gmtime_r and localtime_r fill the local tmv, so nothing is shared between threads.
    if (utc)
        gmtime_r(&when, &tmv);
    else
        localtime_r(&when, &tmv);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tmv);
    return buf;
}

} // namespace JFileHandle
