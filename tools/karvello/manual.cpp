/*
 * Turns the command-line table into a man(7) page and a bash completion script. Both walk the same
 * subcommands and only the options with a help group, so options hidden from --help appear in
 * neither. The page takes option names, value hints, descriptions and usage lines from the app's
 * CLI11 formatter, and every text passes through Roff for escaping. Footers have the shared
 * exit-status text cut off so the page gives it once in its own section. The completion asks
 * KindOf about each option's value to choose between a word list, file names or nothing.
 */
#include "manual.h"

#include <memory>
#include <sstream>
#include <vector>

#include "option_kinds.h"

namespace {

// Text for roff: backslashes and dashes escaped, no line starting with a
// control character.
std::string Roff(const std::string& text) {
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        // A line starting with '.' or a quote would be read as a roff request, so a zero-width \&
        // is put in front: ".PP" becomes "\&.PP".
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        // \e prints a backslash, and \- prints a real hyphen-minus, so option names copied from
        // the page still work.
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
        // Only the first character and each character right after a newline are checked for a
        // leading control character.
        lineStart = c == '\n';
    }
    return out;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    size_t start = text.find_first_not_of(" \n");
    return start == std::string::npos ? "" : text.substr(start);
}

std::string WithoutSuffix(std::string text, const std::string& suffix) {
    text = Trimmed(text);
    // The suffix is removed only when the trimmed text ends with it. The second trim drops the
    // blank lines that separated it, so "Examples:\n...\n\nExit status: ..." keeps just the
    // examples.
    if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
        text.erase(text.size() - suffix.size());
    return Trimmed(text);
}

// The lines of a footer, set as they are (examples keep their indentation).
std::string Preformatted(const std::string& text) {
    // .nf/.fi keep line breaks and indentation. An empty text adds nothing, so no stray .PP
    // appears.
    return text.empty() ? "" : ".PP\n.nf\n" + Roff(text) + "\n.fi\n";
}

std::shared_ptr<CLI::Formatter> FormatterOf(const CLI::App& app) {
    auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
    // The app's own formatter is used when it is a CLI::Formatter, so the page matches --help;
    // otherwise a default formatter is used.
    return formatter ? formatter : std::make_shared<CLI::Formatter>();
}

std::vector<const CLI::Option*> Shown(const CLI::App& command) {
    std::vector<const CLI::Option*> shown;
    for (const CLI::Option* option : command.get_options())
        if (!option->get_group().empty()) shown.push_back(option);
    return shown;
}

std::vector<const CLI::App*> Commands(const CLI::App& app) {
    std::vector<const CLI::App*> commands;
    // The filter accepts every subcommand, including help.
    for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
        commands.push_back(command);
    return commands;
}

// Options as the help prints them: "-o,--output FILE", then the text.
std::string OptionItems(const CLI::Formatter& formatter, const CLI::App& command) {
    std::string out;
    for (const CLI::Option* option : Shown(command)) {
        // A positional-only argument is shown by its name, not as a switch.
        const bool positional = option->get_positional() && !option->nonpositional();
        out += ".TP\n.B \"" + Roff(formatter.make_option_name(option, positional)) + "\"";
        const std::string opts = Trimmed(formatter.make_option_opts(option));
        // The value hint goes after the name, inside the same quoted .TP tag; with no hint the tag
        // line just ends.
        out += opts.empty() ? "\n" : " \" " + Roff(opts) + "\"\n";
        out += Roff(formatter.make_option_desc(option)) + "\n";
    }
    return out;
}

std::string Words(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
    return out;
}

std::string OptionNames(const CLI::Option& option) {
    std::string out;
    // Short names come first, then long names, all joined by '|' so the result can serve as a bash
    // case pattern, e.g. "-o|--output".
    for (const auto& name : option.get_snames()) out += (out.empty() ? "-" : "|-") + name;
    for (const auto& name : option.get_lnames()) out += (out.empty() ? "--" : "|--") + name;
    return out;
}

}  // namespace

