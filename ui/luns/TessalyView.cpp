#include "ui/luns/TessalyView.h"

#include "engine/Address.h"
#include "engine/Context.h"
#include "engine/Forecast.h"
#include "engine/Report.h"
#include "jobs/Luns.h"
#include "probe/LunContent.h"
#include "ui/common/Busy.h"
#include "ui/common/WindowMessages.h"
#include "ui/luns/ExportDialogs.h"
#include "ui/sources/MemberMapDlg.h"

#include <QApplication>
#include <QColor>
#include <QFile>
#include <QHeaderView>
#include <QListView>
#include <QStandardItemModel>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableView>

#include <algorithm>
#include <set>
#include <utility>

namespace corvane::ui {

namespace {

// The text of a lost LUN's row.
const QColor kLostLunColour(0xA0, 0x40, 0x00);

// Slots a stripe record's five segments (four data, one parity) lie in.
constexpr unsigned kSegmentsPerStripe = 5;

// The members an export of a LUN reads, and the slots its records name
// that have no member.
struct LunSlots {
    std::set<const corvane::MemberDisk*> used;
    std::set<std::pair<unsigned, unsigned>> empty;
};

LunSlots SlotsOf(const corvane::EvaContext& ctx, const corvane::LunEntry& e)
{
    LunSlots slots;
    for (const corvane::LayoutRecord& r : e.stripeRecords) {
        for (unsigned p = 0; p < kSegmentsPerStripe; ++p) {
            const unsigned row = r.row();
            const unsigned column = corvane::PositionColumn(r, p);
            if (!corvane::InMatrix(row, column))
                continue;
            const corvane::MemberDisk* m = corvane::MemberAt(ctx, row, column);
            if (m && !corvane::IsSlotMissing(ctx, row, column))
                slots.used.insert(m);
            else
                slots.empty.insert({row, column});
        }
    }
    return slots;
}

// The forecast column: what an export will lose, from the metadata alone.
QString ForecastColumn(const corvane::LunForecast& f)
{
    if (f.Complete())
        return CTessalyView::tr("完整");
    constexpr std::uint64_t kMiB = 1 << 20;
    return CTessalyView::tr("将丢失 %1 MiB").arg(f.bytesLost / kMiB + (f.bytesLost % kMiB != 0 ? 1 : 0));
}

QString ForecastLine(const corvane::LunForecast& f)
{
    return CTessalyView::tr("预测（只据元数据）：从成员读取 %1 字节，由校验重建 %2 字节，无法恢复 %3 字节；"
                            "降级条带 %4 个，丢失数据的条带 %5 个")
        .arg(QString::number(f.bytesRead), QString::number(f.bytesRebuilt), QString::number(f.bytesLost))
        .arg(f.stripesDegraded)
        .arg(f.stripesLosing);
}

// What the analysis knows about a LUN beyond the three columns: its exact
// size, how much of it the stripe records cover, and the sources an export
// of it reads (members of the slots its records name, in source order),
// with the slots that have no member and the warnings that concern it.
// What the scan for lost LUNs found about one: where its header copies
// lie and which stripes a newer LUN took.
QStringList LostLines(const corvane::AnalysisSummary& summary, const corvane::LunEntry& e)
{
    QStringList lines;
    if (e.lost == 0 || e.lost > summary.lostLuns.size())
        return lines;
    const corvane::LostLunSummary& l = summary.lostLuns[e.lost - 1];
    lines << CTessalyView::tr("丢失的 LUN：索引项已不在，由搜索在未使用的段中找到");
    lines << CTessalyView::tr("头部副本（%1 个）：").arg(l.headers.size());
    for (const auto& [source, offset] : l.headers)
        lines << QStringLiteral("  %1 @ 0x%2").arg(QString::fromStdString(source)).arg(offset, 0, 16);
    if (!l.reusedStripes.empty()) {
        QStringList stripes;
        for (std::uint32_t k : l.reusedStripes)
            stripes << QString::number(k);
        lines << (l.lun.reusedTaken ? CTessalyView::tr("被新 LUN 重用的条带（按现有内容读取）：%1")
                                    : CTessalyView::tr("被新 LUN 重用的条带（导出时按丢失处理）：%1"))
                     .arg(stripes.join(QStringLiteral(", ")));
    }
    return lines;
}

QString LunToolTip(const corvane::EvaContext* ctx, const corvane::AnalysisSummary& summary, const corvane::LunEntry& e,
                   const corvane::LunForecast& forecast)
{
    QStringList lines;
    lines << CTessalyView::tr("LUN %1").arg(CTessalyView::LunLabel(e));
    lines << LostLines(summary, e);
    lines << CTessalyView::tr("声明大小：%1 字节（%2）")
                 .arg(QString::number(e.DeclaredBytes()), FormatBytes(e.DeclaredBytes()));
    lines << CTessalyView::tr("条带记录：%1 个，覆盖 %2 字节（%3）")
                 .arg(e.stripeRecords.size())
                 .arg(QString::number(e.CoveredBytes()), FormatBytes(e.CoveredBytes()));
    // The sizes are in the two lines above.
    if (e.ShortCoverage())
        lines << CTessalyView::tr("条带记录只覆盖声明大小的一部分：导出只含覆盖的部分。");
    lines << ForecastLine(forecast);
    if (!ctx)
        return lines.join(QLatin1Char('\n'));

    const LunSlots slots = SlotsOf(*ctx, e);
    const std::set<const corvane::MemberDisk*>& used = slots.used;
    const std::set<std::pair<unsigned, unsigned>>& empty = slots.empty;
    QStringList sources;
    for (const auto& m : ctx->members)
        if (used.count(m.get()))
            sources << QStringLiteral("  ") + QFile::decodeName(QByteArray::fromStdString(m->source));
    lines << CTessalyView::tr("读取的源（%1 个）：").arg(sources.size());
    lines << sources;
    // A slot emptied on request names the source taken out of it.
    QStringList names, excluded;
    for (const auto& [row, column] : empty) {
        const auto cell = std::find_if(summary.excluded.begin(), summary.excluded.end(),
                                       [&](const corvane::MapCell& c) { return c.row == row && c.column == column; });
        if (cell == summary.excluded.end() || cell->member >= summary.members.size())
            names << QStringLiteral("(%1,%2)").arg(row).arg(column);
        else if (const QString name = QString::fromStdString(summary.members[cell->member].source);
                 !excluded.contains(QStringLiteral("  ") + name))
            excluded << QStringLiteral("  ") + name;
    }
    if (!excluded.isEmpty()) {
        lines << CTessalyView::tr("已排除、由校验重建的源（%1 个）：").arg(excluded.size());
        lines << excluded;
    }
    if (!names.isEmpty())
        lines << CTessalyView::tr("没有成员的槽位（行,列）：%1").arg(names.join(QLatin1Char(' ')));
    // A warning concerns the LUN when it names a source the LUN reads; when
    // slots of the LUN have no member, also every source left out, since
    // that may be the member the slot misses.
    const bool missing = !names.isEmpty();
    const auto reads = [&](size_t member) {
        return member < ctx->members.size() && used.count(ctx->members[member].get());
    };
    QStringList warned;
    for (const corvane::SourceWarning& w : summary.warnings)
        if (missing || reads(w.member) || reads(w.other))
            warned << QStringLiteral("  ") + SourceWarningLine(summary, w);
    if (!warned.isEmpty()) {
        lines << CTessalyView::tr("警告（%1 个）：").arg(warned.size());
        lines << warned;
    }
    return lines.join(QLatin1Char('\n'));
}

QString FileSystemText(const corvane::FileSystemInfo& fs)
{
    if (!fs.Recognised())
        return CTessalyView::tr("未识别到文件系统");
    QString s = QString::fromStdString(fs.type);
    if (!fs.label.empty())
        s += CTessalyView::tr("，卷标“%1”").arg(QString::fromStdString(fs.label));
    if (!fs.uuid.empty())
        s += CTessalyView::tr("，UUID %1").arg(QString::fromStdString(fs.uuid));
    return s;
}

// What the probe found in a LUN, for the end of its tooltip.
QStringList ContentLines(const corvane::LunContent& c)
{
    QStringList lines;
    if (!c.Recognised())
        lines << CTessalyView::tr("内容：未识别到任何内容");
    if (!c.tableType.empty()) {
        lines << CTessalyView::tr("分区表：%1，%2 个分区")
                     .arg(QString::fromStdString(c.tableType))
                     .arg(c.partitions.size());
        for (const corvane::PartitionInfo& p : c.partitions)
            lines << CTessalyView::tr("  分区 %1：起始 %2 字节，大小 %3，类型 %4：%5")
                         .arg(p.number)
                         .arg(QString::number(p.start), FormatBytes(p.size), QString::fromStdString(p.type),
                              p.extended ? CTessalyView::tr("扩展分区") : FileSystemText(p.fs));
    }
    if (c.fs.Recognised())
        lines << CTessalyView::tr("整个 LUN 的文件系统：%1").arg(FileSystemText(c.fs));
    if (c.lostBytes != 0)
        lines << CTessalyView::tr("探测读取的 %1 字节中有 %2 字节无法恢复，按零处理")
                     .arg(QString::number(c.bytesRead), QString::number(c.lostBytes));
    for (const std::string& e : c.errors)
        lines << CTessalyView::tr("探测时读取失败：%1").arg(QString::fromStdString(e));
    return lines;
}

// The icon faces show every LUN as a drive, large in icon mode and small in
// the small-icon and list modes, so the modes look as different as they
// are. The report keeps its plain rows (a warning sign marks short ones).
class CLunIconDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        if (option->icon.isNull()) {
            const QWidget* view = qobject_cast<const QWidget*>(parent());
            const QStyle* style = view ? view->style() : QApplication::style();
            option->icon = style->standardIcon(QStyle::SP_DriveHDIcon);
            option->features |= QStyleOptionViewItem::HasDecoration;
        }
    }
};

} // namespace

