#include "disk/Error.h"

#include <cstring>

namespace corvane {

EvaError::EvaError(int code, std::string reason)
    : m_code(code), m_what(std::to_string(code)), m_reason(std::move(reason))
{}

void Raise(int code, std::string reason)
{
    throw EvaError(code, std::move(reason));
}

std::string ErrnoText(int err)
{
    char buffer[256];
    // GNU strerror_r: returns either buffer or a static text.
    return ::strerror_r(err, buffer, sizeof buffer);
}

} // namespace corvane
