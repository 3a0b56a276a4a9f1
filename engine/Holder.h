// Which member a table of the analysis (the RAID information, the LUN
// index) is taken from.
#pragma once

#include "engine/Context.h"

#include <functional>
#include <string>

namespace corvane {

// How a table is named in notes and messages.
struct TableSearch {
    std::string table; // "RAID information table"
    std::string its;   // "its RAID information"
    std::string next;  // "the tables": what the next member tried has
};

// Tries `read` on every tagged member in order, then on the sources whose
// first kilobyte could not be read (the holder's own label may be the bad
// part), up to the first for which it returns true. A member whose table
// fails to read (code 9) is noted, `undo` drops what that read added, and
// the next member is tried. Returns the member the table came from,
// nullptr when no member holds one; raises the first read failure when
// some failed and none holds it.
MemberDisk* FindTableHolder(EvaContext& ctx, const TableSearch& search, const std::function<bool(MemberDisk&)>& read,
                            const std::function<void()>& undo);

} // namespace corvane