QString CTessalyView::LunLabel(const corvane::LunEntry& e)
{
    return e.lost ? QString::fromStdString(LunName(e)) : tr("组 %1，id %2").arg(e.group).arg(e.id);
}

CTessalyView::CTessalyView(QWidget* parent)
    : QStackedWidget(parent), m_model(new QStandardItemModel(this)), m_report(new QTableView(this)),
      m_icons(new QListView(this))
{
    setObjectName(QStringLiteral("CTessalyView"));
    m_report->setModel(m_model);
    m_report->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_report->setShowGrid(true);
    m_report->verticalHeader()->hide();
    m_report->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_icons->setModel(m_model);
    m_icons->setItemDelegate(new CLunIconDelegate(m_icons));
    // One selection for both faces, so a switch keeps the chosen row.
    m_icons->setSelectionModel(m_report->selectionModel());
    addWidget(m_report);
    addWidget(m_icons);
    SetViewMode(LVS_REPORT);
    SetUpColumns();
    SetUpExportSide();
    g_hLunView.Attach(this);
}

CTessalyView::~CTessalyView()
{
    // No message may reach the view once it is being taken apart.
    g_hLunView.DetachIf(this);
}

void CTessalyView::SetUpColumns()
{
    // Report mode, grid lines, whole rows selected; left-aligned columns
    // 200 pixels wide: group, id, size, and what an export will lose.
    m_model->setColumnCount(4);
    m_model->setHorizontalHeaderLabels({tr("Lun组"), tr("id"), tr("大小"), tr("损失预测")});
    for (int c = 0; c < 4; ++c)
        m_report->setColumnWidth(c, 200);
    m_report->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_report->setShowGrid(true);
    m_report->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_icons->setEditTriggers(QAbstractItemView::NoEditTriggers);
}

