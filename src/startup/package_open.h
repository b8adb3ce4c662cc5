// Reading the package into gSettings at start-up: the header and the items
// it carries, and the command line.
#pragma once

#include "base/package_settings.h"

// Header and items (Win32 side of the package format; the portable reader is
// package_format.h, and record 12's check value is its ReadCheckValue).
MessageId OpenPackage(const char* programPath);
// The end of the executable image of an open program file (0 when it is not
// a PE image the stub understands).
uint32_t ImageEndOffset(HANDLE programFile);
// Parses descrambled header bytes into gSettings; the result is 14 for a
// damaged header, 8 when the last record 9 gives no usable folder, else that
// of the last record 14, 16 or 152 (0 when none).
MessageId ParseHeader(const uint8_t* header, uint32_t length);
// Writes the expansion of a record-9 folder text (%digit% tokens, doubled
// backslashes folded) into a PathBufferSize buffer. False when a token names
// no folder of this machine (the rest would name another place) or the
// expansion does not fit (it is cut to the buffer).
bool ExpandFolderTokens(const char* text, char* out);
// Writes an item to a temporary file and expands it through the LZ service
// into `destination`: the expanded size, or a negative value on failure.
int ExpandItemToFile(const char* destination, const uint8_t* item, uint32_t length);
int LoadWelcomeText(const uint8_t* item, uint32_t length);       // 0 or -1
int LoadLanguageFile(const uint8_t* item, uint32_t length);      // 0
// Records 14 and 152: see startup/extension.h.

// Command line.
int ParseCommandLine(char* commandLine);   // always 0
// Reads the argument of /e or /f starting at `position` into `field`; returns
// where the scan goes on (the space that ended the argument, or the end).
char* TakeSwitchArgument(char* position, char*& field);
