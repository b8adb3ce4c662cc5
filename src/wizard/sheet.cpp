// The wizard frame: the page list, the modal run, navigation and the host
// procedure every page window runs under.
#include "wizard/wizard_internal.h"

#include "base/package_settings.h"
#include "base/texts.h"

#include <cstdlib>
#include <cstring>

namespace {

// Runs a wizard frame with its own message loop. AddWizardPage fills a page description with the
// shared caption and the page's title and subtitle texts. RunWizardSheet copies the pages into a
// sheet, links it into gLiveSheets, creates the frame and pumps messages until the frame is
// destroyed. The frame and page procedures find their sheet or entry by window handle in that
// list, so a sheet stays linked while its windows exist. Buttons become WizardNotify messages to
// the current page, whose answer decides whether to stay, jump to a template ID, step through the
// list or close.
WizardSheet* gLiveSheets;
// Built by the first AddWizardPage and shared by every page until the
// process ends.
char* gWizardCaption;
// Fallback caption, a zero-initialized static buffer, used when the shared caption could not be
// allocated.
char gEmptyCaption[1];

// Exterior pages fill the frame above the button row; interior ones sit
// under the header band. Dialog units of the frame.
constexpr RECT ExteriorPageRect = {0, 0, 317, 193};
constexpr RECT InteriorPageRect = {7, 44, 317, 143};

// Returns a heap copy of the looked-up text, limited to PathBufferSize, or nullptr when the lookup
// yields nothing.
char* OwnedPackageText(const char* section, int key) {
    char text[PathBufferSize];
    int length = LookupPackageText(section, key, text, sizeof text);
    return length > 0 ? CopyText(text, size_t(length)) : nullptr;
}

// Appends only what fits and keeps the terminator. With size 10 and 7 characters already present,
// lstrcpynA gets 3 and copies 2 characters plus the terminator. A full buffer is left unchanged.
void AppendText(char* buffer, int size, const char* text) {
    int length = lstrlenA(buffer);
    if (length < size - 1) lstrcpynA(buffer + length, text, size - length);
}

// Builds the package title, then " - ", then WizardButtons text 4; without a title, only that text
// is used. On allocation failure gWizardCaption stays null, and the next AddWizardPage tries
// again.
void BuildWizardCaption() {
    gWizardCaption = static_cast<char*>(malloc(PathBufferSize));
    if (gWizardCaption == nullptr) return;
    char second[PathBufferSize] = "";
    LookupPackageText("WizardButtons", 4, second, sizeof second);
    gWizardCaption[0] = 0;
    if (gSettings.title) {
        AppendText(gWizardCaption, PathBufferSize, gSettings.title);
        AppendText(gWizardCaption, PathBufferSize, " - ");
    }
    AppendText(gWizardCaption, PathBufferSize, second);
}

WizardSheet* SheetOfFrame(HWND frame) {
    for (WizardSheet* sheet = gLiveSheets; sheet; sheet = sheet->next)
        if (sheet->frame == frame) return sheet;
    return nullptr;
}

WizardPageEntry* EntryOfPage(HWND page) {
    for (WizardSheet* sheet = gLiveSheets; sheet; sheet = sheet->next)
        for (int i = 0; i < sheet->header.pageCount; ++i)
            if (sheet->entries[i].window == page) return &sheet->entries[i];
    return nullptr;
}

// Carries the frame handle, the frame's control ID, the code, and a preset result that stands
// unless the page overwrites it.
WizardNotify MakeNotify(const WizardSheet* sheet, int code, INT_PTR preset) {
    return WizardNotify{sheet->frame, UINT_PTR(GetWindowLongA(sheet->frame, GWL_ID)), code, preset};
}

// The page answers by writing notify->result. With no page window, the preset comes back
// unchanged.
INT_PTR SendNotify(HWND page, WizardNotify* notify) {
    if (page) SendMessageA(page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(notify));
    return notify->result;
}

// The result is stored first, because destroying the frame ends RunWizardSheet's loop, which then
// reads it. Pages are destroyed before the frame, and each one clears its entry's window in the
// host procedure.
void CloseSheet(WizardSheet* sheet, int value) {
    sheet->result = value;
    for (int i = 0; i < sheet->header.pageCount; ++i)
        if (sheet->entries[i].window) DestroyWindow(sheet->entries[i].window);
    if (sheet->frame) DestroyWindow(sheet->frame);
}

// The host procedure receives target as its init parameter and stores the new window in
// target->window. ShowPage relies on that right after this returns.
HWND CreatePageWindow(WizardSheet* sheet, WizardPageEntry* target) {
    HWND page = CreateDialogWithPackageFont(target->page.instance, MAKEINTRESOURCEA(target->page.templateId),
                                            sheet->frame, WizardPageHostProc, reinterpret_cast<LPARAM>(target));
    if (page == nullptr) return nullptr;
    // The template is a pop-up; inside the frame it becomes a plain child.
    LONG style = GetWindowLongA(page, GWL_STYLE);
    SetWindowLongA(page, GWL_STYLE, LONG((DWORD(style) & 0x7B30FF7Fu) | WS_CHILD));
    LONG extended = GetWindowLongA(page, GWL_EXSTYLE);
    SetWindowLongA(page, GWL_EXSTYLE, extended & ~LONG(WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE));
    SetParent(page, sheet->frame);
    RECT place = IsExteriorPage(target) ? ExteriorPageRect : InteriorPageRect;
    MapDialogRect(sheet->frame, &place);
    // Right and bottom are passed as width and height, so the rects hold sizes: an interior page
    // is 317 by 143 dialog units, placed at (7, 44).
    SetWindowPos(page, nullptr, place.left, place.top, place.right, place.bottom,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER);
    return page;
}

int ShowPageById(WizardSheet* sheet, INT_PTR templateId);

// 1 when the switch went as the pages asked (including a page that refused
// to be left or shown), 0 when the target page could not be made.
int ShowPage(WizardSheet* sheet, WizardPageEntry* target) {
    // The current page can refuse to be left by answering non-zero to KillActive; the switch then
    // stops and current is unchanged.
    if (sheet->current && sheet->current->window) {
        WizardNotify leave = MakeNotify(sheet, WizardNotifyKillActive, 0);
        if (SendNotify(sheet->current->window, &leave) != 0) return 1;
        ShowWindow(sheet->current->window, SW_HIDE);
    }
    if (target->window == nullptr && CreatePageWindow(sheet, target) == nullptr) return 0;
    WizardNotify enter = MakeNotify(sheet, WizardNotifySetActive, 0);
    INT_PTR answer = SendNotify(target->window, &enter);
    if (answer == -1) return 1;
    // Any other non-zero SetActive answer redirects, through ShowPage again, to the page with that
    // template ID.
    if (answer != 0) return ShowPageById(sheet, answer);

    sheet->current = target;
    // The whole frame is invalidated because both erasing and header painting depend on whether
    // the new page is exterior.
    InvalidateRect(sheet->frame, nullptr, TRUE);
    ShowWindow(target->window, SW_SHOW);
    SetActiveWindow(sheet->frame);
    // Focus goes to the page's first tab stop, else the frame's first tab stop, else the page
    // itself.
    HWND focus = GetNextDlgTabItem(target->window, nullptr, FALSE);
    if (focus == nullptr) focus = GetNextDlgTabItem(sheet->frame, nullptr, FALSE);
    SetFocus(focus ? focus : target->window);
    return 1;
}

int ShowPageByIndex(WizardSheet* sheet, int index) {
    if (index < 0 || index >= sheet->header.pageCount) return 0;
    return ShowPage(sheet, &sheet->entries[index]);
}

int ShowPageById(WizardSheet* sheet, INT_PTR templateId) {
    for (int i = 0; i < sheet->header.pageCount; ++i)
        if (INT_PTR(sheet->entries[i].page.templateId) == templateId) return ShowPage(sheet, &sheet->entries[i]);
    return 0;
}

// Back and Next: -1 stays, another non-zero answer names a page, 0 steps
// through the list (nothing past either end).
void StepPages(WizardSheet* sheet, int code, int step) {
    WizardNotify notify = MakeNotify(sheet, code, 0);
    INT_PTR answer = SendNotify(sheet->current->window, &notify);
    if (answer == -1) return;
    if (answer != 0) {
        ShowPageById(sheet, answer);
        return;
    }
    // Pointer difference gives the current index: current at entries + 2 with step -1 shows index
    // 1. Next from the last page does nothing.
    int index = int(sheet->current - sheet->entries) + step;
    if (index >= 0 && index < sheet->header.pageCount) ShowPageByIndex(sheet, index);
}

void PressButton(WizardSheet* sheet, int id) {
    if (sheet->current == nullptr) return;
    switch (id) {
    case WizardButtonCancel: {
        // With preset 1, a page that ignores QueryCancel lets the sheet close; a page that answers
        // 0 keeps it open.
        WizardNotify notify = MakeNotify(sheet, WizardNotifyQueryCancel, 1);
        if (SendNotify(sheet->current->window, &notify) != 0) CloseSheet(sheet, WizardResultCancel);
        break;
    }
    case WizardButtonBack: StepPages(sheet, WizardNotifyBack, -1); break;
    case WizardButtonNext: StepPages(sheet, WizardNotifyNext, +1); break;
    case WizardButtonFinish: {
        WizardNotify notify = MakeNotify(sheet, WizardNotifyFinish, 0);
        INT_PTR answer = SendNotify(sheet->current->window, &notify);
        // A non-zero Finish answer keeps the sheet open and, when it is a window handle, moves
        // focus there.
        if (answer == 0) CloseSheet(sheet, WizardResultFinish);
        else if (IsWindow(reinterpret_cast<HWND>(answer))) SetFocus(reinterpret_cast<HWND>(answer));
        break;
    }
    }
}

void SetWizardButtons(HWND frame, LPARAM bits) {
    HWND back = GetDlgItem(frame, WizardButtonBack);
    HWND next = GetDlgItem(frame, WizardButtonNext);
    HWND finish = GetDlgItem(frame, WizardButtonFinish);
    // A cleared bit only disables: Back keeps whatever visibility it had.
    if (bits & WizardBitBack) ShowWindow(back, SW_SHOW);
    EnableWindow(back, (bits & WizardBitBack) != 0);
    if (bits & WizardBitNext) ShowWindow(next, SW_SHOW);
    EnableWindow(next, (bits & WizardBitNext) != 0);
    // Either Finish bit swaps Next for Finish, and WizardBitFinishDisabled shows Finish disabled.
    // Without them Finish is hidden and Next is shown, disabled if WizardBitNext was clear.
    if (bits & (WizardBitFinish | WizardBitFinishDisabled)) {
        ShowWindow(next, SW_HIDE);
        ShowWindow(finish, SW_SHOW);
        EnableWindow(finish, (bits & WizardBitFinishDisabled) == 0);
    } else {
        ShowWindow(finish, SW_HIDE);
        ShowWindow(next, SW_SHOW);
    }
}

void SetLoneFinishButton(HWND frame, const char* text) {
    ShowWindow(GetDlgItem(frame, WizardButtonNext), SW_HIDE);
    ShowWindow(GetDlgItem(frame, WizardButtonBack), SW_HIDE);
    HWND finish = GetDlgItem(frame, WizardButtonFinish);
    SetWindowTextA(finish, text ? text : "");
    EnableWindow(finish, TRUE);
    ShowWindow(finish, SW_SHOW);
    // Makes Finish the default button, so Enter presses it.
    SendMessageA(frame, DM_SETDEFID, WizardButtonFinish, 0);
}

INT_PTR SetUpFrame(HWND frame, WizardSheet* sheet, WPARAM focus) {
    // Gives the label its text before the first page is shown, because the host procedure hides it
    // on SetActive when it has no text.
    PlaceBrandingLabel(frame);
    // RunWizardSheet only gets the handle after creation returns, but MakeNotify and
    // CreatePageWindow need it during the first ShowPage.
    sheet->frame = frame;
    if (!ShowPageByIndex(sheet, sheet->header.startPage)) {
        // The sheet ends with result -1 when the start page cannot be made or shown.
        CloseSheet(sheet, -1);
        return 1;
    }
    RECT desktop, own;
    GetWindowRect(GetDesktopWindow(), &desktop);
    GetWindowRect(frame, &own);
    // Centres the frame on the desktop window: a 500-pixel frame on a 1920-pixel desktop gets x =
    // 960 - 250 = 710.
    int x = (desktop.right - desktop.left) / 2 - (own.right - own.left) / 2;
    int y = (desktop.bottom - desktop.top) / 2 - (own.bottom - own.top) / 2;
    SetWindowPos(frame, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER);
    ShowWindow(frame, SW_SHOW);
    if (sheet->header.sheetCallback) sheet->header.sheetCallback(frame, WM_INITDIALOG, focus, 0);
    // Again inside the visible frame, so that the focus lands for real; the
    // start page sees its activation twice.
    ShowPageByIndex(sheet, sheet->header.startPage);
    // Returning 0 from WM_INITDIALOG keeps the dialog manager from moving the focus that ShowPage
    // set.
    return 0;
}

bool IsFrameButton(int id) {
    return id == WizardButtonCancel || id == WizardButtonBack || id == WizardButtonNext || id == WizardButtonFinish;
}

// Answers to the custom messages go back through DWLP_MSGRESULT, since a dialog procedure's return
// value alone does not reach the sender.
INT_PTR Answer(HWND frame, INT_PTR result) {
    SetWindowLongA(frame, DWLP_MSGRESULT, LONG(result));
    return result;
}

}  // namespace

