// The question asked when a file to unpack is already there (dialog 1004).
// It runs its own message loop while the wizard frame is disabled, inside the
// extraction, which is itself inside the progress page's handler.
#include "extract/overwrite.h"
#include "base/resource_ids.h"

#include "base/texts.h"
#include "base/dialog_template.h"

namespace {

// The command identifier of the button pressed; -1 while the dialog waits.
INT_PTR overwriteChoice = -1;

constexpr int OverwriteDialogId = OverwriteDialogTemplate;
constexpr int OverwritePathControl = 1016;

enum OverwriteButton : INT_PTR {
    OverwriteButtonCancel = 2,   // also Escape
    OverwriteButtonYes = 109,    // the default button: also Enter
    OverwriteButtonNo = 110,
    OverwriteButtonYesToAll = 111,
    OverwriteButtonNoToAll = 112,
};

// The template sits at the owner's corner, over the wizard's header; the
// question belongs in the middle of the wizard (or of the screen).
void CentreOver(HWND dialog, HWND owner) {
    RECT area, own;
    GetWindowRect(owner ? owner : GetDesktopWindow(), &area);
    GetWindowRect(dialog, &own);
    int x = area.left + (area.right - area.left - (own.right - own.left)) / 2;
    int y = area.top + (area.bottom - area.top - (own.bottom - own.top)) / 2;
    SetWindowPos(dialog, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void RunUntilAnswered(HWND dialog) {
    while (overwriteChoice == -1 && IsWindow(dialog)) {
        MSG message;
        while (overwriteChoice == -1 && PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (!IsDialogMessageA(dialog, &message)) {
                TranslateMessage(&message);
                DispatchMessageA(&message);
            }
        }
        if (overwriteChoice == -1) WaitMessage();
    }
}

}  // namespace

bool AskOverwrite(const char* path, OverwriteMode* mode) {
    HWND owner = gRun.progressPage ? GetParent(gRun.progressPage) : nullptr;
    bool enableOwner = false;
    if (owner && IsWindowEnabled(owner)) {
        EnableWindow(owner, FALSE);
        enableOwner = true;
    }
    overwriteChoice = -1;
    HINSTANCE instance = gRun.instance ? gRun.instance : GetModuleHandleA(nullptr);
    HWND dialog = CreateDialogWithPackageFont(instance, MAKEINTRESOURCEA(OverwriteDialogId), owner,
                                              OverwriteDialogProc, reinterpret_cast<LPARAM>(path));
    if (dialog) {
        CentreOver(dialog, owner);
        ShowWindow(dialog, SW_SHOW);
        UpdateWindow(dialog);
        RunUntilAnswered(dialog);
        SetWindowPos(dialog, nullptr, 0, 0, 0, 0,
                     SWP_HIDEWINDOW | SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE);
    }
    if (enableOwner) EnableWindow(owner, TRUE);
    if (dialog && owner && GetActiveWindow() == dialog) SetActiveWindow(owner);
    if (dialog) DestroyWindow(dialog);

    *mode = OverwriteAsk;
    switch (overwriteChoice) {
    case OverwriteButtonCancel:
        gRun.cancelled = true;
        return false;
    case OverwriteButtonYes: return true;
    case OverwriteButtonNo: return false;
    case OverwriteButtonYesToAll:
        *mode = OverwriteAll;
        return true;
    case OverwriteButtonNoToAll:
        *mode = OverwriteNever;
        return false;
    }
    // Other commands (and a dialog that could not be made, -1) lean to
    // replacing below the No button and to keeping above No to All.
    return overwriteChoice < OverwriteButtonNo;
}

INT_PTR CALLBACK OverwriteDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        ApplyDialogTexts(dialog, OverwriteDialogId, false);
        SetDlgItemTextA(dialog, OverwritePathControl, reinterpret_cast<const char*>(lParam));
        // Cancel is the first tab stop; left there, the focus would make Enter
        // cancel the extraction instead of answering Yes.
        SetFocus(GetDlgItem(dialog, OverwriteButtonYes));
        return FALSE;
    case WM_COMMAND:
        overwriteChoice = INT_PTR(wParam);
        return TRUE;
    }
    return FALSE;
}
