// The read settings of the sources, as corvane-cli's --retries and
// --read-timeout: extra tries of a block that fails to read, and the time
// after which a member read is given up (its range then counts as
// unreadable and is rebuilt from parity where it can be). Opened from
// "编辑" → "读取设置".
#pragma once

#include "jobs/ReadSettings.h"

#include <QDialog>

#include <optional>

QT_BEGIN_NAMESPACE
class QDoubleSpinBox;
class QSpinBox;
QT_END_NAMESPACE

namespace corvane::ui {

class CReadSettingsDlg : public QDialog {
    Q_OBJECT

public:
    CReadSettingsDlg(const corvane::ReadSettings& current, QWidget* parent = nullptr);
    corvane::ReadSettings Settings() const;
    QSpinBox* Retries() const { return m_retries; }
    QDoubleSpinBox* Timeout() const { return m_timeout; }

private:
    QSpinBox* m_retries;
    QDoubleSpinBox* m_timeout;
};

// Runs the dialog; none on cancel.
std::optional<corvane::ReadSettings> AskReadSettings(QWidget* parent, const corvane::ReadSettings& current);

} // namespace corvane::ui
