// The source side as a user meets it: the source selection dialog, the tree
// of sources, and the analysis command run from the main window on generated
// disk groups, with the messages it ends with and the guards while it runs.
#include "TempDir.h"
#include "disk/Drives.h"
#include "engine/Context.h"
#include "tools/Sample.h"
#include "ui/app/MainFrm.h"
#include "ui/common/Busy.h"
#include "ui/common/Commands.h"
#include "ui/common/DialogUnits.h"
#include "ui/common/Texts.h"
#include "ui/common/WindowMessages.h"
#include "ui/luns/TessalyView.h"
#include "ui/sources/ChooseDevice.h"
#include "ui/sources/LeftView.h"
#include "ui/sources/MemberMapDlg.h"
#include "ui/sources/SourceDialogs.h"

#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QStandardItemModel>
#include <QTableWidget>
#include <QtTest>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace corvane;
using namespace corvane::ui;
using corvane::test::TempDir;

namespace {

// Caption every message box of the tree is expected to carry; the tests compare it with the
// caption the fake box records.
const QString kCaptionText = QStringLiteral("Corvane For HP Eva");

// One message box as the fake box recorded it, with the widget it was shown over, so tests can
// check both the words and the owner.
struct Box {
    QString text;
    QString caption;
    QWidget* owner = nullptr;
};

// What the member images hold before an analysis: size and SHA-256.
struct ImageState {
    std::string path;
    std::uint64_t size = 0;
    std::string sha;
    friend bool operator==(const ImageState&, const ImageState&) = default;
};

// Takes the size and the SHA-256 of every member image, hashing from byte 0 to the file's end;
// comparing a snapshot from before an analysis with one from after shows that no image changed.
std::vector<ImageState> Snapshot(const sample::Manifest& m)
{
    std::vector<ImageState> out;
    for (const auto& member : m.members) {
        const auto size = std::filesystem::file_size(member.path);
        out.push_back({member.path, size, sample::Sha256OfFile(member.path, 0, size)});
    }
    return out;
}

// Probes drive number in a child process running as nobody; says whether
// the probe offers it and whether the same user could open it for writing.
QString ProbeAsNobody(int number, const QString& node)
{
    // Pipe for the child's one-byte answer: the child writes to fds[1] and the parent reads
    // fds[0].
    int fds[2];
    if (::pipe(fds) != 0)
        return QStringLiteral("no pipe");
    // Converted before the fork so the child only needs the finished bytes.
    const QByteArray path = node.toLocal8Bit();
    // If the fork fails, pid is negative: the child branch is skipped, nothing is read and the
    // result is "no answer".
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Stays 'x' when any privilege drop fails, which maps to "could not become nobody" below.
        char answer = 'x';
        // Groups are dropped first and the group id set before the user id, because once the user
        // id is no longer root the process may not change its groups.
        if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
            ::setresuid(65534, 65534, 65534) == 0) {
            // The probe runs with nobody's rights, so the answer shows what an ordinary user is
            // offered.
            const bool offered = ProbeDrive(number).has_value();
            const int rw = ::open(path.constData(), O_RDWR | O_CLOEXEC);
            // Four letters for the four combinations of offered and writable; for example, a drive
            // that is offered but cannot be opened O_RDWR gives 'o'.
            answer = offered ? (rw < 0 ? 'o' : 'w') : (rw < 0 ? 'n' : 'm');
        }
        // _exit leaves the child without running the parent's exit handlers or destructors it
        // inherited through the fork.
        [[maybe_unused]] const ssize_t n = ::write(fds[1], &answer, 1);
        ::_exit(0);
    }
    ::close(fds[1]);
    char answer = 0;
    const ssize_t got = pid > 0 ? ::read(fds[0], &answer, 1) : -1;
    ::close(fds[0]);
    // Reaped after the read so no zombie child is left behind.
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
    // Zero bytes, meaning the child wrote nothing, or a failed read both end here.
    if (got != 1)
        return QStringLiteral("no answer");
    switch (answer) {
    case 'o':
        return QStringLiteral("offered, not writable");
    case 'w':
        return QStringLiteral("offered, writable");
    case 'n':
        return QStringLiteral("not offered");
    case 'm':
        return QStringLiteral("not offered, writable");
    default:
        return QStringLiteral("could not become nobody");
    }
}

