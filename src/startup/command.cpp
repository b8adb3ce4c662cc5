// Running the package command after a successful extraction.
#include "startup/command.h"
#include "base/owners.h"
#include "base/resource_ids.h"

#include "package/language_keys.h"
#include "startup/cleanup.h"
#include "base/package_settings.h"
#include "base/texts.h"

#include <shellapi.h>

#include <cstring>
#include <initializer_list>

namespace {

constexpr int ExecuteCaptionSize = 100;
static_assert(ExecuteCaptionSize - 1 == languageExecuteCaptionMax);

}  // namespace

void AdjustStartupInfo(STARTUPINFOA& info) {
    GetStartupInfoA(&info);
    // Without a show value from the package the command is shown the way this
    // program was started. Reading the start-up value through the package's
    // table would turn the ordinary SW_SHOWNORMAL (1) into "minimised".
    if (!gSettings.showCommandFromHeader) return;
    switch (gSettings.showCommand) {
    case ShowCommandNormal:
        info.wShowWindow = SW_SHOW;
        break;
    case ShowCommandMinimized:
        info.wShowWindow = SW_MINIMIZE;
        break;
    case ShowCommandMaximized:
        info.wShowWindow = SW_SHOWMAXIMIZED;
        break;
    case ShowCommandAsStarted:
        return;
    default:
        // The program's own show value, when it was started with one: else
        // the zero there would start the command hidden.
        if (!(info.dwFlags & STARTF_USESHOWWINDOW)) info.wShowWindow = SW_SHOWNORMAL;
        break;
    }
    info.dwFlags |= STARTF_USESHOWWINDOW;
}

namespace {

bool Append(char* out, const char* text) {
    size_t length = strlen(out), added = strlen(text);
    if (length + added >= size_t(PathBufferSize)) return false;
    memcpy(out + length, text, added + 1);
    return true;
}

// The command line: the program in quotes, then /a's arguments, then the
// package's. False when it does not fit: a cut line would run something else.
bool BuildCommandLine(char* out, const char* program) {
    out[0] = 0;
    bool fits = Append(out, "\"") && Append(out, program) && Append(out, "\"");
    if (fits && gSettings.extraArguments) fits = Append(out, " ") && Append(out, gSettings.extraArguments);
    if (fits && gSettings.runArguments) fits = Append(out, " ") && Append(out, gSettings.runArguments);
    return fits;
}

MessageId StartProgram(const char* program, const char* workFolder, STARTUPINFOA& info, bool fromTemp) {
    char commandLine[PathBufferSize];
    if (!BuildCommandLine(commandLine, program)) return MessageCannotExecute;
    HWND watcher = CreateDialogParamA(gRun.instance ? gRun.instance : GetModuleHandleA(nullptr),
                                      MAKEINTRESOURCEA(SessionWatcherTemplate), nullptr, SessionWatcher, 0);
    PROCESS_INFORMATION started = {};
    if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, workFolder[0] ? workFolder : nullptr,
                        &info, &started)) {
        char caption[ExecuteCaptionSize] = "";
        if (gSettings.languageFilePath == nullptr ||
            LookupPackageText("Strings", MessageExecuteCaption, caption, ExecuteCaptionSize) == 0)
            lstrcpyA(caption, "Unable to Execute!");
        MessageBoxA(nullptr, commandLine, caption, MB_OK);
        if (watcher) DestroyWindow(watcher);
        return MessageCannotExecute;
    }
    KernelHandle process(started.hProcess), thread(started.hThread);
    gRun.commandFromTemp = fromTemp;
    do {
        PumpMessages(0);
    } while (WaitForSingleObject(process.Get(), 100) == WAIT_TIMEOUT);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.Get(), &exitCode);
    gRun.commandExitCode = exitCode;
    if (watcher) DestroyWindow(watcher);
    return 0;
}

}  // namespace

bool IsProgramFile(const char* path) {
    const char* dot = nullptr;
    for (const char* p = path; *p; p = CharNextA(p))
        if (*p == '.') dot = p;
    if (dot == nullptr) return false;
    for (const char* extension : {".exe", ".com", ".bat"})
        if (CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, dot, -1, extension, -1) == CSTR_EQUAL) return true;
    return false;
}

MessageId RunPackageCommand() {
    STARTUPINFOA info = {};
    info.cb = sizeof info;
    AdjustStartupInfo(info);
    if (gRun.diskSpaceStop) return 0;

    char workFolder[PathBufferSize];
    const char* folder = (gSettings.targetFolder && !gSettings.extractToTemp) ? gSettings.targetFolder
                                                                              : gRun.piecesFolder;
    lstrcpynA(workFolder, folder ? folder : "", PathBufferSize);
    char program[PathBufferSize];
    lstrcpynA(program, workFolder, PathBufferSize);
    AppendBackslash(program);
    // A path that does not fit is refused: the bare name would be looked for
    // on the search path, this program's own folder first.
    if (!Append(program, gSettings.runCommand)) return MessageCannotExecute;
    if (!PathExists(program, 0)) lstrcpynA(program, gSettings.runCommand, PathBufferSize);
    StripBackslash(workFolder);
    // What the command starts may still read the unpacked files after it
    // returns; the clean-up then gives it time before removing them.
    const bool fromTemp = folder == gRun.piecesFolder && folder && folder[0];

    if (!IsProgramFile(program)) {
        // Start-up information passed on unchanged may carry no show value.
        int show = (info.dwFlags & STARTF_USESHOWWINDOW) ? info.wShowWindow : SW_SHOWNORMAL;
        HINSTANCE answer = ShellExecuteA(nullptr, "open", program, gSettings.runArguments,
                                         workFolder[0] ? workFolder : nullptr, show);
        if (reinterpret_cast<INT_PTR>(answer) <= 32) return MessageCannotExecute;
        gRun.commandFromTemp = fromTemp;
        PumpMessages(0);
        return 0;
    }
    return StartProgram(program, workFolder, info, fromTemp);
}

INT_PTR CALLBACK SessionWatcher(HWND, UINT message, WPARAM, LPARAM) {
    if (message == WM_QUERYENDSESSION) {
        gRun.sessionEnding = true;
        CleanUp();
    }
    return FALSE;
}
