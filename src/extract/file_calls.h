// The system's file calls that the extraction makes on the files it writes,
// in one table of replaceable functions. The program uses the system's own;
// a test puts its own in place to make a call fail, or refuse the way some
// Windows versions do where Wine does not (see docs/windows-differences.md).
#pragma once

#include <windows.h>

struct FileCalls {
    HANDLE(WINAPI* createFile)(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD creation, DWORD flags, HANDLE templateFile);
    DWORD(WINAPI* getFileAttributes)(LPCSTR path);
    BOOL(WINAPI* setFileAttributes)(LPCSTR path, DWORD attributes);
    BOOL(WINAPI* writeFile)(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED overlapped);
};

extern FileCalls gFileCalls;
