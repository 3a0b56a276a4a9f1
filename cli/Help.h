// How corvane-cli's command line reads and explains itself: help within 80
// columns, did-you-mean answers for unknown words, option helpers.
#pragma once

#include "cli/Units.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::cli {

// text in lines of at most width columns: the first line starts at column
// first (the caller has written that much already), the others are
// indented by indent. Line ends in text start new paragraphs.
std::string Wrap(const std::string& text, size_t indent, size_t first = 0, size_t width = 80);

// Help as corvane-cli prints it: usage, description, arguments, commands,
// options (each with its value's name, no types), the footer; 80 columns.
// A section header ends with ':' at column 0; an entry starts at column 2;
// its text continues at column 24.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;
};

// The candidate closest to word: one it begins, or within two edits
// (a transposition counts one); empty when none is that close.
std::string Closest(const std::string& word, const std::vector<std::string>& candidates);

// Parses the command line into app (its commands registered). Returns -1
// when the chosen command is to run, else the exit status after printing
// what was asked (help, version) or what is wrong: an unknown command or
// option with the closest one, a missing command, a bad value (64).
int ParseArguments(CLI::App& app, int argc, char** argv);

// An option that takes one value and may be given again (each time one
// value, so the sources after it stay sources).
CLI::Option* AddRepeatable(CLI::App& cmd, const std::string& name, std::vector<std::string>& into,
                           const std::string& value, const std::string& help);
// An option whose value is a size or offset (see ParseSize).
CLI::Option* AddSize(CLI::App& cmd, const std::string& name, uint64_t& into, SizeUnit unit, uint64_t max,
                     const std::string& value, const std::string& help);

} // namespace corvane::cli
