// The window's case log: a setting (empty: beside the image, as case.log in
// its folder) and the dialog that sets it. Every export and imaging plan
// the window runs appends its line there, as corvane-cli --log does.
#pragma once

#include <QDialog>
#include <QString>

QT_BEGIN_NAMESPACE
class QLineEdit;
QT_END_NAMESPACE

namespace corvane::ui {

QString CaseLogSetting();
void SetCaseLogSetting(const QString& path);
// Where a run's line goes, given a file it wrote (an image, a plan's
// plan.json): the setting, or case.log beside that file; empty when there
// is neither (an export onto a disk without the setting).
QString CaseLogPath(const QString& besideFile);

// "案件日志...": the path, empty for beside the image.
class CCaseLogDlg : public QDialog {
    Q_OBJECT

public:
    explicit CCaseLogDlg(QWidget* parent = nullptr);
    QLineEdit* Path() const { return m_path; }
    // OK: the setting becomes what the field holds.
    void accept() override;

private:
    QLineEdit* m_path = nullptr;
};

} // namespace corvane::ui
