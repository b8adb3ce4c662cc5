#include "package/stored_name.h"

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

}  // namespace

StoredNameFault CheckStoredName(const char* name, size_t length) {
    if (length > 0 && name[0] && IsNameSeparator(name[0])) return StoredNameAbsolute;
    const char* part = name;
    for (size_t i = 0;; ++i) {
        const bool end = i == length || name[i] == 0;
        if (!end && name[i] == ':') return StoredNameColon;
        if (end || IsNameSeparator(name[i])) {
            if (ClimbsOut(part, name + i)) return StoredNameClimbs;
            if (end) return StoredNameInside;
            part = name + i + 1;
        }
    }
}
