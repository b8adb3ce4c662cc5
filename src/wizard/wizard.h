// The wizard the main flow runs in an interactive run: the page records, the
// sheet description, and the procedures the main flow hands to the sheet.
#pragma once

#include "startup/run_state.h"

#include <cstdint>

// Page flags.
constexpr uint32_t WizardPageExterior = 2;   // full height, no header band, white (pages 1000, 1006)

// The value RunWizardSheet returns when the wizard ended through Finish.
constexpr int WizardResultFinish = 12325;

struct WizardPage {
    uint32_t flags;            // WizardPageExterior or 0
    HINSTANCE instance;        // module holding the template: the program
    uint32_t templateId;       // dialog template number; also the page's identity
    const char* caption;       // the shared wizard caption
    DLGPROC pageProc;
    char* headerTitle;         // owned ("Dialog%d" key 0) or null
    char* headerSubtitle;      // owned ("Dialog%d" key 1) or null
};

using WizardSheetCallbackProc = INT_PTR(CALLBACK*)(HWND, UINT, WPARAM, LPARAM);

struct WizardSheetHeader {
    HINSTANCE instance;        // module holding "IDD_WIZ97SHEET"
    int pageCount;
    int startPage;
    WizardPage* pages;
    WizardSheetCallbackProc sheetCallback;   // may be null
    HBITMAP headerPicture;     // owned by the caller
    HPALETTE headerPalette;    // owned by the caller
};

// Fills `page`; returns templateId. The first call builds the wizard caption.
uint32_t AddWizardPage(WizardPage* page, uint32_t templateId, DLGPROC pageProc, uint32_t flags);
// Runs the wizard modally: WizardResultFinish, 2 (Cancel), -1 (bad header,
// no memory, start page cannot be shown) or 0 (no frame window).
int RunWizardSheet(const WizardSheetHeader* header);
INT_PTR CALLBACK WizardSheetCallback(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Page procedures (template numbers in the names' comments).
INT_PTR CALLBACK WelcomePageProc(HWND, UINT, WPARAM, LPARAM);       // 1000
INT_PTR CALLBACK LicensePageProc(HWND, UINT, WPARAM, LPARAM);       // 1001
INT_PTR CALLBACK FolderPageProc(HWND, UINT, WPARAM, LPARAM);        // 1002
INT_PTR CALLBACK PasswordPageProc(HWND, UINT, WPARAM, LPARAM);      // 1003
INT_PTR CALLBACK ProgressPageProc(HWND, UINT, WPARAM, LPARAM);      // 1005
INT_PTR CALLBACK FinishPageProc(HWND, UINT, WPARAM, LPARAM);        // 1006
INT_PTR CALLBACK FolderChoicePageProc(HWND, UINT, WPARAM, LPARAM);  // 1007

// A palette from the colour table of bitmap resource `number`; null for a
// picture of more than 8 bits per pixel or a missing resource.
HPALETTE CreatePaletteFromBitmap(int number);
// The palette of side picture 118, built by the main flow before the wizard.
extern HPALETTE sidePicturePalette;
