#include "ui/app/Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <memory>

namespace corvane::ui {

namespace {

struct Installed {
    std::unique_ptr<QTranslator> qt;
    std::unique_ptr<QTranslator> gaps;
    std::unique_ptr<QTranslator> program;
};

// Texts of Qt's file dialog that Qt's own Chinese catalogue misses (it
// has them under an older context): without these the Chinese window's
// file dialog says "Folder" and "File".
class CQtGaps : public QTranslator {
public:
    QString translate(const char* context, const char* source, const char* disambiguation, int n) const override
    {
        (void)disambiguation;
        (void)n;
        if (qstrcmp(context, "QAbstractFileIconProvider") != 0 && qstrcmp(context, "QFileIconProvider") != 0)
            return QString();
        static const struct {
            const char* english;
            const char* chinese;
        } kTexts[] = {{"Folder", "文件夹"}, {"File", "文件"},         {"%1 File", "%1 文件"},
                      {"Drive", "驱动器"},  {"Shortcut", "快捷方式"}, {"Alias", "别名"}};
        for (const auto& t : kTexts)
            if (qstrcmp(source, t.english) == 0)
                return QString::fromUtf8(t.chinese);
        return QString();
    }
    bool isEmpty() const override { return false; }
};

Installed& Current()
{
    static Installed installed;
    return installed;
}

void Remove(std::unique_ptr<QTranslator>& translator)
{
    if (translator)
        QCoreApplication::removeTranslator(translator.get());
    translator.reset();
}

} // namespace

QString MessagesLocale()
{
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString value = qEnvironmentVariable(name);
        if (!value.isEmpty())
            return value;
    }
    return QString();
}

CUiLanguage LanguageOfLocale(const QString& posixName)
{
    // language[_territory][.codeset][@modifier]
    QString language = posixName;
    for (QChar stop : {QLatin1Char('_'), QLatin1Char('.'), QLatin1Char('@')}) {
        const qsizetype at = language.indexOf(stop);
        if (at >= 0)
            language.truncate(at);
    }
    return language == QLatin1String("en") ? CUiLanguage::English : CUiLanguage::Chinese;
}

bool InstallTranslations(CUiLanguage language)
{
    Installed& installed = Current();
    Remove(installed.qt);
    Remove(installed.gaps);
    Remove(installed.program);
    // Dates and numbers of Qt's own dialogs follow the window's language,
    // whatever the system's locale says.
    QLocale::setDefault(language == CUiLanguage::English ? QLocale::system()
                                                         : QLocale(QLocale::Chinese, QLocale::China));

    bool ok = true;
    const QString qtFolder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto qt = std::make_unique<QTranslator>();
    const QString qtName =
        language == CUiLanguage::English ? QStringLiteral("qtbase_en") : QStringLiteral("qtbase_zh_CN");
    if (qt->load(qtName, qtFolder)) {
        QCoreApplication::installTranslator(qt.get());
        installed.qt = std::move(qt);
    } else if (language == CUiLanguage::Chinese) {
        // Qt's texts are English by themselves; only Chinese needs the file.
        ok = false;
    }
    if (language == CUiLanguage::Chinese) {
        installed.gaps = std::make_unique<CQtGaps>();
        QCoreApplication::installTranslator(installed.gaps.get());
    }

    // The program's texts are written in Chinese: only English needs one.
    if (language == CUiLanguage::English) {
        auto program = std::make_unique<QTranslator>();
        if (program->load(QStringLiteral(":/i18n/corvane_en.qm"))) {
            QCoreApplication::installTranslator(program.get());
            installed.program = std::move(program);
        } else {
            ok = false;
        }
    }
    return ok;
}

} // namespace corvane::ui