corvane::LunEntry* CTessalyView::RowEntry(int row) const
{
    if (row < 0 || row >= m_model->rowCount())
        return nullptr;
    const QStandardItem* item = m_model->item(row, 0);
    if (!item)
        return nullptr;
    return reinterpret_cast<corvane::LunEntry*>(item->data(kLunEntryRole).value<quintptr>());
}

corvane::LunEntry* CTessalyView::ChosenEntry() const
{
    if (!m_pContext || IsBusy() || JobRunning())
        return nullptr;
    return RowEntry(m_nSelected);
}

bool CTessalyView::event(QEvent* e)
{
    if (auto* msg = CWindowMessage::Receive(e, WM_SHOW_LUNS)) {
        msg->SetResult(OnShowLuns(msg->wParam(), msg->lParam()));
        return true;
    }
    if (auto* msg = CWindowMessage::Receive(e, LunContentMessage())) {
        msg->SetResult(OnLunContent(msg->wParam(), msg->lParam()));
        return true;
    }
    return QStackedWidget::event(e);
}

LRESULT CTessalyView::OnShowLuns(WPARAM, LPARAM lParam)
{
    m_pContext = reinterpret_cast<corvane::EvaContext*>(lParam);
    // An analysis starts from an emptied list, so rows of the last one
    // (whose entries it freed) cannot be exported.
    m_model->removeRows(0, m_model->rowCount());
    m_nSelected = -1;
    if (!m_pContext)
        return 0;
    const corvane::AnalysisSummary summary = corvane::Summarize(*m_pContext);
    // In the order of the lists, as the forecasts are.
    const std::vector<corvane::LunForecast> forecast = corvane::ForecastLuns(*m_pContext);
    size_t k = 0;
    // The lost LUNs a scan found follow the live ones, in their own colour.
    for (const auto* list : {&m_pContext->lunList, &m_pContext->lostLuns})
        for (const auto& lun : *list) {
            corvane::LunEntry* e = lun.get();
            // Printed as signed 32-bit numbers, the size from its low 32 bits;
            // a lost LUN by its name, with no id.
            auto* group = new QStandardItem(e->lost ? QString::fromStdString(LunName(*e))
                                                    : QString::asprintf("%d", std::int32_t(e->group)));
            auto* id = new QStandardItem(e->lost ? QString() : QString::asprintf("%d", std::int32_t(e->id)));
            auto* size =
                new QStandardItem(QString::asprintf("%dG", std::int32_t(std::uint32_t(e->sizeGiB & 0xFFFFFFFFu))));
            auto* loss = new QStandardItem(ForecastColumn(forecast[k]));
            group->setData(QVariant::fromValue(quintptr(e)), kLunEntryRole);
            const QString tip = LunToolTip(m_pContext, summary, *e, forecast[k]);
            ++k;
            for (QStandardItem* item : {group, id, size, loss}) {
                item->setToolTip(tip);
                if (e->lost)
                    item->setForeground(kLostLunColour);
            }
            group->setData(QString(), kContentRole);
            if (e->ShortCoverage())
                group->setIcon(style()->standardIcon(QStyle::SP_MessageBoxWarning));
            m_model->appendRow({group, id, size, loss});
        }
    return 0;
}

