// The LUN list as a user drives it: rows after an analysis, the context menu
// "操作LUN", exports to an image file or a disk device from the main window on
// generated disk groups, the message that ends each one, and what happens
// while an export runs.
#include "NbdMember.h"
#include "TempDir.h"
#include "engine/Analysis.h"
#include "engine/Context.h"
#include "engine/Errors.h"
#include "engine/Forecast.h"
#include "ui/luns/ImagingPlanDlg.h"
#include "export/RescueMap.h"
#include "probe/LunContent.h"
#include "tools/Sample.h"
#include "ui/app/MainFrm.h"
#include "ui/common/Busy.h"
#include "ui/common/Commands.h"
#include "ui/common/WindowMessages.h"
#include "ui/controls/TextProgressCtrl.h"
#include "ui/luns/DamageReport.h"
#include "ui/luns/ExportDialogs.h"
#include "ui/luns/ExportSeting.h"
#include "ui/luns/ParityReport.h"
#include "ui/luns/TessalyView.h"
#include "ui/sources/LeftView.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QHeaderView>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStandardItemModel>
#include <QTableView>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolTip>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <memory>

using namespace corvane;
using namespace corvane::ui;
using corvane::test::NbdMember;
using corvane::test::TempDir;

namespace {

// Reads a whole file into memory, or returns an empty array when it cannot be opened. A missing
// log or plan therefore shows up later as an empty line list or a JSON parse failure, not as a
// separate error here.
QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// 0x800000 bytes is 8 MiB, the stripe size these tests count in. For example, a LUN of 3 stripes
// is 25165824 bytes and its progress text ends at "24M/24M".
constexpr std::uint64_t kStripe = 0x800000;
// The only headline a damage report may carry when nothing was lost. Tests compare DamageHeadline
// against it exactly, and check that failed, stopped or lossy reports never contain it.
const QString kSuccess = QStringLiteral("导出成功！");
// The caption expected on the question asked when the main window is closed during an export. The
// refusal box in failedExportNeverSaysSuccess is checked against a different caption string.
const QString kApp = QStringLiteral("corvane recovery for hp eva 1.2");

// Every modal question answered at once, and everything asked kept.
struct FakeDialogs {
    QString imagePath; // what the save dialog returns ("" = cancel)
    // Returned by the disk-target hook. Setting it to false makes the settings dialog look
    // cancelled, whatever is in disk.
    bool diskAccept = true;
    CDiskTarget disk; // what the settings dialog returns
    // Returned by the mapFile hook, which the report's "save as" reaches through save(nullptr).
    // The suggested name passed to the hook is ignored.
    QString mapPath;
    QString resumeMap;   // what the open dialog for a map returns
    QString mountFolder; // what the folder dialog returns ("" = cancel)
    // Matched against each menu action's data() in trackPopupMenu. An id not in the menu behaves
    // like 0: the menu is dismissed with nothing chosen.
    int popupChoice = 0; // command chosen in the popup, 0: dismissed
    // Used only when onMessage is unset or returns 0. Entries are taken from the front, so the
    // first box shown gets the first answer.
    QList<int> answers;  // message box answers, in order; then Ok / Yes

    // Called with each message box before it is answered (a box that
    // waits, as a person would); returns the answer, or 0 for the next one
    // of answers.
    std::function<int(const CMessageRequest&)> onMessage;
    // Called with each damage report's save function (the "save as").
    std::function<void(const CDamageReport::SaveMap&)> onReport;
    // Every parity report shown, in order; parityExclude keeps only the exclude callback of the
    // latest one.
    QList<ParityReportData> parityReports;
    CParityReport::Exclude parityExclude; // the last parity report's button

    // Counted on each call of the matching hook, so a test can prove a dialog was or was not
    // opened, e.g. no image dialog after a dismissed menu.
    int imageDialogs = 0;
    int diskDialogs = 0;
    int folderDialogs = 0;
    int popups = 0;
    // Cleared at every popup, so it always describes the most recent menu. Tests read it with
    // value(id, default) so that a missing entry fails the check.
    QMap<int, bool> menuStates; // command id -> enabled, at the last popup
    QList<CMessageRequest> messages;
    QList<DamageReportData> reports;
    // A copy of the needs the view passed to the settings dialog, checked against the LUN's byte
    // count and its sources.
    CTargetNeeds diskNeeds; // what the settings dialog was told
    // Records interleaving across hooks. closingDuringAnExport uses it to prove the report came
    // after the question and not over it.
    QStringList shown;      // "box" and "report", in the order shown

    // Builds one CExportDialogs from lambdas that capture this, then installs it globally. Because
    // the lambdas hold this object's address, it must stay alive while installed. The fixture
    // keeps it as a member and installs empty hooks in cleanupTestCase for that reason.
    void Install()
    {
        CExportDialogs d;
        // Stands in for the image save dialog. An empty imagePath acts as a cancel.
        d.imageFile = [this](QWidget*) {
            ++imageDialogs;
            return imagePath;
        };
        // Records the needs the view describes and copies the prepared CDiskTarget into out. The
        // boolean answer decides whether the view goes on to export to that disk.
        d.diskTarget = [this](QWidget*, const CTargetNeeds& needs, CDiskTarget& out) {
            ++diskDialogs;
            diskNeeds = needs;
            out = disk;
            return diskAccept;
        };
        d.mapFile = [this](QWidget*, const QString&) { return mapPath; };
        d.resumeMapFile = [this](QWidget*) { return resumeMap; };
        // An empty mountFolder acts as a cancelled folder dialog; the count lets mountFromTheMenu
        // check the dialog opened exactly once.
        d.mountFolder = [this](QWidget*) {
            ++folderDialogs;
            return mountFolder;
        };
        // Each box is logged before it is answered. The answer comes from onMessage if that
        // returns non-zero, then from the queue, then a default: Yes when the box offers Yes,
        // otherwise Ok. For example, the close question with Yes and No buttons and an empty queue
        // gets Yes.
        d.messageBox = [this](QWidget*, const CMessageRequest& r) {
            messages.push_back(r);
            shown << QStringLiteral("box");
            if (onMessage)
                if (const int answer = onMessage(r))
                    return answer;
            if (!answers.isEmpty())
                return answers.takeFirst();
            return int(r.buttons.testFlag(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok);
        };
        // The report is stored, and onReport, if set, receives the save function so a test can
        // press "save as" while the report is up.
        d.damageReport = [this](QWidget*, const DamageReportData& r, const CDamageReport::SaveMap& save) {
            reports.push_back(r);
            shown << QStringLiteral("report");
            if (onReport)
                onReport(save);
        };
        // Keeps the exclude callback of the last report, so a test can later press the report's
        // exclude button by calling it.
        d.parityReport = [this](QWidget*, const ParityReportData& r, const CParityReport::Exclude& exclude) {
            parityReports.push_back(r);
            parityExclude = exclude;
            shown << QStringLiteral("parity");
        };
        // Stands in for running the popup. It walks the menu's actions, records the enabled state
        // of each action whose data is a non-zero command id, and returns the one equal to
        // popupChoice. Returning nullptr is what a dismissed menu looks like to the view.
        d.trackPopupMenu = [this](QMenu* menu, const QPoint&) -> QAction* {
            ++popups;
            menuStates.clear();
            QAction* chosen = nullptr;
            for (QAction* a : menu->findChildren<QAction*>()) {
                const int id = a->data().toInt();
                if (id == 0)
                    continue;
                menuStates[id] = a->isEnabled();
                if (id == popupChoice)
                    chosen = a;
            }
            return chosen;
        };
        CExportDialogs::Install(d);
    }

    // Exactly one export ended, and its report says "导出成功！".
    bool OneSuccess() const
    {
        // True only for exactly one report, marked successful, whose headline is the success text.
        // A second export or a lossy one both make it false.
        return reports.size() == 1 && reports[0].Success() &&
               DamageHeadline(reports[0]) == QStringLiteral("导出成功！");
    }
};

// The damage map a report names, parsed; empty map when it cannot be read.
RescueMap LoadMap(const QString& path, std::string* text = nullptr)
{
    // Loads and parses a rescue map. A failure at either step yields a default RescueMap whose
    // totals and size then fail the caller's comparisons. text is filled only on success.
    std::string content;
    std::string error;
    RescueMap map;
    if (!LoadFile(QFile::encodeName(path).toStdString(), content, error) || !RescueMap::Parse(content, map, error))
        return RescueMap();
    if (text)
        *text = content;
    return map;
}

// The command line the map's header gives.
QString MapCommandLine(const std::string& text)
{
    // Finds the header key and takes the rest of that line. If no newline follows, end is npos and
    // the length is huge, which substr clamps to the end of the string.
    const std::string key = "# Command line: ";
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return QString();
    const size_t end = text.find('\n', at);
    return QString::fromStdString(text.substr(at + key.size(), end - at - key.size()));
}

// A generated group analysed into a context of its own.
struct Group {
    // The folder the generated members and every image, map and log a test writes are placed in.
    TempDir dir;
    EvaContext ctx;
    // What the generator says it built: sources, member paths, LUN sizes, hashes and the ranges
    // expected lost or rebuilt. Tests compare exports against it.
    sample::Manifest manifest;
    // SHA-256 of each member, taken before any export when requested. Tests compare it with
    // HashMembers() afterwards to show no source was written.
    std::vector<std::string> memberHashes;

    // Generates the group, optionally hashes the members first, registers every source in the
    // context, sets whether deleted LUNs are searched for, then runs the analysis. It throws
    // instead of returning a group whose LUN list does not match the manifest, so no test runs
    // against a half-analysed context.
    explicit Group(const sample::GroupPlan& groupPlan, bool hashMembers = false, bool scanLost = false)
    {
        manifest = sample::Generate(groupPlan, dir.file("group"));
        if (hashMembers)
            memberHashes = HashMembers();
        for (const std::string& s : manifest.Sources())
            ctx.sources.push_back({s});
        ctx.lostSearch.scan = scanLost;
        const AnalysisResult r = RunAnalysis(ctx);
        if (!r.ok() || ctx.lunList.size() != manifest.luns.size())
            throw std::runtime_error("analysis failed: " + r.text + " " + r.reason);
    }

    // Hashes each member file over its full current size, in manifest order, so two calls compare
    // element by element.
    std::vector<std::string> HashMembers() const
    {
        std::vector<std::string> out;
        for (const auto& m : manifest.members)
            out.push_back(sample::Sha256OfFile(m.path, 0, std::filesystem::file_size(m.path)));
        return out;
    }

    // A path inside the group's folder, as a QString for the fake dialogs.
    QString File(const char* name) const { return QString::fromStdString(dir.file(name)); }
};

// SHA-256 of length bytes from offset. Disk tests use it with a non-zero offset to hash only the
// LUN written after the start sector.
std::string Sha(const QString& path, std::uint64_t offset, std::uint64_t length)
{
    return sample::Sha256OfFile(path.toStdString(), offset, length);
}

// Sends WM_SHOW_LUNS with the context's address. The view's rows then point into ctx.lunList and
// ctx.lostLuns, which is why RowEntry can be compared with those pointers and why the context must
// outlive the rows.
void ShowLuns(EvaContext& ctx)
{
    SendWindowMessage(g_hLunView, WM_SHOW_LUNS, 0, reinterpret_cast<LPARAM>(&ctx));
}

// Returns at once when no parity check runs. Otherwise it waits for verifyFinished. The final
// VerifyRunning test covers a check that finished between the first test and the spy being
// connected, which the spy would never see.
bool WaitForVerify(CTessalyView* view, int ms = 120000)
{
    if (!view->VerifyRunning())
        return true;
    QSignalSpy done(view, &CTessalyView::verifyFinished);
    return done.wait(ms) || !view->VerifyRunning();
}

// A member whose device went away: every read after the first few fails
// as on a disk that was unplugged.
class VanishingIo : public JFileHandle::JIO {
public:
    // Wraps a member's real I/O and lets only the given number of reads through.
    VanishingIo(std::unique_ptr<JIO> inner, int reads) : m_inner(std::move(inner)), m_left(reads) {}
    uint64_t QuerySize() override { return m_inner->QuerySize(); }
    bool ReadAt(uint64_t offset, void* buffer, uint32_t count, uint64_t* transferred) override
    {
        // fetch_sub returns the count before the decrement. With 4 allowed reads, calls seeing 4,
        // 3, 2 and 1 read normally and every later call fails. The atomic keeps the count right if
        // reads come from more than one thread.
        if (m_left.fetch_sub(1) > 0)
            return m_inner->ReadAt(offset, buffer, count, transferred);
        *transferred = 0;
        // ENXIO is the error an unplugged device gives. vanishedMemberIsNamed expects the report
        // to name the member with "设备已不存在" ("device no longer exists").
        errno = ENXIO;
        return false;
    }

private:
    std::unique_ptr<JIO> m_inner;
    std::atomic<int> m_left;
};

// Same pattern as WaitForVerify, for exports. Tests call it even where no export started, since it
// returns true at once then.
bool WaitForExport(CTessalyView* view, int ms = 120000)
{
    if (!view->ExportRunning())
        return true;
    QSignalSpy done(view, &CTessalyView::exportFinished);
    return done.wait(ms) || !view->ExportRunning();
}

} // namespace

// Drives the LUN view of a real main window. init gives each test a fresh window and fresh fake
// dialogs, and cleanup lets any export end before the window goes.
class LunsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    // Uninstalls the hooks so no installed lambda refers to m_fake after the test object is gone.
    void cleanupTestCase() { CExportDialogs::Install({}); }