// Reads section "Dialog<templateId>", key 0 for the header title and key 1 for the subtitle; every
// page shares one caption buffer. The page keeps only the low 16 bits of templateId, while the
// returned ID is unchanged.
uint32_t AddWizardPage(WizardPage* page, uint32_t templateId, DLGPROC pageProc, uint32_t flags) {
    char section[24];
    wsprintfA(section, "Dialog%d", int(templateId));
    char* title = OwnedPackageText(section, 0);
    char* subtitle = OwnedPackageText(section, 1);
    if (gWizardCaption == nullptr) BuildWizardCaption();
    *page = WizardPage{flags, gRun.instance, uint32_t(uint16_t(templateId)),
                       gWizardCaption ? gWizardCaption : gEmptyCaption, pageProc, title, subtitle};
    return templateId;
}

int RunWizardSheet(const WizardSheetHeader* header) {
    if (header == nullptr || header->pages == nullptr || header->pageCount <= 0 || header->startPage < 0 ||
        header->startPage >= header->pageCount)
        return -1;
    // calloc leaves current, result and every page window null or zero, and the frame code tests
    // these before first use.
    auto* sheet = static_cast<WizardSheet*>(calloc(1, sizeof(WizardSheet)));
    auto* entries = static_cast<WizardPageEntry*>(calloc(size_t(header->pageCount), sizeof(WizardPageEntry)));
    if (sheet == nullptr || entries == nullptr) {
        free(sheet);
        free(entries);
        return -1;
    }
    sheet->header = *header;
    sheet->entries = entries;
    for (int i = 0; i < header->pageCount; ++i) entries[i].page = header->pages[i];
    WizardSheet** tail = &gLiveSheets;
    while (*tail) tail = &(*tail)->next;
    *tail = sheet;

    HWND frame = CreateDialogWithPackageFont(header->instance, "IDD_WIZ97SHEET", nullptr, WizardFrameProc,
                                             reinterpret_cast<LPARAM>(sheet));
    // Runs until the frame is destroyed. Every queued message is drained, IsDialogMessageA gives
    // the frame keyboard navigation, and WaitMessage sleeps only while the frame still exists.
    while (frame && IsWindow(frame)) {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (!IsWindow(frame) || !IsDialogMessageA(frame, &message)) {
                TranslateMessage(&message);
                DispatchMessageA(&message);
            }
        }
        if (IsWindow(frame)) WaitMessage();
    }

    int result = sheet->result;
    for (WizardSheet** link = &gLiveSheets; *link; link = &(*link)->next) {
        if (*link == sheet) {
            *link = sheet->next;
            break;
        }
    }
    free(entries);
    free(sheet);
    // The shared title font is deleted together with the last live sheet.
    if (gLiveSheets == nullptr) DeleteHeaderTitleFont();
    return result;
}

