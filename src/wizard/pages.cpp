// The wizard's pages: welcome, licence, password, destination (two forms),
// progress and finish. Each answers the frame's notifications through the
// WizardNotify record and asks for its buttons when it becomes active.
#include "wizard/wizard_internal.h"
#include "base/owners.h"
#include "base/resource_ids.h"

#include "extract/extract.h"
#include "base/package_settings.h"
#include "base/texts.h"

#include <commctrl.h>
#include <richedit.h>
#include <shlobj.h>

#include <cstdlib>
#include <cstring>

namespace {

// Posted by the progress page to itself, so that the extraction starts
// once the page is on show.
constexpr UINT StartExtractionMessage = WM_USER + 10;
constexpr WPARAM FocusNextCommand = 6;

bool extractionStarted;
HFONT gFinishHeadingFont;

// The frame's notification to this page, or null for any other WM_NOTIFY
// (rich-edit controls send their own).
WizardNotify* FrameNotify(HWND page, UINT message, LPARAM lParam) {
    if (message != WM_NOTIFY || lParam == 0) return nullptr;
    auto* notify = reinterpret_cast<WizardNotify*>(lParam);
    return notify->hwndFrom == GetParent(page) ? notify : nullptr;
}

HWND FrameButton(HWND page, int id) { return GetDlgItem(GetParent(page), id); }

void PostButtons(HWND page, LPARAM bits) { PostMessageA(GetParent(page), WizardSetButtons, 0, bits); }

// Pages whose Next waits for the user (licence, password): Back when one of
// `earlierPages` precedes, then a command to the page itself, which sets Next
// from the page's own state after the frame has applied the buttons.
void ActivateGatedPage(HWND page, unsigned earlierPages, WPARAM recheckCommand) {
    PostButtons(page, (gRun.pagesIncluded & earlierPages) ? WizardBitBack | WizardBitNext : WizardBitNext);
    PostMessageA(page, WM_COMMAND, recheckCommand, 0);
}

// Formats a language-file text with the package title as its "%s" (empty
// without a title); other conversions stay as they are written.
void FormatWithTitle(char* out, int size, const char* format) {
    const char* title = gSettings.title ? gSettings.title : "";
    FormatPackageText(out, size, format, &title, 1, nullptr, 0);
}

// Key `key` of `section` formatted with the title, or "" without the key.
void TitledPackageText(const char* section, int key, char* out, int size) {
    char format[PathBufferSize] = "";
    LookupPackageText(section, key, format, sizeof format);
    FormatWithTitle(out, size, format);
}

// The "Fonts" setting 328 of the headings: size and face, or the whole text
// as the face and `defaultSize` when it has no comma.
void ReadHeadingFont(int defaultSize, char* face, int* size) {
    char text[PathBufferSize];
    if (LookupPackageText("Fonts", MessageHeadingFont, text, sizeof text) == 0)
        LoadBuiltinText(MessageHeadingFont, text, sizeof text);
    const char* comma = nullptr;
    for (const char* p = text; *p; p = CharNextA(p))
        if (*p == ',') {
            comma = p;
            break;
        }
    *size = defaultSize;
    const char* faceStart = text;
    if (comma) {
        *size = atoi(text);
        faceStart = comma + 1;
    }
    lstrcpynA(face, faceStart, LF_FACESIZE);
}

// Takes the folder typed on a destination page into targetFolder and checks
// it: 0 goes on, -1 keeps the page (after a message).
INT_PTR TakeTypedFolder(HWND page) {
    if (gSettings.targetFolder == nullptr) {
        gSettings.targetFolder = static_cast<char*>(calloc(1, PathBufferSize));
        if (gSettings.targetFolder == nullptr) {
            ShowPackageMessage(page, MessageNoMemory, MessageProductCaption, MB_ICONERROR);
            return -1;
        }
    }
    // The folder is the field's text without the spaces around it; an empty
    // field would send the files to the root of the current drive.
    GetDlgItemTextA(page, FolderEditControl, gSettings.targetFolder, PathBufferSize);
    TrimLeadingSpace(gSettings.targetFolder);
    TrimTrailingSpace(gSettings.targetFolder);
    if (gSettings.targetFolder[0] == 0) {
        ShowPackageMessage(page, MessageCreateOutputFolder, MessageProductCaption, MB_OK);
        return -1;
    }
    switch (CheckFolderPath(gSettings.targetFolder)) {
    case -2:
        if (gSettings.extractToTemp || CreateFolderPath(gSettings.targetFolder) == 0) return 0;
        ShowPackageMessage(page, MessageCreateOutputFolder, MessageProductCaption, MB_OK);
        return -1;
    case -1:
        ShowPackageMessage(page, MessageNoDrive, MessageProductCaption, MB_ICONERROR);
        return -1;
    default:
        return 0;
    }
}

// Back is offered unless the destination page is the first optional page.
LPARAM FolderPageButtons() {
    return gRun.pagesIncluded == PageIncludedFolder ? WizardBitNext : WizardBitBack | WizardBitNext;
}

struct StreamCursor {
    const char* next;
    LONG left;
};

DWORD CALLBACK ReadStreamText(DWORD_PTR cookie, BYTE* buffer, LONG wanted, LONG* given) {
    auto* cursor = reinterpret_cast<StreamCursor*>(cookie);
    LONG count = wanted < cursor->left ? wanted : cursor->left;
    CopyMemory(buffer, cursor->next, DWORD(count));
    cursor->next += count;
    cursor->left -= count;
    *given = count;
    return 0;
}

}  // namespace

