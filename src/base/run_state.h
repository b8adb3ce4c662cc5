// The run-wide state of the stub: one RunState, one SystemFolders table, and
// the small path and text helpers every subsystem of the stub shares.
//
// The stub has one thread; these records are plain globals, filled during
// start-up and released by CleanUp.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "package/package_constants.h"

// At once a text number of the built-in string table, an error code and the
// process exit code. 0 is success; a positive value names the message to show;
// a negative value ends the run without a message and is the exit code as is
// (-1 extension veto, -10 declined at a disk-space prompt).
using MessageId = int32_t;

// The results that end the run without a message (the exit code as it stands).
constexpr MessageId ResultExtensionVeto = -1;       // the extension library's PackageStartup said no
constexpr MessageId ResultDeclinedDiskSpace = -10;  // the user declined at a disk-space prompt

// Fixed buffer sizes of the run (texts of at most size - 1 characters).
constexpr int PathBufferSize = 260;
constexpr int ScratchTextSize = 520;
constexpr int PasswordBufferSize = int(maxPasswordLength) + 1;

// Bits of RunState::pagesIncluded.
enum PageIncludedBit : unsigned {
    PageIncludedWelcome = 1,
    PageIncludedLicense = 2,
    PageIncludedPassword = 4,
    PageIncludedFolder = 8,
};

struct RunState {
    HINSTANCE instance;
    bool cancelled;
    bool pieceCheckFailed;       // a written piece had the wrong size or CRC-32
    MessageId lastResult;
    MessageId notifyError;       // set by the cabinet notification handler (307 or 34)
    bool diskSpaceStop;          // extraction ended at a disk-space question
    bool failureShown;           // the finish page already said why the unpacking failed
    bool sessionEnding;          // Windows asked to end the session during the command
    bool commandFromTemp;        // the command was started from files unpacked into piecesFolder
    uint32_t commandExitCode;
    unsigned pagesIncluded;      // PageIncludedBit values
    HWND progressPage;           // the progress page while it runs the extraction
    HMODULE richEditLibrary;
    // Working buffers, allocated by InitProgram (null before it, and after CleanUp).
    char* scratchText;           // ScratchTextSize bytes
    char* passwordBuffer;        // PasswordBufferSize bytes; the typed password
    char* piecesFolder;          // PathBufferSize; the "kvlo" temp folder, ends with '\', or ""
    char* extractFolder;         // PathBufferSize
    char* extractRoot;           // PathBufferSize; drive root or share of extractFolder
};

extern RunState gRun;

// Entries of the folder table, numbered as the digits of the %digit% tokens.
enum SystemFolderNumber {
    FolderProgramFiles = 1,
    FolderCommonFiles = 2,
    FolderWindows = 3,
    FolderSystem = 4,
    FolderSystem32 = 5,
    FolderTemp = 6,   // no trailing backslash; every temporary file goes here
};

struct SystemFolders {
    char* entries[7];   // index 1..6 by SystemFolderNumber; null = absent; [0] unused
};

extern SystemFolders gSystemFolders;

// The folder numbered 1..6, or null when absent or the number is out of range.
const char* SystemFolder(int number);

// Drains the thread's message queue; with idleRounds > 0 it sleeps a second
// after each drain and drains again, idleRounds more times.
void PumpMessages(int idleRounds);

// Creates the folder and its missing parents: 0, 7 (access denied) or 1.
MessageId CreateFolderPath(const char* path);
bool FolderExists(const char* path);
// True when FindFirstFileA finds an entry (wildcards allowed); with a non-zero
// mask the entry's attributes must also share a bit with it.
bool PathExists(const char* path, DWORD attributeMask);

// An owned, zero-terminated copy of `length` bytes (malloc), or null when
// memory runs out. Release with FreeText.
char* CopyText(const char* bytes, size_t length);
// Frees an owned text and marks it absent.
void FreeText(char*& text);

// Appends '\' unless the path ends with one that is not the trail byte of a
// double-byte character; "" becomes "\". The buffer holds PathBufferSize bytes.
void AppendBackslash(char* path);
// Removes one trailing '\' byte (no double-byte test).
void StripBackslash(char* path);

// The C library's white space (space, \t, \n, \v, \f, \r).
bool IsWhiteSpace(char c);
// Remove white space at the start, or at the end (stepping over double-byte
// characters whole, so a trail byte is never taken for a space).
void TrimLeadingSpace(char* text);
void TrimTrailingSpace(char* text);
