/*
 * Classifies a CLI11 option for completion and checking by reading its type name. The type name
 * tells whether the option is a flag, takes several items, is an integer, a size or a path, and
 * which literal words it accepts. Words come from ":{a,b}" check lists and from '|' alternatives
 * in the type name. ProjectKeyOf maps an option to its project-file key: "inputs" for positionals,
 * the first long name for others, and "" for hidden options, help, project and options that have
 * only short names.
 */
#include "option_kinds.h"

#include <algorithm>

namespace {

// A value rather than a placeholder such as FILE: it starts with a
// lower-case letter.
bool IsValueWord(const std::string& word) { return !word.empty() && word[0] >= 'a' && word[0] <= 'z'; }

// Splits on the separator and cuts each piece at any '['. The `at <= size` bound lets the last
// piece be handled too. In '|' lists only words starting lower-case are kept, so "fast|best|NAME"
// gives fast and best; in ',' lists every non-empty piece is kept.
void AddWords(const std::string& alternatives, char separator, std::vector<std::string>& words) {
    size_t at = 0;
    while (at <= alternatives.size()) {
        size_t end = alternatives.find(separator, at);
        if (end == std::string::npos) end = alternatives.size();
        std::string word = alternatives.substr(at, end - at);
        word = word.substr(0, word.find('['));
        if (IsValueWord(word) || (separator == ',' && !word.empty())) words.push_back(word);
        at = end + 1;
    }
}

}  // namespace

OptionKind KindOf(const CLI::Option& option) {
    OptionKind kind;
    kind.flag = option.get_expected_max() == 0;
    kind.many = option.get_items_expected_max() > 1;
    std::string type = option.get_type_name();
    // Checks of the value are appended as ":{a,b}".
    for (size_t brace; (brace = type.rfind(":{")) != std::string::npos;) {
        AddWords(type.substr(brace + 2, type.find('}', brace) - brace - 2), ',', kind.words);
        type.erase(brace);
    }
    // Other checks (a range, say) follow the type name after a colon.
    const std::string base = type.substr(0, type.find(':'));
    kind.integer = base == "INT" || base == "UINT" || base == "NUMBER";
    kind.size = base == "SIZE";
    kind.path = type.find("FILE") != std::string::npos || type.find("PATH") != std::string::npos;
    // fileOnly means a FILE option that never takes a folder, which no PATH type name allows.
    kind.fileOnly = kind.path && type.find("PATH") == std::string::npos;
    kind.nameOrPath = type.rfind("NAME|", 0) == 0;
    const auto& names = option.get_lnames();
    // written marks the option whose long names include "output".
    kind.written = std::find(names.begin(), names.end(), "output") != names.end();
    // After the check lists are gone, remaining alternatives such as "fast|best" add their
    // lower-case words.
    if (type.find('|') != std::string::npos) AddWords(type, '|', kind.words);
    return kind;
}

std::string ProjectKeyOf(const CLI::Option& option) {
    if (option.get_group().empty()) return "";
    if (option.get_positional() && !option.nonpositional()) return "inputs";
    const auto& names = option.get_lnames();
    if (names.empty() || names.front() == "help" || names.front() == "project") return "";
    return names.front();
}
