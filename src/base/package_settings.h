// PackageSettings: every setting of the run, from the package header and then
// from the command line (which wins). One record for the whole run; its texts
// are owned (malloc, see CopyText) and released by CleanUp. A null text is
// absent, which differs from an empty one.
#pragma once

#include "package/package_constants.h"  // OptionFolderPaths, EntryPackageStartup, ...
#include "base/run_state.h"

#include <cstdint>

enum OverwriteMode {
    OverwriteAsk = 0,
    OverwriteNever = 1,
    OverwriteAll = 2,
};

// Switches /c and /d.
enum FolderChoiceSwitch {
    ChoiceNone = 0,
    ChoiceKeep,        // /c: extractToTemp = 0
    ChoiceTemporary,   // /d: extractToTemp = 1
};

// Switches /p and /px.
enum FolderPageSwitch {
    PageNone = 0,
    PageShow,   // /p
    PageHide,   // /px
};

// Switches /pd and /pdx.
enum FolderPageFormSwitch {
    FormNone = 0,
    FormTwoChoice,   // /pd: page 1007
    FormSimple,      // /pdx: page 1002
};

// The extension library's exports; all stdcall, looked up by undecorated name.
using PackageStartupProc = int32_t(WINAPI*)();          // 0 lets the run go on
using UnpackFileProc = int32_t(WINAPI*)(char* path);    // path: writable 260-byte buffer
using PackageShutdownProc = int32_t(WINAPI*)();         // result ignored

struct PackageSettings {
    // Package layout.
    uint32_t headerLength;
    uint32_t piecesOffset;             // file offset of piece 1
    int pieceCount;
    uint32_t pieceSizes[maxPieceCount];
    uint32_t piecesTotalSize;          // sum of pieceSizes (modulo 2^32)
    bool hasPieceCrcs;                 // the header carried the CRC table
    uint32_t pieceCrcs[maxPieceCount];

    // Header records.
    char* startPrompt;                 // 1
    char* licenseText;                 // 2
    bool welcomeItemsPresent;          // 3, 5, 6, 10, 11, 17
    char* title;                       // 4
    char* runCommand;                  // 7, switch /e
    char* runArguments;                // 8
    char* targetFolder;                // 9 (expanded), /f, destination pages: a PathBufferSize buffer
    char* passwordCheckText;           // 12
    uint32_t passwordCheckValue;       // 12, read as hexadecimal
    char* folderPathsMarker;           // 13
    char* extensionLibraryPath;        // 14: <temp>\ext.dll
    HMODULE extensionLibrary;          // 14
    PackageStartupProc packageStartup;     // 152 bit 0
    UnpackFileProc unpackFile;             // 152 bit 1
    PackageShutdownProc packageShutdown;   // 152 bit 2
    char* languageFilePath;            // 15: the expanded language file ("plf" temp file)
    char* welcomeText;                 // 16: expanded into memory
    int showCommand;                   // start-up show value, then record 148
    bool showCommandFromHeader;        // record 148 was present
    uint8_t optionFlags;               // 149: PackageOption bits
    int showFolderPage;                // 153 (only after record 9)
    int extractToTemp;                 // 154 (only after record 9), /c, /d, page 1007

    // Command line.
    bool silent;                       // /s
    OverwriteMode overwriteMode;       // OverwriteAsk after the header; /s, dialog 1004
    char* extraArguments;              // /a
    FolderChoiceSwitch folderChoiceSwitch;
    FolderPageSwitch folderPageSwitch;
    FolderPageFormSwitch folderPageFormSwitch;
};

extern PackageSettings gSettings;

// Resets gSettings to its initial values, freeing every owned text (does not
// unload the extension library or delete any file).
void FreePackageSettings();
