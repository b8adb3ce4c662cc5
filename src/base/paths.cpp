// Path and text helpers shared by every subsystem of the stub.
#include "base/run_state.h"
#include "base/owners.h"

#include <cstdlib>
#include <cstring>

void PumpMessages(int idleRounds) {
    for (;;) {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        if (idleRounds == 0) return;
        Sleep(1000);
        --idleRounds;
    }
}

bool FolderExists(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool PathExists(const char* path, DWORD attributeMask) {
    WIN32_FIND_DATAA found;
    if (!FindHandle(FindFirstFileA(path, &found))) return false;
    return attributeMask == 0 || (found.dwFileAttributes & attributeMask) != 0;
}

// Creating a folder that is already there succeeds, also when the system
// refuses to "create" it (a drive root answers access denied) or when the
// path ends with a backslash and the folder appeared through its parent.
MessageId CreateFolderPath(const char* path) {
    if (CreateDirectoryA(path, nullptr)) return 0;
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || FolderExists(path)) return 0;
    if (error == ERROR_ACCESS_DENIED) return 7;

    const char* separator = nullptr;
    for (const char* p = path; *p; ++p) {
        if (*p == '\\' || *p == '/') separator = p;
        else if (IsDBCSLeadByte(static_cast<BYTE>(*p)) && p[1]) ++p;
    }
    // No parent to create first (a bare name, or a folder right under a
    // drive): the folder itself cannot be made, so say so now rather than
    // let the extraction fail later.
    if (separator == nullptr || separator == path) return 1;
    size_t parentLength = size_t(separator - path);
    if (parentLength >= PathBufferSize) return 1;
    if (path[parentLength - 1] == ':') return 1;
    char parent[PathBufferSize];
    memcpy(parent, path, parentLength);
    parent[parentLength] = 0;
    MessageId result = CreateFolderPath(parent);
    if (result != 0) return result;
    if (CreateDirectoryA(path, nullptr) || FolderExists(path)) return 0;
    return 1;
}

char* CopyText(const char* bytes, size_t length) {
    char* text = static_cast<char*>(malloc(length + 1));
    if (text == nullptr) return nullptr;
    if (length) memcpy(text, bytes, length);
    text[length] = 0;
    return text;
}

void FreeText(char*& text) {
    free(text);
    text = nullptr;
}

void AppendBackslash(char* path) {
    size_t length = strlen(path);
    if (length > 0 && path[length - 1] == '\\' &&
        !(length >= 2 && IsDBCSLeadByte(static_cast<BYTE>(path[length - 2]))))
        return;
    // A full buffer keeps its text rather than lose the terminator.
    if (length + 1 >= PathBufferSize) return;
    path[length] = '\\';
    path[length + 1] = 0;
}

void StripBackslash(char* path) {
    size_t length = strlen(path);
    if (length > 0 && path[length - 1] == '\\') path[length - 1] = 0;
}

bool IsWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void TrimLeadingSpace(char* text) {
    char* start = text;
    while (IsWhiteSpace(*start)) ++start;
    if (start != text) memmove(text, start, strlen(start) + 1);
}

void TrimTrailingSpace(char* text) {
    // Walk forward by whole characters so that a trail byte is never taken
    // for white space.
    char* end = text;
    for (char* p = text; *p;) {
        size_t unit = (IsDBCSLeadByte(static_cast<BYTE>(*p)) && p[1]) ? 2 : 1;
        if (!IsWhiteSpace(*p)) end = p + unit;
        p += unit;
    }
    *end = 0;
}
