// The rules of the header records, in one table, and the plain settings
// record they fill. The stub's OpenPackage and the tool's package reader
// both read a header through ReadHeaderSettings, so they agree on what every
// sequence of records means:
//   - a repeated type replaces the earlier value;
//   - 153 and 154 count only after a 9, 152 only after a 14 (a 152 before
//     any 14 is remembered as such: the stub fails it);
//   - 3, 5, 6, 10, 11 and 17 only mark the welcome page as asked for;
//   - 19, 150, 151 and unknown types are skipped by their size.
//
// Portable: built for the host and for the Win32 stub. No allocation: texts
// and items point into the caller's header bytes.
#pragma once

#include <cstdint>

#include "package/package_format.h"

// A text or item record's payload, or absent. Present and empty differ.
struct HeaderPayload {
    const uint8_t* bytes;
    uint16_t length;
    bool present;
};

// A byte record's value, or absent.
struct HeaderByte {
    uint8_t value;
    bool present;
    bool beforeItsRecord;   // appeared before the record it needs (and counts for nothing)
};

struct HeaderSettings {
    HeaderPayload startPrompt;         // 1
    HeaderPayload licenseText;         // 2
    HeaderPayload title;               // 4
    HeaderPayload runCommand;          // 7
    HeaderPayload runArguments;        // 8
    HeaderPayload targetFolder;        // 9
    HeaderPayload passwordCheckText;   // 12
    uint32_t passwordCheckValue;       // 12 read as hexadecimal (ReadCheckValue)
    HeaderPayload folderPathsMarker;   // 13
    HeaderPayload extensionLibrary;    // 14 (item)
    HeaderPayload languageFile;        // 15 (item)
    HeaderPayload welcomeText;         // 16 (item)
    bool welcomeMarker;                // 3, 5, 6, 10, 11, 17
    HeaderByte showCommand;            // 148
    HeaderByte optionFlags;            // 149 (PackageOption bits)
    HeaderByte extensionEntries;       // 152 (ExtensionEntry bits), after a 14
    HeaderByte showFolderPage;         // 153, after a 9
    HeaderByte extractToTemp;          // 154, after a 9
    // The type of the last record among 14, 16 and 152 (0 when none): the
    // stub's start-up result is that record's.
    uint8_t lastLoadRecord;
};

// Fills `settings` from the records of a header ParseHeaderLayout accepted.
void ReadHeaderSettings(const uint8_t* header, uint32_t length, const HeaderLayout& layout,
                        HeaderSettings* settings);

// Cabinet folder paths are kept only with record 13 and OptionFolderPaths.
bool KeepsFolderPathsOf(const HeaderSettings& settings);
