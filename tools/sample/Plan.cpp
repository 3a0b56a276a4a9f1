/*
 * Turns a JSON group description, or a request for a healthy group, into a GroupPlan, and checks a
 * plan before anything is written. PlanFromJson parses the text and, when "healthy" is present,
 * starts from HealthyGroup; the other top-level keys then replace members, rows, LUNs and slots
 * wholesale. The small readers Get, OnlyKeys, Narrow and OneOf reject unknown keys, wrong JSON
 * types and numbers too large for their field through Fail. Range and cross-reference checks are
 * left to ValidatePlan, a separate pass that PlanFromJson does not call. ValidatePlan checks the
 * rows first, then each LUN in order, then that index blocks are used without a gap.
 */
#include "tools/sample/Plan.h"

#include "format/Layout.h"
#include "format/RaidInfo.h"
#include "format/SecondIndex.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>

namespace corvane::sample {

// Whole segments between kIndexStart and kRaidPrimary; integer division drops a trailing partial
// segment, so the last usable block ends at or before the primary copy.
const uint32_t kMaxIndexBlocks =
    static_cast<uint32_t>((format::kRaidPrimary - format::kIndexStart) / format::kSegmentSize);

namespace {

constexpr uint32_t kMaxStripeRecords = static_cast<uint32_t>(format::kMaxStripeRecords); // 262144

// Checks the group's shape. In a row, -1 marks a column with no member; any other entry must index
// a member whose content is Member, because blank and foreign sources may not sit in a row.
void ValidateRows(const GroupPlan& s)
{
    if (s.members.empty())
        Fail("a group needs at least one member");
    if (s.firstDataSegment < kFirstAllocSegment || s.firstDataSegment > kMaxSegment)
        Fail("the first data segment must lie between 32 and 0xFFFFE");
    if (s.rows.empty() || s.rows.size() > static_cast<size_t>(format::kMaxRaidRecords))
        Fail("a group needs 1 to 63 RAID rows, got " + std::to_string(s.rows.size()));
    for (size_t r = 0; r < s.rows.size(); ++r) {
        if (s.rows[r].size() > static_cast<size_t>(format::kColumns))
            Fail("row " + std::to_string(r + 1) + " has more than 15 columns");
        for (int m : s.rows[r]) {
            if (m < -1 || m >= static_cast<int>(s.members.size()))
                Fail("row " + std::to_string(r + 1) + " names member " + std::to_string(m) + ", which does not exist");
            if (m >= 0 && s.members[static_cast<size_t>(m)].content != Content::Member)
                Fail("row " + std::to_string(r + 1) + " names member " + std::to_string(m) +
                     ", which is a blank or foreign source");
        }
    }
    // Slots use 1-based rows and 0-based columns; the column is checked against kColumns, not
    // against the row's own width.
    for (const auto* list : {&s.primaryHoles, &s.emptySlots})
        for (const SlotRef& ref : *list)
            if (ref.row < 1 || ref.row > s.rows.size() || ref.column >= format::kColumns)
                Fail("slot (" + std::to_string(ref.row) + ", " + std::to_string(ref.column) +
                     ") is outside the RAID rows");
}

// The faults and stale stripes of a LUN with `written` stripes.
void ValidateDamage(const GroupPlan& s, const std::string& name, const LunPlan& l, uint32_t written)
{
    // Here `written` is 0 for a LUN without stripe records, so any fault at all on such a LUN
    // fails.
    for (const StripeFault& f : l.faults) {
        const std::string what = name + ": fault in stripe " + std::to_string(f.stripe) + " position " +
                                 std::to_string(f.position) + " at " + std::to_string(f.offset);
        if (written == 0)
            Fail(what + ": the LUN has no stripe records (index type 16 or map type 0)");
        if (f.stripe >= written)
            Fail(what + ": the LUN has " + std::to_string(written) + " stripes");
        if (f.position > format::kParityPosition)
            Fail(what + ": positions are 0..4");
        if (f.offset >= format::kSegmentSize)
            Fail(what + ": the offset must lie inside the 2 MiB segment");
        if (f.length == 0)
            Fail(what + ": the length is 0");
        // Only stale faults must end inside the segment; other kinds are only checked for offset
        // and a nonzero length. Example: offset kSegmentSize-512 with length 4096 fails here as
        // stale but passes as unreadable.
        if (f.kind == FaultKind::Stale && f.length > format::kSegmentSize - f.offset)
            Fail(what + ": stale bytes must lie inside the segment");
    }
    // -1 means no stale member; the upper bound uses the real member count, which LunFromJson
    // could not know.
    if (l.staleMember >= static_cast<int>(s.members.size()) || l.staleMember < -1)
        Fail(name + ": staleMember " + std::to_string(l.staleMember) + " is not a member");
    for (uint32_t k : l.staleStripes)
        if (k >= written)
            Fail(name + ": stale stripe " + std::to_string(k) + ": the LUN has " + std::to_string(written) +
                 " stripes");
    if (!l.staleStripes.empty() && l.staleMember < 0)
        Fail(name + ": staleStripes needs a staleMember");
}

// A LUN that takes a deleted LUN's stripes: that LUN comes earlier, is
// deleted, lies on the same row and has those stripes, each taken once.
void ValidateReuse(const GroupPlan& s, const std::string& name, size_t i)
{
    const LunPlan& l = s.luns[i];
    if (l.reuses.empty())
        return;
    // `from == i` marks "not found". Because ValidatePlan checks LUNs in order, the earlier LUNs
    // already passed the unique-name check, so at most one of them can match.
    size_t from = i;
    for (size_t j = 0; j < i; ++j)
        if (s.luns[j].name == l.reuses)
            from = j;
    if (from == i)
        Fail(name + ": \"reuses\": no LUN before it is named \"" + l.reuses + "\"");
    const LunPlan& old = s.luns[from];
    if (!old.deleted)
        Fail(name + ": \"reuses\": LUN \"" + l.reuses + "\" is not deleted");
    if (old.row != l.row)
        Fail(name + ": \"reuses\": LUN \"" + l.reuses + "\" lies on row " + std::to_string(old.row) + ", not " +
             std::to_string(l.row));
    // This is the same condition ValidateDamage uses to decide that a LUN has stripe records.
    if (l.indexType != format::kType8 || l.mapType == 0 || old.indexType != format::kType8 || old.mapType == 0)
        Fail(name + ": \"reuses\": both LUNs need stripe records (index type 8, a map type)");
    // A second insert of the same number returns false. Example: {3, 3} fails on the second 3, and
    // {5} fails as "beyond" when the old LUN has 5 stripes.
    std::set<uint32_t> seen;
    for (uint32_t k : l.reusedStripes)
        if (k >= old.stripes || !seen.insert(k).second)
            Fail(name + ": \"reuses\": stripe " + std::to_string(k) + " of \"" + l.reuses + "\" is " +
                 (k >= old.stripes ? "beyond its " + std::to_string(old.stripes) + " stripes" : "taken twice"));
    if (!l.dataFile.empty())
        Fail(name + ": \"reuses\" and \"dataFile\" do not go together");
}

void ValidateLun(const GroupPlan& s, size_t i)
{
    const LunPlan& l = s.luns[i];
    const std::string name = "LUN " + std::to_string(i);
    if (l.block >= kMaxIndexBlocks)
        Fail(name + ": index block " + std::to_string(l.block) + " is beyond the last (" +
             std::to_string(kMaxIndexBlocks - 1) + ")");
    if (l.indexType != format::kType8 && l.indexType != format::kType16)
        Fail(name + ": index type must be 8 or 16");
    if (l.mapType != format::kType8 && l.mapType != format::kType16 && l.mapType != 0)
        Fail(name + ": map type must be 8, 16 or 0");
    if (l.row < 1 || l.row > s.rows.size())
        Fail(name + ": row " + std::to_string(l.row) + " is not a RAID row");
    // The stripe count of a reusing LUN is the length of its list, so that list is bounded here
    // too.
    if (l.stripes > kMaxStripeRecords)
        Fail(name + ": at most 262144 stripes fit a second index");
    // RowColumns does not check bounds, so this call must come after the row range check above.
    const size_t columns = RowColumns(s, l.row).size();
    if (columns == 0)
        Fail(name + ": row " + std::to_string(l.row) + " has no member");
    // The five-column need applies only to LUNs that have stripe records and at least one stripe.
    if (l.indexType == format::kType8 && l.mapType != 0 && l.stripes > 0 && columns < format::kStripePositions)
        Fail(name + ": row " + std::to_string(l.row) + " has " + std::to_string(columns) +
             " columns; a stripe needs 5");
    if (l.headerFirstAlternativeUnreadable && l.headerFirstAlternativePartlyBad)
        Fail(name + ": the header's first alternative cannot be both unreadable and partly bad");
    if (l.pieceFirstAlternativeUnreadable && l.pieceFirstAlternativePartlyBad)
        Fail(name + ": the pieces' first alternative cannot be both unreadable and partly bad");
    ValidateDamage(s, name, l, (l.indexType == format::kType8 && l.mapType != 0) ? l.stripes : 0);
    ValidateReuse(s, name, i);
    // Names are compared only with earlier LUNs, and an empty name may repeat.
    for (size_t j = 0; j < i; ++j)
        if (!l.name.empty() && s.luns[j].name == l.name)
            Fail(name + ": the name \"" + l.name + "\" is taken by LUN " + std::to_string(j));
}

// An absent key gives the fallback. A present key of the wrong type fails with the JSON library's
// message, and there is no return after the catch because Fail does not come back.
template <typename T>
T Get(const nlohmann::json& j, const char* key, T fallback)
{
    if (!j.contains(key))
        return fallback;
    try {
        return j.at(key).get<T>();
    } catch (const nlohmann::json::exception& e) {
        Fail(std::string("\"") + key + "\": " + e.what());
    }
}

// Also serves as the type check for every nested object, since it fails on anything that is not an
// object.
void OnlyKeys(const nlohmann::json& j, const std::set<std::string>& keys, const std::string& where)
{
    if (!j.is_object())
        Fail(where + " must be an object");
    for (const auto& [k, v] : j.items())
        if (!keys.count(k))
            Fail(where + ": unknown key \"" + k + "\"");
}

// Example: Narrow<uint8_t>(256, "row") fails, while 255 passes unchanged.
template <typename T>
T Narrow(uint64_t v, const char* what)
{
    if (v > std::numeric_limits<T>::max())
        Fail(std::string(what) + " " + std::to_string(v) + " is too large");
    return static_cast<T>(v);
}

// The value of key among three names (the first one when key is absent);
// any other fails: what "a", "b" or "c", not "x".
template <typename E>
E OneOf(const nlohmann::json& j, const char* key, const std::array<std::pair<const char*, E>, 3>& names,
        const std::string& what)
{
    // An absent key yields the first name, so the first entry of `names` is the default.
    const std::string v = Get<std::string>(j, key, names[0].first);
    for (const auto& [name, value] : names)
        if (v == name)
            return value;
    Fail(what + " \"" + names[0].first + "\", \"" + names[1].first + "\" or \"" + names[2].first + "\", not \"" + v +
         "\"");
}

// Missing fields default to row 1 and column 0. Only the uint8_t width is checked here;
// ValidateRows checks whether the slot is inside the RAID rows.
std::vector<SlotRef> SlotsFromJson(const nlohmann::json& j, const char* key)
{
    std::vector<SlotRef> out;
    if (!j.contains(key))
        return out;
    if (!j.at(key).is_array())
        Fail(std::string(key) + " must be an array");
    for (const auto& s : j.at(key)) {
        OnlyKeys(s, {"row", "column"}, key);
        out.push_back({Narrow<uint8_t>(Get<uint64_t>(s, "row", 1), "row"),
                       Narrow<uint8_t>(Get<uint64_t>(s, "column", 0), "column")});
    }
    return out;
}

// [[offset, length], ...] into a set; an empty range is refused, as it is
// most likely a mistake.
ExtentSet RangesFromJson(const nlohmann::json& j, const char* key, const std::string& where)
{
    ExtentSet out;
    if (!j.contains(key))
        return out;
    const auto& a = j.at(key);
    if (!a.is_array())
        Fail(where + ": \"" + key + "\" must be an array of [offset, length]");
    for (const auto& r : a) {
        // The unsigned-number test refuses negative and fractional values, as well as pairs that
        // have the wrong count.
        if (!r.is_array() || r.size() != 2 || !r[0].is_number_unsigned() || !r[1].is_number_unsigned())
            Fail(where + ": \"" + key + "\": " + r.dump() + " is not [offset, length]");
        const uint64_t offset = r[0].get<uint64_t>(), length = r[1].get<uint64_t>();
        if (length == 0)
            Fail(where + ": \"" + key + "\": the range at " + std::to_string(offset) + " is empty");
        // Example: an offset of 2^64-10 with a length of 11 would wrap, so it fails.
        if (length > std::numeric_limits<uint64_t>::max() - offset)
            Fail(where + ": \"" + key + "\": the range at " + std::to_string(offset) + " runs past 2^64");
        out.Add(offset, length);
    }
    return out;
}

// Every fault field except kind defaults to 0, and kind defaults to "unreadable". Because
// ValidateDamage refuses a length of 0, "length" is in practice required.
std::vector<StripeFault> FaultsFromJson(const nlohmann::json& j)
{
    std::vector<StripeFault> out;
    if (!j.contains("faults"))
        return out;
    if (!j.at("faults").is_array())
        Fail("\"faults\" must be an array");
    for (const auto& f : j.at("faults")) {
        OnlyKeys(f, {"stripe", "position", "offset", "length", "kind"}, "fault");
        StripeFault sf;
        sf.stripe = Narrow<uint32_t>(Get<uint64_t>(f, "stripe", 0), "stripe");
        sf.position = Narrow<uint8_t>(Get<uint64_t>(f, "position", 0), "position");
        sf.offset = Get<uint64_t>(f, "offset", 0);
        sf.length = Get<uint64_t>(f, "length", 0);
        sf.kind = OneOf<FaultKind>(
            f, "kind",
            {{{"unreadable", FaultKind::Unreadable}, {"hole", FaultKind::Hole}, {"stale", FaultKind::Stale}}},
            "fault: \"kind\" is");
        out.push_back(sf);
    }
    return out;
}

MemberPlan MemberFromJson(const nlohmann::json& m, size_t index)
{
    OnlyKeys(m, {"diskId", "tagged", "present", "truncateAt", "unreadable", "holes", "imaged", "content"}, "member");
    MemberPlan ms;
    ms.diskId = Narrow<uint8_t>(Get<uint64_t>(m, "diskId", 0), "diskId");
    ms.tagged = Get<bool>(m, "tagged", true);
    ms.present = Get<bool>(m, "present", true);
    ms.truncateAt = Get<uint64_t>(m, "truncateAt", 0);
    const std::string where = "member " + std::to_string(index);
    ms.unreadable = RangesFromJson(m, "unreadable", where);
    ms.holes = RangesFromJson(m, "holes", where);
    // Records whether the key is present at all, so an empty "imaged" array is not the same as
    // leaving it out.
    ms.partial = m.contains("imaged");
    ms.imaged = RangesFromJson(m, "imaged", where);
    ms.content = OneOf<Content>(
        m, "content", {{{"member", Content::Member}, {"blank", Content::Blank}, {"foreign", Content::Foreign}}},
        "member content must be");
    return ms;
}

LunPlan LunFromJson(const nlohmann::json& l)
{
    OnlyKeys(l,
             {"block", "stripes", "capacitySectors", "indexType", "mapType", "row", "headerFirstAlternativeUnreadable",
              "pieceFirstAlternativeUnreadable", "headerFirstAlternativePartlyBad", "pieceFirstAlternativePartlyBad",
              "faults", "headerFirstAlternativeZero", "pieceFirstAlternativeZero", "dataFile", "staleMember",
              "staleStripes", "name", "deleted", "reuses"},
             "LUN");
    LunPlan ls;
    ls.block = Narrow<uint32_t>(Get<uint64_t>(l, "block", 0), "block");
    ls.name = Get<std::string>(l, "name", "");
    ls.deleted = Get<bool>(l, "deleted", false);
    ls.reuses = Get<std::string>(l, "reuses", "");
    // With "reuses", "stripes" lists the stripes of that LUN this one takes.
    if (!ls.reuses.empty()) {
        ls.reusedStripes = Get<std::vector<uint32_t>>(l, "stripes", {});
        ls.stripes = static_cast<uint32_t>(ls.reusedStripes.size());
    } else {
        // Without "reuses", a LUN that does not give "stripes" has 1 stripe.
        ls.stripes = Narrow<uint32_t>(Get<uint64_t>(l, "stripes", 1), "stripes");
    }
    ls.capacitySectors = Get<uint64_t>(l, "capacitySectors", 0);
    ls.indexType = Narrow<uint8_t>(Get<uint64_t>(l, "indexType", 8), "indexType");
    ls.mapType = Narrow<uint8_t>(Get<uint64_t>(l, "mapType", 8), "mapType");
    ls.row = Narrow<uint8_t>(Get<uint64_t>(l, "row", 1), "row");
    ls.headerFirstAlternativeUnreadable = Get<bool>(l, "headerFirstAlternativeUnreadable", false);
    ls.pieceFirstAlternativeUnreadable = Get<bool>(l, "pieceFirstAlternativeUnreadable", false);
    ls.headerFirstAlternativePartlyBad = Get<bool>(l, "headerFirstAlternativePartlyBad", false);
    ls.pieceFirstAlternativePartlyBad = Get<bool>(l, "pieceFirstAlternativePartlyBad", false);
    ls.faults = FaultsFromJson(l);
    ls.headerFirstAlternativeZero = Get<bool>(l, "headerFirstAlternativeZero", false);
    ls.pieceFirstAlternativeZero = Get<bool>(l, "pieceFirstAlternativeZero", false);
    ls.dataFile = Get<std::string>(l, "dataFile", "");
    // Read as signed so that -1, meaning none, can be given. The 0xFFFF bound keeps the cast to
    // int exact; whether the member exists is checked in ValidateDamage.
    const int64_t staleMember = Get<int64_t>(l, "staleMember", -1);
    if (staleMember < -1 || staleMember > 0xFFFF)
        Fail("staleMember " + std::to_string(staleMember) + " is not a member");
    ls.staleMember = static_cast<int>(staleMember);
    ls.staleStripes = Get<std::vector<uint32_t>>(l, "staleStripes", {});
    return ls;
}

} // namespace

// Takes a 1-based row and does no bounds check, so the caller must keep row within 1..rows.size().
// Example: row {3, -1, 4} gives columns {0, 2}.
std::vector<uint8_t> RowColumns(const GroupPlan& group, uint8_t row)
{
    std::vector<uint8_t> cols;
    const auto& r = group.rows[row - 1];
    for (size_t c = 0; c < r.size(); ++c)
        if (r[c] >= 0)
            cols.push_back(static_cast<uint8_t>(c));
    return cols;
}

void ValidatePlan(const GroupPlan& s)
{
    ValidateRows(s);
    // Counts LUNs per index block, but only for blocks in range; an out-of-range block is reported
    // by ValidateLun with its own message.
    std::map<uint32_t, uint32_t> perBlock;
    uint32_t blocks = 0;
    for (size_t i = 0; i < s.luns.size(); ++i) {
        const LunPlan& l = s.luns[i];
        if (l.block < kMaxIndexBlocks && ++perBlock[l.block] > format::kRecordsPerBlock)
            Fail("index block " + std::to_string(l.block) + " holds more than 65536 records");
        ValidateLun(s, i);
        // By this point ValidateLun has checked block < kMaxIndexBlocks, so the +1 cannot
        // overflow, and `blocks` ends as the highest used block plus one. Example: LUNs in blocks
        // 0 and 2 make block 1 fail below.
        blocks = std::max(blocks, l.block + 1);
    }
    // The scan stops at the first block that does not begin with an index
    // record, so every block before the last used one must hold a LUN.
    for (uint32_t b = 0; b < blocks; ++b)
        if (!perBlock.count(b))
            Fail("index block " + std::to_string(b) + " holds no LUN, so later blocks would never be read");
}

// Member i gets disk id i, and every other member field keeps its default.
GroupPlan HealthyGroup(int members, const std::vector<uint32_t>& lunStripes, uint64_t seed)
{
    if (members < 5 || members > format::kDiskIds)
        Fail("a healthy group has 5 to 255 members, not " + std::to_string(members));
    GroupPlan groupPlan;
    groupPlan.seed = seed;
    for (int i = 0; i < members; ++i) {
        MemberPlan m;
        m.diskId = static_cast<uint8_t>(i);
        groupPlan.members.push_back(m);
    }
    // Rows as even as the 15-column limit allows, so each has 5 or more.
    const int rows = (members + format::kColumns - 1) / format::kColumns;
    int next = 0;
    for (int r = 0; r < rows; ++r) {
        const int width = members / rows + (r < members % rows ? 1 : 0);
        std::vector<int> row;
        for (int c = 0; c < width; ++c)
            row.push_back(next++);
        groupPlan.rows.push_back(std::move(row));
    }
    for (size_t i = 0; i < lunStripes.size(); ++i) {
        LunPlan l;
        l.stripes = lunStripes[i];
        // LUNs are dealt round-robin, so LUN i lies on row 1 + i mod rows.
        l.row = static_cast<uint8_t>(1 + i % static_cast<size_t>(rows));
        groupPlan.luns.push_back(l);
    }
    return groupPlan;
}

GroupPlan PlanFromJson(const std::string& text)
{
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        Fail(std::string("bad JSON: ") + e.what());
    }
    OnlyKeys(j,
             {"seed", "healthy", "members", "rows", "luns", "primaryHoles", "emptySlots", "writeBackupCopy",
              "firstDataSegment"},
             "group");
    GroupPlan groupPlan;
    // The healthy group is only a starting point; any "members", "rows" or "luns" key below
    // replaces its part entirely.
    if (j.contains("healthy")) {
        const auto& h = j.at("healthy");
        OnlyKeys(h, {"members", "lunStripes"}, "healthy");
        groupPlan = HealthyGroup(Get<int>(h, "members", 6), Get<std::vector<uint32_t>>(h, "lunStripes", {}),
                                 Get<uint64_t>(j, "seed", 1));
    }
    // Keeps the seed HealthyGroup set, or GroupPlan's default, when "seed" is absent.
    groupPlan.seed = Get<uint64_t>(j, "seed", groupPlan.seed);
    if (j.contains("members")) {
        if (!j.at("members").is_array())
            Fail("members must be an array");
        groupPlan.members.clear();
        for (const auto& m : j.at("members"))
            groupPlan.members.push_back(MemberFromJson(m, groupPlan.members.size()));
    }
    if (j.contains("rows"))
        groupPlan.rows = Get<std::vector<std::vector<int>>>(j, "rows", {});
    if (j.contains("luns")) {
        if (!j.at("luns").is_array())
            Fail("luns must be an array");
        groupPlan.luns.clear();
        for (const auto& l : j.at("luns"))
            groupPlan.luns.push_back(LunFromJson(l));
    }
    if (j.contains("primaryHoles"))
        groupPlan.primaryHoles = SlotsFromJson(j, "primaryHoles");
    if (j.contains("emptySlots"))
        groupPlan.emptySlots = SlotsFromJson(j, "emptySlots");
    // When a key is absent, the value already in the plan is kept.
    groupPlan.writeBackupCopy = Get<bool>(j, "writeBackupCopy", groupPlan.writeBackupCopy);
    groupPlan.firstDataSegment =
        Narrow<uint32_t>(Get<uint64_t>(j, "firstDataSegment", groupPlan.firstDataSegment), "firstDataSegment");
    return groupPlan;
}

} // namespace corvane::sample
