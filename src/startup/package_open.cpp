// Finding the package behind the program's image, reading its header into
// gSettings and expanding the items the header carries.
#include "base/owners.h"
#include "startup/extension.h"
#include "package/header_settings.h"
#include "package/pe_image.h"
#include "startup/package_open.h"
#include "base/texts.h"

#include <lzexpand.h>

#include <cstdlib>
#include <cstring>

namespace {

// Replaces an owned text with a copy of a record's payload, when the header
// has the record.
void TakeText(char*& field, const HeaderPayload& payload) {
    if (!payload.present) return;
    FreeText(field);
    field = CopyText(reinterpret_cast<const char*>(payload.bytes), payload.length);
}

bool ReadFileAt(void* context, uint32_t offset, void* buffer, uint32_t size) {
    HANDLE file = static_cast<HANDLE>(context);
    if (SetFilePointer(file, LONG(offset), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
        GetLastError() != NO_ERROR)
        return false;
    DWORD read = 0;
    return ReadFile(file, buffer, size, &read, nullptr) && read == size;
}

bool WriteWholeFile(HANDLE file, const uint8_t* bytes, uint32_t length) {
    DWORD written = 0;
    return WriteFile(file, bytes, length, &written, nullptr) && written == length;
}

void ShowOpenFailure(const char* path) {
    MessageBoxA(nullptr, SystemErrorText(), path, MB_OK);
}

// A new unique file in the temporary folder, created empty by the system.
bool MakeTempFile(const char* prefix, char* path) {
    const char* folder = SystemFolder(FolderTemp);
    return folder != nullptr && GetTempFileNameA(folder, prefix, 0, path) != 0;
}

// The target folder of a record 9: false when its text gives no usable
// folder.
bool ExpandFolderRecord(const HeaderPayload& record) {
    char* text = CopyText(reinterpret_cast<const char*>(record.bytes), record.length);
    char* folder = static_cast<char*>(malloc(PathBufferSize));
    FreeText(gSettings.targetFolder);
    bool usable = true;
    if (text && folder) {
        usable = ExpandFolderTokens(text, folder);
        gSettings.targetFolder = folder;
        folder = nullptr;
    }
    FreeText(text);
    FreeText(folder);
    return usable;
}

}  // namespace

uint32_t ImageEndOffset(HANDLE programFile) {
    // The headers of the stub's own image lie in its first 4 KB; a file
    // whose headers need more is not a stub of ours.
    static uint8_t headers[4096];
    DWORD read = 0;
    if (SetFilePointer(programFile, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
        !ReadFile(programFile, headers, sizeof headers, &read, nullptr))
        return 0;
    PeImage image;
    uint32_t imageEnd = 0;
    if (ReadPeImage(headers, read, &image) != PeFault::none || !PeImageEnd(image, &imageEnd)) return 0;
    return imageEnd;
}

MessageId OpenPackage(const char* programPath) {
    KernelHandle opened(CreateFileA(programPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!opened) {
        ShowOpenFailure(programPath);
        return MessageCannotOpenProgram;
    }
    HANDLE file = opened.Get();
    MessageId result = MessageBadHeader;
    uint8_t* header = nullptr;
    uint32_t imageEnd = ImageEndOffset(file);
    DWORD fileSize = GetFileSize(file, nullptr);
    uint32_t headerLength = 0;
    if (imageEnd != 0 && fileSize == imageEnd) {
        result = MessageNoPackage;
    } else if (imageEnd != 0 && fileSize != INVALID_FILE_SIZE && fileSize > imageEnd &&
               fileSize - imageEnd >= 4 && ReadFileAt(file, imageEnd, &headerLength, 4) &&
               headerLength != 0 && headerLength <= fileSize - imageEnd - 4) {
        header = static_cast<uint8_t*>(malloc(headerLength));
        if (header == nullptr) {
            result = MessageNoMemory;
        } else if (ReadFileAt(file, imageEnd + 4, header, headerLength)) {
            DescrambleHeader(header, headerLength);
            result = ParseHeader(header, headerLength);
            if (result == 0) {
                gSettings.headerLength = headerLength;
                gSettings.piecesOffset = headerLength + imageEnd + 4;
            }
        }
    }
    free(header);
    return result;
}

MessageId ParseHeader(const uint8_t* header, uint32_t length) {
    static HeaderLayout layout;   // 2 KB: kept off the small stack of the stub
    if (ParseHeaderLayout(header, length, &layout) != 0) return MessageBadHeader;
    // The pieces are addressed with 32-bit offsets.
    if (layout.piecesTotalSize > 0xFFFFFFFFu) return MessageBadHeader;
    gSettings.pieceCount = int(layout.pieceCount);
    memcpy(gSettings.pieceSizes, layout.pieceSizes, sizeof layout.pieceSizes);
    gSettings.piecesTotalSize = uint32_t(layout.piecesTotalSize);
    gSettings.hasPieceCrcs = layout.hasCrcTable;
    memcpy(gSettings.pieceCrcs, layout.pieceCrcs, sizeof layout.pieceCrcs);

    // The records as the one table of header-record rules reads them; a
    // repeated type has already replaced the earlier value.
    HeaderSettings h;
    ReadHeaderSettings(header, length, layout, &h);
    if (h.welcomeMarker) gSettings.welcomeItemsPresent = true;
    TakeText(gSettings.startPrompt, h.startPrompt);
    TakeText(gSettings.licenseText, h.licenseText);
    TakeText(gSettings.title, h.title);
    TakeText(gSettings.runCommand, h.runCommand);
    TakeText(gSettings.runArguments, h.runArguments);
    // A target that names no usable folder ends the run before anything is
    // written, whatever the other records give.
    bool folderUsable = !h.targetFolder.present || ExpandFolderRecord(h.targetFolder);
    if (h.passwordCheckText.present) {
        TakeText(gSettings.passwordCheckText, h.passwordCheckText);
        gSettings.passwordCheckValue = h.passwordCheckValue;
    }
    TakeText(gSettings.folderPathsMarker, h.folderPathsMarker);
    if (h.showCommand.present) {
        gSettings.showCommand = h.showCommand.value;
        gSettings.showCommandFromHeader = true;
    }
    if (h.optionFlags.present) gSettings.optionFlags = h.optionFlags.value;
    if (h.showFolderPage.present && gSettings.targetFolder) gSettings.showFolderPage = h.showFolderPage.value != 0;
    if (h.extractToTemp.present && gSettings.targetFolder) gSettings.extractToTemp = h.extractToTemp.value != 0;
    if (h.languageFile.present) LoadLanguageFile(h.languageFile.bytes, h.languageFile.length);

    // The result is that of the last record 14, 16 or 152.
    MessageId libraryResult = 0, entriesResult = 0, welcomeResult = 0;
    if (h.extensionLibrary.present)
        libraryResult = LoadExtensionLibrary(h.extensionLibrary.bytes, h.extensionLibrary.length);
    if (h.extensionEntries.present)
        entriesResult = BindExtensionEntries(h.extensionEntries.value);
    else if (h.extensionEntries.beforeItsRecord)
        entriesResult = MessageExtensionInit;   // entries asked for before any library
    if (h.welcomeText.present) welcomeResult = LoadWelcomeText(h.welcomeText.bytes, h.welcomeText.length);
    if (!folderUsable) return MessageBadOutputFolder;
    switch (h.lastLoadRecord) {
        case RecordExtensionLibrary: return libraryResult;
        case RecordExtensionEntries: return entriesResult;
        case RecordWelcomeText: return welcomeResult;
        default: return 0;
    }
}

bool ExpandFolderTokens(const char* text, char* out) {
    size_t length = 0;
    bool usable = true;
    auto append = [&](char c) {
        if (length + 1 < PathBufferSize) out[length++] = c;
        else usable = false;
    };
    for (const char* p = text; *p;) {
        if (*p != '%') {
            append(*p++);
            continue;
        }
        char next = p[1];
        if (next >= '0' && next <= '9') {
            if (const char* folder = SystemFolder(next - '0'))
                for (const char* f = folder; *f; ++f) append(*f);
            else
                usable = false;
            p += 2;
            if (*p == '%') ++p;
        } else {
            ++p;   // a lone '%' is dropped; the next character is read as usual
        }
    }
    out[length] = 0;

    // Fold doubled backslashes: a folder entry ending in '\' followed by the
    // text's own '\' must not give "\\". Two become one, three or four become
    // two. Double-byte characters are stepped over whole, as their trail byte
    // may be a backslash.
    size_t read = 0, write = 0;
    while (out[read]) {
        if (IsDBCSLeadByte(static_cast<BYTE>(out[read])) && out[read + 1]) {
            out[write++] = out[read++];
            out[write++] = out[read++];
        } else if (out[read] == '\\' && out[read + 1] == '\\') {
            out[write++] = '\\';
            read += 2;
        } else {
            out[write++] = out[read++];
        }
    }
    out[write] = 0;
    return usable;
}

int ExpandItemToFile(const char* destination, const uint8_t* item, uint32_t length) {
    char staging[MAX_PATH];
    if (!MakeTempFile("ext", staging)) return -1;
    KernelHandle file(CreateFileA(staging, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
    if (!file) {
        ShowOpenFailure(staging);
        DeleteFileA(staging);
        return -1;
    }
    bool written = WriteWholeFile(file.Get(), item, length);
    file.Reset();  // closed before the LZ service opens it
    if (!written) {
        DeleteFileA(staging);
        return -1;
    }
    OFSTRUCT sourceInfo, targetInfo;
    INT source = LZOpenFileA(staging, &sourceInfo, OF_READ);
    INT target = LZOpenFileA(const_cast<char*>(destination), &targetInfo, OF_CREATE | OF_WRITE);
    LONG expanded = -1;
    if (source >= 0 && target >= 0) expanded = LZCopy(source, target);
    if (source >= 0) LZClose(source);
    if (target >= 0) LZClose(target);
    DeleteFileA(staging);
    return int(expanded);
}

int LoadWelcomeText(const uint8_t* item, uint32_t length) {
    char path[MAX_PATH];
    if (!MakeTempFile("welcome", path)) return -1;
    int expanded = ExpandItemToFile(path, item, length);
    int result = -1;
    if (expanded >= 0) {
        KernelHandle file(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        char* text = static_cast<char*>(malloc(size_t(expanded) + 1));
        DWORD read = 0;
        if (file && text && ReadFile(file.Get(), text, DWORD(expanded), &read, nullptr) && read == DWORD(expanded)) {
            text[expanded] = 0;
            FreeText(gSettings.welcomeText);
            gSettings.welcomeText = text;
            text = nullptr;
            result = 0;
        }
        free(text);
    }  // the file is closed before it is deleted
    DeleteFileA(path);
    return result;
}

int LoadLanguageFile(const uint8_t* item, uint32_t length) {
    // A second language file replaces the first, which must not stay behind.
    if (gSettings.languageFilePath) DeleteFileA(gSettings.languageFilePath);
    FreeText(gSettings.languageFilePath);
    char path[MAX_PATH];
    bool made = MakeTempFile("plf", path);
    if (made) gSettings.languageFilePath = CopyText(path, strlen(path));
    if (!made || gSettings.languageFilePath == nullptr || ExpandItemToFile(path, item, length) < 0) {
        MessageBoxA(nullptr, "LoadLanguage Failed", nullptr, MB_OK);
        if (made) DeleteFileA(path);
        FreeText(gSettings.languageFilePath);
    }
    return 0;
}
