// A package command for the tests: appends its command line and its current
// folder, one line each, to the file named by KV_RECORD_FILE; then sleeps
// KV_RECORD_SLEEP milliseconds (when set, followed by a line "done") and
// ends with the exit code KV_RECORD_EXIT (0 when unset).
#include <windows.h>

#include <cstdlib>

namespace {

int Number(const char* name) {
    char text[32];
    return GetEnvironmentVariableA(name, text, sizeof text) ? atoi(text) : 0;
}

void WriteLine(HANDLE file, const char* text) {
    DWORD written;
    WriteFile(file, text, DWORD(lstrlenA(text)), &written, nullptr);
    WriteFile(file, "\n", 1, &written, nullptr);
}

HANDLE OpenRecord() {
    char path[MAX_PATH];
    if (!GetEnvironmentVariableA("KV_RECORD_FILE", path, MAX_PATH)) return INVALID_HANDLE_VALUE;
    return CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

int main() {
    HANDLE file = OpenRecord();
    if (file != INVALID_HANDLE_VALUE) {
        char folder[MAX_PATH] = "";
        GetCurrentDirectoryA(MAX_PATH, folder);
        WriteLine(file, GetCommandLineA());
        WriteLine(file, folder);
        CloseHandle(file);
    }
    if (int sleep = Number("KV_RECORD_SLEEP")) {
        Sleep(DWORD(sleep));
        file = OpenRecord();
        if (file != INVALID_HANDLE_VALUE) {
            WriteLine(file, "done");
            CloseHandle(file);
        }
    }
    return Number("KV_RECORD_EXIT");
}
