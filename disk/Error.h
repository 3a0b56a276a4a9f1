// Error codes. Every failure the program reports by code is an EvaError
// whose what() is only the decimal code ("1" .. "17"); callers turn a
// message back into the code's text (engine/Errors.h). A reason (which
// source, which offset, what the system said) travels beside the code for
// the user, never inside what(). Raise is the one way to throw one.
#pragma once

#include <exception>
#include <string>

namespace corvane {

enum ErrorCode : int {
    kOpenDeviceFailed = 1,
    kBufferOverflow = 2,
    kDataNotInit = 3,
    kNoRaidInfo = 4,
    kNoRaidInfo2 = 5,
    kSeriousDamage = 6,
    kNoCompatibleDevice = 7,
    kWriteFailed = 8,
    kReadFailed = 9,
    kCreateThreadFailed = 10,
    kSeekFailed = 11,
    kVhdNameFailed = 12,
    kVhdAttachFailed = 13,
    kSecondIndexFailed = 14,
    kInvalidUtf8 = 15,
    kConversionError = 16,
    kLengthMismatch = 17,
};

class EvaError : public std::exception {
public:
    explicit EvaError(int code, std::string reason = {});
    const char* what() const noexcept override { return m_what.c_str(); }
    int code() const noexcept { return m_code; }
    // Human-readable detail (UTF-8), empty when there is none.
    const std::string& reason() const noexcept { return m_reason; }

private:
    int m_code;
    std::string m_what;
    std::string m_reason;
};

[[noreturn]] void Raise(int code, std::string reason = {});

// What the system says of an errno value; safe on any thread (strerror
// shares one buffer between threads).
std::string ErrnoText(int err);

} // namespace corvane
