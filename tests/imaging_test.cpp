// Imaging plans with real GNU ddrescue: from pristine generated members into
// empty images, rounds of corvane-cli domains and ddrescue until the
// analysis completes, then a LUN's rounds, then the export from the partial
// images equals the generated LUN; what was imaged is the metadata and the
// LUN's data (and only the parity its damage needs). Then the refusals of
// an output folder, and a LUN's domain against its damage.
#include "CliRun.h"
#include "NbdMember.h"
#include "TempDir.h"
#include "disk/Mapfile.h"
#include "export_fakes.h"
#include "jobs/ImagingPlan.h"
#include "tools/Sample.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>

namespace corvane::test {
namespace {

using sample::GroupPlan;

std::string Program(const std::string& name)
{
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
        if (::access((std::string(dir) + name).c_str(), X_OK) == 0)
            return std::string(dir) + name;
    return {};
}

// Bytes a ddrescue mapfile marks rescued ('+'), or a domain mapfile marks
// to image; none when there is no such file.
JFileHandle::ExtentSet Rescued(const std::string& map)
{
    JFileHandle::Mapfile m;
    std::string error;
    if (!JFileHandle::LoadMapfile(map, m, error))
        return {};
    return m.NotRescued().Complement(0, m.Domain());
}

// Where the metadata rounds may image more than the final domain: the rest
// of a RAID copy's longest run (both copies, from a member not yet known
// to hold the table) and the first read of the index block after the
// index, read ahead while they were not imaged.
const JFileHandle::ExtentSet kReadAhead{
    {0x1841800, 64 * 2048}, {0x1C41000, 64 * 2048}, {0x600000, 4096}, {0x800000, 4096}};

struct LoopRow {
    const char* name;
    std::function<void(GroupPlan&)> damage;
    bool needsNbd = false; // members with bad sectors are served to ddrescue with real EIO
};
void PrintTo(const LoopRow& r, std::ostream* os)
{
    *os << r.name;
}

class ImagingLoop : public ::testing::TestWithParam<LoopRow> {
protected:
    TempDir dir;
    sample::Manifest manifest;
    std::vector<std::unique_ptr<NbdMember>> served;
    std::vector<std::string> originals, images;