    void rowsFollowTheLunList();
    void rowShowsGroupIdAndSize();
    void rowToolTipGivesBytesCoverageAndSources();
    void iconAndSmallIconModesLookDifferent();
    void displayModesKeepRowsAndCommands_data();
    void displayModesKeepRowsAndCommands();
    void lastRightClickIsTheRowExported();
    void lostLunsFollowInTheirColourWithTheSameMenu();
    void rightClickOnATooltipReachesTheRowBeneath();
    void emptySpaceOffersNothing();
    void keyboardOpensTheMenuForTheCurrentRow_data();
    void keyboardOpensTheMenuForTheCurrentRow();
    void imageExportIsTheLun_data();
    void imageExportIsTheLun();
    void partialRecoveryIsSaidAndMapped_data();
    void partialRecoveryIsSaidAndMapped();
    void failedExportNeverSaysSuccess_data();
    void failedExportNeverSaysSuccess();
    void stoppedExportSaysSo_data();
    void stoppedExportSaysSo();
    void stoppedExportResumesFromTheMenu_data();
    void stoppedExportResumesFromTheMenu();
    void diskNamedInTheFileDialogIsConfirmed_data();
    void diskNamedInTheFileDialogIsConfirmed();
    void diskExportStartsAtTheSectorConfirmed_data();
    void diskExportStartsAtTheSectorConfirmed();
    void commandsAreDisabledWhileAnExportRuns();
    void analyseThenExportAsAUserDoes();
    void closingDuringAnExport_data();
    void closingDuringAnExport();
    void reportSaysSuccessOnlyWhenNothingWasLost_data();
    void reportSaysSuccessOnlyWhenNothingWasLost();
    void reportDialogClosesAndCopies();
    void reportListsTheDamagedFiles_data();
    void reportListsTheDamagedFiles();
    void mountFromTheMenu_data();
    void mountFromTheMenu();
    void fullTargetResumesOnceThereIsRoom();
    void parityAuditNamesTheStaleMember_data();
    void parityAuditNamesTheStaleMember();
    void vanishedMemberIsNamed();
    void imagingPlanShowsTheCommands();

private:
    CTessalyView* View() const { return m_frame->LunView(); }
    // Chooses the command the fake popup will return, then right-clicks the row. Command 0 only
    // opens and dismisses the menu, which is how tests read menuStates.
    void Export(int row, int command);
    // The manifest's sources added to the source tree and analysed there.
    bool AnalyseInTree(const sample::Manifest& manifest);

    // Held by pointer so cleanup can destroy the window explicitly, after any export has ended.
    std::unique_ptr<CMainFrame> m_frame;
    FakeDialogs m_fake;
};

// The fakes are reset and installed before the window is created, so every dialog the window or
// its views open goes through them. The counters, queued answers and logs all start empty.
void LunsTest::init()
{
    m_fake = FakeDialogs();
    m_fake.Install();
    m_frame = std::make_unique<CMainFrame>();
    QVERIFY(m_frame->Create(QSize(900, 500)));
    m_frame->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_frame.get()));
}

// Waits for a running export before destroying the window, since the export thread works through
// the view until it ends. The busy state must be clear once the window is gone.
void LunsTest::cleanup()
{
    if (m_frame)
        QVERIFY(WaitForExport(View()));
    m_frame.reset();
    QVERIFY(!IsBusy());
}

// Adds each source through WM_ADD_SOURCE, as the source tree receives it. The UTF-16 string lives
// across the synchronous send. The spy is connected before the command runs, so a fast finish is
// not missed. The result is true only if the command ran, finished within 60 s, and produced one
// row per LUN.
bool LunsTest::AnalyseInTree(const sample::Manifest& manifest)
{
    for (const std::string& path : manifest.Sources()) {
        const std::u16string name = QString::fromStdString(path).toStdU16String();
        SendWindowMessage(g_hLeftView, WM_ADD_SOURCE, 0, reinterpret_cast<LPARAM>(name.c_str()));
    }
    QSignalSpy done(m_frame->LeftView(), &CLeftView::analysisFinished);
    return m_frame->ExecuteCommand(ID_INIT_LUN_INFO) && done.wait(60000) &&
           View()->Model()->rowCount() == int(manifest.luns.size());
}

void LunsTest::Export(int row, int command)
{
    // Set before the click, because the popup hook reads it while the menu is up.
    m_fake.popupChoice = command;
    View()->OnRightClick(row, QPoint(10, 10));
}

// Three LUNs of 3, 2 and 1 stripes must appear in the list order, each row pointing to its own
// entry and showing the manifest's group and id.
void LunsTest::rowsFollowTheLunList()
{
    Group g(sample::HealthyGroup(5, {3, 2, 1}));
    ShowLuns(g.ctx);
    QStandardItemModel* model = View()->Model();
    QCOMPARE(model->rowCount(), 3);
    QCOMPARE(model->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Lun组"));
    QCOMPARE(model->headerData(1, Qt::Horizontal).toString(), QStringLiteral("id"));
    QCOMPARE(model->headerData(2, Qt::Horizontal).toString(), QStringLiteral("大小"));
    // Every report column starts 200 pixels wide.
    for (int c = 0; c < 3; ++c)
        QCOMPARE(View()->ReportView()->columnWidth(c), 200);
    for (int r = 0; r < 3; ++r) {
        const LunEntry* e = g.ctx.lunList[size_t(r)].get();
        QCOMPARE(View()->RowEntry(r), e);
        QCOMPARE(model->item(r, 0)->text(), QString::number(g.manifest.luns[size_t(r)].group));
        QCOMPARE(model->item(r, 1)->text(), QString::number(g.manifest.luns[size_t(r)].id));
    }
}

// A hand-built entry with no group on disk: the size column shows sizeGiB with a "G" suffix, so
// 100 becomes "100G".
void LunsTest::rowShowsGroupIdAndSize()
{
    EvaContext ctx;
    auto e = std::make_unique<LunEntry>();
    e->group = 0;
    e->id = 3;
    e->sizeGiB = 100;
    ctx.lunList.push_back(std::move(e));
    ShowLuns(ctx);
    QStandardItemModel* model = View()->Model();
    QCOMPARE(model->rowCount(), 1);
    QCOMPARE(model->item(0, 0)->text(), QStringLiteral("0"));
    QCOMPARE(model->item(0, 1)->text(), QStringLiteral("3"));
    QCOMPARE(model->item(0, 2)->text(), QStringLiteral("100G"));
    QCOMPARE(View()->RowEntry(0), ctx.lunList[0].get());
}

// 12 stripes of 8 MiB are 100663296 bytes, the coverage the tooltip must state. With member 3
// missing, the remaining members are counted as sources and the missing slot is named by its row
// and column.
void LunsTest::rowToolTipGivesBytesCoverageAndSources()
{
    // 12 stripes are 96 MiB, which the size column shows as "0G".
    sample::GroupPlan groupPlan = sample::HealthyGroup(6, {12});
    groupPlan.members[3].present = false;
    Group g(groupPlan);
    ShowLuns(g.ctx);
    QStandardItemModel* model = View()->Model();
    QCOMPARE(model->item(0, 2)->text(), QStringLiteral("0G"));
    const QString tip = model->item(0, 2)->toolTip();
    // All three columns share one tooltip, so hovering anywhere on the row gives the same text.
    for (int c = 0; c < 3; ++c)
        QCOMPARE(model->item(0, c)->toolTip(), tip);
    const LunEntry& e = *g.ctx.lunList[0];
    // "字节" means bytes: the tooltip gives the LUN's declared size exactly, where the size column
    // rounds it down to "0G".
    QVERIFY2(tip.contains(QString::number(e.DeclaredBytes()) + QStringLiteral(" 字节")), qPrintable(tip));
    QVERIFY2(tip.contains(QStringLiteral("条带记录：12 个，覆盖 100663296 字节")), qPrintable(tip));
    // Every member the LUN is read from, and the slot whose member is gone.
    int present = 0;
    for (size_t m = 0; m < g.manifest.members.size(); ++m) {
        const QString path = QString::fromStdString(g.manifest.members[m].path);
        if (m == 3) {
            QVERIFY2(!tip.contains(path), qPrintable(tip));
            continue;
        }
        ++present;
        QVERIFY2(tip.contains(path), qPrintable(tip));
    }
    // "读取的源（n 个）" lists the n sources read; n counts every member but the absent one.
    QVERIFY2(tip.contains(QStringLiteral("读取的源（%1 个）").arg(present)), qPrintable(tip));
    QVERIFY(!g.ctx.missingSlots.empty());
    const SlotKey gone = g.ctx.missingSlots.front();
    QVERIFY2(tip.contains(QStringLiteral("(%1,%2)").arg(gone.row).arg(gone.column)), qPrintable(tip));
    // Group, id, size, and the forecast: member 3 is rebuilt from parity,
    // nothing is lost.
    QCOMPARE(model->columnCount(), 4);
    // The fourth column is the forecast. "完整" ("complete") because the missing member is rebuilt
    // from parity and no byte is lost.
    QCOMPARE(model->item(0, 0)->text(), QString::number(e.group));
    QCOMPARE(model->item(0, 3)->text(), QStringLiteral("完整"));
    const LunForecast f = ForecastLuns(g.ctx).at(0);
    QVERIFY(f.bytesRebuilt > 0);
    QVERIFY2(tip.contains(QStringLiteral("由校验重建 %1 字节").arg(f.bytesRebuilt)), qPrintable(tip));
    // What the probe found ends every column's tooltip.
    LunContent content;
    // A probe result with one ext4 partition of 15728640 bytes, which the tooltip shows as 15.0
    // MiB, starting at 1048576 bytes.
    content.tableType = "dos";
    content.partitions.push_back({1, 1048576, 15728640, "0x83", "", "", false, {"ext4", "1.0", "ROOTFS", "0b2b"}});
    // The entry goes in wParam and the content in lParam; the view appends it to the tooltip of
    // every column of that row.
    SendWindowMessage(g_hLunView, LunContentMessage(), reinterpret_cast<WPARAM>(&e),
                      reinterpret_cast<LPARAM>(&content));
    for (int c = 0; c < 4; ++c) {
        const QString withContent = model->item(0, c)->toolTip();
        // The old tooltip must stay as a prefix, followed by "partition table: dos, 1 partition"
        // and then the partition line.
        QVERIFY2(withContent.startsWith(tip + QStringLiteral("\n分区表：dos，1 个分区\n")), qPrintable(withContent));
        QVERIFY2(withContent.endsWith(QStringLiteral(
                     "分区 1：起始 1048576 字节，大小 15.0 MiB，类型 0x83：ext4，卷标“ROOTFS”，UUID 0b2b")),
                 qPrintable(withContent));
    }

    // A source left out (its first kilobyte does not read) is named in the
    // row of a LUN that misses a member: it may be that member.
    const QString stub = g.File("stub.img");
    // A file whose first bytes are not a member's. Re-running the analysis must give exactly one
    // warning, and the row of a LUN that misses a member names the file.
    std::ofstream(stub.toStdString(), std::ios::binary) << "not a member";
    g.ctx.sources.push_back({stub.toStdString()});
    QVERIFY(RunAnalysis(g.ctx).ok());
    QCOMPARE(g.ctx.warnings.size(), size_t(1));
    ShowLuns(g.ctx);
    const QString warned = View()->Model()->item(0, 0)->toolTip();
    QVERIFY2(warned.contains(QStringLiteral("警告（1 个）")), qPrintable(warned));
    QVERIFY2(warned.contains(QStringLiteral("stub.img：")), qPrintable(warned));
}

void LunsTest::iconAndSmallIconModesLookDifferent()
{
    Group g(sample::HealthyGroup(5, {1, 1, 1}));
    ShowLuns(g.ctx);
    QListView* icons = View()->IconView();
    // Switches the view with a menu command, lets it lay out, and returns a snapshot of the icon
    // view together with the first item's rectangle. A refused command yields a null image, which
    // the next check catches.
    auto look = [&](int command, QRect& item) {
        if (!m_frame->ExecuteCommand(command))
            return QImage();
        QCoreApplication::processEvents();
        item = icons->visualRect(View()->Model()->index(0, 0));
        return icons->viewport()->grab().toImage();
    };
    QRect large;
    QRect small;
    const QImage iconMode = look(ID_VIEW_LARGEICON, large);
    const QImage smallMode = look(ID_VIEW_SMALLICON, small);
    QVERIFY(!iconMode.isNull() && !smallMode.isNull());
    // A large picture above the text against a small one beside it.
    QVERIFY2(large.height() >= 32 + small.height() / 2,
             qPrintable(QStringLiteral("%1 vs %2").arg(large.height()).arg(small.height())));
    QVERIFY(small.height() >= 16);
    QVERIFY(iconMode != smallMode);
    QVERIFY(m_frame->ExecuteCommand(ID_VIEW_DETAILS));
    // The report keeps its plain rows.
    QVERIFY(View()->Model()->item(0, 0)->icon().isNull());
}

// One row per view command, so each display mode gets the same row and export checks.
void LunsTest::displayModesKeepRowsAndCommands_data()
{
    QTest::addColumn<int>("command");
    QTest::newRow("large icons") << ID_VIEW_LARGEICON;
    QTest::newRow("small icons") << ID_VIEW_SMALLICON;
    QTest::newRow("list") << ID_VIEW_LIST;
    QTest::newRow("details") << ID_VIEW_DETAILS;
}

// Switching modes must keep the same rows and entries. A real context menu event on row 1 of
// whatever view is current must select that row and export it.
void LunsTest::displayModesKeepRowsAndCommands()
{
    QFETCH(int, command);
    Group g(sample::HealthyGroup(5, {1, 2, 1}));
    ShowLuns(g.ctx);
    QVERIFY(m_frame->ExecuteCommand(command));
    QCOMPARE(View()->Model()->rowCount(), 3);
    for (int r = 0; r < 3; ++r)
        QCOMPARE(View()->RowEntry(r), g.ctx.lunList[size_t(r)].get());

    // A real right click on row 1 of whatever face the list shows now.
    auto* face = qobject_cast<QAbstractItemView*>(View()->currentWidget());
    QVERIFY(face);
    const QModelIndex index = View()->Model()->index(1, 0);
    const QPoint at = face->visualRect(index).center();
    // The centre must lie inside the viewport, or the event would land on nothing.
    QVERIFY(face->viewport()->rect().contains(at));
    m_fake.popupChoice = ID_EXPORT_IMAGE;
    m_fake.imagePath = g.File("row1.img");
    // A real context menu event through the view's own handler, not OnRightClick, so the path from
    // the widget to the menu is exercised.
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, face->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(face->viewport(), &click);
    QCOMPARE(m_fake.popups, 1);
    QCOMPARE(View()->SelectedRow(), 1);
    QVERIFY(WaitForExport(View()));
    QVERIFY(m_fake.OneSuccess());
    QCOMPARE(Sha(m_fake.imagePath, 0, g.manifest.luns[1].bytes), g.manifest.luns[1].sha256);
}

// A dismissed menu over row 2 still selects it but opens no dialog. The next menu, over row 0,
// decides what is exported: the last right-click wins, not an earlier selection.
void LunsTest::lastRightClickIsTheRowExported()
{
    Group g(sample::HealthyGroup(5, {1, 2, 3}));
    ShowLuns(g.ctx);
    m_fake.imagePath = g.File("out.img");
    Export(2, 0); // menu dismissed over row 2
    QCOMPARE(View()->SelectedRow(), 2);
    QCOMPARE(m_fake.imageDialogs, 0);
    Export(0, ID_EXPORT_IMAGE);
    QVERIFY(WaitForExport(View()));
    QCOMPARE(m_fake.imageDialogs, 1);
    // The image is exactly the LUN's length, so nothing is appended past it.
    QCOMPARE(std::filesystem::file_size(m_fake.imagePath.toStdString()), g.manifest.luns[0].bytes);
    QCOMPARE(Sha(m_fake.imagePath, 0, g.manifest.luns[0].bytes), g.manifest.luns[0].sha256);
}

void LunsTest::lostLunsFollowInTheirColourWithTheSameMenu()
{
    // Adds a deleted LUN of 3 stripes. The group is built with member hashes and with the search
    // for deleted LUNs on.
    sample::GroupPlan plan = sample::HealthyGroup(6, {2, 1});
    plan.luns.push_back(sample::LunPlan{});
    plan.luns.back().stripes = 3;
    plan.luns.back().deleted = true;
    Group g(plan, true, true);
    QCOMPARE(g.manifest.lostLuns.size(), size_t(1));
    ShowLuns(g.ctx);
    QStandardItemModel* model = View()->Model();
    QCOMPARE(model->rowCount(), 3);
    // A lost LUN is labelled "lost-1" with no id. 3 stripes of 8 MiB are 24 MiB, shown as "0G".
    QCOMPARE(model->item(2, 0)->text(), QStringLiteral("lost-1"));
    QCOMPARE(model->item(2, 1)->text(), QString());
    QCOMPARE(model->item(2, 2)->text(), QStringLiteral("0G"));
    QCOMPARE(View()->RowEntry(2), g.ctx.lostLuns[0].get());
    // Lost rows use a different text colour from live rows.
    QVERIFY(model->item(2, 0)->foreground() != model->item(0, 0)->foreground());
    // "头部副本（4 个）" ("header copies (4)") must appear in the lost row's tooltip.
    QVERIFY2(model->item(2, 1)->toolTip().contains(QStringLiteral("头部副本（4 个）")),
             qPrintable(model->item(2, 1)->toolTip()));
    // The same menu over a live row and a lost one.
    Export(0, 0);
    const QMap<int, bool> live = m_fake.menuStates;
    Export(2, 0);
    QCOMPARE(m_fake.menuStates, live);
    m_fake.imagePath = g.File("lost-1.img");
    Export(2, ID_EXPORT_IMAGE);
    QVERIFY(WaitForExport(View()));
    const sample::LunOut& want = g.manifest.lostLuns[0].lun;
    // A lost LUN is compared with its export hash, and the report names it "lost-1". The members
    // must be unchanged afterwards.
    QCOMPARE(Sha(m_fake.imagePath, 0, want.bytes), want.exportSha256);
    QVERIFY(m_fake.OneSuccess());
    QCOMPARE(m_fake.reports[0].lun, QStringLiteral("lost-1"));
    QVERIFY(g.HashMembers() == g.memberHashes);
}

// A tooltip lying over a row must not swallow a right click. The press has to reach the row
// beneath, open its menu, select it and hide the tooltip.
void LunsTest::rightClickOnATooltipReachesTheRowBeneath()
{
    Group g(sample::HealthyGroup(5, {1, 1, 1, 1}));
    ShowLuns(g.ctx);
    QTableView* report = View()->ReportView();
    const QPoint row2 = report->viewport()->mapToGlobal(report->visualRect(View()->Model()->index(2, 0)).center());
    // A row's tooltip, as tall as they are, lying over row 2.
    QWidget* tip = nullptr;
    // Showing a tooltip may not take effect at once, so it is tried up to five times. It is then
    // found as a visible top-level widget of Qt's tooltip class.
    for (int attempt = 0; attempt < 5 && !tip; ++attempt) {
        QToolTip::showText(row2 - QPoint(20, 40), View()->Model()->item(0, 0)->toolTip(), report->viewport());
        QTest::qWait(50);
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->inherits("QTipLabel"))
                tip = w;
    }
    if (!tip)
        QSKIP("no tooltip is shown on this platform");
    // Moved so that row 2's centre is surely under it, whatever placement the platform chose.
    tip->move(row2 - QPoint(20, 40));
    QVERIFY(tip->geometry().contains(row2));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(tip->mapFromGlobal(row2)), QPointF(row2), Qt::RightButton,
                      Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(tip, &press);
    QCOMPARE(m_fake.popups, 1);
    QCOMPARE(View()->SelectedRow(), 2);
    QTRY_VERIFY(!tip->isVisible());
}

