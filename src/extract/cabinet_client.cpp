// The program's side of the cabinet reader: the platform's files and heap
// behind the reader's callbacks, and the notification handler that decides
// where every file goes.
#include "cabinet/cabinet_format.h"
#include "extract/extract.h"
#include "base/owners.h"
#include "base/resource_ids.h"
#include "extract/file_calls.h"
#include "extract/overwrite.h"
#include "package/stored_name.h"
#include "base/package_settings.h"
#include "base/texts.h"

#include <commctrl.h>

#include <cstring>

namespace {

constexpr int StatusLineControl = 125;
constexpr int32_t ReadWriteOpenFlags = 0x8000;
constexpr int32_t OpenModeReadWrite = 0x180;
constexpr uint16_t RestoredAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                        FILE_ATTRIBUTE_ARCHIVE;
// Attributes of an existing file that make the system refuse to replace it
// with a plain new file: read-only always, hidden and system unless the new
// file asks for them too.
constexpr DWORD ReplaceBlockingAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

const CabinetIoCallbacks cabinetIo = {CabAlloc, CabFree, CabOpen, CabRead, CabWrite, CabClose, CabSeek};

// Whether building a target path makes sure its folder exists: always, once
// per folder during one unpacking (the folder was made for an earlier file),
// or never (the path of a file already written).
enum FolderCheck { FolderCheckAlways, FolderCheckOnce, FolderCheckNever };

char verifiedFolder[PathBufferSize];

char* BuildTargetPath(char* out, const char* base, const char* name, FolderCheck check);

HANDLE HandleOf(CabinetHandle handle) { return reinterpret_cast<HANDLE>(handle); }

// The target of the file being unpacked: the extension library may rewrite it.
char targetPath[PathBufferSize];

// The file this client opened for the reader, while the reader writes it:
// its handle, its path, and whether it is new (no attributes of its own yet).
struct OpenTarget {
    CabinetHandle handle;
    char path[PathBufferSize];
    bool createdNew;
};
OpenTarget openTarget = {-1, "", false};

// Free bytes left on the target drive by the last query, less what was
// unpacked since. Asking the system for every file is costly and the answer
// hardly moves, so it is asked again only when this estimate runs low.
uint64_t roomLeft;
constexpr uint64_t RoomMargin = 64u << 20;

// The room check for one file: on the last answer while it leaves a good
// margin, else on a fresh one.
bool RoomForFile(uint32_t size) {
    if (roomLeft < uint64_t(size) + RoomMargin) {
        uint64_t total = 0, totalFree = 0;
        if (!QueryDiskSpace(gRun.extractRoot, &roomLeft, &total, &totalFree)) roomLeft = 0;
        if (roomLeft < size) return false;
    }
    roomLeft -= size;
    return true;
}

// The name of the file being unpacked in the ANSI code page, when the
// cabinet marks it UTF-8.
char ansiName[PathBufferSize];

// Points a UTF-8 name (the cabinet's name-is-UTF-8 attribute) at its form
// in the ANSI code page, in which every path of this program is written.
// 0, or the message for a name that is no UTF-8 or has no such form here
// (a Japanese name on a Western system): writing it under another name would
// be wrong, and the system refuses the '?' the conversion puts in.
MessageId UseAnsiName(CabinetNotification* n) {
    if (!(n->attributes & FileAttributeNameIsUtf) || GetACP() == CP_UTF8) return 0;
    WCHAR wide[PathBufferSize];
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, n->text1, -1, wide, PathBufferSize) == 0)
        return MessageCabinetBase + int32_t(CabCorrupt);
    BOOL lost = FALSE;
    if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, ansiName, PathBufferSize, nullptr, &lost) == 0 ||
        lost)
        return MessageCabinetBase + int32_t(CabWriteFailed);
    n->text1 = ansiName;
    return 0;
}

// When the message queue was last drained during unpacking, and how often.
DWORD lastPump;
constexpr DWORD PumpInterval = 20;

// A drive and colon followed by two backslashes open as with one: the copy in
// `fixed`, or the path itself.
const char* SingleRootSeparator(const char* path, char* fixed) {
    size_t length = strlen(path);
    if (length > 3 && length < size_t(PathBufferSize) && path[1] == ':' && path[2] == '\\' && path[3] == '\\') {
        memcpy(fixed, path, 3);
        memcpy(fixed + 3, path + 4, length - 3);
        return fixed;
    }
    return path;
}

