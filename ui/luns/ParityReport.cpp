/*
 * Turns a parity check's findings into ParityReportData and shows them in a CJobReport. The report
 * has a headline, details, the table of inconsistent LUN ranges, a per-source table with the stale
 * source's row coloured, and a verdict. The verdict comes with a button that calls the exclude
 * callback. ToParityReport copies only the counts, ranges, sources and stale name; every other
 * field keeps its default. The constructor must run BuildSources and BuildVerdict before
 * LayOutReport, which is handed the widgets they create.
 */
#include "ui/luns/ParityReport.h"

#include "export/Export.h"
#include "ui/sources/MemberMapDlg.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace corvane::ui {

namespace {

// Both source names and the stale name go through this same conversion, so the comparison in
// BuildSources matches like with like.
QString Name(const std::string& source)
{
    return QString::fromLocal8Bit(source.c_str());
}

// As tall as its rows (up to maxRows, then it scrolls): two ranges need no
// half of the window, six sources no scroll bar.
void FitRows(QTableWidget* table, int maxRows)
{
    // At least one row tall, at most maxRows: 0 rows with a maximum of 6 gives 1, and 9 rows gives
    // 6.
    const int rows = std::min(std::max(table->rowCount(), 1), maxRows);
    const int row = table->verticalHeader()->defaultSectionSize();
    // The height is the header, plus the rows, plus the frame on both sides, plus 2 pixels.
    table->setFixedHeight(table->horizontalHeader()->sizeHint().height() + rows * row + 2 * table->frameWidth() + 2);
}

} // namespace

ParityReportData ToParityReport(const ParityReport& parity, const std::string& stale)
{
    ParityReportData d;
    d.consistent = parity.consistent;
    d.inconsistent = parity.inconsistent;
    d.unverifiable = parity.unverifiable;
    for (const ByteRange& r : parity.inconsistentRanges)
        d.ranges.emplace_back(r.offset, r.length);
    for (const ParityReport::Source& s : parity.sources)
        d.sources.push_back({Name(s.source), s.stripes, s.inconsistent});
    d.stale = Name(stale);
    return d;
}

QString ParityHeadline(const ParityReportData& data)
{
    // Failed and Stopped headlines give only how many stripes were checked out of how many.
    // Finished goes on to the counts, where inconsistent stripes outrank unverifiable ones.
    switch (data.state) {
    case ParityReportData::State::Failed:
        return CParityReport::tr("奇偶校验失败，只检查了 %1 / %2 个条带。").arg(data.Checked()).arg(data.stripes);
    case ParityReportData::State::Stopped:
        return CParityReport::tr("奇偶校验已停止，只检查了 %1 / %2 个条带。").arg(data.Checked()).arg(data.stripes);
    case ParityReportData::State::Finished:
        break;
    }
    if (data.inconsistent > 0)
        return CParityReport::tr("发现 %1 个条带的数据与校验不一致：有成员可能是过时的。").arg(data.inconsistent);
    if (data.unverifiable > 0)
        return CParityReport::tr("没有发现不一致，但有 %1 个条带无法校验（缺少成员或读取失败）。")
            .arg(data.unverifiable);
    return CParityReport::tr("奇偶校验完成：所有条带的数据与校验一致。");
}

CParityReport::CParityReport(const ParityReportData& report, Exclude exclude, QWidget* parent)
    : CJobReport(tr("奇偶校验报告"), QStringLiteral("parityReport"), parent), m_data(report),
      m_excludeFn(std::move(exclude))
{
    QStringList lines;
    // A failure message leads the details, followed by a blank line, but only for a failed check.
    if (m_data.state == ParityReportData::State::Failed && !m_data.failure.isEmpty())
        lines << m_data.failure << QString();
    lines << tr("LUN：组 %1，id %2").arg(m_data.group).arg(m_data.id);
    lines << tr("已检查的条带：%1 / %2（一致 %3，不一致 %4，无法校验 %5）")
                 .arg(m_data.Checked())
                 .arg(m_data.stripes)
                 .arg(m_data.consistent)
                 .arg(m_data.inconsistent)
                 .arg(m_data.unverifiable);
    if (!m_data.excluded.isEmpty())
        lines << tr("已排除（按缺失处理，未参与校验）：%1").arg(m_data.excluded.join(QStringLiteral("，")));
    m_headline->setText(ParityHeadline(m_data));
    m_details->setText(lines.join(QLatin1Char('\n')));
    SetRanges(tr("不一致的 LUN 字节范围（%1 个）：").arg(m_data.ranges.size()), m_data.ranges);
    // Named and sized after SetRanges has filled m_ranges from the report's ranges.
    m_ranges->setObjectName(QStringLiteral("inconsistentRanges"));
    FitRows(m_ranges, 6);
    BuildSources();
    BuildVerdict();
    LayOutReport({new QLabel(tr("各源参与的条带："), this), m_sources, m_verdict}, {m_exclude});
}

