#include "ui/sources/SourceDialogs.h"

#include "ui/sources/ReadSettingsDlg.h"

#include "disk/Drives.h"
#include "disk/JIO.h"
#include "disk/Mapfile.h"
#include "disk/Text.h"
#include "engine/Errors.h"
#include "ui/common/DialogUnits.h"
#include "ui/common/Texts.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QFileSystemModel>
#include <QTreeView>
#include <QMessageBox>
#include <QStringList>

#include <algorithm>

namespace corvane::ui {

namespace {

QStringList ChooseImageFiles(QWidget* parent)
{
    // No filter: members come as .img, .dd, .raw or with no extension.
    // Several at once, chosen or typed ("a.img" "b.img").
    QFileDialog dialog(parent);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    FitFileDialog(dialog);
    QStringList paths = dialog.exec() == QDialog::Accepted ? dialog.selectedFiles() : QStringList();
    // Full paths: the analysis opens them later, whatever folder the
    // process is in by then.
    for (QString& path : paths)
        path = QFileInfo(path).absoluteFilePath();
    return paths;
}

QString ChooseMapFile(QWidget* parent, const QString& image)
{
    const QString path =
        QFileDialog::getOpenFileName(parent, QString(), QFileInfo(image).absolutePath(),
                                     QObject::tr("ddrescue 映射文件 (*.map *.mapfile *.log);;所有文件 (*)"));
    return path.isEmpty() ? QString() : QFileInfo(path).absoluteFilePath();
}

void PlainMessageBox(QWidget* owner, const QString& text, const QString& caption)
{
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, owner);
    CDialogUnits::FitCaption(box);
    box.exec();
}

} // namespace

void FitFileDialog(QFileDialog& dialog)
{
    // Sizes, kinds and dates in the details whole: Qt's own dialog starts
    // its columns too narrow for them once the window's language is Chinese.
    dialog.setViewMode(QFileDialog::Detail);
    dialog.resize(std::max(dialog.width(), 760), std::max(dialog.height(), 460));
    auto* view = dialog.findChild<QTreeView*>();
    auto* model = dialog.findChild<QFileSystemModel*>();
    if (view && model)
        QObject::connect(model, &QFileSystemModel::directoryLoaded, view,
                         [view] { view->header()->resizeSections(QHeaderView::ResizeToContents); });
}

CSourceDialogs CSourceDialogs::Defaults()
{
    CSourceDialogs d;
    d.probeDrive = &ProbeDrive;
    d.imageFiles = &ChooseImageFiles;
    d.mapFile = &ChooseMapFile;
    d.messageBox = &PlainMessageBox;
    d.readSettings = &AskReadSettings;
    return d;
}

CSourceDialogs& CSourceDialogs::Current()
{
    static CSourceDialogs current = Defaults();
    return current;
}

void CSourceDialogs::Install(const CSourceDialogs& dialogs)
{
    const CSourceDialogs defaults = Defaults();
    CSourceDialogs& c = Current();
    c.probeDrive = dialogs.probeDrive ? dialogs.probeDrive : defaults.probeDrive;
    c.imageFiles = dialogs.imageFiles ? dialogs.imageFiles : defaults.imageFiles;
    c.mapFile = dialogs.mapFile ? dialogs.mapFile : defaults.mapFile;
    c.messageBox = dialogs.messageBox ? dialogs.messageBox : defaults.messageBox;
    c.readSettings = dialogs.readSettings ? dialogs.readSettings : defaults.readSettings;
}

QString MapfileProblem(const QString& path)
{
    JFileHandle::Mapfile map;
    std::string error;
    if (JFileHandle::LoadMapfile(QFile::encodeName(path).toStdString(), map, error))
        return QString();
    return QString::fromLocal8Bit(error.c_str());
}

QString MapfileBeside(const QString& image)
{
    for (const char* suffix : {".map", ".mapfile"}) {
        const QString candidate = image + QLatin1String(suffix);
        if (QFileInfo(candidate).isFile() && MapfileProblem(candidate).isEmpty())
            return candidate;
    }
    return QString();
}

std::optional<QString> ProbeDrive(int n)
{
    JFileHandle::JDisk disk;
    // Read-only: the program never writes a member, and a drive behind a
    // write blocker or without write rights must still be offered.
    if (!disk.Open(JFileHandle::DriveNameW(n), false, JFileHandle::Access::ReadOnly))
        return std::nullopt;
    // What tells two drives of one make apart comes first, so a narrow
    // column cuts only the tail; as the export settings list says it.
    const std::optional<JFileHandle::DriveInfo> drive = JFileHandle::IdentifyDrive(disk.OpenedPath());
    if (drive)
        return DriveRowText(*drive);
    return QStringLiteral("%1, %2").arg(QString::fromStdString(disk.OpenedPath()), FormatBytes(disk.Size()));
}

QString SourceCaption()
{
    return QString::fromUtf8(corvane::kCaption);
}

} // namespace corvane::ui
