/*
 * Turns an export's outcome into DamageReportData and shows it in a dialog. ToDamageReport maps
 * the ok flag and the report's cancelled or finished state to Failed, Stopped or Finished, and
 * copies the byte counts, zero-filled ranges and parity tallies; DamageHeadline picks the first
 * line from that data. CJobReport builds the shared headline, details, range table and close
 * button, and a subclass must call SetRanges before LayOutReport for the ranges to get a place in
 * the layout. CDamageReport fills its widgets in its constructor, adds tabs for damaged files and
 * a LUN picture when a file search is set and the LUN has bytes, and starts that search unless
 * nothing is damaged.
 */
#include "ui/luns/DamageReport.h"

#include "export/Export.h"
#include "ui/common/Texts.h"
#include "ui/luns/ExportDialogs.h"

#include <QAction>
#include <QBrush>
#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

namespace corvane::ui {

namespace {

// As the mapfile writes positions: at least eight upper-case hex digits.
QString Hex(std::uint64_t v)
{
    // The prefix is added after toUpper, so the x stays lower case. For example, 0x1F4 gives
    // 0x000001F4, and values over eight digits keep all their digits.
    return QStringLiteral("0x") + QStringLiteral("%1").arg(v, 8, 16, QLatin1Char('0')).toUpper();
}

QString Amount(std::uint64_t bytes)
{
    // Shows the exact count first, then FormatBytes's shorter form of the same number.
    return CDamageReport::tr("%1 字节（%2）").arg(QString::number(bytes), FormatBytes(bytes));
}

// Ctrl+C in the range list copies whole rows, not the current cell.
class CCopyFilter : public QObject {
public:
    // Parenting the filter to the report ties its lifetime to the dialog that installs it.
    explicit CCopyFilter(CDamageReport* report) : QObject(report), m_report(report) {}

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        // Accepting ShortcutOverride claims Ctrl+C from any window shortcut, so the key arrives as
        // a KeyPress. Copying only on the KeyPress gives one copy per press.
        if (e->type() == QEvent::ShortcutOverride || e->type() == QEvent::KeyPress) {
            auto* ke = static_cast<QKeyEvent*>(e);
            if (ke->matches(QKeySequence::Copy)) {
                e->accept();
                if (e->type() == QEvent::KeyPress)
                    m_report->CopyRanges();
                // Returning true keeps the view from handling Copy itself, which would copy just
                // the current cell.
                return true;
            }
        }
        return QObject::eventFilter(watched, e);
    }

private:
    CDamageReport* m_report;
};

} // namespace

DamageReportData ToDamageReport(const ExportReport& report, bool ok, const QString& failure)
{
    DamageReportData d;
    // A false ok outranks cancellation. Otherwise a cancelled or unfinished run is Stopped, and
    // only the remaining case keeps the default Finished.
    if (!ok) {
        d.state = DamageReportData::State::Failed;
        d.failure = failure;
    } else if (report.cancelled || !report.Finished()) {
        d.state = DamageReportData::State::Stopped;
    }
    // Stripes are counted at kRunSize bytes each, so 10 stripes give 10 × kRunSize bytes.
    d.bytesTotal = std::uint64_t(report.stripes) * kRunSize;
    d.bytesWritten = report.DoneEnd();
    // Each zero-filled range becomes an (offset, length) pair, kept in the report's order.
    for (const ByteRange& r : report.zeroRanges)
        d.lostRanges.emplace_back(r.offset, r.length);
    // The export counts every LUN byte it wrote as read, rebuilt or lost.
    d.bytesRead = report.bytesRead;
    d.bytesRebuilt = report.bytesRebuilt;
    d.bytesLost = report.bytesLost;
    // Parity tallies are copied whether or not a check ran; parityChecked decides whether the
    // details show them.
    d.parityChecked = report.parity.checked;
    d.consistent = report.parity.consistent;
    d.inconsistent = report.parity.inconsistent;
    d.unverifiable = report.parity.unverifiable;
    return d;
}

