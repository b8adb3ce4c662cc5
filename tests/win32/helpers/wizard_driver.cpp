// Plays the user of the stub's wizard: starts a program, then follows a
// script of commands, one per line, that look at and act on its windows the
// way a person would (only visible, enabled controls can be clicked).
//
//   wizard_driver [--timeout SECONDS] SCRIPT PROGRAM [COMMAND-TAIL]
//
// Commands (IDs are control numbers; checks poll up to 5 s for the state to
// settle, since pages ask for their buttons with posted messages):
//   page N              wait until page N (a template number) is on show
//   buttons STATES      frame buttons, e.g. "back=E next=D finish=H cancel=E"
//                       (E enabled, D disabled but visible, H hidden)
//   caption TEXT        the caption of the frame (or of the dialog in front)
//   text ID TEXT        a control's text
//   checked ID 0|1      a radio button's state
//   enabled ID 0|1      whether a control is enabled
//   visible ID 0|1      whether a control is visible
//   fits ID             the control's text fits it at its font (wrapped in
//                       statics and multi-line buttons, one line elsewhere;
//                       8-point "MS Shell Dlg" when the font cannot be read)
//   click ID            clicks a visible, enabled control
//   type ID TEXT        replaces an edit's text, one keystroke per character
//   key escape|enter    presses a key in the window in front
//   close               the close box of the window in front (SC_CLOSE)
//   box ANSWER [TEXT]   waits for a message box, reads it, checks its text
//                       when given, and presses yes, no, ok or cancel
//   nobox MS            no message box appears within MS milliseconds
//   boxup               waits for a message box and leaves it up
//   files FOLDER        prints "file\tNAME\tSIZE" for every file in FOLDER
//                       (while a box is up the program writes nothing)
//   dialog              waits for the overwrite question and acts on it
//   frame               acts on the wizard frame and its page again
//   closed              waits until the overwrite question is gone
//   size                prints the frame's (or dialog's) size in pixels
//   font ID             prints the face, height and weight of a control's font
//   rect ID             prints "rect ID LEFT TOP RIGHT BOTTOM": a control of the
//                       page (0: the page itself, -1: the frame's client area)
//                       in pixels from the frame's top-left corner, where its
//                       screenshots start
//   browse              clicks 103, waits for the folder browser and cancels it
//   shot PATH           asks the caller for a screenshot of the wizard into
//                       PATH ("shot PATH X Y W H") and waits for the file
//   sleep MS
//   exit CODE           waits for the program's end; checks its exit code
// Output: "> command", then "ok ..." or "FAIL ..." lines, "box\tCAPTION\tTEXT"
// for message boxes, "shot PATH" requests, and at the end "exit HEX" or
// "timeout". Every line is flushed at once.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

PROCESS_INFORMATION gProcess;
DWORD gTimeoutMs = 60000;
constexpr DWORD SettleMs = 5000;
bool gDialogTarget = false;
HWND gDialog;   // the overwrite question the commands act on

void Say(const std::string& line) {
    printf("%s\n", line.c_str());
    fflush(stdout);
}

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

std::string ClassOf(HWND window) {
    char name[64] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

std::string TextOf(HWND window) {
    char text[2048] = {};
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, LPARAM(text), SMTO_ABORTIFHUNG, 2000, &length))
        GetWindowTextA(window, text, sizeof text);
    return text;
}

// Top-level dialogs of the program, visible ones only.
struct TopSearch {
    std::vector<HWND> found;
};

BOOL CALLBACK CollectTop(HWND window, LPARAM parameter) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == gProcess.dwProcessId && IsWindowVisible(window) && ClassOf(window) == "#32770")
        reinterpret_cast<TopSearch*>(parameter)->found.push_back(window);
    return TRUE;
}

std::vector<HWND> TopDialogs() {
    TopSearch search;
    EnumWindows(CollectTop, LPARAM(&search));
    return search.found;
}

bool Has(HWND window, int id) { return GetDlgItem(window, id) != nullptr; }

HWND FindFrame() {
    for (HWND window : TopDialogs())
        if (Has(window, 12324) && Has(window, 1005)) return window;
    return nullptr;
}

HWND FindOverwriteDialog() {
    for (HWND window : TopDialogs())
        if (Has(window, 1016) && Has(window, 109)) return window;
    return nullptr;
}

HWND FindMessageBox() {
    for (HWND window : TopDialogs())
        if (Has(window, 0xFFFF) && !Has(window, 12324) && !Has(window, 1016)) return window;
    return nullptr;
}

