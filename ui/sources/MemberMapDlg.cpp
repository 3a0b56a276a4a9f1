/*
 * Builds a window that shows an analysis summary's member map as a grid of RAID rows and columns,
 * with a table below it of the sources the analysis left unused and why. The constructor fills the
 * grid from the held members, the excluded members and the missing slots, then fills the unused
 * table from the warnings, then lays out and sizes the window. Each held cell has a check box for
 * its source's exclusion; toggling one updates every cell of that member and emits excludeToggled.
 * The itemChanged connection is made only after FillGrid, so setting the initial check states
 * emits nothing.
 */
#include "ui/sources/MemberMapDlg.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace corvane::ui {

namespace {

// Paths are held as UTF-8 std::string, which fromStdString decodes as UTF-8.
QString FullName(const std::string& utf8Path)
{
    return QString::fromStdString(utf8Path);
}

// The flags leave out ItemIsEditable, so the cell can be selected but not edited; PlaceMember adds
// checkability itself where a cell needs it.
QTableWidgetItem* Cell(const QString& text, const QString& tip)
{
    auto* item = new QTableWidgetItem(text);
    item->setToolTip(tip);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    item->setTextAlignment(Qt::AlignCenter);
    return item;
}

} // namespace

QColor CMemberMapDlg::MissingColour()
{
    return QColor(0xF4, 0xB6, 0xB6);
}

QColor CMemberMapDlg::ConflictColour()
{
    return QColor(0xFF, 0xE0, 0x8A);
}

QColor CMemberMapDlg::ExcludedColour()
{
    return QColor(0xD0, 0xD0, 0xD0);
}

QString SourceShortName(const std::string& utf8Path)
{
    const QString path = FullName(utf8Path);
    // "\\.\Physicaldrive3" has no folder; a path keeps only its file name.
    if (path.startsWith(QLatin1String("\\\\.\\")))
        return path;
    // A path ending in a separator has an empty file name, so the whole path is kept, for example
    // "D:/images/" stays as it is.
    const QString name = QFileInfo(path).fileName();
    return name.isEmpty() ? path : name;
}

// Any kind not handled by the switch falls through to an empty reason.
QString SourceWarningReason(const AnalysisSummary& summary, const SourceWarning& w)
{
    switch (w.kind) {
    case SourceWarning::Kind::DiskIdCollision: {
        // Without a member tag its "disk id" is whatever byte lies there:
        // not worth naming, nor the member it happens to match.
        if (w.member < summary.members.size() && !summary.members[w.member].tagged)
            return CMemberMapDlg::tr("无成员标记（空白或外来磁盘），本源未使用");
        // When the other index is out of range the holder is empty, so the text names no holder
        // instead of indexing past members.
        const QString holder =
            w.other < summary.members.size() ? SourceShortName(summary.members[w.other].source) : QString();
        return CMemberMapDlg::tr("与 %1 带有同一磁盘 id %2，槽位归 %1，本源未使用").arg(holder).arg(w.diskId);
    }
    case SourceWarning::Kind::Unidentified:
        return CMemberMapDlg::tr("前 1 KiB 无法读取，本源未使用");
    case SourceWarning::Kind::NoSlot:
        return CMemberMapDlg::tr("RAID 信息中没有磁盘 id %1 的槽位，本源未使用").arg(w.diskId);
    }
    return QString();
}

QString SourceWarningLine(const AnalysisSummary& summary, const SourceWarning& w)
{
    // An out-of-range member index gives an empty name, so the line starts with the separator
    // alone.
    const QString name =
        w.member < summary.members.size() ? SourceShortName(summary.members[w.member].source) : QString();
    return CMemberMapDlg::tr("%1：%2").arg(name, SourceWarningReason(summary, w));
}

CMemberMapDlg::CMemberMapDlg(const AnalysisSummary& summary, QWidget* parent)
    : QDialog(parent), m_grid(new QTableWidget(this)), m_unused(new QTableWidget(this)), m_unusedLabel(new QLabel(this))
{
    setObjectName(QStringLiteral("CMemberMapDlg"));
    setWindowTitle(tr("成员映射"));
    FillGrid(summary);
    connect(m_grid, &QTableWidget::itemChanged, this, &CMemberMapDlg::OnCellChanged);
    FillUnused(summary);
    LayOut();
}

