// "成像计划...": the imaging of failing members with GNU ddrescue, planned
// as corvane-cli domains plans it. A folder of the user's gets one domain
// mapfile per source and plan.json; the dialog shows whether the analysis
// completed (or what it waits for) and the ddrescue command of each
// source, to copy. The planning analysis runs on a copy of the sources on
// a thread of its own: the window's analysis and LUN list stay as they are.
#pragma once

#include "jobs/ImagingPlan.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

QT_BEGIN_NAMESPACE
class QLabel;
class QPlainTextEdit;
class QPushButton;
QT_END_NAMESPACE

namespace corvane {
class EvaContext;
}

namespace corvane::ui {

class CImagingPlanDlg : public QDialog {
    Q_OBJECT

public:
    // Plans the imaging of ctx's sources (with their mapfiles, exclusions
    // and retries) into dir, which RefuseOutDir has let through; luns:
    // "GROUP:ID" each, none for the metadata alone.
    CImagingPlanDlg(const corvane::EvaContext& ctx, const QString& dir, const QStringList& luns,
                    QWidget* parent = nullptr);
    ~CImagingPlanDlg() override; // waits for the planning thread

    bool Done() const { return m_done.load(); }
    QLabel* Status() const { return m_status; }
    QPlainTextEdit* Commands() const { return m_commands; }
    QPushButton* CopyButton() const { return m_copy; }
    // Copies the commands; returns what was copied.
    QString CopyCommands();
    const corvane::PlanRun& Run() const { return m_run; }

Q_SIGNALS:
    // The plan is written (or could not be) and shown.
    void planned();

private:
    void OnPlanned();
    QString StatusText(const QString& writeError) const;

    std::unique_ptr<corvane::EvaContext> m_ctx;
    std::string m_dir;
    std::vector<std::string> m_luns;
    std::string m_commandLine;
    corvane::PlanRun m_run;
    std::atomic<bool> m_done{false};
    QLabel* m_status = nullptr;
    QPlainTextEdit* m_commands = nullptr;
    QPushButton* m_copy = nullptr;
    std::thread m_thread; // last: joined before the rest goes
};

// "成像计划...": the command's text in the LUN menu and the edit menu.
QString ImagingPlanCommandText();

// Asks for the plan's folder, refuses one that would not do (saying why),
// and opens the dialog (not waited for). Null when nothing was planned.
CImagingPlanDlg* PlanImaging(QWidget* parent, const corvane::EvaContext& ctx, const QStringList& luns);

} // namespace corvane::ui
