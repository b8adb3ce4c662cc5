// The language file a package may carry: an INI file of numbered keys in the
// sections "Strings", "Dialog<number>", "WizardButtons", "FinishButton" and
// "Fonts", whose texts replace the stub's. This table lists every key the
// stub reads, the longest text it keeps of each (its buffer less the
// terminating zero) and what the text may hold; `karvello build` checks a
// language file against it, and the stub's buffers are checked against the
// same limits at compile time.
//
// Portable: built for the host and for the Win32 stub.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest texts the stub keeps, by the buffer it reads them into.
constexpr int languageMessageMax = 511;        // a message box's text
constexpr int languageCaptionMax = 49;         // a message box's caption
constexpr int languageExecuteCaptionMax = 99;  // caption of the box for a command that cannot start
constexpr int languageTextMax = 259;           // page titles, formats, buttons, heading font
constexpr int languageControlTextMax = 519;    // a control's text on a page or dialog
constexpr int languageFontMax = 49;            // the dialog and header title font settings
constexpr int languageBrandingMax = 49;        // the label on the wizard's lower divider

// What the conversions of a text stand for. Texts are formatted by the stub's
// own formatter, which fills only these and leaves any other conversion as
// written.
enum LanguageArgument : uint8_t {
    LanguageArgumentNone = 0,   // shown as written; "%" has no meaning
    LanguageArgumentTitle,      // "%s": the package title ("" without one)
    LanguageArgumentFile,       // "%s": the name of the file being unpacked
    LanguageArgumentDrive,      // "%s": the drive that lacks space
    LanguageArgumentSpace,      // "%.2f %s": the space to free and its unit (MB, KB, bytes)
};

struct LanguageKey {
    const char* section;
    int key;
    int longest;                 // characters (bytes in the ANSI code page) the stub keeps
    LanguageArgument argument;
    bool expected;               // a file without it gets a warning
    const char* shows;           // what the text is, for the checker's reports and the documentation
};

