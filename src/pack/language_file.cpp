// Language files for `karvello build`: lookup by name, code page, branding
// and the check against the keys the stub reads.
#include "pack/language_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

#include "package/language_keys.h"
#include "pack/package_builder.h"

#ifndef KARVELLO_SOURCE_LANGUAGES
// Without a definition from the build, this macro is empty, and LanguageFolders adds no
// source-tree folder because it tests the first character.
#define KARVELLO_SOURCE_LANGUAGES ""
#endif

namespace {

namespace fs = std::filesystem;

// Code points of the bytes 0x80..0x9F of code page 1252 (0: unassigned); the
// bytes 0xA0..0xFF are the code points of the same value.
constexpr uint16_t windows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Gives the code page 1252 byte for a code point, or -1 when the code page has none. ASCII and
// 0xA0..0xFF map to themselves. Other code points are looked up by a linear search of the 32-entry
// table, and a hit at index i gives 0x80 + i. Zero entries are skipped, so they match nothing. A
// C1 control such as U+0085 is in neither range and matches no entry, so it gives -1.
int Windows1252Byte(uint32_t codePoint) {
    if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF)) return int(codePoint);
    for (int i = 0; i < 32; ++i)
        if (windows1252High[i] != 0 && windows1252High[i] == codePoint) return 0x80 + i;
    return -1;
}

// Decodes UTF-8; false when the bytes are not well-formed UTF-8.
bool DecodeUtf8(const std::vector<uint8_t>& bytes, size_t start, std::vector<uint32_t>* out) {
    // The smallest value each sequence length may carry; anything lower is an overlong form and is
    // rejected.
    static constexpr uint32_t smallest[4] = {0, 0x80, 0x800, 0x10000};
    for (size_t i = start; i < bytes.size();) {
        uint8_t lead = bytes[i];
        // The number of continuation bytes comes from the lead byte's high bits. A stray
        // continuation byte (10xxxxxx) or a lead of 0xF8 and up gives -1.
        int extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : -1;
        // This also rejects a sequence cut short by the end of the input: `extra` more bytes must
        // follow position i.
        if (extra < 0 || bytes.size() - i <= size_t(extra)) return false;
        // The mask keeps the lead byte's payload bits: 0x1F for two-byte, 0x0F for three-byte and
        // 0x07 for four-byte sequences.
        uint32_t code = extra == 0 ? lead : lead & (0x3Fu >> extra);
        for (int k = 1; k <= extra; ++k) {
            uint8_t next = bytes[i + size_t(k)];
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3Fu);
        }
        // Example: C0 80 decodes to 0 with one continuation byte, which is below 0x80, so the
        // input is rejected. Surrogates and values above U+10FFFF fail here too. `out` may already
        // hold earlier code points when this returns false.
        if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        out->push_back(code);
        i += size_t(extra) + 1;
    }
    return true;
}

// Text that is all white space gives an empty string.
std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Only ASCII letters are lowered, so the result does not depend on the locale.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

// Splits on LF and drops one CR before it. Because the loop runs while start <= size, a final
// newline leaves one empty piece at the end, which is removed below. So "a\nb\n" and "a\nb" both
// give two lines, and an empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// Callers pass trimmed text, so a ';' after leading spaces still marks a comment.
bool IsCommentOrBlank(const std::string& trimmed) { return trimmed.empty() || trimmed[0] == ';'; }

// "[name]" gives the section name; other lines give nothing.
std::optional<std::string> SectionOf(const std::string& trimmed) {
    // Text after the first ']' is ignored and the name is trimmed, so "[ Foo ] x" gives "Foo" and
    // "[]" gives an empty name.
    if (trimmed.size() < 2 || trimmed[0] != '[') return std::nullopt;
    size_t close = trimmed.find(']');
    if (close == std::string::npos) return std::nullopt;
    return Trim(trimmed.substr(1, close - 1));
}