INT_PTR CALLBACK WizardFrameProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // sheet->frame is still unset at WM_INITDIALOG, so SheetOfFrame cannot find the sheet; it
    // comes through lParam instead.
    if (message == WM_INITDIALOG) return SetUpFrame(window, reinterpret_cast<WizardSheet*>(lParam), wParam);
    WizardSheet* sheet = SheetOfFrame(window);
    // With no sheet for this frame, messages get 0, except the two palette messages, which report
    // handled.
    if (sheet == nullptr) return message == WM_QUERYNEWPALETTE || message == WM_PALETTECHANGED;
    INT_PTR result = 0;
    switch (message) {
    case WM_COMMAND:
        if (IsFrameButton(LOWORD(wParam))) {
            PressButton(sheet, LOWORD(wParam));
            // Frame buttons are handled here alone; the sheet callback does not see these
            // commands.
            return 1;
        }
        break;
    case WM_DESTROY:
        if (sheet->header.sheetCallback) sheet->header.sheetCallback(window, message, wParam, lParam);
        // Returns before the common callback call at the end, so the callback sees WM_DESTROY only
        // once.
        return 1;
    case WM_ERASEBKGND:
        if (sheet->current) {
            EraseWizardFrame(sheet, reinterpret_cast<HDC>(wParam));
            result = 1;
        }
        break;
    case WM_PAINT:
        if (sheet->current && !IsExteriorPage(sheet->current)) {
            PaintWizardHeader(sheet, sheet->current);
            result = 1;
        }
        break;
    case WM_DRAWITEM:
        if (wParam == WizardBrandingLabel) {
            DrawBrandingLabel(window, reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
            result = 1;
        }
        break;
    case WM_QUERYNEWPALETTE:
        RealizeHeaderPalette(sheet);
        result = 1;
        break;
    case WM_PALETTECHANGED:
        // A palette change made by this frame itself is ignored, so the frame does not react to
        // its own broadcast.
        if (reinterpret_cast<HWND>(wParam) != window) RealizeHeaderPalette(sheet);
        result = 1;
        break;
    case WizardSetButtons:
        SetWizardButtons(window, lParam);
        result = Answer(window, 1);
        break;
    case WizardSetCurrentId:
        result = Answer(window, ShowPageById(sheet, lParam));
        break;
    case WizardSetFinishText:
        SetLoneFinishButton(window, reinterpret_cast<const char*>(lParam));
        result = Answer(window, 1);
        break;
    }
    // Every other message also goes to the sheet callback, handled or not, and its answer is ORed
    // into the result.
    if (sheet->header.sheetCallback) result |= sheet->header.sheetCallback(window, message, wParam, lParam);
    return result;
}

