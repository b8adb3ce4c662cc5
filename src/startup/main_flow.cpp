// Start-up and the main flow of a run.
#include "startup/main_flow.h"
#include "base/owners.h"
#include "base/resource_ids.h"

#include "extract/extract.h"
#include "startup/command.h"
#include "startup/extension.h"
#include "startup/package_open.h"
#include "base/texts.h"

#include <commctrl.h>

#include <cstdlib>
#include <cstring>

namespace {

// On success the buffer starts as an empty text, so it can be read or appended to before anything
// is written. A null return becomes MessageNoMemory in InitProgram.
char* AllocateBuffer(int size) {
    char* buffer = static_cast<char*>(malloc(size_t(size)));
    if (buffer) buffer[0] = 0;
    return buffer;
}

// The size passed is one less than the buffer, so a terminator always fits. A missing value, or
// one too long for the buffer, gives null.
char* ReadFolderValue(HKEY key, const char* name) {
    char value[PathBufferSize];
    DWORD size = sizeof value - 1;
    DWORD type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS)
        return nullptr;
    // A value stored without a terminator gets one here, and one stored with it keeps it. After a
    // successful query size is below sizeof value, so the clamp only guards the index.
    value[size < sizeof value ? size : sizeof value - 1] = 0;
    return CopyText(value, strlen(value));
}

// Both copies stop at the buffer, and lstrcpynA keeps the last byte for the terminator. If first
// leaves five bytes free, only four characters of second are kept. The result is a heap copy.
char* JoinText(const char* first, const char* second) {
    char joined[PathBufferSize];
    lstrcpynA(joined, first, PathBufferSize);
    int length = lstrlenA(joined);
    lstrcpynA(joined + length, second, PathBufferSize - length);
    return CopyText(joined, strlen(joined));
}

// Other switch values leave the header's extractToTemp as it is.
void ApplyFolderChoice() {
    if (gSettings.folderChoiceSwitch == ChoiceTemporary) gSettings.extractToTemp = 1;
    else if (gSettings.folderChoiceSwitch == ChoiceKeep) gSettings.extractToTemp = 0;
}

}  // namespace

// The two registry folders are optional. If the key cannot be opened, those entries keep their
// earlier values.
void FindSystemFolders() {
    HKEY opened;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", 0, KEY_READ,
                      &opened) == ERROR_SUCCESS) {
        RegistryKey key(opened);
        gSystemFolders.entries[FolderProgramFiles] = ReadFolderValue(key.Get(), "ProgramFilesDir");
        gSystemFolders.entries[FolderCommonFiles] = ReadFolderValue(key.Get(), "CommonFilesDir");
    }
    char path[PathBufferSize];
    UINT length = GetWindowsDirectoryA(path, PathBufferSize);
    // A result of PathBufferSize or more means the buffer was too small and gives the size needed.
    // Length 0 turns that into an empty text instead of a cut path.
    if (length >= PathBufferSize) length = 0;
    path[length] = 0;
    gSystemFolders.entries[FolderWindows] = CopyText(path, length);
    // SYSTEM32 is built from the Windows folder, not asked of the system. With an empty Windows
    // folder it becomes "\SYSTEM32".
    gSystemFolders.entries[FolderSystem32] = JoinText(path, "\\SYSTEM32");

    length = GetSystemDirectoryA(path, PathBufferSize);
    if (length >= PathBufferSize) length = 0;
    gSystemFolders.entries[FolderSystem] = CopyText(path, length);

    // The returned path ends in a backslash, which is stripped before the existence check and the
    // copy.
    length = GetTempPathA(PathBufferSize, path);
    if (length >= PathBufferSize) length = 0;
    path[length] = 0;
    StripBackslash(path);
    // When the folder the system names does not exist, <Windows>\TEMP is used and created.
    if (FolderExists(path)) {
        gSystemFolders.entries[FolderTemp] = CopyText(path, strlen(path));
    } else {
        const char* windows = gSystemFolders.entries[FolderWindows];
        gSystemFolders.entries[FolderTemp] = JoinText(windows ? windows : "", "\\TEMP");
        if (gSystemFolders.entries[FolderTemp]) CreateFolderPath(gSystemFolders.entries[FolderTemp]);
    }
}

