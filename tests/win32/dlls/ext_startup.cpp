// An extension library for the tests: exports PackageStartup and
// PackageShutdown (not UnpackFile). PackageStartup answers the number in the
// environment variable KV_EXT_STARTUP_ANSWER (0 when unset). Each call is
// appended to the file named by KV_EXT_LOG, when set.
#include <windows.h>

#include <cstdlib>

namespace {

void Log(const char* line) {
    char path[MAX_PATH];
    if (!GetEnvironmentVariableA("KV_EXT_LOG", path, MAX_PATH)) return;
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written;
    WriteFile(file, line, DWORD(lstrlenA(line)), &written, nullptr);
    WriteFile(file, "\n", 1, &written, nullptr);
    CloseHandle(file);
}

}  // namespace

extern "C" __declspec(dllexport) int __stdcall PackageStartup() {
    Log("PackageStartup");
    char answer[32];
    if (!GetEnvironmentVariableA("KV_EXT_STARTUP_ANSWER", answer, sizeof answer)) return 0;
    return atoi(answer);
}

extern "C" __declspec(dllexport) int __stdcall PackageShutdown() {
    Log("PackageShutdown");
    return 0;
}
