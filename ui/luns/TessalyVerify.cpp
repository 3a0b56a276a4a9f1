// "校验奇偶": a parity check of the row's LUN on a thread of its own, with
// progress in the status bar and a report that ends it.
#include "ui/luns/TessalyView.h"

#include "engine/Context.h"
#include "engine/Errors.h"
#include "jobs/VerifyJob.h"
#include "ui/common/Busy.h"
#include "ui/common/Texts.h"
#include "ui/common/WindowMessages.h"
#include "ui/luns/ExportDialogs.h"

#include <atomic>
#include <system_error>
#include <thread>

namespace corvane::ui {

// One parity check in flight. The thread writes the result before it sets
// finished; the user-interface thread reads it only after joining.
struct CTessalyView::VerifyRun : CReporterThread {
    CTessalyView* view = nullptr;
    // Points into the context's LUN lists; the report reads its group, id and stripe count after
    // the thread ends.
    const LunEntry* entry = nullptr;
    std::unique_ptr<VerifyJob> job;
    VerifyResult result;

    void Body();
    ~VerifyRun() { StopAndJoin(); }
};

// Defined here, where VerifyRun is a complete type, so the delete runs its full destructor.
void CTessalyView::VerifyRunDeleter::operator()(VerifyRun* run) const
{
    delete run;
}

void CTessalyView::VerifyRun::Body()
{
    VerifySettings settings;
    // The job watches the run's own stop flag, so StopVerify reaches it without any other link.
    settings.stop = &stop;
    settings.progress = [](const LunEntry&, std::int32_t total, std::int32_t done) {
        SendExportProgress(std::uint32_t(total), std::uint32_t(done));
    };
    try {
        result = job->Run(settings);
    } catch (const std::exception& e) {
        // On an exception, the refusal code is read from the leading digits of what(); a message
        // that does not start with digits gives 0.
        result.refusal = Refuse(RefusalKind::Failed, std::string());
        result.refusal.code = std::atoi(e.what());
    }
    // Stored only after result is written, as the struct's rule requires.
    finished.store(true);
    // The view is copied out so the queued lambda does not hold the run, which may be deleted
    // before the call runs.
    CTessalyView* v = view;
    QMetaObject::invokeMethod(
        v, [v] { v->OnVerifyThreadDone(); }, Qt::QueuedConnection);
}

void CTessalyView::StopVerify()
{
    if (m_verify)
        m_verify->stop.store(true);
}

bool CTessalyView::VerifyStopping() const
{
    return m_verify && m_verify->stop.load();
}

void CTessalyView::EndVerifyNow()
{
    if (!m_verify)
        return;
    m_verify->StopAndJoin();
    m_verify.reset();
    EndBusy(BusyJob::Verify);
}

void CTessalyView::OnVerifyParity()
{
    const LunEntry* entry = ChosenEntry();
    if (!entry)
        return;
    // The job covers this one entry only; Prepare can refuse before any busy state or thread is
    // taken.
    auto job = std::make_unique<VerifyJob>(*m_pContext, std::vector<const LunEntry*>{entry});
    if (!job->Prepare()) {
        ShowMessage(this, {QMessageBox::NoIcon, CodeCaption(),
                           tr("无法校验这个 LUN。") + QLatin1Char('\n') + DetailText(job->Result().refusal.reason)});
        return;
    }
    // From here on, every failure path must call EndBusy to give the busy state back.
    if (!TryBeginBusy(BusyJob::Verify))
        return;
    std::unique_ptr<VerifyRun, VerifyRunDeleter> run(new VerifyRun);
    run->view = this;
    run->entry = entry;
    run->job = std::move(job);
    try {
        // The thread gets a raw pointer; run keeps ownership and passes it to m_verify only once
        // the thread exists.
        VerifyRun* r = run.get();
        run->thread = std::thread([r] { r->Body(); });
    } catch (const std::system_error&) {
        EndBusy(BusyJob::Verify);
        ShowMessage(this, {QMessageBox::NoIcon, CodeCaption(), QString::fromUtf8(CodeText(kCreateThreadFailed))});
        return;
    }
    m_verify = std::move(run);
    Q_EMIT jobStarted();
}

void CTessalyView::OnVerifyThreadDone()
{
    const auto run = TakeFinished(m_verify, BusyJob::Verify);
    if (!run)
        return;
    const VerifyResult& r = run->result;
    // Only one LUN was checked, so the first per-LUN report is used; an empty list gives a default
    // report.
    const ParityReport parity = r.perLun.empty() ? ParityReport() : r.perLun.front().second;
    ParityReportData report = ToParityReport(parity, JudgeParity(parity).stale);
    report.group = run->entry->group;
    report.id = run->entry->id;
    report.stripes = std::uint32_t(run->entry->stripeRecords.size());
    for (const std::string& x : r.excluded)
        report.excluded << QString::fromLocal8Bit(x.c_str());
    // A refusal outranks a stop, so a failed run is never shown as only stopped.
    if (r.refusal) {
        report.state = ParityReportData::State::Failed;
        report.failure = QString::fromStdString(MessageText(std::to_string(r.refusal.code).c_str()));
        if (!r.refusal.reason.empty())
            report.failure += QLatin1Char('\n') + DetailText(r.refusal.reason);
    } else if (r.stopped) {
        report.state = ParityReportData::State::Stopped;
    }
    // The bar ends at the stripes checked.
    if (report.stripes > 0)
        SendExportProgress(report.stripes, report.Checked());
    CParityReport::Exclude exclude;
    // Exclusion is offered only when a hook exists and the report names a stale source; the name
    // is copied so the callback outlives report.
    if (m_excludeSource && !report.stale.isEmpty()) {
        const std::string stale = report.stale.toLocal8Bit().toStdString();
        exclude = [this, stale] { return m_excludeSource(stale); };
    }
    CExportDialogs::Current().parityReport(this, report, exclude);
    Q_EMIT verifyFinished();
}

} // namespace corvane::ui
