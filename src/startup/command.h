// Running the package command after a successful extraction.
#pragma once

#include "base/run_state.h"

// Starts runCommand in the work folder; for a program waits for it and puts
// its exit code into gRun.commandExitCode. 0, or 12 when it cannot start.
MessageId RunPackageCommand();
// True when the path ends in ".exe", ".com" or ".bat" (any case).
bool IsProgramFile(const char* path);
// The start-up information the command gets: this program's own, with the
// package's show value (record 148) applied when the package has one.
void AdjustStartupInfo(STARTUPINFOA& info);
INT_PTR CALLBACK SessionWatcher(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
