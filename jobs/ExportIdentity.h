// The notes that tie a mapfile to one export: a resume must continue the
// same LUN (group and id, or for a lost LUN its header's map records, which
// stay when the lost LUNs are numbered otherwise; and its stripe records)
// at the same place of the same target.
// The target is named by its device and inode (a path can be spelled many
// ways); the path follows for people reading the map, and for the window,
// which finds the target of a map it is given there.
#pragma once

#include "engine/Context.h"
#include "export/RescueMap.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct ExportIdentity {
    uint32_t group = 0;
    uint32_t id = 0;
    // A lost LUN: "lost map HEX" (its map records, 30 bytes each, comma
    // between); empty for a LUN of the index.
    std::string lost;
    std::string name; // as LunName says it, for messages
    uint64_t stripes = 0;
    std::string layout;  // digest of the stripe records
    uint64_t offset = 0; // where the LUN starts on the target, in bytes
    unsigned long long dev = 0, ino = 0;
    std::string path;
    // What tells the target from another one given the same device and
    // inode (see StorageIdentity); empty: not known, no note.
    std::string storage;
    // Sources the export treats as missing, as opened: one note each.
    std::vector<std::string> excluded;

    // The LUN at offset; the target and exclusions left empty.
    static ExportIdentity Of(const LunEntry& lun, uint64_t offset);

    // "corvane lun G:I stripes N layout DIGEST offset O" (a lost LUN:
    // "corvane lun lost map HEX ..."): the export without its target.
    std::string Head() const;
    // Head() + " target dev D ino I epath P" (P escaped, see
    // EscapeNoteText), then "corvane target is STORAGE" when it is known,
    // then one "corvane excluded X (...)" note per excluded source (X
    // escaped).
    std::vector<std::string> Notes() const;
};

// What an identity note of a map says.
struct NotedExport {
    std::string head; // everything before " target "
    uint64_t offset = 0;
    unsigned long long dev = 0, ino = 0;
    std::string path;
};

// The excluded sources a map's notes name, as written there (escaped by
// this version, raw by earlier ones); empty when none.
std::vector<std::string> NotedExclusions(const std::vector<std::string>& notes);
// What a map's "corvane target is" note says; empty when there is none (a
// map of an earlier version).
std::string NotedStorage(const std::vector<std::string>& notes);

// Blocks of the target read back at a checkpoint: LUN byte offsets (4 KiB
// each) with a 64-bit FNV-1a checksum of each, so a resume can tell a
// target overwritten or replaced in place from the one the map describes.
struct TargetSample {
    uint64_t at = 0;
    uint64_t sum = 0;
    friend bool operator==(const TargetSample&, const TargetSample&) = default;
};
inline constexpr uint64_t kSampleBytes = 4096;
uint64_t SampleSum(const unsigned char* block, size_t size);
// "corvane samples AT:SUM ..." and back (empty: no such note).
std::string SamplesNote(const std::vector<TargetSample>& samples);
std::vector<TargetSample> NotedSamples(const std::vector<std::string>& notes);
// Where to sample a map: up to four blocks spread over its '+' bytes below
// end (LUN bytes), each whole inside one '+' span.
std::vector<uint64_t> SamplePlaces(const RescueMap& map, uint64_t end);

// The identity note among a map's notes; nullptr when there is none (a map
// rewritten by ddrescuelog).
const std::string* FindIdentityNote(const std::vector<std::string>& notes);
// The note read back; nothing when it is not one this program wrote whole.
std::optional<NotedExport> ParseIdentityNote(const std::string& note);

// The LUN of ctx (of the index, or lost) whose export at the noted offset
// the note names: where that map's LUN is in this analysis, whatever the
// scan numbered it. nullptr when none is.
const LunEntry* NotedLun(const EvaContext& ctx, const NotedExport& noted);

// The note of a finished export's hash, and the start of every such note.
std::string HashNote(const std::string& algorithm, const std::string& digest, uint64_t bytes);
std::string HashNotePrefix(const std::string& algorithm);

} // namespace corvane
