// The question asked when a file to unpack is already there (dialog 1004).
#pragma once

#include "base/package_settings.h"

// Asks whether to replace the file at `path`: true to overwrite it. Puts the
// overwrite mode for the files that follow into `mode` and sets
// gRun.cancelled when the user cancels.
bool AskOverwrite(const char* path, OverwriteMode* mode);
INT_PTR CALLBACK OverwriteDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