QString DamageHeadline(const DamageReportData& data)
{
    // Failed and Stopped return before the byte counts are examined, so a stopped run with lost
    // bytes still reads as stopped.
    switch (data.state) {
    case DamageReportData::State::Failed:
        return CDamageReport::tr("导出失败，目标上的数据不完整。");
    case DamageReportData::State::Stopped:
        return CDamageReport::tr("导出已停止，目标上的数据不完整。");
    case DamageReportData::State::Finished:
        break;
    }
    // Lost bytes outrank parity disagreement: when both occur, only the loss is named.
    if (data.bytesLost != 0)
        return CDamageReport::tr("导出已完成，但有 %1（%2 字节，%3 个范围）无法恢复，目标上的这些字节已填零。")
            .arg(FormatBytes(data.bytesLost), QString::number(data.bytesLost))
            .arg(data.lostRanges.size());
    // Reached only when nothing was lost. For example, inconsistent = 3 names 3 stripes.
    if (data.inconsistent != 0)
        return CDamageReport::tr("导出已完成，但有 %1 个条带的数据与校验不一致：有成员可能是过时的。")
            .arg(data.inconsistent);
    return CDamageReport::tr("导出成功！");
}

QString LostRangesText(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges)
{
    QString text;
    // Writes one newline-terminated line per range. For example, (0x200000, 0x1000) gives
    // "0x00200000 0x00001000", and an empty list gives an empty string.
    for (const auto& [offset, length] : ranges)
        text += Hex(offset) + QLatin1Char(' ') + Hex(length) + QLatin1Char('\n');
    return text;
}

QTableWidget* RangeTable(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, QWidget* parent)
{
    // Rows are sized up front and filled by index. Whole-row selection lets copying work on rows.
    auto* table = new QTableWidget(int(ranges.size()), 2, parent);
    table->setHorizontalHeaderLabels({CDamageReport::tr("偏移"), CDamageReport::tr("长度")});
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->horizontalHeader()->setStretchLastSection(true);
    for (int row = 0; row < int(ranges.size()); ++row) {
        const auto& [offset, length] = ranges[size_t(row)];
        auto* o = new QTableWidgetItem(Hex(offset));
        // The tooltips carry the exact decimal values behind the hex cells.
        o->setToolTip(QString::number(offset));
        auto* l = new QTableWidgetItem(Hex(length));
        l->setToolTip(CDamageReport::tr("%1 字节").arg(length));
        table->setItem(row, 0, o);
        table->setItem(row, 1, l);
    }
    // Only the offset column is fitted; the length column stretches to the table's edge.
    table->resizeColumnToContents(0);
    return table;
}

// Creates the widgets only. Nothing is laid out until a subclass calls LayOutReport.
CJobReport::CJobReport(const QString& title, const QString& objectName, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    setObjectName(objectName);
    setWindowTitle(title);
    const auto selectable = Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard;
    m_headline = new QLabel(this);
    m_headline->setObjectName(QStringLiteral("headline"));
    QFont big = m_headline->font();
    big.setBold(true);
    // Makes the headline 15% larger than the dialog's font, so 9 pt becomes 10.35 pt.
    big.setPointSizeF(big.pointSizeF() * 1.15);
    m_headline->setFont(big);
    m_headline->setWordWrap(true);
    m_headline->setTextInteractionFlags(selectable);
    m_details = new QLabel(this);
    m_details->setObjectName(QStringLiteral("details"));
    // Plain text keeps failure messages and paths from being read as rich-text markup.
    m_details->setTextFormat(Qt::PlainText);
    m_details->setWordWrap(true);
    m_details->setTextInteractionFlags(selectable);
    m_close = new QPushButton(tr("关闭"), this);
    m_close->setObjectName(QStringLiteral("IDOK"));
    // Being the default button lets Enter close the report.
    m_close->setDefault(true);
    connect(m_close, &QPushButton::clicked, this, &QDialog::accept);
}

void CJobReport::SetRanges(const QString& label, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges)
{
    // Must come before LayOutReport, which places these two widgets only when m_ranges is set.
    m_rangesLabel = new QLabel(label, this);
    m_ranges = RangeTable(ranges, this);
    // With an empty list the label and the table stay hidden, and LayOutReport then adds the
    // stretch instead.
    m_rangesLabel->setVisible(!ranges.empty());
    m_ranges->setVisible(!ranges.empty());
}

