// The recovery context: everything the engine knows about the disk group at
// hand. One per run; the front end creates it, appends sources, runs the
// analysis on it and exports from it.
#pragma once

#include "disk/Io.h"
#include "disk/JIO.h"
#include "format/Identification.h"
#include "format/Layout.h"
#include "format/RaidInfo.h"
#include "format/Units.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane {

using JFileHandle::JIO;

// The on-disk format's units and member-map size, by their engine names.
using format::kChunkSize;
using format::kColumns;
using format::kDiskIds;
using format::kIdentSize;
using format::kRows;
using format::kRunSize;
using format::kSegmentSize;
using format::LayoutRecord;

// One source the user added: a drive name or an image path, as narrow bytes
// in the locale's encoding (as ToOemPath made it). Any length.
struct SourceEntry {
    SourceEntry() = default;
    SourceEntry(std::string p, std::string map = {}) : path(std::move(p)), mapfile(std::move(map)) {}
    std::string path;
    // A GNU ddrescue mapfile of this image (empty: none): bytes it does not
    // mark '+' are fill, not data, and count as unreadable.
    std::string mapfile;
    // The mapfile does not exist yet: nothing of the source is imaged, and
    // the image itself may not exist either (the first round of an imaging
    // plan).
    bool nothingImaged = false;
};

// A member-map slot as a value.
struct SlotKey {
    uint8_t row = 0;
    uint8_t column = 0;
    friend bool operator==(const SlotKey&, const SlotKey&) = default;
};

// One opened source. Every read goes by offset through ReadAt, so two
// readers never share a position and the source's imaging map is honoured.
struct MemberDisk {
    uint8_t diskId = 0;
    format::MemberTag tag{};
    std::unique_ptr<JIO> io;
    std::string source;      // the path it was opened from
    bool identified = false; // its first kilobyte was read in full
    // Why OpenSource failed or Identify could not read the first kilobyte
    // (UTF-8), empty otherwise.
    std::string problem;
    JFileHandle::ReadPolicy policy;
    // Every byte range the analysis asked of this source (member offsets),
    // and what it would read next where bytes not yet imaged cut a table
    // run short: together the source's share of an imaging plan.
    mutable JFileHandle::ExtentSet reads;
    mutable JFileHandle::ExtentSet wanted;
    // The member's size as its imaging map tells it (the disk's; a partial
    // image file is shorter), 0 without a map; UINT64_MAX when nothing is
    // imaged yet and the size is not known.
    uint64_t mappedSize = 0;
    // While an imaging is planned: a read that meets bytes the imaging map
    // marks not yet tried raises UntriedBytes instead of taking them as
    // unreadable, since what they hold decides what is read next.
    bool stopAtUntried = false;
    // The first kilobyte is not imaged yet (while planning).
    bool identityUntried = false;

    // Opens the path read-only through the disk-or-file factory. Only image
    // files and block devices are taken: a FIFO, a socket, a directory or a
    // character device is refused (false, with problem saying what it is)
    // before anything is read from it; opening never waits for a writer.
    bool OpenSource(const std::string& path);
    // Takes the bytes a ddrescue mapfile of this image does not mark '+',
    // and everything past its domain, as unreadable. False with error when
    // the map cannot be read or parsed; note says when the image and the
    // map disagree on the size.
    bool UseImagingMap(const std::string& mapfile, std::string& error, std::string& note);
    // No map yet: every byte is untried, the size unknown. The image need
    // not exist (io may stay closed).
    void UseNothingImaged();
    // The member's size: its imaging map's, else the source's; 0 when not
    // known.
    uint64_t Size() const;
    // Reads the first kilobyte, raising nothing. A failed, short or refused
    // read leaves the member untagged (zero tag) and unidentified, so it
    // never enters diskById.
    void Identify();
    bool HasMemberTag() const;
    // Reads count bytes at offset with ReadCarefully and the member's read
    // policy, telling exactly which bytes could not be read (zero in
    // buffer): a bad block, the member's end, or bytes its imaging map does
    // not mark rescued. Messages name the source as the user gave it. A
    // position the platform refuses (what a failed seek was) raises code 11;
    // with stopAtUntried, bytes not yet imaged raise UntriedBytes.
    [[nodiscard]] JFileHandle::ReadOutcome ReadAt(uint64_t offset, void* buffer, uint64_t count) const;
};

// A read met bytes its imaging has not tried yet, while an imaging is
// planned: the step that read stops, and the plan lists those bytes.
struct UntriedBytes : std::exception {
    const MemberDisk* member = nullptr;
    uint64_t offset = 0; // of the read
    uint64_t length = 0;
    UntriedBytes(const MemberDisk* m, uint64_t at, uint64_t n) : member(m), offset(at), length(n) {}
    const char* what() const noexcept override { return "bytes not yet imaged"; }
};

