// The damaged-files report as text (one line per damaged object, for people
// and for cut/awk) and as JSON.
#pragma once

#include "files/FileDamage.h"

#include <string>

namespace corvane {

// Per partition a heading, then one line per damaged file sorted by path,
// "KIND<TAB>BYTES<TAB>PATH" (KIND: lost, not-copied, inconsistent, joined
// by '+' when mixed, or "record" when only its inode or MFT record is hit),
// the damaged structures the same way after "structures:", and the totals.
std::string FilesText(const FilesReport& report);

// {size, table, damaged: {lost, notCopied, inconsistent}, damagedFiles,
//  partitions: [{start, length, type, fileSystem, reason, objects, damaged,
//  files: [{path, inode, size, bytesLost, bytesNotCopied, bytesInconsistent,
//  firstDamaged, recordDamaged, deleted}], metadata: [same, with detail],
//  slack, unallocatedBytes}], notes, readErrors, stopped}
std::string FilesJson(const FilesReport& report);

} // namespace corvane