void CJobReport::LayOutReport(const QList<QWidget*>& middle, const QList<QWidget*>& buttons)
{
    // The caller's buttons go on the left, then a stretch pushes close to the right edge.
    auto* row = new QHBoxLayout;
    for (QWidget* b : buttons)
        row->addWidget(b);
    row->addStretch(1);
    row->addWidget(m_close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_headline);
    layout->addWidget(m_details);
    // m_ranges is null when SetRanges was never called.
    if (m_ranges) {
        layout->addWidget(m_rangesLabel);
        // Stretch factor 1 gives the range table the spare height.
        layout->addWidget(m_ranges, 1);
    }
    for (QWidget* w : middle)
        layout->addWidget(w);
    // Without ranges nothing takes the room: it stays below the lines.
    if (!m_ranges || m_ranges->isHidden())
        layout->addStretch(1);
    layout->addLayout(row);
    // Wide enough for a path on one line where the screen allows.
    resize(std::max(sizeHint().width(), 520), sizeHint().height());
    // Focus starts on close so that Enter or Space closes the report rather than acting on the
    // table.
    m_close->setFocus(Qt::OtherFocusReason);
}

void CJobReport::keyPressEvent(QKeyEvent* e)
{
    // Esc closes the report as the close button does (never a "reject" that
    // a caller could take for anything else).
    if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
        accept();
        return;
    }
    // Every other key, including Esc with a modifier, takes QDialog's normal path.
    QDialog::keyPressEvent(e);
}

CDamageReport::CDamageReport(const DamageReportData& report, SaveMap saveMap, QWidget* parent)
    : CJobReport(tr("导出报告"), QStringLiteral("damageReport"), parent), m_data(report),
      m_saveMapFn(std::move(saveMap))
{
    // m_data is the dialog's own copy; the headline and details are computed once, here.
    m_headline->setText(DamageHeadline(m_data));
    m_details->setText(DetailLines().join(QLatin1Char('\n')));
    // BuildRanges must run before the tab block below, which reads m_ranges to set its minimum
    // height.
    BuildRanges();
    BuildSources();
    m_map = new QLabel(this);
    m_map->setObjectName(QStringLiteral("mapPath"));
    m_map->setTextFormat(Qt::PlainText);
    m_map->setWordWrap(true);
    m_map->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The map line is filled here and again after each successful save.
    ShowMapLine();
    BuildButtons();
    QList<QWidget*> middle{m_sourcesLabel, m_sources, m_map};
    // Without a find function or a LUN size, no tabs are made and MapView and DamagedFiles stay
    // null.
    if (m_data.files.find && m_data.lunBytes > 0) {
        // The picture and the list share the room below the ranges: a tab each.
        auto* tabs = new QTabWidget(this);
        tabs->setObjectName(QStringLiteral("damageTabs"));
        m_files = new CDamagedFiles(m_data.files, tabs);
        m_picture = new CLunMapView(m_data.lunBytes, m_data.damage, m_data.rebuilt, tabs);
        tabs->addTab(m_files, tr("受损的文件"));
        tabs->addTab(m_picture, tr("LUN 映射图"));
        // When the search ends, its report reaches the picture, so damaged blocks' tooltips can
        // name files.
        connect(m_files, &CDamagedFiles::found, m_picture, &CLunMapView::SetFiles);
        // The tabs come first in the middle area, above the sources table and the map line.
        middle.prepend(tabs);
        // The tabs take most of the room; the ranges keep a few rows.
        m_ranges->setMinimumHeight(m_ranges->horizontalHeader()->sizeHint().height() +
                                   4 * m_ranges->verticalHeader()->defaultSectionSize());
        // With no damage the search never starts: the status says why, and the cancel button and
        // progress bar are hidden.
        if (m_data.damage.Empty()) {
            m_files->Status()->setText(tr("LUN 没有受损的字节：没有受损的文件。"));
            m_files->CancelButton()->hide();
            m_files->findChild<QProgressBar*>()->hide();
        } else {
            m_files->Start();
        }
    }
    // Copy and save-map sit left of close, even when they are hidden.
    LayOutReport(middle, {m_copy, m_saveMap});
}

