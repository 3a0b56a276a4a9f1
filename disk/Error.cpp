#include "disk/Error.h"

namespace corvane {

EvaError::EvaError(int code, std::string reason)
    : m_code(code), m_what(std::to_string(code)), m_reason(std::move(reason))
{
}

void Raise(int code, std::string reason)
{
    throw EvaError(code, std::move(reason));
}

} // namespace corvane
