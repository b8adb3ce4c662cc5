// The language file `karvello build` packs: finding one by name, turning a
// UTF-8 file into the Windows code page the stub reads, adding the publisher's
// branding, and checking every section, key and length against the keys the
// stub reads (package/language_keys.h). Errors throw std::runtime_error with
// a message for the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The language packed when `--language` is not given.
inline constexpr const char* defaultLanguageName = "en";

// The folders searched for NAME.ini, in order: "languages" beside the stub,
// beside the tool, the installed share/karvello/languages next to the tool's
// folder, and, unless that one exists, the source tree's languages/ this tool
// was built from.
std::vector<std::string> LanguageFolders(const std::string& stubPath);

// Whether a `--language` value names a language ("de") rather than a file:
// letters, digits, '-' and '_' only, starting with a letter.
bool IsLanguageName(const std::string& choice);

// The file a `--language` value stands for: a name is looked up in the
// folders above (throws when none has it, naming the languages there); any
// other value is a path, returned as given.
std::string LanguageFilePath(const std::string& choice, const std::string& stubPath);

// The names of the languages found in the folders above, sorted.
std::vector<std::string> AvailableLanguages(const std::string& stubPath);

// A file's text in the Windows code page 1252: UTF-8 input (with or without
// a byte-order mark) is converted, and a character that the code page lacks
// throws with its line; input that is not UTF-8 is taken as already being in
// the code page of the Windows it is for and kept as it is.
std::string ToWindowsCodePage(const std::vector<uint8_t>& bytes, const std::string& name);

// Sets the branding label's text: key 5 of [WizardButtons], replacing any
// the file has (the section is added when missing).
std::string WithBranding(const std::string& text, const std::string& branding);

struct LanguageProblem {
    bool error;          // false: a warning
    std::string message; // names the section and key
};

// Checks a language file's text (in the Windows code page): unknown sections
// and keys, texts longer than the stub keeps, keys that repeat (the stub
// reads the first) are errors or warnings as the message says; expected keys
// that are missing are warnings. Without a package title, keys that show it
// through "%s" get a warning too.
std::vector<LanguageProblem> CheckLanguageFile(const std::string& text, bool hasTitle = true);

// The bytes packed: the text with comments and blank lines left out and
// lines ending in CR LF.
std::vector<uint8_t> PackedLanguageFile(const std::string& text);
