// Texts: the language file first where there is one, else the built-in
// string table.
#include "base/texts.h"

#include "base/package_settings.h"
#include "package/language_keys.h"

namespace {

constexpr int MessageTextSize = 512;
constexpr int CaptionSize = 50;
constexpr int SystemErrorSize = 256;

// The longest texts that `karvello build` lets into a language file are
// those these buffers hold.
static_assert(MessageTextSize - 1 == languageMessageMax && CaptionSize - 1 == languageCaptionMax);
static_assert(PathBufferSize - 1 == languageTextMax && ScratchTextSize - 1 == languageControlTextMax);

char systemErrorText[SystemErrorSize];

}  // namespace

int LookupPackageText(const char* section, int key, char* buffer, int size) {
    if (gSettings.languageFilePath == nullptr) return 0;
    // Twelve bytes hold any int in decimal: "-2147483648" is 11 characters plus the terminator.
    char keyText[12];
    wsprintfA(keyText, "%d", key);
    // With the "" default, a missing key writes "" and returns 0. A longer value is cut to size -
    // 1 characters.
    return int(GetPrivateProfileStringA(section, keyText, "", buffer, DWORD(size),
                                        gSettings.languageFilePath));
}

int LoadBuiltinText(int number, char* buffer, int size) {
    // When gRun.instance is still null, the string table is read from the process's own module.
    int count = LoadStringA(gRun.instance ? gRun.instance : GetModuleHandleA(nullptr), UINT(number),
                            buffer, size);
    // A missing string gives "", so callers always get a terminated buffer.
    if (count <= 0) {
        buffer[0] = 0;
        return 0;
    }
    return count;
}

int LookupTextWithFallback(const char* section, int key, int fallback, char* buffer, int size) {
    int count = LookupPackageText(section, key, buffer, size);
    // An empty value counts as missing: its count of 0 selects the built-in text.
    return count > 0 ? count : LoadBuiltinText(fallback, buffer, size);
}

int LookupTextWithOverride(int number, char* buffer, int size) {
    int count = LoadBuiltinText(number, buffer, size);
    // Unlike the fallback lookup, the language file wins even when its key is missing. The
    // built-in text is then overwritten with "" and the count is 0.
    if (gSettings.languageFilePath != nullptr) count = LookupPackageText("Strings", number, buffer, size);
    return count;
}

int ShowPackageMessage(HWND owner, MessageId text, MessageId caption, UINT style) {
    // 0 is no button id, so callers can tell that nothing was shown.
    if (gSettings.silent) return 0;
    char message[MessageTextSize];
    char title[CaptionSize];
    // With a language file, both texts come only from it. A missing key shows an empty text, not
    // the built-in one.
    if (gSettings.languageFilePath != nullptr) {
        LookupPackageText("Strings", text, message, MessageTextSize);
        LookupPackageText("Strings", caption, title, CaptionSize);
    } else {
        LoadBuiltinText(text, message, MessageTextSize);
        LoadBuiltinText(caption, title, CaptionSize);
    }
    // The package title is cut to 49 characters.
    if (gSettings.title != nullptr) lstrcpynA(title, gSettings.title, CaptionSize);
    return MessageBoxA(owner, message, title, style);
}

const char* SystemErrorText() {
    DWORD count = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 GetLastError(), 0, systemErrorText, SystemErrorSize, nullptr);
    // FormatMessageA gives 0 on failure. The upper bound keeps the terminator index inside the
    // buffer.
    if (count == 0 || count >= SystemErrorSize) count = 0;
    systemErrorText[count] = 0;
    // Strips the trailing line break the system adds: "Access is denied.\r\n" has count 19 and
    // ends at 17. The first character is always kept.
    while (count > 1 && (systemErrorText[count - 1] == ' ' || systemErrorText[count - 1] == '\t' ||
                         systemErrorText[count - 1] == '\r' || systemErrorText[count - 1] == '\n'))
        systemErrorText[--count] = 0;
    return systemErrorText;
}

void ApplyDialogTexts(HWND dialog, int dialogNumber, bool keepCaption) {
    char section[24];
    wsprintfA(section, "Dialog%d", dialogNumber);
    char caption[PathBufferSize];
    // Key 0 of the section is the caption. Without it, the window's current caption is read back
    // instead.
    if (LookupPackageText(section, 0, caption, PathBufferSize) == 0)
        GetWindowTextA(dialog, caption, PathBufferSize);
    if (!keepCaption && caption[0]) SetWindowTextA(dialog, caption);
    char controlText[ScratchTextSize];
    // Only direct children are visited, and each is keyed by its control id. For example, key 1002
    // of "Dialog1001" sets LicenseTextControl. A missing or empty key leaves the template text.
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if (LookupPackageText(section, GetDlgCtrlID(child), controlText, ScratchTextSize) > 0)
            SetWindowTextA(child, controlText);
    }
}