// A click below the only row still opens the menu, but with no row selected. Neither export may
// open a dialog or start, and the data-config entry is listed but disabled.
void LunsTest::emptySpaceOffersNothing()
{
    Group g(sample::HealthyGroup(5, {1}));
    ShowLuns(g.ctx);
    m_fake.imagePath = g.File("never.img");
    QTableView* report = View()->ReportView();
    // Below the only row.
    const QPoint at(5, report->viewport()->height() - 5);
    QVERIFY(!report->indexAt(at).isValid());
    m_fake.popupChoice = ID_EXPORT_IMAGE;
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, report->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(report->viewport(), &click);
    QCOMPARE(m_fake.popups, 1);
    QCOMPARE(View()->SelectedRow(), -1);
    m_fake.popupChoice = ID_EXPORT_DISK;
    // Row -1 is how the view is told the click hit no row; choosing the disk export there must do
    // nothing.
    View()->OnRightClick(-1, QPoint());
    QCOMPARE(m_fake.imageDialogs, 0);
    QCOMPARE(m_fake.diskDialogs, 0);
    QVERIFY(!View()->ExportRunning());
    QVERIFY(!QFileInfo::exists(m_fake.imagePath));
    // "导出数据配置" is there, and never on.
    QVERIFY(m_fake.menuStates.contains(ID_EXPORT_DATA_CONFIG));
    QVERIFY(!m_fake.menuStates[ID_EXPORT_DATA_CONFIG]);
}

// Both keyboard ways of opening a context menu.
void LunsTest::keyboardOpensTheMenuForTheCurrentRow_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("menu key") << int(Qt::Key_Menu) << int(Qt::NoModifier);
    QTest::newRow("shift+f10") << int(Qt::Key_F10) << int(Qt::ShiftModifier);
}

