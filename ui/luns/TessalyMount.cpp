// "挂载(只读)": the row's LUN served read-only through FUSE. The mount runs
// as a corvane-cli child that goes to the background once mounted, so the
// members stay open in that process only and a new analysis in the window
// cannot close them under the mount. Mounts outlive the window: the
// success box says how to unmount.
#include "ui/luns/TessalyView.h"

#include "engine/Address.h"
#include "engine/Context.h"
#include "export/RescueMap.h"
#include "stripe/Segment.h"
#include "jobs/ResumePlan.h"
#include "jobs/CommandLine.h"
#include "jobs/Luns.h"
#include "ui/common/Busy.h"
#include "ui/luns/ExportDialogs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>

namespace corvane::ui {

namespace {

// Analysis of a large group can take a while before the mount is up.
constexpr int kMountTimeoutMs = 10 * 60 * 1000;

QString Local(const std::string& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path));
}

void ShowMountMessage(QWidget* parent, QMessageBox::Icon icon, const QString& text)
{
    ShowMessage(parent, {icon, AppCaption(), text});
}

// Bytes of [from, to) the map marks bad.
std::uint64_t BadBytesIn(const RescueMap& map, std::uint64_t from, std::uint64_t to)
{
    std::uint64_t bad = 0;
    for (const MapSpan& span : map.Spans())
        if (span.status == '-' && span.pos < to && span.pos + span.size > from)
            bad += std::min(to, span.pos + span.size) - std::max(from, span.pos);
    return bad;
}

} // namespace

QString CTessalyView::CliProgram()
{
    const QString here = QCoreApplication::applicationDirPath();
    for (const QString& candidate :
         {here + QStringLiteral("/corvane-cli"), here + QStringLiteral("/../cli/corvane-cli")}) {
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable())
            return info.canonicalFilePath();
    }
    return QStandardPaths::findExecutable(QStringLiteral("corvane-cli"));
}

QStringList CTessalyView::MountArguments(const LunEntry& entry, const QString& mountPoint) const
{
    const SourceArguments sources = SourceArgumentsOf(*m_pContext);
    QStringList args{QStringLiteral("mount")};
    for (const std::string& a : sources.sources)
        args << Local(a);
    args << mountPoint << QStringLiteral("--lun") << QString::fromStdString(LunName(entry));
    for (const std::string& a : sources.options)
        args << Local(a);
    return args;
}

CTessalyView::KnownLoss CTessalyView::LossOf(const LunEntry& entry) const
{
    // Per stripe: the data of positions that are missing, once two or more
    // are (parity rebuilds one), or what the last export's map marks bad
    // there, whichever is more.
    RescueMap map;
    std::string error;
    const auto last = m_lastExports.find(LunKey(entry));
    const bool haveMap = last != m_lastExports.end() &&
                         ReadRescueMap(QFile::encodeName(last->second.mapPath).toStdString(), map, error) &&
                         map.Size() >= entry.CoveredBytes();
    KnownLoss loss;
    for (size_t k = 0; k < entry.stripeRecords.size(); ++k) {
        unsigned missing = 0, missingData = 0;
        for (unsigned p = 0; p < kStripePositions; ++p)
            if (!IsAvailable(*m_pContext, entry.stripeRecords[k], p)) {
                ++missing;
                missingData += p + 1 < kStripePositions ? 1 : 0;
            }
        std::uint64_t bytes = missing >= 2 ? missingData * kSegmentSize : 0;
        if (haveMap)
            bytes = std::max(bytes, BadBytesIn(map, k * kRunSize, (k + 1) * kRunSize));
        if (bytes > 0) {
            loss.bytes += bytes;
            ++loss.stripes;
        }
    }
    return loss;
}

