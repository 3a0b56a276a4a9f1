// The damaged-files walk over a plain image file, for the benchmark:
//   files_scan IMAGE MAP [INCONSISTENT_MAP] [--json] [--all]
// prints the report on stdout and "seconds N" on stderr; exits 0 unless the
// image or a map cannot be read.
#include "disk/Mapfile.h"
#include "files/FileDamage.h"
#include "files/Report.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvane;

// Runs one damaged-files walk over a plain image file and times it. It reads the flags and two or
// three paths, then opens the image and builds one DamageSet from the export map and, if given,
// the inconsistent map. It then hands FindDamagedFiles the image size and a pread reader. Only the
// walk is timed. Reading the maps and printing the report fall outside the measured interval.
int main(int argc, char** argv)
{
    std::vector<std::string> args;
    bool json = false;
    FilesOptions options;
    // Flags may stand anywhere among the paths, and every other word counts as a path, so a
    // misspelt option becomes a positional argument.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json")
            json = true;
        else if (a == "--all")
            options.deleted = true;
        else
            args.push_back(a);
    }
    if (args.size() < 2 || args.size() > 3) {
        std::cerr << "usage: files_scan IMAGE MAP [INCONSISTENT_MAP] [--json] [--all]\n";
        return 64;
    }
    const int fd = ::open(args[0].c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::cerr << args[0] << ": " << std::strerror(errno) << "\n";
        return 66;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    DamageSet damage;
    std::string text, error;
    // The first map is added before the second is read into the same buffer; both map parsers and
    // the walk get the same image size.
    if (!JFileHandle::ReadWholeFile(args[1], text, error) || !AddExportMap(text, size, damage, error) ||
        (args.size() == 3 &&
         (!JFileHandle::ReadWholeFile(args[2], text, error) || !AddInconsistentMap(text, size, damage, error)))) {
        std::cerr << error << "\n";
        return 65;
    }
    // The reader returns only after exactly length bytes are read, or fails. A short pread
    // advances and loops, and EINTR retries. A zero return, which is the image's end, becomes an
    // "end of file" error.
    const ByteRead read = [fd](uint64_t offset, uint64_t length, void* buffer, std::string& err) {
        auto* p = static_cast<char*>(buffer);
        while (length > 0) {
            const ssize_t n = ::pread(fd, p, length, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                err =
                    "read failed at " + std::to_string(offset) + ": " + (n < 0 ? std::strerror(errno) : "end of file");
                return false;
            }
            p += n;
            offset += static_cast<uint64_t>(n);
            length -= static_cast<uint64_t>(n);
        }
        return true;
    };
    const auto t0 = std::chrono::steady_clock::now();
    const FilesReport report = FindDamagedFiles(size, read, damage, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cout << (json ? FilesJson(report) : FilesText(report));
    std::cerr << "seconds " << seconds << "\n";
    ::close(fd);
    return 0;
}