// The current row is set by a click; the key must then open the menu for that row and export it,
// with no mouse position involved.
void LunsTest::keyboardOpensTheMenuForTheCurrentRow()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    Group g(sample::HealthyGroup(5, {1, 1, 1}));
    ShowLuns(g.ctx);
    QTableView* report = View()->ReportView();
    const QPoint at = report->visualRect(View()->Model()->index(1, 1)).center();
    QTest::mouseClick(report->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QCOMPARE(report->currentIndex().row(), 1);
    m_fake.popupChoice = ID_EXPORT_IMAGE;
    m_fake.imagePath = g.File("key.img");
    QTest::keyClick(report, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(m_fake.popups, 1);
    QCOMPARE(View()->SelectedRow(), 1);
    QVERIFY(WaitForExport(View()));
    QCOMPARE(Sha(m_fake.imagePath, 0, g.manifest.luns[1].bytes), g.manifest.luns[1].sha256);
}

// An existing file is replaced, not merged. The longer one (5 stripes plus 123 bytes) must shrink
// to the 3-stripe LUN, and the shorter one (4096 bytes) must grow to it.
void LunsTest::imageExportIsTheLun_data()
{
    QTest::addColumn<qint64>("existingBytes"); // -1: no file yet
    QTest::newRow("new file") << qint64(-1);
    QTest::newRow("replaces a longer file") << qint64(5 * kStripe + 123);
    QTest::newRow("replaces a shorter file") << qint64(4096);
}

void LunsTest::imageExportIsTheLun()
{
    QFETCH(qint64, existingBytes);
    Group g(sample::HealthyGroup(5, {2, 3}), true);
    ShowLuns(g.ctx);
    m_fake.imagePath = g.File("lun1.img");
    if (existingBytes >= 0) {
        std::ofstream f(m_fake.imagePath.toStdString(), std::ios::binary);
        const std::string junk(size_t(existingBytes), '\x5a');
        f.write(junk.data(), std::streamsize(junk.size()));
    }
    // The main frame counts progress messages in a static counter; the difference over the export
    // is compared below.
    const int progressBefore = CMainFrame::s_progressCalls;
    Export(1, ID_EXPORT_IMAGE);
    // True right after the command: the export runs apart from the window and ends later.
    QVERIFY(View()->ExportRunning());
    QVERIFY(WaitForExport(View()));

    const sample::LunOut& lun = g.manifest.luns[1];
    QCOMPARE(std::filesystem::file_size(m_fake.imagePath.toStdString()), lun.bytes);
    QCOMPARE(Sha(m_fake.imagePath, 0, lun.bytes), lun.sha256);
    // An image export always starts at byte 0 of the target.
    QCOMPARE(View()->ExportOffset(), qint64(0));

    // One report and no box beside it: every byte read, none lost.
    QVERIFY(m_fake.messages.isEmpty());
    QVERIFY(m_fake.OneSuccess());
    const DamageReportData& r = m_fake.reports[0];
    QCOMPARE(r.state, DamageReportData::State::Finished);
    QCOMPARE(r.bytesTotal, lun.bytes);
    QCOMPARE(r.bytesWritten, lun.bytes);
    QCOMPARE(r.bytesRead, lun.bytes);
    QCOMPARE(r.bytesRebuilt + r.bytesLost, quint64(0));
    QVERIFY(r.lostRanges.empty());
    QCOMPARE(r.target, m_fake.imagePath);
    // The damage map lies next to the image, all of it recovered.
    QCOMPARE(r.mapPath, m_fake.imagePath + QStringLiteral(".map"));
    // The map is named after the image with ".map" appended, and marks every byte '+'.
    const RescueMap map = LoadMap(r.mapPath);
    QCOMPARE(map.Size(), lun.bytes);
    QCOMPARE(map.Total('+'), lun.bytes);

    // One message per stripe and one at the end; the bar ends full.
    QCOMPARE(CMainFrame::s_progressCalls - progressBefore, int(lun.stripes) + 1);
    // Stripes times 8 MiB, so 3 stripes read "24M/24M".
    const QString whole = QStringLiteral("%1M/%1M").arg(lun.stripes * 8);
    QCOMPARE(m_frame->Progress()->GetWindowText(), whole);

    QVERIFY(g.HashMembers() == g.memberHashes);
}

// Six members, one 12-stripe LUN. One member missing can be rebuilt from parity; two missing leave
// stripes that are filled with zeros.
void LunsTest::partialRecoveryIsSaidAndMapped_data()
{
    QTest::addColumn<QList<int>>("lost");
    QTest::addColumn<bool>("zeros");
    QTest::newRow("one member lost: rebuilt") << QList<int>{3} << false;
    QTest::newRow("two members lost: zero-filled") << QList<int>{2, 4} << true;
}

void LunsTest::partialRecoveryIsSaidAndMapped()
{
    QFETCH(QList<int>, lost);
    QFETCH(bool, zeros);
    sample::GroupPlan groupPlan = sample::HealthyGroup(6, {12});
    // Absent members are generated but not given to the analysis as sources.
    for (int m : lost)
        groupPlan.members[size_t(m)].present = false;
    Group g(groupPlan);
    const sample::LunOut& lun = g.manifest.luns[0];
    QVERIFY(lun.rebuiltStripes > 0);
    QCOMPARE(lun.damagedStripes > 0, zeros);
    ShowLuns(g.ctx);
    m_fake.imagePath = g.File("lun.img");
    m_fake.mapPath = g.File("saved as.map");
    QString savedAs;
    // Presses "save as" while the report is up. save(nullptr) asks the mapFile hook, which returns
    // mapPath, and returns where the map went.
    m_fake.onReport = [&savedAs](const CDamageReport::SaveMap& save) {
        QVERIFY(save);
        savedAs = save(nullptr);
    };
    Export(0, ID_EXPORT_IMAGE);
    QVERIFY(WaitForExport(View()));

    QCOMPARE(Sha(m_fake.imagePath, 0, lun.bytes), lun.exportSha256);
    QVERIFY(m_fake.messages.isEmpty());
    QCOMPARE(m_fake.reports.size(), 1);
    const DamageReportData& r = m_fake.reports[0];
    // The zero-filled byte count the report must give, summed from the manifest's ranges.
    std::uint64_t zeroBytes = 0;
    for (const auto& range : lun.zeroRanges)
        zeroBytes += range.second;
    QCOMPARE(r.bytesLost, zeroBytes);
    QCOMPARE(r.bytesLost, lun.lostBytes);
    QVERIFY(r.lostRanges == lun.zeroRanges);
    QCOMPARE(r.bytesRebuilt, lun.rebuiltBytes);
    // Every LUN byte is read, rebuilt or lost, exactly once.
    QCOMPARE(r.bytesRead + r.bytesRebuilt + r.bytesLost, lun.bytes);
    // Every source read, none failed (the members lost are no sources).
    QCOMPARE(r.sources.size(), g.ctx.members.size());
    std::uint64_t fromSources = 0;
    for (const DamageReportData::SourceRow& row : r.sources) {
        fromSources += row.bytesRead;
        QCOMPARE(row.bytesUnreadable, std::uint64_t(0));
    }
    // Sources may read more than the LUN receives, since a rebuild also reads parity, so this is a
    // lower bound and not an equality.
    QVERIFY(fromSources >= r.bytesRead + r.bytesRebuilt);
    // The case log beside the image: one line, this export's.
    const QList<QByteArray> lines = ReadFile(g.File("case.log")).split('\n');
    QCOMPARE(lines.size(), 2);
    const nlohmann::json logged = nlohmann::json::parse(lines[0].toStdString());
    QCOMPARE(logged["tool"].get<std::string>(), std::string("corvane"));
    QCOMPARE(logged["result"]["bytesLost"].get<std::uint64_t>(), zeroBytes);
    QCOMPARE(logged["sources"].size(), g.ctx.members.size());
    // "导出成功！" only when nothing was lost: a rebuild from parity loses
    // nothing; zero-filled bytes are named instead.
    QCOMPARE(DamageHeadline(r) == kSuccess, !zeros);
    if (zeros)
        QVERIFY2(DamageHeadline(r).contains(FormatBytes(zeroBytes)), qPrintable(DamageHeadline(r)));

    // The map next to the image and the one saved elsewhere from the report
    // mark exactly the zero-filled bytes bad.
    QCOMPARE(r.mapPath, m_fake.imagePath + QStringLiteral(".map"));
    QCOMPARE(savedAs, m_fake.mapPath);
    // Both maps must cover the LUN. Each '-' span must be exactly one zero range, so the bad spans
    // match the manifest one for one.
    for (const QString& path : {r.mapPath, savedAs}) {
        const RescueMap map = LoadMap(path);
        QCOMPARE(map.Size(), lun.bytes);
        QCOMPARE(map.Total('-'), zeroBytes);
        QCOMPARE(map.Total('+'), lun.bytes - zeroBytes);
        for (const MapSpan& span : map.Spans())
            if (span.status == '-')
                QVERIFY(std::find(lun.zeroRanges.begin(), lun.zeroRanges.end(), std::make_pair(span.pos, span.size)) !=
                        lun.zeroRanges.end());
    }
}

void LunsTest::failedExportNeverSaysSuccess_data()
{
    // Markers replaced at run time by a path known only once the group exists.
    QTest::addColumn<QString>("target"); // "@dir": the group's folder; "@source": a member
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("started");
    QTest::newRow("a folder") << "@dir" << int(kOpenDeviceFailed) << false;
    QTest::newRow("folder that does not exist") << "/nonexistent-corvane/x.img" << int(kOpenDeviceFailed) << false;
    // The export is refused before it starts for a folder, a missing folder, a member of the group
    // itself, and a character device.
    QTest::newRow("a source") << "@source" << int(kOpenDeviceFailed) << false;
    // A device node that is no block device is never written.
    QTest::newRow("a character device") << "/dev/full" << int(kOpenDeviceFailed) << false;
}

void LunsTest::failedExportNeverSaysSuccess()
{
    QFETCH(QString, target);
    QFETCH(int, code);
    QFETCH(bool, started);
    if (target.startsWith(QLatin1Char('/')) && target.startsWith(QStringLiteral("/dev/")) && !QFileInfo::exists(target))
        QSKIP("no /dev/full here");
    // Members are hashed so the test can prove a refused export wrote nothing to them, not even
    // when a member was the target.
    Group g(sample::HealthyGroup(5, {4}), true);
    ShowLuns(g.ctx);
    if (target == QStringLiteral("@dir"))
        target = QString::fromStdString(g.dir.path().string());
    else if (target == QStringLiteral("@source"))
        target = QString::fromStdString(g.manifest.members[1].path);
    m_fake.imagePath = target;
    Export(0, ID_EXPORT_IMAGE);
    // Checked at once: a refused export never reports itself as running.
    QCOMPARE(View()->ExportRunning(), started);
    QVERIFY(WaitForExport(View()));

    QString text;
    if (!started) {
        // Refused before anything was written: the code's box, no report.
        QVERIFY(m_fake.reports.isEmpty());
        QCOMPARE(m_fake.messages.size(), 1);
        const CMessageRequest& box = m_fake.messages[0];
        QCOMPARE(box.caption, QStringLiteral("Corvane For HP Eva"));
        text = box.text;
    } else {
        // An export that started and then failed ends with a Failed report instead of a box, and
        // its progress text stops at the bytes written.
        QVERIFY(m_fake.messages.isEmpty());
        QCOMPARE(m_fake.reports.size(), 1);
        const DamageReportData& r = m_fake.reports[0];
        QCOMPARE(r.state, DamageReportData::State::Failed);
        QVERIFY(!r.Success());
        QVERIFY(!DamageHeadline(r).contains(kSuccess));
        text = r.failure;
        // The bar ends where the report does: at what is on the target,
        // not at the stripes started.
        QCOMPARE(m_frame->Progress()->GetWindowText(),
                 QStringLiteral("%1M/%2M").arg(r.bytesWritten >> 20).arg(r.bytesTotal >> 20));
        QVERIFY(r.bytesWritten < r.bytesTotal);
    }
    QVERIFY(!text.contains(kSuccess));
    const QStringList lines = text.split(QLatin1Char('\n'));
    // The first line of the text is the code's own text; the engine's details follow.
    QCOMPARE(lines[0], QString::fromUtf8(CodeText(code)));
    // The engine's reason follows, under the window's heading, and names
    // the target; the system's error the window knows is in its words.
    QVERIFY(lines.size() >= 2);
    // "详细信息（程序原文）：" ("details (program's own text):") heads the engine's reason, which names the
    // target.
    QVERIFY2(text.contains(target) && text.contains(QStringLiteral("详细信息（程序原文）：")), qPrintable(text));
    if (code == kWriteFailed)
        QVERIFY2(text.contains(QStringLiteral("原因：目标所在的磁盘已满。")), qPrintable(text));
    QVERIFY(!IsBusy());
    QVERIFY(g.HashMembers() == g.memberHashes);
}

// Three ways to stop a running export: the LUN menu, the toolbar button, and Esc in the progress
// pane.
void LunsTest::stoppedExportSaysSo_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("LUN menu") << QStringLiteral("menu");
    QTest::newRow("toolbar") << QStringLiteral("toolbar");
    QTest::newRow("Esc in the progress pane") << QStringLiteral("esc");
}

void LunsTest::stoppedExportSaysSo()
{
    QFETCH(QString, how);
    // 16 stripes, so the export is far from done when it is stopped.
    Group g(sample::HealthyGroup(5, {16}), true);
    ShowLuns(g.ctx);
    // A name with a blank: the map's command line must quote it.
    m_fake.imagePath = g.File("stopped lun.img");
    Export(0, ID_EXPORT_IMAGE);
    QVERIFY(View()->ExportRunning());
    // Each stripe waits for this thread: the export is still on its first.
    if (how == QStringLiteral("menu")) {
        // Choosing Stop from the menu while exporting: Stop must be enabled and image export
        // disabled. A default of true makes a missing entry fail.
        Export(0, ID_EXPORT_STOP);
        QVERIFY(m_fake.menuStates.value(ID_EXPORT_STOP));
        QVERIFY(!m_fake.menuStates.value(ID_EXPORT_IMAGE, true));
    } else if (how == QStringLiteral("toolbar")) {
        QWidget* button = m_frame->ToolBar()->widgetForAction(m_frame->Action(ID_EXPORT_STOP));
        QVERIFY(button);
        // Refreshes the toolbar's enabled states before the click, so the button reflects the
        // running export.
        m_frame->UpdateCommandUI();
        QVERIFY(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
    } else {
        // The window must be active for the key to reach the progress pane.
        m_frame->activateWindow();
        QTest::keyClick(m_frame->Progress(), Qt::Key_Escape);
    }
    // The request is recorded at once; the export itself ends later, between stripes.
    QVERIFY(View()->StopRequested());
    QVERIFY(WaitForExport(View()));
    QVERIFY(m_fake.messages.isEmpty());
    QCOMPARE(m_fake.reports.size(), 1);
    const DamageReportData& r = m_fake.reports[0];
    QCOMPARE(r.state, DamageReportData::State::Stopped);
    QVERIFY(DamageHeadline(r).startsWith(QStringLiteral("导出已停止")));
    const sample::LunOut& lun = g.manifest.luns[0];
    QVERIFY(r.bytesWritten < lun.bytes);
    QVERIFY(std::filesystem::file_size(m_fake.imagePath.toStdString()) < lun.bytes);
    // The bar shows whole MiB written out of the LUN's MiB, computed by shifting right by 20.
    QCOMPARE(m_frame->Progress()->GetWindowText(),
             QStringLiteral("%1M/%2M").arg(r.bytesWritten >> 20).arg(lun.bytes >> 20));
    QVERIFY(!IsBusy());

    // Also after a stop the map lies next to the image, and says where the
    // export got to.
    std::string text;
    const RescueMap map = LoadMap(r.mapPath, &text);
    QCOMPARE(r.mapPath, m_fake.imagePath + QStringLiteral(".map"));
    // The map's first not-done position is exactly what was written, so a resume starts there.
    QCOMPARE(map.FirstNotDone(), r.bytesWritten);
    // The report says it can be continued, and the menu offers it.
    QVERIFY(r.resumable);
    // With the export stopped, the menu offers Resume and no longer offers Stop.
    Export(0, 0);
    QVERIFY(m_fake.menuStates.value(ID_EXPORT_RESUME));
    QVERIFY(!m_fake.menuStates.value(ID_EXPORT_STOP, true));
    // Its header names the desktop program, and a command line the command
    // line tool takes as it stands: with --resume it finishes the image.
    QVERIFY2(text.rfind("# Mapfile. Created by corvane (desktop program) version ", 0) == 0, text.c_str());
    const QString command = MapCommandLine(text);
    QVERIFY2(command.startsWith(QStringLiteral("corvane-cli export ")), qPrintable(command));
    // The command line names the LUN as group:id and every source, so it can run on its own.
    QVERIFY2(command.contains(QStringLiteral(" --lun %1:%2 ").arg(lun.group).arg(lun.id)), qPrintable(command));
    for (const std::string& source : g.manifest.Sources())
        QVERIFY2(command.contains(QString::fromStdString(source)), qPrintable(command));
    QProcess cli;
    // Puts the directory of the built CLI first on PATH, so the header's bare "corvane-cli" runs
    // that build.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), QFileInfo(QStringLiteral(CORVANE_CLI)).absolutePath() + QLatin1Char(':') +
                                           env.value(QStringLiteral("PATH")));
    cli.setProcessEnvironment(env);
    // Run through the shell, so the command line's quoting is read as a shell reads it; this is
    // why the image name contains a blank.
    cli.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command + QStringLiteral(" --resume")});
    QVERIFY(cli.waitForFinished(120000));
    QVERIFY2(cli.exitStatus() == QProcess::NormalExit && cli.exitCode() == 0, cli.readAllStandardError().constData());
    // The CLI's --resume finishes the image to the LUN's full hash and marks the whole map done.
    QCOMPARE(Sha(m_fake.imagePath, 0, lun.bytes), lun.sha256);
    QCOMPARE(LoadMap(r.mapPath).Total('+'), lun.bytes);
    QVERIFY(g.HashMembers() == g.memberHashes);
}

