// What the export report adds about the damage: the LUN's map as a picture
// (a grid of blocks coloured by the worst state of their bytes, with a
// legend and the totals; hovering a block names its LUN range and, once
// known, the damaged files in it), and the list of the damaged files,
// found on a worker thread with progress and a way to cancel it.
#pragma once

#include "files/FileDamage.h"

#include <QString>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

QT_BEGIN_NAMESPACE
class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;
QT_END_NAMESPACE

namespace corvane::ui {

// How the report finds the damaged files and saves their list; given by
// the view that ran the export (the context and the LUN are its).
struct FilesSearch {
    // Runs on a worker thread: the walk, stopping soon after stop is set;
    // progress gets the objects walked so far.
    std::function<FilesReport(const std::atomic<bool>& stop, const std::function<void(std::uint64_t)>& progress)> find;
    // Saves text at path; false with error when it must not or cannot.
    std::function<bool(const std::string& path, const std::string& text, std::string& error)> save;
};

// The picture of a LUN's map.
class CLunMapView : public QWidget {
    Q_OBJECT

public:
    // rebuilt: bytes (whole stripes) rebuilt from parity.
    CLunMapView(std::uint64_t size, const DamageSet& damage, const JFileHandle::ExtentSet& rebuilt,
                QWidget* parent = nullptr);

    // The damaged files, for the blocks' tooltips.
    void SetFiles(const FilesReport& report);
    // A block's tooltip: its LUN range, the bytes of each kind, the files.
    QString BlockText(std::size_t block) const;
    std::size_t Blocks() const { return m_states.size(); }
    // The legend with the totals, one line per state.
    QString LegendText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* e) override;
    bool event(QEvent* e) override;

private:
    // The legend's entries: a state and its bytes each, in kLooks' order.
    std::vector<QString> LegendItems() const;
    int LegendItemWidth(const QString& item) const;
    int LegendLines(int width) const;
    int Columns(int width) const;
    int GridHeight(int width) const;
    // The block under a point of the widget, or Blocks() for none.
    std::size_t BlockAt(const QPoint& p) const;

    std::uint64_t m_size;
    std::uint64_t m_blockSize;
    DamageSet m_damage;
    JFileHandle::ExtentSet m_rebuilt;
    std::vector<BlockState> m_states;
    std::vector<const DamagedObject*> m_objects; // into m_files
    FilesReport m_files;
    bool m_filesKnown = false;
};

// The damaged files of the LUN: a table (path, kind, bytes lost, not
// copied, inconsistent, size, inode, first damaged offset, partition) that
// can be copied and saved as text or JSON.
class CDamagedFiles : public QWidget {
    Q_OBJECT

public:
    CDamagedFiles(FilesSearch search, QWidget* parent = nullptr);
    ~CDamagedFiles() override; // stops the worker and waits for it

    // Starts the search (once).
    void Start();
    void Cancel();
    bool Running() const { return m_thread.joinable() && !m_done; }

    QTableWidget* Table() const { return m_table; }
    QLabel* Status() const { return m_status; }
    QPushButton* CancelButton() const { return m_cancel; }
    QPushButton* SaveButton() const { return m_save; }
    const FilesReport& Report() const { return m_report; }

    // The selected rows (all without a selection) as tab-separated lines
    // under a heading, put on the clipboard; returns them.
    QString CopyRows();
    // Saves the list at path: JSON for a name ending in .json, text else.
    bool SaveList(const QString& path, QString& error) const;

Q_SIGNALS:
    void found(const corvane::FilesReport& report);

private:
    void OnProgress(std::uint64_t objects);
    void OnDone(FilesReport report);
    void Fill();
    void OnSave();
    // The list of damaged objects, hidden until the walk has found them;
    // Ctrl+C copies the selected rows.
    QTableWidget* MakeTable();

    FilesSearch m_search;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    bool m_done = false;
    FilesReport m_report;
    QLabel* m_status = nullptr;
    QProgressBar* m_bar = nullptr;
    QPushButton* m_cancel = nullptr;
    QTableWidget* m_table = nullptr;
    QPushButton* m_copy = nullptr;
    QPushButton* m_save = nullptr;
};

} // namespace corvane::ui