// A value as the platform's profile reader returns it: white space around it
// removed, and one pair of enclosing quotes of the same kind taken off.
std::string ValueOf(const std::string& raw) {
    std::string value = Trim(raw);
    // Example: "hi" in double quotes gives hi, while "hi' keeps both quote marks because the two
    // ends differ.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
        value = value.substr(1, value.size() - 2);
    return value;
}

// This form appears in messages and is also the key of the duplicate check, so both must use the
// same spelling.
std::string KeyName(const std::string& section, const std::string& key) { return "[" + section + "] " + key; }

// Only %s counts, and %% is skipped as a literal percent, so "%%s" counts none. A '%' as the last
// character is never examined.
int CountStringConversions(const std::string& text) {
    int count = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (text[i + 1] == '%') {
            ++i;
            continue;
        }
        if (text[i + 1] == 's') ++count;
    }
    return count;
}

}  // namespace

std::vector<std::string> LanguageFolders(const std::string& stubPath) {
    std::vector<std::string> folders;
    // Paths are normalized before comparing, so a stub beside the tool does not put the same
    // folder in the list twice. The order of the list is the search order of LanguageFilePath.
    auto add = [&](const fs::path& folder) {
        std::string text = folder.lexically_normal().string();
        if (!text.empty() && std::find(folders.begin(), folders.end(), text) == folders.end()) folders.push_back(text);
    };
    if (!stubPath.empty()) add(fs::absolute(fs::path(stubPath)).parent_path() / "languages");
    const fs::path tool = fs::absolute(fs::path(StubSearchPaths().back()).parent_path());
    const fs::path installed = tool.parent_path() / "share" / "karvello" / "languages";
    add(tool / "languages");
    add(installed);
    // An installed tool keeps to its installed files.
    std::error_code ec;
    // The error_code overload makes a failed check count as "not a directory" instead of throwing.
    if (KARVELLO_SOURCE_LANGUAGES[0] && !fs::is_directory(installed, ec)) add(fs::path(KARVELLO_SOURCE_LANGUAGES));
    return folders;
}

bool IsLanguageName(const std::string& choice) {
    // The cast to uint8_t keeps bytes above 0x7F from reaching isalpha as negative values.
    // Anything with a '.' or '/' (such as "de.ini") is not a name, so it is treated as a path.
    if (choice.empty() || !std::isalpha(uint8_t(choice[0]))) return false;
    return std::all_of(choice.begin(), choice.end(),
                       [](char c) { return std::isalnum(uint8_t(c)) || c == '-' || c == '_'; });
}

std::vector<std::string> AvailableLanguages(const std::string& stubPath) {
    std::set<std::string> names;
    for (const auto& folder : LanguageFolders(stubPath)) {
        std::error_code ec;
        // A folder that is missing or cannot be read sets `ec`, and the loop then sees no entries
        // instead of throwing.
        for (const auto& entry : fs::directory_iterator(folder, ec))
            if (entry.path().extension() == ".ini" && IsLanguageName(entry.path().stem().string()))
                names.insert(entry.path().stem().string());
    }
    // The set removes names found in several folders and keeps the result sorted.
    return {names.begin(), names.end()};
}

std::string LanguageFilePath(const std::string& choice, const std::string& stubPath) {
    // A path is returned without checking that it exists.
    if (!IsLanguageName(choice)) return choice;
    const auto folders = LanguageFolders(stubPath);
    // The first folder holding NAME.ini wins, so a file beside the stub hides the installed one.
    for (const auto& folder : folders) {
        fs::path candidate = fs::path(folder) / (choice + ".ini");
        if (fs::is_regular_file(candidate)) return candidate.string();
    }
    std::string known;
    for (const auto& name : AvailableLanguages(stubPath)) known += (known.empty() ? "" : ", ") + name;
    std::string message = "no language \"" + choice + "\"";
    message += known.empty() ? " and no language files found (looked in " + folders.front() + ")"
                             : " (there are: " + known + ")";
    message += "; give --language FILE for a file of your own, or --language none";
    throw std::runtime_error(message);
}

