// The report of a parity check of a LUN ("校验奇偶"): how many stripes agree
// with their parity, the LUN byte ranges where they do not, how often each
// source took part in a stripe that disagrees, and the source that took
// part in all of them, which is likely stale; one button takes it out of
// the member map (exclusion), so the next export rebuilds it from parity.
#pragma once

#include "ui/luns/DamageReport.h"

#include <QStringList>

#include <string>

namespace corvane {
struct ParityReport;
}

namespace corvane::ui {

struct ParityReportData : JobReportHead {
    std::uint32_t stripes = 0; // of the LUN
    std::uint32_t consistent = 0;
    std::uint32_t inconsistent = 0;
    std::uint32_t unverifiable = 0;
    // LUN byte ranges of the data in blocks that disagree: (offset, length).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    struct Source {
        QString name; // as added
        std::uint32_t stripes = 0;
        std::uint32_t inconsistent = 0;
    };
    std::vector<Source> sources;
    QString stale;        // the source in every inconsistent stripe; empty: none
    QStringList excluded; // sources the check treated as missing

    std::uint32_t Checked() const { return consistent + inconsistent + unverifiable; }
};

// From a parity check's findings (and the verdict on them).
ParityReportData ToParityReport(const corvane::ParityReport& parity, const std::string& stale);

// "奇偶校验完成：…" and its kin: the first line of the report.
QString ParityHeadline(const ParityReportData& data);

class CParityReport : public CJobReport {
    Q_OBJECT

public:
    // exclude, when set, takes the likely stale source out of the member map.
    using Exclude = std::function<bool()>;
    CParityReport(const ParityReportData& report, Exclude exclude, QWidget* parent = nullptr);

private:
    QTableWidget* m_sources = nullptr;
    QLabel* m_verdict = nullptr;
    QPushButton* m_exclude = nullptr; // the one click that excludes the stale member
    ParityReportData m_data;
    Exclude m_excludeFn;

    void BuildSources();
    void BuildVerdict();
};

} // namespace corvane::ui
