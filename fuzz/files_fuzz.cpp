// libFuzzer target: the damaged-files walk over a 4 MiB LUN that holds the
// input at its head and again at its tail (where a GPT keeps its backup),
// zeros between, every byte of it lost, deleted entries included. Whatever the partition table, boot sectors,
// superblocks and directories say, the walk must end, read only inside the LUN, account for every damaged byte once and
// never crash.
#include "files/FileDamage.h"
#include "files/Report.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr uint64_t kLun = 4ull << 20;
    if (size > kLun / 2)
        return 0;
    std::vector<uint8_t> lun(kLun, 0);
    std::copy(data, data + size, lun.begin());
    std::copy(data, data + size, lun.end() - static_cast<std::ptrdiff_t>(size));
    DamageSet damage;
    damage[DamageKind::Lost].Add(0, kLun);
    FilesOptions options;
    options.deleted = true;
    const ByteRead read = [&lun](uint64_t offset, uint64_t length, void* buffer, std::string&) {
        if (offset > lun.size() || length > lun.size() - offset)
            std::abort(); // the walk read outside the LUN
        std::copy_n(lun.begin() + static_cast<std::ptrdiff_t>(offset), length, static_cast<uint8_t*>(buffer));
        return true;
    };
    const FilesReport r = FindDamagedFiles(kLun, read, damage, options);
    // Partitions of a hostile table may overlap: each is asked only to
    // stay within its own damage.
    for (const PartitionDamage& p : r.partitions)
        if (p.unallocated.Total() > p.damaged.Total() || p.slack.Total() > p.damaged.Total())
            std::abort();
    if (r.partitions.empty() || FilesText(r).empty() || FilesJson(r).empty())
        std::abort();
    return 0;
}