std::string ToWindowsCodePage(const std::vector<uint8_t>& bytes, const std::string& name) {
    // A UTF-8 byte-order mark is skipped; `start` records whether one was there.
    size_t start = bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
    std::vector<uint32_t> codes;
    // Pure ASCII means the same bytes in both encodings.
    bool ascii = std::all_of(bytes.begin() + long(start), bytes.end(), [](uint8_t b) { return b < 0x80; });
    if (ascii || !DecodeUtf8(bytes, start, &codes)) {
        if (start == 3) throw std::runtime_error(name + ": starts like UTF-8 but is not well-formed UTF-8");
        // Input with no byte-order mark that is not well-formed UTF-8 is taken as already being in
        // a Windows code page and copied unchanged.
        return std::string(bytes.begin() + long(start), bytes.end());
    }
    std::string out;
    // Lines are counted from 1. The count goes up at each LF, so an error names the line holding
    // the offending character.
    int line = 1;
    for (uint32_t code : codes) {
        if (code == '\n') ++line;
        int byte = Windows1252Byte(code);
        if (byte < 0) {
            char hex[16];
            // Formats the code point with at least four hex digits, e.g. U+0394 or U+1F600.
            std::snprintf(hex, sizeof hex, "U+%04X", unsigned(code));
            throw std::runtime_error(name + ":" + std::to_string(line) + ": the character " + hex +
                                     " is not in the Windows code page 1252 that the stub reads; save the file in "
                                     "the ANSI code page of the Windows it is meant for");
        }
        out.push_back(char(byte));
    }
    return out;
}

std::string WithBranding(const std::string& text, const std::string& branding) {
    // A line break would end the key=text line early and leave the rest as a stray line.
    if (branding.find_first_of("\r\n") != std::string::npos)
        throw std::runtime_error("--branding takes one line of text");
    const std::string entry = std::to_string(languageBrandingKey) + "=" + branding;
    std::vector<std::string> lines = Lines(text), out;
    bool inSection = false, added = false;
    for (const auto& line : lines) {
        std::string trimmed = Trim(line);
        if (auto section = SectionOf(trimmed)) {
            // Only the first section matching case-insensitively receives the entry. Any other
            // section resets inSection, and a later repeat of the branding section keeps its own
            // lines because `added` is already true.
            inSection = !added && Lower(*section) == Lower(languageBrandingSection);
            out.push_back(line);
            // The new entry goes right after the header, and old entries for the key in that
            // section are dropped below, so exactly one remains there.
            if (inSection) out.push_back(entry), added = true;
            continue;
        }
        size_t equals = trimmed.find('=');
        // An existing line for the branding key is matched on its trimmed key text. A comment such
        // as ";5=x" has key text ";5" and is kept.
        if (inSection && equals != std::string::npos &&
            Trim(trimmed.substr(0, equals)) == std::to_string(languageBrandingKey))
            continue;
        out.push_back(line);
    }
    if (!added) {
        // With no such section, one is appended at the end of the text.
        out.push_back(std::string("[") + languageBrandingSection + "]");
        out.push_back(entry);
    }
    std::string joined;
    // Every line, the last included, ends in LF alone; CRs were dropped by Lines.
    for (const auto& line : out) joined += line + "\n";
    return joined;
}

