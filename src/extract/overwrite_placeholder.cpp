// Placeholder until the overwrite dialog is built: every file is replaced,
// as after "Yes to All".
#include "extract/overwrite.h"

bool AskOverwrite(const char*, OverwriteMode* mode) {
    *mode = OverwriteAll;
    return true;
}

INT_PTR CALLBACK OverwriteDialogProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }
