/*
 * Sets a command's options from a TOML project file and writes a commented starter file from the
 * same option table. ApplyProjectText parses the text and matches each key to the option whose
 * ProjectKeyOf equals it. KindOf gives the option's kind, and KeyReader checks the node against
 * that kind and turns it into the strings the command-line parser takes. Every key is read and
 * checked before any option is set; results are then added and each option's callback is run. The
 * origins it returns let WithProjectOrigin lead a later message with the file, line and key that
 * set the option.
 */
#include "project_file.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "commands.h"
#include "option_kinds.h"
#include "pack/portable_file.h"

namespace {

namespace fs = std::filesystem;

// Used only in messages; node_type::none breaks out of the switch and gives "nothing".
const char* TypeName(toml::node_type type) {
    switch (type) {
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a number";
        case toml::node_type::boolean: return "true or false";
        case toml::node_type::array: return "an array";
        case toml::node_type::table: return "a table";
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: return "a date or time";
        case toml::node_type::none: break;
    }
    return "nothing";
}

// Edit distance, to suggest the key meant by a mistyped one.
size_t Distance(const std::string& a, const std::string& b) {
    // Levenshtein distance kept in one row: row[j] is the distance from the first i characters of
    // a to the first j of b, and diagonal keeps the old row[j-1] before it is overwritten. For
    // example, "titel" against "title" gives 2, since the swapped pair needs two substitutions.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            // The three moves are deleting from a, inserting from b, and substituting, which costs
            // 0 when the characters match.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Reads one key of a project file into its option.
class KeyReader {
public:
    // Every member is a reference, so each argument must outlive the reader. ApplyProjectText
    // builds it and calls Values within one expression.
    KeyReader(const std::string& file, const fs::path& folder, const std::string& key, const toml::node& node,
              const OptionKind& kind)
        : file_(file), folder_(folder), key_(key), node_(node), kind_(kind) {}

    // The message reads "FILE:LINE: KEY: message", where LINE is the line of the node at fault:
    // the array item for a bad item, otherwise the key's value.
    [[noreturn]] void Fail(const toml::node& at, const std::string& message) const {
        throw UsageError(file_ + ":" + std::to_string(at.source().begin.line) + ": " + key_ + ": " + message);
    }

    // The option's values as its parser takes them: "true" for a flag set,
    // paths made relative to the project file's folder.
    std::vector<std::string> Values() const {
        const OptionKind& kind = kind_;
        // A false flag gives no values, and ApplyProjectText sets nothing for empty values. So
        // `keep-paths = false` leaves the flag as the command line left it.
        if (kind.flag) {
            const auto* value = node_.as_boolean();
            if (!value) Fail(node_, std::string("takes true or false, not ") + TypeName(node_.type()));
            if (!value->get()) return {};
            return {"true"};
        }
        // Only an array is spread into several values. A single string for a many option falls
        // through to One, so `inputs = "dist"` gives one value. An empty array fails instead of
        // setting nothing.
        if (kind.many) {
            if (const auto* array = node_.as_array()) {
                std::vector<std::string> values;
                for (const toml::node& item : *array) values.push_back(One(item, " (an item of the array)"));
                if (values.empty()) Fail(node_, "the array is empty");
                return values;
            }
        }
        return {One(node_, "")};
    }

private:
    std::string One(const toml::node& node, const std::string& where) const {
        const OptionKind& kind = kind_;
        // An integer node is accepted only for integer and size kinds and is passed on as its
        // decimal text. A string is refused for an integer kind. For a size kind, a string such as
        // "10M" passes unchanged and is left to the option's own callback. Booleans, floats and
        // tables fail for every non-flag kind, because as_string gives null for them.
        const char* wanted = kind.integer ? "an integer" : kind.size ? "a size (an integer, or a string such as \"10M\")"
                           : kind.many    ? "a string or an array of strings"
                                          : "a string";
        if (const auto* integer = node.as_integer(); integer && (kind.integer || kind.size))
            return std::to_string(integer->get());
        const auto* text = node.as_string();
        if (!text || kind.integer)
            Fail(node, std::string("takes ") + wanted + ", not " + TypeName(node.type()) + where);
        // No command line can hold one, and a path would end there.
        if (text->get().find('\0') != std::string::npos) Fail(node, "the text holds a NUL character (\\u0000)");
        return kind.path ? Path(node, text->get()) : text->get();
    }

    // For a name-or-path option, a word with no '/', '\\' or '.' is returned as a name: "default"
    // stays as it is, while "app.ico" is resolved as a path. A relative path is joined to the
    // project folder and normalized, so folder "proj" with "../dist" gives "dist".
    std::string Path(const toml::node& node, const std::string& value) const {
        if (kind_.nameOrPath && value.find_first_of("/\\.") == std::string::npos) return value;
        if (value.empty()) Fail(node, "the path is empty");
        const fs::path path = fs::path(value).is_absolute() ? fs::path(value) : (folder_ / value).lexically_normal();
        std::error_code ec;
        // With an error_code, exists returns false on error, so a path that cannot be examined is
        // reported as missing. Paths the command writes skip this check.
        if (!kind_.written && !fs::exists(path, ec))
            Fail(node, "no file or folder " + path.string() + " (\"" + value + "\" relative to the project file)");
        // A missing written path passes here, since is_directory is false for it.
        if (kind_.fileOnly && fs::is_directory(path, ec)) Fail(node, path.string() + " is a folder, not a file");
        return path.string();
    }

    const std::string& file_;
    const fs::path& folder_;
    const std::string& key_;
    const toml::node& node_;
    const OptionKind& kind_;
};

// The search starts from 3, so only a key at distance 2 or less is suggested, such as "title" for
// "titel". On a tie the earlier option stays, because the comparison is strict.
std::string SuggestKey(const CLI::App& command, const std::string& key) {
    std::string best;
    size_t bestDistance = 3;
    for (const CLI::Option* option : command.get_options()) {
        const std::string name = ProjectKeyOf(*option);
        if (name.empty()) continue;
        const size_t d = Distance(key, name);
        if (d < bestDistance) bestDistance = d, best = name;
    }
    return best.empty() ? "" : " (did you mean '" + best + "'?)";
}

// Greedy word wrap: each output line starts with lead, and a word that would push a non-empty line
// past width starts a new line. A word longer than width sits on a line of its own. Runs of
// whitespace collapse to one space. Empty text gives just lead and a newline.
std::string Wrapped(const std::string& text, const std::string& lead, size_t width) {
    std::string out, line = lead;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        if (line.size() > lead.size() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line = lead;
        }
        line += (line.size() > lead.size() ? " " : "") + word;
    }
    return out + line + "\n";
}

// The string is written through toml++, so the result is a quoted TOML string with its escapes,
// ready to follow "key = ".
std::string TomlString(const std::string& text) {
    std::ostringstream out;
    out << toml::value<std::string>(text);
    return out.str();
}

// The example value of an option's help text ("..., e.g. --title "My Tool"").
std::string ExampleOf(const CLI::Option& option, const OptionKind& kind) {
    // The search finds "e.g. -", then the first space after the option name: "e.g. " is five
    // characters, so at + 5 is the name's dash. For 'e.g. --title "My Tool"' the quoted text is
    // taken up to its closing quote, giving My Tool. An unquoted example ends at a space or ')'.
    if (kind.flag) return "true";
    const std::string description = option.get_description();
    std::string value;
    size_t at = description.find("e.g. -");
    if (at != std::string::npos) at = description.find(' ', at + 5);
    if (at != std::string::npos && description[at + 1] == '"') {
        const size_t end = description.find('"', at + 2);
        value = description.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    } else if (at != std::string::npos) {
        value = description.substr(at + 1, description.find_first_of(" )", at + 1) - at - 1);
    }
    // With no example, an integer option shows 0 and the others show an empty string. A many
    // option's value is wrapped in a one-item array.
    if (kind.integer) return value.empty() ? "0" : value;
    return kind.many ? "[" + TomlString(value) + "]" : TomlString(value);
}

}  // namespace