// Rows are the distinct RAID row numbers of the held, excluded and missing cells, sorted by
// std::set. Columns is one past the largest column, and at least 1. Example: cells at rows 0 and 5
// and columns 0 to 2 give m_rows [0,5] and a grid of 2 by 3, with row 5 shown as table row 1
// through indexOf. Unused row numbers between them get no table row.
void CMemberMapDlg::FillGrid(const AnalysisSummary& summary)
{
    std::set<int> rows;
    int columns = 1;
    std::vector<std::pair<MapCell, bool>> cells; // held slots, and whether excluded
    for (const MapCell& c : summary.memberMap)
        cells.emplace_back(c, false);
    for (const MapCell& c : summary.excluded)
        cells.emplace_back(c, true);
    for (const auto& [c, excluded] : cells) {
        rows.insert(c.row);
        columns = std::max(columns, c.column + 1);
    }
    for (const SlotKey& k : summary.missingSlots) {
        rows.insert(k.row);
        columns = std::max(columns, k.column + 1);
    }
    m_rows = QList<int>(rows.begin(), rows.end());

    m_grid->setObjectName(QStringLiteral("memberMapGrid"));
    m_grid->setRowCount(int(m_rows.size()));
    m_grid->setColumnCount(columns);
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_grid->setWordWrap(false);
    QStringList rowLabels, columnLabels;
    for (int r : m_rows)
        rowLabels << tr("行 %1").arg(r);
    for (int c = 0; c < columns; ++c)
        columnLabels << tr("列 %1").arg(c);
    m_grid->setVerticalHeaderLabels(rowLabels);
    m_grid->setHorizontalHeaderLabels(columnLabels);
    // Missing slots are placed after the members, so a missing slot at a member's position takes
    // that table cell.
    for (const auto& [c, excluded] : cells)
        PlaceMember(summary, c, excluded);
    PlaceMissing(summary);
    m_grid->resizeColumnsToContents();
    m_grid->resizeRowsToContents();
}

void CMemberMapDlg::PlaceMember(const AnalysisSummary& summary, const MapCell& c, bool excluded)
{
    // Slots whose disk id another source carries too: the holder's cells.
    QStringList rivals;
    // Only tagged sources count as rivals: the collision of an untagged source is not a real disk
    // id, which matches SourceWarningReason.
    for (const SourceWarning& w : summary.warnings)
        if (w.kind == SourceWarning::Kind::DiskIdCollision && w.other == c.member &&
            summary.members[w.member].tagged) // an untagged disk's byte is no disk id
            rivals << SourceShortName(summary.members[w.member].source);
    const MemberSummary& m = summary.members.at(c.member);
    QString tip = tr("%1\n磁盘 id %2").arg(FullName(m.source)).arg(c.diskId);
    if (!rivals.isEmpty())
        tip += tr("\n同一磁盘 id 也由 %1 携带（未使用）").arg(rivals.join(QStringLiteral("、")));
    tip += tr("\n勾选“排除”：本源按缺失处理，下次导出由校验重建它的段");
    auto* item = Cell(tr("%1\n磁盘 id %2").arg(SourceShortName(m.source)).arg(c.diskId), tip);
    if (!rivals.isEmpty())
        item->setBackground(ConflictColour());
    // The check is the source's "exclude": one source, all its cells.
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(excluded ? Qt::Checked : Qt::Unchecked);
    // The member index lets OnCellChanged find every cell of the same source. UserRole+1 remembers
    // the conflict, so unchecking restores yellow rather than a blank background.
    item->setData(Qt::UserRole, int(c.member));
    item->setData(Qt::UserRole + 1, !rivals.isEmpty());
    // This is set after the conflict colour, so an excluded source is grey even when it has
    // rivals.
    if (excluded)
        item->setBackground(ExcludedColour());
    m_grid->setItem(int(m_rows.indexOf(c.row)), c.column, item);
}

void CMemberMapDlg::PlaceMissing(const AnalysisSummary& summary)
{
    // missingDiskIds pairs with missingSlots by index. A slot with no matching id gets -1 and the
    // "entry empty" reason. Example: 3 slots and 2 ids means the third slot is shown as empty.
    for (size_t i = 0; i < summary.missingSlots.size(); ++i) {
        const SlotKey& k = summary.missingSlots[i];
        const int id = i < summary.missingDiskIds.size() ? summary.missingDiskIds[i] : -1;
        const QString why = id < 0 ? tr("条目为空") : tr("无源带有磁盘 id %1").arg(id);
        auto* item = Cell(tr("缺失\n%1").arg(why), tr("槽位（%1,%2）缺少成员：%3").arg(k.row).arg(k.column).arg(why));
        item->setBackground(MissingColour());
        m_grid->setItem(int(m_rows.indexOf(k.row)), k.column, item);
    }
}

void CMemberMapDlg::FillUnused(const AnalysisSummary& summary)
{
    m_unused->setObjectName(QStringLiteral("unusedSources"));
    m_unused->setColumnCount(2);
    m_unused->setHorizontalHeaderLabels({tr("源"), tr("原因")});
    m_unused->verticalHeader()->hide();
    m_unused->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_unused->horizontalHeader()->setStretchLastSection(true);
    m_unused->setWordWrap(false);
    m_unused->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // One row per warning whose member index is in range, so a source with two warnings gets two
    // rows.
    for (const SourceWarning& w : summary.warnings) {
        if (w.member >= summary.members.size())
            continue;
        const int row = m_unused->rowCount();
        m_unused->insertRow(row);
        const QString path = FullName(summary.members[w.member].source);
        auto* name = new QTableWidgetItem(SourceShortName(summary.members[w.member].source));
        name->setToolTip(path);
        auto* reason = new QTableWidgetItem(SourceWarningReason(summary, w));
        // The reason cell shows the summarised text, and its tooltip keeps the warning's own
        // detail.
        reason->setToolTip(QString::fromStdString(w.text));
        for (auto* item : {name, reason}) {
            item->setBackground(ConflictColour());
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        }
        m_unused->setItem(row, 0, name);
        m_unused->setItem(row, 1, reason);
    }
    m_unused->resizeColumnToContents(0);
    m_unusedLabel->setObjectName(QStringLiteral("unusedLabel"));
    m_unusedLabel->setText(m_unused->rowCount() == 0 ? tr("每个源都在成员映射中。") : tr("未使用的源："));
    // With no rows the table is hidden and the label alone says that every source is in the map.
    m_unused->setVisible(m_unused->rowCount() > 0);
}

