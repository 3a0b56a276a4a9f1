/*
 * Hands out the build's version and revision strings and joins them into the line --version
 * prints.
 */
#include "version/Version.h"

#include "Revision.h"

namespace corvane {

const char* Version()
{
    return CORVANE_VERSION;
}

const char* Revision()
{
    return CORVANE_REVISION;
}

std::string VersionLine(const std::string& program)
{
    std::string line = program + " " + Version();
    // Checking the first character tells an empty revision apart.
    if (*Revision() != '\0')
        line.append(" (git ").append(Revision()).append(")");
    return line;
}

} // namespace corvane
