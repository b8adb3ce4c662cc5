// A package command for the tests: appends its command line and its current
// folder, one line each, to the file named by KV_RECORD_FILE; then sleeps
// KV_RECORD_SLEEP milliseconds (when set, followed by a line "done") and
// ends with the exit code KV_RECORD_EXIT (0 when unset).
//
// With KV_RECORD_HANDOVER_MS set it first hands over, as setup programs do: it
// starts a copy of itself and does not wait for it. The copy waits that many
// milliseconds, reads the file KV_RECORD_READ (relative to its current
// folder, the same as this one's) and appends "read TEXT", or "read failed".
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

// The copy started by a hand-over.
int HandedOver() {
    Sleep(DWORD(Number("KV_RECORD_HANDOVER_MS")));
    char name[MAX_PATH] = "", text[256] = "read ";
    GetEnvironmentVariableA("KV_RECORD_READ", name, MAX_PATH);
    HANDLE input = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD got = 0;
    if (input == INVALID_HANDLE_VALUE || !ReadFile(input, text + 5, sizeof text - 6, &got, nullptr))
        lstrcpyA(text, "read failed");
    else
        text[5 + got] = 0;
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    HANDLE file = OpenRecord();
    if (file != INVALID_HANDLE_VALUE) {
        WriteLine(file, text);
        CloseHandle(file);
    }
    return 0;
}

void HandOver() {
    SetEnvironmentVariableA("KV_RECORD_CHILD", "1");
    char self[MAX_PATH], commandLine[MAX_PATH + 2];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    wsprintfA(commandLine, "\"%s\"", self);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
}

}  // namespace

int main() {
    if (Number("KV_RECORD_CHILD")) return HandedOver();
    if (Number("KV_RECORD_HANDOVER_MS")) HandOver();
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