INT_PTR CALLBACK WizardPageHostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WizardPageEntry* entry;
    INT_PTR result = 0;
    if (message == WM_INITDIALOG) {
        entry = reinterpret_cast<WizardPageEntry*>(lParam);
        // Records the window in its entry; from here on EntryOfPage finds the entry by handle.
        entry->window = window;
        result = 1;
    } else {
        entry = EntryOfPage(window);
        if (entry == nullptr) return 0;
        if (message == WM_DESTROY) {
            entry->page.pageProc(window, message, wParam, lParam);
            // Cleared after the page procedure has seen WM_DESTROY, so a later ShowPage makes a
            // new window.
            entry->window = nullptr;
            return 1;
        }
        if (message == WM_NOTIFY && lParam) {
            const auto* notify = reinterpret_cast<const WizardNotify*>(lParam);
            HWND frame = GetParent(window);
            // On SetActive from the frame, sets the frame caption, cut to 254 characters. The top
            // divider and the branding label are shown only for interior pages, and the label only
            // when it has text. The page procedure still receives the notification afterwards.
            if (notify->hwndFrom == frame && notify->code == WizardNotifySetActive) {
                char caption[255];
                lstrcpynA(caption, entry->page.caption, sizeof caption);
                SetWindowTextA(frame, caption);
                int show = IsExteriorPage(entry) ? SW_HIDE : SW_SHOW;
                HWND label = GetDlgItem(frame, WizardBrandingLabel);
                ShowWindow(label, GetWindowTextLengthA(label) > 0 ? show : SW_HIDE);
                ShowWindow(GetDlgItem(frame, WizardTopDivider), show);
                result = 1;
            }
        }
        // On exterior pages the page procedure gets the control-colour message first. If it
        // returns 0, the control gets a white background and the shared white brush, matching the
        // white page.
        if (message >= WM_CTLCOLOREDIT && message <= WM_CTLCOLORSTATIC && IsExteriorPage(entry)) {
            INT_PTR own = entry->page.pageProc(window, message, wParam, lParam);
            if (own) return own;
            SetBkColor(reinterpret_cast<HDC>(wParam), RGB(255, 255, 255));
            return reinterpret_cast<INT_PTR>(ExteriorPageBrush());
        }
    }
    // The page procedure's answer is ORed with the host's own, which is 1 for WM_INITDIALOG and
    // for a handled SetActive.
    return result | entry->page.pageProc(window, message, wParam, lParam);
}