void StreamTextIntoRichEdit(HWND richEdit, const char* text) {
    LONG style = GetWindowLongA(richEdit, GWL_STYLE);
    SetWindowLongA(richEdit, GWL_STYLE, style & ~LONG(ES_READONLY));
    bool rich = lstrlenA(text) >= 6 && memcmp(text, "{\\rtf1", 6) == 0;
    StreamCursor cursor = {text, lstrlenA(text)};
    EDITSTREAM stream = {reinterpret_cast<DWORD_PTR>(&cursor), 0, ReadStreamText};
    SendMessageA(richEdit, EM_STREAMIN, rich ? SF_RTF : SF_TEXT, reinterpret_cast<LPARAM>(&stream));
    SetWindowLongA(richEdit, GWL_STYLE, style | ES_READONLY);
    SendMessageA(richEdit, EM_SETSEL, WPARAM(-1), 0);
    SetFocus(richEdit);
}

void ComposeDefaultWelcome(HWND richEdit) {
    char face[LF_FACESIZE];
    int size;
    ReadHeadingFont(12, face, &size);
    BYTE charSet = PackageCharSet();
    ResolveFontFace(face, charSet, face);
    CHARFORMATA format = {};
    format.cbSize = sizeof format;
    format.dwMask = CFM_BOLD | CFM_SIZE | CFM_FACE | CFM_CHARSET;
    format.dwEffects = CFE_BOLD | CFE_AUTOCOLOR;
    format.yHeight = size * 20;
    format.bCharSet = charSet;
    lstrcpynA(format.szFaceName, face, LF_FACESIZE);

    char text[PathBufferSize];
    TitledPackageText("Dialog1000", 101, text, sizeof text);
    SetWindowTextA(richEdit, text);
    // The caret is at the start: what is inserted next takes the format.
    SendMessageA(richEdit, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
    TitledPackageText("Dialog1000", 100, text, sizeof text);
    SendMessageA(richEdit, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(text));
    SendMessageA(richEdit, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>("\n\n"));
}

bool BrowseForFolder(HWND page, int editId) {
    BROWSEINFOA browse = {};
    browse.hwndOwner = page;
    browse.pszDisplayName = gRun.scratchText;
    browse.ulFlags = BIF_RETURNONLYFSDIRS;
    LPITEMIDLIST picked = SHBrowseForFolderA(&browse);
    if (picked == nullptr) return false;
    if (SHGetPathFromIDListA(picked, gRun.scratchText)) SetDlgItemTextA(page, editId, gRun.scratchText);
    IMalloc* shellAllocator = nullptr;
    if (SUCCEEDED(SHGetMalloc(&shellAllocator)) && shellAllocator) {
        shellAllocator->Free(picked);
        shellAllocator->Release();
    }
    return true;
}

int CheckFolderPath(const char* path) {
    char copy[PathBufferSize];
    lstrcpynA(copy, path, sizeof copy);
    TrimLeadingSpace(copy);
    TrimTrailingSpace(copy);
    int length = lstrlenA(copy);
    // "C:" or "C:\": the drive's root folder itself is tested.
    bool driveRoot = (length == 2 || length == 3) && copy[1] == ':';
    if (driveRoot) {
        AppendBackslash(copy);
        lstrcatA(copy, ".");
    }
    bool exists = GetFileAttributesA(copy) != INVALID_FILE_ATTRIBUTES;
    if (driveRoot) return exists ? 1 : -1;
    return exists ? 2 : -2;
}

void EnableFolderControls(HWND page, bool enable) {
    EnableWindow(GetDlgItem(page, FolderEditControl), enable);
    EnableWindow(GetDlgItem(page, 103), enable);
}

INT_PTR CALLBACK WelcomePageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        HWND text = GetDlgItem(page, 1021);
        SendMessageA(text, EM_SETBKGNDCOLOR, 0, RGB(255, 255, 255));
        if (gSettings.welcomeText) StreamTextIntoRichEdit(text, gSettings.welcomeText);
        else ComposeDefaultWelcome(text);
        SetSidePicture(page);
        ApplyDialogTexts(page, WelcomePageTemplate, true);
    } else if (message == WM_DESTROY) {
        FreeSidePicture(page);
    } else if (message == WM_COMMAND && wParam == FocusNextCommand) {
        SetFocus(FrameButton(page, WizardButtonNext));
    } else if (WizardNotify* notify = FrameNotify(page, message, lParam)) {
        if (notify->code == WizardNotifySetActive) {
            PostButtons(page, WizardBitNext);
            PostMessageA(page, WM_COMMAND, FocusNextCommand, 0);
        } else if (notify->code == WizardNotifyQueryCancel) {
            gRun.cancelled = true;
        }
    }
    return 0;
}