ProjectOrigins ApplyProjectText(CLI::App& command, std::string_view text, const std::string& name,
                                const fs::path& folder) {
    toml::table table;
    try {
        // A parse error is rethrown as a UsageError in the same "FILE:LINE: message" form as the
        // key errors.
        table = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        throw UsageError(name + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
    }
    // Read and checked whole before any option is set.
    std::vector<std::pair<CLI::Option*, std::vector<std::string>>> settings;
    for (const auto& [key, node] : table) {
        const std::string keyName(key.str());
        CLI::Option* option = nullptr;
        // There is no break, so if two options had the same key, the last one would win.
        for (CLI::Option* candidate : command.get_options())
            if (ProjectKeyOf(*candidate) == keyName) option = candidate;
        if (!option) {
            const std::string line = std::to_string(key.source().begin.line);
            if (keyName == "project")
                throw UsageError(name + ":" + line + ": project: a project file cannot name another one");
            throw UsageError(name + ":" + line + ": unknown key '" + keyName + "'" + SuggestKey(command, keyName) +
                             "; the keys are the long options of 'karvello " + command.get_name() + "' and inputs");
        }
        const OptionKind kind = KindOf(*option);
        std::vector<std::string> values = KeyReader(name, folder, keyName, node, kind).Values();
        // An option already given on the command line (count above zero) is still read and
        // checked, so a bad key fails even when overridden; only its values are dropped. Empty
        // values, from a false flag, are dropped too.
        if (option->count() == 0 && !values.empty()) settings.emplace_back(option, std::move(values));
    }
    ProjectOrigins origins;
    // add_result and then run_callback let CLI11 convert and check each value as if it came from
    // the command line. A CLI::Error from that check becomes a UsageError led by the key's place.
    // The key is known to be in the table, since every setting came from it.
    for (auto& [option, values] : settings) {
        const std::string key = ProjectKeyOf(*option);
        const std::string origin = name + ":" + std::to_string(table.get(key)->source().begin.line) + ": " + key;
        option->add_result(values);
        try {
            option->run_callback();
        } catch (const CLI::Error& e) {
            throw UsageError(origin + ": " + e.what());
        }
        // Only non-positional options are recorded. Values set for inputs get no origin, so later
        // messages about them are not led by a place.
        if (option->nonpositional()) origins.emplace_back(option->get_name(false, false), origin);
    }
    return origins;
}

// Among all recorded names, the earliest whole occurrence in the message decides the origin. A
// match followed by a letter, digit or '-' is not whole. At the same position the earlier origin
// stays. With no match, the message is returned unchanged.
std::string WithProjectOrigin(const ProjectOrigins& origins, const std::string& message) {
    size_t first = std::string::npos;
    const std::string* origin = nullptr;
    for (const auto& [option, place] : origins) {
        // The whole name: --password is not --password-file.
        for (size_t at = message.find(option); at != std::string::npos; at = message.find(option, at + 1)) {
            const size_t end = at + option.size();
            const bool whole = end == message.size() || !(std::isalnum(uint8_t(message[end])) || message[end] == '-');
            if (whole && at < first) first = at, origin = &place;
        }
    }
    return origin ? *origin + ": " + message : message;
}

// A read failure is wrapped as a UsageError. A path with no folder part, such as "package.toml",
// has an empty parent, so its relative paths resolve from the current directory.
ProjectOrigins ApplyProjectFile(CLI::App& command, const std::string& path) {
    std::vector<uint8_t> data;
    try {
        data = ReadWholeFile(path);
    } catch (const std::runtime_error& e) {
        throw UsageError(std::string("the project file: ") + e.what());
    }
    // Relative to where the file is, as seen from here.
    return ApplyProjectText(command, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), path,
                            fs::path(path).parent_path());
}