void CMemberMapDlg::LayOut()
{
    auto* legend = new QLabel(
        tr("红色：缺少成员的槽位　黄色：磁盘 id 相同的源所在的槽位，以及未使用的源　灰色：已排除的源（勾选“排除”）"),
        this);
    legend->setObjectName(QStringLiteral("legend"));
    legend->setWordWrap(true);

    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(tr("关闭"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    // With no rows a notice stands in for the grid and the legend. These are hidden but still
    // added to the layout below.
    if (m_rows.isEmpty()) {
        auto* none = new QLabel(tr("分析没有得到成员映射（未找到 RAID 信息）。"), this);
        none->setObjectName(QStringLiteral("noMap"));
        layout->addWidget(none);
        m_grid->hide();
        legend->hide();
    }
    layout->addWidget(m_grid);
    layout->addWidget(legend);
    layout->addWidget(m_unusedLabel);
    layout->addWidget(m_unused);
    layout->addStretch(1);
    layout->addWidget(buttons);
    // Only the horizontal margins are passed, because FitSize needs them only to compute the
    // window's width.
    FitSize(layout->contentsMargins().left() + layout->contentsMargins().right());
}

// Each table as tall as its rows (up to a screenful: 16 RAID rows, 8
// sources), the window as wide as the grid within reason; beyond that the
// tables scroll.
void CMemberMapDlg::FitSize(int margins)
{
    // Height is the header, two frames, the horizontal scroll bar unless it is always off, and the
    // first maxRows rows. Example: a grid of 20 rows counts only rows 0 to 15, and the rest
    // scroll.
    auto fit = [](QTableWidget* t, int maxRows) {
        int h = t->horizontalHeader()->sizeHint().height() + 2 * t->frameWidth();
        if (t->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff)
            h += t->horizontalScrollBar()->sizeHint().height();
        for (int r = 0; r < std::min(t->rowCount(), maxRows); ++r)
            h += t->rowHeight(r);
        t->setFixedHeight(h);
    };
    fit(m_grid, 16);
    // Row heights must be final before fit sums them. The grid's rows were already resized in
    // FillGrid.
    m_unused->resizeRowsToContents();
    fit(m_unused, 8);
    // The vertical scroll bar's width is always reserved, so the grid does not need a horizontal
    // scroll bar when more than 16 rows make it scroll.
    int gridWidth = m_grid->verticalHeader()->sizeHint().width() + 2 * m_grid->frameWidth() +
                    m_grid->verticalScrollBar()->sizeHint().width();
    for (int c = 0; c < m_grid->columnCount(); ++c)
        gridWidth += m_grid->columnWidth(c);
    // Example: a grid 300 wide plus 22 of margins clamps up to 480. The height is the layout's own
    // size hint once the tables have fixed heights.
    resize(std::clamp(gridWidth + margins, 480, 1240), sizeHint().height());
}

void CMemberMapDlg::OnCellChanged(QTableWidgetItem* item)
{
    // Missing-slot cells are not checkable and are ignored, as is a null item.
    if (!item || !(item->flags() & Qt::ItemIsUserCheckable))
        return;
    const int member = item->data(Qt::UserRole).toInt();
    const bool excluded = item->checkState() == Qt::Checked;
    {
        // The blocker stops the setCheckState calls below from re-entering this slot through
        // itemChanged. Without it each synced cell would emit again.
        const QSignalBlocker block(m_grid);
        for (int r = 0; r < m_grid->rowCount(); ++r)
            for (int c = 0; c < m_grid->columnCount(); ++c) {
                QTableWidgetItem* other = m_grid->item(r, c);
                if (!other || !(other->flags() & Qt::ItemIsUserCheckable) ||
                    other->data(Qt::UserRole).toInt() != member)
                    continue;
                other->setCheckState(excluded ? Qt::Checked : Qt::Unchecked);
                // Grey when excluded, yellow when the cell has rivals, otherwise the default
                // brush. The clicked cell itself also matches the member, so its background is
                // updated here too.
                other->setBackground(excluded                                 ? QBrush(ExcludedColour())
                                     : other->data(Qt::UserRole + 1).toBool() ? QBrush(ConflictColour())
                                                                              : QBrush());
            }
    }
    // Emitted once per toggle, with the member index and the new state, after every cell of that
    // source agrees.
    Q_EMIT excludeToggled(member, excluded);
}

} // namespace corvane::ui
