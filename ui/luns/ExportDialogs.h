// The modal pieces an export asks the user through: file dialogs, the export
// settings dialog, message boxes and the LUN list's popup menu. Each one is
// a replaceable function, so a test (or the screenshot run) can answer them
// without a window that waits for a person.
#pragma once

#include "disk/Drives.h"
#include "export/ExportTarget.h"
#include "ui/common/Texts.h"
#include "ui/luns/DamageReport.h"
#include "ui/luns/ParityReport.h"

#include <QMessageBox>
#include <QPoint>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

QT_BEGIN_NAMESPACE
class QAction;
class QMenu;
class QWidget;
QT_END_NAMESPACE

namespace corvane::ui {

// One message box.
struct CMessageRequest {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString caption;
    QString text;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    // A further button beside the standard ones (empty: none). Pressing it
    // ends the box with kExtraButton.
    QString extraButton = QString();
    // A question that only holds while this object lives: when it is
    // destroyed the box closes by itself and ends with kWithdrawn (a
    // question whose answer no longer matters must not stay up).
    QPointer<QObject> withdrawnWith = nullptr;
};
inline constexpr int kExtraButton = -1;
inline constexpr int kWithdrawn = -2;

// What the export asks of a target disk: it must not be a source, and it
// must hold the LUN from the start sector on.
struct CTargetNeeds {
    std::vector<corvane::SourceIdentity> sources;
    std::uint64_t bytes = 0; // the LUN's bytes; 0: size not checked
    bool verify = false;     // "校验奇偶" checked when the dialog opens
};

// What the export settings dialog gives back on OK.
struct CDiskTarget {
    QString device;                // drive name, as listed ("\\.\Physicaldrive3")
    QString info;                  // node, size and description, as listed
    std::int64_t sectors = 0;      // start sector, not negative
    std::uint64_t startOffset = 0; // sectors x 512
    // The disk the row showed: the export refuses when the name leads to
    // another one by the time it is confirmed or opened.
    std::optional<JFileHandle::DriveInfo> drive = std::nullopt;
    bool verify = false; // check parity while exporting
};

struct CExportDialogs {
    // Save dialog for an image file; it confirms replacing a file itself.
    // Empty on cancel.
    std::function<QString(QWidget* parent)> imageFile;
    // Save dialog for a damage map, proposing suggested. Empty on cancel.
    std::function<QString(QWidget* parent, const QString& suggested)> mapFile;
    // Save dialog for a damaged-files list (text, or JSON for a name
    // ending in .json), proposing suggested. Empty on cancel.
    std::function<QString(QWidget* parent, const QString& suggested)> filesListFile;
    // Folder dialog for a mount point. Empty on cancel.
    std::function<QString(QWidget* parent)> mountFolder;
    // Open dialog for the map of an export to resume. Empty on cancel.
    std::function<QString(QWidget* parent)> resumeMapFile;
    // The export settings dialog, modally; false on cancel.
    std::function<bool(QWidget* parent, const CTargetNeeds& needs, CDiskTarget& out)> diskTarget;
    // A message box; returns the standard button pressed, or kExtraButton.
    std::function<int(QWidget* parent, const CMessageRequest& request)> messageBox;
    // The report that ends every export (modal). saveMap, when set, saves
    // the damage map where the user chooses.
    std::function<void(QWidget* parent, const DamageReportData& data, const CDamageReport::SaveMap& saveMap)>
        damageReport;
    // The report of a parity check (modal). exclude, when set, takes the
    // likely stale source out of the member map.
    std::function<void(QWidget* parent, const ParityReportData& data, const CParityReport::Exclude& exclude)>
        parityReport;
    // Shows a popup menu at a screen position and returns the chosen entry
    // (nullptr when dismissed).
    std::function<QAction*(QMenu* menu, const QPoint& globalPos)> trackPopupMenu;

    // The dialogs a person answers.
    static CExportDialogs Defaults();
    // The set in use; starts as Defaults().
    static CExportDialogs& Current();
    // Replaces the set; functions left empty keep their defaults.
    static void Install(const CExportDialogs& dialogs);
};

// Shorthands through Current().
int ShowMessage(QWidget* parent, const CMessageRequest& request);

// The program's name: caption of the framework's own message boxes.
QString AppCaption();
// The caption that goes with the error codes' texts.
QString CodeCaption();

} // namespace corvane::ui