void LunsTest::stoppedExportResumesFromTheMenu_data()
{
    QTest::addColumn<bool>("disk");
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("hashCommand");
    QTest::addColumn<QString>("hash");
    // Image with the map beside it, resumed from the menu, with SHA-256.
    QTest::newRow("image, map beside it, sha256")
        << false << ID_EXPORT_RESUME << ID_EXPORT_HASH_SHA256 << QStringLiteral("SHA-256");
    // Image whose map is moved and then picked in a dialog, with MD5.
    QTest::newRow("image, map chosen, md5")
        << false << ID_EXPORT_RESUME_FROM_MAP << ID_EXPORT_HASH_MD5 << QStringLiteral("MD5");
    // Disk export at sector 8, whose map is saved from the report, with no hash.
    QTest::newRow("disk at sector 8, map saved from the report")
        << true << ID_EXPORT_RESUME << ID_EXPORT_HASH_NONE << QString();
}

void LunsTest::stoppedExportResumesFromTheMenu()
{
    QFETCH(bool, disk);
    QFETCH(int, command);
    QFETCH(int, hashCommand);
    QFETCH(QString, hash);
    Group g(sample::HealthyGroup(5, {16, 1}), true);
    const sample::LunOut& lun = g.manifest.luns[0];
    ShowLuns(g.ctx);
    // A file stands in for the disk; its bytes before the start stay.
    const QString target = g.File(disk ? "disk.bin" : "lun.img");
    const std::uint64_t start = disk ? 8 * 512 : 0;
    const std::string head(4096, '\x33');
    if (disk) {
        std::ofstream(target.toStdString(), std::ios::binary) << head;
        m_fake.disk = {target, QStringLiteral("Fake Disk"), 8, start};
        m_fake.mapPath = g.File("disk.map");
        // The map is saved from the first report only, so the resume reads that copy.
        m_fake.onReport = [this](const CDamageReport::SaveMap& save) {
            if (m_fake.reports.size() == 1)
                save(nullptr);
        };
    }
    m_fake.imagePath = target;
    Export(0, 0);
    // Before any export nothing can be resumed, but resuming from a chosen map is offered.
    QVERIFY(!m_fake.menuStates[ID_EXPORT_RESUME]); // nothing to resume yet
    QVERIFY(m_fake.menuStates[ID_EXPORT_RESUME_FROM_MAP]);
    // Picks the hash first; the choice applies to the export that follows.
    Export(0, hashCommand);
    Export(0, disk ? ID_EXPORT_DISK : ID_EXPORT_IMAGE);
    // The export thread waits for the window at every stripe: let it on
    // until two stripes are on the target, so the resume starts past 0.
    QDeadlineTimer deadline(120000);
    while (View()->ExportRunning() && !deadline.hasExpired() && QFileInfo(target).size() < qint64(start + 2 * kStripe))
        QCoreApplication::processEvents();
    View()->StopExport();
    QVERIFY(WaitForExport(View()));
    QCOMPARE(m_fake.reports.size(), 1);
    const DamageReportData stopped = m_fake.reports[0];
    QCOMPARE(stopped.state, DamageReportData::State::Stopped);
    // The stopped report names the hash chosen and stays under 40 characters.
    QVERIFY2(stopped.hash.startsWith(hash) && stopped.hash.size() < 40, qPrintable(stopped.hash));
    QString map = disk ? m_fake.mapPath : stopped.mapPath;
    QVERIFY(QFileInfo::exists(map));
    // Drops the disk's confirmation box, so only the resume's messages are counted below.
    m_fake.messages.clear(); // the disk's confirmation
    if (command == ID_EXPORT_RESUME_FROM_MAP) {
        // Moved away from the image: only its own note says where it goes.
        m_fake.resumeMap = g.File("picked.map");
        QVERIFY(QFile::rename(map, m_fake.resumeMap));
        map = m_fake.resumeMap;
        // Not the map of the other LUN: refused before anything is asked,
        // nothing written.
        const std::string before = Sha(target, 0, stopped.bytesWritten);
        // The picked map belongs to LUN 0. Offering it for LUN 1 must be refused with "属于另一次导出"
        // ("belongs to another export"), naming the map, with no byte of the target changed.
        Export(1, ID_EXPORT_RESUME_FROM_MAP);
        QVERIFY(!View()->ExportRunning());
        QCOMPARE(m_fake.messages.size(), 1);
        const QString refusal = m_fake.messages.takeFirst().text;
        QVERIFY2(refusal.contains(QStringLiteral("属于另一次导出")) && refusal.contains(map), qPrintable(refusal));
        QCOMPARE(Sha(target, 0, stopped.bytesWritten), before);
        QCOMPARE(m_fake.reports.size(), 1);
    } else if (!disk) {
        // The image gone: asked, then refused with the reason (and the
        // window's way to start over, not the command line's); no new file.
        const QString away = target + QStringLiteral(".away");
        QVERIFY(QFile::rename(target, away));
        Export(0, ID_EXPORT_RESUME);
        QVERIFY(!View()->ExportRunning());
        QCOMPARE(m_fake.messages.size(), 2);
        const QString refusal = m_fake.messages[1].text;
        QVERIFY2(refusal.contains(QStringLiteral("does not exist")) && refusal.contains(QStringLiteral("“导出到”")) &&
                     !refusal.contains(QStringLiteral("--restart")),
                 qPrintable(refusal));
        QVERIFY(!QFileInfo::exists(target));
        m_fake.messages.clear();
        QVERIFY(QFile::rename(away, target));
    }
    Export(0, 0);
    // Resume is offered exactly in the rows that use it. Once the map is moved away from the
    // image, the plain Resume entry is not.
    QCOMPARE(m_fake.menuStates[ID_EXPORT_RESUME], command == ID_EXPORT_RESUME);

    Export(0, command);
    QVERIFY(WaitForExport(View()));
    // Asked once, naming the map and where it continues; then one report
    // for the rest of the LUN.
    QCOMPARE(m_fake.messages.size(), 1);
    QVERIFY2(m_fake.messages[0].text.contains(map), qPrintable(m_fake.messages[0].text));
    QCOMPARE(m_fake.reports.size(), 2);
    const DamageReportData& r = m_fake.reports[1];
    QVERIFY(r.Success());
    QVERIFY(stopped.bytesWritten > 0);
    // The resume starts where the stop left off and reads only the remaining bytes, yet counts the
    // whole LUN as written.
    QCOMPARE(r.resumedFrom, stopped.bytesWritten);
    QCOMPARE(r.bytesWritten, lun.bytes);
    QCOMPARE(r.bytesRead, lun.bytes - stopped.bytesWritten);
    QCOMPARE(r.mapPath, map);
    QCOMPARE(View()->ExportOffset(), qint64(start));
    // The target holds the start gap and the LUN, nothing more.
    QCOMPARE(std::filesystem::file_size(target.toStdString()), start + lun.bytes);
    QCOMPARE(Sha(target, start, lun.bytes), lun.sha256);
    if (disk) {
        std::ifstream f(target.toStdString(), std::ios::binary);
        std::string kept(start, '\0');
        f.read(kept.data(), std::streamsize(start));
        // For the disk row, the 4096 bytes before sector 8 are still the 0x33 bytes written first.
        QVERIFY(kept == head.substr(0, start));
    }
    if (hash.isEmpty()) {
        QVERIFY(r.hash.isEmpty());
    } else {
        QFile image(target);
        QVERIFY(image.open(QIODevice::ReadOnly));
        // The hash is recomputed over the whole target file and must equal the report's "name hex"
        // string.
        QCryptographicHash digest(hash == QStringLiteral("MD5") ? QCryptographicHash::Md5 : QCryptographicHash::Sha256);
        QVERIFY(digest.addData(&image));
        QCOMPARE(r.hash, hash + QLatin1Char(' ') + QString::fromLatin1(digest.result().toHex()));
    }
    QCOMPARE(LoadMap(map).Total('+'), lun.bytes);
    Export(0, 0);
    // After a complete export there is nothing left to resume.
    QVERIFY(!m_fake.menuStates[ID_EXPORT_RESUME]); // finished
    QVERIFY(g.HashMembers() == g.memberHashes);
}

void LunsTest::diskNamedInTheFileDialogIsConfirmed_data()
{
    QTest::addColumn<bool>("confirm");
    QTest::newRow("declined") << false;
    QTest::newRow("confirmed") << true;
}

// A real block device typed into the image dialog is not written without a Yes. Declining leaves
// its bytes untouched; confirming writes the LUN from sector 0.
void LunsTest::diskNamedInTheFileDialogIsConfirmed()
{
    // Needs a scratch block device the test may overwrite (a loop device of
    // 64 MiB or more), named in CORVANE_TEST_BLOCK_DEVICE.
    QFETCH(bool, confirm);
    const QString device = qEnvironmentVariable("CORVANE_TEST_BLOCK_DEVICE");
    if (device.isEmpty())
        QSKIP("CORVANE_TEST_BLOCK_DEVICE names no scratch block device");
    Group g(sample::HealthyGroup(5, {2}));
    ShowLuns(g.ctx);
    const sample::LunOut& lun = g.manifest.luns[0];
    {
        // Known bytes first, so a write that should not happen shows.
        std::ofstream f(device.toStdString(), std::ios::binary | std::ios::in | std::ios::out);
        // Fills the LUN's span with 0x44, so the hash taken next shows any unexpected write.
        const std::string fill(lun.bytes, '\x44');
        f.write(fill.data(), std::streamsize(fill.size()));
    }
    const std::string before = Sha(device, 0, lun.bytes);
    m_fake.imagePath = device;
    m_fake.answers = {confirm ? QMessageBox::Yes : QMessageBox::No};
    Export(0, ID_EXPORT_IMAGE);
    QVERIFY(WaitForExport(View()));
    QVERIFY(!m_fake.messages.isEmpty());
    // "从扇区 0 开始" ("starting at sector 0") and the device name must be in the question.
    QVERIFY(m_fake.messages[0].text.contains(QStringLiteral("从扇区 0 开始")));
    QVERIFY(m_fake.messages[0].text.contains(device));
    QCOMPARE(Sha(device, 0, lun.bytes), confirm ? lun.sha256 : before);
}

void LunsTest::diskExportStartsAtTheSectorConfirmed_data()
{
    QTest::addColumn<qint64>("sectors");
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<bool>("diskGone"); // the name no longer leads to the disk the dialog listed
    QTest::newRow("sector 8, confirmed") << qint64(8) << true << false;
    QTest::newRow("sector 2048, confirmed") << qint64(2048) << true << false;
    QTest::newRow("declined") << qint64(8) << false << false;
    QTest::newRow("another disk at the name: refused") << qint64(8) << true << true;
}

void LunsTest::diskExportStartsAtTheSectorConfirmed()
{
    QFETCH(qint64, sectors);
    QFETCH(bool, confirm);
    Group g(sample::HealthyGroup(5, {2}));
    ShowLuns(g.ctx);
    // A file stands in for the drive; it already holds bytes that must stay.
    const QString device = g.File("disk.bin");
    // Bytes before the start sector must stay. With sector 2048 the whole 8192 bytes lie before
    // the start.
    const std::string before(8192, '\x33');
    {
        std::ofstream f(device.toStdString(), std::ios::binary);
        f.write(before.data(), std::streamsize(before.size()));
    }
    m_fake.disk.device = device;
    m_fake.disk.info = QStringLiteral("Fake Disk, 1.0 GiB, /dev/fake");
    m_fake.disk.sectors = sectors;
    m_fake.disk.startOffset = std::uint64_t(sectors) * 512;
    QFETCH(bool, diskGone);
    if (diskGone) {
        // The row listed a disk by its serial; the name leads to none now.
        JFileHandle::DriveInfo listed;
        listed.devNode = "/dev/sdz";
        listed.model = "Listed Disk";
        listed.serial = "WD-LISTED-1";
        listed.sizeBytes = 1 << 30;
        m_fake.disk.drive = listed;
    }
    if (!confirm)
        m_fake.answers = {QMessageBox::No};
    m_fake.mapPath = g.File("disk.map");
    QString savedAs;
    m_fake.onReport = [&savedAs](const CDamageReport::SaveMap& save) { savedAs = save(nullptr); };
    // Whether the target is ever opened for writing and closed again (what
    // makes the system probe a device anew).
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    auto closeWatch = qScopeGuard([watch] { ::close(watch); });
    QVERIFY(inotify_add_watch(watch, device.toLocal8Bit().constData(), IN_CLOSE_WRITE) >= 0);
    Export(0, ID_EXPORT_HASH_SHA256);
    Export(0, ID_EXPORT_DISK);
    QVERIFY(WaitForExport(View()));
    // The dialog was told what the export needs, to grey what cannot take it.
    QCOMPARE(m_fake.diskNeeds.bytes, g.manifest.luns[0].bytes);
    QVERIFY(m_fake.diskNeeds.sources.size() >= g.manifest.Sources().size());

    QVERIFY(!m_fake.messages.isEmpty());
    const CMessageRequest& question = m_fake.messages[0];
    if (diskGone) {
        // Refused before anything is asked or opened, both disks named.
        QCOMPARE(m_fake.messages.size(), 1);
        // "已不是选择时的那块磁盘" ("no longer the disk chosen") and "没有这个磁盘" ("no such disk") must appear,
        // with the listed serial, before anything is written.
        QVERIFY2(question.text.contains(QStringLiteral("已不是选择时的那块磁盘")) &&
                     question.text.contains(QStringLiteral("WD-LISTED-1")) &&
                     question.text.contains(QStringLiteral("没有这个磁盘")),
                 qPrintable(question.text));
        QCOMPARE(std::filesystem::file_size(device.toStdString()), before.size());
        inotify_event event{};
        QVERIFY(::read(watch, &event, sizeof event) < 0);
        QVERIFY(m_fake.reports.isEmpty());
        return;
    }
    // A Yes/No question whose default is No, so Enter alone never overwrites a disk.
    QVERIFY(question.buttons.testFlag(QMessageBox::Yes) && question.buttons.testFlag(QMessageBox::No));
    QCOMPARE(question.defaultButton, QMessageBox::No);
    QVERIFY(question.text.contains(device));
    QVERIFY(question.text.contains(m_fake.disk.info));
    // "从扇区 N 开始" ("starting at sector N") with the sector typed in the settings dialog.
    QVERIFY(question.text.contains(QStringLiteral("从扇区 %1 开始").arg(sectors)));

    const std::uint64_t start = std::uint64_t(sectors) * 512;
    const sample::LunOut& lun = g.manifest.luns[0];
    if (!confirm) {
        QCOMPARE(m_fake.messages.size(), 1);
        QCOMPARE(std::filesystem::file_size(device.toStdString()), before.size());
        QVERIFY(!View()->ExportRunning());
        // Declined: it was never opened for writing.
        inotify_event event{};
        QVERIFY(::read(watch, &event, sizeof event) < 0);
        return;
    }
    // The export starts at sectors × 512 bytes into the target.
    QCOMPARE(View()->ExportOffset(), qint64(start));
    QCOMPARE(m_fake.messages.size(), 1);
    QVERIFY(m_fake.OneSuccess());
    // No folder beside a disk: its map is kept in the user's data, all of
    // it done; one saved from the report starts the same export at the
    // same sector.
    const QString keptMap = m_fake.reports[0].mapPath;
    QVERIFY2(keptMap.startsWith(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                                QStringLiteral("/corvane/maps/lun-0-")) &&
                 keptMap.endsWith(QStringLiteral("-at-%1.map").arg(sectors)),
             qPrintable(keptMap));
    QCOMPARE(LoadMap(keptMap).Total('+'), g.manifest.luns[0].bytes);
    std::string text;
    LoadMap(savedAs, &text);
    const QString command = MapCommandLine(text);
    // The saved map's command line writes to the same device at the same sector.
    QVERIFY2(command.contains(QStringLiteral(" --to %1").arg(device)), qPrintable(command));
    QVERIFY2(command.contains(QStringLiteral(" --offset-sectors %1 ").arg(sectors)), qPrintable(command));
    // It names its export, so "从映射文件恢复导出..." finds the target in it.
    QVERIFY2(text.find("# corvane lun 0:") != std::string::npos &&
                 text.find(" offset " + std::to_string(start) + " target ") != std::string::npos,
             text.c_str());
    // With the hash asked for, of the LUN's bytes on the disk.
    QCOMPARE(m_fake.reports[0].hash, QStringLiteral("SHA-256 ") + QString::fromStdString(lun.sha256));
    // The hash asked for covers the LUN's bytes on the disk and is also recorded in the map.
    QVERIFY2(text.find("# corvane sha256 " + lun.sha256 + " ") != std::string::npos, text.c_str());
    QCOMPARE(Sha(device, start, lun.bytes), lun.sha256);
    // Bytes before the start are the device's own.
    const std::uint64_t kept = std::min<std::uint64_t>(start, before.size());
    std::ifstream f(device.toStdString(), std::ios::binary);
    std::string head(kept, '\0');
    f.read(head.data(), std::streamsize(kept));
    QVERIFY(head == before.substr(0, kept));
}

