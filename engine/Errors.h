// The texts of the error codes (disk/Error.h) and how a message is read
// back as a code, as the analysis worker shows a failure.
#pragma once

#include "disk/Error.h"

#include <string>

namespace corvane {

// The message box caption that goes with every text.
inline constexpr const char* kCaption = "Corvane For HP Eva";
// Shown, not raised, when an analysis is asked for with no source.
inline constexpr const char* kNoSourcesText = "Please Add Disks Of Images";

// Text N of the code table (UTF-8), N from 1 to 17; nullptr otherwise.
const char* CodeText(int code);

// Reads a message as the analysis does: a signed decimal number from its
// leading characters (0 when it does not begin with digits).
int MessageCode(const char* message);

// The text to show for an exception message: text N for N in 1..17; for any
// other message a text that still says something useful (UTF-8).
std::string MessageText(const char* message);

} // namespace corvane
