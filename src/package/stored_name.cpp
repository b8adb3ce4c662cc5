#include "package/stored_name.h"

#include <initializer_list>

namespace {

bool IsNameSeparator(char c) { return c == '\\' || c == '/'; }

// A part Windows reads as the parent folder: dots and spaces only, two dots
// in a row among them (trailing dots and spaces of a part are dropped).
bool ClimbsOut(const char* part, const char* end) {
    bool twoDots = false;
    for (const char* p = part; p < end; ++p) {
        if (*p != '.' && *p != ' ') return false;
        if (*p == '.' && p + 1 < end && p[1] == '.') twoDots = true;
    }
    return twoDots;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// Whether the `length` characters at `part` are `name` (upper case) in any case.
bool SameName(const char* part, size_t length, const char* name) {
    size_t i = 0;
    for (; name[i]; ++i)
        if (i >= length || Upper(part[i]) != name[i]) return false;
    return i == length;
}

// A part Windows opens as a device: CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to
// LPT9, CONIN$ or CONOUT$ in any case, before the first dot and without
// trailing spaces ("CON.txt", "nul", "aux .log").
bool NamesDevice(const char* part, const char* end) {
    const char* stop = part;
    while (stop < end && *stop != '.') ++stop;
    while (stop > part && stop[-1] == ' ') --stop;
    const size_t length = size_t(stop - part);
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (SameName(part, length, device)) return true;
    return length == 4 && part[3] >= '1' && part[3] <= '9' &&
           (SameName(part, 3, "COM") || SameName(part, 3, "LPT"));
}

}  // namespace

StoredNameFault CheckStoredName(const char* name, size_t length) {
    if (length > 0 && name[0] && IsNameSeparator(name[0])) return StoredNameAbsolute;
    const char* part = name;
    for (size_t i = 0;; ++i) {
        const bool end = i == length || name[i] == 0;
        if (!end && name[i] == ':') return StoredNameColon;
        if (end || IsNameSeparator(name[i])) {
            if (ClimbsOut(part, name + i)) return StoredNameClimbs;
            if (NamesDevice(part, name + i)) return StoredNameDevice;
            if (end) return StoredNameInside;
            part = name + i + 1;
        }
    }
}
