// The right pane of the main window: the list of the LUNs an analysis found.
// One model is shown either as a report (a table with columns) or as icons,
// small icons or a list, as the toolbar's view-style buttons choose; rows,
// selection and commands are the model's and survive every switch.
#pragma once

#include "ui/common/Busy.h"
#include "ui/common/CmdTarget.h"
#include "ui/common/MessageTypes.h"

#include <QPoint>
#include <QStackedWidget>
#include <QString>
#include <QStringList>

#include "disk/Drives.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

QT_BEGIN_NAMESPACE
class QAbstractItemView;
class QListView;
class QMenu;
class QStandardItemModel;
class QTableView;
QT_END_NAMESPACE

namespace corvane {
class EvaContext;
class ExportJob;
class RescueMap;
struct LunEntry;
} // namespace corvane

namespace corvane::ui {

struct DamageReportData;

// The LUN context menu (menu 312, popup "操作LUN") and its commands.
inline constexpr int IDR_LUN_MENU = 312;
inline constexpr int ID_EXPORT_IMAGE = 32778;
inline constexpr int ID_EXPORT_DISK = 32779;
inline constexpr int ID_EXPORT_DATA_CONFIG = 32781;
// Continue an unfinished export of the LUN: from the map its last export
// kept, or from a map the user chooses.
inline constexpr int ID_EXPORT_RESUME = 32782;
inline constexpr int ID_EXPORT_RESUME_FROM_MAP = 32783;
// The hash an export takes of its target (a radio group in "操作LUN").
inline constexpr int ID_EXPORT_HASH_NONE = 32784;
inline constexpr int ID_EXPORT_HASH_SHA256 = 32785;
inline constexpr int ID_EXPORT_HASH_MD5 = 32786;
inline constexpr int ID_EXPORT_HASH_SHA1 = 32787;
// Serve the LUN read-only through FUSE by a corvane-cli mount.
inline constexpr int ID_MOUNT_READONLY = 32788;
// Plan the imaging of failing members: the metadata and the LUN's stripes.
inline constexpr int ID_IMAGING_PLAN_LUN = 32794;
// Check the LUN's parity without writing anything ("校验奇偶").
inline constexpr int ID_VERIFY_PARITY = 32789;
// Every export also checks parity (the export settings' check box).
inline constexpr int ID_EXPORT_VERIFY = 32792;

// Where a row keeps its LunEntry: the item of column 0, under this role,
// as a quintptr. The entry is the context's, not the view's.
inline constexpr int kLunEntryRole = Qt::UserRole + 1;
// What the probe found in the LUN (the end of its tooltip), on column 0.
inline constexpr int kContentRole = Qt::UserRole + 2;

// Display modes (the type bits of the list's style).
inline constexpr std::uint32_t LVS_ICON = 0x0000;
inline constexpr std::uint32_t LVS_REPORT = 0x0001;
inline constexpr std::uint32_t LVS_SMALLICON = 0x0002;
inline constexpr std::uint32_t LVS_LIST = 0x0003;
inline constexpr std::uint32_t LVS_TYPEMASK = 0x0003;

class CTessalyView : public QStackedWidget, public CCmdTarget {
    Q_OBJECT

public:
    explicit CTessalyView(QWidget* parent = nullptr);
    ~CTessalyView() override;

    // One of LVS_ICON, LVS_SMALLICON, LVS_LIST, LVS_REPORT (other bits are
    // ignored). Starts in report mode.
    void SetViewMode(std::uint32_t mode);
    std::uint32_t GetViewMode() const { return m_mode; }
    // Lines the icons up on their grid (icon and small-icon modes only).
    void Arrange();

    QStandardItemModel* Model() const { return m_model; }
    QTableView* ReportView() const { return m_report; }
    QListView* IconView() const { return m_icons; }

    // A LUN as messages name it: "组 G，id I", or a lost LUN's "lost-N".
    static QString LunLabel(const corvane::LunEntry& e);
    // The context of the LUN list shown (from WM_SHOW_LUNS; not owned).
    corvane::EvaContext* m_pContext = nullptr;
    // The LunEntry row keeps, or nullptr for no such row.
    corvane::LunEntry* RowEntry(int row) const;
    // The chosen row's entry when a command may act on it now (a list is
    // shown, no analysis or export runs), nullptr otherwise.
    corvane::LunEntry* ChosenEntry() const;
    // WM_SHOW_LUNS: lParam the analysed context. The list becomes one row
    // per entry of its lunList, in order, then one per lost LUN (another
    // colour, the same commands); rows of an earlier analysis go (their
    // entries are gone). Returns 0.
    LRESULT OnShowLuns(WPARAM wParam, LPARAM lParam);
    LRESULT OnLunContent(WPARAM wParam, LPARAM lParam);
    // The rows' tooltips again from the context as it is now (an exclusion
    // changed the sources a LUN reads and its forecast), keeping what the probe found.
    void RefreshToolTips();

    // ---- Export side: context menu, export commands, export thread ----

