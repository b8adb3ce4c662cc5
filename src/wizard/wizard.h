// The wizard of an interactive run: a frame of our own that hosts a list of
// pages, each a child dialog with its own procedure. The frame and the pages
// talk with the property-sheet message numbers and notification codes, but a
// page answers through WizardNotify::result, not through the dialog result.
#pragma once

#include "base/run_state.h"
#include "base/dialog_template.h"

#include <cstdint>

// Page flags.
constexpr uint32_t WizardPageExterior = 2;   // full height, no header band, white (pages 1000, 1006)

// The value RunWizardSheet returns when the wizard ended through Finish.
constexpr int WizardResultFinish = 12325;
constexpr int WizardResultCancel = 2;

// Frame controls.
enum WizardFrameControl {
    WizardButtonBack = 12323,
    WizardButtonNext = 12324,
    WizardButtonFinish = 12325,
    WizardButtonCancel = 2,
    WizardTopDivider = 1004,
    WizardBottomDivider = 1005,
    WizardBrandingLabel = 1006,
};

// Messages a page sends or posts to the frame (its parent).
enum WizardFrameMessage : UINT {
    WizardSetButtons = 1136,     // lParam: WizardButtonBits
    WizardSetCurrentId = 1138,   // lParam: a template id to show
    WizardSetFinishText = 1139,  // lParam: text of a lone, default Finish button
};

enum WizardButtonBits : LPARAM {
    WizardBitBack = 1,
    WizardBitNext = 2,
    WizardBitFinish = 4,
    WizardBitFinishDisabled = 8,
};

// Notification codes the frame sends to a page in a WizardNotify.
enum WizardNotifyCode : int {
    WizardNotifySetActive = -200,    // answer 0 show, -1 stop, else a template id to show instead
    WizardNotifyKillActive = -201,   // non-zero keeps the current page
    WizardNotifyBack = -206,         // -1 stay, 0 previous page, else a template id
    WizardNotifyNext = -207,         // -1 stay, 0 next page, else a template id
    WizardNotifyFinish = -208,       // 0 closes with Finish, else a window to focus
    WizardNotifyQueryCancel = -209,  // preset 1; non-zero closes with Cancel
};

// Sent with WM_NOTIFY (wParam 0). The first three fields are laid out as an
// NMHDR; the frame presets `result` and reads it back after the send.
struct WizardNotify {
    HWND hwndFrom;
    UINT_PTR idFrom;
    int code;
    INT_PTR result;
};

struct WizardPage {
    uint32_t flags;            // WizardPageExterior or 0
    HINSTANCE instance;        // module holding the template: the program
    uint32_t templateId;       // dialog template number; also the page's identity
    const char* caption;       // the shared wizard caption
    DLGPROC pageProc;
    char* headerTitle;         // owned ("Dialog%d" key 0) or null
    char* headerSubtitle;      // owned ("Dialog%d" key 1) or null
};

// One page of a running sheet; a page's WM_INITDIALOG brings its entry.
struct WizardPageEntry {
    HWND window;               // null until first shown, and again once destroyed
    WizardPage page;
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
// Runs the wizard modally: WizardResultFinish, WizardResultCancel, -1 (bad
// header, no memory, start page cannot be shown) or 0 (no frame window).
int RunWizardSheet(const WizardSheetHeader* header);
INT_PTR CALLBACK WizardFrameProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK WizardPageHostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK WizardSheetCallback(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Page procedures (template numbers in the comments).
INT_PTR CALLBACK WelcomePageProc(HWND, UINT, WPARAM, LPARAM);       // 1000
INT_PTR CALLBACK LicensePageProc(HWND, UINT, WPARAM, LPARAM);       // 1001
INT_PTR CALLBACK FolderPageProc(HWND, UINT, WPARAM, LPARAM);        // 1002
INT_PTR CALLBACK PasswordPageProc(HWND, UINT, WPARAM, LPARAM);      // 1003
INT_PTR CALLBACK ProgressPageProc(HWND, UINT, WPARAM, LPARAM);      // 1005
INT_PTR CALLBACK FinishPageProc(HWND, UINT, WPARAM, LPARAM);        // 1006
INT_PTR CALLBACK FolderChoicePageProc(HWND, UINT, WPARAM, LPARAM);  // 1007

// Page helpers.
// Loads plain text, or rich text when it starts with "{\rtf1", into a rich edit.
void StreamTextIntoRichEdit(HWND richEdit, const char* text);
// The welcome text of a package without one: a bold heading and a body.
void ComposeDefaultWelcome(HWND richEdit);
// Lets the user pick a folder into edit `editId` of `page`; false when cancelled.
bool BrowseForFolder(HWND page, int editId);
// 2 an existing folder, 1 an existing drive root, -2 missing, -1 a drive
// root that does not exist. White space around the path is ignored.
int CheckFolderPath(const char* path);
// Enables or disables edit 1000 and button 103 of page 1007.
void EnableFolderControls(HWND page, bool enable);
