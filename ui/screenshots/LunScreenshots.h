// Pictures of the LUN list, its context menu, the export settings dialog
// and an export in progress, for the screenshot run (ui/screenshots/Screenshots.h).
// The LUN list shows the sample group of the folder named in
// CORVANE_SCREENSHOT_SAMPLE.
#pragma once

#include <QPoint>
#include <QString>

namespace corvane {
class EvaContext;
}

namespace corvane::ui {

class CMainFrame;
class CTessalyView;
struct CExportDialogs;

void RegisterLunScreenshots();

// For the pictures of other files: the sample group analysed and shown in
// the LUN list (null when there is none), the same group with two members
// left out shown instead (null when it cannot be analysed), the whole group
// shown again, a file for an export's output, the screen position of a
// row, and dialogs that export the clicked row to target.
EvaContext* ShownSample();
// The row of the LUN with the most stripe records (an export of it runs
// longest).
int LargestRow(const EvaContext& ctx);
EvaContext* ShowDegradedSample(CMainFrame* frame);
void ShowWholeSample(CMainFrame* frame);
QString SampleOutput(const QString& name);
QPoint RowPosition(CTessalyView* view, int row);
CExportDialogs ExportsRowTo(CExportDialogs d, const QString& target);

} // namespace corvane::ui