bool HasChildOfClass(HWND window, const char* className) {
    return FindWindowExA(window, nullptr, className, nullptr) != nullptr;
}

HWND FindBrowser() {
    for (HWND window : TopDialogs())
        if (HasChildOfClass(window, "SysTreeView32")) return window;
    return nullptr;
}

HWND CurrentPage(HWND frame) {
    for (HWND child = GetWindow(frame, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        if (ClassOf(child) == "#32770" && IsWindowVisible(child)) return child;
    return nullptr;
}

// A page's template number, told by the controls only it has.
int PageNumber(HWND page) {
    if (!page) return 0;
    if (Has(page, 1021)) return 1000;
    if (Has(page, 121)) return 1001;
    if (Has(page, 1028)) return 1003;
    if (Has(page, 1008)) return 1005;
    if (Has(page, 108)) return 1007;
    if (Has(page, 103)) return 1002;
    if (Has(page, 133)) return 1006;
    return -1;
}

// The window commands act on: the overwrite question, or the frame.
HWND Target() { return gDialogTarget ? FindOverwriteDialog() : FindFrame(); }

// A control of the current page, else of the target window itself.
HWND Control(int id) {
    HWND target = Target();
    if (!target) return nullptr;
    if (!gDialogTarget) {
        HWND page = CurrentPage(target);
        if (page && GetDlgItem(page, id)) return GetDlgItem(page, id);
    }
    return GetDlgItem(target, id);
}

template <typename Check>
bool Poll(DWORD ms, Check check) {
    DWORD end = GetTickCount() + ms;
    for (;;) {
        if (check()) return true;
        if (GetTickCount() > end) return false;
        Sleep(50);
    }
}

char ButtonState(HWND button) {
    if (!button || !IsWindowVisible(button)) return 'H';
    return IsWindowEnabled(button) ? 'E' : 'D';
}

std::string ButtonsNow() {
    HWND frame = FindFrame();
    if (!frame) return "no frame";
    std::string out = "back=";
    out += ButtonState(GetDlgItem(frame, 12323));
    out += " next=";
    out += ButtonState(GetDlgItem(frame, 12324));
    out += " finish=";
    out += ButtonState(GetDlgItem(frame, 12325));
    out += " cancel=";
    out += ButtonState(GetDlgItem(frame, 2));
    return out;
}

// Whether a control's text fits it at the control's own font: "" when it
// does, else what it needs. Texts wrap in statics and multi-line buttons;
// other buttons keep theirs on one line beside the check mark, if any.
std::string TextFits(HWND control) {
    std::string text = TextOf(control);
    DWORD_PTR fontHandle = 0;
    SendMessageTimeoutA(control, WM_GETFONT, 0, 0, SMTO_ABORTIFHUNG, 2000, &fontHandle);
    LOGFONTA description = {};
    HDC dc = GetDC(nullptr);
    // Another process's font handle does not always read here (not under
    // Wine): then the dialog font that every language file of ours sets.
    if (!fontHandle || !GetObjectA(HGDIOBJ(fontHandle), sizeof description, &description)) {
        description = LOGFONTA{};
        description.lfHeight = -MulDiv(8, GetDeviceCaps(dc, LOGPIXELSY), 72);
        lstrcpyA(description.lfFaceName, "MS Shell Dlg");
    }
    HFONT font = CreateFontIndirectA(&description);
    HGDIOBJ previous = SelectObject(dc, font);
    RECT client;
    GetClientRect(control, &client);
    LONG style = GetWindowLongA(control, GWL_STYLE);
    int width = client.right, height = client.bottom;
    UINT format = DT_CALCRECT | DT_WORDBREAK;
    if (ClassOf(control) == "Button") {
        LONG type = style & BS_TYPEMASK;
        bool mark = type == BS_AUTORADIOBUTTON || type == BS_RADIOBUTTON || type == BS_CHECKBOX ||
                    type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE;
        width -= mark ? GetSystemMetrics(SM_CXMENUCHECK) + 4 : 2 * GetSystemMetrics(SM_CXEDGE) + 4;
        if (!(style & BS_MULTILINE)) format = DT_CALCRECT | DT_SINGLELINE;
    }
    RECT needed = {0, 0, width, 0};
    DrawTextA(dc, text.c_str(), -1, &needed, format);
    SelectObject(dc, previous);
    ReleaseDC(nullptr, dc);
    DeleteObject(font);
    if (needed.right <= width && needed.bottom <= height) return "";
    return "\"" + Escape(text) + "\" needs " + std::to_string(needed.right) + "x" + std::to_string(needed.bottom) +
           " pixels, has " + std::to_string(width) + "x" + std::to_string(height);
}

bool Fail(const std::string& why) {
    Say("FAIL " + why);
    return false;
}

void Press(HWND box, const std::string& answer) {
    int id = answer == "yes" ? IDYES : answer == "no" ? IDNO : answer == "cancel" ? IDCANCEL : IDOK;
    HWND button = GetDlgItem(box, id);
    if (!button) button = GetDlgItem(box, IDOK);
    if (button) PostMessageA(box, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED), LPARAM(button));
    else PostMessageA(box, WM_CLOSE, 0, 0);
}

bool FileReady(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool Run(const std::string& verb, const std::string& rest) {
    auto split = [&](std::string& head, std::string& tail) {
        size_t space = rest.find(' ');
        head = rest.substr(0, space);
        tail = space == std::string::npos ? "" : rest.substr(space + 1);
    };
    if (verb == "page") {
        int wanted = atoi(rest.c_str());
        int seen = 0;
        if (!Poll(gTimeoutMs, [&] {
                HWND frame = FindFrame();
                seen = frame ? PageNumber(CurrentPage(frame)) : 0;
                return seen == wanted;
            }))
            return Fail("page " + std::to_string(seen));
        // The page asks for its buttons with posted messages; let them land.
        Sleep(300);
        Say("ok page " + rest);
        return true;
    }
    if (verb == "buttons") {
        if (!Poll(SettleMs, [&] { return ButtonsNow() == rest; })) return Fail(ButtonsNow());
        Say("ok " + rest);
        return true;
    }
    if (verb == "caption") {
        std::string seen;
        if (!Poll(SettleMs, [&] {
                HWND target = Target();
                seen = target ? TextOf(target) : "<none>";
                return seen == rest;
            }))
            return Fail("caption \"" + Escape(seen) + "\"");
        Say("ok caption");
        return true;
    }
    if (verb == "text" || verb == "checked" || verb == "enabled" || verb == "visible") {
        std::string id, wanted;
        split(id, wanted);
        std::string seen;
        if (!Poll(SettleMs, [&] {
                HWND control = Control(atoi(id.c_str()));
                if (!control) seen = "<no control>";
                else if (verb == "text") seen = TextOf(control);
                else if (verb == "checked") seen = SendMessageA(control, BM_GETCHECK, 0, 0) == BST_CHECKED ? "1" : "0";
                else if (verb == "visible") seen = IsWindowVisible(control) ? "1" : "0";
                else seen = IsWindowEnabled(control) ? "1" : "0";
                return seen == wanted;
            }))
            return Fail(verb + " " + id + " \"" + Escape(seen) + "\"");
        Say("ok " + verb + " " + id);
        return true;
    }
    if (verb == "click") {
        HWND control = nullptr;
        bool usable = Poll(SettleMs, [&] {
            control = Control(atoi(rest.c_str()));
            return control && IsWindowVisible(control) && IsWindowEnabled(control);
        });
        if (!usable) return Fail(control ? "click: not visible or not enabled" : "click: no control");
        PostMessageA(control, BM_CLICK, 0, 0);
        Say("ok click " + rest);
        return true;
    }
    if (verb == "type") {
        std::string id, text;
        split(id, text);
        HWND edit = Control(atoi(id.c_str()));
        if (!edit || !IsWindowEnabled(edit)) return Fail("type: no usable edit");
        DWORD_PTR ignored;
        SendMessageTimeoutA(edit, WM_SETTEXT, 0, LPARAM(""), SMTO_ABORTIFHUNG, 2000, &ignored);
        for (unsigned char c : text) PostMessageA(edit, WM_CHAR, c, 1);
        // Let the keystrokes land before the next command looks.
        Poll(SettleMs, [&] { return TextOf(edit).size() == text.size(); });
        Say("ok type " + id);
        return true;
    }
    if (verb == "key") {
        HWND target = Target();
        if (!target) return Fail("key: no window");
        GUITHREADINFO info = {};
        info.cbSize = sizeof info;
        GetGUIThreadInfo(GetWindowThreadProcessId(target, nullptr), &info);
        HWND focus = info.hwndFocus ? info.hwndFocus : target;
        WPARAM key = rest == "escape" ? VK_ESCAPE : VK_RETURN;
        PostMessageA(focus, WM_KEYDOWN, key, 1);
        PostMessageA(focus, WM_KEYUP, key, 0xC0000001);
        Say("ok key " + rest);
        return true;
    }
    if (verb == "close") {
        HWND target = Target();
        if (!target) return Fail("close: no window");
        PostMessageA(target, WM_SYSCOMMAND, SC_CLOSE, 0);
        Say("ok close");
        return true;
    }
    if (verb == "box") {
        std::string answer, wanted;
        split(answer, wanted);
        HWND box = nullptr;
        if (!Poll(gTimeoutMs, [&] { return (box = FindMessageBox()) != nullptr; })) return Fail("no box");
        Sleep(150);
        std::string caption = TextOf(box), text = TextOf(GetDlgItem(box, 0xFFFF));
        Say("box\t" + Escape(caption) + "\t" + Escape(text));
        Press(box, answer);
        Poll(SettleMs, [&] { return !IsWindow(box) || !IsWindowVisible(box); });
        if (!wanted.empty() && wanted != text) return Fail("box text");
        return true;
    }
    if (verb == "nobox") {
        HWND box = nullptr;
        if (Poll(DWORD(atoi(rest.c_str())), [&] { return (box = FindMessageBox()) != nullptr; })) {
            Say("box\t" + Escape(TextOf(box)) + "\t" + Escape(TextOf(GetDlgItem(box, 0xFFFF))));
            return Fail("a box appeared");
        }
        Say("ok nobox");
        return true;
    }
    if (verb == "boxup") {
        if (!Poll(gTimeoutMs, [] { return FindMessageBox() != nullptr; })) return Fail("no box");
        Say("ok boxup");
        return true;
    }
    if (verb == "files") {
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((rest + "\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return Fail("files: cannot list " + rest);
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                Say(std::string("file\t") + found.cFileName + "\t" + std::to_string(found.nFileSizeLow));
        } while (FindNextFileA(search, &found));
        FindClose(search);
        Say("ok files");
        return true;
    }
    if (verb == "dialog") {
        HWND dialog = nullptr;
        if (!Poll(gTimeoutMs, [&] { return (dialog = FindOverwriteDialog()) != nullptr; }))
            return Fail("no overwrite dialog");
        gDialogTarget = true;
        gDialog = dialog;
        HWND frame = FindFrame();
        Say("ok dialog\t" + Escape(TextOf(dialog)) + "\t" + Escape(TextOf(GetDlgItem(dialog, 1016))) +
            (frame && !IsWindowEnabled(frame) ? "\tframe disabled" : "\tframe enabled"));
        return true;
    }
    if (verb == "frame") {
        gDialogTarget = false;
        Say("ok frame");
        return true;
    }
    if (verb == "closed") {
        // The next question may already be up: wait for this one to go.
        if (!Poll(gTimeoutMs, [&] { return !IsWindow(gDialog) || !IsWindowVisible(gDialog); }))
            return Fail("dialog still there");
        gDialogTarget = false;
        Say("ok closed");
        return true;
    }
    if (verb == "size") {
        HWND target = Target();
        RECT rect = {};
        if (!target || !GetWindowRect(target, &rect)) return Fail("size: no window");
        Say("size " + std::to_string(rect.right - rect.left) + " " + std::to_string(rect.bottom - rect.top));
        return true;
    }
    if (verb == "font") {
        HWND control = Control(atoi(rest.c_str()));
        if (!control) return Fail("font: no control");
        DWORD_PTR font = 0;
        SendMessageTimeoutA(control, WM_GETFONT, 0, 0, SMTO_ABORTIFHUNG, 2000, &font);
        LOGFONTA description = {};
        if (!font || !GetObjectA(HGDIOBJ(font), sizeof description, &description)) {
            Say("font " + rest + " unknown");
            return true;
        }
        Say("font " + rest + " face=" + description.lfFaceName + " height=" + std::to_string(description.lfHeight) +
            " weight=" + std::to_string(description.lfWeight));
        return true;
    }
    if (verb == "rect") {
        HWND frame = nullptr, control = nullptr;
        RECT outer = {}, rect = {};
        if (!Poll(SettleMs, [&] {
                int id = atoi(rest.c_str());
                frame = FindFrame();
                control = id == 0 && frame ? CurrentPage(frame) : id == -1 ? frame : Control(id);
                if (!control || !GetWindowRect(frame, &outer)) return false;
                if (id != -1) return GetWindowRect(control, &rect) != 0;
                GetClientRect(frame, &rect);
                MapWindowPoints(frame, nullptr, reinterpret_cast<POINT*>(&rect), 2);
                return true;
            }))
            return Fail("rect: no control " + rest);
        Say("rect " + rest + " " + std::to_string(rect.left - outer.left) + " " + std::to_string(rect.top - outer.top) +
            " " + std::to_string(rect.right - outer.left) + " " + std::to_string(rect.bottom - outer.top));
        return true;
    }
    if (verb == "fits") {
        HWND control = Control(atoi(rest.c_str()));
        if (!control) return Fail("fits: no control " + rest);
        std::string why = TextFits(control);
        if (!why.empty()) return Fail("fits " + rest + ": " + why);
        return true;
    }
    if (verb == "browse") {
        if (!Run("click", "103")) return false;
        HWND browser = nullptr;
        if (!Poll(gTimeoutMs, [&] { return (browser = FindBrowser()) != nullptr; })) return Fail("no folder browser");
        Sleep(300);
        Say("ok browser\t" + Escape(TextOf(browser)));
        PostMessageA(browser, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), LPARAM(GetDlgItem(browser, IDCANCEL)));
        if (!Poll(gTimeoutMs, [&] { return FindBrowser() == nullptr; })) return Fail("folder browser stays");
        return true;
    }
    if (verb == "shot") {
        // The frame's rectangle (the dialog in front lies over it) lets the
        // caller photograph only the wizard.
        Sleep(500);   // repaints after the last action
        DeleteFileA(rest.c_str());   // a picture of an earlier run is not this one
        RECT rect = {};
        HWND frame = FindFrame();
        if (frame) GetWindowRect(frame, &rect);
        Say("shot " + rest + " " + std::to_string(rect.left) + " " + std::to_string(rect.top) + " " +
            std::to_string(rect.right - rect.left) + " " + std::to_string(rect.bottom - rect.top));
        if (!Poll(gTimeoutMs, [&] { return FileReady(rest); })) return Fail("no screenshot");
        return true;
    }
    if (verb == "sleep") {
        Sleep(DWORD(atoi(rest.c_str())));
        return true;
    }
    if (verb == "exit") {
        if (WaitForSingleObject(gProcess.hProcess, gTimeoutMs) != WAIT_OBJECT_0) return Fail("still running");
        DWORD code = 0;
        GetExitCodeProcess(gProcess.hProcess, &code);
        if (long(code) != strtol(rest.c_str(), nullptr, 0)) return Fail("exit code " + std::to_string(long(code)));
        Say("ok exit " + rest);
        return true;
    }
    return Fail("unknown command " + verb);
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    int timeoutSeconds = 60;
    if (i + 1 < argc && strcmp(argv[i], "--timeout") == 0) {
        timeoutSeconds = atoi(argv[i + 1]);
        i += 2;
    }
    if (i + 1 >= argc) {
        fprintf(stderr, "usage: wizard_driver [--timeout S] SCRIPT PROGRAM [TAIL]\n");
        return 2;
    }
    gTimeoutMs = DWORD(timeoutSeconds) * 1000;
    // Rectangles and screenshots in the display's own pixels, whatever the
    // program's DPI awareness.
    SetProcessDPIAware();
    std::ifstream script(argv[i]);
    std::string commandLine = std::string("\"") + argv[i + 1] + "\"";
    if (i + 2 < argc) commandLine += std::string(" ") + argv[i + 2];
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back(0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &gProcess)) {
        fprintf(stderr, "wizard_driver: cannot start %s (error %lu)\n", argv[i + 1], GetLastError());
        return 2;
    }
    bool failed = false;
    std::string command;
    while (!failed && std::getline(script, command)) {
        if (!command.empty() && command.back() == '\r') command.pop_back();
        if (command.empty() || command[0] == '#') continue;
        Say("> " + command);
        size_t space = command.find(' ');
        failed = !Run(command.substr(0, space), space == std::string::npos ? "" : command.substr(space + 1));
    }
    if (WaitForSingleObject(gProcess.hProcess, failed ? 0 : gTimeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(gProcess.hProcess, 0xDEAD);
        Say("timeout");
    } else {
        DWORD code = 0;
        GetExitCodeProcess(gProcess.hProcess, &code);
        char text[32];
        snprintf(text, sizeof text, "exit\t%08lx", static_cast<unsigned long>(code));
        Say(text);
    }
    return failed ? 1 : 0;
}