// The analysis cannot go on before bytes not yet imaged are (the context's
// `waiting` says which): an imaging plan lists them.
struct AnalysisWaits : std::exception {
    const char* what() const noexcept override { return "the analysis waits for bytes not yet imaged"; }
};

// One 24-byte entry of a RAID information record, byte for byte.
struct RaidInfoEntry {
    std::array<uint8_t, format::kRaidEntrySize> bytes{};
    bool Empty() const { return format::IsEmptyEntry(bytes); }
    uint8_t DiskId() const { return format::EntryDiskId(bytes); }
};

struct RaidSlot {
    uint8_t missing = 0;
    uint8_t row = 0;
    uint8_t column = 0;
    uint8_t diskId = 0;
};

struct RaidInfoRecord {
    uint8_t number = 0; // place in its copy, from 1: the member-map row
    std::array<RaidInfoEntry, format::kRaidEntries> entries{};
    std::vector<RaidSlot> slots;
    uint8_t slotCount = 0;
    // Sets slotCount and slots from entries and number.
    void BuildSlots();
};

// One LUN of the LUN list. group and id are 32-bit so that an index of more
// than 255 blocks, or a block of more than 255 records, keeps every LUN at
// its true place.
struct LunEntry {
    uint32_t group = 0;
    uint32_t id = 0;
    uint64_t sizeGiB = 0;
    uint64_t capacitySectors = 0; // as the header declares it
    // N of a lost LUN (lost-N, found by ScanLostLuns); 0 for a LUN of the
    // index. A lost LUN's group and id mean nothing.
    uint32_t lost = 0;
    std::vector<LayoutRecord> mapRecords;
    std::vector<LayoutRecord> stripeRecords;
    // While an imaging is planned: its second index is not imaged yet, so
    // stripeRecords is empty for now.
    bool indexUntried = false;

    // Bytes the stripe records cover (count x 8 MiB).
    uint64_t CoveredBytes() const { return stripeRecords.size() * kRunSize; }
    // Bytes the header declares (sectors x 512, saturating).
    uint64_t DeclaredBytes() const { return format::CapacityBytes(capacitySectors); }
    // The stripe records cover less than the declared capacity.
    bool ShortCoverage() const { return CoveredBytes() < DeclaredBytes(); }
};

// What the user must be told about a source whatever the front end and its
// verbosity: it lost its disk id to another source, its first kilobyte
// cannot be read, or it holds no slot of the member map. Each source gets
// at most one warning, and every source that holds no slot after a
// discovery has one.
struct SourceWarning {
    enum class Kind : uint8_t {
        DiskIdCollision, // `other` carries the same disk id and holds its slots
        Unidentified,    // the first kilobyte cannot be read
        NoSlot,          // identified, but no slot of the member map names it
    };
    static constexpr size_t kNone = static_cast<size_t>(-1);

    Kind kind = Kind::NoSlot;
    size_t member = kNone; // index into members
    size_t other = kNone;  // DiskIdCollision: the source that holds the slots
    uint8_t diskId = 0;
    std::string text; // UTF-8, naming the sources
};

// What a job does with the members while it holds the context.
enum class JobMode : uint8_t {
    Analysis, // closes and reopens the members: alone
    Reading,  // reads the members (an export, a check, a mount, a probe): any number at once
};

// Who holds the context: one analysis, or any number of readers, never
// both. Taken and given back through JobGuard.
class JobGate {
public:
    // False when the mode cannot be held now.
    bool TryEnter(JobMode mode);
    void Leave(JobMode mode);
    bool Analysing() const { return m_state.load(std::memory_order_acquire) < 0; }
    unsigned Readers() const;

private:
    std::atomic<int32_t> m_state{0}; // -1: an analysis; n >= 0: n readers
};

// Whether the analysis goes on to look for lost LUNs: LUNs whose index
// entry is gone while their header and second index are still on the
// members (engine/LostLuns.h).
struct LostLunSearch {
    bool scan = false;
    // Export the stripes a newer LUN took over as they read now, instead of
    // as lost.
    bool takeReused = false;
    // Segments examined so far of those to examine, now and then, on the
    // analysing thread.
    std::function<void(uint64_t examined, uint64_t total)> progress;
    // Set from any thread to end the scan early; what it found is kept.
    const std::atomic<bool>* stop = nullptr;
    // Candidate headers kept at most (kMaxLostCandidates unless smaller).
    size_t maxCandidates = SIZE_MAX;
};
struct LostLunReport;

