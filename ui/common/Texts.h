// The window's words for what the engine and the system say: sizes, drives
// and their identities, and the details behind a failure. The engine's
// details are English; the window gives them under a heading of its own,
// after its own words for the system's errors it knows.
#pragma once

#include "disk/Drives.h"

#include <QCoreApplication>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::ui {

class CTexts {
    Q_DECLARE_TR_FUNCTIONS(CTexts)
};

// A size for people: bytes below 1 KiB, else KiB, MiB, GiB or TiB with one
// decimal; never "0.0" of a unit for a size that is not 0.
QString FormatBytes(std::uint64_t bytes);

// What a drive is, as one line: "/dev/sdb, 3.6 TiB, ATA ST4000DM004,
// 序列号 ZFN0ABCD" (a loop device: its backing file's name). Both drive
// lists and the source tree show drives this way.
QString DriveRowText(const JFileHandle::DriveInfo& drive);
// Everything that identifies a drive, for the source tree and refusals:
// node, maker and model, serial number, WWN, backing file, size, by-id link.
QString DriveIdentityLine(const JFileHandle::DriveInfo& drive);
// Why name may not be read or written: it leads to another disk (or to
// none) than the one kept when it was chosen; both are named.
QString DriveChangedText(const QString& name, const JFileHandle::DriveInfo& kept,
                         const std::optional<JFileHandle::DriveInfo>& now);

// An engine's or the system's detail (English, the locale's encoding) under
// the window's heading, led by the window's words for the system errors it
// names ("No space left on device": the disk is full). Empty for none.
QString DetailText(const std::string& detail);
// The window's words for the system errors detail names, "；"-joined;
// empty when it names none the window knows.
QString KnownErrorWords(const std::string& detail);

} // namespace corvane::ui
