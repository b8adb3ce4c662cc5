// Rules for the names of the files a cabinet holds, shared by the programs
// that write packages and those that unpack them.
#pragma once

#include <cstddef>
#include <initializer_list>

namespace file_names_detail {

constexpr char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// Whether the `length` characters at `part` are `name` (upper case) in any case.
constexpr bool SameName(const char* part, size_t length, const char* name) {
    size_t i = 0;
    for (; name[i]; ++i)
        if (i >= length || Upper(part[i]) != name[i]) return false;
    return i == length;
}

}  // namespace file_names_detail

// Whether the name part [part, end) names a Windows device (CON, PRN, AUX,
// NUL, COM1 to COM9, LPT1 to LPT9, CONIN$, CONOUT$) in any case, alone or
// with an extension or trailing spaces: opening such a path opens the
// device, not a file.
constexpr bool IsDeviceName(const char* part, const char* end) {
    using namespace file_names_detail;
    const char* stop = part;
    while (stop < end && *stop != '.') ++stop;
    while (stop > part && stop[-1] == ' ') --stop;
    size_t length = size_t(stop - part);
    for (const char* name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (SameName(part, length, name)) return true;
    return length == 4 && part[3] >= '1' && part[3] <= '9' &&
           (SameName(part, 3, "COM") || SameName(part, 3, "LPT"));
}
