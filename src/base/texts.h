// Texts the stub shows: the built-in string table (resources) and the
// language file a package may carry, an INI file with numbered keys.
#pragma once

#include "base/run_state.h"

// Numbers of the built-in string table used in code. They are MessageId
// values too: a positive result of a step names the text shown for it.
enum MessageNumber : MessageId {
    MessageErrorCaption = 1,        // "Karvello Error"; also the text of result 1
    MessagePieceCorrupt = 2,
    MessageCannotOpenProgram = 3,
    MessageProductCaption = 4,      // "Karvello"
    MessageSourceAccess = 5,
    MessageCreateCabinet = 6,
    MessageAccessPath = 7,
    MessageBadOutputFolder = 8,
    MessageDecompressStart = 9,
    MessageExeCorrupt = 10,
    MessageCannotExecute = 12,
    MessageNoPackage = 13,
    MessageBadHeader = 14,
    MessageCancelQuestion = 32,
    MessageNoDiskSpace = 34,
    MessageBadPassword = 35,
    MessageNoMemory = 38,
    MessageExtensionInit = 48,
    MessageExecuteCaption = 49,     // language-file key of the "Unable to Execute!" caption
    MessageUnpackingFile = 50,      // "Unpacking %s..."
    MessageNoDrive = 52,
    MessageCabinetBase = 300,       // 300 + the cabinet reader's error code
    MessageCrcFailure = 307,
    MessageCabinetCancelled = 311,
    MessageCreateOutputFolder = 312,
    MessageDiskSpaceDrive = 314,
    MessageUnitMB = 315,
    MessageUnitKB = 316,
    MessageUnitBytes = 317,
    MessageDiskSpaceDrive2 = 318,
    MessageFreeUpRetry = 324,
    MessageHeadingFont = 328,
    MessageFinishButton = 329,
    MessageUnpackFailed = 330,      // finish-page heading after a failed unpacking
    MessageHeaderTitleFont = 6001,
    MessageDialogFont = 6002,
};

// Reads key `key` of `section` of the language file into buffer (at most
// size - 1 characters and a zero): the number of characters read. Without a
// language file: 0 and the buffer is untouched; a missing key gives "".
int LookupPackageText(const char* section, int key, char* buffer, int size);

// Built-in text `number` (LoadStringA): the number of characters, 0 when none.
int LoadBuiltinText(int number, char* buffer, int size);

// The language file's text, or the built-in text `fallback` when the lookup
// gives nothing (no file, missing key or empty value).
int LookupTextWithFallback(const char* section, int key, int fallback, char* buffer, int size);

// The built-in text `number`, replaced by the language file's key `number` of
// "Strings" when a language file exists (empty when its key is missing).
int LookupTextWithOverride(int number, char* buffer, int size);

// Shows a message box of text `text` and caption `caption` (numbers of
// "Strings"/the built-in table; the package title replaces the caption).
// Returns the button pressed, or 0 when nothing was shown (silent run).
int ShowPackageMessage(HWND owner, MessageId text, MessageId caption, UINT style);

// The system's text for GetLastError(), without trailing white space; "" when
// the system has none. One shared buffer: each call replaces the last text.
const char* SystemErrorText();

// Sets a dialog's caption (unless keepCaption) and its controls' texts from
// the "Dialog<number>" section of the language file.
void ApplyDialogTexts(HWND dialog, int dialogNumber, bool keepCaption);