// Order matters: the buffers come first, and FindSystemFolders runs before OpenPackage, whose
// header records ask SystemFolder for the temporary folder and %digit% folders. The rich-edit
// library is loaded before any page exists.
MessageId InitProgram(HINSTANCE instance, char* commandLine, int showCommand) {
    gRun.instance = instance;
    gSettings.showCommand = showCommand;
    gRun.scratchText = AllocateBuffer(ScratchTextSize);
    gRun.passwordBuffer = AllocateBuffer(PasswordBufferSize);
    gRun.piecesFolder = AllocateBuffer(PathBufferSize);
    gRun.extractFolder = AllocateBuffer(PathBufferSize);
    gRun.extractRoot = AllocateBuffer(PathBufferSize);
    if (!gRun.scratchText || !gRun.passwordBuffer || !gRun.piecesFolder || !gRun.extractFolder ||
        !gRun.extractRoot)
        return MessageNoMemory;
    FindSystemFolders();
    // The welcome and licence pages need the rich-edit class; without it
    // they simply show less.
    gRun.richEditLibrary = LoadLibraryA("RICHED32.DLL");

    char* programPath = AllocateBuffer(PathBufferSize);
    if (programPath == nullptr) return MessageNoMemory;
    // A cut path returns the full buffer size, so the terminator goes on the last byte instead of
    // past it.
    DWORD length = GetModuleFileNameA(nullptr, programPath, PathBufferSize);
    programPath[length < PathBufferSize ? length : PathBufferSize - 1] = 0;
    // Any non-zero result from the header ends start-up; programPath is freed either way.
    MessageId result = OpenPackage(programPath);
    free(programPath);
    if (result != 0) return result;

    // After the header, so that only the command line can change it.
    gSettings.overwriteMode = OverwriteAsk;
    if (commandLine && *commandLine) ParseCommandLine(commandLine);
    return 0;
}

// Pages are added in the order welcome, licence, password, folder, progress, finish. That is at
// most six, within WizardPageCapacity.
int BuildWizardPages(WizardPage* pages) {
    int count = 0;
    // Zero pages makes RunMainFlow extract directly, without a wizard.
    if (gSettings.silent) {
        ApplyFolderChoice();
        return 0;
    }
    if ((gSettings.welcomeText || gSettings.welcomeItemsPresent) &&
        !(gSettings.optionFlags & OptionNoWelcome)) {
        AddWizardPage(&pages[count++], WelcomePageTemplate, WelcomePageProc, WizardPageExterior);
        gRun.pagesIncluded |= PageIncludedWelcome;
    }
    if (gSettings.licenseText) {
        AddWizardPage(&pages[count++], LicensePageTemplate, LicensePageProc, 0);
        gRun.pagesIncluded |= PageIncludedLicense;
    }
    if (gSettings.passwordCheckText) {
        AddWizardPage(&pages[count++], PasswordPageTemplate, PasswordPageProc, 0);
        gRun.pagesIncluded |= PageIncludedPassword;
    }
    // PageHide never shows the folder page and PageShow always shows it. Otherwise it needs both a
    // header target folder and the header's showFolderPage flag.
    if (gSettings.folderPageSwitch != PageHide &&
        (gSettings.folderPageSwitch == PageShow || (gSettings.targetFolder && gSettings.showFolderPage))) {
        // The form follows the header's extractToTemp, before /c or /d apply.
        bool twoChoice = gSettings.folderPageFormSwitch == FormTwoChoice ||
                         (gSettings.folderPageFormSwitch == FormNone && gSettings.extractToTemp);
        if (twoChoice) AddWizardPage(&pages[count++], FolderChoicePageTemplate, FolderChoicePageProc, 0);
        else AddWizardPage(&pages[count++], FolderPageTemplate, FolderPageProc, 0);
        gRun.pagesIncluded |= PageIncludedFolder;
    }
    // The folder choice is applied after the folder page's form is picked.
    ApplyFolderChoice();
    AddWizardPage(&pages[count++], ProgressPageTemplate, ProgressPageProc, 0);
    // With a command to run, the wizard has no finish page and ends with the progress page.
    if (gSettings.runCommand == nullptr) AddWizardPage(&pages[count++], FinishPageTemplate, FinishPageProc, WizardPageExterior);
    return count;
}

