// corvane-cli files: which files of a LUN sit on damaged bytes, from an
// export's map or from a pass over every stripe, without exporting or
// mounting the LUN.
#pragma once

#include "cli/Commands.h"

#include <CLI/CLI.hpp>

namespace corvane::cli {

void RegisterFiles(CLI::App& app, Options& opts);
int RunFiles(const Options& opts);

} // namespace corvane::cli