class EvaContext {
public:
    EvaContext();
    ~EvaContext();
    EvaContext(const EvaContext&) = delete;
    EvaContext& operator=(const EvaContext&) = delete;

    std::array<MemberDisk*, kDiskIds> diskById{};
    std::vector<std::unique_ptr<RaidInfoRecord>> raidInfo;
    std::vector<std::unique_ptr<RaidInfoRecord>> raidInfoBackup;
    std::array<std::array<MemberDisk*, kColumns>, kRows> memberMap{};
    std::vector<std::unique_ptr<MemberDisk>> members;
    std::vector<std::unique_ptr<LunEntry>> lunList;
    std::vector<std::vector<LayoutRecord>> blockList;
    std::vector<SlotKey> missingSlots;
    // Lost LUNs when lostSearch.scan is set: lost-N is lostLuns[N - 1], and
    // lostReport says where the scan found each and what it checked.
    LostLunSearch lostSearch;
    std::vector<std::unique_ptr<LunEntry>> lostLuns;
    std::unique_ptr<LostLunReport> lostReport;
    std::vector<SourceEntry> sources;
    // How members are read: retries of a failed block and its size.
    JFileHandle::ReadPolicy readPolicy;
    // Sources to treat as missing (paths as given): the analysis opens and
    // reads them like the others, then takes them out of the member map, so
    // an export rebuilds their segments from parity (ExcludeSources).
    std::vector<std::string> exclude;
    // The member-map cells an exclusion emptied, with the member each held.
    struct ExcludedCell {
        SlotKey slot;
        MemberDisk* member = nullptr;
    };
    std::vector<ExcludedCell> excluded;

    // What the analysis noticed beside the LUN list (UTF-8 lines): sources
    // that could not be identified, disk ids carried twice, and so on.
    std::vector<std::string> notes;
    // Disk-id collisions and sources left out of the member map, in source
    // order. Front ends show these without being asked.
    std::vector<SourceWarning> warnings;

    // Planning an imaging: reads stop at bytes their imaging map marks not
    // yet tried (MemberDisk::stopAtUntried), and the analysis goes on with
    // what does not depend on them. What it waits for is listed here (UTF-8
    // lines); the analysis then ends incomplete.
    bool planImaging = false;
    std::vector<std::string> waiting;

    // Opens the sources and reads the RAID information into the member map.
    void DiscoverArray();
    // The steps of DiscoverArray after every source is open and identified:
    // diskById, then the RAID information of the first tagged member that
    // has it (code 4 when none has). Callers that open members themselves
    // (test doubles, the fuzzer) start here.
    void DiscoverFromMembers();
    // diskById from members: a later source replaces an earlier one with
    // the same disk id, except that an untagged source never displaces a
    // tagged member. Warns about every source that lost its id or could not
    // be identified.
    void IndexMembersById();
    bool ReadRaidInfo(MemberDisk& member);
    // After the member map is filled: a warning for every source that holds
    // no slot and has none yet.
    void WarnUnusedSources();

    // LUN index, LUN headers, second indexes.
    void BuildLunLayout();
    void ScanLunIndex();
    void ReadLunHeaders();
    void ReadSecondIndex();

    // Empties everything an analysis fills (members closed, records, map,
    // missing slots, blocks, LUNs, notes, warnings); sources stay.
    void ResetAnalysis();

    // Who is using the members now. Mutable: a reader of a const context
    // (a LUN read on demand) holds it as well.
    mutable JobGate jobs;
};

// Holds the context in one mode for as long as it lives: every analysis in
// Analysis mode; every export, check, mount, probe and LUN read in Reading
// mode, so no analysis closes the members under them. Refused (Held()
// false) while the other mode, or another analysis, holds it.
class JobGuard {
public:
    JobGuard(const EvaContext& ctx, JobMode mode);
    ~JobGuard();
    JobGuard(JobGuard&& other) noexcept;
    JobGuard& operator=(JobGuard&&) = delete;
    JobGuard(const JobGuard&) = delete;
    JobGuard& operator=(const JobGuard&) = delete;

    bool Held() const { return m_gate != nullptr; }
    // Why the guard was refused, for the user.
    const char* Refusal() const;

private:
    JobGate* m_gate; // null: not held
    JobMode m_mode;
};

// UTF-16 path to the locale's narrow encoding; raises 15 (not valid UTF-16,
// e.g. an unpaired surrogate), 16 (no narrow form) or 17 (length mismatch).
std::string ToOemPath(const std::u16string& path);

} // namespace corvane