// Shows the system's reason why `path` did not open, with the path as the
// caption.
void ReportOpenFailure(const char* path) { MessageBoxA(nullptr, SystemErrorText(), path, MB_OK); }

// Creates the target anew. A file in the way loses the attributes that keep
// the system from replacing it first, as the user agreed to replace it; the
// file gets its own attributes when it is closed.
CabinetHandle CreateTarget(const char* path) {
    char fixed[PathBufferSize];
    const char* openPath = SingleRootSeparator(path, fixed);
    DWORD attributes = gFileCalls.getFileAttributes(openPath);
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        (attributes & ReplaceBlockingAttributes))
        gFileCalls.setFileAttributes(openPath, (attributes & ~ReplaceBlockingAttributes) | FILE_ATTRIBUTE_ARCHIVE);
    HANDLE file = gFileCalls.createFile(openPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = GetLastError();
    if (file == INVALID_HANDLE_VALUE) {
        ReportOpenFailure(path);
        return -1;
    }
    openTarget.handle = reinterpret_cast<CabinetHandle>(file);
    lstrcpynA(openTarget.path, path, PathBufferSize);
    openTarget.createdNew = error != ERROR_ALREADY_EXISTS;
    return openTarget.handle;
}

void SetFileTimeFrom(HANDLE file, const CabinetNotification* notification) {
    FILETIME local, universal;
    if (DosDateTimeToFileTime(notification->date, notification->time, &local) &&
        LocalFileTimeToFileTime(&local, &universal))
        SetFileTime(file, &universal, nullptr, &universal);
}

bool KeepsFolderPaths() {
    return gSettings.folderPathsMarker != nullptr && (gSettings.optionFlags & OptionFolderPaths) != 0;
}

bool AppendText(char* out, const char* text) {
    size_t length = strlen(out);
    size_t added = strlen(text);
    if (length + added >= size_t(PathBufferSize)) return false;
    memcpy(out + length, text, added + 1);
    return true;
}

CabinetHandle CopyFileNotification(CabinetNotification* n) {
    openTarget.handle = -1;
    if (gRun.extractRoot[0] && !RoomForFile(uint32_t(n->size))) {
        gRun.notifyError = MessageNoDiskSpace;
        return -1;
    }
    if (BuildTargetPath(targetPath, gRun.extractFolder, n->text1, FolderCheckOnce) == nullptr) {
        gRun.notifyError = MessageCabinetBase + int32_t(CabCorrupt);
        return -1;
    }
    if (gSettings.unpackFile) {
        int32_t answer = gSettings.unpackFile(targetPath);
        targetPath[PathBufferSize - 1] = 0;
        if (answer != 1) return CabinetHandle(answer);
    }
    // Replacing every file needs no existence test: the file is created anew
    // either way.
    if (gSettings.overwriteMode != OverwriteAll && GetFileAttributesA(targetPath) != INVALID_FILE_ATTRIBUTES) {
        if (gSettings.overwriteMode == OverwriteNever) return 0;
        bool overwrite = AskOverwrite(targetPath, &gSettings.overwriteMode);
        if (gRun.cancelled) return -1;
        if (!overwrite) return 0;
        return CreateTarget(targetPath);
    }
    if (gRun.cancelled) return -1;
    return CreateTarget(targetPath);
}

// The reader is done with a file: close it and give it the cabinet's date,
// time and attributes, on the path the cabinet's name gives.
void CloseFileNotification(CabinetNotification* n) {
    char path[PathBufferSize];
    BuildTargetPath(path, gRun.extractFolder, n->text1, FolderCheckNever);
    bool ours = n->handle == openTarget.handle && lstrcmpA(path, openTarget.path) == 0;
    openTarget.handle = -1;
    if (!ours) {
        CabClose(n->handle);
        if (path[0]) RestoreTimeAndAttributes(path, n);
        return;
    }
    // Still open for writing: no need to open the file again.
    SetFileTimeFrom(HandleOf(n->handle), n);
    CabClose(n->handle);
    uint16_t attributes = n->attributes & RestoredAttributes;
    if (!(openTarget.createdNew && attributes == FILE_ATTRIBUTE_ARCHIVE)) SetFileAttributesA(path, attributes);
}

}  // namespace

FileCalls gFileCalls = {CreateFileA, GetFileAttributesA, SetFileAttributesA, WriteFile};

