// An extension library for the tests that exports all three entry points.
// KV_EXT_MODE chooses what it does:
//   veto     PackageStartup answers -1
//   skipall  UnpackFile answers 0 for every file
//   abort    UnpackFile answers -1
//   mixed    by the file name: "skip.txt" 0, "redirect.txt" rewritten to
//            "moved.txt" in the same folder, "own.txt" a handle the library
//            opens itself; every other file 1
// Every call is appended to the file named by KV_EXT_LOG; PackageShutdown
// also records how many "kvl" folders the temporary folder still holds.
#include <windows.h>

#include <cstring>

namespace {

void Log(const char* first, const char* second = "") {
    char path[MAX_PATH];
    if (!GetEnvironmentVariableA("KV_EXT_LOG", path, MAX_PATH)) return;
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written;
    WriteFile(file, first, DWORD(lstrlenA(first)), &written, nullptr);
    WriteFile(file, second, DWORD(lstrlenA(second)), &written, nullptr);
    WriteFile(file, "\n", 1, &written, nullptr);
    CloseHandle(file);
}

bool ModeIs(const char* mode) {
    char value[32];
    return GetEnvironmentVariableA("KV_EXT_MODE", value, sizeof value) && lstrcmpA(value, mode) == 0;
}

bool NameIs(const char* path, const char* name) {
    const char* slash = strrchr(path, '\\');
    return lstrcmpiA(slash ? slash + 1 : path, name) == 0;
}

}  // namespace

extern "C" __declspec(dllexport) int __stdcall PackageStartup() {
    Log("PackageStartup");
    return ModeIs("veto") ? -1 : 0;
}

extern "C" __declspec(dllexport) int __stdcall UnpackFile(char* path) {
    Log("UnpackFile ", path);
    if (ModeIs("skipall")) return 0;
    if (ModeIs("abort")) return -1;
    if (!ModeIs("mixed")) return 1;
    if (NameIs(path, "skip.txt")) return 0;
    if (NameIs(path, "redirect.txt")) {
        lstrcpyA(strrchr(path, '\\') + 1, "moved.txt");
        return 1;
    }
    if (NameIs(path, "own.txt")) {
        HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        return file == INVALID_HANDLE_VALUE ? -1 : int(reinterpret_cast<INT_PTR>(file));
    }
    return 1;
}

extern "C" __declspec(dllexport) int __stdcall PackageShutdown() {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    lstrcatA(temp, "kvl*");
    int folders = 0;
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA(temp, &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do ++folders;
        while (FindNextFileA(search, &entry));
        FindClose(search);
    }
    char count[16];
    wsprintfA(count, "%d", folders);
    Log("PackageShutdown kvl=", count);
    return 0;
}