void CParityReport::BuildSources()
{
    m_sources = new QTableWidget(int(m_data.sources.size()), 3, this);
    m_sources->setObjectName(QStringLiteral("paritySources"));
    m_sources->setHorizontalHeaderLabels({tr("源"), tr("参与的条带"), tr("其中不一致")});
    m_sources->verticalHeader()->hide();
    m_sources->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_sources->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_sources->setTextElideMode(Qt::ElideMiddle);
    for (int row = 0; row < int(m_data.sources.size()); ++row) {
        const ParityReportData::Source& s = m_data.sources[size_t(row)];
        auto* name = new QTableWidgetItem(SourceShortName(s.name.toStdString()));
        name->setToolTip(s.name);
        m_sources->setItem(row, 0, name);
        m_sources->setItem(row, 1, new QTableWidgetItem(QString::number(s.stripes)));
        m_sources->setItem(row, 2, new QTableWidgetItem(QString::number(s.inconsistent)));
        // The stale source is matched by full name, and all three cells of its row are coloured.
        if (s.name == m_data.stale)
            for (int c = 0; c < 3; ++c)
                m_sources->item(row, c)->setBackground(CMemberMapDlg::ConflictColour());
    }
    m_sources->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_sources->resizeColumnToContents(1);
    m_sources->resizeColumnToContents(2);
    FitRows(m_sources, 10);
}

void CParityReport::BuildVerdict()
{
    m_verdict = new QLabel(this);
    m_verdict->setObjectName(QStringLiteral("verdict"));
    m_verdict->setWordWrap(true);
    m_verdict->setTextFormat(Qt::PlainText);
    m_exclude = new QPushButton(this);
    m_exclude->setObjectName(QStringLiteral("excludeStale"));
    m_exclude->setAutoDefault(false);
    // With a stale source, the verdict names it. With inconsistent stripes but no stale source, it
    // says none can be singled out. Otherwise it stays empty and hidden.
    if (!m_data.stale.isEmpty()) {
        m_verdict->setText(
            tr("可能过时的成员：%1（它参与了全部 %2 个不一致的条带）。排除它后，导出由其余成员和校验重建它的段。")
                .arg(m_data.stale)
                .arg(m_data.inconsistent));
        m_exclude->setText(tr("排除 %1").arg(SourceShortName(m_data.stale.toStdString())));
        m_exclude->setToolTip(m_data.stale);
    } else if (m_data.inconsistent > 0) {
        m_verdict->setText(tr("不一致的条带不全由同一个成员参与：无法判断哪个成员过时。"));
    }
    m_verdict->setVisible(!m_verdict->text().isEmpty());
    // Shown only when there is both a stale source and an exclude callback.
    m_exclude->setVisible(!m_data.stale.isEmpty() && bool(m_excludeFn));
    connect(m_exclude, &QPushButton::clicked, this, [this] {
        // Only a callback that returns true disables the button and adds the note; a false return
        // leaves it clickable to try again.
        if (m_excludeFn && m_excludeFn()) {
            m_exclude->setEnabled(false);
            m_verdict->setText(m_verdict->text() + QLatin1Char('\n') +
                               tr("已排除 %1：下次导出时按缺失处理。").arg(m_data.stale));
        }
    });
}

} // namespace corvane::ui