LRESULT CTessalyView::OnLunContent(WPARAM wParam, LPARAM lParam)
{
    const auto* content = reinterpret_cast<const corvane::LunContent*>(lParam);
    for (int r = 0; content && r < m_model->rowCount(); ++r)
        if (RowEntry(r) == reinterpret_cast<corvane::LunEntry*>(wParam)) {
            const QString lines = ContentLines(*content).join(QLatin1Char('\n'));
            m_model->item(r, 0)->setData(lines, kContentRole);
            for (int c = 0; c < m_model->columnCount(); ++c)
                if (QStandardItem* item = m_model->item(r, c))
                    item->setToolTip(item->toolTip() + QLatin1Char('\n') + lines);
        }
    return 0;
}

void CTessalyView::RefreshToolTips()
{
    if (!m_pContext)
        return;
    const corvane::AnalysisSummary summary = corvane::Summarize(*m_pContext);
    // The rows are the lists' entries in order, as the forecasts are.
    const std::vector<corvane::LunForecast> forecast = corvane::ForecastLuns(*m_pContext);
    for (int r = 0; r < m_model->rowCount() && size_t(r) < forecast.size(); ++r) {
        const corvane::LunEntry* e = RowEntry(r);
        if (!e)
            continue;
        if (QStandardItem* loss = m_model->item(r, 3))
            loss->setText(ForecastColumn(forecast[r]));
        QString tip = LunToolTip(m_pContext, summary, *e, forecast[r]);
        if (const QString content = m_model->item(r, 0)->data(kContentRole).toString(); !content.isEmpty())
            tip += QLatin1Char('\n') + content;
        for (int c = 0; c < m_model->columnCount(); ++c)
            if (QStandardItem* item = m_model->item(r, c))
                item->setToolTip(tip);
    }
}

void CTessalyView::SetViewMode(std::uint32_t mode)
{
    const bool hadFocus = currentWidget() && currentWidget()->hasFocus();
    m_mode = mode & LVS_TYPEMASK;
    if (m_mode == LVS_REPORT) {
        setCurrentWidget(m_report);
    } else {
        m_icons->setViewMode(m_mode == LVS_ICON ? QListView::IconMode : QListView::ListMode);
        m_icons->setIconSize(m_mode == LVS_ICON ? QSize(32, 32) : QSize(16, 16));
        // Small icons fill rows left to right, the list fills columns.
        m_icons->setFlow(m_mode == LVS_LIST ? QListView::TopToBottom : QListView::LeftToRight);
        m_icons->setWrapping(true);
        m_icons->setResizeMode(QListView::Adjust);
        setCurrentWidget(m_icons);
    }
    setFocusProxy(currentWidget());
    if (hadFocus)
        currentWidget()->setFocus();
}

void CTessalyView::Arrange()
{
    if (m_mode == LVS_ICON || m_mode == LVS_SMALLICON)
        m_icons->doItemsLayout();
}

} // namespace corvane::ui