QStringList CDamageReport::DetailLines() const
{
    QStringList lines;
    // A failure's text leads, followed by a blank line that sets it apart.
    if (m_data.state == DamageReportData::State::Failed && !m_data.failure.isEmpty())
        lines << m_data.failure << QString();
    // A lost LUN is named by its name; any other LUN is named by group and id.
    lines << (m_data.lun.isEmpty() ? tr("LUN：组 %1，id %2").arg(m_data.group).arg(m_data.id)
                                   : tr("LUN：%1").arg(m_data.lun));
    if (!m_data.target.isEmpty())
        lines << tr("目标：%1").arg(m_data.target);
    lines << tr("已写入：%1 / %2 字节").arg(QString::number(m_data.bytesWritten), QString::number(m_data.bytesTotal));
    // This line is shown only for a resumed run; its text says the read and rebuilt lines cover
    // just this run.
    if (m_data.resumedFrom > 0)
        lines << tr("从上次的映射继续：前 %1 字节已在目标上，本次从这里开始；下面的读取和重建只计本次。")
                     .arg(QString::number(m_data.resumedFrom));
    lines << tr("从成员读取：%1").arg(Amount(m_data.bytesRead));
    lines << tr("由校验重建：%1").arg(Amount(m_data.bytesRebuilt));
    lines << tr("无法恢复（已填零）：%1").arg(Amount(m_data.bytesLost));
    if (!m_data.hash.isEmpty())
        lines << tr("目标的校验值：%1").arg(m_data.hash);
    if (!m_data.excluded.isEmpty())
        lines << tr("已排除（按缺失处理，由校验重建）：%1").arg(m_data.excluded.join(tr("，")));
    // Parity counts, the stale member and the inconsistency map appear only when a check ran.
    if (m_data.parityChecked) {
        lines << tr("奇偶校验：%1 个条带一致，%2 个不一致，%3 个无法校验")
                     .arg(m_data.consistent)
                     .arg(m_data.inconsistent)
                     .arg(m_data.unverifiable);
        if (!m_data.stale.isEmpty())
            lines << tr("可能过时的成员：%1（参与了全部不一致的条带；可在源树中排除它后重新导出）").arg(m_data.stale);
        if (!m_data.inconsistentMap.isEmpty())
            lines << tr("不一致的范围已保存到：%1").arg(m_data.inconsistentMap);
    }
    // Adds one line per member that stopped reading, in the given order.
    for (const QString& u : m_data.unreadable)
        lines << tr("导出结束时无法再读取的成员：%1").arg(u);
    if (m_data.resumable)
        lines << tr("可以用“恢复导出”从映射记下的位置继续。");
    return lines;
}

void CDamageReport::BuildRanges()
{
    // The number in the label counts ranges, not bytes.
    SetRanges(tr("无法恢复的 LUN 字节范围（%1 个；偏移和长度，可选中复制）：").arg(m_data.lostRanges.size()),
              m_data.lostRanges);
    m_ranges->setObjectName(QStringLiteral("lostRanges"));
    // The key filter and the context action both go through CopyRanges, so keyboard and menu
    // copies take whole rows.
    m_ranges->installEventFilter(new CCopyFilter(this));
    auto* copyAction = new QAction(tr("复制"), m_ranges);
    connect(copyAction, &QAction::triggered, this, [this] { CopyRanges(); });
    m_ranges->addAction(copyAction);
    // ActionsContextMenu turns the table's actions into its right-click menu.
    m_ranges->setContextMenuPolicy(Qt::ActionsContextMenu);
}