INT_PTR CALLBACK WizardSheetCallback(HWND window, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG: {
        HINSTANCE instance = gRun.instance ? gRun.instance : GetModuleHandleA(nullptr);
        // Resource 103 supplies both icons; the small one is loaded at the system small-icon size.
        SendMessageA(window, WM_SETICON, ICON_BIG, LPARAM(LoadIconA(instance, MAKEINTRESOURCEA(103))));
        SendMessageA(window, WM_SETICON, ICON_SMALL,
                     LPARAM(LoadImageA(instance, MAKEINTRESOURCEA(103), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                       GetSystemMetrics(SM_CYSMICON), 0)));
        static const int buttons[] = {WizardButtonBack, WizardButtonNext, WizardButtonCancel};
        char text[PathBufferSize];
        // WizardButtons texts 1 to 3 replace the Back, Next and Cancel labels when present; text 4
        // goes into the caption instead.
        for (int key = 1; key <= 3; ++key)
            if (LookupPackageText("WizardButtons", key, text, sizeof text) > 0)
                SetDlgItemTextA(window, buttons[key - 1], text);
        return 0;
    }
    case WM_DESTROY:
        // The small icon was made for this frame; the large one is the
        // system's shared copy.
        if (HICON small = reinterpret_cast<HICON>(SendMessageA(window, WM_GETICON, ICON_SMALL, 0)))
            DestroyIcon(small);
        return 0;
    case WM_PALETTECHANGED:
        // The frame's own palette change is ignored; other changes and WM_QUERYNEWPALETTE realize
        // the side palette and report handled.
        if (reinterpret_cast<HWND>(wParam) == window) return 0;
        [[fallthrough]];
    case WM_QUERYNEWPALETTE:
        RealizeSidePalette(window);
        return 1;
    }
    return 0;
}