// While an export runs, both export commands are disabled in the frame and in the menu, and
// calling their handlers directly starts nothing. Once it ends, a second export works normally.
void LunsTest::commandsAreDisabledWhileAnExportRuns()
{
    Group g(sample::HealthyGroup(5, {6, 1}));
    ShowLuns(g.ctx);
    m_fake.imagePath = g.File("first.img");
    QVERIFY(m_frame->QueryCommand(ID_EXPORT_IMAGE).enabled);
    Export(0, ID_EXPORT_IMAGE);
    // The thread cannot end before this thread has handled its messages.
    QVERIFY(View()->ExportRunning());
    // The global busy state names the export as the running job.
    QCOMPARE(CurrentBusy(), BusyJob::Export);
    QVERIFY(!m_frame->QueryCommand(ID_EXPORT_IMAGE).enabled);
    QVERIFY(!m_frame->QueryCommand(ID_EXPORT_DISK).enabled);

    // The menu still opens, with both exports grayed; choosing one anyway
    // starts nothing.
    m_fake.imagePath = g.File("second.img");
    // A second right-click during the export still shows the menu; the view does not block it.
    Export(1, ID_EXPORT_IMAGE);
    QCOMPARE(m_fake.popups, 2);
    QVERIFY(!m_fake.menuStates.value(ID_EXPORT_IMAGE, true));
    QVERIFY(!m_fake.menuStates.value(ID_EXPORT_DISK, true));
    // Calling the handlers directly, past the disabled menu, still opens no dialog: the image
    // dialog count stays at 1 and the disk dialog is never shown.
    View()->OnExportImage();
    View()->OnExportDisk();
    QCOMPARE(m_fake.imageDialogs, 1);
    QCOMPARE(m_fake.diskDialogs, 0);

    QVERIFY(WaitForExport(View()));
    QVERIFY(!IsBusy());
    QVERIFY(m_frame->QueryCommand(ID_EXPORT_IMAGE).enabled);
    QVERIFY(m_frame->QueryCommand(ID_EXPORT_DISK).enabled);
    QCOMPARE(Sha(g.File("first.img"), 0, g.manifest.luns[0].bytes), g.manifest.luns[0].sha256);
    // The refused second export left no file behind.
    QVERIFY(!QFileInfo::exists(g.File("second.img")));

    // And a second export after the first works as the first did.
    Export(1, ID_EXPORT_IMAGE);
    QVERIFY(WaitForExport(View()));
    QCOMPARE(Sha(g.File("second.img"), 0, g.manifest.luns[1].bytes), g.manifest.luns[1].sha256);
}

void LunsTest::analyseThenExportAsAUserDoes()
{
    // The whole road: sources into the tree, "初始化lun信息", the rows the
    // analysis sends, a right click, "镜像文件", the bytes and the message.
    if (!m_frame->QueryCommand(ID_INIT_LUN_INFO).handledBy)
        QSKIP("the analysis command is not part of this build");
    TempDir dir;
    const sample::Manifest manifest = sample::Generate(sample::HealthyGroup(5, {2, 3}), dir.file("group"));
    for (const std::string& path : manifest.Sources()) {
        const std::u16string name = QString::fromStdString(path).toStdU16String();
        SendWindowMessage(g_hLeftView, WM_ADD_SOURCE, 0, reinterpret_cast<LPARAM>(name.c_str()));
    }
    // A box the analysis might raise would wait for a person: close it and
    // fail instead of hanging.
    QStringList boxes;
    // Polls every 100 ms for a modal window. It records the window's title and closes it, so an
    // unexpected box from the analysis fails the test instead of hanging it.
    QTimer guard;
    QObject::connect(&guard, &QTimer::timeout, [&boxes] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            boxes << modal->windowTitle();
            modal->close();
        }
    });
    guard.start(100);
    QVERIFY(m_frame->ExecuteCommand(ID_INIT_LUN_INFO));
    // The rows arrive asynchronously after the analysis command; these waits give it up to 60 s.
    QTRY_COMPARE_WITH_TIMEOUT(View()->Model()->rowCount(), int(manifest.luns.size()), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!IsBusy(), 60000);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join(u',')));

    QTableView* report = View()->ReportView();
    const QPoint at = report->visualRect(View()->Model()->index(1, 0)).center();
    m_fake.popupChoice = ID_EXPORT_IMAGE;
    m_fake.imagePath = QString::fromStdString(dir.file("lun1.img"));
    // A real context menu event on row 1, as a user's right click delivers it.
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, report->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(report->viewport(), &click);
    QVERIFY(WaitForExport(View()));
    QVERIFY(m_fake.messages.isEmpty());
    QVERIFY(m_fake.OneSuccess());
    QCOMPARE(Sha(m_fake.imagePath, 0, manifest.luns[1].bytes), manifest.luns[1].sha256);
}

void LunsTest::closingDuringAnExport_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("endsWhileAsked"); // the export ends while the question is up
    QTest::newRow("stop and quit") << int(QMessageBox::Yes) << false;
    // The extra button stops the export but keeps the window open.
    QTest::newRow("stop, keep the window") << kExtraButton << false;
    QTest::newRow("keep exporting") << int(QMessageBox::No) << false;
    // The export finishes while the question is still up.
    QTest::newRow("ends while asked: withdrawn") << kWithdrawn << true;
    QTest::newRow("ends while asked: yes pressed as it went") << int(QMessageBox::Yes) << true;
}

void LunsTest::closingDuringAnExport()
{
    QFETCH(int, answer);
    QFETCH(bool, endsWhileAsked);
    // Yes stops and quits only when the question was answered while the export still ran.
    const bool stop = answer == QMessageBox::Yes && !endsWhileAsked;
    const bool stopAndStay = answer == kExtraButton;
    // 24 stripes, long enough to be running when the window is closed.
    Group g(sample::HealthyGroup(5, {24}));
    ShowLuns(g.ctx);
    m_fake.imagePath = g.File("big.img");
    Export(0, ID_EXPORT_IMAGE);
    QVERIFY(View()->ExportRunning());
    bool withdrawn = false;
    bool reportWhileAsked = false;
    if (endsWhileAsked) {
        // The user reads the question while the export runs to its end.
        m_fake.onMessage = [&](const CMessageRequest& r) {
            withdrawn = QTest::qWaitFor([&r] { return r.withdrawnWith.isNull(); }, 60000);
            reportWhileAsked = !m_fake.reports.isEmpty();
            return answer;
        };
    } else {
        m_fake.answers = {answer};
    }
    // Still running: each stripe waits for this thread to show its progress.
    QVERIFY(!m_frame->close());
    QCOMPARE(m_fake.messages.size(), 1);
    QCOMPARE(m_fake.messages[0].buttons, QMessageBox::Yes | QMessageBox::No);
    QVERIFY(!m_fake.messages[0].extraButton.isEmpty()); // stop, and keep the window
    QCOMPARE(m_fake.messages[0].caption, kApp);
    QVERIFY(m_frame->isVisible());
    const sample::LunOut& lun = g.manifest.luns[0];
    if (endsWhileAsked) {
        // The question went by itself; the report came after it, never over
        // it, and with nothing left to stop the window stays.
        QVERIFY(withdrawn);
        QVERIFY(!reportWhileAsked);
        // The question came first and the report only after it, never while it was up.
        QCOMPARE(m_fake.shown, (QStringList{QStringLiteral("box"), QStringLiteral("report")}));
        QVERIFY(m_fake.OneSuccess());
        QVERIFY(!View()->ExportRunning());
        QVERIFY(m_frame->isVisible());
        QCOMPARE(Sha(m_fake.imagePath, 0, lun.bytes), lun.sha256);
        // With nothing running, closing succeeds and asks nothing.
        QVERIFY(m_frame->close()); // nothing runs: no question
        QCOMPARE(m_fake.messages.size(), 1);
        return;
    }
    // A second close while stopping asks nothing more.
    if (stop)
        QVERIFY(!m_frame->close());
    QCOMPARE(m_fake.messages.size(), 1);

    QVERIFY(WaitForExport(View()));
    if (stop) {
        // Stopped between stripes, no report, and the window closes; the
        // map beside the image still says how far it got.
        QTRY_VERIFY(!m_frame->isVisible());
        QCOMPARE(m_fake.messages.size(), 1);
        QVERIFY(m_fake.reports.isEmpty());
        const auto size = std::filesystem::file_size(m_fake.imagePath.toStdString());
        QVERIFY(size < lun.bytes);
        // Closed mid-export, the map beside the image still marks exactly the bytes on the target
        // as done.
        QCOMPARE(LoadMap(m_fake.imagePath + QStringLiteral(".map")).FirstNotDone(), size);
    } else if (stopAndStay) {
        // Stopped, its report shown in the window that stays, which offers
        // to continue; closing now asks nothing.
        QVERIFY(m_frame->isVisible());
        QCOMPARE(m_fake.reports.size(), 1);
        QCOMPARE(m_fake.reports[0].state, DamageReportData::State::Stopped);
        QVERIFY(m_fake.reports[0].resumable);
        // The stopped export can be resumed from the menu before the window is finally closed.
        Export(0, 0);
        QVERIFY(m_fake.menuStates.value(ID_EXPORT_RESUME));
        QVERIFY(m_frame->close());
        QCOMPARE(m_fake.messages.size(), 1);
    } else {
        QVERIFY(m_frame->isVisible());
        QCOMPARE(m_fake.messages.size(), 1);
        QVERIFY(m_fake.OneSuccess());
        QCOMPARE(Sha(m_fake.imagePath, 0, lun.bytes), lun.sha256);
        QVERIFY(m_frame->close());
    }
}

