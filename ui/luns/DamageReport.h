// The report that ends every export, finished, stopped or failed: how many
// of the LUN's bytes were read, rebuilt from parity and lost, the lost LUN
// byte ranges (to select and copy), the target's hash when one was taken,
// and where the damage map was written. It replaces the separate boxes of
// success, stop and failure, so a partial recovery is never told apart from
// a clean one only by a line in a box.
#pragma once

#include "files/Damage.h"
#include "ui/luns/DamagedFiles.h"

#include <QDialog>
#include <QString>
#include <QStringList>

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
struct ExportReport;
}

namespace corvane::ui {

// What a job's report starts with: how the job ended, and which LUN.
struct JobReportHead {
    enum class State { Finished, Stopped, Failed };
    State state = State::Finished;
    QString failure; // Failed: the code's text, then what the engine said

    std::uint32_t group = 0;
    std::uint32_t id = 0;
    QString lun; // a lost LUN's name ("lost-N"); empty: group and id name it
};

// What the report shows; filled from the export's outcome (ToDamageReport)
// and the view's own knowledge of the run (LUN, target, map).
struct DamageReportData : JobReportHead {
    QString target; // as the user named it

    std::uint64_t bytesTotal = 0;   // the LUN's bytes the export was to write
    std::uint64_t bytesWritten = 0; // of those, on the target now
    // A resumed export: the LUN's first bytes, on the target from an earlier
    // run (read, rebuilt and lost below count this run's bytes; lost ranges
    // and the lost total are the whole LUN's, from the map).
    std::uint64_t resumedFrom = 0;
    std::uint64_t bytesRead = 0;    // read from the members as they were
    std::uint64_t bytesRebuilt = 0; // rebuilt from parity
    std::uint64_t bytesLost = 0;    // could not be recovered: zeros on the target
    // LUN byte ranges written as zeros: (offset, length), sorted.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> lostRanges;

    // What reading each source met during the export (member offsets).
    struct SourceRow {
        QString source;
        std::uint64_t bytesRead = 0;
        std::uint64_t bytesUnreadable = 0;
        std::uint64_t ranges = 0;      // unreadable ranges
        std::uint64_t firstOffset = 0; // of the first of them
        std::uint64_t retries = 0;
    };
    std::vector<SourceRow> sources;

    QString hash;       // the target's hash as "SHA-256 <hex>"; empty: none taken
    QString mapPath;    // where the damage map was written; empty: nowhere yet
    QString mapProblem; // why it was not written, if it was meant to be
    // "恢复导出" can continue it from the map.
    bool resumable = false;

    // Sources the export treated as missing (excluded), as added.
    QStringList excluded;
    // Members that no longer read when the export ended, with why.
    QStringList unreadable;

    // The export checked each stripe's parity.
    bool parityChecked = false;
    std::uint32_t consistent = 0, inconsistent = 0, unverifiable = 0;
    QString stale;           // the source in every inconsistent stripe
    QString inconsistentMap; // where the inconsistent ranges went

    // The LUN's map for its picture and the damaged files: its bytes (the
    // map's domain), what is damaged, the stripes rebuilt from parity, and
    // how to find the files (not set: no picture, no list).
    std::uint64_t lunBytes = 0;
    corvane::DamageSet damage;
    JFileHandle::ExtentSet rebuilt;
    FilesSearch files;

    // Every byte is on the target, none had to be zero-filled, and no
    // stripe checked disagreed with its parity.
    bool Success() const { return state == State::Finished && bytesLost == 0 && inconsistent == 0; }
};

// The one place the export's report becomes what the window shows. Stripe
// counts stand for their 8 MiB each until the export counts bytes.
DamageReportData ToDamageReport(const corvane::ExportReport& report, bool ok, const QString& failure);

// The first line of the report: "导出成功！" only when nothing was lost.
QString DamageHeadline(const DamageReportData& data);

// The lost ranges as text, one "0xOFFSET 0xLENGTH" line each (the mapfile's
// notation), for the clipboard.
QString LostRangesText(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges);

// A table of LUN byte ranges (offset, length) as the mapfile writes them,
// whole rows selected, the exact numbers in the tooltips.
QTableWidget* RangeTable(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, QWidget* parent);

// What the export's report and the parity check's share: a bold headline,
// the details (both selectable), a table of LUN byte ranges under its label
// (hidden when there are none), and the close button, which Esc presses
// too.
class CJobReport : public QDialog {
    Q_OBJECT

public:
    QLabel* Headline() const { return m_headline; }
    QLabel* Details() const { return m_details; }
    QTableWidget* Ranges() const { return m_ranges; }
    QPushButton* CloseButton() const { return m_close; }

protected:
    CJobReport(const QString& title, const QString& objectName, QWidget* parent);
    void SetRanges(const QString& label, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges);
    // Headline, details, the ranges, middle, and a row of buttons: those
    // given on the left, close on the right.
    void LayOutReport(const QList<QWidget*>& middle, const QList<QWidget*>& buttons);
    void keyPressEvent(QKeyEvent* e) override;

    QLabel* m_headline = nullptr;
    QLabel* m_details = nullptr;
    QLabel* m_rangesLabel = nullptr;
    QTableWidget* m_ranges = nullptr;
    QPushButton* m_close = nullptr;
};

class CDamageReport : public CJobReport {
    Q_OBJECT

public:
    // Saves the damage map where the user chooses; returns the path, or
    // empty when nothing was saved. Without one the dialog offers no save.
    using SaveMap = std::function<QString(QWidget* parent)>;

    CDamageReport(const DamageReportData& report, SaveMap saveMap, QWidget* parent = nullptr);

    const DamageReportData& Data() const { return m_data; }
    QLabel* MapLabel() const { return m_map; }
    QTableWidget* Sources() const { return m_sources; }
    QPushButton* CopyButton() const { return m_copy; }
    QPushButton* SaveMapButton() const { return m_saveMap; }
    // The picture and the damaged files; null without FilesSearch.
    CLunMapView* MapView() const { return m_picture; }
    CDamagedFiles* DamagedFiles() const { return m_files; }

    // Copies the selected lost ranges, or all of them when none is
    // selected. Returns what was copied.
    QString CopyRanges();

private:
    QStringList DetailLines() const;
    void BuildRanges();
    void BuildSources();
    void BuildButtons();
    void ShowMapLine();
    void OnSaveMap();

    DamageReportData m_data;
    SaveMap m_saveMapFn;
    QLabel* m_sourcesLabel = nullptr;
    QTableWidget* m_sources = nullptr;
    QLabel* m_map = nullptr;
    QPushButton* m_copy = nullptr;
    QPushButton* m_saveMap = nullptr;
    CLunMapView* m_picture = nullptr;
    CDamagedFiles* m_files = nullptr;
};

} // namespace corvane::ui
