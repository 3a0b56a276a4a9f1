/*
 * Turns byte counts, drive records and engine or system error details into the window's texts.
 * Drive lines are built from the node, the size, the vendor and model (via Make), the serial, WWN,
 * backing file and by-id link, each only when present. DetailText puts the window's words for each
 * known system error found in a detail ahead of the raw detail.
 */
#include "ui/common/Texts.h"

#include <QFileInfo>
#include <QStringList>

namespace corvane::ui {

namespace {

QString Local(const std::string& s)
{
    return QString::fromLocal8Bit(s.c_str());
}

QString Make(const JFileHandle::DriveInfo& d)
{
    // Vendor and model are joined by a space, either stands alone when the other is empty, and
    // both empty gives an empty text that callers skip.
    const std::string make = d.vendor.empty() ? d.model : d.model.empty() ? d.vendor : d.vendor + " " + d.model;
    return Local(make);
}

// The system's error texts (strerror, C locale) the window says in its
// own words.
struct KnownError {
    const char* system;
    const char* words;
};
// Each entry is matched as a substring anywhere in the detail, and matches are gathered in this
// table's order.
constexpr KnownError kKnownErrors[] = {
    {"No space left on device", QT_TRANSLATE_NOOP("CTexts", "目标所在的磁盘已满")},
    {"File too large", QT_TRANSLATE_NOOP("CTexts", "文件超过了文件系统允许的大小")},
    {"Input/output error", QT_TRANSLATE_NOOP("CTexts", "输入/输出错误（介质损坏或设备已断开）")},
    // "No such device" is the start of "No such device or address" too.
    {"No such device", QT_TRANSLATE_NOOP("CTexts", "设备已不存在（已拔出或已分离）")},
    {"No such file or directory", QT_TRANSLATE_NOOP("CTexts", "文件或文件夹不存在")},
    {"Permission denied", QT_TRANSLATE_NOOP("CTexts", "没有权限")},
    {"Operation not permitted", QT_TRANSLATE_NOOP("CTexts", "不允许的操作")},
    {"Read-only file system", QT_TRANSLATE_NOOP("CTexts", "只读文件系统")},
    {"Is a directory", QT_TRANSLATE_NOOP("CTexts", "这是一个文件夹")},
    {"Device or resource busy", QT_TRANSLATE_NOOP("CTexts", "设备正被占用")},
    {"Disk quota exceeded", QT_TRANSLATE_NOOP("CTexts", "超出磁盘配额")},
};

} // namespace

QString FormatBytes(std::uint64_t bytes)
{
    if (bytes < 1024)
        return CTexts::tr("%1 字节").arg(bytes);
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    // Worked: 1048500 bytes is 1023.93 KiB and prints as "1023.9 KiB"; 1048570 bytes is 1023.99
    // KiB, at least 1023.95, so it becomes 0.99999 MiB and prints as "1.0 MiB". The unit stops
    // rising at PiB.
    double value = double(bytes) / 1024.0;
    int unit = 0;
    // 1023.96 KiB would print as "1024.0 KiB": the next unit says it better.
    while (value >= 1023.95 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString DriveRowText(const JFileHandle::DriveInfo& d)
{
    QStringList parts{Local(d.devNode), FormatBytes(d.sizeBytes)};
    if (!Make(d).isEmpty())
        parts << Make(d);
    if (!d.serial.empty())
        parts << CTexts::tr("序列号 %1").arg(Local(d.serial));
    // A loop device's file by its name: its folder is in the identity.
    if (!d.backingFile.empty())
        parts << CTexts::tr("后备文件 %1").arg(QFileInfo(Local(d.backingFile)).fileName());
    return parts.join(QStringLiteral(", "));
}

QString DriveIdentityLine(const JFileHandle::DriveInfo& d)
{
    QStringList parts;
    if (!Make(d).isEmpty())
        parts << Make(d);
    if (!d.serial.empty())
        parts << CTexts::tr("序列号 %1").arg(Local(d.serial));
    if (!d.wwid.empty())
        parts << CTexts::tr("WWN %1").arg(Local(d.wwid));
    if (!d.backingFile.empty())
        parts << CTexts::tr("后备文件 %1").arg(Local(d.backingFile));
    // The size is given both readable and exact, e.g. 1536 bytes as "1.5 KiB（1536 字节）".
    parts << CTexts::tr("%1（%2 字节）").arg(FormatBytes(d.sizeBytes), QString::number(d.sizeBytes));
    if (!d.byId.empty())
        parts << Local(d.byId);
    return CTexts::tr("%1：%2").arg(Local(d.devNode), parts.join(CTexts::tr("，")));
}

QString DriveChangedText(const QString& name, const JFileHandle::DriveInfo& kept,
                         const std::optional<JFileHandle::DriveInfo>& now)
{
    // When the node now leads to no drive, the current identity reads "没有这个磁盘".
    return CTexts::tr("%1 已不是选择时的那块磁盘（设备编号在此期间变了：有磁盘或回环设备接入或移除）。\n"
                      "选择时：%2\n现在：%3")
        .arg(name, DriveIdentityLine(kept), now ? DriveIdentityLine(*now) : CTexts::tr("没有这个磁盘"));
}

QString KnownErrorWords(const std::string& detail)
{
    const QString text = Local(detail);
    QStringList known;
    // A translation already gathered is not added again, so two matches with the same words give
    // them once.
    for (const KnownError& e : kKnownErrors)
        if (text.contains(QLatin1String(e.system)) && !known.contains(CTexts::tr(e.words)))
            known << CTexts::tr(e.words);
    return known.join(CTexts::tr("；"));
}

QString DetailText(const std::string& detail)
{
    if (detail.empty())
        return QString();
    const QString known = KnownErrorWords(detail);
    // The known words, when there are any, take a line of their own; the raw detail always
    // follows.
    const QString out = known.isEmpty() ? QString() : CTexts::tr("原因：%1。").arg(known) + QLatin1Char('\n');
    return out + CTexts::tr("详细信息（程序原文）：%1").arg(Local(detail));
}

} // namespace corvane::ui