void* CabAlloc(uint32_t size) { return size ? HeapAlloc(GetProcessHeap(), 0, size) : nullptr; }

void CabFree(void* block) {
    if (block) HeapFree(GetProcessHeap(), 0, block);
}

CabinetHandle CabOpen(const char* path, int32_t flags, int32_t) {
    char fixed[PathBufferSize];
    path = SingleRootSeparator(path, fixed);
    DWORD access = GENERIC_READ | GENERIC_WRITE;
    DWORD creation = OPEN_ALWAYS;
    if (flags == 0) {
        access = GENERIC_READ;
        creation = OPEN_EXISTING;
    } else if (flags == 1) {
        access = GENERIC_WRITE;
        creation = CREATE_ALWAYS;
    }
    if (flags & 0x300) creation = CREATE_ALWAYS;
    HANDLE file = gFileCalls.createFile(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, creation,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ReportOpenFailure(path);
        return -1;
    }
    return reinterpret_cast<CabinetHandle>(file);
}

int32_t CabRead(CabinetHandle handle, void* buffer, uint32_t count) {
    DWORD read = 0;
    if (!ReadFile(HandleOf(handle), buffer, count, &read, nullptr)) return 0;
    return int32_t(read);
}

int32_t CabWrite(CabinetHandle handle, const void* buffer, uint32_t count) {
    DWORD written = 0;
    if (!gFileCalls.writeFile(HandleOf(handle), buffer, count, &written, nullptr)) return -1;
    return int32_t(written);
}

int32_t CabClose(CabinetHandle handle) { return CloseHandle(HandleOf(handle)) ? 0 : -1; }

int32_t CabSeek(CabinetHandle handle, int32_t offset, int32_t origin) {
    return int32_t(SetFilePointer(HandleOf(handle), offset, nullptr, origin == 1 ? FILE_CURRENT : FILE_BEGIN));
}

void CollapseRepeats(const char* source, char* destination, char repeated) {
    char previous = 0;
    size_t out = 0;
    for (size_t i = 0; source[i]; ++i) {
        char c = source[i];
        if (!(c == repeated && previous == repeated)) destination[out++] = c;
        previous = c;
    }
    destination[out] = 0;
}

namespace {

char* BuildTargetPath(char* out, const char* base, const char* name, FolderCheck check) {
    char work[PathBufferSize];
    lstrcpynA(work, name, PathBufferSize);
    for (char* p = work; *p; ++p)
        if (*p == '/') *p = '\\';
    out[0] = 0;
    if (CheckStoredName(work, PathBufferSize) != StoredNameInside) return nullptr;
    char* separator = strrchr(work, '\\');
    const char* filePart = work;
    const char* folderPart = nullptr;
    if (separator) {
        *separator = 0;
        folderPart = work;
        filePart = separator + 1;
    }
    if (!AppendText(out, base)) return nullptr;
    if (KeepsFolderPaths()) {
        if (folderPart && !AppendText(out, folderPart)) {
            out[0] = 0;
            return nullptr;
        }
        // A share keeps the two backslashes it begins with.
        char* collapsed = (out[0] == '\\' && out[1] == '\\') ? out + 1 : out;
        CollapseRepeats(collapsed, collapsed, '\\');
        if (check == FolderCheckAlways || (check == FolderCheckOnce && lstrcmpA(out, verifiedFolder) != 0)) {
            if (!FolderExists(out)) CreateFolderPath(out);
            if (check == FolderCheckOnce && FolderExists(out)) lstrcpynA(verifiedFolder, out, PathBufferSize);
        }
        AppendBackslash(out);
    }
    if (!AppendText(out, filePart)) {
        out[0] = 0;
        return nullptr;
    }
    return out;
}

}  // namespace

char* TargetPathFor(char* out, const char* base, const char* name) {
    return BuildTargetPath(out, base, name, FolderCheckAlways);
}

int RestoreTimeAndAttributes(const char* path, const CabinetNotification* notification) {
    // Only a file that is there: a path the extension library moved the
    // file away from must not appear as an empty file.
    KernelHandle file(CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) SetFileTimeFrom(file.Get(), notification);
    SetFileAttributesA(path, notification->attributes & RestoredAttributes);
    return 0;
}

