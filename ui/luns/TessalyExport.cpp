// The export side of the LUN list: the context menu "操作LUN", the two export
// commands, the export thread and the message that ends an export.
#include "ui/luns/TessalyView.h"

#include "engine/Context.h"
#include "disk/Drives.h"
#include "disk/Text.h"
#include "engine/Errors.h"
#include "export/Export.h"
#include "jobs/CaseLog.h"
#include "jobs/ExportIdentity.h"
#include "jobs/Luns.h"
#include "jobs/ExportJob.h"
#include "jobs/FilesJob.h"
#include "jobs/ResumePlan.h"
#include "jobs/TargetCheck.h"
#include "jobs/VerifyJob.h"
#include "ui/common/Busy.h"
#include "ui/common/Commands.h"
#include "ui/common/Texts.h"
#include "ui/common/WindowMessages.h"
#include "ui/luns/ExportDialogs.h"
#include "ui/luns/CaseLog.h"
#include "ui/luns/ExportSeting.h"
#include "ui/luns/ImagingPlanDlg.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QActionGroup>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QToolTip>
#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QStandardPaths>
#include <QStandardItemModel>
#include <QTableView>
#include <QThread>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>

namespace corvane::ui {

// One export in flight. The thread writes the outcome before it sets
// finished; the user-interface thread reads it only after joining.
struct CTessalyView::ExportRun : CReporterThread {
    CTessalyView* view = nullptr;
    EvaContext* ctx = nullptr;
    std::uint32_t group = 0;
    std::uint32_t id = 0;
    const std::vector<LayoutRecord>* records = nullptr;
    const LunEntry* entry = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;                     // the LUN's bytes the export writes
    bool imageFile = false;                      // a file named in the save dialog
    QString target;                              // as the user named it
    std::int64_t sectors = 0;                    // start sector, as the user typed it
    std::vector<std::string> sources;            // what the analysis read, in order
    std::optional<JFileHandle::DriveInfo> drive; // the disk written to, for a device target
    std::unique_ptr<ExportJob> job;              // prepared on this thread, run on the export's

    bool ok = false;
    QString text;   // the code's text on failure
    QString reason; // what the engine said about it
    ExportReport report;
    QString mapPath;                 // where the damage map went
    QString mapProblem;              // why it did not go where it should
    bool resumed = false;            // continued from a map of an earlier run
    std::string hashAlgorithm, hash; // asked for, and taken (finished only)
    std::vector<std::string> excluded, unreadable;
    std::string inconsistentMap;

