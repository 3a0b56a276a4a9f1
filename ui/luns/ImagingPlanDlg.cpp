/*
 * Builds the imaging-plan dialog and runs the plan behind it. The constructor copies the window's
 * sources, exclusions and read policy into a context of its own, lays out a status line, a
 * read-only command list and a copy button, and starts a thread that runs RunImagingPlan on that
 * copy. When the run returns, the thread sets m_done and queues OnPlanned onto the dialog's
 * thread. OnPlanned joins the thread, writes the plan when the run is usable, fills in the
 * commands and the status, appends to a case log when there is one, and emits planned. PlanImaging
 * asks for and checks the folder before any dialog exists.
 */
#include "ui/luns/ImagingPlanDlg.h"

#include "disk/Text.h"
#include "engine/Context.h"
#include "jobs/CaseLog.h"
#include "jobs/CommandLine.h"
#include "ui/luns/CaseLog.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <ctime>

namespace corvane::ui {

namespace {

// Uses the file-name encoding, so a path taken in here comes back unchanged through Wide.
std::string Narrow(const QString& s)
{
    return QFile::encodeName(s).toStdString();
}

QString Wide(const std::string& s)
{
    return QFile::decodeName(QByteArray::fromStdString(s));
}

// Below 1 MiB three decimals are shown, so small amounts do not read as 0.0: 524288 bytes gives
// "0.500", 3 MiB gives "3.0".
QString MiB(std::uint64_t bytes)
{
    return QString::number(double(bytes) / (1 << 20), 'f', bytes < (1 << 20) ? 3 : 1);
}

} // namespace

// m_ctx starts empty and takes only the fields copied below, so the thread never touches the
// window's own context.
CImagingPlanDlg::CImagingPlanDlg(const corvane::EvaContext& ctx, const QString& dir, const QStringList& luns,
                                 QWidget* parent)
    : QDialog(parent), m_ctx(std::make_unique<corvane::EvaContext>()), m_dir(Narrow(dir))
{
    setObjectName(QStringLiteral("imagingPlan"));
    setWindowTitle(tr("成像计划"));
    for (const QString& l : luns)
        m_luns.push_back(l.toStdString());
    // The sources as the window holds them; nothing of its analysis.
    m_ctx->sources = ctx.sources;
    m_ctx->exclude = ctx.exclude;
    m_ctx->readPolicy = ctx.readPolicy;
    // Worked out from the copy before the thread starts; the same text goes into plan.json and the
    // case log.
    m_commandLine = corvane::DomainsCommandLine(*m_ctx, m_dir, m_luns);

    m_status = new QLabel(tr("正在分析源的元数据……"), this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_commands = new QPlainTextEdit(this);
    m_commands->setObjectName(QStringLiteral("commands"));
    m_commands->setReadOnly(true);
    m_commands->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_commands->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_copy = new QPushButton(tr("复制命令"), this);
    m_copy->setObjectName(QStringLiteral("copyCommands"));
    // Stays disabled until OnPlanned has filled the command list.
    m_copy->setEnabled(false);
    m_copy->setAutoDefault(false);
    connect(m_copy, &QPushButton::clicked, this, [this] { CopyCommands(); });
    auto* close = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The Close button emits rejected; it is wired to accept, so closing counts as accepted.
    connect(close, &QDialogButtonBox::rejected, this, &QDialog::accept);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_copy);
    buttons->addStretch(1);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_status);
    layout->addWidget(new QLabel(tr("每个源的 GNU ddrescue 命令（只成像域文件中标为“+”的字节）："), this));
    layout->addWidget(m_commands, 1);
    layout->addLayout(buttons);
    resize(760, 360);

    // The thread writes only m_run and m_done. All widget work is queued back through
    // invokeMethod, with this as the context object.
    m_thread = std::thread([this] {
        m_run = corvane::RunImagingPlan(*m_ctx, m_dir, m_luns, false);
        m_done.store(true);
        QMetaObject::invokeMethod(
            this, [this] { OnPlanned(); }, Qt::QueuedConnection);
    });
}

CImagingPlanDlg::~CImagingPlanDlg()
{
    // Closing while the analysis is still running blocks here until RunImagingPlan returns.
    if (m_thread.joinable())
        m_thread.join();
}