    // A right click over row (-1: empty space) at a screen position: shows
    // "操作LUN"; once it has closed, the row is the one the chosen command
    // (if any) works on.
    void OnRightClick(int row, const QPoint& globalPos);
    // The context-menu key or Shift+F10: the same menu for the current row.
    void OnContextMenuKey();
    // The popup "操作LUN" (owned by the view).
    QMenu* LunMenu() const { return m_lunMenu; }
    // Row of the last right click, -1 when it hit no row.
    int SelectedRow() const { return m_nSelected; }
    // Start offset in bytes of the export being started.
    std::int64_t ExportOffset() const { return m_exportOffset; }

    void OnExportImage();
    void OnExportDisk();
    // Continues the export that the map of the row's LUN says is unfinished
    // (the one its last export kept); OnResumeFromMap asks for the map.
    void OnExportResume();
    void OnResumeFromMap();
    // The map the last export of row's LUN kept, when it says the export is
    // unfinished; empty otherwise.
    QString ResumableMap(int row) const;

    // Asks for an empty folder and mounts the row's LUN there read-only
    // (lun-G-ID.img) through corvane-cli, which keeps the members open in
    // its own process until fusermount3 -u.
    void OnMountReadOnly();
    // The corvane-cli to run: next to this program, then the build tree's
    // ../cli/, then PATH. Empty when there is none.
    static QString CliProgram();
    // What of entry is known to be lost: stripes with two or more positions
    // missing, and what the last export's map marks bad.
    struct KnownLoss {
        std::uint64_t bytes = 0;
        std::uint32_t stripes = 0;
    };
    KnownLoss LossOf(const corvane::LunEntry& entry) const;
    // The arguments of that mount: the sources, mountPoint, --lun, and the
    // context's source maps, exclusions and retries.
    QStringList MountArguments(const corvane::LunEntry& entry, const QString& mountPoint) const;
    // Runs program (corvane-cli) with arguments until it has mounted and
    // gone to the background; said: its standard error. False, after
    // saying why, when it did not mount.
    bool RunMountCli(const QString& program, const QStringList& arguments, QString& said);

    // The hash the next export takes of its target: "", "sha256", "md5" or
    // "sha1".
    std::string ExportHash() const { return m_hash; }
    void SetExportHash(const std::string& hash);

    // An export thread runs (from its start to the end of its result).
    bool ExportRunning() const;
    // A parity check runs.
    bool VerifyRunning() const { return bool(m_verify); }
    // An export or a parity check runs.
    bool JobRunning() const;
    // Asks the running export or parity check to stop between stripes (no-op
    // without one); it saves its map and shows its report.
    void StopExport();
    bool StopRequested() const;

    // "校验奇偶": reads every stripe of the row's LUN, all five positions,
    // and checks each against its parity, writing nothing; the report
    // names the ranges that disagree and the likely stale member.
    void OnVerifyParity();
    // Whether every export also checks parity.
    bool VerifyExports() const { return m_verifyExport; }
    void SetVerifyExports(bool on) { m_verifyExport = on; }
    // Takes a source (as added) out of the member map; set by the frame,
    // for the parity report's button. True when it was excluded.
    using SourceExcluder = std::function<bool(const std::string& source)>;
    void SetSourceExcluder(SourceExcluder exclude) { m_excludeSource = std::move(exclude); }
    // The main window is about to close: true when nothing runs; otherwise
    // asks whether to stop the export, and if so stops it and closes the
    // window once its threads have left. False: keep the window open.
    bool CanCloseFrame();
    // Stops a running export and waits for its threads, without asking;
    // for the frame's destruction.
    void EndExportNow();

    // ExportProgressFn of the export thread: WM_EXPORT_PROGRESS to the main
    // frame, waiting until it is shown. Returns 0.
    static int ReportExportProgress(std::int32_t total, std::int32_t done, void* user);