    void Body();
    ~ExportRun() { StopAndJoin(); }
};

void CTessalyView::ExportRunDeleter::operator()(ExportRun* run) const
{
    delete run;
}

void CTessalyView::ExportRun::Body()
{
    try {
        const ExportJobResult& result = job->Run();
        report = result.report;
        ok = !result.Failed();
        if (!ok) {
            text = QString::fromStdString(MessageText(std::to_string(result.refusal.code).c_str()));
            reason = DetailText(result.refusal.reason);
        }
        if (!result.warnings.empty())
            mapProblem = DetailText(result.warnings.front());
        excluded = result.excluded;
        unreadable = result.unreadable;
        inconsistentMap = result.inconsistentMap;
        resumed = result.report.firstStripe > 0;
        hashAlgorithm = result.hashAlgorithm;
        hash = result.hash;
    } catch (const std::exception& e) {
        ok = false;
        text = QString::fromStdString(MessageText(e.what()));
    } catch (...) {
        ok = false;
        text = QString::fromStdString(MessageText(""));
    }
    if (ok && report.Finished() && !report.cancelled)
        SendExportFinished(report.stripes);
    finished.store(true);
    // Back to the view's thread; dropped if the view is already gone (it
    // joins this thread before it goes, so it is still there now).
    CTessalyView* v = view;
    QMetaObject::invokeMethod(
        v, [v] { v->OnExportThreadDone(); }, Qt::QueuedConnection);
}

namespace {

QAction* AddCommand(QMenu* menu, const QString& text, int id)
{
    QAction* action = menu->addAction(text);
    action->setData(id);
    action->setObjectName(QStringLiteral("command_%1").arg(id));
    return action;
}

void ShowFailure(QWidget* parent, const QString& text, const QString& reason, const QString& extra = QString())
{
    QString message = text;
    if (!reason.isEmpty())
        message += QLatin1Char('\n') + reason;
    if (!extra.isEmpty())
        message += QLatin1Char('\n') + extra;
    // As every text of the error codes: caption, OK, no icon.
    ShowMessage(parent, {QMessageBox::NoIcon, CodeCaption(), message});
}

// Who writes the window's maps, in their header.
constexpr const char* kMapWriter = "corvane (desktop program)";

// A hash as people write its name.
QString HashLabel(const std::string& name)
{
    if (name == "sha256")
        return QStringLiteral("SHA-256");
    if (name == "sha1")
        return QStringLiteral("SHA-1");
    if (name == "md5")
        return QStringLiteral("MD5");
    return QString::fromStdString(name);
}

struct HashChoice {
    int id;
    const char* name;
};
constexpr HashChoice kHashChoices[] = {{ID_EXPORT_HASH_NONE, ""},
                                       {ID_EXPORT_HASH_SHA256, "sha256"},
                                       {ID_EXPORT_HASH_MD5, "md5"},
                                       {ID_EXPORT_HASH_SHA1, "sha1"}};

// Loads a mapfile; false with error when it is none.
bool LoadRescueMap(const QString& path, RescueMap& map, QString& error)
{
    std::string why;
    if (!ReadRescueMap(QFile::encodeName(path).toStdString(), map, why)) {
        error = QString::fromStdString(why);
        return false;
    }
    return true;
}

// What a refusal means, in the window's words; the job's own detail
// follows under its heading.
struct RefusalWords {
    RefusalKind kind;
    const char* words;
};
constexpr RefusalWords kRefusalWords[] = {
    {RefusalKind::BadRequest, QT_TRANSLATE_NOOP("corvane::ui::CTessalyView", "这些导出设置不能一起使用。")},
    {RefusalKind::ExclusionLoss,
     QT_TRANSLATE_NOOP("corvane::ui::CTessalyView", "排除的源太多：有条带缺少两个或更多的段，无法由校验重建。")},
    {RefusalKind::MapUnusable, QT_TRANSLATE_NOOP("corvane::ui::CTessalyView", "映射文件不能保存在这里。")},
    {RefusalKind::NotAMapfile,
     QT_TRANSLATE_NOOP("corvane::ui::CTessalyView", "映射文件的位置上已有一个不是映射文件的文件，未覆盖。")},
    {RefusalKind::OtherExport,
     QT_TRANSLATE_NOOP("corvane::ui::CTessalyView", "映射文件属于另一次导出（另一个 LUN、偏移或大小）。")},
    {RefusalKind::TargetChanged,
     QT_TRANSLATE_NOOP("corvane::ui::CTessalyView", "目标已不是映射文件记录的那个：已被删除、替换或截短。")},
    {RefusalKind::TargetIsEvidence,
     QT_TRANSLATE_NOOP("corvane::ui::CTessalyView", "目标是一个源，或与源共用存储，或正被系统使用。")},
    {RefusalKind::TargetReadOnly, QT_TRANSLATE_NOOP("corvane::ui::CTessalyView", "目标是只读设备。")},
    {RefusalKind::TargetNotWritable, QT_TRANSLATE_NOOP("corvane::ui::CTessalyView", "没有写入目标的权限。")},
    {RefusalKind::TargetTooSmall, QT_TRANSLATE_NOOP("corvane::ui::CTessalyView", "目标容量不足。")},
    {RefusalKind::DriveChanged, QT_TRANSLATE_NOOP("corvane::ui::CTessalyView", "目标的设备编号已指向另一块磁盘。")},
};

QString RefusalLead(RefusalKind kind)
{
    for (const RefusalWords& w : kRefusalWords)
        if (w.kind == kind)
            return CTessalyView::tr(w.words);
    return QString();
}

// A refusal of the export as the window says it: the code's text and the
// engine's detail for a failure; the window's words and the detail, with
// the window's way to start over where starting over helps, for the rest.
void SayRefusal(QWidget* parent, const Refusal& r)
{
    if (r.kind == RefusalKind::Failed) {
        ShowFailure(parent, QString::fromStdString(MessageText(std::to_string(r.code).c_str())), DetailText(r.reason));
        return;
    }
    QString text = RefusalLead(r.kind);
    if (!r.reason.empty())
        text += (text.isEmpty() ? QString() : QStringLiteral("\n")) + DetailText(r.reason);
    if (StartingOverHelps(r.kind))
        text += CTessalyView::tr("\n要从头导出，请用“导出到”。");
    ShowFailure(parent, text, QString());
}

} // namespace

void CTessalyView::SetUpExportSide()
{
    m_lunMenu = new QMenu(tr("操作LUN"), this);
    m_lunMenu->setObjectName(QStringLiteral("IDR_LUN_MENU"));
    QMenu* exportTo = m_lunMenu->addMenu(tr("导出到"));
    exportTo->setObjectName(QStringLiteral("menu_export_to"));
    AddCommand(exportTo, tr("镜像文件"), ID_EXPORT_IMAGE);
    AddCommand(exportTo, tr("磁盘设备"), ID_EXPORT_DISK);
    AddCommand(m_lunMenu, tr("恢复导出"), ID_EXPORT_RESUME);
    AddCommand(m_lunMenu, tr("从映射文件恢复导出..."), ID_EXPORT_RESUME_FROM_MAP);
    // What every export (and resume) takes of its target when it is
    // finished; shown in the damage report and the map.
    QMenu* hash = m_lunMenu->addMenu(tr("校验值"));
    hash->setObjectName(QStringLiteral("menu_hash"));
    auto* hashes = new QActionGroup(hash);
    for (const HashChoice& c : kHashChoices) {
        QAction* a = AddCommand(hash, *c.name ? HashLabel(c.name) : tr("不计算"), c.id);
        a->setCheckable(true);
        a->setChecked(c.name == m_hash);
        hashes->addAction(a);
    }
    QAction* verify = AddCommand(hash, tr("导出时校验奇偶"), ID_EXPORT_VERIFY);
    verify->setCheckable(true);
    hash->insertSeparator(verify);
    AddCommand(m_lunMenu, tr("校验奇偶"), ID_VERIFY_PARITY);
    AddCommand(m_lunMenu, tr("挂载(只读)"), ID_MOUNT_READONLY);
    AddCommand(m_lunMenu, ImagingPlanCommandText(), ID_IMAGING_PLAN_LUN);
    AddCommand(m_lunMenu, tr("停止导出"), ID_EXPORT_STOP);
    // Never offered: the entry stays as the menu has it, grayed.
    AddCommand(m_lunMenu, tr("导出数据配置"), ID_EXPORT_DATA_CONFIG)->setEnabled(false);

    WatchForContextMenu(m_report);
    WatchForContextMenu(m_icons);
    // For clicks on a row's tooltip (eventFilter).
    qApp->installEventFilter(this);
}

void CTessalyView::WatchForContextMenu(QAbstractItemView* view)
{
    view->setContextMenuPolicy(Qt::DefaultContextMenu);
    view->installEventFilter(this);
    view->viewport()->installEventFilter(this);
}

bool CTessalyView::eventFilter(QObject* watched, QEvent* e)
{
    // A row's tooltip is tall and may lie over the rows below: a click on
    // it goes to the row beneath, as if the tip were not there.
    if ((e->type() == QEvent::MouseButtonPress) && watched->inherits("QTipLabel")) {
        const QPoint at = static_cast<QMouseEvent*>(e)->globalPosition().toPoint();
        auto* view = qobject_cast<QAbstractItemView*>(currentWidget());
        if (view && view->viewport()->rect().contains(view->viewport()->mapFromGlobal(at))) {
            QToolTip::hideText();
            const QModelIndex index = view->indexAt(view->viewport()->mapFromGlobal(at));
            if (static_cast<QMouseEvent*>(e)->button() == Qt::RightButton)
                OnRightClick(index.isValid() ? index.row() : -1, at);
            else if (index.isValid())
                view->setCurrentIndex(index);
            return true;
        }
    }
    for (QAbstractItemView* view :
         {static_cast<QAbstractItemView*>(m_report), static_cast<QAbstractItemView*>(m_icons)}) {
        if (watched == view->viewport() && e->type() == QEvent::ContextMenu) {
            auto* ce = static_cast<QContextMenuEvent*>(e);
            if (ce->reason() == QContextMenuEvent::Mouse) {
                const QModelIndex index = view->indexAt(ce->pos());
                OnRightClick(index.isValid() ? index.row() : -1, ce->globalPos());
            } else {
                OnContextMenuKey();
            }
            return true;
        }
        if (watched == view) {
            if (e->type() == QEvent::ContextMenu) {
                OnContextMenuKey();
                return true;
            }
            if (e->type() == QEvent::KeyPress) {
                const auto* ke = static_cast<QKeyEvent*>(e);
                if (ke->key() == Qt::Key_Menu || (ke->key() == Qt::Key_F10 && ke->modifiers() == Qt::ShiftModifier)) {
                    OnContextMenuKey();
                    return true;
                }
            }
        }
    }
    return QStackedWidget::eventFilter(watched, e);
}

void CTessalyView::OnRightClick(int row, const QPoint& globalPos)
{
    // The entries follow the commands' states of this moment for this row
    // (an export running disables them, "恢复导出" needs an unfinished map);
    // "导出数据配置" stays grayed.
    m_menuRow = row;
    for (QAction* action : m_lunMenu->findChildren<QAction*>()) {
        const int id = action->data().toInt();
        if (id == 0 || id == ID_EXPORT_DATA_CONFIG)
            continue;
        CCmdUI ui;
        ui.id = id;
        if (OnUpdateCmdUI(ui)) {
            action->setEnabled(ui.enabled);
            if (action->isCheckable())
                action->setChecked(ui.checked);
        }
    }
    QAction* chosen = CExportDialogs::Current().trackPopupMenu(m_lunMenu, globalPos);
    m_menuRow = -1;
    // The command that follows works on the row of this very click.
    m_nSelected = row;
    if (chosen && chosen->isEnabled())
        OnCmdMsg(chosen->data().toInt());
}

void CTessalyView::OnContextMenuKey()
{
    QAbstractItemView* view =
        m_mode == LVS_REPORT ? static_cast<QAbstractItemView*>(m_report) : static_cast<QAbstractItemView*>(m_icons);
    const QModelIndex current = view->currentIndex();
    QPoint at = view->viewport()->mapToGlobal(QPoint(0, 0));
    if (current.isValid())
        at = view->viewport()->mapToGlobal(view->visualRect(current).bottomLeft());
    OnRightClick(current.isValid() ? current.row() : -1, at);
}

bool CTessalyView::OnUpdateCmdUI(CCmdUI& ui)
{
    switch (ui.id) {
    case ID_EXPORT_IMAGE:
    case ID_EXPORT_DISK:
        // One export (or analysis) at a time: the context has one writer
        // ring and one target.
        ui.Enable(!IsBusy() && !JobRunning());
        return true;
    case ID_EXPORT_RESUME:
        ui.Enable(!IsBusy() && !JobRunning() && !ResumableMap(m_menuRow).isEmpty());
        return true;
    case ID_EXPORT_RESUME_FROM_MAP:
    case ID_MOUNT_READONLY:
    case ID_VERIFY_PARITY:
        ui.Enable(!IsBusy() && !JobRunning() && RowEntry(m_menuRow));
        return true;
    case ID_EXPORT_VERIFY:
        ui.SetCheck(m_verifyExport);
        return true;
    case ID_IMAGING_PLAN_LUN:
        // Reads a copy of the sources: only the analysis may not be running.
        ui.Enable(CurrentBusy() != BusyJob::Analysis && RowEntry(m_menuRow));
        return true;
    case ID_EXPORT_HASH_NONE:
    case ID_EXPORT_HASH_SHA256:
    case ID_EXPORT_HASH_MD5:
    case ID_EXPORT_HASH_SHA1:
        for (const HashChoice& c : kHashChoices)
            if (c.id == ui.id)
                ui.SetRadio(c.name == m_hash);
        return true;
    case ID_EXPORT_DATA_CONFIG:
        ui.Enable(false);
        return true;
    case ID_EXPORT_STOP:
        ui.Enable(JobRunning() && !StopRequested());
        return true;
    default:
        return false;
    }
}

bool CTessalyView::OnCmdMsg(int id)
{
    switch (id) {
    case ID_EXPORT_IMAGE:
        OnExportImage();
        return true;
    case ID_EXPORT_DISK:
        OnExportDisk();
        return true;
    case ID_EXPORT_RESUME:
        OnExportResume();
        return true;
    case ID_EXPORT_RESUME_FROM_MAP:
        OnResumeFromMap();
        return true;
    case ID_MOUNT_READONLY:
        OnMountReadOnly();
        return true;
    case ID_EXPORT_STOP:
        StopExport();
        return true;
    case ID_VERIFY_PARITY:
        OnVerifyParity();
        return true;
    case ID_EXPORT_VERIFY:
        m_verifyExport = !m_verifyExport;
        return true;
    case ID_IMAGING_PLAN_LUN:
        if (const LunEntry* entry = RowEntry(m_nSelected); entry && m_pContext)
            PlanImaging(this, *m_pContext, {QString::fromStdString(LunName(*entry))});
        return true;
    case ID_EXPORT_HASH_NONE:
    case ID_EXPORT_HASH_SHA256:
    case ID_EXPORT_HASH_MD5:
    case ID_EXPORT_HASH_SHA1:
        for (const HashChoice& c : kHashChoices)
            if (c.id == id)
                SetExportHash(c.name);
        return true;
    default:
        return false;
    }
}

void CTessalyView::OnExportImage()
{
    LunEntry* entry = ChosenEntry();
    if (!entry)
        return;
    const QString path = CExportDialogs::Current().imageFile(this);
    if (path.isEmpty())
        return;
    // A device node picked in the file dialog is a disk all the same: asked
    // for before it is opened for writing.
    const TargetPeek peek = PeekTarget(*m_pContext, path, 0, entry->CoveredBytes());
    if (peek.device) {
        if (!peek.refusal.isEmpty()) {
            ShowFailure(this, QString::fromUtf8(CodeText(kOpenDeviceFailed)), peek.refusal);
            return;
        }
        if (!ConfirmDiskWrite(entry, path, peek, 0))
            return;
    }
    std::unique_ptr<ExportJob> job = PrepareJob({entry, path, 0, true, QString(), peek.drive});
    if (!job)
        return;
    // A device where the look beforehand found none (it was replaced in
    // between): asked now, from the handle held.
    const ExportTarget* opened = job->Target();
    if (opened && opened->kind() == ExportTarget::Kind::Device && !peek.device &&
        !ConfirmDiskWrite(entry, path, PeekTarget(*m_pContext, path, 0, 0), 0))
        return; // the job, and the target with it, is closed
    m_exportOffset = 0;
    StartExport({entry, path, 0, true, QString(), peek.drive}, std::move(job));
}

CTessalyView::TargetPeek CTessalyView::PeekTarget(const EvaContext& ctx, const QString& path, std::uint64_t start,
                                                  std::uint64_t bytes)
{
    TargetPeek peek;
    const TargetCheck check =
        CheckTarget(QFile::encodeName(path).toStdString(), SourceIdentities(ctx), {start, bytes, true});
    const TargetFacts& f = check.facts;
    if (!f.exists)
        return peek; // a new file: nothing of it to look at
    peek.device = f.device;
    peek.node = f.opened ? QString::fromStdString(f.node) : path;
    peek.size = f.size;
    peek.description = QString::fromLocal8Bit(f.description.c_str());
    peek.drive = f.drive;
    if (f.drive)
        peek.description = DriveIdentityLine(*f.drive);
    if (check.refusal.kind == RefusalKind::TargetTooSmall)
        peek.refusal = tr("拒绝 %1：设备只有 %2 字节，导出需要 %3 字节（偏移 %4 + LUN %5）")
                           .arg(path, QString::number(peek.size), QString::number(start + bytes),
                                QString::number(start), QString::number(bytes));
    else if (check.refusal)
        peek.refusal = tr("拒绝 %1：%2").arg(path, CExportSeting::TargetProblem(check.refusal));
    return peek;
}

bool CTessalyView::ConfirmDiskWrite(LunEntry* entry, const QString& device, const TargetPeek& peek, std::int64_t sector,
                                    const QString& info)
{
    // Named from a read-only look at the device, so the user confirms the
    // device that will really be written before it is opened for writing.
    const QString description = !info.isEmpty() ? info : peek.description;
    const QString question = tr("即将写入磁盘设备 %1（%2）：\n%3\n容量：%4（%5 字节）\n\n"
                                "从扇区 %6 开始写入 LUN（%7）的 %8 数据，"
                                "该范围内磁盘上原有的数据将被覆盖。\n\n确定要继续吗？")
                                 .arg(device, peek.node, description.isEmpty() ? peek.node : description,
                                      FormatBytes(peek.size), QString::number(peek.size), QString::number(sector),
                                      LunLabel(*entry), FormatBytes(entry->CoveredBytes()));
    const int answer = ShowMessage(
        this, {QMessageBox::Warning, AppCaption(), question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No});
    return answer == QMessageBox::Yes;
}

void CTessalyView::OnExportDisk()
{
    LunEntry* entry = ChosenEntry();
    if (!entry)
        return;
    // The dialog greys the drives the export would refuse.
    const CTargetNeeds needs{SourceIdentities(*m_pContext), entry->CoveredBytes(), m_verifyExport};
    CDiskTarget target;
    if (!CExportDialogs::Current().diskTarget(this, needs, target))
        return;
    m_verifyExport = target.verify;
    const TargetPeek peek = PeekTarget(*m_pContext, target.device, target.startOffset, entry->CoveredBytes());
    // The row chosen named a disk; its number may lead to another by now.
    if (target.drive && (!peek.drive || !JFileHandle::SameDrive(*target.drive, *peek.drive))) {
        ShowFailure(this, QString::fromUtf8(CodeText(kOpenDeviceFailed)),
                    DriveChangedText(target.device, *target.drive, peek.drive));
        return;
    }
    if (!peek.refusal.isEmpty()) {
        ShowFailure(this, QString::fromUtf8(CodeText(kOpenDeviceFailed)), peek.refusal);
        return;
    }
    if (!ConfirmDiskWrite(entry, target.device, peek, target.sectors, target.info))
        return;
    // Opened for writing only now. Still refuses a source, a device in use,
    // one too small and another disk at the name, should one have become so
    // meanwhile.
    const ExportRequest request{entry, target.device, target.startOffset,
                                false, QString(),     target.drive ? target.drive : peek.drive};
    std::unique_ptr<ExportJob> job = PrepareJob(request);
    if (!job)
        return;
    m_exportOffset = std::int64_t(target.startOffset);
    StartExport(request, std::move(job));
}

std::string CTessalyView::DiskMap(const LunEntry& entry, const QString& target, std::uint64_t offset)
{
    // A disk has no folder beside it: its maps live in the user's data, one
    // per LUN, disk and start sector, so a stopped export can be resumed.
    const QString dir =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/corvane/maps");
    if (!QDir().mkpath(dir)) {
        m_mapProblem = tr("无法创建保存映射文件的文件夹 %1。").arg(dir);
        return std::string();
    }
    const QString node = QFileInfo(QFile::decodeName(QByteArray::fromStdString(
                                       JFileHandle::ResolveDrivePath(QFile::encodeName(target).toStdString()))))
                             .fileName();
    const QString name =
        QStringLiteral("lun-%1-%2-on-%3-at-%4.map").arg(entry.group).arg(entry.id).arg(node).arg(offset / 512);
    return QFile::encodeName(QDir(dir).filePath(name)).toStdString();
}

std::string CTessalyView::MapBeside(const QString& targetName)
{
    const QString map = targetName + QStringLiteral(".map");
    const std::string name = QFile::encodeName(map).toStdString();
    RescueMap old;
    std::string error;
    if (QFileInfo::exists(map) && !ReadRescueMap(name, old, error)) {
        m_mapProblem = tr("%1 已存在且不是映射文件，未覆盖；可另存到别处。").arg(map);
        return std::string();
    }
    // Else the target itself cannot be opened, which is said.
    return QFileInfo(targetName).absoluteDir().exists() ? name : std::string();
}

std::unique_ptr<ExportJob> CTessalyView::PrepareJob(const ExportRequest& request)
{
    ExportJobSettings settings;
    settings.target = QFile::encodeName(request.target).toStdString();
    settings.startOffset = request.offset;
    settings.program = kMapWriter;
    settings.hash = m_hash;
    settings.verifyParity = m_verifyExport;
    settings.targetDrive = request.drive;
    // Next to an image file by default, kept while the export runs, so what
    // is on the target is always described; a file of that name that is not
    // a mapfile is the user's and is left alone.
    m_mapProblem.clear();
    if (!request.resumeMap.isEmpty())
        settings.mapPath = QFile::encodeName(request.resumeMap).toStdString();
    else if (request.imageFile)
        settings.mapPath = MapBeside(request.target);
    else
        settings.mapPath = DiskMap(*request.entry, request.target, request.offset);
    m_preparedMap = QFile::decodeName(QByteArray::fromStdString(settings.mapPath));
    settings.truncateWhenFinished = request.imageFile && request.offset == 0;
    // A new export: the user chose (and confirmed) this target afresh, and an
    // earlier map beside it describes an earlier export, not one to continue.
    // A resume continues where the map says, and refuses a map of another
    // export or a target that no longer matches it.
    settings.restart = request.resumeMap.isEmpty();
    settings.resume = !request.resumeMap.isEmpty();
    settings.progress = &CTessalyView::ReportExportProgress;
    settings.user = this;
    settings.console = stdout;
    auto job = std::make_unique<ExportJob>(*m_pContext, *request.entry, settings);
    if (job->Prepare())
        return job;
    const Refusal& why = job->Result().refusal;
    if (why.kind == RefusalKind::DriveChanged && request.drive)
        ShowFailure(this, QString::fromUtf8(CodeText(kOpenDeviceFailed)),
                    DriveChangedText(request.target, *request.drive, JFileHandle::IdentifyDrive(settings.target)));
    else
        SayRefusal(this, why);
    return nullptr;
}

void CTessalyView::StartExport(const ExportRequest& request, std::unique_ptr<ExportJob> job)
{
    if (!TryBeginBusy(BusyJob::Export))
        return;
    LunEntry* entry = request.entry;
    std::unique_ptr<ExportRun, ExportRunDeleter> run(new ExportRun);
    run->view = this;
    run->ctx = m_pContext;
    run->group = entry->group;
    run->id = entry->id;
    run->records = &entry->stripeRecords;
    run->entry = entry;
    run->offset = request.offset;
    run->bytes = entry->CoveredBytes();
    run->target = request.target;
    run->imageFile = request.imageFile;
    run->drive = request.drive;
    run->sectors = std::int64_t(request.offset / 512);
    for (const SourceEntry& source : m_pContext->sources)
        run->sources.push_back(source.path);
    run->job = std::move(job);
    run->job->SetStop(&run->stop);
    run->mapPath = m_preparedMap;
    run->mapProblem = m_mapProblem;
    try {
        ExportRun* r = run.get();
        run->thread = std::thread([r] { r->Body(); });
    } catch (const std::system_error&) {
        EndBusy(BusyJob::Export);
        ShowFailure(this, QString::fromUtf8(CodeText(kCreateThreadFailed)), QString());
        return;
    }
    m_run = std::move(run);
    Q_EMIT jobStarted();
}

bool CTessalyView::ExportRunning() const
{
    return bool(m_run);
}

void CTessalyView::StopExport()
{
    if (m_run)
        m_run->stop.store(true);
    StopVerify();
}

bool CTessalyView::JobRunning() const
{
    return m_run || m_verify;
}

bool CTessalyView::StopRequested() const
{
    return (m_run && m_run->stop.load()) || VerifyStopping();
}

void CTessalyView::OnExportThreadDone()
{
    std::unique_ptr<ExportRun, ExportRunDeleter> run = TakeFinished(m_run, BusyJob::Export);
    if (!run)
        return;
    // After a stop or a failure the bar ends at what is on the target, not
    // at the stripes started (a whole export has said so itself).
    const ExportReport& rep = run->report;
    const bool whole = run->ok && rep.Finished() && !rep.cancelled;
    if (rep.stripes > 0 && !whole)
        SendExportProgress(rep.stripes, rep.firstStripe + rep.written);
    // The job kept the map next to an image file. When its last save
    // failed (a full disk holds both), the one saved before is still there
    // and continues the export: it is named, with the problem.
    if (!run->mapProblem.isEmpty() && !QFileInfo::exists(run->mapPath))
        run->mapPath.clear();
    RememberExport(*run, run->mapPath);
    if (m_closeAfterExport) {
        // The user chose to stop the export and quit: no report.
        m_closeAfterExport = false;
        Q_EMIT exportFinished();
        QPointer<QWidget> frame = window();
        QTimer::singleShot(0, frame, [frame] {
            if (frame)
                frame->close();
        });
        return;
    }
    if (m_closeQuestion) {
        // "Stop the export?" is up and no longer holds: it is withdrawn,
        // and the report follows once it has gone (CanCloseFrame).
        m_pendingResult = std::move(run);
        m_closeQuestion.reset();
        return;
    }
    ShowExportResult(*run);
    Q_EMIT exportFinished();
}

void CTessalyView::ShowExportResult(const ExportRun& run)
{
    QString failure = run.text;
    if (!run.reason.isEmpty())
        failure += QLatin1Char('\n') + run.reason; // under its heading
    DamageReportData report = ToDamageReport(run.report, run.ok, failure);
    report.group = run.group;
    report.id = run.id;
    if (run.entry && run.entry->lost)
        report.lun = QString::fromStdString(LunName(*run.entry));
    report.target = run.target;
    report.mapPath = run.mapPath;
    report.mapProblem = run.mapProblem;
    if (run.resumed) {
        // This run wrote only the rest; the map holds the whole LUN, also
        // what earlier runs lost.
        report.resumedFrom = std::uint64_t(run.report.firstStripe) * kRunSize;
        report.lostRanges.clear();
        report.bytesLost = 0;
        for (const MapSpan& span : run.job->Map().Spans())
            if (span.status == '-' && span.pos < run.bytes) {
                const std::uint64_t length = std::min(span.size, run.bytes - span.pos);
                report.lostRanges.emplace_back(span.pos, length);
                report.bytesLost += length;
            }
    }
    if (!run.mapPath.isEmpty() && !report.Success() && report.state != DamageReportData::State::Finished) {
        RescueMap map;
        QString error;
        report.resumable = LoadRescueMap(run.mapPath, map, error) && map.FirstNotDone() < map.Size();
    }
    for (const std::string& x : run.excluded)
        report.excluded << QString::fromLocal8Bit(x.c_str());
    for (const std::string& u : run.unreadable) {
        const QString words = KnownErrorWords(u);
        report.unreadable << QString::fromLocal8Bit(u.c_str()) +
                                 (words.isEmpty() ? QString() : tr("（%1）").arg(words));
    }
    if (report.parityChecked) {
        report.stale = QString::fromLocal8Bit(JudgeParity(run.report.parity).stale.c_str());
        report.inconsistentMap = QFile::decodeName(QByteArray::fromStdString(run.inconsistentMap));
    }
    for (const SourceAccount& a : run.job->Result().sources) {
        const JFileHandle::ReadCounts& c = a.counts;
        report.sources.push_back({QFile::decodeName(QByteArray::fromStdString(a.source)), c.bytesRead,
                                  c.bytesUnreadable, c.unreadable.Count(),
                                  c.unreadable.Empty() ? 0 : c.unreadable.List().front().offset, c.retries});
    }
    LogExport(run);
    if (run.entry && run.job && run.job->Result().started)
        AddFilesSearch(report, run);
    if (!run.hashAlgorithm.empty())
        report.hash = run.hash.empty()
                          ? tr("%1：未计算（只有完成的导出才有）").arg(HashLabel(run.hashAlgorithm))
                          : HashLabel(run.hashAlgorithm) + QLatin1Char(' ') + QString::fromStdString(run.hash);
    const CDamageReport::SaveMap saveMap = [this, &run](QWidget* parent) -> QString {
        const QString suggested = run.imageFile ? run.target + QStringLiteral(".map")
                                  : run.entry && run.entry->lost
                                      ? QStringLiteral("%1.map").arg(QString::fromStdString(LunName(*run.entry)))
                                      : QStringLiteral("lun-%1-%2.map").arg(run.group).arg(run.id);
        const QString path = CExportDialogs::Current().mapFile(parent, suggested);
        if (path.isEmpty())
            return QString();
        QString error;
        if (!SaveDamageMap(run, path, error)) {
            ShowFailure(parent, tr("无法保存损坏映射。"), DetailText(error.toLocal8Bit().toStdString()));
            return QString();
        }
        RememberExport(run, path);
        return path;
    };
    CExportDialogs::Current().damageReport(this, report, saveMap);
}

void CTessalyView::LogExport(const ExportRun& run)
{
    // The setting, or case.log beside an image file; a disk export without
    // the setting keeps none.
    const QString path = CaseLogPath(run.imageFile ? run.target : QString());
    const std::string narrow = QFile::encodeName(path).toStdString();
    if (path.isEmpty() || !RefuseLogPath(narrow, run.ctx->sources).empty())
        return;
    CaseLog log("corvane", run.job->CommandLine(QFile::encodeName(run.mapPath).toStdString()));
    log.TakeAnalysis(*run.ctx);
    const ExportReport& r = run.report;
    log.result = {{"lun", LunName(*run.entry)},
                  {"target", JFileHandle::NarrowToUtf8(QFile::encodeName(run.target).toStdString())},
                  {"finished", run.ok && r.Finished() && !r.cancelled},
                  {"bytesRead", r.bytesRead},
                  {"bytesRebuilt", r.bytesRebuilt},
                  {"bytesLost", r.bytesLost},
                  {"error", run.ok ? nlohmann::ordered_json() : nlohmann::ordered_json(run.text.toStdString())}};
    if (!run.hash.empty())
        log.hashes[run.hashAlgorithm] = run.hash;
    // The exit status corvane-cli would give: the failure's code.
    const int code = run.job->Result().refusal.code;
    std::string error;
    log.Append(narrow, run.ok ? 0 : code != 0 ? code : 1, error);
}

void CTessalyView::AddFilesSearch(DamageReportData& report, const ExportRun& run) const
{
    const EvaContext* ctx = m_pContext;
    const LunEntry* entry = run.entry;
    report.lunBytes = LunDomain(*entry);
    report.damage = DamageOfExport(run.job->Map(), report.lunBytes, run.report.parity.inconsistentRanges);
    for (const ByteRange& r : run.report.rebuiltStripes)
        report.rebuilt.Add(r.offset, r.length);
    const DamageSet damage = report.damage;
    report.files.find = [ctx, entry, damage](const std::atomic<bool>& stop,
                                             const std::function<void(std::uint64_t)>& progress) {
        FilesOptions options;
        options.progress = [&stop, &progress](std::uint64_t objects) {
            progress(objects);
            return !stop.load();
        };
        return FindDamagedFilesOfLun(*ctx, *entry, damage, options);
    };
    report.files.save = [ctx](const std::string& path, const std::string& text, std::string& error) {
        return SaveFilesList(*ctx, path, text, error);
    };
}

bool CTessalyView::SaveDamageMap(const ExportRun& run, const QString& path, QString& error)
{
    // The job's map as it ended, with the notes a resume checks; a disk
    // export keeps none while it runs.
    std::string failure;
    if (!run.job->SaveMapAs(QFile::encodeName(path).toStdString(), failure)) {
        error = QString::fromStdString(failure);
        return false;
    }
    return true;
}

QString CTessalyView::LunKey(const LunEntry& entry)
{
    // The job checks the map against the LUN's stripe records; this only
    // finds the export the user last made of it.
    return QStringLiteral("%1:%2").arg(QString::fromStdString(LunName(entry))).arg(entry.stripeRecords.size());
}

std::optional<JFileHandle::DriveInfo> CTessalyView::DiskOfMap(const QString& mapPath) const
{
    for (const auto& [key, last] : m_lastExports)
        if (last.mapPath == mapPath && last.drive)
            return last.drive;
    return std::nullopt;
}

void CTessalyView::RememberExport(const ExportRun& run, const QString& mapPath)
{
    if (mapPath.isEmpty() || !run.entry)
        return;
    m_lastExports[LunKey(*run.entry)] = {run.target, mapPath, run.offset, run.imageFile, run.drive};
}

QString CTessalyView::ResumableMap(int row) const
{
    const LunEntry* entry = RowEntry(row);
    if (!entry)
        return QString();
    const auto it = m_lastExports.find(LunKey(*entry));
    if (it == m_lastExports.end())
        return QString();
    RescueMap map;
    QString error;
    if (!LoadRescueMap(it->second.mapPath, map, error) || map.FirstNotDone() >= map.Size())
        return QString();
    return it->second.mapPath;
}

void CTessalyView::SetExportHash(const std::string& hash)
{
    m_hash = KnownHash(hash) ? hash : std::string();
    for (QAction* action : m_lunMenu->findChildren<QAction*>())
        for (const HashChoice& c : kHashChoices)
            if (action->data().toInt() == c.id)
                action->setChecked(c.name == m_hash);
}

void CTessalyView::OnExportResume()
{
    LunEntry* entry = ChosenEntry();
    const QString map = entry ? ResumableMap(m_nSelected) : QString();
    if (!map.isEmpty())
        ResumeFrom(entry, map);
}

void CTessalyView::OnResumeFromMap()
{
    LunEntry* entry = ChosenEntry();
    if (!entry)
        return;
    const QString map = CExportDialogs::Current().resumeMapFile(this);
    if (!map.isEmpty())
        ResumeFrom(entry, map);
}

bool CTessalyView::ResumeTarget(const LunEntry& entry, const QString& mapPath, const RescueMap& map, QString& target,
                                std::uint64_t& offset)
{
    // As the map's note names it, else as this window last wrote with that
    // map, else the image the map lies beside.
    const std::string* note = FindIdentityNote(map.notes);
    const std::optional<NotedExport> noted = note ? ParseIdentityNote(*note) : std::nullopt;
    if (noted && !noted->path.empty()) {
        // Said before anything is asked: the map of another LUN (or group, or
        // place on the target) cannot continue this one.
        const std::string want = ExportIdentity::Of(entry, noted->offset).Head();
        if (noted->head != want) {
            ShowFailure(this,
                        tr("映射文件 %1 属于另一次导出，不能用来继续这个 LUN（%2）。").arg(mapPath, LunLabel(entry)),
                        QString::fromStdString(noted->head + "\n" + want));
            return false;
        }
        target = QFile::decodeName(QByteArray::fromStdString(noted->path));
        offset = noted->offset;
        return true;
    }
    for (const auto& [key, last] : m_lastExports)
        if (last.mapPath == mapPath) {
            target = last.target;
            offset = last.offset;
        }
    const QString beside = mapPath.endsWith(QStringLiteral(".map")) ? mapPath.chopped(4) : QString();
    if (target.isEmpty() && !beside.isEmpty() && QFileInfo(beside).isFile())
        target = beside;
    if (target.isEmpty()) {
        ShowFailure(this, tr("映射文件 %1 没有记下导出的目标（可能被其他程序改写过），无法继续。").arg(mapPath),
                    QString());
        return false;
    }
    return true;
}

bool CTessalyView::ConfirmResume(const LunEntry& entry, const QString& target, const QString& mapPath,
                                 std::uint64_t next, std::uint64_t offset, const TargetPeek& peek)
{
    QString question =
        tr("继续导出 LUN（%1）到 %2：\n映射文件 %3 记下已完成 %4 / %5 字节，"
           "从第 %6 字节（条带 %7 / %8）继续。")
            .arg(LunLabel(entry), target, mapPath, QString::number(next), QString::number(entry.CoveredBytes()),
                 QString::number(next), QString::number(next / kRunSize), QString::number(entry.stripeRecords.size()));
    if (peek.device)
        question += tr("\n\n%1 是磁盘设备（%2，%3 字节），从扇区 %4 起的原有数据将被覆盖。")
                        .arg(target, peek.description.isEmpty() ? peek.node : peek.description,
                             QString::number(peek.size), QString::number((offset + next) / 512));
    question += tr("\n\n确定要继续吗？");
    const int answer =
        ShowMessage(this, {QMessageBox::Question, AppCaption(), question, QMessageBox::Yes | QMessageBox::No,
                           peek.device ? QMessageBox::No : QMessageBox::Yes});
    return answer == QMessageBox::Yes;
}

void CTessalyView::ResumeFrom(LunEntry* entry, const QString& mapPath)
{
    RescueMap map;
    QString error;
    if (!LoadRescueMap(mapPath, map, error)) {
        ShowFailure(this, tr("无法读取映射文件 %1。").arg(mapPath), DetailText(error.toLocal8Bit().toStdString()));
        return;
    }
    if (map.FirstNotDone() >= map.Size()) {
        ShowMessage(this, {QMessageBox::Information, AppCaption(),
                           tr("映射文件 %1 表明这次导出已经完成，没有要继续的部分。").arg(mapPath)});
        return;
    }
    QString target;
    std::uint64_t offset = 0;
    if (!ResumeTarget(*entry, mapPath, map, target, offset))
        return;
    // A drive name continues on the node it opened when the map was written.
    target = QFile::decodeName(
        QByteArray::fromStdString(JFileHandle::ResolveDrivePath(QFile::encodeName(target).toStdString())));
    const TargetPeek peek = PeekTarget(*m_pContext, target, offset, entry->CoveredBytes());
    if (!peek.refusal.isEmpty()) {
        ShowFailure(this, QString::fromUtf8(CodeText(kOpenDeviceFailed)), peek.refusal);
        return;
    }
    // The disk this window wrote with the map: its node may hold another
    // one by now (devices came or went).
    const std::optional<JFileHandle::DriveInfo> kept = DiskOfMap(mapPath);
    if (kept && (!peek.drive || !JFileHandle::SameDrive(*kept, *peek.drive))) {
        ShowFailure(this, QString::fromUtf8(CodeText(kOpenDeviceFailed)), DriveChangedText(target, *kept, peek.drive));
        return;
    }
    const std::uint64_t next = std::min(map.FirstNotDone(), entry->CoveredBytes());
    if (!ConfirmResume(*entry, target, mapPath, next, offset, peek))
        return;
    const ExportRequest request{entry, target, offset, !peek.device, mapPath, kept ? kept : peek.drive};
    std::unique_ptr<ExportJob> job = PrepareJob(request);
    if (!job)
        return;
    m_exportOffset = std::int64_t(offset);
    StartExport(request, std::move(job));
}

int CTessalyView::ReportExportProgress(std::int32_t total, std::int32_t done, void* user)
{
    (void)user;
    SendExportProgress(std::uint32_t(total), std::uint32_t(done));
    return 0;
}

bool CTessalyView::CanCloseFrame()
{
    // A parity check writes nothing: it stops with the window, unasked.
    if (!m_run)
        EndVerifyNow();
    if (!m_run)
        return true;
    if (m_closeAfterExport || m_closeQuestion)
        return false; // already stopping, or already asking
    m_closeQuestion = std::make_unique<QObject>();
    // Stopping keeps what is on the target and the map, so "恢复导出" can
    // continue; the window may stay for that.
    CMessageRequest question{QMessageBox::Warning,
                             AppCaption(),
                             tr("正在导出 LUN。是否停止导出并退出？\n已写入目标的数据将不完整；映射文件会保存，"
                                "以后可以用“恢复导出”继续。"),
                             QMessageBox::Yes | QMessageBox::No,
                             QMessageBox::No,
                             tr("停止导出，不退出")};
    question.withdrawnWith = m_closeQuestion.get();
    const int answer = ShowMessage(this, question);
    m_closeQuestion.reset();
    if (m_pendingResult) {
        // The export ended while the question was up: there is nothing to
        // stop, whatever was answered, and its report comes first. The
        // window stays; closing it again asks nothing.
        std::unique_ptr<ExportRun, ExportRunDeleter> run = std::move(m_pendingResult);
        ShowExportResult(*run);
        Q_EMIT exportFinished();
        return false;
    }
    if (!m_run || (answer != QMessageBox::Yes && answer != kExtraButton))
        return false;
    // Yes: stopped, then the window closes; the extra button: stopped, and
    // its report shows in the window that stays.
    m_closeAfterExport = answer == QMessageBox::Yes;
    m_run->stop.store(true);
    return false;
}

void CTessalyView::EndExportNow()
{
    EndVerifyNow();
    if (!m_run)
        return;
    m_run->StopAndJoin();
    m_run.reset();
    m_closeAfterExport = false;
    EndBusy(BusyJob::Export);
}

} // namespace corvane::ui
