// corvane-cli: the analysis and the export without a window.
#include "cli/Commands.h"
#include "cli/Help.h"
#include "jobs/CommandLine.h"

#include <CLI/CLI.hpp>

#include <clocale>
#include <cstdio>
#include <exception>

int main(int argc, char** argv)
try {
    std::setlocale(LC_ALL, ""); // NOLINT(concurrency-mt-unsafe): before any thread starts
    CLI::App app{"Recover LUNs from the member disks of an HP EVA disk group (or images of them). "
                 "The members are opened read-only.",
                 "corvane-cli"};
    corvane::cli::Options opts;
    for (int i = 0; i < argc; ++i)
        opts.commandLine += (i ? " " : "") + corvane::ShellQuote(i == 0 ? std::string("corvane-cli") : argv[i]);
    corvane::cli::Register(app, opts);
    if (const int status = corvane::cli::ParseArguments(app, argc, argv); status >= 0)
        return status;
    try {
        return corvane::cli::Run(opts);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-cli: %s\n", e.what());
        return 70; // EX_SOFTWARE: a fault of ours, not of the input
    }
} catch (const std::exception& e) {
    // Setting up the options failed (out of memory): still a message.
    std::fprintf(stderr, "corvane-cli: %s\n", e.what());
    return 70;
} catch (...) {
    std::fprintf(stderr, "corvane-cli: unexpected failure\n");
    return 70;
}