void LunsTest::reportSaysSuccessOnlyWhenNothingWasLost_data()
{
    using State = DamageReportData::State;
    QTest::addColumn<int>("state");
    QTest::addColumn<quint64>("lost");
    QTest::addColumn<int>("ranges");           // lost ranges
    QTest::addColumn<quint32>("inconsistent"); // stripes whose parity disagrees
    QTest::addColumn<QString>("headline");     // "" : anything but success
    // "16 KiB in 4 ranges" checks the exact wording: "export finished, but 16.0 KiB (16384 bytes,
    // 4 ranges) could not be recovered; these bytes on the target were zero-filled."
    QTest::newRow("finished, nothing lost") << int(State::Finished) << quint64(0) << 0 << 0u << kSuccess;
    QTest::newRow("finished, bytes lost") << int(State::Finished) << quint64(4096) << 1 << 0u << QString();
    // Never rounded away: 16 KiB is not "0.0 MiB".
    QTest::newRow("16 KiB in 4 ranges") << int(State::Finished) << quint64(16384) << 4 << 0u
                                        << QStringLiteral("导出已完成，但有 16.0 KiB（16384 字节，4 个范围）无法恢复，"
                                                          "目标上的这些字节已填零。");
    // Parity disagreement alone, with nothing lost, must also cost the success headline: "3
    // stripes disagree with parity: a member may be stale".
    QTest::newRow("finished, parity disagrees")
        << int(State::Finished) << quint64(0) << 0 << 3u
        << QStringLiteral("导出已完成，但有 3 个条带的数据与校验不一致：有成员可能是过时的。");
    QTest::newRow("stopped") << int(State::Stopped) << quint64(0) << 0 << 0u
                             << QStringLiteral("导出已停止，目标上的数据不完整。");
    QTest::newRow("failed") << int(State::Failed) << quint64(0) << 0 << 0u
                            << QStringLiteral("导出失败，目标上的数据不完整。");
}

// Builds reports by hand, so the headline and Success() are tested apart from any export.
void LunsTest::reportSaysSuccessOnlyWhenNothingWasLost()
{
    QFETCH(int, state);
    QFETCH(quint64, lost);
    QFETCH(int, ranges);
    QFETCH(quint32, inconsistent);
    QFETCH(QString, headline);
    DamageReportData d;
    d.state = DamageReportData::State(state);
    d.bytesLost = lost;
    for (int i = 0; i < ranges; ++i)
        d.lostRanges.emplace_back(std::uint64_t(i) * kStripe, lost / std::uint64_t(ranges));
    // Parity counts as checked only when a row gives inconsistent stripes.
    d.parityChecked = inconsistent > 0;
    d.inconsistent = inconsistent;
    // For rows with no headline given, the report must not succeed, must not claim success, and
    // must state the lost size.
    if (headline.isEmpty()) {
        QVERIFY(!d.Success());
        QVERIFY(!DamageHeadline(d).contains(kSuccess));
        QVERIFY(DamageHeadline(d).contains(FormatBytes(lost)));
    } else {
        QCOMPARE(DamageHeadline(d), headline);
        QCOMPARE(d.Success(), headline == kSuccess);
    }
}

void LunsTest::reportListsTheDamagedFiles_data()
{
    QTest::addColumn<bool>("cancel"); // the search is cancelled before it ends
    QTest::addColumn<int>("rows");    // files and structures listed
    QTest::newRow("found") << false << 2;
    QTest::newRow("cancelled") << true << 0;
}

void LunsTest::reportListsTheDamagedFiles()
{
    QFETCH(bool, cancel);
    QFETCH(int, rows);
    // A LUN of 4 stripes whose second one lost 64 KiB, all in one file.
    DamageReportData d;
    // Four stripes, 32 MiB, with 64 KiB lost at the start of the second stripe; the damage map
    // records the same range as lost.
    d.bytesTotal = d.bytesWritten = d.lunBytes = 4 * kStripe;
    d.bytesLost = 0x10000;
    d.lostRanges = {{kStripe, 0x10000}};
    d.damage[DamageKind::Lost].Add(kStripe, 0x10000);
    // Stands in for the search through the LUN's file systems. When cancelled, it sleeps in 10 ms
    // steps, up to 5 s, until stop is set. Otherwise it reports one damaged file and one damaged
    // structure, which make the 2 rows expected.
    d.files.find = [cancel](const std::atomic<bool>& stop, const std::function<void(std::uint64_t)>& progress) {
        FilesReport r;
        if (cancel) {
            for (int i = 0; i < 500 && !stop.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            r.stopped = stop.load();
            return r;
        }
        progress(4096);
        PartitionDamage& p = r.partitions.emplace_back();
        DamagedObject& f = p.files.emplace_back();
        f.path = "/docs/report.doc";
        f.bytes[DamageKind::Lost] = 0x10000;
        f.where.Add(kStripe, 0x10000);
        p.metadata.emplace_back().path = "inode table of group 3";
        return r;
    };
    CDamageReport dialog(d, CDamageReport::SaveMap(), nullptr);
    CDamagedFiles* files = dialog.DamagedFiles();
    QVERIFY(files && dialog.MapView());
    if (cancel)
        QTest::mouseClick(files->CancelButton(), Qt::LeftButton);
    // The search runs in the background; the table is read only once it has ended.
    QTRY_VERIFY_WITH_TIMEOUT(!files->Running(), 10000);
    QCOMPARE(files->Table()->rowCount(), rows);
    QCOMPARE(files->Report().stopped, cancel);
    // The picture block holding offset kStripe, where the lost range begins; its text must name
    // the file only when the search found it.
    const std::size_t block = kStripe / PictureBlockSize(d.lunBytes, 1024);
    QCOMPARE(dialog.MapView()->BlockText(block).contains(QStringLiteral("/docs/report.doc")), !cancel);
    if (!cancel)
        QVERIFY(files->CopyRows().contains(QStringLiteral("/docs/report.doc\t")));
}

void LunsTest::reportDialogClosesAndCopies()
{
    DamageReportData d;
    d.group = 0;
    d.id = 2;
    d.target = QStringLiteral("/cases/a b/lun.img");
    d.bytesTotal = 3 * kStripe;
    d.bytesWritten = 3 * kStripe;
    d.bytesLost = 0x40000;
    d.bytesRebuilt = kStripe;
    // 25165824 − 8388608 − 262144 = 16515072 bytes read, so written, rebuilt, lost and read are
    // consistent.
    d.bytesRead = d.bytesWritten - d.bytesRebuilt - d.bytesLost;
    d.lostRanges = {{0x800000, 0x20000}, {0x1000000, 0x20000}};
    d.hash = QStringLiteral("SHA-256 0123abcd");
    d.mapPath = QStringLiteral("/cases/a b/lun.img.map");
    d.sources = {{QStringLiteral("/cases/a b/member0.img"), kStripe, 0, 0, 0, 0},
                 {QStringLiteral("/cases/a b/member3.img"), kStripe, 0x3000, 3, 0x4C40000, 2}};
    int saves = 0;
    CDamageReport dialog(d, [&saves](QWidget*) {
        ++saves;
        return QStringLiteral("/elsewhere/lun.map");
    });
    QVERIFY(dialog.Headline()->text().contains(FormatBytes(d.bytesLost)));
    const QString details = dialog.Details()->text();
    // The details must give the lost bytes (262144), the rebuilt bytes (8388608), the target, the
    // hash, and written over total (25165824 / 25165824).
    for (const QString& want : {QStringLiteral("262144 字节"), QStringLiteral("8388608 字节"), d.target, d.hash,
                                QStringLiteral("25165824 / 25165824")})
        QVERIFY2(details.contains(want), qPrintable(details));
    QVERIFY(dialog.MapLabel()->text().contains(d.mapPath));
    QCOMPARE(dialog.Ranges()->rowCount(), 2);
    // Range starts are shown as 8-digit hexadecimal.
    QCOMPARE(dialog.Ranges()->item(1, 0)->text(), QStringLiteral("0x01000000"));
    // Which member failed where: a row per source.
    QCOMPARE(dialog.Sources()->rowCount(), 2);
    QCOMPARE(dialog.Sources()->item(1, 0)->text(), d.sources[1].source);
    // The second source's row shows 3 with 0x04C40000 in column 3, and 2 in column 4.
    QCOMPARE(dialog.Sources()->item(1, 3)->text(), QStringLiteral("3（0x04C40000）"));
    QCOMPARE(dialog.Sources()->item(1, 4)->text(), QStringLiteral("2"));

    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(dialog.windowFlags() & Qt::WindowCloseButtonHint);
    // The ranges the user selects, as the mapfile writes them.
    QApplication::clipboard()->clear();
    dialog.Ranges()->setFocus();
    // (Not selectRow: it follows whatever modifier keys an earlier test left.)
    dialog.Ranges()->selectionModel()->select(dialog.Ranges()->model()->index(1, 0),
                                              QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QCOMPARE(dialog.Ranges()->selectionModel()->selectedRows().size(), 1);
    QTest::keyClick(dialog.Ranges(), Qt::Key_C, Qt::ControlModifier);
    // Ctrl+C copies the selected ranges as "start size" lines in 8-digit hex, the form the map
    // file uses.
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("0x01000000 0x00020000\n"));
    dialog.Ranges()->clearSelection();
    QTest::mouseClick(dialog.CopyButton(), Qt::LeftButton);
    // With no selection, the copy button copies every range.
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("0x00800000 0x00020000\n0x01000000 0x00020000\n"));
    // The save button calls the SaveMap function once, and the label then shows where the map
    // went.
    QTest::mouseClick(dialog.SaveMapButton(), Qt::LeftButton);
    QCOMPARE(saves, 1);
    QVERIFY(dialog.MapLabel()->text().contains(QStringLiteral("/elsewhere/lun.map")));

    // Esc closes it, and so does the title bar's close button.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(!dialog.isVisible());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(dialog.close());
    QVERIFY(!dialog.isVisible());

    // Nothing lost: no range list, no copy button.
    DamageReportData clean;
    clean.bytesTotal = clean.bytesWritten = clean.bytesRead = kStripe;
    CDamageReport cleanDialog(clean, {});
    cleanDialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&cleanDialog));
    QCOMPARE(cleanDialog.Headline()->text(), kSuccess);
    QVERIFY(!cleanDialog.Ranges()->isVisible());
    QVERIFY(!cleanDialog.CopyButton()->isVisible());
    QVERIFY(!cleanDialog.SaveMapButton()->isVisible());
}

void LunsTest::imagingPlanShowsTheCommands()
{
    Group g(sample::HealthyGroup(5, {2}));
    const QString dir = g.File("plan");
    QVERIFY(QDir().mkpath(dir));
    // The plan dialog runs its own analysis of LUN "0:0" into dir and emits planned; Done covers a
    // finish before the spy could see it.
    CImagingPlanDlg dlg(g.ctx, dir, {QStringLiteral("0:0")});
    QSignalSpy planned(&dlg, &CImagingPlanDlg::planned);
    QVERIFY(planned.wait(30000) || dlg.Done());
    // "分析已完成" ("analysis finished") must be in the status line.
    QVERIFY2(dlg.Status()->text().contains(QStringLiteral("分析已完成")), qPrintable(dlg.Status()->text()));
    const QStringList commands = dlg.Commands()->toPlainText().split(QLatin1Char('\n'));
    // One ddrescue command per source, each writing its map into the plan folder.
    QCOMPARE(commands.size(), int(g.ctx.sources.size()));
    for (const QString& c : commands)
        QVERIFY2(c.startsWith(QStringLiteral("ddrescue -m ") + dir), qPrintable(c));
    QCOMPARE(dlg.CopyCommands(), dlg.Commands()->toPlainText());
    // The files corvane-cli domains writes, the LUN's data among them; the
    // window's own analysis is untouched.
    const nlohmann::json plan = nlohmann::json::parse(ReadFile(dir + QStringLiteral("/plan.json")).toStdString());
    QCOMPARE(plan["tool"].get<std::string>(), std::string("corvane"));
    QCOMPARE(plan["luns"][0]["bytes"].get<std::uint64_t>(), g.manifest.luns[0].bytes);
    QVERIFY(plan["command"].get<std::string>().rfind("corvane-cli domains ", 0) == 0);
    QVERIFY(QFile::exists(dir + QStringLiteral("/case.log")));
    QCOMPARE(g.ctx.lunList.size(), g.manifest.luns.size());
}

void LunsTest::mountFromTheMenu_data()
{
    QTest::addColumn<QString>("folder"); // under the group's folder; "" = dialog cancelled
    QTest::addColumn<QString>("says");   // in the last box shown; "" = no box
    QTest::addColumn<bool>("mounts");
    QTest::addColumn<int>("lossAnswer"); // two members lost: the answer to the loss; 0: none lost
    // An empty folder mounts, and the closing box tells how to unmount with "fusermount3 -u".
    QTest::newRow("empty folder") << "mnt"
                                  << "fusermount3 -u" << true << 0;
    // A folder with a file in it is refused as "不是空的" ("not empty") and must keep that file.
    QTest::newRow("folder not empty") << "full"
                                      << "不是空的" << false << 0;
    // A folder that does not exist is refused as "不存在" ("does not exist").
    QTest::newRow("folder missing") << "none"
                                    << "不存在" << false << 0;
    QTest::newRow("dialog cancelled") << ""
                                      << "" << false << 0;
    // With two members missing, the extra button mounts with lost bytes read as zeros ("读作零").
    QTest::newRow("bytes lost, read as zeros") << "mnt"
                                               << "读作零" << true << kExtraButton;
    // Ok mounts with lost bytes failing as I/O errors; Cancel mounts nothing and shows no further
    // box.
    QTest::newRow("bytes lost, I/O errors") << "mnt"
                                            << "fusermount3 -u" << true << int(QMessageBox::Ok);
    QTest::newRow("bytes lost, not mounted") << "mnt"
                                             << "" << false << int(QMessageBox::Cancel);
}