QString CImagingPlanDlg::StatusText(const QString& writeError) const
{
    const corvane::AnalysisResult& a = m_run.analysis;
    // An unusable run reports only its failure: the analysis text, with the reason in parentheses
    // when there is one.
    if (!m_run.Usable())
        return tr("分析失败，未写入成像计划：%1")
            .arg(QString::fromStdString(a.text + (a.reason.empty() ? "" : " (" + a.reason + ")")));
    if (!writeError.isEmpty())
        return tr("成像计划无法写入：%1").arg(writeError);
    const corvane::ImagingPlan& plan = m_run.plan;
    QString text = tr("成像计划已写入 %1：共 %2 MiB 待成像（域中共 %3 MiB）。")
                       .arg(Wide(m_dir), MiB(plan.BytesToImage()), MiB(plan.Bytes()));
    if (m_run.failedOnUnreadable)
        text += QLatin1Char('\n') + tr("分析在无法读取的字节上失败：%1。这些字节在域中：让 ddrescue 重试它们（-r）。")
                                        .arg(QString::fromStdString(a.text));
    // An incomplete plan lists the items it waits for, one per indented line. "分析已完成" appears only
    // when the plan is complete and no further round is needed.
    if (!plan.complete) {
        QStringList waiting;
        for (const std::string& w : plan.waiting)
            waiting << QStringLiteral("  ") + QString::fromStdString(w);
        text += QLatin1Char('\n') + tr("分析还需要尚未成像的字节：用下面的命令成像后再次制定计划。") +
                QLatin1Char('\n') + waiting.join(QLatin1Char('\n'));
    } else if (!m_run.NeedsAnotherRound()) {
        text += QLatin1Char('\n') + tr("分析已完成。");
    }
    // The DISK note is added once, for the first source that has no input but still has bytes to
    // image.
    for (const corvane::PlannedSource& s : plan.sources)
        if (s.input.empty() && s.toImage > 0) {
            text += QLatin1Char('\n') + tr("DISK 代表制作镜像的磁盘：镜像的映射文件尚未记录它。");
            break;
        }
    return text;
}

void CImagingPlanDlg::OnPlanned()
{
    // m_done was set before this call was queued, so the join only waits for the thread's last
    // statement.
    if (m_thread.joinable())
        m_thread.join();
    QString writeError;
    if (m_run.Usable()) {
        std::string error;
        // Only a usable run is written. A failed write keeps the commands on screen and puts the
        // error in the status.
        if (!corvane::WriteImagingPlan(m_run.plan, m_dir, "corvane", m_commandLine, std::time(nullptr), error))
            writeError = QString::fromStdString(error);
    }
    QStringList lines;
    for (const corvane::PlannedSource& s : m_run.plan.sources)
        lines << (s.toImage == 0 ? QStringLiteral("# ") + Wide(s.source) + QStringLiteral(": ") + tr("无需成像")
                                 : Wide(s.Command()));
    m_commands->setPlainText(lines.join(QLatin1Char('\n')));
    m_copy->setEnabled(!lines.isEmpty());
    m_status->setText(StatusText(writeError));
    // The run's line in the case log, when there is one to keep.
    const QString logPath = CaseLogPath(Wide(m_dir) + QStringLiteral("/plan.json"));
    // Logs only when CaseLogPath gives a path and RefuseLogPath raises no objection for these
    // sources.
    if (!logPath.isEmpty() && corvane::RefuseLogPath(Narrow(logPath), m_ctx->sources).empty()) {
        corvane::CaseLog log("corvane", m_commandLine);
        log.TakeAnalysis(*m_ctx);
        if (m_run.Usable())
            log.result = nlohmann::ordered_json::parse(
                corvane::PlanJsonText(m_run.plan, "corvane", m_commandLine, std::time(nullptr)));
        std::string error;
        // The status recorded is 75 when another round is needed, and 0 otherwise.
        log.Append(Narrow(logPath), m_run.NeedsAnotherRound() ? 75 : 0, error);
    }
    Q_EMIT planned();
}

QString CImagingPlanDlg::CopyCommands()
{
    const QString text = m_commands->toPlainText();
    // The clipboard gets a trailing newline, so the last command ends with one too. The text
    // returned has no newline, and nothing is copied when the list is empty.
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text + QLatin1Char('\n'));
    return text;
}

QString ImagingPlanCommandText()
{
    return CImagingPlanDlg::tr("成像计划...");
}

CImagingPlanDlg* PlanImaging(QWidget* parent, const corvane::EvaContext& ctx, const QStringList& luns)
{
    const QString dir = QFileDialog::getExistingDirectory(parent, CImagingPlanDlg::tr("选择存放成像计划的文件夹"));
    // Cancelling the folder choice returns null without warning.
    if (dir.isEmpty())
        return nullptr;
    const std::string why = corvane::RefuseOutDir(Narrow(dir), ctx.sources);
    if (!why.empty()) {
        QMessageBox::warning(parent, CImagingPlanDlg::tr("成像计划"), QString::fromStdString(why));
        return nullptr;
    }
    auto* dlg = new CImagingPlanDlg(ctx, dir, luns, parent);
    // The dialog is opened without waiting and deletes itself when closed; the returned pointer is
    // valid only until then.
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->open();
    return dlg;
}

} // namespace corvane::ui
