/*
 * Builds a modal dialog with a retry count box and a read timeout box, both filled from the
 * current ReadSettings. Settings() reads the two boxes back into a ReadSettings, and
 * AskReadSettings runs the dialog and hands those settings back only when it is accepted.
 */
#include "ui/sources/ReadSettingsDlg.h"

#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>

namespace corvane::ui {

CReadSettingsDlg::CReadSettingsDlg(const corvane::ReadSettings& current, QWidget* parent)
    : QDialog(parent), m_retries(new QSpinBox(this)), m_timeout(new QDoubleSpinBox(this))
{
    setObjectName(QStringLiteral("readSettings"));
    setWindowTitle(tr("读取设置"));
    m_retries->setObjectName(QStringLiteral("retries"));
    // Retries run from zero to kMaxRetries; the unsigned count is cast to int for the spin box and
    // cast back in Settings().
    m_retries->setRange(0, static_cast<int>(corvane::kMaxRetries));
    m_retries->setValue(static_cast<int>(current.retries));
    m_retries->setToolTip(tr("读取失败的块再试的次数（--retries）"));
    m_timeout->setObjectName(QStringLiteral("readTimeout"));
    // A day is far beyond any read worth waiting for.
    m_timeout->setRange(0, 86400);
    m_timeout->setDecimals(3);
    m_timeout->setSingleStep(1);
    m_timeout->setValue(current.timeoutSeconds);
    m_timeout->setSuffix(tr(" 秒"));
    // At the range's minimum of zero the box shows this special text instead of a number of
    // seconds.
    m_timeout->setSpecialValueText(tr("不限"));
    m_timeout->setToolTip(tr("成员的一次读取超过这个时间就放弃：该范围按不可读处理，能由校验重建的就重建"
                             "（--read-timeout）"));
    auto* form = new QFormLayout;
    form->addRow(tr("重试次数(&R):"), m_retries);
    form->addRow(tr("读取超时(&T):"), m_timeout);
    auto* note = new QLabel(tr("用于之后的分析、导出、校验和挂载。"), this);
    note->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(note);
    layout->addWidget(buttons);
}

corvane::ReadSettings CReadSettingsDlg::Settings() const
{
    return {static_cast<unsigned>(m_retries->value()), m_timeout->value()};
}

std::optional<corvane::ReadSettings> AskReadSettings(QWidget* parent, const corvane::ReadSettings& current)
{
    CReadSettingsDlg dlg(current, parent);
    // Any close other than OK, the window's own close button included, counts as cancel and gives
    // none.
    if (dlg.exec() != QDialog::Accepted)
        return std::nullopt;
    return dlg.Settings();
}

} // namespace corvane::ui