// Every key the stub reads from a language file.
inline constexpr LanguageKey languageKeys[] = {
    // Message boxes. Keys 1 and 4 are also the captions of the boxes of
    // packages without a title (the title replaces them).
    {"Strings", 1, languageCaptionMax, LanguageArgumentNone, true, "caption of the final error box"},
    {"Strings", 4, languageCaptionMax, LanguageArgumentNone, true, "caption of the wizard's boxes and the start prompt"},
    {"Strings", 2, languageMessageMax, LanguageArgumentNone, true, "message: a piece of the package failed its check"},
    {"Strings", 5, languageMessageMax, LanguageArgumentNone, true, "message: the package's data cannot be read"},
    {"Strings", 6, languageMessageMax, LanguageArgumentNone, true, "message: a temporary file cannot be created"},
    {"Strings", 7, languageMessageMax, LanguageArgumentNone, true, "message: the destination folder cannot be reached"},
    {"Strings", 9, languageMessageMax, LanguageArgumentNone, true, "message: unpacking cannot start"},
    {"Strings", 10, languageMessageMax, LanguageArgumentNone, true, "message: the package file is damaged"},
    {"Strings", 12, languageMessageMax, LanguageArgumentNone, true, "message: the command cannot be started"},
    {"Strings", 14, languageMessageMax, LanguageArgumentNone, true, "message: the package header is damaged"},
    {"Strings", 32, languageMessageMax, LanguageArgumentNone, true, "question: Cancel pressed on the progress page"},
    {"Strings", 34, languageMessageMax, LanguageArgumentNone, true, "message: no disk space for a file"},
    {"Strings", 35, languageMessageMax, LanguageArgumentNone, true, "message: wrong password"},
    {"Strings", 38, languageMessageMax, LanguageArgumentNone, true, "message: out of memory"},
    {"Strings", 48, languageMessageMax, LanguageArgumentNone, true, "message: the extension library cannot start"},
    {"Strings", 49, languageExecuteCaptionMax, LanguageArgumentNone, true,
     "caption of the box for a command that cannot be started"},
    {"Strings", 52, languageMessageMax, LanguageArgumentNone, true, "message: the typed drive does not exist"},
    {"Strings", 300, languageMessageMax, LanguageArgumentNone, true, "message: cabinet error 0 (no error)"},
    {"Strings", 301, languageMessageMax, LanguageArgumentNone, true, "message: a cabinet is missing"},
    {"Strings", 302, languageMessageMax, LanguageArgumentNone, true, "message: a piece is not a cabinet"},
    {"Strings", 303, languageMessageMax, LanguageArgumentNone, true, "message: cabinet version not supported"},
    {"Strings", 304, languageMessageMax, LanguageArgumentNone, true, "message: a cabinet is damaged"},
    {"Strings", 305, languageMessageMax, LanguageArgumentNone, true, "message: out of memory while unpacking"},
    {"Strings", 306, languageMessageMax, LanguageArgumentNone, true, "message: compression method not supported"},
    {"Strings", 307, languageMessageMax, LanguageArgumentNone, true, "message: a file failed its CRC check"},
    {"Strings", 308, languageMessageMax, LanguageArgumentNone, true, "message: system error while unpacking"},
    {"Strings", 310, languageMessageMax, LanguageArgumentNone, true, "message: an unexpected cabinet"},
    {"Strings", 311, languageMessageMax, LanguageArgumentNone, true, "message: unpacking cancelled"},
    {"Strings", 312, languageMessageMax, LanguageArgumentNone, true, "message: the destination folder cannot be created"},
    {"Strings", 314, languageTextMax, LanguageArgumentDrive, true, "disk-space question, first line (for the pieces)"},
    {"Strings", 318, languageTextMax, LanguageArgumentDrive, true, "disk-space question, first line (for the files)"},
    {"Strings", 324, languageTextMax, LanguageArgumentSpace, true, "disk-space question, second line"},

    // The wizard frame.
    {"WizardButtons", 1, languageTextMax, LanguageArgumentNone, true, "Back button"},
    {"WizardButtons", 2, languageTextMax, LanguageArgumentNone, true, "Next button"},
    {"WizardButtons", 3, languageTextMax, LanguageArgumentNone, true, "Cancel button"},
    {"WizardButtons", 4, languageTextMax, LanguageArgumentNone, true,
     "second half of the wizard's caption (\"<title> - <text>\")"},
    {"WizardButtons", 5, languageBrandingMax, LanguageArgumentNone, false,
     "branding label on the lower divider (hidden when empty)"},
    {"FinishButton", 1, languageTextMax, LanguageArgumentNone, true, "Finish button of the finish page"},

    // Fonts: a size in points, a comma and a face.
    {"Fonts", 328, languageTextMax, LanguageArgumentNone, true, "font of the welcome and finish headings"},
    {"Fonts", 6001, languageFontMax, LanguageArgumentNone, true, "font of the header title of interior pages"},
    {"Fonts", 6002, languageFontMax, LanguageArgumentNone, true, "font of every dialog"},

    // Welcome page (exterior: no header band).
    {"Dialog1000", 0, languageTextMax, LanguageArgumentNone, false, "unused title of the welcome page"},
    {"Dialog1000", 1, languageTextMax, LanguageArgumentNone, false, "unused subtitle of the welcome page"},
    {"Dialog1000", 100, languageTextMax, LanguageArgumentTitle, true, "welcome heading (when the package has no welcome text)"},
    {"Dialog1000", 101, languageTextMax, LanguageArgumentTitle, true, "welcome body (when the package has no welcome text)"},

    // Licence page.
    {"Dialog1001", 0, languageTextMax, LanguageArgumentNone, true, "licence page: header title"},
    {"Dialog1001", 1, languageTextMax, LanguageArgumentNone, true, "licence page: header subtitle"},
    {"Dialog1001", 121, languageControlTextMax, LanguageArgumentNone, true, "licence page: the accepting choice"},
    {"Dialog1001", 122, languageControlTextMax, LanguageArgumentNone, true, "licence page: the declining choice"},

    // Destination page, folder only.
    {"Dialog1002", 0, languageTextMax, LanguageArgumentNone, true, "destination page: header title"},
    {"Dialog1002", 1, languageTextMax, LanguageArgumentNone, true, "destination page: header subtitle"},
    {"Dialog1002", 101, languageControlTextMax, LanguageArgumentNone, true, "destination page: explanation (three lines)"},
    {"Dialog1002", 102, languageControlTextMax, LanguageArgumentNone, true, "destination page: label of the folder box"},
    {"Dialog1002", 103, languageControlTextMax, LanguageArgumentNone, true, "destination page: Browse button"},

    // Password page.
    {"Dialog1003", 0, languageTextMax, LanguageArgumentNone, true, "password page: header title"},
    {"Dialog1003", 1, languageTextMax, LanguageArgumentNone, true, "password page: header subtitle"},
    {"Dialog1003", 106, languageControlTextMax, LanguageArgumentNone, true, "password page: label of the password box"},
    {"Dialog1003", 107, languageControlTextMax, LanguageArgumentNone, true, "password page: explanation (three lines)"},

    // The question before an existing file is replaced.
    {"Dialog1004", 0, languageTextMax, LanguageArgumentNone, true, "overwrite question: caption"},
    {"Dialog1004", 2, languageControlTextMax, LanguageArgumentNone, true, "overwrite question: Cancel button"},
    {"Dialog1004", 109, languageControlTextMax, LanguageArgumentNone, true, "overwrite question: Yes button"},
    {"Dialog1004", 110, languageControlTextMax, LanguageArgumentNone, true, "overwrite question: No button"},
    {"Dialog1004", 111, languageControlTextMax, LanguageArgumentNone, true, "overwrite question: Yes to All button"},
    {"Dialog1004", 112, languageControlTextMax, LanguageArgumentNone, true, "overwrite question: No to All button"},
    {"Dialog1004", 113, languageControlTextMax, LanguageArgumentNone, true, "overwrite question: line above the file name"},
    {"Dialog1004", 114, languageControlTextMax, LanguageArgumentNone, true, "overwrite question: the question below it"},

    // Progress page.
    {"Dialog1005", 0, languageTextMax, LanguageArgumentNone, true, "progress page: header title"},
    {"Dialog1005", 1, languageTextMax, LanguageArgumentNone, true, "progress page: header subtitle"},
    {"Dialog1005", 124, languageTextMax, LanguageArgumentTitle, true, "progress page: explanation (three lines)"},
    {"Dialog1005", 125, languageTextMax, LanguageArgumentFile, true, "progress page: status line for each file"},
    {"Dialog1005", 126, languageTextMax, LanguageArgumentNone, true, "progress page: first status line"},

    // Finish page (exterior: no header band).
    {"Dialog1006", 0, languageTextMax, LanguageArgumentNone, false, "unused title of the finish page"},
    {"Dialog1006", 1, languageTextMax, LanguageArgumentNone, false, "unused subtitle of the finish page"},
    {"Dialog1006", 100, languageTextMax, LanguageArgumentTitle, true, "finish page: heading (two lines)"},
    {"Dialog1006", 101, languageTextMax, LanguageArgumentTitle, true, "finish page: text (five lines)"},

    // Destination page with a choice.
    {"Dialog1007", 0, languageTextMax, LanguageArgumentNone, true, "two-choice destination page: header title"},
    {"Dialog1007", 1, languageTextMax, LanguageArgumentNone, true, "two-choice destination page: header subtitle"},
    {"Dialog1007", 101, languageControlTextMax, LanguageArgumentNone, true,
     "two-choice destination page: the folder choice (four lines)"},
    {"Dialog1007", 102, languageControlTextMax, LanguageArgumentNone, true,
     "two-choice destination page: label of the folder box"},
    {"Dialog1007", 103, languageControlTextMax, LanguageArgumentNone, true, "two-choice destination page: Browse button"},
    {"Dialog1007", 107, languageControlTextMax, LanguageArgumentNone, true,
     "two-choice destination page: the temporary-folder choice (three lines)"},
    {"Dialog1007", 108, languageControlTextMax, LanguageArgumentNone, true,
     "two-choice destination page: note above the buttons (one line)"},
};

inline constexpr size_t languageKeyCount = sizeof languageKeys / sizeof languageKeys[0];

// The section and key of the branding label's text.
inline constexpr const char* languageBrandingSection = "WizardButtons";
inline constexpr int languageBrandingKey = 5;