void ShowUnpackProgress(const char* name) {
    if (gRun.progressPage == nullptr || gRun.cancelled) return;
    const char* filePart = name;
    for (const char* p = name; *p; p = CharNextA(p))
        if (*p == '\\') filePart = p + 1;
    char format[PathBufferSize];
    LookupTextWithFallback("Dialog1005", StatusLineControl, MessageUnpackingFile, format, PathBufferSize);
    FormatPackageText(gRun.scratchText, ScratchTextSize, format, &filePart, 1, nullptr, 0);
    SetDlgItemTextA(gRun.progressPage, StatusLineControl, gRun.scratchText);
    SendDlgItemMessageA(gRun.progressPage, ProgressBarControl, PBM_STEPIT, 0, 0);
}

CabinetHandle OnCabinetNotification(int32_t kind, CabinetNotification* n) {
    // Each drain of the message queue is a round trip to the window system;
    // a few dozen a second keep the wizard painted and its Cancel button
    // working, where one per notification would cost more than creating
    // many small files.
    DWORD now = GetTickCount();
    if (now - lastPump >= PumpInterval) {
        PumpMessages(0);
        lastPump = now;
    }
    switch (kind) {
    case NotifyPartialFile:
        gRun.notifyError = MessageCrcFailure;
        return -1;
    case NotifyCopyFile:
        if (MessageId fault = UseAnsiName(n)) {
            gRun.notifyError = fault;
            return -1;
        }
        return CopyFileNotification(n);
    case NotifyCloseFile:
        UseAnsiName(n);  // the same name that made the file
        ShowUnpackProgress(n->text1);
        CloseFileNotification(n);
        return 1;
    case NotifyNextCabinet:
        // Pieces are independent cabinets: data that goes on in another one
        // cannot be followed, and asking again would not find it either.
        if (n->error != CabOk) {
            gRun.notifyError = MessageCabinetBase + n->error;
            return -1;
        }
        {
            char path[PathBufferSize];
            PiecePath(path, n->cabinetIndex);
            lstrcpynA(n->text3, path, 257);
        }
        return 0;
    default:
        return 100;
    }
}

MessageId UnpackPieces(HWND progressPage) {
    const char* folder = (gSettings.targetFolder && !gSettings.extractToTemp) ? gSettings.targetFolder
                                                                              : gRun.piecesFolder;
    lstrcpynA(gRun.extractFolder, folder, PathBufferSize);
    CreateFolderPath(gRun.extractFolder);
    AppendBackslash(gRun.extractFolder);
    DriveRootOf(gRun.extractFolder, gRun.extractRoot);

    CabinetErrorRecord errors = {};
    CabinetReader* reader = CabinetReaderCreate(&cabinetIo, 1, &errors);
    if (reader == nullptr) return MessageDecompressStart;
    if (gRun.extractRoot[0] && !CheckRoomForContents(gRun.extractRoot, progressPage)) {
        CabinetReaderDestroy(reader);
        return ResultDeclinedDiskSpace;
    }
    gRun.cancelled = false;
    roomLeft = 0;
    verifiedFolder[0] = 0;
    lastPump = GetTickCount() - PumpInterval;
    MessageId result = 0;
    char path[PathBufferSize];
    for (int n = 1; PiecePath(path, n), PathExists(path, 0); ++n) {
        CabinetHandle piece = CabOpen(path, ReadWriteOpenFlags, OpenModeReadWrite);
        CabinetInfo info = {};
        if (piece == -1 || !CabinetReaderIsCabinet(reader, piece, &info)) {
            if (piece != -1) CabClose(piece);
            CabinetReaderDestroy(reader);
            return MessageExeCorrupt;
        }
        if (progressPage) {
            SendDlgItemMessageA(progressPage, ProgressBarControl, PBM_SETRANGE, 0, MAKELPARAM(0, info.fileCount));
            SendDlgItemMessageA(progressPage, ProgressBarControl, PBM_SETSTEP, 1, 0);
            SendDlgItemMessageA(progressPage, ProgressBarControl, PBM_SETPOS, 0, 0);
        }
        char name[32];
        wsprintfA(name, "kvlo%d.pkg", n);
        if (!CabinetReaderCopy(reader, name, gRun.piecesFolder, 0, OnCabinetNotification, nullptr, nullptr))
            result = gRun.notifyError ? gRun.notifyError : MessageCabinetBase + errors.code;
        CabClose(piece);
        if (gRun.cancelled || result != 0) break;
    }
    CabinetReaderDestroy(reader);
    return result;
}