void CDamageReport::BuildSources()
{
    m_sourcesLabel = new QLabel(tr("各源的读取情况（无法读取的位置为成员偏移）："), this);
    // The five columns are source, bytes read, bytes unreadable, ranges with the first offset, and
    // retries.
    m_sources = new QTableWidget(int(m_data.sources.size()), 5, this);
    m_sources->setObjectName(QStringLiteral("sources"));
    m_sources->setHorizontalHeaderLabels(
        {tr("源（成员）"), tr("读取"), tr("无法读取"), tr("范围（首个位置）"), tr("重试")});
    m_sources->verticalHeader()->hide();
    m_sources->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_sources->setSelectionBehavior(QAbstractItemView::SelectRows);
    for (int row = 0; row < int(m_data.sources.size()); ++row) {
        const DamageReportData::SourceRow& r = m_data.sources[size_t(row)];
        // The ranges cell is a plain 0, or the count with the first member offset in padded hex.
        // For example, 2 ranges starting at 0x1000 show 2（0x00001000）.
        const QStringList cells{r.source, FormatBytes(r.bytesRead), FormatBytes(r.bytesUnreadable),
                                r.ranges == 0 ? QStringLiteral("0")
                                              : tr("%1（%2）").arg(r.ranges).arg(Hex(r.firstOffset)),
                                QString::number(r.retries)};
        for (int c = 0; c < cells.size(); ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            // Columns 1 and 2 show FormatBytes sizes, so their tooltips give the exact bytes.
            if (c == 1 || c == 2)
                item->setToolTip(tr("%1 字节").arg(c == 1 ? r.bytesRead : r.bytesUnreadable));
            // Any unreadable byte colours every cell of that source's row dark red.
            if (r.bytesUnreadable > 0)
                item->setForeground(QBrush(Qt::darkRed));
            m_sources->setItem(row, c, item);
        }
    }
    m_sources->resizeColumnsToContents();
    m_sources->horizontalHeader()->setStretchLastSection(true);
    // Caps the height at the header plus min(sources, 6) + 1 row heights. Two sources allow three
    // row heights, and ten sources still show six rows before scrolling.
    m_sources->setMaximumHeight(m_sources->horizontalHeader()->height() +
                                m_sources->verticalHeader()->defaultSectionSize() *
                                    (std::min<int>(int(m_data.sources.size()), 6) + 1));
    // Both the label and the table are hidden when there are no sources.
    m_sourcesLabel->setVisible(!m_data.sources.empty());
    m_sources->setVisible(!m_data.sources.empty());
}

void CDamageReport::BuildButtons()
{
    m_copy = new QPushButton(tr("复制范围"), this);
    m_copy->setObjectName(QStringLiteral("copyRanges"));
    // With auto-default off, Enter stays on the close button.
    m_copy->setAutoDefault(false);
    // The button is hidden when nothing was lost, since there is nothing to copy.
    m_copy->setVisible(!m_data.lostRanges.empty());
    connect(m_copy, &QPushButton::clicked, this, [this] { CopyRanges(); });
    m_saveMap = new QPushButton(tr("另存映射文件..."), this);
    m_saveMap->setObjectName(QStringLiteral("saveMap"));
    m_saveMap->setAutoDefault(false);
    // The button is shown only when a SaveMap function was given.
    m_saveMap->setVisible(bool(m_saveMapFn));
    connect(m_saveMap, &QPushButton::clicked, this, [this] { OnSaveMap(); });
}

void CDamageReport::ShowMapLine()
{
    QString text;
    // A saved path wins; otherwise the text says the map was not saved. Any stated problem follows
    // on its own line.
    if (!m_data.mapPath.isEmpty())
        text = tr("损坏映射（GNU ddrescue 格式）已保存到：%1").arg(m_data.mapPath);
    else
        text = tr("损坏映射未保存。");
    if (!m_data.mapProblem.isEmpty())
        text += QLatin1Char('\n') + m_data.mapProblem;
    m_map->setText(text);
}

void CDamageReport::OnSaveMap()
{
    // A missing SaveMap, or an empty path from it, leaves the data and the label unchanged.
    const QString path = m_saveMapFn ? m_saveMapFn(this) : QString();
    if (path.isEmpty())
        return;
    // A successful save replaces the path and clears the earlier problem, so the label stops
    // showing it.
    m_data.mapPath = path;
    m_data.mapProblem.clear();
    ShowMapLine();
}

QString CDamageReport::CopyRanges()
{
    // Table rows match lostRanges one to one, because RangeTable built them from it in order.
    std::set<int> rows;
    for (const QModelIndex& index : m_ranges->selectionModel()->selectedRows())
        rows.insert(index.row());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chosen;
    // No selection copies every range. With rows 0 and 2 selected, only those two are copied, in
    // list order.
    for (int row = 0; row < int(m_data.lostRanges.size()); ++row)
        if (rows.empty() || rows.count(row))
            chosen.push_back(m_data.lostRanges[size_t(row)]);
    const QString text = LostRangesText(chosen);
    // With no ranges the clipboard is left alone, but the empty text is still returned.
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
    return text;
}

} // namespace corvane::ui
