/*
 * Builds the modal dialogs an export uses and keeps the one set that is in use. Defaults gives
 * every function a real Qt dialog. Install lays a caller's functions over those defaults and
 * stores the result in the static that Current returns. ShowMessage and other callers reach the
 * dialogs through Current. RunMessageBox turns a CMessageRequest into a QMessageBox and maps how
 * it ended to a standard button, kExtraButton or kWithdrawn.
 */
#include "ui/luns/ExportDialogs.h"

#include "engine/Errors.h"
#include "ui/common/DialogUnits.h"
#include "ui/luns/ExportSeting.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QMenu>
#include <QPushButton>

namespace corvane::ui {

namespace {

// Runs the box modally and returns an int in messageBox's terms.
int RunMessageBox(QWidget* parent, const CMessageRequest& request)
{
    QMessageBox box(request.icon, request.caption, request.text, request.buttons, parent);
    CDialogUnits::FitCaption(box);
    if (request.defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(request.defaultButton);
    QPushButton* extra = nullptr;
    if (!request.extraButton.isEmpty())
        extra = box.addButton(request.extraButton, QMessageBox::ActionRole);
    // The flag records that the box was closed by the destroyed signal, so that case is told apart
    // from a click.
    bool withdrawn = false;
    if (request.withdrawnWith) {
        // The connection's context is the box, so Qt drops it when the box is destroyed at return.
        // This keeps the lambda's references to the locals from being used after that.
        QObject::connect(request.withdrawnWith, &QObject::destroyed, &box, [&box, &withdrawn] {
            withdrawn = true;
            box.done(kWithdrawn);
        });
    }
    box.exec();
    if (withdrawn)
        return kWithdrawn;
    // Checked before standardButton, because Qt's standardButton gives NoButton for a button added
    // by text.
    if (extra && box.clickedButton() == extra)
        return kExtraButton;
    return int(box.standardButton(box.clickedButton()));
}

} // namespace

CExportDialogs CExportDialogs::Defaults()
{
    CExportDialogs d;
    d.imageFile = [](QWidget* parent) {
        // No filter and no default extension: an image is whatever the user
        // names. The dialog asks before replacing a file.
        return QFileDialog::getSaveFileName(parent, QString(), QString(), QString());
    };
    d.mapFile = [](QWidget* parent, const QString& suggested) {
        return QFileDialog::getSaveFileName(parent, QString(), suggested,
                                            QObject::tr("ddrescue 映射文件 (*.map);;所有文件 (*)"));
    };
    d.filesListFile = [](QWidget* parent, const QString& suggested) {
        return QFileDialog::getSaveFileName(parent, QString(), suggested,
                                            QObject::tr("文本 (*.txt);;JSON (*.json);;所有文件 (*)"));
    };
    d.mountFolder = [](QWidget* parent) {
        return QFileDialog::getExistingDirectory(parent, QObject::tr("挂载到（空文件夹）"));
    };
    d.resumeMapFile = [](QWidget* parent) {
        return QFileDialog::getOpenFileName(parent, QString(), QString(),
                                            QObject::tr("ddrescue 映射文件 (*.map);;所有文件 (*)"));
    };
    // The settings dialog is built fresh on each call. out is written only when it is accepted, so
    // a cancel leaves the caller's target as it was.
    d.diskTarget = [](QWidget* parent, const CTargetNeeds& needs, CDiskTarget& out) {
        CExportSeting dialog(parent, needs);
        if (dialog.exec() != QDialog::Accepted)
            return false;
        out = dialog.Target();
        return true;
    };
    d.messageBox = RunMessageBox;
    d.damageReport = [](QWidget* parent, const DamageReportData& data, const CDamageReport::SaveMap& saveMap) {
        CDamageReport report(data, saveMap, parent);
        report.exec();
    };
    d.parityReport = [](QWidget* parent, const ParityReportData& data, const CParityReport::Exclude& exclude) {
        CParityReport report(data, exclude, parent);
        report.exec();
    };
    d.trackPopupMenu = [](QMenu* menu, const QPoint& at) { return menu->exec(at); };
    return d;
}

CExportDialogs& CExportDialogs::Current()
{
    // Built from Defaults on the first call; every later call returns the same object.
    static CExportDialogs current = Defaults();
    return current;
}

void CExportDialogs::Install(const CExportDialogs& dialogs)
{
    // Starts from Defaults, not Current. Each Install therefore replaces the whole set, and
    // overrides from an earlier Install do not carry over unless they are passed again.
    CExportDialogs d = Defaults();
    if (dialogs.imageFile)
        d.imageFile = dialogs.imageFile;
    if (dialogs.mapFile)
        d.mapFile = dialogs.mapFile;
    if (dialogs.filesListFile)
        d.filesListFile = dialogs.filesListFile;
    if (dialogs.mountFolder)
        d.mountFolder = dialogs.mountFolder;
    if (dialogs.resumeMapFile)
        d.resumeMapFile = dialogs.resumeMapFile;
    if (dialogs.diskTarget)
        d.diskTarget = dialogs.diskTarget;
    if (dialogs.messageBox)
        d.messageBox = dialogs.messageBox;
    if (dialogs.damageReport)
        d.damageReport = dialogs.damageReport;
    if (dialogs.parityReport)
        d.parityReport = dialogs.parityReport;
    if (dialogs.trackPopupMenu)
        d.trackPopupMenu = dialogs.trackPopupMenu;
    Current() = d;
}

int ShowMessage(QWidget* parent, const CMessageRequest& request)
{
    return CExportDialogs::Current().messageBox(parent, request);
}

QString AppCaption()
{
    return QStringLiteral("corvane recovery for hp eva 1.2");
}

QString CodeCaption()
{
    return QString::fromUtf8(kCaption);
}

} // namespace corvane::ui
