// corvane-cli domains: the imaging plan for failing members. Writes one
// GNU ddrescue domain mapfile per source and plan.json into a folder, and
// prints the ddrescue command for each source.
#pragma once

#include "cli/Commands.h"

#include <CLI/CLI.hpp>

namespace corvane::cli {

void RegisterDomains(CLI::App& app, Options& opts);
// Exit status: 0 the analysis on the given sources completes, 75 it needs
// the bytes just listed (image them, then run the command again), 64 a
// refused --out or bad arguments, 65 a --lun the group does not hold, the
// error code of an analysis that fails for another reason than bytes that
// do not read.
int RunDomains(const Options& opts);

} // namespace corvane::cli