void LunsTest::mountFromTheMenu()
{
    QFETCH(QString, folder);
    QFETCH(QString, says);
    QFETCH(bool, mounts);
    QFETCH(int, lossAnswer);
    // Mounting needs read and write access to /dev/fuse; without it the test is skipped.
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        QSKIP("mounting needs /dev/fuse");
    sample::GroupPlan plan = sample::HealthyGroup(5, {2, 3});
    // Members 1 and 3 are left out, so some bytes cannot be rebuilt and the mount asks how to
    // serve them.
    if (lossAnswer != 0)
        for (int m : {1, 3})
            plan.members[size_t(m)].present = false;
    Group g(plan, true);
    std::filesystem::create_directory(g.dir.file("mnt"));
    std::filesystem::create_directory(g.dir.file("full"));
    std::ofstream(g.dir.file("full/keep")) << "x";
    const std::string mnt = g.dir.file(folder.toUtf8().constData());
    // Unmounted however the test ends, before the group's folder goes.
    struct Unmount {
        std::string dir;
        ~Unmount()
        {
            if (NbdMember::IsMountPoint(dir))
                QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QString::fromStdString(dir)});
        }
    } unmount{mnt};
    if (lossAnswer != 0)
        m_fake.answers = {lossAnswer};
    ShowLuns(g.ctx);
    m_fake.mountFolder = folder.isEmpty() ? QString() : QString::fromStdString(mnt);
    // Mounts row 1 read-only from the menu; the entry must be enabled, and the folder dialog must
    // open once.
    Export(1, ID_MOUNT_READONLY);
    QVERIFY(m_fake.menuStates.value(ID_MOUNT_READONLY, false));
    QCOMPARE(m_fake.folderDialogs, 1);
    const sample::LunOut& lun = g.manifest.luns[1];
    if (lossAnswer != 0) {
        // Before anything is mounted: how much is lost, and the choice.
        const CMessageRequest& loss = m_fake.messages.value(0);
        // The loss question states the lost bytes exactly and offers "按零读取" ("read as zeros") as
        // its extra button.
        QVERIFY2(loss.text.contains(QStringLiteral("%1 字节").arg(lun.lostBytes)) &&
                     loss.extraButton == QStringLiteral("按零读取"),
                 qPrintable(loss.text));
    }
    // One box for the loss question, if any, plus one for the result, if the row expects one.
    QCOMPARE(m_fake.messages.size(), (says.isEmpty() ? 0 : 1) + (lossAnswer != 0 ? 1 : 0));
    if (!says.isEmpty())
        QVERIFY2(m_fake.messages.last().text.contains(says), qPrintable(m_fake.messages.last().text));
    QCOMPARE(NbdMember::IsMountPoint(mnt), mounts);
    if (mounts && lossAnswer != 0) {
        // The first lost range reads as zeros, or fails with an I/O error.
        const std::string file = mnt + "/lun-" + std::to_string(lun.group) + "-" + std::to_string(lun.id) + ".img";
        QVERIFY(!lun.zeroRanges.empty());
        QFile image(QString::fromStdString(file));
        QVERIFY(image.open(QIODevice::ReadOnly));
        // Reads at the start of the first lost range: zeros when reading as zeros, otherwise a
        // short read from the I/O error.
        QVERIFY(image.seek(qint64(lun.zeroRanges[0].first)));
        const QByteArray got = image.read(4096);
        if (lossAnswer == kExtraButton)
            QCOMPARE(got, QByteArray(4096, '\0'));
        else
            QVERIFY(got.size() < 4096);
    } else if (mounts) {
        const std::string file = mnt + "/lun-" + std::to_string(lun.group) + "-" + std::to_string(lun.id) + ".img";
        QVERIFY2(m_fake.messages[0].text.contains(QString::fromStdString(file)), qPrintable(m_fake.messages[0].text));
        // Only the LUN chosen is served, beside analysis.json.
        QCOMPARE(std::distance(std::filesystem::directory_iterator(mnt), std::filesystem::directory_iterator()), 2);
        QCOMPARE(std::filesystem::file_size(file), lun.bytes);
        std::vector<std::uint8_t> want(4096), got(4096);
        // The first 4096 bytes must equal what sample::LunPattern gives for these arguments, and
        // the whole file must hash as the LUN does.
        sample::LunPattern(1, 1, 0, want.data(), want.size());
        std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(got.data()), std::streamsize(got.size()));
        QVERIFY(got == want);
        QCOMPARE(Sha(QString::fromStdString(file), 0, lun.bytes), lun.sha256);
    }
    // The non-empty folder's file is untouched, and no member was written.
    QVERIFY(std::filesystem::exists(g.dir.file("full/keep")));
    QVERIFY(g.HashMembers() == g.memberHashes);
}

void LunsTest::fullTargetResumesOnceThereIsRoom()
{
    // The image and its map on a disk that fills up: the export fails, its
    // last save of the map fails too, and the map saved before still
    // continues it once there is room.
    if (::geteuid() != 0)
        QSKIP("needs root to mount a small tmpfs");
    // 6 stripes are 48 MiB, more than the 20 MiB tmpfs mounted below, so the export must run out
    // of room.
    Group g(sample::HealthyGroup(5, {6}), true);
    ShowLuns(g.ctx);
    const QString small = g.File("small");
    QVERIFY(QDir().mkpath(small));
    if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                    QStringLiteral("size=20m"), QStringLiteral("tmpfs"), small}) != 0)
        QSKIP("no tmpfs can be mounted here");
    // Lazily unmounts the tmpfs however the test ends.
    auto unmount = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), small}); });
    const sample::LunOut& lun = g.manifest.luns[0];
    m_fake.imagePath = small + QStringLiteral("/lun.img");
    Export(0, ID_EXPORT_IMAGE);
    QVERIFY(WaitForExport(View()));
    QCOMPARE(m_fake.reports.size(), 1);
    const DamageReportData& full = m_fake.reports[0];
    QCOMPARE(full.state, DamageReportData::State::Failed);
    // Said in the window's words, the system's under their heading.
    QVERIFY2(full.failure.contains(QStringLiteral("目标所在的磁盘已满")), qPrintable(full.failure));
    QCOMPARE(full.mapPath, m_fake.imagePath + QStringLiteral(".map"));
    QVERIFY(full.resumable);
    Export(0, 0);
    QVERIFY(m_fake.menuStates.value(ID_EXPORT_RESUME));

    // Grows the tmpfs to 200 MiB in place. The resume then completes the image to the LUN's hash,
    // using the map saved before the failure.
    QCOMPARE(
        QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,size=200m"), small}),
        0);
    Export(0, ID_EXPORT_RESUME);
    QVERIFY(WaitForExport(View()));
    QCOMPARE(m_fake.reports.size(), 2);
    QVERIFY(m_fake.reports[1].Success());
    QCOMPARE(Sha(m_fake.imagePath, 0, lun.bytes), lun.sha256);
    QVERIFY(g.HashMembers() == g.memberHashes);
}

void LunsTest::parityAuditNamesTheStaleMember_data()
{
    QTest::addColumn<int>("stale");           // member, -1: none
    QTest::addColumn<bool>("whileExporting"); // checked while exporting (校验奇偶), else from the menu
    // A healthy group, checked from the menu: nothing inconsistent and no exclude button.
    QTest::newRow("healthy group, from the menu") << -1 << false;
    // Member 5 stale, checked from the menu, and then excluded with the report's button.
    QTest::newRow("stale member, from the menu, excluded in one click") << 5 << false;
    // Member 5 stale, checked during an export through the settings' parity check.
    QTest::newRow("stale member, while exporting") << 5 << true;
}

void LunsTest::parityAuditNamesTheStaleMember()
{
    QFETCH(int, stale);
    QFETCH(bool, whileExporting);
    TempDir dir;
    sample::GroupPlan plan = sample::HealthyGroup(6, {8});
    // Makes one member hold outdated data; the manifest then lists the stripes whose parity
    // disagrees.
    plan.luns[0].staleMember = stale;
    const sample::Manifest manifest = sample::Generate(plan, dir.file("group"));
    const sample::LunOut& lun = manifest.luns[0];
    QCOMPARE(lun.inconsistentStripes.empty(), stale < 0);
    // Analysed through the source tree, so excluding a member later has a tree to act on.
    QVERIFY(AnalyseInTree(manifest));
    const QString stalePath = stale < 0 ? QString() : QString::fromStdString(manifest.members[size_t(stale)].path);
    const auto inconsistent = std::uint32_t(lun.inconsistentStripes.size());

    if (whileExporting) {
        // The settings' check box for every export; the report says it.
        Export(0, ID_EXPORT_VERIFY);
        QVERIFY(View()->VerifyExports());
        m_fake.imagePath = QString::fromStdString(dir.file("lun.img"));
        Export(0, ID_EXPORT_IMAGE);
        QVERIFY(WaitForExport(View()));
        QCOMPARE(m_fake.reports.size(), 1);
        const DamageReportData& r = m_fake.reports[0];
        QVERIFY(r.parityChecked);
        QCOMPARE(r.inconsistent, inconsistent);
        QCOMPARE(r.stale, stalePath);
        QVERIFY(!r.Success());
        // The export report must count the inconsistent stripes, name the stale member, and use
        // "不一致" ("inconsistent") in its headline instead of success.
        QVERIFY2(DamageHeadline(r).contains(QStringLiteral("不一致")), qPrintable(DamageHeadline(r)));
        return;
    }
    Export(0, ID_VERIFY_PARITY);
    QVERIFY(WaitForVerify(View()));
    QCOMPARE(m_fake.parityReports.size(), 1);
    const ParityReportData& p = m_fake.parityReports[0];
    QCOMPARE(p.state, ParityReportData::State::Finished);
    // Every stripe of the LUN is checked. Ranges are listed only when some stripe disagrees.
    QCOMPARE(p.Checked(), std::uint32_t(lun.stripes));
    QCOMPARE(p.inconsistent, inconsistent);
    QCOMPARE(p.ranges.empty(), stale < 0);
    QCOMPARE(p.stale, stalePath);
    // Per source: the stale one takes part in every inconsistent stripe,
    // any other in fewer.
    QCOMPARE(p.sources.size(), manifest.members.size());
    // The stale member takes part in every inconsistent stripe, and every other member in fewer.
    // In a healthy group all counts are 0.
    for (const ParityReportData::Source& source : p.sources)
        QVERIFY2(source.name == stalePath ? source.inconsistent == inconsistent
                                          : source.inconsistent < inconsistent || inconsistent == 0,
                 qPrintable(source.name));
    // The exclude button is offered only when a stale member was found.
    QCOMPARE(bool(m_fake.parityExclude), stale >= 0);
    if (stale < 0)
        return;

    // One click takes it out of the map, and the window says so at once:
    // the status line, the LUN's tooltip, the next export's report.
    QVERIFY(m_fake.parityExclude());
    CLeftView* tree = m_frame->LeftView();
    QVERIFY(tree->IsExcluded(stale));
    QVERIFY2(tree->StatusText().contains(QStringLiteral("已排除")) &&
                 tree->StatusText().contains(QFileInfo(stalePath).fileName()),
             qPrintable(tree->StatusText()));
    const QString tip = View()->Model()->item(0, 0)->toolTip();
    const QString read = tip.section(QStringLiteral("已排除"), 0, 0);
    // The tooltip lists it under "已排除、由校验重建的源" ("excluded sources, rebuilt from parity"), and not
    // in the part before that heading.
    QVERIFY2(tip.contains(QStringLiteral("已排除、由校验重建的源（1 个）：\n  ") + stalePath) &&
                 !read.contains(stalePath),
             qPrintable(tip));
    m_fake.imagePath = QString::fromStdString(dir.file("current.img"));
    Export(0, ID_EXPORT_IMAGE);
    QVERIFY(WaitForExport(View()));
    QCOMPARE(m_fake.reports.size(), 1);
    // The next export names the excluded member, succeeds, and matches the LUN's true hash, since
    // its part comes from parity.
    QCOMPARE(m_fake.reports[0].excluded, QStringList{stalePath});
    QVERIFY(m_fake.reports[0].Success());
    QCOMPARE(Sha(m_fake.imagePath, 0, lun.bytes), lun.sha256);
}

void LunsTest::vanishedMemberIsNamed()
{
    // A member that goes away during the export: its segments are rebuilt
    // from parity, and the report says which member it was.
    Group g(sample::HealthyGroup(5, {6}));
    // Member 2's reader is wrapped so that only its first 4 reads succeed, as if the disk were
    // unplugged mid-export.
    MemberDisk& member = *g.ctx.members[2];
    member.io = std::make_unique<VanishingIo>(std::move(member.io), 4);
    ShowLuns(g.ctx);
    m_fake.imagePath = g.File("lun.img");
    Export(0, ID_EXPORT_IMAGE);
    QVERIFY(WaitForExport(View()));
    QCOMPARE(m_fake.reports.size(), 1);
    const DamageReportData& r = m_fake.reports[0];
    QVERIFY(r.bytesRebuilt > 0);
    // Exactly one unreadable entry. It starts with the member's source and says "设备已不存在" ("device
    // no longer exists"), and the image still matches the LUN.
    QCOMPARE(r.unreadable.size(), 1);
    QVERIFY2(r.unreadable[0].startsWith(QString::fromStdString(member.source)) &&
                 r.unreadable[0].contains(QStringLiteral("设备已不存在")),
             qPrintable(r.unreadable[0]));
    QCOMPARE(Sha(m_fake.imagePath, 0, g.manifest.luns[0].bytes), g.manifest.luns[0].sha256);
}

// Creates the application QtTest needs and runs every private slot of LunsTest, with init and
// cleanup around each one.
QTEST_MAIN(LunsTest)
#include "ui_luns_test.moc"
