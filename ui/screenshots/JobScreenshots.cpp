#include "ui/screenshots/JobScreenshots.h"

#include "disk/Drives.h"
#include "engine/Analysis.h"
#include "engine/Context.h"
#include "tools/Sample.h"
#include "ui/app/MainFrm.h"
#include "ui/common/Commands.h"
#include "ui/common/WindowMessages.h"
#include "ui/controls/TextProgressCtrl.h"
#include "ui/luns/DamageReport.h"
#include "ui/luns/ExportSeting.h"
#include "ui/luns/ParityReport.h"
#include "ui/luns/TessalyView.h"
#include "ui/screenshots/LunScreenshots.h"
#include "ui/screenshots/Screenshots.h"
#include "ui/sources/LeftView.h"
#include "ui/sources/SourceDialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolTip>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <optional>

namespace corvane::ui {

namespace {

// The message box about to be shown modally: grabbed as soon as it is up
// (an export goes on meanwhile), then answered with the button of role.
void GrabNextBox(QPixmap& shot, QMessageBox::ButtonRole role)
{
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, &shot, role, ticks = 0]() mutable {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (++ticks > 1000) { // no box came: nothing to answer
            poll->stop();
            poll->deleteLater();
            return;
        }
        if (!box || !box->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        shot = box->grab();
        for (QAbstractButton* b : box->buttons())
            if (box->buttonRole(b) == role) {
                b->click();
                return;
            }
        box->close();
    });
    poll->start();
}

// Waits for signal of sender, at most a minute.
template <typename Sender, typename Signal>
void WaitFor(Sender* sender, Signal signal)
{
    QEventLoop loop;
    QObject::connect(sender, signal, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
}

// Chooses command from the LUN menu, wherever it is.
QAction* Choose(QMenu* menu, int command)
{
    for (QAction* a : menu->findChildren<QAction*>())
        if (a->data().toInt() == command)
            return a;
    return nullptr;
}

// An export of the largest LUN stopped from the close question, keeping
// the window: the question, and the report it ends with.
void TakeStoppedExport(CMainFrame* frame, PicturePair& shots)
{
    EvaContext* ctx = ShownSample();
    if (!ctx)
        return;
    CTessalyView* view = frame->LunView();
    const int row = LargestRow(*ctx);
    const CExportDialogs saved = CExportDialogs::Current();
    CExportDialogs d = ExportsRowTo(saved, SampleOutput(QStringLiteral("stopped lun.img")));
    d.damageReport = [&shots](QWidget* parent, const DamageReportData& data, const CDamageReport::SaveMap& save) {
        CDamageReport dialog(data, save, parent);
        shots.second = GrabAndClose(&dialog);
    };
    CExportDialogs::Current() = d;
    const int before = CMainFrame::s_progressCalls;
    view->OnRightClick(row, RowPosition(view, row));
    const int wanted = before + std::max<int>(1, int(ctx->lunList[size_t(row)]->stripeRecords.size()) / 3);
    for (int i = 0; i < 500 && CMainFrame::s_progressCalls < wanted && view->ExportRunning(); ++i)
        SettleEvents(10);
    // "停止导出，不退出": stopped, and the report shows in the window.
    GrabNextBox(shots.first, QMessageBox::ActionRole);
    frame->close();
    if (view->ExportRunning())
        WaitFor(view, &CTessalyView::exportFinished);
    CExportDialogs::Current() = saved;
}

QPixmap ParityReportOfAStaleGroup(CMainFrame* frame)
{
    // A group of its own, one of whose members holds older data.
    QTemporaryDir dir(QDir::temp().filePath(QStringLiteral("stale-XXXXXX")));
    sample::GroupPlan plan = sample::HealthyGroup(6, {12});
    plan.luns[0].staleMember = 4;
    const sample::Manifest manifest = sample::Generate(plan, QFile::encodeName(dir.path()).toStdString());
    EvaContext ctx;
    for (const std::string& s : manifest.Sources())
        ctx.sources.push_back({s});
    if (!RunAnalysis(ctx).ok())
        return QPixmap();
    SendWindowMessage(g_hLunView, WM_SHOW_LUNS, 0, reinterpret_cast<LPARAM>(&ctx));
    CTessalyView* view = frame->LunView();
    QPixmap shot;
    const CExportDialogs saved = CExportDialogs::Current();
    CExportDialogs d = saved;
    d.trackPopupMenu = [](QMenu* menu, const QPoint&) { return Choose(menu, ID_VERIFY_PARITY); };
    d.parityReport = [&shot](QWidget* parent, const ParityReportData& data, const CParityReport::Exclude& exclude) {
        CParityReport report(data, exclude ? exclude : CParityReport::Exclude([] { return false; }), parent);
        shot = GrabAndClose(&report);
    };
    CExportDialogs::Current() = d;
    view->OnRightClick(0, RowPosition(view, 0));
    if (view->VerifyRunning())
        WaitFor(view, &CTessalyView::verifyFinished);
    CExportDialogs::Current() = saved;
    ShowWholeSample(frame);
    return shot;
}

QPixmap SettingsWithATooSmallDrive(CMainFrame* frame)
{
    // Two drives of 64 GiB; 32 GiB on, a LUN of 40 GiB no longer fits the
    // one chosen: it stays chosen and says why; parity checked as well.
    constexpr std::uint64_t kGiB = std::uint64_t(1) << 30;
    const CExportSeting::DriveProbe probe = [](int n) -> std::optional<CDriveRow> {
        if (n > 1)
            return std::nullopt;
        return CDriveRow{QStringLiteral("\\\\.\\Physicaldrive%1").arg(n),
                         QStringLiteral("/dev/sd%1, 64.0 GiB, ATA Disk %2, 序列号 WD-00%3")
                             .arg(QChar(u'b' + n))
                             .arg(QChar(u'B' + n))
                             .arg(n + 7),
                         64 * kGiB, QString()};
    };
    CTargetNeeds needs;
    needs.bytes = 40 * kGiB;
    needs.verify = true;
    CExportSeting dialog(frame, probe, needs);
    dialog.List()->selectRow(0);
    dialog.OffsetEdit()->setText(QStringLiteral("67108864"));
    return GrabAndClose(&dialog);
}

QPixmap MountOfADegradedLun(CMainFrame* frame)
{
    EvaContext* ctx = ShowDegradedSample(frame);
    if (!ctx)
        return QPixmap();
    CTessalyView* view = frame->LunView();
    const int row = int(ctx->lunList.size()) - 1;
    QTemporaryDir folder;
    QPixmap shot;
    const CExportDialogs saved = CExportDialogs::Current();
    CExportDialogs d = saved;
    d.trackPopupMenu = [](QMenu* menu, const QPoint&) { return Choose(menu, ID_MOUNT_READONLY); };
    d.mountFolder = [&folder](QWidget*) { return folder.path(); };
    CExportDialogs::Current() = d;
    // Answered with Cancel: nothing is mounted.
    GrabNextBox(shot, QMessageBox::RejectRole);
    view->OnRightClick(row, RowPosition(view, row));
    CExportDialogs::Current() = saved;
    ShowWholeSample(frame);
    return shot;
}

QPixmap QtFileDialog(CMainFrame* frame)
{
    // Qt's own dialog, as the image files are chosen in: in the window's
    // language, dates included.
    QFileDialog dialog(frame, QString(), qEnvironmentVariable("CORVANE_SCREENSHOT_SAMPLE"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    FitFileDialog(dialog);
    dialog.show();
    SettleEvents(600);
    return GrabAndClose(&dialog);
}

QPixmap NarrowWindowExporting(CMainFrame* frame)
{
    const QSize size = frame->size();
    frame->resize(520, size.height());
    ProgressFromAWorker(12288, 4100);
    const QPixmap shot = frame->grab();
    frame->resize(size);
    SettleEvents(100);
    return shot;
}

// A scratch file attached read-only as a loop device (root only), detached
// when this goes.
struct ScratchLoop {
    QTemporaryDir dir;
    QString node;
    ScratchLoop()
    {
        for (const char* name : {"evidence-a.img", "evidence-b.img"}) {
            QFile f(dir.filePath(QString::fromLatin1(name)));
            if (f.open(QIODevice::WriteOnly))
                f.resize(16 << 20);
        }
        QProcess p;
        p.start(QStringLiteral("losetup"), {QStringLiteral("-r"), QStringLiteral("-f"), QStringLiteral("--show"),
                                            dir.filePath(QStringLiteral("evidence-a.img"))});
        if (p.waitForFinished(10000) && p.exitCode() == 0)
            node = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }
    ~ScratchLoop()
    {
        if (!node.isEmpty())
            QProcess::execute(QStringLiteral("losetup"), {QStringLiteral("-d"), node});
    }
    // Another file at the same node, as when the device was detached and
    // the number taken again.
    bool Replace()
    {
        QProcess::execute(QStringLiteral("losetup"), {QStringLiteral("-d"), node});
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (QProcess::execute(QStringLiteral("losetup"),
                                  {QStringLiteral("-r"), node, dir.filePath(QStringLiteral("evidence-b.img"))}) == 0)
                return true;
            SettleEvents(100);
        }
        return false;
    }
};

// A drive added by its number, shown in the tree with what it is; then
// the name leading to another disk, refused at the analysis.
void TakeDriveByIdentity(CMainFrame* frame, PicturePair& shots)
{
    ScratchLoop loop;
    if (loop.node.isEmpty())
        return;
    const auto drives = JFileHandle::ListDrives();
    int number = -1;
    for (size_t i = 0; i < drives.size(); ++i)
        if (QString::fromStdString(drives[i].devNode) == loop.node)
            number = int(i);
    if (number < 0)
        return;
    CLeftView* tree = frame->LeftView();
    const std::u16string name = JFileHandle::DriveNameW(number);
    SendWindowMessage(g_hLeftView, WM_ADD_SOURCE, 0, reinterpret_cast<LPARAM>(name.c_str()));
    QTreeWidgetItem* added = tree->SourceItem(tree->RootItem()->childCount() - 1);
    tree->setCurrentItem(added);
    tree->scrollToItem(added->child(0));
    SettleEvents(300);
    shots.first = frame->grab();
    if (loop.Replace()) {
        GrabNextBox(shots.second, QMessageBox::AcceptRole);
        if (frame->ExecuteCommand(ID_INIT_LUN_INFO))
            WaitFor(tree, &CLeftView::analysisFinished);
    }
    tree->setCurrentItem(added);
    tree->OnRemoveSource();
    ShowWholeSample(frame);
}

// The damaged-files sample: the LUN image holds ext4, FAT32 and NTFS.
sample::GroupPlan FilesGroupPlan(const QString& lun)
{
    sample::GroupPlan plan = sample::HealthyGroup(6, {});
    plan.luns.emplace_back();
    plan.luns[0].dataFile = QFile::encodeName(lun).toStdString();
    plan.members[2].present = false;
    // Holes in every data position of a stripe of each file system: with a
    // member left out, those bytes are lost (a few KiB of ext4, whole MiB of
    // FAT32 and NTFS).
    for (const std::uint32_t stripe : {1u, 4u, 12u})
        for (std::uint8_t position = 0; position < 4; ++position)
            plan.luns[0].faults.push_back({stripe, position, std::uint64_t{stripe == 1 ? 64u * position : 512u} * 1024,
                                           std::uint64_t{stripe == 1 ? 64u : 1536u} * 1024, sample::FaultKind::Hole});
    return plan;
}

// The first block with damaged files, its tooltip where the pointer would be.
void ShowFirstDamagedBlockTip(CLunMapView* map)
{
    for (std::size_t b = 0; b < map->Blocks(); ++b)
        if (map->BlockText(b).contains(CLunMapView::tr("受损的文件："))) {
            const int columns = std::max(1, std::min(64, map->width() / 9));
            const QPoint at(int(b % std::size_t(columns)) * 9 + 4, int(b / std::size_t(columns)) * 9 + 4);
            for (int attempt = 0; attempt < 5 && !QToolTip::isVisible(); ++attempt) {
                QToolTip::showText(map->mapToGlobal(at + QPoint(8, 8)), map->BlockText(b), map);
                SettleEvents(300);
            }
            break;
        }
}

// A LUN holding ext4, FAT32 and NTFS partitions (the folder
// CORVANE_SCREENSHOT_FILES_LUN names holds its lun.img) in a group of six
// with one member left out and holes in another, exported: the report's
// damaged files once found, and its map with a lost block's tooltip.
void TakeFilesReport(CMainFrame* frame, PicturePair& shots)
{
    const QString lun = qEnvironmentVariable("CORVANE_SCREENSHOT_FILES_LUN");
    if (lun.isEmpty() || !QFile::exists(lun)) {
        QTextStream(stderr) << "screenshots: CORVANE_SCREENSHOT_FILES_LUN names no LUN image\n";
        return;
    }
    QTemporaryDir dir(QDir::temp().filePath(QStringLiteral("files-XXXXXX")));
    const sample::GroupPlan plan = FilesGroupPlan(lun);
    const sample::Manifest manifest = sample::Generate(plan, QFile::encodeName(dir.path()).toStdString());
    EvaContext ctx;
    for (const sample::MemberOut& m : manifest.members)
        if (m.present)
            ctx.sources.push_back({m.path, m.imageMap.empty() ? std::string() : m.path + ".map"});
    if (!RunAnalysis(ctx).ok())
        return;
    SendWindowMessage(g_hLunView, WM_SHOW_LUNS, 0, reinterpret_cast<LPARAM>(&ctx));
    CTessalyView* view = frame->LunView();
    const CExportDialogs saved = CExportDialogs::Current();
    CExportDialogs d = ExportsRowTo(saved, dir.filePath(QStringLiteral("lun-0-0.img")));
    d.damageReport = [&shots](QWidget* parent, const DamageReportData& data, const CDamageReport::SaveMap& save) {
        CDamageReport dialog(data, save, parent);
        dialog.resize(760, 720);
        dialog.show();
        for (int i = 0; i < 3000 && dialog.DamagedFiles() && dialog.DamagedFiles()->Running(); ++i)
            SettleEvents(10);
        SettleEvents(200);
        shots.first = dialog.grab();
        auto* tabs = dialog.findChild<QTabWidget*>(QStringLiteral("damageTabs"));
        CLunMapView* map = dialog.MapView();
        if (!tabs || !map)
            return;
        tabs->setCurrentWidget(map);
        SettleEvents(200);
        ShowFirstDamagedBlockTip(map);
        shots.second = GrabWithToolTip(&dialog);
        dialog.close();
    };
    CExportDialogs::Current() = d;
    view->OnRightClick(0, RowPosition(view, 0));
    if (view->ExportRunning())
        WaitFor(view, &CTessalyView::exportFinished);
    CExportDialogs::Current() = saved;
    ShowWholeSample(frame);
}

} // namespace

void RegisterJobScreenshots()
{
    RegisterScreenshot(QStringLiteral("close-question"), [](CMainFrame* f) {
        return PicturesOnce(QStringLiteral("stopped export"), f, TakeStoppedExport).first;
    });
    RegisterScreenshot(QStringLiteral("export-stopped"), [](CMainFrame* f) {
        return PicturesOnce(QStringLiteral("stopped export"), f, TakeStoppedExport).second;
    });
    RegisterScreenshot(QStringLiteral("parity-report"), ParityReportOfAStaleGroup);
    RegisterScreenshot(QStringLiteral("export-settings-too-small"), SettingsWithATooSmallDrive);
    RegisterScreenshot(QStringLiteral("mount-loss"), MountOfADegradedLun);
    RegisterScreenshot(QStringLiteral("file-dialog"), QtFileDialog);
    RegisterScreenshot(QStringLiteral("main-window-export-narrow"), NarrowWindowExporting);
    RegisterScreenshot(QStringLiteral("damage-report-files"), [](CMainFrame* f) {
        return PicturesOnce(QStringLiteral("files report"), f, TakeFilesReport).first;
    });
    RegisterScreenshot(QStringLiteral("damage-report-map"), [](CMainFrame* f) {
        return PicturesOnce(QStringLiteral("files report"), f, TakeFilesReport).second;
    });
    // Loop devices are attached as root only.
    if (::geteuid() == 0) {
        RegisterScreenshot(QStringLiteral("source-tree-drive"), [](CMainFrame* f) {
            return PicturesOnce(QStringLiteral("drive"), f, TakeDriveByIdentity).first;
        });
        RegisterScreenshot(QStringLiteral("drive-changed"), [](CMainFrame* f) {
            return PicturesOnce(QStringLiteral("drive"), f, TakeDriveByIdentity).second;
        });
    }
}

} // namespace corvane::ui