INT_PTR CALLBACK LicensePageProc(HWND page, UINT message, WPARAM, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        HWND text = GetDlgItem(page, LicenseTextControl);
        SendMessageA(text, EM_SETBKGNDCOLOR, 0, RGB(255, 255, 255));
        if (gSettings.licenseText) StreamTextIntoRichEdit(text, gSettings.licenseText);
        ApplyDialogTexts(page, LicensePageTemplate, true);
        CheckRadioButton(page, 121, 122, 122);
    } else if (message == WM_COMMAND) {
        // Next follows the accepting button, whatever the command was.
        EnableWindow(FrameButton(page, WizardButtonNext), IsDlgButtonChecked(page, 121) == BST_CHECKED);
    } else if (WizardNotify* notify = FrameNotify(page, message, lParam)) {
        if (notify->code == WizardNotifySetActive) {
            ActivateGatedPage(page, PageIncludedWelcome, 0);
        } else if (notify->code == WizardNotifyQueryCancel) {
            gRun.cancelled = true;
        }
    }
    return 0;
}

INT_PTR CALLBACK PasswordPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        ApplyDialogTexts(page, PasswordPageTemplate, true);
    } else if (message == WM_COMMAND && LOWORD(wParam) == 1028) {
        EnableWindow(FrameButton(page, WizardButtonNext), VerifyTypedPassword(page));
    } else if (WizardNotify* notify = FrameNotify(page, message, lParam)) {
        if (notify->code == WizardNotifySetActive) {
            ActivateGatedPage(page, PageIncludedWelcome | PageIncludedLicense, 1028);
        } else if (notify->code == WizardNotifyQueryCancel) {
            gRun.cancelled = true;
        }
    }
    return 0;
}

INT_PTR CALLBACK FolderPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        if (gSettings.targetFolder) SetDlgItemTextA(page, FolderEditControl, gSettings.targetFolder);
        ApplyDialogTexts(page, FolderPageTemplate, true);
    } else if (message == WM_COMMAND && LOWORD(wParam) == 103 && HIWORD(wParam) == BN_CLICKED) {
        BrowseForFolder(page, FolderEditControl);
    } else if (WizardNotify* notify = FrameNotify(page, message, lParam)) {
        if (notify->code == WizardNotifySetActive) PostButtons(page, FolderPageButtons());
        else if (notify->code == WizardNotifyNext) notify->result = TakeTypedFolder(page);
        else if (notify->code == WizardNotifyQueryCancel) gRun.cancelled = true;
    }
    return 0;
}

INT_PTR CALLBACK FolderChoicePageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        if (gSettings.targetFolder) {
            SetDlgItemTextA(page, FolderEditControl, gSettings.targetFolder);
            if (gSettings.extractToTemp) {
                CheckDlgButton(page, 107, BST_CHECKED);
                EnableFolderControls(page, false);
            } else {
                CheckDlgButton(page, 101, BST_CHECKED);
            }
        }
        ApplyDialogTexts(page, FolderChoicePageTemplate, true);
    } else if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        if (LOWORD(wParam) == 103) BrowseForFolder(page, FolderEditControl);
        else if (LOWORD(wParam) == 107) EnableFolderControls(page, false);
        else if (LOWORD(wParam) == 101) EnableFolderControls(page, true);
    } else if (WizardNotify* notify = FrameNotify(page, message, lParam)) {
        if (notify->code == WizardNotifySetActive) {
            PostButtons(page, FolderPageButtons());
        } else if (notify->code == WizardNotifyNext) {
            if (IsDlgButtonChecked(page, 107) == BST_CHECKED) {
                gSettings.extractToTemp = 1;
            } else {
                gSettings.extractToTemp = 0;
                notify->result = IsDlgButtonChecked(page, 101) == BST_CHECKED ? TakeTypedFolder(page) : -1;
            }
        } else if (notify->code == WizardNotifyQueryCancel) {
            gRun.cancelled = true;
        }
    }
    return 0;
}

