// The process entry of the stub.
#include "startup/cleanup.h"
#include "startup/main_flow.h"
#include "base/package_settings.h"
#include "base/texts.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int showCommand) {
    MessageId result = InitProgram(instance, commandLine, showCommand);
    gRun.lastResult = result;
    if (result == 0) {
        result = RunMainFlow();
        gRun.lastResult = result;
    }
    // On success a nonzero exit code of the package command becomes the process exit code.
    if (result == 0) {
        CleanUp();
        if (gRun.commandExitCode != 0) gRun.lastResult = MessageId(gRun.commandExitCode);
        ExitProcess(UINT(gRun.lastResult));
    }
    // A positive result gets an error box only when the run was not cancelled and no failure was
    // already shown; the clean-up then runs as on success.
    if (result > 0 && !gRun.cancelled && !gRun.failureShown)
        ShowPackageMessage(GetDesktopWindow(), result, MessageErrorCaption, MB_ICONERROR);
    CleanUp();
    ExitProcess(UINT(gRun.lastResult));
}