// Order: extension start-up, the optional start prompt, then the wizard or direct extraction, the
// piece-check result, and finally the package command.
MessageId RunMainFlow() {
    InitCommonControls();
    // A veto ends the run before any prompt or page appears.
    if (CallPackageStartup() != 0) return ResultExtensionVeto;

    // Without a header title the caption is the localised product caption, in scratchText. Any
    // answer but Yes ends the run with 0: nothing is extracted and no message is shown.
    if (!gSettings.silent && gSettings.startPrompt) {
        const char* caption = gSettings.title;
        if (caption == nullptr) {
            LookupTextWithFallback("Strings", MessageProductCaption, MessageProductCaption, gRun.scratchText,
                                   ScratchTextSize);
            caption = gRun.scratchText;
        }
        if (MessageBoxA(GetDesktopWindow(), gSettings.startPrompt, caption, MB_YESNO) != IDYES) return 0;
    }

    WizardPage pages[WizardPageCapacity] = {};
    int pageCount = BuildWizardPages(pages);
    MessageId result = 0;
    bool succeeded;
    if (pageCount > 0) {
        WizardSheetHeader header = {};
        header.instance = gRun.instance;
        header.pageCount = pageCount;
        header.startPage = 0;
        header.pages = pages;
        header.sheetCallback = WizardSheetCallback;
        // Deleted when the wizard is over, at the end of this block.
        GdiObject<HBITMAP> headerPicture(static_cast<HBITMAP>(
            LoadImageA(gRun.instance, MAKEINTRESOURCEA(HeaderPicture), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION)));
        GdiObject<HPALETTE> headerPalette(CreatePaletteFromBitmap(HeaderPicture));
        header.headerPicture = headerPicture.Get();
        header.headerPalette = headerPalette.Get();
        sidePicturePalette = CreatePaletteFromBitmap(SidePicture);
        // Only WizardResultFinish counts as success.
        int ending = RunWizardSheet(&header);
        // The header texts of each page are freed once the sheet is gone.
        for (int i = 0; i < pageCount; ++i) {
            FreeText(pages[i].headerTitle);
            FreeText(pages[i].headerSubtitle);
        }
        succeeded = ending == WizardResultFinish;
        // A failed unpacking ends the wizard too (on the finish page, or
        // through Finish before the command): its message is the result, and
        // the command does not run on partial files.
        if (gRun.lastResult > 0 && !gRun.cancelled) {
            result = gRun.lastResult;
            succeeded = false;
        }
    } else {
        // A null argument runs the extraction with no wizard.
        result = ExtractPackage(nullptr);
        succeeded = result == 0;
    }
    // A failed piece check decides the result even after a cancel or a finished wizard, and it
    // keeps the command from running.
    if (gRun.pieceCheckFailed) {
        result = gRun.lastResult;
        succeeded = false;
    }
    // The command runs only after a successful ending with no cancel and no notify error, and only
    // with a non-empty command. Its result replaces the 0.
    if (succeeded && !gRun.cancelled && gRun.notifyError == 0 && gSettings.runCommand &&
        gSettings.runCommand[0])
        result = RunPackageCommand();
    return result;
}