INT_PTR CALLBACK ProgressPageProc(HWND page, UINT message, WPARAM, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        ApplyDialogTexts(page, ProgressPageTemplate, false);
        char text[PathBufferSize] = "";
        LookupPackageText("Dialog1005", 126, text, sizeof text);
        SetDlgItemTextA(page, 125, text);
        char format[PathBufferSize] = "";
        GetDlgItemTextA(page, 124, format, sizeof format);
        FormatWithTitle(text, sizeof text, format);
        SetDlgItemTextA(page, 124, text);
        SendDlgItemMessageA(page, ProgressBarControl, PBM_SETSTEP, 1, 0);
    } else if (message == StartExtractionMessage) {
        // The page is activated twice when it is the start page; the
        // extraction runs once per process.
        if (extractionStarted) return 0;
        extractionStarted = true;
        HWND frame = GetParent(page);
        gRun.progressPage = page;
        ExtractPackage(page);
        // The frame may be gone (Cancel during the extraction); then these
        // go nowhere.
        if (gSettings.runCommand) PostMessageA(frame, WM_COMMAND, WizardButtonFinish, 0);
        else if (IsWindow(frame)) SendMessageA(frame, WizardSetCurrentId, 0, FinishPageTemplate);
    } else if (WizardNotify* notify = FrameNotify(page, message, lParam)) {
        if (notify->code == WizardNotifySetActive) {
            PostButtons(page, 0);
            PostMessageA(page, StartExtractionMessage, 0, 0);
        } else if (notify->code == WizardNotifyQueryCancel) {
            bool yes = ShowPackageMessage(GetParent(page), MessageCancelQuestion, MessageProductCaption, MB_YESNO) ==
                       IDYES;
            gRun.cancelled = yes;
            notify->result = yes ? 1 : 0;
        }
    }
    return 0;
}

namespace {

// The finish page after a failed unpacking: its heading says so (key 102
// of "Dialog1006", or the built-in text) and its text gives the reason, the
// failure's own message.
void ShowUnpackFailure(HWND page) {
    char format[PathBufferSize];
    LookupTextWithFallback("Dialog1006", 102, MessageUnpackFailed, format, sizeof format);
    char text[ScratchTextSize];
    FormatWithTitle(text, sizeof text, format);
    SetDlgItemTextA(page, 100, text);
    LookupTextWithFallback("Strings", gRun.lastResult, gRun.lastResult, text, sizeof text);
    SetDlgItemTextA(page, 101, text);
    gRun.failureShown = true;
}

}  // namespace

INT_PTR CALLBACK FinishPageProc(HWND page, UINT message, WPARAM, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        ApplyDialogTexts(page, FinishPageTemplate, false);
        SetSidePicture(page);
        char text[ScratchTextSize];
        for (int key = 100; key <= 101; ++key) {
            TitledPackageText("Dialog1006", key, text, sizeof text);
            SetDlgItemTextA(page, key, text);
        }
        char face[LF_FACESIZE];
        int size;
        ReadHeadingFont(8, face, &size);
        LOGFONTA heading = {};
        heading.lfHeight = -MulDiv(size, GetDeviceCaps(WindowDc(page).Get(), LOGPIXELSY), 72);
        heading.lfWeight = FW_BOLD;
        heading.lfCharSet = GetSystemDefaultLCID() == 1041 ? SHIFTJIS_CHARSET : ANSI_CHARSET;
        lstrcpynA(heading.lfFaceName, face, LF_FACESIZE);
        if (gFinishHeadingFont) DeleteObject(gFinishHeadingFont);
        gFinishHeadingFont = CreateFontIndirectA(&heading);
        if (gFinishHeadingFont) SendDlgItemMessageA(page, 100, WM_SETFONT, WPARAM(gFinishHeadingFont), FALSE);
    } else if (message == WM_DESTROY) {
        FreeSidePicture(page);
        if (gFinishHeadingFont) DeleteObject(gFinishHeadingFont);
        gFinishHeadingFont = nullptr;
    } else if (WizardNotify* notify = FrameNotify(page, message, lParam)) {
        if (notify->code == WizardNotifySetActive) {
            char text[PathBufferSize];
            if (gRun.lastResult > 0 && !gRun.cancelled) ShowUnpackFailure(page);
            if (LookupPackageText("FinishButton", 1, text, sizeof text) == 0)
                LoadBuiltinText(MessageFinishButton, text, sizeof text);
            SendMessageA(GetParent(page), WizardSetFinishText, 0, reinterpret_cast<LPARAM>(text));
            EnableWindow(FrameButton(page, WizardButtonCancel), FALSE);
        }
    }
    return 0;
}