std::string StarterProjectText(const CLI::App& command, const fs::path& folder) {
    // A folder written with a trailing separator has an empty filename after normalizing, so the
    // parent's name is used. For a root folder both are empty, and the name becomes "package".
    std::string name = fs::absolute(folder).lexically_normal().filename().string();
    if (name.empty()) name = fs::absolute(folder).lexically_normal().parent_path().filename().string();
    if (name.empty()) name = "package";
    // The keys this starter sets; the others are listed commented out.
    const std::vector<std::pair<std::string, std::string>> set = {
        {"output", TomlString(name + "-setup.exe")},
        {"title", TomlString(name)},
        {"keep-paths", "true"},
        {"inputs", "[\".\"]"},
    };
    std::string text = "# Karvello project: build the package with\n"
                       "#     karvello build --project " + std::string(starterProjectName) + "\n"
                       "# Every key is a long option of 'karvello build' (see 'karvello build --help'),\n"
                       "# and inputs are the files and folders to pack. Paths are relative to this\n"
                       "# file; an option given on the command line wins over its key here.\n"
                       "# This file itself is never packed. Remove the # of a key to use it.\n";
    std::string unset;
    // The set keys appear in the order of `set`, each written only if the command has an option
    // with that key, after its help text wrapped to 78 columns.
    for (const auto& [key, value] : set)
        for (const CLI::Option* option : command.get_options())
            if (ProjectKeyOf(*option) == key)
                text += "\n" + Wrapped(option->get_description(), "# ", 78) + key + " = " + value + "\n";
    for (const CLI::Option* option : command.get_options()) {
        const std::string key = ProjectKeyOf(*option);
        // Keys that are empty (help, project and hidden options) and keys already written above
        // are skipped.
        if (key.empty() || std::any_of(set.begin(), set.end(), [&](const auto& s) { return s.first == key; })) continue;
        unset += "\n" + Wrapped(option->get_description(), "# ", 78) + "# " + key + " = " +
                 ExampleOf(*option, KindOf(*option)) + "\n";
    }
    return text + unset;
}
