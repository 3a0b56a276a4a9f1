/*
 * Keeps one path under a single QSettings key and lets the user edit it. CaseLogPath prefers the
 * stored path and otherwise falls back to case.log in the folder of the given file, returning
 * empty when both are empty. The dialog's field starts from the stored value, and the browse
 * button only fills the field. The value is written back, trimmed, only when OK is accepted.
 */
#include "ui/luns/CaseLog.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

namespace corvane::ui {

namespace {
// The getter and the setter share this key, so both read and write the same settings entry.
constexpr const char* kCaseLogKey = "caseLog";
} // namespace

QString CaseLogSetting()
{
    // A missing key converts to an empty string, which callers treat as "beside the file".
    return QSettings().value(QLatin1String(kCaseLogKey)).toString();
}

void SetCaseLogSetting(const QString& path)
{
    QSettings().setValue(QLatin1String(kCaseLogKey), path);
}

QString CaseLogPath(const QString& besideFile)
{
    const QString set = CaseLogSetting();
    // A non-empty setting wins even when besideFile is given.
    if (!set.isEmpty())
        return set;
    if (besideFile.isEmpty())
        return {};
    // For example, /cases/disk.img gives /cases/case.log.
    return QFileInfo(besideFile).dir().filePath(QStringLiteral("case.log"));
}

CCaseLogDlg::CCaseLogDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("caseLog"));
    setWindowTitle(tr("案件日志"));
    m_path = new QLineEdit(CaseLogSetting(), this);
    m_path->setObjectName(QStringLiteral("path"));
    m_path->setPlaceholderText(tr("镜像文件旁的 case.log"));
    auto* browse = new QPushButton(tr("浏览..."), this);
    connect(browse, &QPushButton::clicked, this, [this] {
        // DontConfirmOverwrite skips the overwrite prompt, because picking an existing log is the
        // usual case when runs append their lines to it.
        const QString chosen = QFileDialog::getSaveFileName(this, tr("案件日志"), m_path->text(), QString(), nullptr,
                                                            QFileDialog::DontConfirmOverwrite);
        if (!chosen.isEmpty())
            m_path->setText(chosen);
    });
    auto* row = new QHBoxLayout;
    row->addWidget(m_path, 1);
    row->addWidget(browse);
    auto* note = new QLabel(tr("每次导出和成像计划都在此文件末尾追加一行 JSON：工具和版本、命令、开始和结束时间、"
                               "每个源的身份、分析和预测、遇到的每个无法读取的范围、结果和校验值。留空：写在镜像"
                               "文件（或成像计划的文件夹）旁的 case.log。"),
                            this);
    note->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(note);
    layout->addLayout(row);
    layout->addWidget(buttons);
    resize(520, sizeHint().height());
}

void CCaseLogDlg::accept()
{
    // Trimming means a field of only spaces stores empty, which selects the beside-file default.
    SetCaseLogSetting(m_path->text().trimmed());
    QDialog::accept();
}

} // namespace corvane::ui