std::string ManualPage(const CLI::App& app, const std::string& version, const std::string& exitStatus) {
    const auto formatter = FormatterOf(app);
    // Takes the text after the first ": ", so "karvello: build, inspect and unpack ..." gives
    // "build, inspect and unpack ...".
    const std::string summary = app.get_description().substr(app.get_description().find(": ") + 2);
    // No hyphenation and no justification: option names stay whole.
    std::string page = ".TH KARVELLO 1 \"\" \"karvello " + Roff(version) + "\" \"User Commands\"\n.nh\n.ad l\n";
    page += ".SH NAME\nkarvello \\- " + Roff(summary) + "\n";
    page += ".SH SYNOPSIS\n.B karvello\n.I COMMAND\n[\\fIOPTIONS\\fR] [\\fIARGUMENTS\\fR]\n.br\n"
            ".B karvello help\n[\\fICOMMAND\\fR]\n.br\n.B karvello \\-\\-version\n";
    page += ".SH DESCRIPTION\n.B karvello\nhas one command for each job: " + Roff(summary) + ".\n" +
            Preformatted(WithoutSuffix(app.get_footer(), exitStatus));
    page += ".SH OPTIONS\n" + OptionItems(*formatter, app);
    page += ".SH COMMANDS\n";
    for (const CLI::App* command : Commands(app)) {
        page += ".SS \"karvello " + Roff(command->get_name()) + "\"\n" + Roff(command->get_description()) + "\n";
        // help gets only its heading and description; its form is already in SYNOPSIS.
        if (command->get_name() == "help") continue;  // in the synopsis
        std::string usage = Trimmed(formatter->make_usage(command, "karvello " + command->get_name()));
        // CLI11's usage line begins with "Usage: ", which is 7 characters; the page shows the
        // command form alone.
        if (usage.rfind("Usage: ", 0) == 0) usage.erase(0, 7);
        page += ".PP\n.B \"" + Roff(usage) + "\"\n" + OptionItems(*formatter, *command);
        page += Preformatted(WithoutSuffix(command->get_footer(), exitStatus));
    }
    page += ".SH EXIT STATUS\n" + Roff(Trimmed(exitStatus)) + "\n";
    page += ".SH FILES\n.TP\n.I ../share/karvello/karvello-stub.exe\n"
            "The stub that build packs, found from the folder of the karvello program (then beside it); "
            "\\-\\-stub names another.\n.TP\n.I ../share/karvello/languages/\n"
            "The language files that \\-\\-language NAME names.\n";
    page += ".SH SEE ALSO\n.BR wine (1)\n";
    return page;
}

std::string BashCompletion(const CLI::App& app) {
    std::string commandNames;
    for (const CLI::App* command : Commands(app))
        if (command->get_name() != "help") commandNames += (commandNames.empty() ? "" : " ") + command->get_name();
    std::string topOptions;
    for (const CLI::Option* option : Shown(app)) topOptions += " " + OptionNames(*option);
    // The '|' separators become spaces, because compgen -W takes a space-separated word list.
    for (char& c : topOptions)
        if (c == '|') c = ' ';

    std::string cases;
    for (const CLI::App* command : Commands(app)) {
        if (command->get_name() == "help") continue;
        std::string options, files, words, values;
        bool positionals = false;
        for (const CLI::Option* option : Shown(*command)) {
            // Positionals have no option names to complete; they only make a bare word complete to
            // file names.
            if (option->get_positional() && !option->nonpositional()) {
                positionals = true;
                continue;
            }
            std::string names = OptionNames(*option);
            options += (options.empty() ? "" : " ") + names;
            const OptionKind kind = KindOf(*option);
            // A flag takes no value, so it gets no case on the previous word.
            if (kind.flag) continue;
            if (!kind.words.empty()) {
                std::string reply = "COMPREPLY=($(compgen -W \"" + Words(kind.words) + "\" -- \"$cur\"))";
                // An option that accepts both fixed words and a path offers both.
                if (kind.path) reply += "; COMPREPLY+=($(compgen -f -- \"$cur\"))";
                words += "                " + names + ") " + reply + "; return ;;\n";
            } else if (kind.path) {
                // All file-taking options share one case pattern; options whose values cannot be
                // guessed return with no reply, so bash offers nothing.
                files += (files.empty() ? "" : "|") + names;
            } else {
                values += (values.empty() ? "" : "|") + names;
            }
        }
        for (char& c : options)
            if (c == '|') c = ' ';
        // The case on $prev runs first, so when the previous word is an option that takes a value,
        // that value is completed instead of an option name.
        std::string body = "            case $prev in\n" + words;
        if (!files.empty()) body += "                " + files + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
        if (!values.empty()) body += "                " + values + ") return ;;\n";
        body += "            esac\n";
        // A word starting with '-' completes to this command's option names; anything else
        // completes to files only if the command takes positionals.
        body += "            if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W \"" + options + "\" -- \"$cur\"))\n";
        body += positionals ? "            else COMPREPLY=($(compgen -f -- \"$cur\")); fi ;;\n" : "            fi ;;\n";
        cases += "        " + command->get_name() + ")\n" + body;
    }

    std::ostringstream out;
    // The script takes the first word that does not start with '-' as the command; while there is
    // none, it offers command names and top-level options.
    out << "# bash completion for karvello, made by karvello from its own option table\n"
           "_karvello() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} command= i\n"
           "    # --option=value: bash splits at the '=' (a value is completed once begun).\n"
           "    if [[ $prev == = && $COMP_CWORD -ge 2 ]]; then prev=${COMP_WORDS[COMP_CWORD-2]}; fi\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        case ${COMP_WORDS[i]} in -*) ;; *) command=${COMP_WORDS[i]}; break ;; esac\n"
           "    done\n"
           "    COMPREPLY=()\n"
           "    case $command in\n"
           "        '') COMPREPLY=($(compgen -W \"" << commandNames << " help" << topOptions << "\" -- \"$cur\")) ;;\n"
           "        help) COMPREPLY=($(compgen -W \"" << commandNames << "\" -- \"$cur\")) ;;\n"
        << cases
        << "    esac\n"
           "}\n"
           "complete -o filenames -F _karvello karvello\n";
    return out.str();
}
