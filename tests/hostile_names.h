// Stored names that would place a file outside the folder it is unpacked
// into, and names that stay inside. One table for every test of the one
// name-safety rule (package/stored_name.h): the host tool's, the stub's and
// karvello.exe's under Wine.
#pragma once

struct HostileName {
    const char* name;
    int fault;   // a StoredNameFault
};

// 1 absolute, 2 a ':' (drive or stream), 3 a part of dots and spaces that
// climbs, 4 a Windows device (opening it would write to the console or a port).
inline constexpr HostileName hostileNames[] = {
    {"..\\evil.txt", 3},   {"../evil.txt", 3},          {"sub\\..\\..\\evil.txt", 3}, {"sub/../../evil.txt", 3},
    {"..", 3},             {"sub\\..", 3},              {"...\\evil.txt", 3},         {".. \\evil.txt", 3},
    {" ..\\evil.txt", 3},  {"sub\\. .. \\evil.txt", 3}, {"\\evil.txt", 1},            {"/evil.txt", 1},
    {"\\\\server\\share\\evil.txt", 1},                 {"C:\\evil.txt", 2},          {"C:evil.txt", 2},
    {"sub\\C:\\evil.txt", 2},                           {"file.txt:stream", 2},       {"sub\\x:y\\evil.txt", 2},
    {"CON.txt", 4},        {"sub\\nul", 4},              {"Com1.log", 4},              {"lpt9", 4},
    {"aux .txt", 4},       {"conout$", 4},
};

// Names that look close to those but stay inside.
inline constexpr const char* insideNames[] = {
    "file.txt", "sub\\file.txt", "dots..name", "..name", "name..", "sub\\.\\file.txt", ". \\file.txt", "a b\\c d.txt",
    "CONSOLE.txt", "com0", "com10.txt", "nul_", "lpt.txt",
};
