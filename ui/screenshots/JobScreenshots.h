// Pictures of what the window does with a running job and with drives, for
// the screenshot run (ui/screenshots/Screenshots.h): the close question and
// the report of a stopped export, the parity report of a group with a stale
// member, the export settings with a drive too small from the sector typed,
// the mount's question about lost bytes, Qt's file dialog in the window's
// language, the progress in a narrow window, and (as root, on a loop device)
// a drive in the source tree and its refusal once its name leads to
// another disk.
#pragma once

namespace corvane::ui {

void RegisterJobScreenshots();

} // namespace corvane::ui
