// What Windows accepts as the name of a file or folder, and the destination
// text of a package with its system-folder tokens (%1% to %6%). The tool
// refuses at build time what the stub could not create at run time; both
// read the rules from here. Plain functions on bytes: no platform call.
#pragma once

#include <cstddef>

// Bytes never allowed in a name part (besides those below 0x20).
constexpr char ForbiddenNameCharacters[] = "\\/:*?\"<>|";

// The longest path the stub's path buffers hold (MAX_PATH less its zero).
constexpr size_t MaxWindowsPath = 259;

// The folder tokens the stub expands: %1% Program Files, %2% Common Files,
// %3% Windows, %4% System, %5% System32, %6% Temp.
constexpr char FirstFolderToken = '1';
constexpr char LastFolderToken = '6';
// Bytes counted for a token when the length of a destination is checked
// before it is expanded: room for the longest of those folders.
constexpr size_t FolderTokenAllowance = 64;
// Room a destination leaves in a path for the names below it: a backslash
// and an 8.3 name.
constexpr size_t MinNameRoom = 13;

enum class NameFault { None, Empty, Character, TrailingDotOrSpace, DeviceName };

constexpr const char* NameFaultText(NameFault fault) {
    switch (fault) {
    case NameFault::Empty: return "the name is empty";
    case NameFault::Character: return "the name holds a character Windows does not allow in file names (\\ / : * ? \" < > | or a control character)";
    case NameFault::TrailingDotOrSpace: return "the name ends with a dot or a space, which Windows drops";
    case NameFault::DeviceName: return "the name is a device on Windows (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, with or without an extension)";
    default: return "";
    }
}

constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// Whether the part before the first dot (trailing spaces dropped) is one of
// the device names every folder holds.
constexpr bool IsDeviceName(const char* part, size_t length) {
    size_t base = 0;
    while (base < length && part[base] != '.') ++base;
    while (base > 0 && part[base - 1] == ' ') --base;
    auto is = [&](const char* device) {
        size_t i = 0;
        for (; device[i]; ++i)
            if (i >= base || AsciiUpper(part[i]) != device[i]) return false;
        return i == base;
    };
    if (is("CON") || is("PRN") || is("AUX") || is("NUL")) return true;
    if (base == 4) {
        const char a = AsciiUpper(part[0]), b = AsciiUpper(part[1]), c = AsciiUpper(part[2]);
        const bool com = a == 'C' && b == 'O' && c == 'M', lpt = a == 'L' && b == 'P' && c == 'T';
        return (com || lpt) && part[3] >= '1' && part[3] <= '9';
    }
    return false;
}

// Why Windows could not create a file or folder named `part` (one component
// of a path), or NameFault::None.
constexpr NameFault FaultOfNamePart(const char* part, size_t length) {
    if (length == 0) return NameFault::Empty;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(part[i]);
        if (c < 0x20) return NameFault::Character;
        for (const char* f = ForbiddenNameCharacters; *f; ++f)
            if (part[i] == *f) return NameFault::Character;
    }
    if (part[length - 1] == '.' || part[length - 1] == ' ') return NameFault::TrailingDotOrSpace;
    if (IsDeviceName(part, length)) return NameFault::DeviceName;
    return NameFault::None;
}

// Why a destination text (record 9) cannot serve the stub, or nullptr: a '%'
// that does not start one of the tokens %1%..%6%, a character no path may
// hold, a ':' other than a drive's, a folder name Windows cannot create, or
// a length that with every token expanded may not fit a path.
constexpr const char* TargetFolderFault(const char* text, size_t length) {
    if (length == 0) return "the destination is empty";
    size_t expanded = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= length || text[i + 1] < FirstFolderToken || text[i + 1] > LastFolderToken || text[i + 2] != '%')
                return "'%' starts a folder token, and only %1% to %6% exist (%1% Program Files, %2% Common Files, "
                       "%3% Windows, %4% System, %5% System32, %6% Temp)";
            expanded += FolderTokenAllowance;
            i += 2;
            continue;
        }
        ++expanded;
        if (static_cast<unsigned char>(c) < 0x20 || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|')
            return "the destination holds a character Windows does not allow in paths (* ? \" < > | or a control "
                   "character)";
        if (c == ':' && !(i == 1 && AsciiUpper(text[0]) >= 'A' && AsciiUpper(text[0]) <= 'Z'))
            return "':' may only follow a drive letter at the start (C:\\...)";
    }
    if (expanded + MinNameRoom > MaxWindowsPath)
        return "the destination is too long: with each token counted as 64 characters it must leave room for file "
               "names in a Windows path of 259 characters";
    size_t start = 0;
    while (start <= length) {
        size_t end = start;
        while (end < length && text[end] != '\\' && text[end] != '/') ++end;
        const size_t size = end - start;
        const bool drive = start == 0 && size == 2 && text[1] == ':';
        const bool dots = (size == 1 && text[start] == '.') || (size == 2 && text[start] == '.' && text[start + 1] == '.');
        if (size > 0 && !drive && !dots) {
            const NameFault fault = FaultOfNamePart(text + start, size);
            if (fault != NameFault::None) return NameFaultText(fault);
        }
        start = end + 1;
    }
    return nullptr;
}
