// Placeholder until the wizard is built: the sheet ends at once as if the
// user had cancelled.
#include "wizard/wizard.h"

// Zero-initialized at namespace scope, so it starts null; nothing in this file assigns it.
HPALETTE sidePicturePalette;

// Fills every field; the caption is an empty literal and both header texts stay null, so the page
// owns nothing for a caller to free.
uint32_t AddWizardPage(WizardPage* page, uint32_t templateId, DLGPROC pageProc, uint32_t flags) {
    *page = WizardPage{flags, gRun.instance, templateId, "", pageProc, nullptr, nullptr};
    return templateId;
}

// Returns 2, the value of WizardResultCancel, for any header, so callers take their cancel path.
int RunWizardSheet(const WizardSheetHeader*) { return 2; }

// Each of these procedures returns 0 for every message, which tells the dialog manager the message
// was not handled.
INT_PTR CALLBACK WizardSheetCallback(HWND, UINT, WPARAM, LPARAM) { return 0; }
INT_PTR CALLBACK WelcomePageProc(HWND, UINT, WPARAM, LPARAM) { return 0; }
INT_PTR CALLBACK LicensePageProc(HWND, UINT, WPARAM, LPARAM) { return 0; }
INT_PTR CALLBACK FolderPageProc(HWND, UINT, WPARAM, LPARAM) { return 0; }
INT_PTR CALLBACK PasswordPageProc(HWND, UINT, WPARAM, LPARAM) { return 0; }
INT_PTR CALLBACK ProgressPageProc(HWND, UINT, WPARAM, LPARAM) { return 0; }
INT_PTR CALLBACK FinishPageProc(HWND, UINT, WPARAM, LPARAM) { return 0; }
INT_PTR CALLBACK FolderChoicePageProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

// Gives a null palette for any setting number.
HPALETTE CreatePaletteFromBitmap(int) { return nullptr; }