void CTessalyView::OnMountReadOnly()
{
    const LunEntry* entry = ChosenEntry();
    if (!entry)
        return;
    const QString folder = CExportDialogs::Current().mountFolder(this);
    if (folder.isEmpty())
        return;
    // Said here, before the sources are read again.
    const QDir dir(folder);
    if (!dir.exists()) {
        ShowMountMessage(this, QMessageBox::Warning, tr("无法挂载到 %1：文件夹不存在。").arg(folder));
        return;
    }
    if (!dir.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        ShowMountMessage(this, QMessageBox::Warning,
                         tr("无法挂载到 %1：文件夹不是空的。请选择一个空文件夹。").arg(folder));
        return;
    }
    // Bytes known to be lost fail with I/O errors when read, unless they
    // read as zeros: the user chooses, knowing how much is concerned.
    bool zeroFill = false;
    if (const KnownLoss loss = LossOf(*entry); loss.bytes > 0) {
        const int answer = ShowMessage(
            this, {QMessageBox::Warning, AppCaption(),
                   tr("LUN %1:%2 有 %3（%4 字节，%5 个条带）已知无法恢复（缺少两个或更多成员，或上次导出读不出）。\n\n"
                      "确定：照常挂载，读到这些字节时报告 I/O 错误，程序能知道数据缺失。\n"
                      "按零读取：这些字节读作零，可以整个复制，但其中的数据是零而不是原来的内容。")
                       .arg(entry->group)
                       .arg(entry->id)
                       .arg(FormatBytes(loss.bytes), QString::number(loss.bytes))
                       .arg(loss.stripes),
                   QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok, tr("按零读取")});
        if (answer != QMessageBox::Ok && answer != kExtraButton)
            return;
        zeroFill = answer == kExtraButton;
    }
    const QString program = CliProgram();
    if (program.isEmpty()) {
        ShowMountMessage(this, QMessageBox::Critical,
                         tr("找不到 corvane-cli（本程序旁边、../cli/ 和 PATH 中都没有），无法挂载。"));
        return;
    }
    QStringList arguments = MountArguments(*entry, folder);
    if (zeroFill)
        arguments << QStringLiteral("--zero-fill");
    QString said;
    if (!RunMountCli(program, arguments, said))
        return;
    const QString file =
        QDir(folder).filePath(entry->lost ? QStringLiteral("%1.img").arg(QString::fromStdString(LunName(*entry)))
                                          : QStringLiteral("lun-%1-%2.img").arg(entry->group).arg(entry->id));
    QString text = tr("LUN %1 已只读挂载：\n%2\n\n关闭本程序后挂载仍然保留；卸载请运行：\nfusermount3 -u %3")
                       .arg(QString::fromStdString(LunName(*entry)), file, folder);
    if (zeroFill)
        text += tr("\n\n无法恢复的字节读作零。");
    // Warnings (an exclusion that leaves stripes short) still matter.
    if (!said.isEmpty())
        text += QStringLiteral("\n\n") + said;
    ShowMountMessage(this, QMessageBox::Information, text);
}

bool CTessalyView::RunMountCli(const QString& program, const QStringList& arguments, QString& said)
{
    QProcess cli;
    cli.setProgram(program);
    cli.setArguments(arguments);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    cli.start();
    const bool started = cli.waitForStarted();
    const bool finished = started && cli.waitForFinished(kMountTimeoutMs);
    QApplication::restoreOverrideCursor();
    said = QString::fromLocal8Bit(cli.readAllStandardError()).trimmed();
    if (!started) {
        ShowMountMessage(this, QMessageBox::Critical, tr("无法启动 %1：%2").arg(program, cli.errorString()));
        return false;
    }
    if (!finished) {
        cli.kill();
        cli.waitForFinished();
        ShowMountMessage(
            this, QMessageBox::Critical,
            tr("corvane-cli 在 %1 分钟内没有完成挂载，已被终止。\n%2").arg(kMountTimeoutMs / 60000).arg(said));
        return false;
    }
    if (cli.exitStatus() != QProcess::NormalExit || cli.exitCode() != 0) {
        ShowMountMessage(this, QMessageBox::Critical,
                         tr("挂载失败（corvane-cli 退出码 %1）：\n%2").arg(cli.exitCode()).arg(said));
        return false;
    }
    return true;
}

} // namespace corvane::ui
