// What an export of a LUN will give, told from the metadata alone, before
// any of its data is read: which positions have no member (missing or
// excluded slots), which bytes the sources' imaging maps do not mark
// rescued, which lie past a member's end. The rules are the export's: a
// data byte reads where its position does, is rebuilt from the other four
// where only it does not, and is lost where two or more do not. So the
// forecast equals what the export reports unless new read errors appear.
#pragma once

#include "engine/Context.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane {

struct LunForecast {
    uint64_t bytesRead = 0;       // LUN data bytes read from their own segment
    uint64_t bytesRebuilt = 0;    // rebuilt from parity
    uint64_t bytesLost = 0;       // written as zeros
    uint32_t stripesDegraded = 0; // bytes rebuilt, none lost
    uint32_t stripesLosing = 0;   // bytes lost
    bool Complete() const { return bytesLost == 0; }
};

// The bytes of stripe positions the metadata says will not read.
class KnownDamage {
public:
    // untriedFails: bytes an imaging map marks not yet tried ('?') count as
    // unreadable (an export's view); false: only bytes tried and failed, or
    // past the end, do (what an imaging plan must work around).
    KnownDamage(const EvaContext& ctx, bool untriedFails);
    // The member serving position p of r (nullptr: none, so every byte fails).
    const MemberDisk* MemberOf(const LayoutRecord& r, unsigned p) const;
    // Segment offsets of position p of r that will not read.
    JFileHandle::ExtentSet Of(const LayoutRecord& r, unsigned p) const;

private:
    const EvaContext& m_ctx;
    // Per member: member offsets that will not read.
    std::unordered_map<const MemberDisk*, JFileHandle::ExtentSet> m_failing;
};

LunForecast ForecastLun(const KnownDamage& damage, const LunEntry& lun);
// Every LUN of the list, in order, then the lost LUNs in theirs.
std::vector<LunForecast> ForecastLuns(const EvaContext& ctx);

// The forecast's text for the LUN list: "complete", or "will lose N MiB"
// (rounded up, so a lost byte never reads as nothing).
std::string ForecastText(const LunForecast& f);

} // namespace corvane
