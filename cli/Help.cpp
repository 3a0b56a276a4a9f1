/*
 * Formats help text and checks command lines for a CLI11 application with subcommands.
 * HelpFormatter::make_help builds the usage line, description, arguments, commands, options and
 * footer, and aligns each entry at a fixed text column through Entry and Wrap. ParseArguments
 * checks the words before the command itself, then lets CLI11 parse. It turns parse errors into
 * one usage message with exit status 64, and last reports any words a parsed subcommand left over.
 * Closest uses Distance to suggest a near command or long option name for a mistyped word.
 * AddRepeatable and AddSize declare options with one value per occurrence and with a parsed size.
 */
#include "cli/Help.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace corvane::cli {

namespace {

// Descriptions start at this column; a name block that reaches column 22 or beyond pushes its
// description to the next line.
constexpr size_t kTextColumn = 24;

std::string Upper(std::string s)
{
    // The unsigned char cast keeps toupper defined for bytes above 127.
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// "-q, --quiet", "--lun GROUP:ID": the names and the value's name.
std::string OptionNames(const CLI::Option* opt)
{
    std::string names;
    for (const std::string& s : opt->get_snames())
        names += (names.empty() ? "-" : ", -") + s;
    for (const std::string& l : opt->get_lnames())
        names += (names.empty() ? "--" : ", --") + l;
    // A flag expects no value; any other option shows its option_text, or VALUE if it has none.
    if (opt->get_items_expected_max() != 0) // not a flag
        names += " " + (opt->get_option_text().empty() ? std::string("VALUE") : opt->get_option_text());
    return names;
}

std::string PositionalName(const CLI::Option* opt)
{
    if (!opt->get_option_text().empty())
        return opt->get_option_text();
    // A plain name is upper-cased and gets "..." when it takes several values, so "sources"
    // becomes "SOURCES...".
    return Upper(opt->get_name()) + (opt->get_expected_max() > 1 ? "..." : "");
}

std::string Entry(const std::string& names, const std::string& text)
{
    std::string line = "  " + names;
    // The +2 keeps at least two spaces before the text; "  --inconsistent MAPFILE" is 24
    // characters, 26 > 24, so its text starts on a new line indented by 24.
    if (line.size() + 2 > kTextColumn)
        line += "\n" + std::string(kTextColumn, ' ');
    else
        line.resize(kTextColumn, ' ');
    return line + Wrap(text, kTextColumn, kTextColumn) + "\n";
}

std::string FullName(const CLI::App* app)
{
    // Recurses up to the root, giving the program name followed by each subcommand name.
    return app->get_parent() ? FullName(app->get_parent()) + " " + app->get_name() : app->get_name();
}

bool IsHelp(const CLI::App* app, const CLI::Option* opt)
{
    return opt == app->get_help_ptr() || opt == app->get_help_all_ptr();
}

// Damerau-Levenshtein distance (optimal string alignment).
size_t Distance(const std::string& a, const std::string& b)
{
    // d[i][j] is the distance between the first i characters of a and the first j of b; the first
    // row and column count pure insertions or deletions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // An adjacent swap costs 1, so "lnu" is 1 away from "lun" rather than 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

std::vector<std::string> CommandNames(const CLI::App& app)
{
    std::vector<std::string> names;
    // In CLI11 an empty filter returns every subcommand, parsed or not.
    for (const CLI::App* sub : app.get_subcommands({}))
        names.push_back(sub->get_name());
    return names;
}

std::vector<std::string> LongOptionNames(const CLI::App& app)
{
    std::vector<std::string> names;
    for (const CLI::Option* opt : app.get_options())
        for (const std::string& l : opt->get_lnames())
            names.push_back("--" + l);
    return names;
}

std::string Join(const std::vector<std::string>& words)
{
    std::string s;
    for (const std::string& w : words)
        s += (s.empty() ? "" : ", ") + w;
    return s;
}

int Usage(const std::string& who, const std::string& what, const std::string& seeHelp)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", who.c_str(), what.c_str(), seeHelp.c_str());
    return 64; // EX_USAGE
}

} // namespace

std::string Wrap(const std::string& text, size_t indent, size_t first, size_t width)
{
    std::string out;
    // column tracks the width already used on the current line; first says where the caller's
    // first line already ends.
    size_t column = first;
    bool lineHasWord = false;
    std::istringstream paragraphs(text);
    std::string paragraph;
    bool firstParagraph = true;
    while (std::getline(paragraphs, paragraph)) {
        // Each newline in text starts a new paragraph at the indent; runs of whitespace within a
        // paragraph collapse to one space.
        if (!firstParagraph) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
            lineHasWord = false;
        }
        firstParagraph = false;
        std::istringstream words(paragraph);
        std::string word;
        while (words >> word) {
            // A break only happens after a word already on the line, so a word longer than the
            // width sits alone on its line instead of leaving an empty one.
            if (lineHasWord && column + 1 + word.size() > width) {
                out += "\n" + std::string(indent, ' ');
                column = indent;
                lineHasWord = false;
            }
            if (lineHasWord) {
                out += ' ';
                ++column;
            }
            out += word;
            column += word.size();
            lineHasWord = true;
        }
    }
    return out;
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const
{
    std::ostringstream out;
    const bool top = app->get_parent() == nullptr;
    const auto positionals = app->get_options([](const CLI::Option* o) { return o->get_positional(); });
    auto options = app->get_options(
        [app](const CLI::Option* o) { return o->nonpositional() && !o->get_group().empty() && !IsHelp(app, o); });
    if (const CLI::Option* help = app->get_help_ptr())
        options.push_back(help);

    std::string usage = FullName(app);
    if (top) {
        usage += " COMMAND [OPTIONS] [ARGUMENTS]";
    } else {
        if (!options.empty())
            usage += " [OPTIONS]";
        for (const CLI::Option* o : positionals)
            usage += " " + PositionalName(o);
        for (const CLI::Option* o : options)
            if (o->get_required())
                usage += " " + OptionNames(o);
    }
    // 7 is the length of "Usage: ", so wrapped lines line up under the first word.
    out << "Usage: " << Wrap(usage, 7, 7) << "\n";
    if (!app->get_description().empty())
        out << "\n" << Wrap(app->get_description(), 0) << "\n";
    if (!positionals.empty()) {
        out << "\nArguments:\n";
        for (const CLI::Option* o : positionals)
            out << Entry(PositionalName(o), o->get_description());
    }
    const auto commands = app->get_subcommands({});
    if (!commands.empty()) {
        out << "\nCommands:\n";
        for (const CLI::App* c : commands)
            out << Entry(c->get_name(), c->get_description());
    }
    if (!options.empty()) {
        out << "\nOptions:\n";
        for (const CLI::Option* o : options)
            out << Entry(OptionNames(o), o->get_description());
    }
    if (!app->get_footer().empty())
        out << "\n" << app->get_footer();
    return out.str();
}

std::string Closest(const std::string& word, const std::vector<std::string>& candidates)
{
    std::string best;
    // Only candidates within distance 2 qualify, and ties keep the earlier one; with none, the
    // result is empty.
    size_t bestDistance = 3;
    for (const std::string& c : candidates) {
        // A word of two or more characters that begins a candidate returns it at once, so "fi"
        // gives "files" ahead of any closer spelling.
        if (word.size() >= 2 && c.rfind(word, 0) == 0)
            return c;
        const size_t d = Distance(word, c);
        if (d < bestDistance) {
            best = c;
            bestDistance = d;
        }
    }
    return best;
}

namespace {

// The words before the command are the program's own options; the first
// other word must name a command. -1, or the exit status of the usage
// error said.
int CheckCommandWord(CLI::App& app, int argc, char** argv, const std::vector<std::string>& commands)
{
    const std::string program = app.get_name();
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // The first word not starting with '-' ends the scan; if it is a subcommand name or alias,
        // parsing goes on, otherwise the error names the nearest command or lists them all.
        if (word.empty() || word[0] != '-') {
            bool known = false;
            for (const CLI::App* sub : app.get_subcommands({}))
                known = known || sub->check_name(word);
            if (known)
                return -1;
            const std::string near = Closest(word, commands);
            return Usage(program,
                         "unknown command '" + word + "'" +
                             (near.empty() ? "; the commands are " + Join(commands) : "; did you mean " + near + "?"),
                         program);
        }
        // "--name=value" is checked by its name alone.
        const std::string name = word.substr(0, word.find('='));
        if (!app.get_option_no_throw(name))
            return Usage(program, "unknown option " + name + " (the command comes first: " + Join(commands) + ")",
                         program);
    }
    return -1;
}

// The commands take the words they do not know (allow_extras), so that an
// unknown option is told with its closest neighbour. -1, or the exit status.
int CheckRemainingWords(CLI::App& app)
{
    // Without a filter CLI11 returns only the subcommands that were parsed; the first one with
    // leftover words decides the message.
    for (const CLI::App* sub : app.get_subcommands()) {
        const auto rest = sub->remaining();
        if (rest.empty())
            continue;
        const std::string who = FullName(sub);
        const std::string& word = rest.front();
        // A lone "-" counts as an unexpected argument, not an option.
        if (word.size() > 1 && word[0] == '-') {
            const std::string name = word.substr(0, word.find('='));
            const std::string near = Closest(name, LongOptionNames(*sub));
            return Usage(who, "unknown option " + name + (near.empty() ? "" : "; did you mean " + near + "?"), who);
        }
        return Usage(who, "unexpected argument '" + word + "'", who);
    }
    return -1;
}

} // namespace