std::vector<LanguageProblem> CheckLanguageFile(const std::string& text, bool hasTitle) {
    std::vector<LanguageProblem> problems;
    std::map<std::string, std::string> sectionNames;   // lower case -> as the table writes it
    // The map matches section headers case-insensitively, while lookups and messages use the
    // table's spelling.
    for (const auto& key : languageKeys) sectionNames[Lower(key.section)] = key.section;
    // The key text is compared with the decimal form of the table's key, so "05" is an unknown key
    // where "5" would match.
    auto find = [](const std::string& section, const std::string& key) -> const LanguageKey* {
        for (const auto& entry : languageKeys)
            if (entry.section == section && std::to_string(entry.key) == key) return &entry;
        return nullptr;
    };

    std::set<std::string> seenSections, seenKeys;
    std::string section;        // as the table writes it
    bool skipKeys = true;       // before the first section, in an unknown or repeated one
    bool anySection = false;
    int lineNumber = 0;
    for (const auto& line : Lines(text)) {
        ++lineNumber;
        const std::string where = "line " + std::to_string(lineNumber) + ": ";
        std::string trimmed = Trim(line);
        if (IsCommentOrBlank(trimmed)) continue;
        if (auto name = SectionOf(trimmed)) {
            anySection = true;
            auto known = sectionNames.find(Lower(*name));
            // This is set before the checks, so the keys under an unknown or repeated section go
            // unchecked and only the header is reported.
            skipKeys = true;
            if (known == sectionNames.end()) {
                problems.push_back({true, where + "unknown section [" + *name + "]"});
            } else if (!seenSections.insert(known->second).second) {
                problems.push_back({true, where + "section [" + *name + "] appears again; the stub reads only the first"});
            } else {
                section = known->second;
                skipKeys = false;
            }
            continue;
        }
        size_t equals = trimmed.find('=');
        if (equals == std::string::npos) {
            problems.push_back({true, where + "\"" + trimmed + "\" is neither a [section] nor a key=text line"});
            continue;
        }
        // Each key before the first section is reported on its own line; skipKeys then stops any
        // further check of it.
        if (!anySection) problems.push_back({true, where + "a key outside any section"});
        if (skipKeys) continue;
        std::string keyText = Trim(trimmed.substr(0, equals));
        std::string value = ValueOf(trimmed.substr(equals + 1));
        const LanguageKey* key = find(section, keyText);
        if (key == nullptr) {
            problems.push_back({true, where + "unknown key " + KeyName(section, keyText)});
            continue;
        }
        // Only the first occurrence of a key is measured and checked; a repeat gets just this
        // warning.
        if (!seenKeys.insert(KeyName(section, keyText)).second) {
            problems.push_back({false, where + KeyName(section, keyText) + " appears again; the stub reads the first"});
            continue;
        }
        // The length is counted in bytes of the code-page text. Example: a 12-byte value for a key
        // whose longest is 10 is an error.
        if (int(value.size()) > key->longest)
            problems.push_back({true, where + KeyName(section, keyText) + " (" + key->shows + ") is " +
                                          std::to_string(value.size()) + " characters long; the stub reads at most " +
                                          std::to_string(key->longest)});
        if (!hasTitle && key->argument == LanguageArgumentTitle && CountStringConversions(value) > 0)
            problems.push_back({false, where + KeyName(section, keyText) +
                                           " shows the package title with %s; without --title nothing stands there"});
        // Only these argument kinds are checked for more than one %s.
        if ((key->argument == LanguageArgumentTitle || key->argument == LanguageArgumentFile ||
             key->argument == LanguageArgumentDrive) &&
            CountStringConversions(value) > 1)
            problems.push_back({false, where + KeyName(section, keyText) +
                                           " has more than one %s; only the first is filled in"});
    }
    for (const auto& key : languageKeys) {
        const std::string name = KeyName(key.section, std::to_string(key.key));
        // seenKeys holds only keys from the first occurrence of a known section, so a key written
        // only in a repeated section is reported missing.
        if (key.expected && !seenKeys.count(name))
            problems.push_back({false, "missing key " + name + " (" + key.shows + ")"});
    }
    return problems;
}

std::vector<uint8_t> PackedLanguageFile(const std::string& text) {
    std::vector<uint8_t> out;
    for (const auto& line : Lines(text)) {
        // Lines are trimmed, so indentation and trailing spaces are not packed. An empty text
        // gives no bytes.
        std::string trimmed = Trim(line);
        if (IsCommentOrBlank(trimmed)) continue;
        out.insert(out.end(), trimmed.begin(), trimmed.end());
        out.push_back('\r');
        out.push_back('\n');
    }
    return out;
}
