// The notes that tie a mapfile to one export: a resume must continue the
// same LUN (group and id, or for a lost LUN its header's map records, which
// stay when the lost LUNs are numbered otherwise; and its stripe records)
// at the same place of the same target.
// The target is named by its device and inode (a path can be spelled many
// ways); the path follows for people reading the map, and for the window,
// which finds the target of a map it is given there.
#pragma once

#include "engine/Context.h"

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
    std::string layout; // digest of the stripe records
    uint64_t offset = 0; // where the LUN starts on the target, in bytes
    unsigned long long dev = 0, ino = 0;
    std::string path;
    // Sources the export treats as missing, as opened: one note each.
    std::vector<std::string> excluded;

    // The LUN at offset; the target and exclusions left empty.
    static ExportIdentity Of(const LunEntry& lun, uint64_t offset);

    // "corvane lun G:I stripes N layout DIGEST offset O" (a lost LUN:
    // "corvane lun lost map HEX ..."): the export without its target.
    std::string Head() const;
    // Head() + " target dev D ino I path P", then one "corvane excluded X
    // (...)" note per excluded source.
    std::vector<std::string> Notes() const;
};

// What an identity note of a map says.
struct NotedExport {
    std::string head; // everything before " target "
    uint64_t offset = 0;
    unsigned long long dev = 0, ino = 0;
    std::string path;
};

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
