// Runs a program and plays the user for its message boxes: each box the
// program shows is read (caption and text), reported, and answered with a
// button; at the end the program's full 32-bit exit code is reported (a
// shell outside Wine sees only its low byte).
//
//   box_driver [--answer ok|yes|no|cancel] [--timeout SECONDS] PROGRAM [COMMAND-TAIL]
//
// Output, one line each, tab-separated, with '\', tab and line breaks escaped:
//   box <caption> <text>
//   exit <exit code in hex>       or   timeout
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The static control that holds a message box's text.
constexpr int MessageBoxTextId = 0xFFFF;

std::string Escape(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        switch (*p) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += *p;
        }
    }
    return out;
}

struct Search {
    DWORD processId;
    std::vector<HWND>* seen;
    HWND found;
};

BOOL CALLBACK FindBox(HWND window, LPARAM parameter) {
    auto* search = reinterpret_cast<Search*>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != search->processId || !IsWindowVisible(window)) return TRUE;
    char className[64] = {};
    GetClassNameA(window, className, sizeof className);
    if (strcmp(className, "#32770") != 0) return TRUE;
    for (HWND known : *search->seen)
        if (known == window) return TRUE;
    search->found = window;
    return FALSE;
}

int ButtonFor(const char* answer) {
    if (strcmp(answer, "yes") == 0) return IDYES;
    if (strcmp(answer, "no") == 0) return IDNO;
    if (strcmp(answer, "cancel") == 0) return IDCANCEL;
    return IDOK;
}

void Press(HWND box, int preferred) {
    // The preferred button when the box has it, else its only/first button.
    int order[] = {preferred, IDOK, IDYES, IDNO, IDCANCEL, IDRETRY, IDABORT, IDIGNORE};
    for (int id : order) {
        HWND button = GetDlgItem(box, id);
        if (button) {
            PostMessageA(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), LPARAM(button));
            return;
        }
    }
    PostMessageA(box, WM_CLOSE, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const char* answer = "ok";
    int timeoutSeconds = 60;
    int i = 1;
    for (; i < argc; ++i) {
        if (strcmp(argv[i], "--answer") == 0 && i + 1 < argc) answer = argv[++i];
        else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) timeoutSeconds = atoi(argv[++i]);
        else break;
    }
    if (i >= argc) {
        fprintf(stderr, "usage: box_driver [--answer ok|yes|no|cancel] [--timeout S] PROGRAM [TAIL]\n");
        return 2;
    }
    std::string commandLine = std::string("\"") + argv[i] + "\"";
    if (i + 1 < argc) commandLine += std::string(" ") + argv[i + 1];

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back(0);
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        fprintf(stderr, "box_driver: cannot start %s (error %lu)\n", argv[i], GetLastError());
        return 2;
    }

    std::vector<HWND> seen;
    DWORD deadline = GetTickCount() + DWORD(timeoutSeconds) * 1000;
    bool timedOut = false;
    while (WaitForSingleObject(process.hProcess, 50) == WAIT_TIMEOUT) {
        if (GetTickCount() > deadline) {
            timedOut = true;
            TerminateProcess(process.hProcess, 0xDEAD);
            break;
        }
        Search search = {process.dwProcessId, &seen, nullptr};
        EnumWindows(FindBox, LPARAM(&search));
        if (!search.found) continue;
        // Give the box a moment to finish being built before reading it.
        Sleep(150);
        char caption[512] = {}, text[2048] = {};
        GetWindowTextA(search.found, caption, sizeof caption);
        GetDlgItemTextA(search.found, MessageBoxTextId, text, sizeof text);
        printf("box\t%s\t%s\n", Escape(caption).c_str(), Escape(text).c_str());
        fflush(stdout);
        seen.push_back(search.found);
        Press(search.found, ButtonFor(answer));
    }
    if (timedOut) {
        printf("timeout\n");
    } else {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        printf("exit\t%08lx\n", static_cast<unsigned long>(code));
    }
    fflush(stdout);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return timedOut ? 3 : 0;
}