void AddSource(const QString& name)
{
    // The UTF-16 copy must outlive the send, because only a pointer to its characters travels in
    // the LPARAM.
    const std::u16string text = name.toStdU16String();
    SendWindowMessage(g_hLeftView, WM_ADD_SOURCE, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

} // namespace

class SourcesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CMainFrame> m_frame;
    // Drive numbers the fake probe reports as present; every other number is reported as absent.
    std::set<int> m_openable;
    // Every number the fake probe was asked for, in the order asked.
    std::vector<int> m_probed;
    // Each open-file trip takes the first entry; an empty entry stands for a cancelled trip.
    QStringList m_images; // what the open-file dialog answers, in turn
    // Every message box the fake box was asked to show, in order.
    std::vector<Box> m_boxes;

    CLeftView* Tree() const { return m_frame->LeftView(); }
    CTessalyView* Luns() const { return m_frame->LunView(); }
    // Texts of Root's children in tree order; one entry per source added.
    QStringList TreeTexts() const
    {
        QStringList out;
        for (int i = 0; i < Tree()->RootItem()->childCount(); ++i)
            out << Tree()->RootItem()->child(i)->text(0);
        return out;
    }
    // The context's source paths in order; the tests expect this list to match TreeTexts one for
    // one.
    QStringList ContextSources() const
    {
        QStringList out;
        for (const auto& s : Tree()->Context().sources)
            out << QString::fromStdString(s.path);
        return out;
    }
    // Runs "初始化lun信息" (or another command that analyses) from the
    // frame and waits for the worker to end.
    bool Analyse(int command = ID_INIT_LUN_INFO)
    {
        // The spy is made before the command starts, so that a worker that finishes quickly is not
        // missed.
        QSignalSpy done(Tree(), &CLeftView::analysisFinished);
        // A command the frame refuses, for example while another analysis runs, fails at once
        // without waiting.
        if (!m_frame->ExecuteCommand(command))
            return false;
        // Waits up to 60 s for the signal, then also requires that the tree no longer reports a
        // running analysis.
        return done.wait(60000) && !Tree()->AnalysisRunning();
    }
    // Adds each member path of the group in the manifest's order, the same path a user would add
    // through the dialog.
    void AddGroup(const sample::Manifest& m)
    {
        for (const auto& s : m.Sources())
            AddSource(QString::fromStdString(s));
    }
    void ExpectRowsOf(const sample::Manifest& m)
    {
        // Checks the list against the manifest row by row: group in column 0, id in column 1, size
        // in whole GiB in column 2, for example "2G" for a 2 GiB LUN.
        const EvaContext& ctx = Tree()->Context();
        QCOMPARE(Luns()->Model()->rowCount(), int(m.luns.size()));
        QCOMPARE(ctx.lunList.size(), m.luns.size());
        for (int i = 0; i < int(m.luns.size()); ++i) {
            const auto& want = m.luns[size_t(i)];
            QCOMPARE(Luns()->Model()->item(i, 0)->text(), QString::number(want.group));
            QCOMPARE(Luns()->Model()->item(i, 1)->text(), QString::number(want.id));
            QCOMPARE(Luns()->Model()->item(i, 2)->text(), QStringLiteral("%1G").arg(want.sizeGiB));
            // Each row points at the entry of the analysis it shows.
            QCOMPARE(Luns()->RowEntry(i), ctx.lunList[size_t(i)].get());
            // The worker probed it: sample LUNs hold a pattern, nothing more.
            QVERIFY2(Luns()->Model()->item(i, 0)->toolTip().endsWith(QStringLiteral("\n内容：未识别到任何内容")),
                     qPrintable(Luns()->Model()->item(i, 0)->toolTip()));
        }
    }

private Q_SLOTS:
    // Every test starts from a fresh frame, with the probe, file dialog and message box replaced
    // by fakes that read and record this object's fields.
    void init()
    {
        m_openable.clear();
        m_probed.clear();
        m_images.clear();
        m_boxes.clear();
        // The fakes are installed before the frame is built, so the frame and the dialogs it
        // creates see them from the start.
        CSourceDialogs d;
        d.probeDrive = [this](int n) -> std::optional<QString> {
            m_probed.push_back(n);
            if (!m_openable.count(n))
                return std::nullopt;
            // The info text for a present drive, e.g. "Fake disk 3"; drivesProbedInOrder compares
            // the list's second column with exactly this text.
            return QStringLiteral("Fake disk %1").arg(n);
        };
        // One file per trip; an empty name is a trip cancelled.
        d.imageFiles = [this](QWidget*) {
            // Always at most one file per trip, so each OnAddImage call adds no more than one row.
            return m_images.isEmpty() ? QStringList() : QStringList{m_images.takeFirst()};
        };
        d.messageBox = [this](QWidget* owner, const QString& text, const QString& caption) {
            m_boxes.push_back({text, caption, owner});
        };
        CSourceDialogs::Install(d);
        // The frame's add-device command opens the real source dialog, which in turn calls the
        // fakes above.
        CMainFrame::SetAddDeviceDialog(&RunChooseDevice);
        m_frame = std::make_unique<CMainFrame>();
        QVERIFY(m_frame->Create());
    }

    // The frame goes first, while the fakes it may still call are installed; the default dialogs
    // are put back afterwards for the next test.
    void cleanup()
    {
        m_frame.reset();
        CMainFrame::SetAddDeviceDialog({});
        CSourceDialogs::Install(CSourceDialogs::Defaults());
        // A guard still held here would mean an analysis or a box outlived its test.
        QVERIFY(!IsBusy());
    }

    // ---- the dialog ----

    void dialogLayoutAndList()
    {
        // Made with the frame as its parent, as the frame's own command makes it.
        CChooseDevice dlg(m_frame.get());
        QCOMPARE(dlg.windowTitle(), QStringLiteral("选择源"));
        const CDialogUnits du(dlg.font());
        // Sizes are given in dialog units and mapped through the dialog's font, e.g. 303 by 159
        // units for the whole dialog.
        QCOMPARE(dlg.size(), du.MapDialogSize(303, 159));
        QCOMPARE(dlg.List()->geometry(), du.MapDialogRect(7, 7, 289, 127));
        // Each button: its widget, its text and its left edge in dialog units; all three share y
        // 135, width 50 and height 14.
        const struct {
            QPushButton* button;
            QString text;
            int x;
        } buttons[] = {{dlg.AddImageButton(), QStringLiteral("添加镜像文件"), 110},
                       {dlg.OkButton(), QStringLiteral("确定"), 171},
                       {dlg.CancelButton(), QStringLiteral("取消"), 237}};
        // Right edge of the previous button in pixels; 0 before the first button.
        int right = 0;
        for (const auto& b : buttons) {
            QCOMPARE(b.button->text(), b.text);
            const QRect want = du.MapDialogRect(b.x, 135, 50, 14);
            QCOMPARE(b.button->pos(), want.topLeft());
            // Never cut: at least the template's size and the text's own.
            QVERIFY(b.button->width() >= std::max(want.width(), b.button->sizeHint().width()));
            // Nor over the next button or past the dialog's edge.
            QVERIFY2(b.button->x() >= right, qPrintable(b.text));
            // QRect::right() is x + width - 1, so the next button's x must be at least this value
            // to stay clear of it.
            right = b.button->geometry().right();
        }
        // The last button's right edge must lie inside the dialog.
        QVERIFY(right < dlg.width());
        QVERIFY(dlg.OkButton()->isDefault());
        // A fixed dialog: caption and close button, nothing to minimise or
        // maximise, and the toolkit adds no buttons of its own.
        const Qt::WindowFlags flags = dlg.windowFlags();
        QVERIFY(flags & Qt::CustomizeWindowHint);
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(!(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        // Equal minimum and maximum sizes mean the user cannot resize the dialog.
        QCOMPARE(dlg.minimumSize(), dlg.maximumSize());

        QTableWidget* list = dlg.List();
        QCOMPARE(list->columnCount(), 2);
        QCOMPARE(list->horizontalHeaderItem(0)->text(), QStringLiteral("设备名称"));
        QCOMPARE(list->horizontalHeaderItem(1)->text(), QStringLiteral("信息"));
        // Column widths are read after show(), once the list has a viewport of its final width.
        dlg.show();
        QCOMPARE(list->columnWidth(0), 200);
        // The information column fills the rest of the list.
        QVERIFY(list->columnWidth(1) >= 200);
        // Together the two columns fill the viewport exactly, with no gap or overflow.
        QCOMPARE(list->columnWidth(0) + list->columnWidth(1), list->viewport()->width());
        QVERIFY(list->showGrid());
        QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    }

    void drivesProbedInOrder()
    {
        // 128 lies past the probed range, so only 0, 1 and 3 can give rows.
        m_openable = {0, 1, 3, 128};
        // Built without a parent; the probe runs before any call on the dialog, since m_probed is
        // checked right away.
        CChooseDevice dlg;
        // 0 to 127, each once, in increasing order; 128 is never asked.
        std::vector<int> all(kProbedDrives);
        for (int n = 0; n < kProbedDrives; ++n)
            all[size_t(n)] = n;
        QCOMPARE(m_probed, all);
        QTableWidget* list = dlg.List();
        // Three rows, one for each openable drive below the limit, in probe order.
        QCOMPARE(list->rowCount(), 3);
        const int numbers[] = {0, 1, 3};
        for (int row = 0; row < 3; ++row) {
            QCOMPARE(list->item(row, 0)->text(), QStringLiteral("\\\\.\\Physicaldrive%1").arg(numbers[row]));
            QCOMPARE(list->item(row, 1)->text(), QStringLiteral("Fake disk %1").arg(numbers[row]));
            // Drives come unchecked but checkable, unlike images, which come checked.
            QCOMPARE(list->item(row, 0)->checkState(), Qt::Unchecked);
            QVERIFY(list->item(row, 0)->flags() & Qt::ItemIsUserCheckable);
        }
    }

    void imageRows()
    {
        // Drive 2 takes row 0, so the images land in rows 1 and 2.
        m_openable = {2};
        // The empty name in the middle is the cancelled trip.
        m_images = {QStringLiteral("/data/case 7/disk0.img"), QString(), QStringLiteral("/mnt/镜像/盘1.img")};
        CChooseDevice dlg;
        dlg.OnAddImage();
        dlg.OnAddImage(); // cancelled: no row
        // The third trip goes through the button itself, not through the slot, so the button must
        // be wired to the same handler.
        QTest::mouseClick(dlg.AddImageButton(), Qt::LeftButton);
        QTableWidget* list = dlg.List();
        QCOMPARE(list->rowCount(), 3);
        // The full path, after the drives; chosen as added, so OK at once
        // hands them on.
        QCOMPARE(list->item(1, 0)->text(), QStringLiteral("/data/case 7/disk0.img"));
        QCOMPARE(list->item(2, 0)->text(), QStringLiteral("/mnt/镜像/盘1.img"));
        // An image row has no info text of its own unless a mapfile is found beside it.
        QCOMPARE(list->item(1, 1)->text(), QString());
        QCOMPARE(list->item(2, 0)->checkState(), Qt::Checked);
        // Only the checked rows are chosen: the two images, not drive 2.
        QCOMPARE(dlg.ChosenSources(),
                 (QStringList{QStringLiteral("/data/case 7/disk0.img"), QStringLiteral("/mnt/镜像/盘1.img")}));
        // A group's members in one trip of the file dialog.
        CSourceDialogs d = CSourceDialogs::Current();
        // A dialog that hands three files back in one trip.
        d.imageFiles = [](QWidget*) {
            return QStringList{QStringLiteral("/g/m2.img"), QStringLiteral("/g/m3.img"), QStringLiteral("/g/m4.img")};
        };
        CSourceDialogs::Install(d);
        dlg.OnAddImage();
        // Three rows so far plus three from this one trip.
        QCOMPARE(list->rowCount(), 6);
        // mid(2) skips the two earlier images; the new three follow in the order handed back.
        QCOMPARE(dlg.ChosenSources().mid(2),
                 (QStringList{QStringLiteral("/g/m2.img"), QStringLiteral("/g/m3.img"), QStringLiteral("/g/m4.img")}));
    }

    void imagePathsAreShownWhole()
    {
        // Two groups' members that differ only in a folder deep inside.
        const QString stem = QStringLiteral("/srv/recovery/cases/2024-03-customer-with-a-long-name/");
        // Two paths that differ only in one folder deep inside; an elided middle could make them
        // look the same.
        m_images = {stem + QStringLiteral("disk-group-A/images/member-disk-07.img"),
                    stem + QStringLiteral("disk-group-B/images/member-disk-07.img")};
        CChooseDevice dlg;
        dlg.OnAddImage();
        dlg.OnAddImage();
        dlg.show();
        // The widths are only final once the dialog is exposed.
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QTableWidget* list = dlg.List();
        QStringList seen;
        for (int row = 0; row < 2; ++row) {
            // What the list paints for the row: the whole name, never cut.
            QStyleOptionViewItem option;
            option.initFrom(list->viewport());
            option.rect = list->visualItemRect(list->item(row, 0));
            option.font = list->font();
            const QModelIndex index = list->model()->index(row, 0);
            auto* delegate = list->itemDelegateForIndex(index);
            QVERIFY(delegate);
            // If the wanted width fits the column, the text is painted whole and not elided.
            QVERIFY2(delegate->sizeHint(option, index).width() <= list->columnWidth(0),
                     qPrintable(list->item(row, 0)->text()));
            seen << list->item(row, 0)->text();
        }
        QVERIFY(seen[0] != seen[1]);
        QVERIFY(seen[0].endsWith(QStringLiteral("disk-group-A/images/member-disk-07.img")));
        // Wider than the list: it scrolls sideways instead of cutting.
        QVERIFY(list->columnWidth(0) > list->viewport()->width());
        QVERIFY(list->horizontalScrollBar()->maximum() > 0);
    }

    void chosenRowsHandedOnceInOrder_data()
    {
        // Row numbers to check, row numbers to select, and the sources expected to reach the tree.
        QTest::addColumn<QList<int>>("checked");
        QTest::addColumn<QList<int>>("selected");
        QTest::addColumn<QStringList>("expected");
        const QString d0 = QStringLiteral("\\\\.\\Physicaldrive0");
        const QString d1 = QStringLiteral("\\\\.\\Physicaldrive1");
        const QString d3 = QStringLiteral("\\\\.\\Physicaldrive3");
        const QString a = QStringLiteral("/img/a.img");
        const QString b = QStringLiteral("/img/b.img");
        // Rows: drive 0, 1, 3, then images a, b.
        QTest::newRow("nothing chosen") << QList<int>{} << QList<int>{} << QStringList{};
        QTest::newRow("checked only") << QList<int>{1, 4} << QList<int>{} << QStringList{d1, b};
        QTest::newRow("selected only") << QList<int>{} << QList<int>{3, 0} << QStringList{d0, a};
        QTest::newRow("checked and selected once") << QList<int>{2} << QList<int>{2} << QStringList{d3};
        // Checked {4, 0} and selected {3, 0, 1} join to rows 0, 1, 3 and 4, handed on in list
        // order; row 0 is in both sets and appears once.
        QTest::newRow("mixed, list order") << QList<int>{4, 0} << QList<int>{3, 0, 1} << QStringList{d0, d1, a, b};
    }

    void chosenRowsHandedOnceInOrder()
    {
        QFETCH(QList<int>, checked);
        QFETCH(QList<int>, selected);
        QFETCH(QStringList, expected);
        // Three drives and two images make five rows, matching the data rows' numbering.
        m_openable = {0, 1, 3};
        m_images = {QStringLiteral("/img/a.img"), QStringLiteral("/img/b.img")};
        CChooseDevice dlg(m_frame.get());
        dlg.OnAddImage();
        dlg.OnAddImage();
        QTableWidget* list = dlg.List();
        QCOMPARE(list->rowCount(), 5);
        // (Images come checked; each row as the case has it.)
        for (int row = 0; row < list->rowCount(); ++row)
            list->item(row, 0)->setCheckState(checked.contains(row) ? Qt::Checked : Qt::Unchecked);
        for (int row : selected)
            list->selectionModel()->select(list->model()->index(row, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
        dlg.show();
        QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
        // OK closes the dialog as accepted before the sources are checked.
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        // What reached the tree through WM_ADD_SOURCE, and the context.
        QCOMPARE(TreeTexts(), expected);
        QCOMPARE(ContextSources(), expected);
        // No box: handing sources on raises no message.
        QVERIFY(m_boxes.empty());
    }

    void imageMapfilesAreOfferedAttachedAndHandedOn()
    {
        // a.img has its ddrescue map beside it; b.img gets one chosen by
        // hand, after a file that is no mapfile was refused.
        QTemporaryDir tmp;
        // Writes a file with the given bytes into the temporary folder.
        auto write = [&](const QString& name, const QByteArray& text) {
            QFile f(tmp.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(text);
        };
        // The images can be empty; only their paths and the maps beside them matter here.
        write(QStringLiteral("a.img"), "");
        write(QStringLiteral("a.img.map"), "0 +\n0 0x1000 +\n");
        write(QStringLiteral("b.img"), "");
        write(QStringLiteral("b.bad"), "0 +\n0 0x1000 +\n0x2000 0x1000 -\n");
        write(QStringLiteral("b.log"), "0x0 ?\n0x0 0x1000 -\n");
        m_images = {tmp.filePath(QStringLiteral("a.img")), tmp.filePath(QStringLiteral("b.img"))};
        // The hand-picked maps, in the order the fake map dialog returns them.
        QStringList maps = {tmp.filePath(QStringLiteral("b.bad")), tmp.filePath(QStringLiteral("b.log"))};
        CSourceDialogs d = CSourceDialogs::Current();
        // Each call takes the next map; an empty string once the list is exhausted.
        d.mapFile = [&maps](QWidget*, const QString&) { return maps.isEmpty() ? QString() : maps.takeFirst(); };
        CSourceDialogs::Install(d);
        // No drives are openable here, so rows 0 and 1 are the two images.
        CChooseDevice dlg(m_frame.get());
        dlg.OnAddImage();
        dlg.OnAddImage();
        QTableWidget* list = dlg.List();
        // a.img.map is attached without a dialog, and the row's info column names it.
        QCOMPARE(dlg.RowMap(0), tmp.filePath(QStringLiteral("a.img.map")));
        QVERIFY(list->item(0, 1)->text().contains(QStringLiteral("a.img.map")));
        QCOMPARE(dlg.RowMap(1), QString());
        list->setCurrentCell(1, 0);
        dlg.OnAttachMap(); // b.bad: refused, naming the line
        QCOMPARE(m_boxes.size(), size_t(1));
        QVERIFY2(m_boxes[0].text.contains(QStringLiteral("line 3")), qPrintable(m_boxes[0].text));
        QCOMPARE(dlg.RowMap(1), QString());
        // Second call: b.log is accepted and attached to the current row, row 1.
        dlg.OnAttachMap(); // b.log
        QCOMPARE(dlg.RowMap(1), tmp.filePath(QStringLiteral("b.log")));
        for (int row : {0, 1})
            list->item(row, 0)->setCheckState(Qt::Checked);
        dlg.show();
        QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
        // The tree shows each map under its source; the context has them.
        QCOMPARE(Tree()->RootItem()->childCount(), 2);
        for (int i = 0; i < 2; ++i) {
            QTreeWidgetItem* source = Tree()->RootItem()->child(i);
            QCOMPARE(source->childCount(), 1);
            // Source i of the tree is sources[i] of the context, and its one child shows that
            // source's mapfile.
            const std::string& mapfile = Tree()->Context().sources[size_t(i)].mapfile;
            QVERIFY(!mapfile.empty());
            QVERIFY(source->child(0)->text(0).contains(QString::fromStdString(mapfile)));
        }
    }

    void cancelHandsOnNothing()
    {
        m_openable = {0, 1};
        m_images = {QStringLiteral("/img/a.img")};
        CChooseDevice dlg(m_frame.get());
        dlg.OnAddImage();
        // Everything is checked and selected, so only Cancel can be what keeps it out.
        for (int row = 0; row < dlg.List()->rowCount(); ++row)
            dlg.List()->item(row, 0)->setCheckState(Qt::Checked);
        dlg.List()->selectAll();
        dlg.show();
        QTest::mouseClick(dlg.CancelButton(), Qt::LeftButton);
        QCOMPARE(dlg.result(), int(QDialog::Rejected));
        // Nothing reached the tree or the context.
        QCOMPARE(Tree()->RootItem()->childCount(), 0);
        QVERIFY(Tree()->Context().sources.empty());
    }

    void readOnlyLoopDeviceIsOffered()
    {
        // Attaching a loop device and changing a device node's mode both need root.
        if (geteuid() != 0)
            QSKIP("needs root to attach a loop device");
        TempDir dir;
        // A five-member group with one LUN; member 0 is later read through a loop device.
        const sample::Manifest m = sample::Generate(sample::HealthyGroup(5, {2}), dir.path().string());
        const auto before = Snapshot(m);
        // Read-only: opening it for writing fails, as behind a write blocker.
        QProcess attach;
        // -r attaches read-only, -f takes the first free device, and --show prints its node.
        attach.start(QStringLiteral("losetup"), {QStringLiteral("-r"), QStringLiteral("-f"), QStringLiteral("--show"),
                                                 QString::fromStdString(m.members[0].path)});
        if (!attach.waitForFinished(10000) || attach.exitCode() != 0)
            QSKIP("no loop device can be attached here");
        const QString node = QString::fromUtf8(attach.readAllStandardOutput()).trimmed();
        // Detached however the test ends, including on a failed check or a skip.
        auto detach = qScopeGuard([&] { QProcess::execute(QStringLiteral("losetup"), {QStringLiteral("-d"), node}); });
        int number = -1;
        // The drive's number is its index in ListDrives, the same number the probe is asked for.
        const auto drives = JFileHandle::ListDrives();
        for (size_t i = 0; i < drives.size(); ++i)
            if (QString::fromStdString(drives[i].devNode) == node)
                number = int(i);
        // A number at or past kProbedDrives would never be probed by the dialog, so the test
        // cannot go on.
        QVERIFY2(number >= 0 && number < kProbedDrives, qPrintable(node));
        const std::optional<QString> info = ProbeDrive(number);
        QVERIFY(info);
        QVERIFY2(info->contains(node), qPrintable(*info));

        // A user who may read the drive but not write it (root may always
        // write): the drive is still offered.
        struct stat st {};
        QVERIFY(::stat(node.toLocal8Bit().constData(), &st) == 0);
        // 0644 lets any user read the node but only the owner write it.
        QVERIFY(::chmod(node.toLocal8Bit().constData(), 0644) == 0);
        // Puts back the permission bits saved by stat, whatever happens later.
        auto restoreMode = qScopeGuard([&] { ::chmod(node.toLocal8Bit().constData(), st.st_mode & 07777); });
        // Even a user who cannot open the node for writing must be offered the drive.
        QCOMPARE(ProbeAsNobody(number, node), QStringLiteral("offered, not writable"));

        // The real probe lists it; chosen with the other members as images,
        // the analysis reads the group through it.
        CSourceDialogs::Install(CSourceDialogs::Defaults());
        CSourceDialogs d;
        QStringList images;
        for (size_t i = 1; i < m.members.size(); ++i)
            images << QString::fromStdString(m.members[i].path);
        // Members 1 and up are handed back one per trip, in order.
        d.imageFiles = [&images](QWidget*) {
            return images.isEmpty() ? QStringList() : QStringList{images.takeFirst()};
        };
        d.messageBox = [this](QWidget* owner, const QString& text, const QString& caption) {
            m_boxes.push_back({text, caption, owner});
        };
        CSourceDialogs::Install(d);
        CChooseDevice dlg(m_frame.get());
        const QString name = QStringLiteral("\\\\.\\Physicaldrive%1").arg(number);
        // The drive must appear exactly once, with the same info text that ProbeDrive gave.
        const auto rows = dlg.List()->findItems(name, Qt::MatchExactly);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(dlg.List()->item(rows[0]->row(), 1)->text(), *info);
        rows[0]->setCheckState(Qt::Checked);
        // One trip per remaining member, each new last row checked by hand.
        for (int i = 1; i < int(m.members.size()); ++i) {
            dlg.OnAddImage();
            dlg.List()->item(dlg.List()->rowCount() - 1, 0)->setCheckState(Qt::Checked);
        }
        dlg.OnOK();
        // One tree entry per member; the drive comes first because drive rows come before image
        // rows.
        QCOMPARE(TreeTexts().size(), int(m.members.size()));
        QCOMPARE(TreeTexts().first(), name);
        QVERIFY(Analyse());
        QVERIFY(m_boxes.empty());
        ExpectRowsOf(m);
        // The analysis read the group without changing any member image.
        QVERIFY(Snapshot(m) == before);
    }

    void driveThatBecameAnotherDiskIsRefused()
    {
        // A drive added by its number, then its loop device detached and
        // another file attached at the same node: the name now leads to
        // another disk, and the analysis reads nothing of it.
        if (geteuid() != 0)
            QSKIP("needs root to attach loop devices");
        TempDir dir;
        const QString first = QString::fromStdString(dir.file("first.img"));
        const QString second = QString::fromStdString(dir.file("second.img"));
        // The comma expression creates each file through a temporary ofstream, then resize_file
        // grows it to 4 MiB (4 << 20 bytes).
        for (const QString& f : {first, second})
            std::filesystem::resize_file((std::ofstream(f.toStdString()), f.toStdString()), 4 << 20);
        // Runs losetup with a 10 s limit; it succeeds only on a normal exit with code 0, and can
        // trim stdout into out.
        const auto run = [](const QStringList& args, QString* out = nullptr) {
            QProcess p;
            p.start(QStringLiteral("losetup"), args);
            const bool ok = p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
            if (out)
                *out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
            return ok;
        };
        QString node;
        // Read-only attach of first.img; the printed node is kept for reattaching.
        if (!run({QStringLiteral("-r"), QStringLiteral("-f"), QStringLiteral("--show"), first}, &node))
            QSKIP("no loop device can be attached here");
        // Whatever ends up at the node is ours, and goes however this ends.
        auto detach = qScopeGuard([&] { run({QStringLiteral("-d"), node}); });
        int number = -1;
        const auto drives = JFileHandle::ListDrives();
        for (size_t i = 0; i < drives.size(); ++i)
            if (QString::fromStdString(drives[i].devNode) == node)
                number = int(i);
        // The tree is then given the drive by number, as the dialog would hand it on.
        QVERIFY2(number >= 0, qPrintable(node));
        const QString name = QStringLiteral("\\\\.\\Physicaldrive%1").arg(number);
        AddSource(name);
        // The tree shows the node and what the disk is.
        QTreeWidgetItem* identity = Tree()->SourceItem(0)->child(0);
        QVERIFY(identity);
        QVERIFY2(identity->text(0).startsWith(node) && identity->text(0).contains(QStringLiteral("first.img")) &&
                     identity->toolTip(0).contains(first),
                 qPrintable(identity->text(0)));

        // The node is freed so that second.img can be attached at the same path.
        QVERIFY(run({QStringLiteral("-d"), node}));
        bool attached = false;
        // Up to 50 tries, 100 ms apart: about 5 s for the node to become free.
        for (int attempt = 0; attempt < 50 && !attached; ++attempt) {
            // Without -f this asks for that exact node, so the drive number now leads to
            // second.img.
            attached = run({QStringLiteral("-r"), node, second});
            if (!attached)
                QTest::qWait(100); // udev may still hold the node
        }
        if (!attached)
            QSKIP("another loop device took the node meanwhile");

        QVERIFY(Analyse());
        // One box, from the analysis, refusing the disk.
        QCOMPARE(m_boxes.size(), size_t(1));
        const QString text = m_boxes[0].text;
        // What the name leads to now; its identity line must appear in the box beside the one
        // recorded when the drive was added.
        const std::optional<JFileHandle::DriveInfo> now = JFileHandle::IdentifyDrive(name.toStdString());
        QVERIFY(now);
        // Both disks named: the one added and the one the name leads to.
        QVERIFY2(text.contains(name) && text.contains(first) && text.contains(DriveIdentityLine(*now)),
                 qPrintable(text));
        // Nothing was opened and no rows were made from the other disk, and the guard is released.
        QVERIFY(Tree()->Context().members.empty());
        QCOMPARE(Luns()->Model()->rowCount(), 0);
        QVERIFY(!IsBusy());
    }

    // ---- the tree ----

    void sourcesAddedUnderRoot()
    {
        // A fresh tree holds only Root.
        QCOMPARE(Tree()->topLevelItemCount(), 1);
        QCOMPARE(Tree()->RootItem()->text(0), QStringLiteral("Root"));
        // The same drive given twice, with an image between; both copies are kept.
        const QStringList names = {QStringLiteral("\\\\.\\Physicaldrive2"),
                                   QStringLiteral("/cases/镜像 一/member0.img"),
                                   QStringLiteral("\\\\.\\Physicaldrive2")};
        for (const QString& n : names)
            AddSource(n);
        // In the order added, the same source twice held twice.
        QCOMPARE(TreeTexts(), names);
        QCOMPARE(ContextSources(), names);
        // Long paths are cut in the middle (start and file name stay), and
        // each is whole in its tooltip.
        QCOMPARE(Tree()->textElideMode(), Qt::ElideMiddle);
        // The tooltip holds the whole path even when the item text is elided.
        QCOMPARE(Tree()->SourceItem(1)->toolTip(0), names[1]);
        QVERIFY(Tree()->RootItem()->isExpanded());
        QVERIFY(m_boxes.empty());
    }

    void untranslatableNameIsRefused()
    {
        AddSource(QStringLiteral("/img/ok.img"));
        // An unpaired surrogate has no narrow form.
        const std::u16string bad = u"/img/\xD800x.img";
        SendWindowMessage(g_hLeftView, WM_ADD_SOURCE, 0, reinterpret_cast<LPARAM>(bad.c_str()));
        QCOMPARE(m_boxes.size(), size_t(1));
        QCOMPARE(m_boxes[0].text, QStringLiteral("Invalid UTF-8 sequence."));
        QCOMPARE(m_boxes[0].caption, kCaptionText);
        // The box is owned by the tree, which refused the name.
        QCOMPARE(m_boxes[0].owner, static_cast<QWidget*>(Tree()));
        // Nothing added, and the program goes on adding.
        AddSource(QStringLiteral("/img/next.img"));
        const QStringList want = {QStringLiteral("/img/ok.img"), QStringLiteral("/img/next.img")};
        QCOMPARE(TreeTexts(), want);
        QCOMPARE(ContextSources(), want);
    }

    void removeSource_data()
    {
        // Index of the source made current, or -1 for Root; whether to press Delete or trigger the
        // menu action; and what is left afterwards.
        QTest::addColumn<int>("current");
        QTest::addColumn<bool>("useKey");
        QTest::addColumn<QStringList>("left");
        QTest::newRow("middle by Delete") << 1 << true << QStringList{"a", "c"};
        QTest::newRow("first by the menu entry") << 0 << false << QStringList{"b", "c"};
        QTest::newRow("Root is kept") << -1 << true << QStringList{"a", "b", "c"};
    }

    void removeSource()
    {
        QFETCH(int, current);
        QFETCH(bool, useKey);
        QFETCH(QStringList, left);
        for (const char* n : {"a", "b", "c"})
            AddSource(QString::fromLatin1(n));
        // -1 makes Root current; removing it must do nothing.
        Tree()->setCurrentItem(current < 0 ? Tree()->RootItem() : Tree()->SourceItem(current));
        if (useKey)
            QTest::keyClick(Tree(), Qt::Key_Delete);
        else
            Tree()->RemoveAction()->trigger();
        QCOMPARE(TreeTexts(), left);
        // Child i of Root stays sources[i].
        QCOMPARE(ContextSources(), left);
    }

    void removingASourceDropsTheAnalysis_data()
    {
        // With 5, every source of the five-member group goes.
        QTest::addColumn<int>("removed"); // sources removed, from the last
        QTest::newRow("one of them") << 1;
        QTest::newRow("every one") << 5;
    }

    void removingASourceDropsTheAnalysis()
    {
        QFETCH(int, removed);
        TempDir dir;
        // A five-member group with two LUNs.
        const sample::Manifest m = sample::Generate(sample::HealthyGroup(5, {2, 1}), dir.path().string());
        AddGroup(m);
        QVERIFY(Analyse());
        ExpectRowsOf(m);
        for (int i = 0; i < removed; ++i) {
            // The last source each time, so the remaining ones keep their indexes.
            Tree()->setCurrentItem(Tree()->SourceItem(Tree()->RootItem()->childCount() - 1));
            QVERIFY(Tree()->OnRemoveSource());
        }
        // The list no longer offers LUNs read from a source that is gone,
        // and the members the analysis opened are closed.
        QCOMPARE(Luns()->Model()->rowCount(), 0);
        // The list drops its pointer to the context along with its rows, so no row reaches entries
        // from the old analysis.
        QVERIFY(Luns()->m_pContext == nullptr);
        QVERIFY(Tree()->Context().members.empty());
        QVERIFY(Tree()->Context().lunList.empty());
        QCOMPARE(int(Tree()->Context().sources.size()), int(m.Sources().size()) - removed);
        // No leftover message is shown for the removed sources.
        QVERIFY(m_frame->MessageLabel()->isHidden());
        QVERIFY(Luns()->RowEntry(0) == nullptr);
        // While a source remains, the test ends here; only with all gone is the group added again.
        if (removed < int(m.Sources().size()))
            return;
        // Adding the group again and analysing gives the list back.
        AddGroup(m);
        QVERIFY(Analyse());
        ExpectRowsOf(m);
    }

    // ---- the analysis ----

    void healthyGroupFillsTheList()
    {
        TempDir dir;
        // Six members and three LUNs.
        sample::GroupPlan groupPlan = sample::HealthyGroup(6, {2, 1, 3});
        const sample::Manifest m = sample::Generate(groupPlan, dir.path().string());
        const auto before = Snapshot(m);
        AddGroup(m);
        QVERIFY(Analyse());
        QVERIFY(m_boxes.empty());
        ExpectRowsOf(m);
        QCOMPARE(Luns()->m_pContext, &Tree()->Context());
        // Each source says which disk it was.
        for (int i = 0; i < int(m.members.size()); ++i)
            QVERIFY2(Tree()->SourceItem(i)->toolTip(0).contains(
                         QStringLiteral("磁盘 id：%1").arg(m.members[size_t(i)].diskId)),
                     qPrintable(Tree()->SourceItem(i)->toolTip(0)));
        // A clean analysis leaves no status text and hides the message area.
        QCOMPARE(Tree()->StatusText(), QString());
        QVERIFY(m_frame->MessageLabel()->isHidden());
        QVERIFY(Snapshot(m) == before);
    }

    void scanForLostLunsThenAnalyseWithout()
    {
        TempDir dir;
        sample::GroupPlan groupPlan = sample::HealthyGroup(6, {2, 1, 3});
        // LUN 1 deleted; the manifest keeps it out of m.luns and lists what is lost separately.
        groupPlan.luns[1].deleted = true; // and hides the LUN after it
        const sample::Manifest m = sample::Generate(groupPlan, dir.path().string());
        AddGroup(m);
        // The scan command runs the same worker, but also looks for LUNs that are no longer
        // listed.
        QVERIFY(Analyse(ID_SCAN_LOST_LUNS));
        QVERIFY(m_boxes.empty());
        // Found LUNs follow the listed ones, in the manifest's lost-LUN order.
        QCOMPARE(Luns()->Model()->rowCount(), int(m.luns.size() + m.lostLuns.size()));
        for (size_t i = 0; i < m.lostLuns.size(); ++i)
            QCOMPARE(Luns()->Model()->item(int(m.luns.size() + i), 0)->text(),
                     QString::fromStdString(m.lostLuns[i].name));
        QVERIFY2(Tree()->StatusText().contains(QStringLiteral("丢失的LUN：2 个")), qPrintable(Tree()->StatusText()));
        // A plain analysis afterwards shows only the listed LUNs again.
        QVERIFY(Analyse());
        ExpectRowsOf(m);
    }

    void secondAnalysisReplacesRows()
    {
        TempDir dir;
        const sample::Manifest m = sample::Generate(sample::HealthyGroup(5, {1, 2}), dir.path().string());
        AddGroup(m);
        QVERIFY(Analyse());
        // Two rows after the first run, two again after the second: the rows are replaced, not
        // added to.
        QCOMPARE(Luns()->Model()->rowCount(), 2);
        QVERIFY(Analyse());
        // Not appended: the rows point at the new analysis' entries.
        ExpectRowsOf(m);
        QVERIFY(m_boxes.empty());
    }

    void emptyTreeSaysSo()
    {
        // With no sources the command still runs and finishes, ending with one box.
        QVERIFY(Analyse());
        QCOMPARE(m_boxes.size(), size_t(1));
        QCOMPARE(m_boxes[0].text, QStringLiteral("Please Add Disks Of Images"));
        QCOMPARE(m_boxes[0].caption, kCaptionText);
        QCOMPARE(m_boxes[0].owner, static_cast<QWidget*>(Tree()));
        QCOMPARE(Luns()->Model()->rowCount(), 0);
        QVERIFY(Luns()->m_pContext == nullptr);
    }

    void errorCodesShowTheirTexts_data()
    {
        // Which damage the group is given, and the box text expected for it.
        QTest::addColumn<int>("damage");
        QTest::addColumn<QString>("text");
        QTest::newRow("1 source cannot be opened") << 1 << QStringLiteral("Open Device Failed!");
        QTest::newRow("4 no tagged member") << 4 << QStringLiteral("Can Not Find Eva Raid Infomation!");
        QTest::newRow("5 only type-16 index records") << 5 << QStringLiteral("Does Not Find RaidInfo2");
        QTest::newRow("6 headers cut off") << 6 << QStringLiteral("Eva Has Been Demage Serious");
    }

    void errorCodesShowTheirTexts()
    {
        QFETCH(int, damage);
        QFETCH(QString, text);
        TempDir dir;
        // A healthy group first: its rows must go when the next analysis fails.
        const sample::Manifest good = sample::Generate(sample::HealthyGroup(5, {1}), (dir.path() / "good").string());
        AddGroup(good);
        QVERIFY(Analyse());
        QCOMPARE(Luns()->Model()->rowCount(), 1);
        // Removed from the last source to the first, so each index still exists when it is used.
        for (int i = int(good.Sources().size()) - 1; i >= 0; --i) {
            Tree()->setCurrentItem(Tree()->SourceItem(i));
            QVERIFY(Tree()->OnRemoveSource());
        }

        sample::GroupPlan groupPlan = sample::HealthyGroup(5, {2, 1});
        for (auto& member : groupPlan.members) {
            // 4: no member carries its tag.
            if (damage == 4)
                member.tagged = false;
            // 6: every member is cut at 64 MiB (64 << 20 bytes).
            if (damage == 6)
                member.truncateAt = 64ULL << 20;
        }
        // 5: every LUN gets index type 16.
        if (damage == 5)
            for (auto& lun : groupPlan.luns)
                lun.indexType = 16;
        const sample::Manifest m = sample::Generate(groupPlan, (dir.path() / "bad").string());
        const auto before = Snapshot(m);
        AddGroup(m);
        // A long path, so the message must keep its end (the file name).
        const QString gone = QString::fromStdString(
            (dir.path() / "an evidence folder with a long name" / "disk group B" / "gone.img").string());
        // 1: the damaged group plus one source that cannot be opened.
        if (damage == 1)
            AddSource(gone);
        QVERIFY(Analyse());
        QCOMPARE(m_boxes.size(), size_t(1));
        QCOMPARE(m_boxes[0].text, text);
        QCOMPARE(m_boxes[0].caption, kCaptionText);
        QCOMPARE(Luns()->Model()->rowCount(), 0);
        // The detail goes to the status bar's message area, the engine's
        // words under the window's heading.
        QVERIFY2(Tree()->StatusText().startsWith(text) &&
                     Tree()->StatusText().contains(QStringLiteral("详细信息（程序原文）：")),
                 qPrintable(Tree()->StatusText()));
        QVERIFY(m_frame->MessageLabel()->isVisibleTo(m_frame.get()));
        if (damage == 1) {
            // Whole, even in a narrow window: wrapped, never cut.
            m_frame->resize(640, 480);
            m_frame->show();
            QVERIFY(QTest::qWaitForWindowExposed(m_frame.get()));
            QLabel* area = m_frame->MessageLabel();
            QVERIFY2(area->text().contains(gone), qPrintable(area->text()));
            // QTRY waits for the layout: the label must fit the window's width and be tall enough
            // for its wrapped text.
            QTRY_VERIFY(area->width() <= m_frame->width());
            QTRY_VERIFY(area->height() >= area->heightForWidth(area->width()));
        }
        QVERIFY(Snapshot(m) == before);
        // The note goes with the sources it was about.
        while (Tree()->RootItem()->childCount() > 0) {
            Tree()->setCurrentItem(Tree()->SourceItem(0));
            QVERIFY(Tree()->OnRemoveSource());
        }
        QCOMPARE(Tree()->StatusText(), QString());
        QVERIFY(m_frame->MessageLabel()->isHidden());
    }

    void missingSlotsAndUntaggedMembersNamed()
    {
        TempDir dir;
        sample::GroupPlan groupPlan = sample::HealthyGroup(6, {2});
        // Member 5 is absent, so its slot stays empty.
        groupPlan.members[5].present = false; // lost: its slot has no member
        // Member 2 is present but carries no tag.
        groupPlan.members[2].tagged = false;
        const sample::Manifest m = sample::Generate(groupPlan, dir.path().string());
        AddGroup(m);
        QVERIFY(Analyse());
        QVERIFY(m_boxes.empty());
        const EvaContext& ctx = Tree()->Context();
        QVERIFY(!ctx.missingSlots.empty());
        // Each missing slot is named in the status text as "(row,column)".
        for (const SlotKey& s : ctx.missingSlots)
            QVERIFY2(Tree()->StatusText().contains(QStringLiteral("(%1,%2)").arg(s.row).arg(s.column)),
                     qPrintable(Tree()->StatusText()));
        QVERIFY(m_frame->MessageLabel()->isVisibleTo(m_frame.get()));
        // The message area's tooltip holds the whole status text.
        QVERIFY(m_frame->MessageLabel()->toolTip().contains(Tree()->StatusText()));
        QVERIFY2(Tree()->SourceItem(2)->toolTip(0).contains(QStringLiteral("无成员标记")),
                 qPrintable(Tree()->SourceItem(2)->toolTip(0)));
        // Only the untagged source gets the no-tag note.
        QVERIFY(!Tree()->SourceItem(0)->toolTip(0).contains(QStringLiteral("无成员标记")));
    }

    void strayAndMissingShownInTreeStatusAndMemberMap()
    {
        // Six members, member 4 lost, and a blank disk (disk id 0) added
        // after them: member 0 keeps its slot, the blank one is marked.
        TempDir dir;
        sample::GroupPlan groupPlan = sample::HealthyGroup(6, {2});
        // Member 4 absent; the blank disk appended after member 5.
        groupPlan.members[4].present = false;
        sample::MemberPlan blank;
        blank.tagged = false;
        blank.content = sample::Content::Blank;
        groupPlan.members.push_back(blank);
        const sample::Manifest m = sample::Generate(groupPlan, dir.path().string());
        // Before any analysis the member map command is disabled.
        QVERIFY2(!m_frame->QueryCommand(ID_VIEW_MEMBER_MAP).enabled, "nothing to show before an analysis");
        AddGroup(m);
        QVERIFY(Analyse());
        QVERIFY(m_boxes.empty());
        ExpectRowsOf(m);
        // Sources are members 0 to 3, then 5, then the blank: the blank is item 5.
        const int blankItem = 5; // sixth source: member 4 is not among them
        QVERIFY(!Tree()->SourceItem(blankItem)->icon(0).isNull());
        // A blank disk carries no tag and so no disk id: said as such, not
        // as a rival of the member whose id its zero byte happens to match.
        const QString blankTip = Tree()->SourceItem(blankItem)->toolTip(0);
        // The tooltip says it has no tag, names no member image, and shows no disk id.
        QVERIFY2(blankTip.contains(QStringLiteral("无成员标记（空白或外来磁盘）")) &&
                     !blankTip.contains(QStringLiteral("member0.img")) && !blankTip.contains(QStringLiteral("磁盘 id")),
                 qPrintable(blankTip));
        // Every row has an icon, so the warning sign moves no text; only the
        // warned row has the sign.
        const auto image = [](const QIcon& icon) { return icon.pixmap(16).toImage(); };
        const QImage warning = image(Tree()->style()->standardIcon(QStyle::SP_MessageBoxWarning));
        QCOMPARE(image(Tree()->SourceItem(blankItem)->icon(0)), warning);
        // Every other source has an icon, so that texts line up, but not the warning one.
        for (int i = 0; i < blankItem; ++i) {
            QVERIFY(!Tree()->SourceItem(i)->icon(0).isNull());
            QVERIFY(image(Tree()->SourceItem(i)->icon(0)) != warning);
        }
        // The warning is the status text's first line and names the blank source's file.
        QVERIFY2(Tree()->StatusText().startsWith(QStringLiteral("警告：member6.img：")),
                 qPrintable(Tree()->StatusText()));
        // Member 4's slot, (1,4), is named missing.
        QVERIFY(Tree()->StatusText().contains(QStringLiteral("(1,4)")));
        QVERIFY(m_frame->MessageLabel()->isVisibleTo(m_frame.get()));

        QVERIFY(m_frame->ExecuteCommand(ID_VIEW_MEMBER_MAP));
        auto* dlg = Tree()->findChild<CMemberMapDlg*>();
        QVERIFY(dlg && dlg->isVisible());
        // One RAID row, row 1, with six columns, one per member slot.
        QTableWidget* grid = dlg->Grid();
        QCOMPARE(grid->rowCount(), 1);
        QCOMPARE(dlg->RaidRow(0), 1);
        QCOMPARE(grid->columnCount(), 6);
        // Present members name their file on the cell's first line; column 4 is marked missing in
        // the missing colour.
        for (int c : {0, 1, 2, 3, 5})
            QVERIFY2(grid->item(0, c)->text().startsWith(QStringLiteral("member%1.img\n").arg(c)),
                     qPrintable(grid->item(0, c)->text()));
        QVERIFY(grid->item(0, 4)->text().startsWith(QStringLiteral("缺失")));
        QCOMPARE(grid->item(0, 4)->background().color(), CMemberMapDlg::MissingColour());
        // No rival for member 0: the blank disk carries no disk id.
        QCOMPARE(grid->item(0, 0)->background().style(), Qt::NoBrush);
        QCOMPARE(grid->item(0, 1)->background().style(), Qt::NoBrush);
        // The blank disk is listed as an unused source in the conflict colour.
        QCOMPARE(dlg->Unused()->rowCount(), 1);
        QCOMPARE(dlg->Unused()->item(0, 0)->text(), QStringLiteral("member6.img"));
        QCOMPARE(dlg->Unused()->item(0, 1)->text(), QStringLiteral("无成员标记（空白或外来磁盘），本源未使用"));
        QCOMPARE(dlg->Unused()->item(0, 0)->background().color(), CMemberMapDlg::ConflictColour());
        dlg->reject();

        // A second analysis without the stray clears the marks.
        Tree()->setCurrentItem(Tree()->SourceItem(blankItem));
        QVERIFY(Tree()->OnRemoveSource());
        QVERIFY(Analyse());
        QVERIFY(image(Tree()->SourceItem(0)->icon(0)) != warning);
        QVERIFY(!Tree()->StatusText().contains(QStringLiteral("警告")));
    }

    void readSettingsReachTheContextAndTheOpenMembers()
    {
        TempDir dir;
        AddGroup(sample::Generate(sample::HealthyGroup(5, {1}), dir.path().string()));
        QVERIFY(Analyse());
        // What the fake settings dialog answers: 3 retries and a 2.5 s timeout.
        std::optional<ReadSettings> answer = ReadSettings{3, 2.5};
        std::vector<ReadSettings> shown;
        CSourceDialogs d;
        // Records the settings it is shown and answers with answer.
        d.readSettings = [&](QWidget*, const ReadSettings& current) {
            shown.push_back(current);
            return answer;
        };
        CSourceDialogs::Install(d);
        QVERIFY(m_frame->ExecuteCommand(ID_READ_SETTINGS));
        // An empty optional stands for a cancelled dialog.
        answer.reset(); // cancelled: nothing changes
        QVERIFY(m_frame->ExecuteCommand(ID_READ_SETTINGS));
        QCOMPARE(shown.size(), size_t(2));
        // The first call shows the defaults: 1 retry and no timeout.
        QCOMPARE(shown[0].retries, 1u);
        QCOMPARE(shown[0].timeoutSeconds, 0.0);
        // The second call shows what the first one set, so the cancellation kept it.
        QCOMPARE(shown[1].retries, 3u);
        QCOMPARE(shown[1].timeoutSeconds, 2.5);
        const EvaContext& ctx = Tree()->Context();
        // 2.5 s is 2500 in the timeout's count, and every opened member has the same policy.
        QCOMPARE(ctx.readPolicy.timeout.count(), 2500);
        for (const auto& member : ctx.members) {
            QCOMPARE(member->policy.retries, 3u);
            QCOMPARE(member->policy.timeout.count(), 2500);
        }
    }

    void excludeCheckTakesASourceOutOfTheMapUntilCleared()
    {
        TempDir dir;
        const sample::Manifest m = sample::Generate(sample::HealthyGroup(5, {2}), dir.path().string());
        AddGroup(m);
        QVERIFY(Analyse());
        const EvaContext& ctx = Tree()->Context();
        // memberMap[1][2] is the slot of member 2 in RAID row 1.
        QVERIFY(ctx.memberMap[1][2] != nullptr);
        // Column 3 is the forecast column; with all members present nothing is rebuilt from
        // parity.
        QStandardItem* forecast = Luns()->Model()->item(0, 3);
        QVERIFY2(forecast->toolTip().contains(QStringLiteral("由校验重建 0 字节")), qPrintable(forecast->toolTip()));
        // Excluding member 2 empties its slot and strikes its name out in the tree.
        QVERIFY(Tree()->SetExcluded(2, true));
        QVERIFY(ctx.memberMap[1][2] == nullptr);
        QVERIFY(Tree()->SourceItem(2)->font(0).strikeOut());
        // The LUN list forecasts again: member 2's segments are rebuilt.
        QCOMPARE(forecast->text(), QStringLiteral("完整"));
        QVERIFY2(!forecast->toolTip().contains(QStringLiteral("由校验重建 0 字节")), qPrintable(forecast->toolTip()));

        QVERIFY(m_frame->ExecuteCommand(ID_VIEW_MEMBER_MAP));
        auto* dlg = Tree()->findChild<CMemberMapDlg*>();
        QVERIFY(dlg);
        QTableWidgetItem* cell = dlg->Grid()->item(0, 2);
        // The excluded member's cell is checked and has the excluded colour.
        QCOMPARE(cell->checkState(), Qt::Checked);
        QCOMPARE(cell->background().color(), CMemberMapDlg::ExcludedColour());
        // Clearing the check in the map puts member 2 back and removes the strike-out.
        cell->setCheckState(Qt::Unchecked); // the user clears the check
        QVERIFY(ctx.memberMap[1][2] != nullptr);
        QVERIFY(!Tree()->SourceItem(2)->font(0).strikeOut());
        QCOMPARE(dlg->Grid()->item(0, 1)->checkState(), Qt::Unchecked);
        dlg->reject();

        // A new analysis keeps the request.
        QVERIFY(Tree()->SetExcluded(4, true));
        QVERIFY(Analyse());
        QVERIFY(ctx.memberMap[1][4] == nullptr && ctx.memberMap[1][2] != nullptr);
        // The status text names the excluded member.
        QVERIFY2(Tree()->StatusText().contains(QStringLiteral("member4.img")), qPrintable(Tree()->StatusText()));
    }

    void shortCoverageRowMarked()
    {
        TempDir dir;
        sample::GroupPlan groupPlan = sample::HealthyGroup(5, {2, 1, 2});
        // 3 << 21 = 6291456 sectors, i.e. 3221225472 bytes at 512 bytes a sector, while the data
        // covers only 8388608 bytes (8 MiB).
        groupPlan.luns[1].capacitySectors = 3ULL << 21; // declares 3 GiB, covers 8 MiB
        const sample::Manifest m = sample::Generate(groupPlan, dir.path().string());
        AddGroup(m);
        QVERIFY(Analyse());
        ExpectRowsOf(m);
        QStandardItemModel* model = Luns()->Model();
        for (int row = 0; row < model->rowCount(); ++row) {
            // Only row 1 gets the icon and the coverage note in its first three columns.
            const bool marked = row == 1;
            QCOMPARE(!model->item(row, 0)->icon().isNull(), marked);
            for (int col = 0; col < 3; ++col)
                QCOMPARE(model->item(row, col)->toolTip().contains(QStringLiteral("条带记录只覆盖")), marked);
        }
        // The size tooltip gives both byte counts: what is covered and what is declared.
        const QString tip = model->item(1, 2)->toolTip();
        QVERIFY2(tip.contains(QStringLiteral("8388608")) && tip.contains(QStringLiteral("3221225472")),
                 qPrintable(tip));
        // The size column still shows the declared size, as the list always does.
        QCOMPARE(model->item(1, 2)->text(), QStringLiteral("3G"));
    }

    void commandsDisabledWhileTheWorkerRuns()
    {
        // The worker waits for this thread while its box is shown, still
        // holding the context: the checks run from inside the box. (A FIFO
        // no longer holds it in the engine: sources that are not files or
        // drives are refused at once.)
        TempDir dir;
        // A source that cannot be opened, so the worker shows a box and waits.
        AddSource(QString::fromStdString(dir.file("gone.img")));
        // checked: the checks ran; inBox: the first box was already seen.
        bool checked = false, inBox = false;
        CSourceDialogs d;
        d.messageBox = [&](QWidget* owner, const QString& text, const QString& caption) {
            m_boxes.push_back({text, caption, owner});
            // The refusal of the late source below calls this same box again; that nested call is
            // only recorded.
            if (inBox)
                return; // the refusal of the late source
            inBox = true;
            QVERIFY(Tree()->AnalysisRunning());
            // Every command that could touch the sources or the analysis reports disabled while
            // the worker holds the context.
            for (int id :
                 {ID_FILE_NEW, ID_INIT_LUN_INFO, ID_EXPORT_IMAGE, ID_EXPORT_DISK, ID_VIEW_MEMBER_MAP, ID_READ_SETTINGS})
                QVERIFY2(!m_frame->QueryCommand(id).enabled, qPrintable(QString::number(id)));
            // Refreshing the actions from the command state disables them too.
            m_frame->UpdateCommandUI();
            QVERIFY(!m_frame->Action(ID_INIT_LUN_INFO)->isEnabled());
            QVERIFY(!m_frame->Action(ID_FILE_NEW)->isEnabled());
            // Neither a second analysis nor a change of the sources gets in.
            QVERIFY(!m_frame->ExecuteCommand(ID_INIT_LUN_INFO));
            Tree()->setCurrentItem(Tree()->SourceItem(0));
            QVERIFY(!Tree()->OnRemoveSource());
            QVERIFY(Tree()->OnMemberMap() == nullptr);
            // Adding a source is refused with a box; the context still has only its one source.
            AddSource(QStringLiteral("/img/late.img"));
            QCOMPARE(Tree()->Context().sources.size(), size_t(1));
            QCOMPARE(m_boxes.size(), size_t(2)); // the refusal
            checked = true;
        };
        CSourceDialogs::Install(d);
        QSignalSpy done(Tree(), &CLeftView::analysisFinished);
        QVERIFY(m_frame->ExecuteCommand(ID_INIT_LUN_INFO));
        // Up to 30 s for the worker to end after the box returns.
        QVERIFY(done.wait(30000));
        QVERIFY(checked);
        // Two boxes: the open failure and the refusal of the late source.
        QCOMPARE(m_boxes.size(), size_t(2));
        QCOMPARE(m_boxes[0].text, QStringLiteral("Open Device Failed!"));
        QVERIFY(!IsBusy());
        // With the worker done, the actions are enabled again and the source can be removed.
        m_frame->UpdateCommandUI();
        QVERIFY(m_frame->Action(ID_INIT_LUN_INFO)->isEnabled());
        QVERIFY(m_frame->Action(ID_FILE_NEW)->isEnabled());
        QVERIFY(Tree()->OnRemoveSource());
    }

    void messageBoxWaitsOnTheUserInterfaceThread()
    {
        // The worker's box is shown on this thread while the worker waits:
        // the guard is still held then.
        QThread* shownOn = nullptr;
        bool busyWhileShown = false;
        CSourceDialogs d;
        // Notes the thread the box runs on and whether the guard was held then.
        d.messageBox = [&](QWidget*, const QString&, const QString&) {
            shownOn = QThread::currentThread();
            busyWhileShown = IsBusy() && Tree()->AnalysisRunning();
        };
        CSourceDialogs::Install(d);
        // A source that cannot be opened, so the worker shows one box.
        AddSource(QStringLiteral("/nonexistent/member.img"));
        QVERIFY(Analyse());
        // The box ran on the test's own thread, which is the interface thread.
        QCOMPARE(shownOn, QThread::currentThread());
        QVERIFY(busyWhileShown);
    }

    void imagePathSurvivesAChangedFolder()
    {
        // The analysis opens the path the dialog handed on, wherever the
        // process stands by then.
        TempDir dir;
        TempDir elsewhere;
        const sample::Manifest m = sample::Generate(sample::HealthyGroup(5, {1}), dir.path().string());
        for (const auto& s : m.Sources())
            m_images << QString::fromStdString(s);
        const auto cwd = std::filesystem::current_path();
        // Relative paths would resolve against dir while the dialog runs.
        std::filesystem::current_path(dir.path());
        CChooseDevice dlg(m_frame.get());
        for (size_t i = 0; i < m.Sources().size(); ++i)
            dlg.OnAddImage();
        dlg.List()->selectAll();
        dlg.OnOK();
        // The analysis runs from another folder, so a relative path would no longer lead to the
        // images.
        std::filesystem::current_path(elsewhere.path());
        const bool analysed = Analyse();
        // The folder is restored before any check, so a failure cannot leave it changed for later
        // tests.
        std::filesystem::current_path(cwd);
        QVERIFY(analysed);
        // The tree holds the full path the dialog handed on.
        QCOMPARE(TreeTexts().first(), QString::fromStdString(m.Sources().front()));
        QVERIFY(m_boxes.empty());
        ExpectRowsOf(m);
    }

    void ctrlNFromTheMainWindowToTheList()
    {
        TempDir dir;
        const sample::Manifest m = sample::Generate(sample::HealthyGroup(5, {3, 1}), dir.path().string());
        for (const auto& s : m.Sources())
            m_images << QString::fromStdString(s);
        // The window must be active for Ctrl+N to reach it.
        m_frame->show();
        m_frame->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_frame.get()));
        m_frame->UpdateCommandUI();

        QString title;
        // Runs once the modal dialog's own event loop is running; with no modal dialog, title
        // stays empty and the check below fails.
        QTimer::singleShot(0, this, [&] {
            auto* dlg = qobject_cast<CChooseDevice*>(QApplication::activeModalWidget());
            if (!dlg)
                return;
            title = dlg->windowTitle();
            for (size_t i = 0; i < m.Sources().size(); ++i) {
                // One trip per source through the button, each new last row checked by hand.
                QTest::mouseClick(dlg->AddImageButton(), Qt::LeftButton);
                dlg->List()->item(dlg->List()->rowCount() - 1, 0)->setCheckState(Qt::Checked);
            }
            QTest::mouseClick(dlg->OkButton(), Qt::LeftButton);
        });
        // keyClick returns only once the modal dialog opened by Ctrl+N has been closed by the
        // timer above.
        QTest::keyClick(m_frame.get(), Qt::Key_N, Qt::ControlModifier);
        QCOMPARE(title, QStringLiteral("选择源"));
        QCOMPARE(TreeTexts().size(), int(m.Sources().size()));

        QSignalSpy done(Tree(), &CLeftView::analysisFinished);
        // The analysis is started through the action, as a menu or toolbar would start it.
        m_frame->Action(ID_INIT_LUN_INFO)->trigger();
        QVERIFY(done.wait(60000));
        QVERIFY(m_boxes.empty());
        ExpectRowsOf(m);
    }
};

QTEST_MAIN(SourcesTest)
#include "ui_sources_test.moc"
