// libFuzzer target: the damaged-files walk over a 4 MiB LUN whose head the
// input is (zeros after it), every byte of it lost, deleted entries
// included. Whatever the partition table, boot sectors, superblocks and
// directories say, the walk must end, read only inside the LUN, account for
// every damaged byte once and never crash.
#include "files/FileDamage.h"
#include "files/Report.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr size_t kLun = 4u << 20;
    if (size > kLun)
        return 0;
    std::vector<uint8_t> lun(kLun);
    std::memcpy(lun.data(), data, size);
    DamageSet damage;
    damage[DamageKind::Lost].Add(0, kLun);
    FilesOptions options;
    options.deleted = true;
    const FilesReport r = FindDamagedFiles(
        kLun,
        [&lun](uint64_t offset, uint64_t length, void* buffer, std::string&) {
            if (offset > lun.size() || length > lun.size() - offset)
                std::abort();
            std::memcpy(buffer, lun.data() + offset, length);
            return true;
        },
        damage, options);
    // Partitions of a hostile table may overlap: each is asked only to
    // stay within its own damage.
    for (const PartitionDamage& p : r.partitions)
        if (p.unallocated.Total() > p.damaged.Total() || p.slack.Total() > p.damaged.Total())
            std::abort();
    if (r.partitions.empty() || FilesText(r).empty() || FilesJson(r).empty())
        std::abort();
    return 0;
}
