// The program's version, and the git revision it was built from when the
// build had one.
#pragma once

#include <string>

namespace corvane {

// "1.3.0"
const char* Version();
// "84e3a2d1c0ab", with "-dirty" when tracked files differed from it;
// empty for a build outside a git work tree.
const char* Revision();
// What --version prints: "corvane-cli 1.3.0 (git 84e3a2d1c0ab)", or
// without the parenthesis when there is no revision.
std::string VersionLine(const std::string& program);

} // namespace corvane