int ParseArguments(CLI::App& app, int argc, char** argv)
{
    const std::string program = app.get_name();
    const std::vector<std::string> commands = CommandNames(app);
    if (const int status = CheckCommandWord(app, argc, argv, commands); status != -1)
        return status;
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        const auto parsed = app.get_subcommands();
        const std::string who = parsed.empty() ? program : FullName(parsed.front());
        std::string what = e.what();
        // A missing required value while no subcommand was parsed means the command itself is
        // missing, so the message lists the commands.
        if (dynamic_cast<const CLI::RequiredError*>(&e) && parsed.empty())
            what = "a command is required: " + Join(commands);
        return Usage(who, what, who);
    }
    return CheckRemainingWords(app);
}

CLI::Option* AddRepeatable(CLI::App& cmd, const std::string& name, std::vector<std::string>& into,
                           const std::string& value, const std::string& help)
{
    // Disallowing extra args makes each occurrence take exactly one value, so "--x a --x b"
    // collects both and a following positional is not swallowed.
    return cmd.add_option(name, into, help)->allow_extra_args(false)->option_text(value);
}

CLI::Option* AddSize(CLI::App& cmd, const std::string& name, uint64_t& into, SizeUnit unit, uint64_t max,
                     const std::string& value, const std::string& help)
{
    // Error messages name the last listed name: "-s,--size" is shown as "--size", and a name
    // without a comma is shown whole.
    const std::string shown = name.substr(name.rfind(',') == std::string::npos ? 0 : name.rfind(',') + 1);
    return cmd
        .add_option_function<std::string>(
            name,
            [&into, unit, max, shown](const std::string& text) {
                std::string error;
                // into is captured by reference and written during parsing; a ParseSize failure
                // becomes a ValidationError, so CLI11 reports it like any other bad value.
                if (!ParseSize(text, unit, max, into, error))
                    throw CLI::ValidationError(shown, error);
            },
            help)
        ->option_text(value);
}

} // namespace corvane::cli
