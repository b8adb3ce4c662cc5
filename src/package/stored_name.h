// Whether a file name stored in a cabinet stays inside the folder it is
// unpacked into. The one rule for the stub, `karvello` and `karvello.exe`:
// Windows resolves a name part of dots and spaces ("...", ".. ") like "..",
// reads ':' as a drive or a stream, and opens a device for a part named CON,
// NUL, COM1 ... whatever its extension, so these are refused on every system.
//
// Portable: built for the host and for the Win32 stub. No allocation.
#pragma once

#include <cstddef>

enum StoredNameFault {
    StoredNameInside = 0,
    StoredNameAbsolute,   // starts with '\' or '/' (a root, or a share "\\server")
    StoredNameColon,      // has ':' (a drive, "C:x" or "sub\C:\x", or a stream "x:stream")
    StoredNameClimbs,     // a part of dots and spaces only with two dots in a row ("..", "...", ".. ")
    StoredNameDevice,     // a part names a Windows device (CON, NUL, COM1 ...), alone or with an extension
};

// Both '\' and '/' separate name parts. `length` bytes of `name` are read;
// a zero byte ends the name earlier.
StoredNameFault CheckStoredName(const char* name, size_t length);
