// The report of a parity check of a LUN ("校验奇偶"): how many stripes agree
// with their parity, the LUN byte ranges where they do not, how often each
// source took part in a stripe that disagrees, and the source that took
// part in all of them, which is likely stale; one button takes it out of
// the member map (exclusion), so the next export rebuilds it from parity.
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

QT_BEGIN_NAMESPACE
class QLabel;
class QPushButton;
class QTableWidget;
QT_END_NAMESPACE

namespace corvane {
struct ParityReport;
}

namespace corvane::ui {

struct ParityReportData {
    enum class State { Finished, Stopped, Failed };
    State state = State::Finished;
    QString failure; // Failed: the code's text and the detail

    std::uint32_t group = 0;
    std::uint32_t id = 0;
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
    QString stale; // the source in every inconsistent stripe; empty: none
    QStringList excluded; // sources the check treated as missing

    std::uint32_t Checked() const { return consistent + inconsistent + unverifiable; }
};

// From a parity check's findings (and the verdict on them).
ParityReportData ToParityReport(const corvane::ParityReport& parity, const std::string& stale);

// "奇偶校验完成：…" and its kin: the first line of the report.
QString ParityHeadline(const ParityReportData& data);

class CParityReport : public QDialog {
    Q_OBJECT

public:
    // exclude, when set, takes the likely stale source out of the member map.
    using Exclude = std::function<bool()>;
    CParityReport(const ParityReportData& report, Exclude exclude, QWidget* parent = nullptr);

    QLabel* Headline() const { return m_headline; }
    QLabel* Details() const { return m_details; }
    QTableWidget* Ranges() const { return m_ranges; }
    QTableWidget* Sources() const { return m_sources; }
    QPushButton* ExcludeButton() const { return m_exclude; }

private:
    void BuildTables();
    void LayOut();

    ParityReportData m_data;
    Exclude m_excludeFn;
    QLabel* m_headline = nullptr;
    QLabel* m_details = nullptr;
    QLabel* m_rangesLabel = nullptr;
    QTableWidget* m_ranges = nullptr;
    QTableWidget* m_sources = nullptr;
    QLabel* m_verdict = nullptr;
    QPushButton* m_exclude = nullptr;
    QPushButton* m_close = nullptr;
};

} // namespace corvane::ui