    bool OnUpdateCmdUI(CCmdUI& ui) override;
    bool OnCmdMsg(int id) override;

Q_SIGNALS:
    // An export or a parity check has started (the commands' states change).
    void jobStarted();
    // An export's thread has ended and its result has been shown.
    void exportFinished();
    // A parity check has ended and its report has been shown.
    void verifyFinished();

protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    struct ExportRun;
    struct ExportRunDeleter {
        void operator()(ExportRun* run) const;
    };
    // The run once its thread has said it is done (joined, and the busy
    // guard job held given back), else null and run stays.
    template <typename Run, typename Deleter>
    static std::unique_ptr<Run, Deleter> TakeFinished(std::unique_ptr<Run, Deleter>& run, BusyJob job)
    {
        if (!run || !run->finished.load())
            return nullptr;
        run->thread.join();
        EndBusy(job);
        return std::move(run);
    }
    struct VerifyRun;
    struct VerifyRunDeleter {
        void operator()(VerifyRun* run) const;
    };
    void OnVerifyThreadDone();
    // Stops a running parity check (and waits for it, EndVerifyNow).
    void StopVerify();
    bool VerifyStopping() const;
    void EndVerifyNow();
    void SetUpColumns();
    void SetUpExportSide();
    void WatchForContextMenu(QAbstractItemView* view);
    // One export about to start: the LUN, where it goes and how.
    struct ExportRequest {
        corvane::LunEntry* entry = nullptr;
        QString target;           // as the user named it
        std::uint64_t offset = 0; // bytes
        bool imageFile = false;   // a file named in the save dialog
        QString resumeMap;        // continue the export this map describes
        // The disk the user confirmed, for a device target.
        std::optional<JFileHandle::DriveInfo> drive;
    };
    // The export job for the request: its map next to an image file, the
    // target opened. Null, after the failure was shown, when it cannot start.
    std::unique_ptr<corvane::ExportJob> PrepareJob(const ExportRequest& request);
    // The map next to an image file, when it can be kept there; empty (with
    // m_mapProblem saying why, when there is a reason to say) otherwise.
    std::string MapBeside(const QString& targetName);
    // The map of a disk export, in the user's data folder.
    std::string DiskMap(const corvane::LunEntry& entry, const QString& target, std::uint64_t offset);
    // Resumes entry's export from map, after saying from where and asking.
    void ResumeFrom(corvane::LunEntry* entry, const QString& map);
    void StartExport(const ExportRequest& request, std::unique_ptr<corvane::ExportJob> job);
    // A read-only look at a target before it is opened for writing.
    struct TargetPeek {
        bool device = false; // a block device
        QString node;        // what the name opens
        QString description;
        std::uint64_t size = 0;
        QString refusal;                             // why the export would refuse it; empty: it would not
        std::optional<JFileHandle::DriveInfo> drive; // the disk a device is
    };
    static TargetPeek PeekTarget(const corvane::EvaContext& ctx, const QString& path, std::uint64_t start,
                                 std::uint64_t bytes);
    // Where map continues entry's export; false, after saying why, when it
    // names none or another export.
    bool ResumeTarget(const corvane::LunEntry& entry, const QString& mapPath, const corvane::RescueMap& map,
                      QString& target, std::uint64_t& offset);
    // Asks whether to continue at LUN byte next, naming the map and the
    // target (and the sector a disk is written from). False on no.
    bool ConfirmResume(const corvane::LunEntry& entry, const QString& target, const QString& mapPath,
                       std::uint64_t next, std::uint64_t offset, const TargetPeek& peek);
    // Asks before a disk device is written: device, node, description
    // (info when given), size and the start sector. False on no.
    bool ConfirmDiskWrite(corvane::LunEntry* entry, const QString& device, const TargetPeek& peek, std::int64_t sector,
                          const QString& info = QString());
    void OnExportThreadDone();
    // The damage report of a finished, stopped or failed export.
    void ShowExportResult(const ExportRun& run);
    bool SaveDamageMap(const ExportRun& run, const QString& path, QString& error);
    // The export's line in the case log (CaseLogPath).
    void LogExport(const ExportRun& run);
    // The export's damage for the report's picture, and how the report
    // finds the damaged files on the LUN.
    void AddFilesSearch(DamageReportData& report, const ExportRun& run) const;
    // Where the last export of a LUN went, so it can be resumed.
    struct LastExport {
        QString target;
        QString mapPath;
        std::uint64_t offset = 0;
        bool imageFile = false;
        // The disk it was written to: a resume refuses another one there.
        std::optional<JFileHandle::DriveInfo> drive;
    };
    // The disk the last export with map wrote to, if one of this run did.
    std::optional<JFileHandle::DriveInfo> DiskOfMap(const QString& mapPath) const;
    static QString LunKey(const corvane::LunEntry& entry);
    void RememberExport(const ExportRun& run, const QString& mapPath);

    std::uint32_t m_mode = LVS_REPORT;
    QStandardItemModel* m_model;
    QTableView* m_report;
    QListView* m_icons;

    QMenu* m_lunMenu = nullptr;
    int m_nSelected = -1;
    int m_menuRow = -1; // the row the menu being shown is for
    std::string m_hash;
    // Every export also checks each stripe's parity (the export settings'
    // check box, and "导出时校验奇偶" for image files).
    bool m_verifyExport = false;
    std::map<QString, LastExport> m_lastExports; // by LunKey
    std::int64_t m_exportOffset = 0;
    QString m_mapProblem;  // why the export about to start keeps no map where it should
    QString m_preparedMap; // the map the export about to start keeps
    bool m_closeAfterExport = false;
    // While "stop the export?" is up: it is withdrawn when this goes.
    std::unique_ptr<QObject> m_closeQuestion;
    // An export that ended while the close question was up; its report is
    // shown once the question has gone.
    std::unique_ptr<ExportRun, ExportRunDeleter> m_pendingResult;
    SourceExcluder m_excludeSource;
    // Last members: they are taken apart first, stopping and joining a
    // running export or parity check before anything else of the view goes.
    std::unique_ptr<VerifyRun, VerifyRunDeleter> m_verify;
    std::unique_ptr<ExportRun, ExportRunDeleter> m_run;
};

} // namespace corvane::ui