    int Domains(const std::vector<std::string>& extra)
    {
        std::vector<std::string> args{"domains"};
        args.insert(args.end(), images.begin(), images.end());
        for (const std::string& i : images)
            args.insert(args.end(), {"--source-map", i + "=" + i + ".map"});
        args.insert(args.end(), {"--out", dir.file("plan")});
        args.insert(args.end(), extra.begin(), extra.end());
        CliRun run(args, dir.file("out"), dir.file("err"));
        return run.Wait();
    }
    nlohmann::json Plan() const { return nlohmann::json::parse(Slurp(dir.file("plan/plan.json"))); }
    void Ddrescue()
    {
        const nlohmann::json plan = Plan();
        for (size_t i = 0; i < images.size(); ++i) {
            const std::string domain = plan["sources"][i]["domain"];
            CliRun run({"-q", "-m", domain, originals[i], images[i], images[i] + ".map"}, dir.file("dd.out"),
                       dir.file("dd.err"), "C.UTF-8", Program("ddrescue"));
            ASSERT_EQ(run.Wait(), 0) << Slurp(dir.file("dd.err"));
        }
    }
    uint64_t Imaged() const
    {
        uint64_t n = 0;
        for (const std::string& i : images)
            n += Rescued(i + ".map").Total();
        return n;
    }
    // What was imaged beyond the current domain files, per source.
    std::vector<JFileHandle::ExtentSet> BeyondDomains() const
    {
        const nlohmann::json plan = Plan();
        std::vector<JFileHandle::ExtentSet> out;
        for (size_t i = 0; i < images.size(); ++i) {
            const JFileHandle::ExtentSet domain = Rescued(plan["sources"][i]["domain"]);
            JFileHandle::ExtentSet beyond;
            for (const auto& e : Rescued(images[i] + ".map"))
                beyond.Add(domain.Complement(e.offset, e.length));
            out.push_back(beyond);
        }
        return out;
    }
};

TEST_P(ImagingLoop, ImagesOnlyWhatTheAnalysisAndTheLunNeed)
{
    const LoopRow& row = GetParam();
    if (Program("ddrescue").empty())
        GTEST_SKIP() << "GNU ddrescue is not installed (scripts/install-deps installs gddrescue)";
    if (row.needsNbd && !NbdMember::Available())
        GTEST_SKIP() << NbdMember::Unavailable();
    GroupPlan g = sample::HealthyGroup(6, {3, 5, 1});
    row.damage(g);
    manifest = sample::Generate(g, dir.file("disks"));
    std::filesystem::create_directories(dir.file("img"));
    std::filesystem::create_directories(dir.file("plan"));
    std::vector<uint64_t> before;
    for (size_t i = 0; i < manifest.members.size(); ++i) {
        const sample::MemberOut& m = manifest.members[i];
        if (!m.present)
            continue;
        before.push_back(Fingerprint(m.path));
        originals.push_back(m.path);
        if (!m.badMap.empty()) {
            served.push_back(std::make_unique<NbdMember>(
                m.path, m.badMap, NbdMemberOptions{.mountDir = dir.file("mnt" + std::to_string(i))}));
            originals.back() = served.back()->Path();
        }
        images.push_back(dir.file("img/member" + std::to_string(i) + ".img"));
    }

    int rounds = 0, status = 0;
    while ((status = Domains({})) == 75 && rounds < 8) {
        ASSERT_NO_FATAL_FAILURE(Ddrescue());
        ++rounds;
    }
    ASSERT_EQ(status, 0) << Slurp(dir.file("err"));
    const uint64_t metadata = Imaged();
    for (const JFileHandle::ExtentSet& beyond : BeyondDomains())
        for (const auto& e : beyond)
            EXPECT_TRUE(kReadAhead.Covers(e.offset, e.length)) << "imaged beyond the metadata at " << e.offset;

    // LUN 0:1: its data, then what ddrescue could not read of it rebuilt.
    const std::vector<std::string> lun{"--lun", "0:1"};
    int lunRounds = 0;
    for (; lunRounds < 4; ++lunRounds) {
        ASSERT_EQ(Domains(lun), 0) << Slurp(dir.file("err"));
        if (Plan()["bytesToImage"] == 0)
            break;
        ASSERT_NO_FATAL_FAILURE(Ddrescue());
    }
    const uint64_t imaged = Imaged();
    // Every stripe: its four data segments, or three and the parity for
    // the one that cannot be had; the bytes ddrescue failed on are not
    // rescued and count as the parity's.
    EXPECT_EQ(imaged - metadata, manifest.luns[1].bytes);
    RecordProperty("metadataRounds", rounds);
    RecordProperty("lunRounds", lunRounds);
    RecordProperty("bytesImaged", std::to_string(imaged));
    std::printf("%s: %d metadata rounds (%llu bytes), %d LUN rounds, %llu bytes imaged of %llu in the members\n",
                row.name, rounds, static_cast<unsigned long long>(metadata), lunRounds,
                static_cast<unsigned long long>(imaged), static_cast<unsigned long long>([&] {
                    uint64_t n = 0;
                    for (const std::string& o : originals)
                        n += std::filesystem::file_size(o);
                    return n;
                }()));

    std::vector<std::string> args{"export"};
    args.insert(args.end(), images.begin(), images.end());
    for (const std::string& i : images)
        args.insert(args.end(), {"--source-map", i + "=" + i + ".map"});
    args.insert(args.end(), {"--lun", "0:1", "--to", dir.file("lun.img"), "-q"});
    CliRun run(args, dir.file("out"), dir.file("err"));
    ASSERT_EQ(run.Wait(), 0) << Slurp(dir.file("err"));
    EXPECT_EQ(sample::Sha256OfFile(dir.file("lun.img"), 0, manifest.luns[1].bytes), manifest.luns[1].sha256);
    for (size_t i = 0; i < originals.size(); ++i)
        EXPECT_EQ(Fingerprint(manifest.Sources()[i]), before[i]) << "a member was changed";
}

INSTANTIATE_TEST_SUITE_P(Rows, ImagingLoop,
                         ::testing::Values(LoopRow{"AHealthyGroup", [](GroupPlan&) {}},
                                           // Member 3 is gone: its stripes of LUN 0:1 need their parity.
                                           LoopRow{"AMissingMember",
                                                   [](GroupPlan& g) { g.members[3].present = false; }},
                                           // ddrescue fails on a page of stripe 1's data: the next round
                                           // images the parity there.
                                           LoopRow{"ADataPageDdrescueCannotRead",
                                                   [](GroupPlan& g) {
                                                       g.luns[1].faults.push_back({1, 2, 0x40000, 0x1000});
                                                   },
                                                   true}),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace corvane::test

namespace corvane::test {
namespace {

// --- What domains refuses, and what it does not ---------------------------

struct DomainsRow {
    const char* name;
    // Prepares the scratch folder; returns the arguments after "domains".
    std::function<std::vector<std::string>(const TempDir& dir, const std::vector<std::string>& members)> setup;
    int status;
    const char* says; // in standard error
};
void PrintTo(const DomainsRow& r, std::ostream* os)
{
    *os << r.name;
}

class DomainsRefusals : public ::testing::TestWithParam<DomainsRow> {};

std::vector<std::string> With(std::vector<std::string> members, std::vector<std::string> more)
{
    members.insert(members.end(), more.begin(), more.end());
    return members;
}

TEST_P(DomainsRefusals, SayWhyBeforeWritingAnything)
{
    const DomainsRow& row = GetParam();
    TempDir dir;
    GroupPlan g = sample::HealthyGroup(5, {1});
    // Record 1 of both RAID copies lost in imaging ('-' in member 0's map).
    if (std::string(row.name) == "UnreadableTableBytesAreListedNotFailed")
        g.members[0].holes = {{0x1841800, 2048}, {0x1C41000, 2048}};
    const sample::Manifest m = sample::Generate(g, dir.file("g"));
    std::filesystem::create_directories(dir.file("plan"));
    std::vector<std::string> args{"domains"};
    const std::vector<std::string> more = row.setup(dir, m.Sources());
    args.insert(args.end(), more.begin(), more.end());
    CliRun run(args, dir.file("out"), dir.file("err"));
    EXPECT_EQ(run.Wait(), row.status) << Slurp(dir.file("err"));
    EXPECT_NE(Slurp(dir.file("err")).find(row.says), std::string::npos) << Slurp(dir.file("err"));
    if (row.status == 64) {
        EXPECT_FALSE(std::filesystem::exists(dir.file("plan/member1.img.domain"))) << "refused, yet written";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, DomainsRefusals,
                         ::testing::
                             Values(
                                 DomainsRow{"OutIsAFile",
                                            [](const TempDir& d, const std::vector<std::string>& s) {
                                                WriteFile(d.file("file"), {1});
                                                return With(s, {"--out", d.file("file")});
                                            },
                                            64, "not a folder"},
                                 DomainsRow{"OutDoesNotExist",
                                            [](const TempDir& d, const std::vector<std::string>& s) {
                                                return With(s, {"--out", d.file("nowhere")});
                                            },
                                            64, "give an existing folder"},
                                 DomainsRow{"OutHoldsAnotherPlansDomainFiles",
                                            [](const TempDir& d, const std::vector<std::string>& s) {
                                                WriteFile(d.file("plan/other.domain"), {'#'});
                                                const std::string plan = R"({"sources": [{"source": "/dev/sdz"}]})";
                                                WriteFile(d.file("plan/plan.json"),
                                                          std::vector<uint8_t>(plan.begin(), plan.end()));
                                                return With(s, {"--out", d.file("plan")});
                                            },
                                            64, "holds the domain files of another plan"},
                                 DomainsRow{"OutHoldsDomainFilesWithoutAPlan",
                                            [](const TempDir& d, const std::vector<std::string>& s) {
                                                WriteFile(d.file("plan/member0.img.domain"), {'#'});
                                                return With(s, {"--out", d.file("plan")});
                                            },
                                            64, "but no plan.json"},
                                 // A domain file would overwrite a source's mapfile.
                                 DomainsRow{
                                     "ADomainFileOverASourcesMap",
                                     [](const TempDir& d, const std::vector<std::string>& s) {
                                         const std::string map = d.file("plan/member0.img.domain");
                                         const std::string text = "0 + 1\n0 0x400 +\n";
                                         WriteFile(map, std::vector<uint8_t>(text.begin(), text.end()));
                                         return With(s, {"--source-map", s[0] + "=" + map, "--out", d.file("plan")});
                                     },
                                     64, "is a source or a source's mapfile"},
                                 DomainsRow{"ASourceGivenTwice",
                                            [](const TempDir& d, const std::vector<std::string>& s) {
                                                return With(s, {s[1], "--out", d.file("plan")});
                                            },
                                            64, "given twice"},
                                 DomainsRow{"ASourceGivenTwiceByAnotherName",
                                            [](const TempDir& d, const std::vector<std::string>& s) {
                                                const std::filesystem::path p(s[2]);
                                                return With(s, {(p.parent_path() / "." / p.filename()).string(),
                                                                "--out", d.file("plan")});
                                            },
                                            64, "given twice"},
                                 DomainsRow{"ALunTheGroupLacks",
                                            [](const TempDir& d, const std::vector<std::string>& s) {
                                                return With(s, {"--out", d.file("plan"), "--lun", "3:7"});
                                            },
                                            65, "no LUN 3:7"},
                                 // The analysis fails on them (code 9) elsewhere; here they are the plan.
                                 DomainsRow{"UnreadableTableBytesAreListedNotFailed",
                                            [](const TempDir& d, const std::vector<std::string>& s) {
                                                return With(s, {"--source-map", s[0] + "=" + s[0] + ".map", "--out",
                                                                d.file("plan")});
                                            },
                                            75, "the analysis fails on bytes that do not read"}),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace corvane::test
